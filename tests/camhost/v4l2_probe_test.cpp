// Asking a camera what it offers through libv4l2's calls, resolved at run
// time; the simulated camera, linked into this test, is the libv4l2 found.
#include <gtest/gtest.h>

#include <simcam.h>

#include "service/v4l2_probe.h"
#include "test_cases.h"

using camhost::device_probe;
using camhost::fourcc_text;
using camhost::probe_device;

namespace {

struct ProbeCase {
    const char *name;
    std::vector<simcam::format_config> offered;
    std::vector<std::string> listed;  // "FOURCC description" or "FOURCC description (emulated)"
};

// Adds the emulated flag with an OR, so flags that simcam::format already set survive. The 640x480
// size is only there to make a valid format.
simcam::format_config emulated(uint32_t pixelformat) {
    simcam::format_config f = simcam::format(pixelformat, {{640, 480}});
    f.flags |= V4L2_FMT_FLAG_EMULATED;
    return f;
}

class ProbeDevice : public testing::TestWithParam<ProbeCase> {
  protected:
    // The simulated camera's state belongs to the process, not the fixture, so each case clears it
    // here, even when an expectation failed.
    void TearDown() override { simcam::reset(); }
};

TEST_P(ProbeDevice, ListsTheCapabilitiesAndFormatsAndClosesTheDevice) {
    simcam::camera_config cam = simcam::webcam("/dev/video3");
    cam.card = "Probe Camera";
    cam.formats = GetParam().offered;
    simcam::configure({cam});

    const device_probe p = probe_device("/dev/video3");
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.error_code, 0);
    EXPECT_EQ(p.driver, "uvcvideo");
    EXPECT_EQ(p.card, "Probe Camera");
    std::vector<std::string> listed;
    // Flattens each format to one string, so a single vector comparison checks count, order,
    // fourcc, description and the emulated mark together.
    for (const auto &f : p.formats)
        listed.push_back(fourcc_text(f.fourcc) + " " + f.description + (f.emulated ? " (emulated)" : ""));
    EXPECT_EQ(listed, GetParam().listed);
    EXPECT_EQ(simcam::open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeDevice,
    testing::Values(ProbeCase{"Webcam",
                              simcam::webcam().formats,
                              {"MJPG Motion-JPEG", "YUYV YUYV 4:2:2", "YU12 Planar YUV 4:2:0"}},
                    ProbeCase{"RawOnly", {simcam::format(V4L2_PIX_FMT_YUYV, {{640, 480}})}, {"YUYV YUYV 4:2:2"}},
                    ProbeCase{"ConvertedByLibv4l2",
                              {simcam::format(V4L2_PIX_FMT_YUYV, {{640, 480}}), emulated(V4L2_PIX_FMT_YUV420)},
                              {"YUYV YUYV 4:2:2", "YU12 Planar YUV 4:2:0 (emulated)"}},
                    ProbeCase{"NoFormats", {}, {}}),
    testsupport::CaseName());

TEST(ProbeDeviceFailure, SaysWhatTheDeviceAnswered) {
    // The open succeeds and the first query then fails, so this path must still close the handle,
    // which the open_handles check below verifies.
    simcam::inject(VIDIOC_QUERYCAP, {ENODEV});
    const device_probe gone = probe_device("/dev/video0");
    EXPECT_EQ(gone.error_code, ENODEV);
    EXPECT_EQ(gone.error, "VIDIOC_QUERYCAP: No such device");
    EXPECT_EQ(simcam::open_handles(), 0);

    // No camera has this path, so the failure comes from the open itself: the text starts with
    // "cannot open it" instead of a request name.
    const device_probe absent = probe_device("/dev/video9");
    EXPECT_EQ(absent.error_code, ENOENT);
    EXPECT_EQ(absent.error, "cannot open it: No such file or directory");
    simcam::reset();
}

// The first character sits in the lowest byte. Trailing spaces are dropped, so 'Y10 ' gives "Y10";
// 0x01020304 holds only control characters and gives four question marks; the big-endian variant
// sets bit 31, which becomes the "-BE" suffix.
TEST(FourccText, IsTheFourCharactersWithoutPadding) {
    EXPECT_EQ(fourcc_text(V4L2_PIX_FMT_MJPEG), "MJPG");
    EXPECT_EQ(fourcc_text(V4L2_PIX_FMT_YUV420), "YU12");
    EXPECT_EQ(fourcc_text(v4l2_fourcc('Y', '1', '0', ' ')), "Y10");
    EXPECT_EQ(fourcc_text(0x01020304), "????");
    EXPECT_EQ(fourcc_text(v4l2_fourcc_be('Y', '1', '6', ' ')), "Y16-BE");
}

}  // namespace
