// input_init: option parsing, the settings report, the help text, and the
// fatal start-up paths (in a child process).
#include "input_tessik.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using unit::HostRecord;
using unit::StderrCapture;

// The expected help text, compared byte for byte, so the spaces at line ends and the closing blank
// line count. Other tests also use its length to cut the help off the end of the captured output
// and look at what came before it.
const std::string kHelp =
    " ---------------------------------------------------------------\n"
    " Help for input plugin..: UVC webcam grabber\n"
    " ---------------------------------------------------------------\n"
    " The following parameters can be passed to this plugin:\n"
    "\n"
    " [-d | --device ].......: video device to open (your camera)\n"
    " [-r | --resolution ]...: the resolution of the video device,\n"
    "                          can be one of the following strings:\n"
    "                          QSIF QCIF CGA QVGA CIF VGA \n"
    "                          SVGA XGA SXGA \n"
    "                          or a custom value like the following\n"
    "                          example: 640x480\n"
    " [-f | --fps ]..........: frames per second\n"
    " [-y | --yuv ]..........: enable YUYV format and disable MJPEG mode\n"
    " [-q | --quality ]......: JPEG compression quality in percent \n"
    "                          (activates YUYV format, disables MJPEG)\n"
    " [-m | --minimum_size ].: drop frames smaller then this limit, useful\n"
    "                          if the webcam produces small-sized garbage frames\n"
    "                          may happen under low light conditions\n"
    " [-n | --no_dynctrl ]...: do not initalize dynctrls of Linux-UVC driver\n"
    " [-l | --led ]..........: switch the LED \"on\", \"off\", let it \"blink\" or leave\n"
    "                          it up to the driver using the value \"auto\"\n"
    " ---------------------------------------------------------------\n"
    "\n";

// The argument vector of one input_init call; keeps its words alive.
class Args {
  public:
    // The program's own word goes in front first, because inserting into words_ can move the
    // strings; only then are the pointers taken. An empty list therefore still gives argc 1. The
    // pointers refer to the text held in words_, so this object must outlive the input_init call,
    // and a copy would still point into the object it was copied from.
    Args(host_globals *host, std::vector<std::string> words) : words_(std::move(words)) {
        words_.insert(words_.begin(), "input_tessik.so");
        for (auto &word : words_) pointers_.push_back(word.data());
        params_.argc = int32_t(pointers_.size());
        for (size_t i = 0; i < pointers_.size(); ++i) params_.argv[i] = pointers_[i];
        params_.host = host;
    }
    input_params *params() { return &params_; }

  private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
    input_params params_{};
};

// Sets up two simulated cameras and known settings before each test. Tests use init() for a plain
// call, and build Args themselves when they need the parameters afterwards or run input_init
// inside EXPECT_EXIT.
class InputInitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, TESSIK_DEATH_TEST_STYLE);
        // The second camera lets a test choose a device other than the default one, or fill a
        // second slot while the first stays open.
        simcam::configure({unit::fast_webcam("/dev/video0"), unit::fast_webcam("/dev/video1")});
        // These three are globals that option parsing writes and that stay set between calls, so
        // each test must start from the same values. Expected relies on the quality of 80.
        gquality = 80;
        minimum_size = 0;
        dynctrls = 1;
    }
    void TearDown() override {
        // Goes through all slots, because a test may have filled slot 1 as well as slot 0. This
        // runs before the fixture's host record is destroyed.
        for (int id = 0; id < INPUT_SLOT_COUNT; ++id) unit::release_cam(id);
    }

    // input_init for `id`; its stderr goes to `output`.
    int init(std::vector<std::string> words, std::string *output = nullptr, int id = 0) {
        // Releasing the slot first lets one test call init repeatedly for the same id, as the
        // frame rate test does in its loop. The text is read while the capture still exists, and a
        // caller that passes no output simply drops it.
        unit::release_cam(id);
        Args args(host.get(), std::move(words));
        StderrCapture capture;
        const int result = input_init(args.params(), id);
        if (output) *output = capture.text();
        return result;
    }

    HostRecord host;
};

// The defaults here are what input_init must choose with no options at all, which the case with
// two empty braces checks. Other cases name only the fields their options change.
struct Expected {
    std::string device = "/dev/video0";
    int width = 640;
    int height = 480;
    int fps = 5;
    bool yuv = false;
    int quality = 80;
};

// Builds the report lines in the order they are printed. The quality line belongs to YUV420 only:
// an MJPEG setup gives four lines, while yuv with quality 75 gives five, the last ending in 75.
std::vector<std::string> report_of(const Expected &e) {
    std::vector<std::string> out = {
        " i: Using V4L2 device.: " + e.device + "\n",
        " i: Desired Resolution: " + std::to_string(e.width) + " x " + std::to_string(e.height) + "\n",
        " i: Frames Per Second.: " + std::to_string(e.fps) + "\n",
    };
    if (e.yuv) {
        out.push_back(" i: Format............: YUV420\n");
        out.push_back(" i: JPEG Quality......: " + std::to_string(e.quality) + "\n");
    } else {
        out.push_back(" i: Format............: MJPEG\n");
    }
    return out;
}

struct OptionCase {
    std::vector<std::string> words;
    Expected expected;
};

class OptionsTest : public InputInitTest, public ::testing::WithParamInterface<OptionCase> {};

// The report shows what was chosen, and the device is asked for exactly that.
TEST_P(OptionsTest, ReportAndNegotiateTheChosenSettings) {
    const OptionCase &c = GetParam();
    std::string output;
    ASSERT_EQ(init(c.words, &output), 0) << output;

    // The whole list is compared, so a line that is missing, added or out of order fails the test.
    EXPECT_EQ(unit::lines_starting(output, " i: "), report_of(c.expected));

    auto tries = unit::requests_of(VIDIOC_TRY_FMT);
    ASSERT_FALSE(tries.empty());
    // The first TRY_FMT shows what the options asked for, before any answer from the driver could
    // change it.
    auto asked = unit::arg_as<v4l2_format>(tries.front()).fmt.pix;
    EXPECT_EQ(asked.width, uint32_t(c.expected.width));
    EXPECT_EQ(asked.height, uint32_t(c.expected.height));
    EXPECT_EQ(asked.pixelformat, c.expected.yuv ? V4L2_PIX_FMT_YUV420 : V4L2_PIX_FMT_MJPEG);
    auto parms = unit::requests_of(VIDIOC_S_PARM);
    // The rate must be set exactly once. It travels as the time per frame, so 15 frames per second
    // shows up as a denominator of 15.
    ASSERT_EQ(parms.size(), 1u);
    EXPECT_EQ(unit::arg_as<v4l2_streamparm>(parms[0]).parm.capture.timeperframe.denominator,
              uint32_t(c.expected.fps));
    // Checked in MJPEG mode too, where the report does not show the quality and the value has to
    // stay at 80.
    EXPECT_EQ(gquality, c.expected.quality);
}

// The cases cover named sizes, custom sizes split by x, X or an asterisk, long names with one or
// two dashes, shortened names, and values after an equals sign. A repeated option takes the last
// value, so QVGA then CIF gives 352 x 288. Quality switches to YUV and is held within 0 to 100:
// 150 becomes 100 and -5 becomes 0. Words that are not options are skipped, and the LED option
// changes nothing in the report.
INSTANTIATE_TEST_SUITE_P(Options, OptionsTest,
                         ::testing::Values(OptionCase{{}, {}}, OptionCase{{"-r", "VGA"}, {}},
                                           OptionCase{{"-r", "QSIF"}, {.width = 160, .height = 120}},
                                           OptionCase{{"-resolution", "SXGA"}, {.width = 1280, .height = 1024}},
                                           OptionCase{{"-r", "1280x720"}, {.width = 1280, .height = 720}},
                                           OptionCase{{"-r", "320X240"}, {.width = 320, .height = 240}},
                                           OptionCase{{"--res=800*600"}, {.width = 800, .height = 600}},
                                           OptionCase{{"-r", "QVGA", "-r", "CIF"}, {.width = 352, .height = 288}},
                                           OptionCase{{"-f", "15"}, {.fps = 15}},
                                           OptionCase{{"--fps=30"}, {.fps = 30}}, OptionCase{{"-y"}, {.yuv = true}},
                                           OptionCase{{"--yuv"}, {.yuv = true}},
                                           OptionCase{{"-q", "75"}, {.yuv = true, .quality = 75}},
                                           OptionCase{{"-q", "150"}, {.yuv = true, .quality = 100}},
                                           OptionCase{{"-q", "-5"}, {.yuv = true, .quality = 0}},
                                           OptionCase{{"--qual", "60"}, {.yuv = true, .quality = 60}},
                                           OptionCase{{"-l", "on"}, {}}, OptionCase{{"-led=blink"}, {}},
                                           OptionCase{{"-d", "/dev/video1"}, {.device = "/dev/video1"}},
                                           OptionCase{{"stray", "-f", "10", "words"}, {.fps = 10}}));

class MinimumSizeTest : public InputInitTest, public ::testing::WithParamInterface<std::pair<const char *, int>> {};

TEST_P(MinimumSizeTest, BelowOneIsZero) {
    // No case expects 123, so a result of 0 shows that the option was read and stored, not that
    // the variable was left alone.
    minimum_size = 123;
    ASSERT_EQ(init({"-minimum_size", GetParam().first}), 0);
    EXPECT_EQ(minimum_size, GetParam().second);
}

// The values stand on both sides of the limit: 1 is kept, 0 stays 0, and -1 is raised to 0.
INSTANTIATE_TEST_SUITE_P(MinimumSize, MinimumSizeTest,
                         ::testing::Values(std::pair{"4096", 4096}, std::pair{"1", 1}, std::pair{"0", 0},
                                           std::pair{"-1", 0}));

TEST_F(InputInitTest, NoDynctrlSendsNoExtensionUnitRequest) {
    std::string output;
    ASSERT_EQ(init({"-n"}, &output), 0);
    // SetUp left this at 1, so the zero comes from -n. The checks below then show its effect:
    // neither request code is sent, and no message about a control is printed.
    EXPECT_EQ(dynctrls, 0);
    EXPECT_EQ(simcam::count(0x40185501), 0u);
    EXPECT_EQ(simcam::count(0xC0405502), 0u);
    EXPECT_EQ(output.find("control for"), std::string::npos) << output;
}

TEST_F(InputInitTest, ArgumentZeroBecomesTheProgramName) {
    // Args is built here instead of through init(), because the test has to read argv after the
    // call. input_init replaces the pointer in the caller's own parameters.
    Args args(host.get(), {"-f", "5"});
    StderrCapture capture;
    ASSERT_EQ(input_init(args.params(), 0), 0);
    EXPECT_STREQ(args.params()->argv[0], "UVC webcam grabber");
}

// Settings are process-wide: the second slot keeps what the first one set.
// The parsing alone: the slot's values and the settings, and not one device request.
TEST_F(InputInitTest, ParsingOpensNoDevice) {
    std::vector<std::string> words = {
        "input_tessik.so", "-d", "/dev/video1", "-r", "QVGA", "-f", "12", "-q", "55", "-m", "900", "-n"};
    // Only pointers into words are stored, so words must stay unchanged for as long as argv is
    // used.
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(word.data());
    simcam::clear_requests();
    slot_options options;
    EXPECT_EQ(parse_options(int(argv.size()), argv.data(), options), OPTIONS_OK);
    EXPECT_STREQ(options.device, "/dev/video1");
    EXPECT_EQ(options.width, 320);
    EXPECT_EQ(options.height, 240);
    EXPECT_EQ(options.fps, 12);
    // No -y is given: the quality option alone has moved the format away from MJPEG.
    EXPECT_EQ(options.format, V4L2_PIX_FMT_YUV420);
    // Quality, minimum size and the control switch go straight into the globals, while device,
    // size, rate and format land in options. Each value given here differs from the one SetUp
    // stored.
    EXPECT_EQ(gquality, 55);
    EXPECT_EQ(minimum_size, 900);
    EXPECT_EQ(dynctrls, 0);
    EXPECT_TRUE(simcam::requests().empty());
    EXPECT_EQ(simcam::open_handles(), 0);
}

TEST_F(InputInitTest, SettingsCarryOverToTheNextSlot) {
    // Slot 0 stays open through the rest of the test, since init for slot 1 releases only slot 1.
    // That is what makes the comparison of the two video pointers at the end meaningful.
    ASSERT_EQ(init({"-q", "50", "-n", "-m", "1000"}, nullptr, 0), 0);
    simcam::clear_requests();
    std::string output;
    // The -y is needed to see the inherited quality, because the report prints it only for YUV420.
    // The expected 50 was never passed to this slot.
    ASSERT_EQ(init({"-d", "/dev/video1", "-y"}, &output, 1), 0);
    EXPECT_EQ(unit::lines_starting(output, " i: "), report_of({.device = "/dev/video1", .yuv = true, .quality = 50}));
    EXPECT_EQ(simcam::count(0x40185501), 0u);
    EXPECT_EQ(minimum_size, 1000);
    EXPECT_EQ(cams[1].id, 1);
    EXPECT_EQ(cams[1].host, host.get());
    ASSERT_NE(cams[1].video, nullptr);
    EXPECT_NE(cams[1].video, cams[0].video);
}

TEST_F(InputInitTest, HelpTextIsWrittenExactly) {
    StderrCapture capture;
    help();
    EXPECT_EQ(capture.text(), kHelp);
}

class HelpOptionTest : public InputInitTest, public ::testing::WithParamInterface<std::string> {};

// The help option stands between two valid ones, so the test shows that it wins over both. The
// output must be the help alone, without any report lines, and the result is 1.
TEST_P(HelpOptionTest, PrintsHelpAndOpensNothing) {
    const int handles = simcam::open_handles();
    std::string output;
    EXPECT_EQ(init({"-f", "7", GetParam(), "-d", "/dev/video1"}, &output), 1);
    EXPECT_EQ(output, kHelp);
    EXPECT_TRUE(simcam::requests().empty());
    EXPECT_EQ(simcam::open_handles(), handles);
}

// One or two dashes are accepted, and so is a shortened name such as -he.
INSTANTIATE_TEST_SUITE_P(Help, HelpOptionTest, ::testing::Values("-h", "--h", "-help", "--help", "-he"));

struct BadOptionCase {
    std::vector<std::string> words;
    std::string mentions;  // in the parser's diagnostic
};

class BadOptionTest : public InputInitTest, public ::testing::WithParamInterface<BadOptionCase> {};

TEST_P(BadOptionTest, DiagnosticThenHelp) {
    std::string output;
    EXPECT_EQ(init(GetParam().words, &output), 1);
    // Everything before the help text is the diagnostic. The sizes are unsigned, so they are
    // compared before subtracting; output shorter than the help gives an empty diagnostic, which
    // the next check then rejects.
    const std::string diagnostic = output.substr(0, output.size() >= kHelp.size() ? output.size() - kHelp.size() : 0);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
    // prefix is the name that input_init puts into argv[0].
    EXPECT_EQ(diagnostic.rfind("UVC webcam grabber: ", 0), 0u) << output;
    EXPECT_NE(diagnostic.find(GetParam().mentions), std::string::npos) << output;
    EXPECT_EQ(output.substr(diagnostic.size()), kHelp);
    EXPECT_TRUE(simcam::requests().empty());
}

// An unknown short option, an unknown long one, and a known option whose value is missing because
// it is the last word.
INSTANTIATE_TEST_SUITE_P(Bad, BadOptionTest,
                         ::testing::Values(BadOptionCase{{"-x"}, "x"}, BadOptionCase{{"--yuvx"}, "yuvx"},
                                           BadOptionCase{{"-f", "5", "-r"}, "r"}));

// A rate below one is refused before any device is touched.
TEST_F(InputInitTest, FramesPerSecondBelowOneIsRefused) {
    // Each pair holds the text passed and the number the message must show. Text without digits,
    // such as none, is read as 0 and refused like a real zero.
    for (auto [fps, read] : {std::pair{"0", 0}, std::pair{"-3", -3}, std::pair{"none", 0}}) {
        std::string output;
        EXPECT_EQ(init({"-f", fps}, &output), 1) << fps;
        // Stops the test if the output is too short, because the unsigned subtraction on the next
        // line would otherwise wrap around.
        ASSERT_GE(output.size(), kHelp.size());
        const std::string message = output.substr(0, output.size() - kHelp.size());
        EXPECT_EQ(message, "UVC webcam grabber: frames per second for /dev/video0 must be 1 or more, not " +
                               std::to_string(read) + "\n");
        EXPECT_EQ(output.substr(message.size()), kHelp);
        EXPECT_TRUE(simcam::requests().empty());
    }
}

// Stable device paths are long; the whole path must be opened.
TEST_F(InputInitTest, LongDevicePathIsOpenedWhole) {
    for (const std::string path : {"/dev/video12", "/dev/v4l/by-id/usb-Simulated_Camera-video-index0"}) {
        // This camera is the trap for a shortened path: /dev/video12 without its last character is
        // /dev/video1. It offers one format at 320x240, so opening it by mistake would give a
        // format count of 1 instead of 3.
        simcam::camera_config other = unit::fast_webcam("/dev/video1");
        other.formats = {simcam::format(V4L2_PIX_FMT_MJPEG, {{320, 240}})};
        simcam::configure({other, unit::fast_webcam(path)});
        unit::release_cam(0);
        // Each pass has its own host record, so the format count below comes from this pass alone.
        HostRecord fresh;
        Args args(fresh.get(), {"-d", path});
        std::string output;
        {
            StderrCapture capture;
            ASSERT_EQ(input_init(args.params(), 0), 0) << path;
            output = capture.text();
        }
        EXPECT_NE(output.find(" i: Using V4L2 device.: " + path + "\n"), std::string::npos);
        EXPECT_EQ(fresh.slot(0).format_count, 3) << path;
        EXPECT_EQ(simcam::current_format(path).width, 640u) << path;
        EXPECT_EQ(simcam::current_format("/dev/video1").width, 320u) << path;
    }
}

struct FatalCase {
    std::vector<std::string> words;
    std::string stderr_ends;  // the last lines before the exit
};

class FatalStartTest : public InputInitTest, public ::testing::WithParamInterface<FatalCase> {};

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. The
// expected text is quoted to match literally and tied to the end of stderr, which leaves the
// earlier report lines free to differ.
TEST_P(FatalStartTest, EndsTheProcessWithStatusOne) {
    Args args(host.get(), GetParam().words);
    EXPECT_EXIT(input_init(args.params(), 0), ::testing::ExitedWithCode(1),
                unit::regex_quote(GetParam().stderr_ends) + "$");
}

// A size with a zero in it fails without any message about the device, while /dev/video9, which no
// simulated camera has, adds the lines about the failed open.
INSTANTIATE_TEST_SUITE_P(Fatal, FatalStartTest,
                         ::testing::Values(
                             // Names are case-sensitive: "vga" is a custom text without digits, width 0.
                             FatalCase{{"-r", "vga"}, " i: Format............: MJPEG\n i: init_VideoIn failed\n"},
                             FatalCase{{"-r", "x480"},
                                       " i: Desired Resolution: 0 x 480\n"
                                       " i: Frames Per Second.: 5\n i: Format............: MJPEG\n"
                                       " i: init_VideoIn failed\n"},
                             // A width without a height gives height 0.
                             FatalCase{{"-r", "640"},
                                       " i: Desired Resolution: 640 x 0\n"
                                       " i: Frames Per Second.: 5\n i: Format............: MJPEG\n"
                                       " i: init_VideoIn failed\n"},
                             FatalCase{{"-d", "/dev/video9"},
                                       "ERROR opening V4L interface: No such file or directory\n"
                                       "/dev/video9: open failed: No such file or directory\n"
                                       " Init v4L2 failed !! exit fatal \n"
                                       " i: init_VideoIn failed\n"}));

TEST_F(InputInitTest, SubstitutedPixelFormatIsFatal) {
    simcam::camera_config camera = unit::fast_webcam();
    // The camera answers with YUYV although MJPEG was asked for. The plugin does not carry on with
    // the other format: it prints the advice and exits.
    camera.substitute_format = V4L2_PIX_FMT_YUYV;
    simcam::configure({camera});
    Args args(host.get(), {});
    EXPECT_EXIT(input_init(args.params(), 0), ::testing::ExitedWithCode(1),
                unit::regex_quote("The inpout device does not supports MJPEG mode\n"
                                  "You may also try the YUV mode (-yuv option), but it requires a much more "
                                  "CPU power\n"
                                  " Init v4L2 failed !! exit fatal \n"
                                  " i: init_VideoIn failed\n") +
                    "$");
}

}  // namespace
