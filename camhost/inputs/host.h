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
    bool skipped = false;  // a kept value not sent: a client set the control since the start
    // Why it failed: the plugin's errno ("EACCES: Permission denied"), or a value camhost
    // did not send since it lies outside the control's range; empty on success.
    std::string error;
};

// The reason for a failed command from the plugin's errno: "EACCES: Permission denied".
std::string errno_text(int error);
// Why camhost does not send `value` for the listed control: outside its range (integers,
// booleans, menus, the JPEG quality); empty when it may be sent.
std::string range_refusal(const control_entry &entry, int32_t value);

// Who asks for a command: a client, the kept settings applied at start, or
// a reset to the defaults (which the kept settings do not record).
enum class command_origin { client, restore, reset };

// A command the device carried out, with what the slot says of it after.
struct acknowledged_command {
    uint32_t group = 0;
    uint32_t control = 0;
    int32_t stored = 0;  // the control's value or the JPEG quality, as the device took it
    std::string name;    // of the control
    uint32_t type = 0, flags = 0;
    uint32_t width = 0, height = 0;  // the frame size after a size switch
    std::string pixelformat;
};

// Told of every command the device carried out (with the input's command lock
// held: it must not wait).
class command_observer {
  public:
    virtual ~command_observer() = default;
    virtual void acknowledged(size_t input, command_origin origin, const acknowledged_command &c) = 0;
    // Whether a kept value is still to be sent (asked with the command lock held, so that a
    // client's command cannot come between the answer and the write).
    virtual bool still_wanted(size_t input, uint32_t group, uint32_t control) = 0;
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

    // input_init for a declared input, with `extra` words after its own (the
    // kept frame size), then the first copy of its lists. Returns what
    // input_init returned (1: the plugin printed its help, the input is not run).
    int init_input(size_t id, const std::vector<std::string> &extra = {});

    // Frames per second an input publishes while nobody watches it (0: none); set before run_all.
    void set_idle_fps(double fps) { idle_fps_ = fps; }

    // input_run for every initialised input, then one frame reader per input.
    void run_all();

    // The frames an input needs: every frame while a stream viewer is connected, one as
    // soon as a snapshot asks, else the idle rate. Without the plugin's optional entry
    // point every frame is published whatever these say.
    void viewer_joined(size_t id);
    void viewer_left(size_t id);
    // Asks for a frame dequeued from now on. False when the latest frame will do: the input
    // publishes every frame already (a viewer, or a plugin that is not told).
    bool want_fresh_frame(size_t id);

    // The camera's side, as the plugin counts it: frames delivered (published or not), their
    // rate, seconds since the latest (-1 when not known), frames published and overwritten
    // in the slot before camhost took them, and the rate camhost asks for now (-1: all).
    struct camera_figures {
        uint64_t frames = 0;
        double fps = 0;
        double age_seconds = -1;
        uint64_t dropped = 0;
        double needed_fps = -1;
        bool counted = false;  // the plugin gives counts
    };
    camera_figures camera(size_t id) const;

    size_t input_count() const { return inputs_.size(); }
    // The input's argument words; camhost may still add to them until the input is initialised.
    std::vector<std::string> input_args(size_t id) const;
    void set_args(size_t id, std::vector<std::string> words);
    const std::string &input_device(size_t id) const { return inputs_[id]->device; }
    frame_store &frames(size_t id) { return inputs_[id]->store; }
    // input_run has been called: streams, snapshots and commands may reach it.
    bool running(size_t id) const { return inputs_[id]->phase.load() == input_phase::running; }
    // True once stop() has begun: commands that fail from then on say nothing of the camera.
    bool stopping() const { return stopping_.load(); }
    state_report state(size_t id) const;

    // Calls `on_stall` once, from a thread of its own, when an input that has
    // published a frame publishes none for `seconds`. Call after run_all.
    void watch_stalls(double seconds, std::function<void(size_t id)> on_stall);

    // The latest copy of the lists (empty ones until input_init returned); never waits for a command.
    std::shared_ptr<const input_lists> lists(size_t id) const;
    // input_cmd (may wait seconds for a stalled camera: never call it on the
    // HTTP polling thread), then a fresh copy of the lists.
    command_result command(size_t id, uint32_t control, uint32_t group, int32_t value,
                           command_origin origin = command_origin::client);
    // Told of each command carried out; set before run_all, outlives the host.
    void set_observer(command_observer *o) { observer_ = o; }

    // Ends the viewers' waits, stops the readers, sets stop_requested and waits
    // up to `timeout` seconds for each input's clean-up, then cancels the
    // laggards with input_stop and gives them two seconds more. Returns false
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
        // What the input needs (under need_mutex, which is held while the plugin is told).
        mutable std::mutex need_mutex;
        int viewers = 0;
        bool fresh_wanted = false;
        double needed = INPUT_FPS_ALL;
        // The camera's counts, written by the reader.
        mutable std::mutex camera_mutex;
        static constexpr size_t CAMERA_WINDOW = 16;
        struct sample {
            uint64_t delivered = 0;
            std::chrono::steady_clock::time_point at;
        };
        sample samples[CAMERA_WINDOW];  // the latest changes of the delivered count
        size_t sample_count = 0;
        std::atomic<uint64_t> dropped{0};
    };

    void read_frames(input &in);
    void tell_need(input &in);  // with need_mutex held
    void note_delivered(input &in, uint64_t delivered);
    // When the input last showed life: its latest frame, or the camera's latest delivery.
    std::optional<std::chrono::steady_clock::time_point> last_sign(const input &in) const;
    void watch(double seconds, const std::function<void(size_t)> &on_stall);
    void copy_lists(input &in);  // with cmd_mutex held
    static const control_entry *listed_control(const input_slot &slot, uint32_t control, uint32_t group);
    static void report_refusal(const input &in, const control_entry *entry, uint32_t group, int32_t value,
                               const std::string &error);
    bool wait_cleaned(const std::vector<int> &ids, double timeout);

    void *handle_ = nullptr;
    std::string plugin_name_;
    input_init_fn init_ = nullptr;
    input_run_fn run_ = nullptr;
    input_stop_fn stop_ = nullptr;
    input_cmd_fn cmd_ = nullptr;
    input_frames_needed_fn need_ = nullptr;  // optional
    double idle_fps_ = 1;
    command_observer *observer_ = nullptr;
    host_globals *globals_;  // process-wide, never released; one host per process
    std::vector<std::unique_ptr<input>> inputs_;
    std::atomic<bool> stopping_{false};
    // The stall watch: woken by each input's first frame and by stop().
    std::mutex watch_mutex_;
    std::condition_variable watch_cv_;
    std::thread watcher_;
};

}  // namespace camhost
