/*
 * Keeps process-wide counts of connections, answers and refusals, and writes them in the
 * Prometheus text format together with the figures of the inputs handed in. The count functions
 * may be called from any thread: plain numbers are atomics, while the refusals, whose map can
 * grow, sit behind a mutex. metrics_text() reads each of these in turn, so one text is not a
 * snapshot of a single instant.
 */
#include "http/metrics.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

namespace camhost {

namespace {

// Reasons listed from the start, at 0, so that a rate over them exists before the first refusal.
constexpr const char *KNOWN_REFUSALS[] = {"host",
                                          "origin",
                                          "authentication",
                                          "deadline",
                                          "client_limit",
                                          "server_full",
                                          "throttled",
                                          "checks_busy",
                                          "user_name_too_long",
                                          "bad_request",
                                          "malformed",
                                          "uri_too_long",
                                          "headers_too_large",
                                          "version",
                                          "stream_limit",
                                          "stream_stalled"};
// The order must match registry::answers, where index i counts the statuses from (i + 1) * 100: a
// 404 gives 404 / 100 - 1 = 3, which is "4xx".
constexpr const char *STATUS_CLASSES[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// The state behind the count functions. Its start time is taken from the system clock, not a
// steady one, because it is published as seconds since the epoch.
struct registry {
    const double start_time =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::atomic<long long> connections{0};
    std::atomic<uint64_t> answers[5]{};
    std::mutex mutex;
    std::map<std::string, uint64_t> refusals;  // under mutex

    registry() {
        for (const char *r : KNOWN_REFUSALS) refusals[r] = 0;
    }
};

// A function-local static is built on first use, and by one thread only, so a count made during
// another file's static initialization still finds a complete registry.
registry &the_registry() {
    static registry r;
    return r;
}

// Made when the program starts, so that the start time is the process's.
[[maybe_unused]] registry &started = the_registry();

// Escapes what would break a quoted label: a"b becomes a\"b, and a line break becomes a backslash
// and an n. Left as it is, a quote would end the value early and a line break would split the
// sample.
std::string label_value(const std::string &v) {
    std::string out;
    for (char ch : v) {
        if (ch == '\\' || ch == '"') out += '\\';
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    return out;
}

// NaN and the infinities are spelled out because printf writes them as "nan" and "inf". Ten
// significant digits without trailing zeros turn 25.0 into "25" and a third into "0.3333333333".
std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// For times since the epoch: 1700000000.123 already has ten digits before the point, so number()
// would drop its fraction, while this keeps the milliseconds.
std::string fixed(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// One metric family: its HELP and TYPE lines, then its samples.
class family {
  public:
    // The header is written on construction, so a family without samples still shows its HELP and
    // TYPE lines. The object holds only a reference to the text and the pointer to the name, and
    // both must outlive it.
    family(std::string &out, const char *name, const char *type, const char *help) : out_(out), name_(name) {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // Labels arrive already joined and escaped. With input="0" and a value of 3 the line is the
    // name, {input="0"}, a space and 3; with empty labels the braces are left out.
    void sample(const std::string &labels, const std::string &value) {
        out_ += name_;
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += " " + value + "\n";
    }

  private:
    std::string &out_;
    const char *name_;
};

std::string input_label(size_t id) { return "input=\"" + std::to_string(id) + "\""; }

}  // namespace

// A reason that is not in KNOWN_REFUSALS gets an entry of its own, starting at 1 and kept as long
// as the process runs. Reasons should therefore come from a small fixed set, not from request
// data.
void count_refusal(const std::string &reason) {
    registry &r = the_registry();
    std::lock_guard lock(r.mutex);
    ++r.refusals[reason];
}

void count_answer(unsigned status) {
    // Keeps the index within the five classes: 599 gives 4, the last one, while 600 would give 5
    // and 99 would wrap below zero.
    if (status < 100 || status > 599) return;
    the_registry().answers[status / 100 - 1].fetch_add(1, std::memory_order_relaxed);
}

// Every call needs one matching count_connection_closed(), or the gauge drifts for the rest of the
// process.
void count_connection_opened() { the_registry().connections.fetch_add(1, std::memory_order_relaxed); }
void count_connection_closed() { the_registry().connections.fetch_sub(1, std::memory_order_relaxed); }

std::string metrics_text(const std::vector<input_figures> &inputs) {
    registry &r = the_registry();
    std::string out;
    out.reserve(4096);
    // A family with a single sample can be a temporary, as it lives until the end of the
    // statement.
    family(out, "camhost_start_time_seconds", "gauge",
           "When this camhost process started, in seconds since the epoch.")
        .sample("", fixed(r.start_time));
    family(out, "camhost_http_connections", "gauge", "HTTP connections open now.")
        .sample("", std::to_string(r.connections.load(std::memory_order_relaxed)));
    {
        family f(out, "camhost_http_requests_total", "counter", "HTTP requests answered, by status class.");
        for (size_t i = 0; i < 5; ++i)
            f.sample(std::string("code=\"") + STATUS_CLASSES[i] + "\"",
                     std::to_string(r.answers[i].load(std::memory_order_relaxed)));
    }
    {
        // The map is copied under the lock and formatted after it is released, so count_refusal()
        // does not wait for the text to be built.
        std::map<std::string, uint64_t> refusals;
        {
            std::lock_guard lock(r.mutex);
            refusals = r.refusals;
        }
        family f(out, "camhost_http_refused_requests_total", "counter",
                 "HTTP requests and connections refused, by reason.");
        for (const auto &[reason, n] : refusals)
            f.sample("reason=\"" + label_value(reason) + "\"", std::to_string(n));
    }
    {
        // The inputs are walked once for each family, not once in all, because the format wants
        // the samples of a family together under its header.
        family f(out, "camhost_input_frames_total", "counter", "Frames an input published.");
        for (const auto &in : inputs) f.sample(input_label(in.id), std::to_string(in.frames));
    }
    {
        family f(out, "camhost_input_bytes_total", "counter", "Bytes of the frames an input published.");
        for (const auto &in : inputs) f.sample(input_label(in.id), std::to_string(in.bytes));
    }
    {
        family f(out, "camhost_input_viewers", "gauge", "Streams of an input open now.");
        for (const auto &in : inputs) f.sample(input_label(in.id), std::to_string(in.viewers));
    }
    {
        family f(out, "camhost_input_frames_per_second", "gauge",
                 "Rate of the frames an input published, measured over its latest ones.");
        for (const auto &in : inputs) f.sample(input_label(in.id), number(in.fps));
    }
    {
        family f(out, "camhost_input_camera_frames_total", "counter",
                 "Frames an input's camera delivered, published or not (none listed when the plugin does not say).");
        // An input that is not counted is left out instead of shown as 0, which would read as a
        // camera that delivers nothing.
        for (const auto &in : inputs)
            if (in.counted) f.sample(input_label(in.id), std::to_string(in.camera_frames));
    }
    {
        family f(out, "camhost_input_camera_frames_per_second", "gauge",
                 "Rate of an input's camera (none listed when the plugin does not say).");
        for (const auto &in : inputs)
            if (in.counted) f.sample(input_label(in.id), number(in.camera_fps));
    }
    {
        family f(out, "camhost_input_dropped_frames_total", "counter",
                 "Frames an input published and replaced before camhost took them.");
        for (const auto &in : inputs) f.sample(input_label(in.id), std::to_string(in.dropped));
    }
    {
        family f(out, "camhost_input_last_frame_age_seconds", "gauge",
                 "Seconds since an input's latest frame (NaN before its first).");
        // A negative age stands for an input without a frame so far.
        for (const auto &in : inputs)
            f.sample(input_label(in.id), in.last_frame_age < 0 ? "NaN" : number(in.last_frame_age));
    }
    {
        family f(out, "camhost_input_state", "gauge", "1 for the state an input is in, 0 for the others.");
        // An input has a sample for each state in the list, so a change shows as one series going
        // to 0 and another to 1, with none disappearing.
        for (const auto &in : inputs)
            for (input_state s : ALL_INPUT_STATES)
                f.sample(input_label(in.id) + ",state=\"" + state_name(s) + "\"", in.state == s ? "1" : "0");
    }
    {
        family f(out, "camhost_input_state_reason", "gauge",
                 "1, with the reason in words, for an input whose state has one (waiting, stalled, no signal).");
        // The reason is part of the label, so new words make a new series and the old one is no
        // longer written. Being free text, it goes through label_value().
        for (const auto &in : inputs)
            if (!in.reason.empty())
                f.sample(input_label(in.id) + ",state=\"" + state_name(in.state) + "\",reason=\"" +
                             label_value(in.reason) + "\"",
                         "1");
    }
    return out;
}

}  // namespace camhost
