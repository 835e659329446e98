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

// Headers that passed verify, keyed by a hash of the header. Bounded: the
// oldest entry goes first.
class credential_cache {
  public:
    static constexpr size_t CAPACITY = 64;
    std::optional<std::string> user_for(const std::string &header);
    void remember(const std::string &header, const std::string &user);

  private:
    using key = std::array<unsigned char, 32>;
    static key key_of(const std::string &header);
    std::mutex mutex_;
    std::map<key, std::string> users_;
    std::deque<key> order_;
};

// Failed password checks per (client, user name): after 5 failures within a
// minute that pair's logins are refused without a check for a minute, and
// each further failure doubles the period, up to 15 minutes; a success clears
// the pair. A refusal does not lengthen the period. Checks under way count,
// so that many at once cannot all be answered.
class login_throttle {
  public:
    using clock = std::chrono::steady_clock;
    static constexpr int FAILURES = 5;
    static constexpr std::chrono::seconds WINDOW{60}, FIRST_PERIOD{60}, LONGEST_PERIOD{900};
    static constexpr size_t CAPACITY = 10000;  // pairs remembered

    // Before a check: 0 when it may go ahead (it is then under way), else the
    // seconds to wait (for Retry-After).
    int begin(const std::string &client, const std::string &user, clock::time_point now = clock::now());
    // After it (or instead of it, when it could not be made: `failed` false
    // and `cancelled` true).
    struct result {
        bool first_failure = false;  // the first of its window: worth a message
        int period = 0;              // > 0: this failure started a refusal of that many seconds
        int failures = 0;            // in the window that ended in it
    };
    result end(const std::string &client, const std::string &user, bool failed, clock::time_point now = clock::now(),
               bool cancelled = false);
    size_t pairs() const;

  private:
    struct pair_state {
        std::deque<clock::time_point> failures;  // within the window
        int under_way = 0;
        std::chrono::seconds period{0};  // of the last refusal; 0: not refused yet
        clock::time_point refused_until{}, last{};
    };
    bool expired(const pair_state &p, clock::time_point now) const;
    void make_room(clock::time_point now);
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, pair_state> pairs_;
};

// A yescrypt hash of `password` for the password file; "" when it fails.
std::string hash_password(const std::string &password);

// Equal strings, in a time that does not depend on where they differ.
bool equal_in_constant_time(const std::string &a, const std::string &b);

}  // namespace camhost
