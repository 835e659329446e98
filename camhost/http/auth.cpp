/*
 * Decides who may log in over HTTP Basic authentication. parse_basic turns a header into user and
 * password, and password_file checks them against crypt(3) hashes loaded beforehand. Because such
 * a hash is slow by design, credential_cache can map the digest of a header to its user, so a
 * repeated header needs no new hash. login_throttle counts failures per client and user: a check
 * may start only when begin returns 0, and each such begin needs one matching end. The cache and
 * the throttle lock their own state, while password_file has no lock here.
 */
#include "http/auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace camhost {

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Collects six bits per character and emits a byte once eight are there. For "YTpi" the first two
// values, 24 and 19, make 1555 with 12 bits; shifted right by 4 that is 97, "a", and the whole
// text gives "a:b". Missing padding is accepted, leftover bits are dropped, and after the first
// "=" only more of them may follow.
std::optional<std::string> base64_decode(const std::string &in) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    size_t i = 0;
    for (; i < in.size() && in[i] != '='; ++i) {
        const int v = base64_value(in[i]);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | unsigned(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xff);
        }
    }
    for (; i < in.size(); ++i)
        if (in[i] != '=') return std::nullopt;
    return out;
}

// crypt(3) of `phrase` with the setting (or whole hash) `setting`; "" on failure.
std::string crypt_text(const std::string &phrase, const std::string &setting) {
    auto data = std::make_unique<crypt_data>();  // large: not on the stack
    const char *h = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
    // Failure can show as null or as a text starting with "*", which is no valid hash; both become
    // "".
    return h && h[0] != '*' ? std::string(h) : std::string();
}

}  // namespace

bool equal_in_constant_time(const std::string &a, const std::string &b) {
    const size_t n = std::max(a.size(), b.size());
    // The loop runs over the longer text and never stops early, so its length does not tell where
    // the texts differ. Starting at 1 for unequal sizes matters because the shorter text is padded
    // with zeros: "a" and "a" plus a zero byte would otherwise compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

std::optional<basic_credentials> parse_basic(const std::string &header) {
    size_t at = 0;
    while (at < header.size() && header[at] == ' ') ++at;
    // The trailing space is part of the comparison, and the header is lowered first, so "Basic"
    // and "BASIC" both match.
    static const std::string scheme = "basic ";
    if (header.size() < at + scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[at + i])) != scheme[i]) return std::nullopt;
    std::string token = header.substr(at + scheme.size());
    while (!token.empty() && token.front() == ' ') token.erase(0, 1);
    while (!token.empty() && token.back() == ' ') token.pop_back();
    const auto decoded = base64_decode(token);
    if (!decoded) return std::nullopt;
    // Only the first colon separates: "a:b:c" is user "a" with password "b:c". Either part may be
    // empty.
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return basic_credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string password_file::load(const std::string &path) {
    std::ifstream in(path);
    if (!in) return "cannot read the password file " + path;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto colon = line.find(':');
        const std::string where = path + " line " + std::to_string(number);
        if (colon == 0 || colon == std::string::npos) return where + ": expected user:hash";
        const std::string user = line.substr(0, colon), hash = line.substr(colon + 1);
        // Anything but CRYPT_SALT_OK stops the load, so an unusable hash shows up at start and not
        // as a login that always fails. Users from earlier lines stay in hashes_.
        if (crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK)
            return where + ": the hash of user '" + user +
                   "' is not a crypt(3) hash this system accepts (make one with camhost --hash-password)";
        // A user listed twice keeps the later hash.
        hashes_[user] = hash;
        if (dummy_.empty()) dummy_ = hash;
    }
    if (hashes_.empty()) return "the password file " + path + " names no user";
    return "";
}

bool password_file::verify(const std::string &user, const std::string &password) const {
    const auto it = hashes_.find(user);
    // An unknown user is checked against the first hash of the file, so the answer takes a
    // comparable time and does not reveal which names exist. The final test on the iterator still
    // refuses, even if the password happens to match that hash.
    const std::string &stored = it == hashes_.end() ? dummy_ : it->second;
    const bool same = equal_in_constant_time(crypt_text(password, stored), stored);
    return same && it != hashes_.end();
}

credential_cache::key credential_cache::key_of(const std::string &header) {
    key k{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, header.data(), header.size(), k.data());
    return k;
}

std::optional<std::string> credential_cache::user_for(const std::string &header) {
    const key k = key_of(header);
    std::lock_guard lock(mutex_);
    const auto it = users_.find(k);
    if (it == users_.end()) return std::nullopt;
    return it->second;
}

void credential_cache::remember(const std::string &header, const std::string &user) {
    const key k = key_of(header);
    std::lock_guard lock(mutex_);
    // users_ and order_ must hold the same keys. Queuing a key twice would let its older entry
    // evict it too early. Eviction follows insertion order; user_for does not renew an entry.
    if (users_.count(k)) return;
    if (order_.size() >= CAPACITY) {
        users_.erase(order_.front());
        order_.pop_front();
    }
    users_[k] = user;
    order_.push_back(k);
}

bool login_throttle::expired(const pair_state &p, clock::time_point now) const {
    // Nothing under way, and quiet for a window since the last failure, or
    // for the longest period since the last refusal ended (until then a
    // failure doubles the period).
    const auto quiet = p.period.count() > 0 ? LONGEST_PERIOD : WINDOW;
    return p.under_way == 0 && now >= std::max(p.refused_until, p.last) + quiet;
}

// Drops all expired pairs, then at most one more. Pairs with a check under way are kept, as their
// end still has to find them; if that holds for all, nothing is removed and the map grows past
// CAPACITY.
void login_throttle::make_room(clock::time_point now) {
    for (auto it = pairs_.begin(); it != pairs_.end();)
        it = expired(it->second, now) ? pairs_.erase(it) : std::next(it);
    if (pairs_.size() < CAPACITY) return;
    // Still full: the pair idle longest goes, one not refused first.
    auto victim = pairs_.end();
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        const auto &p = it->second;
        if (p.under_way > 0) continue;
        if (victim == pairs_.end()) {
            victim = it;
            continue;
        }
        const auto &v = victim->second;
        const bool refused = p.refused_until > now, v_refused = v.refused_until > now;
        if ((refused < v_refused) || (refused == v_refused && p.last < v.last)) victim = it;
    }
    if (victim != pairs_.end()) pairs_.erase(victim);
}

// Returns 0 when the password check may go ahead, else the seconds to wait. An expired pair is
// replaced by a fresh one, which also forgets its doubled period.
int login_throttle::begin(const std::string &client, const std::string &user, clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = pairs_.find({client, user});
    if (it != pairs_.end() && expired(it->second, now)) {
        pairs_.erase(it);
        it = pairs_.end();
    }
    if (it == pairs_.end()) {
        if (pairs_.size() >= CAPACITY) make_room(now);
        it = pairs_.emplace(std::make_pair(client, user), pair_state{}).first;
    }
    pair_state &p = it->second;
    if (now < p.refused_until)
        return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(p.refused_until - now).count());
    while (!p.failures.empty() && p.failures.front() + WINDOW <= now) p.failures.pop_front();
    // Once refused, one check at a time: its failure refuses again.
    const int allowed = p.period.count() > 0 ? 1 : FAILURES;
    // Checks under way count like failures, so parallel attempts cannot exceed the limit before
    // their results arrive.
    if (static_cast<int>(p.failures.size()) + p.under_way >= allowed) return 1;
    ++p.under_way;
    p.last = now;
    return 0;
}

login_throttle::result login_throttle::end(const std::string &client, const std::string &user, bool failed,
                                           clock::time_point now, bool cancelled) {
    std::lock_guard lock(mutex_);
    result r;
    const auto it = pairs_.find({client, user});
    if (it == pairs_.end()) return r;
    pair_state &p = it->second;
    if (p.under_way > 0) --p.under_way;
    // A cancelled check only gives back its place; it counts as neither success nor failure.
    if (cancelled) return r;
    if (!failed) {
        // A success clears the pair.
        if (p.under_way == 0) {
            pairs_.erase(it);
        } else {
            // Other checks of this pair are still running, so the entry stays to keep their count
            // and only its penalties are reset.
            p.failures.clear();
            p.period = std::chrono::seconds(0);
            p.refused_until = {};
        }
        return r;
    }
    p.last = now;
    while (!p.failures.empty() && p.failures.front() + WINDOW <= now) p.failures.pop_front();
    p.failures.push_back(now);
    r.failures = static_cast<int>(p.failures.size());
    r.first_failure = p.period.count() == 0 && p.failures.size() == 1;
    if (p.period.count() > 0 || static_cast<int>(p.failures.size()) >= FAILURES) {
        // The first refusal lasts FIRST_PERIOD. From then on each single failure doubles the
        // period, to two and then four times the first, up to LONGEST_PERIOD. r.failures was taken
        // before the list is cleared, so the caller still sees the count that led here.
        p.period = p.period.count() > 0 ? std::min(p.period * 2, LONGEST_PERIOD) : FIRST_PERIOD;
        p.refused_until = now + p.period;
        p.failures.clear();
        r.period = static_cast<int>(p.period.count());
    }
    return r;
}

size_t login_throttle::pairs() const {
    std::lock_guard lock(mutex_);
    return pairs_.size();
}

std::string hash_password(const std::string &password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // The prefix selects yescrypt; the count 0 asks for the default cost, and the null pointer
    // lets the library draw the random salt itself.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return "";
    return crypt_text(password, setting);
}

}  // namespace camhost
