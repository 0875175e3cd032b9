// The RIFF chunk writer: one output stream, a tree of chunks written in one
// forward pass with provisional sizes, and the patching of every size at the
// end, when the root is closed.
//
// Every chunk in the file:
//
//   offset  length  content
//   0       4       chunk ID, four ASCII characters
//   4       4       size: bytes that follow this field (patched by done())
//   8       size    own payload ("RIFF"/"LIST": the four-character type),
//                   then the nested chunks back to back; never a pad byte
//
// All numbers are little-endian, and every payload has an even length, so no
// pad byte is ever needed. Sizes are signed 32-bit; positions are 64-bit, and
// the stream refuses to let the file pass its limit, 2^31 - 1 bytes unless
// the movie's writer moves it (a movie of several RIFF chunks).
#ifndef REELWICK_CHUNK_CHUNK_H_
#define REELWICK_CHUNK_CHUNK_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chunk/fourcc.h"
#include "util/log.h"

namespace reelwick {

class chunk;

// The one channel through which every byte of the output goes, plus the two
// anchors of the chunk tree. A failed write or seek ends the run (fail()), so
// callers write field after field without looking at results.
class chunk_stream {
 public:
  // REQUIRES: f is open for reading and writing in binary mode, at its start.
  // Not owned. The chunks, and the codec and movie writing through the
  // stream, trace what they do to `trace`.
  explicit chunk_stream(FILE* f, tracer trace = {});
  // Frees every chunk made on this stream: the tree owns its nodes.
  ~chunk_stream();
  chunk_stream(const chunk_stream&) = delete;
  chunk_stream& operator=(const chunk_stream&) = delete;

  // REQUIRES: 0 <= v <= 255.
  void put8(int v);
  // Low byte first. REQUIRES: 0 <= v <= 65535.
  void put16(int v);
  // Low byte first, two's complement for negative values.
  void put32(int v);
  // A 32-bit field from a wider number. REQUIRES: 0 <= v <= UINT32_MAX.
  void put32u(int64_t v);
  // Low 32 bits, then high 32 bits. REQUIRES: v >= 0.
  void put64(int64_t v);
  // The four characters of a code.
  void put_str(fourcc s);
  // One block write of l bytes.
  void put_bytes(const void* p, int l);
  // fseeko + ftello; returns the new position. REQUIRES: whence is SEEK_SET,
  // SEEK_CUR or SEEK_END.
  int64_t seek(int64_t off, int whence);

  // True when the output is a regular file, which can be brought up to date
  // in place and cut back; a device or a pipe takes the bytes in one pass.
  bool regular() const { return regular_; }
  // Sends what the buffer holds to the file.
  void flush();
  // Writes a 32-bit field at `pos` with a positioned write, leaving the
  // position alone, so a long run keeps the sizes in its file up to date.
  // REQUIRES: nothing at or past pos is still in the buffer (flush()).
  void patch32(int64_t pos, uint32_t v);
  // The errno of the last positioned write that failed.
  int write_errno() const { return write_errno_; }
  // The same for a block. REQUIRES: as patch32().
  void write_at(int64_t pos, const uint8_t* p, size_t n);
  // While a buffer is given, the writers append to it instead of the file,
  // from position `pos`; end_capture() goes back to the file at `back`.
  // A chunk written again in place goes out so in one positioned write.
  void begin_capture(std::vector<uint8_t>* out, int64_t pos);
  void end_capture(int64_t back);

  // After a failed write: drops what the buffer still holds and returns the
  // file's length, which is what reached it.
  int64_t discard_buffer();
  // Cuts the file back to `length` and goes there. Returns false, errno
  // set, when the file refuses.
  bool cut(int64_t length);

  // Fails the run (status 6) if n more bytes at the current position would
  // carry the file past its limit. Chunks that write a large payload reserve
  // all of it first, so a refused chunk leaves nothing of itself in the file.
  void reserve(int64_t n);
  // The position the file may not pass; 2^31 - 1 until changed.
  void set_limit(int64_t limit) { limit_ = limit; }

  // REQUIRES: ck is not Sized and has a free peer or child link.
  void set_last_chunk(chunk* ck);
  // Takes the stream's last chunk out of the tree after its write() was
  // refused, so that closing the tree leaves it out. REQUIRES: it has no
  // nested or following chunk and nothing of it reached the file.
  void drop_last_chunk();
  // The current position, known without asking the file.
  int64_t position() const { return pos_; }
  chunk* last_chunk() const { return last_chunk_; }
  chunk* first_chunk() const { return first_chunk_; }
  const tracer& trace() const { return trace_; }

 private:
  friend class chunk;  // the constructor attaches new chunks to the anchors

  void put_byte(int b);

  chunk* last_chunk_ = nullptr;   // where the next chunk attaches
  chunk* first_chunk_ = nullptr;  // root of the tree, set once
  FILE* f_;
  tracer trace_;
  int64_t pos_ = 0;  // mirrors the file position, for the size guard
  int64_t limit_ = INT32_MAX;
  bool regular_;
  std::vector<uint8_t>* capture_ = nullptr;
  int write_errno_ = 0;
  std::vector<std::unique_ptr<chunk>> dropped_;  // out of the tree, freed with it
};

// Base of every chunk. Life cycle: Open (constructed and attached) -> Written
// (header and own payload in the file, size provisional) -> Sized (size
// patched). Each step says so in a trace line.
class chunk {
 public:
  enum chunk_state { Open, Written, Sized };

  // Attaches the new chunk to cs->last_chunk(), as its peer (as_peer != 0) or
  // its first child, or makes it the stream's first chunk, and makes it the
  // stream's last chunk. REQUIRES: the link it takes is free; a container
  // taking a child is not yet Sized.
  chunk(chunk_stream* cs, const char* name, int as_peer);
  virtual ~chunk() = default;
  chunk(const chunk&) = delete;
  chunk& operator=(const chunk&) = delete;

  // Writes the chunk at the current end of the output and measures it.
  // REQUIRES: Open; the chunk it is attached to is already written.
  void write();
  // Records in bytes() what this chunk has written of its own so far. Called
  // by write(), or by a container that writes its nested chunks itself before
  // the first of them. REQUIRES: Written, bytes() still 0, child and peer Open.
  void measure();
  // Closes this chunk, its nested chunks and, with dopeer, its following
  // peers, patching every size field. Returns the total length of the chunks
  // closed. REQUIRES: Written or Sized.
  int done(int dopeer);
  // Writes the chunk's own part again in place, for a header whose values
  // are known only at the end (frame counts, an index). The file position
  // is kept. REQUIRES: Written, not yet Sized; write_contents() writes only
  // the chunk's own part, as long as the first time.
  void rewrite();

  chunk_state state() const { return state_; }
  int bytes() const { return bytes_; }
  // Writes now the size of this chunk and of every chunk nested in it, with
  // positioned writes and no trace line, for a part of the file whose sizes
  // are all known once it is written (the header list): a run that never
  // reaches its closing keeps them. done() still writes them, the same.
  // Returns the chunk's total length. REQUIRES: the chunk and every nested
  // chunk written; stream flushed.
  int write_sizes_now();
  chunk* peer() const { return peer_; }
  chunk* child() const { return child_; }
  chunk* prev() const { return prev_; }
  const std::string& name() const { return name_; }
  int64_t size_pos() const { return size_pos_; }
  chunk_stream* cs() const { return cs_; }

 protected:
  // Emits the ID, put32(0) as the placeholder size, then the own payload.
  virtual void write_contents() = 0;
  const tracer& trace() const { return cs_->trace(); }

  chunk_stream* cs_;

 private:
  friend class chunk_stream;  // drop_last_chunk() unlinks a chunk
  friend class data_chain;    // attaches without a trace line of its own

  // The "Done called for" line; a chain of records prints one per record.
  virtual void trace_done() const;
  // Prints the "Sized" line and patches the size field; a chain of records,
  // whose sizes went out with their chunks, prints a line per record.
  virtual void patch_size(int dopeer);

  // Attaches the chain silently, Written from the start: only its records
  // appear in the trace.
  struct silent {};
  chunk(chunk_stream* cs, int as_peer, silent);

  // Links this chunk after the stream's last chunk, as its child or its
  // peer, and makes it the last one.
  void attach(int as_peer);

  chunk_state state_ = Open;
  int bytes_ = 0;  // own length once measured; plus nested totals after done()
  chunk* peer_ = nullptr;
  chunk* child_ = nullptr;
  chunk* prev_ = nullptr;      // container (if a child) or previous sibling (if a peer)
  std::string name_;           // label for trace lines only
  int64_t size_pos_ = 0;       // file offset of the size field
  bool size_written_ = false;  // by write_sizes_now(): a rewrite keeps it

  // This chunk's length with every chunk nested in it, as written so far.
  int total_now() const;
};

// The top chunk: "RIFF", size, form type.
class riffchunk : public chunk {
 public:
  riffchunk(chunk_stream* cs, const char* name, int as_peer, fourcc tname);

 protected:
  void write_contents() override;

 private:
  fourcc type_;
};

// "LIST", size, list type; nested chunks follow, written by their creators.
class listchunk : public chunk {
 public:
  listchunk(chunk_stream* cs, const char* name, int as_peer, fourcc tname);

 protected:
  void write_contents() override;

 private:
  fourcc type_;
};

// A chunk whose payload is a block of the creator's memory. The data is not
// copied: it must stay valid until write() returns, and is never read after
// that. The whole chunk is reserved before its first byte is written.
// REQUIRES: len is even.
class data_chunk : public chunk {
 public:
  data_chunk(chunk_stream* cs, int as_peer, const char* name, fourcc id, int len,
             const uint8_t* data);

 protected:
  void write_contents() override;

 private:
  const uint8_t* data_;
  fourcc id_;
  int len_;
};

// A run of data chunks written back to back in one container (the frames of
// a "movi" list), standing in the tree as one node. Each chunk is written
// whole at once, its size field included, and leaves behind a record of a
// byte or two: no object per chunk lives on, so memory does not grow with
// the movie. The trace is what a chain of data_chunk peers prints: the three
// lines of each chunk when it is written, and at the close, where every
// record answers for its chunk, a "Done called for" line per chunk, then a
// "Sized" line per chunk in reverse order. The chain takes the name of its
// last chunk, which chunks attached after it name.
class data_chain : public chunk {
 public:
  // Attaches to the stream's last chunk as its child (as_peer 0) or peer,
  // and becomes the stream's last chunk; prints nothing.
  data_chain(chunk_stream* cs, int as_peer);

  // Writes one data chunk at the current end of the output: ID, size,
  // payload, reserved whole first, so a refused chunk leaves nothing.
  // REQUIRES: len even; nothing attached after the chain yet.
  void add(const char* label, fourcc id, int len, const uint8_t* data);
  // Chunks written; their bytes, headers included.
  int count() const { return count_; }
  // Forgets the chunks past the first `count`, after a failed write cut the
  // file back to `end`, where they end. REQUIRES: count <= count(); nothing
  // attached after the chain.
  void truncate(int count, int64_t end);

 protected:
  void write_contents() override;
  void trace_done() const override;
  void patch_size(int dopeer) override;

 private:
  std::string label(int k) const;

  int as_peer_;
  int count_ = 0;
  // Only for the trace: with the trace off nothing is kept.
  bool recording_;
  // Payload lengths as LEB128, whose last byte alone has bit 7 clear, so the
  // close can also read them backward.
  std::vector<uint8_t> lengths_;
  // Labels are "<prefix><number>" with numbers counting up from the first
  // chunk's; any other is kept whole beside its index.
  std::string prefix_;
  int64_t first_number_ = -1;
  std::vector<std::pair<int, std::string>> odd_labels_;
};

}  // namespace reelwick

#endif  // REELWICK_CHUNK_CHUNK_H_
