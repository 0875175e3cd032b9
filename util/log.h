// Everything reelwick says goes to standard error, one whole line at a time,
// flushed at once, so that lines keep the order of events. Trace lines (the
// banner, the chunk and picture traces, the statistics) are dropped in quiet
// mode; failure lines are always printed.
#ifndef REELWICK_UTIL_LOG_H_
#define REELWICK_UTIL_LOG_H_

#include <cstdarg>
#include <string>

namespace reelwick {

// Writes one trace line (printf-style, without the newline), unless quiet.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes one line whatever the mode: a failure or a summary.
void say_line(const std::string& line);
// Writes text as it stands, with no newline added: the progress line that a
// terminal shows rewritten in place.
void say_raw(const std::string& text);

void set_quiet(bool quiet);
bool quiet();

// The formatted text of a printf-style call.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args);

}  // namespace reelwick

#endif  // REELWICK_UTIL_LOG_H_
