// The simulated devices, their open handles, fault injection and the request
// log, and libv4l2's five calls over them.
#include "model.h"

#include <libv4l2.h>
#include <linux/uvcvideo.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <time.h>

namespace simcam {
namespace detail {

namespace {

constexpr unsigned long UVC_CTRL_ADD = 0x40185501;  // 24-byte struct uvc_xu_control_info
constexpr unsigned long UVC_CTRL_MAP = 0xC0405502;  // 64-byte struct uvc_xu_control_mapping
constexpr size_t LOG_LIMIT = 200000;                // oldest half dropped beyond this

// When two devices have the same path the first is used. Callers hold the mutex.
std::shared_ptr<device_model> device_at(model_state &s, const std::string &path) {
    for (auto &d : s.devices)
        if (d->cfg.path == path) return d;
    return nullptr;
}

// The returned pointer keeps the handle and its device alive even if v4l2_close removes the table
// entry while the lock is released.
std::shared_ptr<open_handle> handle_of(model_state &s, int fd) {
    auto it = s.handles.find(fd);
    return it == s.handles.end() ? nullptr : it->second;
}

// Adds the control an accepted UVCIOC_CTRL_MAP describes, as uvcvideo does.
int xu_request(device_model &dev, unsigned long code, void *arg) {
    if (dev.cfg.xu_errno != 0) return dev.cfg.xu_errno;
    if (code == UVC_CTRL_ADD) {
        auto *p = static_cast<const uint8_t *>(arg);
        // The set refuses a key it already holds, which is how adding the same control twice comes
        // to answer EEXIST.
        std::vector<uint8_t> key(p, p + 18);  // entity, index, selector
        return dev.xu_controls.insert(key).second ? 0 : EEXIST;
    }
    uint32_t id;
    // One byte more than the field, so a name that fills all 32 bytes is still terminated.
    char name[33] = {};
    uint32_t v4l2_type;
    auto *p = static_cast<const uint8_t *>(arg);
    // The fields are copied from their byte offsets, which needs neither the structure's
    // declaration nor an aligned argument.
    memcpy(&id, p, 4);
    memcpy(name, p + 4, 32);
    memcpy(&v4l2_type, p + 56, 4);
    // Keeps ids unique, so find_control and the QUERYCTRL walk meet each mapped control once.
    if (find_control(dev.cfg, id)) return EEXIST;
    control_config c{id, v4l2_type, name};
    c.maximum = v4l2_type == V4L2_CTRL_TYPE_BOOLEAN ? 1 : 255;
    auto &ctrls = dev.cfg.controls;
    // Inserts in id order because queryctrl walks the list as it stands. The insertion invalidates
    // pointers to controls obtained earlier.
    ctrls.insert(std::upper_bound(ctrls.begin(), ctrls.end(), id,
                                  [](uint32_t v, const control_config &e) { return v < e.id; }),
                 c);
    return 0;
}

// The current kernels' mapping request, answered as uvcvideo does: the unit and the control
// must exist on the camera, the bit field must fit its data, an id maps once. The driver
// reads the control's range from the camera; here it follows from the field's width.
int xu_current_map(device_model &dev, const uvc_xu_control_mapping &m) {
    if (dev.cfg.driver != "uvcvideo") return ENOTTY;
    const xu_unit_config *unit = nullptr;
    for (const auto &u : dev.cfg.xu_units)
        if (memcmp(u.guid.data(), m.entity, sizeof m.entity) == 0) unit = &u;
    if (!unit) return ENOENT;
    const auto control = unit->control_bytes.find(m.selector);
    if (control == unit->control_bytes.end()) return ENOENT;
    if (m.size > 32 || m.offset + m.size > control->second * 8) return EINVAL;
    switch (m.v4l2_type) {
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_BOOLEAN:
    case V4L2_CTRL_TYPE_BUTTON:
        break;
    case V4L2_CTRL_TYPE_MENU:
        if (m.menu_count == 0) return EINVAL;  // a menu mapping brings its items
        break;
    default:
        return ENOTTY;
    }
    if (find_control(dev.cfg, m.id)) return EEXIST;
    char name[sizeof m.name + 1] = {};
    memcpy(name, m.name, sizeof m.name);
    control_config c{m.id, m.v4l2_type, name};
    const bool is_signed = m.data_type == UVC_CTRL_DATA_TYPE_SIGNED && m.size > 1;
    const int64_t top = m.size >= 32 ? INT32_MAX : (int64_t{1} << (is_signed ? m.size - 1 : m.size)) - 1;
    c.minimum = is_signed ? int32_t(-top - 1) : 0;
    c.maximum = m.v4l2_type == V4L2_CTRL_TYPE_INTEGER ? int32_t(std::min<int64_t>(top, INT32_MAX)) : 1;
    auto &ctrls = dev.cfg.controls;
    ctrls.insert(std::upper_bound(ctrls.begin(), ctrls.end(), m.id,
                                  [](uint32_t v, const control_config &e) { return v < e.id; }),
                 c);
    return 0;
}

// Requests the model answers; only their arguments have a known size.
bool known_request(unsigned long code) {
    static const std::set<unsigned long> known = {VIDIOC_QUERYCAP,
                                                  VIDIOC_ENUMINPUT,
                                                  VIDIOC_G_INPUT,
                                                  VIDIOC_S_INPUT,
                                                  VIDIOC_ENUM_FMT,
                                                  VIDIOC_ENUM_FRAMESIZES,
                                                  VIDIOC_ENUM_FRAMEINTERVALS,
                                                  VIDIOC_G_FMT,
                                                  VIDIOC_TRY_FMT,
                                                  VIDIOC_S_FMT,
                                                  VIDIOC_G_PARM,
                                                  VIDIOC_S_PARM,
                                                  VIDIOC_REQBUFS,
                                                  VIDIOC_QUERYBUF,
                                                  VIDIOC_QBUF,
                                                  VIDIOC_DQBUF,
                                                  VIDIOC_STREAMON,
                                                  VIDIOC_STREAMOFF,
                                                  VIDIOC_QUERYCTRL,
                                                  VIDIOC_QUERYMENU,
                                                  VIDIOC_G_CTRL,
                                                  VIDIOC_S_CTRL,
                                                  VIDIOC_G_EXT_CTRLS,
                                                  VIDIOC_S_EXT_CTRLS,
                                                  VIDIOC_TRY_EXT_CTRLS,
                                                  VIDIOC_G_JPEGCOMP,
                                                  VIDIOC_S_JPEGCOMP,
                                                  UVC_CTRL_ADD,
                                                  UVC_CTRL_MAP,
                                                  UVCIOC_CTRL_MAP};
    return known.count(code) != 0;
}

// Must run before the request is answered: answers overwrite the same argument, and the log is to
// show what the caller sent.
void log_request(model_state &s, int fd, unsigned long code, void *arg, logged_request &out) {
    out.fd = fd;
    out.code = code;
    size_t size = _IOC_SIZE(code);
    if (arg && size > 0 && known_request(code)) {
        // The size encoded in the code is used only for known requests, since an arbitrary code
        // says nothing reliable about the memory behind the pointer.
        auto *p = static_cast<const uint8_t *>(arg);
        out.arg.assign(p, p + size);
    }
    if (arg && (code == VIDIOC_G_EXT_CTRLS || code == VIDIOC_S_EXT_CTRLS || code == VIDIOC_TRY_EXT_CTRLS)) {
        auto *c = static_cast<const v4l2_ext_controls *>(arg);
        // The argument holds just a pointer to the controls, so they are copied separately. The
        // limit is the one ext_ctrls applies, which avoids reading an array that would be refused.
        if (c->controls && c->count <= 1024) out.ext_controls.assign(c->controls, c->controls + c->count);
    }
    // Counted apart from the log, so the totals survive when old log entries are dropped.
    s.counts[code]++;
}

// A V4L2 request is no cancellation point: a thread cancelled while it waits
// in DQBUF goes on until the request returns, as with a real device.
struct no_cancel {
    // The previous state is restored instead of simply enabling cancellation, so a caller that had
    // it disabled keeps it so.
    int old = 0;
    no_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    ~no_cancel() { pthread_setcancelstate(old, nullptr); }
    no_cancel(const no_cancel &) = delete;
    no_cancel &operator=(const no_cancel &) = delete;
};

int dispatch(std::unique_lock<std::mutex> &lock, model_state &s, const std::shared_ptr<open_handle> &h,
             unsigned long code, void *arg) {
    auto inj = s.injected.find(code);
    if (inj != s.injected.end() && !inj->second.empty()) {
        int err = inj->second.front();
        inj->second.pop_front();
        if (err) return err;
    }
    if (!arg) return EFAULT;
    device_model &dev = *h->dev;
    switch (code) {
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERYMENU:
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL:
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
        return control_request(dev, code, arg);
    case VIDIOC_G_JPEGCOMP:
    case VIDIOC_S_JPEGCOMP: {
        if (dev.cfg.jpegcomp_errno) return dev.cfg.jpegcomp_errno;
        auto *j = static_cast<v4l2_jpegcompression *>(arg);
        if (code == VIDIOC_S_JPEGCOMP) {
            // A write-only request: the kernel copies nothing back to the caller.
            dev.jpeg_quality = std::clamp(j->quality, 0, 100);
            return 0;
        }
        memset(j, 0, sizeof *j);
        j->quality = dev.jpeg_quality;
        j->jpeg_markers = V4L2_JPEG_MARKER_DHT | V4L2_JPEG_MARKER_DQT;
        return 0;
    }
    case UVC_CTRL_ADD:
    case UVC_CTRL_MAP:
        return xu_request(dev, code, arg);
    case UVCIOC_CTRL_MAP:
        return xu_current_map(dev, *static_cast<const uvc_xu_control_mapping *>(arg));
    case VIDIOC_REQBUFS:
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF:
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
        return stream_request(lock, dev, h, code, arg);
    default:
        return format_request(dev, *h, code, arg);
    }
}

}  // namespace

// The monotonic clock keeps frame times unaffected when the system time is set.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::shared_ptr<device_model> make_device(const camera_config &cfg) {
    auto d = std::make_shared<device_model>();
    d->cfg = cfg;
    // Both the QUERYCTRL walk and the insertion in xu_request rely on ascending ids. Controls with
    // equal ids keep their configured order.
    std::stable_sort(d->cfg.controls.begin(), d->cfg.controls.end(),
                     [](const control_config &a, const control_config &b) { return a.id < b.id; });
    d->jpeg_quality = cfg.jpeg_quality;
    // Default format: the first offered format at its first size.
    if (!cfg.formats.empty() && !cfg.formats[0].sizes.empty()) {
        const format_config &f = cfg.formats[0];
        d->fmt.pixelformat = f.pixelformat;
        d->fmt.width = f.sizes[0].width;
        d->fmt.height = f.sizes[0].height;
        // The interval is 1/fps seconds, 1/30 for 30 fps. A configured rate of 0 counts as 1,
        // which avoids a zero denominator.
        d->interval = {1, std::max<uint32_t>(1, f.sizes[0].max_fps)};
    }
    d->fmt.field = V4L2_FIELD_NONE;
    // Line and image size depend on the pixel format and dimensions, so these must already be set.
    d->fmt.bytesperline = line_bytes(d->fmt.pixelformat, d->fmt.width);
    d->fmt.sizeimage = image_size(d->fmt.pixelformat, d->fmt.width, d->fmt.height);
    d->fmt.colorspace = V4L2_COLORSPACE_SRGB;
    return d;
}

model_state &state() {
    // Built on first use, and C++ guarantees that this happens once even with several threads. The
    // environment is read only then.
    static model_state *s = [] {
        auto *st = new model_state;  // never destroyed: handles may outlive static destruction
        st->devices.push_back(make_device(config_from_env()));
        return st;
    }();
    return *s;
}

}  // namespace detail

using namespace detail;

// Open handles are left in place and keep their former device through their own pointer; only
// later opens find the new ones. An empty list makes each later open fail with ENOENT.
void configure(const std::vector<camera_config> &devices) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    s.devices.clear();
    for (auto &c : devices) s.devices.push_back(make_device(c));
    s.injected.clear();
    s.dqbuf_fail = false;
    s.bytesused.reset();
    s.stalled = false;
    s.buffer_flags = 0;
    s.payload.reset();
    s.responder = nullptr;
    s.log.clear();
    s.counts.clear();
}

// Goes back to the plain webcam, not to the camera the environment describes.
void reset() { configure({webcam()}); }

void inject(unsigned long request, std::vector<int> errnos) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    auto &q = s.injected[request];
    // Replaces what is left of an earlier queue instead of adding to it, so an empty list cancels
    // the injection.
    q.assign(errnos.begin(), errnos.end());
}

void fail_dqbuf_after(uint32_t frames, int err) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    // The setting is shared by all devices; configure switches it off.
    s.dqbuf_fail = true;
    s.dqbuf_fail_after = frames;
    s.dqbuf_fail_errno = err;
}

void set_bytesused(std::optional<uint32_t> bytes) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    // An empty optional restores the state that configure sets.
    s.bytesused = bytes;
}

void set_buffer_flags(uint32_t flags) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    s.buffer_flags = flags;
}

void set_payload(std::optional<std::vector<uint8_t>> bytes) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    s.payload = std::move(bytes);
}

void set_responder(responder_fn responder) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    // A request already being answered goes on with its own copy of the earlier responder.
    s.responder = std::move(responder);
}

void stall(bool stalled) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    s.stalled = stalled;
    // Frames resume from now on; none were due while stalled.
    int64_t now = now_ns();
    auto wake = [&](device_model &d) {
        // A due time that passed during the stall moves up to now, so missed frames do not arrive
        // in a burst: due at 10 s and released at 12 s gives 12 s. A later due time stays.
        if (!stalled) d.next_due_ns = std::max(d.next_due_ns, now);
        d.cv.notify_all();
    };
    for (auto &d : s.devices) wake(*d);
    // Handles may refer to devices that configure has since removed, and their waiters need waking
    // too. A device reached twice is unharmed, because the same `now` gives the same result.
    for (auto &[fd, h] : s.handles) wake(*h->dev);
}

std::vector<logged_request> requests() {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    // Returns a copy, which later requests do not change.
    return s.log;
}

void clear_requests() {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    s.log.clear();
    s.counts.clear();
}

size_t count(unsigned long code) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    // Looks up without inserting, so asking about a request that was not made adds no entry.
    auto it = s.counts.find(code);
    return it == s.counts.end() ? 0 : it->second;
}

std::optional<int64_t> control_value(const std::string &path, uint32_t id) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    auto d = device_at(s, path);
    // An unknown path and an unknown control both give no value, which a caller cannot confuse
    // with a value of 0.
    if (!d) return std::nullopt;
    const control_config *c = find_control(d->cfg, id);
    if (!c) return std::nullopt;
    return c->value;
}

int jpeg_quality(const std::string &path) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    auto d = device_at(s, path);
    // Here -1 stands for an unknown path, since 0 is a valid quality.
    return d ? d->jpeg_quality : -1;
}

int open_handles() {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    return int(s.handles.size());
}

int mapped_buffers() {
    // Every mapping of a handle's memfd, whichever mmap made it.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    // The name must be followed by a blank or a parenthesis, so a memfd whose longer name merely
    // begins the same way is not counted.
    while (std::getline(maps, line))
        if (line.find("/memfd:simcam ") != std::string::npos || line.find("/memfd:simcam(") != std::string::npos) ++n;
    return n;
}

uint32_t frames_dequeued(const std::string &path) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    auto d = device_at(s, path);
    return d ? d->frames_dequeued : 0;
}

uint32_t buffers_queued(const std::string &path) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    auto d = device_at(s, path);
    // Adds both of the device's buffer lists; a buffer in neither is not counted. An unknown path
    // gives 0.
    return d ? uint32_t(d->queued.size() + d->done.size()) : 0;
}

bool streaming(const std::string &path) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    auto d = device_at(s, path);
    return d && d->streaming;
}

namespace {

// The set counts each device once although it can be reached through the device list and through
// several handles. This version expects the mutex to be held.
int blocked_dqbufs(const model_state &s) {
    std::set<device_model *> devs;
    for (auto &d : s.devices) devs.insert(d.get());
    for (auto &[fd, h] : s.handles) devs.insert(h->dev.get());
    int n = 0;
    for (auto *d : devs) n += d->waiters;
    return n;
}

}  // namespace

int blocked_dqbufs() {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    return blocked_dqbufs(s);
}

// Waits for at least n and returns false when the time runs out first. The wait releases the
// mutex, so other threads can get into their requests. The predicate uses the version that does
// not lock, as locking again here would deadlock.
bool wait_blocked_dqbufs(int n, std::chrono::milliseconds bound) {
    model_state &s = state();
    std::unique_lock lock(s.mu);
    return s.dqbuf_blocked.wait_for(lock, bound, [&] { return blocked_dqbufs(s) >= n; });
}

v4l2_pix_format current_format(const std::string &path) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    auto d = device_at(s, path);
    // An unknown path gives an all-zero format.
    return d ? d->fmt : v4l2_pix_format{};
}

v4l2_fract frame_interval(const std::string &path) {
    model_state &s = state();
    std::lock_guard lock(s.mu);
    auto d = device_at(s, path);
    return d ? d->interval : v4l2_fract{};
}

}  // namespace simcam

using namespace simcam;
using namespace simcam::detail;

extern "C" {

int v4l2_open(const char *file, int oflag, ...) {
    // Declared before the lock, so it is destroyed after it: the mutex is released before
    // cancellation is possible again.
    no_cancel no_cancel;
    model_state &s = state();
    std::lock_guard lock(s.mu);
    auto dev = file ? device_at(s, file) : nullptr;
    if (!dev) {
        errno = ENOENT;
        return -1;
    }
    // A memfd supplies a real descriptor number that cannot clash with others in the process, and
    // memory that can be mapped like device buffers.
    int fd = memfd_create("simcam", MFD_CLOEXEC);
    if (fd < 0) return -1;
    auto h = std::make_shared<open_handle>();
    h->fd = fd;
    h->dev = dev;
    h->nonblocking = (oflag & O_NONBLOCK) != 0;
    // Several opens of one path get separate handles but share one device, with its controls,
    // format and buffers.
    s.handles[fd] = h;
    return fd;
}

int v4l2_close(int fd) {
    model_state &s = state();
    {
        no_cancel no_cancel;
        std::lock_guard lock(s.mu);
        if (auto h = handle_of(s, fd)) {
            h->closed = true;
            // Only the handle that owns the buffers releases them, so closing a second handle does
            // not disturb the stream.
            if (h->dev->owner == h) release_queue(*h->dev);
            // Waiters are woken after `closed` is set, so a thread blocked on this device can
            // notice it.
            h->dev->cv.notify_all();
            // Removed before the descriptor is closed. Once closed, its number can be given to a
            // new open, and a late removal would delete that handle's entry.
            s.handles.erase(fd);
        }
    }
    // Mappings of the memfd stay valid after its descriptor is closed, as
    // mapped buffers outlive a closed device handle.
    return close(fd);
}

int v4l2_ioctl(int fd, unsigned long int request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    no_cancel no_cancel;
    model_state &s = state();
    std::unique_lock lock(s.mu);
    logged_request rec{};
    // Recorded for descriptors the model does not know as well, so the log also holds requests
    // passed on to the system.
    log_request(s, fd, request, arg, rec);
    int result;
    int err = 0;
    auto h = handle_of(s, fd);
    std::optional<int> answered;
    if (h && s.responder) {
        // The responder runs without the mutex, so it may call functions here that take it. It is
        // copied because set_responder may replace the shared one in the meantime.
        responder_fn responder = s.responder;
        lock.unlock();
        answered = responder(request, arg);
        lock.lock();
    }
    if (answered) {
        // An answer of 0 is success and any other value is the errno. With no answer the request
        // continues to the model.
        err = *answered;
        result = err ? -1 : 0;
    } else if (h && !known_request(request)) {
        result = -1;
        // A request the model does not know gets ENOTTY, the usual answer to an unsupported ioctl.
        err = ENOTTY;
    } else if (!h) {
        // The descriptor is not simulated, so the system answers. That may block, and holding the
        // mutex would stop the simulated devices meanwhile.
        lock.unlock();
        result = ioctl(fd, request, arg);
        // Saved at once, because the locking and logging that follow could change errno.
        err = result < 0 ? errno : 0;
        lock.lock();
    } else {
        err = dispatch(lock, s, h, request, arg);
        result = err ? -1 : 0;
    }
    rec.result = result;
    rec.error = err;
    // Dropping half at a time, 100000 entries, means the costly shift of the vector happens rarely
    // and not on each request.
    if (s.log.size() >= LOG_LIMIT) s.log.erase(s.log.begin(), s.log.begin() + LOG_LIMIT / 2);
    // Entries are added on completion, so a request that waited appears after those answered
    // during its wait.
    s.log.push_back(std::move(rec));
    lock.unlock();
    if (result < 0) errno = err;
    return result;
}

void *v4l2_mmap(void *start, size_t length, int prot, int flags, int fd, int64_t offset) {
    no_cancel no_cancel;
    model_state &s = state();
    std::unique_lock lock(s.mu);
    auto h = handle_of(s, fd);
    if (!h) {
        lock.unlock();
        return mmap(start, length, prot, flags, fd, offset);
    }
    device_model &dev = *h->dev;
    const long page = sysconf(_SC_PAGESIZE);
    // A mapping needs buffers that some handle owns, must be shared and readable, and cannot be
    // empty.
    bool ok = dev.owner && (flags & MAP_SHARED) && (prot & PROT_READ) && length > 0;
    if (ok) {
        ok = false;
        // The offset must be exactly that of a buffer, and the length may reach the end of its
        // last page: with 4096-byte pages a buffer of 5000 bytes can be mapped up to 8192.
        for (auto &b : dev.buffers)
            if (b.offset == offset && length <= (b.length + size_t(page) - 1) / size_t(page) * size_t(page))
                ok = true;
    }
    if (!ok) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // Maps the owner's descriptor and not the one passed in, because the buffer memory is in the
    // owner's memfd. Another handle of the same device thus sees the same frames.
    return mmap(start, length, prot, flags, dev.owner->fd, offset);
}

// Needs no lookup: simulated and passed-through mappings are both ordinary ones made by mmap.
int v4l2_munmap(void *_start, size_t length) { return munmap(_start, length); }

}  // extern "C"
