// camhost on v4l2loopback when the producer freezes mid-stream: the node stays
// open and the capture thread waits in the driver for a frame that never
// comes. camhost must end with status 1 after its stall limit, and under a
// supervisor (standing in for systemd's restart) the new camhost, which finds
// the producer still frozen, stays up and streams again once the producer
// goes on. Times are printed, not asserted: the guest is emulated.
#include "guest_support.h"
#include "jpeg_check.h"
#include "loopback_producer.h"
#include "stream_client.h"
#include "supervisor.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 8080;
constexpr int kWidth = 640, kHeight = 480;
constexpr int kStallLimit = 3;  // seconds: small, so that the job stays short

std::string camhost_log() {
    std::ifstream in("/tmp/camhost.err");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Frames that differ from one another: a grey level per frame.
std::vector<std::vector<unsigned char>> grey_frames() {
    std::vector<std::vector<unsigned char>> frames;
    for (int n = 0; n < 8; ++n) {
        const std::vector<unsigned char> rgb(size_t(kWidth) * kHeight * 3, static_cast<unsigned char>(40 + 20 * n));
        frames.push_back(
            testjpeg::plain_rgb_encode(kWidth, kHeight, rgb, 80, {.comment = "stall " + std::to_string(n)}));
    }
    return frames;
}

// The input's state word from /inputs/0/state ("" when camhost does not answer).
std::string input_state() {
    const auto body = http_get(kPort, "/inputs/0/state");
    if (!body) return "";
    const auto at = body->find("\"state\":\"");
    return at == std::string::npos ? "" : body->substr(at + 9, body->find('"', at + 9) - at - 9);
}

// The seconds camhost reports the input stalled for (-1 when not stalled).
double stalled_seconds() {
    const auto body = http_get(kPort, "/inputs/0/state");
    const auto at = body ? body->find("\"stalled_seconds\":") : std::string::npos;
    return at == std::string::npos ? -1 : std::atof(body->c_str() + at + 18);
}

TEST(CamhostStall, EndsAfterTheLimitAndStreamsAgainOnceTheProducerGoesOn) {
    const std::string node = env_or("TESSIK_LOOPBACK_NODE", "/dev/video10");
    LoopbackProducer producer(node, V4L2_PIX_FMT_MJPEG, kWidth, kHeight, uint32_t(kWidth * kHeight * 2) + 65536,
                              grey_frames(), 15);
    ASSERT_EQ(producer.start(), "");
    std::remove("/tmp/camhost.err");
    Supervisor camhost({env_or("TESSIK_CAMHOST", "/opt/tessik/camhost"), "--no-simulate", "--plugin",
                        env_or("TESSIK_PLUGIN", "/opt/tessik/input_tessik.so"), "-p", std::to_string(kPort),
                        "--stall-timeout", std::to_string(kStallLimit), "-i",
                        "-d " + node + " -r " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -f 15"});

    const auto reader = await_stream(kPort, kGuestBound);
    ASSERT_TRUE(reader) << "camhost serves no stream on port " << kPort << "\n" << camhost_log();
    for (int n = 0; n < 5; ++n) {
        const auto jpeg = reader->next_image();
        ASSERT_TRUE(jpeg) << "image " << n << "\n" << camhost_log();
        ASSERT_TRUE(testjpeg::decode(*jpeg).ok) << "image " << n;
    }

    // Frozen mid-stream: camhost ends after its limit, with one message.
    const uint64_t written = producer.freeze(true);
    const auto frozen = Clock::now();
    const auto exited = camhost.wait_exit(0, kGuestBound);
    ASSERT_TRUE(exited) << "camhost still runs after the producer froze\n" << camhost_log();
    const double exit_s = std::chrono::duration<double>(exited->at - frozen).count();
    EXPECT_EQ(exited->status, 1);
    const std::string message = "camhost: input 0 stalled: no frame from " + node + " for " +
                                std::to_string(kStallLimit) + " s\n";
    std::string log = camhost_log();
    EXPECT_NE(log.find(message), std::string::npos) << log;
    EXPECT_EQ(log.find(message, log.find(message) + 1), std::string::npos) << log;

    // Started again while the producer is still frozen: it answers, the input
    // stays stalled past the limit without a restart, since no frame ever came.
    const auto restarted = Clock::now();
    camhost.allow_restart();
    while (Clock::now() - restarted < kGuestBound && input_state().empty()) std::this_thread::sleep_for(50ms);
    const double answer_s = seconds_since(restarted);
    double quiet = -1;
    while (Clock::now() - restarted < kGuestBound && (quiet = stalled_seconds()) <= 2 * kStallLimit)
        std::this_thread::sleep_for(100ms);
    EXPECT_GT(quiet, 2 * kStallLimit) << input_state() << "\n" << camhost_log();
    EXPECT_TRUE(camhost.running()) << camhost_log();
    EXPECT_EQ(camhost.starts(), 2) << camhost_log();

    // The producer goes on: so does the stream, on a new connection.
    producer.freeze(false);
    const auto resumed = Clock::now();
    std::string why;
    bool back = false;
    while (!back && Clock::now() - resumed < kGuestBound) {
        back = stream_decodes(kPort, kWidth, kHeight, why);
        if (!back) std::this_thread::sleep_for(50ms);
    }
    const double back_s = seconds_since(resumed);
    EXPECT_TRUE(back) << "no stream " << back_s << " s after the producer went on: " << why << "\n" << camhost_log();
    EXPECT_EQ(input_state(), "streaming");
    EXPECT_EQ(camhost.starts(), 2);
    log = camhost_log();
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("camhost:", 0) == 0 && l.find(" access ") == std::string::npos) std::printf("  %s\n", l.c_str());
    std::printf(
        "TESSIK-MEASURE camhost-stall: exit %.2f s after the producer froze (limit %d s, %llu frames written), "
        "the new camhost answered %.2f s after its start, stream back %.2f s after the producer went on "
        "(bounds %lld s)\n",
        exit_s, kStallLimit, static_cast<unsigned long long>(written), answer_s, back_s,
        static_cast<long long>(kGuestBound.count()));
}

}  // namespace
