#include "input_tessik.h"

#include "controls.h"
#include "diagnostics.h"
#include "dynctrl.h"
#include "encoder_pool.h"
#include "frame_pacing.h"
#include "frame_publish.h"
#include "jpeg_utils.h"
#include "resolution_text.h"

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
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

cam_slot cams[INPUT_SLOT_COUNT];

int gquality = 80;
int minimum_size = 0;
int dynctrls = 1;
host_globals *pglobal = nullptr;

namespace {

constexpr const char *PROGRAM_NAME = "UVC webcam grabber";
constexpr int SLOW_RATE_LIMIT = 4;  // at or below this rate the loop paces itself
constexpr useconds_t ONE_SECOND_US = 1000000;

// Entries are told apart by the index the parser reports.
constexpr struct option long_options[] = {
    {"h", no_argument, nullptr, 0},
    {"help", no_argument, nullptr, 0},
    {"d", required_argument, nullptr, 0},
    {"device", required_argument, nullptr, 0},
    {"r", required_argument, nullptr, 0},
    {"resolution", required_argument, nullptr, 0},
    {"f", required_argument, nullptr, 0},
    {"fps", required_argument, nullptr, 0},
    {"y", no_argument, nullptr, 0},
    {"yuv", no_argument, nullptr, 0},
    {"q", required_argument, nullptr, 0},
    {"quality", required_argument, nullptr, 0},
    {"m", required_argument, nullptr, 0},
    {"minimum_size", required_argument, nullptr, 0},
    {"n", no_argument, nullptr, 0},
    {"no_dynctrl", no_argument, nullptr, 0},
    {"l", required_argument, nullptr, 0},
    {"led", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

// Where each option stands in long_options: its one-letter name, and its long
// name right after it, so that an even index and the one after it are one option.
enum option_index : int {
    OPTION_HELP = 0,
    OPTION_DEVICE = 2,
    OPTION_RESOLUTION = 4,
    OPTION_FPS = 6,
    OPTION_YUV = 8,
    OPTION_QUALITY = 10,
    OPTION_MINIMUM_SIZE = 12,
    OPTION_NO_DYNCTRL = 14,
    OPTION_LED = 16,
};

constexpr bool stands_at(option_index index, std::string_view letter, std::string_view name) {
    return long_options[index].name == letter && long_options[index + 1].name == name;
}
static_assert(stands_at(OPTION_HELP, "h", "help") && stands_at(OPTION_DEVICE, "d", "device") &&
              stands_at(OPTION_RESOLUTION, "r", "resolution") && stands_at(OPTION_FPS, "f", "fps") &&
              stands_at(OPTION_YUV, "y", "yuv") && stands_at(OPTION_QUALITY, "q", "quality") &&
              stands_at(OPTION_MINIMUM_SIZE, "m", "minimum_size") &&
              stands_at(OPTION_NO_DYNCTRL, "n", "no_dynctrl") && stands_at(OPTION_LED, "l", "led"));

// ---------------------------------------------------------------------------
// Slot state and the capture protocol (plugin/README.md draws it)

// Where a slot is in its life; guarded by its gate.
enum class slot_phase {
    prepared,  // input_init has run; no capture thread
    created,   // input_run has created the capture thread, which has not begun
    running,   // the capture thread runs: commands are taken, input_stop cancels it
    cleaned,   // the clean-up has run or runs now: no more commands, no cancel
};

// A slot's side of the plugin beyond cam_slot. Allocated once and never destroyed: a
// capture thread that ends the process with exit() runs the destructors of static objects
// while other threads may still wait on them.
struct slot_state {
    std::mutex gate;                  // guards phase, waiting_commands and stop_asked
    std::condition_variable changed;  // any of them, or the stream state, changed
    slot_phase phase = slot_phase::prepared;
    int waiting_commands = 0;     // commands that asked for the device lock and do not hold it yet
    bool stop_asked = false;      // input_stop has cancelled the capture thread
    uint32_t frame_capacity = 0;  // bytes of the host's frame buffer and of back_frame (under frame_lock)
    // The capture thread's side of the published frame, frame_capacity bytes: grown under
    // the device lock and frame_lock, used under the device lock. Plain pointers, so that
    // an exit() from the capture thread finds nothing of the pool to destroy.
    unsigned char *back_frame = nullptr;
    encoder_pool *pool = nullptr;        // null: raw frames encoded on the capture thread
    frame_pacer pacer;                   // the host's need: which raw frames to encode
    double dequeued_at = 0;              // when the latest raw frame was dequeued, steady seconds
    std::atomic<uint64_t> delivered{0};  // buffers dequeued since input_run
    std::atomic<uint64_t> published{0};  // frames published since input_run; changed under frame_lock
};

slot_state &state_of(int id) {
    static slot_state *const all = new slot_state[INPUT_SLOT_COUNT];
    return all[id];
}

// How long the capture thread waits before it reads stop_requested again: the host sets
// that flag without signalling anything.
constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{100};

bool stop_requested(const host_globals *host) {
    return __atomic_load_n(&host->stop_requested, __ATOMIC_ACQUIRE) != 0;
}

// Tells the capture thread to look again; the change it waits for is already made.
void notify_capture(int id) {
    slot_state &state = state_of(id);
    { std::lock_guard<std::mutex> guard(state.gate); }
    state.changed.notify_all();
}

// Holds off the thread's cancellation while alive: no cancellation point may be reached
// with a lock held or inside a wait on a condition variable.
class cancellation_off {
  public:
    cancellation_off() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~cancellation_off() { pthread_setcancelstate(previous_, nullptr); }
    cancellation_off(const cancellation_off &) = delete;
    cancellation_off &operator=(const cancellation_off &) = delete;

  private:
    int previous_ = 0;
};

// The capture thread, between two grabs: waits while a command waits for the device lock
// (the lock is handed over: the thread does not take it again before the command has it)
// and while the stream is reconfigured or left closed by a failed switch. Each wait reads
// stop_requested again after STOP_POLL_INTERVAL. False when the thread is to stop.
bool wait_for_turn(int id, const videoIn *vd, const host_globals *host) {
    slot_state &state = state_of(id);
    const cancellation_off no_cancel;
    std::unique_lock<std::mutex> lock(state.gate);
    for (;;) {
        if (state.stop_asked || stop_requested(host)) return false;
        if (state.waiting_commands == 0 && vd->stream_state != STREAM_RECONFIGURING) return true;
        state.changed.wait_for(lock, STOP_POLL_INTERVAL);
    }
}

// The device lock of a slot, held while alive.
class device_lock {
  public:
    explicit device_lock(int id) : id_(id) {}
    device_lock(const device_lock &) = delete;
    device_lock &operator=(const device_lock &) = delete;
    ~device_lock() {
        if (held_) pthread_mutex_unlock(&cams[id_].lock);
    }

    // Commands: announced to the capture thread, which gives way, and bounded.
    bool acquire_bounded() {
        slot_state &state = state_of(id_);
        {
            std::lock_guard<std::mutex> guard(state.gate);
            ++state.waiting_commands;
        }
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += DEVICE_LOCK_TIMEOUT_MS / 1000;
        // timedlock, not clocklock: ThreadSanitizer's runtime knows only timedlock, and a
        // lock it does not see makes every command's unlock look wrong.
        held_ = pthread_mutex_timedlock(&cams[id_].lock, &deadline) == 0;
        {
            std::lock_guard<std::mutex> guard(state.gate);
            --state.waiting_commands;
        }
        state.changed.notify_all();
        return held_;
    }
    void acquire() { held_ = pthread_mutex_lock(&cams[id_].lock) == 0; }

  private:
    int id_;
    bool held_ = false;
};

// Moves the slot from `from` to `to`; false when it was not in `from`.
bool change_phase(int id, slot_phase from, slot_phase to) {
    slot_state &state = state_of(id);
    std::lock_guard<std::mutex> guard(state.gate);
    if (state.phase != from) return false;
    state.phase = to;
    return true;
}

// Claims the slot's clean-up; false when it has run already.
bool claim_clean_up(int id) {
    slot_state &state = state_of(id);
    std::lock_guard<std::mutex> guard(state.gate);
    if (state.phase == slot_phase::cleaned) return false;
    state.phase = slot_phase::cleaned;
    return true;
}

// ---------------------------------------------------------------------------
// Frames

// Grows the host's frame buffer and the back buffer to `bytes` under frame_lock; the old
// capacity stays in force on failure.
bool reserve_host_frame(int id, input_slot &slot, uint32_t bytes) {
    slot_state &state = state_of(id);
    pthread_mutex_lock(&slot.frame_lock);
    bool ok = true;
    if (bytes > state.frame_capacity) {
        auto *back = static_cast<unsigned char *>(realloc(state.back_frame, bytes));
        if (back) state.back_frame = back;
        auto *grown = back ? static_cast<unsigned char *>(realloc(slot.frame, bytes)) : nullptr;
        if (grown) {
            slot.frame = grown;
            state.frame_capacity = bytes;
        } else {
            ok = false;
        }
    }
    pthread_mutex_unlock(&slot.frame_lock);
    return ok;
}

// The grab's question for a raw frame that passed its checks: whether the host needs it.
bool raw_frame_wanted(void *context) {
    auto &state = *static_cast<slot_state *>(context);
    state.dequeued_at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return state.pacer.due(state.dequeued_at);
}

// One turn of the capture thread under the device lock: grab a frame and, when it is one
// to keep, produce its JPEG into the back buffer outside frame_lock and publish it by
// swapping the back buffer with the slot's frame. True when it published.
bool grab_and_publish(cam_slot &cam, input_slot &slot) {
    const cancellation_off no_cancel;
    device_lock lock(cam.id);
    lock.acquire();
    videoIn *vd = cam.video;
    if (vd->stream_state == STREAM_RECONFIGURING) return false;
    slot_state &state = state_of(cam.id);
    // Raw frames nobody needs are neither copied nor encoded; MJPEG costs a copy and is
    // always published.
    vd->raw_wanted = raw_frame_wanted;
    vd->raw_wanted_context = &state;
    vd->raw_skipped = false;
    const int grabbed = uvcGrab(vd);
    if (grabbed < 0) {
        report_info(text::GRAB_FAILED);
        exit(EXIT_FAILURE);
    }
    state.delivered.fetch_add(1, std::memory_order_relaxed);
    if (grabbed != GRAB_FRAME || vd->raw_skipped || vd->last_buffer.bytesused < uint32_t(minimum_size)) return false;
    const bool raw = vd->pixel_format == V4L2_PIX_FMT_YUYV || vd->pixel_format == V4L2_PIX_FMT_YUV420;

    const uint32_t length = produce_frame(vd, state.back_frame, state.frame_capacity, state.pool);
    if (length == 0) return false;
    publish_frame(slot, state.back_frame, length, vd->last_buffer.timestamp, state.published);
    if (raw) state.pacer.published(state.dequeued_at);
    return true;
}

// Hands the slot's frame buffer and the back buffer back, under frame_lock.
void release_host_frame(int id, input_slot &slot) {
    slot_state &state = state_of(id);
    pthread_mutex_lock(&slot.frame_lock);
    unsigned char *frame = std::exchange(slot.frame, nullptr);
    unsigned char *back = std::exchange(state.back_frame, nullptr);
    slot.frame_size = 0;
    state.frame_capacity = 0;
    pthread_mutex_unlock(&slot.frame_lock);
    free(frame);
    free(back);
}

// ---------------------------------------------------------------------------
// Commands

// A command refused before any request: -1, with errno saying why.
int refuse(int error) {
    errno = error;
    return -1;
}

int switch_resolution(int id, videoIn *vd, input_slot &slot, int32_t index) {
    if (slot.current_format < 0 || slot.current_format >= slot.format_count) return refuse(EINVAL);
    format_entry &format = slot.formats[slot.current_format];
    if (index < 0 || index >= format.resolution_count) return refuse(EINVAL);
    const resolution_entry size = format.resolutions[index];

    // Room for the new size before the switch, so that no frame outgrows a buffer.
    const uint32_t copy_bytes = frame_copy_bytes(int(size.width), int(size.height));
    if (copy_bytes == 0 || !reserve_host_frame(id, slot, uint32_t(frame_capacity(copy_bytes)))) return refuse(ENOMEM);

    const int old_width = vd->width;
    const int old_height = vd->height;
    const int switched = setResolution(vd, int(size.width), int(size.height));
    notify_capture(id);
    if (switched != 0) return -1;
    // A driver may grant a larger size than asked for.
    if (!reserve_host_frame(id, slot, uint32_t(frame_capacity(vd->frame_size)))) {
        setResolution(vd, old_width, old_height);
        notify_capture(id);
        return refuse(ENOMEM);
    }
    format.current_resolution = listed_size_index(format, vd->width, vd->height);
    return 0;
}

int clamp_quality(long value) { return value <= 0 ? 0 : value >= 100 ? 100 : int(value); }

int set_jpeg_quality(videoIn *vd, input_slot &slot, int32_t value) {
    if (uint32_t(value) > 100) return refuse(ERANGE);
    const int previous = slot.jpeg_params.quality;
    slot.jpeg_params.quality = value;
    if (v4l2_ioctl(vd->fd, VIDIOC_S_JPEGCOMP, &slot.jpeg_params) != 0) {
        report_request_failure(vd->fd, VIDIOC_S_JPEGCOMP);
        slot.jpeg_params.quality = previous;  // the device kept its old quality
        return -1;
    }
    return 0;
}

// Carries out one command on the slot's device, with the device lock held.
int device_command(int id, videoIn *vd, host_globals *host, uint32_t control, uint32_t group, int32_t value) {
    input_slot &slot = host->inputs[id];
    switch (group) {
    case GROUP_GENERIC: {
        const control_entry *entry = find_control(slot, control);
        return entry && entry->group == GROUP_GENERIC ? 0 : refuse(EINVAL);
    }
    case GROUP_V4L2_CONTROL:
        return v4l2SetControl(vd, int(control), value, id, host);
    case GROUP_RESOLUTION:
        return switch_resolution(id, vd, slot, value);
    default:
        return set_jpeg_quality(vd, slot, value);
    }
}

// ---------------------------------------------------------------------------
// Start-up

// Applies the option the parser found at `index` of long_options; false for help.
bool apply_option(int index, slot_options &options) {
    switch (option_index(index - index % 2)) {
    case OPTION_HELP:
        return false;
    case OPTION_DEVICE:
        options.device_copy.reset(strdup(optarg));
        options.device = options.device_copy.get();
        if (!options.device) {
            report_info(text::NO_MEMORY_FOR_DEVICE_PATH, optarg);
            exit(EXIT_FAILURE);
        }
        return true;
    case OPTION_RESOLUTION:
        parse_resolution(optarg, options.width, options.height);
        return true;
    case OPTION_FPS:
        options.fps = int(strtol(optarg, nullptr, 10));
        return true;
    case OPTION_YUV:
        options.format = V4L2_PIX_FMT_YUV420;
        return true;
    case OPTION_QUALITY:
        gquality = clamp_quality(strtol(optarg, nullptr, 10));
        options.format = V4L2_PIX_FMT_YUV420;
        return true;
    case OPTION_MINIMUM_SIZE: {
        const long value = strtol(optarg, nullptr, 10);
        minimum_size = value < 1 ? 0 : int(std::min<long>(value, INT32_MAX));
        return true;
    }
    case OPTION_NO_DYNCTRL:
        dynctrls = 0;
        return true;
    case OPTION_LED:
    default:
        return true;  // accepted, no effect
    }
}

void init_device_lock(int id) {
    if (pthread_mutex_init(&cams[id].lock, nullptr) != 0) {
        report_info(text::MUTEX_INIT_FAILED);
        exit(EXIT_FAILURE);
    }
}

// The slot's record and zero-filled context; a failure ends the process.
void prepare_slot(int id, host_globals *host) {
    cams[id].id = id;
    cams[id].host = host;
    cams[id].video = new (std::nothrow) videoIn{};
    if (!cams[id].video) {
        report_info(text::NO_MEMORY_FOR_VIDEOIN);
        exit(EXIT_FAILURE);
    }
    slot_state &state = state_of(id);
    std::lock_guard<std::mutex> guard(state.gate);
    state.phase = slot_phase::prepared;
    state.stop_asked = false;
}

void report_settings(const slot_options &options) {
    report_info(text::USING_DEVICE, options.device);
    report_info(text::DESIRED_RESOLUTION, options.width, options.height);
    report_info(text::FRAMES_PER_SECOND, options.fps);
    if (options.format == V4L2_PIX_FMT_YUV420) {
        report_info(text::FORMAT_NAME, "YUV420");
        report_info(text::JPEG_QUALITY, gquality);
    } else {
        report_info(text::FORMAT_NAME, "MJPEG");
    }
}

// Opens and sets up the slot's device, registers the extension units and lists the
// controls; a failed set-up ends the process.
void open_slot_device(int id, host_globals *host, const slot_options &options) {
    videoIn *vd = cams[id].video;
    if (init_videoIn(vd, options.device, options.width, options.height, options.fps, options.format, IO_METHOD_MMAP,
                     host, id) < 0) {
        report_info(text::INIT_VIDEOIN_FAILED);
        closelog();
        exit(EXIT_FAILURE);
    }
    if (dynctrls) initDynCtrls(vd->fd);
    enumerateControls(vd, host, id);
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
        if (frame_capacity(bytes) > capacity) return 0;
        return memcpy_picture(frame, vd->jpeg_staging, bytes);
    }
    }
}

void help(void) {
    report_error(text::HELP_HEAD, PROGRAM_NAME);
    int written = 0;
    for (const auto &row : resolutions) {
        report_error(text::HELP_SIZE_NAME, row.name);
        if (++written % 6 == 0) report_error(text::HELP_SIZE_BREAK);
    }
    report_error(text::HELP_CUSTOM_SIZE);
    report_error(text::HELP_TAIL);
}

int parse_options(int argc, char *argv[], slot_options &options) {
    optind = 0;
    for (;;) {
        int option_index = 0;
        const int c = getopt_long_only(argc, argv, "", long_options, &option_index);
        if (c == -1) break;
        if (c == '?' || !apply_option(option_index, options)) {
            help();
            return OPTIONS_HELP;
        }
    }
    if (options.fps < 1) {
        report_error(text::FPS_TOO_LOW, PROGRAM_NAME, options.device, options.fps);
        help();
        return OPTIONS_HELP;
    }
    return OPTIONS_OK;
}

int input_init(input_params *params, int id) {
    init_device_lock(id);
    params->argv[0] = const_cast<char *>(PROGRAM_NAME);
    slot_options options;
    if (parse_options(params->argc, params->argv, options) != OPTIONS_OK) return 1;
    prepare_slot(id, params->host);
    report_settings(options);
    open_slot_device(id, params->host, options);
    return 0;
}

int input_run(int id) {
    cam_slot &cam = cams[id];
    videoIn *vd = cam.video;
    if (!vd) return 0;  // input_init did not prepare this slot
    input_slot &slot = cam.host->inputs[id];

    const auto capacity = uint32_t(frame_capacity(vd->frame_size));
    auto *frame = static_cast<unsigned char *>(malloc(capacity));
    auto *back = static_cast<unsigned char *>(malloc(capacity));
    if (!frame || !back) {
        report_error(text::NO_FRAME_MEMORY);
        exit(EXIT_FAILURE);
    }
    slot_state &state = state_of(id);
    state.pacer.restart();
    state.delivered.store(0, std::memory_order_relaxed);
    pthread_mutex_lock(&slot.frame_lock);
    state.published.store(0, std::memory_order_relaxed);
    slot.frame = frame;
    state.back_frame = back;
    state.frame_capacity = capacity;
    pthread_mutex_unlock(&slot.frame_lock);

    std::lock_guard<std::mutex> guard(state.gate);
    const int error = pthread_create(&cam.thread, nullptr, cam_thread, &cam);
    if (error != 0) {
        report_error(text::THREAD_START_FAILED, vd->device_path, strerror(error));
        exit(EXIT_FAILURE);
    }
    state.phase = slot_phase::created;
    pthread_detach(cam.thread);
    return 0;
}

int input_stop(int id) {
    slot_state &state = state_of(id);
    {
        std::lock_guard<std::mutex> guard(state.gate);
        if (state.phase != slot_phase::created && state.phase != slot_phase::running) return 0;
        pthread_cancel(cams[id].thread);
        state.stop_asked = true;
    }
    state.changed.notify_all();  // a waiting thread acts on the cancellation at once
    return 0;
}

void *cam_thread(void *arg) {
    auto *cam = static_cast<cam_slot *>(arg);
    const int id = cam->id;
    host_globals *host = cam->host;
    input_slot &slot = host->inputs[id];
    __atomic_store_n(&pglobal, host, __ATOMIC_RELEASE);
    change_phase(id, slot_phase::created, slot_phase::running);
    // Strip encoders for raw frames, kept until the clean-up; none when a worker cannot start.
    state_of(id).pool = encoder_pool::start(encoder_lanes());

    pthread_cleanup_push(cam_cleanup, cam);
    for (;;) {
        // The loop's own cancellation point; no lock is held here.
        pthread_testcancel();
        if (!wait_for_turn(id, cam->video, host)) {
            pthread_testcancel();  // a stop from input_stop ends the thread here
            break;                 // stop_requested
        }
        if (grab_and_publish(*cam, slot) && cam->video->fps <= SLOW_RATE_LIMIT)
            usleep(ONE_SECOND_US / useconds_t(cam->video->fps));
    }
    // A stop that arrives now must not cut the clean-up short at one of its
    // cancellation points (its messages), after it has claimed the slot.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cleanup_pop(0);
    cam_cleanup(cam);
    return nullptr;
}

void cam_cleanup(void *arg) {
    auto *cam = static_cast<cam_slot *>(arg);
    const int id = cam->id;
    __atomic_store_n(&pglobal, cam->host, __ATOMIC_RELEASE);
    // Runs on the capture thread, never during an encode: the pool is idle.
    encoder_pool::release(std::exchange(state_of(id).pool, nullptr));
    if (!claim_clean_up(id)) return;

    report_info(text::CLEANING_UP);
    {
        device_lock lock(id);
        lock.acquire();
        const std::unique_ptr<videoIn> vd(std::exchange(cam->video, nullptr));
        if (vd) close_v4l2(vd.get());
    }
    release_host_frame(id, cam->host->inputs[id]);
}

int input_frames_needed(int id, double fps, input_frame_counts *counts) {
    if (id < 0 || id >= INPUT_SLOT_COUNT || std::isnan(fps)) return -1;
    slot_state &state = state_of(id);
    state.pacer.set_need(fps);
    if (counts) {
        counts->delivered = state.delivered.load(std::memory_order_relaxed);
        counts->published = state.published.load(std::memory_order_relaxed);
    }
    return 0;
}

// A failed command returns -1 with errno saying why: the device's answer to the request
// that failed, or EINVAL, ERANGE, EAGAIN (the slot is not capturing), EBUSY (the device
// stayed busy), ENODEV (cleaned up) for a command refused before any request.
int input_cmd(int id, uint32_t control, uint32_t group, int32_t value) {
    if (group > GROUP_JPEG_QUALITY) return refuse(EINVAL);
    if (id < 0 || id >= INPUT_SLOT_COUNT) return refuse(EINVAL);
    {
        slot_state &state = state_of(id);
        std::lock_guard<std::mutex> guard(state.gate);
        if (state.phase != slot_phase::running) return refuse(EAGAIN);
    }

    device_lock lock(id);
    if (!lock.acquire_bounded()) return refuse(EBUSY);
    videoIn *vd = cams[id].video;
    if (!vd) return refuse(ENODEV);  // the slot has been cleaned up
    host_globals *host = cams[id].host;

    const int result = device_command(id, vd, host, control, group, value);
    // A command can change other controls (an automatic mode switched off makes its manual
    // partner active) and another program may have changed the camera: the list follows it.
    // A look-up in the list is no command to the camera. A switch that left the device
    // closed has nothing to ask.
    if (group != GROUP_GENERIC && vd->fd >= 0) refresh_controls(vd, host->inputs[id]);
    return result;
}
