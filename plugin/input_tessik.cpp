#include "input_tessik.h"

#include "dynctrl.h"
#include "encoder_pool.h"
#include "frame_publish.h"
#include "jpeg_utils.h"

#include <getopt.h>
#include <libv4l2.h>
#include <pthread.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

cam_slot cams[INPUT_SLOT_COUNT];

int gquality = 80;
int minimum_size = 0;
int dynctrls = 1;
host_globals *pglobal = nullptr;

namespace {

constexpr const char *PROGRAM_NAME = "UVC webcam grabber";
constexpr int SLOW_RATE_LIMIT = 4;  // at or below this rate the loop paces itself
constexpr useconds_t ONE_SECOND_US = 1000000;

struct resolution_name {
    const char *name;
    int width;
    int height;
};

constexpr resolution_name resolutions[] = {
    {"QSIF", 160, 120}, {"QCIF", 176, 144}, {"CGA", 320, 200}, {"QVGA", 320, 240}, {"CIF", 352, 288},
    {"VGA", 640, 480},  {"SVGA", 800, 600}, {"XGA", 1024, 768}, {"SXGA", 1280, 1024},
};

// Entries are told apart by the index the parser reports.
const struct option long_options[] = {
    {"h", no_argument, nullptr, 0},          {"help", no_argument, nullptr, 0},
    {"d", required_argument, nullptr, 0},    {"device", required_argument, nullptr, 0},
    {"r", required_argument, nullptr, 0},    {"resolution", required_argument, nullptr, 0},
    {"f", required_argument, nullptr, 0},    {"fps", required_argument, nullptr, 0},
    {"y", no_argument, nullptr, 0},          {"yuv", no_argument, nullptr, 0},
    {"q", required_argument, nullptr, 0},    {"quality", required_argument, nullptr, 0},
    {"m", required_argument, nullptr, 0},    {"minimum_size", required_argument, nullptr, 0},
    {"n", no_argument, nullptr, 0},          {"no_dynctrl", no_argument, nullptr, 0},
    {"l", required_argument, nullptr, 0},    {"led", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

// Plugin-side state of a slot beyond the fixed cam_slot fields.
struct slot_state {
    bool thread_alive = false;               // a capture thread exists (guarded by threads_mutex)
    std::atomic<bool> started{false};        // its capture thread has begun
    std::atomic<bool> cleaned{false};        // its clean-up has run
    std::atomic<int> device_waiters{0};      // commands waiting for the device lock
    uint32_t frame_capacity = 0;             // bytes of the host's frame buffer (under frame_lock)
    // Wakes the capture thread when the stream state or the waiting commands change.
    std::mutex wake_mutex;
    std::condition_variable wake;
    // The capture thread's side of the published frame, frame_capacity bytes: grown under
    // the device lock and frame_lock, used under the device lock. Plain pointers, so that
    // an exit() from the capture thread finds nothing of the pool to destroy.
    unsigned char *back_frame = nullptr;
    encoder_pool *pool = nullptr;            // null: raw frames encoded on the capture thread
};

slot_state slots[INPUT_SLOT_COUNT];
std::mutex threads_mutex;

// How long the capture thread waits for a switch before it looks at stop_requested again:
// the host sets that flag without signalling anything.
constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{100};

// Tells a waiting capture thread to look again; the change it waits for is already made.
void wake_capture(int id) {
    { std::lock_guard<std::mutex> guard(slots[id].wake_mutex); }
    slots[id].wake.notify_all();
}

// Waits once, without a cancellation point, while a command is waiting for the device lock
// or while the stream is being reconfigured (or left closed by a switch that failed): until
// woken, and during a switch at most STOP_POLL_INTERVAL. Returns true when it waited, so that
// the caller looks at its stop signals and at the device again.
bool wait_for_device(int id, const videoIn *vd) {
    slot_state &state = slots[id];
    int cancel_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    bool waited = false;
    {
        std::unique_lock<std::mutex> lock(state.wake_mutex);
        if (state.device_waiters.load() > 0) {
            // A waiting command gets the lock within its bound and then wakes this thread.
            state.wake.wait(lock);
            waited = true;
        } else if (vd->stream_state == STREAM_RECONFIGURING) {
            state.wake.wait_for(lock, STOP_POLL_INTERVAL);
            waited = true;
        }
    }
    pthread_setcancelstate(cancel_state, nullptr);
    return waited;
}

bool stop_requested(const host_globals *host) {
    return __atomic_load_n(&host->stop_requested, __ATOMIC_ACQUIRE) != 0;
}

void parse_resolution(const char *text, int &width, int &height) {
    width = -1;
    height = -1;
    for (const auto &row : resolutions) {
        if (strcmp(row.name, text) == 0) {
            width = row.width;
            height = row.height;
            return;
        }
    }
    char *end = nullptr;
    width = int(strtol(text, &end, 10));
    // One separator character of any kind; a text that ends after the width has no height.
    height = *end != '\0' ? int(strtol(end + 1, nullptr, 10)) : 0;
}

int clamp_quality(long value) { return value <= 0 ? 0 : value >= 100 ? 100 : int(value); }

// The device lock of a slot, with a bound for the command path.
class device_lock {
  public:
    explicit device_lock(int id) : id_(id) {}
    device_lock(const device_lock &) = delete;
    device_lock &operator=(const device_lock &) = delete;
    ~device_lock() {
        if (held_) pthread_mutex_unlock(&cams[id_].lock);
    }

    // Commands: the capture thread gives way while someone waits.
    bool acquire_bounded() {
        slots[id_].device_waiters.fetch_add(1);
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += DEVICE_LOCK_TIMEOUT_MS / 1000;
        // timedlock, not clocklock: ThreadSanitizer's runtime knows only timedlock, and a
        // lock it does not see makes every command's unlock look wrong.
        held_ = pthread_mutex_timedlock(&cams[id_].lock, &deadline) == 0;
        slots[id_].device_waiters.fetch_sub(1);
        wake_capture(id_);
        return held_;
    }
    void acquire() { held_ = pthread_mutex_lock(&cams[id_].lock) == 0; }

  private:
    int id_;
    bool held_ = false;
};

// Grows the host's frame buffer to `bytes` under frame_lock; the old one stays on failure.
bool reserve_host_frame(int id, input_slot &slot, uint32_t bytes) {
    pthread_mutex_lock(&slot.frame_lock);
    bool ok = true;
    if (bytes > slots[id].frame_capacity) {
        auto *back = static_cast<unsigned char *>(realloc(slots[id].back_frame, bytes));
        if (back) slots[id].back_frame = back;
        auto *grown = back ? static_cast<unsigned char *>(realloc(slot.frame, bytes)) : nullptr;
        if (grown) {
            slot.frame = grown;
            slots[id].frame_capacity = bytes;
        } else {
            ok = false;
        }
    }
    pthread_mutex_unlock(&slot.frame_lock);
    return ok;
}

int switch_resolution(int id, videoIn *vd, input_slot &slot, int32_t index) {
    if (slot.current_format < 0 || slot.current_format >= slot.format_count) return -1;
    format_entry &format = slot.formats[slot.current_format];
    if (index < 0 || index >= format.resolution_count) return -1;
    const resolution_entry size = format.resolutions[index];

    // Room for the new size before the switch, so that no frame outgrows a buffer.
    const uint64_t wanted = uint64_t(size.width) * size.height * 2 + DHT_SEGMENT_SIZE;
    if (wanted > UINT32_MAX || !reserve_host_frame(id, slot, uint32_t(wanted))) return -1;

    const int old_width = vd->width;
    const int old_height = vd->height;
    const int switched = setResolution(vd, int(size.width), int(size.height));
    wake_capture(id);
    if (switched != 0) return -1;
    // A driver may grant a larger size than asked for.
    if (!reserve_host_frame(id, slot, vd->frame_size + DHT_SEGMENT_SIZE)) {
        setResolution(vd, old_width, old_height);
        wake_capture(id);
        return -1;
    }

    format.current_resolution = RESOLUTION_NONE;
    for (int i = 0; i < format.resolution_count && i < RESOLUTION_NONE; ++i) {
        if (format.resolutions[i].width == uint32_t(vd->width) && format.resolutions[i].height == uint32_t(vd->height)) {
            format.current_resolution = uint8_t(i);
            break;
        }
    }
    return 0;
}

int set_jpeg_quality(videoIn *vd, input_slot &slot, int32_t value) {
    if (uint32_t(value) > 100) return -1;
    const int previous = slot.jpeg_params.quality;
    slot.jpeg_params.quality = value;
    if (v4l2_ioctl(vd->fd, VIDIOC_S_JPEGCOMP, &slot.jpeg_params) != 0) {
        slot.jpeg_params.quality = previous;  // the device kept its old quality
        return -1;
    }
    return 0;
}

}  // namespace

// Produces the JPEG of the frame just grabbed into `frame`; 0 when there is none.
uint32_t produce_frame(videoIn *vd, unsigned char *frame, uint32_t capacity, encoder_pool *pool) {
    const int room = capacity > uint32_t(INT32_MAX) ? INT32_MAX : int(capacity);
    switch (vd->pixel_format) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YUV420:
        return uint32_t(compress_raw_frame(pool, vd, frame, room, gquality));
    default: {
        const uint32_t bytes = vd->last_buffer.bytesused;
        if (uint64_t(bytes) + DHT_SEGMENT_SIZE > capacity) return 0;
        return memcpy_picture(frame, vd->jpeg_staging, bytes);
    }
    }
}

void report_info(const char *format, ...) {
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer - 1, format, args);
    va_end(args);
    fprintf(stderr, " i: %s", buffer);
    syslog(LOG_INFO, "%s", buffer);
}

void help(void) {
    fprintf(stderr,
            " ---------------------------------------------------------------\n"
            " Help for input plugin..: %s\n"
            " ---------------------------------------------------------------\n"
            " The following parameters can be passed to this plugin:\n\n"
            " [-d | --device ].......: video device to open (your camera)\n"
            " [-r | --resolution ]...: the resolution of the video device,\n"
            "                          can be one of the following strings:\n"
            "                          ",
            PROGRAM_NAME);
    int written = 0;
    for (const auto &row : resolutions) {
        fprintf(stderr, "%s ", row.name);
        if (++written % 6 == 0) fprintf(stderr, "\n                          ");
    }
    fprintf(stderr, "\n                          or a custom value like the following\n"
                    "                          example: 640x480\n");
    fprintf(stderr,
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
            " ---------------------------------------------------------------\n\n");
}

int parse_options(int argc, char *argv[], slot_options &options) {
    optind = 0;
    for (;;) {
        int option_index = 0;
        const int c = getopt_long_only(argc, argv, "", long_options, &option_index);
        if (c == -1) break;
        if (c == '?') {
            help();
            return OPTIONS_HELP;
        }
        switch (option_index) {
        case 0:
        case 1:
            help();
            return OPTIONS_HELP;
        case 2:
        case 3:
            options.device_copy.reset(strdup(optarg));
            options.device = options.device_copy.get();
            if (!options.device) {
                report_info("not enough memory for the device path\n");
                exit(EXIT_FAILURE);
            }
            break;
        case 4:
        case 5:
            parse_resolution(optarg, options.width, options.height);
            break;
        case 6:
        case 7:
            options.fps = int(strtol(optarg, nullptr, 10));
            break;
        case 8:
        case 9:
            options.format = V4L2_PIX_FMT_YUV420;
            break;
        case 10:
        case 11:
            gquality = clamp_quality(strtol(optarg, nullptr, 10));
            options.format = V4L2_PIX_FMT_YUV420;
            break;
        case 12:
        case 13: {
            const long value = strtol(optarg, nullptr, 10);
            minimum_size = value < 1 ? 0 : int(std::min<long>(value, INT32_MAX));
            break;
        }
        case 14:
        case 15:
            dynctrls = 0;
            break;
        default:  // -l, --led: accepted, no effect
            break;
        }
    }
    if (options.fps < 1) {
        fprintf(stderr, "%s: frames per second must be 1 or more, not %d\n", PROGRAM_NAME, options.fps);
        help();
        return OPTIONS_HELP;
    }
    return OPTIONS_OK;
}

int input_init(input_params *params, int id) {
    if (pthread_mutex_init(&cams[id].lock, nullptr) != 0) {
        report_info("could not initialize mutex variable\n");
        exit(EXIT_FAILURE);
    }

    params->argv[0] = const_cast<char *>(PROGRAM_NAME);
    slot_options options;
    if (parse_options(params->argc, params->argv, options) != OPTIONS_OK) return 1;
    const char *device = options.device;
    const int width = options.width;
    const int height = options.height;
    const int fps = options.fps;
    const uint32_t format = options.format;

    cams[id].id = id;
    cams[id].host = params->host;
    cams[id].video = new (std::nothrow) videoIn{};
    if (!cams[id].video) {
        report_info("not enough memory for videoIn\n");
        exit(EXIT_FAILURE);
    }
    slots[id].cleaned = false;
    slots[id].started = false;

    report_info("Using V4L2 device.: %s\n", device);
    report_info("Desired Resolution: %i x %i\n", width, height);
    report_info("Frames Per Second.: %i\n", fps);
    if (format == V4L2_PIX_FMT_YUV420) {
        report_info("Format............: %s\n", "YUV420");
        report_info("JPEG Quality......: %d\n", gquality);
    } else {
        report_info("Format............: %s\n", "MJPEG");
    }

    videoIn *vd = cams[id].video;
    if (init_videoIn(vd, device, width, height, fps, format, IO_METHOD_MMAP, params->host, id) < 0) {
        report_info("init_VideoIn failed\n");
        closelog();
        exit(EXIT_FAILURE);
    }
    if (dynctrls) initDynCtrls(vd->fd);
    enumerateControls(vd, params->host, id);
    return 0;
}

int input_run(int id) {
    cam_slot &cam = cams[id];
    videoIn *vd = cam.video;
    if (!vd) return 0;  // input_init did not prepare this slot
    input_slot &slot = cam.host->inputs[id];

    const uint32_t capacity = vd->frame_size + DHT_SEGMENT_SIZE;  // room for a completed MJPEG frame
    auto *frame = static_cast<unsigned char *>(malloc(capacity));
    auto *back = static_cast<unsigned char *>(malloc(capacity));
    if (!frame || !back) {
        fprintf(stderr, "could not allocate memory\n");
        exit(EXIT_FAILURE);
    }
    pthread_mutex_lock(&slot.frame_lock);
    slot.frame = frame;
    slots[id].back_frame = back;
    slots[id].frame_capacity = capacity;
    pthread_mutex_unlock(&slot.frame_lock);

    std::lock_guard<std::mutex> guard(threads_mutex);
    const int error = pthread_create(&cam.thread, nullptr, cam_thread, &cam);
    if (error != 0) {
        fprintf(stderr, "could not start the capture thread: %s\n", strerror(error));
        pthread_mutex_lock(&slot.frame_lock);
        slot.frame = nullptr;
        slots[id].back_frame = nullptr;
        slots[id].frame_capacity = 0;
        pthread_mutex_unlock(&slot.frame_lock);
        free(frame);
        free(back);
        exit(EXIT_FAILURE);
    }
    slots[id].thread_alive = true;
    pthread_detach(cam.thread);
    return 0;
}

int input_stop(int id) {
    std::lock_guard<std::mutex> guard(threads_mutex);
    if (slots[id].thread_alive) {
        pthread_cancel(cams[id].thread);
        wake_capture(id);  // a waiting thread acts on the cancellation at once
    }
    return 0;
}

void *cam_thread(void *arg) {
    auto *cam = static_cast<cam_slot *>(arg);
    const int id = cam->id;
    host_globals *host = cam->host;
    input_slot &slot = host->inputs[id];
    videoIn *vd = cam->video;
    __atomic_store_n(&pglobal, host, __ATOMIC_RELEASE);
    slots[id].started = true;
    // Strip encoders for raw frames, kept until the clean-up; none when a worker cannot start.
    slots[id].pool = encoder_pool::start(encoder_lanes());

    pthread_cleanup_push(cam_cleanup, cam);
    for (;;) {
        // The loop's own cancellation point; no lock is held here.
        pthread_testcancel();
        if (stop_requested(host)) break;
        // Let a waiting command have the device between two grabs; hold back during a switch.
        if (wait_for_device(id, vd)) continue;

        int cancel_state = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
        pthread_mutex_lock(&cam->lock);
        bool published = false;
        if (vd->stream_state != STREAM_RECONFIGURING) {
            const int grabbed = uvcGrab(vd);
            if (grabbed < 0) {
                report_info("Error grabbing frames\n");
                exit(EXIT_FAILURE);
            }
            if (grabbed == GRAB_FRAME && vd->last_buffer.bytesused >= uint32_t(minimum_size)) {
                // Into the back buffer outside frame_lock; the lock covers only the swap.
                const uint32_t length =
                    produce_frame(vd, slots[id].back_frame, slots[id].frame_capacity, slots[id].pool);
                if (length > 0) {
                    publish_frame(slot, slots[id].back_frame, length, vd->last_buffer.timestamp);
                    published = true;
                }
            }
        }
        pthread_mutex_unlock(&cam->lock);
        pthread_setcancelstate(cancel_state, nullptr);

        if (published && vd->fps <= SLOW_RATE_LIMIT) usleep(ONE_SECOND_US / useconds_t(vd->fps));
    }
    // A stop that arrives now must not cut the clean-up short at one of its
    // cancellation points (its messages), after it has marked the slot cleaned.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cleanup_pop(0);
    cam_cleanup(cam);
    return nullptr;
}

void cam_cleanup(void *arg) {
    auto *cam = static_cast<cam_slot *>(arg);
    const int id = cam->id;
    __atomic_store_n(&pglobal, cam->host, __ATOMIC_RELEASE);
    {
        std::lock_guard<std::mutex> guard(threads_mutex);
        slots[id].thread_alive = false;
    }
    // Runs on the capture thread, never during an encode: the pool is idle.
    encoder_pool::release(slots[id].pool);
    slots[id].pool = nullptr;
    if (slots[id].cleaned.exchange(true)) return;

    report_info("cleaning up ressources allocated by input thread\n");
    {
        device_lock lock(id);
        lock.acquire();
        videoIn *vd = cam->video;
        cam->video = nullptr;
        if (vd) {
            close_v4l2(vd);
            delete vd;
        }
    }
    input_slot &slot = cam->host->inputs[id];
    pthread_mutex_lock(&slot.frame_lock);
    unsigned char *frame = slot.frame;
    unsigned char *back = slots[id].back_frame;
    slot.frame = nullptr;
    slots[id].back_frame = nullptr;
    slot.frame_size = 0;
    slots[id].frame_capacity = 0;
    pthread_mutex_unlock(&slot.frame_lock);
    free(frame);
    free(back);
}

int input_cmd(int id, uint32_t control, uint32_t group, int32_t value) {
    if (group > GROUP_JPEG_QUALITY) return -1;
    if (id < 0 || id >= INPUT_SLOT_COUNT || !slots[id].started) return -1;

    device_lock lock(id);
    if (!lock.acquire_bounded()) return -1;
    videoIn *vd = cams[id].video;
    if (!vd) return -1;  // the slot has been cleaned up
    host_globals *host = cams[id].host;
    input_slot &slot = host->inputs[id];

    switch (group) {
    case GROUP_GENERIC:
        for (int i = 0; i < slot.control_count; ++i) {
            if (slot.controls[i].query.id == control && slot.controls[i].group == GROUP_GENERIC) return 0;
        }
        return -1;
    case GROUP_V4L2_CONTROL:
        return v4l2SetControl(vd, int(control), value, id, host);  // it records the value the device took
    case GROUP_RESOLUTION:
        return switch_resolution(id, vd, slot, value);
    default:
        return set_jpeg_quality(vd, slot, value);
    }
}
