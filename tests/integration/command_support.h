// Shared by the command, switch and stress tests: one running slot on the
// simulated camera, the request log without the capture thread's own traffic,
// and checks on the frames the host reads.
#pragma once

#include "simcam.h"
#include "test_cases.h"
#include "test_host.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cmdtest {

inline constexpr int SLOT = 0;
inline const std::string DEVICE = "/dev/video0";

// The reads with which a command brings the control list up to date afterwards.
inline bool list_refresh(unsigned long code) {
    return code == VIDIOC_QUERYCTRL || code == VIDIOC_G_CTRL || code == VIDIOC_G_EXT_CTRLS;
}

// What the commands themselves sent: everything but DQBUF and QBUF, which the capture thread
// sends on every frame, and the reads of the list's refresh after each command.
inline std::vector<simcam::logged_request> command_requests() {
    std::vector<simcam::logged_request> out;
    for (auto &r : simcam::requests()) {
        if (r.code != VIDIOC_DQBUF && r.code != VIDIOC_QBUF && !list_refresh(r.code)) out.push_back(std::move(r));
    }
    return out;
}

inline std::vector<unsigned long> codes(const std::vector<simcam::logged_request> &log) {
    std::vector<unsigned long> out;
    for (const auto &r : log) out.push_back(r.code);
    return out;
}

template <typename T>
T record_of(const simcam::logged_request &r) {
    T value{};
    if (r.arg.size() != sizeof value) {
        ADD_FAILURE() << "request 0x" << std::hex << r.code << " carries " << std::dec << r.arg.size() << " bytes";
    }
    if (r.arg.size() == sizeof value) memcpy(&value, r.arg.data(), sizeof value);
    return value;
}

// Names the cases of a table by their `name` field.
using ByName = testsupport::CaseName;

template <typename T>
std::vector<uint8_t> bytes_of(const T &value) {
    const auto *p = reinterpret_cast<const uint8_t *>(&value);
    return {p, p + sizeof value};
}

// Checks a condition until it holds or the time-out passes.
using testsupport::eventually;

// A camera with few, small sizes in one format, so that switching is cheap.
inline simcam::camera_config small_camera(uint32_t pixelformat, std::vector<simcam::size_config> sizes) {
    simcam::camera_config camera = simcam::webcam(DEVICE);
    camera.formats = {simcam::format(pixelformat, std::move(sizes))};
    return camera;
}

class RunningSlot : public ::testing::Test {
  protected:
    // Runs slot 0 on `camera` with `args` (in `pixelformat`, reached through a reopen when
    // input_init cannot ask for it) and waits for its first frame. The log then starts empty.
    void start(const simcam::camera_config &camera, const std::vector<std::string> &args, uint32_t reopen_as = 0) {
        simcam::configure({camera});
        host = std::make_unique<testhost::TestHost>();
        ASSERT_EQ(host->init(SLOT, args), 0);
        if (reopen_as != 0) {
            ASSERT_TRUE(testhost::reopen_device(*host, SLOT, reopen_as));
        }
        ASSERT_EQ(host->run(SLOT), 0);
        ASSERT_TRUE(host->next_frame(SLOT)) << "no first frame";
        simcam::clear_requests();
    }

    input_slot &slot() { return host->slot(SLOT); }
    format_entry &current_format() { return slot().formats[slot().current_format]; }

    int control_index(uint32_t id) {
        for (int i = 0; i < slot().control_count; ++i) {
            if (slot().controls[i].query.id == id) return i;
        }
        return -1;
    }

    std::vector<int32_t> control_values() {
        std::vector<int32_t> out;
        for (int i = 0; i < slot().control_count; ++i) out.push_back(slot().controls[i].value);
        return out;
    }

    // The next `count` frames decode cleanly at width x height. Up to `stale` frames of
    // another size, published before the change, may come first (true: one).
    ::testing::AssertionResult frames_at(int width, int height, int count = 3, int stale = 0) {
        for (int n = 0; n < count;) {
            const auto frame = host->next_frame(SLOT);
            if (!frame) return ::testing::AssertionFailure() << "no frame after " << n;
            const auto size = testhost::decode_jpeg(frame->jpeg);
            if (!size) return ::testing::AssertionFailure() << "frame " << n << " does not decode";
            if (size->width == width && size->height == height) {
                ++n;
                stale = 0;
                continue;
            }
            if (stale == 0 || n > 0) {
                return ::testing::AssertionFailure() << "frame " << n << " is " << size->width << "x" << size->height
                                                     << ", not " << width << "x" << height;
            }
            --stale;
        }
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<testhost::TestHost> host;
};

}  // namespace cmdtest
