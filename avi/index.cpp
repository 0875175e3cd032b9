/*
 * Writes the index chunks. "idx1" and each "ix00" stream their entries from index_entries through
 * a 64 KiB buffer. The super index and the odml list go out as "JUNK" chunks of the same length
 * until promoted, so writing them again after promote() covers the reserved bytes exactly. Every
 * chunk header here puts its size as zero, for the chunk layer to patch.
 */
#include "avi/index.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "util/check.h"

namespace reelwick {
namespace {

// Index entries go out through a buffer in blocks: an index holds one entry
// per frame, and byte by byte that would be a call per byte.
class entry_buffer {
 public:
  explicit entry_buffer(chunk_stream* cs) : cs_(cs) {}
  // flush() was called, unless a failed write is on its way up: the run
  // then ends with that failure's line and status, not here.
  ~entry_buffer() { REELWICK_CHECK(used_ == 0 || std::uncaught_exceptions() > 0); }
  entry_buffer(const entry_buffer&) = delete;
  entry_buffer& operator=(const entry_buffer&) = delete;

  void u32(int64_t v) {
    REELWICK_CHECK(v >= 0 && v <= UINT32_MAX);
    // A full buffer goes out first: 65536 bytes hold 16384 values of 4 bytes.
    if (used_ + 4 > sizeof buf_) flush();
    for (int i = 0; i < 4; ++i) buf_[used_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  void code(fourcc c) { u32(c.le()); }
  void flush() {
    cs_->put_bytes(buf_, static_cast<int>(used_));
    used_ = 0;
  }

 private:
  chunk_stream* cs_;
  uint8_t buf_[1 << 16];
  size_t used_ = 0;
};

void put_zeros(chunk_stream* cs, int n) {
  static const uint8_t kZeros[4096] = {};
  for (; n > 0; n -= static_cast<int>(sizeof kZeros)) {
    cs->put_bytes(kZeros, std::min(n, static_cast<int>(sizeof kZeros)));
  }
}

}  // namespace

void idx1_chunk::write_contents() {
  // 8 bytes of header plus 16 per entry: 1000 frames take 16008 bytes.
  cs_->reserve(8 + int64_t{16} * count_);
  cs_->put_str("idx1");
  cs_->put32(0);
  // The 64 KiB buffer is made on the heap, not on the stack.
  auto out = std::make_unique<entry_buffer>(cs_);
  for (int i = 0; i < count_; ++i) {
    const index_entry& e = (*entries_)[static_cast<size_t>(i)];
    out->code(id_);
    out->u32(e.key ? kKeyframe : 0);
    // Counted from the list type "movi": a frame whose ID stands 4 bytes past it gets 4.
    out->u32(e.pos - movi_type_pos_);
    out->u32(e.size);
  }
  out->flush();
}

void std_index::write_contents() {
  cs_->reserve(bytes_for(count_));
  cs_->put_str("ix00");
  cs_->put32(0);
  cs_->put16(2);  // wLongsPerEntry
  cs_->put8(0);   // bIndexSubType
  cs_->put8(1);   // bIndexType: chunks
  cs_->put32(count_);
  cs_->put_str(id_);
  cs_->put64(movi_type_pos_);  // qwBaseOffset
  cs_->put32(0);               // dwReserved
  auto out = std::make_unique<entry_buffer>(cs_);
  for (int i = 0; i < count_; ++i) {
    const index_entry& e = (*entries_)[static_cast<size_t>(i)];
    // Bit 31 carries the non-key flag, so a size must stay below it.
    REELWICK_CHECK(e.size < kNotKeyframe);
    // The +8 steps past the frame's ID and size to its data: a frame whose ID is at the "movi"
    // type + 4 gets 12.
    out->u32(e.pos + 8 - movi_type_pos_);
    out->u32(e.size | (e.key ? 0 : kNotKeyframe));
  }
  out->flush();
}

super_index::super_index(chunk_stream* cs, fourcc id) : chunk(cs, "indx", 1), id_(id) {}

void super_index::add(int64_t pos, int bytes, int frames) {
  REELWICK_CHECK(used() < kEntries);
  entries_.push_back({pos, bytes, frames});
}

void super_index::write_contents() {
  // 24 + 16 x 256 = 4120 bytes, the same whether it is "JUNK" or "indx", so promoting it moves
  // nothing after it.
  constexpr int kPayload = 24 + 16 * kEntries;
  if (!promoted_) {
    cs_->put_str("JUNK");
    cs_->put32(0);
    put_zeros(cs_, kPayload);
    return;
  }
  cs_->put_str("indx");
  cs_->put32(0);
  cs_->put16(4);  // wLongsPerEntry
  cs_->put8(0);   // bIndexSubType
  cs_->put8(0);   // bIndexType: indexes
  cs_->put32(used());
  cs_->put_str(id_);
  for (int i = 0; i < 3; ++i) cs_->put32(0);  // dwReserved
  for (const entry& e : entries_) {
    cs_->put64(e.pos);
    cs_->put32(e.bytes);
    cs_->put32(e.frames);
  }
  // Unused entries are zeroed, so the payload stays 4120 bytes whatever used() is.
  put_zeros(cs_, 16 * (kEntries - used()));
}

odml_list::odml_list(chunk_stream* cs) : chunk(cs, "odml list", 1) {}

void odml_list::write_contents() {
  // Only the ID changes; as "JUNK", the "dmlh" inside is skipped along with it.
  cs_->put_str(promoted_ ? fourcc("LIST") : fourcc("JUNK"));
  cs_->put32(0);
  cs_->put_str("odml");
}

chunk_dmlh::chunk_dmlh(chunk_stream* cs) : chunk(cs, "dmlh", 0) {}

void chunk_dmlh::write_contents() {
  cs_->put_str("dmlh");
  cs_->put32(0);
  cs_->put32u(total_frames_);
  // 4 bytes of frame count plus 244 zeros make the 248-byte payload.
  put_zeros(cs_, kPayload - 4);
}

}  // namespace reelwick
