// What an input is doing, in one word and a reason, from what camhost knows
// of it: whether its camera is there yet, whether the plugin runs it, and
// when its last frame came.
#pragma once

#include <cstdint>
#include <string>

namespace camhost {

enum class input_state { starting, streaming, waiting, stalled };

// Every state, in the order /metrics lists them.
constexpr input_state ALL_INPUT_STATES[] = {input_state::starting, input_state::streaming, input_state::waiting,
                                            input_state::stalled};

// "starting", "streaming", "waiting", "stalled".
const char *state_name(input_state s);

// A running input is stalled after no new frame for this long: three frame
// periods of the asked rate, and never less than two seconds.
double stall_threshold(double asked_fps);

// Where an input is on its way to streaming.
enum class input_phase {
    waiting,   // its camera (or another input's) is not there yet: input_init not called
    starting,  // input_init under way or done, input_run not yet called
    running,   // input_run called: frames may come
};

// What the state is made from.
struct input_facts {
    input_phase phase = input_phase::starting;
    std::string waiting_reason;  // phase waiting: why, e.g. "/dev/video0 is missing"
    std::string device;          // the node the input opens
    double asked_fps = 5;        // the plugin's -f
    double running_seconds = 0;  // since input_run
    uint64_t frames = 0;         // published since then
    double last_frame_age = -1;  // seconds; below 0 before the first frame
    // Seconds since the camera last delivered a frame, published or not (a plugin told to
    // publish fewer frames counts them); below 0 when not known.
    double last_camera_age = -1;
};

struct state_report {
    input_state state = input_state::starting;
    std::string reason;          // empty when there is nothing to explain
    double stalled_seconds = 0;  // stalled: since the last frame, or since input_run when none came
};

state_report state_of(const input_facts &facts);

// The waiting reason of a node that did not open with `err` (0: it opens).
std::string device_reason(const std::string &path, int err);

}  // namespace camhost
