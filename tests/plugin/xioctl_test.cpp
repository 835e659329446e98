// xioctl: which failures are retried, how often, and when it gives up aloud.
#include "support.h"
#include "v4l2tessik.h"

#include <gtest/gtest.h>
#include <libv4l2.h>

#include <fcntl.h>

namespace {

struct RetryCase {
    const char *name;
    std::vector<int> errnos;  // one per call; 0 lets the call through
    size_t calls;
    int result;
    int final_errno;  // errno after a failure
    bool gives_up;    // the give-up line is printed
};

class XioctlTest : public ::testing::TestWithParam<RetryCase> {
  protected:
    void SetUp() override {
        simcam::configure({unit::fast_webcam()});
        fd_ = v4l2_open("/dev/video0", O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { v4l2_close(fd_); }
    int fd_ = -1;
};

TEST_P(XioctlTest, RetriesTransientFailuresAtMostFiveTimes) {
    const RetryCase &c = GetParam();
    simcam::clear_requests();
    simcam::inject(VIDIOC_QUERYCAP, c.errnos);
    v4l2_capability capability{};
    unit::StderrCapture capture;
    errno = 0;
    const int result = xioctl(fd_, VIDIOC_QUERYCAP, &capability);
    const int error = errno;
    const std::string output = capture.text();

    EXPECT_EQ(simcam::count(VIDIOC_QUERYCAP), c.calls);
    EXPECT_EQ(result, c.result);
    if (c.result != 0) {
        EXPECT_EQ(error, c.final_errno);
    }
    // The request code is printed as a signed number: QUERYCAP has its top bit set.
    const std::string give_up =
        "ioctl (-2140645888) retried 4 times - giving up: " + std::string(strerror(c.final_errno)) + ")\n" +
        // A handle the plugin did not open itself is named by its number.
        unit::request_failed("fd " + std::to_string(fd_), "VIDIOC_QUERYCAP", c.final_errno);
    EXPECT_EQ(output, c.gives_up ? give_up : "");
    if (c.result == 0) {
        EXPECT_STREQ(reinterpret_cast<const char *>(capability.card), "Simulated Camera");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Retry, XioctlTest,
    ::testing::Values(
        RetryCase{"Success", {}, 1, 0, 0, false}, RetryCase{"FinalErrorAtOnce", {EINVAL}, 1, -1, EINVAL, false},
        RetryCase{"TwoInterruptsThenSuccess", {EINTR, EINTR, 0}, 3, 0, 0, false},
        RetryCase{"MixedTransientThenFinal", {EAGAIN, ETIMEDOUT, EIO}, 3, -1, EIO, false},
        RetryCase{"ThreeInterruptsThenFinal", {EINTR, EINTR, EINTR, EINVAL}, 4, -1, EINVAL, true},
        RetryCase{"FourTimeoutsThenSuccess", {ETIMEDOUT, ETIMEDOUT, ETIMEDOUT, ETIMEDOUT, 0}, 5, 0, 0, false},
        RetryCase{"FourTransientThenFinal", {EINTR, EAGAIN, EINTR, EAGAIN, EIO}, 5, -1, EIO, true},
        RetryCase{"AlwaysAgain", {EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN}, 5, -1, EAGAIN, true}),
    unit::CaseName());

}  // namespace
