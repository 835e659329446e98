// A camera with a control of every kind discovery and access must handle.
#pragma once

#include "support.h"

#include <linux/videodev2.h>

namespace unit {

// Builds a simulated camera whose controls cover the types, id ranges and odd states that
// discovery has to deal with. The first helper fills one control_config from an id, type, name,
// range, default and value. control_camera starts from fast_webcam, makes its controls with that
// helper, sets single fields such as menu, step or flags afterwards, and then replaces the
// camera's whole control list. The ids are shared constants, so tests can name the same controls
// in their expectations.
inline simcam::control_config control(uint32_t id, uint32_t type, const char *name, int32_t minimum, int32_t maximum,
                                      int32_t default_value, int64_t value) {
    simcam::control_config c{id, type, name};
    c.minimum = minimum;
    c.maximum = maximum;
    c.default_value = default_value;
    c.value = value;
    return c;
}

// Ids that are not standard ones, in the camera and private ranges.
constexpr uint32_t kLastStandardId = 0x0098092A;
// One past kLastStandardId: the next-control walk finds it, while the fallback probe ends at
// 0x0098092A and must miss it.
constexpr uint32_t kBeyondStandardId = 0x0098092B;
constexpr uint32_t kCounter64Id = 0x009A0950;
constexpr uint32_t kDisabledId = 0x009A0951;
constexpr uint32_t kSerialId = 0x009A0952;
constexpr uint32_t kIntMenuId = 0x009A0953;
constexpr uint32_t kPrivate0 = V4L2_CID_PRIVATE_BASE;
// No control has base + 1, so a probe that ends at the first gap never gets here.
constexpr uint32_t kPrivate2 = V4L2_CID_PRIVATE_BASE + 2;
// Wider than 32 bits: a 32-bit value keeps only the low half, 0x23456789.
constexpr int64_t kCounter64Value = 0x123456789LL;

inline simcam::camera_config control_camera() {
    simcam::camera_config camera = fast_webcam();
    camera.jpegcomp_errno = 0;
    camera.jpeg_quality = 70;
    auto brightness = control(V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 255, 128, 140);
    auto hue = control(V4L2_CID_HUE, V4L2_CTRL_TYPE_INTEGER, "Hue", -180, 180, 0, -1);
    auto white = control(V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, "White Balance, Automatic", 0, 1, 1, 0);
    auto once = control(V4L2_CID_DO_WHITE_BALANCE, V4L2_CTRL_TYPE_BUTTON, "White Balance, Once", 0, 0, 0, 0);
    // Discovery still asks for this value and lists 0 for it.
    once.readable = false;
    // A menu with a hole at index 2.
    auto power = control(V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 3, 3, 1);
    power.menu = {{0, "Disabled"}, {1, "50 Hz"}, {3, "Auto"}};
    auto last = control(kLastStandardId, V4L2_CTRL_TYPE_INTEGER, "Last Standard", 0, 10, 0, 5);
    auto beyond = control(kBeyondStandardId, V4L2_CTRL_TYPE_INTEGER, "Beyond Standard", 0, 10, 0, 6);

    auto camera_class = control(V4L2_CID_CAMERA_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "Camera Controls", 0, 0, 0, 0);
    // A menu whose minimum is 1, with a hole at 2.
    auto exposure = control(V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 1, 3, 3, 3);
    exposure.menu = {{1, "Manual Mode"}, {3, "Aperture Priority Mode"}};
    auto pan = control(V4L2_CID_PAN_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Pan, Absolute", -36000, 36000, 0, -3600);
    pan.step = 3600;
    auto counter = control(kCounter64Id, V4L2_CTRL_TYPE_INTEGER64, "Frame Counter", 0, 0, 0, kCounter64Value);
    auto disabled = control(kDisabledId, V4L2_CTRL_TYPE_INTEGER, "Disabled", 0, 10, 0, 4);
    // The value 4 must not show up: the disabled control is listed, but with 0.
    disabled.flags = V4L2_CTRL_FLAG_DISABLED;
    auto serial = control(kSerialId, V4L2_CTRL_TYPE_STRING, "Serial", 0, 32, 0, 0);
    serial.string_value = "SN-1";
    auto levels = control(kIntMenuId, V4L2_CTRL_TYPE_INTEGER_MENU, "Levels", 0, 1, 0, 1);
    levels.menu = {{0, "", 100}, {1, "", 200}};

    auto private0 = control(kPrivate0, V4L2_CTRL_TYPE_INTEGER, "Private 0", 0, 100, 0, 7);
    auto private2 = control(kPrivate2, V4L2_CTRL_TYPE_INTEGER, "Private 2", 0, 100, 0, 9);

    // The ids ascend, which is the order the walk returns them in. kAllIds in the discovery tests
    // repeats this order, so a control added here needs the same place there.
    camera.controls = {brightness, hue, white,   once,     power,  last,   beyond,   camera_class,
                       exposure,   pan, counter, disabled, serial, levels, private0, private2};
    return camera;
}

}  // namespace unit
