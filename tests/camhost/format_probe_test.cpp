// The format an input gets from what its camera offers.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "service/format_probe.h"
#include "test_cases.h"

using namespace camhost;

namespace {

struct ChoiceCase {
    const char *name;
    bool raw;                             // the input has -y or -q
    // The order matters for the expected text: a message names the native formats in the order
    // listed here, so {YUYV, YU12} becomes "natively: YUYV, YU12".
    std::vector<offered_format> formats;  // what the device lists
    format_action action;
    std::string message;
};

// The last field is true for a format that exists only as a libv4l2 conversion. Such an entry is
// left out of the "natively" list of a message, but it can still decide the action.
const offered_format MJPG{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", false};
const offered_format YUYV{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", false};
const offered_format YU12{V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", false};
// Same pixel format as YU12, with only the flag changed: the libv4l2 case expects add_yuv on the
// strength of this entry, although its message names YUYV alone.
const offered_format YU12_CONVERTED{V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", true};
const offered_format RGB3_CONVERTED{V4L2_PIX_FMT_RGB24, "24-bit RGB 8-8-8", true};
const offered_format H264{V4L2_PIX_FMT_H264, "H.264", false};

class ChooseFormat : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseFormat, KeepsSwitchesToYuvOrGivesUp) {
    device_probe probe;
    probe.formats = GetParam().formats;
    // The input number and path are fixed because the expected messages are compared whole and
    // begin with "input 1: /dev/video2". The probe's error fields keep their defaults here, unlike
    // in the test below.
    const format_choice c = choose_format(1, "/dev/video2", GetParam().raw, probe);
    EXPECT_EQ(c.action, GetParam().action);
    EXPECT_EQ(c.message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseFormat,
    testing::Values(
        ChoiceCase{"MjpegOffered", false, {MJPG, YUYV}, format_action::keep, ""},
        ChoiceCase{"YuvAskedAndOffered", true, {MJPG, YU12}, format_action::keep, ""},
        ChoiceCase{"NativeYuv",
                   false,
                   {YUYV, YU12},
                   format_action::add_yuv,
                   "input 1: /dev/video2 offers no MJPEG (natively: YUYV, YU12): its frames are now compressed in "
                   "software (-y added)"},
        // vivid through libv4l2: the conversions are no native formats.
        ChoiceCase{"YuvConvertedByLibv4l2",
                   false,
                   {YUYV, RGB3_CONVERTED, YU12_CONVERTED},
                   format_action::add_yuv,
                   "input 1: /dev/video2 offers no MJPEG (natively: YUYV): its frames are now compressed in software "
                   "(-y added)"},
        ChoiceCase{"H264Only",
                   false,
                   {H264},
                   format_action::impossible,
                   "input 1: /dev/video2 offers neither MJPEG nor YUV 4:2:0 (natively: H264), so camhost cannot "
                   "stream it"},
        ChoiceCase{"NoFormatsAtAll",
                   false,
                   {},
                   format_action::impossible,
                   "input 1: /dev/video2 offers neither MJPEG nor YUV 4:2:0 (natively: none), so camhost cannot "
                   "stream it"},
        ChoiceCase{"YuvAskedFromAnMjpegOnlyCamera",
                   true,
                   {MJPG},
                   format_action::impossible,
                   "input 1: /dev/video2 offers no YUV 4:2:0, which -y and -q ask for (natively: MJPG)"}),
    testsupport::CaseName());

// An error outranks the list of formats. {H264} without an error is "impossible" in the table
// above, yet the same list with an error must give keep, so a probe that broke off halfway never
// condemns the input.
TEST(ChooseFormat, ADeviceThatDoesNotAnswerIsLeftToThePlugin) {
    device_probe probe;
    probe.error = "cannot open it: Permission denied";
    probe.error_code = EACCES;
    EXPECT_EQ(choose_format(0, "/dev/video0", false, probe).action, format_action::keep);
    probe.formats = {H264};  // listed before the device stopped answering
    probe.error = "VIDIOC_ENUM_FMT: No such device";
    EXPECT_EQ(choose_format(0, "/dev/video0", false, probe).action, format_action::keep);
}

}  // namespace
