// Helpers for camhost's tests: child processes with bounded waits that die
// with the test, a small HTTP client on plain sockets, a reader of MJPEG
// streams, and a strict JPEG decoder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace camhost_test {

// Generous bounds: the tests run on loaded two-core machines too.
constexpr std::chrono::seconds START_BOUND{60};
constexpr std::chrono::seconds STOP_BOUND{30};

struct outcome {
    int exit_code = -1;  // -1: killed after the bound, or by a signal
    std::string out, err;
};

// A child process that gets SIGKILL when the test process ends, however it
// ends (a CTest time-out included). Standard output and error go to files.
// camhost itself (CAMHOST_BIN) runs under the emulator when cross-built.
class child {
  public:
    // `env` entries NAME=VALUE are added to the environment; standard input
    // comes from `input` (a file), else /dev/null.
    child(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
          const std::string &input = "");
    ~child();
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }  // readable once the child has ended
    bool started() const { return pid_ > 0; }
    // The exit code once the child has ended within `bound`; nullopt while it runs.
    std::optional<int> wait_for(std::chrono::milliseconds bound);
    // Waits up to `bound`, then kills; the exit code, -1 when killed.
    int reap(std::chrono::milliseconds bound);
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
    std::string dir_;
};

// Runs a program to its end (killed after `bound`).
outcome run(const std::vector<std::string> &argv, std::chrono::seconds bound = std::chrono::seconds(120),
            const std::vector<std::string> &env = {}, const std::string &input = "");

// A camhost process.
class camhost {
  public:
    // Starts camhost with `args` and waits for its "serving" line (or its end);
    // with `wait_serving` false it returns at once (see await_serving).
    explicit camhost(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                     bool wait_serving = true);
    ~camhost();  // stops it if it still runs
    camhost(const camhost &) = delete;
    camhost &operator=(const camhost &) = delete;

    // Waits up to START_BOUND for the "serving" line; false when camhost ended first.
    bool await_serving();
    // Waits up to START_BOUND for the line camhost prints when it answers while it
    // waits for a camera (or for the "serving" line); false when camhost ended first.
    bool await_answering();
    // The exit code once camhost has ended within `bound`; nullopt while it runs.
    std::optional<int> ended_within(std::chrono::milliseconds bound);
    // Waits up to `bound` for `text` on camhost's standard error.
    bool await_err(const std::string &text, std::chrono::seconds bound = START_BOUND) const;
    bool serving() const { return serving_; }
    int port() const { return port_; }
    pid_t pid() const { return proc_.pid(); }
    std::string url(const std::string &path = "/") const;
    // The signal, then waits for the end; the exit code (-1 when it had to be killed).
    int stop(int signal = 15);
    // Waits for an end that needs no signal (start-up failures).
    int wait();
    std::string out() const { return proc_.out(); }
    std::string err() const { return proc_.err(); }

    // From /proc: threads, resident memory.
    int threads() const;
    long rss_kib() const;

  private:
    // Waits for a line "camhost: WORD ... at SCHEME://ADDRESS:PORT/ ..." and takes the address.
    bool await_address(const std::vector<std::string> &words);
    child proc_;
    int port_ = 0;
    bool serving_ = false;
    std::string scheme_ = "http";
    std::optional<int> status_;
};

// ---------------------------------------------------------------------------
// HTTP on plain sockets.

struct http_response {
    int status = 0;                              // 0: no complete answer (see error)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;
    std::string header(const std::string &name) const;
};

// One TCP connection to a loopback address, optionally from a given source address.
class connection {
  public:
    connection(const std::string &address, int port, const std::string &source = "");
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // False when the peer has closed or reset the connection.
    bool send_all(const std::string &bytes);
    // Bytes that arrived within `bound`; "" on end of stream or time-out (see closed()).
    std::string receive(std::chrono::milliseconds bound);
    bool closed() const { return closed_; }
    // One response (Content-Length, or up to the end of the connection).
    http_response read_response(std::chrono::milliseconds bound);

  private:
    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
};

struct request_options {
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;  // a Host header is added unless given
    std::string body;
    std::chrono::milliseconds bound{30000};
    std::string address = "127.0.0.1";
    std::string source;  // the client's own address; empty: any
};

// One request on a connection of its own.
http_response request(int port, const std::string &path, const request_options &o = {});
http_response post_json(int port, const std::string &path, const std::string &body);
// The JSON of a GET that must answer 200 (a test failure otherwise, and an empty object).
nlohmann::json get_json(int port, const std::string &path);

// The parts of a multipart/x-mixed-replace MJPEG stream.
class part_reader {
  public:
    // Feeds bytes; returns the number of complete parts so far.
    size_t feed(const std::string &bytes);
    bool bad() const { return bad_; }
    std::vector<std::string> parts;

  private:
    std::string buf_;
    bool bad_ = false;
    bool head_done_ = false;  // the HTTP response head has been skipped
};

// A stream request on its own connection, read part by part.
class stream_viewer {
  public:
    stream_viewer(int port, const std::string &path = "/inputs/0/stream.mjpg");
    // Reads until `count` parts have arrived in all (one read may bring more), the stream ends, or
    // `bound` passes; returns the parts that arrived.
    size_t read_parts(size_t count, std::chrono::milliseconds bound);
    bool ended() const { return conn_.closed(); }
    part_reader reader;

  private:
    connection conn_;
};

// ---------------------------------------------------------------------------

struct decoded {
    bool ok = false;
    std::string error;
    unsigned width = 0, height = 0;
    double mean = 0;  // mean of all samples, 0 to 255
};
// Decodes a complete JPEG; a warning (such as truncated data) counts as a failure.
decoded decode_jpeg(const std::string &jpeg);

// A self-signed certificate for localhost and 127.0.0.1 made with openssl:
// DIR/cert.pem and DIR/key.pem. Returns an error text or "".
std::string make_certificate(const std::string &dir);
// A password hash made by camhost --hash-password ("" on failure).
std::string hash_with_camhost(const std::string &dir, const std::string &password);
// The value of an Authorization header with HTTP Basic credentials.
std::string basic_credentials(const std::string &user, const std::string &password);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
// An empty file standing in for a device node, with this mode.
void make_node(const std::string &path, mode_t mode = 0660);
// A Unix socket bound at `path` while alive (the path is removed with it): a
// node that exists but does not open (ENXIO), as a device node can answer
// after its device went away.
class bound_socket {
  public:
    explicit bound_socket(const std::string &path);
    ~bound_socket();
    bound_socket(const bound_socket &) = delete;
    bound_socket &operator=(const bound_socket &) = delete;

  private:
    int fd_ = -1;
    std::string path_;
};
// A fresh directory that removes itself with its contents.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace camhost_test
