// A minimal host for the production plugin: loads it with dlopen, lays out
// host_globals, drives the entry points and copies published frames out
// under the slot's frame_lock.
#pragma once

#include "host_interface.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PublishedFrame {
    std::vector<unsigned char> bytes;
    frame_timestamp time{};
};

class PluginHost {
public:
    // Loads the plugin named by $TESSIK_PLUGIN (default /opt/tessik/input_tessik.so).
    PluginHost();
    ~PluginHost();
    PluginHost(const PluginHost &) = delete;
    PluginHost &operator=(const PluginHost &) = delete;

    int init(const std::vector<std::string> &args);  // argv[0] is added
    int run();
    int stop();
    int cmd(uint32_t control, uint32_t group, int32_t value);

    // The next frame published after the previous call (or after run()),
    // or nothing when none arrives within the timeout.
    std::optional<PublishedFrame> next_frame(std::chrono::milliseconds timeout);

    // Ends capture through stop_requested (the thread cleans up itself).
    void request_stop();

    input_slot &slot() { return globals_->inputs[0]; }
    const control_entry *find_control(uint32_t id) const;
    const control_entry *find_control(const char *name) const;
    const format_entry &current_format() const;

private:
    void *handle_ = nullptr;
    input_init_fn init_ = nullptr;
    input_run_fn run_ = nullptr;
    input_stop_fn stop_ = nullptr;
    input_cmd_fn cmd_ = nullptr;
    host_globals *globals_ = nullptr;
    input_params params_{};
    std::vector<std::string> words_;
    frame_timestamp last_time_{};
    bool running_ = false;
};

// Directory of the plugin, device nodes and so on, from the environment.
std::string env_or(const char *name, const char *fallback);
