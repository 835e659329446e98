// Waiting for a device node, with a temporary directory standing in for /dev.
// A missed change would leave the wait hanging: each wait that should see one
// has a bound far above the time the changes take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <thread>

#include "service/device_wait.h"
#include "service/devices.h"
#include "stderr_capture.h"
#include "support.h"
#include "test_cases.h"

using camhost::device_waiter;
using camhost::wait_for_devices;
using camhost::wait_outcome;
using camhost_test::make_node;
using camhost_test::temp_dir;
using namespace std::chrono_literals;

namespace {

constexpr double forever = INFINITY;

// Stands in for the kernel's answer to camhost's open of a node that exists:
// EPERM from a device filter, EACCES from the node's mode, or success.
class kernel_answer {
  public:
    explicit kernel_answer(int err) : err_(err) {}
    void set(int err) { err_ = err; }
    int given(int err) const { return given_[err == EPERM ? 0 : 1].load(); }
    int looks() const { return looks_.load(); }  // opens answered so far
    camhost::open_check check() {
        return [this](const std::string &path) {
            // Counted once the answer is decided: a test that changes the node after the
            // first look does not change that look's answer.
            int err = camhost::open_error(path);
            if (err == 0) {
                err = err_.load();
                if (err == EPERM || err == EACCES) ++given_[err == EPERM ? 0 : 1];
            }
            ++looks_;
            return err;
        };
    }

  private:
    std::atomic<int> err_;
    std::atomic<int> given_[2]{};  // EPERM, EACCES answers given so far
    std::atomic<int> looks_{0};
};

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

// The node appears but the device filter refuses it, as when the driver came
// after the service's rules were made; udev's change of the node's group
// brings no new rules and does not start the time again.
TEST_F(DeviceWaitTest, ANodeThatRefusesCamhostIsReportedOnceAfterTheRefusalTime) {
    const std::string node = dev_ + "/video0";
    kernel_answer kernel(EPERM);
    device_waiter w(dev_, kernel.check(), 0.5);
    testsupport::StderrCapture err;
    std::thread udev([&] {
        // After the first look, which finds no node.
        ASSERT_TRUE(testsupport::eventually([&] { return kernel.looks() > 0; }));
        make_node(node, 0600);
        ASSERT_TRUE(testsupport::eventually([&] { return kernel.given(EPERM) > 0; }));
        ::chmod(node.c_str(), 0660);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_devices(w, {node}, forever), wait_outcome::refused);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    udev.join();
    EXPECT_EQ(w.refused_path(), node);
    EXPECT_EQ(err.text(), "camhost: waiting for the camera: " + node +
                              " (No such file or directory)\n"
                              "camhost: " +
                              node +
                              " refuses camhost (Operation not permitted) for 0.5 s: the service's device rules may "
                              "predate the driver, which was loaded after the service started; exiting so that the "
                              "service starts camhost again with fresh rules\n");
}

const std::string NO_ACCESS =
    " (Permission denied): the node's mode or group keeps it out (is camhost in the "
    "node's group?), or udev has not handed it over yet; waiting\n";

// Whether the node is there when the wait begins or appears during it, camhost
// says once that it lacks access, and goes on when the node lets it in.
TEST_F(DeviceWaitTest, ANodeCamhostLacksAccessToIsToldOnceAndWaitedFor) {
    for (const bool there_at_start : {true, false}) {
        SCOPED_TRACE(there_at_start ? "there at start" : "appears later");
        const std::string node = dev_ + (there_at_start ? "/video0" : "/video1");
        kernel_answer kernel(EACCES);
        device_waiter w(dev_, kernel.check());
        if (there_at_start) make_node(node, 0600);
        testsupport::StderrCapture err;
        std::thread udev([&] {
            if (!there_at_start) {
                ASSERT_TRUE(testsupport::eventually([&] { return kernel.looks() > 0; }));  // found no node
                make_node(node, 0600);
            }
            ASSERT_TRUE(testsupport::eventually([&] { return kernel.given(EACCES) > 0; }));
            for (const mode_t mode : {0640, 0600, 0640}) {
                const int before = kernel.given(EACCES);
                ::chmod(node.c_str(), mode);  // each wakes the wait, which says nothing more
                ASSERT_TRUE(testsupport::eventually([&] { return kernel.given(EACCES) > before; }));
            }
            kernel.set(0);
            ::chmod(node.c_str(), 0660);
        });
        EXPECT_EQ(wait_for_devices(w, {node}, 60), wait_outcome::ready);
        udev.join();
        EXPECT_EQ(
            err.text(),
            (there_at_start ? "" : "camhost: waiting for the camera: " + node + " (No such file or directory)\n") +
                "camhost: camhost lacks access to " + node + NO_ACCESS);
    }
}

TEST_F(DeviceWaitTest, CancelEndsAWaitWithoutLimit) {
    device_waiter w(dev_);
    EXPECT_EQ(wait_while(
                  w, {dev_ + "/video0"}, [&] { w.cancel(); }, forever),
              wait_outcome::cancelled);
}

}  // namespace
