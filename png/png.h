// One picture read from a PNG file: the compressed rows inflated whole by
// libdeflate, unfiltered and made RGB by the reader itself (png/rows.h); the
// chunks before them read and checked by libspng, which also decodes, a row
// at a time, any rows that are not plainly sound, so that it decides what
// they make or in what words they are refused.
//
// Accepted: every colour type (grey, grey + alpha, RGB, RGBA, palette) at
// every bit depth the format allows it (1 to 16), interlaced (Adam7) or not,
// with or without tRNS. A file is read by its chunk framing, from the
// signature to the IEND chunk:
//
//   8 bytes  signature 89 50 4E 47 0D 0A 1A 0A
//   then     chunks: length (4 bytes, big-endian, at most 2^31 - 1), type
//            (4 ASCII letters), length bytes of data, CRC-32 of type and
//            data; IHDR (13 bytes) first, IEND last.
//
// Only the chunks that make the pixels reach the decoder: IHDR, PLTE, IDAT
// and IEND, whose CRCs must match, as must the Adler-32 that ends the
// compressed rows. Ancillary chunks (text, colour profiles,
// gamma, transparency, animation) are skipped unread, even when broken; an
// unknown critical chunk is damage. A file holds at most kMaxPngFileBytes
// bytes, its picture must fit picture::fits(), and its compressed rows must
// be long enough to make the picture before samples are allocated for it.
//
// Pixels become 8-bit RGB as ffmpeg's conversion to rgb24 makes them: grey is
// copied to R, G and B; grey of 1, 2 or 4 bits is stretched to 0-255 (times
// 255, 85, 17); a palette index takes its entry's colour; alpha, tRNS
// included, is dropped, not blended; no gamma or colour profile is applied.
// 16-bit samples keep their high byte, where ffmpeg rounds: those may differ
// from ffmpeg's by 1.
//
// A file that cannot be read this way ends the run (fail()): status 18 when
// it is cut short or a read fails, 21 when its size passes the limits, 24
// when it is damaged.
#ifndef REELWICK_PNG_PNG_H_
#define REELWICK_PNG_PNG_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "picture/input.h"
#include "picture/picture.h"

namespace reelwick {

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The most bytes a PNG file may have: the limit of every size in the movie.
// The whole file is held in memory while it is decoded.
inline constexpr int64_t kMaxPngFileBytes = INT32_MAX;

// Reads the bytes of one PNG file from `in`, whose 8-byte signature lies
// ahead, by its chunk framing (length, type, data, CRC) up to and including
// the IEND chunk, and no byte further: in a stream the next picture starts
// right after. IHDR must come first and is checked against the picture limits
// before any large allocation; the buffer then grows as bytes arrive, never
// by a length the file states. `come`: bytes of the file known to have come
// already, held in memory (a stream's), which get their room at once.
// REQUIRES: in is open.
std::vector<uint8_t> read_png_bytes(picture_input& in, const char* name, size_t come = 0);

// The width and height that the IHDR chunk of a file read by read_png_bytes()
// declares, within the picture limits.
struct png_size {
  int w;
  int h;
};
png_size declared_size(const std::vector<uint8_t>& file);

class png : public picture {
 public:
  png() = default;  // nothing decoded yet

  // Decodes a whole PNG file held in memory to 8-bit RGB, `name` naming it in
  // messages. Thread-safe; prints nothing. REQUIRES: nothing decoded yet.
  void decode(const uint8_t* data, size_t size, const char* name);
  // Decodes as decode() does, every row by libspng: the reference the
  // decoder is tested against.
  void decode_with_libspng(const uint8_t* data, size_t size, const char* name);

  // Who made the rows of a decoded picture: libdeflate and the reader's own
  // unfiltering, the fast path for sound rows, or libspng, for any others
  // and for 16-bit pictures of more than about 32 million pixels.
  enum class rows_by { libdeflate, libspng };
  rows_by rows_made_by() const { return rows_made_by_; }

  // The trace lines of a PNG picture: "png for NAME at ADDR" (this object),
  // and, once its samples were allocated, "png image at ADDR" (the samples),
  // like the PPM reader's two lines.
  void trace(const char* name) const;
  // The second of those lines alone, when it is due: for a reader that
  // printed the first one before decoding.
  void trace_samples() const;

 private:
  void decode_with(const uint8_t* data, size_t size, const char* name, rows_by how);

  rows_by rows_made_by_ = rows_by::libspng;
};

}  // namespace reelwick

#endif  // REELWICK_PNG_PNG_H_
