// What camhost keeps of an input's settings between runs: the controls that
// clients wrote (as the device took them, in the order of their first write),
// the frame size a client chose and the device's JPEG quality, with the
// camera they belong to. One small JSON file per input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace camhost {

// The camera an input names: its configured path and what VIDIOC_QUERYCAP
// says of it. The bus info ties the values to a port unless the path is a
// /dev/v4l/by-id/ link, which already names one camera wherever it is plugged in.
struct camera_identity {
    std::string device;
    std::string card;
    std::string bus_info;  // empty for a /dev/v4l/by-id/ path
    bool operator==(const camera_identity &) const = default;
};
camera_identity identity_of(const std::string &device, const std::string &card, const std::string &bus_info);

struct kept_control {
    uint32_t id = 0;
    std::string name;  // for the reader of the file
    int32_t value = 0;
    bool operator==(const kept_control &) const = default;
};

struct kept_size {
    uint32_t width = 0, height = 0;
    std::string pixelformat;  // four characters, e.g. MJPG
    bool operator==(const kept_size &) const = default;
};

// The orientation a client chose, and the configured one it was chosen over:
// a changed configuration wins over it.
struct kept_turn {
    int rotate = 0;
    bool mirror = false;
    int configured_rotate = 0;
    bool configured_mirror = false;
    bool operator==(const kept_turn &) const = default;
};

struct kept_record {
    camera_identity identity;
    std::vector<std::string> options;  // the input's configured plugin options when it was written
    std::optional<kept_size> size;
    std::optional<int32_t> jpeg_quality;
    std::vector<kept_control> controls;  // in the order of their first write
    std::optional<kept_turn> turn;
    bool holds_settings() const { return size || jpeg_quality || !controls.empty() || turn; }
    bool operator==(const kept_record &) const = default;
};

constexpr size_t MAX_KEPT_FILE = 64 * 1024;  // a larger file is not read

std::string to_json(const kept_record &r);

struct parsed_record {
    std::optional<kept_record> record;
    std::string error;  // why the text is no kept record
};
parsed_record parse_record(const std::string &text);

// The file of the input that opens this device: the path made a file name.
std::string kept_file_name(const std::string &device);

// Whether a control of this type and these flags holds a value worth keeping:
// no buttons, control classes, 64-bit or string controls, nothing read-only,
// write-only, volatile, disabled or acting on each write.
bool holds_value(uint32_t type, uint32_t flags);

// Automatic modes (auto exposure, automatic white balance, autofocus and the
// like), which make their manual partners inactive while they are on.
bool is_automatic_mode(uint32_t id);
// The automatic mode that governs this control, 0 for none.
uint32_t governing_mode(uint32_t id);
// Whether `mode` set to `value` takes its partners over.
bool mode_is_on(uint32_t mode, int32_t value);

// The order to write kept controls in: automatic modes first, then the rest,
// each in the order given.
std::vector<kept_control> write_order(const std::vector<kept_control> &controls);

}  // namespace camhost
