// The pieces of the cram16 encoder, exposed for its tests and benchmarks.
//
// A block is the 4x4 pixels at columns x..x+3 of rows y, y-1, y-2, y-3, where
// y is the bottom row. Pixel k = 4r + j lies in row y - r and column x + j, so
// 0 is bottom-left and 15 top-right; bit k of a flags word belongs to pixel k.
//
// Block codes, words little-endian:
//
//   kind          words                                          bytes
//   one colour    c16(key) | 0x8000                              2
//   two colours   flags, c16(c0), c16(c1)                        6
//   eight colours flags, then c0, c1 of the quadrants bottom-    18
//                 left, bottom-right, top-left, top-right; the
//                 first of these words carries 0x8000
//
// A flags bit of 1 takes c0, 0 takes c1 (in an eight-colour block, of the
// pixel's own quadrant). Bit 15 of a flags word is always 0, so the first word
// tells a one-colour block and the second an eight-colour block.
//
// Colour word from a colour key (R & 0xF0, G & 0xF0, B & 0xF8):
//
//   bit  15      14-11   10  9-6     5   4-0
//        marker  R >> 4  0   G >> 4  0   B >> 3
//
// A frame is the block codes bottom band first, each band left to right, then
// the end word 0x0000. A skip word 0x8400 + n (n = 1..768) leaves n blocks as
// the previous frame had them.
#ifndef REELWICK_CODEC_CRAM16_CODER_H_
#define REELWICK_CODEC_CRAM16_CODER_H_

#include <cstddef>
#include <cstdint>

#include "picture/picture.h"
#include "util/check.h"

namespace reelwick {

// A colour key and how many pixels have it.
struct color_entry {
  uint32_t key;  // 0x00RRGGBB, already masked to the key's bits
  int count;
};

constexpr int kBlockPixels = 16;

// The most bytes a w x h frame's code takes: eight colours in every block,
// then the end word.
inline size_t max_frame_bytes(int w, int h) {
  return 18 * static_cast<size_t>(w / 4) * static_cast<size_t>(h / 4) + 2;
}

// The three kinds of block coded in a frame.
struct block_counts {
  int eight = 0;
  int two = 0;
  int one = 0;
};

constexpr uint32_t kKeyMask = 0xF0F0F8;
constexpr uint16_t kMarker = 0x8000;
constexpr int kMaxRun = 768;
constexpr uint16_t kSkipBase = 0x8400;

inline void put_word(uint8_t* at, uint16_t w) {
  at[0] = static_cast<uint8_t>(w & 0xff);
  at[1] = static_cast<uint8_t>(w >> 8);
}

inline void append_word(uint8_t*& bp, uint16_t w) {
  put_word(bp, w);
  bp += 2;
}

// Colour word of a key, bit 15 clear.
constexpr uint16_t to_c16(uint32_t key) {
  return static_cast<uint16_t>((key >> 20 & 0xf) << 11 | (key >> 12 & 0xf) << 6 |
                               (key & 0xff) >> 3);
}

// Adds the pixels of one row segment [first, end) to a census in first-met
// order and returns the new number of entries. REQUIRES: room for every new key.
int count_colors(color_entry* table, int max_nc, int nc, const uint8_t* row, int first, int end);

// Appends the code of block (x, y) at bp and counts its kind.
void code_block(const picture* p, int x, int y, uint8_t*& bp, block_counts& counts);

// Appends the codes of the band of blocks whose bottom row is y, left to
// right, at bp and counts their kinds. REQUIRES: the width is a multiple of 4.
void code_band(const picture* p, int y, uint8_t*& bp, block_counts& counts);

// Length of the block code at `code`: 2, 6 or 18.
inline int block_size(const uint8_t* code) {
  const uint8_t hi0 = code[1];
  if (hi0 & 0x80) {
    REELWICK_CHECK(hi0 < 0x84 || hi0 > 0x87);  // a full code holds no skip word
    return 2;
  }
  return (code[3] & 0x80) ? 18 : 6;
}

// Writes into `out` the frame code `code` (len bytes, end word included) with
// every run of blocks whose code equals the one in `last` (the previous
// frame's full code) replaced by a skip word. Returns the length written,
// never more than len; adds the blocks replaced to `skipped`.
int skip_unchanged(const uint8_t* last, const uint8_t* code, int len, uint8_t* out, int& skipped);

}  // namespace reelwick

#endif  // REELWICK_CODEC_CRAM16_CODER_H_
