// A timed input (an HDMI receiver) on a running slot: source changes followed with the
// frames, lists and frame buffer they change, no signal published as nothing, a source
// that starts after the host.
#include "command_support.h"

#include <dlfcn.h>
#include <pthread.h>

namespace {

using cmdtest::DEVICE;
using cmdtest::SLOT;

const std::vector<std::string> ARGS = {"-r", "640x480", "-f", "30"};

class TimedSlot : public cmdtest::RunningSlot {
  protected:
    static simcam::camera_config receiver(uint32_t width, uint32_t height, int source_errno = 0) {
        simcam::camera_config camera = simcam::hdmi_receiver(DEVICE, simcam::dv_timings(width, height, 60));
        camera.source_errno = source_errno;
        return camera;
    }
    // The plugin's optional entry point, as a host finds it.
    int source(uint32_t *changes = nullptr) {
        static const auto fn = reinterpret_cast<input_source_fn>(dlsym(testhost::plugin().handle, "input_source"));
        return fn ? fn(SLOT, changes) : -2;
    }
    frame_timestamp published_time() {
        pthread_mutex_lock(&slot().frame_lock);
        const frame_timestamp time = slot().frame_time;
        pthread_mutex_unlock(&slot().frame_lock);
        return time;
    }
    const resolution_entry &listed_size() { return current_format().resolutions[0]; }
};

// Frames of the old size that may come before the first of a source change's new size: the
// buffers the driver filled before it (the plugin asks for four) and one being published.
constexpr int FILLED_BEFORE_THE_EVENT = 5;

// MJPEG copied, and YU12 encoded on the strip lanes, whose buffers follow the new size.
class TimedSlotModes : public TimedSlot, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(TimedSlotModes, SourceChangesAndSignalLossAreFollowedWhileStreaming) {
    ASSERT_NO_FATAL_FAILURE(start(receiver(320, 240), GetParam()));
    EXPECT_TRUE(frames_at(320, 240, 2));
    uint32_t changes = 99;
    EXPECT_EQ(source(&changes), SOURCE_SIGNAL);
    EXPECT_EQ(changes, 0u);

    // New timings: frames at the new size, the list and the frame buffer follow.
    simcam::set_source(DEVICE, simcam::dv_timings(640, 480, 60));
    // The change comes as an event beside the buffers: frames the driver had filled before
    // may be published first.
    EXPECT_TRUE(frames_at(640, 480, 3, FILLED_BEFORE_THE_EVENT));
    EXPECT_EQ(source(&changes), SOURCE_SIGNAL);
    EXPECT_EQ(changes, 1u);
    EXPECT_EQ(current_format().resolution_count, 1);
    EXPECT_EQ(listed_size().width, 640u);
    EXPECT_EQ(listed_size().height, 480u);
    EXPECT_EQ(current_format().current_resolution, 0);
    // The source decides the size: a frame-size command is refused.
    EXPECT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, 0), -1);

    // No signal: the driver's frames go on, none is published, and nothing ends.
    simcam::set_source(DEVICE, std::nullopt, ENOLINK);
    ASSERT_TRUE(cmdtest::eventually([&] { return source() == SOURCE_NO_SIGNAL; }));
    const frame_timestamp last = published_time();
    const uint32_t dequeued = simcam::frames_dequeued(DEVICE);
    ASSERT_TRUE(cmdtest::eventually([&] { return simcam::frames_dequeued(DEVICE) >= dequeued + 5; }));
    EXPECT_EQ(published_time().tv_sec, last.tv_sec);
    EXPECT_EQ(published_time().tv_usec, last.tv_usec);

    // The signal again, at the timings in force: frames, and no restart.
    const size_t stream_offs = simcam::count(VIDIOC_STREAMOFF);
    simcam::set_source(DEVICE, simcam::dv_timings(640, 480, 60));
    EXPECT_TRUE(frames_at(640, 480, 2));
    EXPECT_EQ(source(&changes), SOURCE_SIGNAL);
    EXPECT_EQ(changes, 1u);
    EXPECT_EQ(simcam::count(VIDIOC_STREAMOFF), stream_offs);
}

INSTANTIATE_TEST_SUITE_P(Modes, TimedSlotModes,
                         testing::Values(ARGS, std::vector<std::string>{"-r", "640x480", "-f", "30", "-y"}),
                         [](const testing::TestParamInfo<std::vector<std::string>> &mode) {
                             return mode.param.back() == "-y" ? std::string("yu12") : std::string("mjpeg");
                         });

TEST_F(TimedSlot, ASourceThatStartsAfterTheHostIsWaitedFor) {
    simcam::configure({receiver(320, 240, ENOLINK)});
    host = std::make_unique<testhost::TestHost>();
    ASSERT_EQ(host->init(SLOT, ARGS), 0);
    EXPECT_EQ(source(), SOURCE_NO_SIGNAL);
    ASSERT_EQ(host->run(SLOT), 0);
    EXPECT_EQ(source(), SOURCE_NO_SIGNAL);

    simcam::set_source(DEVICE, simcam::dv_timings(640, 480, 60));
    EXPECT_TRUE(frames_at(640, 480, 2));
    EXPECT_EQ(listed_size().width, 640u);
    EXPECT_EQ(source(), SOURCE_SIGNAL);
}

}  // namespace
