/*
 * Prints a failed invariant check on stderr, flushes it, then aborts the process at once.
 */
#include "util/check.h"

#include <cstdio>
#include <cstdlib>

namespace reelwick {

void check_failed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "reelwick: check failed: %s (%s:%d)\n", cond, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace reelwick
