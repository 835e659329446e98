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

// The device an input's plugin options name (-d PATH, --device PATH, the
// =PATH forms and abbreviations the plugin accepts); the last one wins, as
// in the plugin. nullopt when the input names none.
std::optional<std::string> named_device(const std::vector<std::string> &words);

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

// True when the node is no longer a camera: it is missing, or its driver
// answers that the device is gone (as after an unplug, before the node is removed).
bool device_gone(const std::string &path);

}  // namespace camhost
