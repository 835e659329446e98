// The pixel format an input can get from its camera: the plugin streams MJPEG,
// or YUV 4:2:0 (YU12) that it compresses itself (-y). When an input asks for
// MJPEG and the camera has none but gives YU12 (natively, or converted by
// libv4l2), the input is switched to YU12 instead of failing at every start.
#pragma once

#include <string>
#include <vector>

#include "service/v4l2_probe.h"

namespace camhost {

enum class format_action {
    keep,       // the camera gives what the input asks for (or could not be asked)
    add_yuv,    // add -y to the input's options
    impossible  // the camera gives neither format the input could use
};

struct format_choice {
    format_action action = format_action::keep;
    std::string message;  // one line (without "camhost: ") for add_yuv and impossible
};

// For input `id` on `device`, which asks for YU12 when `raw` (-y, -q), else
// for MJPEG, given what the device answered.
format_choice choose_format(size_t id, const std::string &device, bool raw, const device_probe &probe);

}  // namespace camhost
