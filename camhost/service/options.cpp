/*
 * Turns the command line into an options value, or into one error text. parse_options first lets
 * expand_config produce the final argument list, then looks up each argument in OPTION_TABLE and
 * calls the row's apply function, which checks the value and stores it. The first error ends the
 * parse. Checks that need several options together are left to check_exposure, which is called
 * separately on the finished options. The help text in usage is kept by hand beside the table.
 */
#include "service/options.h"

#include <host_interface.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "service/config_file.h"

namespace camhost {

namespace {

// Accepts a whole decimal number within lo and hi, both included. On failure `out` keeps its
// value, so a caller's default survives.
bool parse_int(const std::string &s, long lo, long hi, long &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    // end must have reached the terminating null: "80x" stops at the x and is refused.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Fractions such as "0.5" are accepted, up to and including 3600. Options for which 0 or "inf" has
// a meaning must deal with those words before calling this, because both are refused here.
bool parse_seconds(const std::string &s, double &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Written as !(v > 0.0) so that NaN, for which every comparison is false, is refused as well.
    if (*end != '\0' || !(v > 0.0) || v > 3600.0) return false;
    out = v;
    return true;
}

// One option of the table below: its spellings, whether it takes a value, and
// what it does with it: "" when done, else "needs ..." (what the value should be)
// or a whole message.
struct option_spec {
    const char *short_name;  // may be null
    const char *long_name;
    // When false, a value attached with = makes parse_options report the option as unknown.
    bool takes_value;
    // A plain function pointer, so the lambdas in the table cannot capture anything: all they work
    // on is the options and the value. The value is empty for options that take none.
    std::string (*apply)(options &o, const std::string &value);
};

// Splits the text into words and adds them as one more input. The checks come before the push, so
// a refused input leaves the list as it was.
std::string set_input(options &o, const std::string &v) {
    auto words = split_words(v);
    if (!words) return "unbalanced quote or trailing backslash in input options: " + v;
    // One place of INPUT_PARAMS_MAX_ARGS is not available to the words, hence the limit of one
    // less.
    if (words->size() > INPUT_PARAMS_MAX_ARGS - 1)
        return "an input takes at most " + std::to_string(INPUT_PARAMS_MAX_ARGS - 1) + " option words, got " +
               std::to_string(words->size());
    if (o.inputs.size() >= INPUT_SLOT_COUNT)
        return "at most " + std::to_string(INPUT_SLOT_COUNT) + " inputs can be given";
    o.inputs.push_back(std::move(*words));
    return "";
}

// --rotate and --mirror belong to the input of the last -i before them, or
// to the first input when none came before.
input_turn &turn_of_last_input(options &o) {
    // With no input yet the index is 0, the place the first -i will take; after two -i it is 1. In
    // --rotate 90 -i "..." --mirror both settings therefore land on the same input.
    const size_t at = o.inputs.empty() ? 0 : o.inputs.size() - 1;
    // The list grows only as far as needed here, so it may be shorter than the inputs until
    // parse_options evens it out. The returned reference holds only until the next resize.
    if (o.turns.size() <= at) o.turns.resize(at + 1);
    return o.turns[at];
}

// `what` comes back unchanged as the error text, and the field is written only on success. The
// bounds must fit an int, or the cast below would lose digits; the largest one in the table is
// 100000.
std::string set_count(int &field, const std::string &v, long lo, long hi, const std::string &what) {
    long n = 0;
    if (!parse_int(v, lo, hi, n)) return what;
    field = static_cast<int>(n);
    return "";
}

// An empty text is an error, so --plugin= does not silently clear the path.
std::string set_text(std::string &field, const std::string &v, const std::string &what) {
    if (v.empty()) return what;
    field = v;
    return "";
}

// Names must match in full, unlike the plugin's own options, which may be abbreviated. --config
// has no row: it has to be gone from the arguments once expand_config has run, or it is reported
// as unknown. A text that starts with "needs " gets the option's name put in front by
// parse_options, so a new row must word its error either that way or as a full sentence.
const option_spec OPTION_TABLE[] = {
    {"-h", "--help", false,
     [](options &o, const std::string &) {
         // Only sets the flag. Parsing goes on, so a bad option after --help is still an error.
         o.help = true;
         return std::string();
     }},
    {"-i", "--input", true, set_input},
    {"-p", "--port", true,
     [](options &o, const std::string &v) {
         return set_count(o.port, v, 0, 65535, "needs a port number from 0 to 65535 (0 picks a free port)");
     }},
    {"-a", "--address", true,
     [](options &o, const std::string &v) {
         return set_text(o.address, v, "needs an address to listen on, e.g. 127.0.0.1");
     }},
    {nullptr, "--plugin", true,
     [](options &o, const std::string &v) {
         return set_text(o.plugin_path, v, "needs the path of the plugin library");
     }},
    {nullptr, "--simcam", true,
     [](options &o, const std::string &v) {
         return set_text(o.simcam_path, v, "needs the path of the simulated camera library");
     }},
    {nullptr, "--simulate", false,
     [](options &o, const std::string &) {
         // --simulate and --no-simulate write the same field, so the later of the two wins.
         o.simulate = simulation::on;
         return std::string();
     }},
    {nullptr, "--no-simulate", false,
     [](options &o, const std::string &) {
         o.simulate = simulation::off;
         return std::string();
     }},
    {nullptr, "--stop-timeout", true,
     [](options &o, const std::string &v) {
         return parse_seconds(v, o.stop_timeout) ? std::string() : std::string("needs a number of seconds above 0");
     }},
    {nullptr, "--wait-device", true,
     [](options &o, const std::string &v) {
         // Caught before parse_seconds, which would read "inf" as infinity and refuse it for being
         // above 3600.
         if (v == "inf") {
             o.wait_device = std::numeric_limits<double>::infinity();
             return std::string();
         }
         return parse_seconds(v, o.wait_device)
                    ? std::string()
                    : std::string("needs a number of seconds above 0 (at most 3600) or inf");
     }},
    {nullptr, "--stall-timeout", true,
     [](options &o, const std::string &v) {
         // Only the exact text "0" turns the check off; "0.0" goes on to parse_seconds and is
         // refused.
         if (v == "0") {
             o.stall_timeout = 0;
             return std::string();
         }
         return parse_seconds(v, o.stall_timeout)
                    ? std::string()
                    : std::string("needs a number of seconds above 0 (at most 3600), or 0 to turn it off");
     }},
    {nullptr, "--stream-stall-timeout", true,
     [](options &o, const std::string &v) {
         // There is no special case for 0 here, so this limit cannot be switched off from the
         // command line.
         return parse_seconds(v, o.stream_stall_timeout)
                    ? std::string()
                    : std::string("needs a number of seconds above 0 (at most 3600)");
     }},
    {nullptr, "--idle-fps", true,
     [](options &o, const std::string &v) {
         if (v == "0") {
             o.idle_fps = 0;
             return std::string();
         }
         double fps = 0;
         // parse_seconds is borrowed for its test of a positive number. Its own ceiling of 3600
         // lies above the one wanted here, so 1500 passes it and is stopped by the second test,
         // while 0.5 is a valid rate.
         if (!parse_seconds(v, fps) || fps > 1000)
             return std::string("needs a frame rate above 0 (at most 1000), or 0 for none");
         o.idle_fps = fps;
         return std::string();
     }},
    {nullptr, "--max-clients", true,
     [](options &o, const std::string &v) {
         return set_count(o.max_clients, v, 1, 100000, "needs a number of connections from 1 to 100000");
     }},
    {nullptr, "--max-per-address", true,
     [](options &o, const std::string &v) {
         return set_count(o.max_per_address, v, 1, 100000, "needs a number of connections from 1 to 100000");
     }},
    {nullptr, "--idle-timeout", true,
     [](options &o, const std::string &v) {
         // Whole seconds only: "2.5" is refused here, although the options read with parse_seconds
         // take it.
         return set_count(o.idle_timeout, v, 1, 3600, "needs a number of seconds from 1 to 3600");
     }},
    {nullptr, "--request-timeout", true,
     [](options &o, const std::string &v) {
         return set_count(o.request_timeout, v, 1, 3600, "needs a number of seconds from 1 to 3600");
     }},
    {nullptr, "--allow-host", true,
     [](options &o, const std::string &v) {
         if (v.empty()) return std::string("needs a host name clients use to reach camhost");
         // Adds to the list where most options overwrite, so each use of the option counts.
         o.allowed_hosts.push_back(v);
         return std::string();
     }},
    {nullptr, "--auth-file", true,
     [](options &o, const std::string &v) { return set_text(o.auth_file, v, "needs the path of a password file"); }},
    {nullptr, "--no-auth", false,
     [](options &o, const std::string &) {
         // Has no effect on its own during parsing; check_exposure reads it to let an address
         // beyond this machine pass without a password file.
         o.no_auth = true;
         return std::string();
     }},
    {nullptr, "--read-only", false,
     [](options &o, const std::string &) {
         o.read_only = true;
         return std::string();
     }},
    {nullptr, "--tls-cert", true,
     [](options &o, const std::string &v) { return set_text(o.tls_cert, v, "needs the path of a PEM certificate"); }},
    {nullptr, "--tls-key", true,
     [](options &o, const std::string &v) { return set_text(o.tls_key, v, "needs the path of a PEM private key"); }},
    {nullptr, "--require-valid-cert", false,
     [](options &o, const std::string &) {
         o.require_valid_cert = true;
         return std::string();
     }},
    {nullptr, "--state-dir", true,
     [](options &o, const std::string &v) {
         return set_text(o.state_dir, v, "needs the directory where the inputs' settings are kept");
     }},
    {nullptr, "--access-log", true,
     [](options &o, const std::string &v) { return set_text(o.access_log, v, "needs the path of a log file"); }},
    {nullptr, "--access-log-all", false,
     [](options &o, const std::string &) {
         o.access_log_all = true;
         return std::string();
     }},
    {nullptr, "--quiet", false,
     [](options &o, const std::string &) {
         o.quiet = true;
         return std::string();
     }},
    {nullptr, "--uvc-xu", false,
     [](options &o, const std::string &) {
         o.uvc_xu = true;
         return std::string();
     }},
    {nullptr, "--rotate", true,
     [](options &o, const std::string &v) {
         // Compared as text, so "090" or "+90" is refused although it would be the same number.
         for (int a : {0, 90, 180, 270})
             if (v == std::to_string(a)) {
                 turn_of_last_input(o).rotate = a;
                 return std::string();
             }
         return std::string("needs 0, 90, 180 or 270 (degrees clockwise)");
     }},
    {nullptr, "--mirror", false,
     [](options &o, const std::string &) {
         // Rotation and mirroring are separate fields of the same entry, so their order on the
         // command line makes no difference as long as no -i stands between them.
         turn_of_last_input(o).mirror = true;
         return std::string();
     }},
    {nullptr, "--hash-password", false,
     [](options &o, const std::string &) {
         o.hash_password = true;
         return std::string();
     }},
};

const option_spec *find_option(const std::string &name) {
    // The null test must come first, since comparing a std::string with a null pointer is
    // undefined.
    for (const auto &spec : OPTION_TABLE)
        if ((spec.short_name && name == spec.short_name) || name == spec.long_name) return &spec;
    return nullptr;
}

}  // namespace

parse_result parse_options(const std::vector<std::string> &command_line) {
    parse_result r;
    const config_expansion expanded = expand_config(command_line);
    if (!expanded.error.empty()) {
        r.error = expanded.error;
        return r;
    }
    const std::vector<std::string> &args = expanded.args;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        // Only long names are split at an equals sign: "-p=80" is looked up whole and ends as an
        // unknown option.
        if (name.rfind("--", 0) == 0) {
            // The first equals sign counts, so --input=-d=/dev/video0 yields the name --input and
            // the value "-d=/dev/video0".
            const auto eq = name.find('=');
            if (eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        const option_spec *spec = find_option(name);
        if (!spec || (!spec->takes_value && inline_value)) {
            r.error = "unknown option: " + args[i] + " (plugin options go inside -i \"...\")";
            return r;
        }
        std::string value;
        if (spec->takes_value) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size()) {
                // The next word is taken whatever it looks like. It has to be, because the value
                // of -i normally begins with a dash.
                value = args[++i];
            } else {
                r.error = "option " + name + " needs a value";
                if (name == "-i" || name == "--input")
                    r.error = "option " + name +
                              " needs the input's plugin options, e.g. -i \"-d /dev/video0 -r VGA\"";
                return r;
            }
        }
        if (std::string e = spec->apply(r.opts, value); !e.empty()) {
            // "needs ..." describes the value the option wants; other texts stand alone.
            r.error = e.rfind("needs ", 0) == 0 ? "option " + name + " " + e : e;
            return r;
        }
    }
    // Without any -i there is still one input, with no option words. A --rotate given alone has
    // already stored its turn at index 0 and so applies to it.
    if (r.opts.inputs.empty()) r.opts.inputs.emplace_back();
    // From here turns[i] belongs to inputs[i]. turn_of_last_input never goes past the last input,
    // or index 0 when there is none, so this resize only adds entries and drops no setting.
    r.opts.turns.resize(r.opts.inputs.size());
    return r;
}

// Works on the text alone and resolves no names. Anything it does not recognise counts as
// reachable from outside, which makes check_exposure ask for passwords.
bool is_loopback_address(const std::string &address) {
    if (address == "localhost" || address == "::1" || address == "[::1]") return true;
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Meant for options that are fully parsed, since it weighs several of them against each other.
// Returns the reason to refuse, or "".
std::string check_exposure(const options &o) {
    // The two tests differ exactly when one of the files is given and the other is not.
    if (o.tls_cert.empty() != o.tls_key.empty()) return "--tls-cert and --tls-key go together: give both";
    if (!is_loopback_address(o.address) && o.auth_file.empty() && !o.no_auth)
        return "refusing to listen on " + o.address +
               " without passwords: anyone who can reach it could watch and steer the camera. Give "
               "--auth-file FILE (see camhost --hash-password), or --no-auth if that is really meant";
    return "";
}

// The limits and defaults are written out as text. The "10 inputs", for instance, does not follow
// INPUT_SLOT_COUNT, so a change to the table or to a default has to be repeated here.
std::string usage() {
    return "Usage: camhost [options]\n"
           "       camhost --hash-password < password   (prints a line for --auth-file's hash)\n"
           "Loads a camera input plugin, runs its inputs and serves them over HTTP.\n"
           "\n"
           "  -i, --input \"OPTS\"     one input, with the plugin's options split like a shell\n"
           "                         splits words (e.g. -i \"-d /dev/video0 -r VGA -f 15\");\n"
           "                         repeat for up to 10 inputs; default: one input, no options\n"
           "  -p, --port N           TCP port (default 8080; 0 picks a free one)\n"
           "  -a, --address ADDR     address to listen on (default 127.0.0.1, this machine only);\n"
           "                         another one needs --auth-file (or --no-auth)\n"
           "      --auth-file FILE   lines user:hash (crypt(3) hashes); every request needs them\n"
           "      --no-auth          listen beyond this machine without passwords\n"
           "      --read-only        watch only: commands are refused\n"
           "      --tls-cert FILE, --tls-key FILE   serve HTTPS with this PEM certificate and key\n"
           "      --require-valid-cert  refuse to start with an expired or not yet valid\n"
           "                         certificate (default: a warning)\n"
           "      --allow-host NAME  a further host name clients use to reach camhost (repeatable)\n"
           "      --max-clients N    connections in total (default 100); streams get nine\n"
           "                         tenths, the rest stays for other requests\n"
           "      --max-per-address N  connections from one client (default 20): an address,\n"
           "                         for IPv6 its /64 outside this machine's own networks\n"
           "      --idle-timeout S   seconds before an idle connection is closed (default 10)\n"
           "      --request-timeout S  seconds for a request's line and headers from the\n"
           "                         connection or the previous answer, and as many for\n"
           "                         its body (default 10; TLS handshake included)\n"
           "      --rotate N         turn the pictures of the input of the -i before it (the\n"
           "                         first input when none came before) by 0, 90, 180 or 270\n"
           "                         degrees clockwise, losslessly, once per frame\n"
           "      --mirror           mirror that input's pictures left to right (after --rotate)\n"
           "      --stream-stall-timeout S  end a stream whose viewer takes no frame for S\n"
           "                         seconds or 30 frames, whichever is longer (default 10)\n"
           "      --state-dir DIR    keep each input's settings (controls, frame size, JPEG\n"
           "                         quality, rotation) in DIR across restarts (default: $STATE_DIRECTORY\n"
           "                         when set, else nothing is kept)\n"
           "      --access-log FILE  the access log goes to FILE instead of standard error\n"
           "      --access-log-all   log the page's periodic state requests too\n"
           "      --quiet            log errors only\n"
           "      --simulate         use the simulated camera instead of real devices\n"
           "      --no-simulate      use real devices even when no /dev/video* exists\n"
           "                         (default: simulate only when no input names a device\n"
           "                         with -d and no /dev/video* exists)\n"
           "      --plugin PATH      plugin library (default: the one in the build tree)\n"
           "      --simcam PATH      simulated camera library (default: the one in the build tree)\n"
           "      --stop-timeout S   seconds to wait for the inputs to stop (default 5)\n"
           "      --wait-device S    wait up to S seconds (inf: for ever) for an absent camera\n"
           "                         device to appear instead of failing at once\n"
           "      --stall-timeout S  end with status 1 when an input that delivered frames\n"
           "                         delivers none for S seconds (default 30; 0: never)\n"
           "      --idle-fps F       frames per second an input encodes while no stream is\n"
           "                         watched (default 1; 0: none; snapshots get a fresh one)\n"
           "      --config FILE      read options from FILE (words split as for -i, # comments)\n"
           "      --uvc-xu           let the plugin map the UVC extension-unit controls (pan,\n"
           "                         tilt, focus, LED) of cameras that have those units\n"
           "                         (default: -n for every input)\n"
           "      --hash-password    read a password from standard input, print its hash\n"
           "  -h, --help             this text\n"
           "\n"
           "Pages: /  (live pictures and controls), and per input N:\n"
           "  /inputs/N/stream.mjpg  /inputs/N/snapshot.jpg  /inputs/N/controls\n"
           "  /inputs/N/formats      /inputs/N/state  /api/inputs  /metrics\n"
           "  POST /inputs/N/command {\"control\":ID,\"group\":G,\"value\":V}\n"
           "  GET /inputs/N/settings  POST /inputs/N/reset (the kept controls back to their defaults)\n"
           "  POST /inputs/N/orientation {\"rotate\":90,\"mirror\":false}\n"
           "\n"
           "Exit status: 0 after a clean stop (SIGINT, SIGTERM), 1 runtime failure (a camera\n"
           "lost or refusing camhost, a stalled input), 2 bad options or configuration,\n"
           "3 library not loadable, 4 the plugin printed its help for an input's options,\n"
           "5 address or port not available, 6 a camera offers neither MJPEG nor YUV 4:2:0.\n";
}

}  // namespace camhost
