// The per-slot pool of strip encoders.
#include "encoder_pool.h"

#include <new>

encoder_pool::encoder_pool(int lanes) : lane_count_(lanes) {}

encoder_pool::~encoder_pool() {
    // After a failed start some entries may never have been filled; they must be null, which
    // delete ignores.
    for (strip_lane *lane : lanes_) delete lane;
}

// Lane 0 belongs to the thread that calls encode, so 4 lanes need only 3 workers. Any failure
// releases what was built and returns null, and compress_raw_frame then encodes without a pool.
encoder_pool *encoder_pool::start(int lanes) {
    if (lanes < 2 || lanes > MAX_ENCODER_LANES) return nullptr;
    auto *pool = new (std::nothrow) encoder_pool(lanes);
    if (!pool) return nullptr;
    for (int i = 0; i < lanes; ++i) {
        pool->lanes_[i] = new (std::nothrow) strip_lane;
        if (!pool->lanes_[i]) {
            release(pool);
            return nullptr;
        }
    }
    for (int i = 1; i < lanes; ++i) {
        // The argument lives in the pool, not on this stack, because the worker may read it after
        // start has returned.
        pool->args_[i] = {pool, i};
        if (pthread_create(&pool->threads_[i], nullptr, worker_main, &pool->args_[i]) != 0) {
            release(pool);
            return nullptr;
        }
        // Counts only threads that exist, so release never joins one that was not created.
        pool->started_ = i;
    }
    return pool;
}

void encoder_pool::release(encoder_pool *pool) {
    if (!pool) return;
    {
        // Set under the mutex so that a worker between testing the condition and going to sleep
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(pool->mutex_);
        pool->stopping_ = true;
    }
    pool->work_ready_.notify_all();
    // Workers use the pool's members until they exit, so all are joined before the delete.
    for (int i = 1; i <= pool->started_; ++i) pthread_join(pool->threads_[i], nullptr);
    delete pool;
}

void *encoder_pool::worker_main(void *arg) {
    auto *a = static_cast<worker_arg *>(arg);
    a->pool->work(a->lane);
    return nullptr;
}

// Call with mutex_ held, as lanes report from several threads.
void encoder_pool::note(strip_result result) {
    if (result == strip_result::no_room) no_room_ = true;
    if (result == strip_result::no_memory) no_memory_ = true;
}

strip_result encoder_pool::run_lane(int lane) {
    const strip_plan &plan = *plan_;
    strip_result result = lanes_[lane]->start_frame(plan);
    // The counter hands each strip to exactly one lane, so no two write the same piece. A lane
    // stops at its first failure.
    for (int i; result == strip_result::ok && (i = next_strip_.fetch_add(1)) < plan.strip_count;)
        result = lanes_[lane]->encode(plan, i, pieces_[i]);
    return result;
}

void encoder_pool::work(int lane) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Comparing generations makes a worker run once per frame, even if the notification came
        // before it began to wait.
        work_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        lock.unlock();
        const strip_result result = run_lane(lane);
        lock.lock();
        note(result);
        // A worker that found no strip left still counts itself out, as encode waits for all of
        // them.
        if (--pending_ == 0) work_done_.notify_one();
    }
}

// Returns the image length, 0 if the output has no room, or -1 if the pool cannot do the frame.
// The frame state is shared, so only one call may run at a time.
int encoder_pool::encode(const strip_plan &plan, unsigned char *destination) {
    if (plan.strip_count < 2 || plan.strip_count > MAX_STRIPS) return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        plan_ = &plan;
        next_strip_.store(0);
        no_room_ = no_memory_ = false;
        pending_ = lane_count_ - 1;
        ++generation_;
    }
    work_ready_.notify_all();
    const strip_result first = run_lane(0);
    std::unique_lock<std::mutex> lock(mutex_);
    // The plan belongs to the caller and the pieces are still being written, so neither may be
    // touched until every worker is done.
    work_done_.wait(lock, [&] { return pending_ == 0; });
    plan_ = nullptr;
    note(first);
    // Lack of room wins over lack of memory, because 0 is final for compress_raw_frame while -1
    // makes it try again without the pool.
    if (no_room_) return 0;
    if (no_memory_) return -1;
    lock.unlock();
    return join_strips(plan, pieces_, destination);
}

// Uses the pool when there is one and the frame is worth it, otherwise the single-threaded
// encoders.
int compress_raw_frame(encoder_pool *pool, const videoIn *vd, unsigned char *buffer, int size, int quality) {
    const bool yuv420 = vd->pixel_format == V4L2_PIX_FMT_YUV420;
    const raw_layout layout = yuv420 ? raw_layout::yuv420 : raw_layout::yuyv;
    if (pool && pool_pays(layout, vd->width, vd->height)) {
        strip_plan plan;
        plan.layout = layout;
        plan.frame = vd->raw_frame;
        plan.width = vd->width;
        plan.height = vd->height;
        plan.quality = quality;
        plan.capacity = size;
        if (plan_strips(plan, pool->strips_for(vd->height))) {
            const int length = pool->encode(plan, buffer);
            if (length >= 0) return length;
        }
    }
    auto *device = const_cast<videoIn *>(vd);
    return yuv420 ? compress_yuv420_to_jpeg(device, buffer, size, quality)
                  : compress_yuyv_to_jpeg(device, buffer, size, quality);
}
