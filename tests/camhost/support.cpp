#include "support.h"

#include <fcntl.h>
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>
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

Camhost::Camhost(const std::vector<std::string> &args) : dir_(temp_dir()) {
    std::vector<std::string> argv{CAMHOST_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, dir_ + "/out", dir_ + "/err");
    if (pid_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + start_bound;
    while (std::chrono::steady_clock::now() < until) {
        // "camhost: serving N input(s) at http://ADDRESS:PORT/ ..."
        const std::string text = out();
        const auto at = text.find(" at http://");
        const auto colon = at == std::string::npos ? at : text.find(':', at + 11);
        const auto slash = colon == std::string::npos ? colon : text.find('/', colon);
        if (text.find("serving ") != std::string::npos && slash != std::string::npos) {
            port_ = std::atoi(text.substr(colon + 1, slash - colon - 1).c_str());
            return;
        }
        if (auto code = wait_for(pid_, std::chrono::milliseconds(20))) {
            status_ = code;
            return;
        }
    }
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

namespace {

struct StrictError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr c) {
    auto *e = reinterpret_cast<StrictError *>(c->err);
    c->err->format_message(c, e->message);
    std::longjmp(e->jump, 1);
}

void on_message(j_common_ptr c, int level) {
    if (level < 0) on_error(c);  // warnings: corrupt or truncated data
}


// Reads the whole image into `d`; runs after the jump point is set.
void read_image(jpeg_decompress_struct &c, const std::string &jpeg, Decoded &d) {
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char *>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&c, TRUE);
    jpeg_start_decompress(&c);
    std::vector<unsigned char> row(static_cast<size_t>(c.output_width) * c.output_components);
    double sum = 0;
    unsigned long long samples = 0;
    while (c.output_scanline < c.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&c, &r, 1);
        for (unsigned char v : row) sum += v;
        samples += row.size();
    }
    jpeg_finish_decompress(&c);
    d.width = c.output_width;
    d.height = c.output_height;
    d.mean = samples ? sum / static_cast<double>(samples) : 0;
    d.ok = true;
}

}  // namespace

Decoded decode_jpeg(const std::string &jpeg) {
    Decoded d;
    jpeg_decompress_struct c{};
    StrictError err{};
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    err.mgr.emit_message = on_message;
    jpeg_create_decompress(&c);
    if (setjmp(err.jump)) {
        d.ok = false;
        d.error = err.message;
    } else {
        read_image(c, jpeg, d);
    }
    jpeg_destroy_decompress(&c);
    return d;
}

}  // namespace camhost_test
