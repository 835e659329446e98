#include "http/access_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/time.h>

namespace camhost {

std::string access_log::open(const std::string &path, bool all, bool quiet) {
    all_ = all;
    quiet_ = quiet;
    if (path.empty()) return "";
    FILE *f = std::fopen(path.c_str(), "a");
    if (!f) return "cannot open the access log " + path + ": " + std::strerror(errno);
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
    // The path is the client's text: keep control characters out of the log.
    std::string path;
    for (char c : r.path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ' ' || c == '"') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", u);
            path += hex;
        } else {
            path += c;
        }
    }
    char line[160];
    std::snprintf(line, sizeof line, "%s.%03dZ %s %s ", when, int(tv.tv_usec / 1000), r.client.c_str(),
                  r.method.c_str());
    char tail[120];
    std::snprintf(tail, sizeof tail, " %u %llu %.3f %s", r.status, r.bytes, r.seconds,
                  r.user.empty() ? "-" : r.user.c_str());
    return std::string("camhost: access ") + line + path + tail;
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
