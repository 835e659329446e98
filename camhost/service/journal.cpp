/*
 * Compares the device and inode in JOURNAL_STREAM with those of a descriptor, and on a match for
 * standard error drops system-log messages below LOG_NOTICE for the whole process.
 */
#include "service/journal.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace camhost {

bool is_journal_stream(const char *journal_stream, int fd) {
    if (!journal_stream) return false;
    uintmax_t device = 0, inode = 0;
    char rest = 0;
    // The extra %c catches trailing text: "8:1234" converts two fields and passes, "8:1234x"
    // converts three and is rejected.
    if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && uintmax_t(st.st_dev) == device && uintmax_t(st.st_ino) == inode;
}

bool quiet_system_log_under_journal() {
    if (!is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) return false;
    setlogmask(LOG_UPTO(LOG_NOTICE));
    return true;
}

}  // namespace camhost
