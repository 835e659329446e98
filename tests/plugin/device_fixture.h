// A device context on the simulated camera, opened through init_videoIn.
#pragma once

#include "support.h"
#include "v4l2tessik.h"

#include <gtest/gtest.h>

#include <string>

// Gives each test a simulated webcam and a host record, and closes the device afterwards if it was
// opened. A test may configure another camera before calling open, which remembers success in
// open_; TearDown relies on that to skip close_v4l2 after a failed init_videoIn.
class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { simcam::configure({unit::fast_webcam()}); }
    void TearDown() override {
        if (open_) close_v4l2(&vd);
    }

    int open(uint32_t format = V4L2_PIX_FMT_MJPEG, int width = 640, int height = 480, int fps = 30,
             const char *path = "/dev/video0") {
        const int result = init_videoIn(&vd, path, width, height, fps, format, IO_METHOD_MMAP, host.get(), 0);
        open_ = result == 0;
        return result;
    }
    // init_videoIn with its stderr in `output`.
    int open_quietly(std::string &output, uint32_t format = V4L2_PIX_FMT_MJPEG, int width = 640, int height = 480) {
        unit::StderrCapture capture;
        const int result = open(format, width, height);
        // Read while the capture still exists; it ends when this function returns.
        output = capture.text();
        return result;
    }
    input_slot &slot() { return host.slot(0); }

    unit::HostRecord host;
    videoIn vd;
    bool open_ = false;
};
