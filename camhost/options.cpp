/*
 * Turns camhost's command line into an Options value or an error text. parse_options has
 * expand_config resolve configuration files, then walks the resulting words once and stops at the
 * first fault. The text after -i goes through split_words and becomes one more entry of inputs,
 * while numbers pass parse_int or parse_seconds. A single-valued option given twice keeps its last
 * value, but each -i adds an input. usage returns the help text.
 */
#include "options.h"

#include <host_interface.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "config_file.h"

namespace camhost {

// Walks the text once, with mode holding the open quote. A quote only changes the mode and does
// not end the word, so a'b c'"d" becomes the single word ab cd.
std::optional<std::vector<std::string>> split_words(const std::string &text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has started (it may still be empty: '')
    enum { plain, single, dbl } mode = plain;

    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (mode) {
        case single:
            if (c == '\'')
                mode = plain;
            else
                word += c;
            break;
        case dbl:
            if (c == '"') {
                mode = plain;
            } else if (c == '\\' && i + 1 < text.size()) {
                const char n = text[i + 1];
                if (n == '"' || n == '\\' || n == '$' || n == '`') {
                    // The backslash is dropped and the second character skipped, so an escaped
                    // quote cannot close the quoting.
                    word += n;
                    ++i;
                } else if (n == '\n') {
                    ++i;
                } else {
                    word += c;
                }
            } else {
                word += c;
            }
            break;
        case plain:
            if (c == ' ' || c == '\t' || c == '\n') {
                if (in_word) words.push_back(std::move(word));
                // A moved-from string has unspecified content, so it is emptied before the next
                // word.
                word.clear();
                in_word = false;
            } else if (c == '\'') {
                mode = single;
                in_word = true;
            } else if (c == '"') {
                mode = dbl;
                in_word = true;
            } else if (c == '\\') {
                if (i + 1 >= text.size()) return std::nullopt;
                // A backslash-newline vanishes without starting or ending a word: ab, backslash,
                // newline, cd gives abcd.
                if (text[i + 1] != '\n') {
                    word += text[i + 1];
                    in_word = true;
                }
                ++i;
            } else {
                word += c;
                in_word = true;
            }
            break;
        }
    }
    if (mode != plain) return std::nullopt;
    if (in_word) words.push_back(std::move(word));
    return words;
}

namespace {

// Accepts decimal text only if nothing follows the number and it lies in lo to hi, both included;
// out keeps its old value on failure.
bool parse_int(const std::string &s, long lo, long hi, long &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would look
    // like a failure here.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    // For 80x end stops at the x, and for text without digits it stays at the start, so *end is
    // not the terminator in either case.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_seconds(const std::string &s, double &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The form !(v > 0.0) also refuses NaN, which strtod can return. 0 is refused, and 3600 is the
    // largest value taken.
    if (*end != '\0' || !(v > 0.0) || v > 3600.0) return false;
    out = v;
    return true;
}

}  // namespace

ParseResult parse_options(const std::vector<std::string> &command_line) {
    ParseResult r;
    Options &o = r.options;
    // Returns a copy of r, with the options read so far beside the message, so a caller has to
    // test error before it uses options.
    auto fail = [&](std::string msg) {
        r.error = std::move(msg);
        return r;
    };
    // Has to come before the loop, which has no branch for --config and would report it as an
    // unknown option.
    const ConfigExpansion expanded = expand_config(command_line);
    if (!expanded.error.empty()) return fail(expanded.error);
    const std::vector<std::string> &args = expanded.args;

    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        // Only long options are split, at the first =: --port=8081 becomes --port with 8081, while
        // -p=8081 stays whole and ends as an unknown option.
        if (name.rfind("--", 0) == 0) {
            const auto eq = name.find('=');
            if (eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        // Call this at most once per option: without an inline value it advances i, so that the
        // loop skips the word used. That word is taken even if it begins with a dash, which -i "-d
        // /dev/video0" relies on.
        auto value = [&]() -> std::optional<std::string> {
            if (inline_value) return inline_value;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        // Makes --simulate=yes miss its branch and end as an unknown option, instead of silently
        // dropping the value.
        auto flag = [&]() { return !inline_value.has_value(); };

        if (name == "-h" || name == "--help") {
            o.help = true;
        } else if (name == "-i" || name == "--input") {
            auto v = value();
            if (!v) return fail("option " + name + " needs the input's plugin options, e.g. -i \"-d /dev/video0 -r VGA\"");
            auto words = split_words(*v);
            if (!words) return fail("unbalanced quote or trailing backslash in input options: " + *v);
            // The count is one below INPUT_PARAMS_MAX_ARGS because the words are kept without
            // argv[0].
            if (words->size() > INPUT_PARAMS_MAX_ARGS - 1)
                return fail("an input takes at most " + std::to_string(INPUT_PARAMS_MAX_ARGS - 1) +
                            " option words, got " + std::to_string(words->size()));
            if (o.inputs.size() >= INPUT_SLOT_COUNT)
                return fail("at most " + std::to_string(INPUT_SLOT_COUNT) + " inputs can be given");
            o.inputs.push_back(std::move(*words));
        } else if (name == "-p" || name == "--port") {
            auto v = value();
            long port = 0;
            if (!v || !parse_int(*v, 0, 65535, port))
                return fail("option " + name + " needs a port number from 0 to 65535 (0 picks a free port)");
            o.port = static_cast<int>(port);
        } else if (name == "-a" || name == "--address") {
            auto v = value();
            if (!v || v->empty()) return fail("option " + name + " needs an address to listen on, e.g. 127.0.0.1");
            o.address = *v;
        } else if (name == "--plugin") {
            auto v = value();
            if (!v || v->empty()) return fail("option --plugin needs the path of the plugin library");
            o.plugin_path = *v;
        } else if (name == "--simcam") {
            auto v = value();
            if (!v || v->empty()) return fail("option --simcam needs the path of the simulated camera library");
            o.simcam_path = *v;
        } else if (name == "--simulate" && flag()) {
            o.simulation = Simulation::on;
        } else if (name == "--no-simulate" && flag()) {
            o.simulation = Simulation::off;
        } else if (name == "--stop-timeout") {
            auto v = value();
            if (!v || !parse_seconds(*v, o.stop_timeout))
                return fail("option --stop-timeout needs a number of seconds above 0");
        } else if (name == "--wait-device") {
            auto v = value();
            // Tested before parse_seconds, whose limit of 3600 would refuse infinity.
            if (v && *v == "inf")
                o.wait_device = std::numeric_limits<double>::infinity();
            else if (!v || !parse_seconds(*v, o.wait_device))
                return fail("option --wait-device needs a number of seconds above 0 (at most 3600) or inf");
        } else {
            return fail("unknown option: " + args[i] + " (plugin options go inside -i \"...\")");
        }
    }
    // On success there is at least one input; the one added here has no option words.
    if (o.inputs.empty()) o.inputs.emplace_back();
    return r;
}

// The defaults, the limit of 10 inputs and the exit codes are typed by hand here, so a change to
// Options, INPUT_SLOT_COUNT or ExitCode needs the same change in this text.
std::string usage() {
    return
        "Usage: camhost [options]\n"
        "Loads a camera input plugin, runs its inputs and serves them over HTTP.\n"
        "\n"
        "  -i, --input \"OPTS\"   one input, with the plugin's options split like a shell\n"
        "                       splits words (e.g. -i \"-d /dev/video0 -r VGA -f 15\");\n"
        "                       repeat for up to 10 inputs; default: one input, no options\n"
        "  -p, --port N         TCP port (default 8080; 0 picks a free one)\n"
        "  -a, --address ADDR   address to listen on (default 127.0.0.1, this machine only)\n"
        "      --simulate       use the simulated camera instead of real devices\n"
        "      --no-simulate    use real devices even when no /dev/video* exists\n"
        "                       (default: simulate only when no input names a device\n"
        "                       with -d and no /dev/video* exists)\n"
        "      --plugin PATH    plugin library (default: the one in the build tree)\n"
        "      --simcam PATH    simulated camera library (default: the one in the build tree)\n"
        "      --stop-timeout S seconds to wait for the inputs to stop (default 5)\n"
        "      --wait-device S  wait up to S seconds (inf: for ever) for an absent camera\n"
        "                       device to appear instead of failing at once\n"
        "      --config FILE    read options from FILE (words split as for -i, # comments)\n"
        "  -h, --help           this text\n"
        "\n"
        "Pages: /  (live pictures and controls), and per input N:\n"
        "  /inputs/N/stream.mjpg  /inputs/N/snapshot.jpg  /inputs/N/controls\n"
        "  /inputs/N/formats      POST /inputs/N/command {\"control\":ID,\"group\":G,\"value\":V}\n"
        "\n"
        "Exit status: 0 after a clean stop (SIGINT, SIGTERM), 1 runtime failure,\n"
        "2 bad options, 3 library not loadable, 4 the plugin printed its help for\n"
        "an input's options, 5 address or port not available.\n";
}

}  // namespace camhost
