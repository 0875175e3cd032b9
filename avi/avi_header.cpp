#include "avi/avi.h"
#include "util/check.h"

namespace reelwick {

bool frame_rate::valid() const {
  const bool in_range = num >= 1 && num <= INT32_MAX && den >= 1 && den <= INT32_MAX;
  return in_range && usec_per_frame() >= 1 && usec_per_frame() <= UINT32_MAX;
}

avi_header::avi_header(chunk_stream* cs, codec* cd, int width, int height, int nframes,
                       frame_rate rate, bool index)
    : listchunk(cs, "hdrl list", 0, "hdrl"),
      cd_(cd),
      width_(width),
      height_(height),
      rate_(rate),
      index_(index) {
  REELWICK_CHECK(rate.valid());
  REELWICK_CHECK(nframes >= 0);
  counts_.total_frames = nframes;
  counts_.length = nframes;
  // Each chunk attaches to the one made just before it.
  avih_ = new chunk_avih(this);
  strl_ = new listchunk(cs, "strl list", 1, "strl");
  strh_ = new chunk_strh(this);
  strf_ = cd->make_strf();
  extra_ = cd->make_extra();
  if (index) {
    // Room for a movie of several RIFFs, taken up only if it grows to one.
    indx_ = new super_index(cs, cd->frame_id());
    cs->set_last_chunk(strl_);
    odml_ = new odml_list(cs);
    dmlh_ = new chunk_dmlh(cs);
  }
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
  if (index_) {
    indx_->write();
    odml_->write();
    dmlh_->write();
  }
}

int64_t avi_header::avih_pos() const {
  REELWICK_CHECK(avih_->state() != Open);
  return avih_->size_pos() - 4;
}

int64_t avi_header::strh_pos() const {
  REELWICK_CHECK(strh_->state() != Open);
  return strh_->size_pos() - 4;
}

void avi_header::rewrite_counts(const movie_counts& counts) {
  counts_ = counts;
  avih_->rewrite();
  strh_->rewrite();
  // Inside a JUNK chunk, nobody reads the extended header.
  if (odml_ != nullptr && odml_->promoted()) {
    dmlh_->set_total_frames(counts.length);
    dmlh_->rewrite();
  }
}

}  // namespace reelwick
