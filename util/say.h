// The program's own lines on standard error, one whole line at a time,
// flushed at once, so that lines keep the order of events. Trace lines (the
// banner, the picture readers', and through program_trace() the movie's) are
// dropped in quiet mode; failure lines are always printed.
#ifndef REELWICK_UTIL_SAY_H_
#define REELWICK_UTIL_SAY_H_

#include <string>

#include "util/log.h"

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

// A tracer that writes its lines on standard error as log_line() does; one
// that drops them in quiet mode.
tracer program_trace();

}  // namespace reelwick

#endif  // REELWICK_UTIL_SAY_H_
