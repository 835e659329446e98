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

class Page : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string screenshot = std::string(ARTIFACT_DIR) + "/camhost-page.png";
        unlink(screenshot.c_str());
        Camhost host({"--simulate", "-p", "0", "-i", "-f 30"});
        if (!host.serving()) {
            failure_ = new std::string("camhost did not start: " + host.err());
            return;
        }
        const Outcome o = run({"node", std::string(BROWSER_DIR) + "/page_test.mjs", host.url("/"), screenshot},
                              std::chrono::seconds(180));
        const int code = host.stop();
        seen_ = new json(json::parse(o.out, nullptr, false));
        if (o.exit_code != 0 || seen_->is_discarded())
            failure_ = new std::string("the browser run failed (run scripts/setup-camhost.sh for Chromium and the "
                                       "driver): " + o.err + o.out);
        else if (code != 0)
            failure_ = new std::string("camhost did not stop cleanly: " + std::to_string(code));
    }
    static void TearDownTestSuite() {
        delete seen_;
        delete failure_;
        seen_ = nullptr;
        failure_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(failure_, nullptr) << *failure_;
        EXPECT_EQ((*seen_)["errors"], json::array());
    }
    static const json &seen() { return *seen_; }

    static json *seen_;
    static std::string *failure_;
};

json *Page::seen_ = nullptr;
std::string *Page::failure_ = nullptr;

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

}  // namespace
