/*
 * Reads each input's plugin option words ahead of the plugin, to learn which node it will open,
 * which frame rate it asks for and whether a value is bound to fail. read_plugin_options is the
 * single parser: named_device, asked_fps and doomed_option each run it afresh on the words, and
 * input_devices and should_simulate build on named_device. The last functions ask the system
 * itself, by looking for nodes and by opening one. Nothing is kept between calls.
 */
#include "service/devices.h"

#include <resolution_text.h>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace camhost {

namespace {

// The plugin's options, long names first; a long name may be abbreviated to
// any prefix of at least two letters.
enum class plugin_option { device, resolution, fps, value, yuv, quality, no_dynctrl, flag };
struct option_name {
    const char *name;
    const char *short_name;
    plugin_option kind;
};
// No two long names share their first two letters, so a two-letter prefix fits one row. With a new
// row that breaks this, the order of the table would decide.
constexpr option_name plugin_options[] = {
    {"device", "d", plugin_option::device},
    {"resolution", "r", plugin_option::resolution},
    {"fps", "f", plugin_option::fps},
    {"quality", "q", plugin_option::quality},
    {"minimum_size", "m", plugin_option::value},
    {"led", "l", plugin_option::value},
    {"yuv", "y", plugin_option::yuv},
    {"no_dynctrl", "n", plugin_option::no_dynctrl},
    {"help", "h", plugin_option::flag},
};

// Short names must match whole and are tried first. After that "res" finds "resolution", while a
// single letter that is no short name finds nothing.
const option_name *match(const std::string &name) {
    for (const auto &o : plugin_options)
        if (name == o.short_name) return &o;
    for (const auto &o : plugin_options)
        if (name.size() >= 2 && std::string(o.name).rfind(name, 0) == 0) return &o;
    return nullptr;
}

bool takes_value(plugin_option kind) {
    return kind == plugin_option::device || kind == plugin_option::resolution || kind == plugin_option::fps ||
           kind == plugin_option::value || kind == plugin_option::quality;
}

}  // namespace

// The words -d /dev/video1 --res=VGA give device "/dev/video1" with device_option "-d", and
// resolution "VGA" with resolution_option "--res". Unknown options are skipped without an error.
plugin_request read_plugin_options(const std::vector<std::string> &words) {
    plugin_request r;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w == "--") break;
        if (w.size() < 2 || w[0] != '-') continue;
        std::string written = w;  // the option as the user wrote it, without its =value
        std::optional<std::string> value;
        if (const auto eq = written.find('='); eq != std::string::npos) {
            value = written.substr(eq + 1);
            written.resize(eq);
        }
        // After the cut, "-=x" leaves just "-": written[1] is then the string's terminating null,
        // the name comes out empty and match finds nothing.
        const std::string name = written.substr(written[1] == '-' ? 2 : 1);
        const option_name *o = match(name);
        if (!o) continue;
        if (takes_value(o->kind) && !value) {
            if (i + 1 >= words.size()) break;
            // Stepping over the value keeps it from being read as an option itself, even when it
            // begins with a dash.
            value = words[++i];
        }
        switch (o->kind) {
        case plugin_option::device:
            r.device = *value;
            r.device_option = written;
            break;
        case plugin_option::resolution:
            r.resolution = *value;
            r.resolution_option = written;
            break;
        case plugin_option::fps:
            r.fps = *value;
            break;
        case plugin_option::yuv:
        case plugin_option::quality:
            // The value of the quality option is consumed but not kept; here it matters only that
            // the option was given.
            r.raw = true;
            break;
        case plugin_option::no_dynctrl:
            r.no_dynctrl = true;
            break;
        default:
            break;
        }
    }
    return r;
}

std::optional<std::string> named_device(const std::vector<std::string> &words) {
    return read_plugin_options(words).device;
}

std::vector<std::string> with_option(std::vector<std::string> words, const std::string &option) {
    // Without a "--", find returns the end and the option is appended.
    words.insert(std::find(words.begin(), words.end(), "--"), option);
    return words;
}

double asked_fps(const std::vector<std::string> &words) {
    const auto v = read_plugin_options(words).fps;
    if (!v) return default_fps;
    char *end = nullptr;
    const double fps = std::strtod(v->c_str(), &end);
    // strtod stops at the first character it cannot use, so "15fps" gives 15. Text without a
    // number, zero and negative rates fall back to default_fps.
    return end != v->c_str() && fps > 0 ? fps : default_fps;
}

std::string doomed_option(const std::vector<std::string> &words) {
    const plugin_request r = read_plugin_options(words);
    if (r.device && r.device->empty()) return r.device_option + " \"\" names no device";
    if (r.resolution) {
        int width = 0, height = 0;
        parse_resolution(r.resolution->c_str(), width, height);
        if (width == 0 || height == 0) {
            std::string names;
            for (const auto &row : resolutions) names += std::string(row.name) + " ";
            return r.resolution_option + " \"" + *r.resolution + "\" names no frame size (width " +
                   std::to_string(width) + ", height " + std::to_string(height) + "): give one of " + names +
                   "or WIDTHxHEIGHT such as 640x480";
        }
    }
    return "";
}

std::string check_input_options(const std::vector<std::vector<std::string>> &inputs) {
    for (size_t i = 0; i < inputs.size(); ++i)
        if (auto e = doomed_option(inputs[i]); !e.empty()) return "input " + std::to_string(i) + ": " + e;
    return "";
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
    // g starts zeroed, so globfree has defined fields to work on even when glob matched nothing.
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

std::string camera_answer(const std::string &path) {
    struct stat st {};
    // Only a missing path is settled here. When stat fails for another reason, the open below
    // supplies the errno to report.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return "is gone";
    const int err = open_error(path);
    if (err == 0) return "";
    // The node can vanish between the stat and the open, so absence is checked a second time.
    if (err == ENOENT || err == ENOTDIR) return "is gone";
    return std::string("answers: ") + std::strerror(err);
}

}  // namespace camhost
