#include <gtest/gtest.h>

#include "service/config_file.h"
#include "service/options.h"

using camhost::parse_options;
using camhost::split_words;

namespace {

struct SplitCase {
    const char *text;
    std::vector<std::string> words;
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class SplitWords : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitWords, SplitsLikeAShell) {
    const auto words = split_words(GetParam().text);
    ASSERT_TRUE(words.has_value()) << GetParam().text;
    EXPECT_EQ(*words, GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitWords,
                         testing::Values(SplitCase{"", {}}, SplitCase{"  \t ", {}},
                                         SplitCase{"-d /dev/video0  -r   VGA", {"-d", "/dev/video0", "-r", "VGA"}},
                                         SplitCase{"-d '/dev/my cam'", {"-d", "/dev/my cam"}},
                                         SplitCase{"-x \"a \\\"b\\\" \\\\ $HOME\"", {"-x", "a \"b\" \\ $HOME"}},
                                         SplitCase{"'it''s' \"\" ''", {"its", "", ""}},
                                         SplitCase{"a\\ b c\\'d", {"a b", "c'd"}},
                                         SplitCase{"'\\n' \"\\n\"", {"\\n", "\\n"}},
                                         SplitCase{"pre'mid dle'post", {"premid dlepost"}}));

TEST(SplitWordsErrors, UnterminatedQuotesAndTrailingBackslashAreRefused) {
    for (const char *bad : {"'open", "\"open", "-d x\\", "a 'b\" c"})
        EXPECT_FALSE(split_words(bad).has_value()) << bad;
}

TEST(ParseOptions, TakesThirtyOneWordsForAnInput) {
    const auto r = parse_options({"-i", "a b c d e f g h i j k l m n o p q r s t u v w x y z 1 2 3 4 5"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.opts.inputs.at(0).size(), 31u);
}

TEST(ParseOptions, RotationAndMirrorBelongToTheInputBeforeThem) {
    const auto r = parse_options(
        {"--mirror", "-i", "-r VGA", "--rotate", "90", "-i", "-y", "-i", "-f 5", "--rotate=270", "--mirror"});
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.opts.turns.size(), 3u);
    EXPECT_EQ(r.opts.turns[0].rotate, 90);
    EXPECT_TRUE(r.opts.turns[0].mirror) << "before any -i: the first input";
    EXPECT_EQ(r.opts.turns[1].rotate, 0);
    EXPECT_FALSE(r.opts.turns[1].mirror);
    EXPECT_EQ(r.opts.turns[2].rotate, 270);
    EXPECT_TRUE(r.opts.turns[2].mirror);
    EXPECT_EQ(parse_options({"--rotate", "180"}).opts.turns.at(0).rotate, 180) << "the default input";
}

TEST(ParseOptions, DefaultsToOneInputWithoutOptionsOnLoopback) {
    const auto r = parse_options({});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.opts.inputs, std::vector<std::vector<std::string>>{{}});
    EXPECT_EQ(r.opts.address, "127.0.0.1");
    EXPECT_EQ(r.opts.simulate, camhost::simulation::automatic);
}

TEST(ParseOptions, ReadsEveryOptionInBothSpellings) {
    const auto r = parse_options({"-i",
                                  "-d /dev/video2 -r QVGA",
                                  "--input=-y",
                                  "-p",
                                  "0",
                                  "--address=::1",
                                  "--plugin",
                                  "p.so",
                                  "--simcam=s.so",
                                  "--simulate",
                                  "--stop-timeout",
                                  "2.5",
                                  "--max-clients",
                                  "400",
                                  "--max-per-address=300",
                                  "--idle-timeout",
                                  "30",
                                  "--request-timeout=7",
                                  "--stream-stall-timeout",
                                  "2.5",
                                  "--require-valid-cert",
                                  "--allow-host",
                                  "cam.example",
                                  "--allow-host=cam2",
                                  "--auth-file",
                                  "users",
                                  "--read-only",
                                  "--tls-cert",
                                  "c.pem",
                                  "--tls-key=k.pem",
                                  "--access-log",
                                  "log",
                                  "--access-log-all",
                                  "--stall-timeout",
                                  "4.5",
                                  "--idle-fps",
                                  "0.5",
                                  "--uvc-xu",
                                  "--quiet"});
    ASSERT_EQ(r.error, "");
    const std::vector<std::vector<std::string>> inputs{{"-d", "/dev/video2", "-r", "QVGA"}, {"-y"}};
    EXPECT_EQ(r.opts.inputs, inputs);
    EXPECT_EQ(r.opts.port, 0);
    EXPECT_EQ(r.opts.address, "::1");
    EXPECT_EQ(r.opts.plugin_path, "p.so");
    EXPECT_EQ(r.opts.simcam_path, "s.so");
    EXPECT_EQ(r.opts.simulate, camhost::simulation::on);
    EXPECT_DOUBLE_EQ(r.opts.stop_timeout, 2.5);
    EXPECT_EQ(r.opts.max_clients, 400);
    EXPECT_EQ(r.opts.max_per_address, 300);
    EXPECT_EQ(r.opts.idle_timeout, 30);
    EXPECT_EQ(r.opts.request_timeout, 7);
    EXPECT_DOUBLE_EQ(r.opts.stream_stall_timeout, 2.5);
    EXPECT_TRUE(r.opts.require_valid_cert);
    EXPECT_EQ(r.opts.allowed_hosts, (std::vector<std::string>{"cam.example", "cam2"}));
    EXPECT_EQ(r.opts.auth_file, "users");
    EXPECT_TRUE(r.opts.read_only);
    EXPECT_EQ(r.opts.tls_cert, "c.pem");
    EXPECT_EQ(r.opts.tls_key, "k.pem");
    EXPECT_EQ(r.opts.access_log, "log");
    EXPECT_TRUE(r.opts.access_log_all);
    EXPECT_DOUBLE_EQ(r.opts.stall_timeout, 4.5);
    EXPECT_DOUBLE_EQ(r.opts.idle_fps, 0.5);
    EXPECT_TRUE(r.opts.uvc_xu);
    EXPECT_TRUE(r.opts.quiet);
}

TEST(ParseOptions, DefaultLimitsAreTheDocumentedOnes) {
    const auto r = parse_options({});
    EXPECT_EQ(r.opts.max_clients, 100);
    EXPECT_EQ(r.opts.max_per_address, 20);
    EXPECT_EQ(r.opts.idle_timeout, 10);
    EXPECT_EQ(r.opts.request_timeout, 10);
    EXPECT_DOUBLE_EQ(r.opts.stream_stall_timeout, 10.0);
    EXPECT_FALSE(r.opts.require_valid_cert);
    EXPECT_FALSE(r.opts.read_only);
    EXPECT_FALSE(r.opts.uvc_xu);
    EXPECT_DOUBLE_EQ(r.opts.stall_timeout, 30);
    EXPECT_DOUBLE_EQ(parse_options({"--stall-timeout=0"}).opts.stall_timeout, 0);  // no stall limit
    EXPECT_DOUBLE_EQ(r.opts.idle_fps, 1);
    EXPECT_DOUBLE_EQ(parse_options({"--idle-fps=0"}).opts.idle_fps, 0);  // no frame while nobody watches
}

TEST(CheckExposure, BeyondLoopbackNeedsPasswordsOrNoAuth) {
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{}, true},
        {{"-a", "127.0.0.2"}, true},
        {{"-a", "::1"}, true},
        {{"-a", "localhost"}, true},
        {{"-a", "0.0.0.0"}, false},
        {{"-a", "192.168.1.5"}, false},
        {{"-a", "::"}, false},
        {{"-a", "0.0.0.0", "--no-auth"}, true},
        {{"-a", "0.0.0.0", "--auth-file", "users"}, true},
        {{"--tls-cert", "c.pem"}, false},
    };
    for (const auto &[args, ok] : cases) {
        const auto r = parse_options(args);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(camhost::check_exposure(r.opts).empty(), ok) << (args.empty() ? "" : args.back());
    }
}

struct BadCase {
    std::vector<std::string> args;
    const char *message;  // a part of the error text
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.message; }

class ParseOptionsErrors : public testing::TestWithParam<BadCase> {};

TEST_P(ParseOptionsErrors, NameWhatIsWrong) {
    const auto r = parse_options(GetParam().args);
    EXPECT_NE(r.error.find(GetParam().message), std::string::npos) << r.error;
}

std::vector<std::string> inputs(int n) {
    std::vector<std::string> a;
    for (int i = 0; i < n; ++i) a.insert(a.end(), {"-i", ""});
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOptionsErrors,
    testing::Values(BadCase{{"-d", "/dev/video0"}, "unknown option: -d"}, BadCase{{"-i"}, "needs the input's"},
                    BadCase{{"-i", "-d 'x"}, "unbalanced quote"}, BadCase{{"-p", "65536"}, "port number"},
                    BadCase{{"--port=80x"}, "port number"}, BadCase{{"-p", "-1"}, "port number"},
                    BadCase{{"--simulate=yes"}, "unknown option"}, BadCase{{"--stop-timeout", "0"}, "seconds"},
                    BadCase{{"--address="}, "address"}, BadCase{inputs(11), "at most 10 inputs"},
                    BadCase{{"--max-clients", "0"}, "option --max-clients needs a number"},
                    BadCase{{"--max-per-address"}, "option --max-per-address needs a value"},
                    BadCase{{"--read-only=yes"}, "unknown option"}, BadCase{{"--allow-host="}, "host name"},
                    BadCase{{"--stall-timeout", "-1"}, "or 0 to turn it off"},
                    BadCase{{"--request-timeout", "0"}, "option --request-timeout needs a number of seconds from 1"},
                    BadCase{{"--require-valid-cert=no"}, "unknown option"},
                    BadCase{{"--stream-stall-timeout", "0"}, "option --stream-stall-timeout needs a number"},
                    BadCase{{"--stall-timeout", "soon"}, "option --stall-timeout needs a number"},
                    BadCase{{"--rotate", "45"}, "option --rotate needs 0, 90, 180 or 270"},
                    BadCase{{"--rotate", "-90"}, "option --rotate needs 0, 90, 180 or 270"},
                    BadCase{{"--mirror=yes"}, "unknown option"}, BadCase{{"--idle-fps", "-1"}, "or 0 for none"},
                    BadCase{{"--idle-fps", "2000"}, "at most 1000"},
                    BadCase{{"-i", "a b c d e f g h i j k l m n o p q r s t u v w x y z 1 2 3 4 5 6"},
                            "at most 31 option words"}));

}  // namespace
