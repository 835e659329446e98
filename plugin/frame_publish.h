// Publication of a finished JPEG to the host: the capture thread produces each frame
// into a back buffer of the same capacity as the slot's frame, outside frame_lock, and
// holds the lock only to exchange the two buffers, store the length and time stamp and
// wake the readers. The host reads frame, frame_size and frame_time only under the
// lock, so it sees whole frames only.
#pragma once

#include "host_interface.h"

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <utility>

// Afterwards `back` holds the buffer of the frame published before; `published` counts
// the frame under the lock, so that a reader holding it knows which frame it sees.
inline void publish_frame(input_slot &slot, unsigned char *&back, uint32_t length, const struct timeval &time,
                          std::atomic<uint64_t> &published) {
    pthread_mutex_lock(&slot.frame_lock);
    std::swap(slot.frame, back);
    published.fetch_add(1, std::memory_order_relaxed);
    slot.frame_size = length;
    slot.frame_time.tv_sec = uint32_t(time.tv_sec);
    slot.frame_time.tv_usec = uint32_t(time.tv_usec);
    pthread_cond_broadcast(&slot.frame_ready);
    pthread_mutex_unlock(&slot.frame_lock);
}
