#include "avi/avi_writer.h"

#include <algorithm>
#include <cerrno>

#include "util/check.h"
#include "util/fail.h"

namespace reelwick {

avi_writer::avi_writer(chunk_stream* cs, codec* cd, int width, int height, int nframes,
                       const avi_options& options)
    : cs_(cs), cd_(cd), options_(options), nframes_announced_(nframes), frame_id_(cd->frame_id()) {
  REELWICK_CHECK(cs->first_chunk() == nullptr);
  begin_riff("AVI RIFF", "AVI ", width, height, nframes);
  // The header list's sizes are known now; a run that is killed keeps them.
  if (!cs_->regular()) return;
  cs_->flush();
  header_->write_sizes_now();
  update();
}

void avi_writer::apply_settled() {
  cs_->flush();
  for (const patch& p : settled_) cs_->patch32(p.pos, static_cast<uint32_t>(p.value));
  settled_.clear();
}

void avi_writer::update() {
  // A device or a pipe is written in one pass, and sized at the close as
  // far as it lets itself be.
  if (!cs_->regular()) return;
  apply_settled();
  write_state(cs_->position(), written_, riffs_.back());
  synced_end_ = cs_->position();
  synced_frames_ = written_;
  synced_riffs_ = riffs_.size();
  unsynced_ends_.clear();
  last_update_ = std::chrono::steady_clock::now();
}

void avi_writer::write_state(int64_t end, int frames, const riff& cur) {
  const int64_t movi_start = cur.movi->size_pos() - 4;
  // The list before the RIFF that holds it: a kill between the two leaves
  // a RIFF larger than its contents, which readers take, never the reverse.
  cs_->patch32(movi_start + 4, static_cast<uint32_t>(end - movi_start - 8));
  cs_->patch32(cur.start + 4, static_cast<uint32_t>(end - cur.start - 8));
  const int total = riffs() > 1 ? riffs_[1].first_frame : frames;
  const int64_t avih = header_->avih_pos();
  const int64_t strh = header_->strh_pos();
  cs_->patch32(avih + chunk_avih::kTotalFramesAt, static_cast<uint32_t>(total));
  cs_->patch32(avih + chunk_avih::kLengthAt, static_cast<uint32_t>(frames));
  cs_->patch32(strh + chunk_strh::kLengthAt, static_cast<uint32_t>(frames));
  if (options_.index) {
    const auto largest = static_cast<uint32_t>(largest_frame_);
    cs_->patch32(avih + chunk_avih::kSuggestedBufferAt, largest);
    cs_->patch32(strh + chunk_strh::kSuggestedBufferAt, largest);
  }
}

void avi_writer::begin_riff(const char* name, fourcc form, int width, int height, int nframes) {
  const bool first = riffs_.empty();
  // RIFFs stand one after the other at the top of the file.
  if (!first) cs_->set_last_chunk(riffs_.back().riff_chunk);
  const int64_t start = cs_->position();
  // Each RIFF's own sizes are 32-bit: the stream stops it at 2^31 - 1 bytes.
  cs_->set_limit(start + options_.riff_max);
  chunk* r = new riffchunk(cs_, name, first ? 0 : 1, form);
  r->write();
  if (first) {
    header_ = new avi_header(cs_, cd_, width, height, nframes, options_.rate, options_.index);
    header_->write();
  }
  chunk* movi = new listchunk(cs_, "movi chunk", first ? 1 : 0, "movi");
  movi->write();
  riffs_.push_back({r, movi, start, written_});
}

int64_t avi_writer::riff_bytes_with(int len) const {
  const riff& cur = riffs_.back();
  const int64_t n = written_ - cur.first_frame + 1;
  int64_t bytes = cs_->position() - cur.start + 8 + len + std_index::bytes_for(n);
  if (riffs_.size() == 1) bytes += 8 + 16 * n;  // idx1
  return bytes;
}

int64_t avi_writer::lone_riff_bytes(int len) {
  // "RIFF", size, "AVIX"; "LIST", size, "movi"; the frame; its ix00.
  return 12 + 12 + 8 + int64_t{len} + std_index::bytes_for(1);
}

void avi_writer::write_frame(const frame& f) {
  REELWICK_CHECK(!closed_);
  REELWICK_CHECK(f.id == frame_id_);
  if (options_.index) {
    const riff& cur = riffs_.back();
    const bool has_frames = written_ > cur.first_frame;
    // A frame that no RIFF can hold is refused before a RIFF is begun for it.
    if ((has_frames ? lone_riff_bytes(f.len) : riff_bytes_with(f.len)) > options_.riff_max) {
      fail(kExitOutputTooLarge,
           "%s: a frame of %d bytes does not fit with its index in a RIFF chunk of %lld "
           "bytes, bailing",
           f.label, f.len, static_cast<long long>(options_.riff_max));
    }
    if (has_frames && (cs_->position() - cur.start > options_.riff_limit ||
                       riff_bytes_with(f.len) > options_.riff_max)) {
      start_next_riff();
    }
    REELWICK_CHECK(riff_bytes_with(f.len) <= options_.riff_max);
    // Room for the frame's entry comes first: once the frame is in the file,
    // keeping its entry must not fail for want of memory.
    entries_.reserve_next();
  }

  riff& cur = riffs_.back();
  // The first frame of a list is its child; the rest follow in the chain.
  if (cur.frames == nullptr) cur.frames = new data_chain(cs_, 0);
  const int64_t pos = cs_->position();
  cur.frames->add(f.label, f.id, f.len, f.data);
  ++written_;
  if (options_.index) entries_.push_back({pos, static_cast<uint32_t>(f.len), f.key});
  largest_frame_ = std::max<int64_t>(largest_frame_, f.len);
  if (!cs_->regular()) return;
  unsynced_ends_.push_back(cs_->position());
  if (unsynced_ends_.size() >= kMaxUnsynced ||
      std::chrono::steady_clock::now() - last_update_ >= std::chrono::seconds(1)) {
    update();
  }
}

void avi_writer::start_next_riff() {
  if (riffs() == super_index::kEntries) {
    fail(kExitOutputTooLarge,
         "The movie would need more than %d RIFF chunks, the most its index has room for; "
         "stopping before it would pass them, bailing",
         super_index::kEntries);
  }
  // A write that fails from here on is cut back to the last frame.
  update();
  end_riff(false);
  largest_before_ = largest_frame_;
  begin_riff("AVIX RIFF", "AVIX", 0, 0, 0);
  update();
}

void avi_writer::end_riff(bool last) {
  const riff& cur = riffs_.back();
  const int count = written_ - cur.first_frame;
  REELWICK_CHECK(entries_.size() == static_cast<size_t>(count));
  const index_entries* first = &entries_;
  const int64_t movi_type = cur.movi->size_pos() + 4;
  // A movie of one RIFF is a plain AVI file, indexed by idx1 alone.
  if (!last || riffs_.size() > 1) {
    const int64_t pos = cs_->position();
    chunk* ix = new std_index(cs_, count > 0 ? 1 : 0, frame_id_, first, count, movi_type);
    ix->write();
    header_->indx()->add(pos, ix->bytes(), count);
    settled_.push_back({ix->size_pos(), ix->bytes() - 8});
  }
  settled_.push_back({cur.movi->size_pos(), cs_->position() - movi_type});
  if (riffs_.size() == 1) {
    cs_->set_last_chunk(cur.movi);
    chunk* idx1 = new idx1_chunk(cs_, frame_id_, first, count, movi_type);
    idx1->write();
    settled_.push_back({idx1->size_pos(), idx1->bytes() - 8});
  }
  settled_.push_back({cur.start + 4, cs_->position() - cur.start - 8});
  // Both indexes of this RIFF are out: its entries are needed no more.
  entries_.clear();
}

void avi_writer::close() {
  REELWICK_CHECK(!closed_);
  closed_ = true;
  // A first frame refused by the size limit left an empty chain, and
  // nothing in the file.
  riff& cur = riffs_.back();
  if (cur.frames != nullptr && cur.frames->count() == 0) {
    REELWICK_CHECK(cs_->last_chunk() == cur.frames);
    cs_->drop_last_chunk();
    cur.frames = nullptr;
  }
  // Whatever happens to the closing, the file is a movie of every frame.
  update();
  if (options_.index) {
    end_riff(true);
    // The index is in the file before anything else of the closing.
    if (cs_->regular()) apply_settled();
    if (riffs() > 1) {
      header_->indx()->promote();
      header_->indx()->rewrite();
      header_->odml()->promote();
      header_->odml()->rewrite();
    }
  }
  // The headers were written before any frame; they are right already when
  // every frame announced came and there is no index to describe.
  if (options_.index || written_ != nframes_announced_) {
    movie_counts counts;
    counts.length = written_;
    counts.total_frames = riffs() > 1 ? riffs_[1].first_frame : written_;
    if (options_.index) counts.suggested_buffer = largest_frame_;
    header_->rewrite_counts(counts);
  }
  for (const riff& r : riffs_) r.riff_chunk->done(0);
}

bool avi_writer::salvage() {
  if (!cs_->regular()) return true;
  const int64_t length = cs_->discard_buffer();
  // The last whole frame that reached the file: one written since the last
  // update, in the RIFF that update saw, or else the update's own last.
  int64_t end = synced_end_;
  int frames = synced_frames_;
  if (riffs_.size() == synced_riffs_) {
    for (size_t k = unsynced_ends_.size(); k-- > 0;) {
      if (unsynced_ends_[k] <= length) {
        end = unsynced_ends_[k];
        frames = synced_frames_ + static_cast<int>(k) + 1;
        break;
      }
    }
  }
  const riff& cur = riffs_[synced_riffs_ - 1];
  // The closing as a stop makes it, index and trace included, where the
  // file has room for the index. A RIFF caught being ended has its index
  // chunks in the tree after its frames: then the sizes alone.
  riff& last = riffs_.back();
  const chunk* tail = last.frames != nullptr ? last.frames : last.movi;
  if (!closed_ && riffs_.size() == synced_riffs_ && cs_->last_chunk() == tail && cs_->cut(end)) {
    if (last.frames != nullptr) last.frames->truncate(frames - last.first_frame, end);
    written_ = frames;
    if (options_.index) {
      entries_.shrink(static_cast<size_t>(frames - last.first_frame));
      largest_frame_ = largest_before_;
      for (size_t k = 0; k < entries_.size(); ++k) {
        largest_frame_ = std::max<int64_t>(largest_frame_, entries_[k].size);
      }
    }
    unsynced_ends_.clear();
    try {
      close();
      cs_->flush();
      return true;
    } catch (const stop_error&) {
      cs_->discard_buffer();
    }
  }
  // Else the sizes and counts alone, which take no room.
  closed_ = true;
  // A file that cannot be cut keeps a tail past its sizes, which players
  // do not read.
  static_cast<void>(cs_->cut(end));
  try {
    write_state(end, frames, cur);
  } catch (const stop_error&) {
    errno = cs_->write_errno();
    return false;
  }
  return true;
}

}  // namespace reelwick
