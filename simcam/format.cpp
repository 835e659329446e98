// Capabilities, inputs, format enumeration and negotiation, stream parameters:
// answered as uvcvideo does (nearest listed size, first format as fallback,
// nearest listed frame interval).
#include "model.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace simcam::detail {

namespace {

// Answers the V4L2 requests about capabilities, input, formats and frame rate. format_request
// picks a helper by request code, and the helper reads the device's camera_config, rewrites the
// caller's struct in place and returns 0 or a positive errno. TRY_FMT and S_FMT share negotiate;
// S_FMT then stores the result in dev.fmt and may shorten the rate in dev.interval. S_PARM picks
// its rate from the size in dev.fmt, so a caller sets the format first and the rate after it.
constexpr uint32_t RATES[] = {30, 25, 20, 15, 10, 5, 1};

// Frame rates offered at a size: its fastest one and the usual slower ones.
std::vector<uint32_t> rates(const size_config &fs) {
    // The floor of 1 keeps a zero max_fps from becoming a zero rate, which nearest_rate would
    // divide by.
    std::vector<uint32_t> r{std::max<uint32_t>(1, fs.max_fps)};
    // Strictly below the fastest, so no rate appears twice and the list falls: max_fps 24 gives
    // 24, 20, 15, 10, 5, 1.
    for (uint32_t v : RATES)
        if (v < r[0]) r.push_back(v);
    return r;
}

// Exact match, no rounding. The pointer leads into f.sizes and lasts as long as that vector is
// unchanged.
const size_config *find_size(const format_config &f, uint32_t w, uint32_t h) {
    for (auto &s : f.sizes)
        if (s.width == w && s.height == h) return &s;
    return nullptr;
}

uint32_t kernel_version() {
    utsname u{};
    unsigned a = 0, b = 0, c = 0;
    // Parsing stops at the first mismatch, so "6.1-rc3" leaves c at 0; if uname fails the version
    // is 0.
    if (uname(&u) == 0) sscanf(u.release, "%u.%u.%u", &a, &b, &c);
    // One byte each for minor and patch: 5.15.0 gives 0x050F00. The cap stops a patch level above
    // 255 from carrying into the minor byte.
    return (a << 16) | (b << 8) | std::min(c, 255u);
}

// Long names are cut so that the last byte stays zero. `size` must be at least 1, or size - 1
// wraps.
void copy_name(uint8_t *dst, size_t size, const std::string &src) {
    memset(dst, 0, size);
    memcpy(dst, src.data(), std::min(size - 1, src.size()));
}

// The answer of TRY_FMT (s_fmt false) or S_FMT to the format asked for.
int negotiate(const device_model &dev, v4l2_format *f, bool s_fmt) {
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
    const camera_config &cfg = dev.cfg;
    if (cfg.formats.empty()) return EINVAL;
    v4l2_pix_format &p = f->fmt.pix;
    // An unknown pixel format is no error here, unlike in the enumeration calls: the first
    // configured format takes its place.
    const format_config *fmt = find_format(cfg, p.pixelformat);
    if (!fmt) fmt = &cfg.formats[0];
    uint32_t w = 0, h = 0;
    // Nearest by the area of the two rectangles' difference, as uvcvideo measures it.
    uint64_t best = std::numeric_limits<uint64_t>::max();
    for (auto &s : fmt->sizes) {
        // For 800x600 asked, 640x480 scores 307200 + 480000 - 2 * 307200 = 172800 and 1280x720
        // scores 921600 + 480000 - 2 * 480000 = 441600, so 640x480 wins. The 64-bit casts keep
        // large requests from wrapping.
        uint64_t common = uint64_t(std::min(s.width, p.width)) * std::min(s.height, p.height);
        uint64_t d = uint64_t(s.width) * s.height + uint64_t(p.width) * p.height - 2 * common;
        // Strict, so on a tie the size listed first stays.
        if (d < best) {
            best = d;
            w = s.width;
            h = s.height;
        }
    }
    if (fmt->sizes.empty()) return EINVAL;
    uint32_t pixfmt = fmt->pixelformat;
    // Later overrides win: for S_FMT, s_fmt_size replaces substitute_size. None is checked against
    // the format list, so the result may be a size or format that current_size cannot find.
    if (cfg.substitute_size) std::tie(w, h) = *cfg.substitute_size;
    if (s_fmt && cfg.s_fmt_size) std::tie(w, h) = *cfg.s_fmt_size;
    if (s_fmt && cfg.substitute_format) pixfmt = *cfg.substitute_format;
    // Wipes the request, so whatever is needed from it has to be read above. The line and image
    // sizes below come from the final, possibly overridden, values.
    p = {};
    p.width = w;
    p.height = h;
    p.pixelformat = pixfmt;
    p.field = V4L2_FIELD_NONE;
    p.bytesperline = line_bytes(pixfmt, w);
    p.sizeimage = image_size(pixfmt, w, h);
    p.colorspace = V4L2_COLORSPACE_SRGB;
    return 0;
}

// Allocated buffers count as busy even before streaming starts; S_PARM, by contrast, is refused
// only while streaming.
bool queue_busy(const device_model &dev) { return !dev.buffers.empty(); }

}  // namespace

// Returns a pointer into cfg.formats, the first entry if a format is listed twice, or null. Each
// caller decides what null means: negotiate falls back, the enumerations answer EINVAL.
const format_config *find_format(const camera_config &cfg, uint32_t pixelformat) {
    for (auto &f : cfg.formats)
        if (f.pixelformat == pixelformat) return &f;
    return nullptr;
}

uint32_t line_bytes(uint32_t pixelformat, uint32_t width) {
    switch (pixelformat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        return width * 2;
    // Planar: the stride is that of the luma plane alone.
    case V4L2_PIX_FMT_YUV420:
        return width;
    default:
        return 0;  // compressed
    }
}

uint32_t image_size(uint32_t pixelformat, uint32_t width, uint32_t height) {
    // Chroma dimensions round down separately, as in render_yu12: 640x480 gives 307200 + 2 * 76800
    // = 460800, and 5x3 gives 15 + 2 * 2 = 19.
    if (pixelformat == V4L2_PIX_FMT_YUV420) return width * height + 2 * ((width / 2) * (height / 2));
    return width * height * 2;  // YUYV, UYVY, and the camera's maximum MJPEG frame
}

namespace {

int query_capability(const camera_config &cfg, v4l2_capability *c) {
    memset(c, 0, sizeof *c);
    copy_name(c->driver, sizeof c->driver, cfg.driver);
    copy_name(c->card, sizeof c->card, cfg.card);
    copy_name(c->bus_info, sizeof c->bus_info, "usb-0000:00:14.0-1");
    c->version = kernel_version();
    c->device_caps = cfg.capabilities;
    // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in; it belongs in this
    // field and not in device_caps itself.
    c->capabilities = cfg.capabilities | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int enum_input(v4l2_input *in) {
    if (in->index != 0) return EINVAL;
    uint32_t index = in->index;
    memset(in, 0, sizeof *in);
    in->index = index;
    copy_name(in->name, sizeof in->name, "Camera 1");
    in->type = V4L2_INPUT_TYPE_CAMERA;
    return 0;
}

int enum_format(const camera_config &cfg, v4l2_fmtdesc *d) {
    // EINVAL past the last entry is how a caller counting the index upwards learns that the list
    // has ended.
    if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= cfg.formats.size()) return EINVAL;
    const format_config &f = cfg.formats[d->index];
    // The memset clears the caller's index and type as well, so they are saved first and put back.
    uint32_t index = d->index, type = d->type;
    memset(d, 0, sizeof *d);
    d->index = index;
    d->type = type;
    d->flags = f.flags;
    copy_name(d->description, sizeof d->description, f.description);
    d->pixelformat = f.pixelformat;
    return 0;
}

int enum_frame_size(const camera_config &cfg, v4l2_frmsizeenum *e) {
    const format_config *f = find_format(cfg, e->pixel_format);
    if (!f || e->index >= f->sizes.size()) return EINVAL;
    uint32_t index = e->index, pixfmt = e->pixel_format;
    memset(e, 0, sizeof *e);
    e->index = index;
    e->pixel_format = pixfmt;
    e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
    e->discrete.width = f->sizes[index].width;
    e->discrete.height = f->sizes[index].height;
    return 0;
}

int enum_frame_interval(const camera_config &cfg, v4l2_frmivalenum *e) {
    const format_config *f = find_format(cfg, e->pixel_format);
    const size_config *fs = f ? find_size(*f, e->width, e->height) : nullptr;
    if (!fs) return EINVAL;
    auto r = rates(*fs);
    // The number of rates depends on the size: max_fps 15 offers 15, 10, 5 and 1, so index 4 ends
    // the list.
    if (e->index >= r.size()) return EINVAL;
    e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
    e->discrete = {1, r[e->index]};
    return 0;
}

// The size in force, as the device's format list has it; null for a size it does not list.
const size_config *current_size(const device_model &dev) {
    const format_config *fmt = find_format(dev.cfg, dev.fmt.pixelformat);
    return fmt ? find_size(*fmt, dev.fmt.width, dev.fmt.height) : nullptr;
}

int set_format(device_model &dev, v4l2_format *f) {
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
    // Checked before negotiate, so a refused call leaves the caller's struct as it was.
    if (queue_busy(dev)) return EBUSY;
    if (int err = negotiate(dev, f, true)) return err;
    dev.fmt = f->fmt.pix;
    // The interval follows the new size: the nearest one it offers.
    const size_config *fs = current_size(dev);
    // Cross-multiplied to compare rates without division: 1/30 at a size limited to 15 gives 30 >
    // 15 * 1 and becomes 1/15, while 1/10 stays.
    if (fs && dev.interval.denominator > std::max<uint32_t>(1, fs->max_fps) * dev.interval.numerator)
        dev.interval = {1, std::max<uint32_t>(1, fs->max_fps)};
    return 0;
}

// The offered rate whose interval is nearest to `t`, in 100 ns units; 0 (or no
// denominator) means fastest.
uint32_t nearest_rate(const device_model &dev, v4l2_fract t) {
    const size_config *fs = current_size(dev);
    // Overrides can put a size in force that is not listed; it is treated as offering up to 30
    // frames per second.
    const size_config any{dev.fmt.width, dev.fmt.height, 30};
    const auto r = rates(fs ? *fs : any);
    const uint64_t want = t.denominator ? uint64_t(t.numerator) * 10000000 / t.denominator : 0;
    uint32_t best = r[0];
    uint64_t best_d = std::numeric_limits<uint64_t>::max();
    for (uint32_t fps : r) {
        const uint64_t iv = 10000000 / fps;
        const uint64_t d = iv > want ? iv - want : want - iv;
        // Strict, and rates run from fast to slow, so a tie goes to the faster one: 1/12 wants
        // 833333, which is 166667 away from both 15 and 10, and 15 is taken.
        if (d < best_d) {
            best_d = d;
            best = fps;
        }
    }
    return best;
}

int stream_parameters(device_model &dev, unsigned long code, v4l2_streamparm *p) {
    if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
    if (code == VIDIOC_S_PARM) {
        if (dev.streaming) return EBUSY;
        dev.interval = {1, nearest_rate(dev, p->parm.capture.timeperframe)};
    }
    // Shared by G_PARM and S_PARM, so a setter reads back the interval really chosen. The clearing
    // must follow the read of timeperframe above.
    uint32_t type = p->type;
    memset(p, 0, sizeof *p);
    p->type = type;
    p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    p->parm.capture.timeperframe = dev.interval;
    return 0;
}

}  // namespace

// `arg` must point to the struct that belongs to `code`, since the casts check nothing. Codes not
// handled here answer ENOTTY.
int format_request(device_model &dev, open_handle &, unsigned long code, void *arg) {
    switch (code) {
    case VIDIOC_QUERYCAP:
        return query_capability(dev.cfg, static_cast<v4l2_capability *>(arg));
    case VIDIOC_ENUMINPUT:
        return enum_input(static_cast<v4l2_input *>(arg));
    case VIDIOC_G_INPUT:
        *static_cast<int *>(arg) = 0;
        return 0;
    case VIDIOC_S_INPUT:
        return *static_cast<int *>(arg) == 0 ? 0 : EINVAL;
    case VIDIOC_ENUM_FMT:
        return enum_format(dev.cfg, static_cast<v4l2_fmtdesc *>(arg));
    case VIDIOC_ENUM_FRAMESIZES:
        return enum_frame_size(dev.cfg, static_cast<v4l2_frmsizeenum *>(arg));
    case VIDIOC_ENUM_FRAMEINTERVALS:
        return enum_frame_interval(dev.cfg, static_cast<v4l2_frmivalenum *>(arg));
    case VIDIOC_G_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        f->fmt.pix = dev.fmt;
        return 0;
    }
    case VIDIOC_TRY_FMT:
        // Takes the same path as S_FMT but leaves the device unchanged; the S_FMT-only overrides
        // are skipped.
        return negotiate(dev, static_cast<v4l2_format *>(arg), false);
    case VIDIOC_S_FMT:
        return set_format(dev, static_cast<v4l2_format *>(arg));
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM:
        return stream_parameters(dev, code, static_cast<v4l2_streamparm *>(arg));
    default:
        return ENOTTY;
    }
}

}  // namespace simcam::detail
