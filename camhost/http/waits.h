// The waits that take a connection off the polling thread: a suspension
// until work elsewhere ends, and a stream viewer waiting for the next frame.
// Both are woken from other threads. suspension is defined in server.cpp,
// stream_viewer in routes.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <microhttpd.h>

#include "http/connections.h"
#include "http/reply.h"
#include "inputs/frame_store.h"

namespace camhost {

// A connection suspended until a worker, a timer or the next frame finishes
// it. finish() counts once; the answer (or the verified user) is read on the
// polling thread after the connection is resumed.
class suspension : public frame_waiter {
  public:
    explicit suspension(MHD_Connection *c) : connection_(c) {}
    void suspend();  // polling thread, before the work is handed on
    void finish(std::optional<reply> answer, std::optional<std::string> user = std::nullopt);
    void wake() override { finish(std::nullopt); }  // a frame came, or the wait's deadline passed
    std::optional<reply> answer();
    std::optional<std::string> user();

  private:
    std::mutex mutex_;
    MHD_Connection *connection_;
    bool suspended_ = false;
    bool finished_ = false;
    std::optional<reply> answer_;
    std::optional<std::string> user_;
};

// One viewer of a TLS stream: where it is in the frame it sends, and its wait
// for the next one. The frames are the store's shared copies.
class stream_viewer : public frame_waiter, public std::enable_shared_from_this<stream_viewer> {
  public:
    stream_viewer(MHD_Connection *c, frame_store &store, connection_table::entry *e, std::chrono::milliseconds stall)
        : connection_(c), store_(store), entry_(e), stall_(stall) {}
    // The content reader: polling thread only.
    ssize_t read(char *buf, size_t max);
    void wake() override;
    unsigned long long sent = 0;  // polling thread only

  private:
    std::mutex mutex_;
    MHD_Connection *connection_;
    frame_store &store_;
    connection_table::entry *entry_;  // null: not counted
    std::chrono::milliseconds stall_;
    frame_ptr current_;
    size_t offset_ = 0;  // in head + jpeg + CRLF of current_
    uint64_t seq_ = 0;
    bool suspended_ = false;
    std::chrono::steady_clock::time_point waiting_since_{};
};

}  // namespace camhost
