/*
 * Replaces, removes and renames files so that the change is on disk before success is reported,
 * and reads small files back with a size limit. The three changing functions end in
 * sync_directory, because a flushed file is of no use while its directory entry can still be lost.
 * Errors travel as texts built by failure from errno, with "" for success. Temporary names follow
 * one pattern, which remove_interrupted_writes relies on to find leftovers.
 */
#include "service/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace camhost {

namespace {

// Reads errno, so it must come straight after the failed call. In a return statement the text is
// built before local destructors close or unlink anything.
std::string failure(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// A descriptor that closes itself.
class descriptor {
  public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor number twice, and by then the number may belong to
    // another file.
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    int get() const { return fd_; }
    // Closes now; false (errno set) when the close reports a failed write.
    bool close() {
        const int fd = fd_;
        // Cleared before the close, so that the destructor does not close the number again, even
        // when this close reports an error.
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

std::string sync_directory(const std::string &dir) {
    descriptor d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0) return failure("cannot open", dir);
    if (::fsync(d.get()) != 0) return failure("cannot flush", dir);
    return "";
}

// A write may take only part of the data: if 4 of 10 bytes went, the next round offers the
// remaining 6 from offset 4. EINTR repeats the call, and a result of 0 counts as failure since the
// loop could otherwise spin for ever.
bool write_all(int fd, const std::string &content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string write_durably(const std::string &dir, const std::string &name, const std::string &content) {
    const std::string path = dir + "/" + name;
    // The temporary file sits in the target directory because rename cannot cross file systems.
    // For the name "a.json" it becomes something like ".a.json.x7Kq2B", the form
    // left_by_interrupted_write recognises.
    std::string temp = dir + "/." + name + ".XXXXXX";
    descriptor f(::mkostemp(temp.data(), O_CLOEXEC));
    if (f.get() < 0) return failure("cannot make a file in", dir);
    // Each early return below removes the temporary file through this destructor. It refers to
    // temp, which is declared earlier and so outlives it.
    struct unlink_unless_renamed {
        const std::string &path;
        bool renamed = false;
        ~unlink_unless_renamed() {
            if (!renamed) ::unlink(path.c_str());
        }
    } cleanup{temp};
    // mkostemp makes the file 0600; the kept settings are no secret.
    ::fchmod(f.get(), 0644);
    if (!write_all(f.get(), content)) return failure("cannot write", temp);
    // The content must be on disk before the rename; otherwise a power cut could leave the final
    // name on an empty or partial file.
    if (::fsync(f.get()) != 0) return failure("cannot flush", temp);
    if (!f.close()) return failure("cannot write", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) return failure("cannot rename " + temp + " to", path);
    // From here on the temporary name is gone. If the directory flush then fails, the caller gets
    // an error although the new content is already in place.
    cleanup.renamed = true;
    return sync_directory(dir);
}

std::string remove_durably(const std::string &dir, const std::string &name) {
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return "";
        return failure("cannot remove", path);
    }
    return sync_directory(dir);
}

std::string rename_durably(const std::string &dir, const std::string &from, const std::string &to) {
    const std::string a = dir + "/" + from, b = dir + "/" + to;
    if (::rename(a.c_str(), b.c_str()) != 0) return failure("cannot rename " + a + " to", b);
    // Both names lie in the same directory, so one flush covers the old entry and the new.
    return sync_directory(dir);
}

std::string check_writable_directory(const std::string &dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return failure("cannot use", dir);
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    std::string probe = dir + "/.camhost-probe.XXXXXX";
    descriptor f(::mkostemp(probe.data(), O_CLOEXEC));
    if (f.get() < 0) return failure("cannot write in", dir);
    ::unlink(probe.c_str());
    return "";
}

namespace {

// ".NAME.json.XXXXXX" or ".camhost-probe.XXXXXX", as mkostemp fills in the six characters.
bool left_by_interrupted_write(const std::string &name) {
    constexpr size_t SUFFIX = 7;  // ".XXXXXX"
    if (name.size() < 1 + SUFFIX || name[0] != '.') return false;
    const std::string stem = name.substr(0, name.size() - SUFFIX), suffix = name.substr(name.size() - SUFFIX);
    if (suffix[0] != '.') return false;
    for (size_t i = 1; i < SUFFIX; ++i)
        if (!std::isalnum(static_cast<unsigned char>(suffix[i]))) return false;
    const std::string json = ".json";
    // At least one character must stand between the leading dot and ".json": ".a.json" has 7
    // characters and passes, "..json" has 6 and does not.
    const bool kept = stem.size() > 1 + json.size() &&
                      stem.compare(stem.size() - json.size(), json.size(), json) == 0;
    return kept || stem == ".camhost-probe";
}

}  // namespace

// Must not run while write_durably works in the same directory, since a temporary file in use has
// the same kind of name. A directory that cannot be opened counts as 0 removed.
int remove_interrupted_writes(const std::string &dir) {
    struct closer {
        void operator()(DIR *d) const { closedir(d); }
    };
    std::unique_ptr<DIR, closer> d(opendir(dir.c_str()));
    if (!d) return 0;
    // Names are collected first and removed afterwards, so that the directory does not change
    // while readdir64 walks through it.
    std::vector<std::string> found;
    // readdir64: on 32-bit ARM without large-file offsets, readdir fails with EOVERFLOW as
    // soon as an inode number passes 32 bits, and nothing would be found.
    while (const dirent64 *e = readdir64(d.get()))
        if (left_by_interrupted_write(e->d_name)) found.emplace_back(e->d_name);
    int removed = 0;
    for (const auto &name : found) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat does not follow a symbolic link, so a link with a matching name is not a regular
        // file here and stays.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
    }
    if (removed > 0) sync_directory(dir);
    return removed;
}

bounded_read read_bounded(const std::string &path, size_t limit) {
    bounded_read r;
    // O_NOFOLLOW makes a symbolic link at the end of the path an error, and O_NONBLOCK keeps the
    // open from hanging on a FIFO before fstat can turn it down.
    descriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (f.get() < 0) {
        if (errno == ENOENT) {
            r.status = bounded_read::outcome::missing;
            return r;
        }
        r.error = failure("cannot open", path);
        return r;
    }
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        r.error = path + " is not a regular file";
        return r;
    }
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        r.status = bounded_read::outcome::too_large;
        return r;
    }
    // One byte beyond the limit tells a file that grew since fstat.
    std::vector<char> buf(limit + 1);
    size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(f.get(), buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = failure("cannot read", path);
            return r;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        // With a limit of 4 the buffer holds 5 bytes: a fifth byte ends the read as too_large, so
        // read is not called with a full buffer.
        if (got > limit) {
            r.status = bounded_read::outcome::too_large;
            return r;
        }
    }
    r.content.assign(buf.data(), got);
    r.status = bounded_read::outcome::read;
    return r;
}

}  // namespace camhost
