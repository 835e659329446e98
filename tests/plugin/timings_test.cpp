// Inputs with DV timings (HDMI receivers): set-up from the source's timings, the listed
// sizes, no signal at start, and the wait that follows source changes.
#include "device_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

using unit::arg_as;
using unit::requests_of;

// Opens the plugin's device on a simulated HDMI receiver and checks the context, the slot's size
// lists, the messages on stderr and the logged requests. The fixture puts a 1280x720 source at 60
// Hz in place before a test opens the device. Later changes come from set_source, and the plugin
// learns of them only through watch_source, which the tests turn until it reports something. Logs
// are cleared just before a change, so that order and counts cover that change alone. Table tests
// call start_over after each case, because the context and slot outlive the loop's turn.
constexpr const char *PATH = "/dev/video0";

class TimedDeviceTest : public DeviceTest {
  protected:
    // Replaces DeviceTest's SetUp without calling it, so the receiver is the camera these tests
    // start with.
    void SetUp() override { configure_source(simcam::dv_timings(1280, 720, 60)); }
    // A non-zero source_errno makes the timings query fail with that errno, while `timings` stay
    // the ones the driver holds.
    void configure_source(const v4l2_dv_timings &timings, int source_errno = 0) {
        auto c = simcam::hdmi_receiver(PATH, timings);
        c.free_running = true;
        c.source_errno = source_errno;
        simcam::configure({c});
    }
    // Waits on the device until watch_source reports something other than an idle turn.
    int watch_until_not_idle() {
        // The limit turns a watch that reports nothing into SOURCE_IDLE, which fails the caller's
        // assertion instead of hanging the test.
        for (int turn = 0; turn < 100; ++turn) {
            const int r = watch_source(&vd, 5000);
            if (r != SOURCE_IDLE) return r;
        }
        return SOURCE_IDLE;
    }
    // Closes the context and makes it fresh, for the next case of a table.
    void start_over() {
        // The close comes first because it works on the handle and buffers recorded in vd, which
        // the rebuild below wipes.
        close_v4l2(&vd);
        // The lists belong to the host: this one releases them before the next set-up fills them again.
        for (int32_t i = 0; slot().formats && i < slot().format_count; ++i) free(slot().formats[i].resolutions);
        free(slot().formats);
        // Null and zero keep the next set-up from reading or freeing the lists just released.
        slot().formats = nullptr;
        slot().format_count = 0;
        // Rebuilding in place keeps the address of vd while no signal state, size or rate of the
        // last case survives.
        vd.~videoIn();
        new (&vd) videoIn{};
        open_ = false;
    }
    // Position of the first request with this code. One that was not sent gives the log's length,
    // so it never ranks before one that was.
    size_t index_of(unsigned long code) {
        const auto codes = unit::request_codes();
        return size_t(std::find(codes.begin(), codes.end(), code) - codes.begin());
    }
};

TEST_F(TimedDeviceTest, TheSourcesTimingsAreSetBeforeTheFormatAndGiveItsSize) {
    std::string output;
    ASSERT_EQ(open_quietly(output, V4L2_PIX_FMT_MJPEG, 640, 480), 0);

    EXPECT_TRUE(vd.timed);
    // The driver's format follows the timings in force, so they have to be read and set before a
    // format is tried.
    EXPECT_LT(index_of(VIDIOC_QUERY_DV_TIMINGS), index_of(VIDIOC_S_DV_TIMINGS));
    EXPECT_LT(index_of(VIDIOC_S_DV_TIMINGS), index_of(VIDIOC_TRY_FMT));
    EXPECT_EQ(arg_as<v4l2_dv_timings>(requests_of(VIDIOC_S_DV_TIMINGS)[0]).bt.width, 1280u);
    // The log holds the argument as passed in, so 1280x720 here is the plugin's own request and
    // not a correction of 640x480 by the driver.
    const auto format = arg_as<v4l2_format>(requests_of(VIDIOC_S_FMT)[0]);
    EXPECT_EQ(format.fmt.pix.width, 1280u);
    EXPECT_EQ(format.fmt.pix.height, 720u);
    EXPECT_EQ(vd.width, 1280);
    EXPECT_EQ(vd.height, 720);
    EXPECT_EQ(output, "The source of /dev/video0 sends 1280x720: capturing that instead of the 640x480 asked for\n");
    EXPECT_EQ(requests_of(VIDIOC_SUBSCRIBE_EVENT).size(), 1u);
    EXPECT_EQ(arg_as<v4l2_event_subscription>(requests_of(VIDIOC_SUBSCRIBE_EVENT)[0]).type,
              uint32_t(V4L2_EVENT_SOURCE_CHANGE));

    // One size per format, the timings', although the driver answers the enumeration with a range.
    ASSERT_EQ(slot().format_count, 2);
    for (int f = 0; f < 2; ++f) {
        ASSERT_EQ(slot().formats[f].resolution_count, 1);
        EXPECT_EQ(slot().formats[f].resolutions[0].width, 1280u);
        EXPECT_EQ(slot().formats[f].resolutions[0].height, 720u);
    }
    // Only the format in use has a current size, index 0 of its single entry.
    EXPECT_EQ(slot().formats[0].current_resolution, 0);
    EXPECT_EQ(slot().formats[1].current_resolution, RESOLUTION_NONE);
}

TEST_F(TimedDeviceTest, TheFrameRateIsTheTimingsWhereMoreIsAsked) {
    struct rate_case {
        int asked;
        uint32_t set;
    };
    // Asked for 100, the source's 60 is the limit; asked for 25, which is below 60, the rate stays
    // 25.
    for (const rate_case c : {rate_case{100, 60}, rate_case{25, 25}}) {
        SCOPED_TRACE(c.asked);
        configure_source(simcam::dv_timings(1280, 720, 60));
        ASSERT_EQ(open(V4L2_PIX_FMT_MJPEG, 1280, 720, c.asked), 0);
        EXPECT_EQ(arg_as<v4l2_streamparm>(requests_of(VIDIOC_S_PARM)[0]).parm.capture.timeperframe.denominator,
                  c.set);
        EXPECT_EQ(vd.fps, int(c.set));
        start_over();
    }
}

TEST_F(TimedDeviceTest, NoSignalAtStartIsAStateNotAFailure) {
    struct signal_case {
        int err;
        int signal;
        const char *words;
    };
    // The three errnos a receiver's timings query gives for a missing, unstable or unsupported
    // signal. Each must leave the open successful, with its own state and message.
    for (const signal_case c :
         {signal_case{ENOLINK, SOURCE_NO_SIGNAL, "no signal"}, signal_case{ENOLCK, SOURCE_NO_LOCK, "no lock"},
          signal_case{ERANGE, SOURCE_OUT_OF_RANGE, "out of range"}}) {
        SCOPED_TRACE(c.words);
        configure_source(simcam::dv_timings(1280, 720, 60), c.err);
        std::string output;
        ASSERT_EQ(open_quietly(output, V4L2_PIX_FMT_YUV420, 640, 480), 0);
        EXPECT_EQ(vd.signal, c.signal);
        // A failed query yields no timings, so there is nothing to set.
        EXPECT_TRUE(requests_of(VIDIOC_S_DV_TIMINGS).empty());
        // The timings the driver has give the size meanwhile.
        EXPECT_EQ(vd.width, 1280);
        EXPECT_EQ(output, std::string("/dev/video0: ") + c.words + ", waiting for the source\n");
        // No stream is started while there is nothing to show.
        EXPECT_EQ(watch_source(&vd, 0), SOURCE_IDLE);
        EXPECT_FALSE(simcam::streaming(PATH));
        start_over();
    }
}

TEST_F(TimedDeviceTest, ASourceChangeRestartsTheStreamAtTheNewTimings) {
    ASSERT_EQ(open(V4L2_PIX_FMT_YUV420, 1280, 720, 30), 0);
    // SOURCE_FRAME announces a frame that uvcGrab then takes. Grabbing one first proves the stream
    // runs before the source changes.
    ASSERT_EQ(watch_until_not_idle(), SOURCE_FRAME);
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    // YUV420 takes 12 bits a pixel: 1280 x 720 x 3 / 2 = 1382400 bytes.
    EXPECT_EQ(vd.last_buffer.bytesused, 1280u * 720 * 3 / 2);

    // Without this the requests of the opening would satisfy the order check below.
    simcam::clear_requests();
    simcam::set_source(PATH, simcam::dv_timings(1920, 1080, 60));
    unit::StderrCapture capture;
    ASSERT_EQ(watch_until_not_idle(), SOURCE_RESIZED);
    // The 30 asked for at opening is kept, since the new source's 60 allows it.
    EXPECT_EQ(capture.text(), "/dev/video0: the source sends 1920x1080 at 30 frames per second\n");

    // Stream off, buffers unmapped and released, then the timings, the format and new buffers.
    const auto codes = unit::request_codes();
    // V4L2 drivers refuse new timings or a new format while buffers are allocated, hence the
    // release in between.
    const std::vector<unsigned long> order = {VIDIOC_STREAMOFF, VIDIOC_REQBUFS, VIDIOC_S_DV_TIMINGS,
                                              VIDIOC_S_FMT,     VIDIOC_REQBUFS, VIDIOC_STREAMON};
    auto at = codes.begin();
    for (auto code : order) {
        // Each search starts at the previous match, so other requests may lie between. The second
        // REQBUFS is looked for after S_FMT and cannot be the release found earlier.
        at = std::find(at, codes.end(), code);
        ASSERT_NE(at, codes.end()) << "request " << code << " missing or out of order";
    }
    EXPECT_EQ(arg_as<v4l2_requestbuffers>(requests_of(VIDIOC_REQBUFS)[0]).count, 0u);
    EXPECT_EQ(simcam::current_timings(PATH).bt.width, 1920u);
    EXPECT_EQ(vd.width, 1920);
    EXPECT_EQ(vd.height, 1080);
    EXPECT_GE(vd.frame_size, frame_copy_bytes(1920, 1080));
    // An old mapping left behind would make the simulation's count larger than the context's.
    EXPECT_EQ(simcam::mapped_buffers(), vd.buffer_count);

    ASSERT_EQ(watch_until_not_idle(), SOURCE_FRAME);
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    EXPECT_EQ(vd.last_buffer.bytesused, 1920u * 1080 * 3 / 2);
}

TEST_F(TimedDeviceTest, TheSameTimingsAgainCostNoRestart) {
    ASSERT_EQ(open(V4L2_PIX_FMT_MJPEG, 1280, 720, 30), 0);
    ASSERT_EQ(watch_until_not_idle(), SOURCE_FRAME);
    simcam::clear_requests();

    simcam::set_source(PATH, simcam::dv_timings(1280, 720, 60));
    // The event is taken and the source asked; the frame after it is grabbed as before.
    ASSERT_EQ(watch_until_not_idle(), SOURCE_FRAME);
    // One event leads to one query; equal timings end the matter there.
    EXPECT_EQ(simcam::count(VIDIOC_DQEVENT), 1u);
    EXPECT_EQ(simcam::count(VIDIOC_QUERY_DV_TIMINGS), 1u);
    EXPECT_EQ(simcam::count(VIDIOC_STREAMOFF), 0u);
    EXPECT_EQ(simcam::count(VIDIOC_S_DV_TIMINGS), 0u);
}

TEST_F(TimedDeviceTest, WithoutEventsTheSourceIsAskedOnceASecond) {
    // Injected before the open, which is when the plugin subscribes.
    simcam::inject(VIDIOC_SUBSCRIBE_EVENT, {EINVAL});
    std::string output;
    ASSERT_EQ(open_quietly(output, V4L2_PIX_FMT_MJPEG, 1280, 720), 0);
    EXPECT_FALSE(vd.source_events);
    EXPECT_EQ(output,
              "Unable to watch the source for changes: Invalid argument\n"
              "/dev/video0: VIDIOC_SUBSCRIBE_EVENT failed: Invalid argument\n");

    unit::StderrCapture capture;
    simcam::set_source(PATH, std::nullopt, ENOLINK);
    while (vd.signal == SOURCE_SIGNAL) ASSERT_GE(watch_source(&vd, 5000), 0);
    EXPECT_EQ(vd.signal, SOURCE_NO_SIGNAL);
    // Streaming goes on: drivers may deliver frames (noise) without a signal.
    EXPECT_TRUE(simcam::streaming(PATH));

    simcam::set_source(PATH, simcam::dv_timings(1920, 1080, 60));
    // Keeps the answer of the turn that brought the signal back. That turn must report the new
    // size too, as 1920x1080 differs from the 1280x720 set at opening.
    int result = SOURCE_IDLE;
    while (vd.signal != SOURCE_SIGNAL) ASSERT_GE(result = watch_source(&vd, 5000), 0);
    EXPECT_EQ(result, SOURCE_RESIZED);
    EXPECT_EQ(vd.width, 1920);
    // One line per change: the turns in between, which find the same state, print nothing.
    EXPECT_EQ(capture.text(),
              "/dev/video0: no signal, waiting for the source\n"
              "/dev/video0: the source sends 1920x1080 at 30 frames per second\n");
}

}  // namespace
