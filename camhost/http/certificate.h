// The validity dates of camhost's TLS certificate, read with GnuTLS, and what
// to tell the owner about them: a certificate that has expired, is not valid
// yet (often a board whose clock has not been set) or expires soon.
#pragma once

#include <ctime>
#include <string>

namespace camhost {

constexpr int CERTIFICATE_WARNING_DAYS = 30;

struct certificate_dates {
    std::string error;  // empty when the dates were read
    std::time_t not_before = 0, not_after = 0;
};

// The dates of the first certificate of a PEM text.
certificate_dates read_certificate_dates(const std::string &pem);

enum class certificate_state { valid, expiring, expired, not_yet_valid };

certificate_state state_of(const certificate_dates &d, std::time_t now);
const char *state_name(certificate_state s);  // "valid", "expiring", "expired", "not_yet_valid"
// A date as "2026-01-02 03:04 UTC".
std::string utc_date(std::time_t t);
// What to say about the certificate `path` at `now`; "" when it is valid for
// longer than the warning days.
std::string certificate_warning(const certificate_dates &d, std::time_t now, const std::string &path);

}  // namespace camhost
