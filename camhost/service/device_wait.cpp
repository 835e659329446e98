#include "service/device_wait.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "service/devices.h"

namespace camhost {

namespace {

std::string parent_of(const std::string &path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool is_directory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a node's directory sees when the node appears, is renamed into place,
// or has its owner or mode changed (udev hands it to the video group after
// creating it); and the directory itself going away.
constexpr uint32_t watch_mask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

device_waiter::device_waiter(std::string device_dir) : device_dir_(std::move(device_dir)) {
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    cancel_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_fd_ < 0 || cancel_fd_ < 0) error_ = std::strerror(errno);
}

device_waiter::~device_waiter() {
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

void device_waiter::cancel() {
    if (cancel_fd_ >= 0) eventfd_write(cancel_fd_, 1);
}

// The deepest directory on the way to `path` that exists now: the node's own
// directory, or the one in which a missing directory will appear.
std::string nearest_directory(std::string path) {
    for (int depth = 0; depth < 64; ++depth) {
        path = parent_of(path);
        if (is_directory(path) || path == "/" || path == ".") return path;
    }
    return path;
}

// The device directory and, for each path, the nearest directory of the path
// and of every link on the way (a stable path is a symbolic link whose target
// lives elsewhere).
std::vector<std::string> device_waiter::directories_to_watch(const std::vector<std::string> &paths) const {
    std::vector<std::string> dirs{device_dir_};
    for (const auto &p : paths) {
        std::string link = p;
        for (int hops = 0; hops < 8; ++hops) {
            dirs.push_back(nearest_directory(link));
            char target[PATH_MAX];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) break;
            target[n] = '\0';
            link = target[0] == '/' ? std::string(target) : parent_of(link) + "/" + target;
        }
    }
    return dirs;
}

wait_outcome device_waiter::wait(const std::vector<std::string> &paths, double seconds) {
    if (!error_.empty()) return wait_outcome::failed;
    using clock = std::chrono::steady_clock;
    const bool forever = std::isinf(seconds);
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(forever ? 0.0 : seconds));
    for (;;) {
        // Watches go in before the check, so that no change after it is missed; adding
        // a watch that exists already changes nothing.
        const std::vector<std::string> watched = directories_to_watch(paths);
        for (const auto &dir : watched) inotify_add_watch(inotify_fd_, dir.c_str(), watch_mask);
        std::vector<int> errors;
        for (const auto &p : paths) errors.push_back(open_error(p));
        if (observer_) observer_(errors);
        if (std::all_of(errors.begin(), errors.end(), [](int e) { return e == 0; })) return wait_outcome::ready;
        // A directory that appeared while the watches went in was not watched: look again.
        if (directories_to_watch(paths) != watched) continue;

        int timeout_ms = -1;
        if (!forever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
            if (left <= 0) return wait_outcome::timed_out;
            timeout_ms = static_cast<int>(std::min<long long>(left + 1, INT_MAX));
        }
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
        const int rc = ::poll(fds, 2, timeout_ms);
        if (rc < 0 && errno != EINTR) {
            error_ = std::strerror(errno);
            return wait_outcome::failed;
        }
        if (fds[1].revents & POLLIN) return wait_outcome::cancelled;
        if (fds[0].revents & POLLIN) {
            alignas(inotify_event) char events[4096];
            while (::read(inotify_fd_, events, sizeof events) > 0) {
            }
        }
    }
}


wait_outcome wait_for_devices(device_waiter &wait, const std::vector<std::string> &devices, double seconds) {
    std::string absent;  // "PATH (reason), PATH (reason)"
    std::vector<std::string> seen;
    for (const auto &d : devices) {
        if (std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
        seen.push_back(d);
        if (const int err = open_error(d); err != 0)
            absent += (absent.empty() ? "" : ", ") + d + " (" + std::strerror(err) + ")";
    }
    if (absent.empty()) return wait_outcome::ready;
    std::fprintf(stderr, "camhost: waiting for the camera: %s\n", absent.c_str());
    std::fflush(stderr);
    const wait_outcome outcome = wait.wait(devices, seconds);
    if (outcome == wait_outcome::timed_out)
        std::fprintf(stderr, "camhost: the camera did not come within %g s (--wait-device)\n", seconds);
    if (outcome == wait_outcome::failed)
        std::fprintf(stderr, "camhost: cannot watch for the camera: %s\n", wait.error().c_str());
    return outcome;
}

}  // namespace camhost
