// Internal state of the simulated camera: devices, open handles, the buffer
// queue, faults and the request log. Everything is guarded by model_state::mu.
#pragma once

#include "simcam.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace simcam::detail {

struct open_handle;

struct buffer_record {
    enum class buffer_state { dequeued, queued, done };
    uint32_t offset = 0;  // page-aligned position in the owner's memfd
    uint32_t length = 0;
    buffer_state state = buffer_state::dequeued;
    uint32_t bytesused = 0;
    uint32_t sequence = 0;
    timeval timestamp{};
};

// One device node. Like a V4L2 driver, the format, the frame interval and the
// buffer queue belong to the device; the queue has one owner handle at a time.
struct device_model {
    camera_config cfg;  // cfg.controls hold the current values
    v4l2_pix_format fmt{};
    v4l2_fract interval{1, 30};
    int jpeg_quality = 75;
    std::set<std::vector<uint8_t>> xu_controls;  // UVCIOC_CTRL_ADD records accepted

    std::shared_ptr<open_handle> owner;
    std::vector<buffer_record> buffers;
    std::deque<uint32_t> queued;  // indices in the driver's hands, fill order
    std::deque<uint32_t> done;    // filled, waiting for DQBUF
    bool streaming = false;
    uint32_t sequence = 0;    // next frame's sequence number
    int64_t next_due_ns = 0;  // CLOCK_MONOTONIC time of the next frame
    uint32_t frames_dequeued = 0;
    int waiters = 0;             // DQBUF calls blocked now
    std::condition_variable cv;  // queue changes: frames, STREAMOFF, close
};

struct open_handle {
    int fd = -1;  // the memfd: its descriptor is the handle number
    std::shared_ptr<device_model> dev;
    bool nonblocking = false;
    bool closed = false;
};

struct model_state {
    std::mutex mu;
    std::condition_variable dqbuf_blocked;  // a DQBUF call has begun to wait
    std::vector<std::shared_ptr<device_model>> devices;
    std::map<int, std::shared_ptr<open_handle>> handles;

    std::map<unsigned long, std::deque<int>> injected;
    bool dqbuf_fail = false;
    uint32_t dqbuf_fail_after = 0;
    int dqbuf_fail_errno = 0;
    std::optional<uint32_t> bytesused;
    bool stalled = false;
    uint32_t buffer_flags = 0;
    std::optional<std::vector<uint8_t>> payload;
    responder_fn responder;

    std::vector<logged_request> log;
    std::map<unsigned long, size_t> counts;
};

model_state &state();  // configured from the environment on first use
camera_config config_from_env();
std::shared_ptr<device_model> make_device(const camera_config &cfg);

// Request handlers, called with model_state::mu held. Return 0 or a positive errno.
int control_request(device_model &dev, unsigned long code, void *arg);
int format_request(device_model &dev, open_handle &h, unsigned long code, void *arg);
int stream_request(std::unique_lock<std::mutex> &lock, device_model &dev, const std::shared_ptr<open_handle> &h,
                   unsigned long code, void *arg);
void release_queue(device_model &dev);  // owner closed: stop and free the queue

// Frame generation.
const format_config *find_format(const camera_config &cfg, uint32_t pixelformat);
uint32_t image_size(uint32_t pixelformat, uint32_t width, uint32_t height);
uint32_t line_bytes(uint32_t pixelformat, uint32_t width);
// The frame bytes for `sequence` at the device's current format and controls; for an
// emulated format, the frame the camera gives, before its conversion.
std::shared_ptr<const std::vector<uint8_t>> frame_bytes(const device_model &dev, uint32_t sequence);
// YU12 made from a packed 4:2:2 frame as libv4l2 makes it: luma copied, each chroma sample the
// truncated mean of two rows; an odd height's last row has no chroma row; `bytes` long.
std::vector<uint8_t> yu12_from_packed(const std::vector<uint8_t> &packed, uint32_t w, uint32_t h, bool uyvy,
                                      size_t bytes);
// The control with this id, null when none: one look-up for read-only and writable configs.
template <typename config>
auto find_control(config &cfg, uint32_t id) -> decltype(&cfg.controls.front()) {
    for (auto &c : cfg.controls)
        if (c.id == id) return &c;
    return nullptr;
}

int64_t now_ns();

}  // namespace simcam::detail
