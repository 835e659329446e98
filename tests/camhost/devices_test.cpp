// Which device each input opens, and when the simulated camera may stand in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/devices.h"
#include "support.h"

using namespace camhost;
using camhost_test::temp_dir;

namespace {

struct DeviceCase {
    const char *name;
    std::vector<std::string> words;
    std::optional<std::string> device;
};

void PrintTo(const DeviceCase &c, std::ostream *os) { *os << c.name; }

class NamedDevice : public testing::TestWithParam<DeviceCase> {};

TEST_P(NamedDevice, IsTheOneThePluginOpens) { EXPECT_EQ(named_device(GetParam().words), GetParam().device); }

INSTANTIATE_TEST_SUITE_P(
    Cases, NamedDevice,
    testing::Values(DeviceCase{"None", {}, std::nullopt},
                    DeviceCase{"OtherOptionsOnly", {"-r", "VGA", "-f", "15", "-y"}, std::nullopt},
                    DeviceCase{"Short", {"-d", "/dev/video2"}, "/dev/video2"},
                    DeviceCase{"LongWithEquals", {"--device=/dev/v4l/by-id/cam"}, "/dev/v4l/by-id/cam"},
                    DeviceCase{"SingleDashLong", {"-device", "/dev/video1"}, "/dev/video1"},
                    DeviceCase{"Abbreviated", {"-dev", "/dev/video3"}, "/dev/video3"},
                    DeviceCase{"LastOneWins", {"-d", "/dev/video0", "-r", "VGA", "-d", "/dev/video4"}, "/dev/video4"},
                    DeviceCase{"ValueOfAnotherOptionIsNoName", {"-r", "-d", "-f", "5"}, std::nullopt},
                    DeviceCase{"AfterDoubleDash", {"--", "-d", "/dev/video1"}, std::nullopt},
                    DeviceCase{"MissingValue", {"-d"}, std::nullopt}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(InputDevices, DefaultIsVideo0) {
    EXPECT_EQ(input_devices({{}, {"-d", "/dev/video2"}}), (std::vector<std::string>{"/dev/video0", "/dev/video2"}));
}

struct SimulateCase {
    const char *name;
    simulation setting;
    std::vector<std::vector<std::string>> inputs;
    bool camera_present;
    bool simulate;
};

void PrintTo(const SimulateCase &c, std::ostream *os) { *os << c.name; }

class Simulate : public testing::TestWithParam<SimulateCase> {};

TEST_P(Simulate, NeverStandsInForANamedCamera) {
    const auto &c = GetParam();
    EXPECT_EQ(should_simulate(c.setting, c.inputs, c.camera_present), c.simulate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Simulate,
    testing::Values(
        SimulateCase{"NoCameraNothingNamed", simulation::automatic, {{}}, false, true},
        SimulateCase{"CameraPresentNothingNamed", simulation::automatic, {{"-r", "VGA"}}, true, false},
        SimulateCase{
            "NamedCameraUnplugged", simulation::automatic, {{"-d", "/dev/video0", "-r", "VGA"}}, false, false},
        SimulateCase{
            "OneOfTwoInputsNamesACamera", simulation::automatic, {{}, {"--device=/dev/video2"}}, false, false},
        SimulateCase{"AskedFor", simulation::on, {{"-d", "/dev/video0"}}, true, true},
        SimulateCase{"Refused", simulation::off, {{}}, false, false}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(DeviceGone, MissingNodesAndDirectoriesAreGoneAnOpenableFileIsNot) {
    const temp_dir dir;
    const std::string node = dir / "video0";
    EXPECT_TRUE(device_gone(node));
    EXPECT_TRUE(device_gone(node + "/below"));
    EXPECT_NE(open_error(node), 0);
    ::close(::open(node.c_str(), O_CREAT | O_WRONLY, 0660));
    EXPECT_FALSE(device_gone(node));
    EXPECT_EQ(open_error(node), 0);
    // A stable path whose target went away.
    const std::string link = dir / "by-id";
    ASSERT_EQ(symlink("video0", link.c_str()), 0);
    EXPECT_FALSE(device_gone(link));
    ::unlink(node.c_str());
    EXPECT_TRUE(device_gone(link));
    ::unlink(link.c_str());
}

}  // namespace
