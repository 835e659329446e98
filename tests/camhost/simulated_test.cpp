// camhost running the production plugin on the simulated camera, reached over
// real sockets on loopback addresses: the answers, and what hostile or broken
// clients can no longer do to it.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <thread>

#include "support.h"
#include "test_cases.h"

using namespace camhost_test;
using camhost_test::camhost;
using nlohmann::json;

namespace {

const std::string BRIGHTNESS = std::to_string(V4L2_CID_BRIGHTNESS);

json control(int port, const std::string &name) {
    const json list = get_json(port, "/inputs/0/controls");
    for (const auto &c : list["controls"])
        if (c["name"] == name) return c;
    ADD_FAILURE() << "no control " << name;
    return json::object();
}

class SimulatedCamera : public testing::Test {
  protected:
    // The plugin takes commands once its capture thread runs, which on a slow machine is a
    // while after camhost says it serves: the cases begin once the input streams.
    void SetUp() override {
        ASSERT_TRUE(host_.serving()) << host_.out() << host_.err();
        json s;
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                const http_response r = request(port(), "/inputs/0/state");
                s = json::parse(r.body, nullptr, false);
                return r.status == 200 && s.is_object() && s.value("state", "") == "streaming";
            },
            std::chrono::seconds(60)))
            << s.dump() << host_.err();
    }
    void TearDown() override { EXPECT_EQ(host_.stop(), 0) << host_.err(); }
    int port() const { return host_.port(); }
    json command(const json &body) {
        const http_response r = post_json(port(), "/inputs/0/command", body.dump());
        if (r.status != 200) {
            ADD_FAILURE() << body.dump() << ": " << r.status << " " << r.error << r.body;
            return json::object();
        }
        return json::parse(r.body);
    }

    camhost host_{{"--simulate", "-p", "0", "-i", "-f 30"}};
};

TEST_F(SimulatedCamera, SnapshotIsAWholeJpegOfTheCurrentSize) {
    const http_response r = request(port(), "/inputs/0/snapshot.jpg");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    const decoded d = decode_jpeg(r.body);
    ASSERT_TRUE(d.ok) << d.error;
    const json cur = get_json(port(), "/inputs/0/formats")["current"];
    EXPECT_EQ(cur["pixelformat"], "MJPG");
    EXPECT_EQ(d.width, cur["width"].get<unsigned>());
    EXPECT_EQ(d.height, cur["height"].get<unsigned>());
}

TEST_F(SimulatedCamera, ControlWriteIsReportedAndOutOfRangeIsRefused) {
    const json before = control(port(), "Brightness");
    ASSERT_EQ(before["group"], 1);
    ASSERT_EQ(before["id"], V4L2_CID_BRIGHTNESS);
    const int lo = before["minimum"], hi = before["maximum"], step = before["step"];
    const int wanted = before["value"] == lo ? lo + step : lo;

    json r = command({{"control", V4L2_CID_BRIGHTNESS}, {"group", 1}, {"value", wanted}});
    EXPECT_EQ(r["result"], 0);
    EXPECT_EQ(r["state"]["value"], wanted);
    EXPECT_EQ(control(port(), "Brightness")["value"], wanted);

    // camhost checks the range itself and says why it sent nothing, in the answer and its log.
    r = command({{"control", V4L2_CID_BRIGHTNESS}, {"group", 1}, {"value", hi + 1}});
    EXPECT_EQ(r["result"], -1);
    EXPECT_EQ(r["error"], "out of range (" + std::to_string(hi) + " at most), not sent");
    EXPECT_TRUE(host_.await_err("camhost: input 0 (/dev/video0): Brightness = " + std::to_string(hi + 1) +
                                " refused: out of range (" + std::to_string(hi) + " at most), not sent\n"))
        << host_.err();
    r = command({{"control", V4L2_CID_BRIGHTNESS}, {"group", 1}, {"value", lo - 1}});
    EXPECT_EQ(r["error"], "out of range (" + std::to_string(lo) + " at least), not sent");
    EXPECT_EQ(control(port(), "Brightness")["value"], wanted);
}

// The device's JPEG quality: a value camhost does not send leaves it offered; the webcam's
// own refusal (the UVC driver has no such request) marks it as not supported.
TEST_F(SimulatedCamera, JpegQualityOutOfRangeIsNotSentAndTheDevicesRefusalIsMarked) {
    json r = command({{"group", 3}, {"value", 101}});
    EXPECT_EQ(r["result"], -1);
    EXPECT_EQ(r["error"], "out of range (100 at most), not sent");
    EXPECT_EQ(get_json(port(), "/inputs/0/controls")["jpeg_quality_refused"], false);
    r = command({{"group", 3}, {"value", 50}});
    EXPECT_EQ(r["result"], -1);
    EXPECT_EQ(r["error"], "ENOTTY: Inappropriate ioctl for device");
    EXPECT_EQ(get_json(port(), "/inputs/0/controls")["jpeg_quality_refused"], true);
}

// The controls list follows the camera: switching automatic white balance off makes the
// temperature active, switching it on makes it inactive again, and a write to it then is
// refused with the driver's reason, in the answer and in camhost's log.
TEST_F(SimulatedCamera, AnAutomaticModeSwitchedOffMakesItsPartnerActive) {
    const std::string partner = "White Balance Temperature";
    const json mode = control(port(), "White Balance, Automatic");
    ASSERT_EQ(mode["value"], 1);
    ASSERT_EQ(control(port(), partner)["inactive"], true);

    ASSERT_EQ(command({{"control", mode["id"]}, {"group", 1}, {"value", 0}})["result"], 0);
    EXPECT_EQ(control(port(), partner)["inactive"], false);
    const json temperature = control(port(), partner);
    EXPECT_EQ(command({{"control", temperature["id"]}, {"group", 1}, {"value", 5000}})["result"], 0);

    ASSERT_EQ(command({{"control", mode["id"]}, {"group", 1}, {"value", 1}})["result"], 0);
    EXPECT_EQ(control(port(), partner)["inactive"], true);
    const json r = command({{"control", temperature["id"]}, {"group", 1}, {"value", 4500}});
    EXPECT_EQ(r["result"], -1);
    EXPECT_EQ(r["error"], "EACCES: Permission denied");
    EXPECT_TRUE(
        host_.await_err("camhost: input 0 (/dev/video0): White Balance Temperature = 4500 refused: EACCES: "
                        "Permission denied\n"))
        << host_.err();
    EXPECT_EQ(control(port(), partner)["value"], 5000);
}

TEST_F(SimulatedCamera, FrameSizeCommandChangesTheFramesThatFollow) {
    const json formats = get_json(port(), "/inputs/0/formats");
    const json cur = formats["current"];
    // The smallest other size: the simulated camera renders each new frame, which at the
    // largest size takes an emulator on a loaded core seconds a frame.
    json target;
    for (const auto &s : formats["formats"][cur["format"].get<int>()]["sizes"])
        if (s["width"] != cur["width"] &&
            (target.is_null() || s["width"].get<int>() * s["height"].get<int>() <
                                     target["width"].get<int>() * target["height"].get<int>()))
            target = s;
    ASSERT_FALSE(target.is_null()) << formats.dump();
    const unsigned w = target["width"], h = target["height"];

    const json r = command({{"group", 2}, {"value", target["index"]}});
    ASSERT_EQ(r["result"], 0) << r.dump();
    EXPECT_EQ(r["state"]["width"], w);
    EXPECT_EQ(get_json(port(), "/inputs/0/formats")["current"]["resolution"], target["index"]);

    // Frames taken before the switch may still be in flight: the stream turns to the new size and stays.
    stream_viewer viewer(port());
    ASSERT_GE(viewer.read_parts(40, std::chrono::seconds(60)), 40u);
    size_t first_new = 0;
    while (first_new < 40 && decode_jpeg(viewer.reader.parts[first_new]).width != w) ++first_new;
    ASSERT_LT(first_new, 5u);
    for (size_t i = first_new; i < 40; ++i) {
        const decoded d = decode_jpeg(viewer.reader.parts[i]);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
    }
}

struct bad_request {
    const char *name;
    const char *path;
    std::string body;  // empty: a GET
    int status;
    const char *says;
    const char *content_type = "application/json";
};

class BadRequests : public SimulatedCamera, public testing::WithParamInterface<bad_request> {};

TEST_P(BadRequests, AreRefusedWithAMessageAndChangeNothing) {
    const json controls = get_json(port(), "/inputs/0/controls");
    const json formats = get_json(port(), "/inputs/0/formats");
    const bad_request &b = GetParam();
    request_options o;
    if (!b.body.empty()) {
        o.method = "POST";
        o.body = b.body;
        o.headers = {{"Content-Type", b.content_type}};
    }
    const http_response r = request(port(), b.path, o);
    ASSERT_EQ(r.status, b.status) << r.error << r.body;
    const json answer = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.body;
    EXPECT_NE(answer.value("error", "").find(b.says), std::string::npos) << r.body;
    EXPECT_EQ(get_json(port(), "/inputs/0/controls"), controls);
    EXPECT_EQ(get_json(port(), "/inputs/0/formats"), formats);
}

using testsupport::PrintTo;

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequests,
    testing::Values(
        bad_request{"UnknownInputControls", "/inputs/1/controls", "", 404, "no input '1'"},
        bad_request{"UnknownInputStream", "/inputs/x/stream.mjpg", "", 404, "no input 'x'"},
        bad_request{"UnknownInputCommand", "/inputs/10/command", R"({"group":2,"value":0})", 404, "no input '10'"},
        bad_request{"UnknownPage", "/nothing", "", 404, "no such page"},
        bad_request{"GetOnTheCommandAddress", "/inputs/0/command", "", 405, "answers POST only"},
        bad_request{"MalformedJson", "/inputs/0/command", "{\"group\": 1, ", 400, "JSON object"},
        bad_request{"NotAnObject", "/inputs/0/command", "[1, 1, 5]", 400, "JSON object"},
        bad_request{"StringValue", "/inputs/0/command", R"({"control":)" + BRIGHTNESS + R"(,"group":1,"value":"5"})",
                    400, "'value' must be an integer"},
        bad_request{"FractionalValue", "/inputs/0/command",
                    R"({"control":)" + BRIGHTNESS + R"(,"group":1,"value":1.5})", 400, "'value' must be an integer"},
        bad_request{"BooleanValue", "/inputs/0/command",
                    R"({"control":)" + BRIGHTNESS + R"(,"group":1,"value":true})", 400, "'value' must be an integer"},
        bad_request{"ValueBeyond32Bits", "/inputs/0/command",
                    R"({"control":)" + BRIGHTNESS + R"(,"group":1,"value":4294967296})", 400, "'value' must lie"},
        bad_request{"NegativeControl", "/inputs/0/command", R"({"control":-1,"group":1,"value":0})", 400,
                    "'control' must lie"},
        bad_request{"MissingGroup", "/inputs/0/command", R"({"control":)" + BRIGHTNESS + R"(,"value":1})", 400,
                    "'group' is missing"},
        bad_request{"MissingValue", "/inputs/0/command", R"({"control":)" + BRIGHTNESS + R"(,"group":1})", 400,
                    "'value' is missing"},
        bad_request{"UnknownField", "/inputs/0/command", R"({"group":2,"value":0,"vaule":1})", 400,
                    "unknown field 'vaule'"},
        bad_request{"OversizedBody", "/inputs/0/command",
                    R"({"group":2,"value":0,"pad":")" + std::string(5000, 'x') + "\"}", 413, "too large"},
        bad_request{"PlainTextCommand", "/inputs/0/command",
                    R"({"control":)" + BRIGHTNESS + R"(,"group":1,"value":0})", 415, "application/json",
                    "text/plain"}),
    testsupport::CaseName());

// Another web page in the user's browser, or a DNS name rebound to this
// machine: refused before anything reaches the plugin.
struct foreign_request {
    const char *name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
};

class ForeignRequests : public SimulatedCamera, public testing::WithParamInterface<foreign_request> {};

TEST_P(ForeignRequests, AreRefusedAndReachNoPlugin) {
    const json before = control(port(), "Brightness");
    const int other = before["value"] == before["minimum"] ? before["maximum"].get<int>()
                                                           : before["minimum"].get<int>();
    request_options o;
    o.method = "POST";
    o.headers = GetParam().headers;
    o.body = R"({"control":)" + BRIGHTNESS + R"(,"group":1,"value":)" + std::to_string(other) + "}";
    const http_response r = request(port(), "/inputs/0/command", o);
    EXPECT_EQ(r.status, GetParam().status) << r.error << r.body;
    EXPECT_EQ(r.header("access-control-allow-origin"), "");
    EXPECT_EQ(control(port(), "Brightness")["value"], before["value"]);
}


INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignRequests,
    testing::Values(
        foreign_request{
            "CrossOriginPlainTextPost", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, 403},
        foreign_request{"PlainTextPostWithoutOrigin", {{"Content-Type", "text/plain;charset=UTF-8"}}, 415},
        foreign_request{
            "ForeignOriginJson", {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, 403},
        foreign_request{"NullOrigin", {{"Origin", "null"}, {"Content-Type", "application/json"}}, 403},
        foreign_request{"ForeignHost", {{"Host", "rebound.example:8080"}, {"Content-Type", "application/json"}}, 421},
        foreign_request{
            "ForeignHostAndItsOwnOrigin",
            {{"Host", "rebound.example"}, {"Origin", "http://rebound.example"}, {"Content-Type", "application/json"}},
            421}),
    testsupport::CaseName());

TEST_F(SimulatedCamera, OwnOriginAndLocalhostAreServedWithoutCorsHeaders) {
    request_options o;
    o.headers = {{"Host", "localhost:" + std::to_string(port())},
                 {"Origin", "http://localhost:" + std::to_string(port())}};
    const http_response r = request(port(), "/inputs/0/controls", o);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("access-control-allow-origin"), "");
    EXPECT_NE(r.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
}

TEST_F(SimulatedCamera, ManyRangesOnTheSnapshotGetOneWholeImage) {
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 2700; ++i) ranges += ",0-";
    request_options o;
    o.headers = {{"Range", ranges}};
    const http_response r = request(port(), "/inputs/0/snapshot.jpg", o);
    ASSERT_TRUE(r.status == 200 || r.status == 416) << r.status << " " << r.error;
    if (r.status == 200) {
        EXPECT_EQ(r.header("content-type"), "image/jpeg");
        EXPECT_LT(r.body.size(), 1u << 20);
        EXPECT_TRUE(decode_jpeg(r.body).ok);
    }
}

TEST_F(SimulatedCamera, AChunkedBodyPastTheLimitIsRefusedWithoutBeingKept) {
    const long rss_before = host_.rss_kib();
    connection c("127.0.0.1", port());
    ASSERT_TRUE(
        c.send_all("POST /inputs/0/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    // Up to 256 MB, until camhost answers, closes or stops reading.
    size_t sent = 0;
    timeval two_seconds{2, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &two_seconds, sizeof two_seconds);
    while (sent < (256u << 20) && c.send_all(chunk)) sent += chunk.size();
    EXPECT_LT(sent, 16u << 20) << "camhost kept reading the body";
    const http_response r = c.read_response(std::chrono::seconds(10));
    if (r.status != 0) {
        EXPECT_EQ(r.status, 413) << r.body;
    }
    EXPECT_LT(host_.rss_kib() - rss_before, 8 * 1024) << "camhost's memory grew with the body";
    EXPECT_EQ(request(port(), "/api/inputs").status, 200);
}

// The page and the input list name every address relative to camhost's root, so that they hold
// under a reverse proxy's path prefix; each leads to its answer from the root.
TEST_F(SimulatedCamera, PageAndInputListUseRelativeAddresses) {
    const std::string page = request(port(), "/").body;
    for (const char *absolute : {"href=\"/", "src=\"/"})
        EXPECT_EQ(page.find(absolute), std::string::npos) << absolute;
    EXPECT_EQ(request(port(), "/app.js").body.find("'/api/"), std::string::npos);
    const json input = get_json(port(), "/api/inputs")["inputs"][0];
    for (const char *key : {"snapshot", "controls", "formats", "state_url", "stream", "command"}) {
        const std::string address = input.value(key, "");
        EXPECT_EQ(address.rfind("inputs/0/", 0), 0u) << key << ": " << address;
    }
    for (const char *key : {"snapshot", "controls", "formats", "state_url"})
        EXPECT_EQ(request(port(), "/" + input.value(key, "")).status, 200) << key;
}

TEST_F(SimulatedCamera, ListsAreServedFromACopyAfterEachCommand) {
    const json before = control(port(), "Contrast");
    const int wanted = before["value"] == before["minimum"] ? before["maximum"].get<int>()
                                                            : before["minimum"].get<int>();
    ASSERT_EQ(command({{"control", before["id"]}, {"group", 1}, {"value", wanted}})["result"], 0);
    EXPECT_EQ(control(port(), "Contrast")["value"], wanted);
}

TEST_F(SimulatedCamera, StateTellsRateSizeAgeAndViewers) {
    stream_viewer viewer(port());
    ASSERT_GE(viewer.read_parts(10, std::chrono::seconds(30)), 10u);
    const json s = get_json(port(), "/inputs/0/state");
    // A measured rate: how high depends on the machine (an emulator delivers far fewer).
    EXPECT_GT(s["fps"].get<double>(), 0.0) << s.dump();
    EXPECT_EQ(s["viewers"], 1);
    EXPECT_GT(s["bytes_per_frame"].get<int>(), 1000);
    // Seconds since a frame that has just arrived: far below the ten seconds that end a stream,
    // however slowly the machine delivers.
    EXPECT_GE(s["last_frame_age"].get<double>(), 0.0) << s.dump();
    EXPECT_LT(s["last_frame_age"].get<double>(), 10.0) << s.dump();
    EXPECT_EQ(s["width"], get_json(port(), "/inputs/0/formats")["current"]["width"]);
}

// With --idle-fps 0 and nobody watching, a raw input publishes its first frame and no
// other while its camera runs on: camhost does not take it for stalled (the stall limit
// passes many times over), a viewer gets every frame, and a snapshot a fresh one.
TEST(IdleInput, PublishesWhatIsAskedForWhileItsCameraRuns) {
    camhost host({"--simulate", "-p", "0", "--idle-fps", "0", "--stall-timeout", "2", "-i", "-y -r 320x240 -f 30"});
    ASSERT_TRUE(host.serving()) << host.err();
    json s;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            s = get_json(host.port(), "/inputs/0/state");
            return s.value("camera_frames", json(0)).is_number() && s["camera_frames"].get<double>() >= 100;
        },
        std::chrono::seconds(120)))
        << s.dump() << host.err();
    EXPECT_FALSE(host.ended_within(std::chrono::milliseconds(0))) << host.err();
    EXPECT_EQ(s["state"], "streaming") << s.dump();
    EXPECT_EQ(s["frames"], 1) << s.dump();
    EXPECT_EQ(s["needed_fps"], 0) << s.dump();
    {
        stream_viewer viewer(host.port());
        ASSERT_GE(viewer.read_parts(5, std::chrono::seconds(30)), 5u);
        s = get_json(host.port(), "/inputs/0/state");
        EXPECT_EQ(s["needed_fps"], "all") << s.dump();
    }
    // The viewer's end reaches camhost a moment after the connection closes.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            s = get_json(host.port(), "/inputs/0/state");
            return s["needed_fps"] == 0;
        },
        std::chrono::seconds(30)))
        << s.dump();
    const http_response snap = request(host.port(), "/inputs/0/snapshot.jpg");
    ASSERT_EQ(snap.status, 200) << snap.error << snap.body;
    EXPECT_GT(std::stoull(snap.header("x-frame-seq")), s["frames"].get<uint64_t>());
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// Slow clients from one address take up their share of connections and no more. They
// would hold their connections for minutes (the idle and request limits): the stop must end them.
TEST(SlowClients, FiveHundredFromOneAddressLeaveOthersServedAndStopInTime) {
    camhost host(
        {"--simulate", "-p", "0", "--stop-timeout", "2", "--idle-timeout", "600", "--request-timeout", "600"});
    ASSERT_TRUE(host.serving()) << host.err();
    // Counted once a frame has been served: the capture thread starts its encoder lanes after
    // camhost says it serves, later on a slow machine.
    ASSERT_EQ(request(host.port(), "/inputs/0/snapshot.jpg").status, 200);
    const int threads_before = host.threads();
    std::vector<std::unique_ptr<connection>> slow;
    for (int i = 0; i < 500; ++i) {
        slow.push_back(std::make_unique<connection>("127.0.0.1", host.port(), "127.0.0.2"));
        ASSERT_TRUE(slow.back()->open()) << i;
    }
    const std::string head = "GET /inputs/0/snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (size_t byte = 0; byte < 3; ++byte) {
        for (auto &c : slow) c->send_all(head.substr(byte, 1));
        std::this_thread::sleep_for(std::chrono::seconds(1));  // one byte a second from each
    }
    const http_response r = request(host.port(), "/inputs/0/snapshot.jpg");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(decode_jpeg(r.body).ok);
    EXPECT_EQ(host.threads(), threads_before);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(host.stop(SIGINT), 0) << host.err();  // within STOP_BOUND, far below the limits
    std::printf("stopped with 500 slow clients in %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
}

// A camera that stops delivering: its pending command waits, nothing else does.
class StalledCamera : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(host_.serving()) << host_.err(); }
    static std::string make_fifo(const std::string &path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return path;
    }
    void send_to_switch(char c) {
        const int fd = open(fifo_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, &c, 1), 1);
        close(fd);
    }
    // Stalls the camera and returns once the simulated camera holds a dequeue under the
    // stall: from then on the capture thread keeps the device and publishes nothing.
    void stall() {
        send_to_switch('1');
        const std::string in_force = "stall switch: stall " + std::to_string(++stalls_) + " in force";
        ASSERT_TRUE(host_.await_err(in_force)) << host_.err();
    }
    void resume() {
        send_to_switch('0');
        ASSERT_TRUE(host_.await_err("stall switch: resumed " + std::to_string(stalls_))) << host_.err();
    }
    temp_dir dir_;
    std::string fifo_ = make_fifo(dir_ / "stall");  // before camhost starts
    int stalls_ = 0;
    camhost host_{
        {"--simulate", "--simcam", STALL_SWITCH, "-p", "0", "-i", "-f 30", "--stall-timeout", "0"},
        {"CAMHOST_TEST_STALL_FIFO=" + fifo_, "CAMHOST_TEST_STREAM_STALL_MS=" + std::to_string(STREAM_STALL.count())}};
    static constexpr std::chrono::milliseconds STREAM_STALL{4000};  // the product's is ten seconds
};

// The command waits for the device, which the stalled capture thread holds, until the
// plugin gives up on it (the command's result -1); the lists and the page are answered
// meanwhile. They are asked at once, each on its own connection, so that their answers
// come before the command's on a slow machine too.
TEST_F(StalledCamera, ListsAndPageAnswerWhileACommandWaits) {
    ASSERT_EQ(request(host_.port(), "/inputs/0/snapshot.jpg").status, 200);
    ASSERT_NO_FATAL_FAILURE(stall());
    connection pending("127.0.0.1", host_.port());
    const std::string body = R"({"control":)" + BRIGHTNESS + R"(,"group":1,"value":0})";
    ASSERT_TRUE(
        pending.send_all("POST /inputs/0/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
    using clock = std::chrono::steady_clock;
    clock::time_point command_answered;
    http_response command_answer;
    std::thread command([&] {
        command_answer = pending.read_response(std::chrono::seconds(60));
        command_answered = clock::now();
    });
    const std::vector<std::string> paths{"/inputs/0/controls", "/inputs/0/formats", "/", "/inputs/0/state"};
    std::vector<http_response> answers(paths.size());
    std::vector<clock::time_point> answered(paths.size());
    std::vector<std::thread> askers;
    for (size_t i = 0; i < paths.size(); ++i)
        askers.emplace_back([&, i] {
            answers[i] = request(host_.port(), paths[i]);
            answered[i] = clock::now();
        });
    for (auto &t : askers) t.join();
    command.join();
    ASSERT_EQ(command_answer.status, 200) << command_answer.error;
    EXPECT_EQ(json::parse(command_answer.body)["result"], -1) << "the command did not wait for the device";
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(answers[i].status, 200) << paths[i] << " " << answers[i].error;
        EXPECT_LT(answered[i], command_answered) << paths[i] << " waited for the command";
    }
    ASSERT_NO_FATAL_FAILURE(resume());
    EXPECT_EQ(host_.stop(), 0) << host_.err();
}

// A stream ends once it has had no frame for the stall limit (shortened here): not before
// (a generous lower bound from the last part that arrived), and not much later (a generous
// upper bound).
TEST_F(StalledCamera, AStreamWithoutFramesForTheStallLimitEnds) {
    stream_viewer viewer(host_.port());
    ASSERT_GE(viewer.read_parts(3, std::chrono::seconds(30)), 3u);
    ASSERT_NO_FATAL_FAILURE(stall());
    using clock = std::chrono::steady_clock;
    const auto stalled = clock::now();
    auto last_part = stalled;  // parts that arrive now were published before the stall
    while (!viewer.ended() && clock::now() - stalled < std::chrono::seconds(60)) {
        const size_t had = viewer.reader.parts.size();
        if (viewer.read_parts(had + 1, std::chrono::seconds(5)) > had) last_part = clock::now();
    }
    ASSERT_TRUE(viewer.ended());
    const auto quiet = clock::now() - last_part;
    std::printf("the stream ended %.1f s after its last part, %.1f s after the stall was in force\n",
                std::chrono::duration<double>(quiet).count(),
                std::chrono::duration<double>(clock::now() - stalled).count());
    EXPECT_GE(quiet, STREAM_STALL / 2);
    EXPECT_LT(clock::now() - stalled, STREAM_STALL + std::chrono::seconds(30));
    ASSERT_NO_FATAL_FAILURE(resume());
    EXPECT_EQ(host_.stop(), 0) << host_.err();
}

}  // namespace
