// Waiting for camera device nodes that are not there yet (unplugged, or the
// driver not loaded): inotify on the device directory and on the directories
// of each path, so that stable paths such as /dev/v4l/by-id/... work too.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace camhost {

// refused: a node that exists answered EPERM for the whole refusal time: the
// device filter of a service whose rules were made before the driver was
// loaded (they name no device number for it), which only a restart renews.
enum class wait_outcome { ready, timed_out, cancelled, failed, refused };

// The open of a node for reading and writing: 0, or the errno of the failure.
using open_check = std::function<int(const std::string &path)>;

// How long a node may refuse camhost (EPERM) before the wait ends: long enough
// for the device rules to catch up with a node that has just appeared.
constexpr double DEVICE_REFUSAL_SECONDS = 10.0;

class device_waiter {
  public:
    // `device_dir` is where nodes appear (a test passes a directory of its own,
    // and may stand in for the open and for the refusal time).
    explicit device_waiter(std::string device_dir = "/dev", open_check check = {},
                           double refusal_seconds = DEVICE_REFUSAL_SECONDS);
    ~device_waiter();
    device_waiter(const device_waiter &) = delete;
    device_waiter &operator=(const device_waiter &) = delete;

    // Waits until every path opens for reading and writing, for at most
    // `seconds` (infinity: no limit), until cancel() is called, or until a
    // path has answered EPERM for the refusal time.
    wait_outcome wait(const std::vector<std::string> &paths, double seconds);

    // Called during a wait the first time a path answers EACCES.
    void on_no_access(std::function<void(const std::string &path)> notice) { no_access_ = std::move(notice); }

    // The open as this waiter sees it: 0, or the errno.
    int open_status(const std::string &path) const { return check_(path); }

    // Called on the waiting thread after each look at the nodes, with each
    // path's open errno (0: it opens); null stops it.
    void observe(std::function<void(const std::vector<int> &errors)> observer) { observer_ = std::move(observer); }

    // Ends a wait under way, or the next one, with `cancelled`. Safe from any thread.
    void cancel();

    // The system's message when the outcome is `failed`.
    const std::string &error() const { return error_; }
    // The path when the outcome is `refused`.
    const std::string &refused_path() const { return refused_path_; }
    double refusal_seconds() const { return refusal_seconds_; }

  private:
    std::vector<std::string> directories_to_watch(const std::vector<std::string> &paths) const;

    std::string device_dir_;
    open_check check_;
    double refusal_seconds_;
    std::function<void(const std::string &)> no_access_;
    std::string refused_path_;
    int inotify_fd_ = -1;
    int cancel_fd_ = -1;  // eventfd
    std::string error_;
    std::function<void(const std::vector<int> &)> observer_;
};

// camhost's wait at start-up: when a device node does not open, says so once
// on standard error and waits up to `seconds`; says so again only when the
// time runs out, once when camhost lacks access to a node (EACCES: its mode
// or group), and when a node refuses camhost (EPERM) for the refusal time.
wait_outcome wait_for_devices(device_waiter &wait, const std::vector<std::string> &devices, double seconds);

}  // namespace camhost
