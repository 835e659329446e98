// Which device each input opens, and when the simulated camera may stand in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/devices.h"
#include "support.h"
#include "test_cases.h"

using namespace camhost;
using camhost_test::bound_socket;
using camhost_test::temp_dir;

namespace {

struct DeviceCase {
    const char *name;
    std::vector<std::string> words;
    std::optional<std::string> device;
};

using testsupport::PrintTo;

class NamedDevice : public testing::TestWithParam<DeviceCase> {};

TEST_P(NamedDevice, IsTheOneThePluginOpens) { EXPECT_EQ(named_device(GetParam().words), GetParam().device); }

// The scan has to know which options take a value: in -r -d -f 5 the -d is swallowed as the value
// of -r, so no device is named. A repeated option gives its last value, so /dev/video4 beats
// /dev/video0. Long names work with one dash or two and may be cut short, as -dev is.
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
    testsupport::CaseName());

// Devices come back in input order: the first input names none and falls back to /dev/video0, the
// second keeps its own.
TEST(InputDevices, DefaultIsVideo0) {
    EXPECT_EQ(input_devices({{}, {"-d", "/dev/video2"}}), (std::vector<std::string>{"/dev/video0", "/dev/video2"}));
}

// inputs holds one list of option words per input, so {{}} is a single input without options, not
// an absence of inputs.
struct SimulateCase {
    const char *name;
    simulation setting;
    std::vector<std::vector<std::string>> inputs;
    bool camera_present;
    bool simulate;
};


class Simulate : public testing::TestWithParam<SimulateCase> {};

TEST_P(Simulate, NeverStandsInForANamedCamera) {
    const auto &c = GetParam();
    EXPECT_EQ(should_simulate(c.setting, c.inputs, c.camera_present), c.simulate);
}

// Under automatic, simulation needs both conditions: no camera present and no input naming one.
// One named device among several inputs is enough to prevent it, as --device=/dev/video2 on the
// second input does. The other settings decide alone: on simulates although a camera is present
// and named, off does not even with none.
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
    testsupport::CaseName());

// Walks one path through its states in order: missing, openable, reached through a link, missing
// behind the link, present but failing to open. Each step builds on the files the previous one
// left, so the order matters.
TEST(CameraAnswer, SaysWhetherTheNodeIsGoneOrWhatItAnswers) {
    const temp_dir dir;
    const std::string node = dir / "video0";
    EXPECT_EQ(camera_answer(node), "is gone");
    EXPECT_EQ(camera_answer(node + "/below"), "is gone");
    EXPECT_NE(open_error(node), 0);
    ::close(::open(node.c_str(), O_CREAT | O_WRONLY, 0660));
    EXPECT_EQ(camera_answer(node), "");
    EXPECT_EQ(open_error(node), 0);
    // A stable path whose target went away.
    const std::string link = dir / "by-id";
    // The relative target is resolved against the link's own directory, so it means the node made
    // above whatever the working directory is.
    ASSERT_EQ(symlink("video0", link.c_str()), 0);
    EXPECT_EQ(camera_answer(link), "");
    ::unlink(node.c_str());
    // The link itself still exists here; opening follows it to the missing target and fails, so a
    // dangling stable path counts as gone.
    EXPECT_EQ(camera_answer(link), "is gone");
    // A node that is there but does not open, as a disconnected device's node.
    const bound_socket socket(node);
    // Linux fails open() on a Unix socket file with ENXIO, whose text is expected here. The node
    // had to be unlinked first, since bind() fails on a name that exists.
    EXPECT_EQ(camera_answer(link), "answers: No such device or address");
    ::unlink(link.c_str());
}

struct RequestCase {
    const char *name;
    std::vector<std::string> words;
    bool raw, no_dynctrl;
};

class PluginRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(PluginRequest, TellsRawFormatAndExtensionUnitsAsThePluginReadsThem) {
    const plugin_request r = read_plugin_options(GetParam().words);
    EXPECT_EQ(r.raw, GetParam().raw);
    EXPECT_EQ(r.no_dynctrl, GetParam().no_dynctrl);
}

// A quality option sets raw just as -y does. In -d -y -r -n both flag words are values of the
// options before them, so neither flag is set; words after -- are ignored too.
INSTANTIATE_TEST_SUITE_P(Cases, PluginRequest,
                         testing::Values(RequestCase{"Nothing", {"-d", "/dev/video0", "-r", "VGA"}, false, false},
                                         RequestCase{"Yuv", {"-y"}, true, false},
                                         RequestCase{"YuvSpelledOut", {"--yuv"}, true, false},
                                         RequestCase{"YuvAbbreviated", {"-yu"}, true, false},
                                         RequestCase{"Quality", {"-q", "70"}, true, false},
                                         RequestCase{"QualityWithEquals", {"--quality=70"}, true, false},
                                         RequestCase{"ValueOfAnotherOption", {"-d", "-y", "-r", "-n"}, false, false},
                                         RequestCase{"NoDynctrl", {"-n"}, false, true},
                                         RequestCase{"NoDynctrlAbbreviated", {"-no_dyn", "-y"}, true, true},
                                         RequestCase{"AfterDoubleDash", {"--", "-y", "-n"}, false, false}),
                         testsupport::CaseName());

struct DoomedCase {
    const char *name;
    std::vector<std::string> words;
    std::string refusal;  // "": the plugin may start with these
};

class DoomedOption : public testing::TestWithParam<DoomedCase> {};

// Values that fail in the plugin whatever the camera are refused; every value it can start with passes.
TEST_P(DoomedOption, IsRefusedOnlyWhereThePluginMustFail) {
    EXPECT_EQ(doomed_option(GetParam().words), GetParam().refusal);
}

const std::string SIZES = "give one of QSIF QCIF CGA QVGA CIF VGA SVGA XGA SXGA or WIDTHxHEIGHT such as 640x480";

// A size is refused when its width or height comes out as 0: 640x gives 640 and 0, x480 gives 0
// and 480, HD gives 0 and 0. The separator need not be an x, so 640*480 passes, and so does
// -640x480, where neither number is zero. Of repeated options the last is judged. The message
// repeats the option as it was spelled, without the equals sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoomedOption,
    testing::Values(
        DoomedCase{"Nothing", {}, ""}, DoomedCase{"Name", {"-r", "SXGA"}, ""},
        DoomedCase{"Custom", {"--resolution=1280x720"}, ""}, DoomedCase{"AnySeparator", {"-res", "640*480"}, ""},
        DoomedCase{"NegativeReachesTheDriver", {"-r", "-640x480"}, ""},
        DoomedCase{"LaterValueWins", {"-r", "HD", "-r", "VGA"}, ""},
        DoomedCase{"AfterDoubleDash", {"--", "-r", "HD"}, ""}, DoomedCase{"Device", {"-d", "/dev/video1"}, ""},
        DoomedCase{"UnknownName", {"-r", "HD"}, "-r \"HD\" names no frame size (width 0, height 0): " + SIZES},
        DoomedCase{
            "NamesAreCaseSensitive", {"-r", "vga"}, "-r \"vga\" names no frame size (width 0, height 0): " + SIZES},
        DoomedCase{"EndsAfterTheWidth",
                   {"--resolution=640"},
                   "--resolution \"640\" names no frame size (width 640, height 0): " + SIZES},
        DoomedCase{"NoHeightAfterTheSeparator",
                   {"-r", "640x"},
                   "-r \"640x\" names no frame size (width 640, height 0): " + SIZES},
        DoomedCase{"NoWidth", {"-r", "x480"}, "-r \"x480\" names no frame size (width 0, height 480): " + SIZES},
        DoomedCase{"Empty", {"-r", ""}, "-r \"\" names no frame size (width 0, height 0): " + SIZES},
        DoomedCase{"LaterValueFails",
                   {"-r", "VGA", "-r", "0x0"},
                   "-r \"0x0\" names no frame size (width 0, height 0): " + SIZES},
        DoomedCase{"EmptyDevice", {"-dev", ""}, "-dev \"\" names no device"},
        DoomedCase{"EmptyDeviceWithEquals", {"--device="}, "--device \"\" names no device"}),
    testsupport::CaseName());

// Inputs are counted from 0, so a bad value in the second list is reported for input 1.
TEST(CheckInputOptions, NamesTheInput) {
    EXPECT_EQ(check_input_options({{"-r", "VGA"}, {}}), "");
    EXPECT_EQ(check_input_options({{"-r", "VGA"}, {"-d", ""}}), "input 1: -d \"\" names no device");
}

// Words after -- are not read as options, so the new one goes just before it; without a -- it goes
// at the end.
TEST(WithOption, GoesWhereThePluginStillReadsIt) {
    EXPECT_EQ(with_option({"-d", "/dev/video0"}, "-n"), (std::vector<std::string>{"-d", "/dev/video0", "-n"}));
    EXPECT_EQ(with_option({"-r", "VGA", "--", "x"}, "-y"), (std::vector<std::string>{"-r", "VGA", "-y", "--", "x"}));
}

}  // namespace
