// HTTP Basic authentication against a file of crypt(3) hashes, with a small
// cache of verified headers so that a viewer's requests do not each pay the hash.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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

// A yescrypt hash of `password` for the password file; "" when it fails.
std::string hash_password(const std::string &password);

// Equal strings, in a time that does not depend on where they differ.
bool equal_in_constant_time(const std::string &a, const std::string &b);

}  // namespace camhost
