// Standard error of the whole process (file descriptor 2), sent to a temporary
// file while the capture lives, so that a test can read what was written.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // Stops capturing (on the first call) and returns what was written.
    std::string text();

  private:
    int saved_ = -1;
    FILE *file_ = nullptr;
    bool stopped_ = false;
    std::string text_;
};

}  // namespace testsupport
