// Helpers for camhost's tests: child processes with bounded waits, and a
// strict JPEG decoder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace camhost_test {

// Generous bounds: the tests run on loaded two-core machines too.
constexpr std::chrono::seconds start_bound{60};
constexpr std::chrono::seconds stop_bound{30};

struct Outcome {
    int exit_code = -1;  // -1: killed after the bound, or by a signal
    std::string out, err;
};

// Runs a program to its end (killed after `bound`).
Outcome run(const std::vector<std::string> &argv, std::chrono::seconds bound = std::chrono::seconds(120));

// A camhost process whose output goes to files of its own.
class Camhost {
public:
    // Starts camhost with `args` and waits for its "serving" line (or its end);
    // with `wait_serving` false it returns at once (see await_serving).
    explicit Camhost(const std::vector<std::string> &args, bool wait_serving = true);
    ~Camhost();
    Camhost(const Camhost &) = delete;
    Camhost &operator=(const Camhost &) = delete;

    // Waits up to start_bound for the "serving" line; false when camhost ended first.
    bool await_serving();
    // Waits up to `bound` for `text` on camhost's standard error.
    bool await_err(const std::string &text, std::chrono::seconds bound = start_bound) const;
    bool serving() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string &path = "/") const;
    // SIGTERM, then waits for the end; the exit code (-1 when it had to be killed).
    int stop();
    // Waits for an end that needs no signal (start-up failures).
    int wait();
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::optional<int> status_;
    std::string dir_;
};

struct Decoded {
    bool ok = false;
    std::string error;
    unsigned width = 0, height = 0;
    double mean = 0;  // mean of all samples, 0 to 255
};
// Decodes a complete JPEG; a warning (such as truncated data) counts as a failure.
Decoded decode_jpeg(const std::string &jpeg);

std::string read_file(const std::string &path);
std::string temp_dir();

}  // namespace camhost_test
