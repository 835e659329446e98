// The plain-HTTP streams' own sender. Once the daemon has checked a stream's
// request, its connection is suspended and its socket handed here: one thread
// writes the answer's head and then each part with one writev of the part
// header, the input's shared JPEG and the CRLF, to every viewer from the same
// copy. A published frame wakes this thread once, whatever the viewers; a
// viewer whose socket is full goes on with the latest frame when it drains.
// When a stream ends, its connection is resumed for the daemon to close and log.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/connections.h"
#include "inputs/frame_store.h"

namespace camhost {

class stream_sender {
  public:
    // What a stream has sent of its body (the parts, not the answer's head),
    // read by the polling thread once the stream ends.
    struct account {
        std::atomic<unsigned long long> bytes{0};
    };

    explicit stream_sender(std::vector<frame_store *> stores);
    ~stream_sender();
    stream_sender(const stream_sender &) = delete;
    stream_sender &operator=(const stream_sender &) = delete;

    // Starts the thread; throws when it cannot start.
    void start();
    // Ends every stream (their connections resumed) and the thread.
    void stop();

    // Polling thread, in the request's last call: suspends `c` and sends `head`
    // (the answer's status line and headers), then, unless `head_only`, the
    // parts of `input`. False when stopping (nothing suspended).
    bool add(MHD_Connection *c, connection_table::entry *e, size_t input, std::string head, bool head_only,
             std::shared_ptr<account> sent);

    int streams() const { return count_.load(); }

  private:
    struct viewer {
        MHD_Connection *connection = nullptr;
        connection_table::entry *entry = nullptr;
        int fd = -1;
        size_t input = 0;
        std::string head;  // the answer's head, until it is sent
        size_t head_size = 0;
        bool head_only = false;
        frame_ptr current;  // the part being sent; null between parts
        uint64_t seq = 0;   // of the latest part started
        size_t offset = 0;  // in head + the part
        bool blocked = false;
        std::shared_ptr<account> sent;
    };
    struct waker;
    struct input_waiter;
    struct source {
        frame_store *store = nullptr;
        frame_ptr latest;
        std::shared_ptr<input_waiter> waiter;
        std::vector<viewer *> viewers;
    };

    void run();
    void take_new();
    void take_frames(source &s);
    void start_part(viewer &v, const frame_ptr &f);
    // Writes what the socket takes; false once the stream is to end.
    bool write_some(viewer &v);
    void end(viewer &v);

    std::vector<source> sources_;
    int epoll_ = -1;
    std::shared_ptr<waker> wake_;  // new streams, frames, stop
    std::mutex mutex_;
    std::vector<std::unique_ptr<viewer>> arriving_;  // under mutex_
    bool stopping_ = false;                          // under mutex_
    std::list<viewer> viewers_;                      // sender thread only
    std::atomic<int> count_{0};
    std::thread thread_;
};

}  // namespace camhost
