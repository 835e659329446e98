// Entry points, options, capture thread and command handling of the plugin.
#pragma once

#include "host_interface.h"
#include "v4l2tessik.h"

#include <cstdint>

// Process-wide settings, kept from one input_init to the next.
extern int gquality;      // JPEG quality for raw frames, 0..100
extern int minimum_size;  // frames with fewer bytes are dropped
extern int dynctrls;      // register the extension-unit controls at start-up
extern host_globals *pglobal;

// Formats one line into a 1024-byte buffer, then writes " i: " and it to
// standard error and the text alone to the system log.
void report_info(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Device lock of a slot, as the capture thread, the commands and the clean-up take it.
inline constexpr int DEVICE_LOCK_TIMEOUT_MS = 3000;

extern "C" {
TESSIK_EXPORT void help(void);
TESSIK_EXPORT void *cam_thread(void *arg);
TESSIK_EXPORT void cam_cleanup(void *arg);
}
