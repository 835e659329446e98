// The plugin against the kernel's virtual video driver: a webcam input with
// discrete sizes, YUYV and YU12, controls of every type and error injection.
#include "device_view.h"
#include "test_cases.h"
#include "jpeg_check.h"
#include "guest_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr auto kFrameWait = kGuestBound;

// vivid's own control ids on this kernel.
constexpr uint32_t kFillPercentage = 0x00f0f029;      // vivid class, integer 0..100
constexpr uint32_t kHorizontalMovement = 0x00f0f002;  // vivid class, menu 0..6
constexpr uint32_t kDroppedBuffers = 0x00f0f040;      // vivid class, integer 0..100
constexpr uint32_t kInjectBufFlagError = 0x00f0f042;  // button: one buffer flagged as failed
constexpr uint32_t kInjectQbufError = 0x00f0f044;     // button: the next VIDIOC_QBUF fails
constexpr uint32_t kInjectFatalError = 0x00f0f046;    // button: the queue fails, VIDIOC_DQBUF with it

std::string vivid_node() { return env_or("TESSIK_VIVID_NODE", "/dev/video0"); }

struct VividCase {
    const char *name;
    int width, height;
    std::vector<std::string> options;
};

const VividCase kVividCases[] = {
    {"yuv_640x360", 640, 360, {"-y"}},
    {"quality70_1280x720_nodynctrl", 1280, 720, {"-q", "70", "-n"}},
};

std::vector<std::string> plugin_args(const VividCase &c) {
    std::vector<std::string> a = {"-d", vivid_node(), "-r", std::to_string(c.width) + "x" + std::to_string(c.height),
                                  "-f", "30"};
    a.insert(a.end(), c.options.begin(), c.options.end());
    return a;
}

class VividCapture : public ::testing::TestWithParam<VividCase> {
  protected:
    void SetUp() override {
        ASSERT_EQ(host_.init(kSlot, plugin_args(GetParam())), 0);
        ASSERT_EQ(host_.run(kSlot), 0);
        ASSERT_TRUE(host_.next_frame(kSlot, kFrameWait)) << "no first frame";
    }

    // Waits for a frame of the given size; frames of another size that were
    // already under way when a switch returned are passed over, a few at most.
    ::testing::AssertionResult frame_of_size(int w, int h) {
        for (int seen = 0; seen < 4; ++seen) {
            auto f = host_.next_frame(kSlot, kFrameWait);
            if (!f) return ::testing::AssertionFailure() << "no frame while waiting for " << w << "x" << h;
            const testjpeg::Decoded d = testjpeg::decode(f->jpeg);
            if (!d.ok) return ::testing::AssertionFailure() << "frame does not decode: " << d.error;
            if (d.width == w && d.height == h) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "frames keep another size than " << w << "x" << h;
    }

    TestHost host_;
};

TEST_P(VividCapture, EveryFrameDecodesAtTheNegotiatedSize) {
    const VividCase &c = GetParam();
    frame_timestamp last{};
    for (int i = 0; i < 12; ++i) {
        auto f = host_.next_frame(kSlot, kFrameWait);
        ASSERT_TRUE(f) << "frame " << i;
        EXPECT_LE(f->jpeg.size(), size_t(c.width) * c.height * 2) << "frame " << i << " overruns the frame buffer";
        const testjpeg::Decoded d = testjpeg::decode(f->jpeg);
        ASSERT_TRUE(d.ok) << "frame " << i << ": " << d.error;
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        const bool later = f->time.tv_sec > last.tv_sec ||
                           (f->time.tv_sec == last.tv_sec && f->time.tv_usec > last.tv_usec);
        EXPECT_TRUE(later) << "frame " << i << " carries no later capture time";
        last = f->time;
    }
}

TEST_P(VividCapture, FormatListMatchesTheDriver) {
    const VividCase &c = GetParam();
    DeviceView dev(vivid_node());
    ASSERT_TRUE(dev.ok());
    const auto formats = dev.formats();
    const input_slot &s = host_.slot(kSlot);
    ASSERT_EQ(s.format_count, int(formats.size()));
    int yu12 = -1;
    for (size_t n = 0; n < formats.size(); ++n) {
        const format_entry &e = s.formats[n];
        const std::string name = fourcc_text(formats[n].pixelformat);
        EXPECT_EQ(std::memcmp(&e.desc, &formats[n], sizeof e.desc), 0) << "fmtdesc " << n << " " << name;
        const auto sizes = dev.sizes(formats[n].pixelformat);
        ASSERT_EQ(e.resolution_count, int(sizes.size())) << name;
        int negotiated = -1;
        for (size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(e.resolutions[i].width, sizes[i].first) << name << " size " << i;
            EXPECT_EQ(e.resolutions[i].height, sizes[i].second) << name << " size " << i;
            if (sizes[i].first == uint32_t(c.width) && sizes[i].second == uint32_t(c.height)) negotiated = int(i);
        }
        if (formats[n].pixelformat == V4L2_PIX_FMT_YUV420) {
            yu12 = int(n);
            ASSERT_GE(negotiated, 0) << "the negotiated size is not listed for YU12";
            EXPECT_EQ(e.current_resolution, negotiated);
        } else {
            EXPECT_EQ(e.current_resolution, RESOLUTION_NONE) << name;
        }
    }
    ASSERT_GE(yu12, 0) << "the driver lists no YU12";
    EXPECT_EQ(s.current_format, yu12);
}

TEST_P(VividCapture, ControlListHoldsEveryDriverControl) {
    DeviceView dev(vivid_node());
    ASSERT_TRUE(dev.ok());
    const auto driver = dev.controls();
    ASSERT_GT(driver.size(), 40u) << "vivid lists fewer controls than expected";
    const input_slot &s = host_.slot(kSlot);
    ASSERT_EQ(s.control_count, int(driver.size()) + 1) << "device controls plus the quality pseudo-control";

    for (size_t i = 0; i < driver.size(); ++i) {
        const v4l2_queryctrl &q = driver[i];
        const control_entry &e = s.controls[i];
        const std::string name(reinterpret_cast<const char *>(q.name));
        SCOPED_TRACE(name);
        // vivid grabs its cropping, composing and scaler controls while it
        // streams; the plugin listed them before streaming began.
        v4l2_queryctrl at_discovery = e.query;
        at_discovery.flags &= ~V4L2_CTRL_FLAG_GRABBED;
        v4l2_queryctrl now = q;
        now.flags &= ~V4L2_CTRL_FLAG_GRABBED;
        EXPECT_EQ(std::memcmp(&at_discovery, &now, sizeof now), 0)
            << "query differs: type " << e.query.type << "/" << q.type << ", range " << e.query.minimum << ".."
            << e.query.maximum << "/" << q.minimum << ".." << q.maximum << ", step " << e.query.step << "/" << q.step
            << ", default " << e.query.default_value << "/" << q.default_value << ", flags " << e.query.flags << "/"
            << q.flags;
        EXPECT_EQ(e.ctrl_class, q.id & 0xFFFF0000u);
        EXPECT_EQ(e.group, GROUP_V4L2_CONTROL);
        // Volatile and read-only controls change by themselves (vivid counts
        // frames in one of them): only the others keep their start-up value.
        if (!(q.flags & (V4L2_CTRL_FLAG_VOLATILE | V4L2_CTRL_FLAG_READ_ONLY))) {
            EXPECT_EQ(e.value, dev.value(q.id).value_or(0)) << "current value";
        }
        if (q.type != V4L2_CTRL_TYPE_MENU) {
            EXPECT_EQ(e.menu, nullptr);
            continue;
        }
        ASSERT_NE(e.menu, nullptr);
        for (int32_t m = 0; m <= q.maximum; ++m) {
            v4l2_querymenu item{};
            item.id = q.id;
            item.index = uint32_t(m);
            const bool listed = m >= q.minimum && dev.request(VIDIOC_QUERYMENU, &item) == 0;
            if (!listed) item = v4l2_querymenu{};  // holes and items below the minimum stay zero
            EXPECT_EQ(std::memcmp(&e.menu[m], &item, sizeof item), 0) << "menu item " << m;
        }
    }

    // vivid has no JPEG compression parameters (VIDIOC_G_JPEGCOMP is not a
    // request it knows): the pseudo-control still closes the list, at 0.
    const control_entry &last = s.controls[driver.size()];
    EXPECT_STREQ(reinterpret_cast<const char *>(last.query.name), "JPEG quality");
    EXPECT_EQ(last.query.id, 1u);
    EXPECT_EQ(last.group, GROUP_JPEG_QUALITY);
    EXPECT_EQ(last.value, 0);
    EXPECT_EQ(last.menu, nullptr);
}

TEST_P(VividCapture, ControlWritesReachTheDriver) {
    struct Write {
        uint32_t id;
        int32_t value;
        bool reaches;  // false: out of a user-class range: refused or ignored, the driver keeps its value
    };
    const Write writes[] = {
        {V4L2_CID_BRIGHTNESS, 200, true}, {V4L2_CID_BRIGHTNESS, 256, false}, {V4L2_CID_HUE, -100, true},
        {V4L2_CID_HFLIP, 1, true},        {kFillPercentage, 60, true},       {kHorizontalMovement, 5, true},
    };
    DeviceView dev(vivid_node());
    ASSERT_TRUE(dev.ok());
    for (const Write &w : writes) {
        SCOPED_TRACE("control " + std::to_string(w.id) + " = " + std::to_string(w.value));
        ASSERT_NE(host_.find_control(kSlot, w.id), nullptr);
        const int32_t before = dev.value(w.id).value_or(-12345);
        const int result = host_.cmd(kSlot, w.id, GROUP_V4L2_CONTROL, w.value);
        EXPECT_EQ(dev.value(w.id), w.reaches ? w.value : before);
        if (w.reaches) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(host_.find_control(kSlot, w.id)->value, w.value);
        } else {
            EXPECT_TRUE(result == 0 || result == -1) << result;
        }
    }
    // Capture goes on after the writes.
    auto f = host_.next_frame(kSlot, kFrameWait);
    ASSERT_TRUE(f);
    EXPECT_TRUE(testjpeg::decode(f->jpeg).ok);
}

TEST_P(VividCapture, JpegQualityIsRefusedByADriverWithoutCompressionParameters) {
    // In range, the request fails (the driver does not know it); out of
    // range, nothing is sent and the stored parameters stay.
    for (int32_t value : {55, 0, 100, 101, -1}) {
        SCOPED_TRACE(value);
        const int32_t before = host_.slot(kSlot).jpeg_params.quality;
        EXPECT_EQ(host_.cmd(kSlot, 0, GROUP_JPEG_QUALITY, value), -1);
        if (value < 0 || value > 100) {
            EXPECT_EQ(host_.slot(kSlot).jpeg_params.quality, before);
        }
    }
    EXPECT_TRUE(host_.next_frame(kSlot, kFrameWait));
}

TEST_P(VividCapture, HundredSwitchesBetweenListedSizes) {
    const VividCase &c = GetParam();
    const format_entry &fmt = host_.current_format(kSlot);
    // Every listed size up to the start-up one: these fit the buffers sized at start-up.
    std::vector<int> fitting;
    int larger = -1;
    for (int i = 0; i < fmt.resolution_count; ++i) {
        const auto &r = fmt.resolutions[i];
        if (uint64_t(r.width) * r.height <= uint64_t(c.width) * c.height)
            fitting.push_back(i);
        else if (larger < 0)
            larger = i;
    }
    ASSERT_GE(fitting.size(), 2u);

    for (int n = 0; n < 100; ++n) {
        const int idx = fitting[size_t(n) % fitting.size()];
        const auto &r = fmt.resolutions[idx];
        ASSERT_EQ(host_.cmd(kSlot, 0, GROUP_RESOLUTION, idx), 0)
            << "switch " << n << " to " << r.width << "x" << r.height;
        ASSERT_EQ(host_.current_format(kSlot).current_resolution, idx) << "switch " << n;
        ASSERT_TRUE(frame_of_size(int(r.width), int(r.height))) << "switch " << n;
    }

    // A size beyond the start-up buffers: either it streams at that size, or
    // the switch is refused and the previous size keeps streaming.
    ASSERT_GE(larger, 0);
    const auto &before = fmt.resolutions[fmt.current_resolution];
    const auto &big = fmt.resolutions[larger];
    const uint8_t kept = fmt.current_resolution;
    const int result = host_.cmd(kSlot, 0, GROUP_RESOLUTION, larger);
    if (result == 0) {
        EXPECT_EQ(host_.current_format(kSlot).current_resolution, larger);
        EXPECT_TRUE(frame_of_size(int(big.width), int(big.height)));
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(host_.current_format(kSlot).current_resolution, kept);
        EXPECT_TRUE(frame_of_size(int(before.width), int(before.height)));
    }
    // Indices outside the list are refused and capture goes on.
    EXPECT_EQ(host_.cmd(kSlot, 0, GROUP_RESOLUTION, fmt.resolution_count), -1);
    EXPECT_EQ(host_.cmd(kSlot, 0, GROUP_RESOLUTION, -1), -1);
    EXPECT_TRUE(host_.next_frame(kSlot, kFrameWait));
}

INSTANTIATE_TEST_SUITE_P(Vivid, VividCapture, ::testing::ValuesIn(kVividCases), testsupport::CaseName());

// Error injection ends or spares the host process; each case runs in a
// child process of its own.
struct Injection {
    const char *name;
    uint32_t control;
    int32_t value;
    bool fatal;
};

const Injection kInjections[] = {
    {"fatal_streaming_error", kInjectFatalError, 1, true},
    {"qbuf_error", kInjectQbufError, 1, true},
    {"buffer_flagged_as_failed", kInjectBufFlagError, 1, false},
    {"half_the_buffers_dropped", kDroppedBuffers, 50, false},
};

class VividInjection : public ::testing::TestWithParam<Injection> {};

// Starts capture, injects the fault, then keeps reading frames: returns
// normally only if the process is still alive and frames kept coming.
void capture_through_injection(const Injection &inj) {
    TestHost host;
    if (host.init(kSlot, plugin_args(kVividCases[0])) != 0 || host.run(kSlot) != 0 ||
        !host.next_frame(kSlot, kFrameWait))
        std::_Exit(3);
    if (host.cmd(kSlot, inj.control, GROUP_V4L2_CONTROL, inj.value) != 0) std::_Exit(4);
    for (int i = 0; i < 15; ++i) {
        auto f = host.next_frame(kSlot, kFrameWait);
        if (!f) std::_Exit(5);
        if (!testjpeg::decode(f->jpeg).ok) std::_Exit(6);
    }
    std::_Exit(0);
}

TEST_P(VividInjection, EndsTheProcessOnlyWhenGrabbingFails) {
    const Injection &inj = GetParam();
    if (inj.fatal) {
        EXPECT_EXIT(capture_through_injection(inj), ::testing::ExitedWithCode(1), "Error grabbing frames");
    } else {
        EXPECT_EXIT(capture_through_injection(inj), ::testing::ExitedWithCode(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Vivid, VividInjection, ::testing::ValuesIn(kInjections), testsupport::CaseName());

TEST(VividSetup, MjpegOnADriverWithoutItEndsTheProcess) {
    // S_FMT answers MJPG with YUYV: start-up must fail rather than stream raw frames as JPEG.
    EXPECT_EXIT(
        {
            TestHost host;
            host.init(kSlot, {"-d", vivid_node(), "-r", "640x360"});
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "does not supports MJPEG mode");
}

}  // namespace
