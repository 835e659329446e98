// Command line of camhost.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace camhost {

enum class simulation { automatic, on, off };

// How an input's pictures are turned before they are published.
struct input_turn {
    int rotate = 0;  // clockwise: 0, 90, 180 or 270
    bool mirror = false;
};

struct options {
    std::vector<std::vector<std::string>> inputs;  // argument words of each input, without argv[0]
    std::vector<input_turn> turns;                 // one per input (--rotate and --mirror)
    std::string address = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    std::string plugin_path;
    std::string simcam_path;
    simulation simulate = simulation::automatic;
    double stop_timeout = 5.0;    // seconds to wait for each stage of the shutdown
    double wait_device = 0.0;     // seconds to wait for absent device nodes (infinity: for ever; 0: fail at once)
    double stall_timeout = 30.0;  // seconds without a frame after frames before camhost ends (0: never)
    double idle_fps = 1.0;        // frames per second an input without stream viewers publishes (0: none)
    // What the HTTP side accepts, and from whom.
    int max_clients = 100;                   // connections in total
    int max_per_address = 20;                // connections from one client address
    int idle_timeout = 10;                   // seconds without traffic before a connection is closed
    int request_timeout = 10;                // seconds for a request's line and headers, and as many for its body
    double stream_stall_timeout = 10.0;      // seconds a stream's viewer may take no frame (or 30 frames, if longer)
    std::vector<std::string> allowed_hosts;  // further names clients may use in Host
    std::string auth_file;
    bool no_auth = false;  // listening beyond loopback without passwords was asked for
    bool read_only = false;
    std::string tls_cert, tls_key;
    bool require_valid_cert = false;  // an expired or not yet valid certificate refuses start-up
    std::string state_dir;            // where the inputs' settings are kept; empty: $STATE_DIRECTORY, else nowhere
    std::string access_log;           // empty: standard error
    bool access_log_all = false;
    bool quiet = false;
    bool uvc_xu = false;  // let the plugin register the UVC extension-unit controls (else -n for every input)
    bool hash_password = false;
    bool help = false;
};

struct parse_result {
    options opts;
    std::string error;  // empty when the command line is valid
};

// Parses camhost's own options (argv[0] excluded). Defaults for the plugin and
// simcam paths are filled in by the caller.
parse_result parse_options(const std::vector<std::string> &args);

// Checks that belong to the whole command line rather than to one option
// (passwords before listening beyond this machine, both TLS files). Returns an
// error text or "".
std::string check_exposure(const options &o);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_address(const std::string &address);

// The text of --help.
std::string usage();

// Exit codes of camhost. The service restarts camhost after 1 and 5, not
// after 2, 3, 4 and 6, which a restart does not mend.
enum exit_code {
    EXIT_OK = 0,           // stopped by SIGINT or SIGTERM
    EXIT_RUNTIME = 1,      // a runtime failure: a camera lost or refusing camhost (EPERM), a stalled
                           // input, the plugin's own fatal exit
    EXIT_USAGE = 2,        // bad camhost options or configuration (a certificate or password file too, an
                           // input option value the plugin refuses whatever the camera)
    EXIT_LOAD = 3,         // the plugin or the simulated camera cannot be loaded
    EXIT_PLUGIN_HELP = 4,  // an input's options made the plugin print its help
    EXIT_LISTEN = 5,       // the address or port cannot be bound, or the server not started
    EXIT_CAMERA = 6,       // a camera cannot give what is configured (neither MJPEG nor YUV 4:2:0)
};

}  // namespace camhost
