// camhost's page in headless Chromium, on the production plugin and the
// simulated camera. One browser run records what a viewer sees; each test
// judges one behaviour of it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support.h"
#include "test_cases.h"

using namespace camhost_test;
using nlohmann::json;

namespace {

using camhost_test::camhost;

// One browser run of the page: what the viewer saw, or why there is nothing.
struct browser_run {
    json seen;
    std::string failure;
};

// The address the browser opens for a camhost that serves; "" when there is none (with why in `failure`).
using page_address = std::function<std::string(const camhost &, std::string &failure)>;

// Runs the page script against camhost started with `args` (which name "-p", "0")
// and `env` (which the script gets too),
// at camhost's own root unless `address` gives another (a proxy in front of it).
// With `restartable`, the script may ask (through a FIFO) for camhost to be
// stopped and started again on the same port while the browser stays open.
browser_run browse(const std::vector<std::string> &args, const std::string &screenshot,
                   const std::vector<std::string> &env = {}, bool restartable = false,
                   const page_address &address = {}) {
    browser_run b;
    unlink(screenshot.c_str());
    auto host = std::make_unique<camhost>(args, env);
    if (!host->serving()) {
        b.failure = "camhost did not start: " + host->err();
        return b;
    }
    const std::string url = address ? address(*host, b.failure) : host->url("/");
    if (url.empty()) return b;
    temp_dir dir;
    std::vector<std::string> argv{"node", std::string(BROWSER_DIR) + "/page_test.mjs", url, screenshot};
    int fifo = -1;
    if (restartable && mkfifo((dir / "restart").c_str(), 0600) == 0) {
        fifo = open((dir / "restart").c_str(), O_RDWR | O_CLOEXEC);  // read and write: never at its end
        argv.push_back(dir / "restart");
    }
    child node(argv, env);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    std::string said;
    // Waits for the script to end or to ask for a restart.
    while (fifo >= 0 && std::chrono::steady_clock::now() < until) {
        pollfd p[2] = {{node.pidfd(), POLLIN, 0}, {fifo, POLLIN, 0}};
        if (poll(p, 2, 1000) < 0 || p[0].revents) break;
        if (!(p[1].revents & POLLIN)) continue;
        char buf[64];
        const ssize_t n = read(fifo, buf, sizeof buf);
        if (n > 0) said.append(buf, size_t(n));
        if (said.find("restart\n") == std::string::npos) continue;
        said.clear();
        const int port = host->port();
        if (host->stop() != 0) b.failure = "camhost did not stop cleanly for the restart";
        std::this_thread::sleep_for(std::chrono::seconds(3));  // down for a while, as between a service's restarts
        std::vector<std::string> again = args;
        for (size_t i = 0; i + 1 < again.size(); ++i)
            if (again[i] == "-p") again[i + 1] = std::to_string(port);
        host = std::make_unique<camhost>(again, env);
    }
    const int node_code = node.reap(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
    if (fifo >= 0) close(fifo);
    const int code = host->stop();
    b.seen = json::parse(node.out(), nullptr, false);
    if (!b.failure.empty()) return b;
    if (node_code == 2)  // the script's one line: the browser's driver is missing
        b.failure = node.err();
    else if (node_code != 0 || b.seen.is_discarded())
        b.failure = "the browser run failed (run scripts/setup-camhost.sh for Chromium and the driver): " +
                    node.err() + node.out();
    else if (code != 0)
        b.failure = "camhost did not stop cleanly: " + std::to_string(code);
    return b;
}

class Page : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        state_ = new temp_dir;
        run_ = new browser_run(browse({"--simulate", "-p", "0", "--state-dir", state_->path(), "-i", "-f 30"},
                                      std::string(ARTIFACT_DIR) + "/camhost-page.png", {}, true));
    }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
        delete state_;
        state_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(run_->failure, "");
        EXPECT_EQ(seen()["errors"], json::array());
    }
    static const json &seen() { return run_->seen; }
    static browser_run *run_;
    static temp_dir *state_;  // the kept settings, across the restart
};

browser_run *Page::run_ = nullptr;
temp_dir *Page::state_ = nullptr;

TEST_F(Page, KeptSettingsComeBackAfterARestartAndTheResetButtonBringsTheDefaults) {
    const std::string kept = seen()["kept"]["text"];
    EXPECT_EQ(kept.rfind("Settings are kept across restarts: ", 0), 0u) << kept;
    EXPECT_NE(kept.find(" control"), std::string::npos) << kept;
    EXPECT_EQ(seen()["restart"]["brightness"], seen()["brightness"]["max"]);
    const json &r = seen()["reset"];
    EXPECT_EQ(r["outcome"].get<std::string>().rfind("back to defaults: ", 0), 0u) << r.dump();
    EXPECT_NE(r["outcome"].get<std::string>().find("Brightness"), std::string::npos) << r.dump();
    EXPECT_EQ(r["brightness"], 128);
    EXPECT_EQ(r["text"], "Settings are kept across restarts (none changed yet)");
}

TEST_F(Page, LivePictureIsNotBlankAndMoves) {
    const json &p = seen()["picture"];
    EXPECT_GT(p["first"]["width"].get<int>(), 0);
    EXPECT_GT(p["first"]["stddev"].get<double>(), 5.0) << p.dump();
    EXPECT_NE(p["first"]["print"], p["later"]["print"]);
}

TEST_F(Page, BrightnessSliderChangesTheReportedValueAndThePicture) {
    const json &b = seen()["brightness"];
    EXPECT_EQ(b["dark"]["reported"], std::to_string(b["min"].get<int>()));
    EXPECT_EQ(b["bright"]["reported"], std::to_string(b["max"].get<int>()));
    EXPECT_GT(b["bright"]["mean"].get<double>(), b["dark"]["mean"].get<double>() + 20.0) << b.dump();
}

TEST_F(Page, FrameSizeSelectChangesTheNaturalSize) {
    const json &f = seen()["frame_size"];
    EXPECT_NE(f["before"], f["chosen"]);
    EXPECT_EQ(f["after"], f["chosen"]) << f.dump();
    EXPECT_EQ(f["reported"],
              std::to_string(f["chosen"][0].get<int>()) + "×" + std::to_string(f["chosen"][1].get<int>()));
}

// A screenshot read back from its file: the page at the window's width, the live
// picture in it not blank.
void expect_shows_the_picture(const json &look, int width) {
    EXPECT_EQ(look["width"], width) << look.dump();
    EXPECT_GT(look["stddev"].get<double>(), 5.0) << "a flat picture: " << look.dump();
}

TEST_F(Page, KeepsAScreenshotThatShowsThePicture) { expect_shows_the_picture(seen()["screenshot"]["look"], 1280); }

TEST_F(Page, ShowsTheMeasuredStateAndItMoves) {
    const json &s = seen()["state"];
    for (const char *key : {"fps", "size", "bytes", "age", "viewers"}) {
        EXPECT_NE(s["first"][key]["text"], "") << key;
        EXPECT_NE(s["first"][key]["text"], nullptr) << key;
    }
    EXPECT_GT(std::stod(s["later"]["fps"]["value"].get<std::string>()), 0.0) << s.dump();
    EXPECT_NE(s["first"]["age"]["value"], s["later"]["age"]["value"]) << s.dump();
    EXPECT_EQ(s["later"]["viewers"]["text"], "1 viewer");
    EXPECT_NE(s["later"]["size"]["text"].get<std::string>().find(" × "), std::string::npos);
}

TEST_F(Page, ShowsControlNamesWhole) {
    bool long_name = false;
    for (const auto &l : seen()["labels"]) {
        EXPECT_FALSE(l["clipped"].get<bool>()) << l["text"];
        if (l["text"] == "White Balance Temperature") long_name = true;
    }
    EXPECT_TRUE(long_name) << seen()["labels"].dump();
}

TEST_F(Page, OffersNoJpegQualityACameraDoesNotReport) {
    // The simulated camera answers no compression quality: the plugin lists it at 0.
    EXPECT_EQ(seen()["jpeg_quality"]["rows"], 0) << seen()["jpeg_quality"].dump();
}

// A box as the script measured it.
struct box {
    double left, top, right, bottom;
};
box box_of(const json &j) { return {j["left"], j["top"], j["right"], j["bottom"]}; }

TEST_F(Page, AtAWideScreenThePictureAndTheFirstControlsShowSideBySide) {
    const json &w = seen()["wide"];
    const double width = w["viewport"][0], height = w["viewport"][1];
    const box picture = box_of(w["picture"]), controls = box_of(w["controls"]);
    EXPECT_GE(picture.top, 0) << w.dump();
    EXPECT_LE(picture.bottom, height) << "the whole picture without scrolling: " << w.dump();
    EXPECT_GT(picture.right - picture.left, width / 2) << "the picture as large as fits: " << w.dump();
    EXPECT_GE(controls.left, picture.right) << "the controls beside the picture: " << w.dump();
    EXPECT_LE(controls.right, width);
    ASSERT_EQ(w["first_rows"].size(), 4u) << w.dump();
    for (const json &row : w["first_rows"]) EXPECT_LE(box_of(row).bottom, height) << row.dump();
    EXPECT_LE(w["scroll_width"].get<double>(), width);
}

TEST_F(Page, AtAPhonesWidthTheControlsComeUnderThePicture) {
    const json &l = seen()["phone"]["layout"];
    EXPECT_GE(box_of(l["controls"]).top, box_of(l["picture"]).bottom) << l.dump();
}

TEST_F(Page, ValuesStayOnOneLineAndLongOnesAreShortenedWithTheirWholeText) {
    for (const json *layout : {&seen()["wide"], &seen()["phone"]["layout"]}) {
        ASSERT_FALSE((*layout)["values"].empty()) << layout->dump();
        bool shortened = false;
        for (const json &v : (*layout)["values"]) {
            EXPECT_LT(v["height"].get<double>(), 1.6 * v["line"].get<double>()) << "wrapped: " << v.dump();
            if (v["shortened"].get<bool>()) {
                shortened = true;
                EXPECT_EQ(v["title"], v["text"]) << v.dump();
            }
        }
        // "Aperture Priority Mode" is longer than the value column.
        EXPECT_TRUE(shortened) << layout->dump();
    }
}

TEST_F(Page, ReadsTheListsAgainWhenCamhostRestarted) {
    const json &l = seen()["restart"]["lists"];
    EXPECT_TRUE(l["renewed"].get<bool>()) << l.dump();
    EXPECT_NE(l["after"], l["before"]);
    EXPECT_EQ(l["brightness_row"], seen()["restart"]["brightness"]) << l.dump();
}

TEST_F(Page, ShowsWhyTheCameraRefusedAWriteNextToTheControl) {
    EXPECT_EQ(seen()["refused_write"]["reported"], "refused: EACCES: Permission denied") << seen().dump();
}

TEST_F(Page, SaysReconnectingAndComesBackAfterARestart) {
    const json &r = seen()["restart"];
    EXPECT_TRUE(r["reconnecting"].get<bool>()) << r.dump();
    EXPECT_EQ(r["text"], "reconnecting");
    EXPECT_TRUE(r["back"].get<bool>()) << r.dump();
    EXPECT_TRUE(r["moving"].get<bool>()) << r.dump();
}

TEST_F(Page, FitsAPhonesWidth) {
    const json &p = seen()["phone"];
    EXPECT_LE(p["scroll_width"].get<int>(), p["width"].get<int>()) << p.dump();
    EXPECT_GE(p["picture"][0].get<double>(), 0);
    EXPECT_LE(p["picture"][1].get<double>(), p["width"].get<double>());
    EXPECT_LE(p["controls"][1].get<double>(), p["width"].get<double>());
    expect_shows_the_picture(p["look"], p["width"].get<int>());
}

// The same page over HTTPS with a self-signed certificate made here, behind a password.
TEST(PageOverHttps, ShowsTheLivePictureAndSteersTheCamera) {
    temp_dir dir;
    ASSERT_EQ(make_certificate(dir.path()), "");
    const std::string hash = hash_with_camhost(dir.path(), "page pass");
    ASSERT_NE(hash, "");
    write_file(dir / "users", "dave:" + hash + "\n");
    const browser_run b = browse({"--simulate", "-p", "0", "-i", "-f 30", "--tls-cert", dir / "cert.pem", "--tls-key",
                                  dir / "key.pem", "--auth-file", dir / "users"},
                                 std::string(ARTIFACT_DIR) + "/camhost-page-https.png",
                                 {"CAMHOST_PAGE_USER=dave", "CAMHOST_PAGE_PASSWORD=page pass", "SIMCAM_JPEGCOMP=60"});
    ASSERT_EQ(b.failure, "");
    EXPECT_EQ(b.seen["errors"], json::array());
    // This camera reports a compression quality of its own, which a command changes.
    EXPECT_EQ(b.seen["jpeg_quality"]["slider_before"], 1) << b.seen["jpeg_quality"].dump();
    EXPECT_EQ(b.seen["jpeg_quality"]["reported"], "50") << b.seen["jpeg_quality"].dump();
    EXPECT_GT(b.seen["picture"]["first"]["stddev"].get<double>(), 5.0);
    EXPECT_NE(b.seen["picture"]["first"]["print"], b.seen["picture"]["later"]["print"]);
    EXPECT_GT(b.seen["brightness"]["bright"]["mean"].get<double>(),
              b.seen["brightness"]["dark"]["mean"].get<double>() + 20.0);
    // The test's certificate is valid for two days: the page warns that it expires.
    ASSERT_TRUE(b.seen["certificate_warning"].is_string()) << b.seen.dump();
    EXPECT_NE(b.seen["certificate_warning"].get<std::string>().find("Warning: the TLS certificate " +
                                                                    dir / "cert.pem" + " expires on "),
              std::string::npos)
        << b.seen["certificate_warning"];
}

// A camera that hangs sideways: camhost turns its pictures, the page shows the
// pattern's marked top-left corner where the turn puts it, turns and mirrors
// from the keyboard, saves snapshots and goes full screen.
TEST(PageTurned, ShowsTheMarkedCornerWhereEachTurnPutsIt) {
    camhost host({"--simulate", "-p", "0", "--rotate", "90", "-i", "-y -q 70 -f 30 -r 640x360"},
                 {"SIMCAM_MARK_CORNER=1", "SIMCAM_SIZES=640x360"});
    ASSERT_TRUE(host.serving()) << host.err();
    child node({"node", std::string(BROWSER_DIR) + "/turn_test.mjs", host.url("/"),
                std::string(ARTIFACT_DIR) + "/camhost-page-turned"});
    ASSERT_EQ(node.reap(std::chrono::seconds(180)), 0) << node.err() << node.out();
    // Not const: a part the script could not reach reads as null and fails below with the
    // whole record, its errors included, instead of aborting the run.
    json seen = json::parse(node.out(), nullptr, false);
    ASSERT_FALSE(seen.is_discarded()) << node.out();
    EXPECT_EQ(seen["errors"], json::array()) << seen.dump();
    // The top-left corner turned by 90 clockwise is top right; by 180 bottom right; mirrored then, bottom left.
    // 360 rows of 4:2:0 are 22.5 blocks: turned, the half block goes.
    struct shown {
        const char *corner;
        int width, height;
        const char *rotate;
        bool mirror;
    };
    const shown wanted[] = {{"top_right", 352, 640, "90", false},
                            {"bottom_right", 640, 352, "180", false},
                            {"bottom_left", 640, 352, "180", true}};
    ASSERT_EQ(seen["turns"].size(), std::size(wanted)) << seen.dump();
    for (size_t i = 0; i < std::size(wanted); ++i) {
        json t = seen["turns"][i];
        EXPECT_EQ(t["marked"], json::array({wanted[i].corner})) << t.dump();
        EXPECT_EQ(t["width"], wanted[i].width) << t.dump();
        EXPECT_EQ(t["height"], wanted[i].height) << t.dump();
        EXPECT_EQ(t["rotate"], wanted[i].rotate) << t.dump();
        EXPECT_EQ(t["mirror"], wanted[i].mirror) << t.dump();
        EXPECT_EQ(t["state_size"], std::to_string(wanted[i].width) + " × " + std::to_string(wanted[i].height));
    }
    EXPECT_EQ(seen["focus_after_tab"], "mirror");
    EXPECT_EQ(seen["brightness"]["reported"], seen["brightness"]["max"]);
    EXPECT_EQ(seen["brightness"]["focused"], "Brightness");
    // -y: the quality the plugin compresses with, shown only.
    EXPECT_EQ(seen["quality"]["rows"], 1) << seen["quality"].dump();
    EXPECT_EQ(seen["quality"]["value"], "70");
    EXPECT_EQ(seen["quality"]["inputs"], 0);
    EXPECT_TRUE(seen["snapshot"]["jpeg"].get<bool>()) << seen["snapshot"].dump();
    EXPECT_GT(seen["snapshot"]["bytes"].get<int>(), 1000);
    EXPECT_EQ(seen["snapshot"]["name"].get<std::string>().rfind("camhost-input0-", 0), 0u) << seen["snapshot"].dump();
    EXPECT_TRUE(seen["fullscreen"].get<bool>());
    EXPECT_LE(seen["phone"]["picture"][2].get<double>(), seen["phone"]["width"].get<double>())
        << seen["phone"].dump();
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// ---------------------------------------------------------------------------
// Behind nginx under a path prefix, as printer and home dashboards put cameras.

constexpr const char *NGINX = "/usr/sbin/nginx";

// A port on 127.0.0.1 that was free a moment ago.
int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// nginx in the foreground, one process, everything it writes in a directory of its own: PREFIX/
// passed on to camhost with the Host header the browser sent (camhost checks it, and commands'
// Origin against it) and without buffering, so that the stream flows.
class reverse_proxy {
  public:
    reverse_proxy(int camhost_port, const std::string &prefix) : prefix_(prefix) {
        // Another process may take the port between the look-up and nginx's bind: a few tries.
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const int port = free_loopback_port();
            write_file(dir_ / "nginx.conf", config(port, camhost_port));
            proc_ = std::make_unique<child>(std::vector<std::string>{NGINX, "-p", dir_.path(), "-c",
                                                                     dir_ / "nginx.conf", "-e", dir_ / "error.log"});
            const bool up = testsupport::eventually(
                [&] { return connection("127.0.0.1", port).open() || proc_->wait_for(std::chrono::milliseconds(0)); },
                START_BOUND);
            if (up && !proc_->wait_for(std::chrono::milliseconds(0))) port_ = port;
        }
    }
    ~reverse_proxy() { stop(); }
    reverse_proxy(const reverse_proxy &) = delete;
    reverse_proxy &operator=(const reverse_proxy &) = delete;

    // A graceful stop: requests under way end and are logged.
    void stop() {
        if (!proc_) return;
        kill(proc_->pid(), SIGQUIT);
        proc_->reap(STOP_BOUND);
        proc_.reset();
    }
    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + prefix_; }
    std::string errors() const { return read_file(dir_ / "error.log") + (proc_ ? proc_->err() : ""); }
    // The access log: "METHOD PATH STATUS" for each request.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::istringstream log(read_file(dir_ / "access.log"));
        for (std::string line; std::getline(log, line);) out.push_back(line);
        return out;
    }

  private:
    std::string config(int port, int camhost_port) const {
        std::string text = R"(daemon off;
master_process off;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log;
events { worker_connections 64; }
http {
  log_format requests '$request_method $uri $status';
  access_log @DIR@/access.log requests;
  client_body_temp_path @DIR@/body;
  proxy_temp_path @DIR@/proxy;
  fastcgi_temp_path @DIR@/fastcgi;
  uwsgi_temp_path @DIR@/uwsgi;
  scgi_temp_path @DIR@/scgi;
  server {
    listen 127.0.0.1:@PORT@;
    location @PREFIX@ {
      proxy_pass http://127.0.0.1:@CAMHOST@/;
      proxy_set_header Host $http_host;
      proxy_buffering off;
    }
  }
}
)";
        for (const auto &[name, value] : {std::pair<std::string, std::string>{"@DIR@", dir_.path()},
                                          {"@PORT@", std::to_string(port)},
                                          {"@PREFIX@", prefix_},
                                          {"@CAMHOST@", std::to_string(camhost_port)}})
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
                text.replace(at, name.size(), value);
        return text;
    }

    std::string prefix_;
    temp_dir dir_;
    std::unique_ptr<child> proc_;
    int port_ = 0;
};

// Under /webcam/ behind nginx, the page loads everything through the prefix: the live picture
// moves, a control write (a POST with the browser's Origin) goes through and changes the
// picture, a frame-size switch too, and no request leaves the prefix.
TEST(PageBehindAProxy, WorksUnderAPathPrefix) {
    std::unique_ptr<reverse_proxy> proxy;
    const browser_run b = browse({"--simulate", "-p", "0", "-i", "-f 30"},
                                 std::string(ARTIFACT_DIR) + "/camhost-page-proxy.png", {}, false,
                                 [&](const camhost &host, std::string &failure) -> std::string {
                                     proxy = std::make_unique<reverse_proxy>(host.port(), "/webcam/");
                                     if (proxy->running()) return proxy->url();
                                     failure =
                                         "nginx did not start (scripts/setup-camhost.sh installs "
                                         "nginx-light): " +
                                         proxy->errors();
                                     return "";
                                 });
    ASSERT_EQ(b.failure, "");
    ASSERT_EQ(b.seen["errors"], json::array());
    EXPECT_GT(b.seen["picture"]["first"]["stddev"].get<double>(), 5.0) << b.seen["picture"].dump();
    EXPECT_NE(b.seen["picture"]["first"]["print"], b.seen["picture"]["later"]["print"]);
    const json &brightness = b.seen["brightness"];
    EXPECT_EQ(brightness["bright"]["reported"], std::to_string(brightness["max"].get<int>()));
    EXPECT_GT(brightness["bright"]["mean"].get<double>(), brightness["dark"]["mean"].get<double>() + 20.0)
        << brightness.dump();
    EXPECT_EQ(b.seen["frame_size"]["after"], b.seen["frame_size"]["chosen"]);

    proxy->stop();  // requests still under way end and are logged
    std::set<std::string> made;
    for (const std::string &line : proxy->requests()) {
        std::istringstream fields(line);
        std::string method, path;
        int status = 0;
        fields >> method >> path >> status;
        EXPECT_EQ(path.rfind("/webcam/", 0), 0u) << line;
        EXPECT_LT(status, 400) << line;
        made.insert(method + " " + path);
    }
    for (const char *wanted :
         {"GET /webcam/", "GET /webcam/app.js", "GET /webcam/style.css", "GET /webcam/api/inputs",
          "GET /webcam/inputs/0/stream.mjpg", "GET /webcam/inputs/0/state", "POST /webcam/inputs/0/command"})
        EXPECT_EQ(made.count(wanted), 1u) << wanted;
}


// ---------------------------------------------------------------------------
// An input that waits for its camera, whose camera stalled, or whose HDMI source
// has no signal, is told in words beside the picture, and the picture comes back by itself.

struct page_state_case {
    const char *name;
    std::function<std::vector<std::string>(const temp_dir &)> args;
    std::function<std::vector<std::string>(const temp_dir &)> env;
    const char *pattern;                                   // what the page says, as a regular expression
    std::function<void(const temp_dir &, int port)> next;  // lets the camera come or go on
    int width_after = 0;                                   // the picture's width when it is back; 0: any
};

class PageStates : public testing::TestWithParam<page_state_case> {};

TEST_P(PageStates, AreToldInWordsAndThePictureComesBack) {
    const page_state_case &c = GetParam();
    temp_dir dir;
    camhost host(c.args(dir), c.env(dir), false);
    ASSERT_TRUE(host.await_answering()) << host.err();
    ASSERT_EQ(mkfifo((dir / "next").c_str(), 0600), 0);
    const int fifo = open((dir / "next").c_str(), O_RDWR | O_CLOEXEC);  // read and write: never at its end
    const std::string screenshot = std::string(ARTIFACT_DIR) + "/camhost-page-" + c.name + ".png";
    child node(
        {"node", std::string(BROWSER_DIR) + "/state_test.mjs", host.url("/"), screenshot, c.pattern, dir / "next"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p[2] = {{node.pidfd(), POLLIN, 0}, {fifo, POLLIN, 0}};
        if (poll(p, 2, 1000) < 0 || p[0].revents) break;
        char buf[16];
        if ((p[1].revents & POLLIN) && read(fifo, buf, sizeof buf) > 0) c.next(dir, host.port());
    }
    close(fifo);
    ASSERT_EQ(node.reap(std::chrono::seconds(30)), 0) << node.err() << node.out();
    const json seen = json::parse(node.out(), nullptr, false);
    ASSERT_FALSE(seen.is_discarded()) << node.out();
    EXPECT_EQ(seen["errors"], json::array()) << seen.dump();
    const json &before = seen["before"];
    // The script reports an error when the page did not say the pattern.
    EXPECT_FALSE(before.value("words", "").empty()) << before.dump();
    EXPECT_TRUE(before.value("overlay_shown", false)) << before.dump();
    EXPECT_EQ(before["overlay"], before["words"]) << before.dump();
    EXPECT_FALSE(before.value("image_shown", true)) << before.dump();
    EXPECT_GT(before["area"][1].get<double>(), 100.0)
        << "the words fill an area of the picture's shape: " << before.dump();
    EXPECT_EQ(before["fps"], "no frames") << before.dump();
    EXPECT_EQ(seen["after"].value("state", ""), "streaming") << seen.dump();
    EXPECT_TRUE(seen["after"].value("image_shown", false)) << seen.dump();
    EXPECT_NE(seen["after"]["fps"], "no frames") << seen.dump();
    EXPECT_GT(seen["after"].value("picture_width", 0), 0) << seen.dump();
    if (c.width_after) {
        EXPECT_EQ(seen["after"].value("picture_width", 0), c.width_after) << seen.dump();
    }
    // The page as the screenshot shows it: the window's width, and something drawn on it.
    const json &look = seen["screenshot"]["look"];
    EXPECT_EQ(look["width"], 1100) << look.dump();
    EXPECT_GT(look["stddev"].get<double>(), 1.0) << "a blank page: " << look.dump();
    EXPECT_EQ(host.stop(), 0) << host.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageStates,
    testing::Values(
        page_state_case{"waiting",
                        [](const temp_dir &d) {
                            return std::vector<std::string>{"--plugin",      FAKE_PLUGIN, "-p", "0",
                                                            "--wait-device", "inf",       "-i", "-d " + d / "video0"};
                        },
                        [](const temp_dir &) { return std::vector<std::string>{}; },
                        "waiting for the camera: /tmp/.*/video0 is missing",
                        [](const temp_dir &d, int) { make_node(d / "video0"); }},
        page_state_case{"stalled",
                        [](const temp_dir &) {
                            return std::vector<std::string>{"--simulate", "--simcam", STALL_SWITCH,      "-p", "0",
                                                            "-i",         "-f 30",    "--stall-timeout", "0"};
                        },
                        [](const temp_dir &d) {
                            EXPECT_EQ(mkfifo((d / "stall").c_str(), 0600), 0);
                            return std::vector<std::string>{"CAMHOST_TEST_STALL_FIFO=" + d / "stall",
                                                            "CAMHOST_TEST_STALL_AT_START=1"};
                        },
                        "no picture from the camera for [0-9]+ s",
                        [](const temp_dir &d, int) {
                            const int fd = open((d / "stall").c_str(), O_WRONLY);
                            EXPECT_EQ(write(fd, "0", 1), 1);
                            close(fd);
                        }},
        page_state_case{
            "nosignal",
            [](const temp_dir &) {
                return std::vector<std::string>{"--simulate", "-p", "0", "-i", "-f 30"};
            },
            [](const temp_dir &) {
                return std::vector<std::string>{"SIMCAM_HDMI=320x240", "SIMCAM_NO_SIGNAL=1"};
            },
            "no signal: no signal on /dev/video0",
            [](const temp_dir &, int port) {
                // The simulated receiver's "DV Timings Signal Mode": a signal.
                const json command = {{"control", V4L2_CID_USER_BASE + 0x1060}, {"group", 1}, {"value", 0}};
                EXPECT_EQ(post_json(port, "/inputs/0/command", command.dump()).status, 200);
            }}),
    testsupport::CaseName());

}  // namespace
