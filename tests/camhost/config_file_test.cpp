// The configuration file: its splitting into option words, and --config on
// the command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "service/config_file.h"
#include "test_cases.h"
#include "service/options.h"

using camhost::expand_config;
using camhost::parse_options;
using camhost::split_config;

namespace {

struct ConfigCase {
    const char *name;
    const char *text;
    // The expected words in order, with their outer quotes and escapes already taken off.
    std::vector<std::string> words;
};

using testsupport::PrintTo;

class SplitConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(SplitConfig, GivesTheOptionWords) {
    const auto words = split_config(GetParam().text);
    // An empty file gives an empty list, which is different from no value; the assertion stops
    // here before an absent result is dereferenced.
    ASSERT_TRUE(words.has_value()) << GetParam().text;
    EXPECT_EQ(*words, GetParam().words);
}

// Quotes group and then vanish, so the quoted input is one word after -i, while quotes nested
// inside it stay in the word. A # opens a comment only at the start of a word: a#b is kept whole,
// and the apostrophe in a commented "don't" opens no quote.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitConfig,
    testing::Values(
        ConfigCase{"Empty", "", {}}, ConfigCase{"OnlyComments", "# camhost\n  # indented\n#", {}},
        ConfigCase{"InputWithQuotes",
                   "-i \"-d /dev/video0 -r 1280x720 -f 15\"\n",
                   {"-i", "-d /dev/video0 -r 1280x720 -f 15"}},
        ConfigCase{"CommentAfterWords", "-p 8081   # the port\n-a 0.0.0.0", {"-p", "8081", "-a", "0.0.0.0"}},
        ConfigCase{"HashInsideAWordOrQuotes", "-i 'a # b' -x a#b \"#c\"", {"-i", "a # b", "-x", "a#b", "#c"}},
        ConfigCase{"EscapedHash", "\\#not-a-comment x", {"#not-a-comment", "x"}},
        ConfigCase{"QuoteInAComment", "# don't\n-p 1", {"-p", "1"}},
        ConfigCase{"QuoteSpansLines", "-i '-d /dev/video0\n-r VGA'", {"-i", "-d /dev/video0\n-r VGA"}},
        ConfigCase{"NestedQuotes",
                   "-i \"-d '/dev/v4l/by-id/usb-My Cam-video-index0'\"",
                   {"-i", "-d '/dev/v4l/by-id/usb-My Cam-video-index0'"}},
        ConfigCase{"BackslashNewlineJoins", "--wait-device \\\ninf", {"--wait-device", "inf"}},
        ConfigCase{"CarriageReturns", "-p 8081\r\n--simulate\r\n", {"-p", "8081", "--simulate"}}),
    testsupport::CaseName());

TEST(SplitConfigErrors, UnterminatedQuotesAreRefused) {
    // In the second text the # lies inside the open quote, so it starts no comment; the third ends
    // in a backslash with nothing after it to escape.
    for (const char *bad : {"-i \"-d /dev/video0", "-i 'x\n# y", "-p 1 \\"})
        EXPECT_FALSE(split_config(bad).has_value()) << bad;
}

class ConfigFile : public testing::Test {
  protected:
    // Runs after a failed assertion too. For a test that wrote no file the removal just fails, and
    // the result is ignored.
    void TearDown() override { std::remove(path_.c_str()); }
    const std::string &write(const std::string &text) {
        // The temporary stream is closed at the end of the statement, so the text is complete
        // before anything parses it. Each call replaces the earlier contents.
        std::ofstream(path_) << text;
        return path_;
    }
    // The process id keeps test processes running side by side from sharing a file.
    std::string path_ = "/tmp/camhost-config-" + std::to_string(getpid()) + ".conf";
};

// The words expand to -i, -i, -p 8081, --wait-device inf, -p 9000. Inputs add up in that order,
// while the port keeps its last value, 9000.
TEST_F(ConfigFile, ItsWordsTakeThePlaceOfTheOptionSoLaterOptionsWin) {
    write("# service settings\n-i \"-d /dev/video0 -r VGA\"  # the camera\n-p 8081\n--wait-device inf\n");
    const auto r = parse_options({"-i", "-d /dev/video2", "--config", path_, "-p", "9000"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.opts.inputs,
              (std::vector<std::vector<std::string>>{{"-d", "/dev/video2"}, {"-d", "/dev/video0", "-r", "VGA"}}));
    EXPECT_EQ(r.opts.port, 9000);
    EXPECT_TRUE(std::isinf(r.opts.wait_device));
    // With the = form and no later -p, the port from the file stands.
    EXPECT_EQ(parse_options({"--config=" + path_}).opts.port, 8081);
}

TEST_F(ConfigFile, FaultsNameTheFile) {
    EXPECT_NE(parse_options({"--config", "/nonexistent/camhost.conf"})
                  .error.find("cannot read the configuration file /nonexistent/camhost.conf"),
              std::string::npos);
    EXPECT_NE(parse_options({"--config"}).error.find("needs the path"), std::string::npos);
    write("-i \"-d /dev/video0\n");
    EXPECT_NE(parse_options({"--config", path_}).error.find("unbalanced quote"), std::string::npos);
    write("--config /etc/other.conf\n");
    // A configuration file can't name a further one, so expansion goes one level deep.
    EXPECT_NE(expand_config({"--config", path_}).error.find("names another one"), std::string::npos);
    // The splitter accepts this word; it is the option parser that refuses it, as it would on the
    // command line.
    write("--frobnicate\n");
    EXPECT_NE(parse_options({"--config", path_}).error.find("unknown option: --frobnicate"), std::string::npos);
}

TEST(WaitDeviceOption, TakesSecondsOrInf) {
    // Zero is what an absent option gives, yet an explicit "0" is refused below.
    EXPECT_EQ(parse_options({}).opts.wait_device, 0.0);
    EXPECT_EQ(parse_options({"--wait-device", "2.5"}).opts.wait_device, 2.5);
    EXPECT_TRUE(std::isinf(parse_options({"--wait-device=inf"}).opts.wait_device));
    for (const char *bad : {"0", "-1", "forever", ""})
        EXPECT_NE(parse_options({"--wait-device", bad}).error, "") << bad;
    EXPECT_NE(parse_options({"--wait-device"}).error, "");
}

}  // namespace
