/*
 * Keeps the newest frame of one input and hands it to viewers as a shared, read-only copy.
 * publish() numbers a frame, puts it in place of the last one and takes the waiting list; expire()
 * takes the entries past their deadline, and close() takes the rest and bars new ones. They take
 * entries under mutex_ but wake them after releasing it, through wake_all(). waking_ counts the
 * sets still on their way, which lets close() hold back until the last has been woken.
 */
#include "inputs/frame_store.h"

#include <algorithm>
#include <cstdio>

namespace camhost {

// Walks the segments after the two-byte start marker. A segment's length counts its own two bytes
// but not the marker's, hence the step of 2 + length: length 16 at offset 2 leads to 20. The loop
// bound keeps p[at + 8] inside the data.
std::optional<std::pair<unsigned, unsigned>> jpeg_size(const std::string &jpeg) {
    const auto *p = reinterpret_cast<const unsigned char *>(jpeg.data());
    if (jpeg.size() < 2 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
    for (size_t at = 2; at + 9 < jpeg.size();) {
        if (p[at] != 0xFF) return std::nullopt;
        const unsigned marker = p[at + 1];
        const size_t length = size_t(p[at + 2]) << 8 | p[at + 3];
        // SOF0 to SOF15, but DHT (C4), JPG (C8) and DAC (CC), which share the range.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return std::make_pair(unsigned(p[at + 7]) << 8 | p[at + 8], unsigned(p[at + 5]) << 8 | p[at + 6]);
        if (marker == 0xDA) return std::nullopt;  // the scan: no frame header before it
        at += 2 + length;
    }
    return std::nullopt;
}


// The references are dropped before waking_ falls, so close() does not return while a waiter is
// still held here.
void frame_store::wake_all(std::vector<entry> &woken) {
    for (auto &e : woken) e.waiter->wake();
    woken.clear();
    {
        std::lock_guard lock(mutex_);
        --waking_;
    }
    woken_.notify_all();
}

uint64_t frame_store::publish(std::string &&jpeg, uint32_t tv_sec, uint32_t tv_usec) {
    auto f = std::make_shared<frame>();
    f->jpeg = std::move(jpeg);
    f->tv_sec = tv_sec;
    f->tv_usec = tv_usec;
    f->arrived = std::chrono::steady_clock::now();
    char head[160];
    std::snprintf(head, sizeof head,
                  "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\nX-Timestamp: %u.%06u\r\n\r\n",
                  STREAM_BOUNDARY, f->jpeg.size(), tv_sec, tv_usec);
    f->part_head = head;
    std::vector<entry> woken;
    uint64_t seq = 0;
    {
        std::lock_guard lock(mutex_);
        // Numbered under the lock so that seq, count_ and latest_ agree. The local copy is needed
        // because f is moved away below.
        seq = f->seq = ++count_;
        bytes_total_ += f->jpeg.size();
        arrivals_[f->seq % RATE_WINDOW] = f->arrived;
        latest_ = std::move(f);
        woken.swap(waiting_);
        ++waking_;
    }
    if (seq == 1) first_.notify_all();
    // Outside the lock: waking resumes connections, which takes the server's own locks.
    wake_all(woken);
    return seq;
}

frame_ptr frame_store::latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::optional<std::chrono::steady_clock::time_point> frame_store::latest_arrival() const {
    std::lock_guard lock(mutex_);
    if (!latest_) return std::nullopt;
    return latest_->arrived;
}

frame_ptr frame_store::newer_or_wait(uint64_t seq, const std::shared_ptr<frame_waiter> &w,
                                     std::chrono::steady_clock::time_point deadline, bool &registered) {
    // Looking and registering under one lock leaves no gap in which a new frame could pass
    // unnoticed.
    std::lock_guard lock(mutex_);
    registered = false;
    if (latest_ && latest_->seq > seq) return latest_;
    if (closed_) return nullptr;
    waiting_.push_back({w, deadline});
    registered = true;
    return nullptr;
}

void frame_store::expire(std::chrono::steady_clock::time_point now) {
    std::vector<entry> woken;
    {
        std::lock_guard lock(mutex_);
        // The last entry fills the gap and i stays put, so the moved entry is checked as well.
        for (size_t i = 0; i < waiting_.size();) {
            if (waiting_[i].deadline <= now) {
                woken.push_back(std::move(waiting_[i]));
                waiting_[i] = std::move(waiting_.back());
                waiting_.pop_back();
            } else {
                ++i;
            }
        }
        ++waking_;
    }
    wake_all(woken);
}

void frame_store::close() {
    std::vector<entry> woken;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        woken.swap(waiting_);
        ++waking_;
    }
    first_.notify_all();
    wake_all(woken);
    // wake_all() has already counted off the set taken here; what is left belongs to a publish or
    // an expiry on another thread.
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [&] { return waking_ == 0; });
}

bool frame_store::wait_first(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    first_.wait_until(lock, deadline, [&] { return count_ > 0 || closed_; });
    return count_ > 0;
}

frame_store::stats frame_store::statistics() const {
    std::lock_guard lock(mutex_);
    stats s;
    s.frames = count_;
    s.bytes_total = bytes_total_;
    if (!latest_) return s;
    const auto now = std::chrono::steady_clock::now();
    s.bytes = latest_->jpeg.size();
    s.age_seconds = std::chrono::duration<double>(now - latest_->arrived).count();
    // With 100 frames span is 31 and the oldest arrival is that of frame 69, in slot 69 % 32 = 5;
    // 31 intervals over 1.24 s give 25 fps. A single frame gives span 0, and fps stays 0.
    const uint64_t span = std::min<uint64_t>(count_ - 1, RATE_WINDOW - 1);
    if (span > 0) {
        const auto first = arrivals_[(count_ - span) % RATE_WINDOW];
        const double seconds = std::chrono::duration<double>(latest_->arrived - first).count();
        if (seconds > 0) s.fps = double(span) / seconds;
    }
    return s;
}

}  // namespace camhost
