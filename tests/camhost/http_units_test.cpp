// Units of camhost's HTTP side that need no server: the escaped log field,
// whom a connection counts for, the throttling of password guesses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "http/access_log.h"
#include "http/auth.h"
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
}

// ---------------------------------------------------------------------------
// Password guesses per (client, user).

using camhost::login_throttle;

// Fails one check at `t`; the seconds of the refusal it started (0: none).
int fail(login_throttle &t, const std::string &client, const std::string &user,
         login_throttle::clock::time_point at) {
    EXPECT_EQ(t.begin(client, user, at), 0);
    return t.end(client, user, true, at).period;
}

TEST(LoginThrottle, FiveFailuresAMinuteRefuseThePairForAPeriodThatDoublesUpToFifteenMinutes) {
    login_throttle t;
    auto now = login_throttle::clock::now();
    using std::chrono::seconds;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fail(t, "192.0.2.7", "alice", now + seconds(i)), 0);
    EXPECT_EQ(fail(t, "192.0.2.7", "alice", now + seconds(4)), 60);
    now += seconds(4);
    // Refused without a check, and asking again does not lengthen the wait.
    EXPECT_EQ(t.begin("192.0.2.7", "alice", now + seconds(1)), 59);
    EXPECT_EQ(t.begin("192.0.2.7", "alice", now + seconds(30)), 30);
    EXPECT_EQ(t.begin("192.0.2.7", "alice", now + seconds(59)), 1);
    // Other pairs go on: another user, another client.
    EXPECT_EQ(t.begin("192.0.2.7", "bob", now), 0);
    t.end("192.0.2.7", "bob", false, now);
    EXPECT_EQ(t.begin("192.0.2.8", "alice", now), 0);
    t.end("192.0.2.8", "alice", false, now);
    // Each further failure once the period is over doubles it, up to 15 minutes.
    int period = 60;
    for (const int next : {120, 240, 480, 900, 900}) {
        now += seconds(period + 1);
        EXPECT_EQ(fail(t, "192.0.2.7", "alice", now), next);
        period = next;
    }
    // A success clears the pair.
    now += seconds(period + 1);
    EXPECT_EQ(t.begin("192.0.2.7", "alice", now), 0);
    t.end("192.0.2.7", "alice", false, now);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fail(t, "192.0.2.7", "alice", now + seconds(i)), 0);
}

TEST(LoginThrottle, ChecksUnderWayCountSoThatManyAtOnceAreNotAllAnswered) {
    login_throttle t;
    const auto now = login_throttle::clock::now();
    for (int i = 0; i < login_throttle::FAILURES; ++i) EXPECT_EQ(t.begin("192.0.2.7", "alice", now), 0);
    EXPECT_EQ(t.begin("192.0.2.7", "alice", now), 1);  // wait for those under way
    const auto first = t.end("192.0.2.7", "alice", true, now);
    EXPECT_TRUE(first.first_failure);
    for (int i = 1; i < login_throttle::FAILURES - 1; ++i)
        EXPECT_FALSE(t.end("192.0.2.7", "alice", true, now).first_failure);
    const auto last = t.end("192.0.2.7", "alice", true, now);
    EXPECT_EQ(last.period, 60);
    EXPECT_EQ(last.failures, login_throttle::FAILURES);
}

TEST(LoginThrottle, QuietPairsAreForgotten) {
    login_throttle t;
    const auto now = login_throttle::clock::now();
    fail(t, "192.0.2.7", "alice", now);
    EXPECT_EQ(t.pairs(), 1u);
    // A minute later its failure no longer counts; the next look forgets it.
    EXPECT_EQ(t.begin("192.0.2.8", "bob", now + std::chrono::seconds(61)), 0);
    t.end("192.0.2.8", "bob", false, now + std::chrono::seconds(61));
    EXPECT_EQ(t.begin("192.0.2.7", "alice", now + std::chrono::seconds(61)), 0);
    EXPECT_TRUE(t.end("192.0.2.7", "alice", true, now + std::chrono::seconds(61)).first_failure);
}

}  // namespace
