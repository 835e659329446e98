// The host's view of the records: a host built against the 32-bit ARM layout
// knows only byte offsets. This test lays out host_globals and input_params
// as raw bytes, prepares them the way such a host does, drives the production
// plugin (loaded with dlopen) on the simulated camera and reads back, at those
// offsets, everything the plugin publishes: control list, format list, frame
// fields and the effect of commands. Bytes the host keeps for itself carry a
// pattern that must survive.
//
// On 32-bit ARM the offsets are the host's literal numbers; on other ABIs they
// come from the same declaration (offsetof), so there the test checks that the
// plugin writes where the header says and nowhere else.
#include "host_interface.h"
#include "simcam.h"
#include "test_host.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Where the host finds each field.
struct Offsets {
    size_t pointer;  // width of a pointer
    // input_params
    size_t params_size, argc, argv, host;
    // input_slot, from the start of the window
    size_t window, controls, control_count, jpeg_params, frame_lock, reserved_mid, frame_ready, frame, frame_size,
        frame_time, formats, format_count, current_format, reserved_tail;
    // control_entry
    size_t control_stride, control_value, control_menu, control_class, control_group;
    // format_entry
    size_t format_stride, format_resolutions, format_resolution_count, format_current_resolution;
};

#if defined(__arm__) && !defined(__aarch64__)
static_assert(sizeof(void *) == 4);
// Written as numbers so that a change to the header cannot move them along with it. They fit
// together: the lock at 308 takes 24 bytes and ends at reserved_mid (332), and the condition at
// 336 takes 48 and ends at frame (384). A control entry is the kernel's 68-byte v4l2_queryctrl
// plus four 4-byte fields, 84 in all; a format entry starts with the 64-byte v4l2_fmtdesc.
constexpr Offsets kAt{
    .pointer = 4,
    .params_size = 144,
    .argc = 8,
    .argv = 12,
    .host = 140,
    .window = 424,
    .controls = 160,
    .control_count = 164,
    .jpeg_params = 168,
    .frame_lock = 308,
    .reserved_mid = 332,
    .frame_ready = 336,
    .frame = 384,
    .frame_size = 388,
    .frame_time = 392,
    .formats = 400,
    .format_count = 404,
    .current_format = 408,
    .reserved_tail = 412,
    .control_stride = 84,
    .control_value = 68,
    .control_menu = 72,
    .control_class = 76,
    .control_group = 80,
    .format_stride = 76,
    .format_resolutions = 64,
    .format_resolution_count = 68,
    .format_current_resolution = 72,
};
#else
constexpr Offsets kAt{
    .pointer = sizeof(void *),
    .params_size = sizeof(input_params),
    .argc = offsetof(input_params, argc),
    .argv = offsetof(input_params, argv),
    .host = offsetof(input_params, host),
    .window = sizeof(input_slot),
    .controls = offsetof(input_slot, controls),
    .control_count = offsetof(input_slot, control_count),
    .jpeg_params = offsetof(input_slot, jpeg_params),
    .frame_lock = offsetof(input_slot, frame_lock),
    .reserved_mid = offsetof(input_slot, host_reserved_mid),
    .frame_ready = offsetof(input_slot, frame_ready),
    .frame = offsetof(input_slot, frame),
    .frame_size = offsetof(input_slot, frame_size),
    .frame_time = offsetof(input_slot, frame_time),
    .formats = offsetof(input_slot, formats),
    .format_count = offsetof(input_slot, format_count),
    .current_format = offsetof(input_slot, current_format),
    .reserved_tail = offsetof(input_slot, host_reserved_tail),
    .control_stride = sizeof(control_entry),
    .control_value = offsetof(control_entry, value),
    .control_menu = offsetof(control_entry, menu),
    .control_class = offsetof(control_entry, ctrl_class),
    .control_group = offsetof(control_entry, group),
    .format_stride = sizeof(format_entry),
    .format_resolutions = offsetof(format_entry, resolutions),
    .format_resolution_count = offsetof(format_entry, resolution_count),
    .format_current_resolution = offsetof(format_entry, current_resolution),
};
#endif
// The windows lie back to back from the first byte of the record, so window w starts at w *
// kAt.window and the stop_requested word is the first four bytes of window 0.
constexpr size_t kHostSize = kAt.window * INPUT_SLOT_COUNT;

// The kernel's structures have the same layout on every ABI.
constexpr size_t kQueryId = 0, kQueryType = 4, kQueryName = 8, kQueryMinimum = 40, kQueryMaximum = 44,
                 kQueryStep = 48, kQueryDefault = 52;
// v4l2_querymenu is packed: id, index, a 32-byte name and a reserved word, 4 + 4 + 32 + 4 = 44
// bytes.
constexpr size_t kMenuStride = 44, kMenuIndex = 4, kMenuName = 8;
constexpr size_t kFmtIndex = 0, kFmtFlags = 8, kFmtDescription = 12, kFmtPixelformat = 44;

// Not zero, so a field that gets cleared by mistake shows up as well as one that gets overwritten.
constexpr unsigned char kHostPattern = 0xA5;

// The accessors copy bytes instead of casting, so they need neither alignment nor a typed object
// at the address.
uint32_t u32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
int32_t s32(const unsigned char *p) { return int32_t(u32(p)); }
// Copies as many bytes as the host's pointer has, which is the full width of `v` on the ABI the
// test is built for.
const unsigned char *ptr(const unsigned char *p) {
    const unsigned char *v = nullptr;
    memcpy(&v, p, kAt.pointer);
    return v;
}
void put_u32(unsigned char *p, uint32_t v) { memcpy(p, &v, sizeof v); }
void put_ptr(unsigned char *p, const void *v) { memcpy(p, &v, kAt.pointer); }
// The width bounds the read: a name that fills its whole field has no terminator.
std::string text(const unsigned char *p, size_t width) {
    return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), width));
}

// What a host's client sees of the lists, read at the offsets above.
struct MenuView {
    uint32_t index;
    std::string name;
    bool operator==(const MenuView &) const = default;
};
struct ControlView {
    uint32_t id, type;
    std::string name;
    int32_t minimum, maximum, step, default_value, value;
    uint32_t ctrl_class;
    int32_t group;
    std::vector<MenuView> menu;  // empty when the pointer is null
    bool operator==(const ControlView &) const = default;
};
struct FormatView {
    uint32_t index, flags, pixelformat;
    std::string description;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    unsigned current_resolution;
    bool operator==(const FormatView &) const = default;
};
// Holds copies only, with no pointer into the slot, so a view taken earlier stays as it was while
// the plugin goes on writing. The defaulted comparisons let a test check everything published in
// one step.
struct SlotView {
    std::vector<ControlView> controls;
    std::vector<FormatView> formats;
    int32_t current_format;
    int32_t jpeg_quality;
    bool operator==(const SlotView &) const = default;
};

// googletest finds these overloads by argument type and uses them in failure messages. Only the
// number of menu items is printed, so two controls that differ just in a menu name print alike.
void PrintTo(const ControlView &c, std::ostream *os) {
    *os << "{id 0x" << std::hex << c.id << std::dec << " '" << c.name << "' type " << c.type << " [" << c.minimum
        << ".." << c.maximum << "/" << c.step << "] default " << c.default_value << " value " << c.value
        << " class 0x" << std::hex << c.ctrl_class << std::dec << " group " << c.group << " menu " << c.menu.size()
        << "}";
}
void PrintTo(const FormatView &f, std::ostream *os) {
    *os << "{#" << f.index << " '" << f.description << "' 0x" << std::hex << f.pixelformat << std::dec << " sizes";
    for (auto &[w, h] : f.sizes) *os << " " << w << "x" << h;
    *os << " current " << f.current_resolution << "}";
}

constexpr uint32_t kMjpeg = V4L2_PIX_FMT_MJPEG, kYuv420 = V4L2_PIX_FMT_YUV420, kYuyv = V4L2_PIX_FMT_YUYV;
// Differs from the simulator's own default of 75 and from the listed control default of 50, so a
// published 70 can only have been read from this camera.
constexpr int kDeviceQuality = 70;

simcam::camera_config camera(const std::string &path) {
    simcam::camera_config c;
    c.path = path;
    c.formats = {
        {kMjpeg, "Motion-JPEG", V4L2_FMT_FLAG_COMPRESSED, {{160, 120}, {320, 240}, {640, 480}}},
        {kYuv420, "Planar YUV 4:2:0", 0, {{160, 120}, {320, 240}}},
        {kYuyv, "YUYV 4:2:2", 0, {{640, 480}}},
    };
    // The four numbers are minimum, maximum, step and default. Each control's current value is
    // then set apart from its default (140 against 128, 2 against 1, 333 against 250), so a plugin
    // that mixes up the two fields fails the comparison.
    simcam::control_config brightness{V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 255, 1, 128};
    brightness.value = 140;
    simcam::control_config power{
        V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 2, 1, 1};
    power.value = 2;
    power.menu = {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}};
    simcam::control_config exposure{
        V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Exposure (Absolute)", 3, 2047, 1, 250};
    exposure.value = 333;
    c.controls = {brightness, power, exposure};
    // Zero makes the camera support G_JPEGCOMP and S_JPEGCOMP, which the quality command below
    // depends on.
    c.jpegcomp_errno = 0;
    c.jpeg_quality = kDeviceQuality;
    return c;
}

// The lists the plugin must publish for camera() asked for MJPEG at 640x480.
SlotView expected_after_startup() {
    SlotView v;
    // The camera's three controls come in the order it offers them, followed by an entry that the
    // camera does not list: the JPEG quality, with id 1, class 0 and its own group.
    v.controls = {
        {V4L2_CID_BRIGHTNESS,
         V4L2_CTRL_TYPE_INTEGER,
         "Brightness",
         0,
         255,
         1,
         128,
         140,
         V4L2_CTRL_CLASS_USER,
         GROUP_V4L2_CONTROL,
         {}},
        {V4L2_CID_POWER_LINE_FREQUENCY,
         V4L2_CTRL_TYPE_MENU,
         "Power Line Frequency",
         0,
         2,
         1,
         1,
         2,
         V4L2_CTRL_CLASS_USER,
         GROUP_V4L2_CONTROL,
         {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}},
        {V4L2_CID_EXPOSURE_ABSOLUTE,
         V4L2_CTRL_TYPE_INTEGER,
         "Exposure (Absolute)",
         3,
         2047,
         1,
         250,
         333,
         V4L2_CTRL_CLASS_CAMERA,
         GROUP_V4L2_CONTROL,
         {}},
        {1, V4L2_CTRL_TYPE_INTEGER, "JPEG quality", 0, 100, 1, 50, kDeviceQuality, 0, GROUP_JPEG_QUALITY, {}},
    };
    // The format in use names its last listed size, here also the one asked for.
    v.formats = {
        {0, V4L2_FMT_FLAG_COMPRESSED, kMjpeg, "Motion-JPEG", {{160, 120}, {320, 240}, {640, 480}}, 2},
        {1, 0, kYuv420, "Planar YUV 4:2:0", {{160, 120}, {320, 240}}, RESOLUTION_NONE},
        {2, 0, kYuyv, "YUYV 4:2:2", {{640, 480}}, RESOLUTION_NONE},
    };
    // An index into the format list, where MJPEG comes first.
    v.current_format = 0;
    // The quality is published twice, here and as the value of the last control entry. The two
    // agree at startup; a later quality command is expected to change only this one.
    v.jpeg_quality = kDeviceQuality;
    return v;
}

struct Frame {
    std::vector<uint8_t> jpeg;
    uint32_t sec, usec;
    // Widened before multiplying, since a 32-bit number of seconds times 1000000000 does not fit
    // in 32 bits.
    int64_t ns() const { return int64_t(sec) * 1000000000 + int64_t(usec) * 1000; }
};

// The simulated buffers are flagged as stamped with the monotonic clock, so frame times can be
// compared directly with this one.
int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One host process's record and one slot in it, as raw bytes.
class HostRecords : public testing::TestWithParam<int> {
  protected:
    // A camera per test and slot: a slot's device stays open after its test.
    static void SetUpTestSuite() {
        // Runs once for the whole suite, since configure() replaces every device and would pull
        // the cameras from under slots that earlier tests left open.
        simcam::configure(
            {camera(device_for(0, 0)), camera(device_for(0, 1)), camera(device_for(1, 0)), camera(device_for(1, 1))});
    }
    // Slots are 0 and 1, so the numbers never collide: test 0 uses video0 and video1, test 1 uses
    // video2 and video3.
    static std::string device_for(int test, int id) { return "/dev/video" + std::to_string(2 * test + id); }

    void SetUp() override {
        id_ = GetParam();
        // Freed only once the capture thread has cleaned up (TearDown).
        host_ = static_cast<unsigned char *>(aligned_alloc(64, (kHostSize + 63) / 64 * 64));
        // The pattern goes everywhere first, and only the fields a host prepares are then
        // overwritten. Any other byte that changes was written by the plugin, which is what
        // expect_host_bytes_kept() looks for.
        memset(host_, kHostPattern, kHostSize);
        memset(params_.data(), kHostPattern, params_.size());
        // Written at the start of the record, not of the tested slot: there is one such word for
        // all windows.
        put_u32(host_, 0);  // stop_requested
        // Both objects are built in place inside the raw bytes, since the pattern is not a valid
        // mutex or condition. This has to come after the memset, which would destroy them.
        ASSERT_EQ(pthread_mutex_init(reinterpret_cast<pthread_mutex_t *>(slot() + kAt.frame_lock), nullptr), 0);
        ASSERT_EQ(pthread_cond_init(reinterpret_cast<pthread_cond_t *>(slot() + kAt.frame_ready), nullptr), 0);
        put_u32(slot() + kAt.current_format, 0);  // an index valid in any non-empty list
        // No frame yet; the list pointers keep the pattern, as stale values the plugin replaces.
        put_ptr(slot() + kAt.frame, nullptr);
        // A size of zero together with the null pointer tells next_frame() that nothing has been
        // published.
        put_u32(slot() + kAt.frame_size, 0);
        put_u32(slot() + kAt.frame_time, 0);
        put_u32(slot() + kAt.frame_time + 4, 0);
    }

    void TearDown() override {
        // Without a call to run() there is no capture thread to wait for, so the record can go at
        // once.
        if (!running_) {
            free(host_);
            return;
        }
        testhost::plugin().stop(id_);
        // Stopping is not taken as finished when the call returns: the loop polls every 2 ms, for
        // at most 20 s, until the frame pointer is null again, which marks the end of the thread's
        // cleanup.
        const int64_t until = monotonic_ns() + 20 * 1000000000LL;
        while (monotonic_ns() < until) {
            // The pointer is shared with the capture thread, so it is read under the same lock
            // that guards the frame fields.
            lock();
            const bool cleaned = ptr(slot() + kAt.frame) == nullptr;
            unlock();
            if (cleaned) {
                free(host_);
                return;
            }
            timespec pause{0, 2000000};
            nanosleep(&pause, nullptr);
        }
        // The host record stays allocated: the thread may still write into it.
        ADD_FAILURE() << "the capture thread did not clean up after input_stop";
    }

    unsigned char *slot() { return host_ + kAt.window * size_t(id_); }
    pthread_mutex_t *frame_lock() { return reinterpret_cast<pthread_mutex_t *>(slot() + kAt.frame_lock); }
    pthread_cond_t *frame_ready() { return reinterpret_cast<pthread_cond_t *>(slot() + kAt.frame_ready); }
    void lock() { pthread_mutex_lock(frame_lock()); }
    void unlock() { pthread_mutex_unlock(frame_lock()); }

    int init(std::vector<std::string> words) {
        // Kept in a member so that the strings outlive the call, because the argument array holds
        // bare pointers into them.
        words_ = std::move(words);
        // Has to come before the pointers are taken, since inserting at the front moves the other
        // strings. The seven words of plugin_args() become eight, and argc is 8.
        words_.insert(words_.begin(), "host");
        for (size_t i = 0; i < words_.size(); ++i)
            put_ptr(params_.data() + kAt.argv + i * kAt.pointer, words_[i].data());
        put_u32(params_.data() + kAt.argc, uint32_t(words_.size()));
        put_ptr(params_.data() + kAt.host, host_);
        return testhost::plugin().init(reinterpret_cast<input_params *>(params_.data()), id_);
    }

    int run() {
        const int result = testhost::plugin().run(id_);
        // Set whatever the result, so that TearDown() goes through stop and the wait even after a
        // run that reported failure.
        running_ = true;
        return result;
    }

    // Follows the published pointers, so it may be called only after a successful init(): until
    // then they hold the fill pattern. It reads the lists and the settings, not the frame fields.
    SlotView view() {
        const unsigned char *s = slot();
        SlotView v;
        const unsigned char *controls = ptr(s + kAt.controls);
        for (int32_t i = 0; i < s32(s + kAt.control_count); ++i) {
            const unsigned char *e = controls + size_t(i) * kAt.control_stride;
            ControlView c{u32(e + kQueryId),
                          u32(e + kQueryType),
                          text(e + kQueryName, 32),
                          s32(e + kQueryMinimum),
                          s32(e + kQueryMaximum),
                          s32(e + kQueryStep),
                          s32(e + kQueryDefault),
                          s32(e + kAt.control_value),
                          u32(e + kAt.control_class),
                          s32(e + kAt.control_group),
                          {}};
            // A null pointer means the control has no menu, and the view's menu stays empty.
            if (const unsigned char *menu = ptr(e + kAt.control_menu)) {
                // The array is indexed by menu index from 0 and includes the maximum: a maximum of
                // 2 means three items, at bytes 0, 44 and 88.
                for (int32_t m = 0; m <= c.maximum; ++m) {
                    const unsigned char *item = menu + size_t(m) * kMenuStride;
                    c.menu.push_back({u32(item + kMenuIndex), text(item + kMenuName, 32)});
                }
            }
            v.controls.push_back(c);
        }
        const unsigned char *formats = ptr(s + kAt.formats);
        for (int32_t i = 0; i < s32(s + kAt.format_count); ++i) {
            const unsigned char *e = formats + size_t(i) * kAt.format_stride;
            // The last field, the current resolution, is read as a single byte, unlike the 32-bit
            // fields before it.
            FormatView f{u32(e + kFmtIndex),
                         u32(e + kFmtFlags),
                         u32(e + kFmtPixelformat),
                         text(e + kFmtDescription, 32),
                         {},
                         e[kAt.format_current_resolution]};
            const unsigned char *sizes = ptr(e + kAt.format_resolutions);
            // Each size is a pair of 32-bit words, width then height. For MJPEG, entry 1 has 320
            // at byte 8 and 240 at byte 12.
            for (int32_t r = 0; r < s32(e + kAt.format_resolution_count); ++r)
                f.sizes.emplace_back(u32(sizes + size_t(r) * 8), u32(sizes + size_t(r) * 8 + 4));
            v.formats.push_back(f);
        }
        v.current_format = s32(s + kAt.current_format);
        v.jpeg_quality = s32(s + kAt.jpeg_params);
        return v;
    }

    // Every byte the host keeps for itself still holds its pattern, in every window and in input_params.
    void expect_host_bytes_kept() {
        // Checks the half-open range from `from` up to `to` and names the first changed byte by
        // its offset in the window or record.
        auto kept = [](const unsigned char *p, size_t from, size_t to) {
            for (size_t i = from; i < to; ++i)
                if (p[i] != kHostPattern) return testing::AssertionFailure() << "byte " << i << " changed";
            return testing::AssertionSuccess();
        };
        for (int w = 0; w < INPUT_SLOT_COUNT; ++w) {
            const unsigned char *win = host_ + kAt.window * size_t(w);
            SCOPED_TRACE("window " + std::to_string(w));
            if (w != id_) {
                // A window of another slot must be untouched from end to end. In window 0 the
                // first four bytes are stop_requested, which SetUp() zeroed, so they are left out
                // here and checked on their own below.
                EXPECT_TRUE(kept(win, w == 0 ? 4 : 0, kAt.window));
                continue;
            }
            // In the tested window the host's own bytes lie in three places: before the control
            // list pointer, between the lock and the condition, and after the current format. The
            // fields in between belong to the plugin or change with use, as the lock does.
            EXPECT_TRUE(kept(win, w == 0 ? 4 : 0, kAt.controls));
            EXPECT_TRUE(kept(win, kAt.reserved_mid, kAt.reserved_mid + 4));
            EXPECT_TRUE(kept(win, kAt.reserved_tail, kAt.window));
        }
        EXPECT_EQ(u32(host_), 0u) << "stop_requested";
        SCOPED_TRACE("input_params");
        EXPECT_TRUE(kept(params_.data(), 0, kAt.argc));
        // Argument entries past the last word passed must still hold the pattern: with eight words
        // the check starts at entry 8. The entries in use are left out because the plugin replaces
        // the first one.
        EXPECT_TRUE(kept(params_.data(), kAt.argv + words_.size() * kAt.pointer, kAt.host));
    }

    // The next frame published after `after` (by its time stamp), copied out under frame_lock.
    std::optional<Frame> next_frame(const Frame *after) {
        timespec deadline{};
        // The condition was created with default attributes, so its timed wait measures against
        // the realtime clock, and monotonic_ns() would not do here. The deadline is absolute, so
        // repeated wake-ups do not extend the 30 seconds.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 30;
        lock();
        std::optional<Frame> got;
        for (;;) {
            const unsigned char *s = slot();
            const uint32_t size = u32(s + kAt.frame_size);
            const unsigned char *frame = ptr(s + kAt.frame);
            Frame f{{}, u32(s + kAt.frame_time), u32(s + kAt.frame_time + 4)};
            // Tested before the first wait, so a frame that is already there is returned at once
            // and a signal sent earlier is not missed. The slot holds only the latest frame, so
            // frames published between two calls are skipped.
            if (size > 0 && frame && (!after || f.sec != after->sec || f.usec != after->usec)) {
                // Copied before the lock is released, since the plugin may then put the next frame
                // in the same place.
                f.jpeg.assign(frame, frame + size);
                got = std::move(f);
                break;
            }
            // Releases the lock while waiting, which is what lets the capture thread publish. Any
            // result but a timeout leads back to the test above; a timeout returns an empty
            // optional.
            if (pthread_cond_timedwait(frame_ready(), frame_lock(), &deadline) == ETIMEDOUT) break;
        }
        unlock();
        return got;
    }

    int id_ = 0;
    unsigned char *host_ = nullptr;
    std::array<unsigned char, kAt.params_size> params_{};
    std::vector<std::string> words_;
    bool running_ = false;
};

std::vector<std::string> plugin_args(const std::string &device) {
    // The size asked for is the last one listed for MJPEG, so the expected current resolution is
    // index 2.
    return {"-d", device, "-r", "640x480", "-f", "30", "-n"};
}

TEST_P(HostRecords, StartupPublishesListsAtTheHostOffsets) {
    ASSERT_EQ(init(plugin_args(device_for(0, id_))), 0);

    // init() passed "host" as the first word; the plugin puts its title there, and the write must
    // land in the raw argument array.
    EXPECT_STREQ(reinterpret_cast<const char *>(ptr(params_.data() + kAt.argv)), "UVC webcam grabber");
    const SlotView got = view();
    const SlotView want = expected_after_startup();
    // Compared part by part, so that a failure shows which list or setting differs.
    EXPECT_EQ(got.controls, want.controls);
    EXPECT_EQ(got.formats, want.formats);
    EXPECT_EQ(got.current_format, want.current_format);
    EXPECT_EQ(got.jpeg_quality, want.jpeg_quality);
    expect_host_bytes_kept();
}

TEST_P(HostRecords, FramesAndCommandsReachTheHostOffsets) {
    const std::string device = device_for(1, id_);
    ASSERT_EQ(init(plugin_args(device)), 0);
    const SlotView before = view();
    // The commands below build their expected state on this view, so it has to be right before
    // anything else is tested.
    ASSERT_EQ(before, expected_after_startup());

    // Taken before the thread starts, which makes it a lower bound for the time of the first
    // frame.
    const int64_t started = monotonic_ns();
    ASSERT_EQ(run(), 0);
    {
        // The buffer must be in place as soon as run() returns, before any frame has arrived.
        lock();
        const unsigned char *frame = ptr(slot() + kAt.frame);
        unlock();
        ASSERT_NE(frame, nullptr) << "input_run leaves the frame buffer in the slot";
    }

    // Frames: complete JPEG images at the negotiated size, with the driver's capture time in two words.
    std::optional<Frame> last;
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        std::optional<Frame> f = next_frame(last ? &*last : nullptr);
        ASSERT_TRUE(f) << "no frame within the timeout";
        // Taken after the frame was received, so the frame's time cannot be later.
        const int64_t read_at = monotonic_ns();
        EXPECT_EQ(testhost::soi_to_eoi_length(f->jpeg), f->jpeg.size());
        auto size = testhost::decode_jpeg(f->jpeg);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 640);
        EXPECT_EQ(size->height, 480);
        // The second word holds only the fraction of a second; whole seconds left in it would fail
        // here.
        EXPECT_LT(f->usec, 1000000u);
        // Frame times are cut to whole microseconds and can lie up to 999 ns before the true
        // moment, hence the 1000 ns of slack.
        EXPECT_GE(f->ns(), started - 1000) << f->sec << " s " << f->usec << " us";
        EXPECT_LE(f->ns(), read_at);
        if (last) {
            EXPECT_GT(f->ns(), last->ns());
        }
        last = std::move(f);
    }
    EXPECT_EQ(view(), before) << "publishing frames changed the lists";

    // Commands as the host passes them on, and what each must change in the slot (nothing else may change).
    struct Command {
        const char *what;
        uint32_t control, group;
        int32_t value;
        int result;
        // Edits the expected view in place and stays empty for a command that must be refused. The
        // lambdas capture nothing, so they convert to plain function pointers.
        void (*apply)(SlotView &);
        uint32_t frame_width;  // 0: frames are not checked
    };
    // The order matters because the effects add up in one expected view. The quality of 101 comes
    // after 55, which must stay, and size index 3, one past the last of three, comes while index 0
    // is selected. The two accepted sizes both differ from the 640 wide stream at the start, so
    // each one has to bring a visible change of width.
    const Command commands[] = {
        {"user control", V4L2_CID_BRIGHTNESS, GROUP_V4L2_CONTROL, 200, 0,
         [](SlotView &v) { v.controls[0].value = 200; }, 0},
        {"menu control", V4L2_CID_POWER_LINE_FREQUENCY, GROUP_V4L2_CONTROL, 0, 0,
         [](SlotView &v) { v.controls[1].value = 0; }, 0},
        {"camera-class control", V4L2_CID_EXPOSURE_ABSOLUTE, GROUP_V4L2_CONTROL, 500, 0,
         [](SlotView &v) { v.controls[2].value = 500; }, 0},
        {"device JPEG quality", 0, GROUP_JPEG_QUALITY, 55, 0, [](SlotView &v) { v.jpeg_quality = 55; }, 0},
        {"quality above 100", 0, GROUP_JPEG_QUALITY, 101, -1, [](SlotView &) {}, 0},
        {"unknown group", V4L2_CID_BRIGHTNESS, 4, 1, -1, [](SlotView &) {}, 0},
        {"listed size 0", 0, GROUP_RESOLUTION, 0, 0, [](SlotView &v) { v.formats[0].current_resolution = 0; }, 160},
        {"size beyond the list", 0, GROUP_RESOLUTION, 3, -1, [](SlotView &) {}, 0},
        {"listed size 1", 0, GROUP_RESOLUTION, 1, 0, [](SlotView &v) { v.formats[0].current_resolution = 1; }, 320},
    };
    SlotView want = before;
    for (const Command &c : commands) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(testhost::plugin().cmd(id_, c.control, c.group, c.value), c.result);
        c.apply(want);
        // Compared right after the command returns, so the slot must already be up to date, and
        // the whole view is checked to catch a command that changes a neighbouring field.
        EXPECT_EQ(view(), want);
        if (c.frame_width == 0) continue;
        // The frame fields keep coming at the new size.
        bool seen = false;
        // Frames of the old size may still arrive after the switch, so up to 30 are read, about a
        // second at the requested rate, before the new width counts as missing.
        for (int n = 0; n < 30 && !seen; ++n) {
            // `last` is set at this point: the loop above ends the test when any of its three
            // frames is missing.
            std::optional<Frame> f = next_frame(&*last);
            ASSERT_TRUE(f) << "no frame after the switch";
            auto size = testhost::decode_jpeg(f->jpeg);
            seen = size && size->width == int(c.frame_width);
            last = std::move(f);
        }
        EXPECT_TRUE(seen) << "no frame " << c.frame_width << " wide";
    }
    // The slot alone could agree while the camera was never told, so the values are read from the
    // device too. A brightness of 200 also shows that the command with the unknown group, which
    // carried the value 1 for the same control, did not reach it.
    EXPECT_EQ(simcam::control_value(device, V4L2_CID_BRIGHTNESS), 200);
    EXPECT_EQ(simcam::control_value(device, V4L2_CID_POWER_LINE_FREQUENCY), 0);
    EXPECT_EQ(simcam::control_value(device, V4L2_CID_EXPOSURE_ABSOLUTE), 500);
    EXPECT_EQ(simcam::jpeg_quality(device), 55);
    // Repeated here because the capture thread and the commands have now written to the slot as
    // well, not just the startup.
    expect_host_bytes_kept();
}

// Slot 0 shares its window with the stop_requested word, while slot 1 shows that the plugin adds
// the window size; each run also checks that the other slot's window stays untouched.
INSTANTIATE_TEST_SUITE_P(Slots, HostRecords, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &slot) { return "Slot" + std::to_string(slot.param); });

}  // namespace
