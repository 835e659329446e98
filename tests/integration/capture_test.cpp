// Capture and shutdown through the test host: the production plugin, loaded
// with dlopen, streaming from the simulated camera. The tap (capture_tap.h)
// lets each test grab an exact number of frames and see what passed.
#include "capture_tap.h"
#include "simcam.h"
#include "stderr_capture.h"
#include "test_cases.h"
#include "test_host.h"
#include "v4l2tessik.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testhost::TestHost;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
const char *const kSize = "320x240";
constexpr uint32_t kRawCapacity = kWidth * kHeight * 2;  // the plugin's copy of one frame

// The slot's published state, read under frame_lock.
struct Published {
    bool has_buffer;
    std::vector<uint8_t> jpeg;
    frame_timestamp time;
};

Published peek(TestHost &host, int id) {
    input_slot &slot = host.slot(id);
    pthread_mutex_lock(&slot.frame_lock);
    Published p{slot.frame != nullptr, {}, slot.frame_time};
    if (slot.frame) p.jpeg.assign(slot.frame, slot.frame + slot.frame_size);
    pthread_mutex_unlock(&slot.frame_lock);
    return p;
}

using testsupport::StderrCapture;

size_t occurrences(const std::string &text, const std::string &word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

// Test cases print as their names.
using testsupport::PrintTo;

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 20s) {
    return testsupport::eventually(done, timeout);
}

// Prepares a slot for a pixel format that no option selects, with the plugin's
// own init_videoIn, as input_init would before its control discovery.
int init_with_format(TestHost &host, int id, uint32_t pixelformat, int fps) {
    using init_fn = int (*)(videoIn *, const char *, int, int, int, uint32_t, int, host_globals *, int);
    const auto init = reinterpret_cast<init_fn>(dlsym(testhost::plugin().handle, "init_videoIn"));
    if (!init) return -1;
    cam_slot &cam = testhost::plugin().cams[id];
    pthread_mutex_init(&cam.lock, nullptr);
    cam.id = id;
    cam.host = host.globals();
    cam.video = new videoIn{};
    return init(cam.video, "/dev/video0", kWidth, kHeight, fps, pixelformat, IO_METHOD_MMAP, host.globals(), id);
}

simcam::camera_config camera(bool free_running, bool mjpeg_tables = false) {
    simcam::camera_config cam = simcam::webcam();
    cam.free_running = free_running;
    cam.mjpeg_tables = mjpeg_tables;
    return cam;
}

class Capture : public testing::Test {
  protected:
    void SetUp() override {
        tap::reset();
        simcam::reset();
    }
    void TearDown() override {
        tap::open_gate();
        simcam::stall(false);
    }

    // A one-slot host on a configured camera, its broadcasts watched and the gate closed.
    void start(const std::vector<std::string> &args) {
        ASSERT_EQ(host->init(0, args), 0);
        run_gated();
    }
    void run_gated() {
        tap::watch(&host->slot(0).frame_ready);
        tap::close_gate();
        ASSERT_EQ(host->run(0), 0);
    }

    std::unique_ptr<TestHost> host = std::make_unique<TestHost>(2);
};

// ---------------------------------------------------------------------------
// A stream of frames in every mode

enum class Mode { mjpeg_with_tables, mjpeg_without_tables, yuyv, yuv420 };

struct StreamCase {
    const char *name;
    Mode mode;
    uint32_t pixelformat;
};

class Stream : public Capture, public testing::WithParamInterface<StreamCase> {};

TEST_P(Stream, EachOfAHundredFramesIsACompleteImageWithItsBufferTimeAndOneWakeUp) {
    const StreamCase &c = GetParam();
    simcam::configure({camera(true, c.mode == Mode::mjpeg_with_tables)});
    switch (c.mode) {
    case Mode::mjpeg_with_tables:
    case Mode::mjpeg_without_tables:
        ASSERT_NO_FATAL_FAILURE(start({"-r", kSize, "-f", "30"}));
        break;
    case Mode::yuv420:
        ASSERT_NO_FATAL_FAILURE(start({"-y", "-r", kSize, "-f", "30"}));
        break;
    case Mode::yuyv:
        ASSERT_EQ(init_with_format(*host, 0, V4L2_PIX_FMT_YUYV, 30), 0);
        ASSERT_NO_FATAL_FAILURE(run_gated());
        break;
    }
    const v4l2_pix_format negotiated = simcam::current_format("/dev/video0");
    ASSERT_EQ(negotiated.pixelformat, c.pixelformat);

    for (size_t k = 0; k < 100; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        tap::allow(1);
        const auto frame = host->next_frame(0, 20s);
        ASSERT_TRUE(frame.has_value());
        const auto grabbed = tap::dequeued();
        ASSERT_EQ(grabbed.size(), k + 1);

        const auto decoded = testhost::decode_jpeg(frame->jpeg);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, int(negotiated.width));
        EXPECT_EQ(decoded->height, int(negotiated.height));
        EXPECT_EQ(testhost::soi_to_eoi_length(frame->jpeg), frame->jpeg.size());
        EXPECT_EQ(frame->time.tv_sec, uint32_t(grabbed[k].tv_sec));
        EXPECT_EQ(frame->time.tv_usec, uint32_t(grabbed[k].tv_usec));
        if (c.mode == Mode::mjpeg_with_tables) {
            EXPECT_EQ(frame->jpeg.size(), grabbed[k].bytesused);
        }
        if (c.mode == Mode::mjpeg_without_tables) {
            EXPECT_EQ(frame->jpeg.size(), grabbed[k].bytesused + 420);
        }
        if (HasFailure()) return;
    }
    ASSERT_TRUE(tap::wait_gate_blocked());
    EXPECT_EQ(tap::broadcasts(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Stream,
                         testing::Values(StreamCase{"MjpegWithTables", Mode::mjpeg_with_tables, V4L2_PIX_FMT_MJPEG},
                                         StreamCase{"MjpegWithoutTables", Mode::mjpeg_without_tables,
                                                    V4L2_PIX_FMT_MJPEG},
                                         StreamCase{"Yuyv", Mode::yuyv, V4L2_PIX_FMT_YUYV},
                                         StreamCase{"Yuv420", Mode::yuv420, V4L2_PIX_FMT_YUV420}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// Which frames are published

struct SizeRuleCase {
    const char *name;
    std::vector<std::string> args;
    std::optional<uint32_t> bytesused;  // what the camera reports, when not the whole image
    bool published;
    size_t published_length;  // 0: any
    const char *message;      // on standard error once per frame, when set
};

class SizeRule : public Capture, public testing::WithParamInterface<SizeRuleCase> {};

// Twelve frames: three times as many as the driver has buffers, so every ignored
// buffer must have gone back to it.
TEST_P(SizeRule, PublishesOrDropsEveryFrame) {
    const SizeRuleCase &c = GetParam();
    simcam::configure({camera(true)});
    simcam::set_bytesused(c.bytesused);
    StderrCapture err;
    ASSERT_NO_FATAL_FAILURE(start(c.args));
    tap::allow(12);
    ASSERT_TRUE(tap::wait_gate_blocked());
    const std::string text = err.text();

    const auto grabbed = tap::dequeued();
    ASSERT_EQ(grabbed.size(), 12u);
    const Published now = peek(*host, 0);
    if (c.published) {
        EXPECT_EQ(tap::broadcasts(), 12u);
        EXPECT_EQ(now.time.tv_usec, uint32_t(grabbed.back().tv_usec));
        if (c.published_length) {
            EXPECT_EQ(now.jpeg.size(), c.published_length);
        }
    } else {
        EXPECT_EQ(tap::broadcasts(), 0u);
        EXPECT_TRUE(now.jpeg.empty());
    }
    if (c.message) {
        EXPECT_EQ(occurrences(text, c.message), 12u) << text;
    }
}

constexpr uint32_t kYuv420Bytes = kWidth * kHeight * 3 / 2;

INSTANTIATE_TEST_SUITE_P(
    Frames, SizeRule,
    testing::Values(
        SizeRuleCase{
            "ExactlyTheMinimumSize", {"-y", "-r", kSize, "-m", std::to_string(kYuv420Bytes)}, {}, true, 0, nullptr},
        SizeRuleCase{"OneByteBelowTheMinimumSize",
                     {"-y", "-r", kSize, "-m", std::to_string(kYuv420Bytes + 1)},
                     {},
                     false,
                     0,
                     nullptr},
        SizeRuleCase{"MjpegOf175Bytes", {"-r", kSize}, 175, false, 0, "Ignoring empty buffer ...\n"},
        // A frame cut by the camera has no end of image: not a whole JPEG, not published.
        SizeRuleCase{"MjpegOf176Bytes", {"-r", kSize}, 176, false, 0, nullptr},
        // Padding after the end of image is the camera's: published with the frame.
        SizeRuleCase{"MjpegPaddedToTheCopy", {"-r", kSize}, kRawCapacity, true, kRawCapacity + 420, nullptr},
        // Raw frames shorter than their image are not published, empty ones included.
        SizeRuleCase{"RawShortByOneByte", {"-y", "-r", kSize}, kYuv420Bytes - 1, false, 0, nullptr},
        SizeRuleCase{"RawEmpty", {"-y", "-r", kSize}, 0, false, 0, nullptr},
        SizeRuleCase{"MjpegLargerThanTheCopy",
                     {"-r", kSize},
                     kRawCapacity + 1,
                     false,
                     0,
                     "Ignoring oversized buffer from /dev/video0"}),
    testsupport::CaseName());

// A frame that cannot be completed leaves the previous image, length and time in place.
TEST_F(Capture, AFrameWithoutTablesOrBaselineStartIsNotPublished) {
    simcam::configure({camera(true)});
    ASSERT_NO_FATAL_FAILURE(start({"-r", kSize}));
    tap::allow(1);
    const auto good = host->next_frame(0, 20s);
    ASSERT_TRUE(good.has_value());

    // SOF0 becomes SOF2 (progressive): no tables, no baseline start.
    tap::edit_frames([](uint8_t *data, uint32_t bytes) {
        for (uint32_t k = 0; k + 1 < bytes; ++k) {
            if (data[k] == 0xFF && data[k + 1] == 0xC0) data[k + 1] = 0xC2;
        }
    });
    tap::allow(5);
    ASSERT_TRUE(tap::wait_gate_blocked());
    EXPECT_EQ(tap::dequeued().size(), 6u);
    EXPECT_EQ(tap::broadcasts(), 1u);
    const Published now = peek(*host, 0);
    EXPECT_EQ(now.jpeg, good->jpeg);
    EXPECT_EQ(now.time.tv_sec, good->time.tv_sec);
    EXPECT_EQ(now.time.tv_usec, good->time.tv_usec);
}

struct BrokenFrameCase {
    const char *name;
    uint32_t flags;                               // added to each dequeued buffer
    void (*edit)(uint8_t *data, uint32_t bytes);  // applied to each frame, when set
};

class BrokenFrames : public Capture, public testing::WithParamInterface<BrokenFrameCase> {};

// Frames that are not whole JPEG images leave the previous image and time in place, and
// grabbing goes on: the next good frame is published.
TEST_P(BrokenFrames, AreNotPublishedAndGrabbingGoesOn) {
    const BrokenFrameCase &c = GetParam();
    simcam::configure({camera(true)});
    ASSERT_NO_FATAL_FAILURE(start({"-r", kSize}));
    tap::allow(1);
    const auto good = host->next_frame(0, 20s);
    ASSERT_TRUE(good.has_value());

    simcam::set_buffer_flags(c.flags);
    if (c.edit) tap::edit_frames(c.edit);
    tap::allow(8);
    ASSERT_TRUE(tap::wait_gate_blocked());
    EXPECT_EQ(tap::broadcasts(), 1u);
    const Published now = peek(*host, 0);
    EXPECT_EQ(now.jpeg, good->jpeg);
    EXPECT_EQ(now.time.tv_usec, good->time.tv_usec);

    simcam::set_buffer_flags(0);
    tap::edit_frames(nullptr);
    tap::allow(1);
    const auto next = host->next_frame(0, 20s);
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(testhost::decode_jpeg(next->jpeg).has_value());
}

INSTANTIATE_TEST_SUITE_P(Frames, BrokenFrames,
                         testing::Values(BrokenFrameCase{"FlaggedCorrupt", V4L2_BUF_FLAG_ERROR, nullptr},
                                         BrokenFrameCase{"NoStartOfImage", 0,
                                                         [](uint8_t *data, uint32_t) { data[1] = 0x00; }},
                                         BrokenFrameCase{"NoEndOfImage", 0,
                                                         [](uint8_t *data, uint32_t bytes) {
                                                             for (uint32_t k = bytes; k-- > 1;)
                                                                 if (data[k - 1] == 0xFF && data[k] == 0xD9)
                                                                     data[k] = 0x00;
                                                         }}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// Frames the host needs

struct NeedCase {
    const char *name;
    std::vector<std::string> args;
    double need;       // frames per second asked for before the first frame
    size_t published;  // of the first six the camera delivers
};

class FramesNeeded : public Capture, public testing::WithParamInterface<NeedCase> {
  protected:
    void TearDown() override {
        if (needed) needed(0, INPUT_FPS_ALL, nullptr);  // the slot's need outlives the test
        Capture::TearDown();
    }
    input_frames_needed_fn needed =
        reinterpret_cast<input_frames_needed_fn>(dlsym(testhost::plugin().handle, "input_frames_needed"));
};

// The camera delivers every frame whatever the need; raw frames beyond it are not encoded
// (the first always is), MJPEG frames are all published, and a rise takes the next frame.
TEST_P(FramesNeeded, PublishOnlyWhatTheHostNeedsWhileTheCameraRuns) {
    const NeedCase &c = GetParam();
    ASSERT_NE(needed, nullptr);
    simcam::configure({camera(true)});
    ASSERT_EQ(needed(0, c.need, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(start(c.args));
    tap::allow(6);
    ASSERT_TRUE(tap::wait_gate_blocked());
    input_frame_counts counts{};
    ASSERT_EQ(needed(0, -1, &counts), 0);  // a negative rate asks nothing
    EXPECT_EQ(counts.delivered, 6u);
    EXPECT_EQ(counts.published, c.published);
    EXPECT_EQ(tap::broadcasts(), c.published);

    ASSERT_EQ(needed(0, INPUT_FPS_ALL, &counts), 0);
    tap::allow(2);
    ASSERT_TRUE(tap::wait_gate_blocked());
    ASSERT_EQ(needed(0, -1, &counts), 0);
    EXPECT_EQ(counts.delivered, 8u);
    EXPECT_EQ(counts.published, c.published + 2);
    EXPECT_EQ(tap::dequeued().size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Needs, FramesNeeded,
                         testing::Values(NeedCase{"RawNone", {"-r", kSize, "-y"}, 0, 1},
                                         NeedCase{"RawAll", {"-r", kSize, "-y"}, INPUT_FPS_ALL, 6},
                                         NeedCase{"MjpegNone", {"-r", kSize}, 0, 6}),
                         testsupport::CaseName());

TEST(FramesNeededEntry, RefusesAnUnknownSlotAndARateThatIsNoNumber) {
    const auto needed =
        reinterpret_cast<input_frames_needed_fn>(dlsym(testhost::plugin().handle, "input_frames_needed"));
    ASSERT_NE(needed, nullptr);
    input_frame_counts counts{};
    EXPECT_EQ(needed(-1, 1, &counts), -1);
    EXPECT_EQ(needed(INPUT_SLOT_COUNT, 1, &counts), -1);
    EXPECT_EQ(needed(0, std::nan(""), &counts), -1);
}

// ---------------------------------------------------------------------------
// Pacing

struct PacingCase {
    const char *name;
    int fps;
    bool frames_ignored;
    useconds_t pause;  // after each published frame; 0: none
};

class Pacing : public Capture, public testing::WithParamInterface<PacingCase> {};

TEST_P(Pacing, PausesOneFramePeriodAfterEachPublishedFrameAtFourPerSecondOrFewer) {
    const PacingCase &c = GetParam();
    simcam::configure({camera(true)});
    if (c.frames_ignored) simcam::set_bytesused(100);
    ASSERT_NO_FATAL_FAILURE(start({"-r", kSize, "-f", std::to_string(c.fps)}));
    tap::allow(6);
    ASSERT_TRUE(tap::wait_gate_blocked());
    EXPECT_EQ(tap::broadcasts(), c.frames_ignored ? 0u : 6u);

    std::vector<useconds_t> pauses;  // shorter waits belong to other loops
    for (useconds_t us : tap::sleeps()) {
        if (us >= 1000) pauses.push_back(us);
    }
    EXPECT_EQ(pauses, std::vector<useconds_t>(c.pause ? 6 : 0, c.pause));
}

INSTANTIATE_TEST_SUITE_P(Rates, Pacing,
                         testing::Values(PacingCase{"One", 1, false, 1000000}, PacingCase{"Three", 3, false, 333333},
                                         PacingCase{"Four", 4, false, 250000},
                                         PacingCase{"FourAllIgnored", 4, true, 0}, PacingCase{"Five", 5, false, 0},
                                         PacingCase{"Thirty", 30, false, 0}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// Shutdown

// Nothing of the slot's device is left: handle, mappings, stream, context, frame buffer.
void expect_released(TestHost &host, int id, const std::string &path) {
    EXPECT_FALSE(simcam::streaming(path));
    EXPECT_EQ(testhost::plugin().cams[id].video, nullptr);
    const Published now = peek(host, id);
    EXPECT_FALSE(now.has_buffer);
    EXPECT_TRUE(now.jpeg.empty());
}

TEST_F(Capture, StopRequestedBeforeTheFirstFrameGrabsNothingAndCleansUp) {
    simcam::configure({camera(true)});
    StderrCapture err;
    ASSERT_EQ(host->init(0, {"-r", kSize}), 0);
    host->request_stop();
    ASSERT_EQ(host->run(0), 0);
    ASSERT_TRUE(host->wait_cleaned(0, 20s));
    const std::string text = err.text();

    EXPECT_EQ(simcam::count(VIDIOC_DQBUF), 0u);
    EXPECT_EQ(simcam::count(VIDIOC_STREAMON), 0u);
    EXPECT_EQ(simcam::open_handles(), 0);
    EXPECT_EQ(simcam::mapped_buffers(), 0);
    expect_released(*host, 0, "/dev/video0");
    EXPECT_EQ(occurrences(text, " i: cleaning up ressources allocated by input thread\n"), 1u) << text;
}

struct BlockedCase {
    const char *name;
    bool stalled;  // the camera stops delivering until the stop has been requested
};

class BlockedGrab : public Capture, public testing::WithParamInterface<BlockedCase> {};

// At 5 frames per second the loop has no pause of its own: the stop must still end it.
TEST_P(BlockedGrab, InputStopReturnsAtOnceAndTheThreadEnds) {
    simcam::configure({camera(false)});
    ASSERT_EQ(host->init(0, {"-r", kSize, "-f", "5"}), 0);
    ASSERT_EQ(host->run(0), 0);
    ASSERT_TRUE(host->next_frame(0, 20s).has_value());
    if (GetParam().stalled) simcam::stall(true);
    ASSERT_TRUE(wait_until([] { return simcam::blocked_dqbufs() > 0; }));

    EXPECT_EQ(host->stop(0), 0);
    if (GetParam().stalled) simcam::stall(false);
    ASSERT_TRUE(host->wait_cleaned(0, 20s));
    EXPECT_EQ(simcam::open_handles(), 0);
    EXPECT_EQ(simcam::mapped_buffers(), 0);
    expect_released(*host, 0, "/dev/video0");
}

INSTANTIATE_TEST_SUITE_P(Camera, BlockedGrab,
                         testing::Values(BlockedCase{"Paced", false}, BlockedCase{"Stalled", true}),
                         testsupport::CaseName());

// A host that sets stop_requested and then stops each slot: the cancellation may
// reach a thread that has already left its loop for the clean-up.
TEST_F(Capture, InputStopAfterStopRequestedStillCleansUp) {
    simcam::configure({camera(false)});
    ASSERT_EQ(host->init(0, {"-r", kSize, "-f", "30"}), 0);
    ASSERT_EQ(host->run(0), 0);
    ASSERT_TRUE(host->next_frame(0, 20s).has_value());
    TestHost *h = host.get();
    tap::before_cancel([h] {
        h->request_stop();
        std::this_thread::sleep_for(300ms);  // lets the thread leave its loop first
    });
    EXPECT_EQ(host->stop(0), 0);
    ASSERT_TRUE(host->wait_cleaned(0, 20s));
    EXPECT_EQ(simcam::open_handles(), 0);
    EXPECT_EQ(simcam::mapped_buffers(), 0);
    expect_released(*host, 0, "/dev/video0");
}

class TwoSlots : public Capture, public testing::WithParamInterface<int> {};

TEST_P(TwoSlots, EachSlotReleasesItsOwnDeviceWhicheverEndsFirst) {
    const int first = GetParam();
    const int second = 1 - first;
    const std::string path[2] = {"/dev/video0", "/dev/video1"};
    simcam::camera_config cams[2] = {simcam::webcam(path[0]), simcam::webcam(path[1])};
    simcam::configure({cams[0], cams[1]});
    StderrCapture err;
    for (int id : {0, 1}) {
        ASSERT_EQ(host->init(id, {"-d", path[id], "-r", kSize}), 0);
        ASSERT_EQ(host->run(id), 0);
    }
    for (int id : {0, 1}) ASSERT_TRUE(host->next_frame(id, 20s).has_value());

    EXPECT_EQ(host->stop(first), 0);
    ASSERT_TRUE(host->wait_cleaned(first, 20s));
    expect_released(*host, first, path[first]);
    EXPECT_EQ(simcam::open_handles(), 1);
    // The other slot streams on, and the ended one takes no more calls to heart.
    EXPECT_TRUE(host->next_frame(second, 20s).has_value());
    EXPECT_TRUE(simcam::streaming(path[second]));
    EXPECT_EQ(host->stop(first), 0);
    EXPECT_EQ(host->cmd(first, V4L2_CID_BRIGHTNESS, GROUP_V4L2_CONTROL, 100), -1);

    host->request_stop();
    ASSERT_TRUE(host->wait_cleaned(second, 20s));
    expect_released(*host, second, path[second]);
    EXPECT_EQ(simcam::open_handles(), 0);
    EXPECT_EQ(simcam::mapped_buffers(), 0);
    const std::string text = err.text();
    EXPECT_EQ(occurrences(text, "cleaning up ressources allocated by input thread\n"), 2u) << text;
}

INSTANTIATE_TEST_SUITE_P(Order, TwoSlots, testing::Values(0, 1),
                         [](const auto &p) { return p.param == 0 ? "FirstSlotFirst" : "SecondSlotFirst"; });

// ---------------------------------------------------------------------------
// A failing grab ends the host process

// What else goes on when the grab fails.
enum class grab_context {
    alone,
    command_waiting,  // a command waits for the device lock that the failing grab holds
    pool_encoding,    // large raw frames: the encoder pool's workers are busy
};

struct GrabFailureCase {
    const char *name;
    unsigned long request;
    std::vector<int> errnos;  // for `request`, in order; empty: DQBUF fails after 3 frames
    std::string said;         // the end of standard error
    grab_context context = grab_context::alone;
};

class GrabFailure : public Capture, public testing::WithParamInterface<GrabFailureCase> {};

std::thread command_waiting_for_the_device(TestHost &host, std::atomic<int> &result);

// The failing grab's exit() runs the destructors of static objects while other threads
// (a waiting command, the pool's workers) still wait: the plugin keeps none that such a
// thread could be left hanging on.
// The case is a copy: the exit destroys the test's own parameters while this thread
// still reads it.
[[noreturn]] void stream_until_the_process_ends(const GrabFailureCase c) {
    tap::reset();
    simcam::camera_config cam = camera(true);
    std::vector<std::string> options{"-r", kSize};
    if (c.context == grab_context::pool_encoding) {
        cam.formats = {simcam::format(V4L2_PIX_FMT_YUV420, {{1920, 1080, 30}})};
        options = {"-r", "1920x1080", "-f", "30", "-y", "-n"};
    }
    simcam::configure({cam});
    if (c.context == grab_context::pool_encoding)
        simcam::fail_dqbuf_after(40, EIO);
    else if (c.context == grab_context::alone && c.errnos.empty())
        simcam::fail_dqbuf_after(3, EIO);
    else if (c.context == grab_context::alone)
        simcam::inject(c.request, c.errnos);
    auto *host = new TestHost(1);  // the process ends under it
    if (c.context == grab_context::command_waiting) tap::close_gate();
    if (host->init(0, options) != 0 || host->run(0) != 0) _exit(3);
    if (c.context == grab_context::command_waiting) {
        if (!tap::wait_gate_blocked()) _exit(4);
        static std::atomic<int> result{-2};
        command_waiting_for_the_device(*host, result).detach();
        simcam::inject(c.request, c.errnos);  // the dequeue the gate lets through
        tap::allow(1);
    }
    for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
    _exit(5);
}

TEST_P(GrabFailure, EndsTheProcessWithStatusOneAfterTheMessage) {
    GTEST_FLAG_SET(death_test_style, TESSIK_DEATH_TEST_STYLE);
    const GrabFailureCase &c = GetParam();
    EXPECT_EXIT(stream_until_the_process_ends(c), testing::ExitedWithCode(1),
                testsupport::regex_quote(c.said + " i: Error grabbing frames\n"));
}

// init_v4l2 queues the four buffers; the fifth QBUF is the first requeue.
INSTANTIATE_TEST_SUITE_P(
    Faults, GrabFailure,
    testing::Values(GrabFailureCase{"Dequeue",
                                    VIDIOC_DQBUF,
                                    {},
                                    "Unable to dequeue buffer: Input/output error\n" +
                                        testsupport::request_failed("/dev/video0", "VIDIOC_DQBUF", EIO)},
                    GrabFailureCase{"Requeue",
                                    VIDIOC_QBUF,
                                    {0, 0, 0, 0, EIO},
                                    "Unable to requeue buffer: Input/output error\n" +
                                        testsupport::request_failed("/dev/video0", "VIDIOC_QBUF", EIO)},
                    GrabFailureCase{"StreamStart",
                                    VIDIOC_STREAMON,
                                    {EIO},
                                    "Unable to start capture: Input/output error\n" +
                                        testsupport::request_failed("/dev/video0", "VIDIOC_STREAMON", EIO)},
                    // The USB bus has no bandwidth left: one more line, then the process ends as for any other.
                    GrabFailureCase{
                        "StreamStartWithoutBandwidth",
                        VIDIOC_STREAMON,
                        {ENOSPC},
                        "Unable to start capture: No space left on device\n" +
                            testsupport::request_failed("/dev/video0", "VIDIOC_STREAMON", ENOSPC) +
                            "/dev/video0: the USB bus has no bandwidth left for 320x240 MJPEG at 5 frames per "
                            "second; try a smaller size (-r) or rate (-f), or another USB port\n"},
                    GrabFailureCase{"DequeueWithACommandWaiting",
                                    VIDIOC_DQBUF,
                                    {EIO},
                                    "Unable to dequeue buffer: Input/output error\n" +
                                        testsupport::request_failed("/dev/video0", "VIDIOC_DQBUF", EIO),
                                    grab_context::command_waiting},
                    GrabFailureCase{"DequeueWithThePoolBusy",
                                    VIDIOC_DQBUF,
                                    {},
                                    "Unable to dequeue buffer: Input/output error\n" +
                                        testsupport::request_failed("/dev/video0", "VIDIOC_DQBUF", EIO),
                                    grab_context::pool_encoding}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// A command and the capture thread

// True once thread `tid` of this process sleeps (state S in /proc): a command thread
// sleeps only where it waits for the device lock.
bool thread_sleeps(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE *file = fopen(path.c_str(), "r");
    if (!file) return false;
    char line[512] = {};
    const bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    const char *end_of_name = read ? strrchr(line, ')') : nullptr;
    return end_of_name && end_of_name[1] == ' ' && end_of_name[2] == 'S';
}

// Starts a brightness write on a thread of its own and returns once it waits for the
// device lock, which the capture thread holds inside a dequeue at the closed gate.
std::thread command_waiting_for_the_device(TestHost &host, std::atomic<int> &result) {
    std::atomic<pid_t> tid{0};
    std::thread command([&host, &result, &tid] {
        tid = pid_t(syscall(SYS_gettid));
        result = host.cmd(0, V4L2_CID_BRIGHTNESS, GROUP_V4L2_CONTROL, 140);
    });
    testsupport::eventually([&] { return tid.load() != 0 && thread_sleeps(tid.load()); }, 20s);
    return command;
}

// Mutexes are not fair: without a hand-over the capture thread would take the device
// again at once and hold it in the next dequeue, and the command would time out.
TEST_F(Capture, AWaitingCommandGetsTheDeviceAfterOneFrame) {
    simcam::configure({camera(true)});
    ASSERT_NO_FATAL_FAILURE(start({"-r", kSize}));
    ASSERT_TRUE(tap::wait_gate_blocked());
    std::atomic<int> result{-2};
    std::thread command = command_waiting_for_the_device(*host, result);
    tap::allow(1);
    command.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(tap::dequeued().size(), 1u);
    EXPECT_EQ(simcam::control_value("/dev/video0", V4L2_CID_BRIGHTNESS), 140);
    ASSERT_TRUE(tap::wait_gate_blocked());  // and the capture thread goes on
}

// ---------------------------------------------------------------------------
// The control list a host sees after input_init

struct ListCase {
    const char *name;
    int jpegcomp_errno;
};

class ControlList : public Capture, public testing::WithParamInterface<ListCase> {};

TEST_P(ControlList, HoldsTheCameraControlsInOrderThenJpegQualityLast) {
    simcam::camera_config cam = simcam::webcam();
    cam.jpegcomp_errno = GetParam().jpegcomp_errno;
    cam.jpeg_quality = 65;
    for (auto &control : cam.controls) {
        if (control.id == V4L2_CID_BRIGHTNESS) control.value = 140;  // not the default
        if (control.id == V4L2_CID_EXPOSURE_ABSOLUTE) control.value = 1000;
    }
    simcam::configure({cam});
    ASSERT_EQ(host->init(0, {}), 0);
    const input_slot &slot = host->slot(0);
    const bool pseudo = GetParam().jpegcomp_errno == 0;
    ASSERT_EQ(slot.control_count, int32_t(cam.controls.size() + (pseudo ? 1 : 0)));

    for (size_t i = 0; i < cam.controls.size(); ++i) {
        const simcam::control_config &want = cam.controls[i];
        const control_entry &got = slot.controls[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.query.id, want.id);
        EXPECT_EQ(got.query.type, want.type);
        EXPECT_STREQ(reinterpret_cast<const char *>(got.query.name), want.name.c_str());
        EXPECT_EQ(got.query.minimum, want.minimum);
        EXPECT_EQ(got.query.maximum, want.maximum);
        EXPECT_EQ(got.query.default_value, want.default_value);
        EXPECT_EQ(got.value, want.value);
        EXPECT_EQ(got.group, GROUP_V4L2_CONTROL);
        EXPECT_EQ(got.ctrl_class, want.id & 0xFFFF0000u);
        if (want.type != V4L2_CTRL_TYPE_MENU) {
            EXPECT_EQ(got.menu, nullptr);
            continue;
        }
        ASSERT_NE(got.menu, nullptr);
        for (int32_t index = 0; index <= want.maximum; ++index) {
            const auto item = std::find_if(want.menu.begin(), want.menu.end(),
                                           [&](const simcam::menu_item &m) { return m.index == uint32_t(index); });
            const char *name = reinterpret_cast<const char *>(got.menu[index].name);
            if (item == want.menu.end() || index < want.minimum) {
                EXPECT_STREQ(name, "") << "index " << index;
            } else {
                EXPECT_STREQ(name, item->name.c_str()) << "index " << index;
            }
        }
    }
    if (!pseudo) {
        EXPECT_EQ(slot.jpeg_params.quality, -1);
        return;
    }
    const control_entry &last = slot.controls[slot.control_count - 1];
    EXPECT_STREQ(reinterpret_cast<const char *>(last.query.name), "JPEG quality");
    EXPECT_EQ(last.query.id, 1u);
    EXPECT_EQ(last.query.minimum, 0);
    EXPECT_EQ(last.query.maximum, 100);
    EXPECT_EQ(last.query.default_value, 50);
    EXPECT_EQ(last.group, GROUP_JPEG_QUALITY);
    EXPECT_EQ(last.value, 65);
    EXPECT_EQ(last.menu, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Compression, ControlList,
                         testing::Values(ListCase{"DeviceQualityReadable", 0},
                                         ListCase{"NoCompressionRequest", EINVAL}),
                         testsupport::CaseName());

}  // namespace
