// uvcGrab: streaming starts with the first grab, each frame is copied out of
// its mapped buffer and the buffer goes straight back to the driver; small,
// oversized and failed frames.
#include "device_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using unit::requests_of;

const unsigned char *mapped_bytes(const videoIn &vd) {
    return static_cast<const unsigned char *>(vd.mapped[vd.last_buffer.index]);
}

TEST_F(DeviceTest, FirstGrabStartsStreamingOnce) {
    ASSERT_EQ(open(), 0);
    simcam::clear_requests();
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    EXPECT_EQ(unit::request_codes(), (std::vector<unsigned long>{VIDIOC_STREAMON, VIDIOC_DQBUF, VIDIOC_QBUF,
                                                                 VIDIOC_DQBUF, VIDIOC_QBUF}));
    EXPECT_EQ(unit::arg_as<int>(requests_of(VIDIOC_STREAMON)[0]), int(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(vd.stream_state, STREAM_ON);
    EXPECT_TRUE(simcam::streaming("/dev/video0"));
}

TEST_F(DeviceTest, MjpegFrameIsCopiedAndItsBufferRequeued) {
    ASSERT_EQ(open(), 0);
    uint32_t previous_sequence = 0;
    for (int frame = 0; frame < 6; ++frame) {
        ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
        const uint32_t bytes = vd.last_buffer.bytesused;
        ASSERT_GT(bytes, MJPEG_EMPTY_LIMIT);
        ASSERT_LE(bytes, vd.frame_size);
        // The copy is the dequeued buffer's payload, a whole JPEG image.
        EXPECT_EQ(memcmp(vd.jpeg_staging, mapped_bytes(vd), bytes), 0);
        EXPECT_EQ(vd.jpeg_staging[0], 0xFF);
        EXPECT_EQ(vd.jpeg_staging[1], 0xD8);
        EXPECT_EQ(vd.jpeg_staging[bytes - 2], 0xFF);
        EXPECT_EQ(vd.jpeg_staging[bytes - 1], 0xD9);
        // Back with the driver at once, and the descriptor still tells the frame's length and time.
        EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 4u);
        const auto requeued = unit::arg_as<v4l2_buffer>(requests_of(VIDIOC_QBUF).back());
        EXPECT_EQ(requeued.index, vd.last_buffer.index);
        EXPECT_NE(vd.last_buffer.timestamp.tv_sec | vd.last_buffer.timestamp.tv_usec, 0);
        if (frame > 0) {
            EXPECT_GT(vd.last_buffer.sequence, previous_sequence);
        }
        previous_sequence = vd.last_buffer.sequence;
    }
}

TEST_F(DeviceTest, RequeueKeepsTheDequeuedLengthAndTime) {
    ASSERT_EQ(open(), 0);
    simcam::set_bytesused(5000);
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    EXPECT_EQ(vd.last_buffer.bytesused, 5000u);
    EXPECT_NE(vd.last_buffer.timestamp.tv_sec | vd.last_buffer.timestamp.tv_usec, 0);
    EXPECT_EQ(vd.last_buffer.flags & V4L2_BUF_FLAG_QUEUED, 0u);
}

struct SmallFrameCase {
    uint32_t bytesused;
    int result;
    bool ignored_message;
};

class SmallFrameTest : public DeviceTest, public ::testing::WithParamInterface<SmallFrameCase> {};

TEST_P(SmallFrameTest, AtMost175BytesIsIgnored) {
    const SmallFrameCase &c = GetParam();
    ASSERT_EQ(open(), 0);
    memset(vd.jpeg_staging, 0xAB, vd.frame_size);
    simcam::set_bytesused(c.bytesused);
    unit::StderrCapture capture;
    EXPECT_EQ(uvcGrab(&vd), c.result);
    EXPECT_EQ(capture.text(), c.ignored_message ? "Ignoring empty buffer ...\n" : "");
    EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 4u);
    EXPECT_EQ(vd.last_buffer.bytesused, c.bytesused);
    if (c.result == GRAB_FRAME)
        EXPECT_EQ(memcmp(vd.jpeg_staging, mapped_bytes(vd), c.bytesused), 0);
    else
        EXPECT_EQ(vd.jpeg_staging[0], 0xAB) << "the copy is left alone";
    EXPECT_EQ(vd.jpeg_staging[c.bytesused], 0xAB);
}

INSTANTIATE_TEST_SUITE_P(Boundary, SmallFrameTest,
                         ::testing::Values(SmallFrameCase{0, GRAB_IGNORED, true},
                                           SmallFrameCase{175, GRAB_IGNORED, true},
                                           SmallFrameCase{176, GRAB_FRAME, false}));

// Ignored frames go back to the driver too: the stream never runs dry.
TEST_F(DeviceTest, StreamOfTinyFramesNeverStarvesTheDriver) {
    ASSERT_EQ(open(), 0);
    simcam::set_bytesused(175);
    unit::StderrCapture capture;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(uvcGrab(&vd), GRAB_IGNORED) << i;
        ASSERT_EQ(simcam::buffers_queued("/dev/video0"), 4u) << i;
    }
    simcam::set_bytesused(std::nullopt);
    EXPECT_EQ(uvcGrab(&vd), GRAB_FRAME);
    EXPECT_EQ(simcam::frames_dequeued("/dev/video0"), 41u);
    EXPECT_EQ(unit::lines(capture.text()).size(), 40u);
}

TEST_F(DeviceTest, OversizedMjpegFrameIsRequeuedAndIgnored) {
    ASSERT_EQ(open(V4L2_PIX_FMT_MJPEG, 320, 240), 0);
    memset(vd.jpeg_staging, 0xAB, vd.frame_size);
    simcam::set_bytesused(vd.frame_size + 1);
    unit::StderrCapture capture;
    EXPECT_EQ(uvcGrab(&vd), GRAB_IGNORED);
    EXPECT_EQ(capture.text().rfind("Ignoring oversized buffer: ", 0), 0u);
    EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 4u);
    EXPECT_EQ(vd.jpeg_staging[0], 0xAB);
    // A frame that fits exactly is taken.
    simcam::set_bytesused(vd.frame_size);
    EXPECT_EQ(uvcGrab(&vd), GRAB_FRAME);
}

// Raw frames are cut to the copy's capacity, never written past it.
TEST_F(DeviceTest, LongRawFrameIsCutToTheCopy) {
    ASSERT_EQ(open(V4L2_PIX_FMT_YUYV, 320, 240), 0);
    const uint32_t capacity = vd.frame_size;
    ASSERT_EQ(capacity, 320u * 240 * 2);
    simcam::set_bytesused(capacity + 4096);
    unit::StderrCapture capture;
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(memcmp(vd.raw_frame, mapped_bytes(vd), capacity), 0);
}

TEST_F(DeviceTest, ShortRawFrameCopiesItsBytesOnly) {
    ASSERT_EQ(open(V4L2_PIX_FMT_YUV420, 320, 240), 0);
    memset(vd.raw_frame, 0xAB, vd.frame_size);
    simcam::set_bytesused(1000);
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    EXPECT_EQ(memcmp(vd.raw_frame, mapped_bytes(vd), 1000), 0);
    EXPECT_EQ(vd.raw_frame[1000], 0xAB);
}

struct GrabFaultCase {
    const char *name;
    unsigned long request;
    std::string message;
};

class GrabFaultTest : public DeviceTest, public ::testing::WithParamInterface<GrabFaultCase> {};

TEST_P(GrabFaultTest, FailsWithItsMessage) {
    const GrabFaultCase &c = GetParam();
    ASSERT_EQ(open(), 0);
    simcam::inject(c.request, {EIO});
    unit::StderrCapture capture;
    EXPECT_LT(uvcGrab(&vd), 0);
    EXPECT_EQ(capture.text(), c.message + ": Input/output error\n");
    if (c.request == VIDIOC_STREAMON) {
        EXPECT_EQ(vd.stream_state, STREAM_OFF);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, GrabFaultTest,
                         ::testing::Values(GrabFaultCase{"StreamOn", VIDIOC_STREAMON, "Unable to start capture"},
                                           GrabFaultCase{"Dequeue", VIDIOC_DQBUF, "Unable to dequeue buffer"},
                                           GrabFaultCase{"Requeue", VIDIOC_QBUF, "Unable to requeue buffer"}),
                         unit::CaseName());

TEST_F(DeviceTest, DequeueFailingAfterFramesEndsTheGrabs) {
    ASSERT_EQ(open(), 0);
    simcam::fail_dqbuf_after(3, ENODEV);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    unit::StderrCapture capture;
    EXPECT_LT(uvcGrab(&vd), 0);
    EXPECT_EQ(capture.text(), "Unable to dequeue buffer: No such device\n");
}

}  // namespace
