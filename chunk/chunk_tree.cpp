#include "chunk/chunk.h"
#include "util/check.h"
#include "util/log.h"

namespace reelwick {

chunk::chunk(chunk_stream* cs, const char* name, int as_peer) : cs_(cs), name_(name) {
  // The name is copied first: nothing may throw once the tree points here.
  chunk* last = cs->last_chunk_;
  const char* link = as_peer ? "peer" : "child";
  if (last == nullptr) {
    trace()("initing chunk %s @%p as the first chunk", name, static_cast<void*>(this));
  } else {
    trace()("initing chunk %s @%p as a %s of chunk %s", name, static_cast<void*>(this), link,
            last->name_.c_str());
    trace()("chunk %s is a %s of chunk %s", name, link, last->name_.c_str());
  }
  attach(as_peer);
}

chunk::chunk(chunk_stream* cs, int as_peer, silent) : cs_(cs) {
  attach(as_peer);
  state_ = Written;
  size_pos_ = cs->position() + 4;
}

void chunk::attach(int as_peer) {
  prev_ = cs_->last_chunk_;
  cs_->last_chunk_ = this;
  if (prev_ == nullptr) {
    REELWICK_CHECK(cs_->first_chunk_ == nullptr);
    cs_->first_chunk_ = this;
  } else if (as_peer) {
    REELWICK_CHECK(prev_->peer_ == nullptr);
    prev_->peer_ = this;
  } else {
    REELWICK_CHECK(prev_->state_ == Open || prev_->state_ == Written);
    REELWICK_CHECK(prev_->child_ == nullptr);
    prev_->child_ = this;
  }
}

void chunk::write() {
  trace()("WRITE %s", name_.c_str());
  REELWICK_CHECK(state_ == Open);
  REELWICK_CHECK(prev_ == nullptr || prev_->state_ == Written || prev_->state_ == Sized);
  state_ = Written;
  // The ID takes the 4 bytes before the size field.
  size_pos_ = cs_->seek(0, SEEK_CUR) + 4;
  write_contents();
  if (bytes_ == 0) measure();
  // Chunks follow each other with no pad byte, which RIFF needs after an
  // odd payload; nothing here writes one.
  REELWICK_CHECK(bytes_ % 2 == 0);
}

void chunk::rewrite() {
  trace()("REWRITE %s", name_.c_str());
  REELWICK_CHECK(state_ == Written);
  REELWICK_CHECK(bytes_ > 0);
  const int64_t start = size_pos_ - 4;
  if (cs_->regular()) {
    // One positioned write: a run killed meanwhile finds the chunk either
    // as it was or as it is now, its size in place either way.
    std::vector<uint8_t> again;
    const int64_t back = cs_->position();
    cs_->begin_capture(&again, start);
    write_contents();
    cs_->end_capture(back);
    REELWICK_CHECK(again.size() == static_cast<size_t>(bytes_));
    if (size_written_) {
      const auto size = static_cast<uint32_t>(total_now() - 8);
      for (int i = 0; i < 4; ++i)
        again[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
    }
    cs_->flush();
    cs_->write_at(start, again.data(), again.size());
    return;
  }
  const int64_t back = cs_->seek(0, SEEK_CUR);
  cs_->seek(start, SEEK_SET);
  write_contents();
  REELWICK_CHECK(cs_->position() - start == bytes_);
  cs_->seek(back, SEEK_SET);
}

void chunk::measure() {
  REELWICK_CHECK(bytes_ == 0);
  REELWICK_CHECK(state_ == Written);
  REELWICK_CHECK(child_ == nullptr || child_->state_ == Open);
  REELWICK_CHECK(peer_ == nullptr || peer_->state_ == Open);
  const int64_t p = cs_->seek(0, SEEK_CUR);
  REELWICK_CHECK(p - size_pos_ > 0);
  REELWICK_CHECK(p - size_pos_ + 4 <= INT32_MAX);
  bytes_ = static_cast<int>(p - size_pos_ + 4);
}

int chunk::write_sizes_now() {
  REELWICK_CHECK(state_ == Written && bytes_ > 0);
  int total = bytes_;
  // Nesting is a few levels deep: the recursion stays shallow.
  for (chunk* c = child_; c != nullptr; c = c->peer_) total += c->write_sizes_now();
  cs_->patch32(size_pos_, static_cast<uint32_t>(total - 8));
  size_written_ = true;
  return total;
}

int chunk::total_now() const {
  int total = bytes_;
  for (const chunk* c = child_; c != nullptr; c = c->peer_) total += c->total_now();
  return total;
}

void chunk::trace_done() const {
  trace()("Done called for %s", name_.c_str());
}

void chunk::patch_size(int dopeer) {
  trace()("Sized (%s) '%s' as %d bytes", dopeer ? "dopeer" : "dirrect", name_.c_str(), bytes_);
  cs_->seek(size_pos_, SEEK_SET);
  cs_->put32(bytes_ - 8);
}

// Sizes are unknown until every chunk is written, so they are all settled
// here: "Done called for" lines in pre-order (a chunk, its child chain, its
// following peers) and size patches in the matching post-order (a chunk after
// its child chain and all its following peers). A peer chain holds one chunk
// per frame, so it is walked with a loop forward and then back along prev
// links; only nesting recurses, and nesting is a few levels deep.
int chunk::done(int dopeer) {
  // Forward: open each chunk of the chain in turn. The chain ends at a chunk
  // without a peer, at this chunk when dopeer is 0, or at a chunk that is
  // already Sized, which counts only its own total and is not followed.
  chunk* last = nullptr;  // last chunk opened here
  int following = 0;      // total of an already Sized chunk that ends the chain
  for (chunk* c = this; c != nullptr;) {
    c->trace_done();
    REELWICK_CHECK(c->state_ == Written || c->state_ == Sized);
    REELWICK_CHECK(c->prev_ == nullptr || c->prev_->state_ == Sized || c->prev_->state_ == Written);
    if (c->state_ == Sized) {
      following = c->bytes_;
      break;
    }
    c->state_ = Sized;
    if (c->child_ != nullptr) c->bytes_ += c->child_->done(1);
    last = c;
    c = (c != this || dopeer) ? c->peer_ : nullptr;
  }

  // Backward: patch from the end of the chain to this chunk, summing totals.
  int total = following;
  for (chunk* c = last; c != nullptr; c = c->prev_) {
    c->patch_size(c != this || dopeer);
    REELWICK_CHECK(total <= INT32_MAX - c->bytes_);
    total += c->bytes_;
    if (c == this) break;
    REELWICK_CHECK(c->prev_->peer_ == c);
  }
  return total;
}

}  // namespace reelwick
