#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__) && !defined(REELWICK_PORTABLE)
#include <emmintrin.h>
#endif

#include "codec/cram16_coder.h"
#include "util/check.h"

namespace reelwick {
namespace {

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

// --- Four values side by side ----------------------------------------------
//
// Four pixels of a row, or one value of each of a block's four quadrants,
// worked on at once with the compiler's vector types. Every lane does the
// scalar arithmetic exactly; comparisons give -1 (all bits) for true and 0
// for false, and pick() selects by them, so nothing branches on picture data.

using lanes = int32_t __attribute__((vector_size(16)));

lanes all(int32_t v) {
  return lanes{v, v, v, v};
}
lanes pick(lanes mask, lanes a, lanes b) {
  return (a & mask) | (b & ~mask);
}

// Two 16-bit halves in each lane: the low half first in the order of the
// sums below, which pair the halves of a lane whichever order memory has.
using halves = int16_t __attribute__((vector_size(16)));

halves as_halves(lanes v) {
  return std::bit_cast<halves>(v);
}

// A colour's blue and red, one in each half of its lane, and its green alone
// (high half 0): the sums below do not care which sample is in which half.
halves blue_red(lanes c) {
  return as_halves(c & 0xff00ff);
}
halves green(lanes c) {
  return as_halves((c >> 8) & 0xff);
}

// Per lane, the product of the low halves plus that of the high halves,
// exact in 32 bits: SSE2 does this in one instruction, and the products of
// samples and their differences all fit the halves.
#if defined(__SSE2__) && !defined(REELWICK_PORTABLE)
lanes multiply_add(halves a, halves b) {
  return std::bit_cast<lanes>(_mm_madd_epi16(std::bit_cast<__m128i>(a), std::bit_cast<__m128i>(b)));
}
#else
// A portable build (REELWICK_PORTABLE) multiplies lane by lane, so that this
// is tested on the machines at hand.
lanes multiply_add(halves a, halves b) {
  lanes sum;
  for (int i = 0; i < 4; ++i) sum[i] = a[2 * i] * b[2 * i] + a[2 * i + 1] * b[2 * i + 1];
  return sum;
}
#endif

// Bit i set where lane i of a comparison is true: SSE2 gathers the four top
// bits in one instruction.
#if defined(__SSE2__) && !defined(REELWICK_PORTABLE)
unsigned true_lanes(lanes m) {
  return static_cast<unsigned>(_mm_movemask_ps(std::bit_cast<__m128>(m)));
}
#else
unsigned true_lanes(lanes m) {
  unsigned bits = 0;
  for (int i = 0; i < 4; ++i) bits |= (m[i] != 0 ? 1u : 0u) << i;
  return bits;
}
#endif

lanes distance2(lanes a, lanes b) {
  const halves dbr = blue_red(a) - blue_red(b);
  const halves dg = green(a) - green(b);
  return multiply_add(dbr, dbr) + multiply_add(dg, dg);
}

// Raw samples against the keys; a tie goes to c1. The difference of the two
// squared distances is linear in the pixel, so the test is one dot product
// against a threshold, exact in integers.
struct nearer_c0 {
  nearer_c0(lanes c0, lanes c1)
      : dbr(2 * (blue_red(c1) - blue_red(c0))),
        dg(2 * (green(c1) - green(c0))),
        limit(distance2(c1, all(0)) - distance2(c0, all(0))) {}
  lanes operator()(lanes pixel) const {
    return multiply_add(blue_red(pixel), dbr) + multiply_add(green(pixel), dg) < limit;
  }
  halves dbr, dg;
  lanes limit;
};

// --- Reading a block ---------------------------------------------------------

// The rows of block (x, y), bottom first, at column x: four bounds checks per
// block, none per pixel.
struct block_rows {
  block_rows(const picture* p, int x, int y) {
    for (int r = 0; r < 4; ++r) row[r] = p->row_ptr(y - r) + 3 * x;
  }
  // The next block to the right.
  void step() {
    row[0] += 3 * 4;
    row[1] += 3 * 4;
    row[2] += 3 * 4;
    row[3] += 3 * 4;
  }
  const uint8_t* row[4];
};

// The word loads below take bytes in little-endian order. A portable build
// (REELWICK_PORTABLE) reads byte by byte everywhere, so that the plain path
// is tested on the machines at hand.
#ifdef REELWICK_PORTABLE
constexpr bool kWordLoads = false;
#else
constexpr bool kWordLoads = std::endian::native == std::endian::little;
#endif

// A block's pixels are coded as B << 16 | G << 8 | R, the order in which a
// little-endian load finds them, and their keys masked accordingly: the
// arithmetic does not care which sample is where, and only the colour words
// need to know.
constexpr uint32_t kBlockKeyMask = 0xF8F0F0;

// The colour word of a block pixel's key.
uint16_t block_c16(uint32_t key) {
  return static_cast<uint16_t>((key & 0xf0) << 7 | (key >> 6 & 0x3c0) | (key >> 19 & 0x1f));
}

// A row segment's 12 bytes as they are read, and the quick test of a block
// whose pixels all have one key on them. Most blocks of most pictures are one
// colour, and with SSE2 the raw samples tell that at once: the rows equal the
// bottom one, and the bottom one's pixels each other, on the key bits.
// Elsewhere the test answers no and the census tells.
#if defined(__SSE2__) && !defined(REELWICK_PORTABLE)
using raw_row = __m128i;

raw_row load_raw(const uint8_t* s) {
  uint32_t hi;
  std::memcpy(&hi, s + 8, 4);
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)),
                            _mm_cvtsi32_si128(static_cast<int>(hi)));
}

bool one_key(const raw_row (&raw)[4]) {
  constexpr char kR = static_cast<char>(0xF0), kG = static_cast<char>(0xF0),
                 kB = static_cast<char>(0xF8);
  const __m128i keys4 = _mm_setr_epi8(kR, kG, kB, kR, kG, kB, kR, kG, kB, kR, kG, kB, 0, 0, 0, 0);
  const __m128i keys3 = _mm_setr_epi8(kR, kG, kB, kR, kG, kB, kR, kG, kB, 0, 0, 0, 0, 0, 0, 0);
  const __m128i rows =
      _mm_or_si128(_mm_or_si128(_mm_xor_si128(raw[1], raw[0]), _mm_xor_si128(raw[2], raw[0])),
                   _mm_xor_si128(raw[3], raw[0]));
  const __m128i along = _mm_xor_si128(raw[0], _mm_srli_si128(raw[0], 3));
  const __m128i diff = _mm_or_si128(_mm_and_si128(rows, keys4), _mm_and_si128(along, keys3));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xffff;
}

// The bottom-left pixel, as a block pixel.
uint32_t first_pixel(const raw_row (&raw)[4]) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(raw[0])) & 0xffffff;
}

// The four pixels of a row, each lane keeping its own pixel: the 12 bytes
// moved by 0, 1, 2 and 3 bytes for pixels 0 to 3.
lanes split_row(raw_row v) {
  const __m128i p0 = _mm_and_si128(v, _mm_setr_epi32(0xffffff, 0, 0, 0));
  const __m128i p1 = _mm_and_si128(_mm_slli_si128(v, 1), _mm_setr_epi32(0, 0xffffff, 0, 0));
  const __m128i p2 = _mm_and_si128(_mm_slli_si128(v, 2), _mm_setr_epi32(0, 0, 0xffffff, 0));
  const __m128i p3 = _mm_and_si128(_mm_slli_si128(v, 3), _mm_setr_epi32(0, 0, 0, 0xffffff));
  return std::bit_cast<lanes>(_mm_or_si128(_mm_or_si128(p0, p1), _mm_or_si128(p2, p3)));
}
#else
using raw_row = const uint8_t*;

raw_row load_raw(const uint8_t* s) {
  return s;
}

bool one_key(const raw_row (&)[4]) {
  return false;
}

uint32_t first_pixel(const raw_row (&raw)[4]) {
  return uint32_t{raw[0][2]} << 16 | uint32_t{raw[0][1]} << 8 | uint32_t{raw[0][0]};
}

lanes split_row(raw_row s) {
  lanes v;
  for (int j = 0; j < 4; ++j, s += 3) v[j] = s[2] << 16 | s[1] << 8 | s[0];
  return v;
}
#endif

// The 16 raw pixels of a block, a row in each lanes value: pixel k is lane
// k % 4 of row k / 4.
struct block_pixels {
  explicit block_pixels(const raw_row (&raw)[4])
      : row{split_row(raw[0]), split_row(raw[1]), split_row(raw[2]), split_row(raw[3])} {}
  uint32_t at(int k) const { return static_cast<uint32_t>(row[k / 4][k % 4]); }
  lanes row[4];
};

// --- The steps of a block -----------------------------------------------------

// The number of bits set in a flags word, without a library call where the
// processor has no instruction for it.
int bits_set(unsigned x) {
  x -= (x >> 1) & 0x5555;
  x = (x & 0x3333) + ((x >> 2) & 0x3333);
  x = (x + (x >> 4)) & 0x0f0f;
  return static_cast<int>((x + (x >> 8)) & 0x1f);
}

// The keys of a block's pixels, a row in each.
struct block_keys {
  explicit block_keys(const block_pixels& px)
      : row{px.row[0] & all(kBlockKeyMask), px.row[1] & all(kBlockKeyMask),
            px.row[2] & all(kBlockKeyMask), px.row[3] & all(kBlockKeyMask)} {}
  // Bit k set where pixel k has the given key.
  unsigned pixels_with(uint32_t key) const {
    const lanes want = all(static_cast<int32_t>(key));
    return true_lanes(row[0] == want) | true_lanes(row[1] == want) << 4 |
           true_lanes(row[2] == want) << 8 | true_lanes(row[3] == want) << 12;
  }
  lanes row[4];
};

// The census of a block as far as coding needs it: the first key in
// table[0]; with two keys, also the first other key in table[1] and the
// counts of both. Returns 1, 2, or 3 for three keys or more.
int count_colors(const block_pixels& px, color_entry (&table)[2]) {
  const block_keys keys(px);
  const uint32_t a = px.at(0) & kBlockKeyMask;
  const unsigned with_a = keys.pixels_with(a);
  table[0] = {a, kBlockPixels};
  if (with_a == 0xffff) return 1;
  const int i = std::countr_one(with_a);
  const uint32_t b = px.at(i) & kBlockKeyMask;
  if ((with_a | keys.pixels_with(b)) != 0xffff) return 3;
  const int na = bits_set(with_a);
  table[0].count = na;
  table[1] = {b, kBlockPixels - na};
  return 2;
}

uint16_t encode_2color(uint8_t*& bp, const block_pixels& px, const color_entry* table) {
  color_pair pair = choose_pair(table, 2);
  REELWICK_CHECK(pair.c0 != pair.c1);
  const nearer_c0 nearer(all(static_cast<int32_t>(pair.c0)), all(static_cast<int32_t>(pair.c1)));
  unsigned flags = true_lanes(nearer(px.row[0])) | true_lanes(nearer(px.row[1])) << 4 |
                   true_lanes(nearer(px.row[2])) << 8 | true_lanes(nearer(px.row[3])) << 12;
  // Bit 15 set would make the flags word read as a one-colour block: then
  // the pair swaps and the flags invert, without a branch on picture data.
  const uint32_t top_right = 0u - (flags >> 15);
  const uint32_t flip = (pair.c0 ^ pair.c1) & top_right;
  pair.c0 ^= flip;
  pair.c1 ^= flip;
  flags ^= 0xffff & top_right;
  append_word(bp, block_c16(pair.c0));
  append_word(bp, block_c16(pair.c1));
  return static_cast<uint16_t>(flags);
}

// What a quadrant is drawn with, one quadrant per lane.
struct quadrant_code {
  lanes c0, c1;        // keys, after the swap for the top-right pixel
  lanes lower, upper;  // flags of each row: bit 0 left pixel, bit 1 right (0 in the upper row)
};

// Codes quadrants from their pixels lower-left (ll), lower-right (lr),
// upper-left (ul) and upper-right (ur), the order of a quadrant's census.
// Picking c0 and c1 by position gives what choose_pair gives on the census:
// a repeated key has its first position's count and distance, and strict
// comparisons keep the earliest.
quadrant_code encode_quadrant(lanes ll, lanes lr, lanes ul, lanes ur) {
  const lanes mask = all(kBlockKeyMask);
  const lanes k0 = ll & mask, k1 = lr & mask, k2 = ul & mask, k3 = ur & mask;
  const lanes e01 = k0 == k1, e02 = k0 == k2, e03 = k0 == k3;
  const lanes e12 = k1 == k2, e13 = k1 == k3, e23 = k2 == k3;
  // Minus the number of other pixels sharing each position's key.
  const lanes n0 = e01 + e02 + e03, n1 = e01 + e12 + e13, n2 = e02 + e12 + e23;
  const lanes n3 = e03 + e13 + e23;
  lanes c0 = k0;
  lanes most = n0;
  for (const auto& [k, n] : {std::pair{k1, n1}, std::pair{k2, n2}, std::pair{k3, n3}}) {
    const lanes more = n < most;
    c0 = pick(more, k, c0);
    most = pick(more, n, most);
  }

  lanes c1 = c0;
  lanes far = all(0);
  for (const lanes k : {k0, k1, k2, k3}) {
    const lanes d = distance2(k, c0);
    const lanes farther = d > far;
    c1 = pick(farther, k, c1);
    far = pick(farther, d, far);
  }

  const nearer_c0 nearer(c0, c1);
  // The top-right pixel always takes c1: in the top-right quadrant its flag
  // is bit 15 of the block, which must stay clear.
  const lanes top_right = nearer(ur);
  const lanes flip = (c0 ^ c1) & top_right;
  return {c0 ^ flip, c1 ^ flip, ((nearer(ll) ^ top_right) & 1) | ((nearer(lr) ^ top_right) & 2),
          (nearer(ul) ^ top_right) & 1};
}

// The colour words of the keys of block pixels in each lane.
lanes c16_words(lanes key) {
  return ((key & 0xf0) << 7) | ((key >> 6) & 0x3c0) | ((key >> 19) & 0x1f);
}

// The four quadrants of an eight-colour block, bottom-left, bottom-right,
// top-left, top-right, in lanes 0 to 3; returns the flags word.
uint16_t encode_8color(uint8_t*& bp, const block_pixels& px) {
  // Lane q of each: the quadrant's pixel at that place. Rows 0 and 2 hold the
  // quadrants' lower rows, rows 1 and 3 their upper rows.
  const lanes(&row)[4] = px.row;
  const quadrant_code code = encode_quadrant(__builtin_shufflevector(row[0], row[2], 0, 2, 4, 6),
                                             __builtin_shufflevector(row[0], row[2], 1, 3, 5, 7),
                                             __builtin_shufflevector(row[1], row[3], 0, 2, 4, 6),
                                             __builtin_shufflevector(row[1], row[3], 1, 3, 5, 7));
  // c0, c1 of each quadrant in turn, the first with the marker.
  const lanes words = (c16_words(code.c0) | lanes{kMarker, 0, 0, 0}) | c16_words(code.c1) << 16;
  if constexpr (kWordLoads) {
    std::memcpy(bp, &words, sizeof words);
    bp += sizeof words;
  } else {
    for (int q = 0; q < 4; ++q) {
      append_word(bp, static_cast<uint16_t>(words[q]));
      append_word(bp, static_cast<uint16_t>(words[q] >> 16));
    }
  }
  // Quadrant bits land where their pixels' indices are: the lower bits of
  // the quadrants at bits 0, 2, 8, 10 and the upper at 4, 6, 12, 14. The
  // shifts are products, and the bits do not overlap, so the sum is the word.
  const lanes placed =
      multiply_add(as_halves(code.lower), halves{1, 0, 1 << 2, 0, 1 << 8, 0, 1 << 10, 0}) +
      multiply_add(as_halves(code.upper), halves{1 << 4, 0, 1 << 6, 0, 1 << 12, 0, 1 << 14, 0});
  const unsigned flags = static_cast<unsigned>(placed[0] + placed[1] + placed[2] + placed[3]);
  REELWICK_CHECK((flags & kMarker) == 0);
  return static_cast<uint16_t>(flags);
}

}  // namespace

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

namespace {

void code_one_color(uint8_t*& bp, block_counts& counts, uint32_t pixel) {
  ++counts.one;
  // Bit 10 of a colour word is 0, so this never reads as a skip word.
  append_word(bp, static_cast<uint16_t>(block_c16(pixel & kBlockKeyMask) | kMarker));
}

void code_block(const block_rows& rows, uint8_t*& bp, block_counts& counts) {
  const raw_row raw[4] = {load_raw(rows.row[0]), load_raw(rows.row[1]), load_raw(rows.row[2]),
                          load_raw(rows.row[3])};
  if (one_key(raw)) return code_one_color(bp, counts, first_pixel(raw));

  const block_pixels px(raw);
  color_entry table[2];
  const int ncolors = count_colors(px, table);
  if (ncolors == 1) return code_one_color(bp, counts, table[0].key);

  uint8_t* first_word = bp;
  bp += 2;
  uint16_t word;
  if (ncolors == 2) {
    ++counts.two;
    word = encode_2color(bp, px, table);
  } else {
    ++counts.eight;
    word = encode_8color(bp, px);
  }
  put_word(first_word, word);
}

}  // namespace

void code_block(const picture* p, int x, int y, uint8_t*& bp, block_counts& counts) {
  code_block(block_rows(p, x, y), bp, counts);
}

void code_band(const picture* p, int y, uint8_t*& bp, block_counts& counts) {
  block_rows rows(p, 0, y);
  for (int x = 0; x < p->w(); x += 4) {
    code_block(rows, bp, counts);
    rows.step();
  }
}

}  // namespace reelwick
