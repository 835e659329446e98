// The plugin against v4l2loopback: frames written by a producer in this
// process come back through a real driver, as MJPEG or as raw YUYV that
// libv4l2 converts to YU12 for the plugin.
#include "device_view.h"
#include "test_cases.h"
#include "jpeg_check.h"
#include "loopback_producer.h"
#include "guest_support.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr auto kFrameWait = kGuestBound;
constexpr int kWidth = 640, kHeight = 480;
constexpr size_t kFrameBuffer = size_t(kWidth) * kHeight * 2;  // the plugin's buffers at this size

std::string loopback_node() { return env_or("TESSIK_LOOPBACK_NODE", "/dev/video10"); }

// A picture that changes from frame to frame: a gradient with a bright box
// that moves with the frame number.
std::vector<unsigned char> moving_box(int n) {
    std::vector<unsigned char> rgb(size_t(kWidth) * kHeight * 3);
    const int bx = (n * 19) % (kWidth - 64), by = (n * 11) % (kHeight - 64);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            unsigned char *p = &rgb[(size_t(y) * kWidth + x) * 3];
            const bool box = x >= bx && x < bx + 64 && y >= by && y < by + 64;
            p[0] = box ? 250 : static_cast<unsigned char>(x * 200 / kWidth);
            p[1] = box ? 250 : static_cast<unsigned char>(y * 200 / kHeight);
            p[2] = box ? 40 : 90;
        }
    return rgb;
}

// The buffers the driver grants the capture side when four are asked for, as the job
// loaded it ($TESSIK_LOOPBACK_GRANT).
TEST(LoopbackBuffers, GrantAsTheJobLoadedTheDriver) {
    const std::string expected = env_or("TESSIK_LOOPBACK_GRANT", "");
    if (expected.empty()) GTEST_SKIP() << "TESSIK_LOOPBACK_GRANT is not set";
    LoopbackProducer producer(loopback_node(), V4L2_PIX_FMT_MJPEG, kWidth, kHeight, uint32_t(kFrameBuffer),
                              {testjpeg::plain_rgb_encode(kWidth, kHeight, moving_box(0), 80, {.comment = "grant"})},
                              30);
    ASSERT_EQ(producer.start(), "");
    const int fd = open(loopback_node().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(ioctl(fd, VIDIOC_REQBUFS, &request), 0) << std::strerror(errno);
    EXPECT_EQ(std::to_string(request.count), expected);
    request.count = 0;
    ioctl(fd, VIDIOC_REQBUFS, &request);
    close(fd);
}

struct MjpegCase {
    const char *name;
    bool strip_tables;  // camera-style frames without DHT
};

class LoopbackMjpeg : public ::testing::TestWithParam<MjpegCase> {
  protected:
    void SetUp() override {
        for (int n = 0; n < 30; ++n) {
            auto full = testjpeg::plain_rgb_encode(kWidth, kHeight, moving_box(n), 80,
                                                   {.comment = "frame " + std::to_string(n)});
            sent_.push_back(GetParam().strip_tables ? testjpeg::without_huffman_tables(full) : full);
            ASSERT_EQ(testjpeg::find_marker(sent_.back(), 0xC4) < 0, GetParam().strip_tables);
        }
        // Room for far more than a frame: the driver hands out its first
        // buffer whole, so that one is larger than the plugin's buffers.
        producer_ = std::make_unique<LoopbackProducer>(loopback_node(), V4L2_PIX_FMT_MJPEG, kWidth, kHeight,
                                                       uint32_t(kFrameBuffer + 65536), sent_, 30);
        ASSERT_EQ(producer_->start(), "");
        ASSERT_EQ(host_.init(kSlot, {"-d", loopback_node(), "-r", "640x480", "-f", "30"}), 0);
        ASSERT_EQ(host_.run(kSlot), 0);
    }

    // What the plugin must publish for a sent frame.
    std::vector<unsigned char> expected(const std::vector<unsigned char> &frame) const {
        if (!GetParam().strip_tables) return frame;
        const long sof0 = testjpeg::find_marker(frame, 0xC0);
        std::vector<unsigned char> out(frame.begin(), frame.begin() + sof0);
        static const std::vector<unsigned char> dht = testjpeg::libjpeg_dht_segment();
        out.insert(out.end(), dht.begin(), dht.end());
        out.insert(out.end(), frame.begin() + sof0, frame.end());
        return out;
    }

    std::vector<std::vector<unsigned char>> sent_;
    std::unique_ptr<LoopbackProducer> producer_;
    TestHost host_;
};

TEST_P(LoopbackMjpeg, EveryPublishedFrameIsCompleteAndDecodes) {
    std::map<std::string, size_t> by_comment;
    for (size_t n = 0; n < sent_.size(); ++n) by_comment[testjpeg::comment_of(sent_[n])] = n;

    // The driver's first buffer comes whole, zero padding included: it must
    // not fit, or the drop of an oversized frame goes untested.
    EXPECT_GT(producer_->sizeimage(), kFrameBuffer);
    for (int i = 0; i < 40; ++i) {
        auto f = host_.next_frame(kSlot, kFrameWait);
        ASSERT_TRUE(f) << "frame " << i;
        SCOPED_TRACE("published frame " + std::to_string(i) + ", " + std::to_string(f->jpeg.size()) + " bytes");
        EXPECT_LE(f->jpeg.size(), kFrameBuffer) << "larger than the frame buffer";
        auto it = by_comment.find(testjpeg::comment_of(f->jpeg));
        ASSERT_NE(it, by_comment.end()) << "not one of the frames sent";
        // Byte for byte: the standard tables in front of SOF0, nothing else
        // changed, nothing (such as the driver's zero padding) appended.
        EXPECT_TRUE(f->jpeg == expected(sent_[it->second])) << "differs from sent frame " << it->second;
        const testjpeg::Decoded d = testjpeg::decode(f->jpeg);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, kWidth);
        EXPECT_EQ(d.height, kHeight);
    }
}

TEST_P(LoopbackMjpeg, FormatListIsTheProducersFormatAndLibv4l2Conversions) {
    DeviceView dev(loopback_node());
    ASSERT_TRUE(dev.ok());
    const auto formats = dev.formats();
    const input_slot &s = host_.slot(kSlot);
    ASSERT_EQ(s.format_count, int(formats.size()));
    // The driver's own format comes first, then what libv4l2 converts it to.
    ASSERT_GE(s.format_count, 1);
    EXPECT_EQ(s.formats[0].desc.pixelformat, V4L2_PIX_FMT_MJPEG);
    EXPECT_EQ(s.current_format, 0);
    for (int n = 0; n < s.format_count; ++n) {
        const format_entry &e = s.formats[n];
        SCOPED_TRACE(fourcc_text(e.desc.pixelformat));
        EXPECT_EQ(e.desc.pixelformat, formats[size_t(n)].pixelformat);
        ASSERT_EQ(e.resolution_count, 1) << "exactly the producer's size";
        EXPECT_EQ(e.resolutions[0].width, uint32_t(kWidth));
        EXPECT_EQ(e.resolutions[0].height, uint32_t(kHeight));
        EXPECT_EQ(e.current_resolution, n == 0 ? 0 : RESOLUTION_NONE);
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, LoopbackMjpeg,
                         ::testing::Values(MjpegCase{"camera_style_without_tables", true},
                                           MjpegCase{"with_own_tables", false}),
                         testsupport::CaseName());

// Raw YUYV only: libv4l2 converts to YU12 for the plugin, which maps the
// converted buffers. Four vertical bars of known colour.
struct Bar {
    unsigned char y, u, v;
};
const Bar kBars[4] = {{235, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}};

std::vector<unsigned char> yuyv_bars() {
    std::vector<unsigned char> f(kFrameBuffer);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; x += 2) {
            const Bar &b = kBars[x * 4 / kWidth];
            unsigned char *p = &f[(size_t(y) * kWidth + x) * 2];
            p[0] = b.y;
            p[1] = b.u;
            p[2] = b.y;
            p[3] = b.v;
        }
    return f;
}

Rgb full_range_rgb(const Bar &b) {
    // JPEG decoders take YCbCr at full range (JFIF).
    const double y = b.y, cb = b.u - 128.0, cr = b.v - 128.0;
    auto clamp = [](double v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    return {clamp(y + 1.402 * cr), clamp(y - 0.344136 * cb - 0.714136 * cr), clamp(y + 1.772 * cb)};
}

TEST(LoopbackYuyv, ConvertedFramesShowThePictureSent) {
    LoopbackProducer producer(loopback_node(), V4L2_PIX_FMT_YUYV, kWidth, kHeight, uint32_t(kFrameBuffer),
                              {yuyv_bars()}, 30);
    ASSERT_EQ(producer.start(), "");
    TestHost host;
    ASSERT_EQ(host.init(kSlot, {"-d", loopback_node(), "-r", "640x480", "-f", "30", "-y"}), 0);
    ASSERT_EQ(host.run(kSlot), 0);

    const input_slot &s = host.slot(kSlot);
    ASSERT_GE(s.current_format, 0);
    ASSERT_LT(s.current_format, s.format_count);
    EXPECT_EQ(s.formats[s.current_format].desc.pixelformat, V4L2_PIX_FMT_YUV420) << "libv4l2 offers YU12";

    for (int i = 0; i < 10; ++i) {
        auto f = host.next_frame(kSlot, kFrameWait);
        ASSERT_TRUE(f) << "frame " << i;
        const testjpeg::Decoded d = testjpeg::decode(f->jpeg);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.width, kWidth);
        ASSERT_EQ(d.height, kHeight);
        for (int b = 0; b < 4; ++b) {
            // The inner part of each bar, away from the chroma edges.
            const int x0 = b * kWidth / 4 + 16, x1 = (b + 1) * kWidth / 4 - 16;
            const Rgb got = mean_rgb(d, x0, 16, x1, kHeight - 16);
            const Rgb want = full_range_rgb(kBars[b]);
            EXPECT_NEAR(got.r, want.r, 12) << "frame " << i << " bar " << b;
            EXPECT_NEAR(got.g, want.g, 12) << "frame " << i << " bar " << b;
            EXPECT_NEAR(got.b, want.b, 12) << "frame " << i << " bar " << b;
        }
    }
}

}  // namespace
