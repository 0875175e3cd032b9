#include <cstdio>
#include <memory>

#include "codec/codec.h"
#include "codec/cram16_coder.h"
#include "util/check.h"
#include "util/fail.h"

namespace reelwick {

chunk* cram16::make_strf() {
  return new cram16_strf(cs_, w_, h_);
}

void cram16::encode(const ppm* p, int framenum) {
  char label[32];
  std::snprintf(label, sizeof label, "cram16 frame#%d", framenum);
  if (p->w() % 4 != 0) {
    fail(kExitFrameNotCodable, "%s: width %d is not a multiple of 4, which cram16 needs, bailing",
         label, p->w());
  }
  if (p->h() % 4 != 0) {
    fail(kExitFrameNotCodable, "%s: height %d is not a multiple of 4, which cram16 needs, bailing",
         label, p->h());
  }
  check_frame_size(p, label);

  // Sized for the worst case, eight colours everywhere, so coding never grows it.
  const size_t max_sz = 18 * static_cast<size_t>(w_ / 4) * static_cast<size_t>(h_ / 4) + 2;
  REELWICK_CHECK(max_sz <= INT32_MAX);
  auto bytes = std::make_unique_for_overwrite<uint8_t[]>(max_sz);
  uint8_t* bp = bytes.get();
  block_counts counts;

  // Bitmap rows run bottom-up: bands of four rows from the bottom, each band
  // left to right.
  for (int y = h_ - 1; y > 0; y -= 4) {
    for (int x = 0; x < w_; x += 4) {
      code_block(p, x, y, bp, counts);
      REELWICK_CHECK(bp < bytes.get() + max_sz);
    }
  }
  append_word(bp, 0);
  const int len = static_cast<int>(bp - bytes.get());
  REELWICK_CHECK(static_cast<size_t>(len) <= max_sz);

  // From the second frame on, what is written is the frame with skip runs;
  // its full code becomes the reference for the next frame either way.
  int skipped = 0;
  std::unique_ptr<uint8_t[]> skipped_code;
  const uint8_t* data = bytes.get();
  int data_len = len;
  if (last_frame_ != nullptr) {
    // The worst-case size too, not len: buffers of one size reuse each
    // other's heap space, where a new size every frame fragments the heap
    // around the frame chunks allocated in between.
    skipped_code = std::make_unique_for_overwrite<uint8_t[]>(max_sz);
    data_len = skip_unchanged(last_frame_.get(), bytes.get(), len, skipped_code.get(), skipped);
    data = skipped_code.get();
  }
  last_frame_ = std::move(bytes);

  // One-colour words never collide with skip words, so none fail to encode.
  log_line(
      "%s\n 8 color blocks: %d\n 2 color blcoks: %d\n 1 color blocks: %d (0 didn't encode)"
      "\n 0 color blocks: %d",
      label, counts.eight, counts.two, counts.one, skipped);

  data_chunk* ck = new data_chunk(cs_, framenum != 0, label, "00dc", data_len, data);
  ck->write();
}

}  // namespace reelwick
