/*
 * Turns the facts known of an input into one state and a readable reason. The phase decides first;
 * only for a running input does state_of compare the time since the last sign of life with
 * stall_threshold. Nothing is kept between calls, so a stalled input reads as streaming again once
 * a fresh age comes in.
 */
#include "inputs/input_state.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace camhost {

const char *state_name(input_state s) {
    switch (s) {
    case input_state::starting:
        return "starting";
    case input_state::streaming:
        return "streaming";
    case input_state::waiting:
        return "waiting";
    case input_state::stalled:
        return "stalled";
    }
    return "starting";
}

// At 5 frames per second three periods are 0.6 s, so the 2 s floor holds; at 1 the limit is 3 s.
double stall_threshold(double asked_fps) {
    const double periods = asked_fps > 0 ? 3.0 / asked_fps : 0;
    return std::max(2.0, periods);
}

state_report state_of(const input_facts &f) {
    state_report r;
    switch (f.phase) {
    case input_phase::waiting:
        r.state = input_state::waiting;
        r.reason = f.waiting_reason;
        return r;
    case input_phase::starting:
        r.state = input_state::starting;
        return r;
    case input_phase::running:
        break;
    }
    const double limit = stall_threshold(f.asked_fps);
    // An idle input publishes few frames or none while its camera runs: the camera's own
    // deliveries count as a sign of life too.
    double age = f.frames > 0 ? f.last_frame_age : -1;
    // The younger known age wins: a frame 10 s old and a delivery 0.1 s ago give 0.1. An age below
    // 0 must not win.
    if (f.last_camera_age >= 0 && (age < 0 || f.last_camera_age < age)) age = f.last_camera_age;
    const bool delivered = age >= 0;
    const double quiet = delivered ? age : f.running_seconds;
    if (quiet < limit) {
        r.state = delivered ? input_state::streaming : input_state::starting;
        return r;
    }
    r.state = input_state::stalled;
    r.stalled_seconds = quiet;
    char text[64];
    // Floored first, since %.0f alone would round 2.7 up to 3.
    std::snprintf(text, sizeof text, " for %.0f s", std::floor(quiet));
    r.reason = (delivered ? "no frame from " : "no frame yet from ") + f.device + text;
    return r;
}

std::string device_reason(const std::string &path, int err) {
    if (err == 0) return "";
    if (err == ENOENT || err == ENOTDIR) return path + " is missing";
    return path + " cannot be opened: " + std::strerror(err);
}

}  // namespace camhost
