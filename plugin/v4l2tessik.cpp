// Device set-up, grabbing and the resolution switch.
#include "v4l2tessik.h"

#include "diagnostics.h"
#include "packed_planes.h"

#include <fcntl.h>
#include <libv4l2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

namespace {

constexpr int XIOCTL_MAX_CALLS = 5;
constexpr int XIOCTL_REPORTED_RETRIES = 4;
// The capture mode sent with the frame rate: the value cameras have always been
// sent here, kept so that none sees a different request. V4L2 defines only
// V4L2_MODE_HIGHQUALITY (1) in this field, and drivers ignore the bits they do not know.
constexpr uint32_t CAPTURE_MODE_SENT = 2;

bool is_transient(int error) { return error == EINTR || error == EAGAIN || error == ETIMEDOUT; }

// A device handle from v4l2_open, closed unless handed over.
class device_handle {
  public:
    device_handle() = default;
    explicit device_handle(int fd) : fd_(fd) {}
    device_handle(device_handle &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    device_handle &operator=(device_handle &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~device_handle() {
        if (fd_ < 0) return;
        forget_device(fd_);
        v4l2_close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// The capture buffers mapped into the process, each with its own length, and the number
// of buffers the driver granted (at most CAPTURE_BUFFER_COUNT are used); unmapped unless
// handed over.
class buffer_mappings {
  public:
    buffer_mappings() = default;
    buffer_mappings(buffer_mappings &&other) noexcept { take(other); }
    buffer_mappings &operator=(buffer_mappings &&) = delete;
    ~buffer_mappings() {
        for (int i = 0; i < CAPTURE_BUFFER_COUNT; ++i)
            if (address_[i]) v4l2_munmap(address_[i], length_[i]);
    }

    int count() const { return count_; }
    void set_count(int granted) { count_ = std::min(granted, CAPTURE_BUFFER_COUNT); }
    void add(int index, void *address, size_t length) {
        address_[index] = address;
        length_[index] = length;
    }
    // Moves the mappings into vd's fields.
    void hand_over(videoIn *vd) {
        std::copy(std::begin(address_), std::end(address_), vd->mapped);
        std::copy(std::begin(length_), std::end(length_), vd->mapped_length);
        vd->buffer_count = count_;
        forget();
    }
    // Takes the mappings out of vd's fields.
    static buffer_mappings take_from(videoIn *vd) {
        buffer_mappings taken;
        std::copy(std::begin(vd->mapped), std::end(vd->mapped), taken.address_);
        std::copy(std::begin(vd->mapped_length), std::end(vd->mapped_length), taken.length_);
        taken.count_ = vd->buffer_count;
        std::fill(std::begin(vd->mapped), std::end(vd->mapped), nullptr);
        std::fill(std::begin(vd->mapped_length), std::end(vd->mapped_length), 0);
        vd->buffer_count = 0;
        return taken;
    }

  private:
    void take(buffer_mappings &other) {
        std::copy(std::begin(other.address_), std::end(other.address_), address_);
        std::copy(std::begin(other.length_), std::end(other.length_), length_);
        count_ = other.count_;
        other.forget();
    }
    void forget() {
        std::fill(std::begin(address_), std::end(address_), nullptr);
        std::fill(std::begin(length_), std::end(length_), 0);
        count_ = 0;
    }
    void *address_[CAPTURE_BUFFER_COUNT] = {};
    size_t length_[CAPTURE_BUFFER_COUNT] = {};
    int count_ = 0;
};

// What set-up owns of an open device until it is handed to the videoIn: the handle and
// the mappings (declared in this order, so that the buffers are unmapped before the close).
struct capture_device {
    device_handle handle;
    buffer_mappings buffers;

    int fd() const { return handle.get(); }
    void hand_over(videoIn *vd) {
        vd->fd = handle.release();
        buffers.hand_over(vd);
    }
    static capture_device take_from(videoIn *vd) {
        return capture_device{device_handle(std::exchange(vd->fd, -1)), buffer_mappings::take_from(vd)};
    }
};

struct free_delete {
    void operator()(void *p) const { free(p); }
};
using owned_bytes = std::unique_ptr<unsigned char, free_delete>;
using owned_text = std::unique_ptr<char, free_delete>;

v4l2_buffer capture_buffer(uint32_t index) {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    return buffer;
}

// Opens the device and checks that it captures with the I/O method asked for.
bool open_and_query(videoIn *vd, const char *path, capture_device &device) {
    device.handle = device_handle(v4l2_open(path, O_RDWR));
    if (device.fd() == -1) {
        report_system_error(text::OPEN_FAILED);
        report_request_failure(path, "open");
        return false;
    }
    remember_device(device.fd(), path);
    memset(&vd->capability, 0, sizeof vd->capability);
    if (xioctl(device.fd(), VIDIOC_QUERYCAP, &vd->capability) < 0) {
        report_error(text::QUERY_FAILED, path);
        report_request_failure(device.fd(), VIDIOC_QUERYCAP);
        return false;
    }
    if ((vd->capability.capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0) {
        report_error(text::NO_CAPTURE, path);
        return false;
    }

    v4l2_input input{};
    input.index = 0;
    if (xioctl(device.fd(), VIDIOC_ENUMINPUT, &input) == -1)
        report_system_error(text::ENUM_INPUT_FAILED, device.fd(), VIDIOC_ENUMINPUT);
    int input_number = 0;
    if (xioctl(device.fd(), VIDIOC_S_INPUT, &input_number) == -1)
        report_system_error(text::SET_INPUT_FAILED, device.fd(), VIDIOC_S_INPUT);

    if (vd->io_method == IO_METHOD_MMAP) {
        if ((vd->capability.capabilities & V4L2_CAP_STREAMING) == 0) {
            report_error(text::NO_STREAMING, path);
            return false;
        }
    } else if ((vd->capability.capabilities & V4L2_CAP_READWRITE) == 0) {
        report_error(text::NO_READ, path);
        return false;
    }
    return true;
}

// A pixel format the driver substituted is refused whether or not the size changed too:
// raw bytes must never be published as JPEG.
bool format_kept(const videoIn *vd) {
    if (vd->format.fmt.pix.pixelformat == vd->capture_format) return true;
    switch (vd->pixel_format) {
    case V4L2_PIX_FMT_MJPEG:
        report_error(text::NO_MJPEG);
        return false;
    case V4L2_PIX_FMT_YUYV:
        report_error(text::NO_YUYV);
        return false;
    case V4L2_PIX_FMT_YUV420:
        report_error(text::NO_YUV420);
        return false;
    default:
        return true;
    }
}

// The format to take from the device for `wanted`: YU12 that libv4l2 would only make by
// converting a packed 4:2:2 format the device gives natively is captured in that format,
// so that the conversion runs in the encoder's lanes instead of serially in the dequeue.
uint32_t capture_format_for(int fd, uint32_t wanted) {
    if (wanted != V4L2_PIX_FMT_YUV420) return wanted;
    bool yu12_emulated = false;
    uint32_t packed = 0;
    for (uint32_t n = 0;; ++n) {
        v4l2_fmtdesc desc{};
        desc.index = n;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
        const bool native = (desc.flags & V4L2_FMT_FLAG_EMULATED) == 0;
        if (desc.pixelformat == V4L2_PIX_FMT_YUV420) {
            if (native) return wanted;
            yu12_emulated = true;
        }
        if (native && packed != V4L2_PIX_FMT_YUYV &&
            (desc.pixelformat == V4L2_PIX_FMT_YUYV || desc.pixelformat == V4L2_PIX_FMT_UYVY))
            packed = desc.pixelformat;
    }
    return yu12_emulated && packed != 0 ? packed : wanted;
}

// Tries, then sets the format at the stored size; the size becomes the one the driver took.
bool negotiate_format(videoIn *vd, int fd) {
    // Chosen at the first negotiation: a frame-size switch keeps it (the format list stays).
    if (vd->capture_format == 0) vd->capture_format = capture_format_for(fd, vd->pixel_format);
    memset(&vd->format, 0, sizeof vd->format);
    vd->format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    vd->format.fmt.pix.width = uint32_t(vd->width);
    vd->format.fmt.pix.height = uint32_t(vd->height);
    vd->format.fmt.pix.pixelformat = vd->capture_format;
    vd->format.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd, VIDIOC_TRY_FMT, &vd->format) != 0)
        report_system_error(text::TRY_FORMAT_FAILED, fd, VIDIOC_TRY_FMT);
    if (vd->format.fmt.pix.width != uint32_t(vd->width) || vd->format.fmt.pix.height != uint32_t(vd->height)) {
        vd->width = int(vd->format.fmt.pix.width);
        vd->height = int(vd->format.fmt.pix.height);
    }

    if (xioctl(fd, VIDIOC_S_FMT, &vd->format) != 0) {
        report_error(text::SET_FORMAT_FAILED, int(vd->pixel_format), vd->width, vd->height);
        report_request_failure(fd, VIDIOC_S_FMT);
        return false;
    }
    if (vd->format.fmt.pix.width != uint32_t(vd->width) || vd->format.fmt.pix.height != uint32_t(vd->height)) {
        report_error(text::SIZE_ADJUSTED, int(vd->format.fmt.pix.width), int(vd->format.fmt.pix.height));
        vd->width = int(vd->format.fmt.pix.width);
        vd->height = int(vd->format.fmt.pix.height);
    }
    if (!format_kept(vd)) return false;

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.capturemode = CAPTURE_MODE_SENT;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = uint32_t(vd->fps);
    if (xioctl(fd, VIDIOC_S_PARM, &parm) != 0) report_system_error(text::SET_PARM_FAILED, fd, VIDIOC_S_PARM);
    return true;
}

// Asks for CAPTURE_BUFFER_COUNT buffers, maps the ones used and hands them to the driver.
// Drivers may grant fewer or more than asked: two are enough to stream.
bool map_and_queue_buffers(videoIn *vd, capture_device &device) {
    memset(&vd->buffer_request, 0, sizeof vd->buffer_request);
    vd->buffer_request.count = CAPTURE_BUFFER_COUNT;
    vd->buffer_request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    vd->buffer_request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(device.fd(), VIDIOC_REQBUFS, &vd->buffer_request) != 0) {
        report_system_error(text::REQBUFS_FAILED, device.fd(), VIDIOC_REQBUFS);
        return false;
    }
    if (vd->buffer_request.count < uint32_t(MIN_CAPTURE_BUFFERS)) {
        errno = ENOMEM;
        report_system_error(text::REQBUFS_FAILED, device.fd(), VIDIOC_REQBUFS);
        return false;
    }
    device.buffers.set_count(int(std::min<uint32_t>(vd->buffer_request.count, CAPTURE_BUFFER_COUNT)));

    for (int i = 0; i < device.buffers.count(); ++i) {
        v4l2_buffer buffer = capture_buffer(uint32_t(i));
        if (xioctl(device.fd(), VIDIOC_QUERYBUF, &buffer) != 0) {
            report_system_error(text::QUERYBUF_FAILED, device.fd(), VIDIOC_QUERYBUF);
            return false;
        }
        // Through libv4l2: when it converts formats, only its own mmap knows its buffers.
        void *address =
            v4l2_mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, device.fd(), buffer.m.offset);
        if (address == MAP_FAILED) {
            report_system_error(text::MMAP_FAILED);
            report_request_failure(device_name(device.fd()).c_str(), "mmap");
            return false;
        }
        device.buffers.add(i, address, buffer.length);
    }
    for (int i = 0; i < device.buffers.count(); ++i) {
        v4l2_buffer buffer = capture_buffer(uint32_t(i));
        if (xioctl(device.fd(), VIDIOC_QBUF, &buffer) != 0) {
            report_system_error(text::QBUF_FAILED, device.fd(), VIDIOC_QBUF);
            return false;
        }
    }
    return true;
}

// Opens `path`, negotiates the stored format, size and rate, maps and queues the
// buffers. On failure nothing stays open or mapped.
bool open_capture(videoIn *vd, const char *path, capture_device &device) {
    return open_and_query(vd, path, device) && negotiate_format(vd, device.fd()) && map_and_queue_buffers(vd, device);
}

const char *path_of(const videoIn *vd) { return vd->device_path ? vd->device_path : "?"; }

const char *format_name(uint32_t pixel_format) {
    switch (pixel_format) {
    case V4L2_PIX_FMT_MJPEG:
        return "MJPEG";
    case V4L2_PIX_FMT_YUYV:
        return "YUYV";
    case V4L2_PIX_FMT_YUV420:
        return "YUV420";
    default:
        return "?";
    }
}

// Starts streaming on `fd`, the device `vd` describes. A USB camera answers ENOSPC when its bus
// cannot carry the stream asked for (common with several cameras on one bus): then a second line
// says what was asked and what to try.
bool stream_on(const videoIn *vd, int fd) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) != 0) {
        const int saved = errno;
        report_system_error(text::STREAMON_FAILED, fd, VIDIOC_STREAMON);
        if (saved == ENOSPC)
            report_error(text::NO_USB_BANDWIDTH, path_of(vd), vd->width, vd->height, format_name(vd->pixel_format),
                         vd->fps, vd->pixel_format == V4L2_PIX_FMT_MJPEG ? "" : text::TRY_MJPEG);
        errno = saved;
        return false;
    }
    return true;
}

// Lists the device's pixel formats and their discrete frame sizes into the slot.
int discover_formats(const videoIn *vd, int fd, input_slot &slot) {
    slot.formats = nullptr;
    slot.format_count = 0;
    for (uint32_t n = 0;; ++n) {
        v4l2_fmtdesc desc{};
        desc.index = n;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;

        int32_t count = slot.format_count;
        if (!append_zeroed(slot.formats, count)) return -1;
        format_entry &entry = slot.formats[count];
        entry.desc = desc;
        entry.resolutions = nullptr;
        entry.resolution_count = 0;
        entry.current_resolution = RESOLUTION_NONE;
        const bool requested = desc.pixelformat == vd->pixel_format;
        if (requested) slot.current_format = int32_t(n);

        for (uint32_t i = 0;; ++i) {
            v4l2_frmsizeenum size{};
            size.index = i;
            size.pixel_format = desc.pixelformat;
            if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
            int32_t sizes = entry.resolution_count;
            if (!append_zeroed(entry.resolutions, sizes)) return -1;
            entry.resolutions[sizes] = {size.discrete.width, size.discrete.height};
            entry.resolution_count = sizes + 1;
        }
        if (requested) entry.current_resolution = listed_size_index(entry, vd->width, vd->height);
        slot.format_count = count + 1;
    }
    return 0;
}

// Packed capture: makes `planes` hold the YU12 planes at the stored size.
bool reserve_planes(videoIn *vd) {
    if (!packed_capture(vd)) return true;
    const size_t bytes = yuv420_plane_bytes(vd->width, vd->height);
    if (vd->planes && bytes <= vd->planes_size) return true;
    owned_bytes grown(static_cast<unsigned char *>(calloc(1, bytes)));
    if (!grown) return false;
    const owned_bytes replaced(std::exchange(vd->planes, grown.release()));
    vd->planes_size = bytes;
    return true;
}

// Makes jpeg_staging (MJPEG) or raw_frame (raw modes) hold at least `bytes`, and the planes
// of a packed capture theirs.
bool reserve_frame_copy(videoIn *vd, uint32_t bytes) {
    if (bytes == 0 || !reserve_planes(vd)) return false;
    unsigned char *&copy = vd->pixel_format == V4L2_PIX_FMT_MJPEG ? vd->jpeg_staging : vd->raw_frame;
    if (copy && bytes <= vd->frame_size) return true;
    owned_bytes grown(static_cast<unsigned char *>(calloc(1, bytes)));
    if (!grown) return false;
    const owned_bytes replaced(std::exchange(copy, grown.release()));
    vd->frame_size = bytes;
    return true;
}

const char *fault_text(frame_fault fault) {
    switch (fault) {
    case frame_fault::corrupt:
        return text::FAULT_CORRUPT;
    case frame_fault::no_start_of_image:
        return text::FAULT_NO_START;
    case frame_fault::no_end_of_image:
        return text::FAULT_NO_END;
    case frame_fault::short_raw:
        return text::FAULT_SHORT_RAW;
    default:
        return "";
    }
}

// Counts a frame ignored for `fault`; reports the first one, then one in every 100.
int ignore_frame(videoIn *vd, frame_fault fault) {
    const uint64_t count = ++vd->ignored[size_t(fault)];
    if (count % IGNORED_REPORT_INTERVAL == 1)
        report_error(text::FRAMES_IGNORED, path_of(vd), fault_text(fault), static_cast<unsigned long long>(count));
    return GRAB_IGNORED;
}

// Checks the MJPEG frame just dequeued and copies it into jpeg_staging.
int take_mjpeg_frame(videoIn *vd, const unsigned char *source, size_t readable) {
    const uint32_t bytes = vd->last_buffer.bytesused;
    if (bytes <= MJPEG_EMPTY_LIMIT) {
        report_error(text::EMPTY_BUFFER);
        return GRAB_IGNORED;
    }
    if ((vd->last_buffer.flags & V4L2_BUF_FLAG_ERROR) != 0) return ignore_frame(vd, frame_fault::corrupt);
    if (bytes > vd->frame_size || bytes > readable) {
        report_error(text::OVERSIZED_BUFFER, path_of(vd), bytes,
                     vd->frame_size < readable ? vd->frame_size : uint32_t(readable));
        return GRAB_IGNORED;
    }
    if (const frame_fault fault = jpeg_frame_fault(source, bytes); fault != frame_fault::none)
        return ignore_frame(vd, fault);
    memcpy(vd->jpeg_staging, source, bytes);
    return GRAB_FRAME;
}

// Checks a packed frame just dequeued and copies its rows into raw_frame without the padding
// the driver may put at each row's end.
// Whether the frame that passed its checks is to be copied (the capture thread's question).
bool raw_copy_wanted(videoIn *vd) {
    vd->raw_skipped = vd->raw_wanted && !vd->raw_wanted(vd->raw_wanted_context);
    return !vd->raw_skipped;
}

int take_packed_frame(videoIn *vd, const unsigned char *source, size_t readable) {
    const size_t row = size_t(vd->width) * 2;
    const size_t stride = std::max<size_t>(vd->format.fmt.pix.bytesperline, row);
    const size_t available = std::min(size_t(vd->last_buffer.bytesused), readable);
    if (vd->height <= 0 || available < stride * size_t(vd->height - 1) + row ||
        row * size_t(vd->height) > vd->frame_size)
        return ignore_frame(vd, frame_fault::short_raw);
    if (!raw_copy_wanted(vd)) return GRAB_FRAME;
    if (stride == row) {
        memcpy(vd->raw_frame, source, row * size_t(vd->height));
    } else {
        for (int y = 0; y < vd->height; ++y)
            memcpy(vd->raw_frame + row * size_t(y), source + stride * size_t(y), row);
    }
    return GRAB_FRAME;
}

// Checks the raw frame just dequeued and copies it into raw_frame.
int take_raw_frame(videoIn *vd, const unsigned char *source, size_t readable) {
    if ((vd->last_buffer.flags & V4L2_BUF_FLAG_ERROR) != 0) return ignore_frame(vd, frame_fault::corrupt);
    if (packed_capture(vd)) return take_packed_frame(vd, source, readable);
    const size_t copy = std::min({size_t(vd->last_buffer.bytesused), size_t(vd->frame_size), readable});
    if (copy < raw_image_bytes(vd->pixel_format, vd->width, vd->height))
        return ignore_frame(vd, frame_fault::short_raw);
    if (raw_copy_wanted(vd)) memcpy(vd->raw_frame, source, copy);
    return GRAB_FRAME;
}

// Opens and negotiates at the stored size, grows the frame copy to it and starts streaming.
bool reopen_streaming(videoIn *vd) {
    capture_device device;
    if (!open_capture(vd, vd->device_path, device)) {
        report_error(text::INIT_V4L2_FAILED);
        return false;
    }
    if (!reserve_frame_copy(vd, frame_copy_bytes(vd->width, vd->height)) || !stream_on(vd, device.fd())) return false;
    device.hand_over(vd);
    vd->stream_state = STREAM_ON;
    return true;
}

}  // namespace

uint32_t frame_copy_bytes(int width, int height) {
    const uint64_t bytes = uint64_t(uint32_t(width)) * uint32_t(height) * 2;
    return frame_capacity(bytes) > UINT32_MAX ? 0 : uint32_t(bytes);
}

uint8_t listed_size_index(const format_entry &format, int width, int height) {
    for (int i = 0; i < format.resolution_count && i < RESOLUTION_NONE; ++i) {
        if (format.resolutions[i].width == uint32_t(width) && format.resolutions[i].height == uint32_t(height))
            return uint8_t(i);
    }
    return RESOLUTION_NONE;
}

int xioctl(int fd, unsigned long request, void *arg) {
    int result = 0;
    for (int call = 1; call <= XIOCTL_MAX_CALLS; ++call) {
        result = v4l2_ioctl(fd, request, arg);
        if (result == 0) return 0;
        if (call == XIOCTL_MAX_CALLS) break;
        if (!is_transient(errno)) {
            if (call == XIOCTL_MAX_CALLS - 1) report_give_up(fd, request, XIOCTL_REPORTED_RETRIES);
            return result;
        }
    }
    report_give_up(fd, request, XIOCTL_REPORTED_RETRIES);
    return result;
}

void release_device(videoIn *vd) { const capture_device released = capture_device::take_from(vd); }

int init_v4l2(videoIn *vd) {
    capture_device device;
    if (!open_capture(vd, vd->device_path, device)) return -1;
    device.hand_over(vd);
    return 0;
}

int init_videoIn(videoIn *vd, const char *device, int width, int height, int fps, uint32_t format, int io_method,
                 host_globals *host, int id) {
    if (!vd || !device || width == 0 || height == 0) return -1;

    owned_text path(strdup(device));
    if (!path) return -1;
    vd->width = width;
    vd->height = height;
    vd->fps = fps;
    vd->pixel_format = format;
    vd->io_method = io_method == IO_METHOD_READ ? IO_METHOD_READ : IO_METHOD_MMAP;

    capture_device opened;
    if (!open_capture(vd, path.get(), opened)) {
        report_error(text::INIT_V4L2_FAILED);
        return -1;
    }
    if (discover_formats(vd, opened.fd(), host->inputs[id]) < 0) return -1;
    switch (vd->pixel_format) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YUV420:
        if (!reserve_frame_copy(vd, frame_copy_bytes(vd->width, vd->height))) return -1;
        break;
    default:
        report_error(text::UNKNOWN_FORMAT);
        return -1;
    }
    opened.hand_over(vd);
    vd->device_path = path.release();
    return 0;
}

int video_enable(videoIn *vd) {
    if (!stream_on(vd, vd->fd)) return -1;
    vd->stream_state = STREAM_ON;
    return 0;
}

int close_v4l2(videoIn *vd) {
    if (vd->stream_state == STREAM_ON) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(vd->fd, VIDIOC_STREAMOFF, &type) != 0)
            report_system_error(text::STREAMOFF_FAILED, vd->fd, VIDIOC_STREAMOFF);
        else
            vd->stream_state = STREAM_OFF;
    }
    release_device(vd);
    const owned_bytes jpeg_staging(std::exchange(vd->jpeg_staging, nullptr));
    const owned_bytes raw_frame(std::exchange(vd->raw_frame, nullptr));
    const owned_bytes planes(std::exchange(vd->planes, nullptr));
    vd->planes_size = 0;
    const owned_text device_path(std::exchange(vd->device_path, nullptr));
    return 0;
}

int uvcGrab(videoIn *vd) {
    if (vd->stream_state == STREAM_OFF && video_enable(vd) != 0) return -1;

    vd->last_buffer = capture_buffer(0);
    if (xioctl(vd->fd, VIDIOC_DQBUF, &vd->last_buffer) < 0) {
        report_system_error(text::DQBUF_FAILED, vd->fd, VIDIOC_DQBUF);
        return -1;
    }
    const uint32_t index = vd->last_buffer.index;
    if (index >= uint32_t(vd->buffer_count) || !vd->mapped[index]) {
        report_error(text::UNKNOWN_BUFFER, path_of(vd), index);
        return -1;
    }
    // Never read past the mapping, whatever bytesused claims.
    const size_t readable = vd->mapped_length[index];
    const auto *source = static_cast<const unsigned char *>(vd->mapped[index]);
    int result = GRAB_FRAME;
    switch (vd->pixel_format) {
    case V4L2_PIX_FMT_MJPEG:
        result = take_mjpeg_frame(vd, source, readable);
        break;
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YUV420:
        result = take_raw_frame(vd, source, readable);
        break;
    default:
        return -1;
    }

    // Requeue a copy: the driver's answer must not change the frame's bytesused and timestamp.
    v4l2_buffer requeue = vd->last_buffer;
    if (xioctl(vd->fd, VIDIOC_QBUF, &requeue) < 0) {
        report_system_error(text::REQUEUE_FAILED, vd->fd, VIDIOC_QBUF);
        return -1;
    }
    return result;
}

uint64_t raw_image_bytes(uint32_t pixel_format, int width, int height) {
    const uint64_t w = uint32_t(width);
    const uint64_t h = uint32_t(height);
    switch (pixel_format) {
    case V4L2_PIX_FMT_YUYV:
        return w * h * 2;
    case V4L2_PIX_FMT_YUV420:
        return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    default:
        return 0;
    }
}

int setResolution(videoIn *vd, int width, int height) {
    const int old_width = vd->width;
    const int old_height = vd->height;
    // Closed when an earlier switch could not restore its size: then there is nothing to stop
    // or to go back to, only a full reopen at the size asked for.
    const bool was_open = vd->fd >= 0;
    const int previous_state = vd->stream_state;
    vd->stream_state = STREAM_RECONFIGURING;

    if (was_open) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(vd->fd, VIDIOC_STREAMOFF, &type) != 0) {
            report_system_error(text::STREAMOFF_FAILED, vd->fd, VIDIOC_STREAMOFF);
            vd->stream_state = previous_state;  // nothing was changed
            return -1;
        }
        release_device(vd);
    }

    vd->width = width;
    vd->height = height;
    if (reopen_streaming(vd)) return 0;
    vd->width = old_width;
    vd->height = old_height;
    if (!was_open) return -1;  // still closed: the slot waits for the next switch

    // Go back to the size that worked, so that the stream goes on; the caller learns why
    // the switch failed, not how the way back went.
    const int failure = errno;
    if (!reopen_streaming(vd)) report_error(text::RESTORE_FAILED, old_width, old_height, path_of(vd));
    errno = failure;
    return -1;
}
