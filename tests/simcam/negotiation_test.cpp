// Capabilities, enumeration and format/interval negotiation against the
// default webcam and configured substitutions.
#include "cam.h"
#include "test_cases.h"

#include <optional>
#include <string>
#include <utility>

using namespace simcam_test;

namespace {

using Negotiation = SimcamTest;

TEST_F(Negotiation, QuerycapAndInput) {
    Cam cam;
    ASSERT_GE(cam.fd, 0);
    v4l2_capability cap{};
    ASSERT_EQ(cam(VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(cap.driver), "uvcvideo");
    // The comparison is exact, so one more capability bit fails it. The next line tests a single
    // bit of the wider mask: the one that says device_caps is filled in.
    EXPECT_EQ(cap.device_caps, uint32_t(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING));
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS);

    v4l2_input in{};
    ASSERT_EQ(cam(VIDIOC_ENUMINPUT, &in), 0);
    EXPECT_EQ(in.type, uint32_t(V4L2_INPUT_TYPE_CAMERA));
    // The camera has one input: index 0 answers, while index 1 ends the enumeration and cannot be
    // selected either.
    in.index = 1;
    EXPECT_EQ(cam(VIDIOC_ENUMINPUT, &in), EINVAL);
    int input = 0;
    EXPECT_EQ(cam(VIDIOC_S_INPUT, &input), 0);
    input = 1;
    EXPECT_EQ(cam(VIDIOC_S_INPUT, &input), EINVAL);
}

TEST_F(Negotiation, OpenOfAnotherPathFails) {
    // Cleared first, so that the ENOENT below can only come from this open.
    errno = 0;
    EXPECT_EQ(v4l2_open("/dev/video1", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(simcam::open_handles(), 0);
}

TEST_F(Negotiation, EnumeratesFormatsAndDiscreteSizes) {
    Cam cam;
    struct Expected {
        uint32_t pixfmt;
        const char *desc;
        uint32_t flags;
    } expected[] = {{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", V4L2_FMT_FLAG_COMPRESSED},
                    {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", 0},
                    {V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", 0}};
    uint32_t n = 0;
    // The loop ends at the first index refused, which leaves n as the number of formats listed.
    for (;; ++n) {
        v4l2_fmtdesc d{};
        d.index = n;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (cam(VIDIOC_ENUM_FMT, &d) != 0) break;
        // Stops the test before a fourth format would read past the end of expected[].
        ASSERT_LT(n, 3u);
        EXPECT_EQ(d.pixelformat, expected[n].pixfmt);
        EXPECT_STREQ(reinterpret_cast<char *>(d.description), expected[n].desc);
        EXPECT_EQ(d.flags, expected[n].flags);
        uint32_t sizes = 0;
        for (;; ++sizes) {
            v4l2_frmsizeenum s{};
            s.index = sizes;
            s.pixel_format = d.pixelformat;
            if (cam(VIDIOC_ENUM_FRAMESIZES, &s) != 0) break;
            EXPECT_EQ(s.type, uint32_t(V4L2_FRMSIZE_TYPE_DISCRETE));
        }
        EXPECT_EQ(sizes, 6u);
    }
    // Needed besides the checks in the loop: if index 0 were refused, the loop would end without
    // having compared anything.
    EXPECT_EQ(n, 3u);
    // The index stays 0, which the loop above has shown to be valid for known formats, so the
    // unknown format is what gets refused.
    v4l2_frmsizeenum s{};
    s.pixel_format = v4l2_fourcc('R', 'G', 'B', '3');
    EXPECT_EQ(cam(VIDIOC_ENUM_FRAMESIZES, &s), EINVAL);
}

// One row holds a request, the two answers expected for it and the substitutions configured
// beforehand. TRY_FMT and S_FMT have separate answers because some substitutions show only in the
// second.
struct FmtCase {
    const char *name;
    uint32_t pixfmt, w, h;           // asked
    uint32_t try_fmt, try_w, try_h;  // TRY_FMT answer
    uint32_t s_fmt, s_w, s_h;        // S_FMT answer
    std::optional<uint32_t> substitute_format;
    // substitute_size changes both answers, s_fmt_size only that of S_FMT. An empty optional
    // configures no substitution.
    std::optional<std::pair<uint32_t, uint32_t>> substitute_size, s_fmt_size;
};

class FormatTable : public SimcamTest, public ::testing::WithParamInterface<FmtCase> {};

constexpr uint32_t MJPG = V4L2_PIX_FMT_MJPEG, YUYV = V4L2_PIX_FMT_YUYV, YU12 = V4L2_PIX_FMT_YUV420;

// Sizes that are not offered move to one that is: 700x500 becomes 640x480, 4000x3000 comes down to
// 1920x1080 and 1x1 goes up to 160x120. The last three rows ask for plain 640x480 MJPEG, so a
// different answer there comes from the substitution alone.
const FmtCase kFmtCases[] = {
    {"Exact", YUYV, 640, 480, YUYV, 640, 480, YUYV, 640, 480, {}, {}, {}},
    {"NearestSize", MJPG, 700, 500, MJPG, 640, 480, MJPG, 640, 480, {}, {}, {}},
    {"TooLarge", YU12, 4000, 3000, YU12, 1920, 1080, YU12, 1920, 1080, {}, {}, {}},
    {"TooSmall", MJPG, 1, 1, MJPG, 160, 120, MJPG, 160, 120, {}, {}, {}},
    {"UnknownFormatFallsBackToFirst",
     v4l2_fourcc('R', 'G', 'B', '3'),
     320,
     240,
     MJPG,
     320,
     240,
     MJPG,
     320,
     240,
     {},
     {},
     {}},
    {"SubstituteSize", MJPG, 640, 480, MJPG, 800, 600, MJPG, 800, 600, {}, {{800, 600}}, {}},
    {"SFmtSizeOnly", MJPG, 640, 480, MJPG, 640, 480, MJPG, 320, 240, {}, {}, {{320, 240}}},
    {"SubstituteFormatOnSFmt", MJPG, 640, 480, MJPG, 640, 480, YUYV, 640, 480, YUYV, {}, {}},
};

TEST_P(FormatTable, TryAndSetAnswer) {
    const FmtCase &c = GetParam();
    auto cfg = simcam::webcam();
    cfg.substitute_format = c.substitute_format;
    cfg.substitute_size = c.substitute_size;
    cfg.s_fmt_size = c.s_fmt_size;
    // The substitutions are configured before the handle is opened, so both requests meet them.
    simcam::configure({cfg});
    Cam cam;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Filled by position: width, height, pixelformat, field, then eight zeros from bytesperline to
    // xfer_func. The order must stay that of v4l2_pix_format.
    f.fmt.pix = {c.w, c.h, c.pixfmt, V4L2_FIELD_NONE, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(cam(VIDIOC_TRY_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.pixelformat, c.try_fmt);
    EXPECT_EQ(f.fmt.pix.width, c.try_w);
    EXPECT_EQ(f.fmt.pix.height, c.try_h);
    EXPECT_EQ(f.fmt.pix.field, uint32_t(V4L2_FIELD_NONE));

    v4l2_format s{};
    // Sends the original request again, not the answer of TRY_FMT, so the two negotiations are
    // checked independently.
    ASSERT_EQ(cam.set_format(c.pixfmt, c.w, c.h, &s), 0);
    EXPECT_EQ(s.fmt.pix.pixelformat, c.s_fmt);
    EXPECT_EQ(s.fmt.pix.width, c.s_w);
    EXPECT_EQ(s.fmt.pix.height, c.s_h);
    // YU12 takes a byte and a half a pixel, so 1920x1080 gives 3110400. YUYV takes two, so 640x480
    // gives 614400, and MJPEG buffers are expected at that same size.
    uint32_t expect_size = c.s_fmt == YU12 ? c.s_w * c.s_h * 3 / 2 : c.s_w * c.s_h * 2;
    EXPECT_EQ(s.fmt.pix.sizeimage, expect_size);
    // YUYV packs two bytes a pixel (1280 for a width of 640), YU12 counts the luma plane's line
    // alone, and compressed MJPEG has no line length, hence 0.
    EXPECT_EQ(s.fmt.pix.bytesperline, c.s_fmt == YUYV ? c.s_w * 2 : c.s_fmt == YU12 ? c.s_w : 0);

    // Reads the format from the model rather than through the handle: the answer given must also
    // be the one kept.
    v4l2_pix_format held = simcam::current_format("/dev/video0");
    EXPECT_EQ(held.width, c.s_w);
    EXPECT_EQ(held.pixelformat, c.s_fmt);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatTable, ::testing::ValuesIn(kFmtCases), testsupport::CaseName());

TEST_F(Negotiation, WrongBufferTypeIsRejected) {
    Cam cam;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(cam(VIDIOC_TRY_FMT, &f), EINVAL);
    EXPECT_EQ(cam(VIDIOC_S_FMT, &f), EINVAL);
    v4l2_fmtdesc d{};
    d.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(cam(VIDIOC_ENUM_FMT, &d), EINVAL);
}

struct ParmCase {
    uint32_t pixfmt, w, h;
    uint32_t num, den;  // asked
    uint32_t fps;       // answered as 1/fps
};

class ParmTable : public SimcamTest, public ::testing::WithParamInterface<ParmCase> {};

// The nearest offered interval wins: 1/14 gives 15 fps and 1/60 gives 30. 2/25 is 0.08 s, closer
// to 1/15 (0.067 s) than to 1/10 (0.1 s), although 12.5 fps lies midway between the two rates. 0/0
// is no valid interval and gets 30.
const ParmCase kParmCases[] = {
    {MJPG, 640, 480, 1, 30, 30}, {MJPG, 640, 480, 1, 14, 15},  {MJPG, 640, 480, 1, 60, 30},
    {MJPG, 640, 480, 1, 2, 5},   {YUYV, 1920, 1080, 1, 30, 5}, {YUYV, 1280, 720, 1, 25, 10},
    {MJPG, 640, 480, 0, 0, 30},  {YU12, 800, 600, 1, 20, 20},  {MJPG, 640, 480, 2, 25, 15},
};

TEST_P(ParmTable, NearestIntervalAnsweredBack) {
    const ParmCase &c = GetParam();
    Cam cam;
    // The format comes first because the rates depend on it: 1/30 is granted for MJPEG at 640x480
    // but becomes 1/5 for YUYV at 1920x1080.
    ASSERT_EQ(cam.set_format(c.pixfmt, c.w, c.h), 0);
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.capturemode = 2;
    p.parm.capture.timeperframe = {c.num, c.den};
    ASSERT_EQ(cam(VIDIOC_S_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.numerator, 1u);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, c.fps);
    EXPECT_TRUE(p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME);
    EXPECT_EQ(simcam::frame_interval("/dev/video0").denominator, c.fps);
}

// ParmCase has no name field, so googletest numbers these cases by their position in the table.
INSTANTIATE_TEST_SUITE_P(Cases, ParmTable, ::testing::ValuesIn(kParmCases));

TEST_F(Negotiation, FormatAndIntervalBelongToTheDevice) {
    {
        // The inner scope ends this Cam before the next one is made, so what the second handle
        // reads was kept by the device.
        Cam cam;
        ASSERT_EQ(cam.set_format(YUYV, 1280, 720), 0);
    }
    Cam again;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(again(VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, 1280u);
    EXPECT_EQ(f.fmt.pix.pixelformat, YUYV);
    // The interval follows the new size's fastest rate.
    EXPECT_EQ(simcam::frame_interval("/dev/video0").denominator, 10u);
}

}  // namespace
