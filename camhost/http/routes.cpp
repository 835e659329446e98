// What each address of camhost answers.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "http/command.h"
#include "http/metrics.h"
#include "http/request.h"
#include "http/server.h"
#include "service/test_hooks.h"

namespace camhost {

using nlohmann::json;

namespace {

// Indent -1 gives one compact line. The replace handler puts U+FFFD for invalid UTF-8, where the
// default handler would throw, so a stray byte in a driver's or user's text cannot cost the whole
// answer.
std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

reply json_reply(const json &j, unsigned status = 200) {
    reply r;
    r.status = status;
    r.body = dump(j);
    return r;
}

// The type stays at the reply's default, application/json; a caller with another kind of text must
// set it afterwards, as the assets and the metrics do.
reply text_reply(std::string body) {
    reply r;
    r.body = std::move(body);
    return r;
}

reply method_not_allowed(const char *allow) {
    reply r = error_reply(405, std::string("this address answers ") + allow + " only");
    r.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, allow);
    return r;
}

bool is_get(const request &r) { return r.method == "GET" || r.method == "HEAD"; }

// Parameters, trailing blanks and case are ignored: "Application/JSON ; charset=utf-8" is cut at
// the semicolon, trimmed and lowered to "application/json". A missing header counts as the wrong
// type.
bool is_json_type(const char *type) {
    if (!type) return false;
    std::string t = type;
    t = t.substr(0, t.find(';'));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    for (auto &ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t == "application/json";
}

// "/inputs/N/leaf" -> N as given and leaf; false for other paths.
bool split_input_path(const std::string &path, std::string &id, std::string &leaf) {
    static const std::string prefix = "/inputs/";
    // In "/inputs/0/state" the search starts at index 8 and finds the slash at 9, giving id "0"
    // and leaf "state". The id may come out empty ("/inputs//state") and the leaf may hold further
    // slashes; route and serve_input turn those into 404.
    if (path.rfind(prefix, 0) != 0) return false;
    const auto slash = path.find('/', prefix.size());
    if (slash == std::string::npos) return false;
    id = path.substr(prefix.size(), slash - prefix.size());
    leaf = path.substr(slash + 1);
    return true;
}

// cls is a shared_ptr on the heap, made in serve_stream, so the viewer lives as long as the
// response that reads from it. No exception may pass into the C library that calls this, so one
// ends the stream with an error instead.
ssize_t stream_read_trampoline(void *cls, uint64_t, char *buf, size_t max) {
    try {
        return (*static_cast<std::shared_ptr<stream_viewer> *>(cls))->read(buf, max);
    } catch (...) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
}

void stream_free_trampoline(void *cls) { delete static_cast<std::shared_ptr<stream_viewer> *>(cls); }

// Drops the frame reference that send_frame made for its response.
void frame_free_trampoline(void *cls) { delete static_cast<frame_ptr *>(cls); }

// When this camhost started (ms since the epoch): a page that sees it change knows camhost was restarted.
const long long INSTANCE =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();

// The quality the plugin compresses raw frames with: process-wide, so the last
// -q (or --quality, or an abbreviation of it) of any input, else the plugin's 80.
int software_quality(const plugin_host &host) {
    // Later matches overwrite earlier ones, over the words of an input and then over the inputs,
    // so the last one found wins.
    long quality = 80;
    for (size_t id = 0; id < host.input_count(); ++id) {
        const std::vector<std::string> words = host.input_args(id);
        for (size_t i = 0; i < words.size(); ++i) {
            std::string w = words[i];
            // Two dashes are tested before one, as "--quality" also starts with a single dash.
            // Words without a dash, such as the values themselves, are passed over.
            const size_t dashes = w.rfind("--", 0) == 0 ? 2 : w.rfind('-', 0) == 0 ? 1 : 0;
            if (dashes == 0) continue;
            w = w.substr(dashes);
            std::string value;
            // The value is in the same word after '=', or else is the next word: "--qual=70" and
            // "-q 70" both give 70.
            if (const auto eq = w.find('='); eq != std::string::npos) {
                value = w.substr(eq + 1);
                w.resize(eq);
            } else if (i + 1 < words.size()) {
                value = words[i + 1];
            }
            // rfind at position 0 asks whether "quality" begins with w, so "qual" matches and
            // "quit" does not. An empty w, from a bare "--", would match as well and is excluded
            // first.
            if (w.empty() || (w != "q" && std::string("quality").rfind(w, 0) != 0)) continue;
            // Values outside the range are pulled to its ends: 150 becomes 100 and -5 becomes 0.
            quality = std::clamp(std::strtol(value.c_str(), nullptr, 10), 0L, 100L);
        }
    }
    return static_cast<int>(quality);
}

}  // namespace

// The WWW-Authenticate header is what makes a browser ask for a name and password; its charset
// tells the browser to encode them as UTF-8.
reply unauthorised_reply(const std::string &message) {
    reply r = error_reply(401, message);
    r.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"camhost\", charset=\"UTF-8\"");
    return r;
}

// ---------------------------------------------------------------------------
// Streams: each viewer sends the store's shared frames; between frames its
// connection is suspended until the next one is published.

ssize_t stream_viewer::read(char *buf, size_t max) {
    // Held for the whole call, because wake may run on another thread at the same time and shares
    // suspended_ with this method.
    std::lock_guard lock(mutex_);
    if (!current_) {
        const auto now = std::chrono::steady_clock::now();
        // Without a signal there is no frame to wait for: the viewer stays until the source is back.
        if (waiting_since_ == std::chrono::steady_clock::time_point{} || store_.source_lost()) waiting_since_ = now;
        // waiting_since_ survives the suspensions between calls, so the stall time runs from the
        // first call that found no frame and not from the latest wake-up.
        const auto deadline = waiting_since_ + stall_;
        if (now >= deadline) return MHD_CONTENT_READER_END_OF_STREAM;  // no frame for too long
        bool registered = false;
        // Three outcomes: a frame newer than seq_, no frame but this viewer registered to be
        // woken, or neither.
        frame_ptr f = store_.newer_or_wait(seq_, shared_from_this(), deadline, registered);
        if (!f) {
            if (!registered) return MHD_CONTENT_READER_END_OF_STREAM;  // camhost is stopping
            // The viewer is already registered, so wake may be called before this line has run. It
            // then blocks on mutex_ until suspended_ is set, and the resume is not lost. Returning
            // 0 is right only with the connection suspended; otherwise the library would keep
            // asking for data.
            MHD_suspend_connection(connection_);
            suspended_ = true;
            return 0;
        }
        current_ = std::move(f);
        // Remembered so that the next request to the store is for something newer than this frame.
        seq_ = current_->seq;
        if (entry_) connection_table::frame_taken(entry_);
        offset_ = 0;
        // The zero time point means "not waiting", so the next gap between frames gets the full
        // stall time again.
        waiting_since_ = {};
    }
    // head, picture and the CRLF that ends the part
    const std::string &head = current_->part_head;
    // Both references point into the frame held by current_ and must not be used once it is reset.
    const std::string &jpeg = current_->jpeg;
    size_t done = 0;
    // offset_ is the position in the whole part and carries over between calls. With a head of 60
    // bytes, a picture of 1000 and max 500, the calls return 500 (60 of head, 440 of picture),
    // 500, and 62 (60 of picture and the CRLF), 1062 in total.
    while (done < max) {
        const char *from = nullptr;
        size_t left = 0;
        if (offset_ < head.size()) {
            from = head.data() + offset_;
            left = head.size() - offset_;
        } else if (offset_ < head.size() + jpeg.size()) {
            from = jpeg.data() + (offset_ - head.size());
            left = head.size() + jpeg.size() - offset_;
        } else if (offset_ < head.size() + jpeg.size() + 2) {
            from = &"\r\n"[offset_ - head.size() - jpeg.size()];
            left = head.size() + jpeg.size() + 2 - offset_;
        } else {
            // The part is finished with room left in the buffer. The call returns what it has, and
            // the next one fetches a new frame.
            current_.reset();
            break;
        }
        const size_t n = std::min(left, max - done);
        std::memcpy(buf + done, from, n);
        done += n;
        offset_ += n;
    }
    // Handles a part that ends exactly where the buffer does: the loop then stops before its last
    // branch. Left set, current_ would make the next call return 0 without a suspension. It is
    // tested first because after the reset above head and jpeg may no longer exist.
    if (current_ && offset_ == head.size() + jpeg.size() + 2) current_.reset();
    sent += done;
    return static_cast<ssize_t>(done);
}

void stream_viewer::wake() {
    std::lock_guard lock(mutex_);
    // A wake that finds the connection running does nothing, and the flag is cleared so that one
    // suspension is resumed once.
    if (!suspended_) return;
    suspended_ = false;
    MHD_resume_connection(connection_);
}

// ---------------------------------------------------------------------------
// Routing.

MHD_Result http_server::route(MHD_Connection *c, request &r) {
    // Fixed addresses are compared whole before the path is split for an input. A known address
    // with the wrong method gets 405 with its Allow header, and only an unknown one gets 404.
    for (size_t i = 0; i < ASSET_COUNT; ++i)
        if (r.path == ASSETS[i].path) {
            if (!is_get(r)) return send(c, r, method_not_allowed("GET, HEAD"));
            reply page = text_reply(ASSETS[i].body);
            page.type = ASSETS[i].type;
            // Unlike the default "no-store", this lets a browser keep the page but makes it ask
            // again before using it.
            page.cache = "no-cache";
            return send(c, r, page);
        }
    if (r.path == "/api/inputs")
        return is_get(r) ? serve_inputs_list(c, r) : send(c, r, method_not_allowed("GET, HEAD"));
    if (r.path == "/metrics") return is_get(r) ? serve_metrics(c, r) : send(c, r, method_not_allowed("GET, HEAD"));
    std::string id_text, leaf;
    if (!split_input_path(r.path, id_text, leaf)) return send(c, r, error_reply(404, "no such page: " + r.path));
    size_t id = 0;
    // At most three digits keeps an accepted id at 999 or less, so the sum below cannot overflow
    // for it. "12" gives 1, then 12; "007" gives 7; "1a" clears ok and the number is not used.
    bool ok = !id_text.empty() && id_text.size() <= 3;
    for (char ch : id_text) {
        if (ch < '0' || ch > '9')
            ok = false;
        else
            id = id * 10 + static_cast<size_t>(ch - '0');
    }
    if (!ok || id >= host_.input_count())
        return send(c, r,
                    error_reply(404, "no input '" + id_text + "': inputs are numbered 0 to " +
                                         std::to_string(host_.input_count() - 1)));
    return serve_input(c, r, id, leaf);
}

// The answer to a stream, snapshot or command of an input that is not running yet.
reply http_server::not_running(size_t id) const {
    // State and reason come from one report, so that the message does not mix two moments.
    const state_report st = host_.state(id);
    reply r = error_reply(503, "input " + std::to_string(id) + " is " + state_name(st.state) +
                                   (st.reason.empty() ? "" : ": " + st.reason) + "; try again in a moment");
    r.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, "1");
    return r;
}

// Addresses that change something take POST and are tested first; the reading ones follow. id has
// already been checked against the number of inputs by route.
MHD_Result http_server::serve_input(MHD_Connection *c, request &r, size_t id, const std::string &leaf) {
    if (leaf == "command")
        return r.method == "POST" ? serve_command(c, r, id) : send(c, r, method_not_allowed("POST"));
    if (leaf == "reset") return r.method == "POST" ? serve_reset(c, r, id) : send(c, r, method_not_allowed("POST"));
    if (leaf == "orientation")
        return r.method == "POST" ? serve_orientation(c, r, id) : send(c, r, method_not_allowed("POST"));
    using handler = MHD_Result (http_server::*)(MHD_Connection *, request &, size_t);
    // Pairs a leaf with a member function, called below on this object. A new read-only address
    // with the same signature needs only a line here.
    static const std::pair<const char *, handler> GET_ROUTES[] = {
        {"stream.mjpg", &http_server::serve_stream},
        {"snapshot.jpg", &http_server::serve_snapshot},
        {"state", &http_server::serve_state},
        {"settings", &http_server::serve_settings},
    };
    for (const auto &[name, serve] : GET_ROUTES)
        if (leaf == name) return is_get(r) ? (this->*serve)(c, r, id) : send(c, r, method_not_allowed("GET, HEAD"));
    if (leaf == "controls" || leaf == "formats") {
        if (!is_get(r)) return send(c, r, method_not_allowed("GET, HEAD"));
        const auto lists = host_.lists(id);
        // The host's text is sent as it stands, under the reply's default JSON type.
        return send(c, r, text_reply(leaf == "controls" ? lists->controls : lists->formats));
    }
    return send(c, r, error_reply(404, "no such page: " + r.path));
}

MHD_Result http_server::serve_inputs_list(MHD_Connection *c, request &r) {
    json list = json::array();
    const int quality = software_quality(host_);
    for (size_t id = 0; id < host_.input_count(); ++id) {
        // Relative to the page (camhost's root), so that they hold under a reverse proxy's path prefix.
        const std::string base = "inputs/" + std::to_string(id);
        list.push_back({{"id", id},
                        {"args", host_.input_args(id)},
                        {"stream", base + "/stream.mjpg"},
                        {"snapshot", base + "/snapshot.jpg"},
                        {"controls", base + "/controls"},
                        {"formats", base + "/formats"},
                        {"state_url", base + "/state"},
                        {"command", base + "/command"},
                        {"settings", base + "/settings"},
                        {"reset", base + "/reset"},
                        {"orientation", base + "/orientation"}});
        const state_report st = host_.state(id);
        list.back()["state"] = state_name(st.state);
        // An absent reason is sent as null, not as an empty string.
        list.back()["reason"] = st.reason.empty() ? json(nullptr) : json(st.reason);
        list.back()["software_quality"] = quality;  // used while the input compresses raw frames
    }
    json answer = {{"inputs", std::move(list)}, {"read_only", settings_.read_only}, {"instance", INSTANCE}};
    if (!settings_.tls_cert_pem.empty()) {
        // The certificate's dates against the clock now, and a warning when they call for one.
        const auto &d = settings_.tls_dates;
        // Taken once, so that the state and the warning are judged at the same moment.
        const std::time_t now = std::time(nullptr);
        const std::string warning = certificate_warning(d, now, settings_.tls_cert_path);
        answer["certificate"] = {{"state", state_name(state_of(d, now))},
                                 {"not_before", utc_date(d.not_before)},
                                 {"not_after", utc_date(d.not_after)},
                                 {"warning", warning.empty() ? json(nullptr) : json(warning)}};
    }
    return send(c, r, json_reply(answer));
}

// There are two ways to send: with sender_ set, the connection is handed to it; otherwise the
// library pulls the bytes through stream_viewer::read. Both must leave the same marks on the
// request (status, answered, stream_input) and raise the same viewer count.
MHD_Result http_server::serve_stream(MHD_Connection *c, request &r, size_t id) {
    if (!host_.running(id)) return send(c, r, not_running(id));
    auto *e = entry_of(c);
    if (sender_) {
        // Plain HTTP: camhost's own sender writes the answer and every part from the shared frames.
        auto sent = std::make_shared<stream_sender::account>();
        if (e) connections_.stream_started(e, static_cast<int>(id));
        // A refusal returns before the request is marked or the viewer counted, so there is
        // nothing to undo for them.
        if (!sender_->add(c, e, id, stream_head(r), r.method == "HEAD", sent))
            return send(c, r, error_reply(503, "camhost is stopping"));
        count_answer(200);
        // The account is shared with the sender, which keeps its own reference.
        r.sent = std::move(sent);
        r.status = 200;
        r.answered = true;
        r.stream_input = static_cast<int>(id);
        ++viewers_[id];           // counted down when the request completes
        host_.viewer_joined(id);  // every frame from the next one on
        return MHD_YES;
    }
    auto viewer = std::make_shared<stream_viewer>(c, host_.frames(id), e, stream_stall_of(settings_.limits));
    // The response gets a reference of its own, apart from the one kept in r.viewer, and
    // stream_free_trampoline releases it.
    auto *cls = new std::shared_ptr<stream_viewer>(viewer);
    MHD_Response *resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, STREAM_BLOCK, &stream_read_trampoline,
                                                           cls, &stream_free_trampoline);
    if (!resp) {
        // Without a response the library never calls the free callback, so the reference is
        // released here.
        delete cls;
        return send(c, r, error_reply(503, "camhost cannot open another stream now"));
    }
    // No chunked framing: the multipart parts carry their lengths, the end of the connection ends the stream.
    MHD_set_response_options(resp, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    add_common_headers(resp, "no-store");
    const std::string type = std::string("multipart/x-mixed-replace; boundary=") + STREAM_BOUNDARY;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    const MHD_Result queued = MHD_queue_response(c, 200, resp);
    // Gives up only this function's hold on the response; a queued one is kept by the connection
    // until it is done. If queueing failed, this frees the response and its viewer reference.
    MHD_destroy_response(resp);
    count_answer(200);
    if (e) connections_.stream_started(e, static_cast<int>(id));
    r.viewer = std::move(viewer);
    r.status = 200;
    r.answered = true;
    r.stream_input = static_cast<int>(id);
    ++viewers_[id];           // counted down when the request completes
    host_.viewer_joined(id);  // every frame from the next one on
    return queued;
}

MHD_Result http_server::send_frame(MHD_Connection *c, request &r, const frame_ptr &f) {
    // The picture is not copied: the response points into f->jpeg, and this extra reference keeps
    // the frame alive until the library has finished with it, even if the store has moved on.
    auto *keep = new frame_ptr(f);
    MHD_Response *resp = MHD_create_response_from_buffer_with_free_callback_cls(
        f->jpeg.size(), const_cast<char *>(f->jpeg.data()), &frame_free_trampoline, keep);
    if (!resp) {
        delete keep;
        // Returned from the request handler, MHD_NO makes the library close the connection.
        return MHD_NO;
    }
    add_common_headers(resp, "no-store");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "image/jpeg");
    char stamp[32];
    // Microseconds are padded to six digits so the text reads as a decimal number: 12 s and 3400
    // us give "12.003400". Two 32-bit values need at most 22 bytes with the terminator.
    std::snprintf(stamp, sizeof stamp, "%u.%06u", f->tv_sec, f->tv_usec);
    MHD_add_response_header(resp, "X-Timestamp", stamp);
    MHD_add_response_header(resp, "X-Frame-Seq", std::to_string(f->seq).c_str());
    const MHD_Result queued = MHD_queue_response(c, 200, resp);
    MHD_destroy_response(resp);
    count_answer(200);
    r.status = 200;
    r.bytes = f->jpeg.size();
    r.answered = true;
    return queued;
}

// May run twice for one request. The first pass answers at once or suspends the connection; after
// the resume the handler comes here again with snapshot_waited set and must answer with what there
// is.
MHD_Result http_server::serve_snapshot(MHD_Connection *c, request &r, size_t id) {
    if (!host_.running(id)) return send(c, r, not_running(id));
    frame_store &store = host_.frames(id);
    frame_ptr latest = store.latest();
    if (r.snapshot_waited) {
        // A camera that delivered nothing new in the wait (stalled) gets its latest frame served,
        // as before the wait for a fresh one; its X-Timestamp tells its age.
        if (latest) return send_frame(c, r, latest);
        return send(c, r, error_reply(503, "input " + std::to_string(id) + " has not delivered a frame yet"));
    }
    // An input that publishes few frames while nobody watches is asked for a fresh one.
    if (latest && !host_.want_fresh_frame(id)) return send_frame(c, r, latest);
    // Suspended before the store learns of s, since a frame may arrive and finish the wait as soon
    // as it is registered.
    auto s = suspend(c, r);
    if (!s) return send(c, r, error_reply(503, "camhost is stopping"));
    // Set before registering, because the second pass may start from then on and would otherwise
    // wait again.
    r.snapshot_waited = true;
    bool registered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SNAPSHOT_WAIT_SECONDS);
    // If a newer frame was published since latest() was read, or the store did not register the
    // wait, nobody else will wake s, so it is finished here. The empty value carries no answer:
    // the second pass builds it.
    if (store.newer_or_wait(latest ? latest->seq : 0, s, deadline, registered) || !registered)
        s->finish(std::nullopt);
    return MHD_YES;
}

MHD_Result http_server::serve_state(MHD_Connection *c, request &r, size_t id) {
    r.periodic = true;
    const frame_store::stats st = host_.frames(id).statistics();
    const plugin_host::camera_figures cam = host_.camera(id);
    const auto lists = host_.lists(id);
    json current = json::parse(lists->formats, nullptr, false).value("current", json());
    // A size the lists do not name (a driver that lists none): the latest frame's.
    if (!current.is_object() || !current.contains("height"))
        if (const frame_ptr latest = host_.frames(id).latest())
            if (const auto size = jpeg_size(latest->jpeg))
                current = {{"width", size->first}, {"height", size->second}};
    const state_report report = host_.state(id);
    // Figures that are not known are sent as null so that they cannot be taken for a real 0: the
    // camera's counts when the plugin keeps none, the age before a first frame, and the stall time
    // unless the input is stalled. A negative needed_fps is sent as "all".
    json state = {{"input", id},
                  {"instance", INSTANCE},
                  {"state", state_name(report.state)},
                  {"reason", report.reason.empty() ? json(nullptr) : json(report.reason)},
                  {"stalled_seconds", report.state == input_state::stalled ? json(report.stalled_seconds) : json()},
                  {"frames", st.frames},
                  {"fps", st.fps},
                  {"camera_fps", cam.counted ? json(cam.fps) : json(nullptr)},
                  {"camera_frames", cam.counted ? json(cam.frames) : json(nullptr)},
                  {"dropped_frames", cam.dropped},
                  {"needed_fps", cam.needed_fps < 0 ? json("all") : json(cam.needed_fps)},
                  {"bytes_per_frame", st.bytes},
                  {"last_frame_age", st.age_seconds < 0 ? json(nullptr) : json(st.age_seconds)},
                  {"viewers", viewers(id)},
                  {"lists", lists->version},
                  {"width", current.is_object() ? current.value("width", json()) : json()},
                  {"height", current.is_object() ? current.value("height", json()) : json()}};
    // A turned input publishes the turned size: that of its last turned picture,
    // else the camera's with the sides swapped by a quarter turn.
    const orientation o = host_.orientation_of(id);
    state["rotate"] = o.rotate;
    state["mirror"] = o.mirror;
    // The camera's size is copied before width and height are changed. For 1280x720 turned by 90
    // degrees with no turned picture yet, camera_width and camera_height stay 1280 and 720 while
    // width becomes 720 and height 1280.
    state["camera_width"] = state["width"];
    state["camera_height"] = state["height"];
    if (const auto [w, h] = host_.turned_size(id); w > 0) {
        state["width"] = w;
        state["height"] = h;
    } else if (o.rotate % 180 == 90) {
        // The remainder is 90 for 90 and 270 degrees, the turns that exchange the sides; 0 and 180
        // leave them.
        std::swap(state["width"], state["height"]);
    }
    return send(c, r, json_reply(state));
}

MHD_Result http_server::serve_metrics(MHD_Connection *c, request &r) {
    r.periodic = true;  // scraped at intervals, like the page's state
    std::vector<input_figures> inputs;
    for (size_t id = 0; id < host_.input_count(); ++id) {
        const frame_store::stats st = host_.frames(id).statistics();
        input_figures f;
        f.id = id;
        f.frames = st.frames;
        // The running total over the frames, whereas serve_state reports the size per frame.
        f.bytes = st.bytes_total;
        f.viewers = viewers(id);
        f.fps = st.fps;
        f.last_frame_age = st.age_seconds;
        const plugin_host::camera_figures cam = host_.camera(id);
        // The camera's figures are copied either way; counted tells metrics_text whether they mean
        // anything.
        f.counted = cam.counted;
        f.camera_frames = cam.frames;
        f.camera_fps = cam.fps;
        f.dropped = cam.dropped;
        const state_report report = host_.state(id);
        f.state = report.state;
        f.reason = report.reason;
        inputs.push_back(f);
    }
    reply answer = text_reply(metrics_text(inputs));
    answer.type = METRICS_CONTENT_TYPE;
    return send(c, r, answer);
}

// Work that reaches the device (it may wait seconds for a stalled camera) runs on a
// worker while the connection is suspended; an input has at most MAX_PENDING_COMMANDS.
MHD_Result http_server::on_device(MHD_Connection *c, request &r, size_t id, const char *what,
                                  std::function<reply()> work) {
    // The count goes up before the test, and each way out of this function or the worker takes it
    // down once. A path that forgot to would use up one of the input's places for good.
    if (++pending_commands_[id] > MAX_PENDING_COMMANDS) {
        --pending_commands_[id];
        return send(c, r,
                    error_reply(503, "input " + std::to_string(id) + " has too many commands waiting: try again"));
    }
    // The connection has to be suspended before the work is queued, as a worker may finish before
    // this function returns.
    auto s = suspend(c, r);
    if (!s) {
        --pending_commands_[id];
        return send(c, r, error_reply(503, "camhost is stopping"));
    }
    const bool queued = workers_.submit([this, s, id, what, work = std::move(work)] {
        reply answer;
        // An exception becomes an answer here; if it escaped, the count would stay raised and the
        // connection suspended.
        try {
            answer = work();
        } catch (...) {
            answer = error_reply(503, std::string("camhost cannot carry out ") + what + " now");
        }
        // Lowered before the answer goes out, so that a client sending its next command on
        // receiving it is not refused because of this one.
        --pending_commands_[id];
        s->finish(answer);
    });
    // The work was not taken, so its count and its suspended connection are settled here. The
    // connection is already suspended, so the refusal goes through finish and not send.
    if (!queued) {
        --pending_commands_[id];
        s->finish(error_reply(503, "camhost is busy: try again in a moment"));
    }
    return MHD_YES;
}

// The checks run from the cheapest to the input's state, and a refused command reaches neither the
// worker queue nor the device.
MHD_Result http_server::serve_command(MHD_Connection *c, request &r, size_t id) {
    if (settings_.read_only) return send(c, r, error_reply(403, "camhost is read-only: commands are refused"));
    if (!is_json_type(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE)))
        return send(c, r, error_reply(415, "a command must be sent as Content-Type: application/json"));
    uint32_t control = 0, group = 0;
    int32_t value = 0;
    // parse_command returns the error text, empty on success, and fills in the three numbers.
    if (auto e = parse_command(r.body, control, group, value); !e.empty()) return send(c, r, error_reply(400, e));
    if (!host_.running(id)) return send(c, r, not_running(id));  // input_cmd comes only after input_run
    // The numbers are captured by value, as the work runs on another thread after this function
    // has returned.
    return on_device(c, r, id, "the command", [this, id, control, group, value] {
        const command_result cr = host_.command(id, control, group, value);
        json answer = {
            {"result", cr.result}, {"control", control}, {"group", group}, {"value", value}, {"state", cr.state}};
        // A command the input refused is still answered with status 200; the client must look at
        // result.
        if (cr.result != 0) answer["error"] = cr.error;  // why, beside the result
        return json_reply(answer);
    });
}

MHD_Result http_server::serve_settings(MHD_Connection *c, request &r, size_t id) {
    // Without a keeper the answer is still 200, with only "saved": false.
    json j = settings_.keeper ? settings_.keeper->describe(id) : json{{"saved", false}};
    return send(c, r, json_reply(j));
}

namespace {

// Each control with its value and, for refusals, why.
json control_list(const std::vector<kept_control> &controls, const std::vector<std::string> &errors = {}) {
    json list = json::array();
    for (size_t i = 0; i < controls.size(); ++i) {
        const kept_control &k = controls[i];
        list.push_back({{"id", k.id}, {"name", k.name}, {"value", k.value}});
        // errors runs parallel to controls by index; controls beyond its end, or all of them when
        // it is left out, get no error field.
        if (i < errors.size()) list.back()["error"] = errors[i];
    }
    return list;
}

}  // namespace

MHD_Result http_server::serve_reset(MHD_Connection *c, request &r, size_t id) {
    if (settings_.read_only) return send(c, r, error_reply(403, "camhost is read-only: commands are refused"));
    if (!is_json_type(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE)))
        return send(c, r, error_reply(415, "a command must be sent as Content-Type: application/json"));
    if (!r.body.empty()) {
        // With exceptions off, broken JSON gives a discarded value. "{}" passes, while "[]" and
        // {"a":1} are refused.
        const json j = json::parse(r.body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.empty())
            return send(c, r, error_reply(400, "a reset takes no fields: send {} or nothing"));
    }
    if (!settings_.keeper) return send(c, r, error_reply(503, "camhost keeps no settings"));
    if (!host_.running(id)) return send(c, r, not_running(id));  // a reset is commands: only after input_run
    return on_device(c, r, id, "the reset", [this, id] {
        const settings_keeper::reset_outcome o = settings_.keeper->reset(host_, id);
        // One refused control is enough for -1, even if others were reset; the lists tell which.
        return json_reply({{"result", o.refused.empty() ? 0 : -1},
                           {"reset", control_list(o.reset)},
                           {"refused", control_list(o.refused, o.why_refused)},
                           {"skipped", control_list(o.skipped)},
                           {"settings", settings_.keeper->describe(id)}});
    });
}

MHD_Result http_server::serve_orientation(MHD_Connection *c, request &r, size_t id) {
    if (settings_.read_only) return send(c, r, error_reply(403, "camhost is read-only: commands are refused"));
    if (!is_json_type(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE)))
        return send(c, r, error_reply(415, "a command must be sent as Content-Type: application/json"));
    // Starts from the present orientation and is changed in place by parse_orientation. On an
    // error only this copy was touched and the input keeps its turn.
    orientation o = host_.orientation_of(id);
    if (auto e = parse_orientation(r.body, o); !e.empty()) return send(c, r, error_reply(400, e));
    // Done directly on this thread, without on_device or a check that the input is running. The
    // keeper, if there is one, is told after the host has the new value.
    host_.set_orientation(id, o);
    if (settings_.keeper) settings_.keeper->turned(id, o);
    return send(c, r, json_reply({{"rotate", o.rotate}, {"mirror", o.mirror}}));
}

}  // namespace camhost
