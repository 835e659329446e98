// Publication by buffer swap with raw frames encoded in strips on the slot's pool: the
// host sees whole frames only, however hard it hammers frame_lock; size switches keep
// both buffers right; stop and clean-up leave no thread (a failed grab with the pool
// busy is one of capture_test.cpp's grab failures).
#include "command_support.h"
#include "encoder_pool.h"
#include "jpeg_decode.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using cmdtest::SLOT;

// The smallest size goes to the single YU12 encoder, the others to the pool.
const std::vector<simcam::size_config> SIZES = {{320, 240, 30}, {640, 480, 30}, {1280, 720, 30}, {1920, 1080, 30}};

// YU12 for input_init, YUYV for the reopen.
simcam::camera_config camera() {
    simcam::camera_config cam = cmdtest::small_camera(V4L2_PIX_FMT_YUV420, SIZES);
    cam.formats.push_back(simcam::format(V4L2_PIX_FMT_YUYV, SIZES));
    cam.free_running = true;
    return cam;
}

// The capture path cuts such frames when the machine has two or more cores.
bool pool_expected(uint32_t pixelformat, int width, int height) {
    const raw_layout layout = pixelformat == V4L2_PIX_FMT_YUV420 ? raw_layout::yuv420 : raw_layout::yuyv;
    return encoder_lanes() >= 2 && pool_pays(layout, width, height);
}

// A DRI segment before the scan: the frame was joined from strips.
bool has_restart_interval(const std::vector<uint8_t> &jpeg) {
    for (size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF;) {
        if (jpeg[at + 1] == 0xDD) return true;
        if (jpeg[at + 1] == 0xDA) return false;
        at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    }
    return false;
}

// The published frame as one whole JPEG stream of exactly frame_size bytes.
bool whole_frame(const uint8_t *frame, uint32_t size) {
    return size >= 4 && frame[0] == 0xFF && frame[1] == 0xD8 && frame[size - 2] == 0xFF && frame[size - 1] == 0xD9 &&
           testjpeg::stream_length(frame, size) == size;
}

size_t thread_count() {
    size_t n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

struct RawCase {
    const char *name;
    uint32_t pixelformat;
    int width, height;  // the smallest size the pool takes: cheap enough for the sanitizer and emulated runs
};

const RawCase RAW_CASES[] = {{"yuv420", V4L2_PIX_FMT_YUV420, 640, 480}, {"yuyv", V4L2_PIX_FMT_YUYV, 320, 240}};

class Publish : public cmdtest::RunningSlot, public ::testing::WithParamInterface<RawCase> {
  protected:
    void start_at(const std::string &size) {
        const RawCase &c = GetParam();
        const uint32_t reopen = c.pixelformat == V4L2_PIX_FMT_YUV420 ? 0 : c.pixelformat;
        start(camera(), {"-r", size, "-f", "30", "-y", "-n"}, reopen);
    }
};

// A reader that takes the lock as often as it can checks every frame it finds, while the
// host's usual reader takes 1000 frames in turn.
TEST_P(Publish, HostSeesOnlyWholeFramesWhileTheLockIsHammered) {
    const RawCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_at(std::to_string(c.width) + "x" + std::to_string(c.height)));
    std::atomic<bool> done{false};
    std::atomic<int> broken{0}, looks{0};
    std::thread hammer([&] {
        input_slot &s = slot();
        std::vector<uint8_t> copy;
        while (!done.load()) {
            // What the lock showed, checked after it is released: the hold stays short.
            pthread_mutex_lock(&s.frame_lock);
            if (s.frame) copy.assign(s.frame, s.frame + s.frame_size);
            pthread_mutex_unlock(&s.frame_lock);
            if (!copy.empty() && !whole_frame(copy.data(), uint32_t(copy.size()))) ++broken;
            ++looks;
        }
    });
    int frames = 0, joined = 0;
    for (; frames < 1000; ++frames) {
        const auto f = host->next_frame(SLOT);
        if (!f) break;
        if (!whole_frame(f->jpeg.data(), uint32_t(f->jpeg.size()))) ++broken;
        joined += has_restart_interval(f->jpeg);
        if (frames % 200 == 0) {
            const testjpeg::Decoded d = testjpeg::decode(f->jpeg);
            EXPECT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.width, c.width);
            EXPECT_EQ(d.height, c.height);
        }
    }
    done = true;
    hammer.join();
    EXPECT_EQ(frames, 1000);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(looks.load(), frames);
    EXPECT_EQ(joined, pool_expected(c.pixelformat, c.width, c.height) ? frames : 0);
}

// Switches down and up: every size's frames decode, cut in strips where the pool takes them.
TEST_P(Publish, SizeSwitchesUpAndDownWithThePoolRunning) {
    ASSERT_NO_FATAL_FAILURE(start_at("1280x720"));
    for (const int32_t index : {3, 0, 1, 3, 2, 0, 3, 2}) {
        ASSERT_EQ(host->cmd(SLOT, 0, GROUP_RESOLUTION, index), 0) << "switch to " << index;
        const simcam::size_config want = SIZES[size_t(index)];
        ASSERT_TRUE(frames_at(int(want.width), int(want.height), 3, true)) << want.width << "x" << want.height;
        const auto f = host->next_frame(SLOT);
        ASSERT_TRUE(f);
        EXPECT_EQ(has_restart_interval(f->jpeg),
                  pool_expected(GetParam().pixelformat, int(want.width), int(want.height)));
        const testjpeg::Decoded d = testjpeg::decode(f->jpeg);
        EXPECT_TRUE(d.ok) << d.error;
    }
}

INSTANTIATE_TEST_SUITE_P(Raw, Publish, ::testing::ValuesIn(RAW_CASES), cmdtest::ByName{});

// Stopping while the pool is busy on every frame: after the clean-up the process has
// the threads it had before input_run.
struct StopCase {
    const char *name;
    bool by_request;  // stop_requested, else input_stop
};

class StopWithPool : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopWithPool, LeavesNoThreadBehind) {
    simcam::configure({camera()});
    testhost::TestHost host;
    ASSERT_EQ(host.init(SLOT, {"-r", "1920x1080", "-f", "30", "-y", "-n"}), 0);
    // ThreadSanitizer's runtime starts a thread of its own with the first one created; an
    // emulator lists a joined thread a moment longer, so the count waits until it is gone.
    long joined = 0;
    std::thread([&] { joined = syscall(SYS_gettid); }).join();
    ASSERT_TRUE(cmdtest::eventually(
        [&] { return access(("/proc/self/task/" + std::to_string(joined)).c_str(), F_OK) != 0; }, 10s));
    const size_t before = thread_count();
    ASSERT_EQ(host.run(SLOT), 0);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(host.next_frame(SLOT)) << "frame " << i;
    if (GetParam().by_request)
        host.request_stop();
    else
        host.stop(SLOT);
    ASSERT_TRUE(host.wait_cleaned(SLOT, 20s));
    EXPECT_TRUE(cmdtest::eventually([&] { return thread_count() == before; }, 10s))
        << thread_count() << " threads, " << before << " before input_run";
}

INSTANTIATE_TEST_SUITE_P(Ways, StopWithPool,
                         ::testing::Values(StopCase{"input_stop", false}, StopCase{"stop_requested", true}),
                         cmdtest::ByName{});

}  // namespace
