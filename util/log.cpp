/*
 * Formats printf-style text into strings; format() and tracer both use vformat(), and a tracer
 * without a sink skips formatting.
 */
#include "util/log.h"

#include <cstdarg>
#include <cstdio>

namespace reelwick {

std::string vformat(const char* fmt, va_list args) {
  char small[512];
  va_list again;
  // A copy, since the first vsnprintf consumes args.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, fmt, args);
  std::string text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    // Too long, e.g. n=600: size 600, written again from the copy with room for the terminator;
    // n<0 leaves the text empty.
    text.resize(static_cast<size_t>(n));
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  }
  va_end(again);
  return text;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  return text;
}

void tracer::operator()(const char* fmt, ...) const {
  if (!sink_) return;
  va_list args;
  va_start(args, fmt);
  const std::string line = vformat(fmt, args);
  va_end(args);
  sink_(line);
}

}  // namespace reelwick
