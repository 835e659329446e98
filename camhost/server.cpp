/*
 * Connects HTTP routes to a PluginHost. Routes with an input number first pass input_of, which
 * answers 404 itself; the handlers then read frames or descriptions from the host, or send it a
 * command that parse_command has checked. JSON answers, errors included, go out through send_json.
 * Each connection runs on its own thread, so handlers can call the host at the same time, and they
 * hold it by reference, so it has to outlive the server's use of them.
 */
#include "server.h"

#include <chrono>
#include <list>
#include <mutex>
#include <thread>

namespace camhost {

using nlohmann::json;

namespace {

// One thread per connection, so that any number of viewers can hold a stream
// open while other requests are still answered.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    // Finished threads are joined here, before a new one is added, so the list does not grow with
    // every connection served. Between connections they stay in the list until the next call or
    // shutdown.
    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        reap();
        auto &w = workers_.emplace_back();
        w.done = std::make_shared<std::atomic<bool>>(false);
        w.thread = std::thread([fn = std::move(fn), done = w.done] {
            fn();
            // Set as the last step, so that a join after seeing true waits only for the thread to
            // exit.
            done->store(true);
        });
    }
    // Takes the list out under the lock and joins outside it, so the mutex is not held while
    // connections finish. Blocks until the last of them has ended.
    void shutdown() override {
        std::list<Worker> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(workers_);
        }
        for (auto &w : all) w.thread.join();
    }

private:
    // The flag is shared because the thread keeps its own reference to it, independent of the list
    // entry.
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // The caller must hold mutex_.
    void reap() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                // Destroying a std::thread that is still joinable ends the program, so the join
                // has to come before the erase.
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex mutex_;
    std::list<Worker> workers_;
};

// Bytes that are not valid UTF-8, possible in a request path or an input's words, become
// replacement characters; the default handler would throw.
std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void send_json(httplib::Response &res, const json &j, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump(j) + "\n", "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &message) {
    send_json(res, {{"error", message}}, status);
}

// The input named by the first match of the route, or -1 after a 404 answer.
int input_of(const httplib::Request &req, httplib::Response &res, PluginHost &host) {
    const std::string &text = req.matches[1].str();
    size_t id = 0;
    // Three digits at most keep id below 1000, so neither the sum below nor the cast to int can
    // overflow. The routes also match an empty number, which is refused here.
    bool ok = !text.empty() && text.size() <= 3;
    for (char c : text) {
        if (c < '0' || c > '9') ok = false;
        else id = id * 10 + static_cast<size_t>(c - '0');
    }
    if (!ok || id >= host.input_count()) {
        send_error(res, 404,
                   "no input '" + text + "': inputs are numbered 0 to " + std::to_string(host.input_count() - 1));
        return -1;
    }
    return static_cast<int>(id);
}

std::string timestamp(const Frame &f) {
    char buf[32];
    // The microseconds are padded to six digits: 5 s and 42 us give 5.000042, where 5.42 would
    // read as another time.
    std::snprintf(buf, sizeof buf, "%u.%06u", f.tv_sec, f.tv_usec);
    return buf;
}

struct Field {
    const char *name;
    long long lo, hi;
};

// The body of a command: {"control": ID, "group": G, "value": V}. Returns an
// error text, or "" with the three numbers filled in.
std::string parse_command(const std::string &body, uint32_t &control, uint32_t &group, int32_t &value) {
    // With exceptions off, bad JSON comes back as a discarded value.
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return "the body must be a JSON object like {\"control\": 9963776, \"group\": 1, \"value\": 128}";
    // A misspelt optional field would otherwise be ignored and its number sent as 0.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() != "control" && it.key() != "group" && it.key() != "value")
            return "unknown field '" + it.key() + "': a command has control, group and value";

    // Checks one field and widens it to long long. The field has to exist, since at() throws for a
    // missing key; hence the contains() tests before each call.
    auto number = [&](const char *name, long long lo, long long hi, long long &out) -> std::string {
        const json &v = j.at(name);
        if (!v.is_number_integer())
            return std::string("'") + name + "' must be an integer, got " + dump(v);
        // The parser stores non-negative integers as unsigned. Comparing those unsigned keeps
        // 18446744073709551615 from turning into -1 and passing as a value. lo needs no test
        // there, as it is 0 or negative in each call.
        if (v.is_number_unsigned() ? v.get<unsigned long long>() > static_cast<unsigned long long>(hi)
                                   : (v.get<long long>() < lo || v.get<long long>() > hi))
            return std::string("'") + name + "' must lie from " + std::to_string(lo) + " to " + std::to_string(hi) +
                   ", got " + dump(v);
        out = v.is_number_unsigned() ? static_cast<long long>(v.get<unsigned long long>()) : v.get<long long>();
        return "";
    };

    // An optional field that is left out stays 0 and is passed on as 0.
    long long g = 0, c = 0, v = 0;
    if (!j.contains("group")) return "'group' is missing: 0 generic, 1 control, 2 frame size, 3 JPEG quality";
    // Read first, because the group decides which other fields are required.
    if (auto e = number("group", 0, UINT32_MAX, g); !e.empty()) return e;
    const bool needs_control = g == GROUP_GENERIC || g == GROUP_V4L2_CONTROL;
    // A generic command may omit value, and groups other than generic and control may omit
    // control. A field that is given is checked in either case.
    const bool needs_value = g != GROUP_GENERIC;
    if (j.contains("control")) {
        if (auto e = number("control", 0, UINT32_MAX, c); !e.empty()) return e;
    } else if (needs_control) {
        return "'control' is missing: the id of a control from the control list";
    }
    if (j.contains("value")) {
        if (auto e = number("value", INT32_MIN, INT32_MAX, v); !e.empty()) return e;
    } else if (needs_value) {
        return "'value' is missing";
    }
    // The outputs are written only after every check has passed, and the ranges above make the
    // casts lossless.
    control = static_cast<uint32_t>(c);
    group = static_cast<uint32_t>(g);
    value = static_cast<int32_t>(v);
    return "";
}

}  // namespace

void install_routes(httplib::Server &server, PluginHost &host) {
    // httplib calls this when it starts listening and deletes the queue itself.
    server.new_task_queue = [] { return new ThreadPerConnection; };
    server.set_payload_max_length(max_body);
    server.set_keep_alive_timeout(1);  // bounds how long an idle connection delays the shutdown
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);

    server.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        // This handler also runs for error answers the routes have already written; their own
        // message is kept.
        if (!res.body.empty()) return;
        if (res.status == 413)
            send_error(res, 413, "request body too large: at most " + std::to_string(max_body) + " bytes");
        else if (res.status == 404)
            send_error(res, 404, "no such page: " + req.path);
        else
            send_error(res, res.status, "request refused with status " + std::to_string(res.status));
    });

    for (size_t i = 0; i < asset_count; ++i) {
        // Copied into the handler by value, as this local is gone when a request arrives.
        const Asset a = assets[i];
        server.Get(a.path, [a](const httplib::Request &, httplib::Response &res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(a.body, a.type);
        });
    }

    server.Get("/api/inputs", [&host](const httplib::Request &, httplib::Response &res) {
        json list = json::array();
        for (size_t id = 0; id < host.input_count(); ++id) {
            // These paths have to match the routes installed below.
            const std::string base = "/inputs/" + std::to_string(id);
            list.push_back({{"id", id},
                            {"args", host.input_args(id)},
                            {"stream", base + "/stream.mjpg"},
                            {"snapshot", base + "/snapshot.jpg"},
                            {"controls", base + "/controls"},
                            {"formats", base + "/formats"},
                            {"command", base + "/command"}});
        }
        send_json(res, {{"inputs", std::move(list)}});
    });

    server.Get(R"(/inputs/([^/]*)/stream\.mjpg)", [&host](const httplib::Request &req, httplib::Response &res) {
        const int id = input_of(req, res, host);
        // The 404 answer is already in res.
        if (id < 0) return;
        res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
        res.set_header("Pragma", "no-cache");
        // The provider is called again and again; the shared counter carries the last frame's
        // number from one call to the next.
        auto last = std::make_shared<uint64_t>(0);
        res.set_content_provider(
            "multipart/x-mixed-replace; boundary=camhostframe",
            [&host, id, last](size_t, httplib::DataSink &sink) {
                FrameStore &store = host.frames(static_cast<size_t>(id));
                // The limited wait brings the provider back at least twice a second without
                // frames, so a closed store or a departed viewer is noticed. Returning true
                // without writing keeps the stream open.
                const auto f = store.wait_newer(*last, std::chrono::milliseconds(500));
                if (!f) return !store.closed() && sink.is_writable();
                *last = f->seq;
                // The boundary has to equal the one in the content type above. The line end
                // written after the picture separates it from the next boundary.
                const std::string head = "--camhostframe\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                         std::to_string(f->jpeg.size()) + "\r\nX-Timestamp: " + timestamp(*f) +
                                         "\r\n\r\n";
                // The first failed write skips the rest and ends the stream by returning false.
                return sink.write(head.data(), head.size()) && sink.write(f->jpeg.data(), f->jpeg.size()) &&
                       sink.write("\r\n", 2);
            });
    });

    server.Get(R"(/inputs/([^/]*)/snapshot\.jpg)", [&host](const httplib::Request &req, httplib::Response &res) {
        const int id = input_of(req, res, host);
        if (id < 0) return;
        // Gives a camera that is still starting up to 5 seconds to deliver its first frame.
        auto f = host.frames(static_cast<size_t>(id)).wait_newer(0, std::chrono::seconds(5));
        if (!f) {
            send_error(res, 503, "input " + std::to_string(id) + " has not delivered a frame yet");
            return;
        }
        res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
        res.set_header("X-Timestamp", timestamp(*f));
        res.set_header("X-Frame-Seq", std::to_string(f->seq));
        res.set_content(f->jpeg, "image/jpeg");
    });

    server.Get(R"(/inputs/([^/]*)/controls)", [&host](const httplib::Request &req, httplib::Response &res) {
        const int id = input_of(req, res, host);
        if (id >= 0) send_json(res, host.controls_json(static_cast<size_t>(id)));
    });

    server.Get(R"(/inputs/([^/]*)/formats)", [&host](const httplib::Request &req, httplib::Response &res) {
        const int id = input_of(req, res, host);
        if (id >= 0) send_json(res, host.formats_json(static_cast<size_t>(id)));
    });

    server.Post(R"(/inputs/([^/]*)/command)", [&host](const httplib::Request &req, httplib::Response &res) {
        const int id = input_of(req, res, host);
        if (id < 0) return;
        uint32_t control = 0, group = 0;
        int32_t value = 0;
        if (auto e = parse_command(req.body, control, group, value); !e.empty()) {
            send_error(res, 400, e);
            return;
        }
        const CommandResult r = host.command(static_cast<size_t>(id), control, group, value);
        // The status is 200 whatever r.result holds, so a client has to read the outcome from the
        // body.
        send_json(res, {{"result", r.result}, {"control", control}, {"group", group}, {"value", value},
                        {"state", r.state}});
    });
}

}  // namespace camhost
