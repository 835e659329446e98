// camhost's options read from a file (--config FILE), so that a service can
// keep them where quotes survive: systemd's environment files would split
// -i "-d /dev/video0 -r VGA" at the blanks.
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

// Splits a configuration text into option words: words as split_words splits
// them (quotes and backslashes work, a quoted word may span lines), and a '#'
// that begins a word outside quotes starts a comment to the end of its line.
// Returns nullopt for an unterminated quote or a trailing backslash.
std::optional<std::vector<std::string>> split_config(const std::string &text);

struct config_expansion {
    std::vector<std::string> args;
    std::string error;  // empty when every file was read and split
};

// Replaces each "--config FILE" (or --config=FILE) in args by the words of
// FILE, in place, so that options after it override the file's. A file does
// not name further files.
config_expansion expand_config(const std::vector<std::string> &args);

}  // namespace camhost
