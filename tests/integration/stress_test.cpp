// Many frame-size switches while the capture thread runs free at the camera's
// top rate and a reader takes frames as a host does. Every frame the reader
// gets must decode at a size that was in force while it could have been
// published, and no request may reach the device between a switch's
// STREAMOFF and its reopen.
//
// TESSIK_STRESS_SWITCHES sets the number of switches (default 500), for slow
// runs under emulation.
#include "command_support.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace {

using cmdtest::DEVICE;
using cmdtest::SLOT;

// Small sizes keep each frame cheap; the start-up size lies between the others.
const std::vector<simcam::size_config> SIZES = {{32, 32}, {64, 48}, {96, 64}, {128, 96}};
constexpr int32_t TARGETS[] = {0, 2, 3};  // smaller and larger than the start-up size
const std::vector<std::string> BASE_ARGS = {"-r", "64x48", "-f", "30"};

int switch_count() {
    const char *text = getenv("TESSIK_STRESS_SWITCHES");
    const long n = text ? strtol(text, nullptr, 10) : 0;
    return n > 0 ? int(n) : 500;
}

struct StressCase {
    const char *name;
    uint32_t pixelformat;
};

const StressCase CASES[] = {
    {"mjpeg", V4L2_PIX_FMT_MJPEG},
    {"yuv420", V4L2_PIX_FMT_YUV420},
    {"yuyv", V4L2_PIX_FMT_YUYV},
};

// The sizes switched to, in order, each entered before its switch begins.
class SizeHistory {
  public:
    explicit SizeHistory(simcam::size_config first) : sizes_{first} {}
    void push(simcam::size_config s) {
        std::lock_guard<std::mutex> lock(mutex_);
        sizes_.push_back(s);
    }
    size_t length() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizes_.size();
    }
    // A frame published after the history had `from` entries and before it had `to` was
    // taken at a size in force then: the last one done by `from`, a pending one, or later.
    bool allowed(size_t from, size_t to, int width, int height) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = from >= 2 ? from - 2 : 0; i < to; ++i) {
            if (int(sizes_[i].width) == width && int(sizes_[i].height) == height) return true;
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::vector<simcam::size_config> sizes_;
};

// Keeps the first few problems of a thread, for one report at the end.
class Problems {
  public:
    void add(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        if (first_.size() < 5) first_.push_back(text);
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::string report() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream out;
        for (const auto &t : first_) out << t << "\n";
        return out.str();
    }

  private:
    std::mutex mutex_;
    int count_ = 0;
    std::vector<std::string> first_;
};

// Between a STREAMOFF and the next open's QUERYCAP the device is stopped, unmapped and
// closed: no request of any handle may arrive there.
std::string check_switch_log(const std::vector<simcam::logged_request> &log) {
    size_t off = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].code == VIDIOC_STREAMOFF) {
            off = i;
            break;
        }
    }
    if (off == log.size()) return "no STREAMOFF";
    if (log[off].result != 0) return "STREAMOFF failed";
    size_t reopen = off + 1;
    while (reopen < log.size() && log[reopen].code != VIDIOC_QUERYCAP) ++reopen;
    if (reopen == log.size()) return "no reopen";
    if (reopen != off + 1) {
        std::ostringstream out;
        out << (reopen - off - 1) << " request(s) between STREAMOFF and the reopen, the first 0x" << std::hex
            << log[off + 1].code << " on handle " << std::dec << log[off + 1].fd;
        return out.str();
    }
    for (size_t i = reopen; i < log.size(); ++i) {
        if (log[i].code == VIDIOC_STREAMON) return log[i].result == 0 ? "" : "STREAMON failed";
    }
    return "no STREAMON";
}

class Stress : public cmdtest::RunningSlot, public ::testing::WithParamInterface<StressCase> {};

TEST_P(Stress, SwitchesWhileCapturingFreeAndReading) {
    const StressCase &c = GetParam();
    simcam::camera_config camera = cmdtest::small_camera(c.pixelformat, SIZES);
    camera.free_running = true;
    std::vector<std::string> args = BASE_ARGS;
    uint32_t reopen_as = 0;
    if (c.pixelformat == V4L2_PIX_FMT_YUV420) args.push_back("-y");
    if (c.pixelformat == V4L2_PIX_FMT_YUYV) {
        camera.formats.insert(camera.formats.begin(), simcam::format(V4L2_PIX_FMT_MJPEG, SIZES));
        reopen_as = V4L2_PIX_FMT_YUYV;
    }
    ASSERT_NO_FATAL_FAILURE(start(camera, args, reopen_as));
    ASSERT_EQ(current_format().desc.pixelformat, c.pixelformat);

    const int switches = switch_count();
    SizeHistory history(SIZES[1]);
    Problems problems;
    std::atomic<bool> switching{true};
    std::atomic<int> frames_read{0};

    std::thread switcher([&] {
        for (int n = 0; n < switches && problems.count() == 0; ++n) {
            const int32_t index = TARGETS[n % 3];
            const simcam::size_config size = SIZES[size_t(index)];
            const uint32_t dequeued = simcam::frames_dequeued(DEVICE);
            history.push(size);
            simcam::clear_requests();
            const int result = host->cmd(SLOT, 0, GROUP_RESOLUTION, index);
            const auto log = simcam::requests();
            if (result != 0) {
                problems.add("switch " + std::to_string(n) + " returned " + std::to_string(result));
                break;
            }
            if (const std::string bad = check_switch_log(log); !bad.empty())
                problems.add("switch " + std::to_string(n) + ": " + bad);
            if (current_format().current_resolution != index)
                problems.add("switch " + std::to_string(n) + ": current_resolution not recorded");
            // Let the capture thread take at least one frame at this size.
            if (!cmdtest::eventually([&] { return simcam::frames_dequeued(DEVICE) > dequeued + 1; }))
                problems.add("switch " + std::to_string(n) + ": capture stopped");
        }
        switching = false;
    });

    std::thread reader([&] {
        // A frame read now was published after the previous read copied its frame. The
        // history's length then lies between what was measured before that read began
        // (`before`) and what is measured after this one returns (`after`); measuring
        // at the copy itself would race with the switcher.
        size_t before = 1;  // the last read, in start(), saw only the start-up size
        while (switching) {
            const size_t before_this_read = history.length();
            const auto frame = host->next_frame(SLOT);
            const size_t after = history.length();
            if (!frame) {
                problems.add("no frame within the timeout");
                break;
            }
            ++frames_read;
            const auto size = testhost::decode_jpeg(frame->jpeg);
            if (!size) {
                problems.add("frame " + std::to_string(frames_read) + " does not decode");
            } else if (!history.allowed(before, after, size->width, size->height)) {
                problems.add("frame " + std::to_string(frames_read) + " is " + std::to_string(size->width) + "x" +
                             std::to_string(size->height) + ", a size not in force");
            }
            before = before_this_read;
        }
    });

    switcher.join();
    reader.join();
    EXPECT_EQ(problems.count(), 0) << problems.report();
    EXPECT_GT(frames_read.load(), 0);
    RecordProperty("switches", switches);
    RecordProperty("frames_read", frames_read.load());

    // The slot is still sound afterwards.
    const auto last = SIZES[size_t(TARGETS[(switches - 1) % 3])];
    EXPECT_TRUE(frames_at(int(last.width), int(last.height), 2, true));
    EXPECT_EQ(simcam::open_handles(), 1);
    EXPECT_EQ(simcam::mapped_buffers(), 4);
}

INSTANTIATE_TEST_SUITE_P(Table, Stress, ::testing::ValuesIn(CASES), cmdtest::ByName());

}  // namespace
