// A small host for integration tests: lays out host_globals as the host
// interface says, prepares each slot's frame_lock and frame_ready, drives the
// production plugin (loaded with dlopen) in the host's order, and reads frames
// only under the lock.
#pragma once

#include "host_interface.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testhost {

struct Frame {
    std::vector<uint8_t> jpeg;  // frame_size bytes copied out under frame_lock
    frame_timestamp time{};
};

// The loaded plugin's entry points.
struct Plugin {
    void *handle = nullptr;
    input_init_fn init = nullptr;
    input_run_fn run = nullptr;
    input_stop_fn stop = nullptr;
    input_cmd_fn cmd = nullptr;
    cam_slot *cams = nullptr;
};

// Loads input_tessik.so once per process: $TESSIK_PLUGIN when set, else the
// path the build gives (TESSIK_PLUGIN_PATH).
const Plugin &plugin();

class TestHost {
  public:
    explicit TestHost(int slot_count = 1);
    ~TestHost();  // requests a stop and waits (bounded) for every running slot's clean-up
    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    host_globals *globals() { return globals_; }
    input_slot &slot(int id) { return globals_->inputs[id]; }

    // input_init with these words after argv[0]; returns its result.
    int init(int id, const std::vector<std::string> &args);
    int run(int id);
    int cmd(int id, uint32_t control, uint32_t group, int32_t value);
    int stop(int id);
    void request_stop();

    // Waits for the next frame whose time stamp differs from the last one seen on this slot.
    // The default bounds are generous (an emulated build on two loaded cores): only a fault reaches them.
    std::optional<Frame> next_frame(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until the slot's clean-up has cleared its frame pointer.
    bool wait_cleaned(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The slot's control with this id, nullptr when the slot lists none.
    const control_entry *find_control(int id, uint32_t control) const;
    // The slot's format in use; throws when current_format is not an index of its list.
    const format_entry &current_format(int id) const;

  private:
    int slot_count_;
    host_globals *globals_;
    std::vector<bool> running_;
    std::vector<frame_timestamp> last_seen_;
    std::vector<std::vector<std::string>> words_;
    std::vector<std::vector<char *>> argv_;
    std::vector<input_params> params_;
};

// Size of a JPEG image from its SOF marker, decoded with libjpeg; nullopt when it does not decode.
struct DecodedSize {
    int width;
    int height;
};
std::optional<DecodedSize> decode_jpeg(const std::vector<uint8_t> &jpeg);
// Length from SOI to the end of the EOI after the scan, 0 when it is not such a stream.
size_t soi_to_eoi_length(const std::vector<uint8_t> &jpeg);

// Reopens an initialised slot's device in another pixel format, before input_run, through
// the plugin's own init_videoIn: input_init only asks for MJPEG or YUV 4:2:0, this reaches
// the packed YUYV path of the capture thread. The slot's format list is rebuilt. False
// when the plugin refuses the format.
bool reopen_device(TestHost &host, int id, uint32_t pixelformat);

}  // namespace testhost
