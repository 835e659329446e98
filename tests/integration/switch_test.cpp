// Frame-size switches on a running slot: what the device receives, what the
// slot records, the frames that follow, and switches that fail.
#include "command_support.h"
#include "stderr_capture.h"

#include <optional>
#include <utility>

namespace {

using cmdtest::codes;
using cmdtest::command_requests;
using cmdtest::DEVICE;
using cmdtest::SLOT;

const std::vector<simcam::size_config> SIZES = {{160, 120}, {320, 240}, {640, 480}};
constexpr uint8_t START_INDEX = 1;  // 320x240

struct Mode {
    uint32_t pixelformat;
    std::vector<std::string> args;  // input_init's way to ask for it
    uint32_t reopen_as;             // set when input_init cannot ask for it
};

Mode mode_of(uint32_t pixelformat) {
    switch (pixelformat) {
    case V4L2_PIX_FMT_YUV420:
        return {pixelformat, {"-r", "320x240", "-f", "30", "-y"}, 0};
    case V4L2_PIX_FMT_YUYV:
        return {pixelformat, {"-r", "320x240", "-f", "30"}, V4L2_PIX_FMT_YUYV};
    default:
        return {pixelformat, {"-r", "320x240", "-f", "30"}, 0};
    }
}

simcam::camera_config camera_for(const Mode &mode) {
    simcam::camera_config camera = cmdtest::small_camera(mode.pixelformat, SIZES);
    if (mode.reopen_as) {
        // input_init opens in MJPEG first, then the slot is reopened in the mode under test.
        camera.formats.insert(camera.formats.begin(), simcam::format(V4L2_PIX_FMT_MJPEG, SIZES));
    }
    return camera;
}

class Switch : public cmdtest::RunningSlot {
  protected:
    void start_in(uint32_t pixelformat, simcam::camera_config camera) {
        const Mode mode = mode_of(pixelformat);
        ASSERT_NO_FATAL_FAILURE(start(camera, mode.args, mode.reopen_as));
        ASSERT_EQ(current_format().desc.pixelformat, pixelformat);
        ASSERT_EQ(current_format().current_resolution, START_INDEX);
    }
    void start_in(uint32_t pixelformat) { start_in(pixelformat, camera_for(mode_of(pixelformat))); }

    // The device is as a running slot leaves it: one handle, four mappings.
    void expect_one_open_device() {
        EXPECT_EQ(simcam::open_handles(), 1);
        EXPECT_EQ(simcam::mapped_buffers(), 4);
    }
};

const std::vector<unsigned long> SWITCH_REQUESTS = {
    VIDIOC_STREAMOFF, VIDIOC_QUERYCAP, VIDIOC_ENUMINPUT, VIDIOC_S_INPUT,  VIDIOC_TRY_FMT,
    VIDIOC_S_FMT,     VIDIOC_S_PARM,   VIDIOC_REQBUFS,   VIDIOC_QUERYBUF, VIDIOC_QUERYBUF,
    VIDIOC_QUERYBUF,  VIDIOC_QUERYBUF, VIDIOC_STREAMON,
};

std::optional<simcam::logged_request> last_of(const std::vector<simcam::logged_request> &log, unsigned long code) {
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->code == code) return *it;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Switches that succeed, in each pixel format the capture thread converts.

struct SwitchCase {
    const char *name;
    uint32_t pixelformat;
    int32_t index;
};

const SwitchCase SWITCHES[] = {
    {"mjpeg_larger", V4L2_PIX_FMT_MJPEG, 2},    {"mjpeg_smaller", V4L2_PIX_FMT_MJPEG, 0},
    {"mjpeg_same_size", V4L2_PIX_FMT_MJPEG, 1}, {"yuv420_larger", V4L2_PIX_FMT_YUV420, 2},
    {"yuv420_smaller", V4L2_PIX_FMT_YUV420, 0}, {"yuyv_larger", V4L2_PIX_FMT_YUYV, 2},
    {"yuyv_smaller", V4L2_PIX_FMT_YUYV, 0},
};

class Switches : public Switch, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Switches, ReopenAtTheNewSizeAndFramesFollowIt) {
    const SwitchCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_in(c.pixelformat));
    const auto size = SIZES[size_t(c.index)];

    ASSERT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, c.index), 0);

    const auto log = command_requests();
    EXPECT_EQ(codes(log), SWITCH_REQUESTS);
    const auto set = last_of(log, VIDIOC_S_FMT);
    ASSERT_TRUE(set);
    const auto format = cmdtest::record_of<v4l2_format>(*set);
    EXPECT_EQ(format.type, V4L2_BUF_TYPE_VIDEO_CAPTURE);
    EXPECT_EQ(format.fmt.pix.width, size.width);
    EXPECT_EQ(format.fmt.pix.height, size.height);
    EXPECT_EQ(format.fmt.pix.pixelformat, c.pixelformat);
    EXPECT_EQ(simcam::current_format(DEVICE).width, size.width);

    EXPECT_EQ(current_format().current_resolution, c.index);
    EXPECT_TRUE(frames_at(int(size.width), int(size.height), 3, true));
    expect_one_open_device();
}

INSTANTIATE_TEST_SUITE_P(Table, Switches, ::testing::ValuesIn(SWITCHES), cmdtest::ByName());

TEST_F(Switch, GoesUpAndDownWithoutOutgrowingABuffer) {
    // Up past the start-up size, down below it and up again: every buffer must follow.
    ASSERT_NO_FATAL_FAILURE(start_in(V4L2_PIX_FMT_YUV420));
    for (const int32_t index : {2, 0, 2, 1}) {
        ASSERT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, index), 0) << "index " << index;
        const auto size = SIZES[size_t(index)];
        EXPECT_TRUE(frames_at(int(size.width), int(size.height), 2, true)) << "index " << index;
    }
}

TEST_F(Switch, LargerSizeCarriesFramesBeyondTheStartUpCapacity) {
    // A compressed frame at 640x480 may be far longer than any at 320x240: the device copy
    // and the host's buffer must both have grown to hold it whole.
    ASSERT_NO_FATAL_FAILURE(start_in(V4L2_PIX_FMT_MJPEG));
    constexpr uint32_t START_CAPACITY = 320 * 240 * 2 + 420;
    constexpr uint32_t LONG_FRAME = 500000;  // fits a 640x480 buffer (614400 bytes)
    ASSERT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, 2), 0);
    simcam::set_bytesused(LONG_FRAME);

    std::optional<testhost::Frame> frame;
    ASSERT_TRUE(cmdtest::eventually([&] {
        frame = host->next_frame(SLOT);
        return !frame || frame->jpeg.size() > START_CAPACITY;
    }));
    ASSERT_TRUE(frame) << "no frame longer than the start-up capacity";
    EXPECT_EQ(frame->jpeg.size(), LONG_FRAME + 420);  // the camera's frame and the inserted tables
    const auto size = testhost::decode_jpeg(frame->jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 640);
    EXPECT_EQ(size->height, 480);
}

// ---------------------------------------------------------------------------
// A driver that grants another size than the listed one asked for.

struct GrantCase {
    const char *name;
    std::pair<uint32_t, uint32_t> granted;
    std::vector<std::string> args;
    uint8_t recorded;  // current_resolution afterwards
};

const GrantCase GRANTS[] = {
    {"another_listed_size", {320, 240}, {"-r", "320x240", "-f", "30"}, 1},
    {"unlisted_size", {336, 240}, {"-r", "336x240", "-f", "30"}, RESOLUTION_NONE},
};

class GrantedSizes : public Switch, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(GrantedSizes, RecordTheIndexOfWhatTheDriverGranted) {
    const GrantCase &c = GetParam();
    simcam::camera_config camera = cmdtest::small_camera(V4L2_PIX_FMT_MJPEG, SIZES);
    camera.s_fmt_size = c.granted;
    ASSERT_NO_FATAL_FAILURE(start(camera, c.args));

    // Asking for 640x480 (index 2) must not record index 2.
    ASSERT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, 2), 0);

    EXPECT_EQ(current_format().current_resolution, c.recorded);
    EXPECT_TRUE(frames_at(int(c.granted.first), int(c.granted.second), 2, true));
}

INSTANTIATE_TEST_SUITE_P(Table, GrantedSizes, ::testing::ValuesIn(GRANTS), cmdtest::ByName());

// ---------------------------------------------------------------------------
// Switches that fail: -1, and the slot goes on at its old size.

struct FailureCase {
    const char *name;
    void (*arm)();
    void (*disarm)();
    bool reopens;                     // the failed attempt got as far as reopening the device
    std::vector<unsigned long> sent;  // when it did not: everything the command sent
};

void no_op() {}

const FailureCase FAILURES[] = {
    {"driver_refuses_size", [] { simcam::inject(VIDIOC_S_FMT, {EINVAL}); }, no_op, true, {}},
    {"no_buffers_at_new_size", [] { simcam::inject(VIDIOC_REQBUFS, {ENOMEM}); }, no_op, true, {}},
    {"streamon_fails", [] { simcam::inject(VIDIOC_STREAMON, {EIO}); }, no_op, true, {}},
    {"streamoff_fails", [] { simcam::inject(VIDIOC_STREAMOFF, {EIO}); }, no_op, false, {VIDIOC_STREAMOFF}},
    {"camera_stalls",
     [] {
         simcam::stall(true);
         // The capture thread is now held in its grab, with the device lock.
         ASSERT_TRUE(cmdtest::eventually([] { return simcam::blocked_dqbufs() == 1; }));
     },
     [] { simcam::stall(false); },
     false,
     {}},
};

class FailedSwitches : public Switch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedSwitches, ReturnMinusOneAndKeepTheOldSize) {
    const FailureCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_in(V4L2_PIX_FMT_MJPEG));
    ASSERT_NO_FATAL_FAILURE(c.arm());
    simcam::clear_requests();

    EXPECT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, 2), -1);
    c.disarm();

    const auto log = command_requests();
    if (c.reopens) {
        // The last negotiation went back to the old size, and streaming restarted.
        const auto set = last_of(log, VIDIOC_S_FMT);
        ASSERT_TRUE(set);
        EXPECT_EQ(cmdtest::record_of<v4l2_format>(*set).fmt.pix.width, 320u);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().code, VIDIOC_STREAMON);
        EXPECT_EQ(log.back().result, 0);
    } else {
        EXPECT_EQ(codes(log), c.sent);
    }
    EXPECT_EQ(current_format().current_resolution, START_INDEX);
    EXPECT_TRUE(frames_at(320, 240, 3));
    expect_one_open_device();

    // Nothing was lost: the next switch works.
    ASSERT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, 2), 0);
    EXPECT_TRUE(frames_at(640, 480, 2, true));
}

INSTANTIATE_TEST_SUITE_P(Table, FailedSwitches, ::testing::ValuesIn(FAILURES), cmdtest::ByName());

// A size the USB bus cannot carry: STREAMON at it answers ENOSPC, the line names the size asked
// for, and the slot goes back to its old size (the process ends only when the first start fails).
TEST_F(Switch, SizeTheBusCannotCarrySaysSoAndKeepsTheOldSize) {
    simcam::camera_config camera = camera_for(mode_of(V4L2_PIX_FMT_YUYV));
    camera.usb_bandwidth = 5'000'000;  // bytes per second: 320x240 YUYV at 30 takes 4608000, 640x480 four times that
    ASSERT_NO_FATAL_FAILURE(start_in(V4L2_PIX_FMT_YUYV, camera));
    testsupport::StderrCapture err;
    EXPECT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, 2), -1);
    EXPECT_EQ(err.text(),
              std::string("Unable to start capture: No space left on device\n") +
                  testsupport::request_failed(DEVICE, "VIDIOC_STREAMON", ENOSPC) + DEVICE +
                  ": the USB bus has no bandwidth left for 640x480 YUYV at 30 frames per second; try MJPEG "
                  "(without -y and -q), a smaller size (-r) or rate (-f), or another USB port\n");
    EXPECT_EQ(current_format().current_resolution, START_INDEX);
    EXPECT_TRUE(frames_at(320, 240, 3));
}

TEST_F(Switch, SlotThatCannotReturnToItsOldSizeStillStops) {
    ASSERT_NO_FATAL_FAILURE(start_in(V4L2_PIX_FMT_MJPEG));
    // Both the new size and the way back are refused: the capture thread is left waiting.
    simcam::inject(VIDIOC_S_FMT, {EINVAL, EINVAL});
    EXPECT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, 2), -1);
    EXPECT_EQ(current_format().current_resolution, START_INDEX);

    host->request_stop();
    EXPECT_TRUE(host->wait_cleaned(SLOT));
    EXPECT_TRUE(cmdtest::eventually([] { return simcam::open_handles() == 0; }));
}

// STREAMON failing at the new size and again at the old one leaves the device closed. The
// capture thread then waits without touching it; a later switch reopens it in full.
TEST_F(Switch, SlotLeftClosedByAFailedRestoreRecoversOnALaterSwitch) {
    ASSERT_NO_FATAL_FAILURE(start_in(V4L2_PIX_FMT_MJPEG));
    simcam::inject(VIDIOC_STREAMON, {EIO, EIO});
    ASSERT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, 2), -1);
    EXPECT_EQ(simcam::open_handles(), 0);
    EXPECT_EQ(simcam::mapped_buffers(), 0);

    // Idle: no request reaches any handle, the closed one included.
    simcam::clear_requests();
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_TRUE(simcam::requests().empty());

    // A switch that fails again leaves it closed and waiting.
    simcam::inject(VIDIOC_S_FMT, {EINVAL});
    EXPECT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, 0), -1);
    EXPECT_EQ(simcam::open_handles(), 0);
    EXPECT_EQ(current_format().current_resolution, START_INDEX);
    EXPECT_FALSE(cmdtest::codes(simcam::requests()).empty()) << "the reopen was tried";

    // One that works brings the stream back, at the size it asked for.
    ASSERT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, 2), 0);
    EXPECT_EQ(current_format().current_resolution, 2);
    EXPECT_TRUE(frames_at(640, 480, 3, true));
    expect_one_open_device();

    host->request_stop();
    EXPECT_TRUE(host->wait_cleaned(SLOT));
    EXPECT_TRUE(cmdtest::eventually([] { return simcam::open_handles() == 0; }));
}

}  // namespace
