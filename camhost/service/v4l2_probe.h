// What a camera offers, asked through libv4l2 before the plugin opens it.
// camhost does not link libv4l2: the simulated camera must come first in the
// global scope, so the calls are resolved at run time, after the simulated
// camera and the plugin are loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace camhost {

struct offered_format {
    uint32_t fourcc;
    std::string description;
    bool emulated;  // libv4l2 converts to it from a format the device offers natively
};

struct device_probe {
    std::string error;   // empty when the device answered both requests: what failed and the system's words
    int error_code = 0;  // errno of the failure
    std::string driver, card, bus_info;
    std::vector<offered_format> formats;
};

// Opens PATH through libv4l2's v4l2_open/v4l2_ioctl/v4l2_close, resolved with
// dlsym(RTLD_DEFAULT, ...) (else from the libv4l2 the plugin brought in), asks
// VIDIOC_QUERYCAP and VIDIOC_ENUM_FMT of the capture type, then closes it.
// Call after the simulated camera and the plugin are loaded.
device_probe probe_device(const std::string &path);

// A pixel format's four characters ("MJPG", "YU12", "Y16-BE"), for messages.
std::string fourcc_text(uint32_t fourcc);

}  // namespace camhost
