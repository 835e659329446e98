/*
 * Records each input's settings as commands are acknowledged, saves them as one file per input and
 * plays them back at the next start. prepare reads a file before its input opens, start hands the
 * controls and JPEG quality to an applier thread that waits for first frames, and acknowledged
 * updates the record that a writer thread saves. mutex_ guards the per-input state and io_mutex_
 * the file operations; where both are needed, io_mutex_ is taken first. finish ends the applier
 * before the writer, so what the applier changed last still reaches the disk.
 */
#include "inputs/settings_keeper.h"

#include <host_interface.h>

#include <algorithm>
#include <map>
#include <optional>

#include "service/durable_file.h"

namespace camhost {

using nlohmann::json;

namespace {

// Shortest time between two saves of one input. After a save at 0.0 s, changes at 0.3 s and 0.6 s
// go out together in one write at 1.0 s.
constexpr auto WRITE_INTERVAL = std::chrono::seconds(1);

// A control of the camera as its list shows it.
struct listed_control {
    std::string name;
    uint32_t type = 0, flags = 0;
    int32_t value = 0, default_value = 0;
    int group = 0;
};

// Reads the host's JSON list into a map by control id, leaving out entries of other groups. A
// missing list, text that does not parse (the false makes the parser return a discarded value
// instead of throwing) or a list without "controls" gives an empty map, so callers see a camera
// with no controls.
std::map<uint32_t, listed_control> camera_controls(const plugin_host &host, size_t input) {
    std::map<uint32_t, listed_control> out;
    const auto lists = host.lists(input);
    if (!lists) return out;
    const json j = json::parse(lists->controls, nullptr, false);
    if (!j.is_object() || !j.contains("controls")) return out;
    for (const auto &c : j["controls"]) {
        if (c.value("group", 0) != GROUP_V4L2_CONTROL) continue;
        listed_control l;
        l.name = c.value("name", "");
        l.type = c.value("type_code", 0u);
        l.flags = c.value("flags", 0u);
        l.value = c.value("value", 0);
        l.default_value = c.value("default", 0);
        l.group = c.value("group", 0);
        out[c.value("id", 0u)] = l;
    }
    return out;
}

std::string quoted(const std::string &name) { return "'" + name + "'"; }

std::string prefix(size_t input) { return "input " + std::to_string(input) + ": "; }

}  // namespace

// Tells the applier of an input's first frame (or of the store closing).
class settings_keeper::first_frame_waiter : public frame_waiter {
  public:
    // Holds a share of the first-frame state and no pointer to the keeper, so a frame store may
    // still wake it after the keeper is gone.
    first_frame_waiter(std::shared_ptr<first_frames> frames, size_t input)
        : frames_(std::move(frames)), input_(input) {}
    void wake() override {
        {
            // The flag is set under the mutex the applier waits with; otherwise the wake-up could
            // fall between its check of the flags and its sleep, and be lost.
            std::lock_guard lock(frames_->mutex);
            frames_->seen[input_] = true;
        }
        frames_->cv.notify_all();
    }

  private:
    std::shared_ptr<first_frames> frames_;
    size_t input_;
};

settings_keeper::settings_keeper(std::string dir, reporter say)
    : dir_(std::move(dir)), say_(std::move(say)), inputs_(INPUT_SLOT_COUNT) {
    // Sized before the early returns and never resized: wake indexes it by input, and the
    // applier's own list has the same length.
    frames_->seen.assign(INPUT_SLOT_COUNT, false);
    if (dir_.empty()) return;
    if (auto e = check_writable_directory(dir_); !e.empty()) {
        say_("settings are not saved: " + e);
        return;
    }
    // Done before the writer thread exists, so a temporary file found here cannot belong to a save
    // of this keeper that is still running.
    if (const int left = remove_interrupted_writes(dir_); left > 0)
        say_("removed " + std::to_string(left) + (left == 1 ? " temporary file" : " temporary files") +
             " of an interrupted save in " + dir_);
    saving_ = true;
    writer_ = std::thread([this] { writer_loop(); });
}

settings_keeper::~settings_keeper() { finish(); }

std::string settings_keeper::path_of(size_t input) const {
    return dir_ + "/" + kept_file_name(inputs_[input].identity.device);
}

// Fills the input's state from its file and returns extra option words. With the configured
// options unchanged and a kept size of 1280x720, the result is "-r", "1280x720"; in the other
// cases it is empty. An input number beyond the slots throws, from at().
std::vector<std::string> settings_keeper::prepare(size_t input, const std::vector<std::string> &words,
                                                  const camera_identity &camera) {
    std::unique_lock lock(mutex_);
    input_state &in = inputs_.at(input);
    in.prepared = true;
    in.identity = camera;
    in.options = words;
    // The empty record stands whenever no file can be used, so commands are recorded from here on
    // even when nothing is read.
    in.record = kept_record{camera, words, std::nullopt, std::nullopt, {}};
    if (dir_.empty()) return {};
    const std::string path = path_of(input);
    const bounded_read got = read_bounded(path, MAX_KEPT_FILE);
    // A missing file is the normal first start: no message, nothing to move aside.
    if (got.status == bounded_read::outcome::missing) return {};
    std::string why;
    std::optional<kept_record> kept;
    if (got.status == bounded_read::outcome::too_large) {
        why = "larger than " + std::to_string(MAX_KEPT_FILE / 1024) + " KiB";
    } else if (got.status == bounded_read::outcome::failed) {
        why = got.error;
    } else {
        parsed_record parsed = parse_record(got.content);
        if (!parsed.record) {
            why = parsed.error;
        } else if (!(parsed.record->identity == camera)) {
            const camera_identity &k = parsed.record->identity;
            why = "kept for another camera (" + quoted(k.card) + (k.bus_info.empty() ? "" : " at " + k.bus_info) +
                  ", this is " + quoted(camera.card) + (camera.bus_info.empty() ? "" : " at " + camera.bus_info) +
                  ")";
        } else {
            kept = std::move(parsed.record);
        }
    }
    if (!kept) {
        // move_aside takes io_mutex_, and write_input takes mutex_ while it holds io_mutex_.
        // Keeping mutex_ here would reverse that order and could deadlock the two.
        lock.unlock();
        move_aside(input, why);
        return {};
    }
    std::vector<std::string> extra;
    // The file remembers the options it was written under. If they differ now, the configuration
    // was edited since, and a kept size must not override that edit; controls and JPEG quality are
    // still applied.
    if (kept->size && kept->options != words) {
        say_(prefix(input) +
             "the configured options changed since the settings were kept: the configured frame "
             "size wins over the kept " +
             std::to_string(kept->size->width) + "x" + std::to_string(kept->size->height));
        kept->size.reset();
        // Marked before in.record is replaced below, which works because the writer needs mutex_
        // for its snapshot and this function holds it until it returns.
        mark_dirty(in);
    } else if (kept->size) {
        const std::string size = std::to_string(kept->size->width) + "x" + std::to_string(kept->size->height);
        say_(prefix(input) + "the kept frame size " + size + " (" + kept->size->pixelformat + ") is asked for");
        extra.push_back("-r");
        extra.push_back(size);
    } else if (kept->options != words) {
        // No size is at stake, but the file must learn the new options, or a size saved later
        // would be compared with the old ones.
        mark_dirty(in);
    }
    kept->options = words;
    in.record = *kept;
    in.to_apply = *kept;
    // A frame size alone leaves nothing for the applier, as it already went into the option words.
    in.apply_pending = !kept->controls.empty() || kept->jpeg_quality.has_value();
    return extra;
}

void settings_keeper::unknown_camera(size_t input) {
    std::lock_guard lock(mutex_);
    inputs_.at(input).unknown = true;
}

// Renames the file to its name plus ".bad", so its text stays readable while later saves use the
// plain name. Call it without mutex_ or io_mutex_ held; it takes the second itself.
void settings_keeper::move_aside(size_t input, const std::string &why) {
    const std::string name = kept_file_name(inputs_[input].identity.device);
    std::lock_guard io(io_mutex_);
    std::string e = rename_durably(dir_, name, name + ".bad");
    say_(prefix(input) + "the kept settings in " + dir_ + "/" + name + " cannot be used (" + why +
         "): " + (e.empty() ? "moved aside to " + name + ".bad" : "left as they are (" + e + ")") +
         "; the camera keeps its own values");
}

// Registers a waiter for each input with something to apply and starts the applier only if there
// is one. A second call while the applier exists, or a call after finish, does nothing.
void settings_keeper::start(plugin_host &host) {
    {
        std::lock_guard lock(mutex_);
        if (applier_.joinable() || stopping_) return;
    }
    bool any = false;
    for (size_t i = 0; i < host.input_count() && i < inputs_.size(); ++i) {
        {
            std::lock_guard lock(mutex_);
            if (!inputs_[i].apply_pending) continue;
        }
        any = true;
        auto waiter = std::make_shared<first_frame_waiter>(frames_, i);
        bool registered = false;
        // Version 0 asks for any frame at all. If one is already there, or the store did not
        // register the waiter, no later wake-up will come, so the waiter is woken by hand.
        if (host.frames(i).newer_or_wait(0, waiter, std::chrono::steady_clock::time_point::max(), registered) ||
            !registered)
            waiter->wake();
    }
    if (any) applier_ = std::thread([this, &host] { applier_loop(&host); });
}

// Serves inputs one at a time as their first frames arrive, the lowest number first when several
// are ready. `done` makes each input come up once; after the last one the thread sleeps until
// finish sets stopping.
void settings_keeper::applier_loop(plugin_host *host) {
    std::vector<bool> done(inputs_.size(), false);
    for (;;) {
        size_t next = inputs_.size();
        {
            std::unique_lock lock(frames_->mutex);
            frames_->cv.wait(lock, [&] {
                if (frames_->stopping) return true;
                for (size_t i = 0; i < done.size(); ++i)
                    if (frames_->seen[i] && !done[i]) return true;
                return false;
            });
            if (frames_->stopping) return;
            for (size_t i = 0; i < done.size() && next == done.size(); ++i)
                if (frames_->seen[i] && !done[i]) next = i;
        }
        done[next] = true;
        if (!host->frames(next).latest()) continue;  // the store closed before a frame: camhost stops
        kept_record kept;
        {
            std::lock_guard lock(mutex_);
            // Checked again after the wait, because a reset in the meantime clears the flag and
            // its defaults must not be overwritten by the old values.
            if (!inputs_[next].apply_pending) continue;
            inputs_[next].apply_pending = false;
            kept = inputs_[next].to_apply;
        }
        apply(*host, next, kept);
    }
}

// Sends the kept values as restore commands, automatic modes first. It works from a copy and takes
// mutex_ only for short updates, never across host.command, since acknowledged and still_wanted
// lock it themselves.
void settings_keeper::apply(plugin_host &host, size_t input, const kept_record &kept) {
    auto listed = camera_controls(host, input);
    if (kept.controls.size() > listed.size()) {
        {
            std::lock_guard lock(mutex_);
            input_state &in = inputs_[input];
            in.record.controls.clear();
            in.record.jpeg_quality.reset();
            // A save still pending is called off, so the writer does not put back the file that is
            // about to be moved aside.
            in.dirty = false;
        }
        move_aside(input, std::to_string(kept.controls.size()) + " controls, more than the camera's " +
                              std::to_string(listed.size()));
        return;
    }
    auto stopping = [&] {
        std::lock_guard lock(frames_->mutex);
        return frames_->stopping;
    };
    size_t applied = 0, left_to_mode = 0;
    for (const kept_control &c : write_order(kept.controls)) {
        // Tested before each control so that finish, which joins this thread, waits for one
        // command at most. Leaving early keeps the remaining values in the record for the next
        // start.
        if (stopping()) return;
        const auto it = listed.find(c.id);
        if (it == listed.end() || !holds_value(it->second.type, it->second.flags)) {
            say_(prefix(input) + "the camera has no control " + quoted(c.name) + " (id " + std::to_string(c.id) +
                 ") to set any more: its kept value " + std::to_string(c.value) + " is dropped");
            drop_control(input, c.id);
            continue;
        }
        // A manual control stays with its automatic mode while that is on.
        if (const uint32_t mode = governing_mode(c.id); mode != 0) {
            const auto m = listed.find(mode);
            if (m != listed.end() && mode_is_on(mode, m->second.value)) {
                // Counted but not dropped: the value stays in the record and can be applied at a
                // later start when the mode is off.
                ++left_to_mode;
                continue;
            }
        }
        const command_result r = host.command(input, c.id, GROUP_V4L2_CONTROL, c.value, command_origin::restore);
        if (r.skipped) continue;                       // a client's newer value stands
        if (r.result != 0 && host.stopping()) return;  // the plugin is stopping, not refusing: keep it all
        if (r.result != 0) {
            say_(prefix(input) + "the camera refused the kept value " + std::to_string(c.value) + " of " +
                 quoted(c.name) + " (" + r.error + "): skipped");
            drop_control(input, c.id);
            continue;
        }
        // Stores what the device reports, which may differ from what was asked. Modes come first
        // in the order, so the check on their manual partners sees the value just set, not the one
        // listed before.
        it->second.value = r.state.is_object() ? r.state.value("value", c.value) : c.value;
        ++applied;
    }
    bool quality = false;
    if (kept.jpeg_quality && !stopping()) {
        const command_result r =
            host.command(input, 0, GROUP_JPEG_QUALITY, *kept.jpeg_quality, command_origin::restore);
        if (!r.skipped && r.result != 0 && host.stopping()) return;
        if (!r.skipped && r.result != 0) {
            say_(prefix(input) + "the camera refused the kept JPEG quality " + std::to_string(*kept.jpeg_quality) +
                 ": skipped");
            std::lock_guard lock(mutex_);
            inputs_[input].record.jpeg_quality.reset();
            mark_dirty(inputs_[input]);
        } else {
            quality = !r.skipped;
        }
    }
    // With five kept controls, three set, one under its automatic mode and one refused, this reads
    // "3 of 5 controls (1 left to their automatic mode)".
    say_(prefix(input) + "applied the kept settings: " + std::to_string(applied) + " of " +
         std::to_string(kept.controls.size()) + " controls" +
         (left_to_mode ? " (" + std::to_string(left_to_mode) + " left to their automatic mode)" : "") +
         (quality ? ", JPEG quality " + std::to_string(*kept.jpeg_quality) : ""));
}

// Forgets a control the camera lacks or refuses, so the next save leaves it out and the same
// message does not return at each start.
void settings_keeper::drop_control(size_t input, uint32_t id) {
    std::lock_guard lock(mutex_);
    auto &controls = inputs_[input].record.controls;
    controls.erase(
        std::remove_if(controls.begin(), controls.end(), [&](const kept_control &c) { return c.id == id; }),
        controls.end());
    mark_dirty(inputs_[input]);
}

// Call with mutex_ held. Without saving, or once finish has set stopping_, the record still
// changes but no write is asked for.
void settings_keeper::mark_dirty(input_state &in) {
    if (!saving_ || stopping_) return;
    in.dirty = true;
    changed_.notify_all();
}

// Brings the record up to date with a command the device carried out. Inputs that never went
// through prepare are ignored, and a value equal to the recorded one returns before mark_dirty, so
// repeating a command costs no write.
void settings_keeper::acknowledged(size_t input, command_origin origin, const acknowledged_command &c) {
    std::lock_guard lock(mutex_);
    if (input >= inputs_.size() || !inputs_[input].prepared) return;
    input_state &in = inputs_[input];
    kept_record &r = in.record;
    switch (c.group) {
    case GROUP_V4L2_CONTROL: {
        if (!holds_value(c.type, c.flags)) return;  // a button pressed now is not pressed at every start
        // Noted before the comparison below: a client that writes the very value already kept has
        // still taken the control over, and still_wanted must say so.
        if (origin == command_origin::client) in.written_since_start.insert(c.control);
        auto it = std::find_if(r.controls.begin(), r.controls.end(),
                               [&](const kept_control &k) { return k.id == c.control; });
        if (it == r.controls.end())
            r.controls.push_back({c.control, c.name, c.stored});
        else if (it->value == c.stored && it->name == c.name)
            return;
        else
            *it = {c.control, c.name, c.stored};
        break;
    }
    case GROUP_RESOLUTION: {
        const kept_size s{c.width, c.height, c.pixelformat};
        if (r.size == s) return;
        r.size = s;
        break;
    }
    case GROUP_JPEG_QUALITY:
        if (origin == command_origin::client) in.quality_written = true;
        if (r.jpeg_quality == c.stored) return;
        r.jpeg_quality = c.stored;
        break;
    default:
        return;
    }
    mark_dirty(in);
}

// Tells whether a kept value may still be sent: true until a client has written that control, or
// the JPEG quality, since the start or the last reset. An unknown input gives false.
bool settings_keeper::still_wanted(size_t input, uint32_t group, uint32_t control) {
    std::lock_guard lock(mutex_);
    if (input >= inputs_.size()) return false;
    const input_state &in = inputs_[input];
    return group == GROUP_JPEG_QUALITY ? !in.quality_written : !in.written_since_start.count(control);
}

// Sleeps until an input is dirty and its interval is over. At 10.0 s, with dirty inputs last saved
// at 9.4 s and 9.7 s, it waits until 10.4 s, writes the first, then scans again.
void settings_keeper::writer_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::optional<size_t> due;
        std::chrono::steady_clock::time_point soonest = std::chrono::steady_clock::time_point::max();
        for (size_t i = 0; i < inputs_.size(); ++i) {
            if (!inputs_[i].dirty) continue;
            const auto when = inputs_[i].last_write + WRITE_INTERVAL;
            if (stopping_ || when <= now) {
                due = i;
                break;
            }
            soonest = std::min(soonest, when);
        }
        if (due) {
            write_input(lock, *due);
            // write_input gives up the lock while it works, so the scan starts afresh instead of
            // trusting what it saw before.
            continue;
        }
        // Reached only when no input is due; as stopping makes every dirty input due at once, the
        // pending saves are written before the thread ends.
        if (stopping_) return;
        if (soonest == std::chrono::steady_clock::time_point::max())
            changed_.wait(lock);
        else
            changed_.wait_until(lock, soonest);
    }
}

// Saves one input. The caller's lock on mutex_ is released first, because io_mutex_ has to be
// taken before it, and is held again on return.
void settings_keeper::write_input(std::unique_lock<std::mutex> &lock, size_t input) {
    lock.unlock();
    {
        // The snapshot is taken with the file lock held, so that a reset that
        // drops the file cannot be overtaken by an older snapshot.
        std::lock_guard io(io_mutex_);
        std::unique_lock state(mutex_);
        input_state &in = inputs_[input];
        if (!in.dirty) return lock.lock();
        // Cleared together with the snapshot, so a command arriving during the write sets it again
        // and gets a save of its own.
        in.dirty = false;
        in.last_write = std::chrono::steady_clock::now();
        const kept_record r = in.record;
        const std::string name = kept_file_name(in.identity.device);
        // The disk may be slow; without mutex_ held, commands can be recorded meanwhile.
        state.unlock();
        // A record with nothing left in it removes the file instead of leaving an empty one.
        const std::string e = r.holds_settings() ? write_durably(dir_, name, to_json(r)) : remove_durably(dir_, name);
        state.lock();
        // The same error in a row is reported once. A successful save empties last_error, so a
        // later failure is reported again.
        if (!e.empty() && e != in.last_error) say_(prefix(input) + "cannot save the settings: " + e);
        in.last_error = e;
    }
    lock.lock();
}

// Sends the defaults without holding mutex_, then forgets the values and the file. An input number
// beyond the slots gives an empty outcome.
settings_keeper::reset_outcome settings_keeper::reset(plugin_host &host, size_t input) {
    reset_outcome out;
    kept_record kept;
    {
        std::lock_guard lock(mutex_);
        if (input >= inputs_.size()) return out;
        kept = inputs_[input].record;
    }
    auto listed = camera_controls(host, input);
    for (const kept_control &c : write_order(kept.controls)) {
        const auto it = listed.find(c.id);
        if (it == listed.end() || !holds_value(it->second.type, it->second.flags)) continue;
        const uint32_t mode = governing_mode(c.id);
        const auto m = mode ? listed.find(mode) : listed.end();
        // The listed flags date from before the loop, while a mode's value is updated as it is
        // reset. If a mode was on and its default is off, its partner is still flagged inactive,
        // yet the mode's new value lets it be reset in the same pass. The flag decides only when
        // no governing mode is listed.
        const bool inactive = m != listed.end() ? mode_is_on(mode, m->second.value)
                                                : (it->second.flags & V4L2_CTRL_FLAG_INACTIVE) != 0;
        kept_control back{c.id, it->second.name, it->second.default_value};
        if (inactive) {
            out.skipped.push_back(back);
            continue;
        }
        const command_result r =
            host.command(input, c.id, GROUP_V4L2_CONTROL, it->second.default_value, command_origin::reset);
        if (r.result != 0) {
            out.refused.push_back(back);
            out.why_refused.push_back(r.error);
            continue;
        }
        it->second.value = r.state.is_object() ? r.state.value("value", back.value) : back.value;
        out.reset.push_back(back);
    }
    // Held from here until the file is gone: a save already under way finishes first and its file
    // is then removed, and a command recorded after the clearing is written only after the
    // removal.
    std::lock_guard io(io_mutex_);
    std::string name;
    {
        std::lock_guard lock(mutex_);
        input_state &in = inputs_[input];
        // Cleared after the commands, not before, since acknowledging them can put the defaults
        // into the record and mark it dirty.
        in.record.controls.clear();
        in.record.size.reset();
        in.record.jpeg_quality.reset();
        in.dirty = false;
        in.apply_pending = false;
        in.written_since_start.clear();
        in.quality_written = false;
        name = kept_file_name(in.identity.device);
    }
    if (saving_)
        if (auto e = remove_durably(dir_, name); !e.empty())
            say_(prefix(input) + "cannot drop the kept settings: " + e);
    return out;
}

// Builds the page's view under the lock. The record is shown even when nothing is saved, with
// "why_not" giving the reason; an unset size or quality becomes null, and an unknown input number
// gets no record fields.
json settings_keeper::describe(size_t input) const {
    std::lock_guard lock(mutex_);
    const bool unknown = input < inputs_.size() && inputs_[input].unknown;
    json j = {{"saved", saving_ && !unknown}};
    if (!saving_ || unknown)
        j["why_not"] = dir_.empty() ? "camhost runs without --state-dir"
                       : !saving_   ? "its state directory cannot be written"
                                    : "the camera did not say which camera it is";
    if (input >= inputs_.size()) return j;
    const kept_record &r = inputs_[input].record;
    json controls = json::array();
    for (const auto &c : r.controls) controls.push_back({{"id", c.id}, {"name", c.name}, {"value", c.value}});
    j["controls"] = std::move(controls);
    j["size"] = r.size ? json(std::to_string(r.size->width) + "x" + std::to_string(r.size->height)) : json(nullptr);
    j["pixelformat"] = r.size ? json(r.size->pixelformat) : json(nullptr);
    j["jpeg_quality"] = r.jpeg_quality ? json(*r.jpeg_quality) : json(nullptr);
    return j;
}

// Writes dirty inputs on the calling thread without waiting for their interval, and leaves both
// threads running.
void settings_keeper::flush() {
    if (!saving_) return;
    std::unique_lock lock(mutex_);
    for (size_t i = 0; i < inputs_.size(); ++i)
        if (inputs_[i].dirty) write_input(lock, i);
}

// Ends the applier, then the writer. stopping_ is set only after the applier has been joined,
// because mark_dirty ignores changes from then on and the controls it dropped last would not be
// saved. A repeated call, such as the destructor's, finds no thread left to join.
void settings_keeper::finish() {
    {
        std::lock_guard lock(frames_->mutex);
        frames_->stopping = true;
    }
    frames_->cv.notify_all();
    if (applier_.joinable()) applier_.join();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

}  // namespace camhost
