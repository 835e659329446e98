// camhost's life around its cameras: options from a file, waiting for a
// device node, the message when a camera goes away, and the simulated camera
// never standing in for a named one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support.h"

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

TEST_F(Lifecycle, OptionsComeFromAConfigFileWithQuotesAndComments) {
    const std::string conf = dir_ + "/camhost.conf";
    std::ofstream(conf) << "# camhost as a service\n"
                           "-i \"--log " +
                               log_ +
                               " -x 'a b' -y\"   # the camera\n"
                               "--no-simulate\n";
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

TEST_F(Lifecycle, ACameraThatGoesAwayIsNamedInTheExitMessage) {
    make_node(dir_ + "/video0");
    make_node(dir_ + "/video1");
    camhost host(fake({"-i", "-d " + dir_ + "/video0", "-i", "-d " + dir_ + "/video1 --exit-when-gone"}));
    ASSERT_TRUE(host.serving()) << host.err();
    ::unlink((dir_ + "/video1").c_str());
    EXPECT_EQ(host.wait(), 1) << host.err();
    EXPECT_NE(host.err().find("camhost: input 1 lost its camera: " + dir_ + "/video1 is gone"), std::string::npos)
        << host.err();
    EXPECT_EQ(host.err().find("input 0 lost"), std::string::npos) << host.err();
}

TEST_F(Lifecycle, ACleanStopNamesNoCamera) {
    camhost host(fake({"-i", "-d " + dir_ + "/video7"}));  // the stand-in opens nothing
    ASSERT_TRUE(host.serving()) << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
    EXPECT_EQ(host.err().find("lost its camera"), std::string::npos) << host.err();
}

// The production plugin: without --wait-device an absent named camera fails
// at once, and the simulated camera does not take its place.
TEST_F(Lifecycle, AnAbsentNamedCameraFailsAtOnceAndIsNotSimulated) {
    camhost host({"--plugin", PLUGIN_LIB, "--simcam", SIMCAM_LIB, "-p", "0", "-i", "-d " + dir_ + "/video0"});
    EXPECT_EQ(host.wait(), 1) << host.err();
    EXPECT_EQ(host.err().find("simulated camera"), std::string::npos) << host.err();
    EXPECT_EQ(host.err().find("waiting"), std::string::npos) << host.err();
}

}  // namespace
