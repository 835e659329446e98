// camhost on the USB camera of tests/vm/usbcam: an unplug under a supervisor
// (standing in for systemd's restart) with the kept settings written back to
// the camera after the replug, which lands on the same vhci port; the stall
// exit; the controls list before and after auto white balance is switched
// off. And the cases that need the plugin to read control flags again after a
// command and to map the extension-unit controls on current kernels (the
// UsbCamFollows and UsbCamXu suites). The guest is emulated: every bound is
// generous and measured times are printed.
#include "jpeg_check.h"
#include "stream_client.h"
#include "supervisor.h"
#include "usbcam_support.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 8080;
const std::string kStable = "/dev/v4l/by-id/usb-Tessik_Tessik_USB_Camera_TSK0001-video-index0";

// The stable path to the capture node, as udev would make it (the guest has no udev).
bool link_stable(const usbcam::NodeInfo &node) {
    return std::system(("mkdir -p /dev/v4l/by-id && ln -sfn ../../" + node.path.substr(5) + " " + kStable).c_str()) ==
           0;
}

std::string camhost_lines() {
    std::istringstream lines(usbcam::read_text("/tmp/camhost.err"));
    std::string out;
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("camhost:", 0) == 0 && l.find(" access ") == std::string::npos) out += "  " + l + "\n";
    return out;
}

std::string command(uint32_t id, int32_t value) {
    return http_exchange(
        kPort, "POST", "/inputs/0/command",
        "{\"control\": " + std::to_string(id) + ", \"group\": 1, \"value\": " + std::to_string(value) + "}");
}

Supervisor start_camhost(const std::string &device, std::vector<std::string> extra = {}) {
    std::remove("/tmp/camhost.err");
    std::vector<std::string> args{env_or("TESSIK_CAMHOST", "/opt/tessik/camhost"),
                                  "--no-simulate",
                                  "--plugin",
                                  env_or("TESSIK_PLUGIN", "/opt/tessik/input_tessik.so"),
                                  "-p",
                                  std::to_string(kPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-i");
    args.push_back("-d " + device + " -r 320x240 -f 30");
    return Supervisor(args);
}

TEST(UsbCamCamhost, UnplugEndsCamhostAndTheReplugGetsTheKeptSettingsOnTheSamePort) {
    const auto node = usbcam::attach();
    ASSERT_FALSE(node.path.empty()) << usbcam::read_text("/tmp/usbip.out");
    ASSERT_TRUE(link_stable(node));
    const std::string state = "/tmp/usbcam-state";
    ASSERT_EQ(std::system(("rm -rf " + state + " && mkdir -p " + state).c_str()), 0);
    Supervisor camhost = start_camhost(kStable, {"--state-dir", state});
    {
        const auto reader = await_stream(kPort, kGuestBound);
        ASSERT_TRUE(reader) << "camhost serves no stream\n" << usbcam::read_text("/tmp/camhost.err");
        for (int n = 0; n < 3; ++n) {
            const auto jpeg = reader->next_image();
            ASSERT_TRUE(jpeg) << n;
            EXPECT_TRUE(testjpeg::decode(*jpeg).ok) << n;
        }
    }
    const struct {
        uint32_t id;
        int32_t value;
        const char *line;
    } kept[] = {{V4L2_CID_BRIGHTNESS, -20, "set brightness -20 ok"},
                {V4L2_CID_CONTRAST, 50, "set contrast 50 ok"},
                {V4L2_CID_POWER_LINE_FREQUENCY, 0, "set power_line_frequency 0 ok"}};
    for (const auto &k : kept) ASSERT_NE(command(k.id, k.value).find("\"result\":0"), std::string::npos) << k.line;
    // Saved within a second or so of the last command; the unplug is no clean stop.
    auto saved = [&] {
        DIR *d = opendir(state.c_str());
        std::string text;
        while (dirent *e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).find(".json") != std::string::npos)
                text += usbcam::read_text(state + "/" + e->d_name);
        if (d) closedir(d);
        return text.find("\"value\": -20}") != std::string::npos && text.find("\"value\": 50}") != std::string::npos;
    };
    const auto saving = Clock::now();
    while (!saved() && Clock::now() - saving < kGuestBound) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(saved()) << usbcam::read_text("/tmp/camhost.err");

    // Pulled out: the connection drops, vhci-hcd reports the device gone.
    const size_t log_from = usbcam::set_log_size();
    const auto pulled = Clock::now();
    ASSERT_EQ(usbcam::command("unplug"), "ok");
    const auto exited = camhost.wait_exit(0, kGuestBound);
    ASSERT_TRUE(exited) << "camhost still runs after the unplug\n" << usbcam::read_text("/tmp/camhost.err");
    const double exit_s = std::chrono::duration<double>(exited->at - pulled).count();
    EXPECT_EQ(exited->status, 1);
    EXPECT_NE(usbcam::read_text("/tmp/camhost.err").find("camhost: input 0 lost its camera: " + kStable),
              std::string::npos)
        << usbcam::read_text("/tmp/camhost.err");
    camhost.allow_restart();

    // Plugged in again: the same busid, so the same vhci port and bus info.
    const auto replugged = Clock::now();
    const auto again = usbcam::attach();
    ASSERT_FALSE(again.path.empty()) << usbcam::read_text("/tmp/usbip.out");
    EXPECT_EQ(again.bus_info, node.bus_info);
    ASSERT_TRUE(link_stable(again));
    const std::string applied = "camhost: input 0: applied the kept settings: 3 of 3 controls";
    while (usbcam::read_text("/tmp/camhost.err").find(applied) == std::string::npos &&
           Clock::now() - replugged < kGuestBound)
        std::this_thread::sleep_for(50ms);
    const double applied_s = seconds_since(replugged);
    EXPECT_NE(usbcam::read_text("/tmp/camhost.err").find(applied), std::string::npos)
        << usbcam::read_text("/tmp/camhost.err");
    const std::string log = usbcam::set_log_since(log_from);
    for (const auto &k : kept) EXPECT_NE(log.find(k.line), std::string::npos) << k.line << " not in\n" << log;
    std::string why;
    EXPECT_TRUE(stream_decodes(kPort, 320, 240, why)) << why;
    EXPECT_EQ(camhost.starts(), 2);
    std::printf("%s", camhost_lines().c_str());
    std::printf(
        "TESSIK-MEASURE usbcam-unplug: exit %.2f s after the unplug, kept settings written back %.2f s after the "
        "replug, bus info %s before and %s after\n",
        exit_s, applied_s, node.bus_info.c_str(), again.bus_info.c_str());
}

TEST(UsbCamCamhost, StallEndsCamhostAndTheRestartStreamsOnceTheCameraGoesOn) {
    const auto node = usbcam::attach();
    ASSERT_FALSE(node.path.empty());
    constexpr int limit = 3;
    Supervisor camhost = start_camhost(node.path, {"--stall-timeout", std::to_string(limit)});
    {
        const auto reader = await_stream(kPort, kGuestBound);
        ASSERT_TRUE(reader) << usbcam::read_text("/tmp/camhost.err");
        ASSERT_TRUE(reader->next_image());
    }
    const auto stalled = Clock::now();
    ASSERT_EQ(usbcam::command("stall"), "ok");
    const auto exited = camhost.wait_exit(0, kGuestBound);
    usbcam::command("resume");
    ASSERT_TRUE(exited) << "camhost still runs with the camera stalled\n" << usbcam::read_text("/tmp/camhost.err");
    const double exit_s = std::chrono::duration<double>(exited->at - stalled).count();
    EXPECT_EQ(exited->status, 1);
    EXPECT_NE(
        usbcam::read_text("/tmp/camhost.err")
            .find("camhost: input 0 stalled: no frame from " + node.path + " for " + std::to_string(limit) + " s\n"),
        std::string::npos)
        << usbcam::read_text("/tmp/camhost.err");
    camhost.allow_restart();
    const auto resumed = Clock::now();
    std::string why;
    bool back = false;
    while (!back && Clock::now() - resumed < kGuestBound) {
        back = stream_decodes(kPort, 320, 240, why);
        if (!back) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(back) << why << "\n" << usbcam::read_text("/tmp/camhost.err");
    std::printf("%s", camhost_lines().c_str());
    std::printf("TESSIK-MEASURE usbcam-stall: exit %.2f s after the stall (limit %d s), stream back %.2f s after\n",
                exit_s, limit, seconds_since(resumed));
}

struct Listed {
    std::string name;
    long value;
    bool inactive;
};

// The records of /inputs/0/controls (keys in order: ctrl_class first, the
// menu's items before the control's own name).
std::vector<Listed> listed_controls(const std::string &json) {
    std::vector<Listed> out;
    const std::string start = "{\"ctrl_class\":";
    for (size_t at = json.find(start); at != std::string::npos;) {
        const size_t next = json.find(start, at + 1);
        const std::string r = json.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const size_t name = r.find("\"name\":\"", r.find("\"minimum\":"));
        const size_t value = r.rfind("\"value\":");
        if (name != std::string::npos && value != std::string::npos)
            out.push_back({r.substr(name + 8, r.find('"', name + 8) - name - 8), std::atol(r.c_str() + value + 8),
                           r.find("\"inactive\":true") != std::string::npos});
        at = next;
    }
    return out;
}

// name=value, "(inactive)" when flagged.
std::string compact_controls(const std::string &json) {
    std::string out;
    for (const auto &c : listed_controls(json))
        out += (out.empty() ? "" : ", ") + c.name + "=" + std::to_string(c.value) + (c.inactive ? " (inactive)" : "");
    return out;
}

bool listed_inactive(const std::string &json, const std::string &name) {
    for (const auto &c : listed_controls(json))
        if (c.name == name) return c.inactive;
    ADD_FAILURE() << name << " is not listed";
    return false;
}

// camhost's list before and after auto white balance is switched off; the
// flags are asserted in their own case when `flags` is set.
void controls_around_auto_white_balance(bool flags) {
    const auto node = usbcam::attach();
    ASSERT_FALSE(node.path.empty());
    Supervisor camhost = start_camhost(node.path);
    ASSERT_TRUE(await_stream(kPort, kGuestBound)) << usbcam::read_text("/tmp/camhost.err");
    // On, whatever an earlier case left.
    ASSERT_NE(command(V4L2_CID_AUTO_WHITE_BALANCE, 1).find("\"result\":0"), std::string::npos);
    const auto before = http_get(kPort, "/inputs/0/controls");
    ASSERT_TRUE(before);
    ASSERT_NE(command(V4L2_CID_AUTO_WHITE_BALANCE, 0).find("\"result\":0"), std::string::npos);
    const auto after = http_get(kPort, "/inputs/0/controls");
    ASSERT_TRUE(after);
    std::printf("TESSIK-MEASURE usbcam-controls before auto white balance off: %s\n",
                compact_controls(*before).c_str());
    std::printf("TESSIK-MEASURE usbcam-controls after auto white balance off: %s\n",
                compact_controls(*after).c_str());
    EXPECT_NE(compact_controls(*before), compact_controls(*after));
    if (flags) {
        EXPECT_TRUE(listed_inactive(*before, "White Balance Temperature")) << *before;
        EXPECT_FALSE(listed_inactive(*after, "White Balance Temperature")) << *after;
    }
}

TEST(UsbCamCamhost, ControlsListBeforeAndAfterAutoWhiteBalanceIsSwitchedOff) {
    controls_around_auto_white_balance(false);
}

TEST(UsbCamFollowsCamhost, WhiteBalanceTemperatureTurnsActiveInTheListOnceAutoIsOff) {
    controls_around_auto_white_balance(true);
}

// The plugin's own list after each command: the manual control is inactive
// exactly while its auto mode is on.
TEST(UsbCamFollows, ManualControlsAreInactiveExactlyWhileTheirAutoModeIsOn) {
    const auto node = usbcam::attach();
    ASSERT_FALSE(node.path.empty());
    TestHost host;
    ASSERT_EQ(host.init(kSlot, {"-d", node.path, "-r", "320x240", "-f", "30", "-n"}), 0);
    ASSERT_EQ(host.run(kSlot), 0);
    ASSERT_TRUE(host.next_frame(kSlot, kGuestBound));
    const struct {
        uint32_t auto_id, manual_id;
        int32_t auto_on, auto_off;
    } governed[] = {
        {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CID_WHITE_BALANCE_TEMPERATURE, 1, 0},
        {V4L2_CID_EXPOSURE_AUTO, V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_EXPOSURE_APERTURE_PRIORITY, V4L2_EXPOSURE_MANUAL},
    };
    auto inactive = [&](uint32_t id) {
        const control_entry *c = host.find_control(kSlot, id);
        return c && (c->query.flags & V4L2_CTRL_FLAG_INACTIVE) != 0;
    };
    for (const auto &g : governed) {
        const std::string name = reinterpret_cast<const char *>(host.find_control(kSlot, g.manual_id)->query.name);
        ASSERT_EQ(host.cmd(kSlot, g.auto_id, GROUP_V4L2_CONTROL, g.auto_on), 0);  // whatever an earlier case left
        EXPECT_TRUE(inactive(g.manual_id)) << name << " while its auto mode is on";
        ASSERT_EQ(host.cmd(kSlot, g.auto_id, GROUP_V4L2_CONTROL, g.auto_off), 0);
        EXPECT_FALSE(inactive(g.manual_id)) << name << " after its auto mode went off";
        ASSERT_EQ(host.cmd(kSlot, g.auto_id, GROUP_V4L2_CONTROL, g.auto_on), 0);
        EXPECT_TRUE(inactive(g.manual_id)) << name << " after its auto mode came back";
    }
}

// The ten extension-unit mappings on the camera's three units: listed, and
// writes through them reach the unit with the field in its place.
TEST(UsbCamXu, MappedControlsAreListedAndWritesReachTheUnit) {
    const auto node = usbcam::attach();
    ASSERT_FALSE(node.path.empty());
    TestHost host;
    ASSERT_EQ(host.init(kSlot, {"-d", node.path, "-r", "320x240", "-f", "30"}), 0);
    ASSERT_EQ(host.run(kSlot), 0);
    ASSERT_TRUE(host.next_frame(kSlot, kGuestBound));
    const uint32_t ids[] = {0x009A0904, 0x009A0905, 0x009A0906, 0x009A0907, 0x0A046D03,
                            0x0A046D04, 0x0A046D05, 0x0A046D06, 0x0A046D71, 0x0A046D72};
    std::string listed;
    for (const uint32_t id : ids) {
        const control_entry *c = host.find_control(kSlot, id);
        EXPECT_NE(c, nullptr) << "extension-unit control " << std::hex << id << " is not listed";
        if (!c) continue;
        const auto &q = c->query;
        char line[128];
        std::snprintf(line, sizeof line, "%s%s [%d..%d] =%d", listed.empty() ? "" : ", ",
                      reinterpret_cast<const char *>(q.name), q.minimum, q.maximum, c->value);
        listed += line;
    }
    std::printf("TESSIK-MEASURE usbcam-xu: mapped controls: %s\n", listed.c_str());
    const struct {
        uint32_t id;
        int32_t value;
        const char *line;
    } writes[] = {
        {0x0A046D04, 200, "set ptf.3 c8 00 00 00 00 00 ok"},  // Focus (absolute), the first byte of six
        {0x0A046D05, 2, "set led.1 02 00 0a ok"},             // LED1 Mode beside the frequency's default
        {0x0A046D72, 10, "set vproc.8 0a ok"},                // Raw bits per pixel
        {0x0A046D71, 1, "set vproc.5 01 ok"},                 // Disable video processing
    };
    for (const auto &w : writes) {
        const size_t from = usbcam::set_log_size();
        EXPECT_EQ(host.cmd(kSlot, w.id, GROUP_V4L2_CONTROL, w.value), 0) << w.line;
        EXPECT_EQ(usbcam::set_log_since(from), std::string(w.line) + "\n");
    }
}

}  // namespace
