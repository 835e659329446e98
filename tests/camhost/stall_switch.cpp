// Loaded by camhost in place of the simulated camera (--simcam): it brings the
// simulated camera in as its dependency, and stalls or resumes it on request
// from a test, which writes '1' (stall) or '0' (resume) into the FIFO named by
// CAMHOST_TEST_STALL_FIFO. Each change is acknowledged on camhost's standard
// error once it is in force: "stall switch: stall N in force" once a dequeue
// waits under the Nth stall (the capture thread holds the device and gets no
// frame), "stall switch: resumed N" after the Nth resume.
// CAMHOST_TEST_STALL_AT_START=1 stalls the camera before its first frame.
#include "simcam.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// A generous bound: a capture thread that takes this long to reach its next dequeue is a fault.
constexpr std::chrono::seconds DEQUEUE_BOUND{120};

void say(const std::string &line) {
    const std::string text = "stall switch: " + line + "\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
}

void follow(std::string path) {
    int stalls = 0, resumes = 0;
    for (;;) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // waits for a writer
        if (fd < 0) return;
        char c = 0;
        while (read(fd, &c, 1) == 1) {
            if (c == '1') {
                simcam::stall(true);
                const std::string n = std::to_string(++stalls);
                say(simcam::wait_blocked_dqbufs(1, DEQUEUE_BOUND) ? "stall " + n + " in force"
                                                                  : "stall " + n + " set, but no dequeue waits");
            }
            if (c == '0') {
                simcam::stall(false);
                say("resumed " + std::to_string(++resumes));
            }
        }
        close(fd);
    }
}

__attribute__((constructor)) void start() {
    if (const char *at_start = std::getenv("CAMHOST_TEST_STALL_AT_START"); at_start && std::string(at_start) == "1")
        simcam::stall(true);
    if (const char *path = std::getenv("CAMHOST_TEST_STALL_FIFO")) std::thread(follow, std::string(path)).detach();
}

}  // namespace
