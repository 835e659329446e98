/*
 * Runs camhost and other programs as child processes for the tests, and talks to the server over
 * plain loopback sockets. A child's output goes to files in a directory of its own, so a test can
 * read it while the child runs; the camhost wrapper polls that output for the announced address,
 * which gives the port that later requests need. The HTTP side builds on one connection type whose
 * bounded receive feeds both the response parser and the multipart stream reader. An exit status
 * is kept once known, so later calls neither wait for nor signal a process that has been reaped.
 */
#include "support.h"

#include <gtest/gtest.h>

#include "base64.h"
#include "jpeg_decode.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char **environ;

namespace camhost_test {

// A file that cannot be opened reads as "", the same as an empty one, so pollers can call this
// before the file exists.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The mode given to open is cut by the umask, so chmod sets the exact bits afterwards. A file
// already there keeps its contents, as nothing truncates it.
void make_node(const std::string &path, mode_t mode) {
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY, mode));
    ::chmod(path.c_str(), mode);
}

// Removes whatever stands at the path first, because bind fails on an existing name. The socket is
// bound but never listens, so the node exists while a connect to it is refused.
bound_socket::bound_socket(const std::string &path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        ADD_FAILURE() << "cannot bind a socket at " << path << ": " << std::strerror(errno);
}

bound_socket::~bound_socket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/camhost-test-XXXXXX";
    const char *d = mkdtemp(tmpl);
    // Without a fresh directory the tests fall back to /tmp itself; the destructor compares
    // against that name so that it never removes the shared directory.
    path_ = d ? d : "/tmp";
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
}

// ---------------------------------------------------------------------------
// Child processes.

namespace {

// A cross-built camhost runs under the emulator (the machines have no binfmt
// handler): CMAKE_CROSSCOMPILING_EMULATOR, a ;-separated list, before it.
std::vector<std::string> with_emulator(const std::vector<std::string> &argv) {
    const std::string emulator = CAMHOST_EMULATOR;
    // The emulator goes before camhost alone; a native tool such as openssl runs as given.
    if (emulator.empty() || argv.empty() || argv[0] != CAMHOST_BIN) return argv;
    std::vector<std::string> words;
    // Splits at each ';' and drops empty items. For "a;;b": start 0 and end 1 give "a", start 2
    // and end 2 give nothing, then find returns npos, which min cuts to the size 4, giving "b".
    for (size_t start = 0; start < emulator.size();) {
        const size_t end = std::min(emulator.find(';', start), emulator.size());
        if (end > start) words.push_back(emulator.substr(start, end - start));
        start = end + 1;
    }
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

}  // namespace

// Starts the program with input, or /dev/null, as its standard input, and with output files that
// wait_for's callers can read at any time. The entries of env are added to the inherited
// environment. A program that cannot be executed still counts as started and ends with 127.
child::child(const std::vector<std::string> &given_argv, const std::vector<std::string> &env,
             const std::string &input) {
    const std::vector<std::string> argv = with_emulator(given_argv);
    char tmpl[] = "/tmp/camhost-child-XXXXXX";
    if (const char *d = mkdtemp(tmpl)) dir_ = d;
    const std::string out = dir_ + "/out", err = dir_ + "/err", in_path = input.empty() ? "/dev/null" : input;
    // Everything the child needs is made before fork: after it, only system calls.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char **e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.insert(env_store.end(), env.begin(), env.end());
    std::vector<char *> envp;
    // Pointers are taken only after env_store has its last entry: growing the vector could move
    // the strings and leave these dangling.
    for (auto &e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Taken before fork, so that the child can tell whether its parent is still the same process.
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        // SIGKILL when the thread that forked ends: a test killed on a time-out leaves no child.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended between fork and prctl. The death signal would then never
        // come, so the child leaves by itself.
        if (getppid() != parent) _exit(127);
        const int in = open(in_path.c_str(), O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit, not exit: the child must not run the test program's exit handlers or flush its
        // copied stdio buffers a second time.
        if (in < 0 || o < 0 || e < 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // The signal mask survives exec. A signal blocked in the forking thread would stay blocked
        // in the child, and a stop by SIGTERM would have no effect.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Searches PATH, so a bare name such as "openssl" works. It returns only on failure, hence
        // the exit after it.
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    pid_ = pid;
    // Where the kernel offers no pidfd this is -1, and wait_for falls back to asking waitpid
    // without blocking.
    if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

// A child still running is killed at once (a bound of 0) and reaped before its directory goes, so
// it leaves neither a zombie nor files.
child::~child() {
    if (pid_ > 0 && !status_) reap(std::chrono::milliseconds(0));
    if (pidfd_ >= 0) close(pidfd_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// Gives nullopt while the child runs, otherwise its exit code, or -1 if a signal ended it or it
// never started. The result is stored because waitpid can collect a child only once.
std::optional<int> child::wait_for(std::chrono::milliseconds bound) {
    if (status_) return status_;
    if (pid_ <= 0) return -1;
    // The pidfd becomes readable when the child ends.
    pollfd p{pidfd_, POLLIN, 0};
    if (pidfd_ >= 0 && poll(&p, 1, static_cast<int>(bound.count())) == 0) return std::nullopt;
    int st = 0;
    // A readable pidfd means the child has ended, so the blocking form returns at once. Without a
    // pidfd, WNOHANG returns 0 for a child still running.
    const pid_t r = waitpid(pid_, &st, pidfd_ >= 0 ? 0 : WNOHANG);
    if (r == 0) return std::nullopt;
    status_ = r == pid_ && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
}

// Waits up to the bound, then kills. A child that overran gives -1 even if it managed to exit with
// 0 just before the signal, so a time-out never passes for success.
int child::reap(std::chrono::milliseconds bound) {
    if (auto code = wait_for(bound)) return *code;
    kill(pid_, SIGKILL);
    wait_for(std::chrono::seconds(10));
    status_ = -1;
    return -1;
}

std::string child::out() const { return read_file(dir_ + "/out"); }
std::string child::err() const { return read_file(dir_ + "/err"); }

// The output is read after reap, when it is complete, and before c goes out of scope and deletes
// the files.
outcome run(const std::vector<std::string> &argv, std::chrono::seconds bound, const std::vector<std::string> &env,
            const std::string &input) {
    child c(argv, env, input);
    outcome o;
    if (!c.started()) {
        o.err = "cannot start " + argv[0];
        return o;
    }
    o.exit_code = c.reap(bound);
    o.out = c.out();
    o.err = c.err();
    return o;
}

namespace {

std::vector<std::string> camhost_argv(const std::vector<std::string> &args) {
    std::vector<std::string> argv{CAMHOST_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

camhost::camhost(const std::vector<std::string> &args, const std::vector<std::string> &env, bool wait_serving)
    : proc_(camhost_argv(args), env) {
    if (wait_serving) await_serving();
}

// Searches the whole error output each time, so text written before the call counts too. The text
// is looked for at least once, even with a bound of 0.
bool camhost::await_err(const std::string &text, std::chrono::seconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Polls standard output for the line that announces any of the words, and takes scheme and port
// from it. This is how a server started with port 0 tells the test which port it got. False when
// the process ends first or START_BOUND passes.
bool camhost::await_address(const std::vector<std::string> &words) {
    if (!proc_.started() || status_) return false;
    const auto until = std::chrono::steady_clock::now() + START_BOUND;
    while (std::chrono::steady_clock::now() < until) {
        // "camhost: serving N input(s) at SCHEME://ADDRESS:PORT/ ..." (or "answering at ...")
        const std::string text = out();
        for (const auto &word : words) {
            const auto serving = text.find("camhost: " + word + " ");
            const auto at = serving == std::string::npos ? serving : text.find(" at ", serving);
            const auto end = at == std::string::npos ? at : text.find("/ ", at);
            if (end != std::string::npos) {
                const std::string url = text.substr(at + 4, end - at - 4);  // SCHEME://ADDRESS:PORT
                scheme_ = url.substr(0, url.find("://"));
                port_ = std::atoi(url.c_str() + url.rfind(':') + 1);
                return true;
            }
        }
        // Not yet: look again shortly, unless it has ended.
        if (auto code = proc_.wait_for(std::chrono::milliseconds(20))) {
            status_ = code;
            return false;
        }
    }
    return false;
}

// Only success is remembered; after a failure the next call looks again.
bool camhost::await_serving() {
    if (serving_) return true;
    serving_ = await_address({"serving"});
    return serving_;
}

// Accepts either announcement, and leaves serving_ as it is, so await_serving still waits for its
// own line later.
bool camhost::await_answering() { return await_address({"answering", "serving"}); }

std::optional<int> camhost::ended_within(std::chrono::milliseconds bound) {
    if (status_) return status_;
    if (auto code = proc_.wait_for(bound)) status_ = code;
    return status_;
}

camhost::~camhost() {
    if (!status_ && proc_.started()) stop();
}

std::string camhost::url(const std::string &path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

// May be called repeatedly: later calls return the first result. -1 stands for a process that
// never started, was ended by a signal, or had to be killed after STOP_BOUND.
int camhost::stop(int signal) {
    if (status_) return *status_;
    if (!proc_.started()) return -1;
    kill(proc_.pid(), signal);
    status_ = proc_.reap(STOP_BOUND);
    return *status_;
}

// For a run that should end by itself: nothing is sent until START_BOUND has passed, then it is
// killed and gives -1.
int camhost::wait() {
    if (status_) return *status_;
    status_ = proc_.reap(START_BOUND);
    return *status_;
}

// Each entry under task is one thread, apart from "." and "..". A process that is gone gives 0.
int camhost::threads() const {
    int n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(proc_.pid()) + "/task").c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

long camhost::rss_kib() const {
    std::istringstream in(read_file("/proc/" + std::to_string(proc_.pid()) + "/status"));
    // atol skips the blanks after the 6 characters of "VmRSS:" and stops before the unit, so
    // "VmRSS:   5120 kB" gives 5120. The line is absent once the process has ended, which gives
    // -1.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// ---------------------------------------------------------------------------
// HTTP client.

std::string http_response::header(const std::string &name) const {
    // read_response stores names in lower case. A missing header and an empty one both give "".
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

// A source address is bound before connecting, with port 0 so that the kernel picks one; this
// makes one machine look like several hosts to the server. After any failure fd_ is -1, and
// sending or receiving then fails quietly.
connection::connection(const std::string &address, int port, const std::string &source) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

connection::~connection() {
    if (fd_ >= 0) close(fd_);
}

bool connection::send_all(const std::string &bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

// Returns at most one read's worth, with bytes left over from an earlier response first. "" means
// that the time ran out or that the connection ended or failed; closed_ tells the two apart.
std::string connection::receive(std::chrono::milliseconds bound) {
    if (!pending_.empty()) return std::exchange(pending_, std::string());
    if (fd_ < 0 || closed_) return "";
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return "";
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        closed_ = true;
        return "";
    }
    return std::string(buf, static_cast<size_t>(n));
}

// One bound covers head and body together. The status is filled in only at the very end, so a
// response cut short carries an error and not its status.
http_response connection::read_response(std::chrono::milliseconds bound) {
    http_response r;
    const auto until = std::chrono::steady_clock::now() + bound;
    std::string data;
    auto left = [&] {
        // Never below 0, because poll takes a negative time-out as waiting forever.
        return std::max<std::chrono::milliseconds>(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const std::string more = receive(left());
        if (more.empty()) {
            r.error = closed_ ? "closed before the response head" : "no response head in time";
            return r;
        }
        data += more;
    }
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // "HTTP/1.1 200" is 12 characters, the shortest line accepted; the code starts at index 9.
    if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) {
        r.error = "not an HTTP response: " + line;
        return r;
    }
    const int status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        // getline splits at the newline and leaves the carriage return. The last header has none,
        // since the head was cut before it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        value.erase(0, value.find_first_not_of(' '));
        // A repeated header keeps its last value.
        r.headers[name] = value;
    }
    std::string body = data.substr(head_end + 4);
    const std::string length = r.header("content-length");
    // Without a length, want is the largest size_t, so the loop reads until the connection ends or
    // the time is up, and whatever came is the body.
    const size_t want = length.empty() ? std::string::npos : std::stoul(length);
    while (body.size() < want) {
        const std::string more = receive(left());
        if (more.empty()) break;
        body += more;
    }
    if (want != std::string::npos && body.size() < want) {
        r.error = "the body ended after " + std::to_string(body.size()) + " of " + length + " bytes";
        return r;
    }
    // Bytes past this body belong to the next response on the connection: with 5 wanted and 8
    // read, 3 go to pending_, which receive hands out first.
    if (want != std::string::npos && body.size() > want) {
        pending_ = body.substr(want);
        body.resize(want);
    }
    r.status = status;
    r.body = std::move(body);
    return r;
}

http_response request(int port, const std::string &path, const request_options &o) {
    connection c(o.address, port, o.source);
    if (!c.open()) {
        http_response r;
        r.error = "cannot connect";
        return r;
    }
    std::string text = o.method + " " + path + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto &[name, value] : o.headers) {
        text += name + ": " + value + "\r\n";
        // A Host given by the caller, in any letter case, replaces the default one, so a test can
        // send its own.
        if (strcasecmp(name.c_str(), "Host") == 0) has_host = true;
    }
    if (!has_host) text += "Host: " + o.address + ":" + std::to_string(port) + "\r\n";
    // A POST without a body still states a length of 0, so the server knows that nothing follows.
    if (!o.body.empty() || o.method == "POST") text += "Content-Length: " + std::to_string(o.body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n" + o.body;
    if (!c.send_all(text)) {
        http_response r;
        r.error = "cannot send the request";
        return r;
    }
    return c.read_response(o.bound);
}

http_response post_json(int port, const std::string &path, const std::string &body) {
    request_options o;
    o.method = "POST";
    o.headers = {{"Content-Type", "application/json"}};
    o.body = body;
    return request(port, path, o);
}

// A failed request marks the test as failed but returns an empty object, so the test goes on; a
// 200 whose body is not JSON throws.
nlohmann::json get_json(int port, const std::string &path) {
    const http_response r = request(port, path);
    if (r.status != 200) {
        ADD_FAILURE() << path << ": " << r.status << " " << r.error << r.body;
        return nlohmann::json::object();
    }
    return nlohmann::json::parse(r.body);
}

// Takes bytes cut at any point: incomplete data stays in buf_ for the next call. The response head
// is dropped once, then whole parts are moved out one by one. Returns the total of parts so far,
// not those added by this call.
size_t part_reader::feed(const std::string &bytes) {
    buf_ += bytes;
    if (!head_done_) {
        const auto end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) return parts.size();
        buf_.erase(0, end + 4);
        head_done_ = true;
    }
    for (;;) {
        const auto head_end = buf_.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        const std::string head = buf_.substr(0, head_end);
        const auto at = head.find("Content-Length: ");
        // The boundary must stand at the very start of what is left, so a wrong length in the part
        // before shows up here. The bytes are not removed, so later calls stop at the same place.
        if (head.rfind("--camhostframe\r\n", 0) != 0 || at == std::string::npos) {
            bad_ = true;
            break;
        }
        const size_t len = std::stoul(head.substr(at + 16));
        // A part counts once its closing line break is there too: a 60-byte head and a length of
        // 1000 need 60 + 4 + 1000 + 2 = 1066 bytes.
        if (buf_.size() < head_end + 4 + len + 2) break;
        parts.push_back(buf_.substr(head_end + 4, len));
        buf_.erase(0, head_end + 4 + len + 2);
    }
    return parts.size();
}

stream_viewer::stream_viewer(int port, const std::string &path) : conn_("127.0.0.1", port) {
    conn_.send_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

// count is the total since the stream began, so a caller that wants 60 more asks for its present
// total plus 60. The result may be above count, as one read can complete several parts, or below
// it on a time-out, a bad part or the end.
size_t stream_viewer::read_parts(size_t count, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (reader.parts.size() < count && !reader.bad() && !conn_.closed()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        reader.feed(conn_.receive(left));
    }
    return reader.parts.size();
}

// Returns "" on success and the error text otherwise. The key is written without a passphrase, so
// a server can load it unattended.
std::string make_certificate(const std::string &dir) {
    const outcome o = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                           dir + "/key.pem", "-out", dir + "/cert.pem"});
    return o.exit_code == 0 ? "" : "openssl failed: " + o.err;
}

// The password goes in through standard input, as a file with one line. Trailing newlines are
// stripped so that the hash fits into a "user:hash" line; "" means that the run failed.
std::string hash_with_camhost(const std::string &dir, const std::string &password) {
    write_file(dir + "/password", password + "\n");
    const outcome o = run({CAMHOST_BIN, "--hash-password"}, std::chrono::seconds(30), {}, dir + "/password");
    std::string hash = o.exit_code == 0 ? o.out : "";
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    return hash;
}

std::string basic_credentials(const std::string &user, const std::string &password) {
    return "Basic " + testsupport::base64(user + ":" + password);
}

decoded decode_jpeg(const std::string &jpeg) {
    const testjpeg::Decoded d = testjpeg::decode(reinterpret_cast<const uint8_t *>(jpeg.data()), jpeg.size());
    decoded out;
    out.ok = d.ok;
    out.error = d.error;
    out.width = unsigned(d.width);
    out.height = unsigned(d.height);
    double sum = 0;
    for (uint8_t v : d.rgb) sum += v;
    // The mean runs over all colour samples together: a single pixel of 10, 20, 30 gives 20. An
    // image without samples gives 0 instead of a division by zero.
    out.mean = d.rgb.empty() ? 0 : sum / double(d.rgb.size());
    return out;
}

}  // namespace camhost_test
