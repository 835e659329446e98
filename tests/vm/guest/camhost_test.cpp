// The substitute host on vivid: a client on the guest's loopback reads the
// multipart stream and every part must be a whole JPEG at the input's size.
#include "jpeg_check.h"
#include "guest_support.h"
#include "stream_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kPort = 8080;

class CamhostProcess {
  public:
    explicit CamhostProcess(const std::vector<std::string> &args) {
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // camhost ends with this test, even when the test itself is killed.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) std::_Exit(127);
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
    ~CamhostProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Asks for a clean stop and returns the wait status (-1 when it would not end).
    int terminate() {
        kill(pid_, SIGTERM);
        for (const auto until = std::chrono::steady_clock::now() + kGuestBound;
             std::chrono::steady_clock::now() < until;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            std::this_thread::sleep_for(100ms);
        }
        return -1;
    }
    bool alive() {
        int status = 0;
        if (reaped_) return false;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return false;
        }
        return true;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The input asks for no format: vivid offers no MJPEG, so camhost's probe
// through libv4l2 adds -y and the plugin compresses YUV 4:2:0 itself.
TEST(CamhostOnVivid, StreamDeliversThirtyWholeFrames) {
    const std::string node = env_or("TESSIK_VIVID_NODE", "/dev/video0");
    CamhostProcess camhost({"--no-simulate", "--plugin", env_or("TESSIK_PLUGIN", "/opt/tessik/input_tessik.so"), "-p",
                            std::to_string(kPort), "-i", "-d " + node + " -r 640x360 -f 30"});
    const auto c = await_stream(kPort, kGuestBound, [&] { return camhost.alive(); });
    ASSERT_TRUE(c) << (camhost.alive() ? "camhost serves no stream on port " + std::to_string(kPort)
                                       : std::string("camhost ended before it streamed"));
    for (int n = 0; n < 30; ++n) {
        const auto jpeg = c->next_image();
        ASSERT_TRUE(jpeg) << "part " << n << ": the stream ended or a part was not a whole image/jpeg part";
        const testjpeg::Decoded d = testjpeg::decode(*jpeg);
        ASSERT_TRUE(d.ok) << "part " << n << ": " << d.error;
        EXPECT_EQ(d.width, 640);
        EXPECT_EQ(d.height, 360);
    }
    EXPECT_TRUE(camhost.alive());
    const int status = camhost.terminate();
    ASSERT_NE(status, -1) << "camhost does not stop on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// The id of the control named `name` in camhost's controls list (keys come in
// alphabetical order, so a control's "id" comes before its "name"); 0 when none.
long control_id(const std::string &list, const std::string &name) {
    const size_t at = list.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return 0;
    const size_t id = list.rfind("\"id\":", at);
    return id == std::string::npos ? 0 : std::strtol(list.c_str() + id + 5, nullptr, 10);
}

// Refused writes on vivid say why: the driver's answer to a read-only control,
// and a value outside the range, which camhost does not send.
TEST(CamhostOnVivid, RefusedWritesSayWhy) {
    const std::string node = env_or("TESSIK_VIVID_NODE", "/dev/video0");
    CamhostProcess camhost({"--no-simulate", "--plugin", env_or("TESSIK_PLUGIN", "/opt/tessik/input_tessik.so"), "-p",
                            std::to_string(kPort), "-i", "-d " + node + " -r 640x360 -f 30"});
    ASSERT_TRUE(await_stream(kPort, kGuestBound, [&] { return camhost.alive(); })) << "camhost serves no stream";
    const auto list = http_get(kPort, "/inputs/0/controls");
    ASSERT_TRUE(list);
    const long read_only = control_id(*list, "Read-Only Integer 32 Bits");
    const long brightness = control_id(*list, "Brightness");
    ASSERT_NE(read_only, 0) << *list;
    ASSERT_NE(brightness, 0) << *list;
    const struct {
        long id;
        int value;
        const char *error;
    } cases[] = {
        {read_only, 10, "\"error\":\"EACCES: Permission denied\""},
        {brightness, 256, "\"error\":\"out of range (255 at most), not sent\""},
    };
    for (const auto &c : cases) {
        const std::string answer = http_exchange(
            kPort, "POST", "/inputs/0/command",
            "{\"control\":" + std::to_string(c.id) + ",\"group\":1,\"value\":" + std::to_string(c.value) + "}");
        EXPECT_NE(answer.find("\"result\":-1"), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
    }
    EXPECT_TRUE(camhost.alive());
}

}  // namespace
