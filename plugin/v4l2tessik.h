// Device context of one input slot, request retry, device set-up, grabbing and the
// resolution switch. Control discovery and access are in controls.h, MJPEG
// completion in mjpeg.h.
#pragma once

#include "host_interface.h"
#include "mjpeg.h"

#include <linux/videodev2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#define TESSIK_EXPORT TESSIK_API

enum stream_state_value { STREAM_OFF = 0, STREAM_ON = 1, STREAM_RECONFIGURING = 2 };

inline constexpr int CAPTURE_BUFFER_COUNT = 4;      // buffers asked for, and the most used
inline constexpr int MIN_CAPTURE_BUFFERS = 2;       // fewer granted fails set-up
inline constexpr uint32_t MJPEG_EMPTY_LIMIT = 175;  // MJPEG frames up to this size are ignored
inline constexpr int IO_METHOD_READ = 0;
inline constexpr int IO_METHOD_MMAP = 1;

inline constexpr uint64_t IGNORED_REPORT_INTERVAL = 100;  // frames ignored per repeated message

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
    // Raw modes: asked once a dequeued frame has passed its checks, before it is copied;
    // false leaves raw_frame as it was (nobody needs the frame). Null: every frame is copied.
    bool (*raw_wanted)(void *context) = nullptr;
    void *raw_wanted_context = nullptr;
    bool raw_skipped = false;  // the last grab left raw_frame as it was

    // The format taken from the device: pixel_format, or a packed 4:2:2 format when YU12 is
    // asked for and the device gives YU12 only through libv4l2's conversion. raw_frame then
    // holds the packed frame (2 bytes a pixel, no row padding) and the encoders make the
    // planes from it, in `planes`, strip by strip.
    uint32_t capture_format = 0;
    unsigned char *planes = nullptr;
    size_t planes_size = 0;
};

extern "C" {

// Device request with bounded retry of EINTR, EAGAIN and ETIMEDOUT.
TESSIK_EXPORT int xioctl(int fd, unsigned long request, void *arg);

TESSIK_EXPORT int init_videoIn(videoIn *vd, const char *device, int width, int height, int fps, uint32_t format,
                               int io_method, host_globals *host, int id);
TESSIK_EXPORT int close_v4l2(videoIn *vd);

// < 0 failure, GRAB_FRAME for a new frame, GRAB_IGNORED for a frame that was skipped.
TESSIK_EXPORT int uvcGrab(videoIn *vd);

TESSIK_EXPORT int setResolution(videoIn *vd, int width, int height);

}  // extern "C"

// Internal to the plugin (not exported), reachable by the unit tests.
int init_v4l2(videoIn *vd);
int video_enable(videoIn *vd);
// Unmaps the capture buffers that are mapped and closes the handle, if open.
void release_device(videoIn *vd);
// True when frames are captured packed and encoded as YU12 (see videoIn::capture_format).
inline bool packed_capture(const videoIn *vd) {
    return vd->capture_format != 0 && vd->capture_format != vd->pixel_format;
}
// Bytes of one raw image in `pixel_format` at width x height; 0 for other formats.
uint64_t raw_image_bytes(uint32_t pixel_format, int width, int height);

// The frame copy at width x height: width x height x 2 bytes (the most a YUYV frame takes,
// and the room given to MJPEG and YU12 frames); 0 when its frame capacity exceeds 32 bits.
uint32_t frame_copy_bytes(int width, int height);
// The host's frame buffer for a frame copy of `copy_bytes`: room for a raw frame's JPEG or
// for an MJPEG frame of that size with the table segment inserted.
inline uint64_t frame_capacity(uint64_t copy_bytes) { return copy_bytes + DHT_SEGMENT_SIZE; }

// Index of the listed size equal to width x height, RESOLUTION_NONE when none.
uint8_t listed_size_index(const format_entry &format, int width, int height);

// Grows one of the lists handed to the host by one zeroed element (they grow one element
// per append and belong to the host afterwards); false leaves it unchanged.
template <typename T>
bool append_zeroed(T *&array, int32_t &count) {
    if (count < 0 || size_t(count) >= std::numeric_limits<size_t>::max() / sizeof(T) - 1) return false;
    auto *grown = static_cast<T *>(realloc(array, (size_t(count) + 1) * sizeof(T)));
    if (!grown) return false;
    memset(&grown[count], 0, sizeof(T));
    array = grown;
    return true;
}
