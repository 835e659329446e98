// JPEG encoding and frame copies against their baselines, on a natural-looking frame.
//
//   yuv420_jpeg      compress_yuv420_to_jpeg        vs  yuv420_plain: bare raw-data encode
//   yuyv_rows        the YUYV row conversion        vs  yuyv_rows_scalar: per-pixel formula
//   yuyv_jpeg        compress_yuyv_to_jpeg          vs  rgb_plain: bare encode of RGB rows
//   mjpeg_copy       memcpy_picture (adds the DHT)  vs  memcpy of the same frame
//
// After the run a table gives each ratio (CPU time per iteration, fastest repetition).
#include "color_reference.h"
#include "jpeg_encode.h"
#include "jpeg_utils.h"
#include "ratio_table.h"
#include "test_frames.h"
#include "v4l2tessik.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Both sides of each encode pair use this quality, so their ratio reflects the code path and not
// the amount of compression. The MJPEG source frames are made at 92 instead.
constexpr int QUALITY = 80;

struct Size {
    int width, height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};

const Size SIZES[] = {{640, 480}, {1280, 720}, {1920, 1080}};

// Baselines: the tests' plain libjpeg encodes (tests/support/jpeg_encode.h) with the
// same settings, writing straight into a buffer large enough for the image.

size_t plain_raw_encode(const unsigned char *frame, int width, int height, std::vector<unsigned char> &area) {
    // The frame is one block: a full-size plane, then two planes with a quarter as many samples
    // each. At 640x480 pixels is 307200, so the second plane starts at byte 307200 and the third
    // at 384000.
    const size_t pixels = static_cast<size_t>(width) * height;
    const testjpeg::Yuv420Planes planes{frame, frame + pixels, frame + pixels + pixels / 4, width, width / 2, height};
    return testjpeg::plain_raw_encode(width, height, planes, QUALITY, area);
}

// A camera-style MJPEG frame: a baseline JPEG of the scene, 4:2:2 at a high
// quality as webcams send it, with its DHT segments removed.
std::vector<unsigned char> mjpeg_without_tables(int width, int height) {
    const testframes::rgb_image img = testframes::scene(width, height);
    testjpeg::RgbEncodeOptions camera;
    camera.camera_sampling = true;
    return testjpeg::without_huffman_tables(testjpeg::plain_rgb_encode(width, height, img.pixels, 92, camera));
}

// ---------------------------------------------------------------------------

void yuv420_jpeg(benchmark::State &state, Size s) {
    // Everything before the loop is set-up that the library does not time. raw_frame points into
    // frame, so frame must stay alive and keep its size while vd is in use. The output buffer has
    // two bytes per pixel, 614400 at 640x480.
    std::vector<unsigned char> frame = testframes::yuv420(s.width, s.height);
    std::vector<unsigned char> out(static_cast<size_t>(s.width) * s.height * 2);
    videoIn vd;
    vd.width = s.width;
    vd.height = s.height;
    vd.raw_frame = frame.data();
    for (auto _ : state)
        benchmark::DoNotOptimize(compress_yuv420_to_jpeg(&vd, out.data(), static_cast<int>(out.size()), QUALITY));
}

void yuv420_plain(benchmark::State &state, Size s) {
    const std::vector<unsigned char> frame = testframes::yuv420(s.width, s.height);
    std::vector<unsigned char> out(static_cast<size_t>(s.width) * s.height * 2);
    // The buffer is allocated once and reused, as in yuv420_jpeg, so neither side pays for an
    // allocation of its output area here.
    for (auto _ : state) benchmark::DoNotOptimize(plain_raw_encode(frame.data(), s.width, s.height, out));
}

void yuyv_rows(benchmark::State &state, Size s) {
    const std::vector<unsigned char> frame = testframes::yuyv(s.width, s.height);
    std::vector<unsigned char> row(static_cast<size_t>(s.width) * 3);
    for (auto _ : state) {
        for (int r = 0; r < s.height; ++r) {
            yuyv_frame_row_to_rgb(frame.data(), s.width, s.height, r, row.data());
            // Makes the compiler treat memory as read at this point, so the stores into row cannot
            // be dropped because the next row overwrites them.
            benchmark::ClobberMemory();
        }
    }
}

void yuyv_rows_scalar(benchmark::State &state, Size s) {
    const std::vector<unsigned char> frame = testframes::yuyv(s.width, s.height);
    std::vector<unsigned char> row(static_cast<size_t>(s.width) * 3);
    for (auto _ : state) {
        for (int r = 0; r < s.height; ++r) {
            // YUYV takes two bytes per pixel, so row r starts at r * width * 2: at 640 wide, row 2
            // starts at byte 2560.
            colorref::yuyv_row(frame.data() + static_cast<size_t>(r) * s.width * 2, row.data(), s.width);
            benchmark::ClobberMemory();
        }
    }
}

void yuyv_jpeg(benchmark::State &state, Size s) {
    std::vector<unsigned char> frame = testframes::yuyv(s.width, s.height);
    std::vector<unsigned char> out(static_cast<size_t>(s.width) * s.height * 2);
    videoIn vd;
    vd.width = s.width;
    vd.height = s.height;
    vd.raw_frame = frame.data();
    for (auto _ : state)
        benchmark::DoNotOptimize(compress_yuyv_to_jpeg(&vd, out.data(), static_cast<int>(out.size()), QUALITY));
}

void rgb_plain(benchmark::State &state, Size s) {
    const std::vector<unsigned char> frame = testframes::yuyv(s.width, s.height);
    std::vector<unsigned char> rgb(static_cast<size_t>(s.width) * s.height * 3);
    // The conversion to RGB runs once, outside the timed loop. The ratio of yuyv_jpeg to this
    // baseline therefore includes the cost of getting from YUYV to RGB rows.
    colorref::yuyv_frame(frame.data(), s.width, s.height, rgb.data());
    std::vector<unsigned char> out(static_cast<size_t>(s.width) * s.height * 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(testjpeg::plain_rgb_encode(s.width, s.height, rgb.data(), QUALITY, out));
}

void mjpeg_copy(benchmark::State &state, Size s) {
    const std::vector<unsigned char> frame = mjpeg_without_tables(s.width, s.height);
    std::vector<unsigned char> out(frame.size() + DHT_SEGMENT_SIZE);
    // Checks once that the copy grows by exactly the table segment; otherwise the pair would
    // compare two plain copies. After SkipWithError the loop below does not iterate, and the
    // reporter ignores the failed run, so the pair is absent from the table.
    if (memcpy_picture(out.data(), frame.data(), static_cast<uint32_t>(frame.size())) !=
        frame.size() + DHT_SEGMENT_SIZE)
        state.SkipWithError("memcpy_picture did not add the tables");
    for (auto _ : state) {
        benchmark::DoNotOptimize(memcpy_picture(out.data(), frame.data(), static_cast<uint32_t>(frame.size())));
        benchmark::ClobberMemory();
    }
}

void mjpeg_memcpy(benchmark::State &state, Size s) {
    const std::vector<unsigned char> frame = mjpeg_without_tables(s.width, s.height);
    // Sized as in mjpeg_copy although only frame.size() bytes are written, so both sides work on
    // equal buffers.
    std::vector<unsigned char> out(frame.size() + DHT_SEGMENT_SIZE);
    for (auto _ : state) {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::ClobberMemory();
    }
}

// Registers the benchmarks and returns the pairs to compare. The names in a pair must equal the
// registered ones exactly, for instance "yuv420_jpeg/640x480", because print_table looks them up
// by name and silently leaves out a pair when either side is not found.
std::vector<bench::ratio_pair> register_all() {
    std::vector<bench::ratio_pair> pairs;
    const auto add = [&](const std::string &name, void (*fn)(benchmark::State &, Size), Size s) {
        benchmark::RegisterBenchmark(name.c_str(), fn, s)->Unit(benchmark::kMillisecond);
    };
    for (const Size &s : SIZES) {
        const std::string n = "/" + s.name();
        add("yuv420_jpeg" + n, yuv420_jpeg, s);
        add("yuv420_plain" + n, yuv420_plain, s);
        // The last value is the highest acceptable ratio: 1.03 allows three percent more CPU time
        // than the bare encode.
        pairs.push_back({"yuv420_jpeg" + n, "yuv420_plain" + n, 1.03});
        add("yuyv_rows" + n, yuyv_rows, s);
        add("yuyv_rows_scalar" + n, yuyv_rows_scalar, s);
        // A target below 1 demands a gain: at 0.4 the row conversion has to be at least 2.5 times
        // as fast as the per-pixel formula.
        pairs.push_back({"yuyv_rows" + n, "yuyv_rows_scalar" + n, 0.4});
        add("yuyv_jpeg" + n, yuyv_jpeg, s);
        add("rgb_plain" + n, rgb_plain, s);
        pairs.push_back({"yuyv_jpeg" + n, "rgb_plain" + n, 1.6});
    }
    const Size hd{1280, 720};
    add("mjpeg_copy/" + hd.name(), mjpeg_copy, hd);
    add("mjpeg_memcpy/" + hd.name(), mjpeg_memcpy, hd);
    pairs.push_back({"mjpeg_copy/" + hd.name(), "mjpeg_memcpy/" + hd.name(), 1.2});
    return pairs;
}


}  // namespace

// Initialize takes the library's own flags out of argv, so whatever remains is reported as
// unrecognized and ends the program with 1. The table has to come after the run, since the
// reporter collects its times while the benchmarks report. The count returned by print_table is
// ignored, so a missed target still exits with 0.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::vector<bench::ratio_pair> pairs = register_all();
    bench::ratio_reporter reporter(bench::clock_kind::cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    reporter.print_table(pairs);
    return 0;
}
