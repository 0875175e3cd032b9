#include "util/fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace reelwick {
namespace {

bool g_stops_throw = false;

std::string format_line(const char* fmt, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  std::string line;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    line.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    line.resize(static_cast<size_t>(n));
    std::vsnprintf(line.data(), line.size() + 1, fmt, again);
  }
  va_end(again);
  line += '\n';
  return line;
}

// One write per line: stderr is unbuffered, and a line split over several
// writes could be torn apart by another process sharing the stream.
void put_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void log_line(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string line = format_line(fmt, args);
  va_end(args);
  put_line(line);
}

void fail(exit_status status, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string line = format_line(fmt, args);
  va_end(args);
  if (g_stops_throw) throw stop_error(status, line);
  put_line(line);
  std::exit(status);
}

void stops_throw(bool on) {
  g_stops_throw = on;
}

}  // namespace reelwick
