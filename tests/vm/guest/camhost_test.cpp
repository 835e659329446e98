// The substitute host on vivid: a client on the guest's loopback reads the
// multipart stream and every part must be a whole JPEG at the input's size.
#include "jpeg_check.h"
#include "guest_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
        for (int i = 0; i < 300; ++i) {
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

// Moves the text of `buffer` up to the delimiter into `out` and drops both;
// fill(n) makes the buffer hold at least n bytes, false on end or timeout.
template <typename Fill>
bool take_until(std::string &buffer, const std::string &delim, std::string &out, Fill fill) {
    size_t pos;
    while ((pos = buffer.find(delim)) == std::string::npos)
        if (!fill(buffer.size() + 1)) return false;
    out = buffer.substr(0, pos);
    buffer.erase(0, pos + delim.size());
    return true;
}

// A blocking client connection with a receive timeout.
class Connection {
  public:
    bool open(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        timeval tv{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return true;
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool send_all(const std::string &s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // Reads until the buffer holds at least n bytes; false on end or timeout.
    bool fill(size_t n) {
        char chunk[65536];
        while (buf_.size() < n) {
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            buf_.append(chunk, size_t(got));
        }
        return true;
    }
    // The text up to the delimiter, which is consumed too.
    bool read_until(const std::string &delim, std::string &out) {
        return take_until(buf_, delim, out, [this](size_t n) { return fill(n); });
    }
    // Whatever has arrived (at least one byte); false on end or timeout.
    bool read_some(std::string &out) {
        if (buf_.empty() && !fill(1)) return false;
        out += buf_;
        buf_.clear();
        return true;
    }
    bool read_bytes(size_t n, std::string &out) {
        if (!fill(n)) return false;
        out = buf_.substr(0, n);
        buf_.erase(0, n);
        return true;
    }

  private:
    int fd_ = -1;
    std::string buf_;
};

std::string header_value(const std::string &headers, const std::string &name) {
    std::string lower = headers;
    for (auto &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    size_t p = ("\r\n" + lower).find(key);
    if (p == std::string::npos) return {};
    p += key.size() - 2;
    size_t e = headers.find("\r\n", p);
    std::string v = headers.substr(p, e == std::string::npos ? std::string::npos : e - p);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
}

TEST(CamhostOnVivid, StreamDeliversThirtyWholeFrames) {
    const std::string node = env_or("TESSIK_VIVID_NODE", "/dev/video0");
    CamhostProcess camhost({"--no-simulate", "--plugin", env_or("TESSIK_PLUGIN", "/opt/tessik/input_tessik.so"), "-p",
                            std::to_string(kPort), "-i", "-d " + node + " -r 640x360 -f 30 -y"});
    Connection c;
    bool connected = false;
    for (int i = 0; i < 300 && !connected; ++i) {
        ASSERT_TRUE(camhost.alive()) << "camhost ended before it listened";
        connected = c.open(kPort);
        if (!connected) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(connected) << "camhost does not listen on port " << kPort;
    ASSERT_TRUE(c.send_all("GET /inputs/0/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));

    std::string head;
    ASSERT_TRUE(c.read_until("\r\n\r\n", head));
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    const std::string type = header_value(head, "content-type");
    const size_t b = type.find("boundary=");
    ASSERT_NE(b, std::string::npos) << type;
    const std::string boundary = "--" + type.substr(b + 9);
    const bool chunked = header_value(head, "transfer-encoding") == "chunked";

    // The body, with chunked transfer coding undone when the server uses it.
    std::string body;
    auto need = [&](size_t n) -> bool {
        while (body.size() < n) {
            if (!chunked) {
                if (!c.read_some(body)) return false;
                continue;
            }
            std::string size_line, data, crlf;
            if (!c.read_until("\r\n", size_line)) return false;
            const size_t len = std::strtoul(size_line.c_str(), nullptr, 16);
            if (len == 0 || !c.read_bytes(len, data) || !c.read_bytes(2, crlf)) return false;
            body += data;
        }
        return true;
    };
    auto body_until = [&](const std::string &delim, std::string &out) { return take_until(body, delim, out, need); };

    for (int n = 0; n < 30; ++n) {
        std::string part_head;
        ASSERT_TRUE(body_until("\r\n\r\n", part_head)) << "part " << n;
        ASSERT_NE(part_head.find(boundary), std::string::npos) << "part " << n << ": " << part_head;
        EXPECT_EQ(header_value(part_head.substr(part_head.find(boundary) + boundary.size()), "content-type"),
                  "image/jpeg");
        const size_t len = std::strtoul(
            header_value(part_head.substr(part_head.find(boundary) + boundary.size()), "content-length").c_str(),
            nullptr, 10);
        ASSERT_GT(len, 0u) << "part " << n;
        ASSERT_TRUE(need(len)) << "part " << n;
        std::vector<unsigned char> jpeg(body.begin(), body.begin() + long(len));
        body.erase(0, len);
        const testjpeg::Decoded d = testjpeg::decode(jpeg);
        ASSERT_TRUE(d.ok) << "part " << n << ": " << d.error;
        EXPECT_EQ(d.width, 640);
        EXPECT_EQ(d.height, 360);
    }
    EXPECT_TRUE(camhost.alive());
    const int status = camhost.terminate();
    ASSERT_NE(status, -1) << "camhost does not stop on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
