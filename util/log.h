// Trace lines: the chunk tree, the codecs and the movie say what they do
// through a tracer, which hands each whole line to the sink its owner gave,
// or drops it unformatted when there is none. Nothing here writes anywhere
// by itself.
#ifndef REELWICK_UTIL_LOG_H_
#define REELWICK_UTIL_LOG_H_

#include <cstdarg>
#include <functional>
#include <string>
#include <utility>

namespace reelwick {

class tracer {
 public:
  // Receives one line, without its newline.
  using sink = std::function<void(const std::string& line)>;

  tracer() = default;  // drops every line
  explicit tracer(sink s) : sink_(std::move(s)) {}

  // False when lines are dropped: work done only for the trace can be skipped.
  bool on() const { return static_cast<bool>(sink_); }
  // One line, printf-style, without the newline.
  void operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  sink sink_;
};

// The formatted text of a printf-style call.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args);

}  // namespace reelwick

#endif  // REELWICK_UTIL_LOG_H_
