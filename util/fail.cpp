#include "util/fail.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "util/log.h"
#include "util/signals.h"

namespace reelwick {

void fail(exit_status status, const char* fmt, ...) {
  // A failed write of the output is never the signal's doing, and the movie
  // must not then be closed as if it could still take writes.
  if (status != kExitOutputWrite) throw_if_stop_signal();
  va_list args;
  va_start(args, fmt);
  std::string line = vformat(fmt, args);
  va_end(args);
  throw stop_error(status, line);
}

}  // namespace reelwick
