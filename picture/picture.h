// One still picture in memory, whatever file it came from:
//
//   width x height pixels, rows from the top, each row width x 3 bytes with
//   nothing between rows, each pixel R, G, B, one byte each.
//
// The readers (ppm/, png/) fill it; the codecs read it through row_ptr().
#ifndef REELWICK_PICTURE_PICTURE_H_
#define REELWICK_PICTURE_PICTURE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/check.h"

namespace reelwick {

class picture {
 public:
  // The most sample bytes a picture may hold: every size of the movie is a
  // signed 32-bit number.
  static constexpr int64_t kMaxSampleBytes = INT32_MAX;

  // True when a w x h picture fits the limits: both sides at least 1 and at
  // most kMaxSampleBytes bytes of samples. Safe for any two ints.
  static bool fits(int w, int h) {
    return w >= 1 && h >= 1 && int64_t{w} * h <= kMaxSampleBytes / 3;
  }

  // A picture of w x h pixels whose samples are not yet set.
  // REQUIRES: fits(w, h).
  picture(int w, int h) { allocate(w, h); }
  virtual ~picture() = default;
  picture(const picture&) = delete;
  picture& operator=(const picture&) = delete;

  int w() const { return width_; }
  int h() const { return height_; }
  // First sample of row `row`, counted from 0 at the top. REQUIRES: 0 <= row < h().
  const uint8_t* row_ptr(int row) const {
    REELWICK_CHECK(row >= 0 && row < height_);
    return pixels_.get() + static_cast<size_t>(row) * row_bytes();
  }
  uint8_t* row_ptr(int row) {
    REELWICK_CHECK(row >= 0 && row < height_);
    return pixels_.get() + static_cast<size_t>(row) * row_bytes();
  }
  size_t row_bytes() const { return static_cast<size_t>(width_) * 3; }
  size_t sample_bytes() const { return row_bytes() * static_cast<size_t>(height_); }
  // The whole block of samples, row 0 first.
  uint8_t* samples() { return pixels_.get(); }
  const uint8_t* samples() const { return pixels_.get(); }

 protected:
  // For readers that learn the size from a header before they allocate.
  picture() = default;
  // REQUIRES: fits(w, h); nothing allocated yet.
  void allocate(int w, int h) {
    REELWICK_CHECK(fits(w, h));
    REELWICK_CHECK(pixels_ == nullptr);
    width_ = w;
    height_ = h;
    pixels_ = std::make_unique_for_overwrite<uint8_t[]>(sample_bytes());
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<uint8_t[]> pixels_;
};

}  // namespace reelwick

#endif  // REELWICK_PICTURE_PICTURE_H_
