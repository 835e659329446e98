// The device probe outside the simulation: libv4l2 is in the process only as
// the plugin's dependency, loaded with local scope as camhost loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "service/v4l2_probe.h"

namespace {

TEST(ProbeThroughThePluginsLibv4l2, ReachesTheDevice) {
    EXPECT_EQ(camhost::probe_device("/nonexistent/video0").error, "libv4l2 is not loaded");
    ASSERT_NE(dlopen(PLUGIN_LIB, RTLD_NOW), nullptr) << dlerror();
    // libv4l2 opens the node and asks it for its capabilities, which a node
    // that is no camera refuses; under qemu-user the emulator answers first, with
    // ENOSYS for a request it does not translate.
    const int refusal = PROBE_EMULATED ? ENOSYS : ENOTTY;
    const camhost::device_probe p = camhost::probe_device("/dev/null");
    EXPECT_EQ(p.error_code, refusal);
    EXPECT_EQ(p.error, std::string("cannot open it: ") + std::strerror(refusal));
    if (!PROBE_EMULATED) {
        EXPECT_EQ(p.error, "cannot open it: Inappropriate ioctl for device");
    }
    EXPECT_EQ(camhost::probe_device("/nonexistent/video0").error_code, ENOENT);
}

}  // namespace
