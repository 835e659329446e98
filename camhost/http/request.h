// What the server and its routes share: the state of one request and of the
// waits that take a connection off the polling thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <microhttpd.h>

#include "http/connections.h"
#include "http/reply.h"
#include "http/stream_sender.h"
#include "inputs/frame_store.h"

namespace camhost {

constexpr const char *CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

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

// One viewer of a stream: where it is in the frame it sends, and its wait for
// the next one. The frames are the store's shared copies.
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

struct request {
    std::chrono::steady_clock::time_point start;
    std::string client, method, path, version, user;
    std::string counted_as;  // the client as the limits and the throttling count it (address or IPv6 /64)
    std::string body;
    bool answered = false;
    bool checked = false;  // Host and Origin passed
    bool authorised = false;
    bool snapshot_waited = false;
    bool periodic = false;  // the page's state poll
    std::shared_ptr<suspension> waiting;
    std::shared_ptr<stream_viewer> viewer;
    std::shared_ptr<stream_sender::account> sent;  // a stream of camhost's own sender: its connection is
                                                   // resumed only to be closed
    int stream_input = -1;                         // the input whose stream this request holds
    unsigned status = 0;
    unsigned long long bytes = 0;
};

reply unauthorised_reply(const std::string &message);
// camhost's account of the connection (null before the library told of it).
connection_table::entry *entry_of(MHD_Connection *c);

}  // namespace camhost
