/*
 * Descriptor 2 points at a temporary file until the first text() call, which restores the saved
 * descriptor and keeps the file's content in text_ for later calls.
 */
#include "stderr_capture.h"

#include <unistd.h>

#include <stdexcept>

namespace testsupport {

StderrCapture::StderrCapture() {
    fflush(stderr);
    file_ = tmpfile();
    if (!file_) throw std::runtime_error("tmpfile");
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
}

StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
    if (stopped_) return text_;
    stopped_ = true;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    // The duplicated descriptors share one offset, left at the end by the writes.
    rewind(file_);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) text_.append(chunk, n);
    fclose(file_);
    return text_;
}

}  // namespace testsupport
