// One picture read in full from a raw PPM file:
//
//   line 1   "P6" (the rest of the line is ignored)
//   line 2   width and height as decimal integers
//   line 3   the maximum sample value, 1 to 255
//   then     width x height x 3 bytes: rows from the top, each pixel R, G, B
//
// The header is strictly three lines of at most 1023 characters each; comment
// lines are not recognised. Samples are kept as they stand, not scaled by the
// maximum value. A file that cannot be read this way ends the run (fail()).
#ifndef REELWICK_PPM_PPM_H_
#define REELWICK_PPM_PPM_H_

#include <cstdint>
#include <memory>

#include "util/check.h"

namespace reelwick {

class ppm {
 public:
  // Reads fname. Returns only with a complete picture.
  explicit ppm(const char* fname);
  ppm(const ppm&) = delete;
  ppm& operator=(const ppm&) = delete;

  int w() const { return width_; }
  int h() const { return height_; }
  // First sample of row `row`, counted from 0 at the top. REQUIRES: 0 <= row < h().
  const uint8_t* row_ptr(int row) const {
    REELWICK_CHECK(row >= 0 && row < height_);
    return pixels_.get() + static_cast<size_t>(row) * static_cast<size_t>(width_) * 3;
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<uint8_t[]> pixels_;
};

}  // namespace reelwick

#endif  // REELWICK_PPM_PPM_H_
