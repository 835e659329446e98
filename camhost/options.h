// Command line of camhost and the shell-like splitting of an input's argument text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace camhost {

// Splits text into words the way a POSIX shell splits a simple command:
// blanks separate words, single quotes keep everything literally, double
// quotes keep everything but \" \\ \$ \` and a backslash-newline, and a
// backslash outside quotes takes the next character literally. Nothing is
// expanded. Returns nullopt for an unterminated quote or a trailing backslash.
std::optional<std::vector<std::string>> split_words(const std::string &text);

enum class Simulation { automatic, on, off };

struct Options {
    std::vector<std::vector<std::string>> inputs;  // argument words of each input, without argv[0]
    std::string address = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    std::string plugin_path;
    std::string simcam_path;
    Simulation simulation = Simulation::automatic;
    double stop_timeout = 5.0;  // seconds to wait for each stage of the shutdown
    double wait_device = 0.0;   // seconds to wait for absent device nodes (infinity: for ever; 0: fail at once)
    bool help = false;
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is valid
};

// Parses camhost's own options (argv[0] excluded). Defaults for the plugin and
// simcam paths are filled in by the caller.
ParseResult parse_options(const std::vector<std::string> &args);

// The text of --help.
std::string usage();

// Exit codes of camhost.
enum ExitCode {
    exit_ok = 0,
    exit_failure = 1,      // a runtime failure (also the plugin's own fatal exit)
    exit_usage = 2,        // bad camhost options
    exit_load = 3,         // the plugin or the simulated camera cannot be loaded
    exit_plugin_help = 4,  // an input's options made the plugin print its help
    exit_listen = 5,       // the address or port cannot be bound
};

}  // namespace camhost
