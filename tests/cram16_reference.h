// A plain cram16 block coder, written line by line from the coding rules with
// no shortcut, to check the fast coder in codec/ block for block. It calls
// nothing in codec/: a fault there would otherwise be made twice and agree.
//
// The rules it follows (codec/cram16_coder.h draws the same layout):
//   - A pixel's key is R & 0xF0, G & 0xF0, B & 0xF8; a census lists the keys
//     of a block (or quadrant) in the order first met, with their counts.
//   - Colour word of a key: (R >> 4) << 11 | (G >> 4) << 6 | B >> 3; bit 15,
//     the marker, is set on a one-colour word and on the first colour word of
//     an eight-colour block.
//   - One key: the marked colour word alone. Two keys: flags, c0, c1. More:
//     flags, then c0, c1 of each quadrant (bottom-left, bottom-right, top-left,
//     top-right), each drawn from the quadrant's own census.
//   - c0 is the key counted most, the earliest on a tie; c1 the key farthest
//     from c0, the earliest on a tie, c0 when none is farther than 0. A pixel
//     takes c0 (flag 1) when its raw samples are strictly nearer c0 than c1.
//   - Flag bit 15 (the top-right pixel) must be 0, so the top-right pixel of a
//     two-colour block, and the upper-right pixel of every quadrant, takes c1:
//     where it would take c0, the pair swaps and the flags of that block or
//     quadrant invert.
#ifndef REELWICK_TESTS_CRAM16_REFERENCE_H_
#define REELWICK_TESTS_CRAM16_REFERENCE_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "codec/cram16_coder.h"  // block_counts only
#include "picture/picture.h"

namespace reelwick::testing::reference {

// Pixel (x, y) as 0x00RRGGBB.
inline uint32_t pixel(const picture* p, int x, int y) {
  const uint8_t* s = p->row_ptr(y) + 3 * x;
  return uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8 | uint32_t{s[2]};
}

inline unsigned red(uint32_t c) {
  return (c >> 16) & 0xff;
}
inline unsigned green(uint32_t c) {
  return (c >> 8) & 0xff;
}
inline unsigned blue(uint32_t c) {
  return c & 0xff;
}

inline uint32_t key_of(uint32_t c) {
  return (red(c) & 0xF0) << 16 | (green(c) & 0xF0) << 8 | (blue(c) & 0xF8);
}

inline uint16_t colour_word(uint32_t key, bool marker) {
  const unsigned w = (red(key) >> 4) << 11 | (green(key) >> 4) << 6 | blue(key) >> 3;
  return static_cast<uint16_t>(w | (marker ? 0x8000u : 0u));
}

struct entry {
  uint32_t key;
  int count;
};

inline std::vector<entry> census(const uint32_t* pixels, int n) {
  std::vector<entry> table;
  for (int k = 0; k < n; ++k) {
    const uint32_t key = key_of(pixels[k]);
    size_t i = 0;
    while (i < table.size() && table[i].key != key) ++i;
    if (i == table.size()) table.push_back({key, 0});
    ++table[i].count;
  }
  return table;
}

inline int distance2(uint32_t a, uint32_t b) {
  int d = 0;
  for (int shift : {16, 8, 0}) {
    const int diff = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    d += diff * diff;
  }
  return d;
}

struct pair {
  uint32_t c0, c1;
};

inline pair choose(const std::vector<entry>& table) {
  size_t i0 = 0;
  for (size_t i = 1; i < table.size(); ++i)
    if (table[i].count > table[i0].count) i0 = i;
  pair pr = {table[i0].key, table[i0].key};
  int far = 0;
  for (const entry& e : table) {
    const int d = distance2(e.key, pr.c0);
    if (d > far) far = d, pr.c1 = e.key;
  }
  return pr;
}

inline bool nearer_c0(uint32_t px, const pair& pr) {
  return distance2(px, pr.c0) < distance2(px, pr.c1);
}

inline void word(uint8_t*& bp, unsigned w) {
  *bp++ = static_cast<uint8_t>(w & 0xff);
  *bp++ = static_cast<uint8_t>(w >> 8);
}

// Appends the code of block (x, y) and counts its kind.
inline void code_block(const picture* p, int x, int y, uint8_t*& bp, block_counts& counts) {
  // Pixel k is in row y - k / 4 and column x + k % 4, the order of the flags.
  uint32_t px[16];
  for (int k = 0; k < 16; ++k) px[k] = pixel(p, x + k % 4, y - k / 4);
  const std::vector<entry> table = census(px, 16);
  if (table.size() == 1) {
    ++counts.one;
    word(bp, colour_word(table[0].key, true));
    return;
  }
  uint8_t* first = bp;
  bp += 2;
  unsigned flags = 0;
  if (table.size() == 2) {
    ++counts.two;
    pair pr = choose(table);
    for (int k = 0; k < 16; ++k)
      if (nearer_c0(px[k], pr)) flags |= 1u << k;
    if (flags & 0x8000) {
      std::swap(pr.c0, pr.c1);
      flags ^= 0xffff;
    }
    word(bp, colour_word(pr.c0, false));
    word(bp, colour_word(pr.c1, false));
  } else {
    ++counts.eight;
    // Quadrants bottom-left, bottom-right, top-left, top-right, by the flags
    // bit of their lower-left pixel; the others are +1, +4 and +5 from it.
    const int lower_left[4] = {0, 2, 8, 10};
    for (int q = 0; q < 4; ++q) {
      const int ll = lower_left[q];
      const int bits[4] = {ll, ll + 1, ll + 4, ll + 5};
      const uint32_t qpx[4] = {px[bits[0]], px[bits[1]], px[bits[2]], px[bits[3]]};
      pair pr = choose(census(qpx, 4));
      unsigned qflags = 0;
      for (int b : bits)
        if (nearer_c0(px[b], pr)) qflags |= 1u << b;
      if (qflags & 1u << bits[3]) {  // the upper-right pixel takes c1
        std::swap(pr.c0, pr.c1);
        for (int b : bits) qflags ^= 1u << b;
      }
      flags |= qflags;
      word(bp, colour_word(pr.c0, q == 0));
      word(bp, colour_word(pr.c1, false));
    }
  }
  first[0] = static_cast<uint8_t>(flags & 0xff);
  first[1] = static_cast<uint8_t>(flags >> 8);
}

}  // namespace reelwick::testing::reference

#endif  // REELWICK_TESTS_CRAM16_REFERENCE_H_
