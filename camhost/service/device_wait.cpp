#include "service/device_wait.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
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

device_waiter::device_waiter(std::string device_dir, open_check check, double refusal_seconds)
    : device_dir_(std::move(device_dir)),
      check_(check ? std::move(check) : open_check(open_error)),
      refusal_seconds_(refusal_seconds) {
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
    const auto refusal = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(refusal_seconds_));
    // Since when each path has answered EPERM without a break; a change of
    // the node (its mode, or a new node) brings no new rules, so it does not
    // start the time again.
    std::map<std::string, clock::time_point> refused_since;
    bool no_access_told = false;
    for (;;) {
        // Watches go in before the check, so that no change after it is missed; adding
        // a watch that exists already changes nothing.
        const std::vector<std::string> watched = directories_to_watch(paths);
        for (const auto &dir : watched) inotify_add_watch(inotify_fd_, dir.c_str(), watch_mask);
        const auto now = clock::now();
        std::vector<int> errors;
        for (const auto &p : paths) errors.push_back(check_(p));
        if (observer_) observer_(errors);
        std::optional<clock::time_point> refusal_ends;
        for (size_t i = 0; i < paths.size(); ++i) {
            const std::string &p = paths[i];
            if (errors[i] == EACCES && !no_access_told && no_access_) {
                no_access_told = true;
                no_access_(p);
            }
            if (errors[i] != EPERM) {
                refused_since.erase(p);
                continue;
            }
            const auto since = refused_since.emplace(p, now).first->second;
            if (now - since >= refusal) {
                refused_path_ = p;
                return wait_outcome::refused;
            }
            refusal_ends = std::min(refusal_ends.value_or(since + refusal), since + refusal);
        }
        if (std::all_of(errors.begin(), errors.end(), [](int e) { return e == 0; })) return wait_outcome::ready;
        // A directory that appeared while the watches went in was not watched: look again.
        if (directories_to_watch(paths) != watched) continue;

        std::optional<clock::time_point> wake = refusal_ends;
        if (!forever) {
            if (until <= now) return wait_outcome::timed_out;
            wake = std::min(wake.value_or(until), until);
        }
        int timeout_ms = -1;
        if (wake) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - clock::now()).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, INT_MAX));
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

namespace {

void say(const std::string &text) {
    std::fprintf(stderr, "camhost: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string no_access_text(const std::string &path) {
    return "camhost lacks access to " + path +
           " (Permission denied): the node's mode or group keeps it out (is camhost in the node's group?), or "
           "udev has not handed it over yet; waiting";
}

}  // namespace

wait_outcome wait_for_devices(device_waiter &wait, const std::vector<std::string> &devices, double seconds) {
    std::string absent;  // "PATH (reason), PATH (reason)"
    std::string no_access;
    std::vector<std::string> seen;
    for (const auto &d : devices) {
        if (std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
        seen.push_back(d);
        const int err = wait.open_status(d);
        if (err == EACCES && no_access.empty()) no_access = d;
        if (err != 0 && err != EACCES) absent += (absent.empty() ? "" : ", ") + d + " (" + std::strerror(err) + ")";
    }
    if (absent.empty() && no_access.empty()) return wait_outcome::ready;
    if (!absent.empty()) say("waiting for the camera: " + absent);
    bool no_access_told = !no_access.empty();
    if (no_access_told) say(no_access_text(no_access));
    wait.on_no_access([&](const std::string &path) {
        if (!std::exchange(no_access_told, true)) say(no_access_text(path));
    });
    const wait_outcome outcome = wait.wait(devices, seconds);
    wait.on_no_access({});
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", seconds);
    if (outcome == wait_outcome::timed_out)
        say("the camera did not come within " + std::string(limit) + " s (--wait-device)");
    if (outcome == wait_outcome::failed) say("cannot watch for the camera: " + wait.error());
    if (outcome == wait_outcome::refused) {
        std::snprintf(limit, sizeof limit, "%g", wait.refusal_seconds());
        say(wait.refused_path() + " refuses camhost (Operation not permitted) for " + limit +
            " s: the service's device rules may predate the driver, which was loaded after the service started;"
            " exiting so that the service starts camhost again with fresh rules");
    }
    return outcome;
}

}  // namespace camhost
