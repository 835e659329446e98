// camhost keeping the inputs' settings in a state directory, on the simulated
// camera: what a client set comes back after a restart (automatic modes
// before their manual partners), what is not kept, the files it refuses, a
// directory it cannot write, the reset to defaults, and a file that survives
// SIGKILL at any moment.
#include <gtest/gtest.h>
#include <host_interface.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "inputs/kept_settings.h"
#include "support.h"
#include "test_cases.h"

using namespace camhost_test;
using ::camhost::kept_control;
using ::camhost::kept_record;
using ::camhost::parse_record;
using host_process = camhost_test::camhost;
using nlohmann::json;

namespace {

const std::string KEPT = "dev_video0.json";
const std::string SIMULATED_CARD = "Simulated Camera";
const std::string SIMULATED_BUS = "usb-0000:00:14.0-1";
constexpr int EXPOSURE_MANUAL = V4L2_EXPOSURE_MANUAL;

// Sends a command; its result (0 done, -1 refused), or -2 when camhost did not answer 200.
int command(int port, uint32_t group, uint32_t control, int value) {
    const http_response r =
        post_json(port, "/inputs/0/command", json{{"control", control}, {"group", group}, {"value", value}}.dump());
    if (r.status != 200) return -2;
    return json::parse(r.body).value("result", -2);
}
int set(int port, uint32_t control, int value) { return command(port, GROUP_V4L2_CONTROL, control, value); }

// The controls' values as camhost lists them, by id.
std::map<uint32_t, int> values(int port) {
    std::map<uint32_t, int> out;
    const json list = get_json(port, "/inputs/0/controls");
    for (const auto &c : list["controls"]) out[c["id"].get<uint32_t>()] = c["value"].get<int>();
    return out;
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::optional<kept_record> kept_in(const std::string &path) {
    const std::string text = read_file(path);
    auto parsed = parse_record(text);
    if (!parsed.record) ADD_FAILURE() << path << ": " << parsed.error << "\n" << text;
    return parsed.record;
}

std::vector<uint32_t> ids_of(const std::vector<kept_control> &controls) {
    std::vector<uint32_t> ids;
    for (const auto &c : controls) ids.push_back(c.id);
    return ids;
}

kept_record simulated_record(std::vector<kept_control> controls) {
    kept_record r;
    r.identity = ::camhost::identity_of("/dev/video0", SIMULATED_CARD, SIMULATED_BUS);
    r.options = {"-f", "30"};
    r.controls = std::move(controls);
    return r;
}

// camhost's line once it has applied the kept settings ("" when it did not say it).
std::string applied_line(const host_process &h) {
    const std::string start = "camhost: input 0: applied the kept settings: ";
    if (!h.await_err(start)) return "";
    const std::string err = h.err();
    const auto at = err.find(start);
    return err.substr(at, err.find('\n', at) - at);
}

class KeptSettings : public testing::Test {
  protected:
    // camhost on the simulated camera keeping its settings in dir_; serving.
    std::unique_ptr<host_process> start(const std::string &input = "-f 30",
                                        const std::vector<std::string> &extra = {},
                                        const std::vector<std::string> &env = {}, const std::string &dir = "",
                                        bool await_frames = true) {
        std::vector<std::string> args{"--simulate", "-p", "0", "--state-dir", dir.empty() ? dir_.path() : dir,
                                      "-i",         input};
        args.insert(args.end(), extra.begin(), extra.end());
        auto h = std::make_unique<host_process>(args, env);
        EXPECT_TRUE(h->serving()) << h->out() << h->err();
        // The plugin takes commands once its capture thread runs: after the first frame.
        EXPECT_TRUE(!await_frames ||
                    (h->serving() &&
                     testsupport::eventually(
                         [&] { return get_json(h->port(), "/inputs/0/state").value("frames", 0) > 0; }, START_BOUND)))
            << h->err();
        return h;
    }
    std::string kept() const { return dir_ / KEPT; }
    temp_dir dir_;
};

TEST_F(KeptSettings, ValuesComeBackAfterARestartWithAutomaticModesBeforeTheirPartners) {
    const std::vector<std::string> env{"SIMCAM_JPEGCOMP=80"};
    {
        auto h = start("-f 30", {}, env);
        const int port = h->port();
        ASSERT_EQ(set(port, V4L2_CID_POWER_LINE_FREQUENCY, 1), 0);  // a menu
        ASSERT_EQ(set(port, V4L2_CID_AUTO_WHITE_BALANCE, 0), 0);    // a boolean, an automatic mode
        ASSERT_EQ(set(port, V4L2_CID_WHITE_BALANCE_TEMPERATURE, 5000), 0);
        ASSERT_EQ(set(port, V4L2_CID_EXPOSURE_AUTO, EXPOSURE_MANUAL), 0);  // a menu, an automatic mode
        ASSERT_EQ(set(port, V4L2_CID_EXPOSURE_ABSOLUTE, 500), 0);
        ASSERT_EQ(set(port, V4L2_CID_BRIGHTNESS, 201), 0);
        ASSERT_EQ(set(port, V4L2_CID_BRIGHTNESS, 200), 0);    // the last value, at its first place
        ASSERT_EQ(command(port, GROUP_RESOLUTION, 0, 1), 0);  // 320x240
        ASSERT_EQ(command(port, GROUP_JPEG_QUALITY, 0, 60), 0);
        ASSERT_EQ(h->stop(), 0) << h->err();
    }
    auto record = kept_in(kept());
    ASSERT_TRUE(record);
    EXPECT_EQ(ids_of(record->controls),
              (std::vector<uint32_t>{V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CID_AUTO_WHITE_BALANCE,
                                     V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_EXPOSURE_AUTO,
                                     V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_BRIGHTNESS}))
        << read_file(kept());
    EXPECT_EQ(record->controls.back().value, 200);
    ASSERT_TRUE(record->size);
    EXPECT_EQ(*record->size, (::camhost::kept_size{320, 240, "MJPG"}));
    EXPECT_EQ(record->jpeg_quality, 60);
    std::printf("kept file:\n%s", read_file(kept()).c_str());

    // Written order with the manual controls first: the simulated camera refuses
    // them while their automatic mode is on, so only modes-first order gets them all in.
    std::vector<kept_control> &c = record->controls;
    record->controls = {c[2], c[4], c[0], c[5], c[1], c[3]};
    write_file(kept(), ::camhost::to_json(*record));

    auto h = start("-f 30", {}, env);
    ASSERT_EQ(applied_line(*h), "camhost: input 0: applied the kept settings: 6 of 6 controls, JPEG quality 60")
        << h->err();
    EXPECT_NE(h->err().find("camhost: input 0: the kept frame size 320x240 (MJPG) is asked for"), std::string::npos);
    const auto v = values(h->port());
    EXPECT_EQ(v.at(V4L2_CID_POWER_LINE_FREQUENCY), 1);
    EXPECT_EQ(v.at(V4L2_CID_AUTO_WHITE_BALANCE), 0);
    EXPECT_EQ(v.at(V4L2_CID_WHITE_BALANCE_TEMPERATURE), 5000);
    EXPECT_EQ(v.at(V4L2_CID_EXPOSURE_AUTO), EXPOSURE_MANUAL);
    EXPECT_EQ(v.at(V4L2_CID_EXPOSURE_ABSOLUTE), 500);
    EXPECT_EQ(v.at(V4L2_CID_BRIGHTNESS), 200);
    EXPECT_EQ(get_json(h->port(), "/inputs/0/controls")["jpeg_quality"], 60);
    const json current = get_json(h->port(), "/inputs/0/formats")["current"];
    EXPECT_EQ(current["width"], 320);
    EXPECT_EQ(current["height"], 240);
    EXPECT_EQ(h->err().find("refused"), std::string::npos) << h->err();
    const json described = get_json(h->port(), "/inputs/0/settings");
    EXPECT_EQ(described["saved"], true);
    EXPECT_EQ(described["controls"].size(), 6u);
    EXPECT_EQ(described["size"], "320x240");
    EXPECT_EQ(h->stop(), 0);
}

TEST_F(KeptSettings, AButtonPressedIsNotKept) {
    auto h = start("-f 30", {}, {"SIMCAM_BUTTON=1"});
    ASSERT_EQ(set(h->port(), V4L2_CID_PAN_RESET, 1), 0);
    ASSERT_EQ(set(h->port(), V4L2_CID_BRIGHTNESS, 90), 0);
    ASSERT_EQ(h->stop(), 0);
    const auto record = kept_in(kept());
    ASSERT_TRUE(record);
    EXPECT_EQ(ids_of(record->controls), std::vector<uint32_t>{V4L2_CID_BRIGHTNESS}) << read_file(kept());
}

TEST_F(KeptSettings, ARefusedValueAndAControlThatIsGoneAreEachOneLineAndSkipped) {
    write_file(kept(), ::camhost::to_json(simulated_record({{V4L2_CID_BRIGHTNESS, "Brightness", 999},
                                                            {V4L2_CID_CONTRAST, "Contrast", 10},
                                                            {V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", 2},
                                                            {0x00980999, "Gone", 5}})));
    auto h = start();
    ASSERT_EQ(applied_line(*h), "camhost: input 0: applied the kept settings: 1 of 4 controls") << h->err();
    const std::string err = h->err();
    // Each with its reason: a value camhost did not send, and the device's answer to a menu hole.
    for (const char *line : {"camhost: input 0: the camera refused the kept value 999 of 'Brightness' (out of range "
                             "(255 at most), not sent): skipped\n",
                             "camhost: input 0: the camera refused the kept value 2 of 'Auto Exposure' (EINVAL: "
                             "Invalid argument): skipped\n",
                             "camhost: input 0: the camera has no control 'Gone' (id 9963929) to set any more: its "
                             "kept value 5 is dropped\n"})
        EXPECT_EQ(occurrences(err, line), 1u) << line << err;
    EXPECT_EQ(values(h->port()).at(V4L2_CID_CONTRAST), 10);
    EXPECT_EQ(values(h->port()).at(V4L2_CID_BRIGHTNESS), 128);
    ASSERT_EQ(h->stop(), 0);
    const auto record = kept_in(kept());
    ASSERT_TRUE(record);
    EXPECT_EQ(ids_of(record->controls), std::vector<uint32_t>{V4L2_CID_CONTRAST}) << "the skipped ones are dropped";
}

TEST_F(KeptSettings, AChangedFrameSizeOptionWinsOverTheKeptSize) {
    {
        auto h = start("-f 30");
        ASSERT_EQ(command(h->port(), GROUP_RESOLUTION, 0, 4), 0);  // 1280x720
        ASSERT_EQ(set(h->port(), V4L2_CID_BRIGHTNESS, 200), 0);
        ASSERT_EQ(h->stop(), 0);
    }
    auto h = start("-f 30 -r 320x240");
    ASSERT_EQ(applied_line(*h), "camhost: input 0: applied the kept settings: 1 of 1 controls") << h->err();
    EXPECT_NE(h->err().find("camhost: input 0: the configured options changed since the settings were kept: the "
                            "configured frame size wins over the kept 1280x720\n"),
              std::string::npos)
        << h->err();
    const json current = get_json(h->port(), "/inputs/0/formats")["current"];
    EXPECT_EQ(current["width"], 320);
    EXPECT_EQ(values(h->port()).at(V4L2_CID_BRIGHTNESS), 200);
    ASSERT_EQ(h->stop(), 0);
    const auto record = kept_in(kept());
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->size);
    EXPECT_EQ(record->options, (std::vector<std::string>{"-f", "30", "-r", "320x240"}));
}

TEST_F(KeptSettings, AnotherCameraOnTheSamePathGetsNothing) {
    {
        auto h = start();
        ASSERT_EQ(set(h->port(), V4L2_CID_BRIGHTNESS, 200), 0);
        ASSERT_EQ(h->stop(), 0);
    }
    const std::string first = read_file(kept());
    auto h = start("-f 30", {}, {"SIMCAM_CARD=Other Camera"});
    ASSERT_TRUE(h->await_err("the camera keeps its own values\n")) << h->err();
    EXPECT_NE(h->err().find("camhost: input 0: the kept settings in " + kept() +
                            " cannot be used (kept for another camera ('Simulated Camera' at " + SIMULATED_BUS +
                            ", this is 'Other Camera' at " + SIMULATED_BUS +
                            ")): moved aside to dev_video0.json.bad; the camera keeps its own values\n"),
              std::string::npos)
        << h->err();
    EXPECT_EQ(values(h->port()).at(V4L2_CID_BRIGHTNESS), 128);
    EXPECT_EQ(read_file(kept() + ".bad"), first);
    ASSERT_EQ(set(h->port(), V4L2_CID_BRIGHTNESS, 50), 0);
    ASSERT_EQ(h->stop(), 0);
    const auto record = kept_in(kept());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->identity.card, "Other Camera");
}

struct bad_case {
    const char *name;
    std::string text;
    const char *why;
};

std::string oversized() {
    kept_record r = simulated_record({{V4L2_CID_BRIGHTNESS, std::string(70000, 'B'), 200}});
    return ::camhost::to_json(r);
}

std::string too_many() {
    std::vector<kept_control> controls;
    for (uint32_t i = 0; i < 14; ++i) controls.push_back({V4L2_CID_BASE + i, "Control " + std::to_string(i), 1});
    return ::camhost::to_json(simulated_record(controls));
}

class BadKeptFile : public KeptSettings, public testing::WithParamInterface<bad_case> {};

TEST_P(BadKeptFile, IsReportedOnceMovedAsideAndIgnored) {
    write_file(kept(), GetParam().text);
    auto h = start();
    ASSERT_TRUE(h->await_err("the camera keeps its own values\n")) << h->err();
    const std::string err = h->err();
    EXPECT_EQ(occurrences(err, "cannot be used ("), 1u) << err;
    EXPECT_NE(err.find(std::string("camhost: input 0: the kept settings in ") + kept() + " cannot be used (" +
                       GetParam().why),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file(kept() + ".bad"), GetParam().text);
    EXPECT_NE(access(kept().c_str(), F_OK), 0);
    EXPECT_EQ(values(h->port()).at(V4L2_CID_BRIGHTNESS), 128);
    EXPECT_EQ(h->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadKeptFile,
    testing::Values(bad_case{"Corrupt", "{\"kept_settings\": 1, \"device\": \x01\xff", "not JSON"},
                    bad_case{"Truncated", too_many().substr(0, too_many().size() / 2), "not JSON"},
                    bad_case{"Oversized", oversized(), "larger than 64 KiB"},
                    bad_case{"MoreEntriesThanControls", too_many(), "14 controls, more than the camera's 13"},
                    bad_case{"Foreign", "{\"colour\": \"blue\"}\n", "not a file of kept settings"}),
    testsupport::CaseName());

struct unwritable_case {
    const char *name;
    std::string (*dir)(const temp_dir &);
};

class UnwritableStateDirectory : public KeptSettings, public testing::WithParamInterface<unwritable_case> {};

TEST_P(UnwritableStateDirectory, IsOneLineAndNoSaving) {
    const std::string dir = GetParam().dir(dir_);
    auto h = start("-f 30", {}, {}, dir);
    ASSERT_EQ(set(h->port(), V4L2_CID_BRIGHTNESS, 200), 0);
    const json described = get_json(h->port(), "/inputs/0/settings");
    EXPECT_EQ(described["saved"], false);
    EXPECT_EQ(described["why_not"], "its state directory cannot be written");
    ASSERT_EQ(h->stop(), 0);
    EXPECT_EQ(occurrences(h->err(), "camhost: settings are not saved: "), 1u) << h->err();
    EXPECT_NE(access((dir + "/" + KEPT).c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableStateDirectory,
    testing::Values(unwritable_case{"Missing", [](const temp_dir &tmp) { return tmp / "missing"; }},
                    // Not even root makes files there.
                    unwritable_case{"ReadOnlyForEveryone", [](const temp_dir &) { return std::string("/proc"); }}),
    testsupport::CaseName());

TEST_F(KeptSettings, AReadOnlyDirectoryStillGivesItsValuesButKeepsNoNewOnes) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a directory of mode 0555";
    const std::string text = ::camhost::to_json(simulated_record({{V4L2_CID_BRIGHTNESS, "Brightness", 200}}));
    write_file(kept(), text);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
    auto h = start();
    ASSERT_EQ(applied_line(*h), "camhost: input 0: applied the kept settings: 1 of 1 controls") << h->err();
    EXPECT_EQ(values(h->port()).at(V4L2_CID_BRIGHTNESS), 200);
    ASSERT_EQ(set(h->port(), V4L2_CID_CONTRAST, 10), 0);
    ASSERT_EQ(h->stop(), 0);
    chmod(dir_.path().c_str(), 0755);
    EXPECT_EQ(occurrences(h->err(), "camhost: settings are not saved: "), 1u) << h->err();
    EXPECT_EQ(read_file(kept()), text);
}

http_response reset(int port, const std::string &body = "{}") {
    request_options o;
    o.method = "POST";
    o.headers = {{"Content-Type", "application/json"}};
    o.body = body;
    return request(port, "/inputs/0/reset", o);
}

std::vector<uint32_t> ids_in(const json &list) {
    std::vector<uint32_t> ids;
    for (const auto &c : list) ids.push_back(c["id"]);
    return ids;
}

TEST_F(KeptSettings, ResetPutsTheKeptControlsBackToTheirDefaultsAndDropsTheFile) {
    auto h = start();
    const int port = h->port();
    ASSERT_EQ(set(port, V4L2_CID_BRIGHTNESS, 200), 0);
    ASSERT_EQ(set(port, V4L2_CID_AUTO_WHITE_BALANCE, 0), 0);
    ASSERT_EQ(set(port, V4L2_CID_WHITE_BALANCE_TEMPERATURE, 5000), 0);
    ASSERT_EQ(set(port, V4L2_CID_POWER_LINE_FREQUENCY, 1), 0);
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            const auto r = parse_record(read_file(kept())).record;
            return r && r->controls.size() == 4;
        },
        std::chrono::seconds(30)))
        << read_file(kept());

    EXPECT_EQ(reset(port, "{\"all\": 1}").status, 400);
    EXPECT_EQ(request(port, "/inputs/0/reset").status, 405);
    const http_response r = reset(port);
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = json::parse(r.body);
    EXPECT_EQ(answer["result"], 0);
    // The automatic mode first; the temperature is left to it once it is on again.
    EXPECT_EQ(ids_in(answer["reset"]), (std::vector<uint32_t>{V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CID_BRIGHTNESS,
                                                              V4L2_CID_POWER_LINE_FREQUENCY}));
    EXPECT_EQ(ids_in(answer["skipped"]), std::vector<uint32_t>{V4L2_CID_WHITE_BALANCE_TEMPERATURE});
    EXPECT_TRUE(answer["refused"].empty());
    EXPECT_TRUE(answer["settings"]["controls"].empty());
    EXPECT_NE(access(kept().c_str(), F_OK), 0) << read_file(kept());
    const auto v = values(port);
    EXPECT_EQ(v.at(V4L2_CID_BRIGHTNESS), 128);
    EXPECT_EQ(v.at(V4L2_CID_AUTO_WHITE_BALANCE), 1);
    EXPECT_EQ(v.at(V4L2_CID_POWER_LINE_FREQUENCY), 2);
    ASSERT_EQ(h->stop(), 0);
    EXPECT_NE(access(kept().c_str(), F_OK), 0) << "nothing is kept after a reset";
}

TEST_F(KeptSettings, UnderReadOnlyTheResetIsRefusedAndTheKeptValuesStillApply) {
    const std::string text = ::camhost::to_json(simulated_record({{V4L2_CID_BRIGHTNESS, "Brightness", 200}}));
    write_file(kept(), text);
    auto h = start("-f 30", {"--read-only"});
    ASSERT_EQ(applied_line(*h), "camhost: input 0: applied the kept settings: 1 of 1 controls") << h->err();
    EXPECT_EQ(reset(h->port()).status, 403);
    EXPECT_EQ(values(h->port()).at(V4L2_CID_BRIGHTNESS), 200);
    ASSERT_EQ(h->stop(), 0);
    EXPECT_EQ(read_file(kept()), text);
}

// A stop that comes before the first frame (one frame a second) or while the
// kept values are being written: the plugin refuses commands then, which says
// nothing of the camera, so the file keeps every value.
TEST_F(KeptSettings, AStopRightAfterTheStartKeepsTheWholeFile) {
    kept_record r = simulated_record({{V4L2_CID_BRIGHTNESS, "Brightness", 200}, {V4L2_CID_CONTRAST, "Contrast", 10}});
    r.options = {"-f", "1"};
    write_file(kept(), ::camhost::to_json(r));
    auto h = start("-f 1", {}, {}, "", false);
    ASSERT_EQ(h->stop(), 0) << h->err();
    const auto back = kept_in(kept());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r) << h->err();
}

// Commands as fast as camhost answers them for a while: the file is replaced
// (renamed into place) at most once a second, and at once after the last one
// at the clean stop. Counted by inotify, which sees every rename.
TEST_F(KeptSettings, CommandsInABurstAreSavedAtMostOnceASecondAndOnceMoreAtTheStop) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir_.path().c_str(), IN_MOVED_TO), 0);
    size_t renames = 0;
    auto count = [&] {
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
            for (char *p = buf; p < buf + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(p);
                if (e->len && KEPT == e->name) ++renames;
                p += sizeof(inotify_event) + e->len;
            }
    };
    auto h = start();
    constexpr int COMMANDS = 200;
    int acknowledged = 0, last = 0;
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < COMMANDS; ++i) {
        const int hue = -180 + i % 361;
        if (set(h->port(), V4L2_CID_HUE, hue) == 0) {
            ++acknowledged;
            last = hue;
        }
        count();  // read as they come: the kernel may merge events left unread
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_EQ(h->stop(), 0);
    count();
    close(watch);
    ASSERT_GT(acknowledged, 0);
    EXPECT_LE(double(renames), seconds + 2) << renames << " writes in " << seconds << " s";
    EXPECT_GE(renames, 1u);
    const auto record = kept_in(kept());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->controls.at(0).value, last) << "the stop saves the last acknowledged value";
    std::printf("%d commands acknowledged in %.2f s, the file written %zu times\n", acknowledged, seconds, renames);
}

// SIGKILL at a random moment while commands come as fast as camhost answers
// them: the file is always whole and holds a value that was acknowledged, in
// this run or (when this run saved nothing yet) the one before.
TEST_F(KeptSettings, AKillAtAnyMomentLeavesAWholeFileWithAnAcknowledgedValue) {
    constexpr int ROUNDS = 6;
    constexpr int BAND = 60;  // hue values of one round: -180 + BAND * round ...
    std::mt19937 random(20261221);
    std::optional<int> saved;  // the hue in the file after the previous round
    int rounds_saving = 0;
    size_t acknowledged_total = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        auto h = start();
        std::set<int> acknowledged;
        std::mutex mutex;
        std::atomic<bool> stop{false};
        std::thread client([&] {
            for (int i = 0; !stop; ++i) {
                const int hue = -180 + BAND * round + i % BAND;
                if (set(h->port(), V4L2_CID_HUE, hue) == 0) {
                    std::lock_guard lock(mutex);
                    acknowledged.insert(hue);
                }
            }
        });
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 2500)(random));
        std::this_thread::sleep_for(delay);  // the moment of the kill, not a wait for an event
        h->stop(SIGKILL);
        stop = true;
        client.join();
        acknowledged_total += acknowledged.size();
        if (access(kept().c_str(), F_OK) != 0) {
            EXPECT_FALSE(saved) << "round " << round << ": the file is gone";
            continue;
        }
        const auto record = kept_in(kept());
        ASSERT_TRUE(record) << "round " << round;
        ASSERT_EQ(record->controls.size(), 1u) << read_file(kept());
        const int hue = record->controls[0].value;
        std::lock_guard lock(mutex);
        const bool from_this_round = acknowledged.count(hue) > 0;
        EXPECT_TRUE(from_this_round || (saved && hue == *saved))
            << "round " << round << ": hue " << hue << " was never acknowledged";
        rounds_saving += from_this_round;
        saved = hue;
    }
    EXPECT_GT(rounds_saving, 0);
    // What a kill in the middle of a save left (and one planted for certain) goes at the next start.
    write_file(dir_ / ("." + std::string(KEPT) + ".Ab12Cd"), "{\"cut");
    const std::string left =
        camhost_test::run({"sh", "-c", "ls -A " + dir_.path() + " | grep -c '^\\.' || true"}).out;
    {
        auto h = start();
        EXPECT_TRUE(h->await_err("of an interrupted save in " + dir_.path())) << h->err();
        EXPECT_EQ(camhost_test::run({"sh", "-c", "ls -A " + dir_.path()}).out, std::string(KEPT) + "\n");
    }
    std::printf(
        "%d rounds, %zu commands acknowledged, %d rounds left a value of their own; %s temporary files "
        "left before the next start, none after it\n",
        ROUNDS, acknowledged_total, rounds_saving, left.substr(0, left.find('\n')).c_str());
}

}  // namespace
