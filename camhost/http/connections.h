// camhost's own account of its open connections: who holds them, which are
// still reading their request and since when. It ends those that take longer
// than the request deadline, keeps slow readers to a small share per client,
// and decides, when a connection arrives, whether it is taken (perhaps in place
// of the oldest slow one) or refused at once. Streams have limits of their own:
// a share of the connections stays free for other requests, and a stream whose
// viewer takes no frame for the stall time ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace camhost {

struct connection_limits {
    int max_clients = 100;                             // connections in all
    int max_per_client = 20;                           // connections of one client (address or IPv6 /64)
    int slow_per_client = 4;                           // of these, reading their request for longer than the grace
    std::chrono::milliseconds grace{1000};             // a request read faster than this is never slow
    std::chrono::milliseconds request_timeout{10000};  // for the request line and headers, and for the body
    int max_streams = 90;                              // streams in all (the rest stays for other requests)
    std::chrono::milliseconds stream_stall{10000};     // a stream whose viewer took no frame for this long ends
    int stream_stall_frames = 30;                      // ... or for this many frame periods, whichever is longer
};

// The streams' share of `max_clients`: a tenth (at least one) stays free for
// requests that are not streams.
int stream_share(int max_clients);

class connection_table {
  public:
    using clock = std::chrono::steady_clock;
    // Each connection ended or refused is reported once through `refused`:
    // the reason ("deadline", "client_limit", "server_full", "stream_limit",
    // "stream_stalled") and the client.
    using report = std::function<void(const char *reason, const std::string &client)>;
    connection_table(connection_limits limits, report refused);
    ~connection_table();
    connection_table(const connection_table &) = delete;
    connection_table &operator=(const connection_table &) = delete;

    // Starts the thread that ends connections past their deadline; throws
    // when it cannot start.
    void start();
    // Stops that thread (connections already ended stay ended).
    void stop();

    struct entry;
    // The accept policy: true when a connection of `client` may be taken;
    // to make room it may end an older connection that is still reading.
    bool admit(const std::string &client);
    // A connection taken (socket `fd`) and its end: the socket is shut down
    // only under the lock that forget() also takes, so never after the
    // library closed it.
    entry *add(const std::string &client, int fd);
    void forget(entry *e);
    // The phases of a connection: its request line and headers have arrived
    // (the body's deadline starts), the whole request has arrived (being
    // answered: no deadline), its answer is done (the next request's deadline starts).
    void headers_done(entry *e);
    void answering(entry *e);
    void answered(entry *e);
    // The connection now holds a stream of `input`: when the streams are at
    // their limit, the oldest stream of the client with the most ends first.
    void stream_started(entry *e, int input);
    // The stream's viewer took a frame (any thread, no lock).
    static void frame_taken(entry *e);
    // The frames per second of an input, for the stall time in frames (0: unknown).
    // Called by the deadline thread without the table's lock; set before start().
    void set_frame_rate(std::function<double(int input)> rate) { rate_ = std::move(rate); }
    // Whether an input has lost its source (no signal): its streams wait for it without
    // a stall. Called like the rate; set before start().
    void set_source_lost(std::function<bool(int input)> lost) { lost_ = std::move(lost); }

    // Counts, for tests and metrics.
    int open() const;
    int reading() const;
    int streams() const;

    struct entry {
        std::string client;
        int fd = -1;
        bool ended = false;  // shut down by camhost
        bool reading = true;
        bool slow = false;
        clock::time_point since;
        std::list<entry *>::iterator at;  // in readers_ while reading
        std::list<entry>::iterator self;
        bool bad_target = false;                 // the request target held a control byte (polling thread)
        int stream_input = -1;                   // the input whose stream this connection holds; -1: none
        std::list<entry *>::iterator stream_at;  // in streams_ while a stream
        std::atomic<clock::rep> taken{0};        // when the viewer last took a frame
    };

  private:
    struct client_counts {
        int open = 0, slow = 0, streams = 0;
    };
    void start_reading(entry *e, clock::time_point now);
    void stop_reading(entry *e);
    void end(entry *e, const char *reason);
    entry *oldest_slow(const std::string &client);
    void stop_streaming(entry *e);
    // Ends the streams whose viewer took no frame within the stall time; the next check.
    clock::time_point end_stalled(std::unique_lock<std::mutex> &lock, clock::time_point now);
    void sweep();

    const connection_limits limits_;
    const report refused_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::list<entry> entries_;
    std::list<entry *> readers_;  // oldest first: their deadlines come in this order, the slow ones first
    clock::time_point next_sweep_ = clock::time_point::max();
    std::list<entry *> streams_;  // oldest first
    std::function<double(int)> rate_;
    std::function<bool(int)> lost_;
    std::map<std::string, client_counts> clients_;
    int open_ = 0;
    bool stopping_ = false;
    std::thread sweeper_;
};

}  // namespace camhost
