// camhost's counts for GET /metrics, in the Prometheus text exposition
// format (version 0.0.4). The server's counts are process-wide, so that any
// part of the HTTP side can count what it refuses; the inputs' figures are
// handed in when the page is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inputs/input_state.h"

namespace camhost {

// A request refused before it reached its route or a limit that closed a
// connection, by reason: "host", "origin", "authentication", "deadline",
// "client_limit", "server_full", "throttled", "checks_busy" (password checks
// queued in full), "user_name_too_long", "bad_request" (framing camhost
// refuses), and what the HTTP library refused itself: "malformed" (400),
// "uri_too_long" (414), "headers_too_large" (431), "version" (505), ...
// (lower case, letters and underscores). Safe from any thread.
void count_refusal(const std::string &reason);

// An answer queued with this HTTP status, counted by class (2xx, 4xx, ...).
void count_answer(unsigned status);

// Connections accepted and not yet closed.
void count_connection_opened();
void count_connection_closed();

// What /metrics tells of one input.
struct input_figures {
    size_t id = 0;
    uint64_t frames = 0;         // published since camhost started
    uint64_t bytes = 0;          // of those frames
    int viewers = 0;             // streams open now
    double fps = 0;              // measured over the latest frames
    double last_frame_age = -1;  // seconds; below 0 before the first frame
    bool counted = false;        // the plugin counts its camera's frames: the three below are known
    uint64_t camera_frames = 0;  // delivered by the camera, published or not
    double camera_fps = 0;
    uint64_t dropped = 0;  // published and overwritten before camhost took them
    input_state state = input_state::starting;
};

// The whole exposition text: the server's figures and one series per input.
std::string metrics_text(const std::vector<input_figures> &inputs);

// The Content-Type of that text.
constexpr const char *METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace camhost
