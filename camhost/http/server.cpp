/*
 * Runs the HTTP or HTTPS service on libmicrohttpd: it opens the listening socket, admits
 * connections by client, and turns the library's callbacks into answers. A request is created in
 * on_uri() or at its first on_request() call, has its headers checked there, gathers its body over
 * further calls, and goes through respond() to the host, origin and login checks and then to
 * route(). Password checks run on hashing_ while the connection is suspended; finish() stores the
 * outcome and resumes it, and the daemon then calls on_request() again to pick that up.
 * on_completed() logs and frees the request. stop() must finish every suspension before the daemon
 * is stopped.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <utility>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "http/metrics.h"
#include "http/request.h"
#include "service/test_hooks.h"

namespace camhost {

// ---------------------------------------------------------------------------
// Suspension: a connection taken off the polling thread until work elsewhere ends.

void suspension::suspend() {
    // Must come before anyone can call finish(): that works once and resumes only a connection
    // marked suspended, so a suspend() after it would park the connection for good.
    // http_server::suspend() keeps this order by suspending before it hands the object out.
    std::lock_guard lock(mutex_);
    MHD_suspend_connection(connection_);
    suspended_ = true;
}

// The first call wins and later ones do nothing, so a password check and stop() may both finish
// the same suspension. An answer is sent as it is; a user without an answer means the login
// succeeded and the request goes on.
void suspension::finish(std::optional<reply> answer, std::optional<std::string> user) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    // Stored before the resume below, since the polling thread may come to read them as soon as
    // the connection runs again.
    answer_ = std::move(answer);
    user_ = std::move(user);
    if (suspended_) {
        suspended_ = false;
        MHD_resume_connection(connection_);
    }
}

std::optional<reply> suspension::answer() {
    std::lock_guard lock(mutex_);
    return answer_;
}

std::optional<std::string> suspension::user() {
    std::lock_guard lock(mutex_);
    return user_;
}

// The entry that on_connection() put in the socket context. It is null when no entry was made or
// the connection is being closed, so callers test it.
connection_table::entry *entry_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<connection_table::entry *>(info->socket_context) : nullptr;
}

// ---------------------------------------------------------------------------
// Listening socket and TLS files.

listener open_listener(const std::string &address, int port) {
    // l.fd is set only at the end, once the socket is bound and listening. Each earlier return
    // carries a message in l.error instead, and a socket that could not be bound is closed first.
    listener l;
    std::string host = address;
    // getaddrinfo() takes no brackets: "[::1]" has 5 characters, and substr(1, 3) leaves "::1". A
    // bare "[]" is left as it is and fails in the lookup.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        l.error = std::string("the address cannot be used: ") + gai_strerror(rc);
        return l;
    }
    // Frees the address list on every return below; found points into it and is needed until
    // bind().
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    // Non-blocking, so that an accept on the polling thread cannot hang when a client is gone
    // again; close-on-exec, so that a child program does not inherit the port.
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        l.error = std::strerror(errno);
        return l;
    }
    const int on = 1, off = 0;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An IPv6 wildcard socket then takes IPv4 clients too, which appear as ::ffff:a.b.c.d. The
    // option has to be set before bind().
    if (found->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        // Kept aside because close() may change errno before the message is made.
        const int err = errno;
        close(fd);
        l.error = err == EADDRINUSE ? "the port is already in use (choose another with --port)" : std::strerror(err);
        return l;
    }
    // The port is read back from the socket, since port 0 asks the kernel to pick a free one. The
    // family found here also decides whether start() passes MHD_USE_IPv6.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    l.ipv6 = bound.ss_family == AF_INET6;
    l.port = ntohs(l.ipv6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                          : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    l.fd = fd;
    return l;
}

tls_files read_tls_files(const std::string &cert_path, const std::string &key_path) {
    // Besides reading both files, this loads the pair into a GnuTLS credentials object that is
    // thrown away at once. Bad PEM or a key that does not belong to the certificate thus shows up
    // in t.error with both paths, before any daemon is started.
    tls_files t;
    auto slurp = [&](const std::string &path, std::string &out) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            t.error = "cannot read " + path;
            return false;
        }
        std::stringstream s;
        s << in.rdbuf();
        out = s.str();
        return true;
    };
    // The key is not read when the certificate cannot be, so t.error names the first file that
    // failed.
    if (!slurp(cert_path, t.cert) || !slurp(key_path, t.key)) return t;
    gnutls_certificate_credentials_t creds = nullptr;
    gnutls_certificate_allocate_credentials(&creds);
    // Both datums point into the strings of t without a copy, so the strings must not change until
    // the call below is done.
    gnutls_datum_t cert{reinterpret_cast<unsigned char *>(t.cert.data()), unsigned(t.cert.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char *>(t.key.data()), unsigned(t.key.size())};
    const int rc = gnutls_certificate_set_x509_key_mem(creds, &cert, &key, GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(creds);
    if (rc < 0)
        t.error = "the certificate " + cert_path + " and key " + key_path + " cannot be used: " + gnutls_strerror(rc);
    return t;
}

// ---------------------------------------------------------------------------
// The daemon.

namespace {

// The library takes plain C functions, so each trampoline gets the server back from cls, which
// start() registers as this, and calls the method of the same purpose.
MHD_Result request_trampoline(void *cls, MHD_Connection *c, const char *url, const char *method, const char *version,
                              const char *data, size_t *size, void **req_cls) {
    return static_cast<http_server *>(cls)->on_request(c, url, method, version, data, size, req_cls);
}

void completed_trampoline(void *cls, MHD_Connection *c, void **req_cls, MHD_RequestTerminationCode) {
    static_cast<http_server *>(cls)->on_completed(c, req_cls);
}

void *uri_trampoline(void *cls, const char *uri, MHD_Connection *c) {
    return static_cast<http_server *>(cls)->on_uri(c, uri);
}

// The status of a request the library refused itself, from its message
// ("... HTTP response code is 414 ..."), until the connection's end or the
// request's completion on this same polling thread takes it.
thread_local unsigned library_refusal = 0;

void library_message(void *, const char *format, va_list args) {
    // A longer message is cut at 511 characters; a status past the cut would not be found.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    static const char marker[] = "HTTP response code is ";
    if (const char *at = std::strstr(text, marker)) {
        // sizeof counts the marker's closing NUL, hence the - 1. For "HTTP response code is 414
        // (...)" the parse starts at "414" and stops at the space. A number outside 400 to 599
        // leaves the noted status as it was.
        const unsigned long status = std::strtoul(at + sizeof marker - 1, nullptr, 10);
        if (status >= 400 && status < 600) library_refusal = static_cast<unsigned>(status);
    }
}

// The reason in /metrics of a status the library answered itself.
const char *library_reason(unsigned status) {
    switch (status) {
    case 414:
        return "uri_too_long";
    case 431:
        return "headers_too_large";
    case 505:
        return "version";
    default:
        return "malformed";
    }
}

MHD_Result accept_trampoline(void *cls, const sockaddr *address, socklen_t) {
    return static_cast<http_server *>(cls)->on_accept(address);
}

void connection_trampoline(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code) {
    static_cast<http_server *>(cls)->on_connection(c, socket_context, code);
}

size_t unescape_trampoline(void *cls, MHD_Connection *c, char *text) {
    return static_cast<http_server *>(cls)->on_unescape(c, text);
}

int hex_digit(char c) {
    // Anything but a hex digit gives -1, the closing NUL included. on_unescape() relies on that to
    // stop at the end of its text.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "Connection: close" on an answer: nothing more is read from that connection.
reply closing(reply r) {
    r.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
    return r;
}

// A request or connection camhost refused, by reason.
void refused(const char *reason) { count_refusal(reason); }

}  // namespace

std::chrono::milliseconds stream_stall_of(const server_limits &l) {
    // Seconds become milliseconds before the cast, so that a fraction is kept: 2.5 gives 2500.
    return fixed_time("STREAM_STALL",
                      std::chrono::milliseconds(static_cast<long long>(l.stream_stall_timeout * 1000)));
}

namespace {

connection_limits limits_of(const server_limits &l) {
    connection_limits c;
    c.max_clients = l.max_clients;
    c.max_per_client = l.max_per_address;
    // The share of slow connections is capped by the limit for one client, so a low --per-client
    // setting lowers both.
    c.slow_per_client = std::min(SLOW_PER_CLIENT, l.max_per_address);
    c.request_timeout = std::chrono::seconds(l.request_timeout);
    c.max_streams = stream_share(l.max_clients);
    c.stream_stall = stream_stall_of(l);
    return c;
}

std::string client_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return "-";
    // Stays "-" for an address that is neither IPv4 nor IPv6.
    char text[INET6_ADDRSTRLEN] = "-";
    const sockaddr *a = info->client_addr;
    if (a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, text, sizeof text);
    else if (a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr, text, sizeof text);
    return text;
}

const char *header(MHD_Connection *c, const char *name) {
    // Gives null when the header is absent. The text belongs to the connection, so it must be
    // copied to outlast the request.
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

}  // namespace

reply error_reply(unsigned status, const std::string &message) {
    reply r;
    r.status = status;
    // The message may hold bytes a client sent, such as the Host name in a 421. With the replace
    // handler, invalid UTF-8 becomes U+FFFD, where the default one would throw.
    r.body = nlohmann::json({{"error", message}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
             "\n";
    return r;
}

void limit_messages::note(const char *reason, const std::string &client) {
    // Events are counted by reason and written at most once a minute. The first is logged at once;
    // if three follow within the minute and a fifth comes after it, that fifth writes a line
    // covering four. No timer is involved: held counts wait for the next event. A reason not named
    // here counts as a full server.
    std::lock_guard lock(mutex_);
    const std::string r = reason;
    if (r == "deadline")
        ++deadline_;
    else if (r == "client_limit")
        ++client_limit_;
    else if (r == "stream_limit")
        ++stream_limit_;
    else if (r == "stream_stalled")
        ++stream_stalled_;
    else
        ++server_full_;
    const auto now = std::chrono::steady_clock::now();
    // Tested after the counting above, so that an event which writes nothing still shows in the
    // next message.
    if (said_ && now - last_ < std::chrono::minutes(1)) return;
    std::string parts;
    auto add = [&](int n, const char *what) {
        if (n == 0) return;
        if (!parts.empty()) parts += ", ";
        parts += std::to_string(n) + (n == 1 ? " connection " : " connections ") + what;
    };
    add(deadline_, "ended past the request deadline");
    add(client_limit_, "ended or refused over a client's share");
    add(server_full_, "ended or refused on a full server");
    add(stream_limit_, "streams ended for a new one at the streams' limit");
    add(stream_stalled_, "streams ended as their viewer took no frame");
    // said_ is still false for the first message, which therefore explains the limit of one a
    // minute instead of naming a period.
    say("limits: " + parts + " (the latest from " + log_field(client) + ")" +
        (said_ ? " in the last minute or more" : "; at most one such message a minute"));
    said_ = true;
    last_ = now;
    deadline_ = client_limit_ = server_full_ = stream_limit_ = stream_stalled_ = 0;
}

void name_messages::note(const std::string &client, size_t bytes) {
    // Works like limit_messages::note(): the count covers all logins since the last message, while
    // the byte length and the client are those of the latest one only.
    std::lock_guard lock(mutex_);
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (said_ && now - last_ < std::chrono::minutes(1)) return;
    say("refused " + std::to_string(count_) + (count_ == 1 ? " login" : " logins") + " with a user name too long (" +
        std::to_string(bytes) + " bytes, at most " + std::to_string(MAX_USER_NAME) + "; the latest from " +
        log_field(client) + ")" + (said_ ? " in the last minute or more" : "; at most one such message a minute"));
    said_ = true;
    last_ = now;
    count_ = 0;
}

// connections_ is built from settings_ and not from the parameter, which has been moved from.
// Members are initialised in the order the class declares them, so settings_ must be declared
// before connections_. The callback counts each event for the metrics and hands it to
// limit_messages_ for the log.
http_server::http_server(plugin_host &host, worker_pool &workers, server_settings settings)
    : host_(host),
      workers_(workers),
      hashing_(CHECK_THREADS, CHECK_QUEUE),
      settings_(std::move(settings)),
      connections_(limits_of(settings_.limits), [this](const char *reason, const std::string &client) {
          refused(reason);
          limit_messages_.note(reason, client);
      }) {}

http_server::~http_server() {
    // stop() returns at once when no daemon runs, so the hashing threads are ended here as well
    // for a server that was not started or failed to start.
    stop();
    hashing_.shutdown();
}

// Returns an empty string on success, else the message to show. The table's callbacks, the sender
// and the table's own thread are set up before the daemon, because its polling thread may accept a
// client as soon as it exists.
std::string http_server::start(const listener &l) {
    const bool tls = !settings_.tls_cert_pem.empty();
    // The error log goes to library_message, which takes the status of what the library refuses itself.
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (tls) flags |= MHD_USE_TLS;
    if (l.ipv6) flags |= MHD_USE_IPv6;
    // camhost counts the connections itself (per client, per IPv6 /64) and
    // refuses the excess in the accept policy; the library's own limit is
    // above it, for connections ended but not yet closed.
    std::vector<MHD_OptionItem> opts = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&library_message), nullptr},  // first: all messages
        {MHD_OPTION_LISTEN_SOCKET, l.fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, settings_.limits.max_clients + CONNECTION_LIMIT_MARGIN, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, settings_.limits.idle_timeout, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(CONNECTION_MEMORY), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&completed_trampoline), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&connection_trampoline), this},
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&unescape_trampoline), this},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&uri_trampoline), this},
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},  // HTTP/1.1 without Host: 400
    };
    if (tls) {
        // The library gets pointers into settings_, so these strings must stay unchanged while the
        // daemon runs.
        opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(settings_.tls_cert_pem.c_str())});
        opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(settings_.tls_key_pem.c_str())});
    }
    // The array is read up to this entry, so it has to be pushed after the optional TLS entries.
    opts.push_back({MHD_OPTION_END, 0, nullptr});
    // Asked before any thread is started, so that this return has nothing to undo.
    if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) return "this libmicrohttpd has no TLS support";
    keys_.learn_own_networks();
    // An input number outside the host's range, such as -1, gives a rate of 0 instead of reaching
    // past the inputs.
    connections_.set_frame_rate([this](int input) {
        return input >= 0 && static_cast<size_t>(input) < host_.input_count()
                   ? host_.frames(static_cast<size_t>(input)).statistics().fps
                   : 0.0;
    });
    connections_.set_source_lost([this](int input) {
        return input >= 0 && static_cast<size_t>(input) < host_.input_count() &&
               host_.frames(static_cast<size_t>(input)).source_lost();
    });
    if (!tls) {
        // The stores are pushed in the order of their ids, so a position in the vector is the
        // input's number. With TLS no sender is made and sender_ stays null, which is why stop()
        // tests it.
        std::vector<frame_store *> stores;
        for (size_t id = 0; id < host_.input_count(); ++id) stores.push_back(&host_.frames(id));
        sender_ = std::make_unique<stream_sender>(std::move(stores));
        sender_->start();  // throws, as the deadline thread's start does
    }
    connections_.start();
    // The port argument of 0 plays no part, as the listening socket comes in through the options.
    daemon_ = MHD_start_daemon(flags, 0, &accept_trampoline, this, &request_trampoline, this, MHD_OPTION_ARRAY,
                               opts.data(), MHD_OPTION_END);
    if (!daemon_) {
        // The threads started above are taken down again, so that a failed start leaves none of
        // them running. stop() would not do it, since it returns early without a daemon.
        connections_.stop();
        sender_.reset();
        return "the HTTP server could not be started";
    }
    if (tls) check_certificate_daily();
    return "";
}

void http_server::check_certificate_daily() {
    // The first check comes a day after the start, and each one queues the next. The task holds a
    // bare this, so the server has to outlive the tasks waiting in workers_.
    workers_.submit_after(std::chrono::hours(24), [this] {
        const std::string warning =
            certificate_warning(settings_.tls_dates, std::time(nullptr), settings_.tls_cert_path);
        if (!warning.empty()) std::fprintf(stderr, "camhost: warning: %s\n", warning.c_str());
        check_certificate_daily();
    });
}

// The order matters: no new suspensions, then an answer for each waiting one, then the checks, the
// frame stores and the sender, and only then the daemon, which must not be stopped with
// connections still suspended. The connection table goes last because the daemon still reports
// closing connections to it. A second call finds daemon_ null and does nothing.
void http_server::stop() {
    if (!daemon_) return;
    std::set<std::shared_ptr<suspension>> waiting;
    {
        // suspend() tests stopping_ under this same mutex, so a suspension is either in the set
        // taken here or refused there; none slips between. The finishing is done after the lock is
        // released, because a resumed request calls forget(), which takes the mutex too.
        std::lock_guard lock(suspended_mutex_);
        stopping_ = true;
        waiting.swap(suspended_);
    }
    for (const auto &s : waiting) s->finish(error_reply(503, "camhost is stopping"));
    hashing_.shutdown();  // the checks under way end; their answers go nowhere
    for (size_t id = 0; id < host_.input_count(); ++id) host_.frames(id).close();
    if (sender_) sender_->stop();
    // Every connection is resumed now: the daemon may stop.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    connections_.stop();
}

// Decides before the library creates a connection. An exception must not pass through the
// library's C code, so a failure here refuses the client.
MHD_Result http_server::on_accept(const sockaddr *address) {
    try {
        return connections_.admit(keys_.key_of(address)) ? MHD_YES : MHD_NO;
    } catch (...) {
        return MHD_NO;
    }
}

void http_server::on_connection(MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code) {
    try {
        if (code == MHD_CONNECTION_NOTIFY_STARTED) count_connection_opened();
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            count_connection_closed();
            // Refused by the library before its request line was whole (414, 505, ...).
            if (const unsigned status = std::exchange(library_refusal, 0)) {
                // The entry is still in the context, since it is forgotten only further down. The
                // noted status was reset as it was taken, so the next connection on this thread
                // does not inherit it.
                const auto *e = static_cast<connection_table::entry *>(*socket_context);
                note_library_refusal(e ? e->client : client_of(c), "", "", status);
            }
        }
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            const MHD_ConnectionInfo *from = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            // When the socket or the address is unknown the context stays empty, and later calls
            // for this connection skip the table.
            if (fd && from) *socket_context = connections_.add(keys_.key_of(from->client_addr), fd->connect_fd);
        } else if (auto *e = static_cast<connection_table::entry *>(*socket_context)) {
            *socket_context = nullptr;
            // The context is cleared first, so that entry_of() cannot hand out an entry the table
            // has dropped.
            connections_.forget(e);
        }
    } catch (...) {
    }
}

// The library's %HH decoding, noting a request target that holds a control
// byte (a NUL would cut the path short): such a request is answered 400.
size_t http_server::on_unescape(MHD_Connection *c, char *text) {
    // Decodes in place: three characters become one, so out never overtakes in. "%41" gives "A",
    // while "%4g" is kept as it stands. The return value is the new length. A control byte only
    // marks the connection's entry here; on_request() gives the 400 at the request's first call.
    char *out = text;
    bool control = false;
    for (const char *in = text; *in; ++out) {
        // Each digit is looked at only if the one before it was valid, so a text ending in "%" or
        // "%4" is not read past its NUL.
        int hi = -1, lo = -1;
        if (in[0] == '%' && (hi = hex_digit(in[1])) >= 0 && (lo = hex_digit(in[2])) >= 0) {
            *out = static_cast<char>(hi * 16 + lo);
            in += 3;
        } else {
            *out = *in++;
        }
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // count as control characters.
        const auto u = static_cast<unsigned char>(*out);
        if (u < 0x20 || u == 0x7f) control = true;
    }
    *out = '\0';
    if (control)
        if (auto *e = entry_of(c)) e->bad_target = true;
    return static_cast<size_t>(out - text);
}

// Called with the undecoded target before the headers are read. The pointer returned becomes *cls
// in on_request() and is freed in on_completed(). On null, on_request() makes the request itself.
void *http_server::on_uri(MHD_Connection *c, const char *uri) {
    try {
        // Drops a status left over from earlier, so that it is not booked on this request.
        library_refusal = 0;
        auto r = std::make_unique<request>();
        r->start = std::chrono::steady_clock::now();
        r->client = client_of(c);
        r->path = uri;
        // The length before decoding; on_request() compares it with the space the target took to
        // find a NUL inside it.
        r->raw_target = std::strlen(uri);
        return r.release();
    } catch (...) {
        return nullptr;
    }
}

void http_server::note_library_refusal(const std::string &client, const std::string &method, const std::string &path,
                                       unsigned status) {
    // Such a request did not go through send(), so what send() counts and on_completed() logs is
    // done here instead.
    refused(library_reason(status));
    count_answer(status);
    if (settings_.log) settings_.log->write(access_record{client, method, path, "", status, 0, 0, false});
}

std::shared_ptr<suspension> http_server::suspend(MHD_Connection *c, request &r) {
    // Returns null when the server is stopping; the connection is then not suspended and the
    // caller must answer it. Registering and suspending happen under one lock, so stop() cannot
    // meet a suspension that is listed but not yet suspended.
    auto s = std::make_shared<suspension>(c);
    std::lock_guard lock(suspended_mutex_);
    if (stopping_) return nullptr;
    suspended_.insert(s);
    s->suspend();
    r.waiting = s;
    return s;
}

void http_server::forget(const std::shared_ptr<suspension> &s) {
    std::lock_guard lock(suspended_mutex_);
    // Does nothing if stop() has taken the set already.
    suspended_.erase(s);
}

// Called several times for one request: once after the headers, then for each piece of the body,
// then with *size 0 when the body is whole, and again after a resume. r->seen tells the first call
// from the rest, as on_uri() may have made the request already.
MHD_Result http_server::on_request(MHD_Connection *c, const char *url, const char *method, const char *version,
                                   const char *data, size_t *size, void **cls) {
    try {
        auto *r = static_cast<request *>(*cls);
        if (!r || !r->seen) {
            if (!r) {
                r = new request;
                *cls = r;
                r->start = std::chrono::steady_clock::now();
                r->client = client_of(c);
                // Marks the raw length as unknown, which turns the test for a cut target off.
                r->raw_target = std::string::npos;
            }
            r->seen = true;
            r->method = method;
            // The target as it came ends right before " HTTP/1.x": a NUL in it cut it short.
            const bool cut = r->raw_target != std::string::npos && version > url &&
                             static_cast<size_t>(version - url) < CONNECTION_MEMORY &&
                             static_cast<size_t>(version - url) != r->raw_target + 1;
            // A worked case of the test above: for "/a" raw_target is 2 and the version starts 3
            // bytes after url, so 2 + 1 matches. For "/a", a NUL and "bc" raw_target is still 2
            // but the version starts 6 bytes on, so the target was cut. The two bounds on the
            // distance keep the test to pointers that can lie in one request buffer.
            r->path = url;
            r->version = version ? version : "";
            if (cut) r->path += '\0';  // logged as \x00: where the target was cut
            auto *e = entry_of(c);
            // counted_as is the table's key for the client, which the login throttle uses too;
            // r->client is the plain address for the log.
            r->counted_as = e ? e->client : r->client;
            if (e) connections_.headers_done(e);
            if (cut || (e && e->bad_target)) {
                if (e) e->bad_target = false;
                refused("bad_request");
                return send(c, *r, closing(error_reply(400, "the request target holds a control character")));
            }
            // With doubtful framing the start of the next request is doubtful too, so the
            // connection is closed after the answer.
            if (auto bad = framing_error(c)) {
                refused("bad_request");
                return send(c, *r, closing(*bad));
            }
            return first_look(c, *r);
        }
        if (r->sent) return MHD_NO;  // a stream of camhost's sender has ended: the daemon closes it
        if (*size > 0) return take_body(c, *r, data, size);
        // Reached when the request was answered before its body ended, as by the 413 of
        // first_look(); a second answer must not be queued.
        if (r->answered) return MHD_YES;
        if (auto *e = entry_of(c)) connections_.answering(e);
        return respond(c, *r);
    } catch (...) {
        // Out of memory or another failure of camhost's own: refuse this request only.
        auto *r = static_cast<request *>(*cls);
        // With an answer already queued nothing more can be said, so MHD_NO closes the connection.
        if (!r || r->answered) return MHD_NO;
        try {
            return send(c, *r, error_reply(503, "camhost cannot take this request now"));
        } catch (...) {
            return MHD_NO;
        }
    }
}

void http_server::on_completed(MHD_Connection *c, void **cls) {
    // Takes the request back from the library, so each return below frees it.
    std::unique_ptr<request> r(static_cast<request *>(*cls));
    *cls = nullptr;
    try {
        // Refused by the library after its request line (431, a header it cannot parse, ...).
        if (!r || !r->seen) {
            const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_HTTP_STATUS);
            // Taken even when the connection's info holds the status, so that no later request
            // finds it.
            const unsigned status = std::exchange(library_refusal, 0);
            const unsigned answered = info ? info->http_status : status;
            if (answered >= 400) note_library_refusal(r ? r->client : client_of(c), "", r ? r->path : "", answered);
            return;
        }
        if (auto *e = entry_of(c)) connections_.answered(e);
        // Still set when the request ended without respond() picking up the result; the suspension
        // must not stay in the set.
        if (r->waiting) forget(r->waiting);
        // send() noted the size of the reply's body. A stream's size is known only now, from its
        // own count.
        if (r->viewer) r->bytes = r->viewer->sent;
        if (r->sent) r->bytes = r->sent->bytes.load();
        // Gives back the place this request held among the input's viewers.
        if (r->stream_input >= 0) {
            --viewers_[r->stream_input];
            host_.viewer_left(static_cast<size_t>(r->stream_input));
        }
        if (settings_.log) {
            access_record rec{r->client,
                              r->method,
                              r->path,
                              r->user,
                              r->status,
                              r->bytes,
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - r->start).count(),
                              r->periodic};
            if (rec.status == 0) rec.status = 499;  // ended before an answer was queued
            settings_.log->write(rec);
        }
    } catch (...) {
    }
}

// Headers that frame the body in two ways at once, or otherwise than RFC 9112
// allows, which a proxy in front may read otherwise than camhost does
// (request smuggling).
std::optional<reply> http_server::framing_error(MHD_Connection *c) {
    // Collected over all headers, since a lookup by name gives only one value and would hide a
    // duplicate.
    struct seen {
        int lengths = 0, encodings = 0, hosts = 0;
        bool differ = false, malformed = false, not_chunked = false, spaced_name = false, control = false;
        std::string length;
    } f;
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void *cls, MHD_ValueKind, const char *key, const char *value) {
            auto &s = *static_cast<seen *>(cls);
            const std::string k = key ? key : "", v = value ? value : "";
            for (const char ch : k) {
                const auto u = static_cast<unsigned char>(ch);
                if (ch == ' ' || ch == '\t')
                    s.spaced_name = true;
                else if (u < 0x20 || u == 0x7f)
                    s.control = true;
            }
            for (const char ch : v) {
                const auto u = static_cast<unsigned char>(ch);
                if ((u < 0x20 && ch != '\t') || u == 0x7f) s.control = true;  // a bare CR, a NUL, ...
            }
            if (strcasecmp(k.c_str(), MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
                // Equal duplicates pass: "5" twice is accepted, "5" and "6" set differ. The
                // increment comes first in the test, so the first length is compared with nothing.
                if (s.lengths++ > 0 && v != s.length) s.differ = true;
                s.length = v;
                // Refuses "", "+5", "-1" and "5, 5". first_look() depends on it, since strtoull()
                // accepts signs and leading spaces.
                if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) s.malformed = true;
            } else if (strcasecmp(k.c_str(), MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
                ++s.encodings;
                if (strcasecmp(v.c_str(), "chunked") != 0) s.not_chunked = true;
            } else if (strcasecmp(k.c_str(), MHD_HTTP_HEADER_HOST) == 0) {
                ++s.hosts;
            }
            return MHD_YES;
        },
        &f);
    // The first fault found in this order decides the message; the callback itself goes through
    // the whole list.
    if (f.spaced_name) return error_reply(400, "whitespace between a header's name and its colon");
    if (f.control) return error_reply(400, "a header holds a control character");
    if (f.hosts > 1) return error_reply(400, "more than one Host header");
    if (f.encodings > 1 || f.not_chunked) return error_reply(400, "a Transfer-Encoding other than a single chunked");
    if (f.differ) return error_reply(400, "differing Content-Length headers");
    if (f.lengths > 0 && f.encodings > 0) return error_reply(400, "both Content-Length and Transfer-Encoding");
    if (f.malformed) return error_reply(400, "Content-Length is not a number");
    return std::nullopt;
}

MHD_Result http_server::first_look(MHD_Connection *c, request &r) {
    // Refuses a body by its declared length before any of it is read. A chunked body has no such
    // header and is measured in take_body().
    if (const char *length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        char *end = nullptr;
        // strtoull() reports overflow only through errno and does not clear it itself. A length of
        // exactly MAX_BODY is allowed.
        errno = 0;
        const unsigned long long n = std::strtoull(length, &end, 10);
        if (errno != 0 || n > MAX_BODY)
            return send(c, r,
                        error_reply(413, "request body too large: at most " + std::to_string(MAX_BODY) + " bytes"));
    }
    return MHD_YES;
}

MHD_Result http_server::take_body(MHD_Connection *c, request &r, const char *data, size_t *size) {
    // Setting *size to 0 tells the library the whole piece was used; otherwise it would offer the
    // rest again. After an answer the remaining pieces are taken and dropped.
    const size_t n = *size;
    *size = 0;
    if (r.answered) return MHD_YES;
    // Tested before the append, so r.body never grows past MAX_BODY.
    if (r.body.size() + n > MAX_BODY) {
        // A chunked body past the limit: answer if the library still lets us, else close.
        // (The library takes an answer only before the body or after all of it: mostly this closes.)
        const MHD_Result sent =
            send(c, r, error_reply(413, "request body too large: at most " + std::to_string(MAX_BODY) + " bytes"));
        // send() notes the body's size even if the answer was not queued, so it is taken back for
        // the log. The two lines below hold even when send() could not create a response.
        if (sent != MHD_YES) r.bytes = 0;
        r.status = 413;
        r.answered = true;
        return sent;
    }
    r.body.append(data, n);
    return MHD_YES;
}

MHD_Result http_server::respond(MHD_Connection *c, request &r) {
    // Second pass, after a resume. The suspension is taken out of the request and the set first,
    // so that it is used once. A stored answer ends the request; a stored user lets it through
    // authorise() without another check.
    if (r.waiting) {
        const auto s = std::move(r.waiting);
        r.waiting.reset();
        forget(s);
        if (auto answer = s->answer()) return send(c, r, *answer);
        if (auto user = s->user()) {
            r.user = *user;
            r.authorised = true;
        }
    }
    // Comes before the login, so that no password is checked for a request that would be refused
    // by its host or origin.
    if (auto refused = refusal(c, r)) return send(c, r, *refused);
    MHD_Result result = MHD_YES;
    // False means that the request was answered or is suspended; result then holds what the
    // library must be told.
    if (!authorise(c, r, result)) return result;
    return route(c, r);
}

std::optional<reply> http_server::refusal(MHD_Connection *c, request &r) {
    // Set once both tests have passed, so the pass after a resume does not repeat them.
    if (r.checked) return std::nullopt;
    const char *host = header(c, MHD_HTTP_HEADER_HOST);
    if (!settings_.hosts.host_allowed(host)) {
        count_refusal("host");
        return error_reply(421, std::string("camhost does not answer to the name '") + (host ? host : "") +
                                    "' (--allow-host adds a name)");
    }
    if (!host_policy::origin_allowed(header(c, "Origin"), host, !settings_.tls_cert_pem.empty())) {
        count_refusal("origin");
        return error_reply(403, "requests from other web pages are refused");
    }
    r.checked = true;
    return std::nullopt;
}

bool http_server::authorise(MHD_Connection *c, request &r, MHD_Result &result) {
    // True lets the request go on, either because no password file is configured or because the
    // user is known. False leaves the return value for the library in result.
    if (!settings_.passwords || r.authorised) return true;
    const char *h = header(c, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!h) {
        count_refusal("authentication");
        result = send(c, r, unauthorised_reply("a user name and password are needed"));
        return false;
    }
    const std::string text = h;
    // A header verified before is never throttled: a logged-in viewer goes on.
    if (auto user = credentials_.user_for(text)) {
        r.user = *user;
        r.authorised = true;
        return true;
    }
    // A header that is not Basic gives no creds and an empty user name. It still goes through the
    // throttle and counts as a failed login in the check below.
    const auto creds = parse_basic(text);
    const std::string user = creds ? creds->user : std::string();
    if (user.size() > MAX_USER_NAME) {
        // No such user: refused before any check, and kept nowhere.
        refused("user_name_too_long");
        r.user = user;
        too_long_.note(r.client, user.size());
        result = send(c, r, unauthorised_reply("wrong user name or password"));
        return false;
    }
    const MHD_ConnectionInfo *from = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // An attempt is counted under three keys: the client, the user name and the client's network,
    // which is empty when the address is unknown.
    const login_throttle::attempt who{r.counted_as, user, from ? keys_.network_of(from->client_addr) : std::string()};
    if (const int wait = throttle_.begin(who)) {
        refused("throttled");
        reply refused_reply = error_reply(429, "too many failed logins: try again in " + std::to_string(wait) + " s");
        refused_reply.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(wait));
        result = send(c, r, refused_reply);
        return false;
    }
    // Suspended before the check is queued, since a worker may finish it before submit() has
    // returned.
    auto s = suspend(c, r);
    if (!s) {
        // Closes the attempt that begin() opened, with false for failed because no password was
        // checked.
        throttle_.end(who, false, login_throttle::clock::now(), true);
        result = send(c, r, error_reply(503, "camhost is stopping"));
        return false;
    }
    const password_file *passwords = settings_.passwords;
    // The task gets copies and not r: stop() may finish the request, and have it freed, while the
    // check still runs.
    const std::string client = r.client;
    // On the checks' own workers: commands and snapshots never wait behind
    // guesses; and each client has a small share of them, so that the
    // guesses of a few cannot keep another's first login out.
    const bool queued =
        take_check(who.client) && (hashing_.submit([this, s, passwords, text, creds, who, client] {
            // Gives the share back however the task ends, through a return or an exception. The
            // reference is to the task's own copy of who, which outlives this object.
            struct release {
                http_server *server;
                const std::string &client;
                ~release() { server->give_check(client); }
            } done{this, who.client};
            try {
                const bool good = creds && passwords->verify(creds->user, creds->password);
                const auto outcome = throttle_.end(who, !good);
                if (good) {
                    // Remembered before the resume, so that further requests with the same header
                    // skip both the throttle and the hashing.
                    credentials_.remember(text, creds->user);
                    s->finish(std::nullopt, creds->user);
                    return;
                }
                // One message per (client, user) and period: the first failure, then each refusal;
                // and one per refusal of a client or a /64.
                const std::string as = creds ? " as " + log_field(who.user) : " (not Basic credentials)";
                if (outcome.period > 0)
                    say(std::to_string(outcome.failures > 0 ? outcome.failures : 1) + " failed logins from " +
                        log_field(who.client) + as + ": refusing its logins for " + std::to_string(outcome.period) +
                        " s");
                else if (outcome.first_failure)
                    say("failed login from " + log_field(client) + as);
                if (outcome.client_period > 0)
                    say("failed logins from " + log_field(who.client) +
                        " under any user name: refusing its logins for " + std::to_string(outcome.client_period) +
                        " s");
                if (outcome.network_period > 0)
                    say("failed logins from the addresses of " + log_field(who.network) +
                        ": refusing their logins for " + std::to_string(outcome.network_period) + " s");
                count_refusal("authentication");
                // The connection stays suspended through the delay; this hashing thread is free at
                // once.
                answer_failure_later(s);
            } catch (...) {
                // Without this the connection would stay suspended after an exception, with nobody
                // left to resume it.
                s->finish(error_reply(503, "camhost cannot check the password now"));
            }
        }) || (give_check(who.client), false));
    if (!queued) {
        // The connection is suspended by now, so the answer has to go through finish() and not
        // send(). The attempt ends without counting as a failure.
        throttle_.end(who, false, login_throttle::clock::now(), true);
        refused("checks_busy");
        s->finish(busy_reply());
    }
    // Nothing was sent yet: the connection is suspended or about to run again, and the answer
    // comes from a later on_request() call.
    result = MHD_YES;
    return false;
}

bool http_server::take_check(const std::string &client) {
    std::lock_guard lock(checks_mutex_);
    // A client not seen before starts at 0. give_check() erases the entry when its count is back
    // at 0, so the map holds only clients with checks queued or running.
    int &n = checks_[client];
    if (n >= CHECKS_PER_CLIENT) return false;
    ++n;
    return true;
}

void http_server::give_check(const std::string &client) {
    std::lock_guard lock(checks_mutex_);
    const auto it = checks_.find(client);
    if (it != checks_.end() && --it->second <= 0) checks_.erase(it);
}

// A wrong password is answered after a delay; when too many answers wait
// already, the excess is told to come back (503), never answered at once.
void http_server::answer_failure_later(const std::shared_ptr<suspension> &s) {
    // fetch_add() returns the count before this one, so the answer is over the limit when
    // MAX_DELAYED_FAILURES others wait already. Adding first and taking back keeps two threads
    // from both claiming the last place.
    if (delayed_failures_.fetch_add(1) >= MAX_DELAYED_FAILURES) {
        --delayed_failures_;
        refused("throttled");
        s->finish(busy_reply());
        return;
    }
    const reply refused_reply = unauthorised_reply("wrong user name or password");
    // Static, so the delay is worked out at the first failed login and then kept.
    static const auto delay = fixed_time("FAILED_LOGIN_DELAY", std::chrono::milliseconds(FAILED_LOGIN_DELAY_MS));
    if (!workers_.submit_after(delay, [this, s, refused_reply] {
            --delayed_failures_;
            s->finish(refused_reply);
        })) {
        // The task will not run, so its count is taken back here and the connection is resumed
        // with a 503 instead of staying suspended.
        --delayed_failures_;
        s->finish(busy_reply());
    }
}

reply http_server::busy_reply() {
    reply r = error_reply(503, "camhost is busy: try again in a moment");
    r.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, "1");
    return r;
}

namespace {
// Kept in one table because answers go out in two ways, through the library in send() and as the
// text of stream_head(); both must carry the same headers.
const std::pair<const char *, const char *> COMMON_HEADERS[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", CONTENT_SECURITY_POLICY},
};
}  // namespace

void http_server::add_common_headers(MHD_Response *resp, const char *cache) {
    for (const auto &[name, value] : COMMON_HEADERS) MHD_add_response_header(resp, name, value);
    // A null cache leaves the header out.
    if (cache) MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, cache);
}

// Builds a stream's whole response head as text, up to the blank line. It gives no Content-Length,
// as a stream has no known end: "Connection: close" makes the end of the connection the end of the
// stream.
std::string http_server::stream_head(const request &r) {
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
    // A 1.0 client is answered in 1.0, as the daemon would.
    std::string head = r.version == MHD_HTTP_VERSION_1_0 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    head += std::string("Date: ") + date + "\r\nConnection: close\r\n";
    for (const auto &[name, value] : COMMON_HEADERS) head += std::string(name) + ": " + value + "\r\n";
    head += "Cache-Control: no-store\r\nContent-Type: multipart/x-mixed-replace; boundary=";
    head += STREAM_BOUNDARY;
    head += "\r\n\r\n";
    return head;
}

MHD_Result http_server::send(MHD_Connection *c, request &r, const reply &answer) {
    // The body is copied because the reply is often a temporary that is gone when the library
    // sends it. If no response can be made, r stays unanswered.
    MHD_Response *resp = MHD_create_response_from_buffer(answer.body.size(), const_cast<char *>(answer.body.data()),
                                                         MHD_RESPMEM_MUST_COPY);
    if (!resp) return MHD_NO;
    add_common_headers(resp, answer.cache);
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type.c_str());
    for (const auto &[name, value] : answer.headers) MHD_add_response_header(resp, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(c, answer.status, resp);
    // Drops only this function's reference; a queued response keeps its own until it is sent.
    MHD_destroy_response(resp);
    count_answer(answer.status);
    r.status = answer.status;
    r.bytes = answer.body.size();
    // Set even if queueing failed, so that no second answer is tried. MHD_NO is passed on then and
    // the library closes the connection.
    r.answered = true;
    return queued;
}

}  // namespace camhost
