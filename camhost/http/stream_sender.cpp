/*
 * Runs one epoll loop that feeds each input's newest JPEG to many sockets. add() queues a viewer
 * under the mutex and pokes an eventfd; the sender thread moves it into its own list, registers
 * its socket and begins with the head. Frames come by the same eventfd: a store wakes the input's
 * waiter, and the thread fetches the frame and writes to viewers between parts, while a full
 * socket continues on its own epoll event. Viewers taken over belong to the sender thread, so the
 * lock covers just the arrivals and the stop flag. start() has to come before add(), which
 * otherwise refuses.
 */
#include "http/stream_sender.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "http/workers.h"

namespace camhost {

// An eventfd that wakes the sender's thread; closed when its last holder goes
// (a frame store may hold a waiter a little longer than the sender).
struct stream_sender::waker {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~waker() {
        if (fd >= 0) close(fd);
    }
    void poke() const {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
    // Reading sets the counter back to 0, so three pokes before it cost one wake; with nothing to
    // read it returns at once.
    void drain() const {
        uint64_t n = 0;
        (void)!read(fd, &n, sizeof n);
    }
};

// Registered with an input's store while it has viewers: the next frame pokes the thread.
struct stream_sender::input_waiter : frame_waiter {
    explicit input_waiter(std::shared_ptr<waker> w) : to(std::move(w)) {}
    // The flag is cleared before the poke because take_frames() returns early on an armed waiter:
    // in the other order the thread could use up the wake and leave the frame unfetched.
    void wake() override {
        armed.store(false);
        to->poke();
    }
    std::shared_ptr<waker> to;
    std::atomic<bool> armed{false};
};

namespace {

constexpr int EVENTS_PER_WAIT = 256;
constexpr auto WAIT_REGISTRATION = std::chrono::hours(1);  // renewed when it passes
const char CRLF[] = "\r\n";

}  // namespace

stream_sender::stream_sender(std::vector<frame_store *> stores) : wake_(std::make_shared<waker>()) {
    for (frame_store *s : stores) {
        source src;
        src.store = s;
        src.waiter = std::make_shared<input_waiter>(wake_);
        sources_.push_back(std::move(src));
    }
}

stream_sender::~stream_sender() {
    stop();
    if (epoll_ >= 0) close(epoll_);
}

void stream_sender::start() {
    if (wake_->fd < 0) throw std::runtime_error("the stream sender cannot make its event descriptor");
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::runtime_error("the stream sender cannot make its epoll descriptor");
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_->fd, &e);
    thread_ = start_thread("the stream sender thread", [this] { run(); });
}

// A second call, such as the destructor's after an explicit stop(), finds the thread joined and
// does nothing more.
void stream_sender::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_->poke();
    if (thread_.joinable()) thread_.join();
}

bool stream_sender::add(MHD_Connection *c, connection_table::entry *e, size_t input, std::string head, bool head_only,
                        std::shared_ptr<account> sent) {
    const MHD_ConnectionInfo *fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!fd || input >= sources_.size()) return false;
    auto v = std::make_unique<viewer>();
    v->connection = c;
    v->entry = e;
    v->fd = fd->connect_fd;
    v->input = input;
    v->head = std::move(head);
    v->head_size = v->head.size();
    v->head_only = head_only;
    v->sent = std::move(sent);
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !thread_.joinable()) return false;
        // Suspended before it is queued, since the sender thread may end the viewer and resume the
        // connection as soon as the lock is released.
        MHD_suspend_connection(c);
        arriving_.push_back(std::move(v));
        ++count_;
    }
    wake_->poke();
    return true;
}

void stream_sender::run() {
    epoll_event events[EVENTS_PER_WAIT];
    std::vector<viewer *> ended;
    for (;;) {
        const int n = epoll_wait(epoll_, events, EVENTS_PER_WAIT, -1);
        if (n < 0 && errno != EINTR) break;
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            auto *v = static_cast<viewer *>(events[i].data.ptr);
            if (!v) {
                woken = true;
                continue;
            }
            if (!v->connection) continue;  // ended earlier in this batch
            // EPOLLRDHUP means a client that merely closes its sending side also ends its stream.
            if ((events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) || !write_some(*v)) end(*v);
        }
        if (woken) {
            // Drained before the shared state is read: a poke that lands later makes the eventfd
            // readable again, so no arrival, frame or stop is missed.
            wake_->drain();
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
            }
            take_new();
            // The wake does not say which input it is for, so each is tried; one without viewers
            // or still armed returns at once.
            for (auto &s : sources_) take_frames(s);
        }
        // Ended viewers leave once no event of this batch can name them.
        for (auto it = viewers_.begin(); it != viewers_.end();)
            if (!it->connection)
                it = viewers_.erase(it);
            else
                ++it;
    }
    // Viewers still queued at a stop are suspended too and must be resumed. None can follow them,
    // as add() checks stopping_ under the same mutex.
    take_new();
    for (auto &v : viewers_)
        if (v.connection) end(v);
    viewers_.clear();
}

void stream_sender::take_new() {
    std::vector<std::unique_ptr<viewer>> arrived;
    {
        std::lock_guard lock(mutex_);
        arrived.swap(arriving_);
    }
    for (auto &a : arrived) {
        viewers_.push_back(std::move(*a));
        viewer &v = viewers_.back();
        // The daemon's own cork or delay settings must not hold a part back.
        const int on = 1, off = 0;
        setsockopt(v.fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        setsockopt(v.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        epoll_event e{};
        // Edge-triggered: EPOLLOUT comes when a full socket drains, not while it stays writable.
        // write_some() therefore goes on until the socket refuses or nothing is left. The pointer
        // stays valid because viewers_ is a std::list.
        e.events = EPOLLOUT | EPOLLET | EPOLLRDHUP;
        e.data.ptr = &v;
        source &s = sources_[v.input];
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, v.fd, &e) != 0) {
            end(v);
            continue;
        }
        // Listed before take_frames(), which fetches nothing for an input without viewers;
        // s.latest may be old until then.
        s.viewers.push_back(&v);
        if (!v.head_only) {
            take_frames(s);
            if (s.latest) start_part(v, s.latest);
        }
        if (!write_some(v)) end(v);
    }
}

void stream_sender::take_frames(source &s) {
    if (s.viewers.empty() || s.waiter->armed.load()) return;
    const uint64_t before = s.latest ? s.latest->seq : 0;
    // Repeats until the store has nothing newer, so s.latest ends as the newest frame and the
    // waiter is left registered for the next.
    for (;;) {
        bool registered = false;
        const uint64_t seq = s.latest ? s.latest->seq : 0;
        // Armed before the registration: a frame published at once clears it again.
        s.waiter->armed.store(true);
        frame_ptr f =
            s.store->newer_or_wait(seq, s.waiter, std::chrono::steady_clock::now() + WAIT_REGISTRATION, registered);
        if (!registered) s.waiter->armed.store(false);
        if (!f) break;
        s.latest = std::move(f);
    }
    if (!s.latest || s.latest->seq == before) return;
    // Viewers between parts start the new one; the others take it when theirs is sent.
    for (size_t i = 0; i < s.viewers.size(); ++i) {
        viewer &v = *s.viewers[i];
        if (v.current || v.blocked || v.head_only) continue;
        start_part(v, s.latest);
        if (!write_some(v)) {
            end(v);
            // At i = 0 this wraps to the largest size_t, and the loop's ++i brings it back to 0.
            --i;  // end() took it out of the list
        }
    }
}

void stream_sender::start_part(viewer &v, const frame_ptr &f) {
    v.current = f;
    // Kept after current is released, so that write_some() can tell whether s.latest was already
    // sent.
    v.seq = f->seq;
    connection_table::frame_taken(v.entry);
}

bool stream_sender::write_some(viewer &v) {
    v.blocked = false;
    for (;;) {
        iovec iov[4];
        int count = 0;
        // The offset runs over head, part header, JPEG and CRLF as one sequence. With sizes 200,
        // 80, 5000 and 2, an offset of 230 drops the head and starts 30 bytes into the part
        // header; at 5282 no piece remains and count is 0.
        size_t skip = v.offset;
        auto add = [&](const char *p, size_t n) {
            if (skip >= n) {
                skip -= n;
                return;
            }
            iov[count++] = {const_cast<char *>(p + skip), n - skip};
            skip = 0;
        };
        add(v.head.data(), v.head.size());
        if (v.current) {
            add(v.current->part_head.data(), v.current->part_head.size());
            add(v.current->jpeg.data(), v.current->jpeg.size());
            add(CRLF, 2);
        }
        if (count == 0) {
            // All sent: the next part, if a newer frame came meanwhile.
            v.head.clear();
            v.head.shrink_to_fit();
            v.offset = 0;
            v.current.reset();
            if (v.head_only) return false;
            const source &s = sources_[v.input];
            // A slow viewer skips frames: if 8 and 9 arrive while 7 is being sent, 9 comes next.
            // With nothing newer it returns unblocked, and take_frames() makes the next write.
            if (s.latest && s.latest->seq > v.seq) {
                start_part(v, s.latest);
                continue;
            }
            return true;
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(count);
        // MSG_DONTWAIT keeps one full socket from holding up the other viewers; MSG_NOSIGNAL turns
        // a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = sendmsg(v.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                v.blocked = true;
                return true;
            }
            return false;
        }
        v.offset += static_cast<size_t>(n);
        v.sent->bytes.fetch_add(static_cast<unsigned long long>(n), std::memory_order_relaxed);
    }
}

void stream_sender::end(viewer &v) {
    if (!v.connection) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, v.fd, nullptr);
    auto &list = sources_[v.input].viewers;
    if (const auto at = std::find(list.begin(), list.end(), &v); at != list.end()) list.erase(at);
    v.current.reset();
    const unsigned long long sent = v.sent->bytes.load(std::memory_order_relaxed);
    // Takes the head off the count: 5200 bytes sent with a head of 200 leave 5000, and a stream
    // cut inside its head leaves 0. Stored before the resume, after which the polling thread may
    // read it.
    v.sent->bytes.store(sent > v.head_size ? sent - v.head_size : 0);
    MHD_Connection *c = v.connection;
    // Null marks the viewer as ended: later events of the batch skip it, a second end() returns,
    // and run() erases it.
    v.connection = nullptr;
    --count_;
    // The daemon takes the connection back: it closes it and completes the request.
    MHD_resume_connection(c);
}

}  // namespace camhost
