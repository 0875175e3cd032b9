#include "avi/avi.h"

namespace reelwick {

avi_header::avi_header(chunk_stream* cs, codec* cd, int width, int height, int nframes, int rate)
    : listchunk(cs, "hdrl list", 0, "hdrl"),
      cd_(cd),
      width_(width),
      height_(height),
      nframes_(nframes),
      rate_(rate) {
  // Each chunk attaches to the one made just before it.
  avih_ = new chunk_avih(this);
  strl_ = new listchunk(cs, "strl list", 1, "strl");
  strh_ = new chunk_strh(this);
  strf_ = cd->make_strf();
  extra_ = cd->make_extra();
  // "movi" comes next, beside this list rather than inside "strl".
  cs->set_last_chunk(this);
}

void avi_header::write_contents() {
  cs_->put_str("LIST");
  cs_->put32(0);
  cs_->put_str("hdrl");
  // Measure the list's own 12 bytes now: once the sub-chunks are written the
  // position lies past them, and done() adds their totals anyway.
  measure();
  avih_->write();
  strl_->write();
  strh_->write();
  strf_->write();
  if (extra_ != nullptr) extra_->write();
}

}  // namespace reelwick
