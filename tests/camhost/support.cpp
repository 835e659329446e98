#include "support.h"

#include "jpeg_decode.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace camhost_test {

namespace {

pid_t spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for the child up to `bound`; nullopt while it still runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int reap(pid_t pid, std::chrono::seconds bound) {
    if (auto code = wait_for(pid, bound)) return *code;
    kill(pid, SIGKILL);
    wait_for(pid, std::chrono::seconds(10));
    return -1;
}

// CMAKE_CROSSCOMPILING_EMULATOR as CMake hands it over: a ;-separated list.
std::vector<std::string> split_emulator(const std::string &list) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < list.size()) {
        const size_t end = std::min(list.find(';', start), list.size());
        if (end > start) words.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

}  // namespace

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string temp_dir() {
    char tmpl[] = "/tmp/camhost-test-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

Outcome run(const std::vector<std::string> &argv, std::chrono::seconds bound) {
    const std::string dir = temp_dir();
    Outcome o;
    const pid_t pid = spawn(argv, dir + "/out", dir + "/err");
    if (pid < 0) {
        o.err = "cannot start " + argv[0];
        return o;
    }
    o.exit_code = reap(pid, bound);
    o.out = read_file(dir + "/out");
    o.err = read_file(dir + "/err");
    std::system(("rm -rf '" + dir + "'").c_str());
    return o;
}

Camhost::Camhost(const std::vector<std::string> &args, bool wait_serving) : dir_(temp_dir()) {
    // A cross-built camhost runs under the emulator: the machines have no binfmt handler.
    std::vector<std::string> argv = split_emulator(CAMHOST_EMULATOR);
    argv.push_back(CAMHOST_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, dir_ + "/out", dir_ + "/err");
    if (pid_ < 0 || !wait_serving) return;
    await_serving();
}

bool Camhost::await_err(const std::string &text, std::chrono::seconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool Camhost::await_serving() {
    if (pid_ < 0 || status_) return serving();
    const auto until = std::chrono::steady_clock::now() + start_bound;
    while (std::chrono::steady_clock::now() < until) {
        // "camhost: serving N input(s) at http://ADDRESS:PORT/ ..."
        const std::string text = out();
        const auto at = text.find(" at http://");
        const auto colon = at == std::string::npos ? at : text.find(':', at + 11);
        const auto slash = colon == std::string::npos ? colon : text.find('/', colon);
        if (text.find("serving ") != std::string::npos && slash != std::string::npos) {
            port_ = std::atoi(text.substr(colon + 1, slash - colon - 1).c_str());
            return true;
        }
        if (auto code = wait_for(pid_, std::chrono::milliseconds(20))) {
            status_ = code;
            return false;
        }
    }
    return false;
}

Camhost::~Camhost() {
    if (!status_ && pid_ > 0) stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
}

std::string Camhost::url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

int Camhost::stop() {
    if (status_) return *status_;
    if (pid_ < 0) return -1;
    kill(pid_, SIGTERM);
    status_ = reap(pid_, stop_bound);
    return *status_;
}

int Camhost::wait() {
    if (status_) return *status_;
    if (pid_ < 0) return -1;
    status_ = reap(pid_, start_bound);
    return *status_;
}

std::string Camhost::out() const { return read_file(dir_ + "/out"); }
std::string Camhost::err() const { return read_file(dir_ + "/err"); }

Decoded decode_jpeg(const std::string &jpeg) {
    const testjpeg::Decoded decoded =
        testjpeg::decode(reinterpret_cast<const uint8_t *>(jpeg.data()), jpeg.size());
    Decoded d;
    d.ok = decoded.ok;
    d.error = decoded.error;
    d.width = unsigned(decoded.width);
    d.height = unsigned(decoded.height);
    double sum = 0;
    for (uint8_t v : decoded.rgb) sum += v;
    d.mean = decoded.rgb.empty() ? 0 : sum / double(decoded.rgb.size());
    return d;
}

}  // namespace camhost_test
