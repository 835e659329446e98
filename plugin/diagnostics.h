// Every message the plugin writes, and the four ways it writes them.
//
// The texts below are fixed: hosts, their service scripts and users' log filters
// match them as they stand, odd spacing and spelling included ("inpout", "contol",
// "ressources"), so they are never corrected or reworded. The messages the plugin
// added of its own (marked "own") name the device path, so that the slots sharing
// one standard error can be told apart.
#pragma once

#include <cstdint>
#include <string>

namespace text {

// Start-up (report_info).
inline constexpr char MUTEX_INIT_FAILED[] = "could not initialize mutex variable\n";
inline constexpr char NO_MEMORY_FOR_VIDEOIN[] = "not enough memory for videoIn\n";
inline constexpr char NO_MEMORY_FOR_DEVICE_PATH[] = "not enough memory for the device path %s\n";  // own
inline constexpr char USING_DEVICE[] = "Using V4L2 device.: %s\n";
inline constexpr char DESIRED_RESOLUTION[] = "Desired Resolution: %i x %i\n";
inline constexpr char FRAMES_PER_SECOND[] = "Frames Per Second.: %i\n";
inline constexpr char FORMAT_NAME[] = "Format............: %s\n";
inline constexpr char JPEG_QUALITY[] = "JPEG Quality......: %d\n";
inline constexpr char INIT_VIDEOIN_FAILED[] = "init_VideoIn failed\n";

// Options (standard error).
inline constexpr char FPS_TOO_LOW[] = "%s: frames per second for %s must be 1 or more, not %d\n";  // own
inline constexpr char HELP_HEAD[] =
    " ---------------------------------------------------------------\n"
    " Help for input plugin..: %s\n"
    " ---------------------------------------------------------------\n"
    " The following parameters can be passed to this plugin:\n\n"
    " [-d | --device ].......: video device to open (your camera)\n"
    " [-r | --resolution ]...: the resolution of the video device,\n"
    "                          can be one of the following strings:\n"
    "                          ";
inline constexpr char HELP_SIZE_NAME[] = "%s ";
inline constexpr char HELP_SIZE_BREAK[] = "\n                          ";
inline constexpr char HELP_CUSTOM_SIZE[] =
    "\n                          or a custom value like the following\n"
    "                          example: 640x480\n";
inline constexpr char HELP_TAIL[] =
    " [-f | --fps ]..........: frames per second\n"
    " [-y | --yuv ]..........: enable YUYV format and disable MJPEG mode\n"
    " [-q | --quality ]......: JPEG compression quality in percent \n"
    "                          (activates YUYV format, disables MJPEG)\n"
    " [-m | --minimum_size ].: drop frames smaller then this limit, useful\n"
    "                          if the webcam produces small-sized garbage frames\n"
    "                          may happen under low light conditions\n"
    " [-n | --no_dynctrl ]...: do not initalize dynctrls of Linux-UVC driver\n"
    " [-l | --led ]..........: switch the LED \"on\", \"off\", let it \"blink\" or leave\n"
    "                          it up to the driver using the value \"auto\"\n"
    " ---------------------------------------------------------------\n\n";

// Capture thread and clean-up (NO_FRAME_MEMORY and THREAD_START_FAILED to standard error only).
inline constexpr char NO_FRAME_MEMORY[] = "could not allocate memory\n";
inline constexpr char THREAD_START_FAILED[] = "could not start the capture thread for %s: %s\n";  // own
inline constexpr char GRAB_FAILED[] = "Error grabbing frames\n";
inline constexpr char CLEANING_UP[] = "cleaning up ressources allocated by input thread\n";

// Device requests.
inline constexpr char GIVING_UP[] = "ioctl (%i) retried %i times - giving up: %s)\n";
// After a fixed failure line: the device, the request by name and the system's words for errno.
inline constexpr char REQUEST_FAILED[] = "%s: %s failed: %s\n";  // own
// A control write the device refused: the device, the request, the control, the value, errno's words.
inline constexpr char CONTROL_WRITE_FAILED[] = "%s: %s of %.*s = %d failed: %s\n";  // own

// Device set-up (failed requests through report_system_error).
inline constexpr char OPEN_FAILED[] = "ERROR opening V4L interface";
inline constexpr char QUERY_FAILED[] = "Error opening device %s: unable to query device.\n";
inline constexpr char NO_CAPTURE[] = "Error opening device %s: video capture not supported.\n";
inline constexpr char ENUM_INPUT_FAILED[] = "unable to enumerate input.";
inline constexpr char SET_INPUT_FAILED[] = "unable to set input.";
inline constexpr char NO_STREAMING[] = "%s does not support streaming i/o\n";
inline constexpr char NO_READ[] = "%s does not support read i/o\n";
inline constexpr char TRY_FORMAT_FAILED[] = "failed trying to set pixel format.";
inline constexpr char SET_FORMAT_FAILED[] = "Unable to set format: %d res: %dx%d\n";
inline constexpr char SIZE_ADJUSTED[] = "i: The format asked unavailable, so the width %d height %d \n";
inline constexpr char NO_MJPEG[] =
    "The inpout device does not supports MJPEG mode\n"
    "You may also try the YUV mode (-yuv option), but it requires a much more CPU power\n";
inline constexpr char NO_YUYV[] = "The input device does not supports YUV mode\n";
inline constexpr char NO_YUV420[] = "The input device does not supports YUV420 mode\n";
inline constexpr char SET_PARM_FAILED[] = "unable to set stream parm.";
inline constexpr char REQBUFS_FAILED[] = "Unable to allocate buffers";
inline constexpr char QUERYBUF_FAILED[] = "Unable to query buffer";
inline constexpr char MMAP_FAILED[] = "Unable to map buffer";
inline constexpr char QBUF_FAILED[] = "Unable to queue buffer";
inline constexpr char INIT_V4L2_FAILED[] = " Init v4L2 failed !! exit fatal \n";
inline constexpr char UNKNOWN_FORMAT[] = " should never arrive exit fatal !!\n";
inline constexpr char STREAMON_FAILED[] = "Unable to start capture";
// After STREAMON_FAILED when the driver answered ENOSPC: the device, the size, the format and the rate
// asked for, and what to try; TRY_MJPEG is the first advice for the raw formats.
inline constexpr char NO_USB_BANDWIDTH[] =
    "%s: the USB bus has no bandwidth left for %dx%d %s at %d frames per second; try %sa smaller size (-r) or "
    "rate (-f), or another USB port\n";  // own
inline constexpr char TRY_MJPEG[] = "MJPEG (without -y and -q), ";
inline constexpr char STREAMOFF_FAILED[] = "Unable to stop capture";
inline constexpr char RESTORE_FAILED[] = "Unable to restore the previous frame size %dx%d of %s\n";  // own

// Grabbing.
inline constexpr char DQBUF_FAILED[] = "Unable to dequeue buffer";
inline constexpr char UNKNOWN_BUFFER[] = "Unable to dequeue buffer from %s: unknown buffer index %u\n";  // own
inline constexpr char EMPTY_BUFFER[] = "Ignoring empty buffer ...\n";
inline constexpr char OVERSIZED_BUFFER[] = "Ignoring oversized buffer from %s: %u bytes, room for %u ...\n";  // own
inline constexpr char FRAMES_IGNORED[] = "Ignoring frames from %s: %s (%llu so far)\n";                       // own
inline constexpr char FAULT_CORRUPT[] = "the driver flagged the buffer as corrupt";
inline constexpr char FAULT_NO_START[] = "no JPEG start-of-image marker at the start";
inline constexpr char FAULT_NO_END[] = "no JPEG end-of-image marker after the start of scan";
inline constexpr char FAULT_SHORT_RAW[] = "shorter than a whole image";
inline constexpr char REQUEUE_FAILED[] = "Unable to requeue buffer";

// Compression.
inline constexpr char NO_ROW_BUFFER[] = "Unable to allocate the JPEG row buffer for %s\n";  // own

// Controls.
inline constexpr char MENU_CUT[] =
    "Menu of control %.*s on %s claims items up to %d, listing items 0 to %d only\n";  // own
inline constexpr char CONTROL_UNSUPPORTED[] = "contol %s unsupported  \n";

// Extension units.
inline constexpr char ADDING_CONTROL[] = "Adding control for %s\n";
inline constexpr char CONTROL_EXISTS[] = "Control exists";
inline constexpr char CTRL_ADD_FAILED[] = "UVCIOC_CTRL_ADD - Error";
inline constexpr char MAPPING_CONTROL[] = "mapping control for %s\n";
inline constexpr char MAPPING_EXISTS[] = "Mapping exists";
inline constexpr char CTRL_MAP_FAILED[] = "UVCIOC_CTRL_MAP - Error";
// After the current kernels' mapping requests: how many of the table's mappings the driver has.
inline constexpr char XU_MAPPED[] = "Mapped %d of %d extension-unit controls\n";  // own

}  // namespace text

// Start-up and capture-thread messages: formats one line into a 1024-byte buffer, then
// writes " i: " and it to standard error and the text alone to the system log.
void report_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Every other message: to standard error only.
void report_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A failed system call: the text, ": " and the system's words for errno, to standard
// error; errno is left as it was found, so callers may still look at it.
void report_system_error(const char *text);
// The device request `request` on `fd` has failed for the last time: the fixed line, then
// report_request_failure's.
void report_give_up(int fd, unsigned long request, int retries);

// The line after a fixed failure line: the device open on `fd`, the request by name and
// the system's words for errno, which is left as it was found.
void report_request_failure(int fd, unsigned long request);
void report_request_failure(const char *device, const char *request);
// A fixed failure line (report_system_error) and then report_request_failure's line.
void report_system_error(const char *text, int fd, unsigned long request);

// The names the messages give devices: each open handle's path, from its open until its close.
void remember_device(int fd, const char *path);
void forget_device(int fd);
// The path `fd` was opened from, "fd N" when it is not known.
std::string device_name(int fd);
// A request's name ("VIDIOC_S_CTRL"), its number in hexadecimal when it is not known.
std::string request_name(unsigned long request);
