// What the guest cases share beyond the suite's helpers: settings from the
// environment, and the one slot they drive through the suite's test host
// (tests/integration/test_host.h), which loads the plugin from
// $TESSIK_PLUGIN or /opt/tessik/input_tessik.so.
#pragma once

#include "test_host.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using testhost::TestHost;

// The slot every guest case uses.
inline constexpr int kSlot = 0;

// The bound of every wait in a guest: only a fault reaches it, also under TCG on two
// loaded cores. Measured times are printed (TESSIK-MEASURE lines), not asserted.
inline constexpr std::chrono::seconds kGuestBound{120};

// Device nodes, program paths and so on, from the environment.
inline std::string env_or(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Seconds from `t` to now.
inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A whole file's text; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
