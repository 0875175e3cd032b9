#include "util/fail.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "util/log.h"
#include "util/signals.h"

namespace reelwick {

bool stop_closes_movie(int status) {
  return status != kExitOutputWrite;
}

void fail(exit_status status, const char* fmt, ...) {
  // A failure that leaves the movie unclosable is never the signal's doing,
  // and must not be taken for a stop that closes it.
  if (stop_closes_movie(status)) throw_if_stop_signal();
  va_list args;
  va_start(args, fmt);
  std::string line = vformat(fmt, args);
  va_end(args);
  throw stop_error(status, line);
}

}  // namespace reelwick
