/*
 * Feeds a list of frames to the output side of a video node at a fixed rate. start() sets the
 * format and writes frame 0 on the caller's thread, then launches loop(), which cycles through the
 * list. freeze() and the destructor steer that thread through flags under mutex_ and wake it
 * through cv_.
 */
#include "loopback_producer.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

LoopbackProducer::LoopbackProducer(std::string node, uint32_t fourcc, int width, int height, uint32_t sizeimage,
                                   std::vector<std::vector<unsigned char>> frames, int fps)
    : node_(std::move(node)),
      fourcc_(fourcc),
      width_(width),
      height_(height),
      sizeimage_(sizeimage),
      frames_(std::move(frames)),
      fps_(fps) {}

LoopbackProducer::~LoopbackProducer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // The join comes before the close because loop() writes to fd_ until it ends.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

std::string LoopbackProducer::start() {
    fd_ = open(node_.c_str(), O_RDWR);
    if (fd_ < 0) return "open " + node_ + ": " + std::strerror(errno);
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    fmt.fmt.pix.width = static_cast<uint32_t>(width_);
    fmt.fmt.pix.height = static_cast<uint32_t>(height_);
    fmt.fmt.pix.pixelformat = fourcc_;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    fmt.fmt.pix.sizeimage = sizeimage_;
    fmt.fmt.pix.bytesperline = fourcc_ == V4L2_PIX_FMT_YUYV ? static_cast<uint32_t>(width_ * 2) : 0;
    fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    if (ioctl(fd_, VIDIOC_S_FMT, &fmt) < 0)
        return std::string("VIDIOC_S_FMT on the output side: ") + std::strerror(errno);
    // The driver may adjust the size asked for; the ioctl puts its answer back into fmt.
    granted_sizeimage_ = fmt.fmt.pix.sizeimage;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe = {1, static_cast<uint32_t>(fps_)};
    ioctl(fd_, VIDIOC_S_PARM, &parm);  // only a hint for the capture side
    // front() needs at least one frame in the list.
    const auto &first = frames_.front();
    if (write(fd_, first.data(), first.size()) != static_cast<ssize_t>(first.size()))
        return std::string("first write: ") + std::strerror(errno);
    thread_ = std::thread([this] { loop(); });
    return {};
}

uint64_t LoopbackProducer::freeze(bool frozen) {
    std::lock_guard lock(mutex_);
    frozen_ = frozen;
    cv_.notify_all();
    return written_;
}

// Writes under the lock, so that no frame follows a freeze() that returned.
void LoopbackProducer::loop() {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long period_ns = 1000000000L / fps_;
    // Frame 0 went out in start(), so this begins at 1; a list of one frame repeats it, as i % 1
    // is 0.
    for (size_t i = 1;; ++i) {
        next.tv_nsec += period_ns;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        // Absolute wake-up times keep the time spent writing from adding up as drift; at 30 fps
        // they lie 33333333 ns apart.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        std::unique_lock lock(mutex_);
        if (frozen_) {
            // stop_ ends this wait too, or the destructor could never join a frozen producer.
            cv_.wait(lock, [&] { return stop_ || !frozen_; });
            clock_gettime(CLOCK_MONOTONIC, &next);  // the rate goes on from now
        }
        if (stop_) break;
        const auto &f = frames_[i % frames_.size()];
        if (write(fd_, f.data(), f.size()) < 0 && errno != EINTR && errno != EAGAIN) break;
        ++written_;
    }
}
