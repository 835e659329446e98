// camhost running the production plugin on the simulated camera, reached with
// real clients: ffmpeg and ffprobe for the stream, an HTTP client for the rest.
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/videodev2.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support.h"

using namespace camhost_test;
using nlohmann::json;

namespace {

class SimulatedCamera : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host_.serving()) << host_.out() << host_.err();
        client_.set_read_timeout(30, 0);
    }
    void TearDown() override { EXPECT_EQ(host_.stop(), 0) << host_.err(); }

    json get_json(const std::string &path) {
        auto r = client_.Get(path.c_str());
        if (!r || r->status != 200) {
            ADD_FAILURE() << path << ": " << (r ? r->body : "no answer");
            return json::object();
        }
        return json::parse(r->body);
    }
    json command(const json &body) {
        auto r = client_.Post("/inputs/0/command", body.dump(), "application/json");
        if (!r || r->status != 200) {
            ADD_FAILURE() << body.dump() << ": " << (r ? r->body : "no answer");
            return json::object();
        }
        return json::parse(r->body);
    }
    json control(const std::string &name) {
        const json list = get_json("/inputs/0/controls");
        for (const auto &c : list["controls"])
            if (c["name"] == name) return c;
        ADD_FAILURE() << "no control " << name;
        return json::object();
    }

    Camhost host_{{"--simulate", "-p", "0", "-i", "-f 30"}};
    httplib::Client client_{"127.0.0.1", host_.port()};
};

TEST_F(SimulatedCamera, FfmpegDecodesFiftyFramesOfTheStream) {
    const Outcome o = run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect", "explode", "-xerror",
                           "-i", host_.url("/inputs/0/stream.mjpg"), "-frames:v", "50", "-f", "framecrc", "-"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    int frames = 0;
    std::istringstream in(o.out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#') ++frames;
    EXPECT_EQ(frames, 50) << o.out;
}

TEST_F(SimulatedCamera, SnapshotIsAWholeJpegOfTheCurrentSize) {
    auto r = client_.Get("/inputs/0/snapshot.jpg");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
    const Decoded d = decode_jpeg(r->body);
    ASSERT_TRUE(d.ok) << d.error;
    const json cur = get_json("/inputs/0/formats")["current"];
    EXPECT_EQ(cur["pixelformat"], "MJPG");
    EXPECT_EQ(d.width, cur["width"].get<unsigned>());
    EXPECT_EQ(d.height, cur["height"].get<unsigned>());
}

TEST_F(SimulatedCamera, ControlWriteIsReportedAndOutOfRangeIsRefused) {
    const json before = control("Brightness");
    ASSERT_EQ(before["group"], 1);
    ASSERT_EQ(before["id"], V4L2_CID_BRIGHTNESS);
    const int lo = before["minimum"], hi = before["maximum"], step = before["step"];
    const int wanted = before["value"] == lo ? lo + step : lo;

    json r = command({{"control", V4L2_CID_BRIGHTNESS}, {"group", 1}, {"value", wanted}});
    EXPECT_EQ(r["result"], 0);
    EXPECT_EQ(r["state"]["value"], wanted);
    EXPECT_EQ(control("Brightness")["value"], wanted);

    r = command({{"control", V4L2_CID_BRIGHTNESS}, {"group", 1}, {"value", hi + 1}});
    EXPECT_EQ(r["result"], -1);
    EXPECT_EQ(control("Brightness")["value"], wanted);
}

TEST_F(SimulatedCamera, FrameSizeCommandChangesTheFramesThatFollow) {
    const json formats = get_json("/inputs/0/formats");
    const json cur = formats["current"];
    const json sizes = formats["formats"][cur["format"].get<int>()]["sizes"];
    json target;
    for (const auto &s : sizes)
        if (s["width"] != cur["width"]) target = s;
    ASSERT_FALSE(target.is_null()) << formats.dump();
    const unsigned w = target["width"], h = target["height"];

    const json r = command({{"group", 2}, {"value", target["index"]}});
    ASSERT_EQ(r["result"], 0) << r.dump();
    EXPECT_EQ(r["state"]["width"], w);
    EXPECT_EQ(get_json("/inputs/0/formats")["current"]["resolution"], target["index"]);

    // Frames taken before the switch may still be the latest for a moment.
    Decoded d;
    for (int i = 0; i < 400; ++i) {
        auto s = client_.Get("/inputs/0/snapshot.jpg");
        ASSERT_TRUE(s);
        d = decode_jpeg(s->body);
        ASSERT_TRUE(d.ok) << d.error;
        if (d.width == w) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);

    const Outcome o = run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=width,height",
                           "-of", "csv=p=0", "-read_intervals", "%+#10", host_.url("/inputs/0/stream.mjpg")});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::istringstream in(o.out);
    int frames = 0;
    for (std::string l; std::getline(in, l);) {
        if (l.empty()) continue;
        EXPECT_EQ(l, std::to_string(w) + "," + std::to_string(h));
        ++frames;
    }
    EXPECT_GE(frames, 10);
}

struct BadRequest {
    const char *name;
    const char *path;
    std::string body;  // empty: a GET
    int status;
    const char *says;
};

class BadRequests : public SimulatedCamera, public testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequests, AreRefusedWithAMessageAndChangeNothing) {
    const json controls = get_json("/inputs/0/controls");
    const json formats = get_json("/inputs/0/formats");
    const BadRequest &b = GetParam();
    auto r = b.body.empty() ? client_.Get(b.path) : client_.Post(b.path, b.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, b.status);
    const json answer = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r->body;
    EXPECT_NE(answer.value("error", "").find(b.says), std::string::npos) << r->body;
    EXPECT_EQ(get_json("/inputs/0/controls"), controls);
    EXPECT_EQ(get_json("/inputs/0/formats"), formats);
}

void PrintTo(const BadRequest &b, std::ostream *os) { *os << b.name; }

const std::string brightness = std::to_string(V4L2_CID_BRIGHTNESS);

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequests,
    testing::Values(
        BadRequest{"UnknownInputControls", "/inputs/1/controls", "", 404, "no input '1'"},
        BadRequest{"UnknownInputStream", "/inputs/x/stream.mjpg", "", 404, "no input 'x'"},
        BadRequest{"UnknownInputCommand", "/inputs/10/command", R"({"group":2,"value":0})", 404, "no input '10'"},
        BadRequest{"UnknownPage", "/nothing", "", 404, "no such page"},
        BadRequest{"MalformedJson", "/inputs/0/command", "{\"group\": 1, ", 400, "JSON object"},
        BadRequest{"NotAnObject", "/inputs/0/command", "[1, 1, 5]", 400, "JSON object"},
        BadRequest{"StringValue", "/inputs/0/command", R"({"control":)" + brightness + R"(,"group":1,"value":"5"})",
                   400, "'value' must be an integer"},
        BadRequest{"FractionalValue", "/inputs/0/command",
                   R"({"control":)" + brightness + R"(,"group":1,"value":1.5})", 400, "'value' must be an integer"},
        BadRequest{"BooleanValue", "/inputs/0/command", R"({"control":)" + brightness + R"(,"group":1,"value":true})",
                   400, "'value' must be an integer"},
        BadRequest{"ValueBeyond32Bits", "/inputs/0/command",
                   R"({"control":)" + brightness + R"(,"group":1,"value":4294967296})", 400, "'value' must lie"},
        BadRequest{"NegativeControl", "/inputs/0/command", R"({"control":-1,"group":1,"value":0})", 400,
                   "'control' must lie"},
        BadRequest{"MissingGroup", "/inputs/0/command", R"({"control":)" + brightness + R"(,"value":1})", 400,
                   "'group' is missing"},
        BadRequest{"MissingValue", "/inputs/0/command", R"({"control":)" + brightness + R"(,"group":1})", 400,
                   "'value' is missing"},
        BadRequest{"UnknownField", "/inputs/0/command", R"({"group":2,"value":0,"vaule":1})", 400,
                   "unknown field 'vaule'"},
        BadRequest{"OversizedBody", "/inputs/0/command",
                   R"({"group":2,"value":0,"pad":")" + std::string(5000, 'x') + "\"}", 413, "too large"}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
