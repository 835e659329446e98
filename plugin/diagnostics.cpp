// The message writers; the texts are in diagnostics.h.
#include "diagnostics.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void report_info(const char *format, ...) {
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    // Longer text is cut to fit and stays terminated.
    vsnprintf(buffer, sizeof buffer - 1, format, args);
    va_end(args);
    fprintf(stderr, " i: %s", buffer);
    // The finished text is passed as an argument, so a percent sign in it is not read as a format.
    syslog(LOG_INFO, "%s", buffer);
}

void report_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void report_system_error(const char *what) {
    // Writing to standard error may itself change errno, so it is saved first and put back
    // afterwards.
    const int saved = errno;
    perror(what);
    errno = saved;
}

void report_give_up(unsigned long request, int retries) {
    const int saved = errno;
    report_error(text::GIVING_UP, static_cast<int>(request), retries, strerror(saved));
    errno = saved;
}
