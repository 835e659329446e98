// One line per request: time, client, method, path, status, bytes, duration, user.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace camhost {

// A client's text as one field of a log line or message: bytes below 0x20,
// 0x7f and above, the space that separates fields and the backslash that
// introduces an escape are written as \xHH; an empty text and a lone "-" (the
// placeholder of an absent field) become "-" and "\x2d". No client text can
// thus pass for an escape, a separator or a missing field. A field longer
// than LOG_FIELD_MAX bytes once escaped is cut there and ends in "\...+N",
// N the client's bytes left out (a backslash cannot start client text).
constexpr size_t LOG_FIELD_MAX = 256;
std::string log_field(std::string_view text);

// Writes `line` and a newline with one write(2), so that the lines of several
// threads never interleave (a line this short is written whole on a pipe too).
void write_line(int fd, std::string line);
// "camhost: TEXT" on standard error, as one write.
void say(const std::string &text);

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
    int fd_ = 2;  // standard error
    bool owned_ = false;
    bool all_ = false;
    bool quiet_ = false;
};

}  // namespace camhost
