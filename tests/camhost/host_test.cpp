// camhost against a stand-in plugin: the host side of the contract, its exit
// codes and its viewers, independent of the camera code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support.h"
#include "test_cases.h"

using namespace camhost_test;
using camhost_test::camhost;

namespace {

const std::string fake = FAKE_PLUGIN;

// A final newline adds no empty line: "a\nb\n" gives two entries, and empty text gives none.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

class FakePlugin : public testing::Test {
  protected:
    // Port 0 lets the system pick a free port, so tests must ask host.port() for the real one. The
    // extra options come last, after the plugin has been named.
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> a{"--no-simulate", "--plugin", fake, "-p", "0"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // A POST of `body` to input 0's command address.
    static std::string command_request(const std::string &body) {
        // The length is computed from the body, so a caller can pass any JSON text without the
        // framing going wrong.
        return "POST /inputs/0/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Waits until the plugin has taken `n` commands (its log has their lines).
    bool commands_with_the_plugin(size_t n) const {
        // The log is read afresh on each attempt, because the plugin appends to it while the test
        // waits. After 60 seconds without enough commands the result is false.
        return testsupport::eventually(
            [&] {
                size_t seen = 0;
                // Searching backwards from position 0 can match only at the start of the line, so
                // this is a prefix test. The bool adds 1 or 0.
                for (const auto &l : lines_of(read_file(log_))) seen += l.rfind("cmd ", 0) == 0;
                return seen >= n;
            },
            std::chrono::seconds(60));
    }
    // Must stay declared before the two paths below, whose initialisers use it. Googletest builds
    // a new fixture for each test, so no test sees the log of another.
    temp_dir dir_;
    std::string log_ = dir_ / "calls.log";
    std::string release_ = dir_ / "release";  // the held commands are answered once this file exists
};

TEST_F(FakePlugin, DrivesInputsInTheHostOrderWithShellSplitArguments) {
    // Single and double quotes must each keep a blank inside one argument. With the plugin's name
    // first and -n last, input 0 gets 8 arguments and input 1 gets 4.
    camhost host(args({"-i", "--log " + log_ + " -d '/dev/my cam' -x \"a b\"", "-i", "--log " + log_}));
    ASSERT_TRUE(host.serving()) << host.err();
    const http_response r =
        post_json(host.port(), "/inputs/1/command", R"({"control": 9963795, "group": 1, "value": 7})");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(nlohmann::json::parse(r.body)["result"], 0);
    // The stop comes before the log is read, as the two stop-seen lines are written only during
    // the shutdown.
    EXPECT_EQ(host.stop(), 0) << host.err();

    const std::string so = base_name(fake);
    auto calls = lines_of(read_file(log_));
    // Two init, two run, one cmd and two stop-seen lines make 7. This has to be an ASSERT, since
    // the iterators and indexes below rely on that size.
    ASSERT_EQ(calls.size(), 7u) << read_file(log_);
    const std::vector<std::string> started{
        // camhost adds -n to every input: no extension-unit registration without --uvc-xu.
        "init 0 argc=8 argv=[" + so + "|--log|" + log_ + "|-d|/dev/my cam|-x|a b|-n]",
        "init 1 argc=4 argv=[" + so + "|--log|" + log_ + "|-n]",
        "run 0 stop_requested=0",
        "run 1 stop_requested=0",
        "cmd 1 9963795 1 7",
    };
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5), started);
    // The two inputs may notice the stop in either order, so only these last two lines are sorted;
    // the first five must match as logged.
    std::sort(calls.begin() + 5, calls.end());
    EXPECT_EQ(calls[5], "stop-seen 0");
    EXPECT_EQ(calls[6], "stop-seen 1");
}

TEST_F(FakePlugin, ServesManyViewersOnAFixedNumberOfThreads) {
    camhost host(args({"--max-per-address", "100"}));
    ASSERT_TRUE(host.serving()) << host.err();
    constexpr size_t FRAMES = 5;
    stream_viewer first(host.port());
    ASSERT_GE(first.read_parts(1, std::chrono::seconds(30)), 1u);
    // Taken once a stream is already delivering, so that whatever the first viewer needs is part
    // of the baseline.
    const int threads_with_one = host.threads();

    // Many more streams than threads, all open together.
    constexpr int VIEWERS = 60;
    std::vector<std::unique_ptr<stream_viewer>> viewers;
    for (int v = 0; v < VIEWERS; ++v) viewers.push_back(std::make_unique<stream_viewer>(host.port()));
    // A part from every viewer proves that all 60 streams are being served before the threads are
    // counted.
    for (auto &v : viewers) ASSERT_GE(v->read_parts(1, std::chrono::seconds(30)), 1u);
    EXPECT_EQ(host.threads(), threads_with_one);
    const http_response state = request(host.port(), "/inputs/0/state");
    // The viewer opened first is still connected, hence 61.
    EXPECT_EQ(nlohmann::json::parse(state.body)["viewers"], VIEWERS + 1) << state.body;

    const http_response snap = request(host.port(), "/inputs/0/snapshot.jpg");  // answered while the streams are open
    ASSERT_EQ(snap.status, 200) << snap.error;
    EXPECT_TRUE(decode_jpeg(snap.body).ok);
    for (auto &v : viewers) {
        // The count is a total that includes the part read earlier, so this waits for four more at
        // most.
        ASSERT_GE(v->read_parts(FRAMES, std::chrono::seconds(30)), FRAMES);
        EXPECT_FALSE(v->reader.bad());
        for (const auto &p : v->reader.parts) EXPECT_TRUE(decode_jpeg(p).ok);
    }
    EXPECT_EQ(host.stop(), 0) << host.err();
}

TEST_F(FakePlugin, ListsAndStreamsGoOnWhileACommandWaitsForTheDevice) {
    camhost host(args({"-i", "--log " + log_ + " --hold-cmd " + release_}));
    ASSERT_TRUE(host.serving()) << host.err();
    stream_viewer viewer(host.port());
    ASSERT_GE(viewer.read_parts(1, std::chrono::seconds(30)), 1u);
    connection pending("127.0.0.1", host.port());
    ASSERT_TRUE(pending.send_all(command_request(R"({"control": 9963795, "group": 1, "value": 7})")));
    // The command is with the plugin, which holds it until released; meanwhile everything else is answered.
    ASSERT_TRUE(commands_with_the_plugin(1)) << read_file(log_);
    EXPECT_EQ(request(host.port(), "/inputs/0/controls").status, 200);
    EXPECT_EQ(request(host.port(), "/").status, 200);
    // Parts are counted from the start of the stream, so the target is relative: with 3 parts so
    // far, it waits for 8.
    const size_t before = viewer.reader.parts.size();
    EXPECT_GE(viewer.read_parts(before + 5, std::chrono::seconds(30)), before + 5);
    // A wait of zero only collects what has already arrived; an empty string means that no answer
    // has been sent yet.
    EXPECT_EQ(pending.receive(std::chrono::milliseconds(0)), "") << "the command was answered before its release";
    write_file(release_, "");
    const http_response r = pending.read_response(std::chrono::seconds(30));
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(nlohmann::json::parse(r.body)["result"], 0);
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// The plugin takes commands only once its capture thread runs, a moment after input_run
// returned: a command that comes in between is carried out once the first frame is there.
TEST_F(FakePlugin, ACommandBeforeTheCaptureThreadRunsIsCarriedOutAfterTheFirstFrame) {
    const std::string late = dir_ / "late";
    ASSERT_EQ(mkfifo(late.c_str(), 0600), 0);
    camhost host(args({"-i", "--log " + log_ + " --late-thread " + late}));
    ASSERT_TRUE(host.serving()) << host.err();
    connection pending("127.0.0.1", host.port());
    ASSERT_TRUE(pending.send_all(command_request(R"({"control": 9963795, "group": 1, "value": 7})")));
    ASSERT_TRUE(commands_with_the_plugin(1)) << read_file(log_);  // refused: no capture thread yet
    // Opening a FIFO for writing blocks until a reader has it open, so this cannot run ahead of
    // the plugin. No data is written; opening and closing is enough.
    const int fd = open(late.c_str(), O_WRONLY | O_CLOEXEC);      // lets the capture thread begin
    ASSERT_GE(fd, 0);
    close(fd);
    const http_response r = pending.read_response(std::chrono::seconds(30));
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["result"], 0) << r.body;
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// Four workers take four commands to the plugin, which holds them; four more wait for a
// worker; the rest are beyond the eight an input may have waiting.
TEST_F(FakePlugin, TooManyWaitingCommandsAreAnswered503AndCamhostGoesOn) {
    camhost host(args({"-i", "--log " + log_ + " --hold-cmd " + release_}));
    ASSERT_TRUE(host.serving()) << host.err();
    constexpr int COMMANDS = 20, WAITING = 8;
    std::vector<std::unique_ptr<connection>> commands;
    for (int i = 0; i < COMMANDS; ++i) {
        commands.push_back(std::make_unique<connection>("127.0.0.1", host.port()));
        ASSERT_TRUE(commands.back()->send_all(command_request(R"({"control": 9963795, "group": 1, "value": 7})")));
    }
    // All 12 refusals must be in before the release. Released earlier, the workers would make room
    // in the queue and more than eight commands could succeed.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return occurrences(host.err(), " POST /inputs/0/command 503 ") == size_t(COMMANDS - WAITING); },
        std::chrono::seconds(60)))
        << host.err();
    write_file(release_, "");
    int ok = 0, busy = 0;
    // Which commands got through is left open; only the totals, 8 and 12, are checked.
    for (auto &c : commands) {
        const http_response r = c->read_response(std::chrono::seconds(60));
        if (r.status == 200) ++ok;
        if (r.status == 503) {
            ++busy;
            EXPECT_NE(r.body.find("too many commands waiting"), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(ok, WAITING);
    EXPECT_EQ(busy, COMMANDS - WAITING);
    request_options other;  // the twenty connections are all that 127.0.0.1 may hold
    other.source = "127.0.0.3";
    EXPECT_EQ(request(host.port(), "/api/inputs", other).status, 200);
    EXPECT_EQ(host.stop(), 0) << host.err();
}

TEST_F(FakePlugin, ListensOnLoopbackOnlyByDefault) {
    camhost host(args({}));
    ASSERT_TRUE(host.serving()) << host.err();
    EXPECT_NE(host.out().find("http://127.0.0.1:"), std::string::npos);
    connection other("127.0.0.2", host.port());
    EXPECT_FALSE(other.open());
    EXPECT_EQ(request(host.port(), "/api/inputs").status, 200);
}

TEST_F(FakePlugin, CancelsACaptureThreadThatIgnoresTheStopFlag) {
    camhost host(args({"--stop-timeout", "0.5", "-i", "--log " + log_ + " --stall"}));
    ASSERT_TRUE(host.serving()) << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
    const auto calls = lines_of(read_file(log_));
    // This compares whole lines, so "stop-seen 0" does not count. The plugin must have been told
    // to stop by a call, and camhost must still end with 0.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stop 0"), calls.end()) << read_file(log_);
}

TEST_F(FakePlugin, RefusesABusyPortBeforeOpeningAnyInput) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel chooses a free one, which getsockname reads back
    // below.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));

    // The options are written out because args() would ask for port 0. The listening socket stays
    // open until the host has ended, which keeps the port busy.
    camhost host({"--no-simulate", "--plugin", fake, "-p", port, "-i", "--log " + log_});
    EXPECT_EQ(host.wait(), 5);
    EXPECT_NE(host.err().find("already in use"), std::string::npos) << host.err();
    // An opened input would have left an init line, so an empty log shows that the port is tried
    // first.
    EXPECT_EQ(read_file(log_), "");
    close(s);
}

struct ExitCase {
    const char *name;
    std::vector<std::string> args;
    int code;
    const char *says;  // part of the output, standard output and error together
};

using testsupport::PrintTo;

class ExitCodes : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, TellWhatWentWrong) {
    std::vector<std::string> a{"-p", "0"};
    a.insert(a.end(), GetParam().args.begin(), GetParam().args.end());
    camhost host(a);
    // Nothing stops the host here: each case must make camhost end by itself.
    EXPECT_EQ(host.wait(), GetParam().code) << host.err();
    const std::string all = host.out() + host.err();
    EXPECT_NE(all.find(GetParam().says), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitCodes,
    testing::Values(ExitCase{"Help", {"--help"}, 0, "Usage: camhost"},
                    ExitCase{"UnknownOption", {"--frobnicate"}, 2, "unknown option: --frobnicate"},
                    ExitCase{"MissingPlugin",
                             {"--no-simulate", "--plugin", "/nonexistent/plugin.so"},
                             3,
                             "cannot load the plugin"},
                    ExitCase{"NotAPlugin", {"--no-simulate", "--plugin", SIMCAM_LIB}, 3, "no entry point input_init"},
                    ExitCase{"MissingSimcam",
                             {"--simulate", "--simcam", "/nonexistent/libsimcam.so", "--plugin", FAKE_PLUGIN},
                             3,
                             "cannot load the simulated camera"},
                    ExitCase{"PluginHelp",
                             {"--no-simulate", "--plugin", FAKE_PLUGIN, "-i", "", "-i", "--help"},
                             4,
                             "options of input 1 and printed its help"}),
    testsupport::CaseName());

}  // namespace

// Frames published while camhost's reader is busy with the one before are taken, each once;
// frames overwritten in the slot before it could look are counted as dropped.
struct lockstep_case {
    const char *name;
    const char *words;
    uint64_t dropped;
};

class EveryFrame : public testing::TestWithParam<lockstep_case> {};

TEST_P(EveryFrame, IsTakenOnceAndOverwrittenOnesAreCounted) {
    constexpr uint64_t FRAMES = 40;
    camhost host({"--no-simulate", "--plugin", fake, "-p", "0", "-i",
                  "--lockstep " + std::to_string(FRAMES) + " " + GetParam().words});
    ASSERT_TRUE(host.serving()) << host.err();
    // The plugin publishes its last frame only once the reader has looked at the one before.
    nlohmann::json state;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            state = get_json(host.port(), "/inputs/0/state");
            return state.value("frames", uint64_t(0)) >= FRAMES;
        },
        std::chrono::seconds(60)))
        << state.dump();
    // The plugin publishes no more: a frame taken twice would show here.
    state = get_json(host.port(), "/inputs/0/state");
    EXPECT_EQ(state["frames"], FRAMES) << state.dump();
    EXPECT_EQ(state["dropped_frames"], GetParam().dropped) << state.dump();
    EXPECT_EQ(host.stop(), 0) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Cases, EveryFrame,
                         testing::Values(lockstep_case{"Counted", "", 0},
                                         lockstep_case{"Uncounted", "--no-counts", 0},
                                         lockstep_case{"HalfOverwritten", "--twice", 40}),
                         testsupport::CaseName());
