#include <memory>
#include <utility>

#include "codec/codec.h"
#include "codec/cram16_coder.h"
#include "util/check.h"
#include "util/fail.h"
#include "util/log.h"

namespace reelwick {

chunk* cram16::make_strf() {
  return new cram16_strf(cs_, w_, h_);
}

void cram16::init(chunk_stream* cs, int w, int h) {
  check_picture(w, h, 0, w, h, nullptr);
  codec::init(cs, w, h);
}

void cram16::check_picture(int w, int h, int framenum, int frame_w, int frame_h,
                           const char* file) const {
  const char* side = w % 4 != 0 ? "width" : h % 4 != 0 ? "height" : nullptr;
  if (side != nullptr) {
    const std::string label = frame_label(framenum);
    fail(kExitFrameNotCodable,
         "%s: %s %d is not a multiple of 4, which cram16 needs (-codec rgb24 takes any size), "
         "bailing",
         label.c_str(), side, w % 4 != 0 ? w : h);
  }
  codec::check_picture(w, h, framenum, frame_w, frame_h, file);
}

frame cram16::encode(const picture* p, int framenum) {
  frame out{"00dc", {}, nullptr, 0, false};
  set_label(out, framenum);
  check_picture(p->w(), p->h(), framenum, w_, h_, nullptr);

  // Sized for the worst case, eight colours everywhere, so coding never grows it.
  const size_t max_sz = max_frame_bytes(w_, h_);
  REELWICK_CHECK(max_sz <= INT32_MAX);
  if (code_ == nullptr) code_ = std::make_unique_for_overwrite<uint8_t[]>(max_sz);
  uint8_t* const bytes = code_.get();
  uint8_t* bp = bytes;
  block_counts counts;

  // Bitmap rows run bottom-up: bands of four rows from the bottom, each band
  // left to right.
  for (int y = h_ - 1; y > 0; y -= 4) {
    code_band(p, y, bp, counts);
    REELWICK_CHECK(bp < bytes + max_sz);
  }
  append_word(bp, 0);
  const int len = static_cast<int>(bp - bytes);
  REELWICK_CHECK(static_cast<size_t>(len) <= max_sz);

  // A frame is written with skip runs against the previous one, unless it is
  // the first or must decode on its own; its full code becomes the reference
  // for the next frame either way.
  int skipped = 0;
  out.data = bytes;
  out.len = len;
  if (last_frame_ != nullptr && !forced_key(framenum)) {
    if (skipped_ == nullptr) skipped_ = std::make_unique_for_overwrite<uint8_t[]>(max_sz);
    out.len = skip_unchanged(last_frame_.get(), bytes, len, skipped_.get(), skipped);
    out.data = skipped_.get();
  }
  // A frame with no skip word copies nothing from the one before.
  out.key = skipped == 0;
  std::swap(last_frame_, code_);

  // One-colour words never collide with skip words, so none fail to encode.
  trace_counts(out.label, counts, 0, skipped);
  return out;
}

void cram16::trace_counts(const char* label, const block_counts& counts, int nudged,
                          int skipped) const {
  cs_->trace()(
      "%s\n 8 color blocks: %d\n 2 color blcoks: %d\n 1 color blocks: %d (%d didn't encode)"
      "\n 0 color blocks: %d",
      label, counts.eight, counts.two, counts.one, nudged, skipped);
}

}  // namespace reelwick
