// camhost under systemd, whose standard error is the journal.
#pragma once

#include <string>

namespace camhost {

// True when JOURNAL_STREAM ("DEVICE:INODE", set by systemd) names the file
// that `fd` is: the journal reads that descriptor.
bool is_journal_stream(const char *journal_stream, int fd);

// When standard error is the journal: the system-log copies of the plugin's
// information lines (LOG_INFO) are masked, since their standard-error copies
// reach the journal already. Call before the plugin logs. True when masked.
bool quiet_system_log_under_journal();

}  // namespace camhost
