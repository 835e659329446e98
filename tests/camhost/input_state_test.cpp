// The state an input reports, from what camhost knows of it.
#include <gtest/gtest.h>

#include <cerrno>

#include "inputs/frame_store.h"
#include "inputs/input_state.h"
#include "service/devices.h"
#include "test_cases.h"

using namespace camhost;

namespace {

// Feeds hand-made facts about an input to state_of and checks the state, reason and stall length
// it reports; ages are given as numbers, so no clock is needed. Small builders fill the facts for
// a running or a waiting input, and a parameter table pairs them with the expected report. Plain
// tests then pin the stall threshold, the device reason and the asked rate.
input_facts running(double fps, uint64_t frames, double age, double running_seconds) {
    input_facts f;
    f.phase = input_phase::running;
    f.device = "/dev/video0";
    f.asked_fps = fps;
    f.frames = frames;
    // Before the first frame the cases pass -1 here; the stall is then counted from
    // running_seconds, so 4.7 s without a frame reports 4.7.
    f.last_frame_age = age;
    f.running_seconds = running_seconds;
    return f;
}

// An input that publishes few frames while its camera delivers at its own rate.
input_facts idle(double frame_age, double camera_age) {
    input_facts f = running(30, 5, frame_age, 60);
    f.last_camera_age = camera_age;
    return f;
}

struct state_case {
    const char *name;
    input_facts facts;
    input_state state;
    std::string reason;
    // Cases that are not stalled leave this at 0, so the test also demands a zero stall length for
    // them.
    double stalled_seconds = 0;
};

class InputStates : public testing::TestWithParam<state_case> {};

TEST_P(InputStates, SayTheStateAndWhy) {
    const state_case &c = GetParam();
    const state_report r = state_of(c.facts);
    EXPECT_STREQ(state_name(r.state), state_name(c.state));
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_DOUBLE_EQ(r.stalled_seconds, c.stalled_seconds);
}

// A timed input that has been quiet for `age` seconds, with `signal` from its plugin and the
// lost signal last seen `signal_age` seconds ago.
input_facts timed(int signal, double age, double signal_age) {
    input_facts f = running(30, 100, age, 60);
    f.source_signal = signal;
    f.signal_age = signal_age;
    return f;
}

input_facts waiting(const std::string &reason) {
    input_facts f;
    f.phase = input_phase::waiting;
    f.waiting_reason = reason;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputStates,
    testing::Values(
        state_case{"WaitingSaysWhy", waiting("/dev/video0 is missing"), input_state::waiting,
                   "/dev/video0 is missing"},
        state_case{"InitialisedButNotRun", input_facts{}, input_state::starting, ""},
        state_case{"RunningBeforeItsFirstFrame", running(30, 0, -1, 1.5), input_state::starting, ""},
        state_case{"NoFirstFrameForTwoSeconds", running(30, 0, -1, 4.7), input_state::stalled,
                   "no frame yet from /dev/video0 for 4 s", 4.7},
        state_case{"FreshFrame", running(30, 100, 0.03, 10), input_state::streaming, ""},
        state_case{"FastCameraQuietForTwoSeconds", running(30, 100, 2.5, 10), input_state::stalled,
                   "no frame from /dev/video0 for 2 s", 2.5},
        // One frame a second: three periods without a frame, not two seconds, make a stall.
        state_case{"SlowCameraBetweenFrames", running(1, 10, 2.5, 10), input_state::streaming, ""},
        state_case{"SlowCameraThreePeriodsQuiet", running(1, 10, 3.2, 10), input_state::stalled,
                   "no frame from /dev/video0 for 3 s", 3.2},
        // Few frames published while the camera runs: idle, not stalled.
        state_case{"IdleWhileTheCameraRuns", idle(20, 0.1), input_state::streaming, ""},
        state_case{"IdleCameraQuiet", idle(20, 5.5), input_state::stalled, "no frame from /dev/video0 for 5 s", 5.5},
        state_case{"FreshFrameOfAnIdleInput", idle(0.5, 3), input_state::streaming, ""},

        // Without a signal an input is not stalled, however long it is quiet.
        state_case{"NoSignal", timed(1, 40, 0.1), input_state::no_signal, "no signal on /dev/video0"},
        state_case{"NoLock", timed(2, 40, 0.1), input_state::no_signal, "the signal on /dev/video0 cannot be locked"},
        state_case{"OutOfRange", timed(3, 40, 0.1), input_state::no_signal,
                   "the signal on /dev/video0 is out of range"},
        // After the signal's return, quiet counts from then.
        state_case{"SignalJustBack", timed(0, 40, 0.5), input_state::streaming, ""},
        state_case{"QuietSinceTheSignalCameBack", timed(0, 40, 2.5), input_state::stalled,
                   "no frame from /dev/video0 for 2 s", 2.5}),
    testsupport::CaseName());

// The expected values follow max(2, 3 / fps): 30 gives 0.1 and is raised to 2, 1.5 is the
// crossover, 0.5 gives 6.
TEST(StallThreshold, IsThreeFramePeriodsAndAtLeastTwoSeconds) {
    EXPECT_DOUBLE_EQ(stall_threshold(30), 2);
    EXPECT_DOUBLE_EQ(stall_threshold(1.5), 2);
    EXPECT_DOUBLE_EQ(stall_threshold(1), 3);
    EXPECT_DOUBLE_EQ(stall_threshold(0.5), 6);
}

TEST(DeviceReason, NamesAMissingNodeAndWhyAnotherDoesNotOpen) {
    EXPECT_EQ(device_reason("/dev/video0", ENOENT), "/dev/video0 is missing");
    // ENOTDIR means that a parent in the path is no directory, so the node is as missing as with
    // ENOENT.
    EXPECT_EQ(device_reason("/dev/v4l/by-id/cam", ENOTDIR), "/dev/v4l/by-id/cam is missing");
    EXPECT_EQ(device_reason("/dev/video0", EACCES), "/dev/video0 cannot be opened: Permission denied");
    EXPECT_EQ(device_reason("/dev/video0", 0), "");
}

TEST(AskedRate, ComesFromThePluginsRateOption) {
    EXPECT_DOUBLE_EQ(asked_fps({}), 5);
    EXPECT_DOUBLE_EQ(asked_fps({"-d", "/dev/video0", "-f", "15"}), 15);
    EXPECT_DOUBLE_EQ(asked_fps({"--fps=1", "-r", "VGA"}), 1);
    // A rate that is no number falls back to 5, as if no option were given.
    EXPECT_DOUBLE_EQ(asked_fps({"-f", "x"}), 5);
}

// The state's frame size when the lists name none comes from the latest frame's header.
TEST(JpegSize, ComesFromTheFrameHeaderPastOtherSegments) {
    const std::string soi = "\xFF\xD8", app0 = std::string("\xFF\xE0\x00\x04\x00\x00", 6);
    const std::string dht = std::string("\xFF\xC4\x00\x03\x00", 5);
    // The segments' 15 bytes of components as zeros, appended (GCC 12's array-bounds check
    // misreads a sum of two temporaries on 32-bit ARM).
    std::string sof0("\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80\x03", 10);
    std::string sof2("\xFF\xC2\x00\x11\x08\x04\x38\x07\x80\x03", 10);
    sof0.append(15, '\0');
    sof2.append(15, '\0');
    const std::string sos = std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    EXPECT_EQ(jpeg_size(soi + app0 + dht + sof0), std::make_pair(640u, 480u));
    EXPECT_EQ(jpeg_size(soi + sof2), std::make_pair(1920u, 1080u));
    EXPECT_EQ(jpeg_size(soi + app0 + sos + sof0), std::nullopt);  // a marker pair inside the scan is no header
    EXPECT_EQ(jpeg_size(soi + app0), std::nullopt);
    EXPECT_EQ(jpeg_size("not a jpeg at all, long enough"), std::nullopt);
    EXPECT_EQ(jpeg_size(soi + sof0.substr(0, 7)), std::nullopt);  // cut short
}

}  // namespace
