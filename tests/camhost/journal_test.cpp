// camhost under systemd: whether standard error is the journal, and the
// system-log mask that keeps each plugin line in the journal once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "service/journal.h"
#include "support.h"

using camhost::is_journal_stream;
using camhost::quiet_system_log_under_journal;

namespace {

// "DEVICE:INODE" of the file open at `fd`, as systemd writes JOURNAL_STREAM.
std::string stream_name(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(JournalStream, NamesTheFileThatTheDescriptorIs) {
    const camhost_test::temp_dir dir;
    camhost_test::write_file(dir / "a", "");
    camhost_test::write_file(dir / "b", "");
    const int a = open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
    const int b = open((dir / "b").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(is_journal_stream(stream_name(a).c_str(), a));
    EXPECT_FALSE(is_journal_stream(stream_name(b).c_str(), a));
    for (const char *bad : {"", "12", "12:", ":12", "12:34x", "x:y"}) EXPECT_FALSE(is_journal_stream(bad, a)) << bad;
    EXPECT_FALSE(is_journal_stream(nullptr, a));
    close(a);
    close(b);
}

// Each case runs in a process of its own, so the mask starts as the C library sets it.
TEST(JournalStream, UnderTheJournalTheInformationCopiesAreMasked) {
    ASSERT_EQ(setenv("JOURNAL_STREAM", stream_name(STDERR_FILENO).c_str(), 1), 0);
    EXPECT_TRUE(quiet_system_log_under_journal());
    EXPECT_EQ(setlogmask(0), LOG_UPTO(LOG_NOTICE));
}

TEST(JournalStream, OutsideTheJournalTheMaskStays) {
    const int before = setlogmask(0);
    ASSERT_EQ(setenv("JOURNAL_STREAM", "1:1", 1), 0);  // inherited, but standard error went elsewhere
    EXPECT_FALSE(quiet_system_log_under_journal());
    ASSERT_EQ(unsetenv("JOURNAL_STREAM"), 0);
    EXPECT_FALSE(quiet_system_log_under_journal());
    EXPECT_EQ(setlogmask(0), before);
}

}  // namespace
