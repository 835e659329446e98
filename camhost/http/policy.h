// Which requests camhost answers at all: the names clients may use to reach
// it (against DNS rebinding) and the origins that may send it requests
// (against other web pages in the user's browser).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace camhost {

// Whom a connection counts for, in the limits per client and the throttling of
// password guesses: an IPv4 address (also when the dual-stack listener sees it
// as ::ffff:a.b.c.d), an IPv6 address inside a /64 of this machine's own
// addresses (its own networks, where each host has its addresses), and for any
// other IPv6 address its /64, which one host may hold whole ("2001:db8:1:2::/64").
class client_keys {
  public:
    using prefix = std::array<uint8_t, 8>;
    // The /64s of the machine's addresses (getifaddrs).
    void learn_own_networks();
    void add_own_network(const prefix &p) { own_.insert(p); }
    std::string key_of(const sockaddr *address) const;
    // The /64 of an address in one of camhost's own IPv6 networks (where
    // each address is a client of its own), else "".
    std::string network_of(const sockaddr *address) const;

  private:
    std::set<prefix> own_;
};

class host_policy {
  public:
    // `address` is the one camhost listens on; on a wildcard address the
    // machine's own addresses and host name are accepted too.
    void configure(const std::string &address, const std::vector<std::string> &allowed);

    // The Host header's name (its port ignored) is one of the accepted names.
    // A missing Host (HTTP/1.0) is accepted: browsers always send one.
    bool host_allowed(const char *host) const;
    // No Origin, or the origin of camhost itself: scheme and the request's Host.
    static bool origin_allowed(const char *origin, const char *host, bool tls);

  private:
    std::set<std::string> names_;  // lower case, IPv6 without brackets
};

// The name part of a Host value: "[::1]:8080" -> "::1", "Cam:80" -> "cam".
std::string host_name_of(const std::string &host);

bool is_wildcard_address(const std::string &address);

}  // namespace camhost
