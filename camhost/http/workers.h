// Work that must not run on the HTTP polling thread: plugin commands, password
// checks, and answers that are due later (the delay after a failed login).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace camhost {

// A thread of camhost's own that could not start; what() names it.
struct thread_start_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Starts one of camhost's threads; throws thread_start_error ("cannot start
// WHAT: REASON") when the system refuses. In builds with tests,
// CAMHOST_FAIL_THREAD_START=K in the environment makes the K-th start fail.
std::thread start_thread(const std::string &what, std::function<void()> body);

class worker_pool {
  public:
    // `threads` workers; at most `queue_limit` jobs wait, and as many timers.
    // Throws thread_start_error, with the threads it started joined.
    worker_pool(size_t threads, size_t queue_limit);
    ~worker_pool();
    // Drops what has not started, waits for the running jobs; later submits fail.
    void shutdown();
    worker_pool(const worker_pool &) = delete;
    worker_pool &operator=(const worker_pool &) = delete;

    // False when the queue is full or the pool is stopping: the caller answers 503.
    bool submit(std::function<void()> job);
    // Runs `job` on a worker once `delay` has passed; false as for submit.
    bool submit_after(std::chrono::milliseconds delay, std::function<void()> job);

  private:
    void work();
    void time();

    const size_t queue_limit_;
    std::mutex mutex_;
    std::condition_variable jobs_cv_, timers_cv_;
    std::deque<std::function<void()>> jobs_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::thread timer_;
};

}  // namespace camhost
