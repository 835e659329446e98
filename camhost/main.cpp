// camhost: a small host for a camera input plugin. It loads the plugin, runs
// each input given on the command line and serves the inputs over HTTP.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "device_wait.h"
#include "devices.h"
#include "host.h"
#include "library_paths.h"
#include "options.h"
#include "server.h"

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

// The input whose input_init is under way, for the message when the plugin ends the process.
std::atomic<int> g_starting{-1};
std::atomic<bool> g_simulated{false};

void explain_plugin_exit() {
    const int id = g_starting.load();
    if (id < 0) return;
    std::fprintf(stderr, "camhost: the plugin ended the process while starting input %d%s\n", id,
                 g_simulated.load() ? "" : " (is the camera there? --simulate uses the simulated one)");
}

// After start-up: the devices of the running inputs, for the message when the
// plugin ends the process because a camera went away.
std::vector<std::string> g_devices;
std::atomic<bool> g_running{false};

void explain_lost_camera() {
    if (!g_running.load()) return;
    for (size_t i = 0; i < g_devices.size(); ++i)
        if (device_gone(g_devices[i]))
            std::fprintf(stderr, "camhost: input %zu lost its camera: %s is gone\n", i, g_devices[i].c_str());
}

// Waits for SIGINT or SIGTERM and asks main to shut down; a second one ends
// the process at once. SIGUSR1 from main ends the thread.
struct SignalWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool requested = false;
    int signal = 0;
    DeviceWait *device_wait = nullptr;  // cancelled by the first signal
    std::thread thread;

    void start(const sigset_t &set) {
        thread = std::thread([this, set] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0) continue;
                if (sig == SIGUSR1) return;
                std::unique_lock lock(mutex);
                if (requested) {
                    std::fprintf(stderr, "camhost: second %s, quitting at once\n", strsignal(sig));
                    std::_Exit(exit_failure);
                }
                requested = true;
                signal = sig;
                if (device_wait) device_wait->cancel();
                cv.notify_all();
            }
        });
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return requested; });
    }
    void finish() {
        pthread_kill(thread.native_handle(), SIGUSR1);
        thread.join();
    }
};

std::string url_host(const std::string &address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

int main(int argc, char **argv) {
    const ParseResult parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "camhost: %s\nTry 'camhost --help'.\n", parsed.error.c_str());
        return exit_usage;
    }
    Options opt = parsed.options;
    if (opt.help) {
        std::fputs(usage().c_str(), stdout);
        return exit_ok;
    }
    if (opt.plugin_path.empty())
        opt.plugin_path = default_library(CAMHOST_LIBRARY_DIR, "input_tessik.so", CAMHOST_PLUGIN_PATH);
    if (opt.simcam_path.empty())
        opt.simcam_path = default_library(CAMHOST_LIBRARY_DIR, "libsimcam.so", CAMHOST_SIMCAM_PATH);
    const bool simulate = should_simulate(opt.simulation, opt.inputs, any_video_device());
    if (simulate && opt.simulation == Simulation::automatic)
        std::fprintf(stderr, "camhost: no /dev/video* device and no input names one (-d), using the simulated camera"
                             " (--no-simulate to refuse)\n");

    // Every thread, the plugin's included, inherits this mask: only the
    // waiter thread takes the signals.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    DeviceWait device_wait;
    SignalWaiter waiter;
    waiter.device_wait = &device_wait;
    waiter.start(set);

    PluginHost host;
    httplib::Server server;
    install_routes(server, host);

    // Bind before the camera is opened, so that a busy port costs nothing.
    errno = 0;
    int port = opt.port;
    if (port == 0) {
        port = server.bind_to_any_port(opt.address);
    } else if (!server.bind_to_port(opt.address, port)) {
        port = -1;
    }
    if (port < 0) {
        const int err = errno;
        std::fprintf(stderr, "camhost: cannot listen on %s:%d: %s\n", opt.address.c_str(), opt.port,
                     err == EADDRINUSE ? "the port is already in use (choose another with --port)"
                     : err           ? std::strerror(err)
                                     : "the address cannot be bound");
        waiter.finish();
        return exit_listen;
    }

    if (simulate) {
        if (auto e = PluginHost::preload_global(opt.simcam_path); !e.empty()) {
            std::fprintf(stderr, "camhost: cannot load the simulated camera: %s\n", e.c_str());
            waiter.finish();
            return exit_load;
        }
        g_simulated = true;
    }
    if (auto e = host.load(opt.plugin_path); !e.empty()) {
        std::fprintf(stderr, "camhost: cannot load the plugin: %s\n", e.c_str());
        waiter.finish();
        return exit_load;
    }

    if (!simulate && opt.wait_device > 0) {
        const WaitOutcome waited = wait_for_devices(device_wait, input_devices(opt.inputs), opt.wait_device);
        if (waited != WaitOutcome::ready) {
            if (waited == WaitOutcome::cancelled) std::fprintf(stderr, "camhost: stopped while waiting for the camera\n");
            waiter.finish();
            return waited == WaitOutcome::cancelled ? exit_ok : exit_failure;
        }
    }

    std::atexit(explain_plugin_exit);
    for (size_t i = 0; i < opt.inputs.size(); ++i) {
        g_starting = static_cast<int>(i);
        const int rc = host.init_input(opt.inputs[i]);
        g_starting = -1;
        if (rc == 1) {
            std::fprintf(stderr,
                         "camhost: the plugin did not accept the options of input %zu and printed its help;"
                         " nothing was started\n",
                         i);
            waiter.finish();
            std::_Exit(exit_plugin_help);  // the other inputs' devices are open but not running
        }
        if (rc != 0) {
            std::fprintf(stderr, "camhost: input_init of input %zu returned %d\n", i, rc);
            waiter.finish();
            std::_Exit(exit_failure);
        }
    }
    host.run_all();
    if (!simulate) g_devices = input_devices(opt.inputs);
    g_running = true;
    std::atexit(explain_lost_camera);
    struct NotRunning {
        ~NotRunning() { g_running = false; }  // main's own return is no lost camera
    } not_running;

    std::atomic<bool> listen_ended{false};
    std::thread listener([&] {
        server.listen_after_bind();
        listen_ended = true;
    });
    while (!server.is_running() && !listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (listen_ended) {
        std::fprintf(stderr, "camhost: the server could not start listening on %s:%d\n", opt.address.c_str(), port);
        listener.join();
        host.stop(opt.stop_timeout);
        waiter.finish();
        return exit_listen;
    }
    std::printf("camhost: serving %zu input%s at http://%s:%d/ (open it in a browser; Ctrl-C stops)\n", host.input_count(),
                host.input_count() == 1 ? "" : "s", url_host(opt.address).c_str(), port);
    std::fflush(stdout);

    waiter.wait();
    std::fprintf(stderr, "camhost: %s, stopping\n", strsignal(waiter.signal));
    server.stop();
    listener.join();
    const bool stopped = host.stop(opt.stop_timeout);
    waiter.finish();
    if (!stopped) {
        std::fprintf(stderr, "camhost: an input did not stop within %.1f s\n", 2 * opt.stop_timeout);
        std::fflush(stderr);
        std::_Exit(exit_failure);
    }
    std::fprintf(stderr, "camhost: stopped\n");
    return exit_ok;
}
