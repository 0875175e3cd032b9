// A plain cram16 block coder, written line by line from the coding rules with
// no shortcut, to check the fast coder in codec/ block for block.
#ifndef REELWICK_TESTS_CRAM16_REFERENCE_H_
#define REELWICK_TESTS_CRAM16_REFERENCE_H_

#include <cstdint>
#include <utility>

#include "codec/cram16_coder.h"
#include "ppm/ppm.h"

namespace reelwick::testing::reference {

inline uint32_t pixel(const picture* p, int x, int y) {
  const uint8_t* s = p->row_ptr(y) + 3 * x;
  return uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8 | uint32_t{s[2]};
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

// c0: highest count, earliest on a tie; c1: farthest from c0, earliest on a
// tie, c0 when nothing is farther than 0.
inline pair choose(const color_entry* table, int nc) {
  int i0 = 0;
  for (int i = 1; i < nc; ++i)
    if (table[i].count > table[i0].count) i0 = i;
  int i1 = -1, far = 0;
  for (int i = 0; i < nc; ++i) {
    const int d = distance2(table[i].key, table[i0].key);
    if (d > far) far = d, i1 = i;
  }
  return {table[i0].key, table[i1 < 0 ? i0 : i1].key};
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
  uint8_t* first = bp;
  bp += 2;
  color_entry table[16];
  int nc = 0;
  for (int r = 0; r < 4; ++r) nc = count_colors(table, 16, nc, p->row_ptr(y - r), x, x + 4);
  unsigned flags = 0;
  if (nc == 1) {
    ++counts.one;
    bp = first;
    word(bp, to_c16(table[0].key) | 0x8000u);
    return;
  }
  if (nc == 2) {
    ++counts.two;
    pair pr = choose(table, 2);
    for (int k = 0; k < 16; ++k)
      if (nearer_c0(pixel(p, x + k % 4, y - k / 4), pr)) flags |= 1u << k;
    if (flags & 0x8000) {
      std::swap(pr.c0, pr.c1);
      flags ^= 0xffff;
    }
    word(bp, to_c16(pr.c0));
    word(bp, to_c16(pr.c1));
  } else {
    ++counts.eight;
    // Quadrants bottom-left, bottom-right, top-left, top-right.
    const int qxs[4] = {x, x + 2, x, x + 2};
    const int qys[4] = {y, y, y - 2, y - 2};
    const int base_bit[4] = {0, 2, 8, 10};
    for (int q = 0; q < 4; ++q) {
      const int qx = qxs[q], qy = qys[q];
      const uint32_t ll = pixel(p, qx, qy), lr = pixel(p, qx + 1, qy);
      const uint32_t ul = pixel(p, qx, qy - 1), ur = pixel(p, qx + 1, qy - 1);
      color_entry qt[4];
      int qn = count_colors(qt, 4, 0, p->row_ptr(qy), qx, qx + 2);
      qn = count_colors(qt, 4, qn, p->row_ptr(qy - 1), qx, qx + 2);
      pair pr = choose(qt, qn);
      unsigned lower = (nearer_c0(ll, pr) ? 1u : 0u) | (nearer_c0(lr, pr) ? 2u : 0u);
      unsigned upper = nearer_c0(ul, pr) ? 1u : 0u;
      if (nearer_c0(ur, pr)) {
        std::swap(pr.c0, pr.c1);
        lower ^= 3;
        upper ^= 1;
      }
      flags |= lower << base_bit[q] | upper << (base_bit[q] + 4);
      word(bp, to_c16(pr.c0) | (q == 0 ? 0x8000u : 0u));
      word(bp, to_c16(pr.c1));
    }
  }
  first[0] = static_cast<uint8_t>(flags & 0xff);
  first[1] = static_cast<uint8_t>(flags >> 8);
}

}  // namespace reelwick::testing::reference

#endif  // REELWICK_TESTS_CRAM16_REFERENCE_H_
