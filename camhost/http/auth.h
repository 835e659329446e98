// HTTP Basic authentication against a file of crypt(3) hashes, with a small
// cache of verified headers so that a viewer's requests do not each pay the hash.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace camhost {

struct basic_credentials {
    std::string user, password;
};

// The user and password of an "Authorization: Basic ..." value; nullopt when
// it is not one.
std::optional<basic_credentials> parse_basic(const std::string &header);

// The lines "user:hash" of a password file.
class password_file {
  public:
    // Reads the file; an error text naming the line, or "".
    std::string load(const std::string &path);
    bool empty() const { return hashes_.empty(); }
    // Slow on purpose (the hash). Takes as long for an unknown user as for a known one.
    bool verify(const std::string &user, const std::string &password) const;

  private:
    std::map<std::string, std::string> hashes_;
    std::string dummy_;  // hashed for unknown users
};

// Headers that passed verify, keyed by a hash of the header, one per user: a
// user's new header replaces that user's old one, so that one account cannot
// push the other users' out. Bounded: the user remembered longest ago goes first.
class credential_cache {
  public:
    static constexpr size_t CAPACITY = 64;  // users
    std::optional<std::string> user_for(const std::string &header);
    void remember(const std::string &header, const std::string &user);

  private:
    using key = std::array<unsigned char, 32>;
    static key key_of(const std::string &header);
    std::mutex mutex_;
    std::map<key, std::string> users_;
    std::map<std::string, key> headers_;  // of each user
    std::deque<std::string> order_;       // users, oldest first
};

// Failed password checks, counted three ways: per (client, user name), per
// client whatever the names, and per /64 for the addresses of camhost's own
// IPv6 networks (each of which is a client of its own). After FAILURES
// failures of a pair within a minute, CLIENT_FAILURES of a client or
// NETWORK_FAILURES of a /64, its logins are refused without a check for a
// minute, and each further failure doubles the period, up to 15 minutes; a
// success clears the pair (not the client: a guesser with an account of its
// own gains nothing). A refusal does not lengthen the period. Checks under
// way count, so that many at once cannot all be answered. Quiet entries are
// forgotten once a window (after a refusal: the longest period) has passed.
class login_throttle {
  public:
    using clock = std::chrono::steady_clock;
    static constexpr int FAILURES = 5;
    static constexpr int CLIENT_FAILURES = 10;
    static constexpr int NETWORK_FAILURES = 4 * CLIENT_FAILURES;
    static constexpr std::chrono::seconds WINDOW{60}, FIRST_PERIOD{60}, LONGEST_PERIOD{900};
    static constexpr size_t CAPACITY = 10000;  // entries of each kind

    struct attempt {
        attempt(std::string c, std::string u, std::string n = "")
            : client(std::move(c)), user(std::move(u)), network(std::move(n)) {}
        std::string client, user;
        std::string network;  // the /64 of an address in camhost's own networks, else ""
    };
    // Before a check: 0 when it may go ahead (it is then under way), else the
    // seconds to wait (for Retry-After).
    int begin(const attempt &a, clock::time_point now = clock::now());
    // After it (or instead of it, when it could not be made: `failed` false
    // and `cancelled` true).
    struct result {
        bool first_failure = false;  // the pair's first of its window: worth a message
        int period = 0;              // > 0: this failure started a refusal of the pair for that many seconds
        int failures = 0;            // of the pair, in the window that ended in it
        int client_period = 0;       // > 0: it started a refusal of the client
        int network_period = 0;      // > 0: it started a refusal of the /64
    };
    result end(const attempt &a, bool failed, clock::time_point now = clock::now(), bool cancelled = false);
    size_t entries() const;  // of all kinds

  private:
    struct counter {
        std::deque<clock::time_point> failures;  // within the window
        int under_way = 0;
        std::chrono::seconds period{0};  // of the last refusal; 0: not refused yet
        clock::time_point refused_until{}, last{};
    };
    static bool expired(const counter &c, clock::time_point now);
    static int wait_of(counter &c, int limit, clock::time_point now);
    // Counts a failure; the seconds of the refusal it started, 0: none. `failures`: those in the window.
    static int fail(counter &c, int limit, clock::time_point now, int *failures = nullptr);
    template <class M, class K>
    counter &entry(M &m, const K &k, clock::time_point now);
    template <class M>
    counter *find(M &m, const typename M::key_type &k);
    template <class M>
    static void make_room(M &m, clock::time_point now);
    template <class M>
    static void forget_expired(M &m, clock::time_point now);
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, counter> pairs_;
    std::map<std::string, counter> clients_, networks_;
    clock::time_point next_sweep_{};
};

// A yescrypt hash of `password` for the password file; "" when it fails.
std::string hash_password(const std::string &password);

// Equal strings, in a time that does not depend on where they differ.
bool equal_in_constant_time(const std::string &a, const std::string &b);

}  // namespace camhost
