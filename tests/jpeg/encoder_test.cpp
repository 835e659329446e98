// The two frame encoders: what a decoder finds in their images, byte equality with a
// plain libjpeg encode of the same data, frames read only inside their bounds, and the
// result when the image does not fit.
#include "color_reference.h"
#include "jpeg_support.h"
#include "jpeg_utils.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

enum class Layout { Yuv420, Yuyv };

const char *layout_name(Layout layout) { return layout == Layout::Yuv420 ? "Yuv420" : "Yuyv"; }

// A device context whose raw frame holds exactly one frame and ends at a guard page.
struct Camera {
    Camera(Layout kind, int width, int height)
        : layout(kind),
          frame(kind == Layout::Yuv420 ? testframes::yuv420(width, height) : testframes::yuyv(width, height)) {
        vd.width = width;
        vd.height = height;
        vd.raw_frame = frame.data();
    }

    // The encoders must leave the raw frame as it is: plain_encode_of and reference_rgb read it
    // after the call, and EncoderCapacity compresses the same Camera twice.
    int compress(unsigned char *buffer, int size, int quality) {
        return layout == Layout::Yuv420 ? compress_yuv420_to_jpeg(&vd, buffer, size, quality)
                                        : compress_yuyv_to_jpeg(&vd, buffer, size, quality);
    }

    // What the conversion's formula makes of the frame, R, G, B per pixel.
    bytes reference_rgb() {
        const size_t area = static_cast<size_t>(vd.width) * vd.height;
        bytes rgb(3 * area);
        if (layout == Layout::Yuyv) {
            colorref::yuyv_frame(frame.data(), vd.width, vd.height, rgb.data());
        } else {
            colorref::yuv420_frame_bgr(frame.data(), vd.width, vd.height, rgb.data());
            // yuv420_frame_bgr writes B, G, R; the swap brings the triplets into R, G, B order for
            // the PSNR against the decoded image.
            for (size_t p = 0; p < area; ++p) std::swap(rgb[3 * p], rgb[3 * p + 2]);
        }
        return rgb;
    }

    Layout layout;
    jpegtest::GuardedBuffer frame;
    videoIn vd;
};

// The planes as libjpeg's raw-data interface must see them: padded to whole bands with
// the last column and row repeated, neutral chroma where the planes are empty.
bytes plain_encode_of(Camera &cam, int quality) {
    const int width = cam.vd.width, height = cam.vd.height;
    // The YUYV encoder is compared through RGB, so its expected bytes rest on the reference
    // conversion; the 4:2:0 one is compared through its planes without any colour conversion.
    if (cam.layout == Layout::Yuyv) return jpegtest::plain_rgb_encode(width, height, cam.reference_rgb(), quality);
    const uint8_t *f = cam.frame.data();
    const size_t area = static_cast<size_t>(width) * height;
    // Rounds up to multiples of 16, the luma size of one 4:2:0 coding unit: 650 x 367 becomes 656
    // x 368, and the chroma planes 328 x 184. libjpeg's raw interface takes whole bands, so the
    // padding must hold the same samples on both sides for the bytes to compare equal.
    const int stride = (width + 15) / 16 * 16, rows = (height + 15) / 16 * 16;
    const int cw = width / 2, ch = height / 2;
    bytes y(static_cast<size_t>(stride) * rows), u(y.size() / 4), v(y.size() / 4);
    // min() repeats the last real row and column: for 17 x 9, columns 17 to 31 copy column 16 and
    // rows 9 to 15 copy row 8.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < stride; ++c)
            y[static_cast<size_t>(r) * stride + c] =
                f[static_cast<size_t>(std::min(r, height - 1)) * width + std::min(c, width - 1)];
    for (int r = 0; r < rows / 2; ++r)
        for (int c = 0; c < stride / 2; ++c) {
            const size_t at = static_cast<size_t>(r) * (stride / 2) + c;
            // A width or height of 1 leaves no chroma: 37 x 1 has ch = 0, and clamping to ch - 1
            // would index row -1.
            if (cw == 0 || ch == 0) {
                u[at] = v[at] = 128;
                continue;
            }
            const size_t from = static_cast<size_t>(std::min(r, ch - 1)) * cw + std::min(c, cw - 1);
            u[at] = f[area + from];
            // V starts at area + area / 4, not at area + cw * ch. For 17 x 9 these differ: area is
            // 153, so V starts at 153 + 38 = 191, while U uses only 8 * 4 = 32 bytes.
            v[at] = f[area + area / 4 + from];
        }
    return jpegtest::plain_raw_encode(width, height, y, stride, u, v, stride / 2, rows, quality);
}

// min_psnr is a lower bound in dB between the decoded image and reference_rgb(); what can be
// reached depends on size and quality, so a new case needs its own figure.
struct EncodeCase {
    Layout layout;
    int width, height, quality;
    double min_psnr;
};

std::string case_name(const ::testing::TestParamInfo<EncodeCase> &info) {
    const EncodeCase &c = info.param;
    return std::string(layout_name(c.layout)) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height) +
           "_q" + std::to_string(c.quality);
}

class Encoder : public ::testing::TestWithParam<EncodeCase> {
  protected:
    // Encodes once for each test body, since GoogleTest builds a new fixture per test. The floor
    // of 4096 bytes is for tiny frames: 1 x 1 would give 2 bytes, less than the JPEG headers take.
    void SetUp() override {
        const EncodeCase &c = GetParam();
        cam = std::make_unique<Camera>(c.layout, c.width, c.height);
        // The capture thread's area: frame_size = W x H x 2 bytes.
        out.assign(std::max<size_t>(2 * static_cast<size_t>(c.width) * c.height, 4096), 0xEE);
        result = cam->compress(out.data(), static_cast<int>(out.size()), c.quality);
    }
    std::unique_ptr<Camera> cam;
    bytes out;
    int result = 0;
};

TEST_P(Encoder, ResultIsTheStreamFromSoiToEoi) {
    ASSERT_GT(result, 0);
    // stream_length gets the whole area and not the result, so it measures independently where the
    // image ends.
    EXPECT_EQ(static_cast<size_t>(result), jpegtest::stream_length(out.data(), out.size()));
}

TEST_P(Encoder, DecoderFindsTheFrame) {
    const EncodeCase &c = GetParam();
    ASSERT_GT(result, 0);
    const jpegtest::Decoded d = jpegtest::decode(out.data(), static_cast<size_t>(result));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    ASSERT_EQ(d.components, 3);
    EXPECT_TRUE(d.baseline);

    // 4:2:0 has two luma samples each way for one of each chroma. YUYV is encoded from RGB, so its
    // expected factors come from default_rgb_sampling instead of being written here.
    int h[3] = {2, 1, 1}, v[3] = {2, 1, 1};
    if (c.layout == Layout::Yuyv) jpegtest::default_rgb_sampling(h, v);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(d.h_samp[k], h[k]) << "component " << k;
        EXPECT_EQ(d.v_samp[k], v[k]) << "component " << k;
    }
    const auto tables = jpegtest::reference_quant_tables(c.quality);
    EXPECT_EQ(d.quant_table_of[0], 0);
    EXPECT_EQ(d.quant_table_of[1], 1);
    EXPECT_EQ(d.quant_table_of[2], 1);
    EXPECT_EQ(d.quant[0], tables[0]);
    EXPECT_EQ(d.quant[1], tables[1]);

    // JPEG loses detail, so the pixels are held to a bound and not to equality. This check ties
    // the image to the frame's content: swapped chroma planes or misplaced rows would leave the
    // header checks above untouched.
    EXPECT_GE(jpegtest::psnr(d.rgb, cam->reference_rgb()), c.min_psnr);
}

// Stricter than the decoder test: it also covers the padding samples beyond the frame's edge,
// which a decoder crops away. Equality can be asked for because both sides use libjpeg with the
// same quality.
TEST_P(Encoder, BytesEqualAPlainEncodeOfTheSameData) {
    ASSERT_GT(result, 0);
    const bytes expected = plain_encode_of(*cam, GetParam().quality);
    EXPECT_EQ(bytes(out.begin(), out.begin() + result), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Encoder,
                         ::testing::Values(
                             // Named camera sizes; 120, 200 and 600 rows end in a partial band. The PSNR bounds
                             // sit a few dB under what libjpeg reaches on the test scene.
                             EncodeCase{Layout::Yuv420, 640, 480, 85, 37},
                             EncodeCase{Layout::Yuv420, 160, 120, 50, 29},
                             EncodeCase{Layout::Yuv420, 320, 200, 85, 35},
                             EncodeCase{Layout::Yuv420, 800, 600, 95, 39},
                             // Widths that leave partial blocks, odd sizes, frames below one band.
                             EncodeCase{Layout::Yuv420, 650, 367, 90, 37}, EncodeCase{Layout::Yuv420, 17, 9, 75, 21},
                             EncodeCase{Layout::Yuv420, 3, 5, 100, 37}, EncodeCase{Layout::Yuv420, 2, 2, 85, 28},
                             EncodeCase{Layout::Yuv420, 1, 1, 85, 40}, EncodeCase{Layout::Yuv420, 1, 17, 85, 44},
                             EncodeCase{Layout::Yuv420, 37, 1, 85, 44}, EncodeCase{Layout::Yuyv, 640, 480, 85, 36},
                             EncodeCase{Layout::Yuyv, 160, 120, 50, 28}, EncodeCase{Layout::Yuyv, 320, 200, 85, 34},
                             EncodeCase{Layout::Yuyv, 650, 367, 90, 36}, EncodeCase{Layout::Yuyv, 17, 9, 75, 20},
                             EncodeCase{Layout::Yuyv, 3, 5, 100, 23}, EncodeCase{Layout::Yuyv, 1, 1, 85, 45},
                             EncodeCase{Layout::Yuyv, 37, 1, 85, 35}),
                         case_name);

// The image does not fit: nothing past the area is written and the encoder reports 0,
// so the capture loop publishes nothing. One byte more than the image fits again.
struct CapacityCase {
    Layout layout;
    long bytes;  // capacity, or relative to the image's length
    bool relative;
    bool fits;
};

class EncoderCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(EncoderCapacity, TooSmallAreaGivesZeroAndStaysInside) {
    const CapacityCase &c = GetParam();
    Camera cam(c.layout, 640, 480);
    bytes full(640 * 480 * 2);
    const int length = cam.compress(full.data(), static_cast<int>(full.size()), 80);
    // Makes sure the fixed capacities 100, 4096 and 5000 really are too small.
    ASSERT_GT(length, 2 * JPEG_SCRATCH_SIZE);

    const size_t capacity = static_cast<size_t>(c.relative ? length + c.bytes : c.bytes);
    constexpr size_t GUARD = 512;
    bytes area(capacity + GUARD, 0xA5);
    const int result = cam.compress(area.data(), static_cast<int>(capacity), 80);

    // An image that is cut reports 0 and not the bytes placed, unlike the destination's count. A
    // capacity equal to the length still fits and returns the full length.
    EXPECT_EQ(result, c.fits ? length : 0);
    EXPECT_EQ(bytes(area.begin() + capacity, area.end()), bytes(GUARD, 0xA5));
    if (c.fits) {
        EXPECT_EQ(bytes(area.begin(), area.begin() + length), bytes(full.begin(), full.begin() + length));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, EncoderCapacity,
    ::testing::Values(CapacityCase{Layout::Yuv420, 0, false, false}, CapacityCase{Layout::Yuv420, 100, false, false},
                      CapacityCase{Layout::Yuv420, 4096, false, false}, CapacityCase{Layout::Yuv420, -1, true, false},
                      CapacityCase{Layout::Yuv420, 0, true, true}, CapacityCase{Layout::Yuyv, 0, false, false},
                      CapacityCase{Layout::Yuyv, 5000, false, false}, CapacityCase{Layout::Yuyv, -1, true, false},
                      CapacityCase{Layout::Yuyv, 0, true, true}),
    [](const auto &p) {
        const CapacityCase &c = p.param;
        std::string name = std::string(layout_name(c.layout)) + "_";
        if (!c.relative) return name + std::to_string(c.bytes) + "Bytes";
        return name + (c.bytes < 0 ? "OneShortOfTheImage" : "ExactlyTheImage");
    });

class EncoderEmptyFrame : public ::testing::TestWithParam<std::tuple<Layout, int, int>> {};

TEST_P(EncoderEmptyFrame, NoImageAndNothingWritten) {
    const auto [layout, width, height] = GetParam();
    bytes frame(64, 100);
    videoIn vd;
    vd.width = width;
    vd.height = height;
    vd.raw_frame = frame.data();
    bytes area(4096, 0xEE);
    // The area is roomy and the frame pointer has real bytes behind it, so a result of 0 comes
    // from the empty size and not from a lack of space.
    const int result = layout == Layout::Yuv420 ? compress_yuv420_to_jpeg(&vd, area.data(), 4096, 80)
                                                : compress_yuyv_to_jpeg(&vd, area.data(), 4096, 80);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(area, bytes(4096, 0xEE));
}

// Combine gives 2 layouts x 1 width x 2 heights = 4 cases: the width is 0 in each, with height 0
// or 16.
INSTANTIATE_TEST_SUITE_P(Sizes, EncoderEmptyFrame,
                         ::testing::Combine(::testing::Values(Layout::Yuv420, Layout::Yuyv), ::testing::Values(0),
                                            ::testing::Values(0, 16)));

}  // namespace
