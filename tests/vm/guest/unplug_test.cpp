// camhost on vivid when the camera is pulled out and comes back: vivid's
// "Disconnect" control ends the stream, camhost exits with status 1 naming the
// lost camera, a supervisor (standing in for systemd's restart) starts it
// again with --wait-device inf while the driver is unloaded, and once the
// driver is back the stream is too, and so are the settings a client made
// (the reloaded driver starts from its defaults). The guest is emulated:
// every bound is three times the one on a board, and the measured times are printed.
#include "jpeg_check.h"
#include "guest_support.h"
#include "stream_client.h"
#include "supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 8080;
const std::string kStable = "/dev/v4l/by-id/usb-vivid-Webcam-video-index0";

// Presses vivid's "Disconnect" button: from then on the driver answers every
// request on its nodes with ENODEV, as for an unplugged camera.
bool press_disconnect(const std::string &node, std::string &why) {
    const int fd = open(node.c_str(), O_RDWR);
    if (fd < 0) {
        why = "cannot open " + node + ": " + std::strerror(errno);
        return false;
    }
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    bool pressed = false;
    while (ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0) {
        if (std::strcmp(reinterpret_cast<const char *>(q.name), "Disconnect") == 0) {
            v4l2_control c{q.id, 1};
            pressed = ioctl(fd, VIDIOC_S_CTRL, &c) == 0;
            if (!pressed) why = std::string("VIDIOC_S_CTRL Disconnect: ") + std::strerror(errno);
            break;
        }
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    if (!pressed && why.empty()) why = "vivid has no Disconnect control";
    close(fd);
    return pressed;
}

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

TEST(CamhostUnplug, ExitsNamingTheCameraWaitsWhileItIsGoneAndStreamsWhenItIsBack) {
    const std::string node = env_or("TESSIK_VIVID_NODE", "/dev/video0");
    const std::string modargs = env_or("TESSIK_VIVID_MODARGS", "");
    // The stable path, as udev would make it (the guest has no udev).
    ASSERT_TRUE(run("mkdir -p /dev/v4l/by-id && ln -sf ../../video0 " + kStable));
    std::remove("/tmp/camhost.err");

    Supervisor camhost({env_or("TESSIK_CAMHOST", "/opt/tessik/camhost"), "--no-simulate", "--plugin",
                        env_or("TESSIK_PLUGIN", "/opt/tessik/input_tessik.so"), "-p", std::to_string(kPort), "-i",
                        "-d " + kStable + " -r 640x360 -f 30 -y"});

    // The reader that will see the stream end.
    const auto reader = await_stream(kPort, kGuestBound);
    ASSERT_TRUE(reader) << "camhost serves no stream on port " << kPort << "\n" << read_file("/tmp/camhost.err");
    for (int n = 0; n < 5; ++n) {
        const auto jpeg = reader->next_image();
        ASSERT_TRUE(jpeg) << "image " << n;
        ASSERT_TRUE(testjpeg::decode(*jpeg).ok) << "image " << n;
    }

    // Pulled out mid-stream.
    std::string why;
    const auto pulled = Clock::now();
    ASSERT_TRUE(press_disconnect(node, why)) << why;
    const auto exited = camhost.wait_exit(0, kGuestBound);
    ASSERT_TRUE(exited) << "camhost still runs after the camera was pulled out\n" << read_file("/tmp/camhost.err");
    const double exit_s = std::chrono::duration<double>(exited->at - pulled).count();
    EXPECT_EQ(exited->status, 1);
    const std::string err = read_file("/tmp/camhost.err");
    // vivid keeps the node of a disconnected device, which then refuses to open.
    EXPECT_NE(err.find("camhost: input 0 lost its camera: " + kStable + " answers: No such device\n"),
              std::string::npos)
        << err;

    // The reader sees the end of its stream.
    std::optional<std::vector<unsigned char>> image;
    int after_end = 0;
    while ((image = reader->next_image()) && after_end < 100) ++after_end;
    EXPECT_FALSE(image) << "the stream goes on after camhost ended";
    const double reader_end_s = seconds_since(pulled);

    // The driver goes, camhost is started again and waits.
    ASSERT_TRUE(run("rmmod vivid")) << "vivid cannot be unloaded";
    camhost.allow_restart();
    const auto waiting_since = Clock::now();
    while (read_file("/tmp/camhost.err").find("waiting for the camera") == std::string::npos &&
           Clock::now() - waiting_since < kGuestBound)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(read_file("/tmp/camhost.err").find("camhost: waiting for the camera: " + kStable), std::string::npos)
        << read_file("/tmp/camhost.err");
    std::this_thread::sleep_for(1s);  // it keeps waiting, quietly
    EXPECT_TRUE(camhost.running()) << read_file("/tmp/camhost.err");
    EXPECT_FALSE(camhost.wait_exit(1, 0ms)) << "camhost ended while waiting\n" << read_file("/tmp/camhost.err");

    // The driver is back: so is the stream, on a new connection.
    const auto loaded = Clock::now();
    ASSERT_TRUE(run("modprobe vivid " + modargs));
    bool back = false;
    while (!back && Clock::now() - loaded < kGuestBound) {
        back = stream_decodes(kPort, 640, 360, why);
        if (!back) std::this_thread::sleep_for(50ms);
    }
    const double back_s = seconds_since(loaded);
    EXPECT_TRUE(back) << "no stream " << back_s << " s after the driver came back: " << why << "\n"
                      << read_file("/tmp/camhost.err");
    EXPECT_EQ(camhost.starts(), 2);
    const std::string all = read_file("/tmp/camhost.err");
    size_t messages = 0;
    for (auto at = all.find("waiting for the camera"); at != std::string::npos;
         at = all.find("waiting for the camera", at + 1))
        ++messages;
    EXPECT_EQ(messages, 1u) << all;
    // camhost's own lines, for the log.
    std::istringstream lines(all);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("camhost:", 0) == 0) std::printf("  %s\n", l.c_str());
    std::printf(
        "TESSIK-MEASURE camhost-unplug: exit %.2f s after Disconnect, reader saw the end after %.2f s, stream back "
        "%.2f s after the driver (bounds %lld s)\n",
        exit_s, reader_end_s, back_s, static_cast<long long>(kGuestBound.count()));
}

// The id of vivid's control with this name, 0 when it has none.
uint32_t control_id(int fd, const std::string &name) {
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0) {
        if (name == reinterpret_cast<const char *>(q.name)) return q.id;
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    return 0;
}

// What the driver holds, read by VIDIOC_G_CTRL beside camhost's own handle.
std::optional<int> driver_value(const std::string &node, uint32_t id) {
    const int fd = open(node.c_str(), O_RDWR);
    if (fd < 0) return std::nullopt;
    v4l2_control c{id, 0};
    const bool ok = ioctl(fd, VIDIOC_G_CTRL, &c) == 0;
    close(fd);
    return ok ? std::optional<int>(c.value) : std::nullopt;
}

// Brightness, a menu and a boolean set through camhost's HTTP commands; the
// camera is pulled out and vivid reloaded (its controls back at their
// defaults); the restarted camhost sets them again from its state directory.
TEST(CamhostUnplug, KeptSettingsComeBackAfterTheDriverIsReloaded) {
    const std::string node = env_or("TESSIK_VIVID_NODE", "/dev/video0");
    const std::string modargs = env_or("TESSIK_VIVID_MODARGS", "");
    const std::string state = "/tmp/camhost-state";
    const std::string kept = state + "/dev_v4l_by-id_usb-vivid-Webcam-video-index0.json";
    ASSERT_TRUE(run("mkdir -p /dev/v4l/by-id && ln -sf ../../video0 " + kStable));
    ASSERT_TRUE(run("rm -rf " + state + " && mkdir -p " + state));
    std::remove("/tmp/camhost.err");

    struct wanted {
        const char *name;
        int value;
        uint32_t id = 0;
    } controls[] = {{"Brightness", 200}, {"Menu", 1}, {"Boolean", 0}};
    {
        const int fd = open(node.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << node;
        for (auto &c : controls) c.id = control_id(fd, c.name);
        close(fd);
    }
    for (const auto &c : controls) {
        ASSERT_NE(c.id, 0u) << "vivid has no control " << c.name;
        ASSERT_NE(driver_value(node, c.id), c.value) << c.name << " is already at the value to set";
    }

    Supervisor camhost({env_or("TESSIK_CAMHOST", "/opt/tessik/camhost"), "--no-simulate", "--plugin",
                        env_or("TESSIK_PLUGIN", "/opt/tessik/input_tessik.so"), "-p", std::to_string(kPort),
                        "--state-dir", state, "-i", "-d " + kStable + " -r 640x360 -f 30 -y"});
    const auto reader = await_stream(kPort, kGuestBound);
    ASSERT_TRUE(reader) << "camhost serves no stream on port " << kPort << "\n" << read_file("/tmp/camhost.err");
    std::string why;

    for (const auto &c : controls) {
        const std::string answer = http_exchange(
            kPort, "POST", "/inputs/0/command",
            "{\"control\": " + std::to_string(c.id) + ", \"group\": 1, \"value\": " + std::to_string(c.value) + "}");
        ASSERT_NE(answer.find("\"result\":0"), std::string::npos) << c.name << ": " << answer;
        EXPECT_EQ(driver_value(node, c.id), c.value) << c.name;
    }
    // Saved at most a second after the last command; the unplug below is no clean stop.
    const auto saving = Clock::now();
    auto saved = [&] {
        const std::string text = read_file(kept);
        for (const auto &c : controls)
            if (text.find("\"name\": \"" + std::string(c.name) + "\", \"value\": " + std::to_string(c.value) + "}") ==
                std::string::npos)
                return false;
        return true;
    };
    while (!saved() && Clock::now() - saving < kGuestBound) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(saved()) << read_file(kept) << "\n" << read_file("/tmp/camhost.err");
    std::printf("the kept file:\n%s", read_file(kept).c_str());

    ASSERT_TRUE(press_disconnect(node, why)) << why;
    const auto exited = camhost.wait_exit(0, kGuestBound);
    ASSERT_TRUE(exited) << read_file("/tmp/camhost.err");
    EXPECT_EQ(exited->status, 1);
    ASSERT_TRUE(run("rmmod vivid")) << "vivid cannot be unloaded";
    camhost.allow_restart();
    const auto loaded = Clock::now();
    ASSERT_TRUE(run("modprobe vivid " + modargs));

    const std::string applied = "camhost: input 0: applied the kept settings: 3 of 3 controls";
    while (read_file("/tmp/camhost.err").find(applied) == std::string::npos && Clock::now() - loaded < kGuestBound)
        std::this_thread::sleep_for(50ms);
    const double applied_s = seconds_since(loaded);
    ASSERT_NE(read_file("/tmp/camhost.err").find(applied), std::string::npos) << read_file("/tmp/camhost.err");
    EXPECT_EQ(camhost.starts(), 2);
    std::string read_back;
    for (const auto &c : controls) {
        const auto v = driver_value(node, c.id);
        EXPECT_EQ(v, c.value) << c.name;
        read_back += std::string(" ") + c.name + "=" + (v ? std::to_string(*v) : "?");
    }
    EXPECT_TRUE(stream_decodes(kPort, 640, 360, why)) << why;
    std::istringstream lines(read_file("/tmp/camhost.err"));
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("camhost:", 0) == 0) std::printf("  %s\n", l.c_str());
    std::printf(
        "TESSIK-MEASURE camhost-settings: read back by VIDIOC_G_CTRL after the reload:%s; applied %.2f s after "
        "the driver came back (bound %lld s)\n",
        read_back.c_str(), applied_s, static_cast<long long>(kGuestBound.count()));
}

}  // namespace
