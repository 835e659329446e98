#include "service/format_probe.h"

#include <linux/videodev2.h>

#include <algorithm>

namespace camhost {

namespace {

bool offers(const device_probe &p, uint32_t fourcc) {
    return std::any_of(p.formats.begin(), p.formats.end(),
                       [&](const offered_format &f) { return f.fourcc == fourcc; });
}

constexpr size_t NAMED_FORMATS = 8;  // a test generator lists some eighty: the line names the first ones

// "YUYV, H264": the formats the device itself offers, not libv4l2's conversions.
std::string native_formats(const device_probe &p) {
    std::string list;
    size_t count = 0;
    for (const auto &f : p.formats) {
        if (f.emulated) continue;
        if (++count <= NAMED_FORMATS) list += (list.empty() ? "" : ", ") + fourcc_text(f.fourcc);
    }
    if (count > NAMED_FORMATS) list += " and " + std::to_string(count - NAMED_FORMATS) + " more";
    return list.empty() ? "none" : list;
}

}  // namespace

format_choice choose_format(size_t id, const std::string &device, bool raw, const device_probe &probe) {
    // A device that does not answer (or stops answering partway through its
    // list) is left to the plugin, which says what failed: no decision on a
    // list that may be incomplete.
    if (!probe.error.empty()) return {};
    const bool mjpeg = offers(probe, V4L2_PIX_FMT_MJPEG);
    const bool yu12 = offers(probe, V4L2_PIX_FMT_YUV420);
    const std::string input = "input " + std::to_string(id) + ": " + device;
    if (raw ? yu12 : mjpeg) return {};
    if (raw)
        return {format_action::impossible,
                input + " offers no YUV 4:2:0, which -y and -q ask for (natively: " + native_formats(probe) + ")"};
    if (yu12)
        return {format_action::add_yuv, input + " offers no MJPEG (natively: " + native_formats(probe) +
                                            "): its frames are now compressed in software (-y added)"};
    return {format_action::impossible, input + " offers neither MJPEG nor YUV 4:2:0 (natively: " +
                                           native_formats(probe) + "), so camhost cannot stream it"};
}

}  // namespace camhost
