// One line per request: time, client, method, path, status, bytes, duration, user.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace camhost {

struct access_record {
    std::string client, method, path, user;
    unsigned status = 0;
    unsigned long long bytes = 0;
    double seconds = 0;
    bool periodic = false;  // a page's state poll
};

class access_log {
  public:
    // `path` empty: standard error. Returns an error text or "".
    std::string open(const std::string &path, bool all, bool quiet);
    ~access_log();
    void write(const access_record &r);
    // The line as written, without the newline.
    static std::string format(const access_record &r);

  private:
    std::mutex mutex_;
    FILE *out_ = stderr;
    bool owned_ = false;
    bool all_ = false;
    bool quiet_ = false;
};

}  // namespace camhost
