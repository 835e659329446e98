// Packed 4:2:2 frames made into YU12 planes: the planes are libv4lconvert's, whole or strip by
// strip, and a packed frame encodes to the very bytes of the YU12 frame libv4lconvert makes
// of it, on the strip pool and on the single encoder. Odd heights: see reference_planes.
#include "encoder_pool.h"
#include "jpeg_utils.h"
#include "packed_planes.h"
#include "test_frames.h"

#include <gtest/gtest.h>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct PackedCase {
    std::string name;
    uint32_t fourcc;
    int width, height;
    int padding = 0;  // bytes after each row of the packed frame
};

packed_order order_of(uint32_t fourcc) {
    return fourcc == V4L2_PIX_FMT_UYVY ? packed_order::uyvy : packed_order::yuyv;
}

// The scene as packed 4:2:2 of this order, rows `stride` bytes apart, and one spare row:
// libv4lconvert reads a row past the frame when the height is odd.
bytes packed_scene(const PackedCase &c) {
    const bytes yuyv = testframes::yuyv(c.width, c.height);
    const size_t row = size_t(c.width) * 2, stride = row + size_t(c.padding);
    bytes out(stride * size_t(c.height + 1), 0);
    for (int y = 0; y < c.height; ++y) {
        const uint8_t *src = &yuyv[row * size_t(y)];
        uint8_t *dst = &out[stride * size_t(y)];
        for (size_t i = 0; i < row; i += 4) {
            if (c.fourcc == V4L2_PIX_FMT_UYVY) {
                const uint8_t group[4] = {src[i + 1], src[i], src[i + 3], src[i + 2]};
                std::memcpy(dst + i, group, 4);
            } else {
                std::memcpy(dst + i, src + i, 4);
            }
        }
    }
    return out;
}

int refuse_ioctl(void *, int, unsigned long request, void *arg) {
    // Enough of a device for libv4lconvert to start: a capture device with no formats.
    if (request == VIDIOC_QUERYCAP) {
        auto *cap = static_cast<v4l2_capability *>(arg);
        std::memset(cap, 0, sizeof *cap);
        std::strcpy(reinterpret_cast<char *>(cap->driver), "test");
        cap->capabilities = cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
    }
    errno = EINVAL;
    return -1;
}

ssize_t refuse_read(void *, int, void *, size_t) {
    errno = EINVAL;
    return -1;
}

// The YU12 frame the installed libv4lconvert makes of the packed one (its own buffer size).
bytes libv4lconvert_planes(const PackedCase &c, const bytes &packed) {
    libv4l_dev_ops ops{};
    ops.ioctl = refuse_ioctl;
    ops.read = refuse_read;
    v4lconvert_data *data = v4lconvert_create_with_dev_ops(-1, nullptr, &ops);
    if (data == nullptr) return {};
    v4l2_format src{}, dst{};
    src.type = dst.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    src.fmt.pix.width = dst.fmt.pix.width = uint32_t(c.width);
    src.fmt.pix.height = dst.fmt.pix.height = uint32_t(c.height);
    src.fmt.pix.pixelformat = c.fourcc;
    src.fmt.pix.bytesperline = uint32_t(c.width * 2 + c.padding);
    src.fmt.pix.sizeimage = src.fmt.pix.bytesperline * uint32_t(c.height);
    dst.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    dst.fmt.pix.bytesperline = uint32_t(c.width);
    bytes out(size_t(c.width) * size_t(c.height) * 2, 0);
    const int n = v4lconvert_convert(data, &src, &dst, const_cast<uint8_t *>(packed.data()),
                                     int(src.fmt.pix.sizeimage), out.data(), int(out.size()));
    v4lconvert_destroy(data);
    if (n <= 0) return {};
    return out;
}

// The planes as libv4lconvert makes them, laid out as yuv420_plane_bytes says. Its own
// conversion of an odd height runs a chroma row past the frame (and that row over the V plane's
// start), so there the planes are those of the frame without its last row, plus that row's luma.
bytes reference_planes(const PackedCase &c, const bytes &packed) {
    const bool odd = c.height % 2 != 0;
    PackedCase even = c;
    even.height = c.height - (odd ? 1 : 0);
    const bytes converted = libv4lconvert_planes(even, packed);
    if (converted.empty()) return {};
    const size_t width = size_t(c.width), area = width * size_t(c.height), even_area = width * size_t(even.height);
    const size_t chroma = (width / 2) * size_t(c.height / 2);
    bytes out(yuv420_plane_bytes(c.width, c.height), 0);
    std::copy_n(converted.begin(), even_area, out.begin());
    if (odd) {
        const uint8_t *last = &packed[size_t(even.height) * (width * 2 + size_t(c.padding))];
        for (size_t x = 0; x < width; ++x) out[even_area + x] = last[2 * x + (c.fourcc == V4L2_PIX_FMT_UYVY ? 1 : 0)];
    }
    std::copy_n(converted.begin() + std::ptrdiff_t(even_area), chroma, out.begin() + std::ptrdiff_t(area));
    std::copy_n(converted.begin() + std::ptrdiff_t(even_area + even_area / 4), chroma,
                out.begin() + std::ptrdiff_t(area + area / 4));
    return out;
}

// What the encoders read of the planes: all but the gap an odd height leaves before V.
bytes read_by_encoders(const bytes &planes, int width, int height) {
    const size_t area = size_t(width) * size_t(height), chroma = size_t(width / 2) * size_t(height / 2);
    bytes out(planes.begin(), planes.begin() + std::ptrdiff_t(area + chroma));
    out.insert(out.end(), planes.begin() + std::ptrdiff_t(area + area / 4),
               planes.begin() + std::ptrdiff_t(area + area / 4 + chroma));
    return out;
}

class PackedPlanes : public ::testing::TestWithParam<PackedCase> {};

// Whole, and in strips of uneven even heights, as lanes convert them.
TEST_P(PackedPlanes, AreLibv4lconvertsWholeAndStripByStrip) {
    const PackedCase &c = GetParam();
    const bytes packed = packed_scene(c);
    const bytes reference = reference_planes(c, packed);
    ASSERT_FALSE(reference.empty()) << "libv4lconvert refused the conversion";
    const size_t stride = size_t(c.width) * 2 + size_t(c.padding);

    bytes whole(yuv420_plane_bytes(c.width, c.height), 0xEE);
    packed422_to_yuv420(packed.data(), stride, c.width, c.height, order_of(c.fourcc), 0, c.height, whole.data());
    EXPECT_TRUE(read_by_encoders(whole, c.width, c.height) == read_by_encoders(reference, c.width, c.height));

    bytes strips(whole.size(), 0xEE);
    for (int first = 0, piece = 2; first < c.height; first += piece, piece = piece % 48 + 16)
        packed422_to_yuv420(packed.data(), stride, c.width, c.height, order_of(c.fourcc), first, piece,
                            strips.data());
    EXPECT_TRUE(read_by_encoders(strips, c.width, c.height) == read_by_encoders(whole, c.width, c.height));
}

const PackedCase PLANE_CASES[] = {
    {"yuyv_2x2", V4L2_PIX_FMT_YUYV, 2, 2},
    {"uyvy_22x14", V4L2_PIX_FMT_UYVY, 22, 14},
    {"yuyv_640x480", V4L2_PIX_FMT_YUYV, 640, 480},
    {"uyvy_1280x720", V4L2_PIX_FMT_UYVY, 1280, 720},
    {"yuyv_1920x1080", V4L2_PIX_FMT_YUYV, 1920, 1080},
    {"yuyv_padded_rows_640x480", V4L2_PIX_FMT_YUYV, 640, 480, 64},
    {"uyvy_odd_height_8x5", V4L2_PIX_FMT_UYVY, 8, 5},
    {"yuyv_odd_height_1920x1081", V4L2_PIX_FMT_YUYV, 1920, 1081},
};

INSTANTIATE_TEST_SUITE_P(Sizes, PackedPlanes, ::testing::ValuesIn(PLANE_CASES),
                         [](const auto &p) { return p.param.name; });

// A packed capture encodes to the bytes of the YU12 frame libv4lconvert makes of it: on the
// pool (strip by strip in the lanes) and without it.
class PackedEncode : public ::testing::TestWithParam<PackedCase> {};

TEST_P(PackedEncode, GivesTheBytesOfLibv4lconvertsFrame) {
    const PackedCase &c = GetParam();
    bytes packed = packed_scene(c);
    bytes reference = reference_planes(c, packed);
    ASSERT_FALSE(reference.empty());
    bytes planes(yuv420_plane_bytes(c.width, c.height), 0xEE);

    videoIn capture;
    capture.width = c.width;
    capture.height = c.height;
    capture.pixel_format = V4L2_PIX_FMT_YUV420;
    capture.capture_format = c.fourcc;
    capture.raw_frame = packed.data();
    capture.planes = planes.data();
    videoIn converted;
    converted.width = c.width;
    converted.height = c.height;
    converted.pixel_format = converted.capture_format = V4L2_PIX_FMT_YUV420;
    converted.raw_frame = reference.data();

    encoder_pool *pool = encoder_pool::start(4);
    ASSERT_NE(pool, nullptr);
    const size_t capacity = size_t(c.width) * size_t(c.height) * 2 + 4096;
    for (encoder_pool *lanes : {pool, static_cast<encoder_pool *>(nullptr)}) {
        bytes got(capacity), want(capacity);
        const int n = compress_raw_frame(lanes, &capture, got.data(), int(capacity), 80);
        const int m = compress_raw_frame(lanes, &converted, want.data(), int(capacity), 80);
        ASSERT_GT(m, 0);
        got.resize(size_t(std::max(n, 0)));
        want.resize(size_t(m));
        EXPECT_TRUE(got == want) << (lanes ? "pool" : "single encoder");
    }
    encoder_pool::release(pool);
    capture.raw_frame = capture.planes = converted.raw_frame = nullptr;
}

const PackedCase ENCODE_CASES[] = {
    {"yuyv_160x120", V4L2_PIX_FMT_YUYV, 160, 120},  // below the pool's threshold
    {"uyvy_640x480", V4L2_PIX_FMT_UYVY, 640, 480},
    {"yuyv_1280x720", V4L2_PIX_FMT_YUYV, 1280, 720},
    {"uyvy_1920x1080", V4L2_PIX_FMT_UYVY, 1920, 1080},
    {"yuyv_odd_height_642x483", V4L2_PIX_FMT_YUYV, 642, 483},
    // The last strip holds one row, whose chroma row is the strip before's.
    {"yuyv_last_strip_one_row_640x481", V4L2_PIX_FMT_YUYV, 640, 481},
};

INSTANTIATE_TEST_SUITE_P(Sizes, PackedEncode, ::testing::ValuesIn(ENCODE_CASES),
                         [](const auto &p) { return p.param.name; });

}  // namespace
