// Streaming: the buffer queue's rules, frames in shared memory, wake-ups.
#include "cam.h"
#include "jpeg_decode.h"
#include "test_cases.h"

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace simcam_test;

namespace {

// Waits (generously) until `n` DQBUF calls are blocked in the driver.
bool wait_blocked(int n) {
    // Up to 10000 sleeps of 1 ms, so at least ten seconds before giving up. The count must equal
    // `n` exactly; more blocked calls do not satisfy it.
    for (int i = 0; i < 10000; ++i) {
        if (simcam::blocked_dqbufs() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Maps one buffer for the lifetime of the object. If QUERYBUF or the mapping fails, p stays
// MAP_FAILED and the destructor does nothing. Each object owns its mapping, so it is not to be
// copied.
struct Mapped {
    void *p = MAP_FAILED;
    size_t len = 0;
    Mapped(const Cam &cam, uint32_t index) {
        v4l2_buffer b{};
        b.index = index;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (cam(VIDIOC_QUERYBUF, &b) == 0) {
            len = b.length;
            // The offset from QUERYBUF is what tells the driver which buffer to map.
            p = v4l2_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, cam.fd, b.m.offset);
        }
    }
    ~Mapped() {
        if (p != MAP_FAILED) v4l2_munmap(p, len);
    }
    // Valid only while p is not MAP_FAILED, so check p first.
    const uint8_t *bytes() const { return static_cast<const uint8_t *>(p); }
};

// Marker codes ahead of the first start of scan, by walking the segments.
std::vector<uint8_t> markers_before_scan(const uint8_t *p, size_t n) {
    std::vector<uint8_t> out;
    // Starts behind the two bytes of SOI. The big-endian length counts its own two bytes but not
    // the marker, so a segment with length 0x0043 (67) moves i on by 69. The bound keeps all four
    // bytes read here inside the data.
    for (size_t i = 2; i + 4 <= n && p[i] == 0xFF; i += 2 + (size_t(p[i + 2]) << 8 | p[i + 3])) {
        out.push_back(p[i + 1]);
        // The scan marker is stored before the walk stops, so a last element of 0xDA means that
        // the walk got as far as the scan.
        if (p[i + 1] == 0xDA) break;
    }
    return out;
}

using Stream = SimcamTest;

TEST_F(Stream, FramesCarrySequenceMonotonicTimestampAndPayload) {
    Cam cam;
    cam.start(V4L2_PIX_FMT_YUYV, 320, 240);
    uint32_t last_seq = 0;
    timeval last_ts{};
    for (int i = 0; i < 6; ++i) {
        v4l2_buffer b;
        ASSERT_EQ(cam.dqbuf(&b), 0);
        EXPECT_EQ(b.bytesused, 320u * 240 * 2);
        EXPECT_EQ(b.length, 320u * 240 * 2);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        // A dequeued buffer belongs to the application, so it is neither waiting in the queue nor
        // done.
        EXPECT_FALSE(b.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE));
        EXPECT_EQ(b.field, V4L2_FIELD_NONE);
        // The first frame has no predecessor. Later ones need only a higher sequence, not the next
        // one, so a paced stream may skip numbers.
        if (i > 0) {
            EXPECT_GT(b.sequence, last_seq);
            EXPECT_TRUE(timercmp(&b.timestamp, &last_ts, >));
        }
        // Compares whole seconds with the monotonic clock. A wall-clock timestamp would be far
        // ahead and fail.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        EXPECT_LE(b.timestamp.tv_sec, now.tv_sec);
        last_seq = b.sequence;
        last_ts = b.timestamp;
        ASSERT_EQ(cam.qbuf(b.index), 0);
    }
    EXPECT_EQ(simcam::frames_dequeued("/dev/video0"), 6u);
}

// The steps build on each other: each refusal is checked in the one state that causes it, so their
// order matters.
TEST_F(Stream, QueueFollowsBufferCoreRules) {
    Cam cam;
    v4l2_buffer b;
    ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_MJPEG, 640, 480), 0);
    EXPECT_EQ(cam.stream(true), EINVAL) << "STREAMON without buffers";
    uint32_t granted = 0;
    ASSERT_EQ(cam.reqbufs(4, &granted), 0);
    ASSERT_EQ(granted, 4u);
    EXPECT_EQ(cam.set_format(V4L2_PIX_FMT_MJPEG, 320, 240), EBUSY) << "S_FMT with buffers";
    EXPECT_EQ(cam.dqbuf(&b), EINVAL) << "DQBUF before STREAMON";
    EXPECT_EQ(cam.qbuf(4), EINVAL) << "index out of range";
    ASSERT_EQ(cam.qbuf(0), 0);
    EXPECT_EQ(cam.qbuf(0), EINVAL) << "QBUF of a queued buffer";
    {
        // A second handle on the same device cannot take over the queue, and its end at the close
        // of this scope leaves the first handle's buffers in place.
        Cam other;
        EXPECT_EQ(other.reqbufs(2), EBUSY) << "queue owned by the first handle";
    }
    ASSERT_EQ(cam.qbuf(1), 0);
    ASSERT_EQ(cam.stream(true), 0);
    EXPECT_EQ(cam.stream(true), 0) << "STREAMON twice";
    EXPECT_EQ(cam.reqbufs(2), EBUSY) << "REQBUFS while streaming";
    ASSERT_EQ(cam.dqbuf(&b), 0);
    // Buffers come back in the order they were queued. Only 0 and 1 went in, so after 0 is taken
    // exactly one remains.
    EXPECT_EQ(b.index, 0u);
    EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 1u);

    ASSERT_EQ(cam.stream(false), 0);
    EXPECT_EQ(simcam::buffers_queued("/dev/video0"), 0u);
    // At this point buffer 0 had been dequeued, 1 was still queued, and 2 and 3 were never used.
    // After STREAMOFF all four must be in the same idle state and accept QBUF.
    for (uint32_t i = 0; i < 4; ++i) {
        v4l2_buffer q{};
        q.index = i;
        q.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(cam(VIDIOC_QUERYBUF, &q), 0);
        EXPECT_FALSE(q.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE)) << i;
        EXPECT_EQ(cam.qbuf(i), 0) << "STREAMOFF hands every buffer back";
    }
    // All four buffers are queued again, yet DQBUF fails at once instead of waiting, because the
    // stream is off.
    EXPECT_EQ(cam.dqbuf(&b), EINVAL) << "DQBUF after STREAMOFF";
    EXPECT_EQ(cam.reqbufs(0), 0);
}

TEST_F(Stream, NonBlockingDqbufWithNothingReady) {
    // Stalled before the stream starts, so no frame can be ready. O_NONBLOCK then turns what would
    // be an endless wait into EAGAIN.
    simcam::stall(true);
    Cam cam("/dev/video0", O_RDWR | O_NONBLOCK);
    cam.start(V4L2_PIX_FMT_MJPEG, 320, 240);
    v4l2_buffer b;
    EXPECT_EQ(cam.dqbuf(&b), EAGAIN);
}

// The first two counts configure the driver, the last two are the REQBUFS request and its expected
// answer. Asking for 4 gives 2 when the driver grants 2, and 8 when its minimum is 8.
struct GrantCase {
    const char *name;
    uint32_t granted_buffers, minimum_buffers;  // the driver's
    uint32_t asked, granted;
};

class BufferGrant : public SimcamTest, public testing::WithParamInterface<GrantCase> {};

// REQBUFS answers the count the driver grants, and only that many buffers exist.
TEST_P(BufferGrant, AnswersTheCountThatExists) {
    auto cfg = simcam::webcam();
    cfg.granted_buffers = GetParam().granted_buffers;
    cfg.minimum_buffers = GetParam().minimum_buffers;
    simcam::configure({cfg});
    Cam cam;
    uint32_t granted = 0;
    ASSERT_EQ(cam.reqbufs(GetParam().asked, &granted), 0);
    EXPECT_EQ(granted, GetParam().granted);
    v4l2_buffer q{};
    q.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The last granted index answers and the next is refused. With 2 granted, index 1 exists and
    // index 2 does not.
    q.index = granted - 1;
    EXPECT_EQ(cam(VIDIOC_QUERYBUF, &q), 0);
    q.index = granted;
    EXPECT_EQ(cam(VIDIOC_QUERYBUF, &q), EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferGrant,
                         testing::Values(GrantCase{"FewerThanAsked", 2, 0, 4, 2},
                                         // A driver with a minimum grants more than asked for.
                                         GrantCase{"ItsMinimumWhenAskedForFewer", 8, 8, 4, 8}),
                         testsupport::CaseName());

// Faults of the payload: flags added to dequeued buffers, bytes in place of the picture.
TEST_F(Stream, DequeuedBuffersCarryTheFlagsAndPayloadSet) {
    auto cfg = simcam::webcam();
    cfg.free_running = true;
    simcam::configure({cfg});
    Cam cam;
    cam.start(V4L2_PIX_FMT_MJPEG, 320, 240);
    // The three overrides are set while the stream already runs, and the first buffer dequeued
    // afterwards must show them.
    simcam::set_buffer_flags(V4L2_BUF_FLAG_ERROR);
    simcam::set_payload(std::vector<uint8_t>{1, 2, 3, 4, 5});
    // Longer than the five payload bytes on purpose: the three bytes beyond them must read as
    // zero.
    simcam::set_bytesused(8);
    v4l2_buffer b{};
    ASSERT_EQ(cam.dqbuf(&b), 0);
    EXPECT_NE(b.flags & V4L2_BUF_FLAG_ERROR, 0u);
    EXPECT_EQ(b.bytesused, 8u);
    Mapped m(cam, b.index);
    ASSERT_NE(m.p, MAP_FAILED);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(m.p), static_cast<uint8_t *>(m.p) + 8),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
    // Zero flags and empty optionals withdraw the overrides, so the next dequeued buffer is
    // without the error flag.
    simcam::set_buffer_flags(0);
    simcam::set_payload(std::nullopt);
    simcam::set_bytesused(std::nullopt);
    ASSERT_EQ(cam.qbuf(b.index), 0);
    ASSERT_EQ(cam.dqbuf(&b), 0);
    EXPECT_EQ(b.flags & V4L2_BUF_FLAG_ERROR, 0u);
}

// A responder answers in the model's place; requests it leaves alone reach the model.
TEST_F(Stream, ResponderAnswersInTheModelsPlace) {
    Cam cam;
    // An empty optional passes the request on to the model. Any other value is the request's
    // result: 0 for success, else the errno the caller sees.
    simcam::set_responder([](unsigned long code, void *arg) -> std::optional<int> {
        if (code != VIDIOC_ENUM_FMT) return std::nullopt;
        static_cast<v4l2_fmtdesc *>(arg)->pixelformat = v4l2_fourcc('T', 'E', 'S', 'T');
        return static_cast<v4l2_fmtdesc *>(arg)->index == 0 ? 0 : EIO;
    });
    v4l2_fmtdesc d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(cam(VIDIOC_ENUM_FMT, &d), 0);
    EXPECT_EQ(d.pixelformat, v4l2_fourcc('T', 'E', 'S', 'T'));
    d.index = 1;
    EXPECT_EQ(cam(VIDIOC_ENUM_FMT, &d), EIO);
    // Requests answered by the responder are counted like the others, including the one that
    // failed.
    EXPECT_EQ(simcam::count(VIDIOC_ENUM_FMT), 2u);
    EXPECT_EQ(cam.set_format(V4L2_PIX_FMT_MJPEG, 320, 240), 0);
    simcam::set_responder(nullptr);
    // Back to 0 from the failed request above: index 0 is where the model itself lists MJPEG.
    d.index = 0;
    EXPECT_EQ(cam(VIDIOC_ENUM_FMT, &d), 0);
    EXPECT_EQ(d.pixelformat, V4L2_PIX_FMT_MJPEG);
}

TEST_F(Stream, MappingsShareTheFrameBytes) {
    Cam cam;
    ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_YUV420, 160, 120), 0);
    ASSERT_EQ(cam.reqbufs(2), 0);
    v4l2_buffer q{};
    q.index = 1;
    q.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(cam(VIDIOC_QUERYBUF, &q), 0);
    EXPECT_EQ(q.length, 160u * 120 * 3 / 2);
    // mmap() takes only page-aligned offsets, so each buffer has to begin on a page of its own.
    EXPECT_EQ(q.m.offset % 4096, 0u);

    errno = 0;
    // One page past the start of the buffer is not the offset of any buffer.
    EXPECT_EQ(v4l2_mmap(nullptr, q.length, PROT_READ, MAP_SHARED, cam.fd, q.m.offset + 4096), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    // 160x120 YU12 is 28800 bytes, which fills 8 pages (32768). Another 8192 bytes make 36992,
    // more than those pages hold.
    EXPECT_EQ(v4l2_mmap(nullptr, q.length + 8192, PROT_READ, MAP_SHARED, cam.fd, q.m.offset), MAP_FAILED);

    Mapped m0(cam, 0), m1(cam, 1);
    ASSERT_NE(m0.p, MAP_FAILED);
    ASSERT_NE(m1.p, MAP_FAILED);
    // The plugin maps with the system's mmap on the handle: the same memory.
    void *sys = mmap(nullptr, q.length, PROT_READ, MAP_SHARED, cam.fd, q.m.offset);
    ASSERT_NE(sys, MAP_FAILED);
    // m0, m1 and the system mapping. The refused attempts above are not counted.
    EXPECT_EQ(simcam::mapped_buffers(), 3);

    // Only buffer 1 is queued, so the frame must land there and show through both of its mappings.
    ASSERT_EQ(cam.qbuf(1), 0);
    ASSERT_EQ(cam.stream(true), 0);
    v4l2_buffer b;
    ASSERT_EQ(cam.dqbuf(&b), 0);
    ASSERT_EQ(b.index, 1u);
    // Top-left: the white bar; chroma neutral there.
    EXPECT_EQ(m1.bytes()[0], 235);
    // The first chroma byte follows the 160 * 120 luma bytes, and 128 is the value without colour.
    EXPECT_EQ(m1.bytes()[160 * 120], 128);
    EXPECT_EQ(memcmp(sys, m1.p, b.bytesused), 0);
    // Unmapping through the system call lowers the model's count too.
    munmap(sys, q.length);
    EXPECT_EQ(simcam::mapped_buffers(), 2);
}

// Decodes the frame in a mapped buffer.
struct Decoded {
    // Zero sizes mean that no frame was decoded, and empty markers that none was dequeued or
    // walked.
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> markers;
};

// Takes one MJPEG frame through a single buffer. Failures are reported with EXPECT because ASSERT
// returns without a value and fits only void functions. The buffer stays allocated at the end, and
// S_FMT is refused while buffers exist, so use a fresh Cam for each call.
Decoded capture_mjpeg(const Cam &cam, uint32_t w, uint32_t h) {
    Decoded d;
    EXPECT_EQ(cam.set_format(V4L2_PIX_FMT_MJPEG, w, h), 0);
    EXPECT_EQ(cam.reqbufs(1), 0);
    Mapped m(cam, 0);
    EXPECT_EQ(cam.qbuf(0), 0);
    EXPECT_EQ(cam.stream(true), 0);
    v4l2_buffer b;
    if (cam.dqbuf(&b) != 0) return d;
    // Only bytesused bytes belong to the picture; the mapped buffer may be longer.
    d.markers = markers_before_scan(m.bytes(), b.bytesused);
    const testjpeg::Decoded decoded = testjpeg::decode(m.bytes(), b.bytesused);
    if (decoded.ok) {
        d.width = uint32_t(decoded.width);
        d.height = uint32_t(decoded.height);
    }
    cam.stream(false);
    return d;
}

struct TablesCase {
    const char *name;
    bool mjpeg_tables;  // configured
    uint32_t width, height;
};

class MjpegFrames : public SimcamTest, public testing::WithParamInterface<TablesCase> {};

// Frames decode at the size asked for, and carry Huffman tables only when configured to.
TEST_P(MjpegFrames, DecodeAndCarryHuffmanTablesOnlyWhenConfigured) {
    auto cfg = simcam::webcam();
    cfg.mjpeg_tables = GetParam().mjpeg_tables;
    simcam::configure({cfg});
    Cam cam;
    Decoded d = capture_mjpeg(cam, GetParam().width, GetParam().height);
    EXPECT_EQ(d.width, GetParam().width);
    EXPECT_EQ(d.height, GetParam().height);
    ASSERT_FALSE(d.markers.empty());
    EXPECT_EQ(d.markers.back(), 0xDA);
    // 0xC4 marks a Huffman table segment: at least one must come before the scan when tables are
    // configured, and none otherwise. The next line wants exactly one baseline frame header, 0xC0.
    EXPECT_EQ(std::count(d.markers.begin(), d.markers.end(), 0xC4) > 0, GetParam().mjpeg_tables);
    EXPECT_EQ(std::count(d.markers.begin(), d.markers.end(), 0xC0), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, MjpegFrames,
                         testing::Values(TablesCase{"WithoutTablesByDefault", false, 640, 480},
                                         TablesCase{"WithTablesWhenConfigured", true, 320, 240}),
                         testsupport::CaseName());

// Brightness, contrast and saturation act on the picture.
TEST_F(Stream, PictureControlsChangeTheFrame) {
    Cam cam;
    ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_YUYV, 160, 120), 0);
    ASSERT_EQ(cam.reqbufs(1), 0);
    Mapped m(cam, 0);
    // The stream starts with nothing queued. Each grab sets its control first and queues the only
    // buffer after that, so no frame made with the old value can come back.
    ASSERT_EQ(cam.stream(true), 0);
    auto grab = [&](uint32_t id, int32_t value) {
        v4l2_control c{id, value};
        EXPECT_EQ(cam(VIDIOC_S_CTRL, &c), 0);
        EXPECT_EQ(cam.qbuf(0), 0);
        v4l2_buffer b;
        EXPECT_EQ(cam.dqbuf(&b), 0);
        // Returns a copy, since the next grab writes into the same buffer.
        return std::vector<uint8_t>(m.bytes(), m.bytes() + b.bytesused);
    };
    auto mean_luma = [](const std::vector<uint8_t> &f) {
        uint64_t sum = 0;
        // YUYV stores Y U Y V, so the even bytes are luma and the odd ones chroma. Half of the
        // bytes therefore count towards the mean.
        for (size_t i = 0; i < f.size(); i += 2) sum += f[i];
        return double(sum) / double(f.size() / 2);
    };
    auto base = grab(V4L2_CID_BRIGHTNESS, 128);
    auto bright = grab(V4L2_CID_BRIGHTNESS, 200);
    EXPECT_GT(mean_luma(bright), mean_luma(base) + 40);
    // Puts brightness back, so that the checks below see only saturation and contrast.
    grab(V4L2_CID_BRIGHTNESS, 128);

    auto grey = grab(V4L2_CID_SATURATION, 0);
    for (size_t i = 1; i < grey.size(); i += 2) ASSERT_EQ(grey[i], 128) << "chroma at " << i;
    // Without contrast every luma value falls to the middle level, 128, whatever the picture
    // showed.
    auto flat = grab(V4L2_CID_CONTRAST, 0);
    for (size_t i = 0; i < flat.size(); i += 2) ASSERT_EQ(flat[i], 128) << "luma at " << i;
}

struct WakeCase {
    const char *name;
    bool close;  // else STREAMOFF
};

class BlockedDqbuf : public SimcamTest, public testing::WithParamInterface<WakeCase> {};

// A DQBUF blocked in a stalled stream is woken by STREAMOFF or by the close from another
// thread, and requests from other threads go through while it waits.
TEST_P(BlockedDqbuf, IsWokenFromAnotherThread) {
    // Stalled before the start, so the DQBUF below finds no frame and has to block.
    simcam::stall(true);
    Cam cam;
    cam.start(V4L2_PIX_FMT_MJPEG, 320, 240);
    // Copies the descriptor, because the close case sets cam.fd to -1 on this thread while the
    // call is still waiting.
    auto grab = std::async(std::launch::async, [fd = cam.fd] {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        return req(fd, VIDIOC_DQBUF, &b);
    });
    // Without this wait STREAMOFF or the close could run first, and DQBUF would fail without ever
    // having been woken.
    ASSERT_TRUE(wait_blocked(1));
    // Would hang if the waiting DQBUF kept other requests out.
    v4l2_control c{V4L2_CID_BRIGHTNESS, 10};
    EXPECT_EQ(cam(VIDIOC_S_CTRL, &c), 0);
    if (GetParam().close) {
        // Leaves -1 in cam.fd, so that cam no longer refers to the closed descriptor.
        EXPECT_EQ(v4l2_close(std::exchange(cam.fd, -1)), 0);
    } else {
        EXPECT_EQ(cam.stream(false), 0);
    }
    // Either way of waking ends the DQBUF with EINVAL. get() also waits for the thread, so the
    // state checked below is final.
    EXPECT_EQ(grab.get(), EINVAL);
    EXPECT_EQ(simcam::open_handles(), GetParam().close ? 0 : 1);
    EXPECT_FALSE(simcam::streaming("/dev/video0"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedDqbuf,
                         testing::Values(WakeCase{"ByStreamoff", false}, WakeCase{"ByClose", true}),
                         testsupport::CaseName());

TEST_F(Stream, StalledStreamResumes) {
    Cam cam;
    cam.start(V4L2_PIX_FMT_MJPEG, 160, 120);
    // Here the stall begins with the stream already running, and lifting it must complete the
    // waiting DQBUF with a frame rather than an error.
    simcam::stall(true);
    auto grab = std::async(std::launch::async, [&] {
        v4l2_buffer b;
        return cam.dqbuf(&b);
    });
    ASSERT_TRUE(wait_blocked(1));
    simcam::stall(false);
    EXPECT_EQ(grab.get(), 0);
}

// Shared between the test and the thread it cancels. A result still at -1 shows that the DQBUF
// never returned.
struct CancelledGrab {
    int fd;
    int result = -1;
};

void *grab_then_cancel_point(void *p) {
    auto *g = static_cast<CancelledGrab *>(p);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    // Stored before the cancellation point, because nothing after it runs in a cancelled thread.
    g->result = req(g->fd, VIDIOC_DQBUF, &b);
    // The pending cancel takes effect here, so the join yields PTHREAD_CANCELED and not the null
    // pointer returned below.
    pthread_testcancel();
    return nullptr;
}

// A request is no cancellation point: the cancelled grab finishes its DQBUF
// and the thread ends at its next cancellation point, leaving the model usable.
TEST_F(Stream, CancelledThreadFinishesItsDqbuf) {
    Cam cam;
    cam.start(V4L2_PIX_FMT_MJPEG, 160, 120);
    simcam::stall(true);
    // Lives on the test's stack while the thread writes to it, so it must outlast the join.
    CancelledGrab g{cam.fd};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, grab_then_cancel_point, &g), 0);
    ASSERT_TRUE(wait_blocked(1));
    // Cancelled while still blocked, and only then released. In the opposite order the thread
    // could pass its cancellation point and return normally.
    ASSERT_EQ(pthread_cancel(t), 0);
    simcam::stall(false);
    void *ret = nullptr;
    ASSERT_EQ(pthread_join(t, &ret), 0);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    EXPECT_EQ(g.result, 0);
    // Nobody may still be counted as waiting, and STREAMOFF must go through: the cancelled thread
    // left nothing held.
    EXPECT_EQ(simcam::blocked_dqbufs(), 0);
    EXPECT_EQ(cam.stream(false), 0);
}

TEST_F(Stream, FreeRunningDeliversEveryQueuedBuffer) {
    auto cfg = simcam::webcam();
    cfg.free_running = true;
    simcam::configure({cfg});
    Cam cam;
    cam.start(V4L2_PIX_FMT_MJPEG, 1920, 1080, 3);
    for (uint32_t i = 0; i < 50; ++i) {
        v4l2_buffer b;
        ASSERT_EQ(cam.dqbuf(&b), 0);
        // Stricter than a growing sequence: 50 frames pass through three buffers and must be
        // numbered 0 to 49 without a gap. Each buffer is queued again at once, so the queue does
        // not run empty.
        EXPECT_EQ(b.sequence, i) << "no frame dropped while buffers are queued";
        ASSERT_EQ(cam.qbuf(b.index), 0);
    }
}

}  // namespace
