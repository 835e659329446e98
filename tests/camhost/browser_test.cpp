// camhost's page in headless Chromium, on the production plugin and the
// simulated camera. One browser run records what a viewer sees; each test
// judges one behaviour of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support.h"

using namespace camhost_test;
using nlohmann::json;

namespace {

using camhost_test::camhost;

// One browser run of the page: what the viewer saw, or why there is nothing.
struct browser_run {
    json seen;
    std::string failure;
};

browser_run browse(const std::vector<std::string> &camhost_args, const std::string &screenshot,
                   const std::vector<std::string> &env = {}) {
    browser_run b;
    unlink(screenshot.c_str());
    camhost host(camhost_args);
    if (!host.serving()) {
        b.failure = "camhost did not start: " + host.err();
        return b;
    }
    const outcome o = run({"node", std::string(BROWSER_DIR) + "/page_test.mjs", host.url("/"), screenshot},
                          std::chrono::seconds(180), env);
    const int code = host.stop();
    b.seen = json::parse(o.out, nullptr, false);
    if (o.exit_code != 0 || b.seen.is_discarded())
        b.failure = "the browser run failed (run scripts/setup-camhost.sh for Chromium and the driver): " + o.err + o.out;
    else if (code != 0)
        b.failure = "camhost did not stop cleanly: " + std::to_string(code);
    return b;
}

class Page : public testing::Test {
protected:
    static void SetUpTestSuite() {
        run_ = new browser_run(browse({"--simulate", "-p", "0", "-i", "-f 30"}, std::string(ARTIFACT_DIR) + "/camhost-page.png"));
    }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(run_->failure, "");
        EXPECT_EQ(seen()["errors"], json::array());
    }
    static const json &seen() { return run_->seen; }
    static browser_run *run_;
};

browser_run *Page::run_ = nullptr;

TEST_F(Page, LivePictureIsNotBlankAndMoves) {
    const json &p = seen()["picture"];
    EXPECT_GT(p["first"]["width"].get<int>(), 0);
    EXPECT_GT(p["first"]["stddev"].get<double>(), 5.0) << p.dump();
    EXPECT_NE(p["first"]["print"], p["later"]["print"]);
}

TEST_F(Page, BrightnessSliderChangesTheReportedValueAndThePicture) {
    const json &b = seen()["brightness"];
    EXPECT_EQ(b["dark"]["reported"], std::to_string(b["min"].get<int>()));
    EXPECT_EQ(b["bright"]["reported"], std::to_string(b["max"].get<int>()));
    EXPECT_GT(b["bright"]["mean"].get<double>(), b["dark"]["mean"].get<double>() + 20.0) << b.dump();
}

TEST_F(Page, FrameSizeSelectChangesTheNaturalSize) {
    const json &f = seen()["frame_size"];
    EXPECT_NE(f["before"], f["chosen"]);
    EXPECT_EQ(f["after"], f["chosen"]) << f.dump();
    EXPECT_EQ(f["reported"], std::to_string(f["chosen"][0].get<int>()) + "×" + std::to_string(f["chosen"][1].get<int>()));
}

TEST_F(Page, KeepsAScreenshot) {
    EXPECT_GT(read_file(seen()["screenshot"]).size(), 10000u);
}

// The same page over HTTPS with a self-signed certificate made here, behind a password.
TEST(PageOverHttps, ShowsTheLivePictureAndSteersTheCamera) {
    temp_dir dir;
    const outcome cert = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                              "/CN=localhost", "-keyout", dir / "key.pem", "-out", dir / "cert.pem"});
    ASSERT_EQ(cert.exit_code, 0) << cert.err;
    write_file(dir / "pw", "page pass\n");
    const outcome hash = run({CAMHOST_BIN, "--hash-password"}, std::chrono::seconds(30), {}, dir / "pw");
    ASSERT_EQ(hash.exit_code, 0) << hash.err;
    write_file(dir / "users", "dave:" + hash.out);
    const browser_run b = browse({"--simulate", "-p", "0", "-i", "-f 30", "--tls-cert", dir / "cert.pem", "--tls-key",
                                  dir / "key.pem", "--auth-file", dir / "users"},
                                 std::string(ARTIFACT_DIR) + "/camhost-page-https.png",
                                 {"CAMHOST_PAGE_USER=dave", "CAMHOST_PAGE_PASSWORD=page pass"});
    ASSERT_EQ(b.failure, "");
    EXPECT_EQ(b.seen["errors"], json::array());
    EXPECT_GT(b.seen["picture"]["first"]["stddev"].get<double>(), 5.0);
    EXPECT_NE(b.seen["picture"]["first"]["print"], b.seen["picture"]["later"]["print"]);
    EXPECT_GT(b.seen["brightness"]["bright"]["mean"].get<double>(), b.seen["brightness"]["dark"]["mean"].get<double>() + 20.0);
}

}  // namespace
