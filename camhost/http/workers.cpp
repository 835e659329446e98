/*
 * Runs queued jobs on a fixed set of threads, and delayed jobs by way of one timer thread that
 * moves each to the same queue when it falls due. One mutex guards the queue, the timers and the
 * stopping flag, and is released while a job runs. Once stopping is set, both submit calls return
 * false and the threads leave their loops after the job in hand.
 */
#include "http/workers.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace camhost {

namespace {

#ifdef CAMHOST_TEST_HOOKS
// The start that is made to fail (counted from 1), from the environment; 0: none.
bool injected_failure() {
    static const long fail_at = [] {
        const char *v = std::getenv("CAMHOST_FAIL_THREAD_START");
        return v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    static std::atomic<long> starts{0};
    // With 3 in the environment, starts 1 and 2 succeed, the third fails and later ones succeed
    // again.
    return fail_at > 0 && ++starts == fail_at;
}
#else
bool injected_failure() { return false; }
#endif

}  // namespace

std::thread start_thread(const std::string &what, std::function<void()> body) {
    try {
        if (injected_failure()) throw std::system_error(EAGAIN, std::generic_category());
        return std::thread(std::move(body));
    } catch (const std::system_error &e) {
        throw thread_start_error("cannot start " + what + ": " + std::strerror(e.code().value()));
    }
}

worker_pool::worker_pool(size_t threads, size_t queue_limit) : queue_limit_(queue_limit) {
    try {
        for (size_t i = 0; i < threads; ++i)
            workers_.push_back(start_thread(
                "worker thread " + std::to_string(i + 1) + " of " + std::to_string(threads), [this] { work(); }));
        timer_ = start_thread("the timer thread of the workers", [this] { time(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread would terminate the process.
        shutdown();  // joins those that started
        throw;
    }
}

worker_pool::~worker_pool() { shutdown(); }

void worker_pool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a thread that has just found nothing to do cannot miss the
        // notification. A second call finds nothing joinable and returns.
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
        // Counts waiting jobs only; those already running are off the queue.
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
        // A copy, because shutdown() may clear the map while the wait has released the mutex.
        const auto due = timers_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            timers_cv_.wait_until(lock, due);
            // Looks at the front again, since an earlier timer may have arrived meanwhile.
            continue;
        }
        auto job = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        // A due job waits for a worker like any other; a full queue runs it here.
        if (jobs_.size() < queue_limit_) {
            jobs_.push_back(std::move(job));
            jobs_cv_.notify_one();
        } else {
            // Other timers wait until this job returns.
            lock.unlock();
            job();
            lock.lock();
        }
    }
}

}  // namespace camhost
