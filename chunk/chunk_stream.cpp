/*
 * Every byte of output passes through put_byte() or put_bytes(), which check the size limit first,
 * then either append to a capture buffer or write through stdio, advancing pos_ so the position is
 * known without asking the file. Positioned writes (patch32, write_at) bypass the stdio buffer
 * with pwrite, so callers flush first and stay inside bytes already counted. A failed write or
 * seek ends the run through fail(); discard_buffer() and cut() let a caller roll the file back.
 * The destructor frees the linked tree, and chunks unlinked by drop_last_chunk() are freed through
 * dropped_.
 */
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "chunk/chunk.h"
#include "util/check.h"
#include "util/fail.h"

namespace reelwick {

namespace {

bool is_regular(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

[[noreturn]] void write_failed(int err) {
  fail(kExitOutputWrite, "Write on the output file failed (%s) bailing", std::strerror(err));
}

}  // namespace

chunk_stream::chunk_stream(FILE* f, tracer trace)
    : f_(f), trace_(std::move(trace)), regular_(f != nullptr && is_regular(f)) {
  REELWICK_CHECK(f != nullptr);
}

chunk_stream::~chunk_stream() {
  // The frame chain of "movi" is as long as the movie: walk it with a work
  // list, not by recursion.
  std::vector<chunk*> todo{first_chunk_};
  while (!todo.empty()) {
    chunk* c = todo.back();
    todo.pop_back();
    if (c == nullptr) continue;
    // Links are read before the delete, since they are gone after it.
    todo.push_back(c->peer());
    todo.push_back(c->child());
    delete c;
  }
}

void chunk_stream::reserve(int64_t n) {
  // Written as pos_ > limit_ - n so no sum can overflow: with limit 2147483647 and pos_
  // 2147483640, n = 7 passes and ends exactly at the limit, n = 8 fails.
  if (pos_ > limit_ - n) {
    fail(kExitOutputTooLarge,
         "The movie would grow past 2147483647 bytes, the most that AVI's 32-bit sizes can "
         "describe; stopping before any size wraps (-index lets a movie grow past it)");
  }
}

void chunk_stream::put_byte(int b) {
  reserve(1);
  if (capture_ != nullptr) {
    capture_->push_back(static_cast<uint8_t>(b));
    ++pos_;
    return;
  }
  // putc returns the byte as an unsigned char, so this compare holds only because b is always
  // 0..255.
  if (putc(b, f_) != b) {
    write_failed(errno);
  }
  ++pos_;
}

void chunk_stream::put8(int v) {
  REELWICK_CHECK(static_cast<unsigned>(v) <= 0xffu);
  put_byte(v);
}

void chunk_stream::put16(int v) {
  REELWICK_CHECK(static_cast<unsigned>(v) <= 0xffffu);
  put_byte(v & 0xff);
  put_byte((v >> 8) & 0xff);
}

void chunk_stream::put32(int v) {
  // Through uint32_t so shifts are defined for negative values: -2 goes out as fe ff ff ff.
  const uint32_t u = static_cast<uint32_t>(v);
  put_byte(static_cast<int>(u & 0xff));
  put_byte(static_cast<int>((u >> 8) & 0xff));
  put_byte(static_cast<int>((u >> 16) & 0xff));
  put_byte(static_cast<int>(u >> 24));
}

void chunk_stream::put32u(int64_t v) {
  REELWICK_CHECK(v >= 0 && v <= UINT32_MAX);
  put32(static_cast<int>(static_cast<uint32_t>(v)));
}

void chunk_stream::put64(int64_t v) {
  REELWICK_CHECK(v >= 0);
  // Low word first: 0x100000002 is written as 2, then 1.
  put32u(v & 0xffffffff);
  put32u(v >> 32);
}

void chunk_stream::put_str(fourcc s) {
  for (int i = 0; i < 4; ++i) put8(static_cast<unsigned char>(s[i]));
}

void chunk_stream::put_bytes(const void* p, int l) {
  REELWICK_CHECK(l >= 0);
  reserve(l);
  const size_t n = static_cast<size_t>(l);
  if (capture_ != nullptr) {
    const auto* b = static_cast<const uint8_t*>(p);
    if (n > 0) capture_->insert(capture_->end(), b, b + n);
    pos_ += l;
    return;
  }
  // An empty payload may come without a buffer, which fwrite must not see.
  if (n > 0 && std::fwrite(p, 1, n, f_) != n) {
    write_failed(errno);
  }
  pos_ += l;
}

int64_t chunk_stream::seek(int64_t off, int whence) {
  REELWICK_CHECK(whence == SEEK_SET || whence == SEEK_CUR || whence == SEEK_END);
  // Asking for the position is the common call, twice per chunk: fseek would
  // flush the buffer for it, ftell alone does not.
  const bool tell_only = off == 0 && whence == SEEK_CUR;
  int64_t p = -1;
  if (tell_only || fseeko(f_, off, whence) != -1) p = ftello(f_);
  // fseek writes out the buffer first; a full disk shows up there.
  if (p == -1 && std::ferror(f_)) {
    write_failed(errno);
  }
  if (p == -1) {
    fail(kExitOutputWrite, "Seek on the output file failed (%s) bailing", std::strerror(errno));
  }
  // A device such as /dev/null takes the bytes but not the positions, and
  // sizes measured on it would be nonsense.
  const int64_t expected = tell_only ? pos_ : whence == SEEK_SET ? off : p;
  if (p != expected) {
    fail(kExitOutputWrite,
         "Seek on the output file failed (it does not keep its position: not a regular file?) "
         "bailing");
  }
  // After SEEK_END or SEEK_CUR the mirror takes the file's answer, so later reserve() checks start
  // from the real place.
  pos_ = p;
  return p;
}

void chunk_stream::flush() {
  if (std::fflush(f_) != 0) {
    write_failed(errno);
  }
}

void chunk_stream::patch32(int64_t pos, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  write_at(pos, b, sizeof b);
}

void chunk_stream::write_at(int64_t pos, const uint8_t* p, size_t n) {
  REELWICK_CHECK(capture_ == nullptr);
  // The range must end at or before pos_, so pwrite never extends the file.
  REELWICK_CHECK(pos >= 0 && pos + static_cast<int64_t>(n) <= pos_);
  // Cleared so a short pwrite that sets no errno is still reported, as EIO.
  errno = 0;
  if (pwrite(fileno(f_), p, n, pos) != static_cast<ssize_t>(n)) {
    // Inside the file no new block is needed: a short write is an I/O error.
    write_errno_ = errno == 0 ? EIO : errno;
    write_failed(write_errno_);
  }
}

void chunk_stream::begin_capture(std::vector<uint8_t>* out, int64_t pos) {
  REELWICK_CHECK(capture_ == nullptr && out != nullptr);
  capture_ = out;
  // pos_ counts the captured bytes as if they sat at `pos`, so reserve() checks the limit at that
  // place.
  pos_ = pos;
}

void chunk_stream::end_capture(int64_t back) {
  REELWICK_CHECK(capture_ != nullptr);
  capture_ = nullptr;
  pos_ = back;
}

int64_t chunk_stream::discard_buffer() {
  // Unwritten buffered bytes are thrown away and the error flag reset, so the stream can be used
  // again; -1 if fstat fails.
  __fpurge(f_);
  std::clearerr(f_);
  struct stat st;
  return fstat(fileno(f_), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool chunk_stream::cut(int64_t length) {
  REELWICK_CHECK(length >= 0);
  // pos_ moves only once both the file and the stdio position are cut back.
  if (ftruncate(fileno(f_), length) != 0 || fseeko(f_, length, SEEK_SET) != 0) return false;
  pos_ = length;
  return true;
}

void chunk_stream::set_last_chunk(chunk* ck) {
  REELWICK_CHECK(ck->state() != chunk::Sized);
  REELWICK_CHECK(ck->peer() == nullptr || ck->child() == nullptr);
  last_chunk_ = ck;
}

void chunk_stream::drop_last_chunk() {
  chunk* ck = last_chunk_;
  REELWICK_CHECK(ck != nullptr && ck->prev_ != nullptr);
  REELWICK_CHECK(ck->child_ == nullptr && ck->peer_ == nullptr);
  // A Written chunk is dropped only while nothing is measured and the position is back at its ID
  // (size_pos_ - 4), so none of it is in the output.
  REELWICK_CHECK(ck->state_ != chunk::Written || (ck->bytes_ == 0 && pos_ == ck->size_pos_ - 4));
  chunk* prev = ck->prev_;
  if (prev->peer_ == ck) {
    prev->peer_ = nullptr;
  } else {
    REELWICK_CHECK(prev->child_ == ck);
    prev->child_ = nullptr;
  }
  last_chunk_ = prev;
  // Unlinked, the chunk is out of the destructor's walk; dropped_ owns and frees it.
  dropped_.emplace_back(ck);
}

}  // namespace reelwick
