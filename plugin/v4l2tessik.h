// Device context of one input slot and everything that talks to the device:
// request retry, opening and negotiation, grabbing, MJPEG completion,
// control discovery and access, and the resolution switch.
#pragma once

#include "host_interface.h"

#include <linux/videodev2.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#define TESSIK_EXPORT TESSIK_API

enum stream_state_value { STREAM_OFF = 0, STREAM_ON = 1, STREAM_RECONFIGURING = 2 };

inline constexpr int CAPTURE_BUFFER_COUNT = 4;      // buffers asked for, and the most used
inline constexpr int MIN_CAPTURE_BUFFERS = 2;       // fewer granted fails set-up
inline constexpr uint32_t DHT_SEGMENT_SIZE = 420;    // bytes of dht_data
inline constexpr uint32_t MJPEG_EMPTY_LIMIT = 175;   // MJPEG frames up to this size are ignored
inline constexpr int IO_METHOD_READ = 0;
inline constexpr int IO_METHOD_MMAP = 1;

inline constexpr int MENU_ITEM_LIMIT = 1024;         // menu items listed per control at most
inline constexpr uint64_t IGNORED_REPORT_INTERVAL = 100;  // frames ignored per repeated message

// Why a grab ignored a frame, each with a rate-limited message of its own.
enum class frame_fault { none, corrupt, no_start_of_image, no_end_of_image, short_raw, count };

// uvcGrab results besides failure (< 0).
inline constexpr int GRAB_FRAME = 0;
inline constexpr int GRAB_IGNORED = 1;

struct videoIn {
    int fd = -1;
    char *device_path = nullptr;  // the whole path given, owned
    struct v4l2_capability capability {};
    struct v4l2_format format {};
    struct v4l2_buffer last_buffer {};
    struct v4l2_requestbuffers buffer_request {};
    void *mapped[CAPTURE_BUFFER_COUNT] = {};
    unsigned char *jpeg_staging = nullptr;  // MJPEG mode: last frame, frame_size bytes
    unsigned char *raw_frame = nullptr;     // raw modes: last frame, frame_size bytes
    std::atomic<int> stream_state{STREAM_OFF};
    int io_method = IO_METHOD_MMAP;
    int width = 0;
    int height = 0;
    int fps = 0;
    uint32_t pixel_format = 0;
    uint32_t frame_size = 0;  // capacity of jpeg_staging / raw_frame

    // Each mapping's own length, so that every buffer is unmapped whole.
    size_t mapped_length[CAPTURE_BUFFER_COUNT] = {};
    // Buffers in use: the driver's grant, at most CAPTURE_BUFFER_COUNT; 0 while closed.
    int buffer_count = 0;
    // Frames ignored so far, per fault.
    uint64_t ignored[size_t(frame_fault::count)] = {};
};

extern "C" {

// Device request with bounded retry of EINTR, EAGAIN and ETIMEDOUT.
TESSIK_EXPORT int xioctl(int fd, unsigned long request, void *arg);

TESSIK_EXPORT int init_videoIn(videoIn *vd, const char *device, int width, int height, int fps,
                               uint32_t format, int io_method, host_globals *host, int id);
TESSIK_EXPORT int close_v4l2(videoIn *vd);

// < 0 failure, GRAB_FRAME for a new frame, GRAB_IGNORED for a frame that was skipped.
TESSIK_EXPORT int uvcGrab(videoIn *vd);
TESSIK_EXPORT int is_huffman(const unsigned char *buf);
TESSIK_EXPORT uint32_t memcpy_picture(unsigned char *out, const unsigned char *buf, uint32_t size);

TESSIK_EXPORT void enumerateControls(videoIn *vd, host_globals *host, int id);
TESSIK_EXPORT void control_readed(videoIn *vd, const struct v4l2_queryctrl *ctrl, host_globals *host,
                                  int id);
TESSIK_EXPORT int v4l2GetControl(videoIn *vd, int control);
TESSIK_EXPORT int v4l2SetControl(videoIn *vd, int control, int value, int plugin_number,
                                 host_globals *host);
TESSIK_EXPORT int v4l2ResetControl(videoIn *vd, int control);

TESSIK_EXPORT int setResolution(videoIn *vd, int width, int height);

}  // extern "C"

// Internal to the plugin (not exported), reachable by the unit tests.
int init_v4l2(videoIn *vd);
int video_enable(videoIn *vd);
int isv4l2Control(videoIn *vd, int control, struct v4l2_queryctrl *queryctrl);
// Huffman-table check that never looks past the frame's own length.
bool has_huffman_tables(const unsigned char *buf, uint32_t length);
// Unmaps the capture buffers that are mapped and closes the handle, if open.
void release_device(videoIn *vd);
// What keeps an MJPEG frame of `length` bytes from being a whole JPEG image, if anything.
frame_fault jpeg_frame_fault(const unsigned char *frame, uint32_t length);
// Bytes of one raw image in `pixel_format` at width x height; 0 for other formats.
uint64_t raw_image_bytes(uint32_t pixel_format, int width, int height);

// The standard Huffman tables as one DHT segment, inserted into MJPEG frames that lack them.
extern const std::array<unsigned char, DHT_SEGMENT_SIZE> dht_data;
