// camhost's page in headless Chromium, on the production plugin and the
// simulated camera. One browser run records what a viewer sees; each test
// judges one behaviour of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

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

// Runs the page script against camhost started with `args` (which name "-p", "0").
// With `restartable`, the script may ask (through a FIFO) for camhost to be
// stopped and started again on the same port while the browser stays open.
browser_run browse(const std::vector<std::string> &args, const std::string &screenshot,
                   const std::vector<std::string> &env = {}, bool restartable = false) {
    browser_run b;
    unlink(screenshot.c_str());
    auto host = std::make_unique<camhost>(args);
    if (!host->serving()) {
        b.failure = "camhost did not start: " + host->err();
        return b;
    }
    temp_dir dir;
    std::vector<std::string> argv{"node", std::string(BROWSER_DIR) + "/page_test.mjs", host->url("/"), screenshot};
    int fifo = -1;
    if (restartable && mkfifo((dir / "restart").c_str(), 0600) == 0) {
        fifo = open((dir / "restart").c_str(), O_RDWR | O_CLOEXEC);  // read and write: never at its end
        argv.push_back(dir / "restart");
    }
    child node(argv, env);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    std::string said;
    // Waits for the script to end or to ask for a restart.
    while (fifo >= 0 && std::chrono::steady_clock::now() < until) {
        pollfd p[2] = {{node.pidfd(), POLLIN, 0}, {fifo, POLLIN, 0}};
        if (poll(p, 2, 1000) < 0 || p[0].revents) break;
        if (!(p[1].revents & POLLIN)) continue;
        char buf[64];
        const ssize_t n = read(fifo, buf, sizeof buf);
        if (n > 0) said.append(buf, size_t(n));
        if (said.find("restart\n") == std::string::npos) continue;
        said.clear();
        const int port = host->port();
        if (host->stop() != 0) b.failure = "camhost did not stop cleanly for the restart";
        std::this_thread::sleep_for(std::chrono::seconds(3));  // down for a while, as between a service's restarts
        std::vector<std::string> again = args;
        for (size_t i = 0; i + 1 < again.size(); ++i)
            if (again[i] == "-p") again[i + 1] = std::to_string(port);
        host = std::make_unique<camhost>(again);
    }
    const int node_code = node.reap(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
    if (fifo >= 0) close(fifo);
    const int code = host->stop();
    b.seen = json::parse(node.out(), nullptr, false);
    if (!b.failure.empty()) return b;
    if (node_code != 0 || b.seen.is_discarded())
        b.failure = "the browser run failed (run scripts/setup-camhost.sh for Chromium and the driver): " +
                    node.err() + node.out();
    else if (code != 0)
        b.failure = "camhost did not stop cleanly: " + std::to_string(code);
    return b;
}

class Page : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        state_ = new temp_dir;
        run_ = new browser_run(browse({"--simulate", "-p", "0", "--state-dir", state_->path(), "-i", "-f 30"},
                                      std::string(ARTIFACT_DIR) + "/camhost-page.png", {}, true));
    }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
        delete state_;
        state_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(run_->failure, "");
        EXPECT_EQ(seen()["errors"], json::array());
    }
    static const json &seen() { return run_->seen; }
    static browser_run *run_;
    static temp_dir *state_;  // the kept settings, across the restart
};

browser_run *Page::run_ = nullptr;
temp_dir *Page::state_ = nullptr;

TEST_F(Page, KeptSettingsComeBackAfterARestartAndTheResetButtonBringsTheDefaults) {
    const std::string kept = seen()["kept"]["text"];
    EXPECT_EQ(kept.rfind("Settings are kept across restarts: ", 0), 0u) << kept;
    EXPECT_NE(kept.find(" control"), std::string::npos) << kept;
    EXPECT_EQ(seen()["restart"]["brightness"], seen()["brightness"]["max"]);
    const json &r = seen()["reset"];
    EXPECT_EQ(r["outcome"].get<std::string>().rfind("back to defaults: ", 0), 0u) << r.dump();
    EXPECT_NE(r["outcome"].get<std::string>().find("Brightness"), std::string::npos) << r.dump();
    EXPECT_EQ(r["brightness"], 128);
    EXPECT_EQ(r["text"], "Settings are kept across restarts (none changed yet)");
}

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
    EXPECT_EQ(f["reported"],
              std::to_string(f["chosen"][0].get<int>()) + "×" + std::to_string(f["chosen"][1].get<int>()));
}

TEST_F(Page, KeepsAScreenshot) { EXPECT_GT(read_file(seen()["screenshot"]).size(), 10000u); }

TEST_F(Page, ShowsTheMeasuredStateAndItMoves) {
    const json &s = seen()["state"];
    for (const char *key : {"fps", "size", "bytes", "age", "viewers"}) {
        EXPECT_NE(s["first"][key]["text"], "") << key;
        EXPECT_NE(s["first"][key]["text"], nullptr) << key;
    }
    EXPECT_GT(std::stod(s["later"]["fps"]["value"].get<std::string>()), 0.0) << s.dump();
    EXPECT_NE(s["first"]["age"]["value"], s["later"]["age"]["value"]) << s.dump();
    EXPECT_EQ(s["later"]["viewers"]["text"], "1 viewer");
    EXPECT_NE(s["later"]["size"]["text"].get<std::string>().find(" × "), std::string::npos);
}

TEST_F(Page, ShowsControlNamesWhole) {
    bool long_name = false;
    for (const auto &l : seen()["labels"]) {
        EXPECT_FALSE(l["clipped"].get<bool>()) << l["text"];
        if (l["text"] == "White Balance Temperature") long_name = true;
    }
    EXPECT_TRUE(long_name) << seen()["labels"].dump();
}

TEST_F(Page, OffersTheRefusedJpegQualityNoMore) {
    const json &q = seen()["jpeg_quality"];
    EXPECT_EQ(q["slider_before"], 1) << q.dump();
    EXPECT_EQ(q["note"], "not supported by this camera");
    EXPECT_EQ(q["slider_after"], 0);
}

TEST_F(Page, SaysReconnectingAndComesBackAfterARestart) {
    const json &r = seen()["restart"];
    EXPECT_TRUE(r["reconnecting"].get<bool>()) << r.dump();
    EXPECT_EQ(r["text"], "reconnecting");
    EXPECT_TRUE(r["back"].get<bool>()) << r.dump();
    EXPECT_TRUE(r["moving"].get<bool>()) << r.dump();
}

TEST_F(Page, FitsAPhonesWidth) {
    const json &p = seen()["phone"];
    EXPECT_LE(p["scroll_width"].get<int>(), p["width"].get<int>()) << p.dump();
    EXPECT_GE(p["picture"][0].get<double>(), 0);
    EXPECT_LE(p["picture"][1].get<double>(), p["width"].get<double>());
    EXPECT_LE(p["controls"][1].get<double>(), p["width"].get<double>());
    EXPECT_GT(read_file(p["screenshot"]).size(), 10000u);
}

// The same page over HTTPS with a self-signed certificate made here, behind a password.
TEST(PageOverHttps, ShowsTheLivePictureAndSteersTheCamera) {
    temp_dir dir;
    ASSERT_EQ(make_certificate(dir.path()), "");
    const std::string hash = hash_with_camhost(dir.path(), "page pass");
    ASSERT_NE(hash, "");
    write_file(dir / "users", "dave:" + hash + "\n");
    const browser_run b = browse({"--simulate", "-p", "0", "-i", "-f 30", "--tls-cert", dir / "cert.pem", "--tls-key",
                                  dir / "key.pem", "--auth-file", dir / "users"},
                                 std::string(ARTIFACT_DIR) + "/camhost-page-https.png",
                                 {"CAMHOST_PAGE_USER=dave", "CAMHOST_PAGE_PASSWORD=page pass"});
    ASSERT_EQ(b.failure, "");
    EXPECT_EQ(b.seen["errors"], json::array());
    EXPECT_GT(b.seen["picture"]["first"]["stddev"].get<double>(), 5.0);
    EXPECT_NE(b.seen["picture"]["first"]["print"], b.seen["picture"]["later"]["print"]);
    EXPECT_GT(b.seen["brightness"]["bright"]["mean"].get<double>(),
              b.seen["brightness"]["dark"]["mean"].get<double>() + 20.0);
}

}  // namespace
