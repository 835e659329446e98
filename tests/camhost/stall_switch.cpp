// Loaded by camhost in place of the simulated camera (--simcam): it brings the
// simulated camera in as its dependency, and stalls or resumes it on request
// from a test, which writes '1' (stall) or '0' (resume) into the FIFO named by
// CAMHOST_TEST_STALL_FIFO. With CAMHOST_TEST_STALL_REPORT it appends a line
// per request once the camera has taken it, "stalled N" or "resumed N" with
// the frames dequeued so far; CAMHOST_TEST_STALL_AT_START=1 stalls the camera
// before its first frame.
#include "simcam.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void report(bool stalled) {
    const char *path = std::getenv("CAMHOST_TEST_STALL_REPORT");
    if (!path) return;
    if (FILE *out = std::fopen(path, "a")) {
        std::fprintf(out, "%s %u\n", stalled ? "stalled" : "resumed", simcam::frames_dequeued("/dev/video0"));
        std::fclose(out);
    }
}

void follow(std::string path) {
    for (;;) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // waits for a writer
        if (fd < 0) return;
        char c = 0;
        while (read(fd, &c, 1) == 1) {
            if (c != '1' && c != '0') continue;
            simcam::stall(c == '1');
            report(c == '1');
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
