// Fan-out: camhost with the production plugin on the simulated camera (MJPEG
// 1280x720 at 30 fps) serving N viewers of one stream, next to a minimal
// epoll sender written here that writes the same frames to as many sockets.
//
//   camhost/N       N viewers read camhost's stream for 10 s
//   epoll_sender/N  N viewers read the minimal sender's stream for 10 s
//
// For each N: frames per second delivered to the slowest viewer, camhost's
// threads and resident memory, and CPU time per delivered frame of camhost
// (all of it, which the ratio uses, and the part above its CPU time with no
// viewer, that is without the capture the sender does not do) and of the sender.
#include "serving_port.h"
#include "task_cpu.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int SECONDS = 10;
constexpr int FPS = 30;
constexpr int READER_THREADS = 4;
// These counts must stay within the 400 clients camhost is started with and the sender's listen
// backlog of 512. They also form the keys under which print_table finds its rows.
const int VIEWER_COUNTS[] = {1, 10, 100, 300};

using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Viewers: non-blocking sockets read by a few epoll threads, each counting the
// multipart parts it receives.

std::atomic<bool> g_recording{false};  // latencies are kept while true

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct viewer {
    int fd = -1;
    std::string buf;
    bool head_done = false;
    size_t skip = 0;   // bytes of the current part's body (and CRLF) still to come
    double stamp = 0;  // the current part's X-Timestamp (CLOCK_MONOTONIC at capture, or at the sender's send)
    std::vector<float> latencies;  // ms from the stamp to the part's last byte; read once the readers stop
    std::atomic<uint64_t> parts{0};
};

// Consumes `data`: HTTP head once, then per part its header and Content-Length bytes.
void take(viewer &v, const char *data, size_t n) {
    while (n > 0) {
        if (v.skip > 0) {
            const size_t k = std::min(v.skip, n);
            v.skip -= k;
            data += k;
            n -= k;
            if (v.skip == 0) {
                v.parts.fetch_add(1, std::memory_order_relaxed);
                if (g_recording.load(std::memory_order_relaxed) && v.stamp > 0)
                    v.latencies.push_back(float((monotonic_seconds() - v.stamp) * 1000.0));
            }
            continue;
        }
        v.buf.append(data, n);
        n = 0;
        const auto end = v.buf.find("\r\n\r\n");
        if (end == std::string::npos) break;
        if (v.head_done) {
            const auto at = v.buf.find("Content-Length: ");
            if (at == std::string::npos || at > end) {
                std::fprintf(stderr, "fanout_bench: not a stream part\n");
                std::exit(1);
            }
            v.skip = std::strtoul(v.buf.c_str() + at + 16, nullptr, 10) + 2;
            const auto ts = v.buf.find("X-Timestamp: ");
            v.stamp = ts != std::string::npos && ts < end ? std::strtod(v.buf.c_str() + ts + 13, nullptr) : 0;
        }
        v.head_done = true;
        const std::string rest = v.buf.substr(end + 4);
        v.buf.clear();
        if (!rest.empty()) take(v, rest.data(), rest.size());
        return;
    }
}

class viewer_group {
  public:
    explicit viewer_group(size_t count) : viewers_(count) {
        for (int t = 0; t < READER_THREADS; ++t) epolls_.push_back(epoll_create1(EPOLL_CLOEXEC));
        wake_ = eventfd_pair();
    }
    ~viewer_group() {
        stop_reading();
        for (auto &v : viewers_)
            if (v.fd >= 0) close(v.fd);
        for (int e : epolls_) close(e);
        close(wake_[0]);
        close(wake_[1]);
    }
    // Connects viewer i to port and sends `request` (may be empty).
    void connect_all(int port, const std::string &request) {
        for (size_t i = 0; i < viewers_.size(); ++i) {
            viewer &v = viewers_[i];
            v.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(v.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                std::perror("fanout_bench: connect");
                std::exit(1);
            }
            if (!request.empty() && send(v.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) std::exit(1);
            fcntl(v.fd, F_SETFL, O_NONBLOCK);
            if (request.empty()) v.head_done = true;  // the sender sends parts only
            epoll_event e{EPOLLIN, {.ptr = &v}};
            epoll_ctl(epolls_[i % READER_THREADS], EPOLL_CTL_ADD, v.fd, &e);
        }
        for (int t = 0; t < READER_THREADS; ++t) threads_.emplace_back([this, t] { read_loop(epolls_[t]); });
    }
    // Latency percentiles (ms) over every viewer's parts kept while recording; call once the readers stopped.
    std::vector<float> latencies() const {
        std::vector<float> all;
        for (const auto &v : viewers_) all.insert(all.end(), v.latencies.begin(), v.latencies.end());
        return all;
    }
    void stop_reading() {
        if (stop_) return;
        stop_ = true;
        for (int t = 0; t < READER_THREADS; ++t) {
            epoll_event e{EPOLLIN, {.fd = wake_[0]}};
            epoll_ctl(epolls_[t], EPOLL_CTL_ADD, wake_[0], &e);
        }
        const char c = 1;
        (void)!write(wake_[1], &c, 1);
        for (auto &t : threads_) t.join();
        threads_.clear();
    }
    std::vector<uint64_t> counts() const {
        std::vector<uint64_t> c;
        for (const auto &v : viewers_) c.push_back(v.parts.load());
        return c;
    }
    // Waits until every viewer has had a part (the stream runs for all).
    bool all_started(std::chrono::seconds bound) const {
        const auto until = clock_type::now() + bound;
        while (clock_type::now() < until) {
            const auto c = counts();
            if (std::all_of(c.begin(), c.end(), [](uint64_t n) { return n > 0; })) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    // Makes an ordinary pipe, read end first, and exits the program if that fails.
    static std::array<int, 2> eventfd_pair() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) std::exit(1);
        return {p[0], p[1]};
    }
    void read_loop(int ep) {
        std::vector<char> buf(1 << 18);
        epoll_event events[64];
        while (!stop_) {
            const int n = epoll_wait(ep, events, 64, 200);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == wake_[0]) return;
                viewer &v = *static_cast<viewer *>(events[i].data.ptr);
                for (;;) {
                    const ssize_t got = recv(v.fd, buf.data(), buf.size(), 0);
                    if (got <= 0) break;
                    take(v, buf.data(), size_t(got));
                }
            }
        }
    }
    std::vector<viewer> viewers_;
    std::vector<int> epolls_;
    std::vector<std::thread> threads_;
    std::array<int, 2> wake_{};
    std::atomic<bool> stop_{false};
};

// ---------------------------------------------------------------------------
// camhost as a child process.

long status_field(pid_t pid, const char *name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    return -1;
}

class camhost_process {
  public:
    camhost_process() {
        char tmpl[] = "/tmp/fanout-bench-XXXXXX";
        out_ = std::string(mkdtemp(tmpl)) + "/out";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // no camhost left behind by a killed run
            if (getppid() != parent) _exit(127);
            const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = open("/dev/null", O_WRONLY);
            dup2(o, 1);
            dup2(null, 2);
            execl(CAMHOST_BIN, CAMHOST_BIN, "--simulate", "-p", "0", "--quiet", "--max-clients", "400",
                  "--max-per-address", "400", "-i", "-r 1280x720 -f 30", static_cast<char *>(nullptr));
            _exit(127);
        }
        port_ = bench::serving_port(out_);
    }
    ~camhost_process() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unlink(out_.c_str());
        rmdir(out_.substr(0, out_.rfind('/')).c_str());
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string out_;
};

camhost_process &camhost() {
    static camhost_process *p = new camhost_process;  // one for the whole run, ended at exit below
    return *p;
}

// ---------------------------------------------------------------------------
// The minimal sender: the same frame, at the same rate, to N sockets, from one
// epoll thread writing whatever each socket takes.

std::string one_jpeg() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(camhost().port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) std::exit(1);
    const std::string req = "GET /inputs/0/snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, size_t(n));
    close(fd);
    return all.substr(all.find("\r\n\r\n") + 4);
}

// The sender: one thread, one epoll set, and per viewer per frame one sendmsg
// of the part header (stamped with the send time), the shared JPEG and the
// CRLF; a viewer whose socket is full finishes its part when epoll says it
// drains, and skips the frames that came meanwhile.
class epoll_sender {
  public:
    epoll_sender(const std::string &jpeg, size_t count) : jpeg_(jpeg) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_, 512);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        count_ = count;
    }
    ~epoll_sender() {
        for (auto &c : conns_) close(c.fd);
        close(listen_);
    }
    int port() const { return port_; }
    void accept_all() {
        conns_.reserve(count_);
        for (size_t i = 0; i < count_; ++i) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            conns_.push_back({fd, nullptr, 0});
        }
    }
    // Sends a frame every 1/FPS s until `until`; the CPU time of this thread.
    double run(clock_type::time_point until) {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        for (auto &c : conns_) {
            epoll_event e{EPOLLOUT | EPOLLET, {.ptr = &c}};
            epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e);
        }
        timespec cpu0{}, cpu1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        auto next = clock_type::now();
        epoll_event events[256];
        while (clock_type::now() < until) {
            const auto now = clock_type::now();
            if (now >= next) {
                const auto f = std::make_shared<part>();
                char head[160];
                std::snprintf(head, sizeof head,
                              "--camhostframe\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n"
                              "X-Timestamp: %.6f\r\n\r\n",
                              jpeg_.size(), monotonic_seconds());
                f->head = head;
                latest_ = f;
                for (auto &c : conns_)
                    if (!c.current) {
                        c.current = latest_;  // a viewer still sending the last frame skips this one
                        write_some(c);
                    }
                next += std::chrono::microseconds(1000000 / FPS);
            }
            // Rounded up: a wait rounded down to 0 ms would spin through the last millisecond.
            const long wait_us =
                std::chrono::duration_cast<std::chrono::microseconds>(next - clock_type::now()).count();
            const int wait_ms = int(std::max<long>(0, (wait_us + 999) / 1000));
            const int n = epoll_wait(ep, events, 256, wait_ms);
            for (int i = 0; i < n; ++i) {
                conn &c = *static_cast<conn *>(events[i].data.ptr);
                if (c.current) write_some(c);
            }
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        close(ep);
        return double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    }

  private:
    struct part {
        std::string head;
    };
    struct conn {
        int fd;
        std::shared_ptr<const part> current;
        size_t offset = 0;
    };
    void write_some(conn &c) {
        const std::string &head = c.current->head;
        const size_t total = head.size() + jpeg_.size() + 2;
        while (c.offset < total) {
            iovec iov[3];
            int k = 0;
            size_t skip = c.offset;
            auto add = [&](const char *p, size_t n) {
                if (skip >= n) {
                    skip -= n;
                    return;
                }
                iov[k++] = {const_cast<char *>(p + skip), n - skip};
                skip = 0;
            };
            add(head.data(), head.size());
            add(jpeg_.data(), jpeg_.size());
            add("\r\n", 2);
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = size_t(k);
            const ssize_t n = sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return;
            c.offset += size_t(n);
        }
        c.offset = 0;
        c.current.reset();
    }
    std::string jpeg_;
    std::shared_ptr<const part> latest_;
    int listen_ = -1;
    int port_ = 0;
    size_t count_ = 0;
    std::vector<conn> conns_;
};

// ---------------------------------------------------------------------------

struct row {
    double min_fps = 0, mean_fps = 0, cpu_per_frame_us = 0, serving_cpu_per_frame_us = 0;
    long threads = 0, rss_kib = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;  // from the frame's stamp to the part's last byte
};

void take_latencies(row &r, std::vector<float> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return double(ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]); };
    r.p50_ms = at(0.50);
    r.p99_ms = at(0.99);
    r.max_ms = double(ms.back());
}
std::map<std::string, row> g_rows;

// Keeps the repetition with the least serving CPU per frame (load from other work only adds).
void keep(const std::string &key, const row &r) {
    const auto found = g_rows.find(key);
    if (found == g_rows.end() || r.serving_cpu_per_frame_us < found->second.serving_cpu_per_frame_us) g_rows[key] = r;
}
size_t g_frame_bytes = 0;
double g_idle_cpu_per_second = -1;  // camhost's own CPU time per second with no viewer

row summarise(const std::vector<uint64_t> &before, const std::vector<uint64_t> &after, double seconds) {
    row r;
    double sum = 0;
    // Starts above any real rate so that the first viewer replaces it. before and after must list
    // the viewers in the same order: 300 more parts in 10 s make 30 fps for that viewer.
    r.min_fps = 1e9;
    for (size_t i = 0; i < before.size(); ++i) {
        const double fps = double(after[i] - before[i]) / seconds;
        r.min_fps = std::min(r.min_fps, fps);
        sum += fps;
    }
    r.mean_fps = sum / double(before.size());
    return r;
}

uint64_t total(const std::vector<uint64_t> &v) {
    uint64_t t = 0;
    for (auto x : v) t += x;
    return t;
}

void measure_idle() {
    if (g_idle_cpu_per_second >= 0) return;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the start-up
    const double c0 = bench::process_cpu_seconds(camhost().pid());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    g_idle_cpu_per_second = (bench::process_cpu_seconds(camhost().pid()) - c0) / 5.0;
}

void BM_camhost(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    measure_idle();
    for (auto _ : state) {
        viewer_group viewers(n);
        viewers.connect_all(camhost().port(), "GET /inputs/0/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (!viewers.all_started(std::chrono::seconds(30))) {
            state.SkipWithError("not every viewer got a frame");
            return;
        }
        const auto before = viewers.counts();
        const double cpu0 = bench::process_cpu_seconds(camhost().pid());
        const auto t0 = clock_type::now();
        g_recording = true;
        std::this_thread::sleep_for(std::chrono::seconds(SECONDS));
        g_recording = false;
        const auto after = viewers.counts();
        const double cpu1 = bench::process_cpu_seconds(camhost().pid());
        viewers.stop_reading();
        const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
        row r = summarise(before, after, seconds);
        const double frames = double(total(after) - total(before));
        r.cpu_per_frame_us = (cpu1 - cpu0) / frames * 1e6;
        r.serving_cpu_per_frame_us = std::max(0.0, (cpu1 - cpu0) - g_idle_cpu_per_second * seconds) / frames * 1e6;
        take_latencies(r, viewers.latencies());
        r.threads = status_field(camhost().pid(), "Threads:");
        r.rss_kib = status_field(camhost().pid(), "VmRSS:");
        keep("camhost/" + std::to_string(n), r);
        state.SetIterationTime(seconds);
        state.counters["min_fps"] = r.min_fps;
        state.counters["cpu_us_per_frame"] = r.cpu_per_frame_us;
        state.counters["threads"] = double(r.threads);
    }
}

void BM_epoll_sender(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    static const std::string jpeg = one_jpeg();
    g_frame_bytes = jpeg.size();
    for (auto _ : state) {
        epoll_sender sender(jpeg, n);
        viewer_group viewers(n);
        viewers.connect_all(sender.port(), "");
        sender.accept_all();
        const auto t0 = clock_type::now();
        double cpu = 0;
        std::vector<uint64_t> before, after;
        std::thread counter([&] {
            // The window starts a second in, as camhost's does once every viewer has a frame.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            before = viewers.counts();
            g_recording = true;
            std::this_thread::sleep_for(std::chrono::seconds(SECONDS));
            g_recording = false;
            after = viewers.counts();
        });
        // The sender's CPU over the same window: run it 1 s, then the measured SECONDS.
        sender.run(t0 + std::chrono::seconds(1));
        cpu = sender.run(t0 + std::chrono::seconds(1 + SECONDS));
        counter.join();
        viewers.stop_reading();
        row r = summarise(before, after, SECONDS);
        take_latencies(r, viewers.latencies());
        r.cpu_per_frame_us = cpu / double(total(after) - total(before)) * 1e6;
        r.serving_cpu_per_frame_us = r.cpu_per_frame_us;
        keep("epoll_sender/" + std::to_string(n), r);
        state.SetIterationTime(SECONDS);
        state.counters["min_fps"] = r.min_fps;
        state.counters["cpu_us_per_frame"] = r.cpu_per_frame_us;
    }
}

constexpr double TARGET_RATIO = 1.1;  // camhost's serving CPU per frame over the sender's, N = 100 and 300

void print_table() {
    std::printf(
        "\nfan-out, MJPEG 1280x720 at %d fps (%zu bytes a frame), %d s per run; camhost with no viewer: "
        "%.1f ms CPU per second\n",
        FPS, g_frame_bytes, SECONDS, g_idle_cpu_per_second * 1000);
    std::printf("%7s %8s %8s %7s %7s %9s %9s %9s %6s %6s %15s %15s  %s\n", "viewers", "min fps", "mean fps",
                "threads", "RSS MiB", "camhost", "serving", "sender", "ratio", "target", "camhost p50/99",
                "sender p50/99", "");
    std::printf("%7s %8s %8s %7s %7s %9s %9s %9s %6s %6s %15s %15s\n", "", "", "", "", "", "us/frame", "us/frame",
                "us/frame", "", "", "ms (max)", "ms (max)");
    int over = 0;
    long threads = -1;
    bool same_threads = true;
    for (int n : VIEWER_COUNTS) {
        const auto c = g_rows.find("camhost/" + std::to_string(n));
        const auto s = g_rows.find("epoll_sender/" + std::to_string(n));
        if (c == g_rows.end() || s == g_rows.end()) continue;
        if (threads >= 0 && c->second.threads != threads) same_threads = false;
        threads = c->second.threads;
        const double ratio = c->second.serving_cpu_per_frame_us / s->second.cpu_per_frame_us;
        const bool checked = n >= 100;
        const bool ok = c->second.min_fps >= 29 && s->second.min_fps >= 29 && (!checked || ratio <= TARGET_RATIO);
        if (!ok) ++over;
        char target[16] = "-", lat_c[40], lat_s[40];
        if (checked) std::snprintf(target, sizeof target, "%.2f", TARGET_RATIO);
        std::snprintf(lat_c, sizeof lat_c, "%.1f/%.1f (%.0f)", c->second.p50_ms, c->second.p99_ms, c->second.max_ms);
        std::snprintf(lat_s, sizeof lat_s, "%.1f/%.1f (%.0f)", s->second.p50_ms, s->second.p99_ms, s->second.max_ms);
        std::printf("%7d %8.1f %8.1f %7ld %7.1f %9.1f %9.1f %9.1f %6.2f %6s %15s %15s  %s\n", n, c->second.min_fps,
                    c->second.mean_fps, c->second.threads, double(c->second.rss_kib) / 1024.0,
                    c->second.cpu_per_frame_us, c->second.serving_cpu_per_frame_us, s->second.cpu_per_frame_us, ratio,
                    target, lat_c, lat_s, ok ? "ok" : "OVER");
    }
    if (!same_threads) {
        std::printf("camhost's thread count differs between runs: OVER\n");
        ++over;
    }
    if (over > 0) std::printf("%d row(s) miss a target\n", over);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average at the end: %.2f %.2f %.2f on %ld online cores\n", load[0], load[1], load[2],
                    sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

int main(int argc, char **argv) {
    // Set before the first call of camhost(), which forks: an ignored signal stays ignored through
    // fork and exec, so the child starts with it ignored too.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (camhost().port() == 0) {
        std::fprintf(stderr, "fanout_bench: camhost did not start (%s)\n", CAMHOST_BIN);
        return 1;
    }
    for (int n : VIEWER_COUNTS) {
        // A single iteration already lasts the whole measured window, so the library must not
        // repeat it to settle on a count. Manual time reports that window without the set-up
        // around it. The rows use keys of their own, so the suffixes the library adds to names
        // don't matter.
        benchmark::RegisterBenchmark(("camhost/" + std::to_string(n)).c_str(), BM_camhost)
            ->Arg(n)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("epoll_sender/" + std::to_string(n)).c_str(), BM_epoll_sender)
            ->Arg(n)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    delete &camhost();
    return 0;
}
