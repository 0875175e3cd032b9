#include <cstdint>
#include <utility>

#include "codec/cram16_coder.h"
#include "util/check.h"

namespace reelwick {
namespace {

constexpr int kBlockColors = 16;
constexpr int kQuadrantColors = 4;

uint32_t pixel_at(const uint8_t* s) {
  return uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8 | uint32_t{s[2]};
}

int red(uint32_t c) { return static_cast<int>(c >> 16); }
int green(uint32_t c) { return static_cast<int>((c >> 8) & 0xff); }
int blue(uint32_t c) { return static_cast<int>(c & 0xff); }

int distance2(uint32_t a, uint32_t b) {
  const int dr = red(a) - red(b);
  const int dg = green(a) - green(b);
  const int db = blue(a) - blue(b);
  return dr * dr + dg * dg + db * db;
}

// The pair a block or quadrant is drawn with.
struct color_pair {
  uint32_t c0;
  uint32_t c1;
};

// c0: the most frequent key, the earliest on a tie. c1: the key farthest
// from c0, the earliest on a tie; c0 itself when every key equals it.
color_pair choose_pair(const color_entry* table, int nc) {
  int i0 = 0;
  for (int i = 1; i < nc; ++i) {
    if (table[i].count > table[i0].count) i0 = i;
  }
  const uint32_t c0 = table[i0].key;
  uint32_t c1 = c0;
  int far = 0;
  for (int i = 0; i < nc; ++i) {
    const int d = distance2(table[i].key, c0);
    if (d > far) {
      far = d;
      c1 = table[i].key;
    }
  }
  return {c0, c1};
}

// Raw samples against the keys; a tie goes to c1.
bool nearer_c0(uint32_t pixel, const color_pair& pair) {
  return distance2(pixel, pair.c0) < distance2(pixel, pair.c1);
}

}  // namespace

uint16_t to_c16(uint32_t key) {
  const uint32_t w = (key >> 20 & 0xf) << 11 | (key >> 12 & 0xf) << 6 | (key & 0xff) >> 3;
  REELWICK_CHECK((w & kMarker) == 0);
  return static_cast<uint16_t>(w);
}

int count_colors(color_entry* table, int max_nc, int nc, const uint8_t* row, int first, int end) {
  for (int x = first; x < end; ++x) {
    const uint32_t key = pixel_at(row + 3 * x) & kKeyMask;
    int i = 0;
    while (i < nc && table[i].key != key) ++i;
    if (i == nc) {
      REELWICK_CHECK(nc < max_nc);
      table[nc++] = {key, 0};
    }
    ++table[i].count;
  }
  return nc;
}

uint16_t encode_2color(uint8_t*& bp, const ppm* p, int x, int y, const color_entry* table) {
  color_pair pair = choose_pair(table, 2);
  REELWICK_CHECK(pair.c0 != pair.c1);
  unsigned flags = 0;
  for (int r = 0; r < 4; ++r) {
    const uint8_t* row = p->row_ptr(y - r) + 3 * x;
    for (int j = 0; j < 4; ++j) {
      if (nearer_c0(pixel_at(row + 3 * j), pair)) flags |= 1u << (4 * r + j);
    }
  }
  // Bit 15 set would make the flags word read as a one-colour block.
  if (flags & kMarker) {
    std::swap(pair.c0, pair.c1);
    flags ^= 0xffff;
  }
  append_word(bp, to_c16(pair.c0));
  append_word(bp, to_c16(pair.c1));
  return static_cast<uint16_t>(flags);
}

quadrant_bits encode_quadrant(uint8_t*& bp, const ppm* p, int qx, int qy, bool first) {
  const uint8_t* lower = p->row_ptr(qy) + 3 * qx;
  const uint8_t* upper = p->row_ptr(qy - 1) + 3 * qx;
  color_entry table[kQuadrantColors];
  int nc = count_colors(table, kQuadrantColors, 0, lower, 0, 2);
  nc = count_colors(table, kQuadrantColors, nc, upper, 0, 2);

  color_pair pair = choose_pair(table, nc);
  quadrant_bits bits{0, 0};
  if (nearer_c0(pixel_at(lower), pair)) bits.lower |= 1;
  if (nearer_c0(pixel_at(lower + 3), pair)) bits.lower |= 2;
  if (nearer_c0(pixel_at(upper), pair)) bits.upper |= 1;
  // The top-right pixel always takes c1: in the top-right quadrant its flag
  // is bit 15 of the block, which must stay clear.
  if (nearer_c0(pixel_at(upper + 3), pair)) {
    std::swap(pair.c0, pair.c1);
    bits.lower ^= 3;
    bits.upper ^= 1;
  }
  append_word(bp, static_cast<uint16_t>(to_c16(pair.c0) | (first ? kMarker : 0)));
  append_word(bp, to_c16(pair.c1));
  return bits;
}

void code_block(const ppm* p, int x, int y, uint8_t*& bp, block_counts& counts) {
  uint8_t* first_word = bp;
  bp += 2;

  color_entry table[kBlockColors];
  int nc = 0;
  for (int r = 0; r < 4; ++r) nc = count_colors(table, kBlockColors, nc, p->row_ptr(y - r), x, x + 4);
  REELWICK_CHECK(nc >= 1);

  uint16_t word;
  if (nc >= 3) {
    ++counts.eight;
    // Quadrant bits land where their pixels' indices are.
    const quadrant_bits bl = encode_quadrant(bp, p, x, y, true);
    const quadrant_bits br = encode_quadrant(bp, p, x + 2, y, false);
    const quadrant_bits tl = encode_quadrant(bp, p, x, y - 2, false);
    const quadrant_bits tr = encode_quadrant(bp, p, x + 2, y - 2, false);
    const unsigned flags = bl.lower | br.lower << 2 | bl.upper << 4 | br.upper << 6 |
                           tl.lower << 8 | tr.lower << 10 | tl.upper << 12 | tr.upper << 14;
    REELWICK_CHECK((flags & kMarker) == 0);
    word = static_cast<uint16_t>(flags);
  } else if (nc == 2) {
    ++counts.two;
    word = encode_2color(bp, p, x, y, table);
  } else {
    ++counts.one;
    // Bit 10 of a colour word is 0, so this never reads as a skip word.
    word = static_cast<uint16_t>(to_c16(table[0].key) | kMarker);
  }
  put_word(first_word, word);
}

}  // namespace reelwick
