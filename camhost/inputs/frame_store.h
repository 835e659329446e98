// The latest frame of one input, shared by all of its viewers, and the viewers
// waiting for the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace camhost {

// One frame, read by every viewer from the same copy.
struct frame {
    std::string jpeg;
    std::string part_head;  // the multipart header the stream sends before it
    uint32_t tv_sec = 0;
    uint32_t tv_usec = 0;
    uint64_t seq = 0;  // 1 for the first frame of the input, then one more per frame
    std::chrono::steady_clock::time_point arrived;
};

using frame_ptr = std::shared_ptr<const frame>;

// Something waiting for a frame (a suspended connection). wake() is called
// once per registration, from the thread that publishes or expires.
class frame_waiter {
  public:
    virtual ~frame_waiter() = default;
    virtual void wake() = 0;
};

constexpr const char *STREAM_BOUNDARY = "camhostframe";

// Width and height from a JPEG's start-of-frame segment; nullopt when it has none.
std::optional<std::pair<unsigned, unsigned>> jpeg_size(const std::string &jpeg);

class frame_store {
  public:
    // Returns the new frame's seq.
    uint64_t publish(std::string &&jpeg, uint32_t tv_sec, uint32_t tv_usec);

    frame_ptr latest() const;
    // When the latest frame arrived; nullopt before the first.
    std::optional<std::chrono::steady_clock::time_point> latest_arrival() const;

    // The latest frame if its seq is above `seq`. Otherwise returns null and,
    // unless the store is closed (`registered` false), registers `w` to be
    // woken once by the next frame or when `deadline` passes (see expire).
    frame_ptr newer_or_wait(uint64_t seq, const std::shared_ptr<frame_waiter> &w,
                            std::chrono::steady_clock::time_point deadline, bool &registered);

    // Waits until the input's first frame is published, the store is closed or
    // `deadline` passes; true when a frame has been published.
    bool wait_first(std::chrono::steady_clock::time_point deadline) const;

    // Wakes the waiters whose deadline has passed.
    void expire(std::chrono::steady_clock::time_point now);

    // Wakes every waiter; later waits register nothing. Returns once the waiters that
    // a publish or an expiry took before have been woken too (those wake outside the
    // lock): the server may stop its daemon then, with no connection left suspended.
    void close();

    // Frames published, their measured rate and size, for the state page.
    struct stats {
        uint64_t frames = 0;
        uint64_t bytes_total = 0;  // of every frame published
        double fps = 0;
        size_t bytes = 0;
        double age_seconds = -1;  // since the latest frame; -1 before the first
    };
    stats statistics() const;

    // The input's source sends no signal (a timed input): viewers keep waiting for frames
    // however long it lasts.
    void set_source_lost(bool lost) { source_lost_.store(lost); }
    bool source_lost() const { return source_lost_.load(); }

  private:
    struct entry {
        std::shared_ptr<frame_waiter> waiter;
        std::chrono::steady_clock::time_point deadline;
    };
    // Wakes `woken`, taken from waiting_ under the lock (which counted it in waking_).
    void wake_all(std::vector<entry> &woken);

    mutable std::mutex mutex_;
    frame_ptr latest_;
    uint64_t count_ = 0;
    uint64_t bytes_total_ = 0;
    bool closed_ = false;
    std::vector<entry> waiting_;
    int waking_ = 0;  // sets of waiters taken from waiting_ and not yet woken
    std::condition_variable woken_;
    mutable std::condition_variable first_;  // the first frame, or close()
    // Arrival times of the last frames, for the rate.
    std::atomic<bool> source_lost_{false};
    static constexpr size_t RATE_WINDOW = 32;
    std::chrono::steady_clock::time_point arrivals_[RATE_WINDOW];
};

}  // namespace camhost
