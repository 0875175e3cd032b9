// The progress of a quiet run on a terminal: one line rewritten in place a
// few times a second, and a summary line at the end.
#ifndef REELWICK_DRIVER_PROGRESS_H_
#define REELWICK_DRIVER_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace reelwick {

class progress {
 public:
  // Shows nothing unless `on`.
  progress(bool on, std::string output, int total_frames);

  // After each frame: `frames` written so far, `bytes` in the movie.
  void update(int frames, int64_t bytes);
  // Replaces the progress line by the summary line.
  void finish(int frames, int64_t bytes);
  // Clears the progress line, for a failure line to take its place.
  void clear();

 private:
  double seconds() const;
  void show(std::string text, bool end_line);

  bool on_;
  std::string output_;
  int total_;
  std::chrono::steady_clock::time_point start_;
  double last_shown_ = -1;
  size_t shown_width_ = 0;
};

}  // namespace reelwick

#endif  // REELWICK_DRIVER_PROGRESS_H_
