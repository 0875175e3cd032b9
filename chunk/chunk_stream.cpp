#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "chunk/chunk.h"
#include "util/check.h"
#include "util/fail.h"

namespace reelwick {

chunk_stream::chunk_stream(FILE* f) : f_(f) {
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
    todo.push_back(c->peer());
    todo.push_back(c->child());
    delete c;
  }
}

void chunk_stream::reserve(long n) {
  if (pos_ > INT32_MAX - n) {
    fail(kExitOutputTooLarge,
         "The movie would grow past 2147483647 bytes, the most that AVI's 32-bit sizes can "
         "describe; stopping before any size wraps");
  }
}

void chunk_stream::put_byte(int b) {
  reserve(1);
  if (putc(b, f_) != b) {
    fail(kExitOutputWrite, "Write on the output file failed (%s) bailing", std::strerror(errno));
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
  const uint32_t u = static_cast<uint32_t>(v);
  put_byte(static_cast<int>(u & 0xff));
  put_byte(static_cast<int>((u >> 8) & 0xff));
  put_byte(static_cast<int>((u >> 16) & 0xff));
  put_byte(static_cast<int>(u >> 24));
}

void chunk_stream::put_str(const char* s) {
  for (; *s != '\0'; ++s) put8(static_cast<unsigned char>(*s));
}

void chunk_stream::put_bytes(const void* p, int l) {
  REELWICK_CHECK(l >= 0);
  reserve(l);
  const size_t n = static_cast<size_t>(l);
  // An empty payload may come without a buffer, which fwrite must not see.
  if (n > 0 && std::fwrite(p, 1, n, f_) != n) {
    fail(kExitOutputWrite, "Write on the output file failed (%s) bailing", std::strerror(errno));
  }
  pos_ += l;
}

long chunk_stream::seek(long off, int whence) {
  REELWICK_CHECK(whence == SEEK_SET || whence == SEEK_CUR || whence == SEEK_END);
  // Asking for the position is the common call, twice per chunk: fseek would
  // flush the buffer for it, ftell alone does not.
  const bool tell_only = off == 0 && whence == SEEK_CUR;
  long p = -1;
  if (tell_only || std::fseek(f_, off, whence) != -1) p = std::ftell(f_);
  // fseek writes out the buffer first; a full disk shows up there.
  if (p == -1 && std::ferror(f_)) {
    fail(kExitOutputWrite, "Write on the output file failed (%s) bailing", std::strerror(errno));
  }
  if (p == -1) {
    fail(kExitOutputWrite, "Seek on the output file failed (%s) bailing", std::strerror(errno));
  }
  // A device such as /dev/null takes the bytes but not the positions, and
  // sizes measured on it would be nonsense.
  const long expected = tell_only ? pos_ : whence == SEEK_SET ? off : p;
  if (p != expected) {
    fail(kExitOutputWrite,
         "Seek on the output file failed (it does not keep its position: not a regular file?) "
         "bailing");
  }
  pos_ = p;
  return p;
}

void chunk_stream::set_last_chunk(chunk* ck) {
  REELWICK_CHECK(ck->state() != chunk::Sized);
  REELWICK_CHECK(ck->peer() == nullptr || ck->child() == nullptr);
  last_chunk_ = ck;
}

}  // namespace reelwick
