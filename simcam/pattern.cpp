// The moving test pattern: colour bars that shift each frame over a fixed
// number of phases, with brightness, contrast and saturation applied.
// Rendered frames are cached per format, size, phase and control values, so a
// running stream costs one copy per frame.
#include "model.h"

#include <jpeglib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

namespace simcam::detail {

namespace {

// Renders the frames of the simulated camera. frame_bytes turns the device's format, control
// values and sequence number into a cache key, and on a miss calls the renderer for that pixel
// format, which asks pixel for the colour at each position. yu12_from_packed stands apart and
// converts an already rendered packed frame. The frame cache is shared by all devices and takes no
// lock of its own, so calls to frame_bytes must not overlap.
constexpr uint32_t PHASES = 8;
// 256 MiB of rendered data. A 1920x1080 YUYV frame takes 4147200 bytes, so 64 of them fit, or
// eight full phase cycles.
constexpr size_t CACHE_BYTES = size_t(256) << 20;

struct yuv_sample {
    uint8_t y, u, v;
};

// BT.601 colour bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr yuv_sample BARS[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

struct picture_look {
    int offset = 0;    // added to luma
    int gain = 256;    // luma contrast, 8.8 fixed point
    int chroma = 256;  // saturation, 8.8 fixed point
};

using cache_key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int, int, int, int, bool>;

// `bytes` is the sum of the sizes of the vectors in `frames`; insertions and clearing must change
// both together.
struct frame_cache {
    std::map<cache_key, std::shared_ptr<const std::vector<uint8_t>>> frames;
    size_t bytes = 0;
};

frame_cache &cache() {
    // Allocated once and not destroyed, so no destructor can pull it away from a thread still
    // running at process exit.
    static frame_cache *c = new frame_cache;
    return *c;
}

// Clamps before narrowing; a plain cast would turn 256 into 0.
uint8_t clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Gain of a control relative to its default: 1.0 (256) at the default.
int relative_gain(const control_config *c) {
    if (!c) return 256;
    // With minimum 0 and default 32, a value of 64 gives 64 * 256 / 32 = 512, twice the contrast,
    // and the minimum gives 0.
    if (c->default_value > c->minimum) return int((c->value - c->minimum) * 256 / (c->default_value - c->minimum));
    int64_t span = std::max<int64_t>(1, int64_t(c->maximum) - c->minimum);
    // With the default at the minimum there is no distance to scale by, so the whole range maps to
    // 0..512 and its middle is neutral.
    return int((c->value - c->minimum) * 512 / span);
}

picture_look look_of(const camera_config &cfg) {
    picture_look l;
    if (const control_config *b = find_control(cfg, V4L2_CID_BRIGHTNESS)) {
        int64_t span = std::max<int64_t>(1, int64_t(b->maximum) - b->minimum);
        // The full range is worth 256 luma steps: for -64..64 with default 0, a value of 32 adds
        // 32 * 256 / 128 = 64.
        l.offset = int((b->value - b->default_value) * 256 / span);
    }
    l.gain = relative_gain(find_control(cfg, V4L2_CID_CONTRAST));
    l.chroma = relative_gain(find_control(cfg, V4L2_CID_SATURATION));
    return l;
}

// One pixel of the pattern: bars over the top three quarters, a luma ramp
// with a travelling white block below.
yuv_sample pixel(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t phase, const picture_look &l) {
    yuv_sample p;
    if (y < h * 3 / 4) {
        // Each phase shifts by an eighth of the width, one bar, and the modulo wraps the bars
        // round. At width 640 and phase 1, x = 0 reads position 80 and shows the second bar. The
        // max avoids a division by zero.
        uint32_t shifted = (x + phase * w / PHASES) % std::max(1u, w);
        p = BARS[shifted * 8 / std::max(1u, w)];
    } else {
        uint32_t block = phase * w / PHASES;
        bool in_block = x >= block && x < block + w / PHASES;
        // The ramp starts at 16 and stays below the block's 235: at width 640 the last column gets
        // 16 + 639 * 219 / 640 = 234.
        p = {uint8_t(in_block ? 235 : 16 + x * 219 / std::max(1u, w)), 128, 128};
    }
    // Scales around mid-grey, so gain moves dark and light apart and the offset comes last. Luma
    // 235 at gain 512 gives 107 * 2 + 128 = 342, clamped to 255. Below, a chroma gain of 0 leaves
    // 128, which is grey.
    p.y = clamp8(((int(p.y) - 128) * l.gain >> 8) + 128 + l.offset);
    p.u = clamp8(((int(p.u) - 128) * l.chroma >> 8) + 128);
    p.v = clamp8(((int(p.v) - 128) * l.chroma >> 8) + 128);
    return p;
}

// Packed 4:2:2, YUYV or (uyvy) UYVY.
void render_packed(std::vector<uint8_t> &out, uint32_t w, uint32_t h, uint32_t phase, const picture_look &l,
                   bool uyvy) {
    out.resize(size_t(w) * h * 2);
    uint8_t *o = out.data();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; x += 2) {
            yuv_sample a = pixel(x, y, w, h, phase, l);
            yuv_sample b = x + 1 < w ? pixel(x + 1, y, w, h, phase, l) : a;
            // Two pixels share one chroma pair, taken from the left pixel; b's own u and v are
            // dropped.
            const uint8_t group[4] = {a.y, a.u, b.y, a.v};
            const uint8_t swapped[4] = {a.u, a.y, a.v, b.y};
            std::memcpy(o, uyvy ? swapped : group, 4);
            o += 4;
        }
    out.resize(size_t(o - out.data()));
}

void render_yu12(std::vector<uint8_t> &out, uint32_t w, uint32_t h, uint32_t phase, const picture_look &l) {
    const uint32_t cw = w / 2, ch = h / 2;
    out.assign(size_t(w) * h + 2 * size_t(cw) * ch, 0);
    uint8_t *yp = out.data();
    uint8_t *up = yp + size_t(w) * h;
    uint8_t *vp = up + size_t(cw) * ch;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            yuv_sample p = pixel(x, y, w, h, phase, l);
            yp[size_t(y) * w + x] = p.y;
            // The top left pixel of each 2x2 block supplies its chroma. The bounds matter for odd
            // sizes: at width 5, cw is 2, so x = 4 has no chroma column and would otherwise write
            // into the next row.
            if (!(x & 1) && !(y & 1) && x / 2 < cw && y / 2 < ch) {
                up[size_t(y / 2) * cw + x / 2] = p.u;
                vp[size_t(y / 2) * cw + x / 2] = p.v;
            }
        }
}

// Drops every DHT segment ahead of the scan, as webcams send their frames.
std::vector<uint8_t> strip_dht(const uint8_t *p, size_t n) {
    // The two-byte start marker has no length field, so it is copied before the segment walk
    // begins.
    std::vector<uint8_t> out(p, p + std::min<size_t>(2, n));
    size_t i = 2;
    while (i + 4 <= n && p[i] == 0xFF && p[i + 1] != 0xDA) {
        // The big-endian length counts its own two bytes but not the marker, hence the step of 2 +
        // len: a segment of length 31 takes 33 bytes.
        size_t len = size_t(p[i + 2]) << 8 | p[i + 3];
        if (p[i + 1] != 0xC4) out.insert(out.end(), p + i, p + std::min(n, i + 2 + len));
        i += 2 + len;
    }
    // From the scan on, the data is no longer a chain of segments, so the rest is copied unparsed.
    // This also keeps the tail if the walk stops at something that is not a marker.
    if (i < n) out.insert(out.end(), p + i, p + n);
    return out;
}

void render_mjpeg(std::vector<uint8_t> &out, uint32_t w, uint32_t h, uint32_t phase, const picture_look &l,
                  int quality, bool tables) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    // With a null buffer the library allocates and grows its own; `mem` and `size` are valid after
    // jpeg_finish_compress, and the buffer is ours to free.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    // Needs in_color_space set beforehand, and resets sampling factors and tables, so the quality
    // and the settings below have to follow it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, std::clamp(quality, 1, 100), TRUE);
    // 4:2:2 as webcams send MJPEG; the standard Huffman tables, as a decoder
    // without DHT assumes them.
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1;
    // Optimised tables would be particular to the frame, and a frame that strip_dht had taken them
    // from could not be decoded.
    c.optimize_coding = FALSE;
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(w) * 3);
    while (c.next_scanline < c.image_height) {
        for (uint32_t x = 0; x < w; ++x) {
            yuv_sample p = pixel(x, c.next_scanline, w, h, phase, l);
            row[x * 3] = p.y;
            row[x * 3 + 1] = p.u;
            row[x * 3 + 2] = p.v;
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    if (tables)
        out.assign(mem, mem + size);
    else
        out = strip_dht(mem, size);
    free(mem);
}

}  // namespace

std::vector<uint8_t> yu12_from_packed(const std::vector<uint8_t> &packed, uint32_t w, uint32_t h, bool uyvy,
                                      size_t bytes) {
    const size_t area = size_t(w) * h;
    // Large enough for all three planes even if `bytes` is smaller, so the loops can write without
    // checking; the final resize cuts it down.
    std::vector<uint8_t> out(std::max(bytes, area + area / 4 + size_t(w / 2) * (h / 2)));
    const int u_at = uyvy ? 0 : 1, v_at = uyvy ? 2 : 3;
    // A short input frame leaves the remaining luma at zero.
    for (size_t i = 0; i < area && 2 * i < packed.size(); ++i) out[i] = packed[2 * i + (uyvy ? 1 : 0)];
    uint8_t *u = out.data() + area;
    // V starts a quarter of the area after U, even when fewer samples are written: at 4x3 U has
    // room for 3 bytes and gets 2.
    uint8_t *v = u + area / 4;
    const size_t row = size_t(w) * 2;
    for (uint32_t y = 0; y + 1 < h; y += 2)
        for (uint32_t x = 0; x + 1 < w; x += 2) {
            const size_t a = y * row + size_t(x) * 2, b = a + row;
            // Offsets only grow, so once a pair lies outside a short frame the later ones do too,
            // and skipping leaves no gap within the planes.
            if (b + 4 > packed.size()) continue;
            *u++ = uint8_t((packed[a + u_at] + packed[b + u_at]) / 2);
            *v++ = uint8_t((packed[a + v_at] + packed[b + v_at]) / 2);
        }
    out.resize(bytes);
    return out;
}

// The result is shared with the cache and read-only; a holder keeps its frame alive even after the
// cache is emptied.
std::shared_ptr<const std::vector<uint8_t>> frame_bytes(const device_model &dev, uint32_t sequence) {
    v4l2_pix_format f = dev.fmt;
    // An emulated format starts as the frame the camera gives.
    if (const format_config *emulated = find_format(dev.cfg, f.pixelformat); emulated && emulated->converted_from)
        f.pixelformat = emulated->converted_from;
    const picture_look l = look_of(dev.cfg);
    // Frames 0 and 8 are the same picture. 2^32 is a multiple of 8, so the pattern also runs on
    // smoothly when the sequence number wraps.
    const uint32_t phase = sequence % PHASES;
    const bool mjpeg = f.pixelformat == V4L2_PIX_FMT_MJPEG;
    // Everything that alters the bytes has to be in the key, or a stale picture would be returned.
    // JPEG quality and tables are neutralised for other formats, so changing them does not render
    // identical frames again.
    cache_key key{f.pixelformat,
                  f.width,
                  f.height,
                  phase,
                  l.offset,
                  l.gain,
                  l.chroma,
                  mjpeg ? dev.jpeg_quality : 0,
                  mjpeg && dev.cfg.mjpeg_tables};
    frame_cache &c = cache();
    auto it = c.frames.find(key);
    if (it != c.frames.end()) return it->second;

    auto out = std::make_shared<std::vector<uint8_t>>();
    switch (f.pixelformat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        render_packed(*out, f.width, f.height, phase, l, f.pixelformat == V4L2_PIX_FMT_UYVY);
        break;
    case V4L2_PIX_FMT_YUV420:
        render_yu12(*out, f.width, f.height, phase, l);
        break;
    case V4L2_PIX_FMT_MJPEG:
        render_mjpeg(*out, f.width, f.height, phase, l, dev.jpeg_quality, dev.cfg.mjpeg_tables);
        break;
    default:
        out->assign(f.sizeimage, 0x80);
        break;  // a format without a generator: grey
    }
    // Empties the whole cache rather than picking entries to evict. A frame larger than the limit
    // is still stored, and the next miss clears it.
    if (c.bytes + out->size() > CACHE_BYTES) {
        c.frames.clear();
        c.bytes = 0;
    }
    c.bytes += out->size();
    c.frames.emplace(key, out);
    return out;
}

}  // namespace simcam::detail
