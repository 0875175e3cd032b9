#include "util/fail.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "util/signals.h"

namespace reelwick {

void fail(exit_status status, const char* fmt, ...) {
  // A failed write of the output is never the signal's doing, and the movie
  // must not then be closed as if it could still take writes.
  if (status != kExitOutputWrite) throw_if_stop_signal();
  char small[512];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  std::string line;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    line.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    line.resize(static_cast<size_t>(n));
    va_start(args, fmt);
    std::vsnprintf(line.data(), line.size() + 1, fmt, args);
    va_end(args);
  }
  throw stop_error(status, line);
}

}  // namespace reelwick
