/*
 * Gives the unit tests a zeroed host record for the plugin to fill, and small filters over
 * captured text and the simulated camera's request log. HostRecord owns the record from calloc to
 * free, including the lists stored in its slots by then. The filters return new vectors and keep
 * the original order.
 */
#include "support.h"

#include "v4l2tessik.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace unit {

HostRecord::HostRecord() {
    globals_ = static_cast<host_globals *>(calloc(1, sizeof(host_globals)));
    if (!globals_) throw std::bad_alloc();
    for (auto &slot : globals_->inputs) {
        pthread_mutex_init(&slot.frame_lock, nullptr);
        pthread_cond_init(&slot.frame_ready, nullptr);
    }
}

HostRecord::~HostRecord() {
    for (auto &slot : globals_->inputs) {
        pthread_mutex_destroy(&slot.frame_lock);
        pthread_cond_destroy(&slot.frame_ready);
    }
    // The lists the plugin puts into a slot belong to the slot: the host releases them.
    for (auto &slot : globals_->inputs) {
        for (int i = 0; i < slot.control_count; ++i) free(slot.controls[i].menu);
        // A count of 0 means no list was stored, so the pointer is left alone. The menus go first
        // because they are reached through the array.
        if (slot.control_count > 0) free(slot.controls);
        for (int i = 0; i < slot.format_count; ++i) free(slot.formats[i].resolutions);
        if (slot.format_count > 0) free(slot.formats);
    }
    free(globals_);
}

// Closes before deleting, as close_v4l2 works on the context. The null left behind turns a second
// call into a no-op.
void release_cam(int id) {
    if (!cams[id].video) return;
    close_v4l2(cams[id].video);
    delete cams[id].video;
    cams[id].video = nullptr;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Steps past the newline to keep it in the line; "a\nb" gives "a\n" and "b".
        end = end == std::string::npos ? text.size() : end + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    for (auto &line : lines(text))
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
}

std::vector<simcam::logged_request> requests_of(unsigned long code) {
    std::vector<simcam::logged_request> out;
    for (auto &request : simcam::requests())
        if (request.code == code) out.push_back(request);
    return out;
}

std::vector<unsigned long> request_codes() {
    std::vector<unsigned long> out;
    for (auto &request : simcam::requests()) out.push_back(request.code);
    return out;
}

simcam::camera_config fast_webcam(const std::string &path) {
    simcam::camera_config config = simcam::webcam(path);
    config.free_running = true;
    return config;
}

}  // namespace unit
