#include "http/certificate.h"

#include <gnutls/x509.h>


namespace camhost {

namespace {

// One DER element: its tag, its content, and where the next element starts.
struct der_element {
    unsigned char tag = 0;
    const unsigned char *content = nullptr;
    size_t length = 0;
    const unsigned char *next = nullptr;
};

// The element at `p`; false when it does not fit before `end`.
bool read_der(const unsigned char *p, const unsigned char *end, der_element &e) {
    if (p == nullptr || end - p < 2) return false;
    e.tag = p[0];
    size_t length = p[1];
    p += 2;
    if (length & 0x80) {
        const size_t bytes = length & 0x7f;
        if (bytes == 0 || bytes > sizeof(size_t) || size_t(end - p) < bytes) return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = (length << 8) | *p++;
    }
    if (size_t(end - p) < length) return false;
    e.content = p;
    e.length = length;
    e.next = p + length;
    return true;
}

// A UTCTime (YYMMDDHHMMSSZ) or GeneralizedTime (YYYYMMDDHHMMSSZ) as seconds since the epoch.
bool der_time(const der_element &e, std::time_t &t) {
    const size_t digits = e.tag == 0x17 ? 12 : e.tag == 0x18 ? 14 : 0;
    if (digits == 0 || e.length != digits + 1 || e.content[digits] != 'Z') return false;
    int field[7] = {};
    const unsigned char *c = e.content;
    for (size_t i = 0, f = 0; i < digits; i += 2, ++f) {
        if (c[i] < '0' || c[i] > '9' || c[i + 1] < '0' || c[i + 1] > '9') return false;
        field[f] = (c[i] - '0') * 10 + (c[i + 1] - '0');
    }
    tm utc{};
    size_t f = 0;
    if (e.tag == 0x17) {
        utc.tm_year = (field[f] < 50 ? 2000 + field[f] : 1900 + field[f]) - 1900;  // RFC 5280's UTCTime years
        ++f;
    } else {
        utc.tm_year = field[0] * 100 + field[1] - 1900;
        f = 2;
    }
    utc.tm_mon = field[f++] - 1;
    utc.tm_mday = field[f++];
    utc.tm_hour = field[f++];
    utc.tm_min = field[f++];
    utc.tm_sec = field[f];
    t = timegm(&utc);
    return true;
}

// The validity dates of a DER certificate: Certificate { TBSCertificate { [0] version,
// serialNumber, signature, issuer, validity { notBefore, notAfter } ... } ... }.
bool der_validity(const unsigned char *p, size_t size, std::time_t &not_before, std::time_t &not_after) {
    const unsigned char *end = p + size;
    der_element cert, tbs, e;
    if (!read_der(p, end, cert) || cert.tag != 0x30) return false;
    if (!read_der(cert.content, cert.next, tbs) || tbs.tag != 0x30) return false;
    if (!read_der(tbs.content, tbs.next, e)) return false;
    if (e.tag == 0xa0 && !read_der(e.next, tbs.next, e)) return false;  // past the version
    for (int skip = 0; skip < 3; ++skip)                                // serial number, signature, issuer
        if (!read_der(e.next, tbs.next, e)) return false;
    der_element before, after;
    return e.tag == 0x30 && read_der(e.content, e.next, before) && read_der(before.next, e.next, after) &&
           der_time(before, not_before) && der_time(after, not_after);
}

}  // namespace

// The dates are read from the certificate's DER, not with GnuTLS's date functions: those
// answer a time_t, whose size in a build with 64-bit time on a system whose GnuTLS was
// built with 32-bit time (Debian 12's armhf) differs from the library's.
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
        gnutls_datum_t der{};
        if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) < 0 ||
            !der_validity(der.data, der.size, d.not_before, d.not_after))
            d.error = "the certificate has no readable validity dates";
        gnutls_free(der.data);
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
