#include "service/v4l2_probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>

namespace camhost {

namespace {

using open_fn = int (*)(const char *, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);

struct v4l2_calls {
    open_fn open = nullptr;
    ioctl_fn ioctl = nullptr;
    close_fn close = nullptr;
};

v4l2_calls resolve_in(void *scope) {
    v4l2_calls c;
    c.open = reinterpret_cast<open_fn>(dlsym(scope, "v4l2_open"));
    c.ioctl = reinterpret_cast<ioctl_fn>(dlsym(scope, "v4l2_ioctl"));
    c.close = reinterpret_cast<close_fn>(dlsym(scope, "v4l2_close"));
    if (!c.open || !c.ioctl || !c.close) return {};
    return c;
}

// The global scope first: the simulated camera, preloaded, stands in there for
// libv4l2. Else the libv4l2 that the plugin (loaded with local scope) brought
// in; RTLD_NOLOAD never loads it for camhost's own sake.
v4l2_calls resolve() {
    if (v4l2_calls c = resolve_in(RTLD_DEFAULT); c.open) return c;
    void *loaded = dlopen("libv4l2.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!loaded) return {};
    v4l2_calls c = resolve_in(loaded);
    dlclose(loaded);  // the plugin still holds it
    return c;
}

std::string text_of(const unsigned char *bytes, size_t size) {
    return std::string(reinterpret_cast<const char *>(bytes), strnlen(reinterpret_cast<const char *>(bytes), size));
}

// Closes the descriptor through libv4l2.
class v4l2_handle {
  public:
    v4l2_handle(const v4l2_calls &calls, int fd) : calls_(calls), fd_(fd) {}
    ~v4l2_handle() {
        if (fd_ >= 0) calls_.close(fd_);
    }
    v4l2_handle(const v4l2_handle &) = delete;
    v4l2_handle &operator=(const v4l2_handle &) = delete;

    int request(unsigned long code, void *arg) const {
        int rc;
        do rc = calls_.ioctl(fd_, code, arg);
        while (rc < 0 && errno == EINTR);
        return rc;
    }

  private:
    const v4l2_calls &calls_;
    int fd_;
};

device_probe failure(std::string what, int code) {
    device_probe p;
    p.error_code = code;
    p.error = std::move(what) + ": " + std::strerror(code);
    return p;
}

constexpr unsigned MAX_FORMATS = 256;  // a driver that never answers EINVAL still ends the list

}  // namespace

device_probe probe_device(const std::string &path) {
    const v4l2_calls calls = resolve();
    if (!calls.open) {
        device_probe p;
        p.error_code = ENOSYS;
        p.error = "libv4l2 is not loaded";
        return p;
    }
    const int fd = calls.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failure("cannot open it", errno);
    const v4l2_handle device(calls, fd);

    v4l2_capability cap{};
    if (device.request(VIDIOC_QUERYCAP, &cap) != 0) return failure("VIDIOC_QUERYCAP", errno);
    device_probe p;
    p.driver = text_of(cap.driver, sizeof cap.driver);
    p.card = text_of(cap.card, sizeof cap.card);
    p.bus_info = text_of(cap.bus_info, sizeof cap.bus_info);

    for (unsigned index = 0; index < MAX_FORMATS; ++index) {
        v4l2_fmtdesc desc{};
        desc.index = index;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (device.request(VIDIOC_ENUM_FMT, &desc) != 0) {
            if (errno == EINVAL) break;  // the end of the list
            const int code = errno;
            p.error_code = code;
            p.error = std::string("VIDIOC_ENUM_FMT: ") + std::strerror(code);
            break;
        }
        p.formats.push_back({desc.pixelformat, text_of(desc.description, sizeof desc.description),
                             (desc.flags & V4L2_FMT_FLAG_EMULATED) != 0});
    }
    return p;
}

std::string fourcc_text(uint32_t fourcc) {
    // The kernel marks the big-endian variant of a format with the top bit.
    if (fourcc & (1u << 31)) return fourcc_text(fourcc & ~(1u << 31)) + "-BE";
    std::string s;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>((fourcc >> shift) & 0xff);
        s += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace camhost
