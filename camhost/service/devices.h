// The camera devices camhost's inputs name: which node each input opens,
// whether the simulated camera may stand in, and whether a node is usable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/options.h"

namespace camhost {

// The plugin opens this device when an input names none.
inline constexpr const char *default_device = "/dev/video0";

// The frame rate the plugin asks for when an input names none.
inline constexpr double default_fps = 5;

// The frame rate an input's plugin options ask for (-f N, --fps N, ...).
double asked_fps(const std::vector<std::string> &words);

// What an input's plugin options ask for, read as the plugin reads them (-d
// PATH, --device PATH, the =PATH forms and the abbreviations it accepts; the
// last device wins).
struct plugin_request {
    std::optional<std::string> device;      // nullopt: the input names none
    std::string device_option;              // the option that named it, as written (-d, --device, -dev)
    std::optional<std::string> resolution;  // the text of -r
    std::string resolution_option;          // as written (-r, --resolution, -res)
    std::optional<std::string> fps;         // the text of -f N
    bool raw = false;                       // -y or -q N: YUV 4:2:0, compressed by the plugin, instead of MJPEG
    bool no_dynctrl = false;                // -n: no extension-unit controls
};
plugin_request read_plugin_options(const std::vector<std::string> &words);

// An option value for which the plugin's start-up fails whatever the camera:
// a frame size whose width or height is 0 as the plugin reads -r (an unknown
// name, a text that ends after the width), an empty device path. Returns ""
// when there is none, else a line naming the option and its value.
std::string doomed_option(const std::vector<std::string> &words);

// doomed_option of each input; "" or the first, naming its input.
std::string check_input_options(const std::vector<std::vector<std::string>> &inputs);

// The device an input's plugin options name; nullopt when the input names none.
std::optional<std::string> named_device(const std::vector<std::string> &words);

// The words with `option` added where the plugin still reads it (before a "--").
std::vector<std::string> with_option(std::vector<std::string> words, const std::string &option);

// The device node each input opens.
std::vector<std::string> input_devices(const std::vector<std::vector<std::string>> &inputs);

// Whether to load the simulated camera: always with --simulate, never with
// --no-simulate, and otherwise only when no input names a device and the
// machine has no camera at all. A camera the user named is never replaced by
// the test pattern.
bool should_simulate(simulation setting, const std::vector<std::vector<std::string>> &inputs, bool camera_present);

// True when some /dev/video* exists.
bool any_video_device();

// Opens the node for reading and writing, as the plugin will, and closes it
// again. Returns 0 when that works, else the errno of the failure.
int open_error(const std::string &path);

// What the node says now, for the message when its camera was lost: "" when
// it opens, "is gone" when it is missing, else "answers: " and the system's
// words for the failed open (a driver that keeps the node after a disconnect
// answers "No such device").
std::string camera_answer(const std::string &path);

}  // namespace camhost
