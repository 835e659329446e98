/*
 * Loads an input plugin with dlopen and runs its inputs. The order is load(), declare_inputs(),
 * init_input() for an input, then run_all(), which starts one reader thread per input; stop() or
 * the destructor ends them. A reader copies frames out of the slot the plugin shares with it and
 * publishes them in the input's frame_store, where viewers find them. Commands go to the plugin
 * one at a time per input, and the slot's lists are then copied to JSON text, so that lists()
 * never touches the plugin's memory. An optional watch thread reports the first input that falls
 * silent.
 */
#include "inputs/host.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace camhost {

using nlohmann::json;

namespace {

// Lists longer than this are taken as garbage, not read.
constexpr int32_t MAX_LIST = 4096;
// How long a command refused before the input's first frame waits for that frame.
constexpr auto FIRST_FRAME_WAIT = std::chrono::seconds(10);
// A frame reader's first buffer: a VGA MJPEG frame fits, so most cameras never
// make it grow; a larger frame grows it for good, with a quarter to spare.
constexpr size_t FIRST_FRAME_CAPACITY = 64 * 1024;
// How long a frame reader waits for frame_ready at a time: between waits it
// sees camhost stopping and ends the viewers' waits that passed their deadline.
constexpr auto FRAME_WAIT_SLICE = std::chrono::milliseconds(200);

// A device may fill the whole field and leave no terminating zero; then the n bytes are taken as
// they are.
std::string fixed_text(const unsigned char *p, size_t n) {
    const void *end = std::memchr(p, 0, n);
    return std::string(reinterpret_cast<const char *>(p), end ? static_cast<const unsigned char *>(end) - p : n);
}

// The first character is in the lowest byte: 0x47504A4D gives "MJPG". Bytes outside printable
// ASCII become '?', so the result has four characters whatever the code.
std::string fourcc(uint32_t code) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xff);
        s += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return s;
}

const char *type_name(uint32_t type) {
    switch (type) {
    case V4L2_CTRL_TYPE_INTEGER:
        return "integer";
    case V4L2_CTRL_TYPE_BOOLEAN:
        return "boolean";
    case V4L2_CTRL_TYPE_MENU:
        return "menu";
    case V4L2_CTRL_TYPE_BUTTON:
        return "button";
    case V4L2_CTRL_TYPE_INTEGER64:
        return "integer64";
    case V4L2_CTRL_TYPE_CTRL_CLASS:
        return "class";
    case V4L2_CTRL_TYPE_STRING:
        return "string";
    case V4L2_CTRL_TYPE_BITMASK:
        return "bitmask";
    case V4L2_CTRL_TYPE_INTEGER_MENU:
        return "integer_menu";
    default:
        return "other";
    }
}

// Uses the monotonic clock because init_input() sets that clock on frame_ready; another clock
// would make the timed wait end at the wrong moment. The nanoseconds carry over: 900,000,000 plus
// 200 ms is 1,100,000,000, so one second is added and 100,000,000 remain.
timespec deadline_after(std::chrono::milliseconds d) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ns = std::chrono::nanoseconds(d).count() + ts.tv_nsec;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

}  // namespace

// An error of 0 means the plugin refused without setting errno, and strerror would then speak of
// success. Otherwise the text has both name and meaning, such as "EBUSY: Device or resource busy";
// a number without a name is written as "errno N".
std::string errno_text(int error) {
    if (error == 0) return "refused, no reason given";
    const char *name = strerrorname_np(error);
    return std::string(name ? name : "errno " + std::to_string(error)) + ": " + std::strerror(error);
}

// Empty means the value may be sent; command() takes any other text as the reason not to call the
// plugin. With a maximum of 255, a value of 300 gives "out of range (255 at most), not sent". The
// control's step is not checked, so a value between two steps still goes to the plugin.
std::string range_refusal(const control_entry &entry, int32_t value) {
    switch (entry.query.type) {
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_BOOLEAN:
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
        break;
    default:
        return "";  // no range to check (64-bit, bitmask, button, string)
    }
    if (value > entry.query.maximum)
        return "out of range (" + std::to_string(entry.query.maximum) + " at most), not sent";
    if (value < entry.query.minimum)
        return "out of range (" + std::to_string(entry.query.minimum) + " at least), not sent";
    return "";
}

// The host record lives as long as the process: the plugin's lists hang off it
// and a capture thread may outlive the host object.
host_globals the_host_globals;

plugin_host::plugin_host() : globals_(&the_host_globals) {}

// The flag is set under watch_mutex_ so that the watch cannot test it, miss the notification and
// then sleep on. The threads hold pointers into inputs_ and must be joined before it is destroyed.
// After stop() nothing is joinable any more, and closing a store twice does no harm.
plugin_host::~plugin_host() {
    {
        std::lock_guard lock(watch_mutex_);
        stopping_ = true;
    }
    watch_cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    for (auto &in : inputs_) {
        in->store.close();
        if (in->reader.joinable()) in->reader.join();
    }
}

// RTLD_GLOBAL offers the library's symbols to libraries loaded later, so one that the plugin leans
// on has to come before load(). The handle is not kept: the library stays loaded. Returns an empty
// string on success, else the loader's message.
std::string plugin_host::preload_global(const std::string &path) {
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) return "";
    const char *e = dlerror();
    return e ? e : ("cannot load " + path);
}

// Returns an empty string on success, else the text to show. RTLD_NOW makes an unresolved symbol
// fail here and not in the middle of a later call.
std::string plugin_host::load(const std::string &path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW);
    if (!handle_) {
        const char *e = dlerror();
        return e ? e : ("cannot load " + path);
    }
    struct {
        const char *name;
        void **slot;
    } entries[] = {
        {"input_init", reinterpret_cast<void **>(&init_)},
        {"input_run", reinterpret_cast<void **>(&run_)},
        {"input_stop", reinterpret_cast<void **>(&stop_)},
        {"input_cmd", reinterpret_cast<void **>(&cmd_)},
    };
    // The four entry points are required because the other methods call them without testing the
    // pointers; need_ alone may stay null and is tested before use.
    for (auto &e : entries) {
        *e.slot = dlsym(handle_, e.name);
        if (!*e.slot) return path + " has no entry point " + e.name + " (is it an input plugin?)";
    }
    // Optional: a plugin without it publishes every frame.
    need_ = reinterpret_cast<input_frames_needed_fn>(dlsym(handle_, "input_frames_needed"));
    // The bare file name becomes argv[0] of each input: "lib/cam.so" gives "cam.so".
    const auto slash = path.rfind('/');
    plugin_name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    return "";
}

// The lists of an input before input_init returned: empty.
static std::shared_ptr<const input_lists> empty_lists() {
    // The same keys as copy_lists() writes, so a reader finds one shape before and after
    // input_init.
    auto l = std::make_shared<input_lists>();
    l->controls = "{\"controls\":[],\"jpeg_quality\":null,\"jpeg_quality_refused\":false}\n";
    l->formats = "{\"formats\":[],\"current_format\":null,\"current\":null}\n";
    return l;
}

// An input's id is its index in inputs_ and also picks its slot in the host record, so inputs are
// appended and not reordered. Each is held by pointer because its address must stay the same while
// the vector grows: the reader thread keeps it.
void plugin_host::declare_inputs(const std::vector<input_spec> &specs) {
    for (const auto &spec : specs) {
        auto in = std::make_unique<input>();
        in->id = static_cast<int>(inputs_.size());
        in->words = spec.words;
        in->device = spec.device;
        in->asked_fps = spec.asked_fps;
        in->lists = empty_lists();
        inputs_.push_back(std::move(in));
    }
}

// Reason and phase change under one lock, so state() cannot report the waiting phase with an old
// reason.
void plugin_host::set_waiting(size_t id, const std::string &reason) {
    input &in = *inputs_[id];
    std::lock_guard lock(in.phase_mutex);
    in.waiting_reason = reason;
    in.phase = input_phase::waiting;
}

void plugin_host::set_starting(size_t id) {
    input &in = *inputs_[id];
    std::lock_guard lock(in.phase_mutex);
    in.waiting_reason.clear();
    in.phase = input_phase::starting;
}

// Returns a copy, since set_args() may replace the words as soon as the lock is released.
std::vector<std::string> plugin_host::input_args(size_t id) const {
    const input &in = *inputs_[id];
    std::lock_guard lock(in.phase_mutex);
    return in.words;
}

void plugin_host::set_args(size_t id, std::vector<std::string> words) {
    input &in = *inputs_[id];
    std::lock_guard lock(in.phase_mutex);
    in.words = std::move(words);
}

// Builds the plugin's argument list, prepares the slot's lock and condition, and calls input_init,
// whose return code is passed on: 0 is success. It has to come before run_all(), whose readers use
// that lock and condition. The lists are copied after success; after a failure lists() keeps
// giving what it gave before.
int plugin_host::init_input(size_t id, const std::vector<std::string> &extra) {
    input &in = *inputs_[id];
    const std::vector<std::string> words = input_args(id);
    in.argv_store.push_back(plugin_name_);
    in.argv_store.insert(in.argv_store.end(), words.begin(), words.end());
    in.argv_store.insert(in.argv_store.end(), extra.begin(), extra.end());
    // Pointers are taken once argv_store is complete, since growing it would move the strings and
    // leave earlier pointers dangling. The strings belong to the input, so they outlast this call.
    for (auto &w : in.argv_store) in.argv_ptrs.push_back(w.data());
    in.argv_ptrs.push_back(nullptr);
    // One place is kept for the closing null pointer; words beyond the limit are dropped.
    const size_t argc = std::min<size_t>(in.argv_store.size(), INPUT_PARAMS_MAX_ARGS - 1);
    in.params.argc = static_cast<int32_t>(argc);
    for (size_t i = 0; i < argc; ++i) in.params.argv[i] = in.argv_ptrs[i];
    in.params.argv[argc] = nullptr;
    in.params.host = globals_;

    input_slot &slot = globals_->inputs[in.id];
    pthread_mutex_init(&slot.frame_lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The deadlines that read_frames() waits for are read from this clock; a change of the wall
    // clock then neither shortens nor stretches a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&slot.frame_ready, &attr);
    pthread_condattr_destroy(&attr);
    slot.current_format = 0;

    const int rc = init_(&in.params, in.id);
    if (rc == 0) {
        // The plugin filled the slot's lists in input_init; from now on they are read from copies.
        std::lock_guard lock(in.cmd_mutex);
        copy_lists(in);
    }
    return rc;
}

// The wanted frame rate is told before input_run, so the plugin knows it when capture starts.
// Readers start in a second pass, once input_run has been called for the whole set. run_at is set
// before the phase under the same lock, as state() works out the running time from it once it sees
// the running phase.
void plugin_host::run_all() {
    for (auto &in : inputs_) {
        {
            std::lock_guard lock(in->need_mutex);
            tell_need(*in);
        }
        run_(in->id);
        in->running = true;
        std::lock_guard lock(in->phase_mutex);
        in->run_at = std::chrono::steady_clock::now();
        in->phase = input_phase::running;
    }
    for (auto &in : inputs_) in->reader = std::thread([this, p = in.get()] { read_frames(*p); });
}

// The locks are taken one after the other, not nested, so the frame figures may be a moment newer
// than the phase beside them.
state_report plugin_host::state(size_t id) const {
    const input &in = *inputs_[id];
    input_facts f;
    f.device = in.device;
    f.asked_fps = in.asked_fps;
    {
        std::lock_guard lock(in.phase_mutex);
        f.phase = in.phase.load();
        f.waiting_reason = in.waiting_reason;
        if (f.phase == input_phase::running)
            f.running_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - in.run_at).count();
    }
    const frame_store::stats st = in.store.statistics();
    f.frames = st.frames;
    f.last_frame_age = st.age_seconds;
    f.last_camera_age = camera(id).age_seconds;
    return state_of(f);
}

// The caller holds need_mutex, which keeps the rate told to the plugin in step with viewers and
// fresh_wanted. One viewer or one pending snapshot is enough to ask for every frame; otherwise the
// idle rate applies. Without the optional entry point the figure is just recorded.
void plugin_host::tell_need(input &in) {
    in.needed = in.viewers > 0 || in.fresh_wanted ? INPUT_FPS_ALL : idle_fps_;
    if (need_) need_(in.id, in.needed, nullptr);
}

void plugin_host::viewer_joined(size_t id) {
    input &in = *inputs_[id];
    std::lock_guard lock(in.need_mutex);
    ++in.viewers;
    tell_need(in);
}

// The test keeps a call without a matching viewer_joined() from taking the count below zero.
void plugin_host::viewer_left(size_t id) {
    input &in = *inputs_[id];
    std::lock_guard lock(in.need_mutex);
    if (in.viewers > 0) --in.viewers;
    tell_need(in);
}

// True means that the rate has been raised; it stays raised until read_frames() has published one
// more frame. False means there was nothing to raise: the plugin cannot be told, a viewer already
// asks for every frame, or the idle rate is already the full one.
bool plugin_host::want_fresh_frame(size_t id) {
    if (!need_) return false;
    input &in = *inputs_[id];
    std::lock_guard lock(in.need_mutex);
    if (in.viewers > 0 || idle_fps_ >= INPUT_FPS_ALL) return false;
    in.fresh_wanted = true;
    tell_need(in);
    return true;
}

// Adds a sample when the plugin's count of delivered frames has changed since the last one, so a
// sample's time tells when the camera last showed life. A count of 0 is no sign yet, and an
// unchanged count must not refresh the time, or a stalled camera would look alive.
void plugin_host::note_delivered(input &in, uint64_t delivered) {
    if (delivered == 0) return;
    bool first = false;
    {
        std::lock_guard lock(in.camera_mutex);
        if (in.sample_count > 0 && in.samples[(in.sample_count - 1) % input::CAMERA_WINDOW].delivered == delivered)
            return;
        first = in.sample_count == 0;
        in.samples[in.sample_count % input::CAMERA_WINDOW] = {delivered, std::chrono::steady_clock::now()};
        ++in.sample_count;
    }
    // Done after camera_mutex is released: watch() holds watch_mutex_ while last_sign() takes
    // camera_mutex, so nesting them the other way round here could deadlock.
    if (first) {
        std::lock_guard lock(watch_mutex_);  // the watch may be waiting for a first sign of the input
        watch_cv_.notify_all();
    }
}

plugin_host::camera_figures plugin_host::camera(size_t id) const {
    const input &in = *inputs_[id];
    camera_figures c;
    c.counted = need_ != nullptr;
    c.dropped = in.dropped.load();
    {
        std::lock_guard lock(in.camera_mutex);
        if (in.sample_count > 0) {
            const auto &latest = in.samples[(in.sample_count - 1) % input::CAMERA_WINDOW];
            // With three samples span is 2, and the rate is measured from the first to the third:
            // 100 and 160 frames delivered 2 s apart give 30 fps. Once the ring is full, the
            // oldest sample is the one the next write will replace. A single sample gives span 0
            // and no rate.
            const size_t span = std::min(in.sample_count, input::CAMERA_WINDOW) - 1;
            const auto &oldest = in.samples[(in.sample_count - 1 - span) % input::CAMERA_WINDOW];
            c.frames = latest.delivered;
            c.age_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - latest.at).count();
            const double seconds = std::chrono::duration<double>(latest.at - oldest.at).count();
            if (span > 0 && seconds > 0) c.fps = double(latest.delivered - oldest.delivered) / seconds;
        }
    }
    std::lock_guard lock(in.need_mutex);
    // -1 stands for no limit: the plugin cannot be told a rate, or is asked for every frame.
    c.needed_fps = !need_ || in.needed >= INPUT_FPS_ALL ? -1 : in.needed;
    return c;
}

// Takes the later of the last published frame and the last change in the delivered count. At a low
// idle rate few frames are published while the camera goes on delivering; judged by published
// frames alone, such an input would seem stalled. Null until there is a first sign of either kind.
std::optional<std::chrono::steady_clock::time_point> plugin_host::last_sign(const input &in) const {
    std::optional<std::chrono::steady_clock::time_point> last = in.store.latest_arrival();
    std::lock_guard lock(in.camera_mutex);
    if (in.sample_count > 0) {
        const auto at = in.samples[(in.sample_count - 1) % input::CAMERA_WINDOW].at;
        if (!last || at > *last) last = at;
    }
    return last;
}

// on_stall runs on the watch thread, and at most once, because watch() returns after the first
// stall. It must not call stop() itself, which joins that same thread.
void plugin_host::watch_stalls(double seconds, std::function<void(size_t)> on_stall) {
    watcher_ = std::thread([this, seconds, on_stall = std::move(on_stall)] { watch(seconds, on_stall); });
}

// Sleeps until the earliest moment an input that has had frames would be
// stalled for `seconds`; a frame since then moves that moment on. Inputs
// without a frame yet have no such moment: their first frame wakes the watch.
void plugin_host::watch(double seconds, const std::function<void(size_t)> &on_stall) {
    using clock = std::chrono::steady_clock;
    const auto limit = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock lock(watch_mutex_);
    while (!stopping_.load()) {
        const auto now = clock::now();
        std::optional<clock::time_point> earliest;
        for (auto &in : inputs_) {
            const auto last = last_sign(*in);
            if (!last) continue;
            const auto due = *last + limit;
            // With a limit of 10 s and a last sign at 100 s the input is due at 110. If a frame
            // comes at 109, the watch still wakes at 110, finds the new due time of 119 and sleeps
            // again; later frames therefore need not notify it.
            if (due <= now) {
                // Released first, so that the callback may take its time while another thread sets
                // stopping_ or a reader reports its first frame.
                lock.unlock();
                on_stall(static_cast<size_t>(in->id));
                return;
            }
            if (!earliest || due < *earliest) earliest = due;
        }
        // No predicate is needed: after any wake-up, even a spurious one, the loop tests stopping_
        // and works out the times afresh. The lock is held from that test to the wait, so a
        // notification cannot fall between them.
        if (earliest)
            watch_cv_.wait_until(lock, *earliest);
        else
            watch_cv_.wait(lock);
    }
}

namespace {

// What tells one frame in the slot from the next when the plugin gives no count.
struct frame_mark {
    const unsigned char *frame = nullptr;
    uint32_t size = 0, sec = 0, usec = 0;
    bool operator==(const frame_mark &) const = default;
};

// Needs frame_lock held, or the four values could come from two different frames.
frame_mark mark_of(const input_slot &slot) {
    return {slot.frame, slot.frame_size, slot.frame_time.tv_sec, slot.frame_time.tv_usec};
}

}  // namespace

// Takes every frame published while it waited or was busy with the one before: a frame is
// new when the plugin's count of published frames moved (or, from a plugin that counts
// nothing, when the slot changed or frame_ready was broadcast). Frames published twice
// before it looked are counted as dropped.
void plugin_host::read_frames(input &in) {
    input_slot &slot = globals_->inputs[in.id];
    std::string buf;
    size_t capacity = FIRST_FRAME_CAPACITY;
    uint64_t taken = 0;  // the plugin's count of the frame taken last
    frame_mark last;
    while (!stopping_.load()) {
        buf.resize(capacity);  // allocated outside the plugin's lock
        uint32_t size = 0, sec = 0, usec = 0;
        bool got = false, counted = false, woken = false;
        uint64_t overwritten = 0;
        input_frame_counts counts{};
        pthread_mutex_lock(&slot.frame_lock);
        const timespec until = deadline_after(FRAME_WAIT_SLICE);
        for (;;) {
            // Asked again after each wake-up and under frame_lock, so that the counts are read
            // together with the slot they describe. A nonzero answer makes this round fall back on
            // comparing marks.
            counted = need_ && need_(in.id, -1, &counts) == 0;
            const frame_mark mark = mark_of(slot);
            // The plugin may reuse one buffer, and a new frame may have the same size and time as
            // the last; without a count, a wake-up has to be taken as news too.
            const bool fresh = counted ? counts.published != taken : woken || !(mark == last);
            // A null or empty frame is not taken even if the count moved, and taken stays as it
            // was.
            if (fresh && slot.frame && slot.frame_size > 0) {
                size = slot.frame_size;
                // Rarely needed, as capacity is raised after the first large frame; allocating
                // here keeps the plugin waiting for its lock.
                if (size > buf.size()) buf.resize(size);
                std::memcpy(buf.data(), slot.frame, size);
                sec = slot.frame_time.tv_sec;
                usec = slot.frame_time.tv_usec;
                got = true;
                last = mark;
                if (counted) {
                    // If frame 7 was taken last and the count is now 10, frames 8 and 9 were
                    // overwritten: 10 - 7 - 1 = 2. A count that went backwards gives 0 and not a
                    // huge unsigned difference.
                    overwritten = counts.published > taken + 1 ? counts.published - taken - 1 : 0;
                    taken = counts.published;
                }
                break;
            }
            // The turn ends after FRAME_WAIT_SLICE without a frame: stopping_ and the expiries are looked at.
            if (pthread_cond_timedwait(&slot.frame_ready, &slot.frame_lock, &until) != 0) break;
            woken = true;
        }
        // From here on the reader works on its own copy, so waking viewers in publish() does not
        // hold up the plugin's capture.
        pthread_mutex_unlock(&slot.frame_lock);
        // Noted even when no frame was taken, since the camera may deliver frames that the plugin
        // does not publish.
        if (counted) note_delivered(in, counts.delivered);
        if (overwritten > 0) in.dropped += overwritten;
        // Run on each turn, with or without a frame, because nothing else here looks at the
        // viewers' deadlines; a quiet input has them checked about every 200 ms.
        in.store.expire(std::chrono::steady_clock::now());
        if (!got) continue;
        // A frame of 100,000 bytes raises the capacity to 125,000, so slightly larger ones that
        // follow need no allocation under the lock.
        if (size > capacity) capacity = size + size / 4;
        // Cut to the frame's own length, because the store takes the string's size as the length
        // of the JPEG.
        buf.resize(size);
        if (in.store.publish(std::move(buf), sec, usec) == 1) {
            std::lock_guard lock(watch_mutex_);  // the watch may be waiting for a first frame
            watch_cv_.notify_all();
        }
        // A moved-from string has no defined content; starting from an empty one gives the next
        // turn a buffer of its own.
        buf = std::string();
        // The wish is cleared after publishing, so the rate does not fall back before the frame is
        // there. Viewers who joined meanwhile keep it at the full rate through tell_need().
        std::lock_guard lock(in.need_mutex);
        if (in.fresh_wanted) {  // the frame a snapshot asked for is in the store
            in.fresh_wanted = false;
            tell_need(in);
        }
    }
}

static json controls_of(const input_slot &slot) {
    json list = json::array();
    // A null list counts as empty, a negative count runs no turn, and a count above MAX_LIST is
    // cut to it.
    const int32_t n = slot.controls ? std::min(slot.control_count, MAX_LIST) : 0;
    for (int32_t i = 0; i < n; ++i) {
        const control_entry &c = slot.controls[i];
        const v4l2_queryctrl &q = c.query;
        json j = {
            {"id", q.id},
            {"name", fixed_text(q.name, sizeof q.name)},
            {"type", type_name(q.type)},
            {"type_code", q.type},
            {"minimum", q.minimum},
            {"maximum", q.maximum},
            {"step", q.step},
            {"default", q.default_value},
            {"flags", q.flags},
            {"disabled", (q.flags & V4L2_CTRL_FLAG_DISABLED) != 0},
            {"read_only", (q.flags & V4L2_CTRL_FLAG_READ_ONLY) != 0},
            {"inactive", (q.flags & V4L2_CTRL_FLAG_INACTIVE) != 0},
            {"grabbed", (q.flags & V4L2_CTRL_FLAG_GRABBED) != 0},  // held while streaming
            {"value", c.value},
            {"group", c.group},
            {"ctrl_class", c.ctrl_class},
        };
        if (c.menu && (q.type == V4L2_CTRL_TYPE_MENU || q.type == V4L2_CTRL_TYPE_INTEGER_MENU)) {
            json items = json::array();
            // The menu array is indexed by the control's value, so k begins at 0 even if the
            // minimum is negative. Entries with an empty name are left out, and the explicit index
            // keeps the others right: with 0, 1 and 3 named, the list has three items and the last
            // still says 3.
            for (int32_t k = std::max(q.minimum, 0); k <= q.maximum && k < MAX_LIST; ++k) {
                v4l2_querymenu m;
                std::memcpy(&m, &c.menu[k], sizeof m);  // packed record: copy before reading
                if (q.type == V4L2_CTRL_TYPE_MENU) {
                    std::string name = fixed_text(m.name, sizeof m.name);
                    if (!name.empty()) items.push_back({{"index", k}, {"name", name}});
                } else {
                    // Copied to a local because a field of a packed record cannot be bound to the
                    // references that the JSON constructors take.
                    const long long v = m.value;
                    items.push_back({{"index", k}, {"name", std::to_string(v)}, {"value", v}});
                }
            }
            j["menu"] = std::move(items);
        }
        list.push_back(std::move(j));
    }
    return {{"controls", std::move(list)}, {"jpeg_quality", slot.jpeg_params.quality}};
}

static json formats_of(const input_slot &slot) {
    json list = json::array();
    const int32_t n = slot.formats ? std::min(slot.format_count, MAX_LIST) : 0;
    json current = nullptr;
    for (int32_t i = 0; i < n; ++i) {
        const format_entry &f = slot.formats[i];
        json sizes = json::array();
        const int32_t rn = f.resolutions ? std::min(f.resolution_count, MAX_LIST) : 0;
        for (int32_t k = 0; k < rn; ++k)
            sizes.push_back({{"index", k}, {"width", f.resolutions[k].width}, {"height", f.resolutions[k].height}});
        // An index past the list is treated like no current size, so the lookups below stay within
        // the resolutions.
        const bool has_current = f.current_resolution != RESOLUTION_NONE && f.current_resolution < rn;
        if (i == slot.current_format) {
            current = {{"format", i}, {"pixelformat", fourcc(f.desc.pixelformat)}};
            current["resolution"] = has_current ? json(f.current_resolution) : json(nullptr);
            // Width and height are present just when the size is known; command() tests for
            // "width" before it reads them. If current_format matches no listed format, current
            // stays null.
            if (has_current) {
                current["width"] = f.resolutions[f.current_resolution].width;
                current["height"] = f.resolutions[f.current_resolution].height;
            }
        }
        list.push_back({
            {"index", i},
            {"pixelformat", fourcc(f.desc.pixelformat)},
            {"description", fixed_text(f.desc.description, sizeof f.desc.description)},
            {"flags", f.desc.flags},
            {"sizes", std::move(sizes)},
            {"current_resolution", has_current ? json(f.current_resolution) : json(nullptr)},
        });
    }
    return {{"formats", std::move(list)}, {"current_format", slot.current_format}, {"current", std::move(current)}};
}

// Names come from the device and may not be valid UTF-8; the default handler would throw, this one
// puts a replacement character in their place.
static std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

// The caller holds cmd_mutex, which keeps a command from changing the slot's lists meanwhile. The
// text is finished before lists_mutex is taken, so lists() waits for no more than a pointer swap,
// and whoever holds the old copy can go on reading it.
void plugin_host::copy_lists(input &in) {
    const input_slot &slot = globals_->inputs[in.id];
    auto l = std::make_shared<input_lists>();
    json controls = controls_of(slot);
    controls["jpeg_quality_refused"] = in.jpeg_quality_refused;
    l->controls = dump(controls);
    l->formats = dump(formats_of(slot));
    std::lock_guard lock(in.lists_mutex);
    in.lists = std::move(l);
}

std::shared_ptr<const input_lists> plugin_host::lists(size_t id) const {
    std::lock_guard lock(inputs_[id]->lists_mutex);
    return inputs_[id]->lists;
}

// The listed entry a command of `group` concerns: the control, or the JPEG quality
// pseudo-control; null when none.
const control_entry *plugin_host::listed_control(const input_slot &slot, uint32_t control, uint32_t group) {
    if (group != GROUP_V4L2_CONTROL && group != GROUP_JPEG_QUALITY) return nullptr;
    const int32_t n = slot.controls ? std::min(slot.control_count, MAX_LIST) : 0;
    for (int32_t i = 0; i < n; ++i) {
        const control_entry &c = slot.controls[i];
        // For the JPEG quality the group alone decides, and the control id passed in is ignored.
        if (c.group == int32_t(group) && (group == GROUP_JPEG_QUALITY || c.query.id == control)) return &c;
    }
    return nullptr;
}

// One line on standard error: which control of which device refused what value, and why.
void plugin_host::report_refusal(const input &in, const control_entry *entry, uint32_t group, int32_t value,
                                 const std::string &error) {
    std::string what;
    if (entry)
        what = fixed_text(entry->query.name, sizeof entry->query.name);
    else if (group == GROUP_RESOLUTION)
        what = "frame size";
    else if (group == GROUP_JPEG_QUALITY)
        what = "JPEG quality";
    else
        what = "command of group " + std::to_string(group);
    std::fprintf(stderr, "camhost: input %d (%s): %s = %d refused: %s\n", in.id, in.device.c_str(), what.c_str(),
                 value, error.c_str());
}

// Checks the value, sends it, reads back what the slot then holds, renews the lists and tells the
// observer. cmd_mutex is held throughout, so another command to the same input waits too, for as
// long as FIRST_FRAME_WAIT or more before the first frame. The call can therefore block and
// belongs on a worker thread.
command_result plugin_host::command(size_t id, uint32_t control, uint32_t group, int32_t value,
                                    command_origin origin) {
    input &in = *inputs_[id];
    std::lock_guard lock(in.cmd_mutex);
    command_result r;
    // Asked under cmd_mutex: earlier commands to this input have been acknowledged by then, so the
    // observer can answer with them in mind.
    if (origin == command_origin::restore && observer_ && !observer_->still_wanted(id, group, control)) {
        r.skipped = true;
        return r;
    }
    const input_slot &slot = globals_->inputs[id];
    const control_entry *entry = listed_control(slot, control, group);
    if (entry) r.error = range_refusal(*entry, value);
    const bool sent = r.error.empty();
    if (sent) {
        // errno is the plugin's reason, taken at once.
        auto send = [&] {
            // Cleared first, so that an error left by an earlier call is not taken for the
            // plugin's reason; if it stays 0, errno_text() says that none was given.
            errno = 0;
            r.result = cmd_(in.id, control, group, value);
            return errno;
        };
        // There are at most two sends. wait_first() also returns when stop() closes the store;
        // without a frame the first refusal and its errno stand.
        int error = send();
        // The plugin takes commands once its capture thread runs, which may be a moment after
        // input_run returned: a command refused before the first frame is tried again after it.
        if (r.result != 0 && !in.store.latest_arrival() &&
            in.store.wait_first(std::chrono::steady_clock::now() + FIRST_FRAME_WAIT))
            error = send();
        if (r.result != 0) r.error = errno_text(error);
    }
    if (r.result != 0 && !stopping()) report_refusal(in, entry, group, value, r.error);
    acknowledged_command done;
    done.group = group;
    done.control = control;
    bool known = false;
    if (group == GROUP_RESOLUTION) {
        // Read back from the slot and not echoed from the request, so a refused or adjusted size
        // is reported as it really is.
        r.state = formats_of(slot)["current"];
        if (r.state.is_object() && r.state.contains("width")) {
            done.width = r.state["width"];
            done.height = r.state["height"];
            done.pixelformat = r.state["pixelformat"];
            known = true;
        }
    } else if (group == GROUP_JPEG_QUALITY) {
        r.state = {{"jpeg_quality", slot.jpeg_params.quality}};
        if (r.result != 0 && sent) in.jpeg_quality_refused = true;  // the device refused it, not camhost
        done.stored = slot.jpeg_params.quality;
        known = true;
    } else {
        const int32_t n = slot.controls ? std::min(slot.control_count, MAX_LIST) : 0;
        for (int32_t i = 0; i < n; ++i)
            if (slot.controls[i].query.id == control) {
                const control_entry &c = slot.controls[i];
                r.state = {{"id", control}, {"value", c.value}};
                done.stored = c.value;
                done.name = fixed_text(c.query.name, sizeof c.query.name);
                done.type = c.query.type;
                done.flags = c.query.flags;
                // A command of another group still gets the value of a control with the same id,
                // but it is not passed to the observer as a known setting.
                known = group == GROUP_V4L2_CONTROL && c.group == GROUP_V4L2_CONTROL;
                break;
            }
    }
    // Comes before the observer is told, so that lists() already gives the new values when
    // acknowledged() runs, and after jpeg_quality_refused may have been set, which the copied text
    // includes.
    copy_lists(in);
    // Called with cmd_mutex still held, so the observer hears of an input's commands in the order
    // in which they were carried out.
    if (r.result == 0 && known && observer_ && origin != command_origin::reset)
        observer_->acknowledged(id, origin, done);
    return r;
}

// A null frame pointer is the sign that an input has been cleaned up. The timeout is shared: with
// 5 s, if the first input takes 3, the second has 2 left. Each input is looked at before the
// clock, so one already cleaned up passes even after the deadline, and an empty list gives true at
// once.
bool plugin_host::wait_cleaned(const std::vector<int> &ids, double timeout) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (int id : ids) {
        input_slot &slot = globals_->inputs[id];
        for (;;) {
            pthread_mutex_lock(&slot.frame_lock);
            const bool cleaned = slot.frame == nullptr;
            pthread_mutex_unlock(&slot.frame_lock);
            if (cleaned) break;
            if (std::chrono::steady_clock::now() >= until) return false;
            // The plugin signals nothing when it has cleaned up: look again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

// Ends camhost's own threads first, then asks the plugin to stop, and cancels what does not
// follow. True means that the inputs which were running have cleaned up; false means that at least
// one was still not done after the cancel.
bool plugin_host::stop(double timeout) {
    {
        std::lock_guard lock(watch_mutex_);
        stopping_ = true;
    }
    watch_cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    // Closed before the joins: this resumes waiting viewers and frees a command held in
    // wait_first(). The readers notice stopping_ by the end of their current wait slice, and are
    // gone before the plugin is told to take its slots down.
    for (auto &in : inputs_) in->store.close();
    for (auto &in : inputs_)
        if (in->reader.joinable()) in->reader.join();

    std::vector<int> running;
    for (auto &in : inputs_)
        if (in->running) running.push_back(in->id);
    if (running.empty()) return true;

    // Capture threads read this flag while they run, hence the atomic store into a plain field.
    __atomic_store_n(&globals_->stop_requested, 1, __ATOMIC_SEQ_CST);
    if (wait_cleaned(running, timeout)) return true;


    // A capture thread blocked in the device never sees the flag: cancel it.
    std::vector<int> left;
    // Looked at again one by one, because wait_cleaned() gives up at the first late input and says
    // nothing of those after it; only inputs not yet cleaned up are cancelled.
    for (int id : running) {
        input_slot &slot = globals_->inputs[id];
        pthread_mutex_lock(&slot.frame_lock);
        const bool cleaned = slot.frame == nullptr;
        pthread_mutex_unlock(&slot.frame_lock);
        if (!cleaned) {
            stop_(id);
            left.push_back(id);
        }
    }
    return wait_cleaned(left, 2.0);  // generous: a cancelled thread ends at once unless it is stuck
}

}  // namespace camhost
