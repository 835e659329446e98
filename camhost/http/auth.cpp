/*
 * Checks Basic credentials against crypt(3) hashes, remembers headers that were accepted and slows
 * down repeated failures. The pieces don't call each other: the caller parses the header, asks the
 * cache, and puts the slow password check between the throttle's begin() and end(). Each begin()
 * that returned 0 needs one end(), or its counters stay under way and cannot expire. The cache and
 * the throttle each lock a mutex of their own; the password file has none, so load() must be over
 * before threads call verify().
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

// Collects 6 bits per character and emits a byte once 8 are there. "QUI=" gives 16, 20, 8: after
// two characters the 12 bits yield 65 ('A') and leave 4, the third makes 10 and yields 66 ('B').
// The 2 bits left over are dropped. Old bits that overflow `bits` do no harm, as just the lowest
// ones are read. Padding may be absent, but nothing else may follow it.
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
    // crypt_rn reports failure by null; a text starting with '*' is crypt's failure token, never a
    // usable hash.
    return h && h[0] != '*' ? std::string(h) : std::string();
}

}  // namespace

bool equal_in_constant_time(const std::string &a, const std::string &b) {
    const size_t n = std::max(a.size(), b.size());
    // A length difference is noted here rather than returned at once. The loop then covers the
    // longer text, reading 0 past the end of the shorter, and has no early exit.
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
    // Lower case, to compare with the lowered header; the space is part of the match, so a longer
    // scheme name that begins with "basic" is rejected.
    static const std::string scheme = "basic ";
    if (header.size() < at + scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[at + i])) != scheme[i]) return std::nullopt;
    std::string token = header.substr(at + scheme.size());
    while (!token.empty() && token.front() == ' ') token.erase(0, 1);
    while (!token.empty() && token.back() == ' ') token.pop_back();
    const auto decoded = base64_decode(token);
    if (!decoded) return std::nullopt;
    // Splits at the first colon: "a:b:c" is user "a" with password "b:c". A password may hold
    // colons, a user name cannot.
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return basic_credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string password_file::load(const std::string &path) {
    std::ifstream in(path);
    if (!in) return "cannot read the password file " + path;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Accepts files with CRLF line ends; a '\r' left in place would become part of the hash.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto colon = line.find(':');
        const std::string where = path + " line " + std::to_string(number);
        if (colon == 0 || colon == std::string::npos) return where + ": expected user:hash";
        const std::string user = line.substr(0, colon), hash = line.substr(colon + 1);
        if (crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK)
            return where + ": the hash of user '" + user +
                   "' is not a crypt(3) hash this system accepts (make one with camhost --hash-password)";
        // A user listed twice keeps the last hash. dummy_ keeps the first hash of the file, so an
        // unknown name costs a real hash computation.
        hashes_[user] = hash;
        if (dummy_.empty()) dummy_ = hash;
    }
    if (hashes_.empty()) return "the password file " + path + " names no user";
    return "";
}

// Hashes the password with the stored hash as the setting, which carries method, cost and salt;
// the right password reproduces the stored text.
bool password_file::verify(const std::string &user, const std::string &password) const {
    const auto it = hashes_.find(user);
    const std::string &stored = it == hashes_.end() ? dummy_ : it->second;
    const bool same = equal_in_constant_time(crypt_text(password, stored), stored);
    // The lookup counts as well: a password that happens to match dummy_ must not let an unknown
    // name in.
    return same && it != hashes_.end();
}

// Headers are kept as SHA-256 digests, whose 32 bytes fill the key exactly, so the map holds no
// passwords.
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

// Keeps users_, headers_ and order_ in step: each user has one entry in all three, and every
// removal touches all three. Call it just for a header that passed verification, since user_for()
// answers from here without a check.
void credential_cache::remember(const std::string &header, const std::string &user) {
    const key k = key_of(header);
    std::lock_guard lock(mutex_);
    // A known header keeps its place in order_, so eviction goes by when it was stored, not by its
    // last use.
    if (users_.count(k)) return;
    if (const auto old = headers_.find(user); old != headers_.end()) {
        users_.erase(old->second);
        order_.erase(std::find(order_.begin(), order_.end(), user));
        headers_.erase(old);
    } else if (order_.size() >= CAPACITY) {
        users_.erase(headers_.at(order_.front()));
        headers_.erase(order_.front());
        order_.pop_front();
    }
    users_[k] = user;
    headers_[user] = k;
    order_.push_back(user);
}

bool login_throttle::expired(const counter &c, clock::time_point now) {
    // Nothing under way, and quiet for a window since the last failure, or
    // for the longest period since the last refusal ended (until then a
    // failure doubles the period).
    const auto quiet = c.period.count() > 0 ? LONGEST_PERIOD : WINDOW;
    // A check under way keeps the entry, so that end() finds it. With a first refusal ending at
    // second 60, the entry lasts until second 960; with one failure at second 0 and no refusal,
    // until second 60.
    return c.under_way == 0 && now >= std::max(c.refused_until, c.last) + quiet;
}

template <class M>
void login_throttle::forget_expired(M &m, clock::time_point now) {
    for (auto it = m.begin(); it != m.end();) it = expired(it->second, now) ? m.erase(it) : std::next(it);
}

template <class M>
void login_throttle::make_room(M &m, clock::time_point now) {
    forget_expired(m, now);
    if (m.size() < CAPACITY) return;
    // Still full: the entry idle longest goes, one not refused first.
    auto victim = m.end();
    for (auto it = m.begin(); it != m.end(); ++it) {
        const auto &p = it->second;
        // Evicting this one would lose its count of running checks. If all entries are busy, none
        // goes and the table grows past CAPACITY.
        if (p.under_way > 0) continue;
        if (victim == m.end()) {
            victim = it;
            continue;
        }
        const auto &v = victim->second;
        const bool refused = p.refused_until > now, v_refused = v.refused_until > now;
        if ((refused < v_refused) || (refused == v_refused && p.last < v.last)) victim = it;
    }
    if (victim != m.end()) m.erase(victim);
}

template <class M, class K>
login_throttle::counter &login_throttle::entry(M &m, const K &k, clock::time_point now) {
    // An expired entry is replaced by a fresh one even before a sweep, so an old period no longer
    // affects the limit or gets doubled.
    auto it = m.find(k);
    if (it != m.end() && expired(it->second, now)) {
        m.erase(it);
        it = m.end();
    }
    if (it == m.end()) {
        if (m.size() >= CAPACITY) make_room(m, now);
        it = m.emplace(k, counter{}).first;
    }
    return it->second;
}

template <class M>
login_throttle::counter *login_throttle::find(M &m, const typename M::key_type &k) {
    const auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
}

// Returns 0 to go ahead, else seconds. Rounding up keeps the last 0.2 s of a refusal from becoming
// 0. Running checks count as possible failures: with a limit of 5, 3 failures and 2 checks under
// way give a wait of 1.
int login_throttle::wait_of(counter &c, int limit, clock::time_point now) {
    if (now < c.refused_until)
        return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(c.refused_until - now).count());
    while (!c.failures.empty() && c.failures.front() + WINDOW <= now) c.failures.pop_front();
    // Once refused, one check at a time: its failure refuses again.
    const int allowed = c.period.count() > 0 ? 1 : limit;
    return static_cast<int>(c.failures.size()) + c.under_way >= allowed ? 1 : 0;
}

// With a limit of 5, the fifth failure in a window starts 60 s of refusal. After that a single
// failure is enough, giving 120, 240, 480, then 900 instead of 960. `failures` is filled before
// the list is cleared, so it includes the failure that started the refusal.
int login_throttle::fail(counter &c, int limit, clock::time_point now, int *failures) {
    c.last = now;
    while (!c.failures.empty() && c.failures.front() + WINDOW <= now) c.failures.pop_front();
    c.failures.push_back(now);
    if (failures) *failures = static_cast<int>(c.failures.size());
    if (c.period.count() == 0 && static_cast<int>(c.failures.size()) < limit) return 0;
    c.period = c.period.count() > 0 ? std::min(c.period * 2, LONGEST_PERIOD) : FIRST_PERIOD;
    c.refused_until = now + c.period;
    c.failures.clear();
    return static_cast<int>(c.period.count());
}

int login_throttle::begin(const attempt &a, clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now >= next_sweep_) {
        // Entries go once quiet, not only when a table is full.
        forget_expired(pairs_, now);
        forget_expired(clients_, now);
        forget_expired(networks_, now);
        next_sweep_ = now + WINDOW;
    }
    // The references stay valid together: each counter lives in a different map, so making room
    // for one cannot erase another, and std::map inserts move nothing.
    counter &p = entry(pairs_, std::make_pair(a.client, a.user), now);
    counter &c = entry(clients_, a.client, now);
    counter *n = a.network.empty() ? nullptr : &entry(networks_, a.network, now);
    // All three must agree before any is marked, so a refused attempt leaves nothing under way and
    // needs no end().
    const int wait = std::max(
        {wait_of(p, FAILURES, now), wait_of(c, CLIENT_FAILURES, now), n ? wait_of(*n, NETWORK_FAILURES, now) : 0});
    if (wait > 0) return wait;
    for (counter *e : {&p, &c, n})
        if (e) {
            ++e->under_way;
            e->last = now;
        }
    return 0;
}

// Releases the running check first, whatever the outcome, then records it. Missing counters are
// skipped, not created.
login_throttle::result login_throttle::end(const attempt &a, bool failed, clock::time_point now, bool cancelled) {
    std::lock_guard lock(mutex_);
    result r;
    const auto pair_it = pairs_.find({a.client, a.user});
    counter *c = find(clients_, a.client);
    counter *n = a.network.empty() ? nullptr : find(networks_, a.network);
    for (counter *e : {pair_it == pairs_.end() ? nullptr : &pair_it->second, c, n})
        if (e && e->under_way > 0) --e->under_way;
    if (cancelled) return r;
    if (!failed) {
        // A success clears the pair.
        if (pair_it == pairs_.end()) return r;
        counter &p = pair_it->second;
        // While other checks of the pair run, the entry is reset in place; erasing it would lose
        // their count.
        if (p.under_way == 0) {
            pairs_.erase(pair_it);
        } else {
            p.failures.clear();
            p.period = std::chrono::seconds(0);
            p.refused_until = {};
        }
        return r;
    }
    if (pair_it != pairs_.end()) {
        counter &p = pair_it->second;
        // Read before fail() changes the period. A refusal empties the list, so the next failure
        // counts 1 again without being the first.
        const bool refused_before = p.period.count() > 0;
        r.period = fail(p, FAILURES, now, &r.failures);
        r.first_failure = !refused_before && r.failures == 1;
    }
    if (c) r.client_period = fail(*c, CLIENT_FAILURES, now);
    if (n) r.network_period = fail(*n, NETWORK_FAILURES, now);
    return r;
}

size_t login_throttle::entries() const {
    std::lock_guard lock(mutex_);
    return pairs_.size() + clients_.size() + networks_.size();
}

std::string hash_password(const std::string &password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Null random bytes and a count of 0 let the library draw the salt from the system and use its
    // default cost.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return "";
    return crypt_text(password, setting);
}

}  // namespace camhost
