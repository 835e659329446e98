// Entry points, options, capture thread and command handling of the plugin.
#pragma once

#include "host_interface.h"
#include "v4l2tessik.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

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

// A slot's own values from its options; the process-wide settings are set directly.
struct slot_options {
    std::unique_ptr<char, void (*)(void *)> device_copy{nullptr, free};  // -d's argument
    const char *device = "/dev/video0";
    int width = 640;
    int height = 480;
    int fps = 5;
    uint32_t format = V4L2_PIX_FMT_MJPEG;
};

inline constexpr int OPTIONS_OK = 0;
inline constexpr int OPTIONS_HELP = 1;  // the help text was printed: the slot is not run

// Parses a slot's argument vector (argv[0] is the program name); opens no device.
int parse_options(int argc, char *argv[], slot_options &options);

class encoder_pool;

// Produces the JPEG of the frame just grabbed into `frame` of `capacity` bytes, raw frames
// on `pool` when there is one; returns its length, 0 when there is none.
uint32_t produce_frame(videoIn *vd, unsigned char *frame, uint32_t capacity, encoder_pool *pool);

extern "C" {
TESSIK_EXPORT void help(void);
TESSIK_EXPORT void *cam_thread(void *arg);
TESSIK_EXPORT void cam_cleanup(void *arg);
}
