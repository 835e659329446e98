// The device probe outside the simulation: libv4l2 is in the process only as
// the plugin's dependency, loaded with local scope as camhost loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "service/v4l2_probe.h"

namespace {

TEST(ProbeThroughThePluginsLibv4l2, ReachesTheDevice) {
    EXPECT_EQ(camhost::probe_device("/nonexistent/video0").error, "libv4l2 is not loaded");
    ASSERT_NE(dlopen(PLUGIN_LIB, RTLD_NOW), nullptr) << dlerror();
    // libv4l2 opens the node and asks it for its capabilities, which a node
    // that is no camera refuses.
    const camhost::device_probe p = camhost::probe_device("/dev/null");
    EXPECT_EQ(p.error_code, ENOTTY);
    EXPECT_EQ(p.error, "cannot open it: Inappropriate ioctl for device");
    EXPECT_EQ(camhost::probe_device("/nonexistent/video0").error_code, ENOENT);
}

}  // namespace
