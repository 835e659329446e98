// camhost against a hostile machine on its network (loopback addresses
// 127.0.0.2 and up stand in for other hosts): slow requests, a full server,
// request framing that a proxy may read otherwise, and camhost's own threads
// that cannot start. The production plugin on the simulated camera.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "support.h"
#include "test_cases.h"

#include <nlohmann/json.hpp>

using namespace camhost_test;
using camhost_test::camhost;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// True once the peer has closed `c` (waits up to `bound`).
bool closed_within(connection &c, std::chrono::milliseconds bound) {
    const auto until = clock_type::now() + bound;
    while (!c.closed() && clock_type::now() < until) c.receive(std::chrono::milliseconds(200));
    return c.closed();
}

// ---------------------------------------------------------------------------
// Framing: what a proxy in front could read otherwise is refused, and the
// connection closed so that nothing after it is taken as a request.

struct framing_case {
    const char *name;
    std::string request;
    int status;
    bool closes;
    const char *reason = "";  // counted in /metrics under this reason; "": served
};

using testsupport::PrintTo;

class Framing : public testing::TestWithParam<framing_case> {
  protected:
    static void SetUpTestSuite() {
        dir_ = new temp_dir;
        host_ = new camhost({"--simulate", "-p", "0", "--access-log", *dir_ / "access"});
    }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    // The count of refusals for `reason` in /metrics.
    static long refused(const std::string &reason) {
        const std::string body = request(host_->port(), "/metrics").body;
        const std::string series = "camhost_http_refused_requests_total{reason=\"" + reason + "\"} ";
        const auto at = body.find(series);
        return at == std::string::npos ? -1 : std::stol(body.substr(at + series.size()));
    }
    static camhost *host_;
    static temp_dir *dir_;
};

camhost *Framing::host_ = nullptr;
temp_dir *Framing::dir_ = nullptr;

const std::string SMUGGLED = "GET /inputs/0/controls HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_P(Framing, IsRefusedOrServedAsItShouldBe) {
    ASSERT_TRUE(host_->serving()) << host_->err();
    const std::string reason = GetParam().reason;
    const long before = reason.empty() ? 0 : refused(reason);
    const size_t logged = read_file(*dir_ / "access").size();
    connection c("127.0.0.1", host_->port());
    ASSERT_TRUE(c.send_all(GetParam().request));
    const http_response r = c.read_response(std::chrono::seconds(30));
    EXPECT_EQ(r.status, GetParam().status) << r.error << r.body;
    if (GetParam().closes) {
        // Closed, and nothing after the refused request was taken for another one.
        std::string after;
        const auto until = clock_type::now() + std::chrono::seconds(30);
        while (!c.closed() && clock_type::now() < until) after += c.receive(std::chrono::milliseconds(200));
        EXPECT_TRUE(c.closed());
        EXPECT_EQ(after.find("HTTP/1."), std::string::npos) << after;
    } else {
        // The connection goes on: a second request on it is answered.
        ASSERT_TRUE(c.send_all(SMUGGLED));
        EXPECT_EQ(c.read_response(std::chrono::seconds(30)).status, 200);
    }
    if (reason.empty()) return;
    // Counted, and in the access log with its status.
    EXPECT_EQ(refused(reason), before + 1) << reason;
    const std::string status = " " + std::to_string(GetParam().status) + " ";
    EXPECT_TRUE(testsupport::eventually(
        [&] { return read_file(*dir_ / "access").substr(logged).find(status) != std::string::npos; }, STOP_BOUND))
        << read_file(*dir_ / "access").substr(logged);
}

std::string with_target(const std::string &target, const std::string &headers = "Host: 127.0.0.1\r\n") {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

std::string controls_with(const std::string &headers, const std::string &body) {
    return "GET /inputs/0/controls HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    testing::Values(
        framing_case{"DifferingContentLengths",
                     controls_with("Content-Length: 0\r\nContent-Length: " + std::to_string(SMUGGLED.size()) + "\r\n",
                                   SMUGGLED),
                     400, true, "bad_request"},
        framing_case{"ContentLengthAndChunked",
                     controls_with("Content-Length: " + std::to_string(5 + SMUGGLED.size()) +
                                       "\r\nTransfer-Encoding: chunked\r\n",
                                   "0\r\n\r\n" + SMUGGLED),
                     400, true, "bad_request"},
        framing_case{"ContentLengthThatIsNoNumber", controls_with("Content-Length: 0, 0\r\n", SMUGGLED), 400, true,
                     "malformed"},  // the library's own refusal
        framing_case{"Http11WithoutHost", "GET /inputs/0/controls HTTP/1.1\r\n\r\n", 400, true, "malformed"},
        framing_case{"NulInThePath", "GET /inputs/0/controls%00.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, true,
                     "bad_request"},
        framing_case{"LineFeedInThePath", "GET /inputs/0/controls%0a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, true,
                     "bad_request"},
        framing_case{"Http10WithoutHostIsServed", "GET /inputs/0/controls HTTP/1.0\r\n\r\n", 200, true},
        framing_case{"EscapedPathIsServed", "GET /inputs/0/%63ontrols HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
                     false},
        framing_case{"QueryIsServed", with_target("/inputs/0/controls?a=b%20c"), 200, false},
        // Whitespace before a colon, a bare CR, Transfer-Encodings other than one chunked, two Hosts.
        framing_case{"SpaceBeforeTheColon",
                     controls_with("Transfer-Encoding : chunked\r\nContent-Length: " +
                                       std::to_string(SMUGGLED.size()) + "\r\n",
                                   SMUGGLED),
                     400, true, "bad_request"},
        framing_case{"BareCrHidesAHeader", controls_with("X-A: a\rTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400,
                     true, "bad_request"},
        framing_case{"ChunkedThenIdentity", controls_with("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"),
                     400, true, "bad_request"},
        framing_case{"IdentityAlone", controls_with("Transfer-Encoding: identity\r\n", ""), 400, true, "bad_request"},
        framing_case{"ChunkedTwice",
                     controls_with("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400,
                     true, "bad_request"},
        framing_case{"TwoHosts", with_target("/inputs/0/controls", "Host: 127.0.0.1\r\nHost: example.org\r\n"), 400,
                     true, "bad_request"},
        // Raw bytes in the target: a NUL would cut it short.
        framing_case{"RawNulInTheTarget", with_target(std::string("/inputs/0/controls\0.jpg", 24)), 400, true,
                     "bad_request"},
        framing_case{"RawControlInTheTarget", with_target("/inputs/0/controls\x01"), 400, true, "bad_request"},
        // What the library refuses itself is counted and logged too.
        framing_case{"TargetTooLong", with_target("/" + std::string(40000, 'a')), 414, true, "uri_too_long"},
        framing_case{"HeadersTooLarge", controls_with("X-Big: " + std::string(40000, 'a') + "\r\n", ""), 431, true,
                     "headers_too_large"},
        framing_case{"UnknownVersion", "GET /inputs/0/controls HTTP/2.5\r\nHost: 127.0.0.1\r\n\r\n", 505, true,
                     "version"}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// camhost's own threads: any that cannot start at start-up ends camhost with
// a message naming it and status 1; the stop needs no new thread.

TEST(ThreadStarts, AFailedStartEndsCamhostCleanlyAndTheStopNeedsNone) {
    std::set<std::string> named;
    bool served = false;
    for (int k = 1; k <= 20 && !served; ++k) {
        const auto started = clock_type::now();
        camhost host({"--simulate", "-p", "0"}, {"CAMHOST_FAIL_THREAD_START=" + std::to_string(k)});
        if (host.serving()) {
            // The k-th start would fail now: the orderly stop makes none.
            EXPECT_EQ(host.stop(SIGINT), 0) << host.err();
            EXPECT_NE(host.err().find("camhost: stopped"), std::string::npos) << host.err();
            served = true;
            continue;
        }
        EXPECT_EQ(host.wait(), 1) << "start " << k << ": " << host.err();
        std::printf("thread start %d failed: camhost ended %.2f s after it was started\n", k, seconds_since(started));
        std::fflush(stdout);
        const std::string err = host.err();
        EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
        const auto at = err.find("camhost: cannot start ");
        ASSERT_NE(at, std::string::npos) << "start " << k << ": " << err;
        const auto colon = err.find(": Resource temporarily unavailable\n", at);
        ASSERT_NE(colon, std::string::npos) << err;
        named.insert(err.substr(at + 22, colon - at - 22));
    }
    EXPECT_TRUE(served);
    for (const char *what :
         {"the signal thread", "worker thread 1 of 4", "worker thread 4 of 4", "the timer thread of the workers",
          "the shutdown watchdog", "the request deadline thread", "the stream sender thread"})
        EXPECT_EQ(named.count(what), 1u) << what;
}

// ---------------------------------------------------------------------------
// Slow requests and a full server.

// Connections from `sources`, `per_source` each, that send the start of a
// request and then one byte a second, and connect again when camhost drops
// them. Runs on a thread of its own until stopped; bounded in time by the caller.
class trickle {
  public:
    trickle(int port, std::vector<std::string> sources, int per_source)
        : port_(port), sources_(std::move(sources)), per_source_(per_source), thread_([this] { run(); }) {}
    ~trickle() {
        stop_ = true;
        thread_.join();
    }
    int reconnects() const { return reconnects_.load(); }
    int held() const { return held_.load(); }

  private:
    void run() {
        const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX:";
        std::vector<std::unique_ptr<connection>> conns(sources_.size() * size_t(per_source_));
        const auto until = clock_type::now() + std::chrono::seconds(120);
        for (bool first = true; !stop_ && clock_type::now() < until; first = false) {
            int open = 0;
            for (size_t i = 0; i < conns.size(); ++i) {
                auto &c = conns[i];
                if (c) {
                    pollfd p{c->fd(), POLLIN | POLLRDHUP, 0};
                    char byte = 0;
                    if ((poll(&p, 1, 0) > 0 && recv(c->fd(), &byte, 1, MSG_DONTWAIT) <= 0) || !c->send_all("a"))
                        c.reset();
                }
                if (!c) {
                    if (!first) ++reconnects_;
                    c = std::make_unique<connection>("127.0.0.1", port_, sources_[i % sources_.size()]);
                    if (!c->open() || !c->send_all(head)) c.reset();
                }
                if (c) ++open;
            }
            held_ = open;
            for (int t = 0; t < 10 && !stop_; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const int port_;
    const std::vector<std::string> sources_;
    const int per_source_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reconnects_{0}, held_{0};
    std::thread thread_;
};

std::vector<std::string> other_hosts(int count) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) v.push_back("127.0.0." + std::to_string(2 + i));
    return v;
}

// Sends `start`, then one byte of `trickled` every half second until camhost
// closes the connection; the seconds from the connection to its end (-1: not
// closed within the bound).
double trickle_until_closed(int port, const std::string &start, char trickled) {
    const auto connected = clock_type::now();
    connection c("127.0.0.1", port);
    if (!c.open() || !c.send_all(start)) return -1;
    const auto until = connected + std::chrono::seconds(30);
    while (clock_type::now() < until) {
        c.receive(std::chrono::milliseconds(500));
        if (c.closed() || !c.send_all(std::string(1, trickled))) return seconds_since(connected);
    }
    return -1;
}

// With a request deadline of 2 s and an idle limit far longer: the deadline ends what trickles.
TEST(SlowRequests, TheRequestDeadlineEndsTricklingHeadersBodiesAndHandshakesButNotStreams) {
    temp_dir dir;
    ASSERT_EQ(make_certificate(dir.path()), "");
    const std::vector<std::string> limits{"--request-timeout", "2", "--idle-timeout", "60"};
    std::vector<std::string> plain{"--simulate", "-p", "0"}, tls = plain;
    plain.insert(plain.end(), limits.begin(), limits.end());
    tls.insert(tls.end(), limits.begin(), limits.end());
    tls.insert(tls.end(), {"--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem"});
    camhost http(plain), https(tls);
    ASSERT_TRUE(http.serving()) << http.err();
    ASSERT_TRUE(https.serving()) << https.err();
    const struct {
        const char *name;
        int port;
        std::string start;
        char trickled;
    } cases[] = {
        {"headers", http.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX:", 'a'},
        {"body", http.port(),
         "POST /inputs/0/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 200\r\n\r\n",
         ' '},
        {"headers on a kept-alive connection after a request", http.port(),
         "GET /inputs/0/controls HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX:", 'a'},
        {"TLS handshake", https.port(), "\x16\x03\x01\x02\x00", 'a'},  // a 512-byte record, trickled
    };
    for (const auto &c : cases) {
        const double ended = trickle_until_closed(c.port, c.start, c.trickled);
        std::printf("request deadline 2 s, idle limit 60 s: trickled %s ended after %.2f s\n", c.name, ended);
        std::fflush(stdout);
        EXPECT_GE(ended, 1.9) << c.name;  // not before its deadline, and within the bound
    }
    // A stream goes on past the deadline.
    stream_viewer viewer(http.port());
    ASSERT_GE(viewer.read_parts(1, std::chrono::seconds(30)), 1u);
    const auto streaming = clock_type::now();
    size_t parts = viewer.reader.parts.size();
    while (seconds_since(streaming) < 5 && !viewer.ended())
        parts = viewer.read_parts(parts + 1, std::chrono::seconds(30));
    EXPECT_FALSE(viewer.ended());
    EXPECT_GE(seconds_since(streaming), 5.0);
}

TEST(SlowRequests, ATrickleFromEightAddressesLeavesThePageServed) {
    camhost host({"--simulate", "-p", "0"});
    ASSERT_TRUE(host.serving()) << host.err();
    trickle attack(host.port(), other_hosts(8), 20);
    // Twice the request deadline and more: every trickling connection has been dropped and has come back.
    constexpr int ROUNDS = 25;
    int served = 0;
    double slowest = 0, total = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto asked = clock_type::now();
        request_options o;
        o.bound = std::chrono::seconds(15);
        const http_response r = request(host.port(), "/", o);
        const double took = seconds_since(asked);
        if (r.status == 200) {
            ++served;
            slowest = std::max(slowest, took);
            total += took;
        } else {
            std::printf("round %d: no page after %.2f s (%s)\n", round, took, r.error.c_str());
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf(
        "trickle: %d of %d pages served, slowest %.3f s, mean %.3f s; %d trickling connections held at the "
        "end, %d reconnects\n",
        served, ROUNDS, slowest, served ? total / served : 0.0, attack.held(), attack.reconnects());
    std::fflush(stdout);
    EXPECT_EQ(served, ROUNDS);
    EXPECT_GT(attack.reconnects(), 0);  // camhost dropped the trickling connections
    EXPECT_EQ(host.stop(), 0) << host.err();
    // Said once, not once per connection: the first a minute summarises the rest.
    const std::string err = host.err();
    size_t said = 0;
    for (auto at = err.find("camhost: limits: "); at != std::string::npos; at = err.find("camhost: limits: ", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << err;
    const auto line = err.find("camhost: limits: 1 connection ended or refused ");
    ASSERT_NE(line, std::string::npos) << err;
    EXPECT_NE(err.find(" (the latest from 127.0.0.", line), std::string::npos) << err;
}

TEST(FullServer, ANewConnectionEvictsTheOldestSlowOneAndStreamsLeaveRoom) {
    camhost host({"--simulate", "-p", "0", "--max-clients", "8", "--max-per-address", "8"});
    ASSERT_TRUE(host.serving()) << host.err();
    // Eight slow readers from two other hosts fill the server.
    std::vector<std::unique_ptr<connection>> slow;
    for (const auto &source : other_hosts(2))
        for (int i = 0; i < 4; ++i) {
            slow.push_back(std::make_unique<connection>("127.0.0.1", host.port(), source));
            ASSERT_TRUE(slow.back()->send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX:"));
        }
    auto asked = clock_type::now();
    const http_response page = request(host.port(), "/");
    EXPECT_EQ(page.status, 200) << page.error;
    std::printf("full of slow readers: the page came in %.3f s\n", seconds_since(asked));
    std::fflush(stdout);
    EXPECT_TRUE(closed_within(*slow.front(), std::chrono::seconds(30)));  // the oldest made room
    slow.clear();

    // Streams get seven of the eight: the eighth ends the oldest, and the page is still served.
    std::vector<std::unique_ptr<stream_viewer>> viewers;
    for (int i = 0; i < 8; ++i) {
        viewers.push_back(std::make_unique<stream_viewer>(host.port()));
        ASSERT_GE(viewers.back()->read_parts(1, std::chrono::seconds(30)), 1u) << i;
    }
    for (int i = 0; i < 100 && !viewers.front()->ended(); ++i)
        viewers.front()->read_parts(viewers.front()->reader.parts.size() + 1, std::chrono::seconds(1));
    EXPECT_TRUE(viewers.front()->ended());
    viewers.erase(viewers.begin());
    asked = clock_type::now();
    const http_response beside_streams = request(host.port(), "/");
    EXPECT_EQ(beside_streams.status, 200) << beside_streams.error;
    std::printf("full of streams: the page came in %.3f s\n", seconds_since(asked));
    std::fflush(stdout);
    for (auto &v : viewers) EXPECT_GE(v->read_parts(3, std::chrono::seconds(30)), 3u);  // the streams go on
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// ---------------------------------------------------------------------------
// Password guessing.

http_response get_as(int port, const std::string &path, const std::string &authorization, const std::string &source) {
    request_options o;
    o.headers = {{"Authorization", authorization}};
    o.source = source;
    return request(port, path, o);
}

// What the guessing connections were answered.
struct guess_counts {
    std::atomic<int> wrong{0}, fast_wrong{0}, throttled{0}, busy{0}, other{0};
    std::atomic<int> retry_after_missing{0};
};

// A client that asks again and again with a wrong password, on one
// kept-alive connection (a new one when camhost closes it), at most 50 times a second.
void guess(int port, const std::string &source, const std::string &user, clock_type::time_point until,
           guess_counts &counts) {
    const std::string ask = "GET /api/inputs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                            basic_credentials(user, "guess") + "\r\n\r\n";
    std::unique_ptr<connection> c;
    bool reused = false;  // c has been answered before
    // At most one request each 20 ms, so that the flood lasts its whole time.
    auto next = clock_type::now();
    for (int n = 0; n < 1000 && clock_type::now() < until; ++n) {
        std::this_thread::sleep_until(next);
        next = std::max(next + std::chrono::milliseconds(20), clock_type::now());
        if (!c || c->closed()) {
            c = std::make_unique<connection>("127.0.0.1", port, source);
            reused = false;
        }
        const auto asked = clock_type::now();
        if (!c->send_all(ask)) {
            c.reset();
            continue;
        }
        const http_response r = c->read_response(std::chrono::seconds(30));
        // A kept-alive connection may be closed by camhost while it waits for the next
        // request (on a loaded machine the pause between two guesses can pass camhost's
        // one-second grace, and only four such connections per address stay): like any
        // HTTP client, ask again on a new one.
        if (r.status == 0 && reused && c->closed()) {
            c.reset();
            continue;
        }
        reused = true;
        switch (r.status) {
        case 401:
            ++counts.wrong;
            if (clock_type::now() - asked < std::chrono::milliseconds(900)) ++counts.fast_wrong;
            break;
        case 429:
            ++counts.throttled;
            if (r.header("retry-after").empty()) ++counts.retry_after_missing;
            break;
        case 503:
            ++counts.busy;
            break;
        default:
            ++counts.other;
            c.reset();
        }
    }
}

TEST(PasswordGuessing, AFloodIsThrottledPerAddressAndUserWhileOthersAreServed) {
    temp_dir dir;
    write_file(dir / "users", "alice:" + hash_with_camhost(dir.path(), "open sesame") +
                                  "\nbob:" + hash_with_camhost(dir.path(), "s3cret") + "\n");
    camhost host({"--simulate", "-p", "0", "--auth-file", dir / "users", "--access-log", dir / "access"});
    ASSERT_TRUE(host.serving()) << host.err();
    const std::string alice = basic_credentials("alice", "open sesame");
    // Alice logged in from 127.0.0.2 before the flood from there starts.
    ASSERT_EQ(get_as(host.port(), "/api/inputs", alice, "127.0.0.2").status, 200);

    // 70 connections from seven addresses guess Alice's password.
    constexpr int ADDRESSES = 7, PER_ADDRESS = 10;
    constexpr auto FLOOD = std::chrono::seconds(20);
    const auto started = clock_type::now();
    std::vector<guess_counts> counts(ADDRESSES);
    std::vector<std::thread> flood;
    for (int a = 0; a < ADDRESSES; ++a)
        for (int i = 0; i < PER_ADDRESS; ++i)
            flood.emplace_back(guess, host.port(), "127.0.0." + std::to_string(2 + a), "alice", started + FLOOD,
                               std::ref(counts[size_t(a)]));

    // Meanwhile Alice's viewer on 127.0.0.2 and Bob from 127.0.0.9 are served.
    int alice_served = 0, bob_served = 0, rounds = 0;
    double bob_slowest = 0;
    while (clock_type::now() < started + FLOOD) {
        ++rounds;
        if (get_as(host.port(), "/inputs/0/snapshot.jpg", alice, "127.0.0.2").status == 200) ++alice_served;
        const auto asked = clock_type::now();
        if (get_as(host.port(), "/api/inputs", basic_credentials("bob", "s3cret"), "127.0.0.9").status == 200)
            ++bob_served;
        bob_slowest = std::max(bob_slowest, seconds_since(asked));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (auto &t : flood) t.join();
    const double took = seconds_since(started);

    int wrong = 0, fast = 0, throttled = 0, busy = 0;
    for (int a = 0; a < ADDRESSES; ++a) {
        const auto &c = counts[size_t(a)];
        std::printf("guesses from 127.0.0.%d: %d answered 401 (%d within 0.9 s), %d answered 429, %d answered 503\n",
                    2 + a, c.wrong.load(), c.fast_wrong.load(), c.throttled.load(), c.busy.load());
        // A handful answered per (address, user) in the minute, none at once.
        EXPECT_LE(c.wrong.load(), 5) << "127.0.0." << 2 + a;
        EXPECT_GT(c.throttled.load(), 0);
        EXPECT_EQ(c.fast_wrong.load(), 0);
        EXPECT_EQ(c.other.load(), 0);
        EXPECT_EQ(c.retry_after_missing.load(), 0);
        wrong += c.wrong;
        fast += c.fast_wrong;
        throttled += c.throttled;
        busy += c.busy;
    }
    std::printf(
        "guessing flood: %.1f s, %d answered 401 (%.1f a second, %d within 0.9 s), %d answered 429, %d "
        "answered 503; alice's viewer served %d of %d, bob %d of %d (slowest %.3f s)\n",
        took, wrong, wrong / took, fast, throttled, busy, alice_served, rounds, bob_served, rounds, bob_slowest);
    std::fflush(stdout);
    EXPECT_EQ(alice_served, rounds);
    EXPECT_EQ(bob_served, rounds);
    // One message per (address, user) and period: the first failure and the refusal.
    const std::string err = host.err();
    for (int a = 0; a < ADDRESSES; ++a) {
        const std::string from = "from 127.0.0." + std::to_string(2 + a) + " as alice";
        size_t messages = 0;
        for (size_t at = err.find(from); at != std::string::npos; at = err.find(from, at + 1)) ++messages;
        EXPECT_EQ(messages, 2u) << from << "\n" << err;
    }
    EXPECT_NE(err.find("camhost: 5 failed logins from 127.0.0.2 as alice: refusing its logins for 60 s\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// The number in /metrics of "camhost_http_refused_requests_total{reason="REASON"}".
long refusals(int port, const std::string &reason, const std::string &authorization) {
    const http_response r = get_as(port, "/metrics", authorization, "127.0.0.1");
    const std::string series = "camhost_http_refused_requests_total{reason=\"" + reason + "\"} ";
    const auto at = r.body.find(series);
    return at == std::string::npos ? -1 : std::stol(r.body.substr(at + series.size()));
}

// Guesses under a new user name each time are counted per client whatever
// the names; user names without end are refused before any check and logged
// cut; a logged-in user behind a guessing address goes on.
TEST(PasswordGuessing, NewNamesEachTimeAndNamesWithoutEndGainNothing) {
    temp_dir dir;
    write_file(dir / "users", "alice:" + hash_with_camhost(dir.path(), "open sesame") + "\n");
    camhost host({"--simulate", "-p", "0", "--auth-file", dir / "users", "--access-log", dir / "access"});
    ASSERT_TRUE(host.serving()) << host.err();
    const std::string alice = basic_credentials("alice", "open sesame");
    ASSERT_EQ(get_as(host.port(), "/api/inputs", alice, "127.0.0.2").status, 200);

    // Three addresses, four connections each, a new name for every guess,
    // until each connection has been refused twice (bounded).
    constexpr int ADDRESSES = 3, PER_ADDRESS = 4;
    struct counts {
        std::atomic<int> wrong{0}, throttled{0}, busy{0}, other{0};
    };
    std::vector<counts> seen(ADDRESSES);
    std::vector<std::thread> flood;
    for (int a = 0; a < ADDRESSES; ++a)
        for (int i = 0; i < PER_ADDRESS; ++i)
            flood.emplace_back([&, a, i] {
                const std::string source = "127.0.0." + std::to_string(2 + a);
                int refused = 0;
                for (int n = 0; n < 400 && refused < 2; ++n) {
                    const int status =
                        get_as(host.port(), "/api/inputs",
                               basic_credentials("guess" + std::to_string(i) + "-" + std::to_string(n), "x"), source)
                            .status;
                    if (status == 401)
                        ++seen[size_t(a)].wrong;
                    else if (status == 429)
                        ++seen[size_t(a)].throttled, ++refused;
                    else if (status == 503) {
                        // Over the address's share of the checks: told to come back.
                        ++seen[size_t(a)].busy;
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    } else
                        ++seen[size_t(a)].other;
                }
            });
    // Meanwhile names of 16 KB from another address: refused at once, each of them.
    constexpr int LONG_NAMES = 20;
    int long_refused = 0;
    double slowest = 0;
    for (int i = 0; i < LONG_NAMES; ++i) {
        const auto asked = clock_type::now();
        if (get_as(host.port(), "/api/inputs", basic_credentials(std::string(16384, 'x') + std::to_string(i), "x"),
                   "127.0.0.20")
                .status == 401)
            ++long_refused;
        slowest = std::max(slowest, seconds_since(asked));
    }
    for (auto &t : flood) t.join();

    for (int a = 0; a < ADDRESSES; ++a) {
        const auto &c = seen[size_t(a)];
        std::printf("new names from 127.0.0.%d: %d checked (401), %d refused (429), %d busy (503), %d other\n", 2 + a,
                    c.wrong.load(), c.throttled.load(), c.busy.load(), c.other.load());
        EXPECT_LE(c.wrong.load(), 10) << "127.0.0." << 2 + a;
        EXPECT_EQ(c.throttled.load(), 2 * PER_ADDRESS);
        EXPECT_EQ(c.other.load(), 0);
    }
    std::printf("user names of 16 KB: %d of %d refused 401, slowest %.3f s\n", long_refused, LONG_NAMES, slowest);
    std::fflush(stdout);
    EXPECT_EQ(long_refused, LONG_NAMES);
    EXPECT_LT(slowest, 0.9) << "answered without the delay of a checked failure";
    // Alice's remembered login on a guessing address is never throttled.
    EXPECT_EQ(get_as(host.port(), "/api/inputs", alice, "127.0.0.2").status, 200);
    EXPECT_EQ(refusals(host.port(), "user_name_too_long", alice), LONG_NAMES);

    EXPECT_EQ(host.stop(), 0) << host.err();
    // No line carries a long name whole: the access log's lines and the messages are short.
    for (const std::string &text : {read_file(dir / "access"), host.err()}) {
        size_t longest = 0;
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            longest = std::max(longest, end - at);
        }
        EXPECT_LT(longest, 2000u);
    }
    EXPECT_NE(read_file(dir / "access").find("\\...+"), std::string::npos) << "the cut is shown";
    const std::string err = host.err();
    EXPECT_NE(err.find("with a user name too long (16385 bytes, at most 64;"), std::string::npos) << err;
    EXPECT_NE(err.find("failed logins from 127.0.0.2 under any user name: refusing its logins for 60 s"),
              std::string::npos)
        << err;
}

}  // namespace
