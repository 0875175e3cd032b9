// libFuzzer target: the PNG reader on arbitrary bytes.
//
// The input is read as a stream is, by read_png_bytes() (through fmemopen),
// and the bytes it returns are decoded; the decoder is also handed the whole
// input. Each input is tried twice: as it is, and with the CRC of every chunk
// mended, so that mutations get past the checksums into the header, the
// palette and the compressed rows. A stop with a picture's status (18, 21,
// 24) is the reader refusing the file, an expected outcome; a signal, a failed
// REELWICK_CHECK, a sanitizer report, a leak, a byte read past IEND, a picture
// whose size is not its IHDR's, or two decodes of the same file that disagree,
// is a finding.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/png_bytes.h"
#include "picture/input.h"
#include "png/png.h"
#include "util/fail.h"

namespace {

using bytes = std::vector<uint8_t>;
using reelwick::fuzzing::be32;
using reelwick::fuzzing::mend_crcs;

volatile unsigned g_sink;  // keeps the reads of every row

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "png_fuzz: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

bool picture_status(int status) {
  return status == reelwick::kExitPictureRead || status == reelwick::kExitPictureLimit ||
         status == reelwick::kExitPictureDamaged;
}

// The outcome of one decode: the picture, or the status it stopped with.
struct outcome {
  std::unique_ptr<reelwick::png> picture;
  int status = 0;
};

outcome decode(const uint8_t* data, size_t size) {
  outcome o;
  auto p = std::make_unique<reelwick::png>();
  try {
    p->decode(data, size, "fuzz.png");
  } catch (const reelwick::stop_error& e) {
    if (!picture_status(e.status)) {
      std::fprintf(stderr, "png_fuzz: stop with status %d: %s\n", e.status, e.what());
      finding("the decoder stopped with a status that is not a picture's");
    }
    o.status = e.status;
    return o;
  }
  // The size is the IHDR's, which follows the signature and the chunk header.
  if (size < 24 || p->w() != static_cast<int64_t>(be32(data + 16)) ||
      p->h() != static_cast<int64_t>(be32(data + 20))) {
    finding("a picture whose size is not its IHDR's");
  }
  if (!reelwick::picture::fits(p->w(), p->h())) finding("a picture beyond the limits");
  // Every row in full, so AddressSanitizer sees each one in bounds.
  unsigned sum = 0;
  for (int y = 0; y < p->h(); ++y) {
    const uint8_t* row = p->row_ptr(y);
    for (size_t i = 0; i < p->row_bytes(); ++i) sum += row[i];
  }
  g_sink = sum;
  o.picture = std::move(p);
  return o;
}

// The chunks after the signature end with the first IEND, where the bytes end.
bool ends_after_first_iend(const bytes& file) {
  for (size_t at = 8; at + 12 <= file.size();) {
    const size_t end = at + 12 + be32(file.data() + at);
    if (std::memcmp(file.data() + at + 4, "IEND", 4) == 0) return end == file.size();
    at = end;
  }
  return false;
}

bool same_pixels(const reelwick::png& a, const reelwick::png& b) {
  return a.w() == b.w() && a.h() == b.h() &&
         std::memcmp(a.samples(), b.samples(), a.sample_bytes()) == 0;
}

void try_input(const uint8_t* data, size_t size) {
  const outcome whole = decode(data, size);
  if (size == 0) return;  // fmemopen wants a buffer

  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) finding("fmemopen failed");
  bytes file;
  bool read = false;
  size_t next = 0;
  {
    reelwick::picture_input in(f, "fuzz.png");
    try {
      file = reelwick::read_png_bytes(in, "fuzz.png");
      read = true;
    } catch (const reelwick::stop_error& e) {
      if (!picture_status(e.status))
        finding("reading stopped with a status that is not a picture's");
    }
    uint8_t b;
    next = in.peek(&b, 1) == 1 ? 1 : 0;
    if (read && next == 1 && (file.size() >= size || b != data[file.size()])) {
      finding("the byte after the file is not the next one of the input");
    }
  }
  std::fclose(f);
  if (!read) {
    // The whole input holds the same chunks, or more of them.
    if (whole.picture != nullptr) finding("read_png_bytes refused what the decoder took");
    return;
  }
  if (file.size() > size || std::memcmp(file.data(), data, file.size()) != 0) {
    finding("read_png_bytes returned bytes that are not the input's");
  }
  if (next == 0 && file.size() != size) finding("read_png_bytes took bytes it did not return");
  if (!ends_after_first_iend(file)) finding("read_png_bytes stopped elsewhere than after IEND");
  // Bytes after IEND change nothing.
  const outcome framed = decode(file.data(), file.size());
  if ((framed.picture == nullptr) != (whole.picture == nullptr) ||
      (framed.picture != nullptr && !same_pixels(*framed.picture, *whole.picture)) ||
      framed.status != whole.status) {
    finding("the file read from a stream and the whole input decode differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try_input(data, size);
  const bytes mended = mend_crcs(data, size);
  if (mended.size() >= 8 && std::memcmp(mended.data(), data, size) != 0) {
    try_input(mended.data(), mended.size());
  }
  return 0;
}
