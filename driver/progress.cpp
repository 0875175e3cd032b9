#include "driver/progress.h"

#include <sys/ioctl.h>

#include <cmath>

#include "util/say.h"

namespace reelwick {
namespace {

constexpr double kInterval = 0.25;  // seconds between two updates

std::string megabytes(int64_t bytes) {
  return format("%.1f MB", static_cast<double>(bytes) / 1e6);
}

std::string clock_time(double seconds) {
  const int whole = static_cast<int>(seconds);
  return format("%d:%02d.%d", whole / 60, whole % 60,
                static_cast<int>((seconds - whole) * 10) % 10);
}

// Columns of the terminal that standard error is; 0 when not known.
size_t terminal_columns() {
  winsize ws{};
  return ioctl(2, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

}  // namespace

progress::progress(bool on, std::string output, int total_frames)
    : on_(on),
      output_(std::move(output)),
      total_(total_frames),
      start_(std::chrono::steady_clock::now()) {}

double progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void progress::update(int frames, int64_t bytes) {
  if (!on_) return;
  const double t = seconds();
  if (last_shown_ >= 0 && t - last_shown_ < kInterval) return;
  last_shown_ = t;
  std::string text = format("frame %d", frames);
  if (total_ > 0) text += format(" of %d", total_);
  if (t > 0) text += format(", %.1f fps", frames / t);
  text += ", " + megabytes(bytes) + ", " + clock_time(t);
  show(text, false);
}

void progress::finish(int frames, int64_t bytes) {
  if (!on_) return;
  const double t = seconds();
  std::string text = format("%s: %d frames, %s in %s", output_.c_str(), frames,
                            megabytes(bytes).c_str(), clock_time(t).c_str());
  if (t > 0) text += format(" (%.1f fps)", frames / t);
  show(text, true);
}

void progress::clear() {
  if (!on_ || shown_width_ == 0) return;
  // Built in place: "\r" + std::string(...) trips a false -Wrestrict in g++ 12.
  std::string blank(shown_width_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  say_raw(blank);
  shown_width_ = 0;
}

void progress::show(std::string text, bool end_line) {
  // A line that wraps cannot be rewritten in place: every update would leave
  // a line behind. The last column is left free too, where some terminals
  // wrap at once.
  const size_t columns = terminal_columns();
  if (!end_line && columns > 1 && text.size() > columns - 1) text.resize(columns - 1);
  // Blanks over whatever of a longer line before is left.
  std::string line = "\r" + text;
  if (text.size() < shown_width_) line += std::string(shown_width_ - text.size(), ' ');
  shown_width_ = end_line ? 0 : text.size();
  say_raw(line + (end_line ? "\n" : ""));
}

}  // namespace reelwick
