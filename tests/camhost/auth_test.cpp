// camhost's checks of who may ask: Basic credentials, the password file, the
// cache of verified headers, and the names and origins it answers.
#include <gtest/gtest.h>

#include "http/auth.h"
#include "http/policy.h"

#include <cstdio>
#include <fstream>

using namespace camhost;

namespace {

TEST(ParseBasic, ReadsUserAndPasswordAndRefusesOtherSchemes) {
    // "alice:open:sesame" and "bob:" in base64
    auto c = parse_basic("Basic YWxpY2U6b3BlbjpzZXNhbWU=");
    // An ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->user, "alice");
    // The first colon ends the user name; later ones belong to the password.
    EXPECT_EQ(c->password, "open:sesame");
    // The scheme's case and extra spaces do not matter, and an empty password is still a valid
    // credential.
    c = parse_basic("  basic   Ym9iOg==  ");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->user, "bob");
    EXPECT_EQ(c->password, "");
    // Among these are another scheme, a scheme with nothing after it, characters outside base64
    // and padding in the middle.
    for (const char *bad : {"Bearer YWxpY2U6eA==", "Basic", "Basic !!!!", "Basic YWxpY2U=", "Basic YWxp=Y2U6eA=="})
        EXPECT_FALSE(parse_basic(bad)) << bad;
}

// Checks the result, not the time taken. The third pair differs in length alone, so a comparison
// that stopped at the shorter string's end would fail here.
TEST(ConstantTimeCompare, IsPlainEquality) {
    EXPECT_TRUE(equal_in_constant_time("$y$abc", "$y$abc"));
    EXPECT_FALSE(equal_in_constant_time("$y$abc", "$y$abd"));
    EXPECT_FALSE(equal_in_constant_time("$y$ab", "$y$abc"));
    EXPECT_FALSE(equal_in_constant_time("", "x"));
}

class PasswordFile : public testing::Test {
  protected:
    std::string write(const std::string &text) {
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the path is returned. Each call replaces the earlier contents.
        std::ofstream(path_) << text;
        return path_;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // The process id keeps test processes that run at the same time out of each other's files.
    std::string path_ = testing::TempDir() + "camhost-users-" + std::to_string(getpid());
};

TEST_F(PasswordFile, VerifiesTheRightPasswordOnly) {
    const std::string hash = hash_password("pw one");
    // rfind() at position 0 is a test for a prefix: a new hash must carry the yescrypt mark.
    ASSERT_EQ(hash.rfind("$y$", 0), 0u) << hash;
    password_file f;
    // Covers a comment, an empty line and a CRLF ending in one file. load() returns an empty
    // string on success and the reason otherwise.
    ASSERT_EQ(f.load(write("# users\n\nann:" + hash + "\r\n")), "");
    EXPECT_TRUE(f.verify("ann", "pw one"));
    EXPECT_FALSE(f.verify("ann", "pw one "));
    EXPECT_FALSE(f.verify("ben", "pw one"));
}

TEST_F(PasswordFile, NamesTheLineItCannotUse) {
    // Lines count from 1, and an empty user name is refused like a missing colon. In the fourth
    // case the valid first line does not hide the bad second one.
    const std::pair<std::string, std::string> cases[] = {
        {"ann\n", "line 1: expected user:hash"},
        {"# only a comment\n", "names no user"},
        {":" + hash_password("x") + "\n", "line 1: expected user:hash"},
        {"ann:" + hash_password("x") + "\nben:plain\n", "line 2: the hash of user 'ben' is not a crypt(3) hash"},
    };
    for (const auto &[text, says] : cases) {
        password_file f;
        const std::string e = f.load(write(text));
        // The message need only contain the expected words, so it may say more around them.
        EXPECT_NE(e.find(says), std::string::npos) << text << " -> " << e;
    }
    password_file missing;
    EXPECT_NE(missing.load("/nonexistent/users").find("cannot read"), std::string::npos);
}

TEST(CredentialCache, KeepsTheNewestEntriesOnly) {
    credential_cache cache;
    // Each header has its own user, since a second header of one user would replace the first
    // instead of filling the cache. Ten more than fit go in, so 0 to 9 are pushed out and 10 is
    // the oldest left.
    for (size_t i = 0; i < credential_cache::CAPACITY + 10; ++i)
        cache.remember("Basic " + std::to_string(i), "u" + std::to_string(i));
    EXPECT_FALSE(cache.user_for("Basic 0"));
    EXPECT_FALSE(cache.user_for("Basic 9"));
    EXPECT_EQ(cache.user_for("Basic 10"), "u10");
    EXPECT_EQ(cache.user_for("Basic " + std::to_string(credential_cache::CAPACITY + 9)),
              "u" + std::to_string(credential_cache::CAPACITY + 9));
    // Starts like the stored "Basic 10" but was not stored itself: headers match whole.
    EXPECT_FALSE(cache.user_for("Basic 100x"));
}

// One account sending header after header replaces only its own entry.
TEST(CredentialCache, KeepsOneHeaderPerUserSoOneAccountCannotFlushTheOthers) {
    credential_cache cache;
    cache.remember("Basic alice", "alice");
    cache.remember("Basic bob", "bob");
    // Three times the capacity would push alice and bob out if each header took a place of its
    // own.
    for (size_t i = 0; i < 3 * credential_cache::CAPACITY; ++i)
        cache.remember("basic  mallory " + std::to_string(i), "mallory");
    EXPECT_EQ(cache.user_for("Basic alice"), "alice");
    EXPECT_EQ(cache.user_for("Basic bob"), "bob");
    EXPECT_EQ(cache.user_for("basic  mallory " + std::to_string(3 * credential_cache::CAPACITY - 1)), "mallory");
    EXPECT_FALSE(cache.user_for("basic  mallory 0")) << "replaced by the same user's newer header";
}

TEST(HostPolicy, AcceptsTheListeningAddressLocalhostAndAllowedNames) {
    host_policy p;
    // The second name has capitals and a port, yet plain "other.example" must match it below.
    p.configure("127.0.0.1", {"cam.example", "Other.Example:8443"});
    // Port, case and a trailing dot do not count, but the rest must match whole:
    // "cam.example.evil" only begins with an allowed name.
    const std::pair<const char *, bool> cases[] = {
        {"127.0.0.1:8080", true},  {"127.0.0.1", true},         {"LOCALHOST:1", true},
        {"localhost.", true},      {"cam.example", true},       {"other.example", true},
        {"127.0.0.2:8080", false}, {"evil.example", false},     {"", false},
        {"[::1]:8080", false},     {"cam.example.evil", false},
    };
    for (const auto &[host, ok] : cases) EXPECT_EQ(p.host_allowed(host), ok) << host;
    // A missing Host header is accepted, unlike the empty one in the table.
    EXPECT_TRUE(p.host_allowed(nullptr));
    host_policy v6;
    v6.configure("::1", {});
    // The brackets around an IPv6 address are removed before the comparison with the configured
    // "::1".
    EXPECT_TRUE(v6.host_allowed("[::1]:8080"));
    EXPECT_FALSE(v6.host_allowed("[::2]:8080"));
}

// The last argument says whether camhost serves TLS: the origin's scheme must agree with it, and
// its host and port with the Host header. A request without an Origin passes.
TEST(HostPolicy, OriginMustBeCamhostsOwn) {
    EXPECT_TRUE(host_policy::origin_allowed(nullptr, "127.0.0.1:8080", false));
    EXPECT_TRUE(host_policy::origin_allowed("http://127.0.0.1:8080", "127.0.0.1:8080", false));
    EXPECT_TRUE(host_policy::origin_allowed("https://Cam.Example", "cam.example", true));
    EXPECT_FALSE(host_policy::origin_allowed("http://127.0.0.1:8080", "127.0.0.1:8080", true));
    EXPECT_FALSE(host_policy::origin_allowed("http://127.0.0.1:8081", "127.0.0.1:8080", false));
    // The text "null" is what browsers send for an origin they will not name, which differs from
    // having no header.
    EXPECT_FALSE(host_policy::origin_allowed("null", "127.0.0.1:8080", false));
    // With an Origin but no Host there is nothing to compare, so the answer is no.
    EXPECT_FALSE(host_policy::origin_allowed("http://127.0.0.1:8080", nullptr, false));
}

}  // namespace
