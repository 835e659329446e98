/*
 * Tracks open connections under one mutex and shuts down the sockets of those that break a limit.
 * admit() decides, add() counts the connection, and from then on it moves in and out of readers_
 * as requests are read and answered, and may join streams_. A sweeper thread sleeps until the
 * nearest deadline of either list. Ending a connection removes it from the lists and counts, but
 * its entry lives until forget(), so the caller's pointer stays valid until then.
 */
#include "http/connections.h"

#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "http/workers.h"

namespace camhost {

// For 100 clients a tenth is 10 and the share 90; for 5 the tenth rounds down to 0, so one is kept
// free and the share is 4. For 1 the outer max still grants a stream, which leaves no connection
// free.
int stream_share(int max_clients) { return std::max(1, max_clients - std::max(1, max_clients / 10)); }

connection_table::connection_table(connection_limits limits, report refused)
    : limits_(limits), refused_(std::move(refused)) {}

// The sweeper uses the members, so it must be joined before they are destroyed.
connection_table::~connection_table() { stop(); }

void connection_table::start() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    sweeper_ = start_thread("the request deadline thread", [this] { sweep(); });
}

void connection_table::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    // The lock has been released by now: the sweeper must take it again to leave its wait, and
    // joining with it held would deadlock. The joinable() test lets stop() run twice, or without
    // start().
    if (sweeper_.joinable()) sweeper_.join();
}

bool connection_table::admit(const std::string &client) {
    std::lock_guard lock(mutex_);
    const auto found = clients_.find(client);
    if (found != clients_.end() && found->second.open >= limits_.max_per_client) {
        // Only a connection already marked slow gives way here. A client whose connections are all
        // being answered, or are still within the grace, is refused instead.
        entry *victim = oldest_slow(client);
        if (!victim) {
            refused_("client_limit", client);
            return false;
        }
        end(victim, "client_limit");
    }
    // Room made just above counts here too, because end() lowers open_ at once.
    if (open_ >= limits_.max_clients) {
        if (readers_.empty()) {
            refused_("server_full", client);
            return false;
        }
        // The front has been reading longest, whichever client holds it and whether or not it is
        // slow yet.
        end(readers_.front(), "server_full");
    }
    return true;
}

connection_table::entry *connection_table::add(const std::string &client, int fd) {
    std::lock_guard lock(mutex_);
    // A std::list never moves its elements, so the pointer handed out and the iterator in `self`
    // hold until forget() erases the entry.
    entries_.emplace_back();
    entry *e = &entries_.back();
    e->self = std::prev(entries_.end());
    e->client = client;
    e->fd = fd;
    ++open_;
    ++clients_[client].open;
    start_reading(e, clock::now());
    return e;
}

void connection_table::forget(entry *e) {
    std::lock_guard lock(mutex_);
    // end() has already taken an ended connection out of the counts; doing it again would push
    // open_ too low. The two stop calls come before the erase below, since clients_[...] would
    // otherwise create the client's record anew.
    if (!e->ended) {
        stop_reading(e);
        stop_streaming(e);
        --open_;
        if (--clients_[e->client].open == 0) clients_.erase(e->client);
    }
    entries_.erase(e->self);
}

void connection_table::headers_done(entry *e) {
    std::lock_guard lock(mutex_);
    if (e->ended) return;
    // Leaving and rejoining moves the entry to the back with a new start time and no slow mark.
    // The body thus gets the full request_timeout, and readers_ stays in order of age.
    stop_reading(e);
    start_reading(e, clock::now());
}

void connection_table::answering(entry *e) {
    std::lock_guard lock(mutex_);
    stop_reading(e);
}

void connection_table::answered(entry *e) {
    std::lock_guard lock(mutex_);
    // Joining readers_ twice would overwrite `at` and leave a pointer behind that forget() could
    // not remove.
    if (e->ended || e->reading) return;
    start_reading(e, clock::now());
}

void connection_table::stream_started(entry *e, int input) {
    std::lock_guard lock(mutex_);
    if (e->ended || e->stream_input >= 0) return;
    while (static_cast<int>(streams_.size()) >= limits_.max_streams) {
        // The client with the most streams gives up its oldest.
        const std::string *most = nullptr;
        // The new stream is not in streams_ yet, so it is never its own victim. If one client
        // holds 60 of 90 streams and another 30, the first loses its oldest; on a tie the client
        // that sorts first in the map does.
        int count = 0;
        for (const auto &[client, counts] : clients_)
            if (counts.streams > count) {
                count = counts.streams;
                most = &client;
            }
        // With a limit of 0 or less and no streams, there is nothing to end: the loop gives up and
        // the new stream is let in.
        if (!most) break;
        entry *victim = nullptr;
        for (entry *s : streams_)
            if (s->client == *most) {
                victim = s;
                break;
            }
        if (!victim) break;
        end(victim, "stream_limit");
    }
    const auto now = clock::now();
    e->stream_input = input;
    // The stall time counts from the start of the stream until the first frame is taken.
    e->taken.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    streams_.push_back(e);
    e->stream_at = std::prev(streams_.end());
    ++clients_[e->client].streams;
    // The sweeper is woken only if it would sleep past this stream's earliest possible stall;
    // end_stalled() later works out any longer limit from the frame rate.
    if (now + limits_.stream_stall < next_sweep_) {
        next_sweep_ = now + limits_.stream_stall;
        cv_.notify_all();
    }
}

void connection_table::frame_taken(entry *e) {
    // Relaxed order is enough, as the time stamp stands alone and publishes no other data.
    e->taken.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

int connection_table::streams() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(streams_.size());
}

void connection_table::stop_streaming(entry *e) {
    // stream_input also serves as the mark of membership in streams_, so this does nothing for a
    // connection without a stream.
    if (e->stream_input < 0) return;
    streams_.erase(e->stream_at);
    --clients_[e->client].streams;
    e->stream_input = -1;
}

connection_table::clock::time_point connection_table::end_stalled(std::unique_lock<std::mutex> &lock,
                                                                  clock::time_point now) {
    if (streams_.empty()) return clock::time_point::max();
    std::set<int> inputs;
    for (const entry *s : streams_) inputs.insert(s->stream_input);
    // The rates come from the frame stores, asked without this table's lock.
    std::map<int, clock::duration> limit;
    // Inputs are copied, not entries: while the lock is off, any entry may be forgotten and new
    // streams may start.
    std::set<int> lost;
    lock.unlock();
    for (int input : inputs) {
        if (lost_ && lost_(input)) lost.insert(input);
        clock::duration l = limits_.stream_stall;
        const double fps = rate_ ? rate_(input) : 0.0;
        // With the default limits, 30 frames at 2 fps take 15 s, which replaces the 10 s stall
        // time; at 25 fps they take 1.2 s, so 10 s stays.
        if (fps > 0)
            l = std::max(l, std::chrono::duration_cast<clock::duration>(
                                std::chrono::duration<double>(limits_.stream_stall_frames / fps)));
        limit[input] = l;
    }
    lock.lock();
    auto next = clock::time_point::max();
    for (auto it = streams_.begin(); it != streams_.end();) {
        // The iterator steps on first because end() erases this element from streams_.
        entry *s = *it++;
        // Without a signal no frame can be taken: the wait counts from the signal's return.
        if (lost.count(s->stream_input)) s->taken.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        // A stream that started while the lock was off may belong to an input not asked about; it
        // gets the plain stall time.
        const auto found = limit.find(s->stream_input);
        const clock::duration l = found != limit.end() ? found->second : limits_.stream_stall;
        const auto deadline = clock::time_point(clock::duration(s->taken.load(std::memory_order_relaxed))) + l;
        if (deadline <= now)
            end(s, "stream_stalled");
        else
            next = std::min(next, deadline);
    }
    return next;
}

int connection_table::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

int connection_table::reading() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(readers_.size());
}

void connection_table::start_reading(entry *e, clock::time_point now) {
    e->reading = true;
    e->slow = false;
    e->since = now;
    readers_.push_back(e);
    e->at = std::prev(readers_.end());
    if (now + limits_.grace < next_sweep_) {
        next_sweep_ = now + limits_.grace;
        cv_.notify_all();
    }
}

void connection_table::stop_reading(entry *e) {
    if (!e->reading) return;
    readers_.erase(e->at);
    // The slow count must drop while `slow` is still set, and before the client's record can be
    // erased.
    if (e->slow) --clients_[e->client].slow;
    e->reading = false;
    e->slow = false;
}

void connection_table::end(entry *e, const char *reason) {
    if (e->ended) return;
    stop_reading(e);
    stop_streaming(e);
    e->ended = true;
    // The library sees the end of the stream and closes the connection; its
    // CLOSED notification waits for this lock, so the descriptor is still this one.
    shutdown(e->fd, SHUT_RDWR);
    --open_;
    if (--clients_[e->client].open == 0) clients_.erase(e->client);
    // The report runs with the mutex held, so the callback must not call a method of this table
    // that locks it.
    refused_(reason, e->client);
}

connection_table::entry *connection_table::oldest_slow(const std::string &client) {
    for (entry *e : readers_) {
        if (!e->slow) break;  // the slow ones come first
        if (e->client == client) return e;
    }
    return nullptr;
}

void connection_table::sweep() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = clock::now();
        while (!readers_.empty() && readers_.front()->since + limits_.request_timeout <= now)
            end(readers_.front(), "deadline");
        // Readers past the grace become slow, oldest first; a client's slow
        // ones beyond its share end, its oldest first.
        auto next = clock::time_point::max();
        // The first reader still within its grace ends the pass, since those behind it started
        // later; its grace end is the next time to wake.
        for (auto it = readers_.begin(); it != readers_.end();) {
            entry *e = *it;
            if (e->slow) {
                ++it;
                continue;
            }
            if (e->since + limits_.grace > now) {
                next = e->since + limits_.grace;
                break;
            }
            e->slow = true;
            ++it;
            // With slow_per_client at 4, a client's fifth slow reader ends its oldest one. The
            // victim is this entry or one before it, so `it`, already moved on, stays valid.
            if (++clients_[e->client].slow > limits_.slow_per_client) end(oldest_slow(e->client), "client_limit");
        }
        if (!readers_.empty()) next = std::min(next, readers_.front()->since + limits_.request_timeout);
        next_sweep_ = next;  // set before the lock is let go, so that a new stream's deadline is heard
        next = std::min(next, end_stalled(lock, now));
        // stop() may have run while end_stalled() had the lock off; its notification found no
        // waiter, so the flag is tested again before waiting.
        if (stopping_) break;
        // A deadline added during that same gap lowered next_sweep_ without waking anyone, so the
        // earlier of the two times counts.
        next_sweep_ = std::min(next_sweep_, next);
        next = next_sweep_;
        if (next == clock::time_point::max())
            cv_.wait(lock);
        else
            cv_.wait_until(lock, next);
    }
}

}  // namespace camhost
