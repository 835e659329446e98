// Units of camhost's HTTP side that need no server: the escaped log field,
// whom a connection counts for, the throttling of password guesses, the
// limits on streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include <string>
#include <vector>

#include "http/access_log.h"
#include "http/auth.h"
#include "http/connections.h"
#include "http/policy.h"

namespace {

using camhost::log_field;

TEST(LogField, ClientTextCannotPassForAnEscapeASeparatorOrAMissingField) {
    const std::pair<std::string, std::string> cases[] = {
        {"/inputs/0/controls", "/inputs/0/controls"},
        {"", "-"},
        {"-", "\\x2d"},
        {"--", "--"},
        {"a b", "a\\x20b"},
        {"\x1b[31mRED", "\\x1b[31mRED"},
        {"\\x1b", "\\x5cx1b"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\r\n\t\x7f", "\\x0d\\x0a\\x09\\x7f"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\"quoted\" 'x'", "\"quoted\"\\x20'x'"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(log_field(in), out) << in;
}

// Text without end is cut to a fixed length, the cut shown in a way client text cannot imitate.
// `n` times `text`.
std::string repeated(const std::string &text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
}

TEST(LogField, LongTextIsCutAndTheCutShown) {
    const size_t MAX = camhost::LOG_FIELD_MAX;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {repeated("a", MAX), repeated("a", MAX)},
        {repeated("a", MAX + 1), repeated("a", MAX) + "\\...+1"},
        {repeated("a", 22000), repeated("a", MAX) + "\\...+" + std::to_string(22000 - MAX)},
        {repeated("a", MAX - 2) + " and more", repeated("a", MAX - 2) + "\\...+9"},
        // Spaces are escaped: four bytes each.
        {repeated(" ", 1000), repeated("\\x20", MAX / 4) + "\\...+" + std::to_string(1000 - MAX / 4)},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(log_field(in), out) << in.size();
        EXPECT_LE(log_field(in).size(), MAX + 32);
    }
    EXPECT_EQ(log_field("a\\...+9"), "a\\x5c...+9") << "client text cannot pass for a cut";
}

}  // namespace

// ---------------------------------------------------------------------------
// Whom a connection counts for.

namespace {

sockaddr_storage v4(const char *text) {
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in *>(&s);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a->sin_addr);
    return s;
}

sockaddr_storage v6(const char *text) {
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return s;
}

TEST(ClientKeys, IPv4AsItselfIPv6ByItsSlash64OutsideCamhostsOwnNetworks) {
    camhost::client_keys keys;
    keys.add_own_network({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1});  // 2001:db8:0:1::/64 is camhost's LAN
    const std::pair<sockaddr_storage, std::string> cases[] = {
        {v4("192.0.2.7"), "192.0.2.7"},
        {v6("::ffff:192.0.2.7"), "192.0.2.7"},
        {v6("2001:db8:0:2:aaaa::1"), "2001:db8:0:2::/64"},
        {v6("2001:db8:0:2:bbbb::9"), "2001:db8:0:2::/64"},
        {v6("2001:db8:0:1::5"), "2001:db8:0:1::5"},
        {v6("2001:db8:0:1::6"), "2001:db8:0:1::6"},
    };
    for (const auto &[address, key] : cases)
        EXPECT_EQ(keys.key_of(reinterpret_cast<const sockaddr *>(&address)), key) << key;
    // The addresses of camhost's own /64 also count together, for the password checks.
    const std::pair<sockaddr_storage, std::string> networks[] = {
        {v6("2001:db8:0:1::5"), "2001:db8:0:1::/64"},
        {v6("2001:db8:0:2:aaaa::1"), ""},
        {v4("192.0.2.7"), ""},
        {v6("::ffff:192.0.2.7"), ""},
    };
    for (const auto &[address, net] : networks)
        EXPECT_EQ(keys.network_of(reinterpret_cast<const sockaddr *>(&address)), net) << net;
}

// ---------------------------------------------------------------------------
// Password guesses per (client, user).

using camhost::login_throttle;

// Fails one check at `t`; the seconds of the refusal it started (0: none).
int fail(login_throttle &t, const std::string &client, const std::string &user,
         login_throttle::clock::time_point at) {
    EXPECT_EQ(t.begin({client, user}, at), 0);
    return t.end({client, user}, true, at).period;
}

TEST(LoginThrottle, FiveFailuresAMinuteRefuseThePairForAPeriodThatDoublesUpToFifteenMinutes) {
    login_throttle t;
    auto now = login_throttle::clock::now();
    using std::chrono::seconds;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fail(t, "192.0.2.7", "alice", now + seconds(i)), 0);
    EXPECT_EQ(fail(t, "192.0.2.7", "alice", now + seconds(4)), 60);
    now += seconds(4);
    // Refused without a check, and asking again does not lengthen the wait.
    EXPECT_EQ(t.begin({"192.0.2.7", "alice"}, now + seconds(1)), 59);
    EXPECT_EQ(t.begin({"192.0.2.7", "alice"}, now + seconds(30)), 30);
    EXPECT_EQ(t.begin({"192.0.2.7", "alice"}, now + seconds(59)), 1);
    // Other pairs go on: another user, another client.
    EXPECT_EQ(t.begin({"192.0.2.7", "bob"}, now), 0);
    t.end({"192.0.2.7", "bob"}, false, now);
    EXPECT_EQ(t.begin({"192.0.2.8", "alice"}, now), 0);
    t.end({"192.0.2.8", "alice"}, false, now);
    // Each further failure once the period is over doubles it, up to 15 minutes.
    int period = 60;
    for (const int next : {120, 240, 480, 900, 900}) {
        now += seconds(period + 1);
        EXPECT_EQ(fail(t, "192.0.2.7", "alice", now), next);
        period = next;
    }
    // A success clears the pair.
    now += seconds(period + 1);
    EXPECT_EQ(t.begin({"192.0.2.7", "alice"}, now), 0);
    t.end({"192.0.2.7", "alice"}, false, now);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fail(t, "192.0.2.7", "alice", now + seconds(i)), 0);
}

TEST(LoginThrottle, ChecksUnderWayCountSoThatManyAtOnceAreNotAllAnswered) {
    login_throttle t;
    const auto now = login_throttle::clock::now();
    for (int i = 0; i < login_throttle::FAILURES; ++i) EXPECT_EQ(t.begin({"192.0.2.7", "alice"}, now), 0);
    EXPECT_EQ(t.begin({"192.0.2.7", "alice"}, now), 1);  // wait for those under way
    const auto first = t.end({"192.0.2.7", "alice"}, true, now);
    EXPECT_TRUE(first.first_failure);
    for (int i = 1; i < login_throttle::FAILURES - 1; ++i)
        EXPECT_FALSE(t.end({"192.0.2.7", "alice"}, true, now).first_failure);
    const auto last = t.end({"192.0.2.7", "alice"}, true, now);
    EXPECT_EQ(last.period, 60);
    EXPECT_EQ(last.failures, login_throttle::FAILURES);
}

TEST(LoginThrottle, QuietEntriesAreForgottenWithoutAFullTable) {
    login_throttle t;
    const auto now = login_throttle::clock::now();
    using std::chrono::seconds;
    fail(t, "192.0.2.7", "alice", now);
    EXPECT_EQ(t.entries(), 2u);  // the pair and the client
    // Another pair refused: it stays while a failure could still double its period.
    for (int i = 0; i < login_throttle::FAILURES; ++i) fail(t, "192.0.2.9", "carol", now);
    EXPECT_EQ(t.entries(), 4u);
    // A minute later the first failure no longer counts: any look forgets it.
    EXPECT_EQ(t.begin({"192.0.2.8", "bob"}, now + seconds(61)), 0);
    t.end({"192.0.2.8", "bob"}, false, now + seconds(61));
    // Left: carol's refused pair and bob's client (his pair went with the success); alice's
    // pair and client and carol's client are gone.
    EXPECT_EQ(t.entries(), 2u);
    EXPECT_EQ(t.begin({"192.0.2.7", "alice"}, now + seconds(61)), 0);
    EXPECT_TRUE(t.end({"192.0.2.7", "alice"}, true, now + seconds(61)).first_failure);
    // Once the longest period has passed after the refusal, nothing of it is left.
    const auto later = now + login_throttle::FIRST_PERIOD + login_throttle::LONGEST_PERIOD + seconds(200);
    EXPECT_EQ(t.begin({"192.0.2.8", "bob"}, later), 0);
    t.end({"192.0.2.8", "bob"}, false, later);
    EXPECT_EQ(t.entries(), 1u);
}

// Guesses under a new user name each time: the client is refused after
// CLIENT_FAILURES whatever the names, with the same doubling, and a success
// of its own does not clear that.
TEST(LoginThrottle, AClientIsRefusedAfterTenFailuresAMinuteWhateverTheNames) {
    login_throttle t;
    auto now = login_throttle::clock::now();
    using std::chrono::seconds;
    for (int i = 0; i < login_throttle::CLIENT_FAILURES - 1; ++i) {
        EXPECT_EQ(fail(t, "192.0.2.7", "user" + std::to_string(i), now), 0);
        // Its own account between the guesses.
        ASSERT_EQ(t.begin({"192.0.2.7", "mallory"}, now), 0);
        t.end({"192.0.2.7", "mallory"}, false, now);
    }
    ASSERT_EQ(t.begin({"192.0.2.7", "last"}, now), 0);
    const auto r = t.end({"192.0.2.7", "last"}, true, now);
    EXPECT_EQ(r.client_period, 60);
    EXPECT_EQ(r.period, 0);
    for (const char *user : {"new", "mallory", "alice"})
        EXPECT_EQ(t.begin({"192.0.2.7", user}, now + seconds(1)), 59);
    EXPECT_EQ(t.begin({"192.0.2.8", "new"}, now + seconds(1)), 0) << "another client goes on";
    t.end({"192.0.2.8", "new"}, false, now + seconds(1));
    now += seconds(61);
    ASSERT_EQ(t.begin({"192.0.2.7", "another"}, now), 0);
    EXPECT_EQ(t.end({"192.0.2.7", "another"}, true, now).client_period, 120);
}

// In camhost's own /64 each address is a client, and the /64 as a whole is
// refused after NETWORK_FAILURES.
TEST(LoginThrottle, ManyAddressesOfOneOwnNetworkCountTogether) {
    login_throttle t;
    const auto now = login_throttle::clock::now();
    const std::string net = "2001:db8:0:1::/64";
    for (int i = 0; i < login_throttle::NETWORK_FAILURES; ++i) {
        const std::string address = "2001:db8:0:1::" + std::to_string(100 + i);
        ASSERT_EQ(t.begin({address, "alice", net}, now), 0) << i;
        const auto r = t.end({address, "alice", net}, true, now);
        EXPECT_EQ(r.network_period, i + 1 == login_throttle::NETWORK_FAILURES ? 60 : 0) << i;
    }
    EXPECT_EQ(t.begin({"2001:db8:0:1::7", "bob", net}, now), 60);
    EXPECT_EQ(t.begin({"2001:db8:0:2::7", "bob", "2001:db8:0:2::/64"}, now), 0) << "another network goes on";
}

// ---------------------------------------------------------------------------
// Streams in the connection table: each connection a socket pair, whose far
// end sees the end of the stream when the table ends it.

TEST(StreamShare, ATenthOfTheConnectionsAtLeastOneStaysForOtherRequests) {
    const std::pair<int, int> cases[] = {{1, 1}, {2, 1}, {8, 7}, {20, 18}, {100, 90}, {400, 360}};
    for (const auto &[clients, streams] : cases) EXPECT_EQ(camhost::stream_share(clients), streams) << clients;
}

class StreamTable : public testing::Test {
  protected:
    struct peer {
        camhost::connection_table::entry *entry = nullptr;
        int far = -1;
        // True once the table has shut the near end down (waits up to `ms`).
        bool ended(int ms = 0) const {
            timeval tv{ms / 1000, (ms % 1000) * 1000};
            setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char byte;
            return recv(far, &byte, 1, ms > 0 ? 0 : MSG_DONTWAIT) == 0;
        }
    };
    void make(camhost::connection_limits limits) {
        table_ = std::make_unique<camhost::connection_table>(
            limits, [this](const char *reason, const std::string &) { reasons_.push_back(reason); });
        table_->start();
    }
    void TearDown() override {
        for (auto &p : peers_) table_->forget(p->entry);
        table_.reset();
        for (int fd : fds_) close(fd);
    }
    peer &stream(const std::string &client) {
        std::array<int, 2> fds{};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
        fds_.insert(fds_.end(), fds.begin(), fds.end());
        peers_.push_back(std::make_unique<peer>());
        peers_.back()->entry = table_->add(client, fds[0]);
        peers_.back()->far = fds[1];
        table_->answering(peers_.back()->entry);
        table_->stream_started(peers_.back()->entry, 0);
        return *peers_.back();
    }
    std::unique_ptr<camhost::connection_table> table_;
    std::vector<std::unique_ptr<peer>> peers_;
    std::vector<int> fds_;
    std::vector<std::string> reasons_;  // deadline thread and caller: read once it has stopped or when quiet
};

// The oldest stream of the client with the most goes: not the oldest of all,
// not the newcomer's.
TEST_F(StreamTable, APastTheLimitStreamEndsTheOldestOfTheClientWithTheMost) {
    camhost::connection_limits limits;
    limits.max_streams = 4;
    make(limits);
    peer &a1 = stream("a");
    peer &b1 = stream("b");
    peer &b2 = stream("b");
    peer &a2 = stream("a");
    (void)stream("a");  // a has three of five: its oldest ends
    EXPECT_TRUE(a1.ended());
    EXPECT_FALSE(b1.ended());
    EXPECT_FALSE(a2.ended());
    (void)stream("b");  // a and b have two each: the first in order, a, gives its oldest up
    EXPECT_TRUE(a2.ended());
    EXPECT_FALSE(b1.ended());
    EXPECT_FALSE(b2.ended());
    EXPECT_EQ(table_->streams(), 4);
    EXPECT_EQ(reasons_, (std::vector<std::string>{"stream_limit", "stream_limit"}));
}

// A stream whose viewer takes frames lives on; one that takes none ends after
// the stall time, or after as many frame periods when they are longer.
TEST_F(StreamTable, AStreamThatTakesNoFrameEndsAfterTheStallTime) {
    camhost::connection_limits limits;
    limits.stream_stall = std::chrono::milliseconds(100);
    limits.stream_stall_frames = 30;
    make(limits);
    std::atomic<double> fps{300.0};  // 30 frames: 100 ms
    table_->set_frame_rate([&](int) { return fps.load(); });
    peer &taking = stream("a");
    peer &idle = stream("b");
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000 && !idle.ended(10); ++i) camhost::connection_table::frame_taken(taking.entry);
    EXPECT_TRUE(idle.ended());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_FALSE(taking.ended());
    // At 20 fps, 30 frames (1.5 s) are longer than the stall time.
    fps = 20.0;
    peer &slow = stream("c");
    const auto asked = std::chrono::steady_clock::now();
    for (int i = 0; i < 6000 && !slow.ended(10); ++i) camhost::connection_table::frame_taken(taking.entry);
    EXPECT_TRUE(slow.ended());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
    EXPECT_FALSE(taking.ended());
}

}  // namespace
