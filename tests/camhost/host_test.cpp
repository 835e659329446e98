// camhost against a stand-in plugin: the host side of the contract, its exit
// codes and its viewers, independent of the camera code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/videodev2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support.h"

using namespace camhost_test;

namespace {

const std::string fake = FAKE_PLUGIN;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Splits a multipart/x-mixed-replace stream into its JPEG parts.
class PartReader {
public:
    // Feeds bytes; returns the number of complete parts so far.
    size_t feed(const char *data, size_t n) {
        buf_.append(data, n);
        for (;;) {
            const auto head_end = buf_.find("\r\n\r\n");
            if (head_end == std::string::npos) break;
            const std::string head = buf_.substr(0, head_end);
            const auto at = head.find("Content-Length: ");
            if (head.rfind("--camhostframe\r\n", 0) != 0 || at == std::string::npos) {
                bad_ = true;
                break;
            }
            const size_t len = std::stoul(head.substr(at + 16));
            if (buf_.size() < head_end + 4 + len + 2) break;
            parts.push_back(buf_.substr(head_end + 4, len));
            buf_.erase(0, head_end + 4 + len + 2);
        }
        return parts.size();
    }
    bool bad() const { return bad_; }
    std::vector<std::string> parts;

private:
    std::string buf_;
    bool bad_ = false;
};

class FakePlugin : public testing::Test {
protected:
    void SetUp() override { log_ = dir_ + "/calls.log"; }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> a{"--no-simulate", "--plugin", fake, "-p", "0"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::string dir_ = temp_dir();
    std::string log_;
};

TEST_F(FakePlugin, DrivesInputsInTheHostOrderWithShellSplitArguments) {
    Camhost host(args({"-i", "--log " + log_ + " -d '/dev/my cam' -x \"a b\"", "-i", "--log " + log_}));
    ASSERT_TRUE(host.serving()) << host.err();
    httplib::Client c("127.0.0.1", host.port());
    auto r = c.Post("/inputs/1/command", R"({"control": 9963795, "group": 1, "value": 7})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(nlohmann::json::parse(r->body)["result"], 0);
    EXPECT_EQ(host.stop(), 0) << host.err();

    const std::string so = base_name(fake);
    auto calls = lines_of(read_file(log_));
    ASSERT_EQ(calls.size(), 7u) << read_file(log_);
    const std::vector<std::string> started{
        "init 0 argc=7 argv=[" + so + "|--log|" + log_ + "|-d|/dev/my cam|-x|a b]",
        "init 1 argc=3 argv=[" + so + "|--log|" + log_ + "]",
        "run 0 stop_requested=0",
        "run 1 stop_requested=0",
        "cmd 1 9963795 1 7",
    };
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5), started);
    std::sort(calls.begin() + 5, calls.end());
    EXPECT_EQ(calls[5], "stop-seen 0");
    EXPECT_EQ(calls[6], "stop-seen 1");
}

TEST_F(FakePlugin, ServesManyViewersAtOnceWithWholeFrames) {
    Camhost host(args({}));
    ASSERT_TRUE(host.serving()) << host.err();
    // More streams than a default HTTP thread pool holds, all open together.
    constexpr int viewers = 12;
    constexpr size_t frames = 5;
    // One request first: the HTTP library sets up its parsers on first use.
    ASSERT_TRUE(httplib::Client("127.0.0.1", host.port()).Get("/api/inputs"));
    std::atomic<int> open{0};
    std::vector<PartReader> readers(viewers);
    std::vector<std::thread> threads;
    for (int v = 0; v < viewers; ++v)
        threads.emplace_back([&, v] {
            httplib::Client c("127.0.0.1", host.port());
            c.set_read_timeout(30, 0);
            bool counted = false;
            c.Get("/inputs/0/stream.mjpg", [&](const char *data, size_t n) {
                if (!counted) {
                    counted = true;
                    ++open;
                }
                // Hold the stream until every viewer is in, then take a few frames.
                return readers[v].feed(data, n) < frames || open.load() < viewers;
            });
        });
    httplib::Client c("127.0.0.1", host.port());
    c.set_read_timeout(30, 0);
    for (int i = 0; i < 200 && open.load() < viewers; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(open.load(), viewers);
    auto snap = c.Get("/inputs/0/snapshot.jpg");  // answered while the streams are open
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->status, 200);
    EXPECT_TRUE(decode_jpeg(snap->body).ok);
    for (auto &t : threads) t.join();
    for (auto &r : readers) {
        EXPECT_FALSE(r.bad());
        ASSERT_GE(r.parts.size(), frames);
        for (const auto &p : r.parts) EXPECT_TRUE(decode_jpeg(p).ok);
    }
    EXPECT_EQ(host.stop(), 0) << host.err();
}

TEST_F(FakePlugin, ListensOnLoopbackOnlyByDefault) {
    Camhost host(args({}));
    ASSERT_TRUE(host.serving()) << host.err();
    EXPECT_NE(host.out().find("http://127.0.0.1:"), std::string::npos);
    httplib::Client other("127.0.0.2", host.port());
    other.set_connection_timeout(5, 0);
    EXPECT_FALSE(other.Get("/api/inputs"));
    httplib::Client local("127.0.0.1", host.port());
    auto r = local.Get("/api/inputs");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(FakePlugin, CancelsACaptureThreadThatIgnoresTheStopFlag) {
    Camhost host(args({"--stop-timeout", "0.5", "-i", "--log " + log_ + " --stall"}));
    ASSERT_TRUE(host.serving()) << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
    const auto calls = lines_of(read_file(log_));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stop 0"), calls.end()) << read_file(log_);
}

TEST_F(FakePlugin, RefusesABusyPortBeforeOpeningAnyInput) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));

    Camhost host({"--no-simulate", "--plugin", fake, "-p", port, "-i", "--log " + log_});
    EXPECT_EQ(host.wait(), 5);
    EXPECT_NE(host.err().find("already in use"), std::string::npos) << host.err();
    EXPECT_EQ(read_file(log_), "");
    close(s);
}

struct ExitCase {
    const char *name;
    std::vector<std::string> args;
    int code;
    const char *says;  // part of the output, standard output and error together
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class ExitCodes : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, TellWhatWentWrong) {
    std::vector<std::string> a{"-p", "0"};
    a.insert(a.end(), GetParam().args.begin(), GetParam().args.end());
    Camhost host(a);
    EXPECT_EQ(host.wait(), GetParam().code) << host.err();
    const std::string all = host.out() + host.err();
    EXPECT_NE(all.find(GetParam().says), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitCodes,
    testing::Values(
        ExitCase{"Help", {"--help"}, 0, "Usage: camhost"},
        ExitCase{"UnknownOption", {"--frobnicate"}, 2, "unknown option: --frobnicate"},
        ExitCase{"MissingPlugin", {"--no-simulate", "--plugin", "/nonexistent/plugin.so"}, 3, "cannot load the plugin"},
        ExitCase{"NotAPlugin", {"--no-simulate", "--plugin", SIMCAM_LIB}, 3, "no entry point input_init"},
        ExitCase{"MissingSimcam", {"--simulate", "--simcam", "/nonexistent/libsimcam.so", "--plugin", FAKE_PLUGIN}, 3,
                 "cannot load the simulated camera"},
        ExitCase{"PluginHelp", {"--no-simulate", "--plugin", FAKE_PLUGIN, "-i", "", "-i", "--help"}, 4,
                 "options of input 1 and printed its help"}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
