#include "http/certificate.h"

#include <gnutls/x509.h>

namespace camhost {

certificate_dates read_certificate_dates(const std::string &pem) {
    certificate_dates d;
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) {
        d.error = "cannot read the certificate";
        return d;
    }
    gnutls_datum_t data{reinterpret_cast<unsigned char *>(const_cast<char *>(pem.data())),
                        static_cast<unsigned>(pem.size())};
    if (const int rc = gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM); rc < 0) {
        d.error = std::string("cannot read the certificate: ") + gnutls_strerror(rc);
    } else {
        d.not_before = gnutls_x509_crt_get_activation_time(crt);
        d.not_after = gnutls_x509_crt_get_expiration_time(crt);
        if (d.not_before == static_cast<std::time_t>(-1) || d.not_after == static_cast<std::time_t>(-1))
            d.error = "the certificate has no readable validity dates";
    }
    gnutls_x509_crt_deinit(crt);
    return d;
}

certificate_state state_of(const certificate_dates &d, std::time_t now) {
    if (now < d.not_before) return certificate_state::not_yet_valid;
    if (now > d.not_after) return certificate_state::expired;
    if (d.not_after - now <= std::time_t(CERTIFICATE_WARNING_DAYS) * 86400) return certificate_state::expiring;
    return certificate_state::valid;
}

const char *state_name(certificate_state s) {
    switch (s) {
    case certificate_state::valid:
        return "valid";
    case certificate_state::expiring:
        return "expiring";
    case certificate_state::expired:
        return "expired";
    case certificate_state::not_yet_valid:
        return "not_yet_valid";
    }
    return "valid";
}

std::string utc_date(std::time_t t) {
    tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
    return text;
}

std::string certificate_warning(const certificate_dates &d, std::time_t now, const std::string &path) {
    switch (state_of(d, now)) {
    case certificate_state::valid:
        return "";
    case certificate_state::expired:
        return "the TLS certificate " + path + " expired on " + utc_date(d.not_after) +
               ": browsers warn about it; make a new one";
    case certificate_state::not_yet_valid:
        return "the TLS certificate " + path + " is not valid before " + utc_date(d.not_before) +
               " and the clock says " + utc_date(now) + ": is the clock right?";
    case certificate_state::expiring: {
        const long days = static_cast<long>((d.not_after - now) / 86400);
        return "the TLS certificate " + path + " expires on " + utc_date(d.not_after) + ", in " +
               (days == 0 ? std::string("less than a day") : std::to_string(days) + (days == 1 ? " day" : " days")) +
               ": make a new one before then";
    }
    }
    return "";
}

}  // namespace camhost
