/*
 * Loads the input plugin as a shared library and plays the host around it, so tests can drive
 * slots through the plugin's exported functions. A TestHost owns the zeroed globals block that the
 * plugin receives through the parameters of init; frames then come back through each slot's
 * frame_lock and frame_ready. The expected order is init, run, then commands and frame reads, and
 * finally request_stop with wait_cleaned, which the destructor repeats for slots that were run.
 * reopen_device goes past that interface and rebuilds a slot's capture context in place.
 */
#include "test_host.h"

#include "jpeg_decode.h"

#include "v4l2tessik.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#ifndef TESSIK_PLUGIN_PATH
#error "TESSIK_PLUGIN_PATH must name the built input_tessik.so"
#endif

namespace testhost {

namespace {

// T must be a pointer type that matches the plugin's real declaration: dlsym yields only an
// address, so the compiler cannot catch a wrong signature.
template <typename T>
T symbol(void *handle, const char *name) {
    void *address = dlsym(handle, name);
    if (!address) throw std::runtime_error(std::string("plugin lacks ") + name);
    return reinterpret_cast<T>(address);
}

bool same_time(const frame_timestamp &a, const frame_timestamp &b) {
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// Absolute deadline on CLOCK_REALTIME, the clock that a condition variable with default attributes
// waits on. Whole seconds are carried out of the nanosecond sum, as tv_nsec must stay below
// 1000000000: 2500 ms from a tv_nsec of 700000000 gives 3200000000, so 3 s are added and 200000000
// ns remain.
timespec deadline_after(std::chrono::milliseconds timeout) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count() + now.tv_nsec;
    now.tv_sec += time_t(ns / 1000000000);
    now.tv_nsec = long(ns % 1000000000);
    return now;
}

}  // namespace

// The static is built on the first call and shared by all TestHost objects, so the plugin's own
// globals persist from one host to the next. If loading throws, the next call tries again.
const Plugin &plugin() {
    static const Plugin loaded = [] {
        Plugin p;
        const char *path = getenv("TESSIK_PLUGIN");
        // An empty TESSIK_PLUGIN counts as unset. RTLD_NOW makes an unresolved symbol fail here
        // instead of in the middle of a test.
        p.handle = dlopen(path && *path ? path : TESSIK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!p.handle) throw std::runtime_error(dlerror());
        p.init = symbol<input_init_fn>(p.handle, "input_init");
        p.run = symbol<input_run_fn>(p.handle, "input_run");
        p.stop = symbol<input_stop_fn>(p.handle, "input_stop");
        p.cmd = symbol<input_cmd_fn>(p.handle, "input_cmd");
        // cams is data, not a function: its symbol address is that of the first slot.
        p.cams = symbol<cam_slot *>(p.handle, "cams");
        return p;
    }();
    return loaded;
}

TestHost::TestHost(int slot_count)
    : slot_count_(slot_count),
      globals_(static_cast<host_globals *>(aligned_alloc(alignof(host_globals), sizeof(host_globals)))),
      running_(size_t(slot_count), false),
      last_seen_(size_t(slot_count)),
      words_(size_t(slot_count)),
      argv_(size_t(slot_count)),
      params_(size_t(slot_count)) {
    memset(static_cast<void *>(globals_), 0, sizeof(host_globals));
    for (int id = 0; id < slot_count_; ++id) {
        pthread_mutex_init(&globals_->inputs[id].frame_lock, nullptr);
        pthread_cond_init(&globals_->inputs[id].frame_ready, nullptr);
    }
}

TestHost::~TestHost() {
    request_stop();
    for (int id = 0; id < slot_count_; ++id) {
        if (running_[size_t(id)]) wait_cleaned(id);
    }
    // A slot that never ended keeps its locks: destroying them under a live thread is worse than a leak.
    bool all_ended = true;
    // The waits above may have timed out, so look again: a slot that was run and still has a frame
    // buffer has not cleaned up.
    for (int id = 0; id < slot_count_; ++id) {
        if (running_[size_t(id)] && slot(id).frame != nullptr) all_ended = false;
    }
    if (!all_ended) return;
    // The control and format lists that input_init wrote belong to the host.
    for (int id = 0; id < slot_count_; ++id) {
        input_slot &s = slot(id);
        // Each menu hangs off an entry of the controls array, so the menus go before the array;
        // the resolutions below follow the same rule.
        for (int i = 0; i < s.control_count; ++i) free(s.controls[i].menu);
        free(s.controls);
        for (int i = 0; i < s.format_count; ++i) free(s.formats[i].resolutions);
        free(s.formats);
    }
    for (int id = 0; id < slot_count_; ++id) {
        pthread_mutex_destroy(&globals_->inputs[id].frame_lock);
        pthread_cond_destroy(&globals_->inputs[id].frame_ready);
    }
    free(globals_);
}

int TestHost::init(int id, const std::vector<std::string> &args) {
    auto &words = words_[size_t(id)];
    words.clear();
    words.push_back("test-host");
    words.insert(words.end(), args.begin(), args.end());
    auto &argv = argv_[size_t(id)];
    argv.clear();
    // Pointers are taken only once words is complete, since growing the vector could move its
    // strings. They stay valid until the next init of this id.
    for (auto &w : words) argv.push_back(w.data());
    input_params &params = params_[size_t(id)];
    memset(&params, 0, sizeof params);
    params.argc = int32_t(argv.size());
    for (size_t i = 0; i < argv.size() && i < INPUT_PARAMS_MAX_ARGS; ++i) params.argv[i] = argv[i];
    params.host = globals_;
    return plugin().init(&params, id);
}

int TestHost::run(int id) {
    const int result = plugin().run(id);
    // Set even when run fails, so the destructor waits for this slot too.
    running_[size_t(id)] = true;
    return result;
}

int TestHost::cmd(int id, uint32_t control, uint32_t group, int32_t value) {
    return plugin().cmd(id, control, group, value);
}

int TestHost::stop(int id) { return plugin().stop(id); }

// The release store makes what this thread wrote earlier visible to a thread that reads the flag
// with acquire order.
void TestHost::request_stop() { __atomic_store_n(&globals_->stop_requested, 1, __ATOMIC_RELEASE); }

std::optional<Frame> TestHost::next_frame(int id, std::chrono::milliseconds timeout) {
    input_slot &s = slot(id);
    // Computed once, so wakeups that bring no new frame do not extend the timeout.
    const timespec deadline = deadline_after(timeout);
    pthread_mutex_lock(&s.frame_lock);
    // A frame is new when its timestamp differs from the last one returned for this slot. Frames
    // published between two calls are skipped, as only the current one is held.
    while (s.frame == nullptr || s.frame_size == 0 || same_time(s.frame_time, last_seen_[size_t(id)])) {
        if (pthread_cond_timedwait(&s.frame_ready, &s.frame_lock, &deadline) == ETIMEDOUT) {
            pthread_mutex_unlock(&s.frame_lock);
            return std::nullopt;
        }
    }
    Frame frame;
    // Copied under the lock, because the slot's buffer may be rewritten or freed once it is
    // released.
    frame.jpeg.assign(s.frame, s.frame + s.frame_size);
    frame.time = s.frame_time;
    last_seen_[size_t(id)] = s.frame_time;
    pthread_mutex_unlock(&s.frame_lock);
    return frame;
}

// Takes a null frame pointer as the sign of cleanup, so a slot that has no frame buffer yet also
// passes. The lock is dropped before each sleep to let the slot's thread in.
bool TestHost::wait_cleaned(int id, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pthread_mutex_lock(&slot(id).frame_lock);
        const bool cleaned = slot(id).frame == nullptr;
        pthread_mutex_unlock(&slot(id).frame_lock);
        if (cleaned) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

const control_entry *TestHost::find_control(int id, uint32_t control) const {
    const input_slot &s = globals_->inputs[id];
    for (int i = 0; i < s.control_count; ++i)
        if (s.controls[i].query.id == control) return &s.controls[i];
    return nullptr;
}

// The reference points into the slot's format list, which reopen_device frees; fetch it again
// after a reopen.
const format_entry &TestHost::current_format(int id) const {
    const input_slot &s = globals_->inputs[id];
    if (s.current_format < 0 || s.current_format >= s.format_count)
        throw std::runtime_error("current_format is not an index of the format list");
    return s.formats[s.current_format];
}

std::optional<DecodedSize> decode_jpeg(const std::vector<uint8_t> &jpeg) {
    const testjpeg::Decoded decoded = testjpeg::decode(jpeg);
    if (!decoded.ok) return std::nullopt;  // an error, or a warning such as premature end of data
    return DecodedSize{decoded.width, decoded.height};
}

size_t soi_to_eoi_length(const std::vector<uint8_t> &jpeg) { return testjpeg::stream_length(jpeg); }

// Takes no lock, so no other thread may be using the slot's context meanwhile. Returns false with
// nothing closed when the slot has no context or device path.
bool reopen_device(TestHost &host, int id, uint32_t pixelformat) {
    using init_fn = int (*)(videoIn *, const char *, int, int, int, uint32_t, int, host_globals *, int);
    using close_fn = int (*)(videoIn *);
    const auto init_video = symbol<init_fn>(plugin().handle, "init_videoIn");
    const auto close_video = symbol<close_fn>(plugin().handle, "close_v4l2");
    auto *vd = plugin().cams[id].video;
    if (!vd || !vd->device_path) return false;
    // Path, size and rate are copied first, since the context they come from is closed and
    // destroyed before they are used.
    const std::string path = vd->device_path;
    const int width = vd->width;
    const int height = vd->height;
    const int fps = vd->fps;
    close_video(vd);
    // init_videoIn lists the formats afresh; the old list (plugin-allocated) goes.
    input_slot &slot = host.slot(id);
    for (int i = 0; i < slot.format_count; ++i) free(slot.formats[i].resolutions);
    free(slot.formats);
    slot.formats = nullptr;
    slot.format_count = 0;
    // close_v4l2 leaves the copy's capacity: start from a fresh context.
    vd->~videoIn();
    // Building in the same storage keeps the cams entry's video pointer valid.
    new (vd) videoIn{};
    return init_video(vd, path.c_str(), width, height, fps, pixelformat, IO_METHOD_MMAP, host.globals(), id) == 0;
}

}  // namespace testhost
