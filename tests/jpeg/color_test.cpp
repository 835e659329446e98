// The fixed-point colour conversions: worked examples, every input value against the
// plain per-pixel reference, and the frame walks for odd sizes.
#include "color_reference.h"
#include "test_cases.h"
#include "jpeg_support.h"
#include "jpeg_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The fixed seed makes std::mt19937 yield the same bytes in each run, so a failing case can be
// reproduced.
bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    bytes out(n);
    for (auto &b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// One YUYV group holds two pixels: each has its own luma, and both share the U and V between them.
struct GroupCase {
    const char *name;
    uint8_t group[4];  // Y, U, Y, V
    uint8_t rgb[6];    // both pixels
};

class YuyvExamples : public ::testing::TestWithParam<GroupCase> {};

TEST_P(YuyvExamples, GroupGivesTheseBytes) {
    const GroupCase &c = GetParam();
    bytes out(6, 0xEE);
    yuyv_to_rgb_row(c.group, out.data(), 2, false);
    EXPECT_EQ(out, bytes(c.rgb, c.rgb + 6));
}

// SaturatedRed stops at 254: with V - 128 = 127, red is (76 * 256 + 359 * 127) >> 8 = 65049 >> 8 =
// 254. Its green and blue sums, -1 and -66, both shift to -1 and are limited to 0.
INSTANTIATE_TEST_SUITE_P(Worked, YuyvExamples,
                         ::testing::Values(
                             // 217.75 truncates to 217; -37.5 rounds down to -38 and is limited to 0.
                             GroupCase{"TruncationAndLowerLimit", {128, 64, 76, 192}, {217, 104, 14, 165, 52, 0}},
                             GroupCase{"Black", {0, 128, 0, 128}, {0, 0, 0, 0, 0, 0}},
                             GroupCase{"White", {255, 128, 255, 128}, {255, 255, 255, 255, 255, 255}},
                             GroupCase{"SaturatedRed", {76, 85, 76, 255}, {254, 0, 0, 254, 0, 0}}),
                         testsupport::CaseName());

// Every (Y, U, V): one row of 256 pixels per (U, V), Y running through all values.
TEST(YuyvRow, EveryInputMatchesTheReference) {
    bytes group_row(512), got(768), want(768);
    for (int u = 0; u < 256; ++u) {
        for (int v = 0; v < 256; ++v) {
            // Group k carries luma 2k and 2k + 1, so pixel n of the row has luma n; the last
            // group, k = 127, gives 254 and 255.
            for (int k = 0; k < 128; ++k) {
                group_row[4 * k] = static_cast<uint8_t>(2 * k);
                group_row[4 * k + 1] = static_cast<uint8_t>(u);
                group_row[4 * k + 2] = static_cast<uint8_t>(2 * k + 1);
                group_row[4 * k + 3] = static_cast<uint8_t>(v);
            }
            yuyv_to_rgb_row(group_row.data(), got.data(), 256, false);
            colorref::yuyv_row(group_row.data(), want.data(), 256);
            // ASSERT ends the test at the first bad (U, V) pair, instead of printing up to 65536
            // mismatching rows.
            ASSERT_EQ(got, want) << "U " << u << " V " << v;
        }
    }
}

// Rows of every length around the block size, starting on either pixel of a group.
TEST(YuyvRow, EveryLengthAndStartMatchesTheReference) {
    // 80 groups are enough: the longest case, 150 pixels starting on a second pixel, needs 76.
    const bytes stream = random_bytes(4 * 80, 11);
    for (int pixels = 0; pixels <= 150; ++pixels) {
        for (bool second : {false, true}) {
            // Groups touched, rounded up; starting on the second pixel uses up one extra place. 3
            // pixels from there need (3 + 1 + 1) / 2 = 2 groups, and 0 pixels from a first pixel
            // need none.
            const int groups = (pixels + (second ? 1 : 0) + 1) / 2;
            // The source holds just the groups these pixels touch, so a block conversion that
            // reads ahead leaves the buffer.
            jpegtest::GuardedBuffer src(bytes(stream.begin(), stream.begin() + 4 * groups));
            // The three spare bytes stay 0xEE in want, so writing one pixel too many makes the
            // comparison fail.
            bytes got(3 * pixels + 3, 0xEE), want(3 * pixels + 3, 0xEE);
            yuyv_to_rgb_row(src.data(), got.data(), pixels, second);
            colorref::yuyv_row(src.data(), want.data(), pixels, second);
            ASSERT_EQ(got, want) << pixels << " pixels, second " << second;
        }
    }
}

// Row 0 takes group 0 and the first pixel of group 1; row 1 must then start at that group's second
// pixel, luma 40. Neutral chroma makes each RGB triplet equal to its luma, so the expected bytes
// show which pixel was read.
TEST(YuyvFrame, GroupSpansTwoRowsWithAnOddWidth) {
    const uint8_t frame[] = {10, 128, 20, 128, 30, 128, 40, 128, 50, 128, 60, 128};
    bytes row(9);
    yuyv_frame_row_to_rgb(frame, 3, 2, 0, row.data());
    EXPECT_EQ(row, (bytes{10, 10, 10, 20, 20, 20, 30, 30, 30}));
    yuyv_frame_row_to_rgb(frame, 3, 2, 1, row.data());
    EXPECT_EQ(row, (bytes{40, 40, 40, 50, 50, 50, 60, 60, 60}));
}

// Whole frames row by row, the frame flush against a guard page.
class YuyvFrameSizes : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(YuyvFrameSizes, RowsMatchTheStreamWalkAndStayInsideTheFrame) {
    const auto [width, height] = GetParam();
    const size_t total = static_cast<size_t>(width) * height;
    // With an odd pixel count the frame ends before the last group's V. At 3 x 3 it has 18 bytes:
    // the last pixel's group starts at byte 16, its V would be byte 19, and the V at byte 15 is
    // used instead.
    jpegtest::GuardedBuffer frame(random_bytes(2 * total, static_cast<uint32_t>(width * 131 + height)));
    bytes want(3 * total);
    colorref::yuyv_frame(frame.data(), width, height, want.data());
    bytes got(3 * total, 0xEE);
    for (int r = 0; r < height; ++r)
        yuyv_frame_row_to_rgb(frame.data(), width, height, r, got.data() + 3 * static_cast<size_t>(r) * width);
    EXPECT_EQ(got, want);
}

// 1x1 is the one size with no earlier group to borrow V from, so it reaches the neutral 128. 1x2
// starts its second row in the middle of a group.
INSTANTIATE_TEST_SUITE_P(Sizes, YuyvFrameSizes,
                         ::testing::Values(std::pair{1, 1}, std::pair{1, 2}, std::pair{3, 1}, std::pair{3, 2},
                                           std::pair{3, 3}, std::pair{5, 7}, std::pair{33, 3}, std::pair{64, 2},
                                           std::pair{65, 5}),
                         [](const auto &p) {
                             return std::to_string(p.param.first) + "x" + std::to_string(p.param.second);
                         });

// yuv420p_to_bgr

// A device context of this size; only width and height are read.
struct Sized {
    // Sets just the two sizes; a test that needs another field of the context must set it itself.
    Sized(int width, int height) {
        vd.width = width;
        vd.height = height;
    }
    videoIn vd;
};

// These are the YUV values of the TruncationAndLowerLimit group, so the top row must give the same
// colours with red and blue swapped. The single U and V serve all four pixels.
TEST(YuvToBgr, WorkedExampleInBlueGreenRedOrder) {
    // 2 x 2: luma 128, 76 / 0, 0; U 64; V 192.
    const uint8_t frame[] = {128, 76, 0, 0, 64, 192};
    Sized sized(2, 2);
    videoIn &vd = sized.vd;
    bytes out(12, 0xEE);
    ASSERT_EQ(yuv420p_to_bgr(&vd, frame, sizeof frame, out.data()), 0);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 6), (bytes{14, 104, 217, 0, 52, 165}));
}

TEST(YuvToBgr, ChromaSamplesServeTheirSquares) {
    // 4 x 4 of grey luma; chroma samples 0..3 differ only in U.
    bytes frame(24, 128);
    const uint8_t u_samples[4] = {0, 80, 170, 255};
    // U starts at byte 16, after the luma; the V plane at 20 keeps its 128.
    for (int k = 0; k < 4; ++k) frame[16 + k] = u_samples[k];
    Sized sized(4, 4);
    videoIn &vd = sized.vd;
    bytes out(48);
    ASSERT_EQ(yuv420p_to_bgr(&vd, frame.data(), 24, out.data()), 0);
    const auto blue = [&](int row, int col) { return out[3 * (row * 4 + col)]; };
    // At luma 128 the four U samples give blue 0, 42, 202 and 255. As these all differ, a pixel
    // that takes its chroma from the wrong square is noticed.
    const auto blue_of = [](int u) { return colorref::pixel(128, u, 128).b; };
    EXPECT_EQ(blue(0, 1), blue_of(u_samples[0]));
    EXPECT_EQ(blue(1, 0), blue_of(u_samples[0]));
    EXPECT_EQ(blue(0, 2), blue_of(u_samples[1]));
    EXPECT_EQ(blue(2, 0), blue_of(u_samples[2]));
    EXPECT_EQ(blue(3, 3), blue_of(u_samples[3]));
}

struct ShortCase {
    const char *name;
    int width, height, length;
    int result;
};

class YuvToBgrLength : public ::testing::TestWithParam<ShortCase> {};

// The buffer has 64 bytes in each case, so it is the length argument, not the real storage, that
// decides the result. The output must keep its 0xEE fill even when the call returns 0.
TEST_P(YuvToBgrLength, ShortOrEmptyFramesWriteNothing) {
    const ShortCase &c = GetParam();
    const bytes frame(64, 100);
    Sized sized(c.width, c.height);
    videoIn &vd = sized.vd;
    bytes out(256, 0xEE);
    EXPECT_EQ(yuv420p_to_bgr(&vd, frame.data(), c.length, out.data()), c.result);
    EXPECT_EQ(out, bytes(256, 0xEE));
}

// The length needed is 3 * W * H / 2 rounded down: 24 for 4 x 4 and 13 for 3 x 3, so 23 and 12 are
// one short. A zero dimension needs no bytes and counts as success.
INSTANTIATE_TEST_SUITE_P(Cases, YuvToBgrLength,
                         ::testing::Values(ShortCase{"OneByteShort", 4, 4, 23, -1},
                                           ShortCase{"OddSizeOneByteShort", 3, 3, 12, -1},
                                           ShortCase{"NoLength", 2, 2, 0, -1}, ShortCase{"ZeroWidth", 0, 4, 64, 0},
                                           ShortCase{"ZeroHeight", 4, 0, 64, 0}),
                         testsupport::CaseName());

// Every (Y, U, V): 512 x 512 frames whose chroma sample (i, j) is U = j, V = i and whose
// 2 x 2 squares hold four luma values; 64 frames cover all luma values.
TEST(YuvToBgr, EveryInputMatchesTheReference) {
    constexpr int W = 512, H = 512;
    constexpr size_t AREA = static_cast<size_t>(W) * H;
    bytes frame(AREA * 3 / 2), got(AREA * 3), want(AREA * 3);
    // Each chroma plane is 256 x 256, one sample for each (U, V) pair; V begins AREA / 4 bytes
    // after U.
    for (int c = 0; c < 256; ++c)
        for (int j = 0; j < 256; ++j) {
            frame[AREA + c * 256 + j] = static_cast<uint8_t>(j);
            frame[AREA + AREA / 4 + c * 256 + j] = static_cast<uint8_t>(c);
        }
    Sized sized(W, H);
    videoIn &vd = sized.vd;
    // Each square holds base, base + 1, base + 2 and base + 3, so every chroma pair meets four new
    // lumas per frame; the last base, 252, reaches 255.
    for (int base = 0; base < 256; base += 4) {
        for (int i = 0; i < H; ++i)
            for (int j = 0; j < W; ++j)
                frame[static_cast<size_t>(i) * W + j] = static_cast<uint8_t>(base + 2 * (i % 2) + j % 2);
        // Refilled for each frame, so that pixels left from the previous one cannot pass as
        // freshly written.
        std::fill(got.begin(), got.end(), 0xEE);
        ASSERT_EQ(yuv420p_to_bgr(&vd, frame.data(), static_cast<int>(frame.size()), got.data()), 0);
        colorref::yuv420_frame_bgr(frame.data(), W, H, want.data());
        ASSERT_EQ(got, want) << "luma " << base << " to " << base + 3;
    }
}

// Odd and tiny sizes: the frame of exactly (3 W H) / 2 bytes ends at a guard page.
class YuvToBgrSizes : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(YuvToBgrSizes, MatchesTheReferenceAndStaysInsideTheFrame) {
    const auto [width, height] = GetParam();
    const size_t area = static_cast<size_t>(width) * height;
    // Rounds down for an odd area: 3 x 3 gives 13 bytes, 9 of luma, with U read at 9 and V at 9 +
    // 9 / 4 = 11. V is placed by area / 4, not by the size of the U plane: at 7 x 9 that is 15
    // against 3 * 4 = 12.
    const size_t length = 3 * area / 2;
    jpegtest::GuardedBuffer frame(random_bytes(length, static_cast<uint32_t>(width * 17 + height)));
    Sized sized(width, height);
    videoIn &vd = sized.vd;
    // The output is guarded too and has no spare room, so a vector store that runs past the last
    // pixel leaves the buffer.
    jpegtest::GuardedBuffer out(3 * area);
    std::memset(out.data(), 0xEE, out.size());
    ASSERT_EQ(yuv420p_to_bgr(&vd, frame.data(), static_cast<int>(length), out.data()), 0);
    bytes want(3 * area);
    colorref::yuv420_frame_bgr(frame.data(), width, height, want.data());
    EXPECT_EQ(bytes(out.data(), out.data() + out.size()), want);
}

// 1x1, 2x1, 1x2 and 130x1 have an empty chroma plane and come out grey. The sizes with an odd side
// above 1 make the last column or row reuse the nearest chroma sample.
INSTANTIATE_TEST_SUITE_P(Sizes, YuvToBgrSizes,
                         ::testing::Values(std::pair{1, 1}, std::pair{2, 1}, std::pair{1, 2}, std::pair{3, 3},
                                           std::pair{5, 2}, std::pair{2, 5}, std::pair{130, 1}, std::pair{7, 9},
                                           std::pair{65, 33}, std::pair{64, 64}),
                         [](const auto &p) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, hence the "x" between the numbers.
                             return std::to_string(p.param.first) + "x" + std::to_string(p.param.second);
                         });

}  // namespace
