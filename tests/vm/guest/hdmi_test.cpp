// camhost on vivid's HDMI input: the source's timings switched from 720p to 1080p and
// back while a viewer watches, "No Signal" and a signal again, and a source that starts
// after camhost. vivid's controls "DV Timings Signal Mode" and "DV Timings" switch the
// source, set beside camhost's own handle. The frame sizes, the state words, no exit,
// no restart and the viewer's one connection are checked; each recovery is timed
// (TESSIK-MEASURE), with bounds only a fault reaches.
#include "guest_support.h"
#include "stream_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 8080;
const char *const kErr = "/tmp/hdmi-camhost.err";

// camhost in a process of its own, its standard error in kErr; killed with the test.
class Camhost {
  public:
    explicit Camhost(const std::vector<std::string> &args) {
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) std::_Exit(127);
            const int err = open(kErr, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            std::vector<char *> argv;
            std::string exe = env_or("TESSIK_CAMHOST", "/opt/tessik/camhost");
            argv.push_back(exe.data());
            std::vector<std::string> copy = args;
            for (auto &a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            std::_Exit(127);
        }
    }
    ~Camhost() {
        if (pid_ > 0 && alive()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool alive() {
        int status = 0;
        if (!reaped_ && waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }
    int terminate() {
        kill(pid_, SIGTERM);
        for (const auto until = Clock::now() + kGuestBound; Clock::now() < until;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            std::this_thread::sleep_for(100ms);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// vivid's source controls, on a handle of the test's own.
class VividSource {
  public:
    explicit VividSource(const std::string &node) : fd_(open(node.c_str(), O_RDWR)) {
        v4l2_queryctrl q{};
        q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        while (fd_ >= 0 && ioctl(fd_, VIDIOC_QUERYCTRL, &q) == 0) {
            const std::string name = reinterpret_cast<const char *>(q.name);
            if (name == "DV Timings Signal Mode") mode_ = q;
            if (name == "DV Timings") timings_ = q;
            q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        }
    }
    ~VividSource() {
        if (fd_ >= 0) close(fd_);
    }
    bool usable() const { return fd_ >= 0 && mode_.id != 0 && timings_.id != 0; }
    // The index of the first menu item of `q` whose name begins with `prefix`; -1 when none.
    int item(const v4l2_queryctrl &q, const std::string &prefix) const {
        for (int i = q.minimum; i <= q.maximum; ++i) {
            v4l2_querymenu m{};
            m.id = q.id;
            m.index = uint32_t(i);
            if (ioctl(fd_, VIDIOC_QUERYMENU, &m) == 0 &&
                std::string(reinterpret_cast<const char *>(m.name)).rfind(prefix, 0) == 0)
                return i;
        }
        return -1;
    }
    bool set(const v4l2_queryctrl &q, int value) const {
        v4l2_control c{q.id, value};
        return ioctl(fd_, VIDIOC_S_CTRL, &c) == 0;
    }
    bool no_signal() {
        selected_ = false;
        return set(mode_, item(mode_, "No Signal"));
    }
    // The source sends the preset whose name begins with `timings` ("1280x720p60"). A new
    // preset while one is selected goes through the current timings, so that the mode
    // changes (and the driver tells of a source change) whatever vivid does for the preset.
    bool send(const std::string &timings) {
        const int index = item(timings_, timings);
        if (index < 0 || !set(timings_, index)) return false;
        if (selected_ && !set(mode_, item(mode_, "Current DV Timings"))) return false;
        selected_ = true;
        return set(mode_, item(mode_, "Selected DV Timings"));
    }

  private:
    int fd_;
    v4l2_queryctrl mode_{}, timings_{};
    bool selected_ = false;
};

// One field of camhost's compact JSON: the text after "name": up to the next , or }.
std::string field(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    const auto at = json.find(key);
    if (at == std::string::npos) return "";
    const auto from = at + key.size();
    if (json[from] == '"') return json.substr(from + 1, json.find('"', from + 1) - from - 1);
    return json.substr(from, json.find_first_of(",}", from) - from);
}

std::string state_json() { return http_get(kPort, "/inputs/0/state").value_or(""); }

// Waits until the state's `name` is `value`; the seconds it took, or -1 at the bound.
double await_field(const std::string &name, const std::string &value, std::string &last) {
    const auto from = Clock::now();
    while (Clock::now() - from < kGuestBound) {
        last = state_json();
        if (field(last, name) == value) return seconds_since(from);
        std::this_thread::sleep_for(100ms);
    }
    return -1;
}

// Reads the viewer's images until one decodes at width x height; the seconds it took, or -1.
double await_picture(StreamClient &viewer, int width, int height, std::string &why) {
    const auto from = Clock::now();
    while (Clock::now() - from < kGuestBound) {
        const auto jpeg = viewer.next_image();
        if (!jpeg) {
            why = "the viewer's stream ended";
            return -1;
        }
        const testjpeg::Decoded d = testjpeg::decode(*jpeg);
        if (d.ok && d.width == width && d.height == height) return seconds_since(from);
        why = d.ok ? "the last image was " + std::to_string(d.width) + "x" + std::to_string(d.height) : d.error;
    }
    why = "no image at the size within the bound";
    return -1;
}

TEST(HdmiOnVivid, FollowsTheSourceWithTheViewerConnected) {
    const std::string node = env_or("TESSIK_VIVID_NODE", "/dev/video0");
    VividSource source(node);
    ASSERT_TRUE(source.usable()) << node << " has no DV timings controls (is vivid's input HDMI?)";

    // The source starts after camhost: no signal at first.
    ASSERT_TRUE(source.no_signal());
    Camhost camhost({"--no-simulate", "--plugin", env_or("TESSIK_PLUGIN", "/opt/tessik/input_tessik.so"), "-p",
                     std::to_string(kPort), "--stall-timeout", "3", "-i", "-d " + node + " -r 640x480 -f 30"});
    std::string s;
    ASSERT_GE(await_field("state", "no signal", s), 0) << s << read_file(kErr);
    EXPECT_EQ(field(s, "reason"), "no signal on " + node);
    const std::string instance = field(s, "instance");

    std::string why;
    auto from = Clock::now();
    ASSERT_TRUE(source.send("1280x720p60"));
    ASSERT_GE(await_field("state", "streaming", s), 0) << s << read_file(kErr);
    const double start_s = seconds_since(from);
    EXPECT_EQ(field(s, "height"), "720") << s;
    auto viewer = await_stream(kPort, kGuestBound, [&] { return camhost.alive(); });
    ASSERT_TRUE(viewer) << read_file(kErr);
    ASSERT_GE(await_picture(*viewer, 1280, 720, why), 0) << why << "\n" << read_file(kErr);

    // 720p to 1080p and back, in the same stream.
    from = Clock::now();
    ASSERT_TRUE(source.send("1920x1080p60"));
    ASSERT_GE(await_picture(*viewer, 1920, 1080, why), 0) << why << "\n" << read_file(kErr);
    const double up_s = seconds_since(from);
    EXPECT_GE(await_field("height", "1080", s), 0) << s;
    from = Clock::now();
    ASSERT_TRUE(source.send("1280x720p60"));
    ASSERT_GE(await_picture(*viewer, 1280, 720, why), 0) << why << "\n" << read_file(kErr);
    const double down_s = seconds_since(from);
    EXPECT_GE(await_field("height", "720", s), 0) << s;

    // No signal: told within moments, then held past the stall limit and a quiet stream's.
    from = Clock::now();
    ASSERT_TRUE(source.no_signal());
    const double lost_s = await_field("state", "no signal", s);
    ASSERT_GE(lost_s, 0) << s << read_file(kErr);
    const auto quiet_from = Clock::now();
    while (Clock::now() - quiet_from < kGuestBound) {
        s = state_json();
        if (field(s, "state") != "no signal") break;
        const std::string age = field(s, "last_frame_age");
        if (!age.empty() && age != "null" && std::strtod(age.c_str(), nullptr) > 11) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(field(s, "state"), "no signal") << s;
    EXPECT_TRUE(camhost.alive()) << read_file(kErr);

    // A signal again: the same viewer sees the picture.
    from = Clock::now();
    ASSERT_TRUE(source.send("1280x720p60"));
    ASSERT_GE(await_picture(*viewer, 1280, 720, why), 0) << why << "\n" << read_file(kErr);
    const double back_s = seconds_since(from);
    EXPECT_GE(await_field("state", "streaming", s), 0) << s;

    EXPECT_TRUE(camhost.alive());
    EXPECT_EQ(field(state_json(), "instance"), instance) << "camhost was restarted";
    EXPECT_EQ(field(state_json(), "viewers"), "1");
    const int status = camhost.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << read_file(kErr);

    std::istringstream lines(read_file(kErr));
    for (std::string l; std::getline(lines, l);)
        if (l.find(" access ") == std::string::npos) std::printf("  %s\n", l.c_str());
    std::printf(
        "TESSIK-MEASURE vivid-hdmi: streaming %.2f s after the source started, 720p->1080p %.2f s, "
        "1080p->720p %.2f s (to the viewer's first image at the new size), no signal told after %.2f s, "
        "picture back %.2f s after the signal (bounds %lld s)\n",
        start_s, up_s, down_s, lost_s, back_s, static_cast<long long>(kGuestBound.count()));
}

}  // namespace
