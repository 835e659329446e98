/*
 * Replaces --config options by the words of the files they name. expand_config reads a file and
 * hands its text to split_config, which removes comments with strip_comments, turns carriage
 * returns into line ends and lets split_words cut the words. strip_comments and split_words each
 * track quotes and backslashes, and they have to agree on them, or a # inside a quoted word could
 * be cut off as a comment.
 */
#include "service/config_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace camhost {

// A word ends only at an unquoted blank or at the end of the text, so -r 'V'GA gives -r and VGA.
// Runs of blanks add no empty words, because in_word is false between them.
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

// The text without its comments; quotes and escapes are copied untouched for
// split_words. Comment text becomes a line end, which separates words.
std::string strip_comments(const std::string &text) {
    std::string out;
    enum { plain, single, dbl } mode = plain;
    bool word_start = true;  // the next character would begin a word
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (mode == single) {
            if (c == '\'') mode = plain;
            out += c;
            continue;
        }
        if (mode == dbl) {
            // Copies the pair together, so that an escaped quote does not end the quoted part.
            if (c == '\\' && i + 1 < text.size()) {
                out += c;
                out += text[++i];
            } else {
                if (c == '"') mode = plain;
                out += c;
            }
            continue;
        }
        if (c == '#' && word_start) {
            while (i < text.size() && text[i] != '\n') ++i;
            // The loop's own step skips the line end where the scan stopped, and this one stands
            // in for it. word_start is still true, so a comment on the next line is recognised
            // too.
            out += '\n';
            continue;
        }
        // Keeps an escaped # from starting a comment: \#a passes through whole and split_words
        // makes it #a.
        if (c == '\\' && i + 1 < text.size()) {
            out += c;
            out += text[++i];
            word_start = false;
            continue;
        }
        if (c == '\'') mode = single;
        if (c == '"') mode = dbl;
        out += c;
        // An opening quote sets this to false, so in 'a'#b the # belongs to the word.
        word_start = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> split_config(const std::string &text) {
    std::string stripped = strip_comments(text);
    // CR LF becomes two line ends, which still separate words just once. Carriage returns inside
    // quotes are changed as well.
    for (char &c : stripped)
        if (c == '\r') c = '\n';  // files written on other systems
    return split_words(stripped);
}

// On an error, args holds only what came before the failing file, so error has to be tested first.
config_expansion expand_config(const std::vector<std::string> &args) {
    config_expansion r;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string path;
        // Matches at any position, even where the word was meant as the value of the option before
        // it.
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) {
                r.error = "option --config needs the path of a configuration file";
                return r;
            }
            path = args[++i];
        } else if (args[i].rfind("--config=", 0) == 0) {
            // 9 is the length of --config= including the equals sign.
            path = args[i].substr(9);
        } else {
            r.args.push_back(args[i]);
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            r.error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
            return r;
        }
        std::stringstream text;
        // An empty file leaves the text empty and so adds no words.
        text << in.rdbuf();
        auto words = split_config(text.str());
        if (!words) {
            r.error = "unbalanced quote or trailing backslash in the configuration file " + path;
            return r;
        }
        // Looks at every word, including one meant as another option's value. Without this check
        // the word would stay in args unexpanded.
        for (const auto &w : *words)
            if (w == "--config" || w.rfind("--config=", 0) == 0) {
                r.error = "the configuration file " + path +
                          " names another one (--config); give it on the command line";
                return r;
            }
        // With -p 9000 in the file f, --config f -p 8081 becomes -p 9000 -p 8081, and the later
        // port wins in a parser that keeps the last value.
        r.args.insert(r.args.end(), words->begin(), words->end());
    }
    return r;
}

}  // namespace camhost
