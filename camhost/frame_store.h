// The latest frame of one input, shared by all of its viewers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace camhost {

struct Frame {
    std::string jpeg;
    uint32_t tv_sec = 0;
    uint32_t tv_usec = 0;
    uint64_t seq = 0;  // 1 for the first frame of the input, then one more per frame
};

class FrameStore {
public:
    void publish(std::string &&jpeg, uint32_t tv_sec, uint32_t tv_usec) {
        auto f = std::make_shared<Frame>();
        f->jpeg = std::move(jpeg);
        f->tv_sec = tv_sec;
        f->tv_usec = tv_usec;
        {
            std::lock_guard lock(mutex_);
            f->seq = ++count_;
            latest_ = std::move(f);
        }
        cv_.notify_all();
    }

    // The latest frame if its seq is above `seq`, else waits for one until the
    // timeout or close(). Returns null when there is none.
    std::shared_ptr<const Frame> wait_newer(uint64_t seq, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return closed_ || (latest_ && latest_->seq > seq); });
        if (latest_ && latest_->seq > seq) return latest_;
        return nullptr;
    }

    std::shared_ptr<const Frame> latest() {
        std::lock_guard lock(mutex_);
        return latest_;
    }

    // Wakes every waiter; later waits return at once.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<const Frame> latest_;
    uint64_t count_ = 0;
    bool closed_ = false;
};

}  // namespace camhost
