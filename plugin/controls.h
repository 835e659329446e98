// Control discovery (the device's controls and the JPEG quality pseudo-control, listed
// into the slot) and control access.
#pragma once

#include "v4l2tessik.h"

inline constexpr int MENU_ITEM_LIMIT = 1024;  // menu items listed per control at most

extern "C" {
TESSIK_EXPORT void enumerateControls(videoIn *vd, host_globals *host, int id);
TESSIK_EXPORT void control_readed(videoIn *vd, const struct v4l2_queryctrl *ctrl, host_globals *host, int id);
TESSIK_EXPORT int v4l2GetControl(videoIn *vd, int control);
// Writes a listed control; the list then holds the value the device took.
TESSIK_EXPORT int v4l2SetControl(videoIn *vd, int control, int value, int plugin_number, host_globals *host);
TESSIK_EXPORT int v4l2ResetControl(videoIn *vd, int control);
}

// Internal to the plugin (not exported), reachable by the unit tests.
int isv4l2Control(videoIn *vd, int control, struct v4l2_queryctrl *queryctrl);
// The slot's listed control with this id, null when none.
control_entry *find_control(input_slot &slot, uint32_t id);
// The one place that sets a listed control's value after a write: the value the device
// took (clamped, rounded), not the one asked for.
void record_control_value(control_entry &entry, int32_t taken);
// Reads every listed device control's flags and value again, so that the list follows the
// camera (an automatic mode switched off makes its manual partner active). Only the flags
// and the value change; a control the device no longer answers keeps what it had. errno
// is left as it was found.
void refresh_controls(videoIn *vd, input_slot &slot);
