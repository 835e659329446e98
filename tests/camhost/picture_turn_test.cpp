// The lossless turn of published pictures: every sample of a turned picture
// is where the turn puts it, within the rounding of the inverse DCT, for each
// angle with and without the mirror, on camera MJPEG (4:2:2) and on the
// plugin's own 4:2:0 frames (-y); and the sizes that the trimming of partial
// blocks gives.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "inputs/picture_turn.h"
#include "jpeg_encode.h"

namespace camhost {
namespace {

constexpr orientation TURNS[] = {{0, true},   {90, false},  {90, true}, {180, false},
                                 {180, true}, {270, false}, {270, true}};

std::string name_of(orientation o) { return std::to_string(o.rotate) + (o.mirror ? " mirrored" : ""); }

// A picture in its three decoded planes (no upsampling, so samples compare one to one).
struct planes {
    int width = 0, height = 0, subsamp = 0;
    int w[3] = {}, h[3] = {};
    std::vector<uint8_t> p[3];
};

planes decode_planes(const std::string &jpeg) {
    planes out;
    tjhandle h = tjInitDecompress();
    const auto *data = reinterpret_cast<const unsigned char *>(jpeg.data());
    int colorspace = 0;
    EXPECT_EQ(tjDecompressHeader3(h, data, jpeg.size(), &out.width, &out.height, &out.subsamp, &colorspace), 0);
    unsigned char *dst[3];
    int strides[3];
    for (int c = 0; c < 3; ++c) {
        out.w[c] = tjPlaneWidth(c, out.width, out.subsamp);
        out.h[c] = tjPlaneHeight(c, out.height, out.subsamp);
        out.p[c].resize(static_cast<size_t>(out.w[c]) * out.h[c]);
        dst[c] = out.p[c].data();
        strides[c] = out.w[c];
    }
    EXPECT_EQ(tjDecompressToYUVPlanes(h, data, jpeg.size(), dst, out.width, strides, out.height, 0), 0)
        << tjGetErrorStr2(h);
    tjDestroy(h);
    return out;
}

// Where the sample at (x, y) of a w x h turned plane comes from in the original's plane.
void source_of(orientation o, int x, int y, int w, int h, int &sx, int &sy) {
    if (o.mirror) x = w - 1 - x;
    switch (o.rotate) {
    case 90:  // the original's plane is h wide and w high
        sx = y, sy = w - 1 - x;
        break;
    case 180:
        sx = w - 1 - x, sy = h - 1 - y;
        break;
    case 270:
        sx = h - 1 - y, sy = x;
        break;
    default:
        sx = x, sy = y;
    }
}

// Detail everywhere, different in each direction, so that a sample in the wrong place shows.
std::vector<uint8_t> busy_rgb(int w, int h) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / w);
            p[1] = static_cast<uint8_t>(y * 255 / h);
            p[2] = static_cast<uint8_t>(((x / 8 + y / 4) % 2) ? 220 : 30);
        }
    return rgb;
}

std::string camera_mjpeg(int w, int h) {
    testjpeg::RgbEncodeOptions camera;
    camera.camera_sampling = true;
    const auto j = testjpeg::plain_rgb_encode(w, h, busy_rgb(w, h), 85, camera);
    return {j.begin(), j.end()};
}

// As the plugin compresses -y frames: raw 4:2:0 planes.
std::string raw_420(int w, int h) {
    std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(w / 2) * (h / 2)), v(u.size());
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>((c * 3 + r * 5) ^ (r / 6));
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w / 2; ++c) {
            u[static_cast<size_t>(r) * (w / 2) + c] = static_cast<uint8_t>(c * 255 / (w / 2));
            v[static_cast<size_t>(r) * (w / 2) + c] = static_cast<uint8_t>(r * 255 / (h / 2));
        }
    const auto j = testjpeg::plain_raw_encode(w, h, y, w, u, v, w / 2, h, 85);
    return {j.begin(), j.end()};
}

struct frame_kind {
    const char *name;
    std::string (*make)(int w, int h);
};
const frame_kind KINDS[] = {{"MJPEG 4:2:2", camera_mjpeg}, {"-y 4:2:0", raw_420}};

TEST(PictureTurn, EverySampleGoesWhereTheTurnPutsIt) {
    // Neither side a whole number of blocks, so that the trimming shows too.
    for (const auto &kind : KINDS) {
        const std::string original = kind.make(328, 184);
        const planes before = decode_planes(original);
        picture_turner turner;
        for (const orientation o : TURNS) {
            SCOPED_TRACE(std::string(kind.name) + ", turned " + name_of(o));
            std::string turned;
            ASSERT_EQ(turner.turn(original.data(), original.size(), o, turned), "");
            const planes after = decode_planes(turned);
            EXPECT_EQ(turner.width(), after.width);
            EXPECT_EQ(turner.height(), after.height);
            // The turn keeps the original's top-left part, less at most one block row and column.
            const bool quarter = o.rotate % 180 == 90;
            EXPECT_GT((quarter ? after.height : after.width), before.width - 16);
            EXPECT_GT((quarter ? after.width : after.height), before.height - 16);
            int worst = 0;
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < after.h[c]; ++y)
                    for (int x = 0; x < after.w[c]; ++x) {
                        int sx = 0, sy = 0;
                        source_of(o, x, y, after.w[c], after.h[c], sx, sy);
                        ASSERT_LT(sx, before.w[c]);
                        ASSERT_LT(sy, before.h[c]);
                        const int d = std::abs(after.p[c][static_cast<size_t>(y) * after.w[c] + x] -
                                               before.p[c][static_cast<size_t>(sy) * before.w[c] + sx]);
                        worst = std::max(worst, d);
                    }
            EXPECT_LE(worst, 3);
        }
    }
}

TEST(PictureTurn, PartialBlocksThatWouldMoveInsideAreDropped) {
    // 1080 rows of 4:2:0 are 67.5 blocks of 16: the half block goes wherever it would
    // leave the bottom or right edge. 4:2:2 blocks are 8 rows high: nothing goes.
    struct expected {
        orientation o;
        int w420, h420;
    };
    const expected table[] = {
        {{0, true}, 1920, 1080},   {{90, false}, 1072, 1920},  {{90, true}, 1080, 1920},  {{180, false}, 1920, 1072},
        {{180, true}, 1920, 1072}, {{270, false}, 1080, 1920}, {{270, true}, 1072, 1920},
    };
    const std::string yuv = raw_420(1920, 1080), mjpeg = camera_mjpeg(1920, 1080);
    picture_turner turner;
    std::string out;
    for (const auto &e : table) {
        SCOPED_TRACE("turned " + name_of(e.o));
        ASSERT_EQ(turner.turn(yuv.data(), yuv.size(), e.o, out), "");
        EXPECT_EQ(turner.width(), e.w420);
        EXPECT_EQ(turner.height(), e.h420);
        ASSERT_EQ(turner.turn(mjpeg.data(), mjpeg.size(), e.o, out), "");
        const bool quarter = e.o.rotate % 180 == 90;
        EXPECT_EQ(turner.width(), quarter ? 1080 : 1920);
        EXPECT_EQ(turner.height(), quarter ? 1920 : 1080);
    }
}

TEST(PictureTurn, APictureThatIsNoJpegIsRefused) {
    picture_turner turner;
    const std::string junk(5000, '\x42');
    std::string out = "untouched";
    EXPECT_NE(turner.turn(junk.data(), junk.size(), {90, false}, out), "");
    EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace camhost
