// Fault injection, payload sizes, the request log and the optional requests
// (JPEG compression, UVC extension units).
#include "cam.h"
#include "test_cases.h"

#include <linux/uvcvideo.h>
#include <sys/mman.h>

#include <vector>

using namespace simcam_test;

namespace {

// Pins down how the simulated camera behaves when told to fail, to report unusual payload sizes,
// to run short of bus bandwidth or to offer optional requests, and what its log keeps. A test that
// needs another camera configures it before making the Cam that uses it, then sends requests
// through the Cam, whose calls give 0 or the errno itself. Injected failures and the log are
// shared by the whole simulation, so their order relative to the calls matters. Three tables run
// one body over many cases, for payload sizes, bandwidth and control mappings.
constexpr unsigned long kUvcCtrlAdd = 0x40185501;
constexpr unsigned long kUvcCtrlMap = 0xC0405502;

using Faults = SimcamTest;

TEST_F(Faults, InjectedErrnoSequenceThenPass) {
    Cam cam;
    // Each call of the request uses up one entry: the first four calls get the four errnos, and
    // the last two find the list empty and pass.
    simcam::inject(VIDIOC_QUERYCAP, {EINTR, EINTR, EINTR, EINVAL});
    v4l2_capability cap{};
    std::vector<int> got;
    for (int i = 0; i < 6; ++i) got.push_back(cam(VIDIOC_QUERYCAP, &cap));
    EXPECT_EQ(got, (std::vector<int>{EINTR, EINTR, EINTR, EINVAL, 0, 0}));
    // Other requests are untouched.
    simcam::inject(VIDIOC_QUERYCAP, {0, EAGAIN});
    int input = 0;
    // A different request must not use up an entry. The 0 is still there for the next QUERYCAP,
    // which passes, and the one after it gets EAGAIN.
    EXPECT_EQ(cam(VIDIOC_S_INPUT, &input), 0);
    EXPECT_EQ(cam(VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_EQ(cam(VIDIOC_QUERYCAP, &cap), EAGAIN);
}

TEST_F(Faults, DqbufFailsAfterFrames) {
    auto cfg = simcam::webcam();
    cfg.free_running = true;
    simcam::configure({cfg});
    // Counts successful dequeues: three pass, and the fourth and fifth both fail, so the fault
    // lasts rather than striking once.
    simcam::fail_dqbuf_after(3, EIO);
    Cam cam;
    cam.start(V4L2_PIX_FMT_MJPEG, 160, 120);
    v4l2_buffer b;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(cam.dqbuf(&b), 0);
        // Handing the buffer back keeps the queue filled, so the later EIO can only come from the
        // injected fault.
        ASSERT_EQ(cam.qbuf(b.index), 0);
    }
    EXPECT_EQ(cam.dqbuf(&b), EIO);
    EXPECT_EQ(cam.dqbuf(&b), EIO);
    // Five calls were made, but the two that failed do not count as frames.
    EXPECT_EQ(simcam::frames_dequeued("/dev/video0"), 3u);
}

struct SizeCase {
    uint32_t pixfmt;
    uint32_t bytes;
};

class Bytesused : public SimcamTest, public ::testing::WithParamInterface<SizeCase> {};

// The reported size is what was set, even beyond the buffer; the bytes
// written stop at the buffer's end.
TEST_P(Bytesused, ReportedAsSetCopyCapped) {
    auto [pixfmt, bytes] = GetParam();
    auto cfg = simcam::webcam();
    cfg.free_running = true;
    simcam::configure({cfg});
    simcam::set_bytesused(bytes);
    Cam cam;
    ASSERT_EQ(cam.set_format(pixfmt, 160, 120), 0);
    // With a single buffer, the one mapped here is sure to be the one the frame lands in.
    ASSERT_EQ(cam.reqbufs(1), 0);
    v4l2_buffer q{};
    q.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(cam(VIDIOC_QUERYBUF, &q), 0);
    auto *m =
        static_cast<uint8_t *>(v4l2_mmap(nullptr, q.length, PROT_READ | PROT_WRITE, MAP_SHARED, cam.fd, q.m.offset));
    ASSERT_NE(m, MAP_FAILED);
    // A known filler shows afterwards which bytes the frame left alone.
    memset(m, 0xEE, q.length);
    ASSERT_EQ(cam.qbuf(0), 0);
    ASSERT_EQ(cam.stream(true), 0);
    v4l2_buffer b;
    ASSERT_EQ(cam.dqbuf(&b), 0);
    EXPECT_EQ(b.bytesused, bytes);
    // A JPEG image begins with the bytes FF D8, so even the smallest payload must start like a
    // real one.
    if (pixfmt == V4L2_PIX_FMT_MJPEG) {
        EXPECT_EQ(m[0], 0xFF);
        EXPECT_EQ(m[1], 0xD8);
    }
    // m[bytes] lies inside the mapping only when the payload is shorter than the buffer; for the
    // oversized cases the read would run past its end.
    if (bytes < q.length) {
        EXPECT_EQ(m[bytes], 0xEE) << "nothing written past bytesused";
    }
    v4l2_munmap(m, q.length);
}

// The last two sizes are meant to exceed the buffer: 39400 bytes for MJPEG, and 57600 for YUYV,
// whose frame at 160x120 takes 38400.
INSTANTIATE_TEST_SUITE_P(Cases, Bytesused,
                         ::testing::Values(SizeCase{V4L2_PIX_FMT_MJPEG, 175}, SizeCase{V4L2_PIX_FMT_MJPEG, 176},
                                           SizeCase{V4L2_PIX_FMT_MJPEG, 20000},
                                           SizeCase{V4L2_PIX_FMT_MJPEG, 160 * 120 * 2 + 1000},
                                           SizeCase{V4L2_PIX_FMT_YUYV, 160 * 120 * 3}));

// The need is bytes a frame times the rate, against 10000000 a second. YUYV 640x480 needs 18432000
// at 30 and is refused, but 9216000 at 15 and fits. MJPEG 1920x1080 reserves 4147200 / 8 = 518400
// a frame, so 15552000 at 30 is refused too.
struct BandwidthCase {
    const char *name;
    uint32_t pixfmt, width, height, fps;
    int streamon;  // the answer with 10 MB/s of the bus left
};

class UsbBandwidth : public SimcamTest, public ::testing::WithParamInterface<BandwidthCase> {};

// A stream that needs more of the bus than is left is refused at STREAMON with ENOSPC and starts
// nothing; a lower rate then fits without new buffers.
TEST_P(UsbBandwidth, StreamonAnswersEnospcWhenTheStreamNeedsMore) {
    const BandwidthCase &c = GetParam();
    auto cfg = simcam::webcam();
    cfg.usb_bandwidth = 10'000'000;
    simcam::configure({cfg});
    Cam cam;
    ASSERT_EQ(cam.set_format(c.pixfmt, c.width, c.height), 0);
    auto rate = [&](uint32_t fps) {
        v4l2_streamparm p{};
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // V4L2 sets the time per frame, not the rate, so 30 frames a second is 1/30.
        p.parm.capture.timeperframe = {1, fps};
        return cam(VIDIOC_S_PARM, &p);
    };
    ASSERT_EQ(rate(c.fps), 0);
    // A rate the camera had rounded would change the bandwidth needed, and the case would no
    // longer test its own numbers.
    ASSERT_EQ(simcam::frame_interval("/dev/video0").denominator, c.fps);
    uint32_t granted = 0;
    ASSERT_EQ(cam.reqbufs(4, &granted), 0);
    // The driver may grant another number than the four asked for, so only the granted buffers are
    // queued.
    for (uint32_t i = 0; i < granted; ++i) ASSERT_EQ(cam.qbuf(i), 0);
    EXPECT_EQ(cam.stream(true), c.streamon);
    EXPECT_EQ(simcam::streaming("/dev/video0"), c.streamon == 0);
    if (c.streamon == 0) return;
    // At 5 frames a second both refused cases fit: 3072000 for the raw one and 2592000 for MJPEG.
    // The buffers queued before the refusal are used as they are.
    ASSERT_EQ(rate(5), 0);
    EXPECT_EQ(cam.stream(true), 0);
    v4l2_buffer b;
    EXPECT_EQ(cam.dqbuf(&b), 0);
}

// YUYV 640x480 takes 614400 bytes a frame; MJPEG reserves an eighth of that.
INSTANTIATE_TEST_SUITE_P(Cases, UsbBandwidth,
                         ::testing::Values(BandwidthCase{"RawAtFullRate", V4L2_PIX_FMT_YUYV, 640, 480, 30, ENOSPC},
                                           BandwidthCase{"RawAtLowerRate", V4L2_PIX_FMT_YUYV, 640, 480, 15, 0},
                                           BandwidthCase{"RawSmaller", V4L2_PIX_FMT_YUYV, 320, 240, 30, 0},
                                           BandwidthCase{"MjpegAtFullRate", V4L2_PIX_FMT_MJPEG, 640, 480, 30, 0},
                                           BandwidthCase{"MjpegLargest", V4L2_PIX_FMT_MJPEG, 1920, 1080, 30, ENOSPC}),
                         testsupport::CaseName{});

TEST_F(Faults, LogHoldsEveryRequestWithItsArgument) {
    Cam cam;
    // Drops whatever making the Cam has logged, so that the indices below start at the test's own
    // requests.
    simcam::clear_requests();
    v4l2_control c{V4L2_CID_BRIGHTNESS, 300};
    ASSERT_EQ(cam(VIDIOC_S_CTRL, &c), 0);
    v4l2_ext_control e{};
    e.id = V4L2_CID_PAN_ABSOLUTE;
    e.value64 = -5;
    v4l2_ext_controls cs{};
    cs.count = 1;
    cs.controls = &e;
    ASSERT_EQ(cam(VIDIOC_S_EXT_CTRLS, &cs), 0);
    // An unknown request is refused, yet it must appear in the log like the others.
    EXPECT_EQ(cam(0x12345678, &c), ENOTTY);

    auto log = simcam::requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].fd, cam.fd);
    EXPECT_EQ(log[0].code, VIDIOC_S_CTRL);
    ASSERT_EQ(log[0].arg.size(), sizeof(v4l2_control));
    v4l2_control sent;
    memcpy(&sent, log[0].arg.data(), sizeof sent);
    EXPECT_EQ(sent.value, 300) << "the argument as passed in, before clamping";
    EXPECT_EQ(log[0].result, 0);
    // The logged argument of S_EXT_CTRLS holds only a pointer to the controls, so the log keeps
    // the controls themselves separately.
    ASSERT_EQ(log[1].ext_controls.size(), 1u);
    EXPECT_EQ(log[1].ext_controls[0].value64, -5);
    // The log records the return value and the errno apart, whereas the Cam's call gives just the
    // errno.
    EXPECT_EQ(log[2].result, -1);
    EXPECT_EQ(log[2].error, ENOTTY);
    EXPECT_EQ(simcam::count(VIDIOC_S_CTRL), 1u);
    EXPECT_EQ(simcam::count(VIDIOC_G_CTRL), 0u);
    simcam::clear_requests();
    EXPECT_TRUE(simcam::requests().empty());
}

TEST_F(Faults, JpegCompressionSupportIsConfigurable) {
    {
        Cam cam;
        v4l2_jpegcompression j{};
        EXPECT_EQ(cam(VIDIOC_G_JPEGCOMP, &j), ENOTTY);  // as the UVC driver answers
    }
    auto cfg = simcam::webcam();
    // An errno of 0 stands for support; the default webcam refuses the request, as seen above.
    cfg.jpegcomp_errno = 0;
    cfg.jpeg_quality = 80;
    simcam::configure({cfg});
    Cam cam;
    v4l2_jpegcompression j{};
    ASSERT_EQ(cam(VIDIOC_G_JPEGCOMP, &j), 0);
    EXPECT_EQ(j.quality, 80);
    j.quality = 40;
    j.APPn = 3;
    ASSERT_EQ(cam(VIDIOC_S_JPEGCOMP, &j), 0);
    EXPECT_EQ(simcam::jpeg_quality("/dev/video0"), 40);
    EXPECT_EQ(j.APPn, 3);  // a write-only request leaves the caller's record alone
}

TEST_F(Faults, ExtensionUnitRequests) {
    uint8_t info[24] = {0x82, 0x06, 0x61, 0x63};
    uint8_t map[64] = {};
    uint32_t id = 0x0A046D04;
    // The record is filled by byte offset: the id in the first four bytes, the name from byte 4
    // and the control type at byte 56.
    memcpy(map, &id, 4);
    strcpy(reinterpret_cast<char *>(map + 4), "Focus (absolute)");
    map[56] = V4L2_CTRL_TYPE_INTEGER;
    {
        Cam cam;
        EXPECT_EQ(cam(kUvcCtrlAdd, info), ENOTTY);
        EXPECT_EQ(cam(kUvcCtrlMap, map), ENOTTY);
    }
    auto cfg = simcam::webcam();
    // One setting governs both requests: with 0 they are accepted, while the default camera
    // refuses the two alike.
    cfg.xu_errno = 0;
    simcam::configure({cfg});
    Cam cam;
    EXPECT_EQ(cam(kUvcCtrlAdd, info), 0);
    EXPECT_EQ(cam(kUvcCtrlMap, map), 0);
    v4l2_queryctrl q{};
    q.id = id;
    ASSERT_EQ(cam(VIDIOC_QUERYCTRL, &q), 0) << "the mapped control is listed";
    EXPECT_STREQ(reinterpret_cast<char *>(q.name), "Focus (absolute)");
    // A second registration finds everything known.
    EXPECT_EQ(cam(kUvcCtrlAdd, info), EEXIST);
    EXPECT_EQ(cam(kUvcCtrlMap, map), EEXIST);
}

// The current kernels' mapping request, answered as uvcvideo does.
struct CurrentMapCase {
    const char *name;
    // Gets the mapping and the camera, so a case can spoil either side before the camera is
    // configured.
    void (*change)(uvc_xu_control_mapping &m, simcam::camera_config &camera);
    int answer;
};

// Each entry after the first changes one thing in a mapping that would otherwise be accepted, so
// the errno can be put down to that change. The offset case puts a 16-bit field at bit 60, ending
// at bit 76, while the selector's 4 bytes hold only 32.
const CurrentMapCase CURRENT_MAP_CASES[] = {
    {"Mapped", [](uvc_xu_control_mapping &, simcam::camera_config &) {}, 0},
    {"NoSuchUnit", [](uvc_xu_control_mapping &m, simcam::camera_config &) { m.entity[15] = 0x99; }, ENOENT},
    {"NoSuchSelector", [](uvc_xu_control_mapping &m, simcam::camera_config &) { m.selector = 9; }, ENOENT},
    {"FieldBeyondTheData", [](uvc_xu_control_mapping &m, simcam::camera_config &) { m.offset = 60; }, EINVAL},
    {"MenuWithoutItems",
     [](uvc_xu_control_mapping &m, simcam::camera_config &) { m.v4l2_type = V4L2_CTRL_TYPE_MENU; }, EINVAL},
    {"UnsupportedType",
     [](uvc_xu_control_mapping &m, simcam::camera_config &) { m.v4l2_type = V4L2_CTRL_TYPE_STRING; }, ENOTTY},
    {"NotAUvcCamera", [](uvc_xu_control_mapping &, simcam::camera_config &c) { c.driver = "vivid"; }, ENOTTY},
};

class CurrentMapping : public Faults, public testing::WithParamInterface<CurrentMapCase> {};

TEST_P(CurrentMapping, AnswersAsTheDriverDoes) {
    const CurrentMapCase &c = GetParam();
    uvc_xu_control_mapping m{};
    m.id = V4L2_CID_PAN_RELATIVE;
    strcpy(reinterpret_cast<char *>(m.name), "Pan (relative)");
    const auto unit = simcam::extension_units()[0];  // pan, tilt and focus: selector 1 holds 4 bytes
    memcpy(m.entity, unit.guid.data(), sizeof m.entity);
    m.selector = 1;
    // Size and offset count bits: 16 bits from bit 0 fit in the 32 of this selector.
    m.size = 16;
    m.offset = 0;
    m.v4l2_type = V4L2_CTRL_TYPE_INTEGER;
    m.data_type = UVC_CTRL_DATA_TYPE_SIGNED;
    auto camera = simcam::webcam();
    // With no controls of its own, the camera can list the pan control only through the mapping.
    camera.controls.clear();
    camera.xu_units = simcam::extension_units();
    // Runs after the defaults are filled in, or they would overwrite the change, and before
    // configure, so that a changed camera takes effect.
    c.change(m, camera);
    simcam::configure({camera});
    Cam cam;
    EXPECT_EQ(cam(UVCIOC_CTRL_MAP, &m), c.answer);
    v4l2_queryctrl q{};
    q.id = V4L2_CID_PAN_RELATIVE;
    // A refused mapping must leave no trace, so the query then answers EINVAL as for an unknown
    // id.
    EXPECT_EQ(cam(VIDIOC_QUERYCTRL, &q), c.answer == 0 ? 0 : EINVAL) << "listed only once mapped";
    if (c.answer != 0) return;
    // The range follows from the mapping's size and signed data type, as the request itself
    // carries no limits.
    EXPECT_EQ(q.minimum, -32768);  // a signed 16-bit field
    EXPECT_EQ(q.maximum, 32767);
    EXPECT_EQ(cam(UVCIOC_CTRL_MAP, &m), EEXIST) << "an id maps once";
}

INSTANTIATE_TEST_SUITE_P(Answers, CurrentMapping, testing::ValuesIn(CURRENT_MAP_CASES), testsupport::CaseName());

}  // namespace
