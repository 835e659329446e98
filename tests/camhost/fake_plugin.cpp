// A stand-in input plugin for camhost's own tests: it logs every call of the
// host, publishes small gray JPEGs whose level follows its "Gain" control, and
// can be told to ignore stop_requested (--stall), to hold each command while
// frames go on until a file appears (--hold-cmd PATH), to refuse its options (--help),
// to end the process as the plugin does when its device goes away: its node
// no longer opens (--exit-when-gone, with -d PATH), or to stay in input_init
// until a test opens a FIFO for writing (--hold-init FIFO), or, as the plugin does until its
// capture thread runs, to refuse commands until a test opens a FIFO (--late-thread FIFO).
// With --lockstep N it publishes N frames, each as soon as camhost's reader has looked at
// the one before (camhost asks for the counts under frame_lock just before it takes a
// frame), so that every frame lands while the reader is still busy with the one before;
// --twice publishes two frames at each step, the first overwritten before anyone could take
// it, and --no-counts answers camhost's ask for the counts with -1, as a plugin that counts
// nothing.
#include <host_interface.h>

#include <fcntl.h>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct fake_input {
    std::string log;
    bool stall = false;
    std::string hold_cmd;  // commands wait until this file exists
    bool exit_when_gone = false;
    std::string late_thread;      // the capture thread begins once a writer opens this FIFO
    bool taking_commands = true;  // atomic access; false until the capture thread begins
    std::string device;
    bool running = false;
    host_globals *host = nullptr;
    int id = 0;
    control_entry controls[2]{};
    v4l2_querymenu menu[2]{};
    format_entry format{};
    resolution_entry sizes[2] = {{64, 48}, {32, 24}};
    unsigned char *buffer = nullptr;  // capacity: the largest size, 3 bytes a pixel (never exceeded by a JPEG)
    pthread_t thread{};
    int lockstep = 0;  // frames to publish in step with the reader; 0: one every 20 ms for ever
    bool twice = false;
    bool no_counts = false;
    uint64_t published = 0;  // frames published; under frame_lock
    // No destructors: a capture thread may still wait on them when the process ends.
    pthread_mutex_t step_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t step = PTHREAD_COND_INITIALIZER;
    uint64_t seen = 0;  // under step_mutex: the published count camhost's reader last looked at
};

fake_input fakes[INPUT_SLOT_COUNT];

void note(const fake_input &f, const std::string &line) {
    if (f.log.empty()) return;
    if (FILE *out = std::fopen(f.log.c_str(), "a")) {
        std::fprintf(out, "%s\n", line.c_str());
        std::fclose(out);
    }
}

std::vector<unsigned char> gray_jpeg(uint32_t w, uint32_t h, int level) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(w, static_cast<unsigned char>(level));
    while (c.next_scanline < h) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<unsigned char> v(out, out + size);
    std::free(out);
    return v;
}

void finish(void *arg) {
    fake_input &f = *static_cast<fake_input *>(arg);
    input_slot &slot = f.host->inputs[f.id];
    pthread_mutex_lock(&slot.frame_lock);
    unsigned char *old = slot.frame;
    slot.frame = nullptr;
    slot.frame_size = 0;
    pthread_mutex_unlock(&slot.frame_lock);
    std::free(old);
}

void *capture(void *arg) {
    fake_input &f = *static_cast<fake_input *>(arg);
    input_slot &slot = f.host->inputs[f.id];
    if (!f.late_thread.empty()) {
        const int fd = open(f.late_thread.c_str(), O_RDONLY | O_CLOEXEC);  // returns once a writer opens it
        if (fd >= 0) close(fd);
        __atomic_store_n(&f.taking_commands, true, __ATOMIC_SEQ_CST);
    }
    pthread_cleanup_push(finish, arg);
    for (uint32_t n = 0;; ++n) {
        if (__atomic_load_n(&f.host->stop_requested, __ATOMIC_SEQ_CST)) {
            if (!f.stall) break;
            // Deaf to the flag: only a cancellation ends this thread, here and nowhere else.
            for (;;) {
                pthread_testcancel();
                sched_yield();
            }
        }
        if (f.exit_when_gone) {
            const int fd = open(f.device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                std::fprintf(stderr, "fake plugin: %s went away\n", f.device.c_str());
                exit(EXIT_FAILURE);
            }
            close(fd);
        }
        const resolution_entry size = f.sizes[__atomic_load_n(&f.format.current_resolution, __ATOMIC_SEQ_CST)];
        const int level = __atomic_load_n(&f.controls[0].value, __ATOMIC_SEQ_CST) * 25;
        const std::vector<unsigned char> jpeg = gray_jpeg(size.width, size.height, level);
        if (f.lockstep > 0) {
            if (n >= uint32_t(f.lockstep)) {
                usleep(20000);  // done: only stop_requested is looked at
                continue;
            }
            pthread_mutex_lock(&f.step_mutex);
            while (f.seen < __atomic_load_n(&f.published, __ATOMIC_SEQ_CST))
                pthread_cond_wait(&f.step, &f.step_mutex);
            pthread_mutex_unlock(&f.step_mutex);
        }
        pthread_mutex_lock(&slot.frame_lock);
        for (int copies = f.twice ? 2 : 1; copies > 0; --copies) {
            std::memcpy(slot.frame, jpeg.data(), jpeg.size());
            slot.frame_size = static_cast<uint32_t>(jpeg.size());
            slot.frame_time = {f.lockstep > 0 ? n + 1 : n, copies == 2 ? 500000u : 0u};
            __atomic_add_fetch(&f.published, 1, __ATOMIC_SEQ_CST);
            pthread_cond_broadcast(&slot.frame_ready);
        }
        pthread_mutex_unlock(&slot.frame_lock);
        if (f.lockstep == 0) usleep(20000);
    }
    note(f, "stop-seen " + std::to_string(f.id));
    pthread_cleanup_pop(1);
    return nullptr;
}

void fill_control(control_entry &c, uint32_t id, uint32_t type, const char *name, int max, int value) {
    c.query.id = id;
    c.query.type = type;
    std::snprintf(reinterpret_cast<char *>(c.query.name), sizeof c.query.name, "%s", name);
    c.query.minimum = 0;
    c.query.maximum = max;
    c.query.step = 1;
    c.value = value;
    c.ctrl_class = id & 0xffff0000u;
    c.group = GROUP_V4L2_CONTROL;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int input_init(input_params *params, int id) {
    fake_input &f = fakes[id];
    f.id = id;
    f.host = params->host;
    std::string words;
    for (int i = 0; i < params->argc; ++i) {
        const std::string w = params->argv[i];
        words += (i ? "|" : "") + w;
        if (w == "--help") {
            std::fprintf(stderr,
                         "fake plugin: options are --log PATH, --stall, --hold-cmd PATH, --exit-when-gone,"
                         " --hold-init FIFO, --late-thread FIFO, -d PATH, --help\n");
            return 1;
        }
        if (w == "--stall") f.stall = true;
        if (w == "--lockstep" && i + 1 < params->argc) f.lockstep = std::atoi(params->argv[i + 1]);
        if (w == "--twice") f.twice = true;
        if (w == "--no-counts") f.no_counts = true;
        if (w == "--hold-cmd" && i + 1 < params->argc) f.hold_cmd = params->argv[i + 1];
        if (w == "--exit-when-gone") f.exit_when_gone = true;
        if (w == "--late-thread" && i + 1 < params->argc) {
            f.late_thread = params->argv[i + 1];
            f.taking_commands = false;
        }
        if (w == "-d" && i + 1 < params->argc) f.device = params->argv[i + 1];
        if (w == "--log" && i + 1 < params->argc) f.log = params->argv[i + 1];
        if (w == "--hold-init" && i + 1 < params->argc) {
            const int fd = open(params->argv[i + 1], O_RDONLY | O_CLOEXEC);  // returns once a writer opens it
            if (fd >= 0) close(fd);
        }
    }
    note(f, "init " + std::to_string(id) + " argc=" + std::to_string(params->argc) + " argv=[" + words + "]");

    input_slot &slot = f.host->inputs[id];
    fill_control(f.controls[0], V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 10, 5);
    fill_control(f.controls[1], V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Mode", 1, 0);
    std::snprintf(reinterpret_cast<char *>(f.menu[0].name), sizeof f.menu[0].name, "Off");
    std::snprintf(reinterpret_cast<char *>(f.menu[1].name), sizeof f.menu[1].name, "On");
    f.menu[1].index = 1;
    f.controls[1].menu = f.menu;
    slot.controls = f.controls;
    slot.control_count = 2;
    f.format.desc.pixelformat = V4L2_PIX_FMT_MJPEG;
    std::snprintf(reinterpret_cast<char *>(f.format.desc.description), sizeof f.format.desc.description,
                  "Motion-JPEG");
    f.format.resolutions = f.sizes;
    f.format.resolution_count = 2;
    f.format.current_resolution = 0;
    slot.formats = &f.format;
    slot.format_count = 1;
    slot.current_format = 0;
    return 0;
}

__attribute__((visibility("default"))) int input_run(int id) {
    fake_input &f = fakes[id];
    note(f, "run " + std::to_string(id) + " stop_requested=" + std::to_string(f.host->stop_requested));
    f.host->inputs[id].frame = static_cast<unsigned char *>(std::malloc(64 * 48 * 3 + 4096));
    f.running = true;
    pthread_create(&f.thread, nullptr, capture, &f);
    pthread_detach(f.thread);
    return 0;
}

__attribute__((visibility("default"))) int input_stop(int id) {
    fake_input &f = fakes[id];
    note(f, "stop " + std::to_string(id));
    if (f.running) pthread_cancel(f.thread);
    return 0;
}

__attribute__((visibility("default"))) int input_cmd(int id, uint32_t control, uint32_t group, int32_t value) {
    fake_input &f = fakes[id];
    note(f, "cmd " + std::to_string(id) + " " + std::to_string(control) + " " + std::to_string(group) + " " +
                std::to_string(value));
    if (!__atomic_load_n(&f.taking_commands, __ATOMIC_SEQ_CST)) return -1;  // no capture thread yet
    // A device that answers only when the test lets it (bounded: a test that never does has failed).
    for (int waited_ms = 0; !f.hold_cmd.empty() && access(f.hold_cmd.c_str(), F_OK) != 0 && waited_ms < 120000;
         waited_ms += 10)
        usleep(10000);
    if (group == GROUP_V4L2_CONTROL) {
        for (auto &c : f.controls)
            if (c.query.id == control) {
                if (value < c.query.minimum || value > c.query.maximum) return -1;
                __atomic_store_n(&c.value, value, __ATOMIC_SEQ_CST);
                return 0;
            }
        return -1;
    }
    if (group == GROUP_RESOLUTION) {
        if (value < 0 || value >= f.format.resolution_count) return -1;
        __atomic_store_n(&f.format.current_resolution, static_cast<uint8_t>(value), __ATOMIC_SEQ_CST);
        return 0;
    }
    return -1;
}

// Counts every frame as delivered and published; camhost asks for them (counts not null)
// with frame_lock held, just before it takes a new frame.
__attribute__((visibility("default"))) int input_frames_needed(int id, double, input_frame_counts *counts) {
    if (id < 0 || id >= INPUT_SLOT_COUNT) return -1;
    fake_input &f = fakes[id];
    if (!counts) return 0;
    const uint64_t published = __atomic_load_n(&f.published, __ATOMIC_SEQ_CST);
    pthread_mutex_lock(&f.step_mutex);
    f.seen = published;
    pthread_cond_broadcast(&f.step);
    pthread_mutex_unlock(&f.step_mutex);
    if (f.no_counts) return -1;
    counts->delivered = published;
    counts->published = published;
    return 0;
}

}  // extern "C"
