/*
 * Records shared between the host streaming server and the camera input
 * plugin. The host owns host_globals and the parameter record; the plugin
 * fills the control, format and frame fields of a slot.
 *
 * The layout is a boundary format: on 32-bit ARM (the target) every offset
 * below is fixed and checked at compile time. On other ABIs the same
 * declaration gives that ABI's own offsets. Usable from C (C11) and C++.
 */
#ifndef TESSIK_HOST_INTERFACE_H
#define TESSIK_HOST_INTERFACE_H

#include <linux/videodev2.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the plugin library exports. */
#if defined(__GNUC__)
#define TESSIK_API __attribute__((visibility("default")))
#else
#define TESSIK_API
#endif

#define INPUT_SLOT_COUNT 10      /* slots in host_globals and in cams */
#define INPUT_PARAMS_MAX_ARGS 32 /* room in input_params.argv */
#define RESOLUTION_NONE 255      /* current_resolution when no listed size is in use */

/* Command groups: the third argument of input_cmd and control_entry.group. */
enum command_group { GROUP_GENERIC = 0, GROUP_V4L2_CONTROL = 1, GROUP_RESOLUTION = 2, GROUP_JPEG_QUALITY = 3 };

struct host_globals;
struct videoIn;

/* Handed to input_init; owned by the host. */
typedef struct input_params {
    unsigned char host_reserved[8];
    int32_t argc;
    char *argv[INPUT_PARAMS_MAX_ARGS];
    struct host_globals *host;
} input_params;

/* One discrete frame size. */
typedef struct resolution_entry {
    uint32_t width;
    uint32_t height;
} resolution_entry;

/* One control as discovered on the device (or the JPEG quality pseudo-control). */
typedef struct control_entry {
    struct v4l2_queryctrl query;
    int32_t value;
    struct v4l2_querymenu *menu; /* maximum + 1 items for menu controls, else NULL */
    uint32_t ctrl_class;         /* id with its low 16 bits cleared */
    int32_t group;               /* enum command_group */
} control_entry;

/* One pixel format with its discrete frame sizes. */
typedef struct format_entry {
    struct v4l2_fmtdesc desc;
    resolution_entry *resolutions;
    int32_t resolution_count;
    uint8_t current_resolution; /* index into resolutions, RESOLUTION_NONE when none */
} format_entry;

/*
 * Capture time of a frame: two 32-bit words whatever the C library's
 * struct timeval is (it grows to 16 bytes with 64-bit time on 32-bit ABIs).
 */
typedef struct frame_timestamp {
    uint32_t tv_sec;
    uint32_t tv_usec;
} frame_timestamp;

/* The 424-byte window of one input in host_globals (32-bit ARM). */
typedef struct input_slot {
    unsigned char host_reserved_head[160];
    control_entry *controls;
    int32_t control_count;
    struct v4l2_jpegcompression jpeg_params;
    pthread_mutex_t frame_lock; /* initialised by the host; guards frame, frame_size, frame_time */
    unsigned char host_reserved_mid[4];
    pthread_cond_t frame_ready; /* broadcast after each published frame */
    unsigned char *frame;
    uint32_t frame_size;
    frame_timestamp frame_time;
    format_entry *formats;
    int32_t format_count;
    int32_t current_format;
    unsigned char host_reserved_tail[12];
} input_slot;

/* The host's global record. stop_requested lies in the unused head of window 0. */
typedef struct host_globals {
    union {
        int32_t stop_requested;
        input_slot inputs[INPUT_SLOT_COUNT];
    };
} host_globals;

/* The plugin's own per-slot record (its layout is not shared with the host). */
typedef struct cam_slot {
    int32_t id;
    host_globals *host;
    pthread_t thread;
    pthread_mutex_t lock; /* the slot's device lock */
    struct videoIn *video;
} cam_slot;

/* Entry points, as the host finds them with dlsym. */
typedef int (*input_init_fn)(input_params *params, int id);
typedef int (*input_run_fn)(int id);
typedef int (*input_stop_fn)(int id);
typedef int (*input_cmd_fn)(int id, uint32_t control, uint32_t group, int32_t value);

TESSIK_API int input_init(input_params *params, int id);
TESSIK_API int input_run(int id);
TESSIK_API int input_stop(int id);
TESSIK_API int input_cmd(int id, uint32_t control, uint32_t group, int32_t value);

/*
 * Optional entry point: a host that never calls it gets every frame, and a
 * host looks it up with dlsym and may do without it.
 *
 * input_frames_needed(id, fps, counts) says how many frames per second the
 * host needs of input id from now on. The camera keeps running at its own rate
 * (its buffers are all dequeued and queued again); the capture thread
 * compresses and publishes only the frames needed: a frame when at least
 * 1/fps has passed since the last one it published. 0 asks for none,
 * INPUT_FPS_ALL (or any rate at or above the camera's) for every frame, and a
 * rise takes effect with the next frame the camera delivers. A negative fps
 * leaves the need as it is. The first frame after input_run is always
 * published, and an MJPEG input publishes every frame whatever the need (it
 * compresses nothing).
 *
 * counts, when not null, receives the frames the camera delivered and the
 * frames published since input_run; published changes only under the slot's
 * frame_lock, so that a host holding the lock reads the count of the frame in
 * the slot. Returns 0, or -1 when id names no slot or fps is not a number.
 * Safe from any thread at any time; it never waits.
 */
#define INPUT_FPS_ALL 1000000.0

typedef struct input_frame_counts {
    uint64_t delivered; /* buffers the camera delivered, published or not */
    uint64_t published; /* frames published into the slot */
} input_frame_counts;

typedef int (*input_frames_needed_fn)(int id, double fps, input_frame_counts *counts);

TESSIK_API int input_frames_needed(int id, double fps, input_frame_counts *counts);

extern TESSIK_API cam_slot cams[INPUT_SLOT_COUNT];

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define TESSIK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TESSIK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The target ABI: 32-bit ARM hard-float. Every offset is binding there. */
#if defined(__arm__) && !defined(__aarch64__)
TESSIK_STATIC_ASSERT(sizeof(struct v4l2_queryctrl) == 68, "v4l2_queryctrl");
TESSIK_STATIC_ASSERT(sizeof(struct v4l2_querymenu) == 44, "v4l2_querymenu");
TESSIK_STATIC_ASSERT(sizeof(struct v4l2_fmtdesc) == 64, "v4l2_fmtdesc");
TESSIK_STATIC_ASSERT(sizeof(struct v4l2_jpegcompression) == 140, "v4l2_jpegcompression");
TESSIK_STATIC_ASSERT(sizeof(pthread_mutex_t) == 24, "pthread_mutex_t");
TESSIK_STATIC_ASSERT(sizeof(pthread_cond_t) == 48, "pthread_cond_t");

TESSIK_STATIC_ASSERT(offsetof(input_params, argc) == 8, "input_params.argc");
TESSIK_STATIC_ASSERT(offsetof(input_params, argv) == 12, "input_params.argv");
TESSIK_STATIC_ASSERT(offsetof(input_params, host) == 140, "input_params.host");
TESSIK_STATIC_ASSERT(sizeof(input_params) == 144, "input_params size");
TESSIK_STATIC_ASSERT(sizeof(host_globals) == 424 * INPUT_SLOT_COUNT, "host_globals size");

TESSIK_STATIC_ASSERT(sizeof(input_slot) == 424, "input_slot size");
TESSIK_STATIC_ASSERT(offsetof(input_slot, controls) == 160, "controls");
TESSIK_STATIC_ASSERT(offsetof(input_slot, control_count) == 164, "control_count");
TESSIK_STATIC_ASSERT(offsetof(input_slot, jpeg_params) == 168, "jpeg_params");
TESSIK_STATIC_ASSERT(offsetof(input_slot, frame_lock) == 308, "frame_lock");
TESSIK_STATIC_ASSERT(offsetof(input_slot, frame_ready) == 336, "frame_ready");
TESSIK_STATIC_ASSERT(offsetof(input_slot, frame) == 384, "frame");
TESSIK_STATIC_ASSERT(offsetof(input_slot, frame_size) == 388, "frame_size");
TESSIK_STATIC_ASSERT(offsetof(input_slot, frame_time) == 392, "frame_time");
TESSIK_STATIC_ASSERT(sizeof(frame_timestamp) == 8, "frame_time width");
TESSIK_STATIC_ASSERT(offsetof(frame_timestamp, tv_usec) == 4, "frame_time microseconds");
TESSIK_STATIC_ASSERT(offsetof(input_slot, formats) == 400, "formats");
TESSIK_STATIC_ASSERT(offsetof(input_slot, format_count) == 404, "format_count");
TESSIK_STATIC_ASSERT(offsetof(input_slot, current_format) == 408, "current_format");
TESSIK_STATIC_ASSERT(offsetof(host_globals, stop_requested) == 0, "stop_requested");
TESSIK_STATIC_ASSERT(offsetof(host_globals, inputs) == 0, "inputs");

TESSIK_STATIC_ASSERT(sizeof(control_entry) == 84, "control_entry size");
TESSIK_STATIC_ASSERT(offsetof(control_entry, value) == 68, "control_entry.value");
TESSIK_STATIC_ASSERT(offsetof(control_entry, menu) == 72, "control_entry.menu");
TESSIK_STATIC_ASSERT(offsetof(control_entry, ctrl_class) == 76, "control_entry.ctrl_class");
TESSIK_STATIC_ASSERT(offsetof(control_entry, group) == 80, "control_entry.group");

TESSIK_STATIC_ASSERT(sizeof(format_entry) == 76, "format_entry size");
TESSIK_STATIC_ASSERT(offsetof(format_entry, resolutions) == 64, "format_entry.resolutions");
TESSIK_STATIC_ASSERT(offsetof(format_entry, resolution_count) == 68, "format_entry.resolution_count");
TESSIK_STATIC_ASSERT(offsetof(format_entry, current_resolution) == 72, "format_entry.current_resolution");
TESSIK_STATIC_ASSERT(sizeof(((format_entry *)0)->current_resolution) == 1, "current_resolution width");

TESSIK_STATIC_ASSERT(sizeof(resolution_entry) == 8, "resolution_entry size");
TESSIK_STATIC_ASSERT(offsetof(resolution_entry, height) == 4, "resolution_entry.height");
#endif

#endif /* TESSIK_HOST_INTERFACE_H */
