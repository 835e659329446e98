// The message writers; the texts are in diagnostics.h.
#include "diagnostics.h"

#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

// Formats the plugin's messages for standard error; report_info also sends its text to the system
// log. Failure reports build on each other: a fixed line first, then one in which the descriptor
// and request code have become a device path and a request name. The paths sit in one
// mutex-guarded map that remember_device fills and forget_device empties, and a lookup outside
// that span gives the bare number. The failure reporters put errno back before returning;
// report_error does not.
void report_info(const char *format, ...) {
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    // Longer text is cut at 1022 characters, losing its final newline.
    vsnprintf(buffer, sizeof buffer - 1, format, args);
    va_end(args);
    fprintf(stderr, " i: %s", buffer);
    // The text goes in as an argument, so a percent sign in a device path is not read as a
    // conversion.
    syslog(LOG_INFO, "%s", buffer);
}

void report_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void report_system_error(const char *what) {
    const int saved = errno;
    perror(what);
    errno = saved;
}

void report_give_up(int fd, unsigned long request, int retries) {
    const int saved = errno;
    // The code is printed as a signed int, so one with its top bit set shows as negative:
    // 0xC0405502 gives -1069525758. The line that follows names the request.
    report_error(text::GIVING_UP, static_cast<int>(request), retries, strerror(saved));
    report_request_failure(fd, request);
    errno = saved;
}

void report_request_failure(const char *device, const char *request) {
    const int saved = errno;
    report_error(text::REQUEST_FAILED, device, request, strerror(saved));
    errno = saved;
}

void report_request_failure(int fd, unsigned long request) {
    const int saved = errno;
    // The temporary strings live until the call returns, so both pointers stay valid throughout.
    report_request_failure(device_name(fd).c_str(), request_name(request).c_str());
    errno = saved;
}

void report_system_error(const char *what, int fd, unsigned long request) {
    // This call restores errno, so the second line gives the same reason as the first.
    report_system_error(what);
    report_request_failure(fd, request);
}

namespace {

// Allocated once and never destroyed: a capture thread that ends the process with exit()
// runs the destructors of static objects while other threads may still report.
struct device_names {
    std::mutex mutex;
    std::map<int, std::string> paths;
};

device_names &names() {
    static device_names *const all = new device_names;
    return *all;
}

// The first extension-unit interface's two requests, with their fixed numbers.
constexpr unsigned long FIRST_XU_ADD = 0x40185501UL;
constexpr unsigned long FIRST_XU_MAP = 0xC0405502UL;

}  // namespace

void remember_device(int fd, const char *path) {
    const int saved = errno;
    device_names &all = names();
    std::lock_guard<std::mutex> guard(all.mutex);
    // Assignment replaces an old entry, as the system reuses descriptor numbers.
    all.paths[fd] = path ? path : "?";
    errno = saved;
}

// Once a descriptor is closed its number may be reused at once, so a call made after the close
// could erase another slot's new path.
void forget_device(int fd) {
    device_names &all = names();
    std::lock_guard<std::mutex> guard(all.mutex);
    all.paths.erase(fd);
}

// Returns a copy made under the lock, so the name outlives a concurrent forget_device.
std::string device_name(int fd) {
    device_names &all = names();
    std::lock_guard<std::mutex> guard(all.mutex);
    const auto found = all.paths.find(fd);
    return found != all.paths.end() ? found->second : "fd " + std::to_string(fd);
}

std::string request_name(unsigned long request) {
    struct named {
        unsigned long code;
        const char *name;
    };
    static constexpr named NAMES[] = {
        {VIDIOC_QUERYCAP, "VIDIOC_QUERYCAP"},
        {VIDIOC_ENUMINPUT, "VIDIOC_ENUMINPUT"},
        {VIDIOC_S_INPUT, "VIDIOC_S_INPUT"},
        {VIDIOC_ENUM_FMT, "VIDIOC_ENUM_FMT"},
        {VIDIOC_ENUM_FRAMESIZES, "VIDIOC_ENUM_FRAMESIZES"},
        {VIDIOC_ENUM_FRAMEINTERVALS, "VIDIOC_ENUM_FRAMEINTERVALS"},
        {VIDIOC_G_FMT, "VIDIOC_G_FMT"},
        {VIDIOC_TRY_FMT, "VIDIOC_TRY_FMT"},
        {VIDIOC_S_FMT, "VIDIOC_S_FMT"},
        {VIDIOC_G_PARM, "VIDIOC_G_PARM"},
        {VIDIOC_S_PARM, "VIDIOC_S_PARM"},
        {VIDIOC_REQBUFS, "VIDIOC_REQBUFS"},
        {VIDIOC_QUERYBUF, "VIDIOC_QUERYBUF"},
        {VIDIOC_QBUF, "VIDIOC_QBUF"},
        {VIDIOC_DQBUF, "VIDIOC_DQBUF"},
        {VIDIOC_STREAMON, "VIDIOC_STREAMON"},
        {VIDIOC_STREAMOFF, "VIDIOC_STREAMOFF"},
        {VIDIOC_QUERYCTRL, "VIDIOC_QUERYCTRL"},
        {VIDIOC_QUERYMENU, "VIDIOC_QUERYMENU"},
        {VIDIOC_G_CTRL, "VIDIOC_G_CTRL"},
        {VIDIOC_S_CTRL, "VIDIOC_S_CTRL"},
        {VIDIOC_G_EXT_CTRLS, "VIDIOC_G_EXT_CTRLS"},
        {VIDIOC_S_EXT_CTRLS, "VIDIOC_S_EXT_CTRLS"},
        {VIDIOC_G_JPEGCOMP, "VIDIOC_G_JPEGCOMP"},
        {VIDIOC_S_JPEGCOMP, "VIDIOC_S_JPEGCOMP"},
        {VIDIOC_G_DV_TIMINGS, "VIDIOC_G_DV_TIMINGS"},
        {VIDIOC_S_DV_TIMINGS, "VIDIOC_S_DV_TIMINGS"},
        {VIDIOC_QUERY_DV_TIMINGS, "VIDIOC_QUERY_DV_TIMINGS"},
        {VIDIOC_SUBSCRIBE_EVENT, "VIDIOC_SUBSCRIBE_EVENT"},
        {VIDIOC_DQEVENT, "VIDIOC_DQEVENT"},
        {FIRST_XU_ADD, "UVCIOC_CTRL_ADD"},
        {FIRST_XU_MAP, "UVCIOC_CTRL_MAP"},
        {UVCIOC_CTRL_MAP, "UVCIOC_CTRL_MAP"},
    };
    for (const named &n : NAMES)
        if (n.code == request) return n.name;
    // Room enough for a 64-bit code: 10 characters of prefix, 16 digits and the terminator make
    // 27.
    char number[32];
    snprintf(number, sizeof number, "request 0x%08lx", request);
    return number;
}
