// The buffer queue, following the videobuf2 core: REQBUFS, QUERYBUF, QBUF,
// DQBUF, STREAMON and STREAMOFF. Frames arrive at the negotiated interval
// (or at once in free-running mode) into the oldest queued buffer; a frame
// that finds no queued buffer is dropped and its sequence number skipped.
#include "model.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace simcam::detail {

namespace {

constexpr uint32_t MAX_BUFFERS = 32;  // VB2_MAX_FRAME

// Reported for each buffer whatever its state; describe() adds the QUEUED or DONE bit on top.
const uint32_t BUFFER_FLAGS = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;

// Rebuilds the caller's structure from the buffer record. The type is the caller's, so it is saved
// before the memset; `index` arrives by value and so survives when the caller passes b->index
// itself. The index is not checked here: callers check it or take it from the done list.
void describe(const device_model &dev, uint32_t index, v4l2_buffer *b) {
    const buffer_record &buf = dev.buffers[index];
    uint32_t type = b->type;
    memset(b, 0, sizeof *b);
    b->index = index;
    b->type = type;
    b->memory = V4L2_MEMORY_MMAP;
    b->bytesused = buf.bytesused;
    b->flags = BUFFER_FLAGS;
    if (buf.state == buffer_record::buffer_state::queued) b->flags |= V4L2_BUF_FLAG_QUEUED;
    if (buf.state == buffer_record::buffer_state::done) b->flags |= V4L2_BUF_FLAG_DONE;
    b->field = V4L2_FIELD_NONE;
    b->timestamp = buf.timestamp;
    b->sequence = buf.sequence;
    b->m.offset = buf.offset;
    b->length = buf.length;
}

int64_t interval_ns(const device_model &dev) {
    const v4l2_fract &t = dev.interval;
    // An interval of 1/30 gives 1000000000 / 30 = 33333333 ns, the same as the fallback for a zero
    // denominator.
    return t.denominator ? int64_t(t.numerator) * 1000000000 / t.denominator : 33333333;
}

// Bytes per second of USB bandwidth the stream at the device's format and interval reserves.
uint64_t bandwidth_needed(const device_model &dev) {
    const v4l2_fract &t = dev.interval;
    if (t.numerator == 0) return 0;
    // Widened first because 614400 bytes at an interval of 333333/10000000 overflows 32 bits in
    // the product. At 1/30 that size needs 18432000 bytes per second raw and 2304000 as MJPEG.
    uint64_t need = uint64_t(dev.fmt.sizeimage) * t.denominator / t.numerator;
    return dev.fmt.pixelformat == V4L2_PIX_FMT_MJPEG ? need / 8 : need;
}

// Writes frame `seq` into buffer `index` and hands it to the done list.
void fill(device_model &dev, uint32_t index, uint32_t seq, int64_t when_ns) {
    model_state &s = state();
    buffer_record &b = dev.buffers[index];
    auto data = s.payload ? std::make_shared<const std::vector<uint8_t>>(*s.payload) : frame_bytes(dev, seq);
    // An emulated format is converted at every frame, as libv4l2 does in its dequeue.
    const format_config *format = find_format(dev.cfg, dev.fmt.pixelformat);
    if (!s.payload && format && format->converted_from)
        data = std::make_shared<const std::vector<uint8_t>>(yu12_from_packed(
            *data, dev.fmt.width, dev.fmt.height, format->converted_from == V4L2_PIX_FMT_UYVY, dev.fmt.sizeimage));
    uint32_t used = s.bytesused ? *s.bytesused : uint32_t(data->size());
    uint32_t copy = std::min<uint32_t>(std::min<uint32_t>(used, b.length), uint32_t(data->size()));
    int fd = dev.owner->fd;
    if (copy && pwrite(fd, data->data(), copy, b.offset) < 0) copy = 0;
    // Padding beyond the frame, up to the buffer's end.
    uint32_t pad_end = std::min(used, b.length);
    if (pad_end > copy) {
        std::vector<uint8_t> zeros(pad_end - copy);
        if (pwrite(fd, zeros.data(), zeros.size(), b.offset + copy) < 0) {
        }
    }
    b.bytesused = used;
    b.sequence = seq;
    b.timestamp.tv_sec = when_ns / 1000000000;
    b.timestamp.tv_usec = (when_ns % 1000000000) / 1000;
    b.state = buffer_record::buffer_state::done;
    dev.done.push_back(index);
}

// Brings the device up to `now`: every frame due since the last call fills
// the oldest queued buffer or is dropped.
void advance(device_model &dev, int64_t now) {
    // Frames caught up on late carry the time they were due, not the time of the call, so their
    // stamps stay one interval apart.
    const int64_t iv = interval_ns(dev);
    while (dev.next_due_ns <= now) {
        if (dev.queued.empty()) {
            // With an interval of 33, a frame due at 100 and now at 180, (180 - 100) / 33 + 1 = 3
            // frames are lost (100, 133, 166) and the next is due at 199.
            int64_t missed = (now - dev.next_due_ns) / iv + 1;
            dev.sequence += uint32_t(missed);
            dev.next_due_ns += missed * iv;
            break;
        }
        uint32_t index = dev.queued.front();
        dev.queued.pop_front();
        fill(dev, index, dev.sequence++, dev.next_due_ns);
        dev.next_due_ns += iv;
    }
}

// Drops undelivered frames and hands every buffer back to the application, but keeps the buffers
// themselves, so they can be queued again without a new REQBUFS. The wake-up lets a blocked DQBUF
// see that streaming ended and return EINVAL.
void stop(device_model &dev) {
    dev.streaming = false;
    dev.queued.clear();
    dev.done.clear();
    for (auto &b : dev.buffers) b.state = buffer_record::buffer_state::dequeued;
    dev.cv.notify_all();
}

int reqbufs(device_model &dev, const std::shared_ptr<open_handle> &h, v4l2_requestbuffers *r) {
    if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return EINVAL;
    if (dev.owner && dev.owner != h) return EBUSY;
    if (dev.streaming) return EBUSY;
    dev.buffers.clear();
    dev.queued.clear();
    dev.done.clear();
    r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    memset(r->reserved, 0, sizeof r->reserved);
    // A count of zero frees the buffers and gives up ownership, which lets another handle
    // allocate.
    if (r->count == 0) {
        dev.owner.reset();
        return 0;
    }
    // Asking for 8 with 4 granted gives 4; asking for 1 with a minimum of 2 gives 2. The minimum
    // wins over the grant, and MAX_BUFFERS over both.
    uint32_t n =
        std::min({std::max(std::min(r->count, dev.cfg.granted_buffers), dev.cfg.minimum_buffers), MAX_BUFFERS});
    if (n == 0) {
        r->count = 0;
        dev.owner.reset();
        return ENOMEM;
    }
    const uint32_t page = uint32_t(sysconf(_SC_PAGESIZE));
    const uint32_t len = dev.fmt.sizeimage;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < n; ++i) {
        buffer_record b;
        // With 4096-byte pages, a length of 614400 fills exactly 150 pages, so the second buffer
        // starts at 618496.
        b.offset = offset;
        b.length = len;
        dev.buffers.push_back(b);
        // A page of gap between buffers: mappings of neighbouring buffers
        // could otherwise merge into one (the kernel joins adjacent mappings
        // of contiguous file ranges, and qemu-user places them adjacent),
        // which mapped_buffers() would count as one.
        offset += (len + page - 1) / page * page + page;
    }
    // Never shrink: mappings of earlier buffers stay backed.
    off_t cur = lseek(h->fd, 0, SEEK_END);
    if (cur < off_t(offset) && ftruncate(h->fd, offset) < 0) {
        dev.buffers.clear();
        return ENOMEM;
    }
    dev.owner = h;
    r->count = n;
    return 0;
}

int dqbuf(std::unique_lock<std::mutex> &lock, device_model &dev, const std::shared_ptr<open_handle> &h,
          v4l2_buffer *b) {
    model_state &s = state();
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
    if (dev.owner && dev.owner != h) return EBUSY;
    if (!dev.streaming) return EINVAL;
    // Tested once on entry, so a call already waiting is not failed by it. STREAMON restarts the
    // sequence but leaves frames_dequeued alone.
    if (s.dqbuf_fail && dev.frames_dequeued >= s.dqbuf_fail_after) return s.dqbuf_fail_errno;
    for (;;) {
        // Waiting releases the lock, so the handle, the stream and the owner may all have changed;
        // they are checked again on each pass.
        if (h->closed || !dev.streaming || dev.owner != h) return EINVAL;
        if (!s.stalled) {
            if (dev.cfg.free_running) {
                // Free-running mode renders a single frame on demand, stamped now, so no frame is
                // dropped for lack of a buffer.
                if (dev.done.empty() && !dev.queued.empty()) {
                    uint32_t index = dev.queued.front();
                    dev.queued.pop_front();
                    fill(dev, index, dev.sequence++, now_ns());
                }
            } else {
                advance(dev, now_ns());
            }
            if (!dev.done.empty()) break;
        }
        if (h->nonblocking) return EAGAIN;
        dev.waiters++;
        s.dqbuf_blocked.notify_all();
        // Time alone cannot produce a frame in these cases, so the wait has no limit and relies on
        // a notify, such as the one from QBUF or stop(). Otherwise it ends when the next frame is
        // due.
        if (s.stalled || dev.queued.empty() || dev.cfg.free_running) {
            dev.cv.wait(lock);
        } else {
            auto wait = std::chrono::nanoseconds(std::max<int64_t>(0, dev.next_due_ns - now_ns()));
            dev.cv.wait_for(lock, wait);
        }
        dev.waiters--;
    }
    uint32_t index = dev.done.front();
    dev.done.pop_front();
    // Set before describe() so that the DONE flag is not reported; the injected flags come after
    // it because describe() overwrites the flags.
    dev.buffers[index].state = buffer_record::buffer_state::dequeued;
    describe(dev, index, b);
    b->flags |= s.buffer_flags;
    dev.frames_dequeued++;
    return 0;
}

}  // namespace

void release_queue(device_model &dev) {
    stop(dev);
    dev.buffers.clear();
    dev.owner.reset();
}

int stream_request(std::unique_lock<std::mutex> &lock, device_model &dev, const std::shared_ptr<open_handle> &h,
                   unsigned long code, void *arg) {
    switch (code) {
    case VIDIOC_REQBUFS:
        return reqbufs(dev, h, static_cast<v4l2_requestbuffers *>(arg));
    case VIDIOC_QUERYBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        // Ownership is not checked: any handle may query the buffers.
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= dev.buffers.size()) return EINVAL;
        describe(dev, b->index, b);
        return 0;
    }
    case VIDIOC_QBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (dev.owner && dev.owner != h) return EBUSY;
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= dev.buffers.size() || b->memory != V4L2_MEMORY_MMAP)
            return EINVAL;
        buffer_record &buf = dev.buffers[b->index];
        // Refusing a buffer that is already queued or done keeps each index in at most one list,
        // once.
        if (buf.state != buffer_record::buffer_state::dequeued) return EINVAL;
        buf.state = buffer_record::buffer_state::queued;
        buf.bytesused = 0;  // a capture buffer's payload is the driver's to set
        dev.queued.push_back(b->index);
        describe(dev, b->index, b);
        dev.cv.notify_all();
        return 0;
    }
    case VIDIOC_DQBUF:
        return dqbuf(lock, dev, h, static_cast<v4l2_buffer *>(arg));
    case VIDIOC_STREAMON: {
        if (*static_cast<int *>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        if (dev.owner && dev.owner != h) return EBUSY;
        if (dev.buffers.empty()) return EINVAL;
        // A repeated STREAMON succeeds without restarting the sequence or the frame clock.
        if (dev.streaming) return 0;
        if (dev.cfg.usb_bandwidth != 0 && bandwidth_needed(dev) > dev.cfg.usb_bandwidth) return ENOSPC;
        dev.streaming = true;
        dev.sequence = 0;
        dev.next_due_ns = now_ns() + interval_ns(dev);
        dev.cv.notify_all();
        return 0;
    }
    case VIDIOC_STREAMOFF: {
        if (*static_cast<int *>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        if (dev.owner && dev.owner != h) return EBUSY;
        // Also runs when not streaming, which takes back buffers queued ahead of STREAMON.
        stop(dev);
        return 0;
    }
    }
    return ENOTTY;
}

}  // namespace simcam::detail
