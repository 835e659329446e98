/*
 * Builds one UTC-stamped line per request and writes it to standard error or to a file opened for
 * appending. write() drops what the filters exclude, format() composes the rest and passes each
 * request text through log_field(), and write_line() sends the result, as it does for say().
 * open() sets descriptor and filters without a lock, so call it before threads start to log.
 */
#include "http/access_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace camhost {

std::string log_field(std::string_view text) {
    if (text.empty()) return "-";
    if (text == "-") return "\\x2d";
    std::string out;
    out.reserve(std::min(text.size(), LOG_FIELD_MAX) + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a negative char would give a negative index into the digits below.
        const auto u = static_cast<unsigned char>(text[i]);
        const bool escaped = u <= 0x20 || u >= 0x7f || u == '\\';
        // An escape is never split: with 254 bytes out, a \xHH would make 258, so the cut comes
        // here. The "\...+N" mark is added beyond the limit.
        if (out.size() + (escaped ? 4 : 1) > LOG_FIELD_MAX) {
            out += "\\...+" + std::to_string(text.size() - i);
            break;
        }
        if (escaped) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += text[i];
        }
    }
    return out;
}

void write_line(int fd, std::string line) {
    line += '\n';
    size_t done = 0;
    // Goes on after a short write or a signal; any other error drops the rest of the line
    // silently.
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void say(const std::string &text) { write_line(2, "camhost: " + text); }

std::string access_log::open(const std::string &path, bool all, bool quiet) {
    all_ = all;
    quiet_ = quiet;
    if (path.empty()) return "";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return "cannot open the access log " + path + ": " + std::strerror(errno);
    fd_ = fd;
    owned_ = true;
    return "";
}

access_log::~access_log() {
    if (owned_) ::close(fd_);
}

std::string access_log::format(const access_record &r) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm utc{};
    gmtime_r(&tv.tv_sec, &utc);
    char when[40];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%s.%03dZ ", when, int(tv.tv_usec / 1000));
    char tail[80];
    std::snprintf(tail, sizeof tail, " %u %llu %.3f ", r.status, r.bytes, r.seconds);
    return std::string("camhost: access ") + stamp + log_field(r.client) + " " + log_field(r.method) + " " +
           log_field(r.path) + tail + log_field(r.user);
}

void access_log::write(const access_record &r) {
    // Comes before the status test, so even a failed poll is left out unless all_ is set.
    if (r.periodic && !all_) return;
    if (quiet_ && r.status < 400) return;
    write_line(fd_, format(r));
}

}  // namespace camhost
