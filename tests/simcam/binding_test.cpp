// The production plugin, loaded with dlopen into a process linked with the
// simulated camera, sends its requests to the simulation.
#include "simcam.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libv4l2.h>
#include <linux/videodev2.h>

#include <fcntl.h>

namespace {

TEST(Binding, DlopenedPluginTalksToTheSimulation) {
    simcam::reset();
    void *plugin = dlopen(TESSIK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    using Xioctl = int (*)(int, unsigned long, void *);
    auto xioctl = reinterpret_cast<Xioctl>(dlsym(plugin, "xioctl"));
    ASSERT_NE(xioctl, nullptr);
    int fd = v4l2_open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    simcam::clear_requests();
    v4l2_capability cap{};
    EXPECT_EQ(xioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_EQ(simcam::count(VIDIOC_QUERYCAP), 1u);
    EXPECT_STREQ(reinterpret_cast<char *>(cap.card), "Simulated Camera");
    v4l2_close(fd);
    dlclose(plugin);
}

}  // namespace
