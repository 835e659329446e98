// A USB camera in user space, served over USB/IP on 127.0.0.1:3240 (busid
// "1-1"): a high-speed UVC 1.0 device with YUYV and MJPEG (frames without
// Huffman tables, as webcams send them), a camera terminal, a processing unit
// and three extension units, streaming over an isochronous endpoint. Attached
// in the guest with `usbip attach -r 127.0.0.1 -b 1-1`, uvcvideo drives it.
//
// The test throws switches through the UNIX socket /tmp/usbcam.sock, one line
// each, answered by one line:
//   error N    the next N frames carry the error bit in their payload headers
//   stall      no more payloads while the stream stays on; "resume" ends it
//   unplug     drops the connection (the device is gone); the camera listens on,
//              and the next import (the replug) lands on the same busid
//   plugged    "yes" while a connection is served, else "no"
//   status     "streaming=0|1 format=mjpeg|yuyv width=W height=H interval=100NS frames=N
//              error_frames=N imports=N stalled=0|1" (format, size and interval those committed)
// Every SET_CUR the camera is asked for is appended to /tmp/usbcam.log:
//   "set NAME VALUE ok|out-of-range|wrong-state|bad-length" (extension-unit
//   controls as "set UNIT.SELECTOR HEX-BYTES ok").
// With USBCAM_TRACE set, every control transfer and every frame sent is told on stderr.
#include "usbcam_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t USBIP_VERSION = 0x0111;
constexpr uint16_t OP_REQ_DEVLIST = 0x8005, OP_REP_DEVLIST = 0x0005;
constexpr uint16_t OP_REQ_IMPORT = 0x8003, OP_REP_IMPORT = 0x0003;
constexpr uint32_t CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4;
constexpr int32_t STATUS_STALL = -32;       // -EPIPE
constexpr int32_t STATUS_CONNRESET = -104;  // -ECONNRESET
constexpr const char *BUSID = "1-1";
constexpr uint32_t BUSNUM = 1, DEVNUM = 2;
constexpr const char *CONTROL_SOCKET = "/tmp/usbcam.sock";
constexpr const char *SET_LOG = "/tmp/usbcam.log";

// $USBCAM_TRACE set: every control transfer and the stream's progress on stderr.
const bool trace = std::getenv("USBCAM_TRACE") != nullptr;

void put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool read_all(int fd, void *buf, size_t n) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}
bool write_all(int fd, const void *buf, size_t n) {
    const auto *p = static_cast<const uint8_t *>(buf);
    while (n > 0) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The 312-byte device record of the import and list answers.
void put_device_record(std::vector<uint8_t> &b, const usbcam::Device &dev) {
    std::string path = "/sys/devices/platform/usbcam/usb1/1-1";
    path.resize(256, '\0');
    b.insert(b.end(), path.begin(), path.end());
    std::string busid = BUSID;
    busid.resize(32, '\0');
    b.insert(b.end(), busid.begin(), busid.end());
    put32(b, BUSNUM);
    put32(b, DEVNUM);
    put32(b, 3);  // high speed
    const auto &d = dev.device_descriptor();
    put16(b, uint16_t(d[8] | d[9] << 8));
    put16(b, uint16_t(d[10] | d[11] << 8));
    put16(b, uint16_t(d[12] | d[13] << 8));
    b.push_back(d[4]);
    b.push_back(d[5]);
    b.push_back(d[6]);
    b.push_back(1);  // bConfigurationValue
    b.push_back(1);  // bNumConfigurations
    b.push_back(2);  // bNumInterfaces
}

struct IsoUrb {
    uint32_t seqnum;
    uint32_t devid, direction, ep;
    int32_t start_frame;
    std::vector<uint32_t> offsets, lengths;
};

// One imported connection: the reader answers control transfers at once and
// queues isochronous URBs; the streamer completes them at the frame rate.
class Connection {
  public:
    Connection(int fd, usbcam::Device &dev) : fd_(fd), dev_(dev) {}

    void run() {
        std::thread streamer([this] { stream(); });
        read_loop();
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
        streamer.join();
    }
    void drop() {
        shutdown(fd_, SHUT_RDWR);
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    void wake() {
        std::lock_guard lock(mutex_);  // no wake-up lost between the streamer's check and its wait
        cv_.notify_all();
    }

  private:
    void read_loop() {
        for (;;) {
            uint8_t h[48];
            if (!read_all(fd_, h, sizeof h)) return;
            const uint32_t command = get32(h), seqnum = get32(h + 4), devid = get32(h + 8), direction = get32(h + 12),
                           ep = get32(h + 16);
            if (command == CMD_UNLINK) {
                unlink(seqnum, devid, get32(h + 20));
                continue;
            }
            if (command != CMD_SUBMIT) return;
            const int32_t length = int32_t(get32(h + 24));
            const int32_t start_frame = int32_t(get32(h + 28));
            const int32_t packets = int32_t(get32(h + 32));
            std::vector<uint8_t> out;
            if (direction == 0 && length > 0) {
                out.resize(size_t(length));
                if (!read_all(fd_, out.data(), out.size())) return;
            }
            if (ep != 0 && packets > 0) {
                IsoUrb urb{seqnum, devid, direction, ep, start_frame, {}, {}};
                for (int32_t i = 0; i < packets; ++i) {
                    uint8_t d[16];
                    if (!read_all(fd_, d, sizeof d)) return;
                    urb.offsets.push_back(get32(d));
                    urb.lengths.push_back(get32(d + 4));
                }
                std::lock_guard lock(mutex_);
                iso_.push_back(std::move(urb));
                cv_.notify_all();
                continue;
            }
            if (ep != 0) {  // no bulk or interrupt endpoint: refused
                send_ret(seqnum, devid, direction, ep, STATUS_STALL, {}, 0);
                continue;
            }
            std::vector<uint8_t> in;
            bool ok;
            {
                std::lock_guard lock(mutex_);
                ok = dev_.control(h + 40, out, in);
            }
            if (trace)
                std::fprintf(stderr, "usbcam: control %02x %02x %02x%02x %02x%02x len %d: %s, %zu bytes\n", h[40],
                             h[41], h[43], h[42], h[45], h[44], h[46] | h[47] << 8, ok ? "ok" : "stall",
                             direction ? in.size() : out.size());
            cv_.notify_all();  // an interface switch may start or stop the stream
            // OUT: the data was taken whole; IN: the answer follows.
            send_ret(seqnum, devid, direction, ep, ok ? 0 : STATUS_STALL, in, ok && direction == 0 ? out.size() : 0);
        }
    }

    void unlink(uint32_t seqnum, uint32_t devid, uint32_t victim) {
        int32_t status = 0;
        {
            std::lock_guard lock(mutex_);
            for (auto it = iso_.begin(); it != iso_.end(); ++it)
                if (it->seqnum == victim) {
                    iso_.erase(it);
                    status = STATUS_CONNRESET;
                    break;
                }
        }
        std::vector<uint8_t> m;
        put32(m, RET_UNLINK);
        put32(m, seqnum);
        put32(m, devid);
        put32(m, 0);
        put32(m, 0);
        put32(m, uint32_t(status));
        m.resize(48, 0);
        std::lock_guard lock(write_mutex_);
        write_all(fd_, m.data(), m.size());
    }

    void send_ret(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep, int32_t status,
                  const std::vector<uint8_t> &in, size_t out_taken) {
        std::vector<uint8_t> m;
        put32(m, RET_SUBMIT);
        put32(m, seqnum);
        put32(m, devid);
        put32(m, direction);
        put32(m, ep);
        put32(m, uint32_t(status));
        put32(m, uint32_t(direction == 0 ? out_taken : in.size()));
        put32(m, 0);
        put32(m, 0);
        put32(m, 0);
        m.resize(48, 0);
        if (direction != 0) m.insert(m.end(), in.begin(), in.end());
        std::lock_guard lock(write_mutex_);
        write_all(fd_, m.data(), m.size());
    }

    // Completes queued isochronous URBs with the payloads of one frame every
    // frame interval; between frames the URBs wait (no empty payloads).
    void stream() {
        std::vector<uint8_t> frame;
        size_t sent = 0;
        bool in_frame = false, error_frame = false;
        uint8_t fid = 0;
        Clock::time_point next = Clock::now();
        std::unique_lock lock(mutex_);
        for (;;) {
            if (closed_) return;
            if (!dev_.streaming() || dev_.stalled()) {
                in_frame = false;
                cv_.wait(lock);
                next = Clock::now();
                continue;
            }
            if (!in_frame) {
                if (Clock::now() < next) {
                    cv_.wait_until(lock, next);
                    continue;
                }
                error_frame = dev_.take_error_frame();
                frame = dev_.frame(error_frame);
                sent = 0;
                in_frame = true;
                fid ^= 1;
                next += dev_.frame_interval();
                if (next < Clock::now()) next = Clock::now();
            }
            if (iso_.empty()) {
                cv_.wait(lock);
                continue;
            }
            IsoUrb urb = std::move(iso_.front());
            iso_.pop_front();
            std::vector<uint8_t> data;
            std::vector<uint32_t> actual(urb.lengths.size(), 0);
            for (size_t i = 0; i < urb.lengths.size() && in_frame; ++i) {
                const size_t room = urb.lengths[i] > 2 ? urb.lengths[i] - 2 : 0;
                const size_t chunk = std::min(room, frame.size() - sent);
                const bool last = sent + chunk == frame.size();
                uint8_t info = uint8_t(0x80 | fid | (last ? 0x02 : 0) | (error_frame ? 0x40 : 0));
                data.push_back(2);
                data.push_back(info);
                data.insert(data.end(), frame.begin() + long(sent), frame.begin() + long(sent + chunk));
                sent += chunk;
                actual[i] = uint32_t(chunk + 2);
                if (last) {
                    in_frame = false;
                    dev_.count_frame(error_frame);
                    if (trace) std::fprintf(stderr, "usbcam: frame of %zu bytes sent\n", frame.size());
                }
            }
            lock.unlock();
            send_iso(urb, data, actual);
            lock.lock();
        }
    }

    void send_iso(const IsoUrb &urb, const std::vector<uint8_t> &data, const std::vector<uint32_t> &actual) {
        std::vector<uint8_t> m;
        put32(m, RET_SUBMIT);
        put32(m, urb.seqnum);
        put32(m, urb.devid);
        put32(m, urb.direction);
        put32(m, urb.ep);
        put32(m, 0);
        put32(m, uint32_t(data.size()));
        put32(m, uint32_t(urb.start_frame));
        put32(m, uint32_t(urb.lengths.size()));
        put32(m, 0);
        m.resize(48, 0);
        m.insert(m.end(), data.begin(), data.end());
        for (size_t i = 0; i < urb.lengths.size(); ++i) {
            put32(m, urb.offsets[i]);
            put32(m, urb.lengths[i]);
            put32(m, actual[i]);
            put32(m, 0);
        }
        std::lock_guard lock(write_mutex_);
        write_all(fd_, m.data(), m.size());
    }

    int fd_;
    usbcam::Device &dev_;
    std::mutex mutex_;  // guards iso_, closed_ and the device
    std::mutex write_mutex_;
    std::condition_variable cv_;
    std::deque<IsoUrb> iso_;
    bool closed_ = false;
};

// The connection being served, for the control socket's "unplug" and stream switches.
std::mutex current_mutex;
Connection *current = nullptr;

void serve_usbip(usbcam::Device &dev) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3240);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
        std::perror("usbcam: 127.0.0.1:3240");
        std::exit(1);
    }
    std::fprintf(stderr, "usbcam: listening on 127.0.0.1:3240, busid %s\n", BUSID);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t op[8];
        if (!read_all(fd, op, sizeof op)) {
            close(fd);
            continue;
        }
        const uint16_t code = uint16_t(op[2] << 8 | op[3]);
        std::vector<uint8_t> reply;
        put16(reply, USBIP_VERSION);
        if (code == OP_REQ_DEVLIST) {
            put16(reply, OP_REP_DEVLIST);
            put32(reply, 0);
            put32(reply, 1);
            put_device_record(reply, dev);
            for (const uint8_t cls_sub : {uint8_t(1), uint8_t(2)}) {
                reply.push_back(0x0E);
                reply.push_back(cls_sub);
                reply.push_back(0);
                reply.push_back(0);
            }
            write_all(fd, reply.data(), reply.size());
            close(fd);
            continue;
        }
        char busid[32];
        if (code != OP_REQ_IMPORT || !read_all(fd, busid, sizeof busid)) {
            close(fd);
            continue;
        }
        busid[31] = '\0';
        put16(reply, OP_REP_IMPORT);
        if (std::strcmp(busid, BUSID) != 0) {
            put32(reply, 1);
            write_all(fd, reply.data(), reply.size());
            close(fd);
            continue;
        }
        put32(reply, 0);
        put_device_record(reply, dev);
        dev.reset();  // a new plug: the camera starts from its defaults
        Connection conn(fd, dev);
        {
            std::lock_guard lock(current_mutex);  // plugged before the client hears of it
            current = &conn;
        }
        write_all(fd, reply.data(), reply.size());
        std::fprintf(stderr, "usbcam: imported (%d)\n", dev.imports());
        conn.run();
        {
            std::lock_guard lock(current_mutex);
            current = nullptr;
        }
        close(fd);
        std::fprintf(stderr, "usbcam: connection closed\n");
    }
}

std::string control_command(usbcam::Device &dev, const std::string &line) {
    std::string answer = "ok";
    if (line.rfind("error ", 0) == 0) {
        dev.set_error_frames(std::atoi(line.c_str() + 6));
    } else if (line == "stall" || line == "resume") {
        dev.set_stalled(line == "stall");
    } else if (line == "unplug") {
        std::lock_guard lock(current_mutex);
        if (current)
            current->drop();
        else
            answer = "not plugged";
    } else if (line == "plugged") {
        std::lock_guard lock(current_mutex);
        answer = current ? "yes" : "no";
    } else if (line == "status") {
        answer = dev.status();
    } else {
        answer = "unknown command";
    }
    std::lock_guard lock(current_mutex);
    if (current) current->wake();
    return answer;
}

void serve_control(usbcam::Device &dev) {
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, CONTROL_SOCKET, sizeof a.sun_path - 1);
    unlink(CONTROL_SOCKET);
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
        std::perror("usbcam: control socket");
        std::exit(1);
    }
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') line += c;
        const std::string answer = control_command(dev, line) + "\n";
        write_all(fd, answer.data(), answer.size());
        close(fd);
    }
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    usbcam::Device dev(SET_LOG);
    std::thread control([&] { serve_control(dev); });
    control.detach();
    serve_usbip(dev);
}
