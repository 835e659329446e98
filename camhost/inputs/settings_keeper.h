// Keeps each input's settings across restarts: records the commands the
// device carried out, saves them on a thread of its own (never the HTTP
// polling thread, at most once a second per input, and at once before a clean
// stop), applies them again after the input's first frame, and resets them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "inputs/host.h"
#include "inputs/kept_settings.h"

namespace camhost {

class settings_keeper : public command_observer {
  public:
    using reporter = std::function<void(const std::string &)>;

    // Keeps the files in `dir`; with "" nothing is read or saved (the
    // commands are still recorded for a reset). A directory that is missing
    // or cannot be written is one line and no saving. Lines go to `say`.
    settings_keeper(std::string dir, reporter say);
    ~settings_keeper() override;
    settings_keeper(const settings_keeper &) = delete;
    settings_keeper &operator=(const settings_keeper &) = delete;

    // Whether the files are saved.
    bool saving() const { return saving_; }

    // Before input_init of `input`: reads its file. A kept frame size becomes
    // the input's -r WxH when its configured options are those the file was
    // written with. Returns the words to add to the configured ones.
    std::vector<std::string> prepare(size_t input, const std::vector<std::string> &words,
                                     const camera_identity &camera);
    // The input's camera did not answer before input_init: nothing of it is
    // kept (the page says so).
    void unknown_camera(size_t input);
    // After the inputs run: applies each input's kept controls and JPEG
    // quality after its first published frame, through `host`'s commands.
    void start(plugin_host &host);

    struct reset_outcome {
        std::vector<kept_control> reset;       // set back to their defaults
        std::vector<kept_control> refused;     // the default the device refused
        std::vector<std::string> why_refused;  // the reason of each refusal, in the same order
        std::vector<kept_control> skipped;     // inactive: left to their automatic mode
    };
    // Automatic modes first, then each kept control back to its default
    // (inactive ones and buttons skipped); drops the kept file.
    reset_outcome reset(plugin_host &host, size_t input);

    // What is kept of the input, for the page.
    nlohmann::json describe(size_t input) const;

    void acknowledged(size_t input, command_origin origin, const acknowledged_command &c) override;
    bool still_wanted(size_t input, uint32_t group, uint32_t control) override;

    // Saves what is pending at once and ends the threads; later commands are
    // not saved.
    void finish();
    // Saves what is pending at once, from any thread: for the ends of the
    // process that skip the orderly stop (the plugin's exit when its camera
    // goes, the stall limit), where the last second's commands would be lost.
    void flush();

  private:
    struct input_state {
        bool prepared = false;
        bool unknown = false;  // the camera could not be asked who it is
        camera_identity identity;
        std::vector<std::string> options;
        kept_record record;
        kept_record to_apply;  // as read, applied after the first frame
        bool apply_pending = false;
        bool first_frame = false;
        // What clients set since the start (controls by id, the JPEG quality as
        // its group): their kept values no longer apply.
        std::set<uint32_t> written_since_start;
        bool quality_written = false;
        bool dirty = false;
        std::chrono::steady_clock::time_point last_write{};
        std::string last_error;
    };
    // Which inputs have published a frame: shared with the waiters the frame
    // stores hold, which may outlive the keeper.
    struct first_frames {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<bool> seen;
        bool stopping = false;
    };
    class first_frame_waiter;

    std::string path_of(size_t input) const;
    void move_aside(size_t input, const std::string &why);
    void writer_loop();
    void write_input(std::unique_lock<std::mutex> &lock, size_t input);
    void applier_loop(plugin_host *host);
    void apply(plugin_host &host, size_t input, const kept_record &kept);
    void drop_control(size_t input, uint32_t id);
    void mark_dirty(input_state &in);

    const std::string dir_;
    const reporter say_;
    bool saving_ = false;

    std::mutex io_mutex_;  // one file operation at a time, snapshot and write together
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<input_state> inputs_;
    bool stopping_ = false;
    std::thread writer_;
    std::thread applier_;
    std::shared_ptr<first_frames> frames_ = std::make_shared<first_frames>();
};

}  // namespace camhost
