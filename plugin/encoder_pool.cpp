// The per-slot pool of strip encoders.
#include "encoder_pool.h"

#include <new>

// Starts no thread and allocates no lane; with the members' defaults the pool can be released at
// any point of start().
encoder_pool::encoder_pool(int lanes) : lane_count_(lanes) {}

// Entries never filled are null, which delete accepts. The workers must have been joined before,
// since they use these lanes.
encoder_pool::~encoder_pool() {
    for (strip_lane *lane : lanes_) delete lane;
}

encoder_pool *encoder_pool::start(int lanes) {
    // The upper bound also keeps the fixed per-lane arrays in range.
    if (lanes < 2 || lanes > MAX_ENCODER_LANES) return nullptr;
    auto *pool = new (std::nothrow) encoder_pool(lanes);
    if (!pool) return nullptr;
    for (int i = 0; i < lanes; ++i) {
        // Every lane exists before the first thread starts, so a worker never meets a null one.
        pool->lanes_[i] = new (std::nothrow) strip_lane;
        if (!pool->lanes_[i]) {
            release(pool);
            return nullptr;
        }
    }
    for (int i = 1; i < lanes; ++i) {
        // Kept in the pool because the new thread may read it after this loop has moved on.
        pool->args_[i] = {pool, i};
        if (pthread_create(&pool->threads_[i], nullptr, worker_main, &pool->args_[i]) != 0) {
            release(pool);
            return nullptr;
        }
        // Counts only threads that were created: if the third fails, this is 2 and release joins
        // threads 1 and 2.
        pool->started_ = i;
    }
    return pool;
}

void encoder_pool::release(encoder_pool *pool) {
    if (!pool) return;
    {
        // Set under the mutex, so a worker cannot test the flag, miss the wake-up and then sleep
        // for good.
        std::lock_guard<std::mutex> lock(pool->mutex_);
        pool->stopping_ = true;
    }
    pool->work_ready_.notify_all();
    for (int i = 1; i <= pool->started_; ++i) pthread_join(pool->threads_[i], nullptr);
    delete pool;
}

void *encoder_pool::worker_main(void *arg) {
    auto *a = static_cast<worker_arg *>(arg);
    a->pool->work(a->lane);
    return nullptr;
}

void encoder_pool::note(strip_result result) {
    if (result == strip_result::no_room) no_room_ = true;
    if (result == strip_result::no_memory) no_memory_ = true;
}

// Reads plan_ without the lock: encode sets it before raising the generation and clears it only
// after all workers have reported.
strip_result encoder_pool::run_lane(int lane) {
    const strip_plan &plan = *plan_;
    strip_result result = lanes_[lane]->start_frame(plan);
    // fetch_add gives each strip to one lane. With 8 strips, a lane that draws 8 or more stops. A
    // failed lane draws no further strip, while the others carry on.
    for (int i; result == strip_result::ok && (i = next_strip_.fetch_add(1)) < plan.strip_count;)
        result = lanes_[lane]->encode(plan, i, pieces_[i]);
    return result;
}

void encoder_pool::work(int lane) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Comparing generations, not just waiting for a signal, lets a worker that arrives after
        // the notification still take the frame, and ignores spurious wake-ups.
        work_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        // Encoding runs unlocked; otherwise the lanes would take turns.
        lock.unlock();
        const strip_result result = run_lane(lane);
        lock.lock();
        note(result);
        if (--pending_ == 0) work_done_.notify_one();
    }
}

// One call at a time: the plan, counters and pieces belong to the frame in progress.
int encoder_pool::encode(const strip_plan &plan, unsigned char *destination) {
    if (plan.strip_count < 2 || plan.strip_count > MAX_STRIPS) return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        plan_ = &plan;
        next_strip_.store(0);
        no_room_ = no_memory_ = false;
        // Counts workers, not strips: with 4 lanes it is 3, and a worker that gets no strip still
        // reports.
        pending_ = lane_count_ - 1;
        ++generation_;
    }
    work_ready_.notify_all();
    const strip_result first = run_lane(0);
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits even if lane 0 failed, because workers may still be using the caller's plan and
    // writing pieces.
    work_done_.wait(lock, [&] { return pending_ == 0; });
    plan_ = nullptr;
    note(first);
    // Lack of room wins over lack of memory: 0 is final for the caller, while -1 sends the frame
    // to a single encoder.
    if (no_room_) return 0;
    if (no_memory_) return -1;
    lock.unlock();
    return join_strips(plan, pieces_, destination);
}

namespace {

raw_layout layout_of(const videoIn *vd) {
    if (packed_capture(vd))
        return vd->capture_format == V4L2_PIX_FMT_UYVY ? raw_layout::packed_uyvy : raw_layout::packed_yuyv;
    return vd->pixel_format == V4L2_PIX_FMT_YUV420 ? raw_layout::yuv420 : raw_layout::yuyv;
}

void make_planes(const videoIn *vd, raw_layout layout) {
    packed422_to_yuv420(vd->raw_frame, size_t(vd->width) * 2, vd->width, vd->height,
                        layout == raw_layout::packed_yuyv ? packed_order::yuyv : packed_order::uyvy, 0, vd->height,
                        vd->planes);
}

// A strip reads the chroma rows of its own luma rows, and the last strip also the frame's
// last chroma row: with an odd height whose last strip holds a single row, that chroma row
// belongs to the strip before, which another lane may be writing. Such a frame's planes are
// made first, on this thread.
void planes_first_where_shared(const videoIn *vd, strip_plan &plan) {
    // For example, height 481 in strips of 32 rows leaves a last strip of one row.
    if (!is_packed(plan.layout) || plan.height % plan.strip_rows != 1) return;
    make_planes(vd, plan.layout);
    // The plan now describes the finished planes, so it may change only after they are made.
    plan.layout = raw_layout::yuv420;
    plan.frame = vd->planes;
}

}  // namespace

int compress_raw_frame(encoder_pool *pool, const videoIn *vd, unsigned char *buffer, int size, int quality) {
    const raw_layout layout = layout_of(vd);
    if (pool && pool_pays(layout, vd->width, vd->height)) {
        strip_plan plan;
        plan.layout = layout;
        plan.frame = vd->raw_frame;
        plan.planes = vd->planes;
        plan.packed_stride = size_t(vd->width) * 2;
        plan.width = vd->width;
        plan.height = vd->height;
        plan.quality = quality;
        plan.capacity = size;
        // When no plan can be made, the frame falls through to the single encoders below.
        if (plan_strips(plan, pool->strips_for(vd->height))) {
            planes_first_where_shared(vd, plan);
            const int length = pool->encode(plan, buffer);
            // 0 is returned as well, so a frame that did not fit is not encoded again.
            if (length >= 0) return length;
        }
    }
    auto *device = const_cast<videoIn *>(vd);
    switch (layout) {
    case raw_layout::packed_yuyv:
    case raw_layout::packed_uyvy:
        // Converts the whole frame on this thread, as no lanes share the work here.
        make_planes(vd, layout);
        return compress_yuv420_frame(device, vd->planes, buffer, size, quality);
    case raw_layout::yuv420:
        return compress_yuv420_to_jpeg(device, buffer, size, quality);
    default:
        return compress_yuyv_to_jpeg(device, buffer, size, quality);
    }
}
