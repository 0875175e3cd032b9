// The chunks that let players seek: the legacy index "idx1" and the OpenDML
// indexes of a movie of several RIFF chunks (a super index "indx" listing one
// standard index "ix00" per RIFF, and the extended header "dmlh" with the
// movie's whole frame count). All numbers little-endian.
#ifndef REELWICK_AVI_INDEX_H_
#define REELWICK_AVI_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chunk/chunk.h"
#include "chunk/fourcc.h"

namespace reelwick {

// A frame as an index sees it: 16 bytes, kept for every frame until the
// indexes of its RIFF are written; never a copy of the frame's data.
struct index_entry {
  int64_t pos;    // file position of the frame chunk's ID
  uint32_t size;  // the frame chunk's data size
  bool key;       // decodes with nothing decoded before it
};

// The entries of one RIFF's frames, kept in blocks of a fixed size: a
// growing index neither copies itself nor holds twice its size for a moment,
// as one array doubled would.
class index_entries {
 public:
  // Makes room for one more entry, so that the push_back() after it cannot
  // fail for want of memory.
  void reserve_next() {
    if (size_ == blocks_.size() * kBlock) {
      blocks_.push_back(std::make_unique<index_entry[]>(kBlock));
    }
  }
  void push_back(const index_entry& e) {
    reserve_next();
    blocks_[size_ / kBlock][size_ % kBlock] = e;
    ++size_;
  }
  const index_entry& operator[](size_t k) const { return blocks_[k / kBlock][k % kBlock]; }
  size_t size() const { return size_; }
  // Keeps the first n. REQUIRES: n <= size().
  void shrink(size_t n) {
    size_ = n;
    blocks_.resize((n + kBlock - 1) / kBlock);
  }
  void clear() { shrink(0); }

 private:
  static constexpr size_t kBlock = 1 << 14;  // 256 KiB
  std::vector<std::unique_ptr<index_entry[]>> blocks_;
  size_t size_ = 0;
};

// What the two indexes of frames share: the frames of one "movi" list, as
// entries kept by the movie's writer, and where that list's type "movi"
// stands, which their offsets count from. The entries must stay valid until
// the chunk is written.
class frames_index : public chunk {
 protected:
  frames_index(chunk_stream* cs, const char* name, int as_peer, fourcc id,
               const index_entries* entries, int count, int64_t movi_type_pos)
      : chunk(cs, name, as_peer),
        id_(id),
        entries_(entries),
        count_(count),
        movi_type_pos_(movi_type_pos) {}

  fourcc id_;  // the frame chunks' ID
  const index_entries* entries_;
  int count_;
  int64_t movi_type_pos_;
};

// Legacy index "idx1", after the first "movi" list; one entry per frame of
// the first RIFF, in file order:
//
//   offset  field      value
//   0       dwChunkId  the frame chunk's ID ("00dc", "00db")
//   4       dwFlags    0x10 (AVIIF_KEYFRAME) for a keyframe, else 0
//   8       dwOffset   the chunk ID's position minus that of the list type
//                      "movi": the first frame has offset 4
//   12      dwSize     the frame's data size
class idx1_chunk : public frames_index {
 public:
  // Attaches as the peer of the stream's last chunk (the "movi" list).
  idx1_chunk(chunk_stream* cs, fourcc id, const index_entries* entries, int count,
             int64_t movi_type_pos)
      : frames_index(cs, "idx1", 1, id, entries, count, movi_type_pos) {}
  static constexpr uint32_t kKeyframe = 0x10;

 protected:
  void write_contents() override;
};

// Standard index "ix00" of one "movi" list, after its last frame:
//
//   offset  field           value
//   0       fcc, cb         "ix00", 24 + 8 x entries
//   8       wLongsPerEntry  2
//   10      bIndexSubType   0
//   11      bIndexType      1 (an index of chunks)
//   12      nEntriesInUse   entries
//   16      dwChunkId       the frame chunk's ID
//   20      qwBaseOffset    the position of the list type "movi"
//   28      dwReserved      0
//   32      entries of 8    dwOffset: the frame's data position (past its
//                           8-byte header) minus qwBaseOffset; dwSize: the
//                           data size, bit 31 set when NOT a keyframe
class std_index : public frames_index {
 public:
  // Attaches to the stream's last chunk: as the peer of the list's last
  // frame, or as the child of a list without frames.
  std_index(chunk_stream* cs, int as_peer, fourcc id, const index_entries* entries, int count,
            int64_t movi_type_pos)
      : frames_index(cs, "ix00", as_peer, id, entries, count, movi_type_pos) {}
  static constexpr uint32_t kNotKeyframe = 0x80000000;
  static int64_t bytes_for(int64_t count) { return 32 + 8 * count; }

 protected:
  void write_contents() override;
};

// Super index "indx" in the stream list, room for kEntries standard indexes
// reserved when the header is written. It stays a "JUNK" chunk of the same
// size, which readers skip, until the movie needs a second RIFF:
//
//   offset  field           value
//   0       fcc, cb         "indx" (or "JUNK"), 24 + 16 x kEntries
//   8       wLongsPerEntry  4
//   10      bIndexSubType   0
//   11      bIndexType      0 (an index of indexes)
//   12      nEntriesInUse   standard indexes listed
//   16      dwChunkId       the frame chunk's ID
//   20      dwReserved[3]   0
//   32      entries of 16   qwOffset: the "ix00" chunk's position; dwSize:
//                           its whole length, header included; dwDuration:
//                           the frames it covers
class super_index : public chunk {
 public:
  static constexpr int kEntries = 256;

  // Attaches as the peer of the stream's last chunk (the stream format).
  super_index(chunk_stream* cs, fourcc id);

  // Lists a standard index. REQUIRES: fewer than kEntries listed.
  void add(int64_t pos, int bytes, int frames);
  int used() const { return static_cast<int>(entries_.size()); }
  // From now on the chunk is written as "indx".
  void promote() { promoted_ = true; }

 protected:
  void write_contents() override;

 private:
  struct entry {
    int64_t pos;
    int bytes;
    int frames;
  };
  fourcc id_;
  bool promoted_ = false;
  std::vector<entry> entries_;
};

// "LIST" "odml" in the header list, holding "dmlh"; "JUNK" until promoted,
// like the super index.
class odml_list : public chunk {
 public:
  // Attaches as the peer of the stream's last chunk (the stream list).
  explicit odml_list(chunk_stream* cs);
  void promote() { promoted_ = true; }
  bool promoted() const { return promoted_; }

 protected:
  void write_contents() override;

 private:
  bool promoted_ = false;
};

// Extended header "dmlh": dwTotalFrames, the frames of the whole movie, then
// zeros to 248 bytes of payload.
class chunk_dmlh : public chunk {
 public:
  // Attaches as the child of the stream's last chunk (the odml list).
  explicit chunk_dmlh(chunk_stream* cs);
  static constexpr int kPayload = 248;
  void set_total_frames(int64_t n) { total_frames_ = n; }

 protected:
  void write_contents() override;

 private:
  int64_t total_frames_ = 0;
};

}  // namespace reelwick

#endif  // REELWICK_AVI_INDEX_H_
