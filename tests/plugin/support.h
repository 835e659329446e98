// Helpers shared by the plugin's unit tests: stderr capture, a host record
// prepared as a host prepares it, and views of the simulated camera's log.
#pragma once

#include "host_interface.h"
#include "simcam.h"
#include "stderr_capture.h"
#include "test_cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

namespace unit {

// The shared stderr capture (tests/support/stderr_capture.h).
using testsupport::StderrCapture;

// A zero-filled host_globals whose slots have their frame_lock and frame_ready initialised.
class HostRecord {
  public:
    HostRecord();
    ~HostRecord();
    HostRecord(const HostRecord &) = delete;
    HostRecord &operator=(const HostRecord &) = delete;
    host_globals *get() { return globals_; }
    input_slot &slot(int id) { return globals_->inputs[id]; }

  private:
    host_globals *globals_;
};

// What the slot's clean-up would release for cams[id]: the device context.
void release_cam(int id);

// The lines of `text`, each keeping its newline.
std::vector<std::string> lines(const std::string &text);
// Only the lines that start with `prefix`.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix);

// The simulated camera's log entries with this request code, in order.
std::vector<simcam::logged_request> requests_of(unsigned long code);
// Request codes of the whole log, in order.
std::vector<unsigned long> request_codes();

// The argument of a logged request, as it was passed in.
template <typename T>
T arg_as(const simcam::logged_request &request) {
    T value{};
    memcpy(&value, request.arg.data(), std::min(sizeof value, request.arg.size()));
    return value;
}

// The default webcam at `path`, delivering a frame whenever one is dequeued.
simcam::camera_config fast_webcam(const std::string &path = "/dev/video0");

// Names parameterised cases by their `name` field.
using testsupport::CaseName;

using testsupport::regex_quote;
using testsupport::request_failed;

}  // namespace unit
