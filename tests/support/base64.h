// Base64 (RFC 4648, with padding), for the credentials test clients send.
#pragma once

#include <string>

namespace testsupport {

inline std::string base64(const std::string &in) {
    static const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : in) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) out += digits[(bits >> (count -= 6)) & 63];
    }
    if (count > 0) out += digits[(bits << (6 - count)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

}  // namespace testsupport
