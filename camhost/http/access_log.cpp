/*
 * Turns finished requests into single log lines and appends them to a file or to standard error.
 * write filters a record, has format build the line with each client-supplied text passed through
 * log_field, and takes the lock only for the output. open sets the destination and filters without
 * that lock, so it belongs before the first write.
 */
#include "http/access_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/time.h>

namespace camhost {

std::string log_field(std::string_view text) {
    if (text.empty()) return "-";
    if (text == "-") return "\\x2d";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed; unsigned, the byte 0xe9 compares as 233 and yields \xe9.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '\\') {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string access_log::open(const std::string &path, bool all, bool quiet) {
    all_ = all;
    quiet_ = quiet;
    if (path.empty()) return "";
    FILE *f = std::fopen(path.c_str(), "a");
    if (!f) return "cannot open the access log " + path + ": " + std::strerror(errno);
    // Reached only on success, so a failed open leaves standard error in place.
    out_ = f;
    owned_ = true;
    return "";
}

access_log::~access_log() {
    if (owned_) std::fclose(out_);
}

std::string access_log::format(const access_record &r) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm utc{};
    gmtime_r(&tv.tv_sec, &utc);
    char when[40];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    char stamp[64];
    // Integer division truncates: 999999 microseconds give .999, never a fourth digit.
    std::snprintf(stamp, sizeof stamp, "%s.%03dZ ", when, int(tv.tv_usec / 1000));
    char tail[80];
    std::snprintf(tail, sizeof tail, " %u %llu %.3f ", r.status, r.bytes, r.seconds);
    return std::string("camhost: access ") + stamp + log_field(r.client) + " " + log_field(r.method) + " " +
           log_field(r.path) + tail + log_field(r.user);
}

void access_log::write(const access_record &r) {
    if (r.periodic && !all_) return;
    if (quiet_ && r.status < 400) return;
    const std::string text = format(r) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

}  // namespace camhost
