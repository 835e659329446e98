// Loaded by camhost in place of the simulated camera (--simcam): it brings the
// simulated camera in as its dependency, and stalls or resumes it on request
// from a test, which writes '1' (stall) or '0' (resume) into the FIFO named by
// CAMHOST_TEST_STALL_FIFO.
#include "simcam.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace {

void follow(std::string path) {
    for (;;) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // waits for a writer
        if (fd < 0) return;
        char c = 0;
        while (read(fd, &c, 1) == 1) {
            if (c == '1') simcam::stall(true);
            if (c == '0') simcam::stall(false);
        }
        close(fd);
    }
}

__attribute__((constructor)) void start() {
    if (const char *path = std::getenv("CAMHOST_TEST_STALL_FIFO")) std::thread(follow, std::string(path)).detach();
}

}  // namespace
