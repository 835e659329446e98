// camhost as it is exposed beyond this machine: passwords, read-only, the
// refusal to listen elsewhere without them, the names it answers to, and the
// access log. The production plugin on the simulated camera.
#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support.h"
#include "test_cases.h"

using namespace camhost_test;
using camhost_test::camhost;
using nlohmann::json;

namespace {

// With an empty authorization no Authorization header is sent at all, as from a client that has
// not logged in.
http_response get_as(int port, const std::string &path, const std::string &authorization) {
    request_options o;
    if (!authorization.empty()) o.headers = {{"Authorization", authorization}};
    return request(port, path, o);
}

// The password file is built once and shared by the suite, while each test starts a camhost of its
// own with its own log directory, so log lines and failed logins do not mix between tests.
class Passwords : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new temp_dir;
        const std::string yescrypt = hash_with_camhost(dir_->path(), "open sesame");
        ASSERT_NE(yescrypt, "");
        // crypt_r needs its state zeroed before the first use.
        crypt_data data{};
        // Count 0 takes the method's default cost, and a null pointer for the random bytes lets
        // crypt_gensalt draw the salt itself.
        const std::string sha512 = crypt_r("s3cret", crypt_gensalt("$6$", 0, nullptr, 0), &data);
        write_file(*dir_ / "users", "# camhost users\nalice:" + yescrypt + "\nbob:" + sha512 + "\n");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(host_.serving()) << host_.err(); }

    static temp_dir *dir_;
    temp_dir log_dir_;
    // The delay before a wrong password is answered, a second in the product.
    static constexpr std::chrono::milliseconds LOGIN_DELAY{250};
    // Members are built in declaration order and destroyed in reverse, so log_dir_ exists before
    // its path is used here and outlives the host. dir_ must already be set, which SetUpTestSuite
    // does before the first fixture is built. Port 0 asks the kernel for a free one; tests read it
    // from host_.port().
    camhost host_{{"--simulate", "-p", "0", "--auth-file", *dir_ / "users", "--access-log", log_dir_ / "access"},
                  {"CAMHOST_TEST_FAILED_LOGIN_DELAY_MS=" + std::to_string(LOGIN_DELAY.count())}};
};

temp_dir *Passwords::dir_ = nullptr;

// The prefix names the crypt method: $y$ is yescrypt, $6$ is SHA-512. Logging in as alice and as
// bob therefore covers both.
TEST_F(Passwords, HashIsACryptYescryptLine) {
    const std::string users = read_file(*dir_ / "users");
    EXPECT_NE(users.find("alice:$y$"), std::string::npos) << users;
    EXPECT_NE(users.find("bob:$6$"), std::string::npos) << users;
}

TEST_F(Passwords, EveryPathNeedsTheRightOnes) {
    struct attempt {
        const char *name;
        std::string authorization;
        int status;
    };
    const attempt attempts[] = {
        {"none", "", 401},
        {"wrong password", basic_credentials("alice", "open sesame!"), 401},
        {"unknown user", basic_credentials("mallory", "open sesame"), 401},
        {"not basic", "Bearer abc", 401},
        {"yescrypt", basic_credentials("alice", "open sesame"), 200},
        {"sha-512", basic_credentials("bob", "s3cret"), 200},
    };
    // Each wrong attempt costs the delay: those on two paths, the others on every path.
    for (const char *path : {"/", "/api/inputs", "/inputs/0/controls", "/inputs/0/snapshot.jpg", "/favicon.svg"})
        for (const auto &a : attempts) {
            // Skips wrong credentials outside two paths, but not the attempt without any, whose
            // authorization is empty. That leaves 3 wrong ones on 2 paths and the 3 other attempts
            // on 5, so 21 requests in place of 30.
            if (a.status == 401 && !a.authorization.empty() && std::string(path) != "/" &&
                std::string(path) != "/inputs/0/snapshot.jpg")
                continue;
            const http_response r = get_as(host_.port(), path, a.authorization);
            EXPECT_EQ(r.status, a.status) << path << " " << a.name << " " << r.error;
            if (a.status == 401) {
                // A browser asks for a password when a 401 carries this challenge; charset tells
                // it to encode the name and password as UTF-8.
                EXPECT_EQ(r.header("www-authenticate"), "Basic realm=\"camhost\", charset=\"UTF-8\"");
            }
        }
    const std::string log = read_file(log_dir_ / "access");
    EXPECT_NE(log.find(" GET /inputs/0/controls 200 "), std::string::npos) << log;
    EXPECT_NE(log.find(" alice\n"), std::string::npos) << log;
    EXPECT_NE(host_.err().find("failed login from 127.0.0.1 as mallory\n"), std::string::npos) << host_.err();
}

// What a client chooses reaches the log only escaped, the escape form itself included.
TEST_F(Passwords, ClientTextIsEscapedInTheLogAndMessages) {
    connection c("127.0.0.1", host_.port());
    // Sent over a bare connection so that the bytes arrive as written: a real escape byte in the
    // method, a literal backslash followed by x1b in the path, and a percent-encoded two-byte
    // character.
    ASSERT_TRUE(c.send_all("\x1b[31mRED /a\\x1b%C3%A9 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                           basic_credentials("alice", "open sesame") + "\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(c.read_response(std::chrono::seconds(30)).status, 0);
    EXPECT_EQ(get_as(host_.port(), "/", basic_credentials("m\x1b[0m \\x41-", "guess")).status, 401);
    const std::string log = read_file(log_dir_ / "access");
    // The escape byte becomes \x1b while a backslash becomes \x5c, so text the client itself
    // spelled \x1b shows as \x5cx1b and cannot be taken for an escaped byte. %C3%A9 is decoded
    // first, then its two bytes are escaped.
    EXPECT_NE(log.find(" 127.0.0.1 \\x1b[31mRED /a\\x5cx1b\\xc3\\xa9 "), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    // In a user name the space is escaped as well, as \x20, so the name stays a single word in the
    // message.
    EXPECT_NE(host_.err().find("failed login from 127.0.0.1 as m\\x1b[0m\\x20\\x5cx41-\n"), std::string::npos)
        << host_.err();
    EXPECT_EQ(host_.err().find('\x1b'), std::string::npos) << host_.err();
}

TEST_F(Passwords, AWrongPasswordIsAnsweredLateWhileOthersAreServed) {
    connection wrong("127.0.0.1", host_.port());
    const auto asked = std::chrono::steady_clock::now();  // before camhost can have the request
    ASSERT_TRUE(wrong.send_all(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + basic_credentials("alice", "guess") + "\r\n\r\n"));
    EXPECT_EQ(get_as(host_.port(), "/api/inputs", basic_credentials("bob", "s3cret")).status, 200);
    const http_response r = wrong.read_response(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 401) << r.error;
    // Only a lower bound is checked, so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, LOGIN_DELAY);
}

TEST_F(Passwords, TheStreamFlowsWithTheRightOnes) {
    connection c("127.0.0.1", host_.port());
    ASSERT_TRUE(c.send_all("GET /inputs/0/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                           basic_credentials("alice", "open sesame") + "\r\n\r\n"));
    part_reader reader;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends on enough parts, a closed connection or the 30 seconds, whichever comes first. One
    // receive may deliver only a piece of a frame, so the same reader is fed throughout.
    while (reader.parts.size() < 3 && !c.closed() && std::chrono::steady_clock::now() < until)
        reader.feed(c.receive(std::chrono::seconds(5)));
    ASSERT_EQ(reader.parts.size(), 3u);
    EXPECT_TRUE(decode_jpeg(reader.parts[2]).ok);
}

// Read-only refuses the command with 403 but goes on answering requests for the controls and
// inputs; /api/inputs carries the flag so that a client can tell.
TEST(ReadOnly, CommandsAreRefusedAndListsServed) {
    camhost host({"--simulate", "-p", "0", "--read-only"});
    ASSERT_TRUE(host.serving()) << host.err();
    const http_response r = post_json(host.port(), "/inputs/0/command", R"({"group":2,"value":0})");
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("read-only"), std::string::npos) << r.body;
    EXPECT_EQ(request(host.port(), "/inputs/0/controls").status, 200);
    EXPECT_EQ(json::parse(request(host.port(), "/api/inputs").body)["read_only"], true);
}

struct exposure_case {
    const char *name;
    std::vector<std::string> args;
    int code;          // -1: it serves
    const char *says;  // part of standard error
};

using testsupport::PrintTo;

class Exposure : public testing::TestWithParam<exposure_case> {};

TEST_P(Exposure, BeyondLoopbackNeedsPasswordsOrAnExplicitNoAuth) {
    temp_dir dir;
    write_file(dir / "users", "alice:" + hash_with_camhost(dir.path(), "pw") + "\n");
    std::vector<std::string> args{"--simulate", "-p", "0"};
    // USERS stands for the password file's path, which is known only at run time, since each case
    // makes its own directory.
    for (const auto &a : GetParam().args) args.push_back(a == "USERS" ? dir / "users" : a);
    camhost host(args);
    if (GetParam().code >= 0) {
        EXPECT_EQ(host.wait(), GetParam().code);
    } else {
        ASSERT_TRUE(host.serving()) << host.err();
    }
    EXPECT_NE(host.err().find(GetParam().says), std::string::npos) << host.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Exposure,
    testing::Values(
        exposure_case{
            "WildcardWithoutPasswords", {"-a", "0.0.0.0"}, 2, "refusing to listen on 0.0.0.0 without passwords"},
        exposure_case{"WildcardWithNoAuth", {"-a", "0.0.0.0", "--no-auth"}, -1, "warning: no passwords (--no-auth)"},
        exposure_case{"WildcardWithPasswordsInClear",
                      {"-a", "0.0.0.0", "--auth-file", "USERS"},
                      -1,
                      "warning: passwords travel in clear text on 0.0.0.0"},
        exposure_case{"LoopbackNeedsNothing", {"-a", "127.0.0.5"}, -1, ""},
        exposure_case{
            "UnreadablePasswordFile", {"--auth-file", "/nonexistent/users"}, 2, "cannot read the password file"},
        exposure_case{"TlsCertWithoutKey", {"--tls-cert", "USERS"}, 2, "--tls-cert and --tls-key go together"}),
    testsupport::CaseName());

TEST(HostNames, OnAWildcardAddressTheMachinesOwnNamesAndAllowedOnesAreAccepted) {
    camhost host({"--simulate", "-p", "0", "-a", "0.0.0.0", "--no-auth", "--allow-host", "camera.example"});
    ASSERT_TRUE(host.serving()) << host.err();
    char name[256] = "";
    // gethostname may leave a truncated name unterminated; the zeroed array and the length one
    // short of it keep a final null byte.
    gethostname(name, sizeof name - 1);
    const std::string port = ":" + std::to_string(host.port());
    // The allowed name matches regardless of case and with or without the port. A name that is
    // neither the machine's own nor allowed gets 421.
    const std::pair<std::string, int> cases[] = {
        {"127.0.0.1" + port, 200},      {"localhost" + port, 200}, {std::string(name) + port, 200},
        {"CAMERA.example" + port, 200}, {"camera.example", 200},   {"other.example" + port, 421},
    };
    for (const auto &[value, status] : cases) {
        request_options o;
        o.headers = {{"Host", value}};
        EXPECT_EQ(request(host.port(), "/api/inputs", o).status, status) << value;
    }
}

TEST(AccessLog, OneLinePerRequestStatePollsOnlyWhenAsked) {
    for (const bool all : {false, true}) {
        temp_dir dir;
        std::vector<std::string> args{"--simulate", "-p", "0", "--access-log", dir / "log"};
        if (all) args.push_back("--access-log-all");
        camhost host(args);
        ASSERT_TRUE(host.serving()) << host.err();
        request(host.port(), "/inputs/0/state");
        request(host.port(), "/inputs/0/controls");
        request(host.port(), "/nothing");
        // Stopping first lets camhost finish its log before it is read.
        host.stop();
        std::istringstream lines(read_file(dir / "log"));
        std::vector<std::string> seen;
        for (std::string l; std::getline(lines, l);) seen.push_back(l);
        // The request for /inputs/0/state is left out unless --access-log-all is given: two of the
        // three requests are logged without it, all three with it.
        ASSERT_EQ(seen.size(), all ? 3u : 2u) << read_file(dir / "log");
        // "camhost: access TIME CLIENT METHOD PATH STATUS BYTES SECONDS USER"
        std::istringstream first(seen[0]);
        std::string prefix, kind, when, client, method, path, user;
        int status = 0;
        long bytes = 0;
        // Stays at -1 if an earlier field fails to parse, since the stream then reads nothing
        // more, and the check for 0 or above fails.
        double seconds = -1;
        first >> prefix >> kind >> when >> client >> method >> path >> status >> bytes >> seconds >> user;
        EXPECT_EQ(kind, "access");
        EXPECT_EQ(when.size(), 24u) << when;
        EXPECT_EQ(client, "127.0.0.1");
        EXPECT_EQ(method, "GET");
        EXPECT_EQ(path, all ? "/inputs/0/state" : "/inputs/0/controls");
        EXPECT_EQ(status, 200);
        EXPECT_GT(bytes, 10);
        EXPECT_GE(seconds, 0);
        EXPECT_EQ(user, "-");
        EXPECT_NE(seen.back().find(" GET /nothing 404 "), std::string::npos);
    }
}

// Without --access-log the access lines land on standard error, where --quiet keeps the 404 but
// drops the 200 and the stop message.
TEST(AccessLog, QuietKeepsOnlyErrors) {
    camhost host({"--simulate", "-p", "0", "--quiet"});
    ASSERT_TRUE(host.serving()) << host.err();
    request(host.port(), "/inputs/0/controls");
    request(host.port(), "/nothing");
    EXPECT_EQ(host.stop(), 0);
    EXPECT_EQ(host.err().find(" /inputs/0/controls "), std::string::npos) << host.err();
    EXPECT_NE(host.err().find(" GET /nothing 404 "), std::string::npos) << host.err();
    EXPECT_EQ(host.err().find("camhost: stopped"), std::string::npos) << host.err();
}

}  // namespace
