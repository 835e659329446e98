/*
 * Interposes five library functions, each of which finds the next definition once, records or
 * delays the call and then forwards it. Test threads and plugin threads meet in one State, guarded
 * by its mutex and signalled through its single condition variable. A dequeue passes the gate
 * first, then reaches the real call, and is recorded and possibly edited before the caller sees
 * it. Edits depend on v4l2_mmap having noted where each buffer lies.
 */
#include "capture_tap.h"

#include <dlfcn.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <mutex>
#include <utility>

namespace tap {
namespace {

// RTLD_NEXT skips the executable's own definition, which would otherwise call itself forever. A
// missing version falls back to the plain lookup.
template <typename Fn>
Fn next(const char *name, const char *version = nullptr) {
    void *address = version ? dlvsym(RTLD_NEXT, name, version) : nullptr;
    if (!address) address = dlsym(RTLD_NEXT, name);
    if (!address) abort();
    return reinterpret_cast<Fn>(address);
}

struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Dequeued> dequeued;
    bool gated = false;
    int permits = 0;
    int waiting = 0;
    Edit edit;
    // Kept across reset(), as is the waiting count, which belongs to the threads blocked at the
    // gate.
    std::map<std::pair<int, int64_t>, std::pair<uint8_t *, size_t>> mappings;  // (fd, offset)
    std::vector<useconds_t> sleeps;
    std::function<void()> before_cancel;
};

State &state() {
    static State *s = new State;  // never destroyed: capture threads may outlive main
    return *s;
}

// Atomics rather than State fields: notify_all runs with mu held and can itself end in
// pthread_cond_broadcast, where taking mu again would deadlock.
std::atomic<const pthread_cond_t *> watched{nullptr};
std::atomic<size_t> broadcast_count{0};

}  // namespace

void reset() {
    State &s = state();
    std::lock_guard lock(s.mu);
    s.dequeued.clear();
    s.gated = false;
    s.permits = 0;
    s.edit = nullptr;
    s.sleeps.clear();
    s.before_cancel = nullptr;
    watched = nullptr;
    broadcast_count = 0;
    s.changed.notify_all();
}

std::vector<Dequeued> dequeued() {
    std::lock_guard lock(state().mu);
    return state().dequeued;
}

void close_gate() {
    std::lock_guard lock(state().mu);
    state().gated = true;
    state().permits = 0;
}

void allow(int dequeues) {
    std::lock_guard lock(state().mu);
    state().permits += dequeues;
    state().changed.notify_all();
}

void open_gate() {
    std::lock_guard lock(state().mu);
    state().gated = false;
    state().changed.notify_all();
}

bool wait_gate_blocked(std::chrono::milliseconds timeout) {
    State &s = state();
    std::unique_lock lock(s.mu);
    // Both conditions are needed: right after allow(1) the blocked thread still counts as waiting,
    // but its permit is not yet taken. Returns false on timeout.
    return s.changed.wait_for(lock, timeout, [&] { return s.waiting > 0 && s.permits == 0; });
}

void edit_frames(Edit edit) {
    std::lock_guard lock(state().mu);
    state().edit = std::move(edit);
}

void watch(const pthread_cond_t *cond) {
    // Zeroed before the new address is set, so no broadcast of the new condition is lost.
    broadcast_count = 0;
    watched = cond;
}

size_t broadcasts() { return broadcast_count.load(); }

std::vector<useconds_t> sleeps() {
    std::lock_guard lock(state().mu);
    return state().sleeps;
}

void before_cancel(std::function<void()> hook) {
    std::lock_guard lock(state().mu);
    state().before_cancel = std::move(hook);
}

}  // namespace tap

using tap::state;

extern "C" {

int v4l2_ioctl(int fd, unsigned long int request, ...) {
    static const auto real = tap::next<int (*)(int, unsigned long int, ...)>("v4l2_ioctl");
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request != VIDIOC_DQBUF) return real(fd, request, arg);

    auto &s = state();
    {
        std::unique_lock lock(s.mu);
        if (s.gated && s.permits == 0) {
            ++s.waiting;
            s.changed.notify_all();
            s.changed.wait(lock, [&] { return !s.gated || s.permits > 0; });
            --s.waiting;
        }
        // Spent before the real call, so a failing dequeue uses up a permit too.
        if (s.gated) --s.permits;
    }
    // Called without mu, since the camera may block here while tests need the lock.
    const int result = real(fd, request, arg);
    if (result == 0) {
        const auto *buffer = static_cast<const v4l2_buffer *>(arg);
        std::lock_guard lock(s.mu);
        s.dequeued.push_back({buffer->index, buffer->bytesused, int64_t(buffer->timestamp.tv_sec),
                              int64_t(buffer->timestamp.tv_usec)});
        auto mapping = s.mappings.find({fd, int64_t(buffer->m.offset)});
        if (s.edit && mapping != s.mappings.end() && buffer->bytesused <= mapping->second.second)
            s.edit(mapping->second.first, buffer->bytesused);
    }
    return result;
}

void *v4l2_mmap(void *start, size_t length, int prot, int flags, int fd, int64_t offset) {
    static const auto real = tap::next<void *(*)(void *, size_t, int, int, int, int64_t)>("v4l2_mmap");
    void *address = real(start, length, prot, flags, fd, offset);
    if (address != MAP_FAILED) {
        std::lock_guard lock(state().mu);
        state().mappings[{fd, offset}] = {static_cast<uint8_t *>(address), length};
    }
    return address;
}

int usleep(useconds_t microseconds) {
    static const auto real = tap::next<int (*)(useconds_t)>("usleep");
    {
        std::lock_guard lock(state().mu);
        state().sleeps.push_back(microseconds);
    }
    return real(microseconds >= 1000 ? 1000 : microseconds);
}

int pthread_cond_broadcast(pthread_cond_t *cond) __THROW {
    // glibc can carry an older version of this symbol with another pthread_cond_t layout, so the
    // version is named.
    static const auto real = tap::next<int (*)(pthread_cond_t *)>("pthread_cond_broadcast", "GLIBC_2.3.2");
    if (cond == tap::watched.load()) ++tap::broadcast_count;
    return real(cond);
}

int pthread_cancel(pthread_t thread) {
    static const auto real = tap::next<int (*)(pthread_t)>("pthread_cancel");
    std::function<void()> hook;
    {
        std::lock_guard lock(state().mu);
        // Copied out so the hook runs unlocked: it may sleep while capture threads pass through
        // the tap.
        hook = state().before_cancel;
    }
    if (hook) hook();
    return real(thread);
}

}  // extern "C"
