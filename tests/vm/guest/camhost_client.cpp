// The systemd guest's client of camhost (tests/vm/systemd/guest.sh): reads a
// number of images from a stream and decodes each, retrying new connections
// until that succeeds or the time given has passed (camhost may be starting,
// waiting for its camera or restarting); or reads one answer's status code.
//   camhost_client [--address A] [--port P] [--host H] [--user NAME:PASSWORD]
//                  [--path PATH] [--frames N] [--size WxH] [--within S]
//                  [--expect-status CODE]
// Prints one line with what it saw; exits 0 when it saw what was asked.
#include "base64.h"
#include "jpeg_decode.h"
#include "stream_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct settings {
    StreamClient::request request;
    int frames = 30, width = 0, height = 0, expect_status = 0;
    double within = 0;
};

// One connection: N decodable images of the size asked; the reason otherwise.
bool read_stream(const settings &s, double &first_frame_at, double &fps, int &w, int &h, std::string &why,
                 Clock::time_point start) {
    StreamClient c;
    if (!c.connect_to(s.request)) {
        why = std::string("cannot connect: ") + std::strerror(errno);
        return false;
    }
    if (const int code = c.status(); code != 200) {
        why = code ? "answered " + std::to_string(code) : "no answer";
        return false;
    }
    Clock::time_point first{};
    for (int n = 0; n < s.frames; ++n) {
        const auto jpeg = c.next_image();
        if (!jpeg) {
            why = "the stream ended after " + std::to_string(n) + " images";
            return false;
        }
        if (n == 0) first = Clock::now();
        const auto d = testjpeg::decode(*jpeg);
        if (!d.ok) {
            why = "image " + std::to_string(n) + " does not decode: " + d.error;
            return false;
        }
        if (s.width && (d.width != s.width || d.height != s.height)) {
            why = "image " + std::to_string(n) + " is " + std::to_string(d.width) + "x" + std::to_string(d.height);
            return false;
        }
        w = d.width;
        h = d.height;
    }
    first_frame_at = std::chrono::duration<double>(first - start).count();
    const double span = std::chrono::duration<double>(Clock::now() - first).count();
    fps = s.frames > 1 && span > 0 ? (s.frames - 1) / span : 0;
    return true;
}

bool parse(int argc, char **argv, settings &s) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (a == "--address")
            s.request.address = v;
        else if (a == "--port")
            s.request.port = std::atoi(v);
        else if (a == "--host")
            s.request.host = v;
        else if (a == "--user")
            s.request.authorization = "Basic " + testsupport::base64(v);
        else if (a == "--path")
            s.request.path = v;
        else if (a == "--frames")
            s.frames = std::atoi(v);
        else if (a == "--within")
            s.within = std::atof(v);
        else if (a == "--expect-status")
            s.expect_status = std::atoi(v);
        else if (a == "--size") {
            if (std::sscanf(v, "%dx%d", &s.width, &s.height) != 2) return false;
        } else
            return false;
    }
    return s.frames > 0;
}

}  // namespace

int main(int argc, char **argv) {
    settings s;
    if (!parse(argc, argv, s)) {
        std::fprintf(stderr,
                     "usage: camhost_client [--address A] [--port P] [--host H] [--user NAME:PASSWORD] "
                     "[--path PATH] [--frames N] [--size WxH] [--within S] [--expect-status CODE]\n");
        return 2;
    }
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(s.within);
    s.request.timeout_s = 10;
    if (s.expect_status) {
        StreamClient c;
        const int code = c.connect_to(s.request) ? c.status() : 0;
        std::printf("camhost_client: %s answered %d\n", s.request.path.c_str(), code);
        return code == s.expect_status ? 0 : 1;
    }
    std::string why;
    for (int attempt = 1;; ++attempt) {
        double first = 0, fps = 0;
        int w = 0, h = 0;
        if (read_stream(s, first, fps, w, h, why, start)) {
            std::printf(
                "camhost_client: %d images of %dx%d decoded at %.1f fps; the first %.2f s after the start "
                "(attempt %d)\n",
                s.frames, w, h, fps, first, attempt);
            std::printf("first_frame_s=%.2f fps=%.1f\n", first, fps);
            return 0;
        }
        // camhost is not serving yet: a new connection a little later, within the time given.
        if (Clock::now() + std::chrono::milliseconds(250) >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::printf("camhost_client: no stream within %.0f s: %s\n", s.within, why.c_str());
    return 1;
}
