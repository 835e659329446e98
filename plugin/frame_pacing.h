// Which frames the capture thread compresses: the host's need in frames per second,
// weighed against the times the camera delivers its frames. The camera runs at its own
// rate whatever the need; a frame that is not due is given back without being encoded.
#pragma once

#include "host_interface.h"

#include <atomic>

class frame_pacer {
  public:
    // Any thread. Below 0 the need stays as it is.
    void set_need(double fps) {
        if (fps >= 0) need_.store(fps, std::memory_order_relaxed);
    }
    double need() const { return need_.load(std::memory_order_relaxed); }

    // Capture thread, before its first frame: that frame is due whatever the need.
    void restart() {
        first_ = true;
        last_delivery_ = -1;
        camera_period_ = 0;
    }

    // Capture thread, once for every raw frame the camera delivers whole, `now` in seconds
    // of a steady clock: whether to publish it.
    bool due(double now) {
        if (last_delivery_ >= 0) {
            const double interval = now - last_delivery_;
            camera_period_ = camera_period_ == 0 ? interval : camera_period_ * 0.9 + interval * 0.1;
        }
        last_delivery_ = now;
        if (first_) return true;
        // Half a camera period of slack: a frame a little early for its turn is taken
        // rather than the one after it.
        return due_at(now, camera_period_ / 2);
    }

    // Capture thread, after publishing the frame delivered at `now`.
    void published(double now) {
        const double fps = need();
        if (first_ || fps <= 0) {
            first_ = false;
            scheduled_ = now;
            return;
        }
        const double period = 1 / fps;
        const double next = scheduled_ + period;
        // Keeps the average rate over jitter; after a pause (a rise of the need, a slow
        // frame) the schedule starts again from this frame.
        scheduled_ = next >= now - period ? next : now;
    }

  private:
    bool due_at(double time, double slack) const {
        const double fps = need();
        return fps > 0 && time + slack >= scheduled_ + 1 / fps;
    }

    std::atomic<double> need_{INPUT_FPS_ALL};
    bool first_ = true;
    double scheduled_ = 0;       // when the last published frame was due
    double last_delivery_ = -1;  // when the camera delivered its latest frame; -1 before the first
    double camera_period_ = 0;   // smoothed interval between the camera's frames
};
