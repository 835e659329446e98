// The strip encoder: a frame cut into strips, each compressed on its own and joined,
// decodes to exactly the pixels of a single encode, is the very stream libjpeg writes
// for the same settings with the strip as restart interval, and keeps the capacity and
// frame bounds. The pool runs the same lanes on its worker threads.
#include "encoder_pool.h"
#include "jpeg_strips.h"
#include "jpeg_support.h"
#include "jpeg_utils.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr int QUALITY = 80;

const char *layout_name(raw_layout layout) { return layout == raw_layout::yuv420 ? "Yuv420" : "Yuyv"; }

// A raw frame that ends at a guard page, so any read past it faults.
struct Frame {
    Frame(raw_layout kind, int w, int h)
        : layout(kind),
          width(w),
          height(h),
          pixels(kind == raw_layout::yuv420 ? testframes::yuv420(w, h) : testframes::yuyv(w, h)) {
        vd.width = w;
        vd.height = h;
        vd.raw_frame = pixels.data();
        vd.pixel_format = kind == raw_layout::yuv420 ? V4L2_PIX_FMT_YUV420 : V4L2_PIX_FMT_YUYV;
    }
    size_t area() const { return std::max<size_t>(2 * size_t(width) * height, 4096); }

    bytes single(int quality = QUALITY) {
        bytes out(area());
        const int n = layout == raw_layout::yuv420
                          ? compress_yuv420_to_jpeg(&vd, out.data(), int(out.size()), quality)
                          : compress_yuyv_to_jpeg(&vd, out.data(), int(out.size()), quality);
        out.resize(size_t(std::max(n, 0)));
        return out;
    }

    strip_plan plan(int strips, int capacity, int quality = QUALITY) {
        strip_plan p;
        p.layout = layout;
        p.frame = pixels.data();
        p.width = width;
        p.height = height;
        p.quality = quality;
        p.capacity = capacity;
        plan_ok = plan_strips(p, strips);
        return p;
    }

    raw_layout layout;
    int width, height;
    jpegtest::GuardedBuffer pixels;
    videoIn vd;
    bool plan_ok = false;
};

// Every strip in turn on one lane, on the calling thread, then the join.
int encode_serially(const strip_plan &plan, unsigned char *destination) {
    strip_lane lane;
    strip_piece pieces[MAX_STRIPS];
    if (lane.start_frame(plan) != strip_result::ok) return 0;
    for (int i = 0; i < plan.strip_count; ++i) {
        if (lane.encode(plan, i, pieces[i]) != strip_result::ok) return 0;
    }
    return join_strips(plan, pieces, destination);
}

bytes strip_encode(Frame &f, int strips, int quality = QUALITY) {
    const strip_plan plan = f.plan(strips, int(f.area()), quality);
    if (!f.plan_ok) return {};
    bytes out(f.area());
    const int n = encode_serially(plan, out.data());
    out.resize(size_t(std::max(n, 0)));
    return out;
}

// libjpeg's own single encode with the settings of the plugin's encoder and a restart
// interval: what a correct join must reproduce byte for byte.
bytes single_with_restarts(Frame &f, unsigned interval, int quality = QUALITY) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    bytes out(f.area());
    int written = 0;
    yuv420_band_writer bands;
    std::vector<unsigned char> row(size_t(f.width) * 3);
    if (f.layout == raw_layout::yuv420) {
        EXPECT_TRUE(bands.prepare(f.width, f.height));
        set_yuv420_parameters(&cinfo, f.width, f.height, quality);
    } else {
        set_yuyv_parameters(&cinfo, f.width, f.height, quality);
    }
    cinfo.restart_interval = interval;
    dest_buffer(&cinfo, out.data(), int(out.size()), &written);
    jpeg_start_compress(&cinfo, TRUE);
    if (f.layout == raw_layout::yuv420)
        bands.write(&cinfo, f.pixels.data(), 0);
    else
        write_yuyv_rows(&cinfo, f.pixels.data(), f.width, f.height, 0, row.data());
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    out.resize(size_t(written));
    return out;
}

// Markers in the entropy-coded data after the first SOS: the restart markers' numbers.
std::vector<int> restart_numbers(const bytes &jpeg, unsigned *dri = nullptr) {
    std::vector<int> found;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        if (jpeg[at + 1] == 0xDD && dri) *dri = unsigned(jpeg[at + 4]) << 8 | jpeg[at + 5];
        at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    }
    at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    for (; at + 1 < jpeg.size(); ++at) {
        if (jpeg[at] != 0xFF || jpeg[at + 1] == 0x00) continue;
        if (jpeg[at + 1] >= 0xD0 && jpeg[at + 1] <= 0xD7) found.push_back(jpeg[at + 1] - 0xD0);
        ++at;
    }
    return found;
}

struct StripCase {
    raw_layout layout;
    int width, height, strips;
};

std::string strip_case_name(const ::testing::TestParamInfo<StripCase> &info) {
    const StripCase &c = info.param;
    return std::string(layout_name(c.layout)) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
           std::to_string(c.strips) + "strips";
}

class StripEncoder : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripEncoder, DecodesToTheSinglePixelsAndIsLibjpegsRestartStream) {
    const StripCase &c = GetParam();
    Frame f(c.layout, c.width, c.height);
    const bytes joined = strip_encode(f, c.strips);
    ASSERT_TRUE(f.plan_ok);
    ASSERT_FALSE(joined.empty());
    const strip_plan plan = f.plan(c.strips, int(f.area()));

    const jpegtest::Decoded strips = jpegtest::decode(joined);
    const jpegtest::Decoded single = jpegtest::decode(f.single());
    ASSERT_TRUE(strips.ok) << strips.error;
    ASSERT_TRUE(single.ok) << single.error;
    EXPECT_TRUE(strips.baseline);
    EXPECT_EQ(strips.width, c.width);
    EXPECT_EQ(strips.height, c.height);
    EXPECT_TRUE(strips.rgb == single.rgb) << "decoded pixels differ from the single encode";

    EXPECT_TRUE(joined == single_with_restarts(f, plan.restart_interval));
    EXPECT_EQ(jpegtest::stream_length(joined), joined.size());

    unsigned dri = 0;
    const std::vector<int> numbers = restart_numbers(joined, &dri);
    EXPECT_EQ(dri, plan.restart_interval);
    EXPECT_EQ(dri, unsigned(plan.strip_rows / 16) * unsigned((c.width + 15) / 16));
    ASSERT_EQ(numbers.size(), size_t(plan.strip_count - 1));
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], int(i % 8)) << "marker " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, StripEncoder,
                         ::testing::Values(
                             // Heights that are a multiple of the strip height, and ones whose last strip is short.
                             StripCase{raw_layout::yuv420, 1280, 720, 4}, StripCase{raw_layout::yuv420, 640, 480, 3},
                             StripCase{raw_layout::yuv420, 320, 256, 4}, StripCase{raw_layout::yuv420, 320, 240, 4},
                             // Odd sizes: partial blocks at the right and bottom edges, a last strip of one row.
                             StripCase{raw_layout::yuv420, 97, 113, 4}, StripCase{raw_layout::yuv420, 33, 17, 2},
                             StripCase{raw_layout::yuv420, 1, 33, 2},
                             // More strips than restart marker numbers: RST0..RST7, then RST0 again.
                             StripCase{raw_layout::yuv420, 64, 200, 13}, StripCase{raw_layout::yuyv, 1280, 720, 4},
                             StripCase{raw_layout::yuyv, 320, 240, 4}, StripCase{raw_layout::yuyv, 97, 113, 3},
                             StripCase{raw_layout::yuyv, 33, 17, 2}, StripCase{raw_layout::yuyv, 3, 50, 4},
                             StripCase{raw_layout::yuyv, 64, 200, 13}),
                         strip_case_name);

TEST(StripPlan, FramesOfOneMcuRowOrNoneAreNotCut) {
    for (const auto &[w, h] : {std::pair{640, 16}, {640, 1}, {1, 1}, {0, 480}, {640, 0}}) {
        Frame f(raw_layout::yuv420, std::max(w, 1), std::max(h, 1));
        strip_plan plan = f.plan(4, 1 << 20);
        plan.width = w;
        plan.height = h;
        EXPECT_FALSE(plan_strips(plan, 4)) << w << "x" << h;
    }
    Frame f(raw_layout::yuv420, 640, 480);
    f.plan(1, 1 << 20);
    EXPECT_FALSE(f.plan_ok) << "one strip";
    // 30 MCU rows in 4 strips: 8, 8, 8 and 6; in at most 16 strips of 2 rows: 15.
    const strip_plan p = f.plan(4, 1 << 20);
    EXPECT_EQ(p.strip_rows, 128);
    EXPECT_EQ(p.strip_count, 4);
    EXPECT_EQ(p.restart_interval, 8u * 40u);
    const strip_plan many = f.plan(40, 1 << 20);
    EXPECT_EQ(many.strip_count, 15);
    EXPECT_EQ(many.strip_rows, 32);
}

// One MCU row is not cut: the capture path gives the single encoder's bytes.
TEST(StripPool, OneMcuRowGivesTheSingleEncode) {
    encoder_pool *pool = encoder_pool::start(4);
    ASSERT_NE(pool, nullptr);
    for (raw_layout layout : {raw_layout::yuv420, raw_layout::yuyv}) {
        Frame f(layout, 1920, 16);
        bytes out(f.area());
        const int n = compress_raw_frame(pool, &f.vd, out.data(), int(out.size()), QUALITY);
        out.resize(size_t(std::max(n, 0)));
        EXPECT_EQ(out, f.single()) << layout_name(layout);
    }
    encoder_pool::release(pool);
}

// The image does not fit: 0, and nothing written past the capacity. Exactly the image's
// length fits.
class StripCapacity : public ::testing::TestWithParam<raw_layout> {};

TEST_P(StripCapacity, TooSmallGivesZeroAndStaysInside) {
    Frame f(GetParam(), 320, 240);
    const bytes whole = strip_encode(f, 4);
    ASSERT_GT(whole.size(), 4096u);
    encoder_pool *pool = encoder_pool::start(4);
    ASSERT_NE(pool, nullptr);
    const long n = long(whole.size());
    for (long capacity : {0L, 1L, 700L, 4096L, n / 4, n - 2, n - 1, n}) {
        jpegtest::GuardedBuffer area(size_t(std::max(capacity, 1L)));
        std::fill(area.data(), area.data() + area.size(), 0xA5);
        strip_plan plan = f.plan(4, int(capacity));
        ASSERT_TRUE(f.plan_ok);
        const int serial = encode_serially(plan, area.data());
        const int pooled = pool->encode(plan, area.data());
        if (capacity == n) {
            EXPECT_EQ(serial, n);
            EXPECT_EQ(pooled, n);
            EXPECT_TRUE(bytes(area.data(), area.data() + n) == whole);
        } else {
            EXPECT_EQ(serial, 0) << capacity;
            EXPECT_EQ(pooled, 0) << capacity;
        }
    }
    encoder_pool::release(pool);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StripCapacity, ::testing::Values(raw_layout::yuv420, raw_layout::yuyv),
                         [](const auto &p) { return std::string(layout_name(p.param)); });

// The pool's lanes on their threads, each taking strips as they come, give the serial
// join's bytes, frame after frame, with sizes and layouts changing between frames.
TEST(StripPool, WorkersGiveTheSerialBytesFrameAfterFrame) {
    for (int lanes = 2; lanes <= MAX_ENCODER_LANES; ++lanes) {
        encoder_pool *pool = encoder_pool::start(lanes);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->lanes(), lanes);
        for (const StripCase &c :
             {StripCase{raw_layout::yuv420, 640, 480, 0}, StripCase{raw_layout::yuyv, 97, 113, 0},
              StripCase{raw_layout::yuv420, 320, 240, 0}, StripCase{raw_layout::yuyv, 640, 480, 0}}) {
            Frame f(c.layout, c.width, c.height);
            const bytes expected = strip_encode(f, pool->strips_for(c.height));
            for (int round = 0; round < 3; ++round) {
                bytes out(f.area());
                const int n = pool->encode(f.plan(pool->strips_for(c.height), int(out.size())), out.data());
                ASSERT_GT(n, 0);
                out.resize(size_t(n));
                EXPECT_TRUE(out == expected)
                    << strip_case_name({{c.layout, c.width, c.height, pool->strips_for(c.height)}, 0});
            }
        }
        encoder_pool::release(pool);
    }
    EXPECT_EQ(encoder_pool::start(1), nullptr);
}

// ffmpeg, with every error fatal, decodes strip-joined images.
TEST(StripEncoderFfmpeg, DecodesJoinedImagesWithoutErrors) {
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
    for (const StripCase &c : {StripCase{raw_layout::yuv420, 1280, 720, 4}, StripCase{raw_layout::yuyv, 97, 113, 3},
                               StripCase{raw_layout::yuv420, 64, 200, 13}}) {
        Frame f(c.layout, c.width, c.height);
        const bytes joined = strip_encode(f, c.strips);
        ASSERT_FALSE(joined.empty());
        char path[] = "/tmp/strip_jpeg_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, joined.data(), joined.size()), ssize_t(joined.size()));
        close(fd);
        const std::string command =
            std::string("ffmpeg -nostdin -hide_banner -v error -err_detect explode -xerror -i ") + path +
            " -f null - 2>&1";
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char chunk[256];
        while (fgets(chunk, sizeof chunk, pipe)) output += chunk;
        const int status = pclose(pipe);
        unlink(path);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "") << strip_case_name({c, 0});
    }
}

}  // namespace
