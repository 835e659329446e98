// Streams under the server's limits, and camhost's own stream sender: viewers
// that never read, the stall time, the order in which streams make room, and
// whole parts for every viewer whatever its pace. The production plugin on the
// simulated camera; loopback addresses 127.0.0.2 and up stand in for other hosts.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/socket.h>

#include <memory>
#include <regex>
#include <thread>

#include "support.h"

using namespace camhost_test;
using camhost_test::camhost;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Streams and connections ended by camhost for `reason`, from /metrics.
long refused(int port, const std::string &reason, const std::string &authorization = "") {
    request_options o;
    if (!authorization.empty()) o.headers = {{"Authorization", authorization}};
    const http_response r = request(port, "/metrics", o);
    std::smatch m;
    const std::regex line("camhost_http_refused_requests_total\\{reason=\"" + reason + "\"\\} ([0-9]+)");
    return r.status == 200 && std::regex_search(r.body, m, line) ? std::stol(m[1]) : -1;
}

// Waits (bounded) until `ready` holds.
template <typename F>
bool within(std::chrono::seconds bound, F ready) {
    const auto until = clock_type::now() + bound;
    while (clock_type::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A stream asked from `source`, read or left unread by the test.
struct raw_stream {
    raw_stream(int port, const std::string &source, const std::string &authorization = "")
        : conn("127.0.0.1", port, source) {
        std::string ask = "GET /inputs/0/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!authorization.empty()) ask += "Authorization: " + authorization + "\r\n";
        conn.send_all(ask + "\r\n");
    }
    // Reads what has come; false once camhost has ended the stream.
    bool drain() {
        reader.feed(conn.receive(std::chrono::milliseconds(20)));
        return !conn.closed();
    }
    // Reads until `parts` parts have come (bounded).
    bool parts_within(size_t parts, std::chrono::seconds bound) {
        const auto until = clock_type::now() + bound;
        while (reader.parts.size() < parts && !conn.closed() && clock_type::now() < until)
            reader.feed(conn.receive(std::chrono::milliseconds(200)));
        return reader.parts.size() >= parts;
    }
    // Reads until camhost ends the stream (bounded); true when it did.
    bool ends_within(std::chrono::seconds bound) {
        const auto until = clock_type::now() + bound;
        while (!conn.closed() && clock_type::now() < until) reader.feed(conn.receive(std::chrono::milliseconds(200)));
        return conn.closed();
    }
    connection conn;
    part_reader reader;
};

const std::vector<std::string> FAST_CAMERA{"-i", "-r 640x480 -f 30"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// 100 streams that read nothing would hold every connection; a tenth of
// --max-clients stays for the rest, so the page, snapshots, a first login and
// commands are answered while the streams' share is full.
TEST(StreamLimits, AServerFullOfStreamsThatNeverReadStillAnswersEverythingElse) {
    temp_dir dir;
    const std::string hash = hash_with_camhost(dir.path(), "secret");
    ASSERT_FALSE(hash.empty());
    write_file(dir / "passwords", "viewer:" + hash + "\nadmin:" + hash + "\n");
    // Stalls take no part here: the streams hold their connections for the whole test.
    camhost host(with({"--simulate", "-p", "0", "--auth-file", dir / "passwords", "--max-clients", "20",
                       "--max-per-address", "20", "--stream-stall-timeout", "600"},
                      FAST_CAMERA));
    ASSERT_TRUE(host.serving()) << host.err();
    const std::string viewer = basic_credentials("viewer", "secret");
    const auto viewers = [&] {
        request_options o;
        o.headers = {{"Authorization", viewer}};
        const http_response r = request(host.port(), "/inputs/0/state", o);
        return r.status == 200 ? nlohmann::json::parse(r.body, nullptr, false).value("viewers", -1) : -1;
    };
    // The viewer's login is checked once, before its streams: a verified header is not checked again.
    ASSERT_NE(viewers(), -1) << host.err();
    // Five hosts, four streams each: the streams' share of 18, then two more that each end the oldest
    // of a host with the most.
    std::vector<std::unique_ptr<raw_stream>> streams;
    auto open = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            streams.push_back(
                std::make_unique<raw_stream>(host.port(), "127.0.0." + std::to_string(2 + i % 5), viewer));
    };
    open(0, 18);
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return viewers() == 18; })) << host.err();
    // The two more: nothing else is asked meanwhile (a state request's connection may still be
    // closing, and a connection past --max-clients is refused: such a stream asks again).
    for (int i = 18; i < 20; ++i) {
        bool streaming = false;
        for (int attempt = 0; attempt < 10 && !streaming; ++attempt) {
            streams.push_back(
                std::make_unique<raw_stream>(host.port(), "127.0.0." + std::to_string(2 + i % 5), viewer));
            streaming = streams.back()->parts_within(1, std::chrono::seconds(30));
        }
        ASSERT_TRUE(streaming) << i;
    }
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return refused(host.port(), "stream_limit", viewer) == 2; }))
        << host.err();
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return viewers() == 18; })) << viewers();

    request_options as_viewer, first_login, command;
    as_viewer.headers = {{"Authorization", viewer}};
    first_login.headers = {{"Authorization", basic_credentials("admin", "secret")}};
    command = as_viewer;
    command.method = "POST";
    command.headers.emplace_back("Content-Type", "application/json");
    command.body = nlohmann::json({{"control", V4L2_CID_BRIGHTNESS}, {"group", 1}, {"value", 0}}).dump();
    const struct {
        const char *what;
        std::string path;
        const request_options &options;
    } asked[] = {
        {"page", "/", as_viewer},
        {"snapshot", "/inputs/0/snapshot.jpg", as_viewer},
        {"first login", "/api/inputs", first_login},
        {"command", "/inputs/0/command", command},
    };
    for (const auto &a : asked) {
        const auto t0 = clock_type::now();
        const http_response r = request(host.port(), a.path, a.options);
        std::printf("full of unread streams: %s answered %d in %.3f s\n", a.what, r.status, seconds_since(t0));
        std::fflush(stdout);
        EXPECT_EQ(r.status, 200) << a.what << ": " << r.error << r.body;
        if (a.path == "/inputs/0/snapshot.jpg") {
            EXPECT_TRUE(decode_jpeg(r.body).ok);
        }
    }
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// A viewer that takes no frame for the stall time (1 s, and 30 frames at
// 30 fps) is ended; one that reads goes on.
TEST(StreamLimits, AStreamWhoseViewerTakesNoFrameEndsAfterTheStallTime) {
    camhost host(with({"--simulate", "-p", "0", "--stream-stall-timeout", "1"}, FAST_CAMERA));
    ASSERT_TRUE(host.serving()) << host.err();
    stream_viewer reading(host.port());
    ASSERT_GE(reading.read_parts(1, std::chrono::seconds(30)), 1u);
    const auto asked = clock_type::now();
    raw_stream unread(host.port(), "127.0.0.2");
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
        reading.read_parts(reading.reader.parts.size() + 1, std::chrono::seconds(5));
        return refused(host.port(), "stream_stalled") == 1;
    })) << host.err();
    std::printf("an unread stream was ended %.2f s after it was asked\n", seconds_since(asked));
    std::fflush(stdout);
    EXPECT_GE(seconds_since(asked), 1.0);
    EXPECT_TRUE(unread.ends_within(std::chrono::seconds(30)));  // what was sent, then the end
    EXPECT_FALSE(unread.reader.bad());
    // The reading viewer goes on for well past the stall time.
    const size_t had = reading.reader.parts.size();
    EXPECT_GE(reading.read_parts(had + 60, std::chrono::seconds(60)), had + 60);
    EXPECT_FALSE(reading.ended());
    EXPECT_EQ(refused(host.port(), "stream_stalled"), 1);
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// At the streams' limit (9 of --max-clients 10) a new stream ends the oldest
// stream of the address with the most streams: not the oldest stream of all,
// nor one of the newcomer's own address.
TEST(StreamLimits, ANewStreamPastTheLimitEndsTheOldestOfTheAddressWithTheMost) {
    camhost host(with({"--simulate", "-p", "0", "--max-clients", "10", "--max-per-address", "10"}, FAST_CAMERA));
    ASSERT_TRUE(host.serving()) << host.err();
    std::vector<std::unique_ptr<raw_stream>> a, b;  // three from one host first, then six from another
    auto open = [&](std::vector<std::unique_ptr<raw_stream>> &into, const std::string &source) {
        into.push_back(std::make_unique<raw_stream>(host.port(), source));
        return into.back()->parts_within(1, std::chrono::seconds(30));
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(open(a, "127.0.0.2")) << i;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(open(b, "127.0.0.3")) << i;
    auto all_open_but = [&](const raw_stream *ended) {
        for (auto *group : {&a, &b})
            for (auto &s : *group)
                if (s.get() != ended && s->conn.open() && !s->drain()) return false;
        return true;
    };
    // A third host's stream: the second's oldest makes room.
    std::vector<std::unique_ptr<raw_stream>> c;
    ASSERT_TRUE(open(c, "127.0.0.4"));
    EXPECT_TRUE(b[0]->ends_within(std::chrono::seconds(30)));
    EXPECT_TRUE(all_open_but(b[0].get()));
    // One more from the first host: the second host still has the most (five to four).
    ASSERT_TRUE(open(a, "127.0.0.2"));
    EXPECT_TRUE(b[1]->ends_within(std::chrono::seconds(30)));
    b.erase(b.begin(), b.begin() + 2);
    EXPECT_TRUE(all_open_but(nullptr));
    for (auto *group : {&a, &b, &c})
        for (auto &s : *group) EXPECT_TRUE(s->parts_within(s->reader.parts.size() + 2, std::chrono::seconds(30)));
    EXPECT_EQ(refused(host.port(), "stream_limit"), 2);
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// Viewers at every pace get whole parts from the shared frames: a fast one,
// one that takes a few bytes at a time, and one whose small socket buffer
// fills with every part; all parts are whole JPEGs.
TEST(StreamSender, EveryViewerGetsWholePartsWhateverItsPace) {
    camhost host({"--simulate", "-p", "0", "-i", "-r 1280x720 -f 30"});
    ASSERT_TRUE(host.serving()) << host.err();
    std::vector<std::unique_ptr<stream_viewer>> fast;
    for (int i = 0; i < 8; ++i) fast.push_back(std::make_unique<stream_viewer>(host.port()));
    raw_stream trickling(host.port(), "127.0.0.2"), small(host.port(), "127.0.0.3");
    const int tiny = 4096;
    setsockopt(small.conn.fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    const auto until = clock_type::now() + std::chrono::seconds(60);
    while ((trickling.reader.parts.size() < 5 || small.reader.parts.size() < 5) && clock_type::now() < until) {
        char bytes[701];
        const ssize_t n = recv(trickling.conn.fd(), bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0) trickling.reader.feed(std::string(bytes, size_t(n)));
        small.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto &v : fast) EXPECT_GE(v->read_parts(30, std::chrono::seconds(60)), 30u);
    std::vector<const part_reader *> readers{&trickling.reader, &small.reader};
    for (auto &v : fast) readers.push_back(&v->reader);
    for (const part_reader *r : readers) {
        EXPECT_FALSE(r->bad());
        EXPECT_GE(r->parts.size(), 5u);
        for (const std::string &jpeg : r->parts) {
            const decoded d = decode_jpeg(jpeg);
            EXPECT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.width, 1280u);
        }
    }
    // A HEAD gets the answer's head and the end of the connection; a 1.0 client a 1.0 answer.
    request_options head;
    head.method = "HEAD";
    const http_response h = request(host.port(), "/inputs/0/stream.mjpg", head);
    EXPECT_EQ(h.status, 200) << h.error;
    EXPECT_EQ(h.header("content-type"), "multipart/x-mixed-replace; boundary=camhostframe");
    EXPECT_EQ(h.header("cache-control"), "no-store");
    EXPECT_EQ(h.body, "");
    connection old("127.0.0.1", host.port());
    old.send_all("GET /inputs/0/stream.mjpg HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(old.receive(std::chrono::seconds(30)).rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(host.stop(), 0) << host.err();
}

}  // namespace
