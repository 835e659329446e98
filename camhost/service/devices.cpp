#include "service/devices.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace camhost {

namespace {

// The plugin's options that take a value, long names first; a long name may
// be abbreviated to any prefix of at least two letters.
struct value_option {
    const char *name;
    const char *short_name;
};
constexpr value_option value_options[] = {
    {"device", "d"}, {"resolution", "r"}, {"fps", "f"}, {"quality", "q"}, {"minimum_size", "m"}, {"led", "l"},
};

const value_option *match(const std::string &name) {
    for (const auto &o : value_options) {
        if (name == o.short_name) return &o;
        if (name.size() >= 2 && std::string(o.name).rfind(name, 0) == 0) return &o;
    }
    return nullptr;
}

// The value of the plugin's option `long_name` in `words`; the last one wins.
std::optional<std::string> option_value(const std::vector<std::string> &words, const std::string &long_name) {
    std::optional<std::string> found;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w == "--") break;
        if (w.size() < 2 || w[0] != '-') continue;
        std::string name = w.substr(w[1] == '-' ? 2 : 1);
        std::optional<std::string> value;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const value_option *o = match(name);
        if (!o) continue;
        if (!value) {
            if (i + 1 >= words.size()) break;
            value = words[++i];
        }
        if (o->name == long_name) found = *value;
    }
    return found;
}

}  // namespace

std::optional<std::string> named_device(const std::vector<std::string> &words) {
    return option_value(words, "device");
}

double asked_fps(const std::vector<std::string> &words) {
    const auto v = option_value(words, "fps");
    if (!v) return default_fps;
    char *end = nullptr;
    const double fps = std::strtod(v->c_str(), &end);
    return end != v->c_str() && fps > 0 ? fps : default_fps;
}

std::vector<std::string> input_devices(const std::vector<std::vector<std::string>> &inputs) {
    std::vector<std::string> devices;
    for (const auto &words : inputs) devices.push_back(named_device(words).value_or(default_device));
    return devices;
}

bool should_simulate(simulation setting, const std::vector<std::vector<std::string>> &inputs, bool camera_present) {
    if (setting != simulation::automatic) return setting == simulation::on;
    for (const auto &words : inputs)
        if (named_device(words)) return false;
    return !camera_present;
}

bool any_video_device() {
    glob_t g{};
    const bool found = glob("/dev/video*", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    return found;
}

int open_error(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

bool device_gone(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    const int err = open_error(path);
    return err == ENODEV || err == ENXIO || err == ENOENT;
}

}  // namespace camhost
