#include "v4l2tessik.h"

#include <fcntl.h>
#include <libv4l2.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr int XIOCTL_MAX_CALLS = 5;
constexpr int XIOCTL_REPORTED_RETRIES = 4;

bool is_transient(int error) { return error == EINTR || error == EAGAIN || error == ETIMEDOUT; }

void report_give_up(unsigned long request) {
    const int saved = errno;
    fprintf(stderr, "ioctl (%i) retried %i times - giving up: %s)\n", static_cast<int>(request),
            XIOCTL_REPORTED_RETRIES, strerror(saved));
    errno = saved;
}

// perror() that leaves errno as it found it, so callers may still look at it.
void report_system_error(const char *text) {
    const int saved = errno;
    perror(text);
    errno = saved;
}

// The typical Huffman tables of ITU-T T.81 Annex K.3 to K.6, in one DHT segment.
constexpr std::array<unsigned char, 16> DC_LUMINANCE_BITS = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<unsigned char, 12> DC_LUMINANCE_VALUES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<unsigned char, 16> DC_CHROMINANCE_BITS = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::array<unsigned char, 12> DC_CHROMINANCE_VALUES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<unsigned char, 16> AC_LUMINANCE_BITS = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::array<unsigned char, 162> AC_LUMINANCE_VALUES = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};
constexpr std::array<unsigned char, 16> AC_CHROMINANCE_BITS = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::array<unsigned char, 162> AC_CHROMINANCE_VALUES = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};

template <size_t N>
constexpr unsigned code_count(const std::array<unsigned char, N> &bits) {
    unsigned sum = 0;
    for (unsigned char b : bits) sum += b;
    return sum;
}
static_assert(code_count(DC_LUMINANCE_BITS) == DC_LUMINANCE_VALUES.size());
static_assert(code_count(DC_CHROMINANCE_BITS) == DC_CHROMINANCE_VALUES.size());
static_assert(code_count(AC_LUMINANCE_BITS) == AC_LUMINANCE_VALUES.size());
static_assert(code_count(AC_CHROMINANCE_BITS) == AC_CHROMINANCE_VALUES.size());

constexpr std::array<unsigned char, DHT_SEGMENT_SIZE> build_dht_segment() {
    std::array<unsigned char, DHT_SEGMENT_SIZE> out{};
    size_t at = 0;
    auto put = [&](auto const &bytes) {
        for (unsigned char b : bytes) out[at++] = b;
    };
    put(std::array<unsigned char, 4>{0xFF, 0xC4, (DHT_SEGMENT_SIZE - 2) >> 8, (DHT_SEGMENT_SIZE - 2) & 0xFF});
    put(std::array<unsigned char, 1>{0x00});
    put(DC_LUMINANCE_BITS);
    put(DC_LUMINANCE_VALUES);
    put(std::array<unsigned char, 1>{0x01});
    put(DC_CHROMINANCE_BITS);
    put(DC_CHROMINANCE_VALUES);
    put(std::array<unsigned char, 1>{0x10});
    put(AC_LUMINANCE_BITS);
    put(AC_LUMINANCE_VALUES);
    put(std::array<unsigned char, 1>{0x11});
    put(AC_CHROMINANCE_BITS);
    put(AC_CHROMINANCE_VALUES);
    if (at != DHT_SEGMENT_SIZE) throw "DHT segment size";  // compile-time check
    return out;
}

constexpr unsigned char MARKER = 0xFF;
constexpr unsigned char MARKER_SOS = 0xDA;
constexpr unsigned char MARKER_DHT = 0xC4;
constexpr unsigned char MARKER_SOF0 = 0xC0;
constexpr unsigned char MARKER_SOI = 0xD8;
constexpr unsigned char MARKER_EOI = 0xD9;
constexpr uint32_t HUFFMAN_SCAN_LAST_DHT = 2048;   // last offset where a DHT counts
constexpr uint32_t HUFFMAN_SCAN_LENGTH = 2051;     // bytes the exported scan reads

void set_capture_type(v4l2_buffer &buffer) {
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
}

uint32_t frame_bytes(int width, int height) {
    const uint64_t bytes = uint64_t(uint32_t(width)) * uint32_t(height) * 2;
    return bytes > UINT32_MAX - DHT_SEGMENT_SIZE ? 0 : uint32_t(bytes);
}

// Index of the listed size equal to width x height, RESOLUTION_NONE when none.
uint8_t listed_size_index(const format_entry &format, int width, int height) {
    for (int i = 0; i < format.resolution_count && i < RESOLUTION_NONE; ++i) {
        if (format.resolutions[i].width == uint32_t(width) && format.resolutions[i].height == uint32_t(height))
            return uint8_t(i);
    }
    return RESOLUTION_NONE;
}

template <typename T>
bool append_zeroed(T *&array, int32_t &count) {
    if (count < 0 || size_t(count) >= std::numeric_limits<size_t>::max() / sizeof(T) - 1) return false;
    auto *grown = static_cast<T *>(realloc(array, (size_t(count) + 1) * sizeof(T)));
    if (!grown) return false;
    memset(&grown[count], 0, sizeof(T));
    array = grown;
    return true;
}

// Lists the device's pixel formats and their discrete frame sizes into the slot.
int discover_formats(videoIn *vd, input_slot &slot) {
    slot.formats = nullptr;
    slot.format_count = 0;
    for (uint32_t n = 0;; ++n) {
        v4l2_fmtdesc desc{};
        desc.index = n;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(vd->fd, VIDIOC_ENUM_FMT, &desc) != 0) break;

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
            if (xioctl(vd->fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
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

// Makes jpeg_staging (MJPEG) or raw_frame (raw modes) hold at least `bytes`.
bool reserve_frame_copy(videoIn *vd, uint32_t bytes) {
    if (bytes == 0) return false;
    if (bytes <= vd->frame_size && (vd->jpeg_staging || vd->raw_frame)) return true;
    unsigned char *&copy = vd->pixel_format == V4L2_PIX_FMT_MJPEG ? vd->jpeg_staging : vd->raw_frame;
    auto *grown = static_cast<unsigned char *>(calloc(1, bytes));
    if (!grown) return false;
    free(copy);
    copy = grown;
    vd->frame_size = bytes;
    return true;
}

const char *fault_text(frame_fault fault) {
    switch (fault) {
    case frame_fault::corrupt: return "the driver flagged the buffer as corrupt";
    case frame_fault::no_start_of_image: return "no JPEG start-of-image marker at the start";
    case frame_fault::no_end_of_image: return "no JPEG end-of-image marker after the start of scan";
    case frame_fault::short_raw: return "shorter than a whole image";
    default: return "";
    }
}

// Counts a frame ignored for `fault`; reports the first one, then one in every 100.
int ignore_frame(videoIn *vd, frame_fault fault) {
    const uint64_t count = ++vd->ignored[size_t(fault)];
    if (count % IGNORED_REPORT_INTERVAL == 1)
        fprintf(stderr, "Ignoring frames from %s: %s (%llu so far)\n", vd->device_path ? vd->device_path : "?",
                fault_text(fault), static_cast<unsigned long long>(count));
    return GRAB_IGNORED;
}

}  // namespace

constinit const std::array<unsigned char, DHT_SEGMENT_SIZE> dht_data = build_dht_segment();

int xioctl(int fd, unsigned long request, void *arg) {
    int result = 0;
    for (int call = 1; call <= XIOCTL_MAX_CALLS; ++call) {
        result = v4l2_ioctl(fd, request, arg);
        if (result == 0) return 0;
        if (call == XIOCTL_MAX_CALLS) break;
        if (!is_transient(errno)) {
            if (call == XIOCTL_MAX_CALLS - 1) report_give_up(request);
            return result;
        }
    }
    report_give_up(request);
    return result;
}

void release_device(videoIn *vd) {
    for (int i = 0; i < vd->buffer_count; ++i) {
        if (vd->mapped[i]) v4l2_munmap(vd->mapped[i], vd->mapped_length[i]);
        vd->mapped[i] = nullptr;
        vd->mapped_length[i] = 0;
    }
    vd->buffer_count = 0;
    if (vd->fd >= 0) v4l2_close(vd->fd);
    vd->fd = -1;
}

int init_v4l2(videoIn *vd) {
    vd->fd = v4l2_open(vd->device_path, O_RDWR);
    if (vd->fd == -1) {
        report_system_error("ERROR opening V4L interface");
        return -1;
    }

    memset(&vd->capability, 0, sizeof vd->capability);
    if (xioctl(vd->fd, VIDIOC_QUERYCAP, &vd->capability) < 0) {
        fprintf(stderr, "Error opening device %s: unable to query device.\n", vd->device_path);
        return -1;
    }
    if ((vd->capability.capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0) {
        fprintf(stderr, "Error opening device %s: video capture not supported.\n", vd->device_path);
        return -1;
    }

    v4l2_input input{};
    input.index = 0;
    if (xioctl(vd->fd, VIDIOC_ENUMINPUT, &input) == -1) report_system_error("unable to enumerate input.");
    int input_number = 0;
    if (xioctl(vd->fd, VIDIOC_S_INPUT, &input_number) == -1) report_system_error("unable to set input.");

    if (vd->io_method == IO_METHOD_MMAP) {
        if ((vd->capability.capabilities & V4L2_CAP_STREAMING) == 0) {
            fprintf(stderr, "%s does not support streaming i/o\n", vd->device_path);
            return -1;
        }
    } else if ((vd->capability.capabilities & V4L2_CAP_READWRITE) == 0) {
        fprintf(stderr, "%s does not support read i/o\n", vd->device_path);
        return -1;
    }

    memset(&vd->format, 0, sizeof vd->format);
    vd->format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    vd->format.fmt.pix.width = uint32_t(vd->width);
    vd->format.fmt.pix.height = uint32_t(vd->height);
    vd->format.fmt.pix.pixelformat = vd->pixel_format;
    vd->format.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(vd->fd, VIDIOC_TRY_FMT, &vd->format) != 0) report_system_error("failed trying to set pixel format.");
    if (vd->format.fmt.pix.width != uint32_t(vd->width) || vd->format.fmt.pix.height != uint32_t(vd->height)) {
        vd->width = int(vd->format.fmt.pix.width);
        vd->height = int(vd->format.fmt.pix.height);
    }

    if (xioctl(vd->fd, VIDIOC_S_FMT, &vd->format) != 0) {
        fprintf(stderr, "Unable to set format: %d res: %dx%d\n", int(vd->pixel_format), vd->width, vd->height);
        return -1;
    }
    if (vd->format.fmt.pix.width != uint32_t(vd->width) || vd->format.fmt.pix.height != uint32_t(vd->height)) {
        fprintf(stderr, "i: The format asked unavailable, so the width %d height %d \n",
                int(vd->format.fmt.pix.width), int(vd->format.fmt.pix.height));
        vd->width = int(vd->format.fmt.pix.width);
        vd->height = int(vd->format.fmt.pix.height);
    }
    // A substituted pixel format is refused whether or not the size changed too:
    // raw bytes must never be published as JPEG.
    if (vd->format.fmt.pix.pixelformat != vd->pixel_format) {
        switch (vd->pixel_format) {
        case V4L2_PIX_FMT_MJPEG:
            fprintf(stderr, "The inpout device does not supports MJPEG mode\n"
                            "You may also try the YUV mode (-yuv option), but it requires a much more CPU power\n");
            return -1;
        case V4L2_PIX_FMT_YUYV:
            fprintf(stderr, "The input device does not supports YUV mode\n");
            return -1;
        case V4L2_PIX_FMT_YUV420:
            fprintf(stderr, "The input device does not supports YUV420 mode\n");
            return -1;
        default:
            break;
        }
    }

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.capturemode = 2;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = uint32_t(vd->fps);
    if (xioctl(vd->fd, VIDIOC_S_PARM, &parm) != 0) report_system_error("unable to set stream parm.");

    memset(&vd->buffer_request, 0, sizeof vd->buffer_request);
    vd->buffer_request.count = CAPTURE_BUFFER_COUNT;
    vd->buffer_request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    vd->buffer_request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(vd->fd, VIDIOC_REQBUFS, &vd->buffer_request) != 0) {
        report_system_error("Unable to allocate buffers");
        return -1;
    }
    // Drivers may grant fewer or more than asked: two are enough to stream, four are used at most.
    if (vd->buffer_request.count < uint32_t(MIN_CAPTURE_BUFFERS)) {
        errno = ENOMEM;
        report_system_error("Unable to allocate buffers");
        return -1;
    }
    vd->buffer_count = int(std::min<uint32_t>(vd->buffer_request.count, CAPTURE_BUFFER_COUNT));

    for (int i = 0; i < vd->buffer_count; ++i) {
        memset(&vd->last_buffer, 0, sizeof vd->last_buffer);
        vd->last_buffer.index = uint32_t(i);
        set_capture_type(vd->last_buffer);
        if (xioctl(vd->fd, VIDIOC_QUERYBUF, &vd->last_buffer) != 0) {
            report_system_error("Unable to query buffer");
            return -1;
        }
        // Through libv4l2: when it converts formats, only its own mmap knows its buffers.
        void *address = v4l2_mmap(nullptr, vd->last_buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, vd->fd,
                                  vd->last_buffer.m.offset);
        if (address == MAP_FAILED) {
            report_system_error("Unable to map buffer");
            return -1;
        }
        vd->mapped[i] = address;
        vd->mapped_length[i] = vd->last_buffer.length;
    }

    for (int i = 0; i < vd->buffer_count; ++i) {
        memset(&vd->last_buffer, 0, sizeof vd->last_buffer);
        vd->last_buffer.index = uint32_t(i);
        set_capture_type(vd->last_buffer);
        if (xioctl(vd->fd, VIDIOC_QBUF, &vd->last_buffer) != 0) {
            report_system_error("Unable to queue buffer");
            return -1;
        }
    }
    return 0;
}

int init_videoIn(videoIn *vd, const char *device, int width, int height, int fps, uint32_t format, int io_method,
                 host_globals *host, int id) {
    if (!vd || !device || width == 0 || height == 0) return -1;

    vd->device_path = strdup(device);
    if (!vd->device_path) return -1;
    vd->width = width;
    vd->height = height;
    vd->fps = fps;
    vd->pixel_format = format;
    vd->io_method = io_method == IO_METHOD_READ ? IO_METHOD_READ : IO_METHOD_MMAP;

    if (init_v4l2(vd) < 0) {
        fprintf(stderr, " Init v4L2 failed !! exit fatal \n");
        goto fail;
    }
    if (discover_formats(vd, host->inputs[id]) < 0) goto fail;

    switch (vd->pixel_format) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YUV420:
        if (!reserve_frame_copy(vd, frame_bytes(vd->width, vd->height))) goto fail;
        break;
    default:
        fprintf(stderr, " should never arrive exit fatal !!\n");
        goto fail;
    }
    return 0;

fail:
    release_device(vd);
    free(vd->device_path);
    vd->device_path = nullptr;
    return -1;
}

int video_enable(videoIn *vd) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int result = xioctl(vd->fd, VIDIOC_STREAMON, &type);
    if (result != 0) {
        report_system_error("Unable to start capture");
        return result;
    }
    vd->stream_state = STREAM_ON;
    return 0;
}

int close_v4l2(videoIn *vd) {
    if (vd->stream_state == STREAM_ON) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(vd->fd, VIDIOC_STREAMOFF, &type) != 0)
            report_system_error("Unable to stop capture");
        else
            vd->stream_state = STREAM_OFF;
    }
    release_device(vd);
    free(vd->jpeg_staging);
    free(vd->raw_frame);
    free(vd->device_path);
    vd->jpeg_staging = nullptr;
    vd->raw_frame = nullptr;
    vd->device_path = nullptr;
    return 0;
}

int uvcGrab(videoIn *vd) {
    if (vd->stream_state == STREAM_OFF && video_enable(vd) != 0) return -1;

    memset(&vd->last_buffer, 0, sizeof vd->last_buffer);
    set_capture_type(vd->last_buffer);
    if (xioctl(vd->fd, VIDIOC_DQBUF, &vd->last_buffer) < 0) {
        report_system_error("Unable to dequeue buffer");
        return -1;
    }

    const uint32_t index = vd->last_buffer.index;
    if (index >= uint32_t(vd->buffer_count) || !vd->mapped[index]) {
        fprintf(stderr, "Unable to dequeue buffer: unknown buffer index %u\n", index);
        return -1;
    }
    // Never read past the mapping, whatever bytesused claims.
    const size_t readable = vd->mapped_length[index];
    const auto *source = static_cast<const unsigned char *>(vd->mapped[index]);
    const uint32_t bytes = vd->last_buffer.bytesused;
    const bool corrupt = (vd->last_buffer.flags & V4L2_BUF_FLAG_ERROR) != 0;
    int result = GRAB_FRAME;

    switch (vd->pixel_format) {
    case V4L2_PIX_FMT_MJPEG:
        if (bytes <= MJPEG_EMPTY_LIMIT) {
            fprintf(stderr, "Ignoring empty buffer ...\n");
            result = GRAB_IGNORED;
        } else if (corrupt) {
            result = ignore_frame(vd, frame_fault::corrupt);
        } else if (bytes > vd->frame_size || bytes > readable) {
            fprintf(stderr, "Ignoring oversized buffer: %u bytes, room for %u ...\n", bytes,
                    vd->frame_size < readable ? vd->frame_size : uint32_t(readable));
            result = GRAB_IGNORED;
        } else if (const frame_fault fault = jpeg_frame_fault(source, bytes); fault != frame_fault::none) {
            result = ignore_frame(vd, fault);
        } else {
            memcpy(vd->jpeg_staging, source, bytes);
        }
        break;
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YUV420: {
        const size_t copy = std::min({size_t(bytes), size_t(vd->frame_size), readable});
        if (corrupt)
            result = ignore_frame(vd, frame_fault::corrupt);
        else if (copy < raw_image_bytes(vd->pixel_format, vd->width, vd->height))
            result = ignore_frame(vd, frame_fault::short_raw);
        else
            memcpy(vd->raw_frame, source, copy);
        break;
    }
    default:
        return -1;
    }

    // Requeue a copy: the driver's answer must not change the frame's bytesused and timestamp.
    v4l2_buffer requeue = vd->last_buffer;
    if (xioctl(vd->fd, VIDIOC_QBUF, &requeue) < 0) {
        report_system_error("Unable to requeue buffer");
        return -1;
    }
    return result;
}

frame_fault jpeg_frame_fault(const unsigned char *frame, uint32_t length) {
    if (length < 2 || frame[0] != MARKER || frame[1] != MARKER_SOI) return frame_fault::no_start_of_image;
    // The first start of scan, then the last end of image searched back from the end: cameras pad
    // frames with trailing bytes, and FF D9 cannot occur inside the entropy-coded data.
    const unsigned char *sos = nullptr;
    for (const unsigned char *at = frame; at + 1 < frame + length; ++at) {
        at = static_cast<const unsigned char *>(memchr(at, MARKER, size_t(frame + length - 1 - at)));
        if (!at) break;
        if (at[1] == MARKER_SOS) {
            sos = at;
            break;
        }
    }
    if (!sos) return frame_fault::no_end_of_image;
    const unsigned char *const after_sos = sos + 2;
    const unsigned char *const end = frame + length;
    // Pairs starting in [after_sos, end - 1), from the last one back.
    size_t span = end - after_sos > 1 ? size_t(end - 1 - after_sos) : 0;
    while (span > 0) {
        const auto *at = static_cast<const unsigned char *>(memrchr(after_sos, MARKER, span));
        if (!at) break;
        if (at[1] == MARKER_EOI) return frame_fault::none;
        span = size_t(at - after_sos);
    }
    return frame_fault::no_end_of_image;
}

uint64_t raw_image_bytes(uint32_t pixel_format, int width, int height) {
    const uint64_t w = uint32_t(width);
    const uint64_t h = uint32_t(height);
    switch (pixel_format) {
    case V4L2_PIX_FMT_YUYV: return w * h * 2;
    case V4L2_PIX_FMT_YUV420: return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    default: return 0;
    }
}

bool has_huffman_tables(const unsigned char *buf, uint32_t length) {
    const uint32_t limit = length < HUFFMAN_SCAN_LENGTH ? length : HUFFMAN_SCAN_LENGTH;
    if (limit < 2) return false;
    // Jump from one 0xFF byte to the next: the pair's first byte must be a marker byte.
    const unsigned char *const last = buf + limit - 1;  // a pair starts before this
    for (const unsigned char *at = buf; at < last; ++at) {
        at = static_cast<const unsigned char *>(memchr(at, MARKER, size_t(last - at)));
        if (!at) return false;
        if (at[1] == MARKER_SOS) return false;
        if (at[1] == MARKER_DHT && uint32_t(at - buf) <= HUFFMAN_SCAN_LAST_DHT) return true;
    }
    return false;
}

int is_huffman(const unsigned char *buf) { return has_huffman_tables(buf, HUFFMAN_SCAN_LENGTH) ? 1 : 0; }

uint32_t memcpy_picture(unsigned char *out, const unsigned char *buf, uint32_t size) {
    if (has_huffman_tables(buf, size)) {
        memcpy(out, buf, size);
        return size;
    }
    // First SOF0 marker, by raw byte pairs.
    const unsigned char *cursor = buf;
    const unsigned char *const last = buf + (size >= 2 ? size - 1 : 0);
    const unsigned char *sof = nullptr;
    while (cursor < last) {
        cursor = static_cast<const unsigned char *>(memchr(cursor, MARKER, size_t(last - cursor)));
        if (!cursor) break;
        if (cursor[1] == MARKER_SOF0) {
            sof = cursor;
            break;
        }
        ++cursor;
    }
    if (!sof) return 0;
    const size_t head = size_t(sof - buf);
    memcpy(out, buf, head);
    memcpy(out + head, dht_data.data(), DHT_SEGMENT_SIZE);
    memcpy(out + head + DHT_SEGMENT_SIZE, sof, size - head);
    return size + DHT_SEGMENT_SIZE;
}

// ---------------------------------------------------------------------------
// Controls

namespace {

constexpr uint32_t CTRL_CLASS_MASK = 0xFFFF0000;
constexpr uint32_t FIRST_STANDARD_ID = V4L2_CID_BASE;
constexpr uint32_t STANDARD_ID_COUNT = 43;  // 0x00980900 .. 0x0098092A
constexpr uint32_t JPEG_QUALITY_PSEUDO_ID = 1;

// Grows the slot's control list by one zeroed entry; false leaves it unchanged.
control_entry *append_control(input_slot &slot) {
    int32_t count = slot.control_count;
    if (!append_zeroed(slot.controls, count)) return nullptr;
    return &slot.controls[count];
}

// The value an extended control request holds, as the list keeps it: the low 32 bits of a 64-bit one.
int32_t listed_value(const v4l2_ext_control &control, uint32_t type) {
    return type == V4L2_CTRL_TYPE_INTEGER64 ? int32_t(uint32_t(uint64_t(control.value64))) : control.value;
}

bool read_ext_control(videoIn *vd, uint32_t id, uint32_t type, int32_t &value) {
    v4l2_ext_control control{};
    control.id = id;
    v4l2_ext_controls controls{};
    controls.count = 1;
    controls.controls = &control;
    if (xioctl(vd->fd, VIDIOC_G_EXT_CTRLS, &controls) != 0) return false;
    value = listed_value(control, type);
    return true;
}

// Sends a control write; on success `taken` is the value the driver answered (clamped, rounded).
bool write_control(videoIn *vd, const control_entry &entry, int32_t value, int32_t &taken) {
    if (entry.ctrl_class == V4L2_CTRL_CLASS_USER) {
        v4l2_control request{};
        request.id = entry.query.id;
        request.value = value;
        if (xioctl(vd->fd, VIDIOC_S_CTRL, &request) < 0) return false;
        taken = request.value;
        return true;
    }
    v4l2_ext_control ext{};
    ext.id = entry.query.id;
    if (entry.query.type == V4L2_CTRL_TYPE_INTEGER64)
        ext.value64 = int64_t(value);
    else
        ext.value = value;
    v4l2_ext_controls controls{};
    controls.count = 1;
    controls.controls = &ext;
    if (xioctl(vd->fd, VIDIOC_S_EXT_CTRLS, &controls) < 0) return false;
    taken = listed_value(ext, entry.query.type);
    return true;
}

// The control as listed: a menu is cut to MENU_ITEM_LIMIT items, so that what a device
// claims cannot make discovery allocate or ask without bound.
v4l2_queryctrl listed_query(const v4l2_queryctrl &ctrl) {
    v4l2_queryctrl listed = ctrl;
    if (ctrl.type == V4L2_CTRL_TYPE_MENU && ctrl.maximum >= MENU_ITEM_LIMIT) {
        fprintf(stderr, "Menu of control %.*s claims items up to %d, listing items 0 to %d only\n",
                int(sizeof ctrl.name), reinterpret_cast<const char *>(ctrl.name), ctrl.maximum, MENU_ITEM_LIMIT - 1);
        listed.maximum = MENU_ITEM_LIMIT - 1;
    }
    return listed;
}

void add_jpeg_quality_control(input_slot &slot) {
    control_entry *entry = append_control(slot);
    if (!entry) return;
    entry->query.id = JPEG_QUALITY_PSEUDO_ID;
    entry->query.type = V4L2_CTRL_TYPE_INTEGER;
    strncpy(reinterpret_cast<char *>(entry->query.name), "JPEG quality", sizeof entry->query.name - 1);
    entry->query.minimum = 0;
    entry->query.maximum = 100;
    entry->query.step = 1;
    entry->query.default_value = 50;
    entry->value = slot.jpeg_params.quality;
    entry->menu = nullptr;
    entry->ctrl_class = 0;
    entry->group = GROUP_JPEG_QUALITY;
    slot.control_count += 1;
}

}  // namespace

void control_readed(videoIn *vd, const struct v4l2_queryctrl *queried, host_globals *host, int id) {
    input_slot &slot = host->inputs[id];
    const v4l2_queryctrl listed = listed_query(*queried);
    const v4l2_queryctrl *const ctrl = &listed;

    // The menu first: a control whose menu cannot be allocated is not listed.
    v4l2_querymenu *menu = nullptr;
    if (ctrl->type == V4L2_CTRL_TYPE_MENU) {
        const int64_t items = ctrl->maximum >= 0 ? int64_t(ctrl->maximum) + 1 : 0;
        if (uint64_t(items) > std::numeric_limits<size_t>::max() / sizeof(v4l2_querymenu)) return;
        menu = static_cast<v4l2_querymenu *>(calloc(size_t(items > 0 ? items : 1), sizeof(v4l2_querymenu)));
        if (!menu) return;
        for (int64_t i = ctrl->minimum < 0 ? 0 : ctrl->minimum; i <= ctrl->maximum; ++i) {
            v4l2_querymenu item{};
            item.id = ctrl->id;
            item.index = uint32_t(i);
            if (xioctl(vd->fd, VIDIOC_QUERYMENU, &item) == 0) menu[i] = item;
        }
    }

    control_entry *entry = append_control(slot);
    if (!entry) {
        free(menu);
        return;
    }
    entry->query = *ctrl;
    entry->group = GROUP_V4L2_CONTROL;
    entry->menu = menu;
    entry->value = 0;
    entry->ctrl_class = ctrl->id & CTRL_CLASS_MASK;

    if (entry->ctrl_class == V4L2_CTRL_CLASS_USER) {
        v4l2_control control{};
        control.id = ctrl->id;
        if (xioctl(vd->fd, VIDIOC_G_CTRL, &control) == 0) entry->value = control.value;
    } else {
        int32_t value = 0;
        if (read_ext_control(vd, ctrl->id, ctrl->type, value)) entry->value = value;
    }
    slot.control_count += 1;
}

void enumerateControls(videoIn *vd, host_globals *host, int id) {
    input_slot &slot = host->inputs[id];
    slot.control_count = 0;
    slot.controls = nullptr;

    v4l2_queryctrl query{};
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    if (v4l2_ioctl(vd->fd, VIDIOC_QUERYCTRL, &query) == 0) {
        do {
            control_readed(vd, &query, host, id);
            query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        } while (v4l2_ioctl(vd->fd, VIDIOC_QUERYCTRL, &query) == 0);
    } else {
        for (uint32_t cid = FIRST_STANDARD_ID; cid < FIRST_STANDARD_ID + STANDARD_ID_COUNT; ++cid) {
            v4l2_queryctrl probe{};
            probe.id = cid;
            if (v4l2_ioctl(vd->fd, VIDIOC_QUERYCTRL, &probe) == 0) control_readed(vd, &probe, host, id);
        }
        for (uint32_t cid = V4L2_CID_PRIVATE_BASE;; ++cid) {
            v4l2_queryctrl probe{};
            probe.id = cid;
            if (v4l2_ioctl(vd->fd, VIDIOC_QUERYCTRL, &probe) != 0) break;
            control_readed(vd, &probe, host, id);
        }
    }

    memset(&slot.jpeg_params, 0, sizeof slot.jpeg_params);
    if (xioctl(vd->fd, VIDIOC_G_JPEGCOMP, &slot.jpeg_params) != 0 && errno == EINVAL) {
        slot.jpeg_params.quality = -1;
        return;
    }
    add_jpeg_quality_control(slot);
}

int isv4l2Control(videoIn *vd, int control, struct v4l2_queryctrl *queryctrl) {
    memset(queryctrl, 0, sizeof *queryctrl);
    queryctrl->id = uint32_t(control);
    if (xioctl(vd->fd, VIDIOC_QUERYCTRL, queryctrl) < 0) return -1;
    if (queryctrl->flags & V4L2_CTRL_FLAG_DISABLED) return -1;
    if (queryctrl->type & 2) return 1;
    if (queryctrl->type & 1) return 0;
    fprintf(stderr, "contol %s unsupported  \n", reinterpret_cast<const char *>(queryctrl->name));
    return -1;
}

int v4l2GetControl(videoIn *vd, int control) {
    v4l2_queryctrl query;
    if (isv4l2Control(vd, control, &query) < 0) return -1;
    v4l2_control request{};
    request.id = uint32_t(control);
    if (xioctl(vd->fd, VIDIOC_G_CTRL, &request) < 0) return -1;
    return request.value;
}

int v4l2ResetControl(videoIn *vd, int control) {
    v4l2_queryctrl query;
    if (isv4l2Control(vd, control, &query) < 0) return -1;
    v4l2_control request{};
    request.id = uint32_t(control);
    request.value = query.default_value;
    return xioctl(vd->fd, VIDIOC_S_CTRL, &request) < 0 ? -1 : 0;
}

int v4l2SetControl(videoIn *vd, int control, int value, int plugin_number, host_globals *host) {
    input_slot &slot = host->inputs[plugin_number];
    if (slot.control_count <= 0) return -1;
    control_entry *entry = nullptr;
    for (int i = 0; i < slot.control_count; ++i) {
        if (slot.controls[i].query.id == uint32_t(control)) {
            entry = &slot.controls[i];
            break;
        }
    }
    if (!entry) return -1;

    // Out of range: refused without a request, so the list never disagrees with the device.
    if (entry->ctrl_class == V4L2_CTRL_CLASS_USER && (value < entry->query.minimum || value > entry->query.maximum))
        return -1;
    int32_t taken = 0;
    if (!write_control(vd, *entry, value, taken)) return -1;
    // The list keeps what the device took, not what was asked.
    entry->value = taken;
    return 0;
}

// ---------------------------------------------------------------------------
// Resolution switch

namespace {

// Opens and negotiates at the stored size, grows the frame copy to it and starts streaming.
bool reopen_streaming(videoIn *vd) {
    if (init_v4l2(vd) != 0) {
        fprintf(stderr, " Init v4L2 failed !! exit fatal \n");
        return false;
    }
    return reserve_frame_copy(vd, frame_bytes(vd->width, vd->height)) && video_enable(vd) == 0;
}

}  // namespace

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
            report_system_error("Unable to stop capture");
            vd->stream_state = previous_state;  // nothing was changed
            return -1;
        }
        release_device(vd);
    }

    vd->width = width;
    vd->height = height;
    if (reopen_streaming(vd)) return 0;
    release_device(vd);
    vd->width = old_width;
    vd->height = old_height;
    if (!was_open) return -1;  // still closed: the slot waits for the next switch

    // Go back to the size that worked, so that the stream goes on.
    if (!reopen_streaming(vd)) {
        fprintf(stderr, "Unable to restore the previous frame size %dx%d\n", old_width, old_height);
        release_device(vd);
    }
    return -1;
}
