/*
 * Turns printf-style failure messages into thrown stop_error exceptions, and says which statuses
 * still let the movie be closed.
 */
#include "util/fail.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "util/log.h"

namespace reelwick {

bool stop_closes_movie(int status) {
  return status != kExitOutputWrite;
}

void fail(exit_status status, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string line = vformat(fmt, args);
  // Ended before the throw, which would otherwise leave without va_end.
  va_end(args);
  throw stop_error(status, line);
}

}  // namespace reelwick
