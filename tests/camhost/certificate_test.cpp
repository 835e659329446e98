// The dates of camhost's TLS certificate: expired, not yet valid and soon
// expiring certificates (made with certtool) are said in the log and in
// /api/inputs, and refuse start-up only with --require-valid-cert.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "support.h"
#include "test_cases.h"

using namespace camhost_test;
using camhost_test::camhost;
using nlohmann::json;

namespace {

constexpr std::time_t DAY = 86400;

// `t` in UTC as certtool's template takes it; its first ten characters are the day.
std::string utc_text(std::time_t t) {
    // The day is taken in UTC, not local time, since the test compares it with the day the server
    // reports in not_after.
    tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

// DIR/cert.pem valid from `from` to `until`, and DIR/key.pem; an error text or "".
std::string make_dated_certificate(const std::string &dir, std::time_t from, std::time_t until) {
    // The template must be on disk before the second certtool run reads it. The names cover
    // localhost and 127.0.0.1.
    write_file(dir + "/template",
               "cn = \"localhost\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\n"
               "activation_date = \"" +
                   utc_text(from) + "\"\nexpiration_date = \"" + utc_text(until) +
                   "\"\ntls_www_server\nsigning_key\nencryption_key\n");
    // The key comes first because the self-signed certificate is made from it with --load-privkey.
    const outcome key = run({"certtool", "--generate-privkey", "--key-type", "ecdsa", "--outfile", dir + "/key.pem"});
    if (key.exit_code != 0) return "certtool failed (scripts/setup-camhost.sh installs it): " + key.err;
    const outcome cert = run({"certtool", "--generate-self-signed", "--load-privkey", dir + "/key.pem", "--template",
                              dir + "/template", "--outfile", dir + "/cert.pem"});
    return cert.exit_code == 0 ? "" : "certtool failed: " + cert.err;
}

struct dates_case {
    const char *name;
    // Offsets in seconds, added to the clock when the test runs, so the table doesn't age: -3 *
    // DAY as `until` means a certificate that ran out three days ago.
    std::time_t from, until;  // from now
    const char *state;
    const char *says;          // part of the warning, "" for none
    int status_when_required;  // 0: served
};

using testsupport::PrintTo;

class CertificateDates : public testing::TestWithParam<dates_case> {};

TEST_P(CertificateDates, AreSaidAndRefuseStartUpOnlyWhenAValidOneIsRequired) {
    const dates_case &c = GetParam();
    temp_dir dir;
    // Read once, so that the certificate and the expected day come from the same instant even if
    // midnight passes during the test.
    const std::time_t now = std::time(nullptr);
    ASSERT_EQ(make_dated_certificate(dir.path(), now + c.from, now + c.until), "");
    const std::vector<std::string> tls{"--simulate", "-p",           "0", "--tls-cert", dir / "cert.pem",
                                       "--tls-key",  dir / "key.pem"};
    {
        // The block ends this server's life before the strict one starts with the same files.
        camhost host(tls);
        ASSERT_TRUE(host.serving()) << host.err();
        // -k is needed because curl would otherwise reject a self-signed certificate, whatever its
        // dates.
        const outcome o = run({"curl", "-sk", host.url("/api/inputs")}, std::chrono::seconds(60));
        ASSERT_EQ(o.exit_code, 0) << o.err;
        const json cert = json::parse(o.out)["certificate"];
        EXPECT_EQ(cert["state"], c.state) << cert.dump();
        // Ten characters are the day alone, so the way the server writes the time of day doesn't
        // matter here.
        EXPECT_EQ(cert["not_after"].get<std::string>().substr(0, 10), utc_text(now + c.until).substr(0, 10))
            << cert.dump();
        const std::string err = host.err();
        if (*c.says) {
            EXPECT_NE(cert["warning"].get<std::string>().find(c.says), std::string::npos) << cert.dump();
            // `/` binds tighter than `+`, so the path is joined first and then put into the
            // message.
            EXPECT_NE(err.find("camhost: warning: the TLS certificate " + dir / "cert.pem" + " " + c.says),
                      std::string::npos)
                << err;
        } else {
            // Without a warning the field must be JSON null, not an empty string, and the log must
            // not mention a certificate at all.
            EXPECT_TRUE(cert["warning"].is_null()) << cert.dump();
            EXPECT_EQ(err.find("certificate"), std::string::npos) << err;
        }
    }
    // A copy of the same options, so the two runs differ in this one flag.
    std::vector<std::string> required = tls;
    required.push_back("--require-valid-cert");
    camhost strict(required);
    if (c.status_when_required != 0) {
        // Expired: 2, not restarted; not valid yet (a clock behind at boot): 1, restarted.
        EXPECT_EQ(strict.wait(), c.status_when_required);
        EXPECT_NE(strict.err().find(c.says), std::string::npos) << strict.err();
        EXPECT_NE(strict.err().find("(--require-valid-cert refuses it)"), std::string::npos) << strict.err();
    } else {
        // A certificate that expires soon is still valid, so the flag lets it through like the
        // long-lived one.
        EXPECT_TRUE(strict.serving()) << strict.err();
    }
}

// Ten days left counts as "expiring" and 400 as "valid". The extra 3600 seconds keep the remaining
// time above ten whole days while the test runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateDates,
    testing::Values(dates_case{"Expired", -400 * DAY, -3 * DAY, "expired", "expired on ", 2},
                    dates_case{"NotYetValid", 20 * DAY, 400 * DAY, "not_yet_valid", "is not valid before ", 1},
                    dates_case{"ExpiresWithinThirtyDays", -DAY, 10 * DAY + 3600, "expiring", "expires on ", 0},
                    dates_case{"Valid", -DAY, 400 * DAY, "valid", "", 0}),
    testsupport::CaseName());

}  // namespace
