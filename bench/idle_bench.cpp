// Idle cost: camhost with the production plugin on the simulated camera giving YU12
// natively (-y 1280x720 at 30 fps), with --idle-fps 1. camhost refuses -y on a camera
// without native YU12, so a YUYV camera is not measured here. In the same run:
//
//   idle     CPU per camera frame with no viewer
//   viewer   CPU per camera frame with one stream viewer
//   first    from a new viewer's connect to its first part, and to its first part captured
//            after the connect
//   snapshot how much older than the request a snapshot asked while idle is
//
// The simulated camera runs inside camhost and writes every frame into its buffer with the
// CPU (a real camera's DMA costs none): its own cost per frame, a bare dequeue and queue loop
// on the same camera in this process, is measured too and the ratio given without it.
//
// CPU is every camhost thread's time from the scheduler's counts (/proc/PID/task/*/schedstat);
// camera frames come from /metrics (the frames the camera delivered, or, from a camhost that
// does not count them, the frames it published). --camhost PATH measures another build, and
// --no-idle-fps leaves the option out for a build that has none.
#include "serving_port.h"
#include "task_cpu.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include "simcam.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double PERIOD_MS = 1000.0 / 30;
constexpr int WINDOW_SECONDS = 5;

double monotonic() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd;
}

// A whole answer to a GET on a connection of its own (camhost closes it: Connection: close).
std::string get(int port, const std::string &path) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    close(fd);
    return out;
}

double header_seconds(const std::string &text, size_t from = 0) {
    const size_t at = text.find("X-Timestamp: ", from);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + 13);
}

// The value of a series of input 0 in /metrics; -1 when it is not listed.
double metric(const std::string &text, const std::string &name) {
    const std::string key = "\n" + name + "{input=\"0\"} ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size());
}

double camera_frames(int port) {
    const std::string m = get(port, "/metrics");
    const double counted = metric(m, "camhost_input_camera_frames_total");
    return counted >= 0 ? counted : metric(m, "camhost_input_frames_total");
}

// One stream viewer: the capture time of each part as it arrives.
class viewer {
  public:
    explicit viewer(int port) : fd_(connect_to(port)) {
        const std::string req = "GET /inputs/0/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (fd_ >= 0) send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    }
    ~viewer() {
        if (fd_ >= 0) close(fd_);
    }
    // Reads until a part arrives; its capture time and when it arrived, or false.
    bool next_part(double &captured, double &arrived) {
        for (;;) {
            const size_t head = buf_.find("--camhostframe\r\n", at_);
            const size_t end = head == std::string::npos ? head : buf_.find("\r\n\r\n", head);
            if (end != std::string::npos) {
                const size_t len_at = buf_.find("Content-Length: ", head);
                const size_t body = end + 4 + size_t(std::atol(buf_.c_str() + len_at + 16)) + 2;
                if (buf_.size() >= body) {
                    captured = header_seconds(buf_, head);
                    arrived = monotonic();
                    buf_.erase(0, body);
                    at_ = 0;
                    return true;
                }
            }
            char chunk[1 << 16];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf_.append(chunk, size_t(n));
        }
    }

  private:
    int fd_;
    std::string buf_;
    size_t at_ = 0;
};

class camhost_process {
  public:
    camhost_process(const std::string &bin, const char *format, bool idle_option) {
        char tmpl[] = "/tmp/idle-bench-XXXXXX";
        out_ = std::string(mkdtemp(tmpl)) + "/out";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = open("/dev/null", O_WRONLY);
            dup2(o, 1);
            dup2(null, 2);
            setenv("SIMCAM_FORMATS", format, 1);
            setenv("SIMCAM_FPS", "30", 1);
            const char *idle = idle_option ? "--idle-fps" : "--quiet";
            execl(bin.c_str(), bin.c_str(), "--simulate", "-p", "0", "--quiet", idle, idle_option ? "1" : "--quiet",
                  "-i", "-r 1280x720 -f 30 -y", static_cast<char *>(nullptr));
            _exit(127);
        }
        port_ = bench::serving_port(out_);
    }
    ~camhost_process() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    std::string out_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// CPU milliseconds per camera frame over the window.
double cpu_per_frame_ms(const camhost_process &c) {
    const double f0 = camera_frames(c.port()), cpu0 = bench::process_cpu_seconds(c.pid());
    std::this_thread::sleep_for(std::chrono::seconds(WINDOW_SECONDS));
    const double f1 = camera_frames(c.port()), cpu1 = bench::process_cpu_seconds(c.pid());
    return f1 > f0 ? (cpu1 - cpu0) * 1e3 / (f1 - f0) : -1;
}

struct figures {
    double idle_ms = -1, viewer_ms = -1, first_ms = -1, first_fresh_ms = -1;
    double snapshot_age_ms = -1e9;  // below 0: captured after the request
};

figures measure(const std::string &bin, const char *format, bool idle_option) {
    figures r;
    camhost_process c(bin, format, idle_option);
    if (c.port() == 0) return r;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the stream runs, the idle rate holds
    r.idle_ms = cpu_per_frame_ms(c);

    // Snapshots asked while idle: the oldest against its request.
    for (int i = 0; i < 5; ++i) {
        const double asked = monotonic();
        const double captured = header_seconds(get(c.port(), "/inputs/0/snapshot.jpg"));
        if (captured > 0) r.snapshot_age_ms = std::max(r.snapshot_age_ms, (asked - captured) * 1e3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    }

    {
        const double connected = monotonic();
        viewer v(c.port());
        double captured = 0, arrived = 0;
        if (v.next_part(captured, arrived)) r.first_ms = (arrived - connected) * 1e3;
        while (captured < connected && v.next_part(captured, arrived)) {
        }
        if (captured >= connected) r.first_fresh_ms = (arrived - connected) * 1e3;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Reads its parts on a thread of its own while the window runs.
        std::thread reading([&v] {
            double a = 0, b = 0;
            while (v.next_part(a, b)) {
            }
        });
        r.viewer_ms = cpu_per_frame_ms(c);
        kill(c.pid(), SIGTERM);  // ends the stream and the reading thread
        reading.join();
    }
    return r;
}

// CPU milliseconds per frame of the simulated camera alone: dequeue and queue 1280x720 YU12
// at 30 fps, touching nothing of the frames, after a warm-up.
double bare_camera_ms() {
    simcam::camera_config cam = simcam::webcam("/dev/video0");
    cam.formats = {simcam::format(V4L2_PIX_FMT_YUV420, {{1280, 720, 30}})};
    simcam::configure({cam});
    const int fd = v4l2_open("/dev/video0", O_RDWR);
    if (fd < 0) return -1;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = 1280;
    fmt.fmt.pix.height = 720;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    double ms = -1;
    if (v4l2_ioctl(fd, VIDIOC_S_FMT, &fmt) == 0 && v4l2_ioctl(fd, VIDIOC_REQBUFS, &req) == 0) {
        std::vector<std::pair<void *, size_t>> maps;
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            v4l2_ioctl(fd, VIDIOC_QUERYBUF, &b);
            maps.emplace_back(v4l2_mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset), b.length);
            v4l2_ioctl(fd, VIDIOC_QBUF, &b);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        v4l2_ioctl(fd, VIDIOC_STREAMON, &type);
        constexpr int WARM_UP = 60;  // the camera draws its pictures once, then reuses them
        constexpr int FRAMES = 150;  // as many as the 5 s windows of camhost
        timespec t0{}, t1{};
        int got = -WARM_UP;
        for (; got < FRAMES; ++got) {
            if (got == 0) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (v4l2_ioctl(fd, VIDIOC_DQBUF, &b) != 0 || v4l2_ioctl(fd, VIDIOC_QBUF, &b) != 0) break;
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        if (got > 0) ms = (double(t1.tv_sec - t0.tv_sec) * 1e3 + double(t1.tv_nsec - t0.tv_nsec) * 1e-6) / got;
        v4l2_ioctl(fd, VIDIOC_STREAMOFF, &type);
        for (auto &[p, n] : maps)
            if (p != MAP_FAILED) v4l2_munmap(p, n);
    }
    v4l2_close(fd);
    return ms;
}

}  // namespace

int main(int argc, char **argv) {
    std::string bin = CAMHOST_BIN;
    int runs = 3;
    bool idle_option = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--camhost") == 0 && i + 1 < argc) bin = argv[++i];
        if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::atoi(argv[i] + 7);
        if (std::strcmp(argv[i], "--no-idle-fps") == 0) idle_option = false;
    }
    std::printf("idle cost, -y 1280x720 at 30 fps, --idle-fps 1, %s\n", bin.c_str());
    std::printf("%-6s %4s %12s %12s %8s %10s %12s %10s %16s %16s\n", "camera", "run", "idle ms/fr", "viewer ms/fr",
                "ratio", "camera ms", "ratio less", "first ms", "first fresh ms", "snapshot age ms");
    for (const char *format : {"YU12"})
        for (int run = 1; run <= runs; ++run) {
            const figures f = measure(bin, format, idle_option);
            const double camera = bare_camera_ms();  // the same run, after camhost has ended
            std::printf("%-6s %4d %12.3f %12.3f %7.1f%% %10.3f %11.1f%% %10.1f %16.1f %16.1f\n", format, run,
                        f.idle_ms, f.viewer_ms, f.viewer_ms > 0 ? 100 * f.idle_ms / f.viewer_ms : -1.0, camera,
                        f.viewer_ms > camera ? 100 * (f.idle_ms - camera) / (f.viewer_ms - camera) : -1.0, f.first_ms,
                        f.first_fresh_ms, f.snapshot_age_ms);
            std::fflush(stdout);
        }
    std::printf(
        "targets: ratio at most 10 %% (YU12); first fresh part within two periods (%.1f ms) plus one "
        "compression; snapshot at most %.1f ms older than its request\n",
        2 * PERIOD_MS, 2 * PERIOD_MS);
    return 0;
}
