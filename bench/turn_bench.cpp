// The lossless turn camhost applies once per frame (--rotate, --mirror): each
// angle and the mirror at 1280x720 and 1920x1080, on camera MJPEG (4:2:2) and on
// the plugin's 4:2:0 frames (-y), next to two baselines from the same run: the
// copy that an unturned frame costs, and a decode and encode again, what a
// turn through pixels would cost.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>
#include <string>
#include <vector>

#include "inputs/picture_turn.h"
#include "jpeg_encode.h"
#include "ratio_table.h"
#include "test_frames.h"

namespace {

struct Size {
    int width, height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
const Size SIZES[] = {{1280, 720}, {1920, 1080}};

struct Turn {
    const char *name;
    camhost::orientation o;
};
const Turn TURNS[] = {{"mirror", {0, true}}, {"90", {90, false}},   {"180", {180, false}}, {"270", {270, false}},
                      {"90m", {90, true}},   {"180m", {180, true}}, {"270m", {270, true}}};

std::string camera_mjpeg(Size s) {
    const testframes::rgb_image img = testframes::scene(s.width, s.height);
    testjpeg::RgbEncodeOptions camera;
    camera.camera_sampling = true;
    const auto j = testjpeg::plain_rgb_encode(s.width, s.height, img.pixels, 92, camera);
    return {j.begin(), j.end()};
}

std::string plugin_420(Size s) {
    const std::vector<uint8_t> f = testframes::yuv420(s.width, s.height);
    const size_t pixels = static_cast<size_t>(s.width) * s.height;
    const testjpeg::Yuv420Planes planes{f.data(), f.data() + pixels, f.data() + pixels + pixels / 4,
                                        s.width,  s.width / 2,       s.height};
    std::vector<uint8_t> area;
    area.resize(testjpeg::plain_raw_encode(s.width, s.height, planes, 80, area));
    return {area.begin(), area.end()};
}

void turn(benchmark::State &state, const std::string &jpeg, camhost::orientation o) {
    camhost::picture_turner turner;
    std::string out;
    for (auto _ : state) {
        if (!turner.turn(jpeg.data(), jpeg.size(), o, out).empty()) state.SkipWithError("the turn failed");
        benchmark::DoNotOptimize(out.data());
    }
}

// An unturned frame: the copy camhost makes of every frame anyway.
void copy(benchmark::State &state, const std::string &jpeg) {
    std::string out;
    for (auto _ : state) {
        out.assign(jpeg);
        benchmark::DoNotOptimize(out.data());
    }
}

// A turn through pixels would decode and compress again (at least; the turn of the pixels is left out).
void recode(benchmark::State &state, const std::string &jpeg) {
    tjhandle d = tjInitDecompress(), c = tjInitCompress();
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    const auto *src = reinterpret_cast<const unsigned char *>(jpeg.data());
    tjDecompressHeader3(d, src, jpeg.size(), &w, &h, &subsamp, &colorspace);
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    unsigned char *out = tjAlloc(static_cast<int>(tjBufSize(w, h, subsamp)));
    for (auto _ : state) {
        unsigned long size = tjBufSize(w, h, subsamp);
        tjDecompress2(d, src, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
        tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, subsamp, 80, TJFLAG_NOREALLOC);
        benchmark::DoNotOptimize(out);
    }
    tjFree(out);
    tjDestroy(c);
    tjDestroy(d);
}

std::vector<bench::ratio_pair> register_all() {
    std::vector<bench::ratio_pair> pairs;
    auto add = [](const std::string &name, auto fn, auto... args) {
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &st) {
            fn(st, args...);
        })->Unit(benchmark::kMicrosecond);
    };
    for (const Size &s : SIZES) {
        for (const auto &[kind, jpeg] :
             {std::pair<std::string, std::string>{"mjpeg", camera_mjpeg(s)}, {"yuv420", plugin_420(s)}}) {
            const std::string base = kind + "/" + s.name();
            add("copy/" + base, copy, jpeg);
            add("recode/" + base, recode, jpeg);
            for (const Turn &t : TURNS) {
                add("turn/" + base + "/" + t.name, turn, jpeg, t.o);
                pairs.push_back({"turn/" + base + "/" + t.name, "recode/" + base, 0});
            }
        }
    }
    return pairs;
}

}  // namespace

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
