#include "util/say.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace reelwick {
namespace {

std::atomic<bool> g_quiet{false};

// One write per line: stderr is unbuffered, and a line split over several
// writes could be torn apart by another process sharing the stream. A line
// that cannot be written (the reader of the trace went away) is dropped: the
// movie matters more than its trace.
void put_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void log_line(const char* fmt, ...) {
  if (g_quiet.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, fmt);
  std::string line = vformat(fmt, args);
  va_end(args);
  line += '\n';
  put_text(line);
}

void say_line(const std::string& line) {
  put_text(line + '\n');
}

void say_raw(const std::string& text) {
  put_text(text);
}

void set_quiet(bool quiet) {
  g_quiet.store(quiet, std::memory_order_relaxed);
}

bool quiet() {
  return g_quiet.load(std::memory_order_relaxed);
}

tracer program_trace() {
  if (quiet()) return tracer();
  return tracer([](const std::string& line) { put_text(line + '\n'); });
}

}  // namespace reelwick
