// The USB camera of tests/vm/usbcam as the guest cases see it: its switches
// (the control socket), the log of the SET_CUR requests it was sent, and its
// capture node once uvcvideo has bound to it over vhci-hcd.
#pragma once

#include "guest_support.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace usbcam {

inline constexpr const char *CARD = "Tessik USB Camera";
inline constexpr const char *SET_LOG = "/tmp/usbcam.log";

inline std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One line to the camera's control socket, its one-line answer ("" when it does not answer).
inline std::string command(const std::string &line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, "/tmp/usbcam.sock", sizeof a.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string l = line + "\n";
        if (write(fd, l.data(), l.size()) == ssize_t(l.size())) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
        }
    }
    close(fd);
    return answer;
}

// A number from the status line ("frames=12 ..."), -1 when it is not there.
inline long status_number(const std::string &key) {
    const std::string s = " " + command("status");
    const auto at = s.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + key.size() + 2);
}

struct NodeInfo {
    std::string path, bus_info;
};

// The camera's capture node (uvcvideo also makes a metadata node), empty when none.
inline NodeInfo find_node() {
    for (int n = 0; n < 16; ++n) {
        const std::string path = "/dev/video" + std::to_string(n);
        const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) continue;
        v4l2_capability cap{};
        const bool ok = ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        close(fd);
        // uvcvideo names the card "PRODUCT: TERMINAL", cut to 31 bytes.
        if (ok && std::strncmp(reinterpret_cast<const char *>(cap.card), CARD, std::strlen(CARD)) == 0 &&
            (cap.device_caps & V4L2_CAP_VIDEO_CAPTURE))
            return {path, reinterpret_cast<const char *>(cap.bus_info)};
    }
    return {};
}

// Waits for the capture node, `usbip attach`ing the camera when it is not
// plugged in; empty when it does not come within the guest bound.
inline NodeInfo attach() {
    const auto until = std::chrono::steady_clock::now() + kGuestBound;
    NodeInfo node = find_node();
    while (node.path.empty() && std::chrono::steady_clock::now() < until) {
        // "no" once the camera listens and no connection is left; while
        // uvcvideo probes a fresh one, the node is only late.
        if (command("plugged") == "no") {
            const std::string busid = env_or("TESSIK_USBCAM_BUSID", "1-1");
            if (std::system(("usbip attach -r 127.0.0.1 -b " + busid + " >>/tmp/usbip.out 2>&1").c_str()) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        node = find_node();
    }
    return node;
}

// The lines the camera's SET_CUR log gained since it was `from` bytes long.
inline std::string set_log_since(size_t from) {
    const std::string all = read_text(SET_LOG);
    return from < all.size() ? all.substr(from) : "";
}
inline size_t set_log_size() { return read_text(SET_LOG).size(); }

}  // namespace usbcam
