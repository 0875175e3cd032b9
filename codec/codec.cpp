#include "codec/codec.h"

#include "util/check.h"
#include "util/fail.h"

namespace reelwick {

void codec::init(chunk_stream* cs, int w, int h) {
  REELWICK_CHECK(cs_ == nullptr);
  REELWICK_CHECK(cs != nullptr);
  cs_ = cs;
  w_ = w;
  h_ = h;
}

void codec::prescan(const picture*, int) {
  // A codec that asks for a first pass must bring its own prescan().
  REELWICK_CHECK(need_prescan() == 0);
  check_failed("prescan called in codec that didn't want it", __FILE__, __LINE__);
}

void codec::set_keyint(int n) {
  REELWICK_CHECK(n >= 0);
  keyint_ = n;
}

void codec::check_frame_size(const picture* p, const char* label) const {
  if (p->w() != w_ || p->h() != h_) {
    fail(kExitFrameSize, "%s: picture is %d x %d, but the movie's frames are %d x %d, bailing",
         label, p->w(), p->h(), w_, h_);
  }
}

}  // namespace reelwick
