// camhost: a small host for a camera input plugin. It loads the plugin, runs
// each input given on the command line and serves the inputs over HTTP.
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "http/auth.h"
#include "http/certificate.h"
#include "http/server.h"
#include "http/workers.h"
#include "inputs/host.h"
#include "inputs/input_state.h"
#include "inputs/settings_keeper.h"
#include "service/device_wait.h"
#include "service/devices.h"
#include "service/format_probe.h"
#include "service/journal.h"
#include "service/library_paths.h"
#include "service/options.h"
#include "service/test_hooks.h"
#include "service/v4l2_probe.h"

#ifndef CAMHOST_PLUGIN_PATH
#define CAMHOST_PLUGIN_PATH "input_tessik.so"
#endif
#ifndef CAMHOST_SIMCAM_PATH
#define CAMHOST_SIMCAM_PATH "libsimcam.so"
#endif
#ifndef CAMHOST_LIBRARY_DIR
#define CAMHOST_LIBRARY_DIR ""  // the installed libraries, relative to camhost's directory
#endif

namespace {

using namespace camhost;

constexpr size_t WORKER_THREADS = 4;
constexpr size_t WORKER_QUEUE = 64;

// The input whose input_init is under way, for the message when the plugin ends the process.
std::atomic<int> g_starting{-1};
// The hint about the simulated camera, when no input names a device.
std::atomic<bool> g_hint_simulation{false};
bool g_quiet = false;

// Exit handlers run on the thread that called exit (the plugin's, when it
// ends the process), right after its last message: each line is out before
// the handler returns.
void explain_plugin_exit() {
    const int id = g_starting.load();
    if (id < 0) return;
    std::fprintf(stderr, "camhost: the plugin ended the process while starting input %d%s\n", id,
                 g_hint_simulation.load() ? " (is the camera there? --simulate uses the simulated one)" : "");
    std::fflush(stderr);
}

void inform(const std::string &text) {
    if (!g_quiet) std::fprintf(stderr, "camhost: %s\n", text.c_str());
}

void report(const std::string &text) {
    std::fprintf(stderr, "camhost: %s\n", text.c_str());
    std::fflush(stderr);
}

int fail(int code, const std::string &text) {
    std::fprintf(stderr, "camhost: %s\n", text.c_str());
    std::fflush(stderr);
    return code;
}

// After start-up: the devices of the running inputs, for the message when the
// plugin ends the process because a camera went away.
std::vector<std::string> g_devices;
std::atomic<bool> g_running{false};

// While the inputs run: their kept settings, saved once more when the process
// ends without the orderly stop.
std::atomic<settings_keeper *> g_keeper{nullptr};

void flush_kept_settings() {
    if (settings_keeper *k = g_keeper.load()) k->flush();
}

void explain_lost_camera() {
    if (!g_running.load()) return;
    for (size_t i = 0; i < g_devices.size(); ++i)
        if (const std::string answer = camera_answer(g_devices[i]); !answer.empty())
            std::fprintf(stderr, "camhost: input %zu lost its camera: %s %s\n", i, g_devices[i].c_str(),
                         answer.c_str());
    std::fflush(stderr);
}

// Takes SIGINT and SIGTERM on a thread of its own (every other thread, the
// plugin's included, blocks them); a second one ends the process at once.
// Only these two are waited for: SIGUSR1 and SIGUSR2 are ignored, any other
// signal keeps its usual meaning, and none can end this wait.
class signal_waiter {
  public:
    signal_waiter() {
        sigemptyset(&set_);
        for (int s : {SIGINT, SIGTERM}) sigaddset(&set_, s);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        signal(SIGPIPE, SIG_IGN);
        signal(SIGUSR1, SIG_IGN);
        signal(SIGUSR2, SIG_IGN);
        thread_ = start_thread("the signal thread", [this] { take(); });
    }
    ~signal_waiter() {
        {
            std::lock_guard lock(mutex_);
            leaving_ = true;
        }
        pthread_kill(thread_.native_handle(), SIGTERM);  // taken by the thread, which sees leaving_
        thread_.join();
    }
    int wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return signal_ != 0; });
        return signal_;
    }
    // The first signal also ends this wait for a camera.
    void cancel_on_signal(device_waiter &w) {
        std::lock_guard lock(mutex_);
        device_wait_ = &w;
        if (signal_ != 0) w.cancel();
    }

  private:
    void take() {
        for (;;) {
            int sig = 0;
            if (sigwait(&set_, &sig) != 0) continue;
            std::lock_guard lock(mutex_);
            if (leaving_) return;
            if (signal_ != 0) {
                std::fprintf(stderr, "camhost: second %s, quitting at once\n", strsignal(sig));
                std::fflush(stderr);
                std::_Exit(EXIT_RUNTIME);
            }
            signal_ = sig;
            if (device_wait_) device_wait_->cancel();
            cv_.notify_all();
        }
    }
    sigset_t set_;
    device_waiter *device_wait_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    int signal_ = 0;
    bool leaving_ = false;
    std::thread thread_;
};

// Stops everything in order when it goes out of scope (or at finish()): the
// HTTP side first (every waiting connection answered), then the plugin, then
// the workers. A watchdog ends the process if that takes longer than the stop
// timeout and five seconds, whatever clients or the plugin do; it is started
// with the guard, so that the stop itself needs no new thread. The margin is
// for a loaded board: closing the connections and cancelling a stuck capture
// thread took over a second on two busy cores, and the kept settings are saved last.
class shutdown_guard {
  public:
    shutdown_guard(http_server &server, plugin_host &host, worker_pool &workers, settings_keeper &keeper,
                   double stop_timeout)
        : server_(server), host_(host), workers_(workers), keeper_(keeper), timeout_(stop_timeout) {
        watchdog_ = start_thread("the shutdown watchdog", [this] { watch(); });
    }
    ~shutdown_guard() { finish(); }
    shutdown_guard(const shutdown_guard &) = delete;
    shutdown_guard &operator=(const shutdown_guard &) = delete;

    // True when the inputs stopped in time.
    bool finish() {
        if (finished_) return stopped_;
        finished_ = true;
        {
            std::lock_guard lock(mutex_);
            begun_ = true;
        }
        cv_.notify_all();
        server_.stop();
        stopped_ = host_.stop(timeout_);
        workers_.shutdown();
        keeper_.finish();  // after the last command: what it set is saved
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        watchdog_.join();
        return stopped_;
    }

  private:
    void watch() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return begun_; });
        const auto bound = std::chrono::duration<double>(timeout_ + 5.0);
        if (cv_.wait_for(lock, bound, [&] { return done_; })) return;
        std::fprintf(stderr, "camhost: the shutdown did not end within %.1f s, quitting\n", bound.count());
        std::fflush(stderr);
        std::_Exit(EXIT_RUNTIME);
    }
    http_server &server_;
    plugin_host &host_;
    worker_pool &workers_;
    settings_keeper &keeper_;
    const double timeout_;
    bool finished_ = false, stopped_ = false, begun_ = false, done_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread watchdog_;
};

// --hash-password: one line from standard input (not echoed on a terminal).
int print_password_hash() {
    termios saved{};
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        std::fprintf(stderr, "Password: ");
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string password;
    const bool got = static_cast<bool>(std::getline(std::cin, password));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!got || password.empty()) return fail(EXIT_USAGE, "--hash-password reads a password from standard input");
    const std::string hash = hash_password(password);
    if (hash.empty()) return fail(EXIT_RUNTIME, "cannot hash the password");
    std::printf("%s\n", hash.c_str());
    return EXIT_OK;
}

std::string url_host(const std::string &address) {
    return address.find(':') != std::string::npos && address[0] != '[' ? "[" + address + "]" : address;
}

// What the HTTP side needs from the command line, read and checked before anything starts.
struct server_files {
    password_file passwords;
    access_log log;
    server_settings settings;
    int status = EXIT_USAGE;  // of a refusal
};

std::string prepare_server(const options &opt, server_files &files) {
    server_settings &s = files.settings;
    s.limits = {opt.max_clients, opt.max_per_address, opt.idle_timeout, opt.request_timeout,
                opt.stream_stall_timeout};
    s.read_only = opt.read_only;
    s.hosts.configure(opt.address, opt.allowed_hosts);
    if (!opt.auth_file.empty()) {
        if (auto e = files.passwords.load(opt.auth_file); !e.empty()) return e;
        s.passwords = &files.passwords;
    }
    if (!opt.tls_cert.empty()) {
        const tls_files tls = read_tls_files(opt.tls_cert, opt.tls_key);
        if (!tls.error.empty()) return tls.error;
        s.tls_cert_pem = tls.cert;
        s.tls_key_pem = tls.key;
        s.tls_cert_path = opt.tls_cert;
        s.tls_dates = read_certificate_dates(tls.cert);
        if (!s.tls_dates.error.empty()) return s.tls_dates.error + " (" + opt.tls_cert + ")";
        const auto state = state_of(s.tls_dates, std::time(nullptr));
        const std::string warning = certificate_warning(s.tls_dates, std::time(nullptr), opt.tls_cert);
        if (opt.require_valid_cert && state == certificate_state::expired)
            return warning + " (--require-valid-cert refuses it)";
        // Not valid yet: more likely a clock not set yet at boot than a wrong
        // certificate, so the status is one the service is restarted on.
        if (opt.require_valid_cert && state == certificate_state::not_yet_valid) {
            files.status = EXIT_RUNTIME;
            return warning + " (--require-valid-cert refuses it)";
        }
        if (!warning.empty()) std::fprintf(stderr, "camhost: warning: %s\n", warning.c_str());
    }
    if (auto e = files.log.open(opt.access_log, opt.access_log_all, opt.quiet); !e.empty()) return e;
    s.log = &files.log;
    return "";
}

void warn_about_exposure(const options &opt) {
    if (is_loopback_address(opt.address)) return;
    if (opt.auth_file.empty())
        std::fprintf(stderr,
                     "camhost: warning: no passwords (--no-auth): anyone who can reach %s can watch and steer "
                     "the camera\n",
                     opt.address.c_str());
    else if (opt.tls_cert.empty())
        std::fprintf(stderr,
                     "camhost: warning: passwords travel in clear text on %s; --tls-cert and --tls-key "
                     "encrypt them\n",
                     opt.address.c_str());
}

// The camera at `device`, as the kept settings tell cameras apart; nullopt
// when it does not answer (its settings are then not kept).
std::optional<camera_identity> identify_camera(const std::string &device) {
    const device_probe p = probe_device(device);
    if (!p.error.empty()) {
        report("the settings of " + device + " are not kept: " + p.error);
        return std::nullopt;
    }
    return identity_of(device, p.card, p.bus_info);
}

// The plugin's options of each input as camhost passes them: -n unless
// --uvc-xu (the plugin registers the extension-unit controls with the UVC
// driver's old requests, which current kernels refuse with 16 error lines a
// start, and then maps them with the current request, which only cameras with
// those units take; its -n is process-wide, so it goes to every input).
std::vector<std::vector<std::string>> plugin_words(const options &opt) {
    std::vector<std::vector<std::string>> inputs = opt.inputs;
    if (!opt.uvc_xu)
        for (auto &words : inputs)
            if (!read_plugin_options(words).no_dynctrl) words = with_option(words, "-n");
    return inputs;
}

// Asks each input's camera for its formats (the libraries are loaded, so the
// calls reach the simulated camera or libv4l2): an input that asks for MJPEG
// from a camera that has none but gives YUV 4:2:0 gets -y. An exit code, or -1.
int adapt_to_cameras(plugin_host &host) {
    for (size_t i = 0; i < host.input_count(); ++i) {
        const plugin_request asked = read_plugin_options(host.input_args(i));
        const std::string device = asked.device.value_or(default_device);
        const format_choice choice = choose_format(i, device, asked.raw, probe_device(device));
        if (choice.action == format_action::impossible) return fail(EXIT_CAMERA, choice.message);
        if (choice.action == format_action::add_yuv) {
            std::fprintf(stderr, "camhost: %s\n", choice.message.c_str());
            std::fflush(stderr);
            host.set_args(i, with_option(host.input_args(i), "-y"));
        }
    }
    return -1;
}

// While a wait is under way: each input's reason from the latest look at the
// nodes (`errors[i]` for input i, 0 when its node opens). The inputs start
// together, so an input whose camera is there waits for the others'.
void show_waiting(plugin_host &host, const std::vector<std::string> &devices, const std::vector<int> &errors) {
    std::string first_absent;
    for (size_t i = 0; i < devices.size() && first_absent.empty(); ++i)
        if (errors[i] != 0)
            first_absent = device_reason(devices[i], errors[i]) + " (input " + std::to_string(i) + ")";
    for (size_t i = 0; i < devices.size(); ++i)
        host.set_waiting(
            i, errors[i] != 0 ? device_reason(devices[i], errors[i]) : first_absent + "; the inputs start together");
}

// Loads the libraries, waits for the cameras and initialises every input; an
// exit code, or -1 to go on. The HTTP side answers meanwhile (at `url`).
// Each input gets its kept settings: the frame size here, the controls after
// its first frame.
int start_inputs(const options &opt, plugin_host &host, bool simulate, device_waiter &device_wait,
                 const std::string &url, settings_keeper &keeper) {
    if (simulate) {
        if (auto e = plugin_host::preload_global(opt.simcam_path); !e.empty())
            return fail(EXIT_LOAD, "cannot load the simulated camera: " + e);
    }
    if (auto e = host.load(opt.plugin_path); !e.empty()) return fail(EXIT_LOAD, "cannot load the plugin: " + e);
    if (!simulate && opt.wait_device > 0) {
        const std::vector<std::string> devices = input_devices(opt.inputs);
        std::vector<int> errors;
        for (const auto &d : devices) errors.push_back(open_error(d));
        if (std::any_of(errors.begin(), errors.end(), [](int e) { return e != 0; })) {
            show_waiting(host, devices, errors);
            std::printf("camhost: answering at %s while it waits for the camera\n", url.c_str());
            std::fflush(stdout);
        }
        device_wait.observe([&](const std::vector<int> &now) { show_waiting(host, devices, now); });
        const wait_outcome waited = wait_for_devices(device_wait, devices, opt.wait_device);
        device_wait.observe(nullptr);
        if (waited == wait_outcome::cancelled) inform("stopped while waiting for the camera");
        if (waited != wait_outcome::ready) return waited == wait_outcome::cancelled ? EXIT_OK : EXIT_RUNTIME;
    }
    for (size_t i = 0; i < opt.inputs.size(); ++i) host.set_starting(i);
    if (const int code = adapt_to_cameras(host); code >= 0) return code;
    g_hint_simulation = !simulate && std::none_of(opt.inputs.begin(), opt.inputs.end(),
                                                  [](const auto &words) { return named_device(words).has_value(); });
    std::atexit(explain_plugin_exit);
    const std::vector<std::string> devices = input_devices(opt.inputs);
    for (size_t i = 0; i < opt.inputs.size(); ++i) {
        std::vector<std::string> extra;
        const orientation configured{opt.turns[i].rotate, opt.turns[i].mirror};
        if (auto camera = identify_camera(devices[i])) {
            extra = keeper.prepare(i, opt.inputs[i], *camera);
            host.set_orientation(i, keeper.starting_orientation(i, configured));
        } else {
            keeper.unknown_camera(i);
            host.set_orientation(i, configured);
        }
        g_starting = static_cast<int>(i);
        const int rc = host.init_input(i, extra);
        g_starting = -1;
        // The other inputs' devices are open but not running: end without their clean-up.
        if (rc == 1) {
            std::fprintf(stderr,
                         "camhost: the plugin did not accept the options of input %zu and printed its help;"
                         " nothing was started\n",
                         i);
            std::fflush(stderr);
            std::_Exit(EXIT_PLUGIN_HELP);
        }
        if (rc != 0) {
            std::fprintf(stderr, "camhost: input_init of input %zu returned %d\n", i, rc);
            std::fflush(stderr);
            std::_Exit(EXIT_RUNTIME);
        }
    }
    return -1;
}

// An input that had frames and then none for the limit: its capture thread
// is blocked in the device, which an orderly stop would wait for, and the
// plugin cleans up once per process. End at once; the service starts camhost again.
void end_stalled(const plugin_host &host, size_t id, double seconds) {
    std::fprintf(stderr, "camhost: input %zu stalled: no frame from %s for %g s\n", id, host.input_device(id).c_str(),
                 seconds);
    std::fflush(stderr);
    flush_kept_settings();
    _exit(EXIT_RUNTIME);
}

int serve(const options &opt, bool simulate) {
    server_files files;
    if (auto e = prepare_server(opt, files); !e.empty()) return fail(files.status, e);
    const std::chrono::duration<double> refusal =
        fixed_time("DEVICE_REFUSAL", std::chrono::seconds(int(DEVICE_REFUSAL_SECONDS)));
    device_waiter device_wait("/dev", {}, refusal.count());  // outlives the signal thread, which may cancel it
    signal_waiter signals;
    signals.cancel_on_signal(device_wait);
    const listener l = open_listener(opt.address, opt.port);
    if (!l.error.empty())
        return fail(EXIT_LISTEN, "cannot listen on " + opt.address + ":" + std::to_string(opt.port) + ": " + l.error);

    settings_keeper keeper(opt.state_dir, [](const std::string &line) { report(line); });
    plugin_host host;
    {
        std::vector<plugin_host::input_spec> specs;
        const std::vector<std::string> devices = input_devices(opt.inputs);
        const std::vector<std::vector<std::string>> words = plugin_words(opt);
        for (size_t i = 0; i < opt.inputs.size(); ++i)
            specs.push_back({words[i], devices[i], asked_fps(opt.inputs[i])});
        host.declare_inputs(specs);
    }
    // The server answers from here on, while camhost waits for its cameras too.
    host.set_observer(&keeper);
    host.set_idle_fps(opt.idle_fps);
    worker_pool workers(WORKER_THREADS, WORKER_QUEUE);
    files.settings.keeper = &keeper;
    http_server server(host, workers, files.settings);
    shutdown_guard guard(server, host, workers, keeper, opt.stop_timeout);
    if (auto e = server.start(l); !e.empty()) {
        close(l.fd);
        return fail(EXIT_LISTEN, e);
    }
    warn_about_exposure(opt);
    const std::string url = std::string(opt.tls_cert.empty() ? "http" : "https") + "://" + url_host(opt.address) +
                            ":" + std::to_string(l.port) + "/";

    if (const int code = start_inputs(opt, host, simulate, device_wait, url, keeper); code >= 0) return code;
    host.run_all();
    keeper.start(host);
    if (!simulate) g_devices = input_devices(opt.inputs);
    g_running = true;
    std::atexit(explain_lost_camera);
    g_keeper = &keeper;
    std::atexit(flush_kept_settings);  // the plugin's exit() when a camera goes away
    struct not_running {
        ~not_running() {
            g_running = false;  // serve's own return is no lost camera
            g_keeper = nullptr;
        }
    } running_guard;
    if (opt.stall_timeout > 0)
        host.watch_stalls(opt.stall_timeout, [&host, t = opt.stall_timeout](size_t id) { end_stalled(host, id, t); });
    std::printf("camhost: serving %zu input%s at %s (open it in a browser; Ctrl-C stops)\n", host.input_count(),
                host.input_count() == 1 ? "" : "s", url.c_str());
    std::fflush(stdout);

    inform(std::string(strsignal(signals.wait())) + ", stopping");
    if (!guard.finish()) {
        std::fprintf(stderr, "camhost: an input did not stop within %.1f s\n", opt.stop_timeout + 0.5);
        std::fflush(stderr);
        std::_Exit(EXIT_RUNTIME);
    }
    inform("stopped");
    return EXIT_OK;
}

}  // namespace

int main(int argc, char **argv) {
    const parse_result parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) return fail(EXIT_USAGE, parsed.error + "\nTry 'camhost --help'.");
    options opt = parsed.opts;
    if (opt.help) {
        std::fputs(usage().c_str(), stdout);
        return EXIT_OK;
    }
    if (opt.hash_password) return print_password_hash();
    if (auto e = check_exposure(opt); !e.empty()) return fail(EXIT_USAGE, e);
    // A value the plugin is bound to refuse would end camhost with 1 on every start, which the service restarts.
    if (auto e = check_input_options(opt.inputs); !e.empty()) return fail(EXIT_USAGE, e);
    g_quiet = opt.quiet;
    // Under systemd each plugin line reaches the journal once: its standard-error copy.
    quiet_system_log_under_journal();
    // The service's StateDirectory= (a list separated by colons when there are several).
    if (const char *state = std::getenv("STATE_DIRECTORY"); opt.state_dir.empty() && state && *state)
        opt.state_dir = std::string(state).substr(0, std::string(state).find(':'));
    if (opt.plugin_path.empty())
        opt.plugin_path = default_library(CAMHOST_LIBRARY_DIR, "input_tessik.so", CAMHOST_PLUGIN_PATH);
    if (opt.simcam_path.empty())
        opt.simcam_path = default_library(CAMHOST_LIBRARY_DIR, "libsimcam.so", CAMHOST_SIMCAM_PATH);
    const bool simulate = should_simulate(opt.simulate, opt.inputs, any_video_device());
    if (simulate && opt.simulate == simulation::automatic)
        inform(
            "no /dev/video* device and no input names one (-d), using the simulated camera (--no-simulate to "
            "refuse)");
    try {
        return serve(opt, simulate);
    } catch (const std::exception &e) {
        // Threads or memory that camhost could not get at start-up.
        std::fprintf(stderr, "camhost: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(EXIT_RUNTIME);
    }
}
