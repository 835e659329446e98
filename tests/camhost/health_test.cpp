// How camhost tells and heals the state of its inputs: each state with its
// reason, the server answering while camhost waits for a camera, the end of a
// process whose camera stalled after frames (and none for a camera that never
// delivered or a slow one), and /metrics read with Prometheus's own parser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "support.h"
#include "test_cases.h"

using namespace camhost_test;
using camhost_test::camhost;
using nlohmann::json;
using testsupport::eventually;

namespace {

// Upper limit on a wait, not a fixed pause: the polls that use it end as soon as their condition
// holds, so only a failing test takes the full 30 s.
constexpr std::chrono::seconds STATE_BOUND{30};

// The JSON of an answer, or {"http_status", "error"} for any other than 200.
json answer_json(int port, const std::string &path, const request_options &o = {}) {
    // A status other than 200 becomes an object rather than a failure, so value("state", "") on it
    // gives "" and a poll simply tries again, while the status and body show up in a failed
    // assertion's dump. The parse is told not to throw: a malformed body gives a discarded value.
    const http_response r = request(port, path, o);
    if (r.status != 200) return json{{"http_status", r.status}, {"error", r.error + r.body}};
    return json::parse(r.body, nullptr, false);
}

json state(int port, int input = 0, const request_options &o = {}) {
    return answer_json(port, "/inputs/" + std::to_string(input) + "/state", o);
}

// Waits until the input reports `wanted`; the last state read.
json await_state(int port, const std::string &wanted, int input = 0, const request_options &o = {}) {
    // The result of eventually is dropped, so a timeout returns the last state read, whatever it
    // is. A caller must compare the state itself to learn whether the wait succeeded.
    json s;
    eventually(
        [&] {
            s = state(port, input, o);
            return s.value("state", "") == wanted;
        },
        STATE_BOUND);
    return s;
}

// The simulated camera behind camhost, stalled and resumed by the test; each
// change counts once the camera reports it in force (stall_switch.cpp).
class camera_switch {
  public:
    // The FIFO has to exist before camhost starts, since env() hands its path to the new process.
    // Members are initialised in the order of their declaration, so dir_ must stay above fifo_,
    // which is built from it.
    camera_switch() { EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0); }
    std::vector<std::string> env(bool stalled_from_start = false) const {
        return {"CAMHOST_TEST_STALL_FIFO=" + fifo_,
                std::string("CAMHOST_TEST_STALL_AT_START=") + (stalled_from_start ? "1" : "0")};
    }
    void set(const camhost &host, bool stalled) {
        // Opening a FIFO for writing blocks until some process has it open for reading, so this
        // call waits for the simulated camera's side.
        const int fd = open(fifo_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, stalled ? "1" : "0", 1), 1);
        close(fd);
        // The stalls and the resumes are numbered apart, which keeps a second stall from being
        // taken for the first: its message ends in "stall 2 in force", and the older line still in
        // camhost's stderr does not match. The asserts leave only this function, so a caller that
        // must stop wraps the call in ASSERT_NO_FATAL_FAILURE.
        const std::string taken = stalled ? "stall switch: stall " + std::to_string(++stalls_) + " in force"
                                          : "stall switch: resumed " + std::to_string(++resumes_);
        ASSERT_TRUE(host.await_err(taken)) << host.err();
    }

  private:
    temp_dir dir_;
    std::string fifo_ = dir_ / "stall";
    int stalls_ = 0, resumes_ = 0;
};

// Port 0 lets the system pick a free port, which the tests then get from host.port(). The case's
// own options come last, so an "-i" among them follows the general ones.
std::vector<std::string> simulated(std::vector<std::string> extra) {
    std::vector<std::string> a{"--simulate", "--simcam", STALL_SWITCH, "-p", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// ---------------------------------------------------------------------------
// Each state with its reason, in /inputs/N/state and /api/inputs alike.

struct state_case {
    // Becomes the last part of the test's name, through CaseName() where the cases are
    // instantiated.
    const char *name;
    // camhost's options, given the test's directory (where device nodes appear).
    std::function<std::vector<std::string>(const temp_dir &)> args;
    // Goes into the environment through camera_switch::env, so it is settled before camhost
    // starts. Cases with the fake plugin leave it false.
    bool stalled_from_start;
    // Brings the input to its state once camhost answers.
    std::function<void(const temp_dir &, camhost &, camera_switch &)> reach;
    // Compared as text with the "state" field of both answers; "stalled" also turns on the check
    // of the seconds and the resume at the end of the test.
    const char *state;
    // The reason; a trailing '*' stands for the seconds, which vary.
    std::function<std::string(const temp_dir &)> reason;
};

class InputStates : public testing::TestWithParam<state_case> {};

// "[0-9]+ s": the seconds of a reason.
bool is_seconds(const std::string &text) {
    // The position of the first non-digit is also the number of leading digits. "12 s" gives 2 and
    // leaves " s", which passes; " s" gives 0, "12" and the empty string give npos, and "2.5 s"
    // leaves ".5 s", so these fail.
    const size_t digits = text.find_first_not_of("0123456789");
    return digits > 0 && digits != std::string::npos && text.substr(digits) == " s";
}

bool reason_matches(const json &reason, const std::string &wanted) {
    // An empty `wanted` asks for a JSON null, so a reason given as an empty string does not match.
    if (wanted.empty()) return reason.is_null();
    if (!reason.is_string()) return false;
    const std::string text = reason;
    if (wanted.back() != '*') return text == wanted;
    // With "no frame from /dev/video0 for *" and the text "no frame from /dev/video0 for 3 s", the
    // prefix without the star matches at position 0 and "3 s" goes on to is_seconds.
    const std::string prefix = wanted.substr(0, wanted.size() - 1);
    return text.rfind(prefix, 0) == 0 && is_seconds(text.substr(prefix.size()));
}

// Runs one case: args prepares the directory before camhost starts, reach acts once it answers,
// and the state is then polled. The reason is checked in the input's own answer and again in the
// list, which must agree.
TEST_P(InputStates, AreToldWithTheirReason) {
    const state_case &c = GetParam();
    temp_dir dir;
    // Declared before the host, and so destroyed after it: the FIFO and its directory outlast the
    // process that uses them. The same holds for dir.
    camera_switch camera;
    camhost host(c.args(dir), camera.env(c.stalled_from_start), false);
    // Waits for an answer rather than for serving, because the waiting cases have no camera that
    // could bring camhost that far.
    ASSERT_TRUE(host.await_answering()) << host.out() << host.err();
    // A failed ASSERT inside reach leaves only the lambda. The assertion on the state below is
    // what stops the test when the input did not get there.
    c.reach(dir, host, camera);
    const json s = await_state(host.port(), c.state);
    ASSERT_EQ(s.value("state", ""), c.state) << s.dump() << host.err();
    const std::string reason = c.reason(dir);
    EXPECT_TRUE(reason_matches(s["reason"], reason)) << s.dump() << " wanted " << reason;
    if (std::string(c.state) == "stalled") {
        EXPECT_GE(s["stalled_seconds"].get<double>(), 2.0) << s.dump();
    }
    const json listed = answer_json(host.port(), "/api/inputs")["inputs"][0];
    EXPECT_EQ(listed.value("state", ""), c.state) << listed.dump();
    EXPECT_TRUE(reason_matches(listed["reason"], reason)) << listed.dump();
    EXPECT_EQ(request(host.port(), "/").status, 200);
    // Let the input go on, so that camhost stops at once.
    if (std::string(c.state) == "stalled") camera.set(host, false);
    // Lets go an input held in its init by the FIFO. With O_NONBLOCK the open fails at once when
    // nobody reads, instead of blocking the test, and without O_CREAT it fails where the case made
    // no FIFO, so the other cases pass through here unchanged.
    if (const int hold = open((dir / "hold").c_str(), O_WRONLY | O_NONBLOCK); hold >= 0) close(hold);
}

// For states that camhost reaches by itself from its options and directory.
void nothing(const temp_dir &, camhost &, camera_switch &) {}

std::vector<std::string> fake(const temp_dir &dir, std::vector<std::string> inputs) {
    std::vector<std::string> a{"--plugin", FAKE_PLUGIN, "-p", "0", "--wait-device", "inf"};
    // Each input becomes "-i" and one single string holding all of its options. The "/" binds
    // tighter than "+", so "-d X/video0" in directory X gives "-d X/video0 --log X/calls.log". The
    // inputs of a case share that log.
    for (auto &i : inputs) a.insert(a.end(), {"-i", i + " --log " + dir / "calls.log"});
    return a;
}

// Several reasons are built with the directory's "/" operator, which joins the path and the rest
// of the sentence in one go: for a directory /tmp/x, d / "video0 is missing" is "/tmp/x/video0 is
// missing".
INSTANTIATE_TEST_SUITE_P(
    Cases, InputStates,
    testing::Values(
        state_case{"WaitingForAMissingNode", [](const temp_dir &d) { return fake(d, {"-d " + d / "video0"}); }, false,
                   nothing, "waiting", [](const temp_dir &d) { return d / "video0 is missing"; }},
        state_case{"WaitingForANodeThatDoesNotOpen",
                   [](const temp_dir &d) {
                       ::mkdir((d / "video0").c_str(), 0755);  // a directory does not open for writing
                       // The open fails with EISDIR for root as well, whereas missing write
                       // permission on a file would not keep root out. The reason expected below
                       // ends in the text of that error.
                       return fake(d, {"-d " + d / "video0"});
                   },
                   false, nothing, "waiting",
                   [](const temp_dir &d) { return d / "video0 cannot be opened: Is a directory"; }},
        state_case{"WaitingForAnotherInputsNode",
                   [](const temp_dir &d) {
                       // Only the first input's node exists. The test reads input 0, whose own
                       // node is there, so the reason has to name input 1 as the one being waited
                       // for.
                       make_node(d / "video0");
                       return fake(d, {"-d " + d / "video0", "-d " + d / "video1"});
                   },
                   false, nothing, "waiting",
                   [](const temp_dir &d) { return d / "video1 is missing (input 1); the inputs start together"; }},
        state_case{"StartingWhileInputInitRuns",
                   [](const temp_dir &d) {
                       // An EXPECT, since ASSERT cannot be used in a function that returns a
                       // value. The FIFO is made before camhost starts, but video0 only in reach:
                       // camhost first answers while waiting, and the new node then takes it into
                       // the init that the FIFO holds.
                       EXPECT_EQ(mkfifo((d / "hold").c_str(), 0600), 0);
                       return fake(d, {"-d " + d / "video0" + " --hold-init " + d / "hold"});
                   },
                   false, [](const temp_dir &d, camhost &, camera_switch &) { make_node(d / "video0"); }, "starting",
                   [](const temp_dir &) { return std::string(); }},
        state_case{"Streaming",
                   [](const temp_dir &) {
                       return simulated({"-i", "-f 30"});
                   },
                   false, nothing, "streaming", [](const temp_dir &) { return std::string(); }},
        state_case{"StalledAfterFrames",
                   [](const temp_dir &) {
                       // The case depends on limit 0 leaving camhost running: its state is read
                       // after a stall of at least 2 s, and the page is requested after that.
                       return simulated({"-i", "-f 30", "--stall-timeout", "0"});
                   },
                   false,
                   [](const temp_dir &, camhost &h, camera_switch &camera) {
                       stream_viewer viewer(h.port());
                       // Parts received before the stall make sure that the input has had frames.
                       // Without them the reason would be the "no frame yet" of the next case.
                       ASSERT_GE(viewer.read_parts(3, std::chrono::seconds(30)), 3u);
                       camera.set(h, true);
                   },
                   "stalled", [](const temp_dir &) { return std::string("no frame from /dev/video0 for *"); }},
        state_case{"StalledBeforeItsFirstFrame",
                   [](const temp_dir &) {
                       return simulated({"-i", "-f 30", "--stall-timeout", "0"});
                   },
                   true, nothing, "stalled",
                   [](const temp_dir &) { return std::string("no frame yet from /dev/video0 for *"); }}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// While camhost waits for its camera, the server answers as it always does.

class WaitingCamhost : public testing::Test {
  protected:
    // Runs once for the suite, before any host_ is constructed, so the password is hashed a single
    // time and the file is ready for each test's camhost.
    static void SetUpTestSuite() {
        dir_ = new temp_dir;
        write_file(*dir_ / "users", "alice:" + hash_with_camhost(dir_->path(), "open sesame") + "\n");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // A fresh camhost for each test, up to the point where it answers. It cannot be serving yet,
    // as its device node is missing.
    void SetUp() override { ASSERT_TRUE(host_.await_answering()) << host_.out() << host_.err(); }
    // Takes the options by value and adds the credentials to that copy, so a test can go on to add
    // a method, a body or further headers. The password must be the one hashed in SetUpTestSuite.
    static request_options as_alice(request_options o = {}) {
        o.headers.emplace_back("Authorization", basic_credentials("alice", "open sesame"));
        return o;
    }
    static temp_dir *dir_;
    // Constructed anew for each test, ahead of SetUp. Its initialiser dereferences dir_, which
    // SetUpTestSuite must have set by then.
    camhost host_{{"--plugin", FAKE_PLUGIN, "-p", "0", "--wait-device", "inf", "--auth-file", *dir_ / "users", "-i",
                   "-d " + *dir_ / "video0"},
                  {},
                  false};
};

temp_dir *WaitingCamhost::dir_ = nullptr;

// Separates what needs no camera from what does: the page, the state and the lists answer 200, the
// lists of controls and formats being empty, while pictures and commands get 503 with a time to
// retry.
TEST_F(WaitingCamhost, ServesThePageAndStateAndAsksToRetryForPictures) {
    EXPECT_FALSE(host_.serving());
    const http_response page = request(host_.port(), "/", as_alice());
    EXPECT_EQ(page.status, 200) << page.error;
    EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);

    const json listed = answer_json(host_.port(), "/api/inputs", as_alice())["inputs"][0];
    EXPECT_EQ(listed.value("state", ""), "waiting") << listed.dump();
    EXPECT_EQ(listed.value("reason", ""), *dir_ / "video0 is missing") << listed.dump();
    EXPECT_EQ(answer_json(host_.port(), "/inputs/0/state", as_alice()).value("state", ""), "waiting");
    EXPECT_EQ(answer_json(host_.port(), "/inputs/0/controls", as_alice())["controls"], json::array());
    EXPECT_EQ(answer_json(host_.port(), "/inputs/0/formats", as_alice())["formats"], json::array());

    // The command and the reset are sent as proper JSON POSTs with valid credentials, so that the
    // 503 expected below comes from the waiting input and not from the form of the request.
    request_options command = as_alice();
    command.method = "POST";
    command.headers.emplace_back("Content-Type", "application/json");
    command.body = R"({"control":)" + std::to_string(V4L2_CID_GAIN) + R"(,"group":1,"value":1})";
    request_options reset = command;
    reset.body = "{}";
    for (const auto &[path, how] :
         std::vector<std::pair<std::string, request_options>>{{"/inputs/0/stream.mjpg", as_alice()},
                                                              {"/inputs/0/snapshot.jpg", as_alice()},
                                                              {"/inputs/0/command", command},
                                                              {"/inputs/0/reset", reset}}) {
        const http_response r = request(host_.port(), path, how);
        EXPECT_EQ(r.status, 503) << path << " " << r.error << r.body;
        EXPECT_EQ(r.header("retry-after"), "1") << path;
        EXPECT_NE(r.body.find("waiting"), std::string::npos) << path << " " << r.body;
    }
}

// The checks of credentials, host name and origin must hold before there is a camera: 401 without
// a password, 421 for a foreign Host and 403 for a foreign Origin.
TEST_F(WaitingCamhost, KeepsItsPasswordsAndNames) {
    EXPECT_EQ(request(host_.port(), "/api/inputs").status, 401);
    EXPECT_EQ(request(host_.port(), "/metrics").status, 401);
    // Carries the right password, as does the request after it, so the refusal can only be due to
    // the one header that is foreign.
    request_options foreign = as_alice();
    foreign.headers.emplace_back("Host", "rebound.example");
    EXPECT_EQ(request(host_.port(), "/api/inputs", foreign).status, 421);
    request_options other_page = as_alice();
    other_page.method = "POST";
    other_page.headers.emplace_back("Origin", "http://evil.example");
    other_page.headers.emplace_back("Content-Type", "application/json");
    other_page.body = R"({"group":2,"value":0})";
    EXPECT_EQ(request(host_.port(), "/inputs/0/command", other_page).status, 403);
}

// Making the node is all it takes to go from waiting to streaming, with no restart. The node stays
// in the suite's shared directory, so the tests that need it missing are placed above this one.
TEST_F(WaitingCamhost, StreamsOnceTheCameraComes) {
    make_node(*dir_ / "video0");
    ASSERT_TRUE(host_.await_serving()) << host_.err();
    EXPECT_EQ(await_state(host_.port(), "streaming", 0, as_alice()).value("state", ""), "streaming");
    // The snapshot is requested over a plain connection, which allows 30 s for the answer.
    // Decoding the body shows that it is a whole picture and not just a 200.
    connection c("127.0.0.1", host_.port());
    ASSERT_TRUE(c.send_all("GET /inputs/0/snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                           basic_credentials("alice", "open sesame") + "\r\nConnection: close\r\n\r\n"));
    const http_response r = c.read_response(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(decode_jpeg(r.body).ok);
    EXPECT_EQ(host_.stop(), 0) << host_.err();
}

// ---------------------------------------------------------------------------
// The stall limit.

TEST(StallLimit, AStallAfterFramesEndsCamhostWithStatusOneAndOneMessage) {
    // The limit runs only for an input that has had frames, hence the five parts read before the
    // stall. The 60 s given to the end are far above the 2 s limit and serve only to bound a
    // failure.
    camera_switch camera;
    camhost host(simulated({"-i", "-f 30", "--stall-timeout", "2"}), camera.env());
    ASSERT_TRUE(host.serving()) << host.err();
    stream_viewer viewer(host.port());
    ASSERT_GE(viewer.read_parts(5, std::chrono::seconds(30)), 5u);
    ASSERT_NO_FATAL_FAILURE(camera.set(host, true));
    // Taken after set() has returned, when the camera has reported the stall in force. It feeds
    // only the printed figure; no assertion depends on the time measured.
    const auto stalled = std::chrono::steady_clock::now();
    const std::optional<int> code = host.ended_within(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << "camhost still runs: " << state(host.port()).dump();
    EXPECT_EQ(*code, 1) << host.err();
    const std::string message = "camhost: input 0 stalled: no frame from /dev/video0 for 2 s\n";
    const std::string err = host.err();
    // The second search starts one past the first hit, so a repeated message is found. If there is
    // no hit at all, npos + 1 wraps round to 0 and the second search also finds nothing, leaving
    // the first expectation alone to fail.
    const auto at = err.find(message);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(message, at + 1), std::string::npos) << err;
    std::printf("camhost ended %.2f s after the stall was in force (limit 2 s)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count());
}

// The counterpart of the test above: the camera is stalled from the start, so no first frame
// arrives and the limit of 1 s must not end camhost.
TEST(StallLimit, ACameraThatNeverDeliveredStaysStalledAndServed) {
    camera_switch camera;
    camhost host(simulated({"-i", "-f 30", "--stall-timeout", "1"}), camera.env(true));
    ASSERT_TRUE(host.serving()) << host.err();
    // Well past the limit by camhost's own count: an input without a first frame is not ended.
    json s;
    ASSERT_TRUE(eventually(
        [&] {
            // The seconds are read only once the state is "stalled", as other answers need not
            // hold a number there. More than 3 s is three times the limit given above.
            s = state(host.port());
            return s.value("state", "") == "stalled" && s["stalled_seconds"].get<double>() > 3;
        },
        STATE_BOUND))
        << s.dump() << host.err();
    // A wait of zero only looks whether the process has ended; nullopt means that it still runs.
    EXPECT_EQ(host.ended_within(std::chrono::milliseconds(0)), std::nullopt) << host.err();
    EXPECT_EQ(request(host.port(), "/").status, 200);
    EXPECT_EQ(answer_json(host.port(), "/api/inputs")["inputs"][0].value("state", ""), "stalled");
    // Once released, the input has to reach streaming, which shows that it was kept alive and not
    // merely listed.
    camera.set(host, false);
    EXPECT_EQ(await_state(host.port(), "streaming").value("state", ""), "streaming") << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// At one frame per second the gaps are about 1 s against a limit of 5 s. Twelve frames take longer
// than 5 s, so a limit counted from the start, and not from the latest frame, would end camhost
// within the loop.
TEST(StallLimit, ASlowButLiveCameraStreamsOn) {
    camhost host({"--simulate", "-p", "0", "-i", "-f 1", "--stall-timeout", "5"});
    ASSERT_TRUE(host.serving()) << host.err();
    stream_viewer viewer(host.port());
    // Frame after frame, for several times the limit: each finds the input streaming and camhost up.
    for (size_t n = 1; n <= 12; ++n) {
        // read_parts takes the total since the viewer began, so asking for n waits for just one
        // more part each time round.
        ASSERT_GE(viewer.read_parts(n, std::chrono::seconds(30)), n) << host.err();
        EXPECT_EQ(state(host.port()).value("state", ""), "streaming") << n;
    }
    EXPECT_EQ(host.ended_within(std::chrono::milliseconds(0)), std::nullopt) << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// ---------------------------------------------------------------------------
// /metrics, read with Prometheus's parser.

json parse_metrics(const std::string &text) {
    temp_dir dir;
    // The text goes to the parser through a file in a directory that lives until this function
    // returns, after the parser has ended.
    write_file(dir / "metrics.txt", text);
    // Debian's interpreter, which has Debian's parser (another python3 may come first in PATH).
    const outcome o = run({"/usr/bin/python3", METRICS_PARSER}, std::chrono::seconds(60), {}, dir / "metrics.txt");
    EXPECT_EQ(o.exit_code, 0) << o.err << "\n(scripts/setup-camhost.sh installs python3-prometheus-client)";
    // Output that is not JSON gives a discarded value, which the caller catches by asserting that
    // the result is an array.
    return json::parse(o.out, nullptr, false);
}

// The value of the sample `name` whose labels include `labels`.
double sample(const json &families, const std::string &name, const json &labels = json::object()) {
    // Returns the first match, and labels that were not asked for are ignored. With no labels
    // given, the first sample of that name is taken, whatever its labels.
    for (const auto &f : families)
        for (const auto &s : f["samples"]) {
            if (s["name"] != name) continue;
            bool match = true;
            for (auto it = labels.begin(); it != labels.end(); ++it)
                match = match && s["labels"].value(it.key(), "") == it.value();
            // JSON has no NaN, so a null value is read as one. NaN fails each ordered or equal
            // comparison, so such a sample cannot satisfy an expectation by accident.
            if (match) return s["value"].is_null() ? std::nan("") : s["value"].get<double>();
        }
    ADD_FAILURE() << "no sample " << name << " " << labels.dump();
    return std::nan("");
}

// Scrapes twice with known requests in between. Counters are compared by their difference, which
// leaves out whatever starting camhost had already added to them.
TEST(Metrics, AreValidPrometheusTextWithConventionalNamesAndTheyMove) {
    camhost host({"--simulate", "-p", "0", "-i", "-f 30"});
    ASSERT_TRUE(host.serving()) << host.err();
    const http_response first = request(host.port(), "/metrics");
    ASSERT_EQ(first.status, 200) << first.error;
    EXPECT_EQ(first.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const json before = parse_metrics(first.body);
    ASSERT_TRUE(before.is_array()) << first.body;

    // The parser names a counter's family without its suffix: the family camhost_http_requests
    // holds samples named camhost_http_requests_total. The whole maps are compared, so a new
    // metric fails the test until it is listed here, just as a lost one does.
    const std::map<std::string, std::string> expected = {{"camhost_start_time_seconds", "gauge"},
                                                         {"camhost_http_connections", "gauge"},
                                                         {"camhost_http_requests", "counter"},
                                                         {"camhost_http_refused_requests", "counter"},
                                                         {"camhost_input_frames", "counter"},
                                                         {"camhost_input_bytes", "counter"},
                                                         {"camhost_input_viewers", "gauge"},
                                                         {"camhost_input_frames_per_second", "gauge"},
                                                         {"camhost_input_last_frame_age_seconds", "gauge"},
                                                         {"camhost_input_camera_frames", "counter"},
                                                         {"camhost_input_camera_frames_per_second", "gauge"},
                                                         {"camhost_input_dropped_frames", "counter"},
                                                         {"camhost_input_state", "gauge"},
                                                         {"camhost_input_state_reason", "gauge"}};
    std::map<std::string, std::string> found;
    for (const auto &f : before) {
        found[f["name"]] = f["type"];
        EXPECT_FALSE(f["help"].get<std::string>().empty()) << f["name"];
        for (const auto &s : f["samples"]) {
            const std::string name = s["name"];
            EXPECT_TRUE(name.rfind("camhost_", 0) == 0 &&
                        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos)
                << name;
            // Both directions are checked: a counter's sample must end in "_total" and no other
            // may. The size test comes first because the subtraction would wrap round for a name
            // shorter than six characters.
            EXPECT_EQ(name.size() > 6 && name.substr(name.size() - 6) == "_total", f["type"] == "counter") << name;
            if (name.rfind("camhost_input_", 0) == 0) {
                EXPECT_EQ(s["labels"].value("input", ""), "0") << name;
            }
        }
    }
    EXPECT_EQ(found, expected);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(sample(before, "camhost_start_time_seconds"), now);
    // The first scrape may come before or after the change to streaming. Either way one of the two
    // states is 1 and the other 0, so the sum is 1.
    EXPECT_EQ(sample(before, "camhost_input_state", {{"state", "streaming"}}) +
                  sample(before, "camhost_input_state", {{"state", "starting"}}),
              1);
    EXPECT_EQ(sample(before, "camhost_input_state", {{"state", "waiting"}}), 0);

    // A viewer, a foreign name and another page's request: the figures follow.
    stream_viewer viewer(host.port());
    ASSERT_GE(viewer.read_parts(5, std::chrono::seconds(30)), 5u);
    request_options foreign;
    foreign.headers = {{"Host", "rebound.example"}};
    // The two refused requests must come before the second scrape. This one counts under the
    // reason "host", the next under "origin", and together they are the two 4xx answers expected
    // below.
    EXPECT_EQ(request(host.port(), "/metrics", foreign).status, 421);
    request_options other_page;
    other_page.headers = {{"Origin", "http://evil.example"}};
    EXPECT_EQ(request(host.port(), "/metrics", other_page).status, 403);
    const json after = parse_metrics(request(host.port(), "/metrics").body);
    // Five parts: the first may be the frame already stored (and counted) before the viewer came.
    EXPECT_GE(sample(after, "camhost_input_frames_total") - sample(before, "camhost_input_frames_total"), 4);
    EXPECT_GT(sample(after, "camhost_input_bytes_total"), sample(before, "camhost_input_bytes_total"));
    // Holds while `viewer` is in scope, as its stream stays open until the end of the test.
    EXPECT_EQ(sample(after, "camhost_input_viewers"), 1);
    EXPECT_GE(sample(after, "camhost_http_connections"), 2);  // the viewer's and this request's
    EXPECT_GT(sample(after, "camhost_input_frames_per_second"), 0);
    // The camera delivers at least what was published (an MJPEG input publishes them all).
    EXPECT_GE(sample(after, "camhost_input_camera_frames_total"), sample(after, "camhost_input_frames_total"));
    EXPECT_GT(sample(after, "camhost_input_camera_frames_per_second"), 0);
    EXPECT_GE(sample(after, "camhost_input_last_frame_age_seconds"), 0);
    EXPECT_EQ(sample(after, "camhost_input_state", {{"state", "streaming"}}), 1);
    EXPECT_GE(sample(after, "camhost_http_requests_total", {{"code", "2xx"}}) -
                  sample(before, "camhost_http_requests_total", {{"code", "2xx"}}),
              2);  // the first scrape and the stream
    // sample() fails the test when nothing matches, so the 4xx series must be there with its zero
    // in the first scrape too, before any request was refused. The same goes for the two reasons
    // below.
    EXPECT_EQ(sample(after, "camhost_http_requests_total", {{"code", "4xx"}}) -
                  sample(before, "camhost_http_requests_total", {{"code", "4xx"}}),
              2);
    for (const char *reason : {"host", "origin"})
        EXPECT_EQ(sample(after, "camhost_http_refused_requests_total", {{"reason", reason}}) -
                      sample(before, "camhost_http_refused_requests_total", {{"reason", reason}}),
                  1)
            << reason;
    std::printf("/metrics of a streaming camhost:\n%s", request(host.port(), "/metrics").body.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// A timed input (an HDMI receiver, simulated): new timings, no signal and its return while a
// viewer watches. The source follows the receiver's two controls, as vivid's.

class HdmiCamhost : public testing::Test {
  protected:
    // Finds the receiver's two controls by name and keeps their ids for set(). An id still 0 after
    // the loop means that the control was not listed.
    void SetUp() override {
        ASSERT_TRUE(host.serving()) << host.err();
        await_state(host.port(), "streaming");
        const json controls = get_json(host.port(), "/inputs/0/controls");
        for (const auto &c : controls["controls"]) {
            if (c["name"] == "DV Timings Signal Mode") signal_mode = c["id"];
            if (c["name"] == "DV Timings") timings = c["id"];
        }
        ASSERT_NE(signal_mode, 0u) << controls.dump();
        ASSERT_NE(timings, 0u);
    }
    void set(uint32_t control, int value) {
        const http_response r = post_json(host.port(), "/inputs/0/command",
                                          json{{"control", control}, {"group", 1}, {"value", value}}.dump());
        // Status 200 alone does not mean that the control was set, so the "result" in the body
        // must be 0 as well. A missing result reads as -1 and fails.
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(json::parse(r.body).value("result", -1), 0) << r.body;
    }
    // Reads parts until one decodes at width x height.
    bool picture_at(stream_viewer &viewer, unsigned width, unsigned height) {
        // Begins one past the parts already held, so a picture received before the call does not
        // count. Parts still in the old size after a change of timings are passed over, and the
        // search gives up if no further part comes within 30 s.
        for (size_t n = viewer.reader.parts.size() + 1; n < viewer.reader.parts.size() + 100; ++n) {
            if (viewer.read_parts(n, std::chrono::seconds(30)) < n) return false;
            const decoded d = decode_jpeg(viewer.reader.parts.back());
            if (d.ok && d.width == width && d.height == height) return true;
        }
        return false;
    }

    // A stream ends after 3 s without a frame here (the product's is ten seconds).
    camhost host{{"--simulate", "-p", "0", "-i", "-f 30", "--stall-timeout", "2"},
                 {"SIMCAM_HDMI=320x240", "CAMHOST_TEST_STREAM_STALL_MS=3000"}};
    uint32_t signal_mode = 0, timings = 0;
};

// A single viewer stays connected through new timings, a lost signal and its return. The one
// stream has to carry the pictures of both sizes, and the viewer count shows that it was not
// dropped on the way.
TEST_F(HdmiCamhost, FollowsNewTimingsAndWaitsOutNoSignalWithTheViewerConnected) {
    const int port = host.port();
    json s = state(port);
    EXPECT_EQ(s["width"], 320);
    EXPECT_EQ(s["height"], 240);
    stream_viewer viewer(port);
    ASSERT_TRUE(picture_at(viewer, 320, 240));

    // New timings: the pictures, the state and the lists follow in the same stream.
    ASSERT_NO_FATAL_FAILURE(set(timings, 2));  // 640x480
    ASSERT_TRUE(picture_at(viewer, 640, 480)) << host.err();
    // The default is a null, which never equals 480, so an answer without a height just leads to
    // another try.
    ASSERT_TRUE(eventually([&] { return state(port).value("height", json()) == 480; }, STATE_BOUND));
    const json formats = get_json(port, "/inputs/0/formats");
    EXPECT_EQ(formats["current"]["width"], 640);
    // The list offers one size, that of the timings now in force.
    EXPECT_EQ(formats["formats"][0]["sizes"].size(), 1u);

    // No signal: a state with its reason, in the state and in /metrics.
    ASSERT_NO_FATAL_FAILURE(set(signal_mode, 1));
    s = await_state(port, "no signal");
    EXPECT_EQ(s.value("reason", ""), "no signal on /dev/video0");
    const json metrics = parse_metrics(request(port, "/metrics").body);
    EXPECT_EQ(sample(metrics, "camhost_input_state", {{"state", "no signal"}}), 1);
    EXPECT_EQ(sample(metrics, "camhost_input_state_reason",
                     {{"state", "no signal"}, {"reason", "no signal on /dev/video0"}}),
              1);
    // Past the stall limit and a quiet stream's limit, by camhost's own count: nothing ends.
    ASSERT_TRUE(eventually(
        [&] {
            s = state(port);
            // An age above 4 s is past both limits the fixture sets, 2 s for the stall and 3 s for
            // a quiet stream. The type is checked before the number is read.
            return s.value("state", "") == "no signal" && s["last_frame_age"].is_number() &&
                   s["last_frame_age"].get<double>() > 4;
        },
        std::chrono::seconds(60)))
        << s.dump();
    EXPECT_EQ(host.ended_within(std::chrono::milliseconds(0)), std::nullopt) << host.err();
    EXPECT_EQ(s["viewers"], 1) << "the stream was ended: " << s.dump();

    // The signal again: pictures in the same stream, and streaming with no stall exit after.
    ASSERT_NO_FATAL_FAILURE(set(signal_mode, 0));
    // The last frame is by now older than the stall limit. If the time without a signal counted as
    // a stall, camhost would have ended instead of sending pictures again.
    ASSERT_TRUE(picture_at(viewer, 640, 480)) << host.err();
    s = await_state(port, "streaming");
    EXPECT_EQ(s["viewers"], 1) << s.dump();
    EXPECT_EQ(host.ended_within(std::chrono::milliseconds(0)), std::nullopt) << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
}
