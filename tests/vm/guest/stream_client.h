#pragma once

#include "jpeg_decode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

// A client of camhost's MJPEG stream: the parts' JPEG images, each checked to
// follow the boundary the answer names and to be image/jpeg; chunked transfer
// coding undone when the server uses it. By default on the guest's loopback;
// the address, the Host header, credentials and the path can be given.
class StreamClient {
  public:
    struct request {
        std::string address = "127.0.0.1";
        int port = 8080;
        std::string host;           // the Host header; default ADDRESS:PORT
        std::string authorization;  // the Authorization header's value, if any
        std::string path = "/inputs/0/stream.mjpg";
        int timeout_s = 30;  // without a byte for this long the stream counts as ended
    };

    bool connect_to(int port) {
        request r;
        r.port = port;
        return connect_to(r);
    }
    bool connect_to(const request &r) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(r.port));
        if (fd_ < 0 || inet_pton(AF_INET, r.address.c_str(), &a.sin_addr) != 1 ||
            connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return false;
        }
        timeval tv{r.timeout_s, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string host = r.host.empty() ? r.address + ":" + std::to_string(r.port) : r.host;
        std::string req = "GET " + r.path + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!r.authorization.empty()) req += "Authorization: " + r.authorization + "\r\n";
        req += "Connection: close\r\n\r\n";
        return send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
    }
    ~StreamClient() {
        if (fd_ >= 0) close(fd_);
    }
    // Reads the answer's head: true for a stream (200 and a boundary), false
    // for anything else (camhost answers 503 while its input starts).
    bool streaming() { return status() == 200 && !boundary_.empty(); }
    // The next whole image; nullopt when the stream ends (or stalls for the timeout).
    std::optional<std::vector<unsigned char>> next_image() {
        if (!streaming()) return std::nullopt;
        // Part header, then Content-Length bytes of JPEG.
        size_t at;
        while ((at = body_.find("\r\n\r\n")) == std::string::npos)
            if (!more_body()) return std::nullopt;
        if (body_.substr(0, at).find(boundary_) == std::string::npos) return std::nullopt;
        std::string part_head = body_.substr(0, at);
        for (auto &c : part_head) c = char(std::tolower(static_cast<unsigned char>(c)));
        const auto cl = part_head.find("content-length:");
        if (cl == std::string::npos || part_head.find("content-type: image/jpeg") == std::string::npos)
            return std::nullopt;
        const size_t len = std::strtoul(part_head.c_str() + cl + 15, nullptr, 10);
        body_.erase(0, at + 4);
        while (body_.size() < len)
            if (!more_body()) return std::nullopt;
        std::vector<unsigned char> jpeg(body_.begin(), body_.begin() + long(len));
        body_.erase(0, len);
        return jpeg;
    }

    // The status code of the answer (its head is read once), 0 when none came.
    int status() {
        if (head_done_) return status_;
        head_done_ = true;
        const auto end = raw_find("\r\n\r\n");
        if (!end) return 0;
        const std::string head = raw_.substr(0, *end);
        raw_.erase(0, *end + 4);
        if (head.rfind("HTTP/1.1 ", 0) != 0) return 0;
        status_ = std::atoi(head.c_str() + 9);
        std::string lower = head;
        for (auto &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
        const auto b = lower.find("boundary=");
        if (b != std::string::npos) {
            const auto e = head.find_first_of("\r\n;", b + 9);
            boundary_ = "--" + head.substr(b + 9, e == std::string::npos ? std::string::npos : e - b - 9);
        }
        return status_;
    }

  private:
    bool more_raw() {
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        raw_.append(buf, size_t(n));
        return true;
    }
    std::optional<size_t> raw_find(const std::string &s) {
        size_t at;
        while ((at = raw_.find(s)) == std::string::npos)
            if (!more_raw()) return std::nullopt;
        return at;
    }
    bool more_body() {
        if (!chunked_) {
            if (raw_.empty() && !more_raw()) return false;
            body_ += raw_;
            raw_.clear();
            return true;
        }
        const auto line = raw_find("\r\n");
        if (!line) return false;
        const size_t len = std::strtoul(raw_.c_str(), nullptr, 16);
        if (len == 0) return false;
        raw_.erase(0, *line + 2);
        while (raw_.size() < len + 2)
            if (!more_raw()) return false;
        body_ += raw_.substr(0, len);
        raw_.erase(0, len + 2);
        return true;
    }

    int fd_ = -1;
    std::string raw_, body_, boundary_;
    int status_ = 0;
    bool head_done_ = false, chunked_ = false;
};

// One HTTP request to camhost on the guest's loopback; the whole answer ("" when there is none).
inline std::string http_exchange(int port, const std::string &method, const std::string &path,
                                 const std::string &body = "") {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (!body.empty())
            req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        req += "Connection: close\r\n\r\n" + body;
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char buf[16384];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
        }
    }
    close(fd);
    return answer;
}

// One GET: the body of a 200 answer, else nullopt.
inline std::optional<std::string> http_get(int port, const std::string &path) {
    const std::string answer = http_exchange(port, "GET", path);
    const auto body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return std::nullopt;
    return answer.substr(body + 4);
}

// A stream from camhost once it serves one: camhost listens before its input
// runs and answers 503 until then, so new connections are tried until one
// streams, within `bound` and while `alive` holds. Null when none did.
inline std::unique_ptr<StreamClient> await_stream(int port, std::chrono::milliseconds bound,
                                                  const std::function<bool()> &alive = {}) {
    for (const auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
        if (alive && !alive()) return nullptr;
        auto c = std::make_unique<StreamClient>();
        if (c->connect_to(port) && c->streaming()) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

// Two whole images of this size from a new connection; else false and why not.
inline bool stream_decodes(int port, unsigned width, unsigned height, std::string &why) {
    StreamClient c;
    if (!c.connect_to(port)) {
        why = "no connection";
        return false;
    }
    for (int n = 0; n < 2; ++n) {
        const auto jpeg = c.next_image();
        if (!jpeg) {
            why = "the stream ended";
            return false;
        }
        const testjpeg::Decoded d = testjpeg::decode(*jpeg);
        if (!d.ok || unsigned(d.width) != width || unsigned(d.height) != height) {
            why = "image " + std::to_string(n) + ": " + (d.ok ? "wrong size" : d.error);
            return false;
        }
    }
    return true;
}
