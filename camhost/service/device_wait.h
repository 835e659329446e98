// Waiting for camera device nodes that are not there yet (unplugged, or the
// driver not loaded): inotify on the device directory and on the directories
// of each path, so that stable paths such as /dev/v4l/by-id/... work too.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace camhost {

enum class wait_outcome { ready, timed_out, cancelled, failed };

class device_waiter {
  public:
    // `device_dir` is where nodes appear (a test passes a directory of its own).
    explicit device_waiter(std::string device_dir = "/dev");
    ~device_waiter();
    device_waiter(const device_waiter &) = delete;
    device_waiter &operator=(const device_waiter &) = delete;

    // Waits until every path opens for reading and writing, for at most
    // `seconds` (infinity: no limit), or until cancel() is called.
    wait_outcome wait(const std::vector<std::string> &paths, double seconds);

    // Called on the waiting thread after each look at the nodes, with each
    // path's open errno (0: it opens); null stops it.
    void observe(std::function<void(const std::vector<int> &errors)> observer) { observer_ = std::move(observer); }

    // Ends a wait under way, or the next one, with `cancelled`. Safe from any thread.
    void cancel();

    // The system's message when the outcome is `failed`.
    const std::string &error() const { return error_; }

  private:
    std::vector<std::string> directories_to_watch(const std::vector<std::string> &paths) const;

    std::string device_dir_;
    int inotify_fd_ = -1;
    int cancel_fd_ = -1;  // eventfd
    std::string error_;
    std::function<void(const std::vector<int> &)> observer_;
};

// camhost's wait at start-up: when a device node does not open, says so once
// on standard error and waits up to `seconds`; says so again only when the
// time runs out.
wait_outcome wait_for_devices(device_waiter &wait, const std::vector<std::string> &devices, double seconds);

}  // namespace camhost
