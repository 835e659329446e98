// Loads a plugin and drives its inputs through the host records.
#pragma once

#include <host_interface.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "inputs/frame_store.h"
#include "inputs/input_state.h"

namespace camhost {

struct command_result {
    int result = -1;       // what input_cmd returned
    nlohmann::json state;  // what the slot reports after the command
};

// The control and format lists of an input as JSON text, copied from the slot
// after start-up and after each command, so that reading them never waits
// behind a command.
struct input_lists {
    std::string controls;
    std::string formats;
};

// One per process: the plugin's own state is process-wide too.
class plugin_host {
  public:
    plugin_host();
    ~plugin_host();
    plugin_host(const plugin_host &) = delete;
    plugin_host &operator=(const plugin_host &) = delete;

    // dlopen of a library whose symbols must come before the plugin's own
    // dependencies (the simulated camera). Returns an error text or "".
    static std::string preload_global(const std::string &path);

    // dlopen of the plugin and lookup of its entry points. Returns an error text or "".
    std::string load(const std::string &path);

    // The inputs, each with its argument words (argv[0] excluded), the node it
    // opens and the frame rate it asks for; all begin `starting`. Called once,
    // before anything else looks at the inputs (the HTTP side may then read
    // them while they wait and start).
    struct input_spec {
        std::vector<std::string> words;
        std::string device;
        double asked_fps = 5;
    };
    void declare_inputs(const std::vector<input_spec> &specs);

    // While an input waits for a camera (its own or another input's): why.
    void set_waiting(size_t id, const std::string &reason);
    // The wait is over: the input is about to be initialised.
    void set_starting(size_t id);

    // input_init for a declared input, then the first copy of its lists.
    // Returns what input_init returned (1: the plugin printed its help, the
    // input is not run).
    int init_input(size_t id);

    // input_run for every initialised input, then one frame reader per input.
    void run_all();

    size_t input_count() const { return inputs_.size(); }
    // The input's argument words; camhost may still add to them until the input is initialised.
    std::vector<std::string> input_args(size_t id) const;
    void set_args(size_t id, std::vector<std::string> words);
    const std::string &input_device(size_t id) const { return inputs_[id]->device; }
    frame_store &frames(size_t id) { return inputs_[id]->store; }
    // input_run has been called: streams, snapshots and commands may reach it.
    bool running(size_t id) const { return inputs_[id]->phase.load() == input_phase::running; }
    state_report state(size_t id) const;

    // Calls `on_stall` once, from a thread of its own, when an input that has
    // published a frame publishes none for `seconds`. Call after run_all.
    void watch_stalls(double seconds, std::function<void(size_t id)> on_stall);

    // The latest copy of the lists (empty ones until input_init returned); never waits for a command.
    std::shared_ptr<const input_lists> lists(size_t id) const;
    // input_cmd (may wait seconds for a stalled camera: never call it on the
    // HTTP polling thread), then a fresh copy of the lists.
    command_result command(size_t id, uint32_t control, uint32_t group, int32_t value);

    // Ends the viewers' waits, stops the readers, sets stop_requested and waits
    // up to `timeout` seconds for each input's clean-up, then cancels the
    // laggards with input_stop and gives them half a second more. Returns false
    // when an input did not clean up in time.
    bool stop(double timeout);

  private:
    struct input {
        int id = 0;
        std::vector<std::string> words;  // argv[0] excluded; under phase_mutex
        std::string device;
        double asked_fps = 5;
        std::atomic<input_phase> phase{input_phase::starting};
        mutable std::mutex phase_mutex;
        std::string waiting_reason;                    // under phase_mutex
        std::chrono::steady_clock::time_point run_at;  // under phase_mutex
        std::vector<std::string> argv_store;
        std::vector<char *> argv_ptrs;
        input_params params{};
        frame_store store;
        std::mutex cmd_mutex;               // serialises input_cmd and the copying of the lists it changes
        bool jpeg_quality_refused = false;  // the device refused a JPEG quality once: say so from then on
        mutable std::mutex lists_mutex;
        std::shared_ptr<const input_lists> lists;
        std::thread reader;
        bool running = false;
    };

    void read_frames(input &in);
    void watch(double seconds, const std::function<void(size_t)> &on_stall);
    void copy_lists(input &in);  // with cmd_mutex held
    bool wait_cleaned(const std::vector<int> &ids, double timeout);

    void *handle_ = nullptr;
    std::string plugin_name_;
    input_init_fn init_ = nullptr;
    input_run_fn run_ = nullptr;
    input_stop_fn stop_ = nullptr;
    input_cmd_fn cmd_ = nullptr;
    host_globals *globals_;  // process-wide, never released; one host per process
    std::vector<std::unique_ptr<input>> inputs_;
    std::atomic<bool> stopping_{false};
    // The stall watch: woken by each input's first frame and by stop().
    std::mutex watch_mutex_;
    std::condition_variable watch_cv_;
    std::thread watcher_;
};

}  // namespace camhost
