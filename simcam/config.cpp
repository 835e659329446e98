// The default camera, and its adjustment from the environment for manual runs.
#include "model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace simcam {

namespace {

// The current value starts at the default, so a new device reads back its defaults until a control
// is written. menu and boolean build on this and then replace only the type.
control_config integer(uint32_t id, const char *name, int32_t min, int32_t max, int32_t step, int32_t def) {
    control_config c{id, V4L2_CTRL_TYPE_INTEGER, name};
    c.minimum = min;
    c.maximum = max;
    c.step = step;
    c.default_value = def;
    c.value = def;
    return c;
}

// The step is fixed at 1, and min to max may span indexes that have no item. Auto Exposure runs
// from 1 to 3 with items 1 and 3, so has_item rejects 2 although it is in range.
control_config menu(uint32_t id, const char *name, int32_t min, int32_t max, int32_t def,
                    std::vector<menu_item> items) {
    control_config c = integer(id, name, min, max, 1, def);
    c.type = V4L2_CTRL_TYPE_MENU;
    c.menu = std::move(items);
    return c;
}

// The range 0 to 1 is what QUERYCTRL reports; validate ignores it and turns any nonzero value into
// 1.
control_config boolean(uint32_t id, const char *name, int32_t def) {
    control_config c = integer(id, name, 0, 1, 1, def);
    c.type = V4L2_CTRL_TYPE_BOOLEAN;
    return c;
}

// A manual control that the automatic mode `auto_id` makes inactive unless it holds `manual_value`.
control_config governed(control_config c, uint32_t auto_id, int32_t manual_value) {
    // The control comes in by value, so a call can wrap integer(...) directly. An auto_id of 0
    // means not governed, which is what active_at tests first.
    c.auto_id = auto_id;
    c.manual_value = manual_value;
    return c;
}

const char *description(uint32_t pixfmt) {
    switch (pixfmt) {
    case V4L2_PIX_FMT_MJPEG:
        return "Motion-JPEG";
    case V4L2_PIX_FMT_YUYV:
        return "YUYV 4:2:2";
    case V4L2_PIX_FMT_UYVY:
        return "UYVY 4:2:2";
    case V4L2_PIX_FMT_YUV420:
        return "Planar YUV 4:2:0";
    case V4L2_PIX_FMT_H264:
        return "H.264";
    default:
        return "Unknown";
    }
}

// MJPEG needs its own line because it has five letters. Other names are taken letter by letter and
// are case-sensitive, so planar YUV 4:2:0 is asked for as YU12. A result of 0 means no usable
// name.
uint32_t fourcc(const std::string &s) {
    if (s == "MJPEG") return V4L2_PIX_FMT_MJPEG;
    if (s.size() != 4) return 0;
    return v4l2_fourcc(s[0], s[1], s[2], s[3]);
}

// Empty items are dropped, so "a,,b" gives a and b. Blanks are kept as part of an item.
std::vector<std::string> split(const char *s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

// Unset, empty and "0" mean off. Any other text means on, "no" included.
bool flag(const char *name) {
    const char *v = getenv(name);
    return v && *v && strcmp(v, "0") != 0;
}

}  // namespace

format_config format(uint32_t pixfmt, std::vector<size_config> sizes) {
    const bool compressed = pixfmt == V4L2_PIX_FMT_MJPEG || pixfmt == V4L2_PIX_FMT_H264;
    return {pixfmt, description(pixfmt), compressed ? uint32_t(V4L2_FMT_FLAG_COMPRESSED) : 0u, std::move(sizes)};
}

std::vector<xu_unit_config> extension_units() {
    constexpr std::array<uint8_t, 15> vendor = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                                                0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22};
    auto guid = [&](uint8_t last) {
        std::array<uint8_t, 16> g{};
        std::copy(vendor.begin(), vendor.end(), g.begin());
        g[15] = last;
        return g;
    };
    return {
        {guid(0x56), {{1, 4}, {2, 1}, {3, 6}}},  // pan and tilt, their resets, focus
        {guid(0x50), {{5, 1}, {8, 1}}},          // video processing
        {guid(0x1F), {{1, 3}}},                  // LED
    };
}

// The order of the formats matters: make_device starts the camera in the first format at its first
// size, here MJPEG at 160x120.
camera_config webcam(const std::string &path) {
    camera_config c;
    c.path = path;
    c.jpegcomp_errno = ENOTTY;  // the UVC driver has no JPEG compression requests
    // MJPEG keeps up at every size; uncompressed frames slow down with the
    // USB bandwidth they need.
    c.formats = {
        format(V4L2_PIX_FMT_MJPEG,
               {{160, 120, 30}, {320, 240, 30}, {640, 480, 30}, {800, 600, 30}, {1280, 720, 30}, {1920, 1080, 30}}),
        format(V4L2_PIX_FMT_YUYV,
               {{160, 120, 30}, {320, 240, 30}, {640, 480, 30}, {800, 600, 20}, {1280, 720, 10}, {1920, 1080, 5}}),
        format(V4L2_PIX_FMT_YUV420,
               {{160, 120, 30}, {320, 240, 30}, {640, 480, 30}, {800, 600, 20}, {1280, 720, 10}, {1920, 1080, 5}}),
    };
    // Keep the ids ascending. config_from_env finds the place for its button by walking this list
    // in id order, before make_device sorts it.
    c.controls = {
        integer(V4L2_CID_BRIGHTNESS, "Brightness", 0, 255, 1, 128),
        integer(V4L2_CID_CONTRAST, "Contrast", 0, 255, 1, 32),
        integer(V4L2_CID_SATURATION, "Saturation", 0, 255, 1, 32),
        integer(V4L2_CID_HUE, "Hue", -180, 180, 1, 0),
        boolean(V4L2_CID_AUTO_WHITE_BALANCE, "White Balance, Automatic", 1),
        menu(V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", 0, 2, 2,
             {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}),
        governed(integer(V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature", 2800, 6500, 1, 4000),
                 V4L2_CID_AUTO_WHITE_BALANCE, 0),
        integer(V4L2_CID_SHARPNESS, "Sharpness", 0, 255, 1, 128),
        integer(V4L2_CID_BACKLIGHT_COMPENSATION, "Backlight Compensation", 0, 2, 1, 0),
        // uvcvideo lists only the modes the camera supports: a menu with holes. With the automatic
        // modes on (as cameras start), white balance temperature and exposure time are inactive.
        menu(V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", 1, 3, 3, {{1, "Manual Mode"}, {3, "Aperture Priority Mode"}}),
        governed(integer(V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure Time, Absolute", 3, 2047, 1, 250),
                 V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL),
        integer(V4L2_CID_PAN_ABSOLUTE, "Pan, Absolute", -36000, 36000, 3600, 0),
        integer(V4L2_CID_TILT_ABSOLUTE, "Tilt, Absolute", -36000, 36000, 3600, 0),
    };
    return c;
}

camera_config packed_camera(uint32_t packed, std::vector<size_config> sizes, const std::string &path) {
    camera_config c = webcam(path);
    format_config yu12 = format(V4L2_PIX_FMT_YUV420, sizes);
    yu12.flags = V4L2_FMT_FLAG_EMULATED;
    yu12.converted_from = packed;
    // libv4l2 lists the formats it makes after the device's own.
    c.formats = {format(packed, std::move(sizes)), std::move(yu12)};
    return c;
}

namespace detail {

camera_config config_from_env() {
    camera_config c = webcam(getenv("SIMCAM_DEVICE") ? getenv("SIMCAM_DEVICE") : "/dev/video0");
    std::vector<size_config> sizes;
    if (const char *s = getenv("SIMCAM_SIZES"))
        for (auto &item : split(s)) {
            size_config fs{};
            fs.max_fps = 30;
            if (sscanf(item.c_str(), "%ux%u@%u", &fs.width, &fs.height, &fs.max_fps) >= 2) sizes.push_back(fs);
        }
    if (const char *s = getenv("SIMCAM_FPS")) {
        uint32_t fps = uint32_t(strtoul(s, nullptr, 10));
        if (fps > 0) {
            for (auto &f : c.formats)
                for (auto &fs : f.sizes) fs.max_fps = fps;
            for (auto &fs : sizes) fs.max_fps = fps;
        }
    }
    if (!sizes.empty())
        for (auto &f : c.formats) f.sizes = sizes;
    if (const char *s = getenv("SIMCAM_FORMATS")) {
        std::vector<format_config> chosen;
        for (auto &name : split(s)) {
            uint32_t code = fourcc(name);
            const size_t before = chosen.size();
            for (auto &f : c.formats)
                if (f.pixelformat == code) chosen.push_back(f);
            // A format the webcam lacks (H264, say) is offered at the first one's sizes, with grey frames.
            if (chosen.size() == before && code != 0) chosen.push_back(format(code, c.formats.front().sizes));
        }
        if (!chosen.empty()) c.formats = chosen;
    }
    if (const char *s = getenv("SIMCAM_PACKED")) {
        const uint32_t code = fourcc(s);
        if (code == V4L2_PIX_FMT_YUYV || code == V4L2_PIX_FMT_UYVY) {
            const format_config *yuyv = find_format(c, V4L2_PIX_FMT_YUYV);
            c.formats = packed_camera(code, yuyv ? yuyv->sizes : c.formats.front().sizes).formats;
        }
    }
    if (const char *s = getenv("SIMCAM_BUFFERS")) c.granted_buffers = uint32_t(strtoul(s, nullptr, 10));
    if (const char *s = getenv("SIMCAM_JPEGCOMP")) {
        c.jpegcomp_errno = 0;
        c.jpeg_quality = atoi(s);
    }
    if (const char *s = getenv("SIMCAM_XU")) {
        if (!strcmp(s, "accept")) c.xu_errno = 0;
        if (!strcmp(s, "eexist")) c.xu_errno = EEXIST;
        if (!strcmp(s, "units")) c.xu_units = extension_units();
    }
    if (const char *s = getenv("SIMCAM_USB_BANDWIDTH")) c.usb_bandwidth = strtoull(s, nullptr, 10);
    if (const char *s = getenv("SIMCAM_CARD"); s && *s) c.card = s;
    if (flag("SIMCAM_BUTTON")) {
        // A camera-class button, as the control framework defines Pan Reset.
        control_config button{V4L2_CID_PAN_RESET, V4L2_CTRL_TYPE_BUTTON, "Pan Reset"};
        button.readable = false;
        auto at = c.controls.begin();
        while (at != c.controls.end() && at->id < button.id) ++at;
        c.controls.insert(at, button);
    }
    c.free_running = flag("SIMCAM_FREE_RUNNING");
    c.mjpeg_tables = flag("SIMCAM_MJPEG_TABLES");
    return c;
}

}  // namespace detail
}  // namespace simcam
