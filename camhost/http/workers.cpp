#include "http/workers.h"

namespace camhost {

worker_pool::worker_pool(size_t threads, size_t queue_limit) : queue_limit_(queue_limit) {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    timer_ = std::thread([this] { time(); });
}

worker_pool::~worker_pool() { shutdown(); }

void worker_pool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        timers_.clear();
    }
    jobs_cv_.notify_all();
    timers_cv_.notify_all();
    for (auto &t : workers_)
        if (t.joinable()) t.join();
    if (timer_.joinable()) timer_.join();
}

bool worker_pool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || jobs_.size() >= queue_limit_) return false;
        jobs_.push_back(std::move(job));
    }
    jobs_cv_.notify_one();
    return true;
}

bool worker_pool::submit_after(std::chrono::milliseconds delay, std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || timers_.size() >= queue_limit_) return false;
        timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
    }
    timers_cv_.notify_one();
    return true;
}

void worker_pool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();  // jobs catch their own exceptions
        lock.lock();
    }
}

void worker_pool::time() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (timers_.empty()) {
            timers_cv_.wait(lock);
            continue;
        }
        const auto due = timers_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            timers_cv_.wait_until(lock, due);
            continue;
        }
        auto job = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        // A due job waits for a worker like any other; a full queue runs it here.
        if (jobs_.size() < queue_limit_) {
            jobs_.push_back(std::move(job));
            jobs_cv_.notify_one();
        } else {
            lock.unlock();
            job();
            lock.lock();
        }
    }
}

}  // namespace camhost
