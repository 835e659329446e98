// A tap between the loaded plugin and the system, for the capture tests.
//
// capture_tap.cpp defines v4l2_ioctl, v4l2_mmap, usleep, pthread_cond_broadcast
// and pthread_cancel in the test executable, which exports them (ENABLE_EXPORTS),
// so the dlopen'ed plugin binds to these and each forwards to the next
// definition (the simulated camera, the sanitizer runtime or the C library).
// Tests read what passed and steer the capture thread without timing anything.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tap {

// One successful dequeue as the camera answered it.
struct Dequeued {
    uint32_t index;
    uint32_t bytesused;
    int64_t tv_sec;
    int64_t tv_usec;
};

// Back to pass-through: no gate, no edits, nothing recorded.
void reset();

// Successful VIDIOC_DQBUF answers so far, in order.
std::vector<Dequeued> dequeued();

// Gate on VIDIOC_DQBUF: while closed, each dequeue first takes one permit and
// waits for one when there is none. It is closed with no permits.
void close_gate();
void allow(int dequeues);
void open_gate();  // lets every waiting and later dequeue through
// Waits until a dequeue waits at the gate with no permit left: every frame
// allowed so far has been grabbed, published or dropped, and paced.
bool wait_gate_blocked(std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Edits the bytes of each dequeued buffer before the plugin copies them.
using Edit = std::function<void(uint8_t *data, uint32_t bytesused)>;
void edit_frames(Edit edit);

// Broadcasts of one condition variable (e.g. a slot's frame_ready).
void watch(const pthread_cond_t *cond);
size_t broadcasts();

// Arguments of every usleep call. Pauses of a millisecond or more are cut short
// to one millisecond, so a paced loop runs at test speed.
std::vector<useconds_t> sleeps();

// Runs inside pthread_cancel, before the cancellation is sent.
void before_cancel(std::function<void()> hook);

}  // namespace tap
