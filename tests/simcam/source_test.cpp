// The simulated HDMI receiver: its input, its timings, signal loss, and source-change
// events that poll() reports as a device's.
#include "cam.h"

#include <poll.h>

#include <gtest/gtest.h>

namespace {

using simcam_test::Cam;

constexpr const char *PATH = "/dev/video0";

class Source : public testing::Test {
  protected:
    // Each test starts from a receiver that sees 1280x720 at 60 Hz, whatever source an earlier
    // test left behind.
    void SetUp() override { simcam::configure({simcam::hdmi_receiver(PATH, simcam::dv_timings(1280, 720, 60))}); }
    // The events poll() reports on the handle now.
    static short ready(const Cam &cam) {
        // The timeout of 0 makes poll() return at once, so this is a snapshot. With nothing ready
        // the result is 0.
        pollfd p{cam.fd, POLLIN | POLLPRI, 0};
        return poll(&p, 1, 0) == 1 ? p.revents : 0;
    }
};

TEST_F(Source, TheInputHasTimingsAndTheFormatTheirSize) {
    Cam cam;
    v4l2_input input{};
    ASSERT_EQ(cam(VIDIOC_ENUMINPUT, &input), 0);
    EXPECT_EQ(input.capabilities, uint32_t(V4L2_IN_CAP_DV_TIMINGS));
    v4l2_dv_timings t{};
    ASSERT_EQ(cam(VIDIOC_QUERY_DV_TIMINGS, &t), 0);
    EXPECT_EQ(t.bt.width, 1280u);
    // The pixel clock divided by the whole frame, blanking included, is the refresh rate. Standard
    // 720p60 has 74250000 / (1650 * 750) = 60. The division drops the remainder, so 59.94 Hz would
    // read as 59.
    EXPECT_EQ(t.bt.pixelclock / (V4L2_DV_BT_FRAME_WIDTH(&t.bt) * V4L2_DV_BT_FRAME_HEIGHT(&t.bt)), 60u);

    // TRY_FMT keeps the timings' size whatever is asked.
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 640;
    f.fmt.pix.height = 480;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    ASSERT_EQ(cam(VIDIOC_TRY_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, 1280u);
    EXPECT_EQ(f.fmt.pix.height, 720u);

    // New timings only without buffers; the format's size follows them.
    ASSERT_EQ(cam.reqbufs(2), 0);
    v4l2_dv_timings big = simcam::dv_timings(1920, 1080, 60);
    EXPECT_EQ(cam(VIDIOC_S_DV_TIMINGS, &big), EBUSY);
    // A count of 0 frees the buffers, which is what lets the same timings through on the next
    // line.
    ASSERT_EQ(cam.reqbufs(0), 0);
    ASSERT_EQ(cam(VIDIOC_S_DV_TIMINGS, &big), 0);
    // No S_FMT was sent: setting the timings alone moved the format to 1920 wide, with two bytes a
    // pixel in sizeimage.
    EXPECT_EQ(simcam::current_format(PATH).width, 1920u);
    EXPECT_EQ(simcam::current_format(PATH).sizeimage, 1920u * 1080 * 2);
}

TEST_F(Source, ChangesAreEventsThatPollReportsAsPriority) {
    // The second handle never subscribes, which shows that events are queued for each handle and
    // not for the device as a whole.
    Cam cam, other;
    v4l2_event_subscription sub{};
    sub.type = V4L2_EVENT_SOURCE_CHANGE;
    ASSERT_EQ(cam(VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
    EXPECT_EQ(ready(cam), POLLIN);  // a handle is always readable: DQBUF waits for the frame

    // With no usable source, the error given to set_source is what QUERY_DV_TIMINGS answers:
    // ENOLINK for no signal, ENOLCK for a signal without lock, ERANGE for one outside the
    // supported range.
    for (const int err : {ENOLINK, ENOLCK, ERANGE}) {
        SCOPED_TRACE(err);
        simcam::set_source(PATH, std::nullopt, err);
        EXPECT_EQ(ready(cam), POLLIN | POLLPRI);
        EXPECT_EQ(ready(other), POLLIN);  // not subscribed
        v4l2_dv_timings t{};
        EXPECT_EQ(cam(VIDIOC_QUERY_DV_TIMINGS, &t), err);
        v4l2_event e{};
        // One change queues exactly one event: taking it leaves pending at 0, a second DQEVENT
        // finds nothing, and the priority flag drops. Each round therefore starts with an empty
        // queue.
        ASSERT_EQ(cam(VIDIOC_DQEVENT, &e), 0);
        EXPECT_EQ(e.type, uint32_t(V4L2_EVENT_SOURCE_CHANGE));
        EXPECT_EQ(e.u.src_change.changes, uint32_t(V4L2_EVENT_SRC_CH_RESOLUTION));
        EXPECT_EQ(e.pending, 0u);
        EXPECT_EQ(cam(VIDIOC_DQEVENT, &e), ENOENT);
        EXPECT_EQ(ready(cam), POLLIN);
    }

    // Two changes: two events, the priority flag until the last is taken.
    simcam::set_source(PATH, simcam::dv_timings(1920, 1080, 60));
    simcam::set_source(PATH, simcam::dv_timings(1280, 720, 60));
    v4l2_event e{};
    ASSERT_EQ(cam(VIDIOC_DQEVENT, &e), 0);
    // pending counts the events still queued after this one was taken, so the first of two reports
    // 1.
    EXPECT_EQ(e.pending, 1u);
    EXPECT_EQ(ready(cam), POLLIN | POLLPRI);
    ASSERT_EQ(cam(VIDIOC_DQEVENT, &e), 0);
    EXPECT_EQ(ready(cam), POLLIN);
}

TEST_F(Source, TheReceiversControlsSwitchTheSource) {
    Cam cam;
    v4l2_queryctrl q{};
    uint32_t mode = 0, timings = 0;
    // With the NEXT_CTRL flag in the id, QUERYCTRL returns the control after that id and
    // overwrites q.id with the one found. The flag must be set again at each step, and the walk
    // ends when no control is left.
    for (q.id = V4L2_CTRL_FLAG_NEXT_CTRL; cam(VIDIOC_QUERYCTRL, &q) == 0; q.id |= V4L2_CTRL_FLAG_NEXT_CTRL) {
        if (std::string(reinterpret_cast<const char *>(q.name)) == "DV Timings Signal Mode") mode = q.id;
        if (std::string(reinterpret_cast<const char *>(q.name)) == "DV Timings") timings = q.id;
    }
    // Zero still means that the walk met no control of that name.
    ASSERT_NE(mode, 0u);
    ASSERT_NE(timings, 0u);
    v4l2_control c{timings, 1};  // 1920x1080p60
    ASSERT_EQ(cam(VIDIOC_S_CTRL, &c), 0);
    v4l2_dv_timings t{};
    ASSERT_EQ(cam(VIDIOC_QUERY_DV_TIMINGS, &t), 0);
    EXPECT_EQ(t.bt.height, 1080u);
    c = {mode, 1};  // No Signal
    ASSERT_EQ(cam(VIDIOC_S_CTRL, &c), 0);
    EXPECT_EQ(cam(VIDIOC_QUERY_DV_TIMINGS, &t), ENOLINK);
    // Mode 0 brings the signal back with the 1080-line timings chosen before the loss, not those
    // of SetUp.
    c = {mode, 0};
    ASSERT_EQ(cam(VIDIOC_S_CTRL, &c), 0);
    EXPECT_EQ(cam(VIDIOC_QUERY_DV_TIMINGS, &t), 0);
    EXPECT_EQ(t.bt.height, 1080u);
}

}  // namespace
