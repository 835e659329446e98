// The capture path against what it replaced, on the natural-looking frame:
//
//   capture_yuv420   strip-parallel encode as the capture thread runs it (4 lanes)
//                      vs  single_yuv420: compress_yuv420_to_jpeg on one thread
//   capture_yuyv     the same for YUYV  vs  single_yuyv: compress_yuyv_to_jpeg
//   strips_*         the pool forced at every size (whether it pays below 1280x720)
//   publish          frame_lock held to publish a frame (swap, length, time, broadcast)
//                      vs  the encode (or MJPEG copy) that used to run under the lock
//
// Encodes are timed by the wall clock (the pool's work runs on other threads). Then an
// end-to-end run: the production plugin on the simulated camera, free-running at
// 1920x1080, with a host thread reading every frame under frame_lock.
#include "encoder_pool.h"
#include "frame_publish.h"
#include "jpeg_strips.h"
#include "jpeg_utils.h"
#include "ratio_table.h"
#include "task_cpu.h"
#include "test_frames.h"
#include "v4l2tessik.h"

#include "simcam.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libv4l2.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The pool, single-thread and bare libjpeg encodes share this quality, so their times compare like
// with like. The MJPEG sample frame has its own, 92.
constexpr int QUALITY = 80;
constexpr int BENCH_LANES = 4;

struct Size {
    int width, height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};

const Size SIZES[] = {{640, 480}, {1280, 720}, {1920, 1080}};
// Smaller sizes, pool against single encode only: where the pool stops paying.
const Size SMALL_SIZES[] = {{160, 120}, {320, 240}};
const Size FULL_HD{1920, 1080};

// Started in main before the benchmarks are registered and released once they have run. The
// registered functions read it when they run, so it must stay valid until RunSpecifiedBenchmarks
// returns.
encoder_pool *pool = nullptr;

// A raw frame of the scene as the capture thread finds it in the device context.
struct RawFrame {
    // Builds the frame and then points vd.raw_frame into this object's own pixels. A copy would
    // still refer to the source's buffer, so use it in place, as the benchmarks do with a local.
    // The output area has two bytes per pixel plus one DHT segment: for 640x480 that is 614400 +
    // DHT_SEGMENT_SIZE.
    RawFrame(uint32_t fourcc, Size s)
        : pixels(fourcc == V4L2_PIX_FMT_YUV420 ? testframes::yuv420(s.width, s.height)
                                               : testframes::yuyv(s.width, s.height)),
          out(size_t(s.width) * s.height * 2 + DHT_SEGMENT_SIZE) {
        vd.width = s.width;
        vd.height = s.height;
        vd.pixel_format = fourcc;
        vd.raw_frame = pixels.data();
    }
    int capacity() const { return int(out.size()); }
    std::vector<uint8_t> pixels;
    std::vector<unsigned char> out;
    videoIn vd;
};

void capture_encode(benchmark::State &state, uint32_t fourcc, Size s) {
    RawFrame f(fourcc, s);
    for (auto _ : state)
        benchmark::DoNotOptimize(compress_raw_frame(pool, &f.vd, f.out.data(), f.capacity(), QUALITY));
}

// Goes round compress_raw_frame: it fills the strip plan by hand and calls the pool directly, so
// the pool does the work whatever the size. The plan is made once before the loop, so cutting the
// frame is not part of the time. A frame that plan_strips refuses is reported as a benchmark
// error.
void forced_strips(benchmark::State &state, uint32_t fourcc, Size s) {
    RawFrame f(fourcc, s);
    strip_plan plan;
    plan.layout = fourcc == V4L2_PIX_FMT_YUV420 ? raw_layout::yuv420 : raw_layout::yuyv;
    plan.frame = f.pixels.data();
    plan.width = s.width;
    plan.height = s.height;
    plan.quality = QUALITY;
    plan.capacity = f.capacity();
    if (!plan_strips(plan, pool->strips_for(s.height))) state.SkipWithError("frame not cut");
    for (auto _ : state) benchmark::DoNotOptimize(pool->encode(plan, f.out.data()));
}

void single_encode(benchmark::State &state, uint32_t fourcc, Size s) {
    RawFrame f(fourcc, s);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fourcc == V4L2_PIX_FMT_YUV420
                                     ? compress_yuv420_to_jpeg(&f.vd, f.out.data(), f.capacity(), QUALITY)
                                     : compress_yuyv_to_jpeg(&f.vd, f.out.data(), f.capacity(), QUALITY));
    }
}

// A camera-style MJPEG frame of the scene (4:2:2, quality 92) without its DHT segments.
std::vector<unsigned char> mjpeg_frame(Size s) {
    const testframes::rgb_image img = testframes::scene(s.width, s.height);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // With a null buffer and size 0, jpeg_mem_dest allocates the output itself and grows it as
    // needed. The final address and length are in data and size after jpeg_finish_compress, and
    // the caller must free the buffer.
    unsigned char *data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &data, &size);
    cinfo.image_width = JDIMENSION(s.width);
    cinfo.image_height = JDIMENSION(s.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    // jpeg_set_defaults samples luma 2x2 against chroma, which is 4:2:0. Lowering the vertical
    // factor to 1 leaves 2x1, which is 4:2:2. It has to come after the defaults and before the
    // compression starts.
    cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&img.pixels[size_t(cinfo.next_scanline) * s.width * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The two bytes of the SOI marker have no length field, so they are copied first and the walk
    // over the segments starts behind them.
    std::vector<unsigned char> frame(data, data + 2);
    for (size_t pos = 2; pos + 4 <= size;) {
        // The big-endian length counts its own two bytes but not the marker's. Length bytes 01 A2
        // give 418, so the segment takes 2 + 418 = 420 bytes and the next marker is at pos + 420.
        const size_t length = size_t(data[pos + 2]) << 8 | data[pos + 3];
        // 0xDA starts the scan. The entropy-coded data behind it has no segment lengths to step
        // by, so everything from here to the end is copied in one go and the walk stops.
        if (data[pos + 1] == 0xDA) {
            frame.insert(frame.end(), data + pos, data + size);
            break;
        }
        // 0xC4 is DHT: those segments are left out, and the others are copied with marker and
        // length.
        if (data[pos + 1] != 0xC4) frame.insert(frame.end(), data + pos, data + pos + 2 + length);
        pos += 2 + length;
    }
    free(data);
    return frame;
}

void mjpeg_copy(benchmark::State &state, Size s) {
    const std::vector<unsigned char> frame = mjpeg_frame(s);
    // The source frame has no Huffman tables, so the output has room for one DHT segment beyond
    // the frame's own size.
    std::vector<unsigned char> out(frame.size() + DHT_SEGMENT_SIZE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(memcpy_picture(out.data(), frame.data(), uint32_t(frame.size())));
        benchmark::ClobberMemory();
    }
}

// What the capture thread does under frame_lock now, on a host slot of its own.
void publish(benchmark::State &state) {
    static host_globals globals;
    input_slot &slot = globals.inputs[0];
    pthread_mutex_init(&slot.frame_lock, nullptr);
    pthread_cond_init(&slot.frame_ready, nullptr);
    // The two buffers stand for the published frame and the one being filled. The slot and `back`
    // hold plain pointers into them, so neither vector may be resized while the loop runs.
    std::vector<unsigned char> a(1 << 20), b(1 << 20);
    slot.frame = a.data();
    unsigned char *back = b.data();
    timeval t{};
    std::atomic<uint64_t> published{0};
    for (auto _ : state) {
        ++t.tv_usec;
        publish_frame(slot, back, 123456, t, published);
        benchmark::ClobberMemory();
    }
    // The buffers go away when the function returns, but the static slot stays, so its pointer
    // must not be left behind.
    slot.frame = nullptr;
}

// ---------------------------------------------------------------------------
// End-to-end: the production plugin on the simulated camera.

double seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Result of one plugin run, filled by run_plugin, except baseline_ms, which the caller sets
// afterwards. In the MJPEG/YU12 table baseline_ms is the cost of the bare work named by
// `baseline`; in the packed comparison it holds the simulated camera's own fill cost.
struct EndToEnd {
    const char *mode;
    const char *baseline;
    int frames = 0;
    double fps = 0, cpu_ms = 0, baseline_ms = 0;
    uint64_t bytes = 0;
    // The slot's own threads, from the scheduler: the capture thread (the first started) and
    // the mean of the encoder's worker lanes, CPU milliseconds per frame.
    double capture_ms = 0, lane_ms = 0;
};

// Splits the CPU time threads started since `before` spent between `start` and `end` into the
// first started (the capture thread) and the mean of the others (the lanes), per frame.
void split_threads(const std::vector<std::pair<long, uint64_t>> &before,
                   const std::vector<std::pair<long, uint64_t>> &start,
                   const std::vector<std::pair<long, uint64_t>> &end, int frames, EndToEnd &result) {
    std::vector<double> spent;
    for (const auto &[tid, ns] : end) {
        const auto known = [tid](const auto &list) {
            return std::any_of(list.begin(), list.end(), [tid](const auto &t) { return t.first == tid; });
        };
        // Threads that already ran before the plugin's init belong to something else. Those
        // missing from `start` have no first reading to subtract, so they are left out too.
        if (known(before) || !known(start)) continue;
        const auto from = std::find_if(start.begin(), start.end(), [tid](const auto &t) { return t.first == tid; });
        // Nanoseconds to milliseconds per frame: 600000000 ns over 300 frames is 600 ms, or 2 ms a
        // frame. `spent` keeps the order of `end`, and the capture thread is taken from its front.
        spent.push_back(double(ns - from->second) * 1e-6 / frames);
    }
    if (spent.empty()) return;
    result.capture_ms = spent.front();
    double lanes = 0;
    for (size_t i = 1; i < spent.size(); ++i) lanes += spent[i];
    // With a single thread there are no lanes to average; lane_ms stays 0, and the packed table
    // then prints 0 for its capture/lane ratio.
    if (spent.size() > 1) result.lane_ms = lanes / double(spent.size() - 1);
}

// One frame from the simulated camera through libv4l2's calls, as the driver fills it.
std::vector<unsigned char> camera_frame(uint32_t fourcc, Size s) {
    // Stays empty when any step up to the dequeue fails; the caller then skips the baseline
    // measured on this frame.
    std::vector<unsigned char> copy;
    const int fd = v4l2_open("/dev/video0", O_RDWR);
    if (fd < 0) return copy;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = uint32_t(s.width);
    fmt.fmt.pix.height = uint32_t(s.height);
    fmt.fmt.pix.pixelformat = fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    v4l2_requestbuffers req{};
    req.count = 1;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // One buffer is enough for one frame, so its index stays 0 and the same struct serves the
    // query, the queue and the dequeue. The dequeue fills in bytesused.
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (v4l2_ioctl(fd, VIDIOC_S_FMT, &fmt) == 0 && v4l2_ioctl(fd, VIDIOC_REQBUFS, &req) == 0 &&
        v4l2_ioctl(fd, VIDIOC_QUERYBUF, &buf) == 0) {
        void *map = v4l2_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
        if (map != MAP_FAILED) {
            if (v4l2_ioctl(fd, VIDIOC_QBUF, &buf) == 0 && v4l2_ioctl(fd, VIDIOC_STREAMON, &type) == 0 &&
                v4l2_ioctl(fd, VIDIOC_DQBUF, &buf) == 0) {
                const auto *p = static_cast<const unsigned char *>(map);
                // Copies bytesused rather than the mapped length, since a compressed frame may
                // fill just part of the buffer. It must happen before the unmapping below.
                copy.assign(p, p + buf.bytesused);
            }
            v4l2_ioctl(fd, VIDIOC_STREAMOFF, &type);
            v4l2_munmap(map, buf.length);
        }
    }
    v4l2_close(fd);
    return copy;
}

// CPU milliseconds per frame of `work` over `rounds` rounds.
template <typename F>
double cpu_ms_per_round(int rounds, F work) {
    // The process clock adds up the CPU time of all threads, so other busy threads would be
    // charged to `work`. `rounds` must be above 0, as it is the divisor.
    const double start = seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < rounds; ++i) work();
    return (seconds(CLOCK_PROCESS_CPUTIME_ID) - start) * 1e3 / rounds;
}

// The least an encode of these planes can be compared with: it hands the rows straight to libjpeg
// as raw 4:2:0 data, without colour conversion or downsampling, and without the plugin's threads,
// locking or capture. The frame must hold the Y, U and V planes back to back without padding.
double bare_raw_encode_ms(const std::vector<unsigned char> &frame, Size s, int rounds) {
    std::vector<unsigned char> area(size_t(s.width) * s.height * 2);
    const size_t luma = size_t(s.width) * s.height;
    return cpu_ms_per_round(rounds, [&] {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr jerr;
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_compress(&cinfo);
        // Set again in each round, because jpeg_finish_compress writes the encoded length into
        // `size`; the next round would otherwise offer libjpeg a smaller area than there is.
        unsigned char *out = area.data();
        unsigned long size = area.size();
        jpeg_mem_dest(&cinfo, &out, &size);
        set_yuv420_parameters(&cinfo, s.width, s.height, QUALITY);
        jpeg_start_compress(&cinfo, TRUE);
        JSAMPROW y[16], u[8], v[8];
        JSAMPARRAY planes[3] = {y, u, v};
        for (int band = 0; band < s.height; band += 16) {
            // jpeg_write_raw_data wants 16 luma rows per call, so rows past the bottom repeat the
            // last one. For height 1080 the last band starts at 1072: rows 1072 to 1079 are real
            // and the other eight entries all point at row 1079.
            for (int i = 0; i < 16; ++i)
                y[i] = const_cast<JSAMPROW>(&frame[size_t(std::min(band + i, s.height - 1)) * s.width]);
            for (int k = 0; k < 8; ++k) {
                // Chroma has half the rows and half the width. In the last band of a 1080-row
                // frame k = 0 to 3 gives rows 536 to 539, and k = 4 to 7 stays at 539. At
                // 1920x1080 U starts at 2073600 and V a quarter of the luma size later, at
                // 2592000.
                const size_t at = size_t(std::min(band / 2 + k, s.height / 2 - 1)) * (s.width / 2);
                u[k] = const_cast<JSAMPROW>(&frame[luma + at]);
                v[k] = const_cast<JSAMPROW>(&frame[luma + luma / 4 + at]);
            }
            jpeg_write_raw_data(&cinfo, planes, 16);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
    });
}

double memcpy_ms(const std::vector<unsigned char> &frame, int rounds) {
    std::vector<unsigned char> out(frame.size());
    return cpu_ms_per_round(rounds, [&] {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::ClobberMemory();
    });
}

// Runs slot `id` until the host has read `frames` frames after a warm-up; the slot is
// cleaned up afterwards. False when the plugin could not be driven.
bool run_plugin(void *plugin, host_globals *g, int id, std::vector<std::string> words, int frames, EndToEnd &result) {
    auto init = reinterpret_cast<input_init_fn>(dlsym(plugin, "input_init"));
    auto run = reinterpret_cast<input_run_fn>(dlsym(plugin, "input_run"));
    if (!init || !run) return false;
    input_slot &slot = g->inputs[id];
    pthread_mutex_init(&slot.frame_lock, nullptr);
    pthread_cond_init(&slot.frame_ready, nullptr);
    // Takes the place of the program name in argv[0]. It has to be inserted before the pointers
    // are collected below, since the insertion moves the strings.
    words.insert(words.begin(), "capture_bench");
    input_params params{};
    params.argc = int32_t(words.size());
    for (size_t i = 0; i < words.size(); ++i) params.argv[i] = words[i].data();
    params.host = g;
    // Taken before init, so that threads already in the process, such as any left from an earlier
    // slot, are not counted as this slot's.
    const auto threads_before = bench::thread_cpu_ns();
    if (init(&params, id) != 0) return false;
    __atomic_store_n(&g->stop_requested, 0, __ATOMIC_RELEASE);
    run(id);
    std::vector<std::pair<long, uint64_t>> threads_at_start;

    // The first 20 frames are read but not measured, so start-up costs stay out of the averages.
    constexpr int WARM_UP = 20;
    std::vector<unsigned char> copy;
    frame_timestamp last{};
    int seen = 0;
    double wall0 = 0, cpu0 = 0;
    // Held through the whole loop, and given up just inside pthread_cond_timedwait. The copy below
    // is thus made under the lock, as a host reader makes it, and the capture thread's publishing
    // competes with it.
    pthread_mutex_lock(&slot.frame_lock);
    while (seen < WARM_UP + frames) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 5;
        bool timed_out = false;
        // A frame counts as new when its time differs from the last one read. This covers the
        // slot's empty state before the first frame as well as spurious wake-ups. The deadline is
        // set once per frame, so repeated wake-ups cannot stretch the 5 seconds.
        while (slot.frame == nullptr ||
               (slot.frame_time.tv_sec == last.tv_sec && slot.frame_time.tv_usec == last.tv_usec)) {
            if (pthread_cond_timedwait(&slot.frame_ready, &slot.frame_lock, &until) != 0) {
                timed_out = true;
                break;
            }
        }
        // The run ends with what it has: 50 frames seen of 320 still give a result for 30. With 20
        // or fewer the function returns false further down.
        if (timed_out) break;
        last = slot.frame_time;
        copy.assign(slot.frame, slot.frame + slot.frame_size);  // what a host reader does
        // The clocks start when the last warm-up frame has been read, and bytes are added from the
        // next one on. Time and bytes therefore cover the same `frames` frames.
        if (++seen == WARM_UP) {
            wall0 = seconds(CLOCK_MONOTONIC);
            cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
            threads_at_start = bench::thread_cpu_ns();
        } else if (seen > WARM_UP) {
            result.bytes += slot.frame_size;
        }
    }
    // Read before the stop is requested, so that the plugin's shutdown is in neither the times nor
    // the thread figures.
    const double wall = seconds(CLOCK_MONOTONIC) - wall0, cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const auto threads_at_end = bench::thread_cpu_ns();
    pthread_mutex_unlock(&slot.frame_lock);

    __atomic_store_n(&g->stop_requested, 1, __ATOMIC_RELEASE);
    // The clean-up clears the slot's frame pointer under the lock; it broadcasts nothing.
    pthread_mutex_lock(&slot.frame_lock);
    // Waits for the clean-up in steps of 10 ms, at most 500 of them, about 5 seconds. The timed
    // wait also gives up the lock, which the clean-up needs to clear the pointer.
    for (int i = 0; i < 500 && slot.frame != nullptr; ++i) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 10 * 1000 * 1000;
        // tv_nsec must stay below one second or the wait fails with EINVAL. 995000000 + 10000000 =
        // 1005000000 becomes one more second and 5000000 ns.
        if (until.tv_nsec >= 1000000000) {
            ++until.tv_sec;
            until.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&slot.frame_ready, &slot.frame_lock, &until);
    }
    pthread_mutex_unlock(&slot.frame_lock);
    // The flag is shared by the slots of this host, so it is cleared for the next run.
    __atomic_store_n(&g->stop_requested, 0, __ATOMIC_RELEASE);

    result.frames = seen - WARM_UP;
    // Must come before the divisions below: without a measured frame the start readings were not
    // taken either.
    if (result.frames <= 0) return false;
    split_threads(threads_before, threads_at_start, threads_at_end, result.frames, result);
    result.fps = result.frames / wall;
    result.cpu_ms = cpu * 1e3 / result.frames;
    return true;
}

// Cameras for the packed 4:2:2 comparison, at every size of PACKED_SIZES: one that gives YU12,
// one that gives only YUYV (YU12 emulated: the plugin captures YUYV and makes the planes in the
// lanes), and the same with YUYV flagged emulated too, so that the plugin takes the YU12 the
// camera's library converts in its dequeue, as before.
const Size PACKED_SIZES[] = {{1280, 720}, {1920, 1080}};
const char *const YU12_CAMERA = "/dev/video1";
const char *const PACKED_CAMERA = "/dev/video2";
const char *const CONVERTED_CAMERA = "/dev/video3";

std::vector<simcam::camera_config> packed_cameras() {
    std::vector<simcam::size_config> sizes;
    for (const Size &s : PACKED_SIZES) sizes.push_back({uint32_t(s.width), uint32_t(s.height), 30});
    simcam::camera_config yu12 = simcam::webcam(YU12_CAMERA);
    yu12.formats = {simcam::format(V4L2_PIX_FMT_YUV420, sizes)};
    simcam::camera_config packed = simcam::packed_camera(V4L2_PIX_FMT_YUYV, sizes, PACKED_CAMERA);
    simcam::camera_config converted = simcam::packed_camera(V4L2_PIX_FMT_YUYV, sizes, CONVERTED_CAMERA);
    // Flagging the camera's own YUYV as emulated is the one difference from `packed`, so the two
    // rows compare where the planes are made.
    converted.formats[0].flags |= V4L2_FMT_FLAG_EMULATED;
    std::vector<simcam::camera_config> cams{yu12, packed, converted};
    for (auto &c : cams) c.free_running = true;
    return cams;
}

// CPU milliseconds per frame the simulated camera itself spends on this thread to fill a
// buffer in `fourcc` (a real camera's DMA costs the capture thread nothing): dequeue and queue
// again, `rounds` times.
double camera_fill_ms(const char *path, uint32_t fourcc, Size s, int rounds) {
    const int fd = v4l2_open(path, O_RDWR);
    // A failure gives 0, which leaves the "less camera" columns equal to the plain figures.
    if (fd < 0) return 0;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = uint32_t(s.width);
    fmt.fmt.pix.height = uint32_t(s.height);
    fmt.fmt.pix.pixelformat = fourcc;
    v4l2_requestbuffers req{};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    double ms = 0;
    if (v4l2_ioctl(fd, VIDIOC_S_FMT, &fmt) == 0 && v4l2_ioctl(fd, VIDIOC_REQBUFS, &req) == 0) {
        // VIDIOC_REQBUFS may change req.count, so the loop goes by the number granted, not by the
        // 2 asked for.
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            v4l2_ioctl(fd, VIDIOC_QBUF, &buf);
        }
        if (v4l2_ioctl(fd, VIDIOC_STREAMON, &type) == 0) {
            // The thread clock is enough here, since the simulated camera fills the buffer on the
            // thread that dequeues; other threads' work stays out of it.
            const double start = seconds(CLOCK_THREAD_CPUTIME_ID);
            for (int i = 0; i < rounds; ++i) {
                v4l2_buffer buf{};
                buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                buf.memory = V4L2_MEMORY_MMAP;
                if (v4l2_ioctl(fd, VIDIOC_DQBUF, &buf) != 0 || v4l2_ioctl(fd, VIDIOC_QBUF, &buf) != 0) break;
            }
            ms = (seconds(CLOCK_THREAD_CPUTIME_ID) - start) * 1e3 / rounds;
            v4l2_ioctl(fd, VIDIOC_STREAMOFF, &type);
        }
    }
    v4l2_close(fd);
    return ms;
}

// --e2e_packed_only=K: only row K (0..5) of the packed comparison, without the camera's fill
// loop: one slot's threads in the process, for an instruction count per thread
// (valgrind --tool=callgrind --separate-threads=yes).
int packed_only = -1;

// Runs one plugin slot per row, three cameras for each of the two sizes, and prints each row as it
// is done. YU12 comes first for each size because the other two rows are divided by its figures;
// when it fails, their ratios print as 0.
void packed_end_to_end(void *plugin, host_globals *g, int first_slot, int frames) {
    std::printf(
        "\npacked 4:2:2 with -y: CPU per frame of the process, of the capture thread and of each other lane "
        "(mean), against a camera that gives YU12\n");
    std::printf(
        "(\"camera\": what the simulated camera spends on the capture thread filling each buffer, which a real "
        "camera's DMA does not; \"less camera\" columns leave it out)\n");
    std::printf("%-10s %-34s %7s %8s %8s %8s %8s %8s %9s %9s %9s\n", "size", "camera", "frames", "fps", "CPU ms",
                "capture", "lane", "camera", "CPU/YU12", "less cam", "capt/lane");
    int id = first_slot;
    for (const Size &s : PACKED_SIZES) {
        EndToEnd yu12{"YU12", ""};
        bool yu12_ok = false;
        struct camera_row {
            const char *path, *name;
            uint32_t taken;  // the format the plugin takes from it
        };
        for (const camera_row &c :
             {camera_row{YU12_CAMERA, "gives YU12", V4L2_PIX_FMT_YUV420},
              camera_row{PACKED_CAMERA, "gives YUYV: planes in the lanes", V4L2_PIX_FMT_YUYV},
              camera_row{CONVERTED_CAMERA, "gives YUYV: converted in dequeue", V4L2_PIX_FMT_YUV420}}) {
            const char *path = c.path, *name = c.name;
            EndToEnd r{name, ""};
            const int row = id - first_slot;
            if (packed_only >= 0 && row != packed_only) {
                // Skipped rows still use up their slot number, so a row keeps the same number and
                // slot in both modes: K = 4 is 1920x1080 on the YUYV camera, in slot first_slot +
                // 4.
                ++id;
                continue;
            }
            const bool ok =
                id < INPUT_SLOT_COUNT &&
                run_plugin(plugin, g, id++, {"-d", path, "-r", s.name(), "-f", "30", "-y", "-n"}, frames, r);
            if (!ok) {
                std::printf("%-10s %-34s failed\n", s.name().c_str(), name);
                continue;
            }
            if (packed_only < 0) r.baseline_ms = camera_fill_ms(path, c.taken, s, std::max(frames, 50));
            // Comparing the pointers works because the row was built from this same constant.
            if (path == YU12_CAMERA) {
                yu12 = r;
                yu12_ok = true;
            }
            const double camera = r.baseline_ms, yu12_camera = yu12.baseline_ms;
            // With made-up figures of 6 ms CPU and 1 ms camera against YU12's 5 ms and 1 ms,
            // CPU/YU12 is 1.20 and "less cam" is 5 / 4 = 1.25. In "capt/lane", 1 means that the
            // capture thread works as much as an average lane.
            std::printf("%-10s %-34s %7d %8.1f %8.3f %8.3f %8.3f %8.3f %9.2f %9.2f %9.2f\n", s.name().c_str(), name,
                        r.frames, r.fps, r.cpu_ms, r.capture_ms, r.lane_ms, camera,
                        yu12_ok ? r.cpu_ms / yu12.cpu_ms : 0.0,
                        yu12_ok ? (r.cpu_ms - camera) / (yu12.cpu_ms - yu12_camera) : 0.0,
                        r.lane_ms > 0 ? (r.capture_ms - camera) / r.lane_ms : 0.0);
        }
    }
}

void end_to_end(int frames) {
    simcam::camera_config cam = simcam::webcam("/dev/video0");
    cam.formats = {simcam::format(V4L2_PIX_FMT_MJPEG, {{uint32_t(FULL_HD.width), uint32_t(FULL_HD.height), 30}}),
                   simcam::format(V4L2_PIX_FMT_YUV420, {{uint32_t(FULL_HD.width), uint32_t(FULL_HD.height), 30}})};
    cam.free_running = true;
    std::vector<simcam::camera_config> cams{cam};
    for (auto &c : packed_cameras()) cams.push_back(c);
    // The cameras have to be set up before the plugin or camera_frame opens one of them.
    simcam::configure(cams);

    void *plugin = dlopen(TESSIK_PLUGIN_PATH, RTLD_NOW);
    if (!plugin) {
        std::printf("end-to-end: cannot load the plugin: %s\n", dlerror());
        return;
    }
    // Zeroed memory gives each slot a null frame pointer, which run_plugin reads as "no frame
    // yet".
    auto *g = static_cast<host_globals *>(calloc(1, sizeof(host_globals)));
    if (packed_only >= 0) {
        packed_end_to_end(plugin, g, 2, frames);
        free(g);
        return;
    }
    const std::string size = FULL_HD.name();
    EndToEnd yu12{"YU12", "bare libjpeg encode"}, mjpeg{"MJPEG", "memcpy"};
    // The runs follow one another, as both share the stop flag and the process CPU clock. The
    // MJPEG run differs from this one in lacking -y.
    const bool ok_yu12 = run_plugin(plugin, g, 0, {"-r", size, "-f", "30", "-y", "-n"}, frames, yu12);
    const bool ok_mjpeg = run_plugin(plugin, g, 1, {"-r", size, "-f", "30", "-n"}, frames, mjpeg);
    const std::vector<unsigned char> raw = camera_frame(V4L2_PIX_FMT_YUV420, FULL_HD);
    const std::vector<unsigned char> coded = camera_frame(V4L2_PIX_FMT_MJPEG, FULL_HD);
    // The encode is slow enough for a quarter of the frames, 75 for 300 but never fewer than 10;
    // the much quicker memcpy gets ten times the frames.
    if (!raw.empty()) yu12.baseline_ms = bare_raw_encode_ms(raw, FULL_HD, std::max(frames / 4, 10));
    if (!coded.empty()) mjpeg.baseline_ms = memcpy_ms(coded, frames * 10);

    std::printf(
        "\nend to end: production plugin, simulated camera free-running at %s, host reading "
        "every frame under frame_lock\n",
        size.c_str());
    std::printf("%-6s %7s %9s %13s %10s  %-22s %12s\n", "mode", "frames", "fps", "CPU ms/frame", "KiB/frame",
                "baseline (same frames)", "CPU ms/frame");
    for (const auto &[r, ok] : {std::pair{&yu12, ok_yu12}, std::pair{&mjpeg, ok_mjpeg}}) {
        if (!ok) {
            std::printf("%-6s failed\n", r->mode);
            continue;
        }
        std::printf("%-6s %7d %9.1f %13.3f %10.1f  %-22s %12.3f\n", r->mode, r->frames, r->fps, r->cpu_ms,
                    double(r->bytes) / r->frames / 1024, r->baseline, r->baseline_ms);
    }
    packed_end_to_end(plugin, g, 2, frames);
    free(g);  // the plugin's lists stay: the process ends
}

// ---------------------------------------------------------------------------

std::vector<bench::ratio_pair> register_all() {
    // The names in the pairs must match the registered benchmark names exactly, as they are the
    // link between the table and the measured times.
    std::vector<bench::ratio_pair> pairs;
    const auto wall = [](benchmark::internal::Benchmark *b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); };
    for (const auto &[fourcc, kind] :
         {std::pair{V4L2_PIX_FMT_YUV420, "yuv420"}, std::pair{V4L2_PIX_FMT_YUYV, "yuyv"}}) {
        // A plain copy, because a lambda cannot capture a structured binding before C++20. The
        // lambdas hold f and s by value since they run after this function has returned.
        const uint32_t f = fourcc;
        for (const Size &s : SIZES) {
            const std::string n = std::string(kind) + "/" + s.name();
            // Target for pool time over single-thread time: 0.35 at 1920x1080, 0.5 at 1280x720,
            // and 1.0 at 640x480, where the capture path need just be no slower.
            const double target = s.width >= 1920 ? 0.35 : s.width >= 1280 ? 0.5 : 1.0;
            wall(benchmark::RegisterBenchmark(("capture_" + n).c_str(),
                                              [f, s](benchmark::State &st) { capture_encode(st, f, s); }));
            wall(benchmark::RegisterBenchmark(("single_" + n).c_str(),
                                              [f, s](benchmark::State &st) { single_encode(st, f, s); }));
            wall(benchmark::RegisterBenchmark(("strips_" + n).c_str(),
                                              [f, s](benchmark::State &st) { forced_strips(st, f, s); }));
            pairs.push_back({"capture_" + n, "single_" + n, target});
            pairs.push_back({"strips_" + n, "single_" + n, 0});
        }
        for (const Size &s : SMALL_SIZES) {
            const std::string n = std::string(kind) + "/" + s.name();
            wall(benchmark::RegisterBenchmark(("single_" + n).c_str(),
                                              [f, s](benchmark::State &st) { single_encode(st, f, s); }));
            wall(benchmark::RegisterBenchmark(("strips_" + n).c_str(),
                                              [f, s](benchmark::State &st) { forced_strips(st, f, s); }));
            pairs.push_back({"strips_" + n, "single_" + n, 0});
        }
        pairs.push_back({"publish", "single_" + std::string(kind) + "/" + FULL_HD.name(), 0.01});
    }
    wall(benchmark::RegisterBenchmark("mjpeg_copy/1920x1080", [](benchmark::State &st) { mjpeg_copy(st, FULL_HD); }));
    benchmark::RegisterBenchmark("publish", publish)->Unit(benchmark::kMicrosecond)->UseRealTime();
    pairs.push_back({"publish", "mjpeg_copy/1920x1080", 0});
    return pairs;
}


}  // namespace

int main(int argc, char **argv) {
    // --e2e_frames=N: frames of each end-to-end run (0 leaves it out).
    int e2e_frames = 300;
    // The bench's own options are taken out of argv here, since
    // benchmark::ReportUnrecognizedArguments below would end the program on them.
    for (int i = 1; i < argc; ++i) {
        const bool only = std::strncmp(argv[i], "--e2e_packed_only=", 18) == 0;
        if (only) packed_only = std::atoi(argv[i] + 18);
        if (only || std::strncmp(argv[i], "--e2e_frames=", 13) == 0) {
            if (!only) e2e_frames = std::atoi(argv[i] + 13);
            // Moves the remaining arguments and the closing null pointer down by one: with argc =
            // 3 and i = 1 it moves argv[2] and argv[3]. Stepping i back then makes the loop look
            // at the argument that has just moved into this place.
            std::memmove(argv + i, argv + i + 1, size_t(argc - i) * sizeof *argv);
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pool = encoder_pool::start(BENCH_LANES);
    if (!pool) {
        std::fprintf(stderr, "the encoder pool did not start\n");
        return 1;
    }
    const std::vector<bench::ratio_pair> pairs = register_all();
    bench::ratio_reporter reporter(bench::clock_kind::wall);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "\nonline cores: %ld, lanes: %d, strips per frame at 640x480, 1280x720, 1920x1080: %d, %d, %d "
        "(wall clock per iteration, fastest repetition)\n",
        sysconf(_SC_NPROCESSORS_ONLN), BENCH_LANES, pool->strips_for(480), pool->strips_for(720),
        pool->strips_for(1080));
    reporter.print_table(pairs);
    // The benchmarks and the strip counts above are the last users of this pool, so its lanes are
    // given up before the plugin is measured.
    encoder_pool::release(pool);
    if (e2e_frames > 0) end_to_end(e2e_frames);
    return 0;
}
