// A handle on the simulated camera for the model's own tests.
#pragma once

#include "simcam.h"

#include <libv4l2.h>
#include <linux/videodev2.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace simcam_test {

// Result of a request: 0 or the errno it failed with.
inline int req(int fd, unsigned long code, void *arg) {
    // A stale errno from an earlier call must not be reported as the outcome of this request.
    errno = 0;
    return v4l2_ioctl(fd, code, arg) == 0 ? 0 : errno;
}

struct Cam {
    int fd = -1;
    // A failed open is not reported here: fd stays negative, the destructor then skips the close,
    // and a test that cares checks fd itself.
    explicit Cam(const char *path = "/dev/video0", int flags = O_RDWR) { fd = v4l2_open(path, flags); }
    ~Cam() {
        if (fd >= 0) v4l2_close(fd);
    }
    // The object owns fd, so a copy would close the same descriptor twice.
    Cam(const Cam &) = delete;
    Cam &operator=(const Cam &) = delete;
    int operator()(unsigned long code, void *arg) const { return req(fd, code, arg); }

    int set_format(uint32_t pixfmt, uint32_t w, uint32_t h, v4l2_format *out = nullptr) const {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = w;
        f.fmt.pix.height = h;
        f.fmt.pix.pixelformat = pixfmt;
        f.fmt.pix.field = V4L2_FIELD_NONE;
        int err = req(fd, VIDIOC_S_FMT, &f);
        // The answer is copied out even when the request fails; on success it holds the format the
        // driver chose, which may differ from the one asked for.
        if (out) *out = f;
        return err;
    }
    int reqbufs(uint32_t count, uint32_t *granted = nullptr) const {
        v4l2_requestbuffers r{};
        r.count = count;
        r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        r.memory = V4L2_MEMORY_MMAP;
        int err = req(fd, VIDIOC_REQBUFS, &r);
        // The driver may grant another count than the one asked for, so start() queues by this
        // number.
        if (granted) *granted = r.count;
        return err;
    }
    int qbuf(uint32_t index) const {
        v4l2_buffer b{};
        b.index = index;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        return req(fd, VIDIOC_QBUF, &b);
    }
    // Wiping the record first lets a test reuse one v4l2_buffer for call after call; the index to
    // requeue comes back in it.
    int dqbuf(v4l2_buffer *b) const {
        *b = {};
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        return req(fd, VIDIOC_DQBUF, b);
    }
    int stream(bool on) const {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return req(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
    }
    // Format, buffers queued, streaming on.
    void start(uint32_t pixfmt, uint32_t w, uint32_t h, uint32_t count = 4) const {
        // A failed ASSERT returns from start() only, so the calling test carries on with a stream
        // that never began.
        ASSERT_EQ(set_format(pixfmt, w, h), 0);
        uint32_t granted = 0;
        ASSERT_EQ(reqbufs(count, &granted), 0);
        for (uint32_t i = 0; i < granted; ++i) ASSERT_EQ(qbuf(i), 0);
        ASSERT_EQ(stream(true), 0);
    }
};

// Every test starts from the default camera.
class SimcamTest : public ::testing::Test {
  protected:
    void SetUp() override { simcam::reset(); }
    void TearDown() override { simcam::reset(); }
};

}  // namespace simcam_test
