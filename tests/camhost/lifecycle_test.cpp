// camhost's life around its cameras: options from a file, waiting for a
// device node, the message when a camera goes away, and the simulated camera
// never standing in for a named one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "support.h"
#include "test_cases.h"

using namespace camhost_test;

namespace {

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Lifecycle : public testing::Test {
  protected:
    std::vector<std::string> fake(std::vector<std::string> extra) const {
        std::vector<std::string> a{"--plugin", FAKE_PLUGIN, "-p", "0"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    temp_dir tmp_;
    std::string dir_ = tmp_.path();
    std::string log_ = dir_ + "/calls.log";
};

// With --uvc-xu the input's words reach the plugin as they are (no -n added).
TEST_F(Lifecycle, OptionsComeFromAConfigFileWithQuotesAndComments) {
    const std::string conf = dir_ + "/camhost.conf";
    std::ofstream(conf) << "# camhost as a service\n"
                           "-i \"--log " +
                               log_ +
                               " -x 'a b' -y\"   # the camera\n"
                               "--no-simulate --uvc-xu\n";
    camhost host(fake({"--config", conf}));
    ASSERT_TRUE(host.serving()) << host.err();
    EXPECT_NE(read_file(log_).find("argv=[camhost_fake_plugin.so|--log|" + log_ + "|-x|a b|-y]"), std::string::npos)
        << read_file(log_);
    EXPECT_EQ(host.stop(), 0) << host.err();
}

TEST_F(Lifecycle, WaitsQuietlyForAStablePathThenStartsTheInput) {
    const std::string stable = dir_ + "/v4l/by-id/usb-Cam-video-index0";
    camhost host(fake({"--wait-device", "inf", "-i", "-d " + stable + " --log " + log_}), {}, false);
    ASSERT_TRUE(host.await_err("camhost: waiting for the camera: " + stable)) << host.err();
    EXPECT_FALSE(host.serving());
    EXPECT_EQ(read_file(log_), "") << "the input was started before its device came";

    make_node(dir_ + "/video0");
    ::mkdir((dir_ + "/v4l").c_str(), 0755);
    ::mkdir((dir_ + "/v4l/by-id").c_str(), 0755);
    ASSERT_EQ(::symlink("../../video0", stable.c_str()), 0);
    ASSERT_TRUE(host.await_serving()) << host.err();
    EXPECT_EQ(count(host.err(), "waiting for the camera"), 1u) << host.err();
    EXPECT_NE(read_file(log_).find("init 0"), std::string::npos);
    EXPECT_EQ(host.stop(), 0) << host.err();
}

TEST_F(Lifecycle, AWaitThatRunsOutFailsWithoutStartingTheInput) {
    camhost host(fake({"--wait-device", "1", "-i", "-d " + dir_ + "/video9 --log " + log_}));
    EXPECT_EQ(host.wait(), 1) << host.err();
    EXPECT_NE(host.err().find("the camera did not come within 1 s"), std::string::npos) << host.err();
    EXPECT_EQ(read_file(log_), "");
}

TEST_F(Lifecycle, SigtermEndsAWaitCleanly) {
    camhost host(fake({"--wait-device", "inf", "-i", "-d " + dir_ + "/video9"}), {}, false);
    ASSERT_TRUE(host.await_err("waiting for the camera")) << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
    EXPECT_NE(host.err().find("stopped while waiting for the camera"), std::string::npos) << host.err();
}

// The message says what the node answers: gone, or there but refusing the open
// (as a driver that keeps the node of a disconnected device answers).
TEST_F(Lifecycle, ACameraThatGoesAwayIsNamedInTheExitMessageWithWhatItAnswers) {
    for (const bool node_stays : {false, true}) {
        SCOPED_TRACE(node_stays ? "node stays" : "node removed");
        make_node(dir_ + "/video0");
        make_node(dir_ + "/video1");
        camhost host(fake({"-i", "-d " + dir_ + "/video0", "-i", "-d " + dir_ + "/video1 --exit-when-gone"}));
        ASSERT_TRUE(host.serving()) << host.err();
        std::optional<bound_socket> refusing;
        if (node_stays) {
            refusing.emplace(dir_ + "/video1.new");
            ASSERT_EQ(::rename((dir_ + "/video1.new").c_str(), (dir_ + "/video1").c_str()), 0);
        } else {
            ::unlink((dir_ + "/video1").c_str());
        }
        EXPECT_EQ(host.wait(), 1) << host.err();
        EXPECT_NE(host.err().find("camhost: input 1 lost its camera: " + dir_ + "/video1 " +
                                  (node_stays ? "answers: No such device or address\n" : "is gone\n")),
                  std::string::npos)
            << host.err();
        EXPECT_EQ(host.err().find("input 0 lost"), std::string::npos) << host.err();
        ::unlink((dir_ + "/video1").c_str());
    }
}

// Signals camhost does not handle never take the stop away: SIGUSR1 and
// SIGUSR2 are ignored, and SIGTERM afterwards still stops it in order.
TEST_F(Lifecycle, OtherSignalsLeaveTheStopWorking) {
    camhost host(fake({"-i", "-d " + dir_ + "/video7"}));
    ASSERT_TRUE(host.serving()) << host.err();
    for (const int sig : {SIGUSR1, SIGUSR2, SIGUSR1}) ASSERT_EQ(kill(host.pid(), sig), 0);
    EXPECT_EQ(request(host.port(), "/api/inputs").status, 200) << host.err();
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.err();
    EXPECT_NE(host.err().find("camhost: stopped"), std::string::npos) << host.err();
}

TEST_F(Lifecycle, ACleanStopNamesNoCamera) {
    camhost host(fake({"-i", "-d " + dir_ + "/video7"}));  // the stand-in opens nothing
    ASSERT_TRUE(host.serving()) << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
    EXPECT_EQ(host.err().find("lost its camera"), std::string::npos) << host.err();
}

// A file the kernel refuses to open for writing with EPERM, even to root, as
// a device filter refuses a node: the immutable attribute, while alive.
class refusing_node {
  public:
    explicit refusing_node(const std::string &path) : path_(path) {
        make_node(path);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        set_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
               (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (fd >= 0) ::close(fd);
    }
    ~refusing_node() {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    refusing_node(const refusing_node &) = delete;
    refusing_node &operator=(const refusing_node &) = delete;
    bool refuses() const { return set_ && camhost_open_error() == EPERM; }

  private:
    int camhost_open_error() const {
        const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0 ? 0 : errno;
    }
    std::string path_;
    bool set_ = false;
};

// A node that keeps refusing camhost with EPERM ends the wait after the refusal
// time (10 s, shortened here) with status 1, so that the service starts camhost
// again with fresh device rules.
TEST_F(Lifecycle, ANodeThatRefusesCamhostEndsItWithStatusOne) {
    const std::string node = dir_ + "/video0";
    const refusing_node refusing(node);
    if (!refusing.refuses()) GTEST_SKIP() << "the file system or this process cannot make a file immutable";
    camhost host(fake({"--wait-device", "inf", "-i", "-d " + node + " --log " + log_}),
                 {"CAMHOST_TEST_DEVICE_REFUSAL_MS=1500"}, false);
    EXPECT_EQ(host.wait(), 1) << host.err();
    EXPECT_EQ(count(host.err(), "refuses camhost"), 1u) << host.err();
    EXPECT_NE(host.err().find("camhost: " + node +
                              " refuses camhost (Operation not permitted) for 1.5 s: the service's device rules may "
                              "predate the driver"),
              std::string::npos)
        << host.err();
    EXPECT_EQ(read_file(log_), "") << "the input was started";
}

// The production plugin: without --wait-device an absent named camera fails
// at once, and the simulated camera does not take its place.
TEST_F(Lifecycle, AnAbsentNamedCameraFailsAtOnceAndIsNotSimulated) {
    camhost host({"--plugin", PLUGIN_LIB, "--simcam", SIMCAM_LIB, "-p", "0", "-i", "-d " + dir_ + "/video0"});
    EXPECT_EQ(host.wait(), 1) << host.err();
    EXPECT_EQ(host.err().find("simulated camera"), std::string::npos) << host.err();
    EXPECT_EQ(host.err().find("--simulate"), std::string::npos) << host.err();
    EXPECT_EQ(host.err().find("waiting"), std::string::npos) << host.err();
    EXPECT_NE(host.err().find("camhost: the plugin ended the process while starting input 0\n"), std::string::npos)
        << host.err();
}

// Without a named device the plugin opens /dev/video0; where there is none,
// camhost points to the simulated camera.
TEST_F(Lifecycle, WithoutANamedCameraTheMessagePointsToTheSimulation) {
    if (::access("/dev/video0", F_OK) == 0) GTEST_SKIP() << "this machine has a /dev/video0";
    camhost host({"--plugin", PLUGIN_LIB, "--simcam", SIMCAM_LIB, "-p", "0", "--no-simulate"});
    EXPECT_EQ(host.wait(), 1) << host.err();
    EXPECT_NE(host.err().find("camhost: the plugin ended the process while starting input 0 (is the camera there? "
                              "--simulate uses the simulated one)\n"),
              std::string::npos)
        << host.err();
}

// An input option the plugin is bound to refuse ends camhost with one line and
// the status the service does not restart, before any input starts.
TEST(DoomedOptions, EndCamhostWithStatusTwoInOneLineBeforeAnyInputStarts) {
    const std::string sizes = "give one of QSIF QCIF CGA QVGA CIF VGA SVGA XGA SXGA or WIDTHxHEIGHT such as 640x480";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-i", "-r HD"}, "input 0: -r \"HD\" names no frame size (width 0, height 0): " + sizes},
        {{"-i", "-r VGA", "-i", "-f 15 --resolution=640"},
         "input 1: --resolution \"640\" names no frame size (width 640, height 0): " + sizes}};
    for (const auto &[inputs, line] : cases) {
        std::vector<std::string> args{"--simulate", "-p", "0"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        camhost host(args, {}, false);
        EXPECT_EQ(host.wait(), 2) << host.err();
        EXPECT_EQ(host.err(), "camhost: " + line + "\n");
    }
}

// A USB bus without bandwidth for the stream asked for: the plugin says what was asked and what to
// try, and the process ends with the status the service restarts.
TEST(UsbBandwidth, AStartTheBusCannotCarryEndsWithStatusOneAfterTheLine) {
    camhost host({"--simulate", "-p", "0", "-i", "-y -r 1280x720 -f 10"}, {"SIMCAM_USB_BANDWIDTH=10000000"}, false);
    EXPECT_EQ(host.wait(), 1) << host.err();
    EXPECT_NE(host.err().find("Unable to start capture: No space left on device\n"
                              "/dev/video0: VIDIOC_STREAMON failed: No space left on device\n"
                              "/dev/video0: the USB bus has no "
                              "bandwidth left for 1280x720 YUV420 at 10 frames per second; try MJPEG (without -y and "
                              "-q), a smaller size (-r) or rate (-f), or another USB port\n"),
              std::string::npos)
        << host.err();
}

// The simulated camera (which, unlike libv4l2, converts to no other format)
// offering one format: camhost adapts the input to it, or says in one line
// that it cannot and ends with a status the service does not restart.
struct FormatCase {
    const char *name;
    const char *offered;  // SIMCAM_FORMATS
    const char *input;    // the input's plugin options
    int exit_code;        // -1: serves
    std::string line;     // camhost's line about the format
};

class CameraFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(CameraFormat, IsAdaptedToOrRefusedInOneLine) {
    const FormatCase &c = GetParam();
    camhost host({"--simulate", "-p", "0", "-i", c.input}, {std::string("SIMCAM_FORMATS=") + c.offered});
    if (c.exit_code >= 0) {
        EXPECT_EQ(host.wait(), c.exit_code) << host.err();
        EXPECT_EQ(host.err(), "camhost: " + c.line + "\n");
        return;
    }
    ASSERT_TRUE(host.serving()) << host.err();
    EXPECT_EQ(host.err().rfind("camhost: " + c.line + "\n", 0), 0u) << host.err();
    EXPECT_NE(host.err().find(" i: Format............: YUV420\n"), std::string::npos) << host.err();
    stream_viewer viewer(host.port());
    ASSERT_GE(viewer.read_parts(2, std::chrono::seconds(30)), 2u);
    for (const auto &part : viewer.reader.parts) {
        const decoded d = decode_jpeg(part);
        EXPECT_TRUE(d.ok) << d.error;
    }
    EXPECT_EQ(host.stop(), 0) << host.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CameraFormat,
    testing::Values(
        FormatCase{"YuvOnly", "YU12", "-f 15", -1,
                   "input 0: /dev/video0 offers no MJPEG (natively: YU12): its frames are now compressed in software "
                   "(-y added)"},
        FormatCase{"H264Only", "H264", "-f 15", 6,
                   "input 0: /dev/video0 offers neither MJPEG nor YUV 4:2:0 (natively: H264), so camhost cannot "
                   "stream it"},
        FormatCase{"YuvAskedFromMjpegOnly", "MJPG", "-q 70", 6,
                   "input 0: /dev/video0 offers no YUV 4:2:0, which -y and -q ask for (natively: MJPG)"}),
    testsupport::CaseName());

// The extension-unit registration, whose first-interface requests current kernels refuse line
// by line before the current mapping requests go out, runs only when asked for.
TEST(ExtensionUnits, AreRegisteredOnlyWithUvcXu) {
    for (const bool asked : {false, true}) {
        std::vector<std::string> args{"--simulate", "-p", "0"};
        if (asked) args.push_back("--uvc-xu");
        camhost host(args);
        ASSERT_TRUE(host.serving()) << host.err();
        EXPECT_EQ(host.stop(), 0) << host.err();
        EXPECT_EQ(count(host.err(), " - Error: Inappropriate ioctl for device\n"), asked ? 16u : 0u) << host.err();
        // The simulated webcam has none of the units.
        EXPECT_EQ(count(host.err(), "Mapped 0 of 10 extension-unit controls\n"), asked ? 1u : 0u) << host.err();
        EXPECT_EQ(count(host.err(), " i: "), 5u) << host.err();  // four at the start, one at the end
    }
}

}  // namespace
