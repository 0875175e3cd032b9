#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/cram16_coder.h"
#include "util/check.h"

namespace reelwick {
namespace {

constexpr int kBlockPixels = 16;

uint32_t pixel_at(const uint8_t* s) {
  return uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8 | uint32_t{s[2]};
}

int red(uint32_t c) {
  return static_cast<int>(c >> 16);
}
int green(uint32_t c) {
  return static_cast<int>((c >> 8) & 0xff);
}
int blue(uint32_t c) {
  return static_cast<int>(c & 0xff);
}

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

// Raw samples against the keys; a tie goes to c1. The difference of the two
// squared distances is linear in the pixel, so the test is one dot product
// against a threshold, exact in integers.
struct nearer_test {
  explicit nearer_test(const color_pair& pair)
      : dr(2 * (red(pair.c1) - red(pair.c0))),
        dg(2 * (green(pair.c1) - green(pair.c0))),
        db(2 * (blue(pair.c1) - blue(pair.c0))),
        limit(distance2(pair.c1, 0) - distance2(pair.c0, 0)) {}
  unsigned operator()(uint32_t pixel) const {
    return red(pixel) * dr + green(pixel) * dg + blue(pixel) * db < limit;
  }
  int dr, dg, db, limit;
};

// Swaps the pair when `on` is 1, without a branch on picture data.
void swap_if(color_pair& pair, unsigned on) {
  const uint32_t flip = (pair.c0 ^ pair.c1) & (0u - on);
  pair.c0 ^= flip;
  pair.c1 ^= flip;
}

// The rows of block (x, y), bottom first, at column x: four bounds checks per
// block, none per pixel.
struct block_rows {
  block_rows(const ppm* p, int x, int y) {
    for (int r = 0; r < 4; ++r) row[r] = p->row_ptr(y - r) + 3 * x;
  }
  const uint8_t* row[4];
};

// Little-endian loads of a row segment's 12 bytes.
struct segment {
  explicit segment(const uint8_t* s) {
    std::memcpy(&lo, s, 8);
    std::memcpy(&hi, s + 8, 4);
  }
  uint64_t lo;
  uint32_t hi;
};

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// The four pixels of a row segment. On a little-endian machine from one 8-
// and one 4-byte load: each pixel's bytes moved to the top three bytes of a
// word and reversed give R << 16 | G << 8 | B.
void load_row(const uint8_t* s, uint32_t* px) {
  if constexpr (kLittleEndian) {
    const segment seg(s);
    px[0] = __builtin_bswap32(static_cast<uint32_t>(seg.lo << 8));
    px[1] = __builtin_bswap32(static_cast<uint32_t>(seg.lo >> 16) & 0xffffff00);
    px[2] = __builtin_bswap32((static_cast<uint32_t>(seg.lo >> 40) & 0xffff00) | seg.hi << 24);
    px[3] = __builtin_bswap32(seg.hi & 0xffffff00);
  } else {
    for (int j = 0; j < 4; ++j) px[j] = pixel_at(s + 3 * j);
  }
}

// The 16 raw pixels of a block in flags-bit order.
void load_block(const block_rows& rows, uint32_t (&px)[kBlockPixels]) {
  for (int r = 0; r < 4; ++r) load_row(rows.row[r], px + 4 * r);
}

// True when all 16 pixels have the key of the first. Most blocks of most
// pictures are one colour, so this looks at the samples in place: each row
// segment, masked to the key bits, against the first pixel's key repeated.
bool one_color(const block_rows& rows) {
  if constexpr (kLittleEndian) {
    // Key bits of R, G, B, R, G, B, ... as little-endian words.
    constexpr uint64_t kMaskLo = 0xF0F0F8F0F0F8F0F0;
    constexpr uint32_t kMaskHi = 0xF8F0F0F8;
    const uint64_t first = segment(rows.row[0]).lo & 0xffffff;
    const uint64_t want_lo = first | first << 24 | first << 48;
    const uint32_t want_hi = static_cast<uint32_t>(first >> 16 | first << 8);
    uint64_t diff = 0;
    for (const uint8_t* row : rows.row) {
      const segment seg(row);
      diff |= ((seg.lo ^ want_lo) & kMaskLo) | ((seg.hi ^ want_hi) & kMaskHi);
    }
    return diff == 0;
  } else {
    const uint32_t key = pixel_at(rows.row[0]) & kKeyMask;
    for (const uint8_t* row : rows.row) {
      for (int j = 0; j < 4; ++j) {
        if ((pixel_at(row + 3 * j) & kKeyMask) != key) return false;
      }
    }
    return true;
  }
}

// The census of a block that is not one colour, as far as coding needs it:
// the first key, the first other key and their counts in table[0..1];
// returns 2, or 3 for three keys or more (the table then means nothing).
int count_colors(const uint32_t (&px)[kBlockPixels], color_entry (&table)[2]) {
  const uint32_t a = px[0] & kKeyMask;
  int i = 1;
  while ((px[i] & kKeyMask) == a) ++i;  // a different key exists
  const uint32_t b = px[i] & kKeyMask;
  int na = 0;
  int nb = 0;
  for (int k = 0; k < kBlockPixels; ++k) {
    na += (px[k] & kKeyMask) == a;
    nb += (px[k] & kKeyMask) == b;
  }
  table[0] = {a, na};
  table[1] = {b, nb};
  return na + nb == kBlockPixels ? 2 : 3;
}

uint16_t encode_2color(uint8_t*& bp, const uint32_t (&px)[kBlockPixels], const color_entry* table) {
  color_pair pair = choose_pair(table, 2);
  REELWICK_CHECK(pair.c0 != pair.c1);
  const nearer_test nearer(pair);
  unsigned flags = 0;
  for (int k = 0; k < kBlockPixels; ++k) flags |= nearer(px[k]) << k;
  // Bit 15 set would make the flags word read as a one-colour block.
  const unsigned top_right = flags >> 15;
  swap_if(pair, top_right);
  flags ^= 0xffff & (0u - top_right);
  append_word(bp, to_c16(pair.c0));
  append_word(bp, to_c16(pair.c1));
  return static_cast<uint16_t>(flags);
}

// A quadrant's pixels in the order of its census: lower-left (ll),
// lower-right (lr), upper-left (ul), upper-right (ur). Picking c0 and c1 by
// position gives what choose_pair gives on the census: a repeated key has its
// first position's count and distance, and strict comparisons keep the
// earliest. The pixels come as values, not an array, so nothing waits on a
// store.
quadrant_bits encode_quadrant(uint8_t*& bp, uint32_t ll, uint32_t lr, uint32_t ul, uint32_t ur,
                              bool first) {
  const uint32_t k0 = ll & kKeyMask;
  const uint32_t k1 = lr & kKeyMask;
  const uint32_t k2 = ul & kKeyMask;
  const uint32_t k3 = ur & kKeyMask;
  const int e01 = k0 == k1, e02 = k0 == k2, e03 = k0 == k3;
  const int e12 = k1 == k2, e13 = k1 == k3, e23 = k2 == k3;
  // How many pixels share each position's key, and the first most frequent.
  const int n0 = e01 + e02 + e03, n1 = e01 + e12 + e13, n2 = e02 + e12 + e23;
  const int n3 = e03 + e13 + e23;
  uint32_t c0 = k0;
  int most = n0;
  c0 = n1 > most ? k1 : c0;
  most = n1 > most ? n1 : most;
  c0 = n2 > most ? k2 : c0;
  most = n2 > most ? n2 : most;
  c0 = n3 > most ? k3 : c0;

  color_pair pair{c0, c0};
  int far = 0;
  for (const uint32_t k : {k0, k1, k2, k3}) {
    const int d = distance2(k, c0);
    pair.c1 = d > far ? k : pair.c1;
    far = d > far ? d : far;
  }

  const nearer_test nearer(pair);
  // The top-right pixel always takes c1: in the top-right quadrant its flag
  // is bit 15 of the block, which must stay clear.
  const unsigned top_right = nearer(ur);
  swap_if(pair, top_right);
  const quadrant_bits bits{(nearer(ll) | nearer(lr) << 1) ^ (3 * top_right),
                           nearer(ul) ^ top_right};
  append_word(bp, static_cast<uint16_t>(to_c16(pair.c0) | (first ? kMarker : 0)));
  append_word(bp, to_c16(pair.c1));
  return bits;
}

// The quadrant of a block whose lower-left pixel has index 4 qy + qx.
quadrant_bits encode_quadrant(uint8_t*& bp, const uint32_t (&px)[kBlockPixels], int qx, int qy,
                              bool first) {
  const int k = 4 * qy + qx;
  return encode_quadrant(bp, px[k], px[k + 1], px[k + 4], px[k + 5], first);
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
  uint32_t px[kBlockPixels];
  load_block(block_rows(p, x, y), px);
  return encode_2color(bp, px, table);
}

quadrant_bits encode_quadrant(uint8_t*& bp, const ppm* p, int qx, int qy, bool first) {
  const uint8_t* lower = p->row_ptr(qy) + 3 * qx;
  const uint8_t* upper = p->row_ptr(qy - 1) + 3 * qx;
  return encode_quadrant(bp, pixel_at(lower), pixel_at(lower + 3), pixel_at(upper),
                         pixel_at(upper + 3), first);
}

void code_block(const ppm* p, int x, int y, uint8_t*& bp, block_counts& counts) {
  const block_rows rows(p, x, y);
  if (one_color(rows)) {
    ++counts.one;
    // Bit 10 of a colour word is 0, so this never reads as a skip word.
    append_word(bp, static_cast<uint16_t>(to_c16(pixel_at(rows.row[0]) & kKeyMask) | kMarker));
    return;
  }

  uint32_t px[kBlockPixels];
  load_block(rows, px);
  uint8_t* first_word = bp;
  bp += 2;
  color_entry table[2];
  uint16_t word;
  if (count_colors(px, table) == 2) {
    ++counts.two;
    word = encode_2color(bp, px, table);
  } else {
    ++counts.eight;
    // Quadrant bits land where their pixels' indices are.
    const quadrant_bits bl = encode_quadrant(bp, px, 0, 0, true);
    const quadrant_bits br = encode_quadrant(bp, px, 2, 0, false);
    const quadrant_bits tl = encode_quadrant(bp, px, 0, 2, false);
    const quadrant_bits tr = encode_quadrant(bp, px, 2, 2, false);
    const unsigned flags = bl.lower | br.lower << 2 | bl.upper << 4 | br.upper << 6 |
                           tl.lower << 8 | tr.lower << 10 | tl.upper << 12 | tr.upper << 14;
    REELWICK_CHECK((flags & kMarker) == 0);
    word = static_cast<uint16_t>(flags);
  }
  put_word(first_word, word);
}

}  // namespace reelwick
