// camhost's stream read by ffmpeg and ffprobe, over HTTP and over HTTPS with a
// self-signed certificate made here; the production plugin on the simulated camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support.h"
#include "test_cases.h"

using namespace camhost_test;
using camhost_test::camhost;
using nlohmann::json;

namespace {

int decoded_frames(const std::string &framecrc) {
    int frames = 0;
    std::istringstream in(framecrc);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#') ++frames;
    return frames;
}

outcome ffmpeg_frames(const std::string &url, int frames) {
    return run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect", "explode", "-xerror", "-i", url,
                "-frames:v", std::to_string(frames), "-f", "framecrc", "-"});
}

TEST(Stream, FfmpegDecodesFiftyFrames) {
    camhost host({"--simulate", "-p", "0", "-i", "-f 30"});
    ASSERT_TRUE(host.serving()) << host.err();
    const outcome o = ffmpeg_frames(host.url("/inputs/0/stream.mjpg"), 50);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(decoded_frames(o.out), 50) << o.out;
}

TEST(Stream, FfprobeSeesTheNewSizeAfterAFrameSizeCommand) {
    camhost host({"--simulate", "-p", "0", "-i", "-f 30"});
    ASSERT_TRUE(host.serving()) << host.err();
    // The plugin takes commands once its capture thread runs: after a first frame.
    ASSERT_TRUE(testsupport::eventually([&] { return request(host.port(), "/inputs/0/snapshot.jpg").status == 200; },
                                        std::chrono::seconds(60)))
        << host.err();
    const json formats = json::parse(request(host.port(), "/inputs/0/formats").body);
    json target;
    for (const auto &s : formats["formats"][formats["current"]["format"].get<int>()]["sizes"])
        if (s["width"] != formats["current"]["width"]) target = s;
    ASSERT_FALSE(target.is_null());
    const http_response r =
        post_json(host.port(), "/inputs/0/command", json({{"group", 2}, {"value", target["index"]}}).dump());
    ASSERT_EQ(json::parse(r.body)["result"], 0) << r.body;
    const std::string wanted = std::to_string(target["width"].get<int>()) + "," +
                               std::to_string(target["height"].get<int>());

    const outcome o = run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=width,height",
                           "-of", "csv=p=0", "-read_intervals", "%+#20", host.url("/inputs/0/stream.mjpg")});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::istringstream in(o.out);
    std::vector<std::string> sizes;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) sizes.push_back(l);
    ASSERT_GE(sizes.size(), 10u);
    // A frame taken before the switch may lead; the rest have the new size.
    for (size_t i = 2; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], wanted) << i;
}

// An HDMI source that changes its timings while ffprobe reads the stream: the same stream's
// parts change size, and ffprobe decodes them at the new size.
TEST(Stream, FfprobeSeesTheNewSizeInTheSameStreamWhenAnHdmiSourceChanges) {
    camhost host({"--simulate", "-p", "0", "-i", "-f 30"}, {"SIMCAM_HDMI=320x240"});
    ASSERT_TRUE(host.serving()) << host.err();
    uint32_t timings = 0;
    const json controls = json::parse(request(host.port(), "/inputs/0/controls").body, nullptr, false);
    for (const auto &c : controls.value("controls", json::array()))
        if (c["name"] == "DV Timings") timings = c["id"];
    ASSERT_NE(timings, 0u) << controls.dump();

    // Line-buffered, so that each frame's size can be read while ffprobe runs.
    child probe({"stdbuf", "-oL", "ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                 "frame=width,height", "-of", "csv=p=0", host.url("/inputs/0/stream.mjpg")});
    const auto sizes = [&] {
        std::vector<std::string> out;
        std::istringstream in(probe.out());
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(l);
        return out;
    };
    const auto seen = [&](const std::string &size) {
        const auto all = sizes();
        return std::count(all.begin(), all.end(), size);
    };
    ASSERT_TRUE(testsupport::eventually([&] { return seen("320,240") >= 3; }, std::chrono::seconds(60)))
        << probe.err();
    const http_response r = post_json(host.port(), "/inputs/0/command",
                                      json({{"control", timings}, {"group", 1}, {"value", 2}}).dump());  // 640x480
    ASSERT_EQ(json::parse(r.body)["result"], 0) << r.body;
    ASSERT_TRUE(testsupport::eventually([&] { return seen("640,480") >= 3; }, std::chrono::seconds(60)))
        << probe.err() << probe.out();
    const auto all = sizes();
    const auto first_new = std::find(all.begin(), all.end(), "640,480");
    EXPECT_TRUE(std::all_of(all.begin(), first_new, [](const std::string &l) { return l == "320,240"; }));
    EXPECT_TRUE(std::all_of(first_new, all.end(), [](const std::string &l) { return l == "640,480"; }));
    EXPECT_EQ(probe.err(), "");
}

class Https : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new temp_dir;
        ASSERT_EQ(make_certificate(dir_->path()), "");
        const std::string hash = hash_with_camhost(dir_->path(), "tls pass");
        ASSERT_NE(hash, "");
        write_file(*dir_ / "users", "carol:" + hash + "\n");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static temp_dir *dir_;
};

temp_dir *Https::dir_ = nullptr;

TEST_F(Https, FfmpegDecodesTheStreamAndCurlNeedsThePassword) {
    camhost host({"--simulate", "-p", "0", "-i", "-f 30", "--tls-cert", *dir_ / "cert.pem", "--tls-key",
                  *dir_ / "key.pem", "--auth-file", *dir_ / "users"});
    ASSERT_TRUE(host.serving()) << host.err();
    ASSERT_EQ(host.url().rfind("https://", 0), 0u) << host.out();
    const std::string url = "https://carol:tls%20pass@127.0.0.1:" + std::to_string(host.port()) +
                            "/inputs/0/stream.mjpg";
    const outcome o = ffmpeg_frames(url, 30);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(decoded_frames(o.out), 30);

    const std::string snapshot = host.url("/inputs/0/snapshot.jpg");
    const std::string ca = *dir_ / "cert.pem";
    const outcome without = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", ca, snapshot});
    EXPECT_EQ(without.out, "401");
    const outcome with = run(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", ca, "-u", "carol:tls pass", snapshot});
    EXPECT_EQ(with.out, "200") << with.err;
    // Plain HTTP on the TLS port gets no answer a client could take for one.
    const http_response plain = request(host.port(), "/api/inputs", {});
    EXPECT_EQ(plain.status, 0);
}

}  // namespace
