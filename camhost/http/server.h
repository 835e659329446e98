// The HTTP face of camhost: page, streams, snapshots, lists, commands, on one
// libmicrohttpd polling thread. Whatever may wait (a command, a password
// check, a snapshot before the first frame, the answer to a failed login)
// suspends its connection and finishes on a worker.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http/access_log.h"
#include "http/auth.h"
#include "http/certificate.h"
#include "http/connections.h"
#include "inputs/host.h"
#include "inputs/settings_keeper.h"
#include "http/policy.h"
#include "http/reply.h"
#include "http/stream_sender.h"
#include "http/workers.h"

namespace camhost {

constexpr size_t MAX_BODY = 4096;            // a command is a few dozen bytes
constexpr size_t CONNECTION_MEMORY = 32768;  // request line and headers of one connection
constexpr size_t STREAM_BLOCK = 65536;       // bytes a TLS stream hands to a connection at a time
constexpr int SNAPSHOT_WAIT_SECONDS = 5;     // for the first frame of an input
constexpr int FAILED_LOGIN_DELAY_MS = 1000;  // before a wrong password is answered
constexpr int MAX_PENDING_COMMANDS = 8;      // per input, waiting for the plugin
constexpr int MAX_DELAYED_FAILURES = 32;     // wrong passwords waiting for their delay; more are answered 503
constexpr int SLOW_PER_CLIENT = 4;           // connections of one client reading their request for over a second
constexpr int CONNECTION_LIMIT_MARGIN = 64;  // the library's limit over --max-clients, for ended connections
constexpr size_t MAX_USER_NAME = 64;         // bytes; a longer one is refused before any check
constexpr size_t CHECK_THREADS = 2;          // password checks, apart from the other work
constexpr size_t CHECK_QUEUE = 64;           // checks waiting; more are answered 503 at once
constexpr int CHECKS_PER_CLIENT = 2;         // checks of one client waiting or under way; more: 503 at once

// The embedded page files.
struct asset {
    const char *path;
    const char *type;
    const char *body;
};
extern const asset ASSETS[];
extern const size_t ASSET_COUNT;

// A bound listening socket, made before the camera is opened so that a busy
// port costs nothing.
struct listener {
    int fd = -1;
    int port = 0;
    bool ipv6 = false;
    std::string error;  // empty when fd is valid
};
listener open_listener(const std::string &address, int port);

// A PEM certificate and key read and checked; error empty when both are usable.
struct tls_files {
    std::string cert, key, error;
};
tls_files read_tls_files(const std::string &cert_path, const std::string &key_path);

// What the HTTP side accepts, and from whom.
struct server_limits {
    int max_clients = 100;               // connections in total
    int max_per_address = 20;            // connections from one client address
    int idle_timeout = 10;               // seconds without traffic before a connection is closed
    int request_timeout = 10;            // seconds for a request's line and headers, and as many for its body
    double stream_stall_timeout = 10.0;  // seconds a stream's viewer may take no frame (or 30 frames, if longer)
};

// The streams' stall time in seconds (the option, or the tests' shorter one).
std::chrono::milliseconds stream_stall_of(const server_limits &l);

struct server_settings {
    server_limits limits;
    bool read_only = false;
    std::string tls_cert_pem, tls_key_pem;  // both empty: plain HTTP
    std::string tls_cert_path;              // for the messages about its dates
    certificate_dates tls_dates;
    const password_file *passwords = nullptr;  // null: no authentication
    host_policy hosts;
    access_log *log = nullptr;
    settings_keeper *keeper = nullptr;  // the inputs' kept settings; null: none
};

class suspension;
struct request;

// What the connection limits did, said at most once a minute: the counts by
// reason since the previous message and the latest client.
class limit_messages {
  public:
    void note(const char *reason, const std::string &client);

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
    bool said_ = false;
    int deadline_ = 0, client_limit_ = 0, server_full_ = 0, stream_limit_ = 0, stream_stalled_ = 0;
};

// Logins refused for a user name too long, said at most once a minute.
class name_messages {
  public:
    void note(const std::string &client, size_t bytes);

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
    bool said_ = false;
    int count_ = 0;
};

class http_server {
  public:
    http_server(plugin_host &host, worker_pool &workers, server_settings settings);
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;

    // Serves on `l` (the daemon owns the socket from then on). Returns an error text or "".
    std::string start(const listener &l);
    // Answers every suspended connection, ends the streams, stops the daemon.
    void stop();

    int viewers(size_t input) const { return viewers_[input].load(); }

    // The libmicrohttpd callbacks (public for the C trampolines).
    MHD_Result on_request(MHD_Connection *c, const char *url, const char *method, const char *version,
                          const char *data, size_t *size, void **cls);
    void *on_uri(MHD_Connection *c, const char *uri);
    void on_completed(MHD_Connection *c, void **cls);
    MHD_Result on_accept(const sockaddr *address);
    void on_connection(MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code);
    size_t on_unescape(MHD_Connection *c, char *text);

  private:
    // Request steps, in order.
    MHD_Result first_look(MHD_Connection *c, request &r);
    std::optional<reply> framing_error(MHD_Connection *c);
    MHD_Result take_body(MHD_Connection *c, request &r, const char *data, size_t *size);
    MHD_Result respond(MHD_Connection *c, request &r);
    std::optional<reply> refusal(MHD_Connection *c, request &r);
    bool authorise(MHD_Connection *c, request &r, MHD_Result &result);
    MHD_Result route(MHD_Connection *c, request &r);
    void answer_failure_later(const std::shared_ptr<suspension> &s);
    // Says once a day what is to be said about the certificate's dates.
    void check_certificate_daily();
    static reply busy_reply();
    // A client's share of the password checks: false when it has its share already.
    bool take_check(const std::string &client);
    void give_check(const std::string &client);
    // What the library answered itself (400, 414, 431, 505): logged and counted.
    void note_library_refusal(const std::string &client, const std::string &method, const std::string &path,
                              unsigned status);

    // The routes (routes.cpp).
    MHD_Result serve_inputs_list(MHD_Connection *c, request &r);
    MHD_Result serve_input(MHD_Connection *c, request &r, size_t id, const std::string &leaf);
    MHD_Result serve_stream(MHD_Connection *c, request &r, size_t id);
    MHD_Result serve_snapshot(MHD_Connection *c, request &r, size_t id);
    MHD_Result serve_command(MHD_Connection *c, request &r, size_t id);
    MHD_Result serve_state(MHD_Connection *c, request &r, size_t id);
    MHD_Result serve_metrics(MHD_Connection *c, request &r);
    reply not_running(size_t id) const;
    MHD_Result serve_settings(MHD_Connection *c, request &r, size_t id);
    MHD_Result serve_reset(MHD_Connection *c, request &r, size_t id);
    MHD_Result serve_orientation(MHD_Connection *c, request &r, size_t id);
    // Runs `work` on a worker, the connection suspended until it answers.
    MHD_Result on_device(MHD_Connection *c, request &r, size_t id, const char *what, std::function<reply()> work);

    // A suspended connection, registered so that stop() can answer it; null
    // when camhost is stopping.
    std::shared_ptr<suspension> suspend(MHD_Connection *c, request &r);
    void forget(const std::shared_ptr<suspension> &s);

    MHD_Result send(MHD_Connection *c, request &r, const reply &answer);
    MHD_Result send_frame(MHD_Connection *c, request &r, const frame_ptr &f);
    static void add_common_headers(MHD_Response *resp, const char *cache);
    // The head of a stream's answer, as camhost's own sender writes it.
    static std::string stream_head(const request &r);

    plugin_host &host_;
    worker_pool &workers_;
    worker_pool hashing_;  // password checks
    server_settings settings_;
    credential_cache credentials_;
    client_keys keys_;
    limit_messages limit_messages_;
    name_messages too_long_;
    login_throttle throttle_;
    std::atomic<int> delayed_failures_{0};
    std::mutex checks_mutex_;
    std::map<std::string, int> checks_;  // password checks waiting or under way, per client
    connection_table connections_;
    std::unique_ptr<stream_sender> sender_;  // plain HTTP only; TLS streams are the daemon's
    MHD_Daemon *daemon_ = nullptr;
    std::mutex suspended_mutex_;
    std::set<std::shared_ptr<suspension>> suspended_;
    bool stopping_ = false;
    std::atomic<int> viewers_[INPUT_SLOT_COUNT]{};
    std::atomic<int> pending_commands_[INPUT_SLOT_COUNT]{};
};

}  // namespace camhost
