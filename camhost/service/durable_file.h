// Files that must survive a crash or a power cut: written to a temporary file
// in the same directory, flushed, renamed over the old one and the directory
// flushed, so that a reader finds the old content or the new, never a torn one.
#pragma once

#include <string>

namespace camhost {

// Replaces DIR/NAME with `content`. Returns an error text or "".
std::string write_durably(const std::string &dir, const std::string &name, const std::string &content);

// Removes DIR/NAME (a missing file is no error) and flushes the directory.
// Returns an error text or "".
std::string remove_durably(const std::string &dir, const std::string &name);

// Renames DIR/FROM to DIR/TO (replacing TO) and flushes the directory.
// Returns an error text or "".
std::string rename_durably(const std::string &dir, const std::string &from, const std::string &to);

// Whether files can be made in DIR: it exists, is a directory and takes a
// file (made and removed again, since access() says yes to root on a
// read-only directory). Returns why not, or "".
std::string check_writable_directory(const std::string &dir);

// Removes what interrupted writes left in DIR: the temporary files
// ".NAME.json.XXXXXX" of write_durably and ".camhost-probe.XXXXXX" of
// check_writable_directory (regular files only). Returns how many went.
int remove_interrupted_writes(const std::string &dir);

struct bounded_read {
    enum class outcome { read, missing, too_large, failed } status = outcome::failed;
    std::string content;
    std::string error;  // for failed
};

// Reads a whole regular file of at most `limit` bytes.
bounded_read read_bounded(const std::string &path, size_t limit);

}  // namespace camhost
