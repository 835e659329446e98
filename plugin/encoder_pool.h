// A slot's strip encoders: lane 0 runs on the calling (capture) thread, every other
// lane on a worker thread of its own, started once for the slot and kept, with its
// compressor and buffers, until the slot's clean-up releases the pool. A frame is cut
// into several strips per lane, and each lane takes the next strip not yet taken until
// none is left: a lane that starts late or that the system holds up leaves its share to
// the others instead of holding up the frame.
//
// The pool is allocated on the heap and reached through a plain pointer: the process
// may end with exit() while its threads wait, and exit() must find no thread handle or
// condition variable of it to destroy.
#pragma once

#include "jpeg_strips.h"
#include "v4l2tessik.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr int MAX_ENCODER_LANES = 4;
inline constexpr int STRIPS_PER_LANE = 4;         // at most
inline constexpr int MIN_MCU_ROWS_PER_STRIP = 4;  // below this a strip's set-up weighs

// Lanes for a slot's pool: the online cores, at most MAX_ENCODER_LANES.
inline int encoder_lanes() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1 : online > MAX_ENCODER_LANES ? MAX_ENCODER_LANES : int(online);
}

// The pool is worth its hand-over from 640x480 pixels for YU12 and from 320x240 for
// YUYV (whose colour conversion the lanes share too), as the benchmark measures it;
// smaller frames go to the single encoders.
inline constexpr int64_t MIN_POOL_PIXELS_YUV420 = 640 * 480;
inline constexpr int64_t MIN_POOL_PIXELS_YUYV = 320 * 240;

// Packed frames encoded as YU12 take YU12's threshold, so that their bytes are those of the
// YU12 frame libv4l2 would have made of them.
inline bool pool_pays(raw_layout layout, int width, int height) {
    const int64_t pixels = int64_t(width) * height;
    return pixels >= (layout == raw_layout::yuyv ? MIN_POOL_PIXELS_YUYV : MIN_POOL_PIXELS_YUV420);
}

class encoder_pool {
  public:
    // A pool of `lanes` lanes (lanes - 1 worker threads). Null when lanes < 2, or when a
    // worker cannot be started (those already running are ended first).
    static encoder_pool *start(int lanes);
    // Ends the workers, waits for them and frees the pool. Never during an encode.
    static void release(encoder_pool *pool);

    int lanes() const { return lane_count_; }

    // Strips to plan a frame of this height in: one per lane at least, up to
    // STRIPS_PER_LANE per lane while each keeps MIN_MCU_ROWS_PER_STRIP MCU rows.
    int strips_for(int height) const {
        const int by_rows = (height + 15) / 16 / MIN_MCU_ROWS_PER_STRIP;
        const int most = lane_count_ * STRIPS_PER_LANE;
        return by_rows < lane_count_ ? lane_count_ : by_rows > most ? most : by_rows;
    }

    // Encodes the planned strips on every lane at once and joins them into destination.
    // The length; 0 when the image does not fit in plan.capacity; -1 when a lane ran
    // out of memory (the caller can still encode the frame on its own).
    int encode(const strip_plan &plan, unsigned char *destination);

  private:
    explicit encoder_pool(int lanes);
    ~encoder_pool();
    static void *worker_main(void *arg);
    void work(int lane);
    strip_result run_lane(int lane);  // takes strips until none is left
    void note(strip_result result);   // under mutex_

    struct worker_arg {
        encoder_pool *pool;
        int lane;
    };

    const int lane_count_;
    strip_lane *lanes_[MAX_ENCODER_LANES] = {};
    worker_arg args_[MAX_ENCODER_LANES] = {};
    pthread_t threads_[MAX_ENCODER_LANES] = {};
    int started_ = 0;  // worker threads running

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    uint64_t generation_ = 0;  // counts the frames handed out
    int pending_ = 0;          // workers still on the current frame
    bool stopping_ = false;
    bool no_room_ = false;
    bool no_memory_ = false;
    const strip_plan *plan_ = nullptr;
    std::atomic<int> next_strip_{0};
    strip_piece pieces_[MAX_STRIPS];
};

// The capture path's encode of a raw frame (YU12, YUYV, or packed 4:2:2 encoded as YU12) into buffer: strip-parallel
// on `pool` where pool_pays, else (or without a pool) by
// compress_yuv420_to_jpeg / compress_yuyv_to_jpeg. The length, or 0 when it did not fit.
int compress_raw_frame(encoder_pool *pool, const videoIn *vd, unsigned char *buffer, int size, int quality);
