/*
 * Turns socket addresses and request headers into normalised text, so that clients and names can
 * be compared as plain strings. client_keys gathers the machine's IPv6 prefixes in own_, and its
 * two lookups test a peer's first eight bytes against that set, so their results depend on the set
 * being filled first. host_policy fills names_ in configure, and host_allowed passes the Host
 * header through the same host_name_of that cleaned the configured names. The origin check keeps
 * no state.
 */
#include "http/policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace camhost {

namespace {

std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void add_own_addresses(std::set<std::string> &names) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            // An interface without an address is listed with a null ifa_addr, which the family
            // test would dereference.
            if (!i->ifa_addr) continue;
            char text[INET6_ADDRSTRLEN] = "";
            if (i->ifa_addr->sa_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
            else if (i->ifa_addr->sa_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, text, sizeof text);
            if (text[0]) names.insert(lower(text));
        }
        freeifaddrs(list);
    }
    char host[256] = "";
    // The last byte stays zero because gethostname need not terminate a name it cut. "cam.lan" is
    // entered as "cam.lan" and "cam".
    if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
        const std::string h = lower(host);
        names.insert(h);
        names.insert(h.substr(0, h.find('.')));
    }
}

}  // namespace

void client_keys::learn_own_networks() {
    ifaddrs *list = nullptr;
    // On failure own_ stays as it was. The prefix is eight bytes whatever the interface's netmask.
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
        const auto &a = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr;
        prefix p{};
        std::copy(a.s6_addr, a.s6_addr + 8, p.begin());
        own_.insert(p);
    }
    freeifaddrs(list);
}

std::string client_keys::key_of(const sockaddr *address) const {
    char text[INET6_ADDRSTRLEN + 4] = "-";
    if (!address) return text;
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
        return text;
    }
    if (address->sa_family != AF_INET6) return text;
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    // Must precede the own_ lookup: a mapped address begins with eight zero bytes, as ::1 does, so
    // with loopback in own_ the client would get an IPv6 key instead of its IPv4 one.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        return text;
    }
    prefix p{};
    std::copy(a.s6_addr, a.s6_addr + 8, p.begin());
    if (own_.count(p)) {
        inet_ntop(AF_INET6, &a, text, sizeof text);
        return text;
    }
    in6_addr net{};
    std::copy(p.begin(), p.end(), net.s6_addr);
    inet_ntop(AF_INET6, &net, text, sizeof text);
    return std::string(text) + "/64";
}

std::string client_keys::network_of(const sockaddr *address) const {
    if (!address || address->sa_family != AF_INET6) return "";
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    prefix p{};
    std::copy(a.s6_addr, a.s6_addr + 8, p.begin());
    if (IN6_IS_ADDR_V4MAPPED(&a) || !own_.count(p)) return "";
    in6_addr net{};
    std::copy(p.begin(), p.end(), net.s6_addr);
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &net, text, sizeof text);
    return std::string(text) + "/64";
}

bool is_wildcard_address(const std::string &address) {
    return address == "0.0.0.0" || address == "::" || address == "[::]";
}

std::string host_name_of(const std::string &host) {
    std::string h = host;
    while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.pop_back();
    while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.erase(0, 1);
    // For "[::1]:8080" end is 4, and substr(1, 3) gives "::1". Without a closing bracket the name
    // is empty, which host_allowed refuses.
    if (!h.empty() && h[0] == '[') {
        const auto end = h.find(']');
        return end == std::string::npos ? std::string() : lower(h.substr(1, end - 1));
    }
    const auto colon = h.find(':');
    if (colon != std::string::npos) h.resize(colon);
    if (!h.empty() && h.back() == '.') h.pop_back();  // "localhost." is localhost
    return lower(h);
}

void host_policy::configure(const std::string &address, const std::vector<std::string> &allowed) {
    names_.clear();
    names_.insert("localhost");
    std::string a = address;
    // Brackets are dropped so that the stored name has the form host_name_of returns.
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    names_.insert(lower(a));
    if (is_wildcard_address(address)) add_own_addresses(names_);
    for (const auto &name : allowed) names_.insert(host_name_of(name));
}

bool host_policy::host_allowed(const char *host) const {
    if (!host) return true;
    const std::string name = host_name_of(host);
    // An allowed entry such as ":80" puts an empty name in names_; the first test keeps it from
    // matching.
    return !name.empty() && names_.count(name) > 0;
}

bool host_policy::origin_allowed(const char *origin, const char *host, bool tls) {
    if (!origin) return true;
    if (!host) return false;
    return lower(origin) == lower(std::string(tls ? "https://" : "http://") + host);
}

}  // namespace camhost
