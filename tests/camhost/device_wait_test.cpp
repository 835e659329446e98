// Waiting for a device node, with a temporary directory standing in for /dev.
// A missed change would leave the wait hanging: each wait that should see one
// has a bound far above the time the changes take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "service/device_wait.h"
#include "support.h"

using camhost::device_waiter;
using camhost::wait_outcome;
using camhost_test::make_node;
using camhost_test::temp_dir;
using namespace std::chrono_literals;

namespace {

constexpr double forever = INFINITY;

class DeviceWaitTest : public testing::Test {
  protected:
    // Runs `changes` on a thread of its own while the wait is under way.
    template <typename F>
    wait_outcome wait_while(device_waiter &w, const std::vector<std::string> &paths, F changes, double seconds = 60) {
        std::thread t([&] {
            std::this_thread::sleep_for(50ms);  // the wait has begun by then (were it not, it still must succeed)
            changes();
        });
        const wait_outcome o = w.wait(paths, seconds);
        t.join();
        return o;
    }
    temp_dir tmp_;  // stands in for /dev
    std::string dev_ = tmp_.path();
};

TEST_F(DeviceWaitTest, ANodeThatOpensEndsTheWaitAtOnce) {
    make_node(dev_ + "/video0");
    device_waiter w(dev_);
    EXPECT_EQ(w.wait({dev_ + "/video0"}, forever), wait_outcome::ready);
}

TEST_F(DeviceWaitTest, AnAbsentNodeTimesOutAfterTheGivenTime) {
    device_waiter w(dev_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w.wait({dev_ + "/video0"}, 0.3), wait_outcome::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(DeviceWaitTest, ANodeCreatedDuringTheWaitEndsIt) {
    device_waiter w(dev_);
    EXPECT_EQ(wait_while(w, {dev_ + "/video0"}, [&] { make_node(dev_ + "/video0"); }), wait_outcome::ready);
}

TEST_F(DeviceWaitTest, AStablePathWhoseDirectoriesAndLinkAppearLater) {
    // As udev does it: the node first, then the directories, then the link
    // under a temporary name renamed into place.
    const std::string stable = dev_ + "/v4l/by-id/usb-Cam-video-index0";
    device_waiter w(dev_);
    EXPECT_EQ(wait_while(w, {stable},
                         [&] {
                             make_node(dev_ + "/video2");
                             ::mkdir((dev_ + "/v4l").c_str(), 0755);
                             std::this_thread::sleep_for(20ms);
                             ::mkdir((dev_ + "/v4l/by-id").c_str(), 0755);
                             std::this_thread::sleep_for(20ms);
                             ::symlink("../../video2", (stable + ".tmp").c_str());
                             ::rename((stable + ".tmp").c_str(), stable.c_str());
                         }),
              wait_outcome::ready);
}

TEST_F(DeviceWaitTest, ALinkWhoseTargetAppearsLater) {
    const std::string stable = dev_ + "/by-path";
    ::symlink("video5", stable.c_str());
    device_waiter w(dev_);
    EXPECT_EQ(wait_while(w, {stable}, [&] { make_node(dev_ + "/video5"); }), wait_outcome::ready);
}

TEST_F(DeviceWaitTest, ANodeThatCannotBeOpenedYetIsWaitedForUntilItsModeChanges) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens any file";
    make_node(dev_ + "/video0", 0);
    device_waiter w(dev_);
    EXPECT_EQ(w.wait({dev_ + "/video0"}, 0.2), wait_outcome::timed_out);
    EXPECT_EQ(wait_while(w, {dev_ + "/video0"}, [&] { ::chmod((dev_ + "/video0").c_str(), 0660); }),
              wait_outcome::ready);
}

TEST_F(DeviceWaitTest, EveryNodeMustOpen) {
    make_node(dev_ + "/video0");
    device_waiter w(dev_);
    EXPECT_EQ(w.wait({dev_ + "/video0", dev_ + "/video1"}, 0.2), wait_outcome::timed_out);
    EXPECT_EQ(wait_while(w, {dev_ + "/video0", dev_ + "/video1"}, [&] { make_node(dev_ + "/video1"); }),
              wait_outcome::ready);
}

TEST_F(DeviceWaitTest, CancelEndsAWaitWithoutLimit) {
    device_waiter w(dev_);
    EXPECT_EQ(wait_while(
                  w, {dev_ + "/video0"}, [&] { w.cancel(); }, forever),
              wait_outcome::cancelled);
}

}  // namespace
