// Loads a plugin and drives its inputs through the host records.
#pragma once

#include <host_interface.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_store.h"

namespace camhost {

struct CommandResult {
    int result = -1;        // what input_cmd returned
    nlohmann::json state;   // what the slot reports after the command
};

// One per process: the plugin's own state is process-wide too.
class PluginHost {
public:
    PluginHost();
    ~PluginHost();
    PluginHost(const PluginHost &) = delete;
    PluginHost &operator=(const PluginHost &) = delete;

    // dlopen of a library whose symbols must come before the plugin's own
    // dependencies (the simulated camera). Returns an error text or "".
    static std::string preload_global(const std::string &path);

    // dlopen of the plugin and lookup of its entry points. Returns an error text or "".
    std::string load(const std::string &path);

    // input_init for one more input; `words` exclude argv[0]. Returns what
    // input_init returned (1: the plugin printed its help, the input is not run).
    int init_input(const std::vector<std::string> &words);

    // input_run for every initialised input, then one frame reader per input.
    void run_all();

    size_t input_count() const { return inputs_.size(); }
    const std::vector<std::string> &input_args(size_t id) const { return inputs_[id]->words; }
    FrameStore &frames(size_t id) { return inputs_[id]->store; }

    // The slot's descriptions, read under the same lock as the commands.
    nlohmann::json controls_json(size_t id);
    nlohmann::json formats_json(size_t id);
    CommandResult command(size_t id, uint32_t control, uint32_t group, int32_t value);

    // Ends the viewers' waits, stops the readers, sets stop_requested and waits
    // up to `timeout` seconds for each input's clean-up (then cancels the
    // laggards with input_stop and waits once more). Returns false when an
    // input did not clean up in time.
    bool stop(double timeout);

private:
    struct Input {
        int id = 0;
        std::vector<std::string> words;  // as given, argv[0] excluded
        std::vector<std::string> argv_store;
        std::vector<char *> argv_ptrs;
        input_params params{};
        FrameStore store;
        std::mutex cmd_mutex;  // serialises input_cmd and the reading of the lists it changes
        std::thread reader;
        bool running = false;
    };

    void read_frames(Input &in);
    nlohmann::json controls_locked(const input_slot &slot) const;
    nlohmann::json formats_locked(const input_slot &slot) const;
    bool wait_cleaned(const std::vector<int> &ids, double timeout);

    void *handle_ = nullptr;
    std::string plugin_name_;
    input_init_fn init_ = nullptr;
    input_run_fn run_ = nullptr;
    input_stop_fn stop_ = nullptr;
    input_cmd_fn cmd_ = nullptr;
    host_globals *globals_;  // process-wide, never released; one host per process
    std::vector<std::unique_ptr<Input>> inputs_;
    std::atomic<bool> stopping_{false};
};

}  // namespace camhost
