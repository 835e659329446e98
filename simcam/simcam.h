// Simulated camera: a user-space V4L2 webcam behind libv4l2's five calls.
//
// libsimcam.so defines v4l2_open, v4l2_ioctl, v4l2_close, v4l2_mmap and
// v4l2_munmap. A process that has them in its global scope before it loads
// the plugin makes the plugin talk to this model instead of a real device.
//
// Tests configure the model through this API; manual runs through the
// environment (see README.md in this directory).
#pragma once

#include <linux/videodev2.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simcam {

struct size_config {
    uint32_t width;
    uint32_t height;
    uint32_t max_fps = 30;  // fastest rate offered at this size
};

struct format_config {
    uint32_t pixelformat;     // V4L2_PIX_FMT_MJPEG, _YUYV, _UYVY or _YUV420
    std::string description;  // VIDIOC_ENUM_FMT description
    uint32_t flags = 0;       // e.g. V4L2_FMT_FLAG_COMPRESSED
    std::vector<size_config> sizes;
    // YU12 that the camera does not give, made as libv4l2 makes it from this packed 4:2:2
    // format (V4L2_PIX_FMT_YUYV or _UYVY) that it does give: ENUM_FMT flags it
    // V4L2_FMT_FLAG_EMULATED and each frame is converted as it is dequeued. 0: native.
    uint32_t converted_from = 0;
};

struct menu_item {
    uint32_t index;
    std::string name;   // indices between minimum and maximum that are missing are holes (EINVAL)
    int64_t value = 0;  // V4L2_CTRL_TYPE_INTEGER_MENU: the item's value (name unused)
};

struct control_config {
    uint32_t id;
    uint32_t type;  // enum v4l2_ctrl_type
    std::string name;
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t step = 1;
    int32_t default_value = 0;
    uint32_t flags = 0;
    int64_t value = 0;     // current value (64-bit for INTEGER64)
    bool readable = true;  // false: G_CTRL / G_EXT_CTRLS fail with EACCES (write-only, buttons)
    std::vector<menu_item> menu{};
    // INTEGER64: the range writes are clamped to (QUERYCTRL reports 0 for these, as the
    // control framework does for 64-bit controls).
    int64_t minimum64 = INT64_MIN;
    int64_t maximum64 = INT64_MAX;
    std::string string_value{};  // STRING: current value (minimum/maximum bound its length)
    // A manual control governed by an automatic mode, as uvcvideo maps them: while the control
    // `auto_id` holds any value but `manual_value`, this one is inactive (QUERYCTRL flags it
    // V4L2_CTRL_FLAG_INACTIVE) and S_CTRL / S_EXT_CTRLS of it answer EACCES. 0: not governed.
    uint32_t auto_id = 0;
    int32_t manual_value = 0;
};

// An extension unit of the camera, for the current kernels' mapping request (UVCIOC_CTRL_MAP
// of linux/uvcvideo.h): its GUID and, per control selector, the size of the control's data.
struct xu_unit_config {
    std::array<uint8_t, 16> guid;
    std::map<uint8_t, uint16_t> control_bytes;  // selector -> bytes
};

struct camera_config {
    std::string path = "/dev/video0";  // the device node this camera answers to
    std::string driver = "uvcvideo";
    std::string card = "Simulated Camera";
    std::vector<format_config> formats;    // offered in this order
    std::vector<control_config> controls;  // offered in this order
    bool next_ctrl = true;                 // supports V4L2_CTRL_FLAG_NEXT_CTRL
    uint32_t granted_buffers = 4;          // REQBUFS grants min(asked, this)
    uint32_t minimum_buffers = 0;          // ... but at least this many, as drivers with a minimum do
    // Answers of TRY_FMT/S_FMT: the nearest listed size and, when the pixel
    // format is not offered, the first offered one. These override that choice.
    std::optional<uint32_t> substitute_format;                     // S_FMT answers this pixel format
    std::optional<std::pair<uint32_t, uint32_t>> substitute_size;  // TRY_FMT and S_FMT
    std::optional<std::pair<uint32_t, uint32_t>> s_fmt_size;       // S_FMT only (differs from TRY_FMT)
    int jpegcomp_errno = EINVAL;                                   // 0: G/S_JPEGCOMP supported; else this errno
    int jpeg_quality = 75;                                         // G_JPEGCOMP quality when supported
    int xu_errno = ENOTTY;                                         // UVCIOC_CTRL_ADD/MAP: 0 accept, EEXIST, ENOTTY...
    // The current mapping request: answered as uvcvideo does when `driver` is "uvcvideo" (ENOENT
    // for a unit or selector the camera lacks, EEXIST for a mapped id), ENOTTY otherwise.
    std::vector<xu_unit_config> xu_units;
    bool mjpeg_tables = false;  // MJPEG frames carry their own DHT segment
    bool free_running = false;  // DQBUF returns at once instead of at the frame interval
    // Bytes per second the USB bus has left for this camera; 0: no limit. STREAMON answers ENOSPC,
    // as uvcvideo does, when the negotiated stream needs more: a raw format its image size times
    // the rate, MJPEG an eighth of that (a compressed stream reserves less of the bus).
    uint64_t usb_bandwidth = 0;
    uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
};

// A typical UVC webcam: MJPEG, YUYV and YU12 at several sizes, user- and
// camera-class controls, brightness/contrast/saturation acting on the picture.
camera_config webcam(const std::string &path = "/dev/video0");
// The three vendor extension units the plugin maps (pan, tilt and focus; video processing; LED).
std::vector<xu_unit_config> extension_units();
// A format as webcam() offers it: the kernel's description, COMPRESSED for MJPEG.
format_config format(uint32_t pixelformat, std::vector<size_config> sizes);
// A camera that gives only packed 4:2:2 (`packed`: V4L2_PIX_FMT_YUYV or _UYVY) at these sizes,
// with YU12 at the same sizes as libv4l2 offers it for such a camera: emulated, converted.
camera_config packed_camera(uint32_t packed, std::vector<size_config> sizes, const std::string &path = "/dev/video0");

// Replaces every simulated device with the given ones and clears faults and the log.
void configure(const std::vector<camera_config> &devices);
// Back to the default: one webcam() at /dev/video0.
void reset();

// Fault injection. Each call of `request` on any handle takes the next errno of
// the sequence (0 lets the call through); when the sequence is used up, calls pass.
void inject(unsigned long request, std::vector<int> errnos);
// DQBUF fails with `err` once `frames` frames have been dequeued (on every later call).
void fail_dqbuf_after(uint32_t frames, int err);
// Dequeued buffers report this bytesused (MJPEG payload is cut or padded); nullopt restores.
void set_bytesused(std::optional<uint32_t> bytes);
// DQBUF stops delivering frames (blocks until STREAMOFF, close or resume).
void stall(bool stalled);
// Dequeued buffers carry these flags besides the usual ones (e.g. V4L2_BUF_FLAG_ERROR); 0 restores.
void set_buffer_flags(uint32_t flags);
// Frames carry these bytes instead of the rendered picture (cut at the buffer's end);
// nullopt restores. set_bytesused still decides the length reported.
void set_payload(std::optional<std::vector<uint8_t>> bytes);
// Answers requests in the model's place: called for every request on a simulated handle
// (with the model's lock not held); nullopt lets the model answer, a number is the errno
// of the answer (0 success) after the responder has filled the argument. Empty restores.
using responder_fn = std::function<std::optional<int>(unsigned long code, void *arg)>;
void set_responder(responder_fn responder);

// Every request received, with a copy of its argument as it was passed in.
struct logged_request {
    int fd;
    unsigned long code;
    std::vector<uint8_t> arg;  // _IOC_SIZE(code) bytes; empty for requests the model does not know
    int result;
    int error;  // errno when result < 0
    // G/S/TRY_EXT_CTRLS: the controls array the argument pointed to, as passed in.
    std::vector<v4l2_ext_control> ext_controls;
};
std::vector<logged_request> requests();
void clear_requests();
// Number of requests with this code in the log.
size_t count(unsigned long code);

// State as the device holds it.
std::optional<int64_t> control_value(const std::string &path, uint32_t id);
int jpeg_quality(const std::string &path);
int open_handles();    // handles open now, over all devices
int mapped_buffers();  // mappings alive now
uint32_t frames_dequeued(const std::string &path);
uint32_t buffers_queued(const std::string &path);  // held by the driver now
bool streaming(const std::string &path);
int blocked_dqbufs();  // DQBUF calls waiting for a frame now, over all devices
// Waits until at least `n` DQBUF calls wait at once, at most `bound`; false when the bound passed.
// After stall(true), a waiting DQBUF is one the stall holds: its caller gets no frame until resumed.
bool wait_blocked_dqbufs(int n, std::chrono::milliseconds bound);
v4l2_pix_format current_format(const std::string &path);  // as the last S_FMT set it
v4l2_fract frame_interval(const std::string &path);       // as the last S_PARM set it

}  // namespace simcam
