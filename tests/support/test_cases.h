// Small helpers every suite uses: names and printing for table-driven cases, regex quoting for
// death tests, and a bounded wait for a condition that another thread makes true.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

// Names parameterised cases by their `name` field.
struct CaseName {
    template <typename P>
    std::string operator()(const ::testing::TestParamInfo<P> &info) const {
        return info.param.name;
    }
};

// Prints a table case by its `name` field where a failure shows the parameter.
// GoogleTest finds it by argument-dependent lookup: a suite brings it into the
// namespace of its cases with `using testsupport::PrintTo;`.
template <typename Case>
requires requires(const Case &c, std::ostream &os) { os << c.name; }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// `text` with every extended-regex special character escaped, for the messages death tests expect.
inline std::string regex_quote(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// The plugin's line after a failed device request: the device, the request by name and the
// system's words for the error.
inline std::string request_failed(const std::string &device, const std::string &request, int error) {
    return device + ": " + request + " failed: " + strerror(error) + "\n";
}

// Checks `done` every millisecond until it holds or `timeout` passes; false on the time-out.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
