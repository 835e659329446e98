// uvcGrab: streaming starts with the first grab, each frame is copied out of
// its mapped buffer and the buffer goes straight back to the driver; small,
// oversized, corrupt, incomplete, short and failed frames.
#include "device_fixture.h"
#include "jpeg_encode.h"
#include "test_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using unit::requests_of;

// Depends on last_buffer, so it is meaningful only after a grab has dequeued something, and it
// changes with the next grab. The tests compare the grabber's copy against this memory.
const unsigned char *mapped_bytes(const videoIn &vd) {
    return static_cast<const unsigned char *>(vd.mapped[vd.last_buffer.index]);
}

// The smallest whole JPEG stream of `bytes` bytes as the checks see it: SOI, SOS, EOI at the end.
std::vector<uint8_t> whole_jpeg(size_t bytes) {
    // Six bytes is the least that holds the three markers without overlap, so a request for 0
    // bytes still gives a six-byte frame. Callers that want a shorter one reported must also call
    // set_bytesused.
    std::vector<uint8_t> frame(std::max<size_t>(bytes, 6), 0);
    frame[0] = 0xFF, frame[1] = 0xD8, frame[2] = 0xFF, frame[3] = 0xDA;
    frame[frame.size() - 2] = 0xFF, frame[frame.size() - 1] = 0xD9;
    return frame;
}

// The count is part of the text, so this matches only the first report for this reason on a
// device; later reports carry 101, 201 and so on.
constexpr const char *kNoEnd =
    "Ignoring frames from /dev/video0: no JPEG end-of-image marker after the start of scan (1 so far)\n";

TEST_F(DeviceTest, FirstGrabStartsStreamingOnce) {
    ASSERT_EQ(open(), 0);
    // Drops the requests made by open(), so that the list below holds only what the two grabs
    // sent.
    simcam::clear_requests();
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    // STREAMON appears once, ahead of the first DQBUF, and each DQBUF is followed by its own QBUF.
    // No QBUF precedes the first DQBUF, so the buffers must already have been queued when the
    // device was opened.
    EXPECT_EQ(unit::request_codes(),
              (std::vector<unsigned long>{VIDIOC_STREAMON, VIDIOC_DQBUF, VIDIOC_QBUF, VIDIOC_DQBUF, VIDIOC_QBUF}));
    EXPECT_EQ(unit::arg_as<int>(requests_of(VIDIOC_STREAMON)[0]), int(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(vd.stream_state, STREAM_ON);
    EXPECT_TRUE(simcam::streaming("/dev/video0"));
}

TEST_F(DeviceTest, MjpegFrameIsCopiedAndItsBufferRequeued) {
    ASSERT_EQ(open(), 0);
    uint32_t previous_sequence = 0;
    // Six frames outnumber the four buffers, so the loop can only finish if buffers really are
    // reused after their requeue.
    for (int frame = 0; frame < 6; ++frame) {
        ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
        const uint32_t bytes = vd.last_buffer.bytesused;
        ASSERT_GT(bytes, MJPEG_EMPTY_LIMIT);
        // Also keeps the memcmp and the marker checks below inside jpeg_staging.
        ASSERT_LE(bytes, vd.frame_size);
        // The copy is the dequeued buffer's payload, a whole JPEG image.
        EXPECT_EQ(memcmp(vd.jpeg_staging, mapped_bytes(vd), bytes), 0);
        EXPECT_EQ(vd.jpeg_staging[0], 0xFF);
        EXPECT_EQ(vd.jpeg_staging[1], 0xD8);
        EXPECT_EQ(vd.jpeg_staging[bytes - 2], 0xFF);
        EXPECT_EQ(vd.jpeg_staging[bytes - 1], 0xD9);
        // Back with the driver at once, and the descriptor still tells the frame's length and time.
        EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 4u);
        // The newest QBUF must name the buffer that was just dequeued; handing back another index
        // would leave this one out of the queue.
        const auto requeued = unit::arg_as<v4l2_buffer>(requests_of(VIDIOC_QBUF).back());
        EXPECT_EQ(requeued.index, vd.last_buffer.index);
        // The OR is zero only if seconds and microseconds are both zero, so this asks for a
        // timestamp that has been filled in.
        EXPECT_NE(vd.last_buffer.timestamp.tv_sec | vd.last_buffer.timestamp.tv_usec, 0);
        // The first frame has no predecessor, and its sequence number may be 0, which is not
        // greater than the initial value.
        if (frame > 0) {
            EXPECT_GT(vd.last_buffer.sequence, previous_sequence);
        }
        previous_sequence = vd.last_buffer.sequence;
    }
}

// VIDIOC_QBUF works on a v4l2_buffer that the driver may write to, setting V4L2_BUF_FLAG_QUEUED
// for one. last_buffer has to stay as DQBUF filled it, because the frame's length and time are
// read from it after the requeue. Passing last_buffer itself to QBUF could let the driver's
// changes show up here.
TEST_F(DeviceTest, RequeueKeepsTheDequeuedLengthAndTime) {
    ASSERT_EQ(open(), 0);
    simcam::set_bytesused(400000);  // the frame and the camera's padding after it
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    EXPECT_EQ(vd.last_buffer.bytesused, 400000u);
    EXPECT_NE(vd.last_buffer.timestamp.tv_sec | vd.last_buffer.timestamp.tv_usec, 0);
    EXPECT_EQ(vd.last_buffer.flags & V4L2_BUF_FLAG_QUEUED, 0u);
}

// The smallest frame a camera sends: a 16x16 image without Huffman tables.
std::vector<uint8_t> smallest_camera_frame() {
    const std::vector<uint8_t> grey(16 * 16 * 3, 128);
    return testjpeg::without_huffman_tables(testjpeg::plain_rgb_encode(16, 16, grey, 50, {true, ""}));
}

// The first bytes of a frame, as a camera that stops mid-frame hands them over.
std::vector<uint8_t> headers_of(const std::vector<uint8_t> &frame) { return {frame.begin(), frame.begin() + 100}; }

struct SmallFrameCase {
    const char *name;
    std::vector<uint8_t> payload;
    int result;
};

class SmallFrameTest : public DeviceTest, public ::testing::WithParamInterface<SmallFrameCase> {};

// Some cameras hand over empty or nearly empty buffers: they are dropped with a message
// (the copy left alone, the buffer back with the driver), while the smallest frame a
// camera sends is never taken for one.
TEST_P(SmallFrameTest, OnlyEmptyBuffersAreIgnored) {
    const SmallFrameCase &c = GetParam();
    const uint32_t bytes = uint32_t(c.payload.size());
    ASSERT_EQ(open(), 0);
    memset(vd.jpeg_staging, 0xAB, vd.frame_size);
    simcam::set_payload(c.payload);
    simcam::set_bytesused(bytes);
    unit::StderrCapture capture;
    EXPECT_EQ(uvcGrab(&vd), c.result);
    EXPECT_EQ(capture.text(), c.result == GRAB_IGNORED ? "Ignoring empty buffer ...\n" : "");
    EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 4u);
    EXPECT_EQ(vd.last_buffer.bytesused, bytes);
    if (c.result == GRAB_FRAME)
        EXPECT_EQ(memcmp(vd.jpeg_staging, c.payload.data(), bytes), 0);
    else
        EXPECT_EQ(vd.jpeg_staging[0], 0xAB) << "the copy is left alone";
    EXPECT_EQ(vd.jpeg_staging[bytes], 0xAB);
}

INSTANTIATE_TEST_SUITE_P(
    Boundary, SmallFrameTest,
    ::testing::Values(SmallFrameCase{"Empty", {}, GRAB_IGNORED},
                      SmallFrameCase{"HeadersOfAFrameOnly", headers_of(smallest_camera_frame()), GRAB_IGNORED},
                      SmallFrameCase{"SmallestCameraFrame", smallest_camera_frame(), GRAB_FRAME}),
    testsupport::CaseName());

// Ignored frames go back to the driver too: the stream never runs dry.
TEST_F(DeviceTest, StreamOfTinyFramesNeverStarvesTheDriver) {
    ASSERT_EQ(open(), 0);
    simcam::set_bytesused(175);
    unit::StderrCapture capture;
    // Forty grabs are ten times the number of buffers. If an ignored frame kept its buffer, the
    // queue would be empty after four and the count below would drop on the very first round.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(uvcGrab(&vd), GRAB_IGNORED) << i;
        ASSERT_EQ(simcam::buffers_queued("/dev/video0"), 4u) << i;
    }
    // Takes the fixed length away again, so the next frame has the camera's own size and must be
    // accepted on the same stream.
    simcam::set_bytesused(std::nullopt);
    EXPECT_EQ(uvcGrab(&vd), GRAB_FRAME);
    // Forty ignored frames and one good one: every grab dequeued exactly one buffer.
    EXPECT_EQ(simcam::frames_dequeued("/dev/video0"), 41u);
    // This message is written for each empty frame, unlike the "Ignoring frames from" reports,
    // which are limited to one in a hundred.
    EXPECT_EQ(unit::lines(capture.text()).size(), 40u);
}

TEST_F(DeviceTest, OversizedMjpegFrameIsRequeuedAndIgnored) {
    ASSERT_EQ(open(V4L2_PIX_FMT_MJPEG, 320, 240), 0);
    memset(vd.jpeg_staging, 0xAB, vd.frame_size);
    // One byte more than the copy can hold. An MJPEG frame cannot be cut like a raw one, since its
    // end would be lost, so it has to be dropped whole.
    simcam::set_bytesused(vd.frame_size + 1);
    unit::StderrCapture capture;
    EXPECT_EQ(uvcGrab(&vd), GRAB_IGNORED);
    // A frame must fit both the copy and the mapping it is read from, so the message gives the
    // smaller of the two as the room.
    const size_t room = std::min<size_t>(vd.frame_size, vd.mapped_length[0]);
    EXPECT_EQ(capture.text(), "Ignoring oversized buffer from /dev/video0: " + std::to_string(vd.frame_size + 1) +
                                  " bytes, room for " + std::to_string(room) + " ...\n");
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
    // YUYV takes two bytes per pixel, so 320x240 needs 153600 bytes and the copy has exactly that
    // capacity.
    ASSERT_EQ(capacity, 320u * 240 * 2);
    // The driver reports 157696 bytes. The first 153600 already hold the whole image, so the frame
    // is accepted without a message and the surplus is dropped.
    simcam::set_bytesused(capacity + 4096);
    unit::StderrCapture capture;
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(memcmp(vd.raw_frame, mapped_bytes(vd), capacity), 0);
}

// A raw length and its outcome. The limit is the exact image size: for YUYV at 320x240, 153599
// bytes are ignored and 153600 are taken.
struct RawLengthCase {
    const char *name;
    uint32_t pixelformat;
    int width;
    int height;
    uint32_t bytesused;
    int result;
};

class RawLengthTest : public DeviceTest, public ::testing::WithParamInterface<RawLengthCase> {};

// A raw frame shorter than its image at the size in force is ignored, the copy left alone.
TEST_P(RawLengthTest, ShortFramesAreIgnored) {
    const RawLengthCase &c = GetParam();
    // The camera is set up before open() and offers nothing but the case's format and size, so the
    // size in force, and with it the required length, is the one the case was computed for.
    simcam::camera_config camera = unit::fast_webcam();
    camera.formats = {simcam::format(c.pixelformat, {{uint32_t(c.width), uint32_t(c.height)}})};
    simcam::configure({camera});
    ASSERT_EQ(open(c.pixelformat, c.width, c.height), 0);
    // The fill shows below whether a short frame reached the copy.
    memset(vd.raw_frame, 0xAB, vd.frame_size);
    simcam::set_bytesused(c.bytesused);
    unit::StderrCapture capture;
    EXPECT_EQ(uvcGrab(&vd), c.result);
    EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 4u);
    if (c.result == GRAB_FRAME) {
        EXPECT_EQ(capture.text(), "");
        EXPECT_EQ(memcmp(vd.raw_frame, mapped_bytes(vd), c.bytesused), 0);
    } else {
        // An empty raw frame gets this same message, not the "empty buffer" one that MJPEG frames
        // of up to 175 bytes get.
        EXPECT_EQ(capture.text(), "Ignoring frames from /dev/video0: shorter than a whole image (1 so far)\n");
        EXPECT_EQ(vd.raw_frame[0], 0xAB);
    }
}

// YU12 at 320x240: 76800 luma and 2 x 19200 chroma bytes.
INSTANTIATE_TEST_SUITE_P(
    Lengths, RawLengthTest,
    ::testing::Values(RawLengthCase{"YuyvEmpty", V4L2_PIX_FMT_YUYV, 320, 240, 0, GRAB_IGNORED},
                      RawLengthCase{"YuyvOneByteShort", V4L2_PIX_FMT_YUYV, 320, 240, 153599, GRAB_IGNORED},
                      RawLengthCase{"YuyvWhole", V4L2_PIX_FMT_YUYV, 320, 240, 153600, GRAB_FRAME},
                      RawLengthCase{"Yu12Empty", V4L2_PIX_FMT_YUV420, 320, 240, 0, GRAB_IGNORED},
                      RawLengthCase{"Yu12OneByteShort", V4L2_PIX_FMT_YUV420, 320, 240, 115199, GRAB_IGNORED},
                      RawLengthCase{"Yu12Whole", V4L2_PIX_FMT_YUV420, 320, 240, 115200, GRAB_FRAME}),
    unit::CaseName());

class CorruptFrameTest : public DeviceTest, public ::testing::WithParamInterface<uint32_t> {};

// A buffer the driver flags as corrupt goes back to it unread, in every format.
TEST_P(CorruptFrameTest, IsRequeuedAndIgnored) {
    // The parameter is the pixel format itself, opened at 320x240 for all three.
    ASSERT_EQ(open(GetParam(), 320, 240), 0);
    // MJPEG frames are copied to jpeg_staging and both raw formats to raw_frame, so the buffer
    // that must stay untouched depends on the format.
    unsigned char *copy = GetParam() == V4L2_PIX_FMT_MJPEG ? vd.jpeg_staging : vd.raw_frame;
    memset(copy, 0xAB, vd.frame_size);
    simcam::set_buffer_flags(V4L2_BUF_FLAG_ERROR);
    unit::StderrCapture capture;
    EXPECT_EQ(uvcGrab(&vd), GRAB_IGNORED);
    EXPECT_EQ(capture.text(),
              "Ignoring frames from /dev/video0: the driver flagged the buffer as corrupt (1 so far)\n");
    EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 4u);
    EXPECT_EQ(copy[0], 0xAB);
    // With the flag gone the next frame is taken, so a corrupt buffer neither stops the stream nor
    // leaves the grabber in a failed state.
    simcam::set_buffer_flags(0);
    EXPECT_EQ(uvcGrab(&vd), GRAB_FRAME);
}

INSTANTIATE_TEST_SUITE_P(Formats, CorruptFrameTest,
                         ::testing::Values(V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUV420));

// A payload with the result and the exact stderr text it leads to; the text is empty for frames
// that are taken.
struct WholeJpegCase {
    const char *name;
    std::vector<uint8_t> frame;
    int result;
    std::string message;
};

// Works on its own copy, so kWhole stays intact between cases. The bytes overwrite and never
// extend the frame, so at + bytes.size() must not exceed its size. For example, edited(kWhole,
// 998, {0xFF, 0x00}) turns the closing FF D9 into FF 00.
std::vector<uint8_t> edited(std::vector<uint8_t> frame, size_t at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), frame.begin() + long(at));
    return frame;
}

class WholeJpegTest : public DeviceTest, public ::testing::WithParamInterface<WholeJpegCase> {};

// Only frames from a start of image to an end of image after the scan are taken.
TEST_P(WholeJpegTest, OnlyWholeImagesAreTaken) {
    const WholeJpegCase &c = GetParam();
    ASSERT_EQ(open(), 0);
    memset(vd.jpeg_staging, 0xAB, vd.frame_size);
    simcam::set_payload(c.frame);
    // The reported length matches the payload, so padding counts as part of the frame and the end
    // marker has to be found before it.
    simcam::set_bytesused(uint32_t(c.frame.size()));
    unit::StderrCapture capture;
    EXPECT_EQ(uvcGrab(&vd), c.result);
    EXPECT_EQ(capture.text(), c.message);
    EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 4u);
    if (c.result == GRAB_FRAME)
        EXPECT_EQ(memcmp(vd.jpeg_staging, c.frame.data(), c.frame.size()), 0);
    else
        EXPECT_EQ(vd.jpeg_staging[0], 0xAB);
}

// Appends to a copy. Nested calls stack up: padded(padded(kWhole, 3), 100, 0xFF) is 1103 bytes,
// with three zeros after the image and then a hundred FF bytes.
std::vector<uint8_t> padded(std::vector<uint8_t> frame, size_t bytes, uint8_t value = 0) {
    frame.insert(frame.end(), bytes, value);
    return frame;
}

// The offsets in the cases below rely on this layout: start of image at 0, start of scan at 2, end
// of image at 998.
const std::vector<uint8_t> kWhole = whole_jpeg(1000);

// In the case with the end only before the scan, the closing marker at 998 is zeroed, then FF D9
// FF DA is written at 2, which puts an end of image at 2 and the start of scan at 4. Without a
// start of scan the marker at 998 does not count either, so that case yields the same message as a
// missing end.
INSTANTIATE_TEST_SUITE_P(
    Frames, WholeJpegTest,
    ::testing::Values(
        WholeJpegCase{"Whole", kWhole, GRAB_FRAME, ""},
        // Cameras pad their frames: any amount of anything after the end of image.
        WholeJpegCase{"TrailingZeros", padded(kWhole, 4000), GRAB_FRAME, ""},
        WholeJpegCase{"TrailingBytes", padded(padded(kWhole, 3), 100, 0xFF), GRAB_FRAME, ""},
        WholeJpegCase{"NoStartOfImage", edited(kWhole, 0, {0x00, 0xD8}), GRAB_IGNORED,
                      "Ignoring frames from /dev/video0: no JPEG start-of-image marker at the start (1 so far)\n"},
        WholeJpegCase{"StartOfImageLater", edited(edited(kWhole, 0, {0, 0}), 10, {0xFF, 0xD8}), GRAB_IGNORED,
                      "Ignoring frames from /dev/video0: no JPEG start-of-image marker at the start (1 so far)\n"},
        WholeJpegCase{"NoEndOfImage", edited(kWhole, 998, {0xFF, 0x00}), GRAB_IGNORED, kNoEnd},
        WholeJpegCase{"EndOfImageOnlyBeforeTheScan", edited(edited(kWhole, 998, {0, 0}), 2, {0xFF, 0xD9, 0xFF, 0xDA}),
                      GRAB_IGNORED, kNoEnd},
        WholeJpegCase{"NoStartOfScan", edited(kWhole, 2, {0xFF, 0xDB}), GRAB_IGNORED, kNoEnd}),
    unit::CaseName());

// Each reason reports its first frame, then one line in every 100, with its own count.
TEST_F(DeviceTest, IgnoredFramesAreReportedAtAMeasuredRate) {
    ASSERT_EQ(open(), 0);
    std::vector<uint8_t> cut = whole_jpeg(1000);
    // Clears the second byte of the closing FF D9, leaving a frame without an end of image.
    cut[999] = 0;
    simcam::set_payload(cut);
    unit::StderrCapture capture;
    // Of 250 ignored frames, numbers 1, 101 and 201 are reported, which gives the three lines
    // expected below.
    for (int i = 0; i < 250; ++i) ASSERT_EQ(uvcGrab(&vd), GRAB_IGNORED) << i;
    // The payload is still the cut one, yet the report names the driver's flag, so the flag is
    // checked before the markers. Its count starts at 1 despite the 250 frames before it, and the
    // second flagged frame stays silent.
    simcam::set_buffer_flags(V4L2_BUF_FLAG_ERROR);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(uvcGrab(&vd), GRAB_IGNORED) << i;
    const std::string prefix = "Ignoring frames from /dev/video0: ";
    EXPECT_EQ(unit::lines(capture.text()),
              (std::vector<std::string>{
                  kNoEnd,
                  prefix + "no JPEG end-of-image marker after the start of scan (101 so far)\n",
                  prefix + "no JPEG end-of-image marker after the start of scan (201 so far)\n",
                  prefix + "the driver flagged the buffer as corrupt (1 so far)\n",
              }));
    EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 4u);
}

struct GrabFaultCase {
    const char *name;
    unsigned long request;
    std::string message;
    const char *request_name;
};

class GrabFaultTest : public DeviceTest, public ::testing::WithParamInterface<GrabFaultCase> {};

TEST_P(GrabFaultTest, FailsWithItsMessage) {
    const GrabFaultCase &c = GetParam();
    ASSERT_EQ(open(), 0);
    simcam::inject(c.request, {EIO});
    unit::StderrCapture capture;
    EXPECT_LT(uvcGrab(&vd), 0);
    EXPECT_EQ(capture.text(),
              c.message + ": Input/output error\n" + unit::request_failed("/dev/video0", c.request_name, EIO));
    if (c.request == VIDIOC_STREAMON) {
        EXPECT_EQ(vd.stream_state, STREAM_OFF);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GrabFaultTest,
    ::testing::Values(GrabFaultCase{"StreamOn", VIDIOC_STREAMON, "Unable to start capture", "VIDIOC_STREAMON"},
                      GrabFaultCase{"Dequeue", VIDIOC_DQBUF, "Unable to dequeue buffer", "VIDIOC_DQBUF"},
                      GrabFaultCase{"Requeue", VIDIOC_QBUF, "Unable to requeue buffer", "VIDIOC_QBUF"}),
    unit::CaseName());

// A stream whose format, size and rate decide whether it fits the simulated bus, and the advice
// line expected when it does not.
struct BandwidthCase {
    const char *name;
    uint32_t format;
    int width, height, fps;
    std::string message;  // empty: the stream fits and starts
};

class UsbBandwidthTest : public DeviceTest, public ::testing::WithParamInterface<BandwidthCase> {};

// A USB bus without room for the stream answers STREAMON with ENOSPC: the fixed message, then a
// line naming the device, the size, format and rate asked for and what to try.
TEST_P(UsbBandwidthTest, StartRefusedForBandwidthSaysWhatWasAskedAndWhatToTry) {
    const BandwidthCase &c = GetParam();
    simcam::camera_config camera = unit::fast_webcam();
    camera.usb_bandwidth = 10'000'000;  // bytes per second
    simcam::configure({camera});
    ASSERT_EQ(open(c.format, c.width, c.height, c.fps), 0);
    unit::StderrCapture capture;
    const int grabbed = uvcGrab(&vd);
    const std::string said = capture.text();
    if (c.message.empty()) {
        EXPECT_EQ(grabbed, GRAB_FRAME);
        EXPECT_EQ(said, "");
        return;
    }
    EXPECT_LT(grabbed, 0);
    EXPECT_EQ(vd.stream_state, STREAM_OFF);
    EXPECT_EQ(said, "Unable to start capture: No space left on device\n" +
                        unit::request_failed("/dev/video0", "VIDIOC_STREAMON", ENOSPC) + c.message);
}

// A raw stream can be made smaller by switching to MJPEG, so that is suggested first, together
// with the options that force raw frames.
const char *const kTryRaw =
    "; try MJPEG (without -y and -q), a smaller size (-r) or rate (-f), or another USB port\n";
// For a stream that is already MJPEG the switch is left out and only size, rate and port remain.
const char *const kTryMjpeg = "; try a smaller size (-r) or rate (-f), or another USB port\n";

INSTANTIATE_TEST_SUITE_P(
    Bus, UsbBandwidthTest,
    ::testing::Values(
        BandwidthCase{"Yuv420", V4L2_PIX_FMT_YUV420, 1280, 720, 10,
                      std::string("/dev/video0: the USB bus has no bandwidth left for 1280x720 YUV420 at 10 frames "
                                  "per second") +
                          kTryRaw},
        BandwidthCase{"Yuyv", V4L2_PIX_FMT_YUYV, 640, 480, 30,
                      std::string("/dev/video0: the USB bus has no bandwidth left for 640x480 YUYV at 30 frames per "
                                  "second") +
                          kTryRaw},
        BandwidthCase{"Mjpeg", V4L2_PIX_FMT_MJPEG, 1920, 1080, 30,
                      std::string("/dev/video0: the USB bus has no bandwidth left for 1920x1080 MJPEG at 30 frames "
                                  "per second") +
                          kTryMjpeg},
        BandwidthCase{"MjpegThatFits", V4L2_PIX_FMT_MJPEG, 640, 480, 30, ""}),
    unit::CaseName());

TEST_F(DeviceTest, DequeueFailingAfterFramesEndsTheGrabs) {
    ASSERT_EQ(open(), 0);
    simcam::fail_dqbuf_after(3, ENODEV);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    unit::StderrCapture capture;
    EXPECT_LT(uvcGrab(&vd), 0);
    EXPECT_EQ(capture.text(), "Unable to dequeue buffer: No such device\n" +
                                  unit::request_failed("/dev/video0", "VIDIOC_DQBUF", ENODEV));
}

}  // namespace
