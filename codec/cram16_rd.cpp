#include "codec/cram16_rd.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#if defined(__SSE2__) && !defined(REELWICK_PORTABLE)
#include <emmintrin.h>
#endif

#include "codec/cram16_coder.h"
#include "util/check.h"
#include "util/cores.h"
#include "util/log.h"

namespace reelwick {
namespace {

constexpr int kNone = INT_MAX;
// A skip word counts up to 0x3FF blocks: its high byte stays within 0x84..0x87.
constexpr int kMaxSkipRun = 1023;

enum kind : uint8_t { kSkip, kOne, kTwo, kEight };
constexpr int kBits[] = {0, 16, 48, 144};
constexpr int kBytes[] = {0, 2, 6, 18};
constexpr int kSkipWordBits = 16;
// A run of skips broken by a coded block tends to stay broken in the frames
// that follow, where the blocks around it change too: the word that resumes
// the run is weighed as half as much again as its bits.
constexpr double kSkipWordWeight = 1.5;
// Among choices of equal cost the one of fewer bits wins, even at lambda 0.
constexpr double kTieBreak = 1e-6;
// Looking a frame ahead: a skip there costs about this much of its run's word,
// and the next frame's cost weighs a quarter more than this frame's, for
// what it keeps the frames after it may keep too. Colours that suit both
// frames are drawn from the pictures mixed this many tenths towards the next.
constexpr double kNextSkipBits = 2;
constexpr double kNextWeight = 1.25;
constexpr int kNextTenths = 7;

// What a decoder shows for a 5-bit level.
constexpr int shown_level(int v) {
  return (v << 3) | (v >> 2);
}

// The 5-bit level nearest each 8-bit value.
constexpr std::array<uint8_t, 256> kNearestLevel = [] {
  std::array<uint8_t, 256> t{};
  int v = 0;
  for (int m = 0; m < 256; ++m) {
    while (v < 31 && shown_level(v + 1) - m < m - shown_level(v)) ++v;
    t[static_cast<size_t>(m)] = static_cast<uint8_t>(v);
  }
  return t;
}();

// 2^15 / n, rounded up, for n = 1..16: the mean's division becomes a product.
constexpr std::array<int, 17> kReciprocal = [] {
  std::array<int, 17> t{};
  for (int n = 1; n <= 16; ++n) t[static_cast<size_t>(n)] = ((1 << 15) + n - 1) / n;
  return t;
}();

// The 5-bit level whose shown value is nearest the mean sum / n.
// REQUIRES: 0 < n <= 16, 0 <= sum <= 255 n.
constexpr int nearest_level_of(int sum, int n) {
  // The mean, rounded, give or take one: a neighbour is nearer when the mean
  // lies beyond the midpoint between the two.
  const int mean = std::min(255, ((2 * sum + n) * kReciprocal[static_cast<size_t>(n)]) >> 16);
  const int v = kNearestLevel[static_cast<size_t>(mean)];
  if (v > 0 && 2 * sum < n * (shown_level(v - 1) + shown_level(v))) return v - 1;
  if (v < 31 && 2 * sum > n * (shown_level(v) + shown_level(v + 1))) return v + 1;
  return v;
}

// A 5-5-5 colour as levels and as the samples a decoder shows.
struct color {
  int level[3];
  int shown[3];

  static color of_levels(int r, int g, int b) {
    return {{r, g, b}, {shown_level(r), shown_level(g), shown_level(b)}};
  }
  // The rounded mean of n pixels whose samples add up to sum.
  static color mean(const int sum[3], int n) {
    return of_levels(nearest_level_of(sum[0], n), nearest_level_of(sum[1], n),
                     nearest_level_of(sum[2], n));
  }
  uint16_t word() const { return static_cast<uint16_t>(level[0] << 10 | level[1] << 5 | level[2]); }
};

// The value a decoder shows of sample ch (0 red) of a colour word.
int shown_sample(int word, int ch) {
  return shown_level(word >> (10 - 5 * ch) & 31);
}

// The samples a decoder shows for a colour word.
void shown_of(uint16_t word, int shown[3]) {
  for (int ch = 0; ch < 3; ++ch) shown[ch] = shown_sample(word, ch);
}

using block_pixels = cram16_rd::block_pixels;

// What a decoder shows of a block, laid out as block_pixels' samples.
constexpr size_t kShownBlock = 3 * kBlockPixels;

#if defined(__SSE2__) && !defined(REELWICK_PORTABLE)
int lane_total(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4e));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
  return _mm_cvtsi128_si32(v);
}

// The sum of the 16 bytes: sums of absolute differences from zero add eight
// at a time.
int byte_total(__m128i v) {
  const __m128i sad = _mm_sad_epu8(v, _mm_setzero_si128());
  return _mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4);
}

// The sum of one sample's 16 values and of their squares, which pair up
// exactly in 32 bits.
void add_up(__m128i v, int& sum, int& squares) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(v, zero);
  const __m128i hi = _mm_unpackhi_epi8(v, zero);
  sum = byte_total(v);
  squares = lane_total(_mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
}

// The block whose lower-left pixel is (x, y), row 0 at the top. Each row's
// four pixels go to the lanes of a register, one pixel a lane, and the
// samples are packed apart in two rounds, red and blue from green and the
// fourth byte, then red from blue: written a byte at a time, the samples
// would stall the wide reads that follow.
void load(const picture* p, int x, int y, block_pixels& px) {
  // Rows y - 3 to y, stored top to bottom.
  const uint8_t* top = p->row_ptr(y - 3) + 3 * x;
  const size_t stride = p->row_bytes();
  REELWICK_CHECK(y < p->h());
  __m128i rows[4];
  for (int r = 0; r < 4; ++r) {
    // Bytes 0-7 and 4-11 of the row's twelve: pixels 0 and 1 are the first
    // at bytes 0 and 3, pixels 2 and 3 the second at bytes 2 and 5.
    const uint8_t* row = top + static_cast<size_t>(3 - r) * stride;
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
    const __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 4));
    const __m128i even = _mm_unpacklo_epi64(first, _mm_srli_epi64(second, 16));
    const __m128i odd = _mm_srli_epi64(even, 24);
    rows[r] = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
  }
  const __m128i low_byte = _mm_set1_epi16(0xff);
  // The low and high bytes of every 16-bit word of a and b, packed.
  auto low_bytes = [&](__m128i a, __m128i b) {
    return _mm_packus_epi16(_mm_and_si128(a, low_byte), _mm_and_si128(b, low_byte));
  };
  auto high_bytes = [](__m128i a, __m128i b) {
    return _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
  };
  // Red and blue of rows 0-1 and 2-3, a pixel a word; green likewise.
  const __m128i red_blue[2] = {low_bytes(rows[0], rows[1]), low_bytes(rows[2], rows[3])};
  const __m128i green[2] = {high_bytes(rows[0], rows[1]), high_bytes(rows[2], rows[3])};
  const __m128i samples[3] = {low_bytes(red_blue[0], red_blue[1]), low_bytes(green[0], green[1]),
                              high_bytes(red_blue[0], red_blue[1])};
  for (int ch = 0; ch < 3; ++ch) {
    _mm_store_si128(reinterpret_cast<__m128i*>(px.s[ch]), samples[ch]);
    add_up(samples[ch], px.sum[ch], px.squares[ch]);
  }
}

// Squared error of the block against what a decoder shows of it, `was`.
int error_against(const block_pixels& px, const uint8_t* was) {
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  for (int ch = 0; ch < 3; ++ch) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(px.s[ch]));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(was + kBlockPixels * ch));
    const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(w, zero));
    const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(w, zero));
    total = _mm_add_epi32(total, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
  return lane_total(total);
}
#else
// A portable build (REELWICK_PORTABLE) goes sample by sample, so that this is
// tested on the machines at hand.
void load(const picture* p, int x, int y, block_pixels& px) {
  for (int ch = 0; ch < 3; ++ch) {
    px.sum[ch] = 0;
    px.squares[ch] = 0;
  }
  for (int r = 0; r < 4; ++r) {
    const uint8_t* row = p->row_ptr(y - r) + 3 * x;
    for (int j = 0; j < 4; ++j) {
      for (int ch = 0; ch < 3; ++ch) {
        const int v = row[3 * j + ch];
        px.s[ch][4 * r + j] = static_cast<uint8_t>(v);
        px.sum[ch] += v;
        px.squares[ch] += v * v;
      }
    }
  }
}

int error_against(const block_pixels& px, const uint8_t* was) {
  int e = 0;
  for (int ch = 0; ch < 3; ++ch) {
    for (int k = 0; k < kBlockPixels; ++k) {
      const int d = px.s[ch][k] - was[kBlockPixels * ch + k];
      e += d * d;
    }
  }
  return e;
}
#endif

int error_of(const block_pixels& px, int k, const color& c) {
  int e = 0;
  for (int ch = 0; ch < 3; ++ch) {
    const int d = px.s[ch][k] - c.shown[ch];
    e += d * d;
  }
  return e;
}

// Squared error of one sample over n pixels whose samples add up to sum and
// their squares to squares, all drawn as `shown`.
int flat_error(int sum, int squares, int n, int shown) {
  return squares - 2 * shown * sum + n * shown * shown;
}

// Squared error of the whole block drawn as one colour, from its sums alone.
int flat_block_error(const block_pixels& px, const int shown[3]) {
  int e = 0;
  for (int ch = 0; ch < 3; ++ch)
    e += flat_error(px.sum[ch], px.squares[ch], kBlockPixels, shown[ch]);
  return e;
}

// --- One colour --------------------------------------------------------------

// For every sum of a whole block's sample, which every block asks: the
// nearest level of its mean in bits 0-4 and, above them, what drawing the
// sample at that level adds to its sum of squares, as flat_error counts.
constexpr std::array<int32_t, 255 * kBlockPixels + 1> kBlockFlat = [] {
  std::array<int32_t, 255 * kBlockPixels + 1> t{};
  for (int sum = 0; sum <= 255 * kBlockPixels; ++sum) {
    const int v = nearest_level_of(sum, kBlockPixels);
    const int shown = shown_level(v);
    const int added = kBlockPixels * shown * shown - 2 * shown * sum;
    t[static_cast<size_t>(sum)] = added * 32 + v;
  }
  return t;
}();

// The word of the block's mean, from its sums alone. A red level of 1 would
// give the word a high byte of 0x84..0x87, a skip word: the nearer of levels
// 0 and 2 takes its place (the squares, the same for both, drop out).
uint16_t mean_word(const int sum[3], bool& nudged) {
  int level[3];
  for (int ch = 0; ch < 3; ++ch) level[ch] = kBlockFlat[static_cast<size_t>(sum[ch])] & 31;
  nudged = level[0] == 1;
  if (nudged) {
    level[0] = flat_error(sum[0], 0, kBlockPixels, shown_level(0)) <=
                       flat_error(sum[0], 0, kBlockPixels, shown_level(2))
                   ? 0
                   : 2;
  }
  return static_cast<uint16_t>(level[0] << 10 | level[1] << 5 | level[2] | kMarker);
}

// The block's mean and its error.
int one_color(const block_pixels& px, uint16_t& word, bool& nudged) {
  word = mean_word(px.sum, nudged);
  if (nudged) {
    int shown[3];
    shown_of(word, shown);
    return flat_block_error(px, shown);
  }
  // The levels' bits drop out of the arithmetic shift.
  int e = 0;
  for (int ch = 0; ch < 3; ++ch) {
    e += px.squares[ch] + (kBlockFlat[static_cast<size_t>(px.sum[ch])] >> 5);
  }
  return e;
}

// --- Two colours -------------------------------------------------------------

#if defined(__SSE2__) && !defined(REELWICK_PORTABLE)
// 0xff in the bytes of the pixels of `mask`, 0 in the others.
__m128i pixel_bytes(unsigned mask) {
  constexpr uint64_t kEvery = 0x0101010101010101;
  const __m128i bits = _mm_set1_epi64x(static_cast<int64_t>(0x8040201008040201));
  const __m128i spread = _mm_set_epi64x(static_cast<int64_t>(kEvery * (mask >> 8 & 0xff)),
                                        static_cast<int64_t>(kEvery * (mask & 0xff)));
  return _mm_cmpeq_epi8(_mm_and_si128(spread, bits), bits);
}

// Squared error of each pixel drawn as `c`, four pixels a register: the
// differences of red and green pair up in one product-and-add, blue's with
// zero in another.
void pixel_errors(const block_pixels& px, const color& c, __m128i (&e)[4]) {
  const __m128i zero = _mm_setzero_si128();
  __m128i d[3][2];
  for (int ch = 0; ch < 3; ++ch) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(px.s[ch]));
    const __m128i shown = _mm_set1_epi16(static_cast<int16_t>(c.shown[ch]));
    d[ch][0] = _mm_sub_epi16(_mm_unpacklo_epi8(v, zero), shown);
    d[ch][1] = _mm_sub_epi16(_mm_unpackhi_epi8(v, zero), shown);
  }
  for (int h = 0; h < 2; ++h) {
    const __m128i rg_lo = _mm_unpacklo_epi16(d[0][h], d[1][h]);
    const __m128i rg_hi = _mm_unpackhi_epi16(d[0][h], d[1][h]);
    const __m128i b_lo = _mm_unpacklo_epi16(d[2][h], zero);
    const __m128i b_hi = _mm_unpackhi_epi16(d[2][h], zero);
    e[2 * h] = _mm_add_epi32(_mm_madd_epi16(rg_lo, rg_lo), _mm_madd_epi16(b_lo, b_lo));
    e[2 * h + 1] = _mm_add_epi32(_mm_madd_epi16(rg_hi, rg_hi), _mm_madd_epi16(b_hi, b_hi));
  }
}

// Every pixel drawn with the nearer of a and b (a tie goes to b): sets `mask`
// to the pixels that take a; returns the error.
int assign(const block_pixels& px, const color& a, const color& b, unsigned& mask) {
  __m128i ea[4];
  __m128i eb[4];
  pixel_errors(px, a, ea);
  pixel_errors(px, b, eb);
  __m128i total = _mm_setzero_si128();
  unsigned m = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i nearer_a = _mm_cmplt_epi32(ea[i], eb[i]);
    m |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(nearer_a))) << (4 * i);
    total = _mm_add_epi32(
        total, _mm_or_si128(_mm_and_si128(nearer_a, ea[i]), _mm_andnot_si128(nearer_a, eb[i])));
  }
  mask = m;
  return lane_total(total);
}

// The sums of the pixels in `mask`, and how many they are.
void group_sums(const block_pixels& px, unsigned mask, int in[3], int& n_in) {
  const __m128i pick = pixel_bytes(mask);
  for (int ch = 0; ch < 3; ++ch) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(px.s[ch]));
    in[ch] = byte_total(_mm_and_si128(v, pick));
  }
  // Counted the same way: without a popcount instruction in the base
  // instruction set, std::popcount is a call.
  n_in = byte_total(_mm_and_si128(pick, _mm_set1_epi8(1)));
}
#else
int assign(const block_pixels& px, const color& a, const color& b, unsigned& mask) {
  unsigned m = 0;
  int e = 0;
  for (int k = 0; k < kBlockPixels; ++k) {
    const int ea = error_of(px, k, a);
    const int eb = error_of(px, k, b);
    if (ea < eb) {
      m |= 1u << k;
      e += ea;
    } else {
      e += eb;
    }
  }
  mask = m;
  return e;
}

void group_sums(const block_pixels& px, unsigned mask, int in[3], int& n_in) {
  n_in = 0;
  for (int ch = 0; ch < 3; ++ch) in[ch] = 0;
  for (int k = 0; k < kBlockPixels; ++k) {
    if (mask >> k & 1) {
      ++n_in;
      for (int ch = 0; ch < 3; ++ch) in[ch] += px.s[ch][k];
    }
  }
}
#endif

// The sum of the products of samples a and b of every pixel.
#if defined(__SSE2__) && !defined(REELWICK_PORTABLE)
int cross(const block_pixels& px, int a, int b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i va = _mm_load_si128(reinterpret_cast<const __m128i*>(px.s[a]));
  const __m128i vb = _mm_load_si128(reinterpret_cast<const __m128i*>(px.s[b]));
  return lane_total(
      _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)),
                    _mm_madd_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero))));
}
#else
int cross(const block_pixels& px, int a, int b) {
  int dot = 0;
  for (int k = 0; k < kBlockPixels; ++k) dot += px.s[a][k] * px.s[b][k];
  return dot;
}
#endif

// A block's samples as doubles, for the products along an axis that split
// its pixels: converted once for every split tried.
struct pixel_doubles {
  alignas(16) double s[3][kBlockPixels];
};

#if defined(__SSE2__) && !defined(REELWICK_PORTABLE)
void to_doubles(const block_pixels& px, pixel_doubles& d) {
  const __m128i zero = _mm_setzero_si128();
  for (int ch = 0; ch < 3; ++ch) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(px.s[ch]));
    const __m128i halves[2] = {_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)};
    for (int h = 0; h < 2; ++h) {
      const __m128i quarters[2] = {_mm_unpacklo_epi16(halves[h], zero),
                                   _mm_unpackhi_epi16(halves[h], zero)};
      for (int q = 0; q < 2; ++q) {
        double* at = d.s[ch] + 8 * h + 4 * q;
        _mm_store_pd(at, _mm_cvtepi32_pd(quarters[q]));
        _mm_store_pd(at + 2, _mm_cvtepi32_pd(_mm_unpackhi_epi64(quarters[q], quarters[q])));
      }
    }
  }
}

// The pixels where scale x (w . samples) > limit, two a register, each
// product and sum in the order a pixel at a time takes them.
unsigned beyond(const pixel_doubles& d, const double w[3], double scale, double limit) {
  const __m128d w0 = _mm_set1_pd(w[0]);
  const __m128d w1 = _mm_set1_pd(w[1]);
  const __m128d w2 = _mm_set1_pd(w[2]);
  const __m128d times = _mm_set1_pd(scale);
  const __m128d bound = _mm_set1_pd(limit);
  unsigned mask = 0;
  for (int k = 0; k < kBlockPixels; k += 2) {
    const __m128d dot = _mm_add_pd(_mm_add_pd(_mm_mul_pd(w0, _mm_load_pd(d.s[0] + k)),
                                              _mm_mul_pd(w1, _mm_load_pd(d.s[1] + k))),
                                   _mm_mul_pd(w2, _mm_load_pd(d.s[2] + k)));
    const __m128d over = _mm_cmpgt_pd(_mm_mul_pd(times, dot), bound);
    mask |= static_cast<unsigned>(_mm_movemask_pd(over)) << k;
  }
  return mask;
}
#else
void to_doubles(const block_pixels& px, pixel_doubles& d) {
  for (int ch = 0; ch < 3; ++ch) {
    for (int k = 0; k < kBlockPixels; ++k) d.s[ch][k] = px.s[ch][k];
  }
}

unsigned beyond(const pixel_doubles& d, const double w[3], double scale, double limit) {
  unsigned mask = 0;
  for (int k = 0; k < kBlockPixels; ++k) {
    const double dot = w[0] * d.s[0][k] + w[1] * d.s[1][k] + w[2] * d.s[2][k];
    if (scale * dot > limit) mask |= 1u << k;
  }
  return mask;
}
#endif

// The split of the pixels along the principal axis of their colours, at
// their mean: a mask of the pixels beyond it; 0 when all pixels are equal.
unsigned principal_split(const block_pixels& px, const pixel_doubles& d) {
  // 256 x the covariance, exact in integers.
  int cov[3][3];
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b <= a; ++b) {
      const int dot = a == b ? px.squares[a] : cross(px, a, b);
      cov[a][b] = cov[b][a] = kBlockPixels * dot - px.sum[a] * px.sum[b];
    }
  }
  int widest = 0;
  for (int a = 1; a < 3; ++a) {
    if (cov[a][a] > cov[widest][widest]) widest = a;
  }
  if (cov[widest][widest] == 0) return 0;
  // Power iteration from the column of the widest sample.
  double axis[3] = {static_cast<double>(cov[0][widest]), static_cast<double>(cov[1][widest]),
                    static_cast<double>(cov[2][widest])};
  for (int it = 0; it < 4; ++it) {
    double next[3];
    double top = 0;
    for (int a = 0; a < 3; ++a) {
      next[a] = cov[a][0] * axis[0] + cov[a][1] * axis[1] + cov[a][2] * axis[2];
      top = std::max(top, std::abs(next[a]));
    }
    if (top == 0) break;
    for (int a = 0; a < 3; ++a) axis[a] = next[a] / top;
  }
  // 16 x the projection against 16 x the mean's, so that both are whole sums.
  const double mean = axis[0] * px.sum[0] + axis[1] * px.sum[1] + axis[2] * px.sum[2];
  unsigned mask = beyond(d, axis, kBlockPixels, mean);
  if (mask == 0 || mask == 0xffff) {
    // Rounding hid the axis: split the widest sample at its mean instead.
    mask = 0;
    for (int k = 0; k < kBlockPixels; ++k) {
      if (kBlockPixels * px.s[widest][k] > px.sum[widest]) mask |= 1u << k;
    }
  }
  return mask;
}

// k-means passes on the split: each group's mean, then every pixel to the
// nearer mean, until nothing moves.
unsigned refine(const block_pixels& px, const pixel_doubles& d, unsigned mask) {
  constexpr unsigned kAll = 0xffff;
  for (int pass = 0; pass < 4; ++pass) {
    int in[3];
    int n_in;
    group_sums(px, mask, in, n_in);
    const int n_out = kBlockPixels - n_in;
    double a[3];
    double b[3];
    double towards_a[3];
    for (int ch = 0; ch < 3; ++ch) {
      a[ch] = static_cast<double>(in[ch]) / n_in;
      b[ch] = static_cast<double>(px.sum[ch] - in[ch]) / n_out;
      towards_a[ch] = a[ch] - b[ch];
    }
    // Nearer a when 2 x . (a - b) > |a|^2 - |b|^2.
    const double limit =
        a[0] * a[0] + a[1] * a[1] + a[2] * a[2] - b[0] * b[0] - b[1] * b[1] - b[2] * b[2];
    const unsigned next = beyond(d, towards_a, 2, limit);
    if (next == mask || next == 0 || next == kAll) break;
    mask = next;
  }
  return mask;
}

// The colours of the two groups of `mask`, rounded, and every pixel drawn
// with the nearer one. REQUIRES: both groups non-empty.
int two_colors_of(const block_pixels& px, unsigned& mask, color& a, color& b) {
  int in[3];
  int n_in;
  group_sums(px, mask, in, n_in);
  const int out[3] = {px.sum[0] - in[0], px.sum[1] - in[1], px.sum[2] - in[2]};
  a = color::mean(in, n_in);
  b = color::mean(out, kBlockPixels - n_in);
  return assign(px, a, b, mask);
}

int two_colors(const block_pixels& px, uint16_t code[3]) {
  pixel_doubles d;
  to_doubles(px, d);
  unsigned mask = principal_split(px, d);
  if (mask == 0) return kNone;  // one colour says it all
  mask = refine(px, d, mask);
  color a;
  color b;
  const unsigned split = mask;
  int e = two_colors_of(px, mask, a, b);
  // Once more from what the rounded colours drew, if that moved a pixel.
  if (mask != split && mask != 0 && mask != 0xffff) {
    unsigned again = mask;
    color a2;
    color b2;
    const int e2 = two_colors_of(px, again, a2, b2);
    if (e2 < e) {
      e = e2;
      mask = again;
      a = a2;
      b = b2;
    }
  }
  // The flags word's top bit must stay clear: the top-right pixel takes b.
  if (mask >> 15 & 1) {
    std::swap(a, b);
    mask ^= 0xffff;
  }
  code[0] = static_cast<uint16_t>(mask);
  code[1] = a.word();
  code[2] = b.word();
  return e;
}

// --- Eight colours -----------------------------------------------------------

// The pixels of each quadrant: lower-left, lower-right, upper-left, upper-right.
constexpr int kQuadrant[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};

// The best split of the quadrant's four pixels into two groups; appends its
// pair at `words` and sets the flags of the pixels that take the first.
int quadrant(const block_pixels& px, int q, uint16_t* words, unsigned& flags) {
  const int* idx = kQuadrant[q];
  int sum[3] = {0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    for (int ch = 0; ch < 3; ++ch) sum[ch] += px.s[ch][idx[i]];
  }
  // Group a holds the pixels of the mask's bits (of the first three pixels),
  // group b the rest: adds group a's samples to `in`, returns its size.
  auto group_a = [&](int m, int(&in)[3]) {
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      if (m >> i & 1) {
        ++n;
        for (int ch = 0; ch < 3; ++ch) in[ch] += px.s[ch][idx[i]];
      }
    }
    return n;
  };
  // 12 x the error within the groups, for means not yet rounded: the sum of
  // squares is the same for every split, so leave it out.
  int best = 0;
  long best_score = std::numeric_limits<long>::max();
  for (int m = 0; m < 8; ++m) {
    int in[3] = {0, 0, 0};
    const int n_a = group_a(m, in);
    long score = 0;
    for (int ch = 0; ch < 3; ++ch) {
      const long rest = sum[ch] - in[ch];
      if (n_a > 0) score -= 12L / n_a * in[ch] * in[ch];
      score -= 12L / (4 - n_a) * rest * rest;
    }
    if (score < best_score) {
      best_score = score;
      best = m;
    }
  }
  int in[3] = {0, 0, 0};
  const int n_a = group_a(best, in);
  const int rest[3] = {sum[0] - in[0], sum[1] - in[1], sum[2] - in[2]};
  color b = color::mean(rest, 4 - n_a);
  color a = n_a > 0 ? color::mean(in, n_a) : b;
  unsigned took_a = 0;
  int e = 0;
  for (int i = 0; i < 4; ++i) {
    const int ea = error_of(px, idx[i], a);
    const int eb = error_of(px, idx[i], b);
    if (ea < eb) took_a |= 1u << i;
    e += std::min(ea, eb);
  }
  // The top-right pixel of the block is the flags word's top bit: it takes b.
  if (q == 3 && (took_a >> 3 & 1)) {
    std::swap(a, b);
    took_a ^= 0xf;
  }
  words[0] = a.word();
  words[1] = b.word();
  for (int i = 0; i < 4; ++i) {
    if (took_a >> i & 1) flags |= 1u << idx[i];
  }
  return e;
}

int eight_colors(const block_pixels& px, uint16_t code[9]) {
  unsigned flags = 0;
  int e = 0;
  for (int q = 0; q < 4; ++q) e += quadrant(px, q, code + 1 + 2 * q, flags);
  REELWICK_CHECK((flags & kMarker) == 0);
  code[0] = static_cast<uint16_t>(flags);
  code[1] |= kMarker;
  return e;
}

// --- What a decoder shows ----------------------------------------------------

// Draws a two- or eight-colour block code as a decoder shows it, laid out as
// block_pixels' samples.
#if defined(__SSE2__) && !defined(REELWICK_PORTABLE)
void draw_pairs(kind k, const uint16_t* code, uint8_t* shown) {
  // Each pixel takes the first colour of its pair where its flag is set.
  const __m128i first = pixel_bytes(code[0]);
  for (int ch = 0; ch < 3; ++ch) {
    __m128i a;
    __m128i b;
    if (k == kTwo) {
      a = _mm_set1_epi8(static_cast<char>(shown_sample(code[1], ch)));
      b = _mm_set1_epi8(static_cast<char>(shown_sample(code[2], ch)));
    } else {
      // The quadrants' four levels, spread over the pixels: 0 0 1 1 twice,
      // then 2 2 3 3 twice.
      auto spread = [&](int pick) {
        uint32_t four = 0;
        for (int q = 0; q < 4; ++q)
          four |= static_cast<uint32_t>(shown_sample(code[1 + 2 * q + pick], ch)) << (8 * q);
        const __m128i pairs = _mm_cvtsi32_si128(static_cast<int>(four));
        const __m128i doubled = _mm_unpacklo_epi8(pairs, pairs);
        return _mm_unpacklo_epi32(doubled, doubled);
      };
      a = spread(0);
      b = spread(1);
    }
    const __m128i v = _mm_or_si128(_mm_and_si128(first, a), _mm_andnot_si128(first, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(shown + kBlockPixels * ch), v);
  }
}
#else
void draw_pairs(kind k, const uint16_t* code, uint8_t* shown) {
  const unsigned flags = code[0];
  for (int p = 0; p < kBlockPixels; ++p) {
    const int quad = k == kEight ? (p / 8) * 2 + (p % 4) / 2 : 0;
    const int pick = (flags >> p & 1) ? 0 : 1;
    const int v = code[1 + 2 * quad + pick];
    for (int ch = 0; ch < 3; ++ch) {
      shown[kBlockPixels * ch + p] = static_cast<uint8_t>(shown_sample(v, ch));
    }
  }
}
#endif

// Draws a block code as a decoder shows it, laid out as block_pixels' samples.
void draw_block(kind k, const uint16_t* code, uint8_t* shown) {
  if (k == kOne) {
    for (int ch = 0; ch < 3; ++ch) {
      std::memset(shown + kBlockPixels * ch, shown_sample(code[0], ch), kBlockPixels);
    }
    return;
  }
  draw_pairs(k, code, shown);
}

// Squared error of a block code, as a decoder shows it, against the pixels.
int code_error(kind k, const uint16_t* code, const block_pixels& px) {
  if (k == kOne) {
    int shown[3];
    shown_of(code[0], shown);
    return flat_block_error(px, shown);
  }
  alignas(16) uint8_t shown[kShownBlock];
  draw_block(k, code, shown);
  return error_against(px, shown);
}

// The pixels of `now` moved kNextTenths tenths of the way towards `next`,
// rounded, and their sums; their squares wait for add_squares(), as only two
// colours need them.
#if defined(__SSE2__) && !defined(REELWICK_PORTABLE)
void mix(const block_pixels& now, const block_pixels& next, block_pixels& out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i keep = _mm_set1_epi16(10 - kNextTenths);
  const __m128i move = _mm_set1_epi16(kNextTenths);
  const __m128i half = _mm_set1_epi16(5);
  // x / 10 as (x * 52429) >> 19, exact for every x below 43,690.
  const __m128i tenth = _mm_set1_epi16(static_cast<int16_t>(52429));
  auto tenths = [&](__m128i a, __m128i b) {
    const __m128i x =
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, keep), _mm_mullo_epi16(b, move)), half);
    return _mm_srli_epi16(_mm_mulhi_epu16(x, tenth), 3);
  };
  for (int ch = 0; ch < 3; ++ch) {
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(now.s[ch]));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(next.s[ch]));
    const __m128i v =
        _mm_packus_epi16(tenths(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                         tenths(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)));
    _mm_store_si128(reinterpret_cast<__m128i*>(out.s[ch]), v);
    out.sum[ch] = byte_total(v);
  }
}

// The sums of squares that mix() left out.
void add_squares(block_pixels& px) {
  const __m128i zero = _mm_setzero_si128();
  for (int ch = 0; ch < 3; ++ch) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(px.s[ch]));
    const __m128i lo = _mm_unpacklo_epi8(v, zero);
    const __m128i hi = _mm_unpackhi_epi8(v, zero);
    px.squares[ch] = lane_total(_mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
}
#else
void mix(const block_pixels& now, const block_pixels& next, block_pixels& out) {
  for (int ch = 0; ch < 3; ++ch) {
    out.sum[ch] = 0;
    for (int p = 0; p < kBlockPixels; ++p) {
      const int v = ((10 - kNextTenths) * now.s[ch][p] + kNextTenths * next.s[ch][p] + 5) / 10;
      out.s[ch][p] = static_cast<uint8_t>(v);
      out.sum[ch] += v;
    }
  }
}

void add_squares(block_pixels& px) {
  for (int ch = 0; ch < 3; ++ch) {
    px.squares[ch] = 0;
    for (int p = 0; p < kBlockPixels; ++p) px.squares[ch] += px.s[ch][p] * px.s[ch][p];
  }
}
#endif

}  // namespace

cram16_rd::cram16_rd(int quality, double bits_per_second, double frame_seconds)
    : quality_(quality),
      bytes_per_frame_(bits_per_second / 8 * frame_seconds),
      bucket_bytes_(bits_per_second / 8 * (1 + frame_seconds)),
      bucket_(bucket_bytes_),
      threads_(usable_cores()) {}

void cram16_rd::set_threads(int n) {
  REELWICK_CHECK(n >= 1);
  threads_ = n;
}

std::unique_ptr<cram16_rd> cram16_rd::with_quality(int quality) {
  REELWICK_CHECK(quality >= kMinQuality && quality <= kMaxQuality);
  return std::unique_ptr<cram16_rd>(new cram16_rd(quality, 0, 0));
}

std::unique_ptr<cram16_rd> cram16_rd::with_bitrate(double bits_per_second, double frame_seconds) {
  REELWICK_CHECK(bits_per_second > 0 && frame_seconds > 0);
  return std::unique_ptr<cram16_rd>(new cram16_rd(0, bits_per_second, frame_seconds));
}

double cram16_rd::lambda(int quality) {
  REELWICK_CHECK(quality >= kMinQuality && quality <= kMaxQuality);
  if (quality == kMaxQuality) return 0;
  // Log-spaced from quality 1 to 99: equal steps of quality, equal steps of
  // the error the picture shows.
  constexpr double kLow = 4000;
  constexpr double kHigh = 0.5;
  return kLow * std::pow(kHigh / kLow, (quality - 1) / 98.0);
}

template <typename Work>
void cram16_rd::in_bands(const Work& work) {
  // Blocks are weighed on their own, so bands of them go to threads; what
  // each thread writes is its own blocks' candidates.
  const int threads = std::clamp(threads_, 1, blocks_high_);
  auto band = [&](int t) { work(blocks_high_ * t / threads, blocks_high_ * (t + 1) / threads); };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(threads - 1));
  int started = 1;
  for (; started < threads; ++started) {
    try {
      workers.emplace_back(band, started);
    } catch (const std::exception&) {
      break;  // no more threads to be had (a container's limit, memory): this one weighs the rest
    }
  }
  band(0);
  for (int t = started; t < threads; ++t) band(t);
  for (std::thread& w : workers) w.join();
}

void cram16_rd::analyse(const picture* p, bool key, double prune, bool weighed) {
  in_bands([&](int first, int end) { analyse_bands(p, key, prune, weighed, first, end); });
}

void cram16_rd::analyse_bands(const picture* p, bool key, double prune, bool weighed, int first,
                              int end) {
  const bool pruned = prune >= 0;
  size_t b = static_cast<size_t>(first) * static_cast<size_t>(blocks_wide_);
  for (int y = h_ - 1 - 4 * first; y > h_ - 1 - 4 * end; y -= 4) {
    for (int x = 0; x < w_; x += 4, ++b) {
      candidates& c = blocks_[b];
      block_pixels& px = pixels_[b];
      // Weighed a frame ago as the picture ahead, where every kind that can
      // pass the bounds below was tried: the skip only lowers them.
      if (weighed) {
        c = next_blocks_[b];
      } else {
        load(p, x, y, px);
      }
      c.skip = key ? kNone : error_against(px, shown_.data() + kShownBlock * b);
      if (!weighed) c.one = one_color(px, c.one_word, c.nudged);
      double bound = std::min(static_cast<double>(c.skip), c.one + prune * kBits[kOne]);
      if (pruned && bound <= prune * kBits[kTwo]) {
        c.two = kNone;
      } else if (!weighed) {
        c.two = two_colors(px, c.two_code);
      }
      if (c.two != kNone) bound = std::min(bound, c.two + prune * kBits[kTwo]);
      if (pruned && bound <= prune * kBits[kEight]) {
        c.eight = kNone;
      } else if (!weighed) {
        c.eight = eight_colors(px, c.eight_code);
      }
    }
  }
}

void cram16_rd::look_ahead_bands(double lambda, int first, int end) {
  block_pixels both;
  size_t b = static_cast<size_t>(first) * static_cast<size_t>(blocks_wide_);
  for (int y = h_ - 1 - 4 * first; y > h_ - 1 - 4 * end; y -= 4) {
    for (int x = 0; x < w_; x += 4, ++b) {
      candidates& c = blocks_[b];
      std::array<double, 4>& ahead = ahead_[b];
      const block_pixels& now = pixels_[b];
      block_pixels& next = next_pixels_[b];
      load(next_, x, y, next);
      // The next frame codes its block for this much, or skips it for the
      // error of what this frame leaves there. Its candidates are kept for
      // that frame.
      candidates& there = next_blocks_[b];
      there.one = one_color(next, there.one_word, there.nudged);
      there.two = kNone;
      there.eight = kNone;
      double coded = there.one + lambda * kBits[kOne];
      if (coded > lambda * kBits[kTwo]) {
        there.two = two_colors(next, there.two_code);
        if (there.two != kNone) coded = std::min(coded, there.two + lambda * kBits[kTwo]);
      }
      if (coded > lambda * kBits[kEight]) {
        there.eight = eight_colors(next, there.eight_code);
        coded = std::min(coded, there.eight + lambda * kBits[kEight]);
      }
      auto after = [&](int error_there) {
        return kNextWeight * std::min(error_there + lambda * kNextSkipBits, coded);
      };
      // A colour the next frame would take itself is known to cost there.one.
      auto one_there = [&](uint16_t word) {
        return word == there.one_word ? there.one : code_error(kOne, &word, next);
      };
      const int kept = error_against(next, shown_.data() + kShownBlock * b);
      ahead[kSkip] = after(kept);
      ahead[kOne] = after(one_there(c.one_word));
      ahead[kTwo] = c.two == kNone ? 0 : after(code_error(kTwo, c.two_code, next));
      ahead[kEight] = c.eight == kNone ? 0 : after(code_error(kEight, c.eight_code, next));

      // One and two colours drawn from the two pictures mixed, where that
      // costs less over both frames; two only where it may win.
      double bound =
          c.skip == kNone ? std::numeric_limits<double>::infinity() : c.skip + ahead[kSkip];
      mix(now, next, both);
      bool one_nudged;
      const uint16_t one_word = mean_word(both.sum, one_nudged);
      // The block's own colour again costs what it costs: it cannot do better.
      if (one_word != c.one_word) {
        const int one = code_error(kOne, &one_word, now);
        const double one_after = after(one_there(one_word));
        if (one + one_after < c.one + ahead[kOne]) {
          c.one = one;
          c.one_word = one_word;
          c.nudged = one_nudged;
          ahead[kOne] = one_after;
        }
      }
      bound = std::min(bound, c.one + ahead[kOne] + lambda * kBits[kOne]);
      if (c.two != kNone) bound = std::min(bound, c.two + ahead[kTwo] + lambda * kBits[kTwo]);
      if (c.eight != kNone) {
        bound = std::min(bound, c.eight + ahead[kEight] + lambda * kBits[kEight]);
      }
      uint16_t two_code[3];
      if (bound > lambda * kBits[kTwo]) {
        add_squares(both);
        if (two_colors(both, two_code) != kNone) {
          const int two = code_error(kTwo, two_code, now);
          const double two_after = after(code_error(kTwo, two_code, next));
          if (c.two == kNone || two + two_after < c.two + ahead[kTwo]) {
            c.two = two;
            std::copy(std::begin(two_code), std::end(two_code), c.two_code);
            ahead[kTwo] = two_after;
          }
        }
      }
    }
  }
}

int64_t cram16_rd::choose(double lambda, bool key) {
  const size_t n = blocks_.size();
  const double per_bit = lambda + kTieBreak;
  constexpr double kNever = std::numeric_limits<double>::infinity();
  auto cost = [&](int error, kind k) {
    return error == kNone ? kNever : error + per_bit * kBits[k];
  };
  // Best cost so far with the last block coded (a) or skipped (s); path_
  // keeps the best coded kind (bits 0-1), whether a's best came from a skip
  // (bit 2) and whether s's came from a skip (bit 3).
  double a = 0;
  double s = kNever;
  // Read through pointers of their own: a byte written through path_ could
  // be any of the vectors' insides, which would be read again every block.
  const candidates* blocks = blocks_.data();
  const std::array<double, 4>* aheads = ahead_.empty() ? nullptr : ahead_.data();
  uint8_t* path = path_.data();
  uint8_t* kinds = kind_.data();
  for (size_t i = 0; i < n; ++i) {
    const candidates& c = blocks[i];
    static constexpr std::array<double, 4> kAlone = {0, 0, 0, 0};
    const std::array<double, 4>& ahead = aheads == nullptr ? kAlone : aheads[i];
    kind best = kOne;
    double coded = cost(c.one, kOne) + ahead[kOne];
    if (const double two = cost(c.two, kTwo) + ahead[kTwo]; two < coded) {
      coded = two;
      best = kTwo;
    }
    if (const double eight = cost(c.eight, kEight) + ahead[kEight]; eight < coded) {
      coded = eight;
      best = kEight;
    }
    uint8_t step = best;
    const double next_a = std::min(a, s) + coded;
    if (s < a) step |= 4;
    double next_s = kNever;
    if (!key && c.skip != kNone) {
      const double start = a + per_bit * kSkipWordWeight * kSkipWordBits;
      next_s = std::min(start, s) + c.skip + ahead[kSkip];
      if (s <= start) step |= 8;
    }
    path[i] = step;
    a = next_a;
    s = next_s;
  }
  bool skipped = s < a;
  for (size_t i = n; i-- > 0;) {
    if (skipped) {
      kinds[i] = kSkip;
      skipped = (path[i] & 8) != 0;
    } else {
      kinds[i] = static_cast<uint8_t>(path[i] & 3);
      skipped = (path[i] & 4) != 0;
    }
  }
  int64_t bytes = 2;  // the end word
  int run = 0;
  for (size_t i = 0; i < n; ++i) {
    if (kinds[i] == kSkip) {
      if (run == 0 || run == kMaxSkipRun) {
        bytes += 2;
        run = 0;
      }
      ++run;
    } else {
      run = 0;
      bytes += kBytes[kinds[i]];
    }
  }
  return bytes;
}

int cram16_rd::emit(uint8_t* out, block_counts& counts, int& skipped, int& nudged) {
  uint8_t* o = out;
  int run = 0;
  auto end_run = [&] {
    if (run > 0) append_word(o, static_cast<uint16_t>(kSkipBase + run));
    run = 0;
  };
  for (size_t b = 0; b < kind_.size(); ++b) {
    const kind k = static_cast<kind>(kind_[b]);
    if (k == kSkip) {
      if (run == kMaxSkipRun) end_run();
      ++run;
      ++skipped;
      continue;
    }
    end_run();
    const candidates& c = blocks_[b];
    const uint16_t* code = k == kOne ? &c.one_word : k == kTwo ? c.two_code : c.eight_code;
    for (int i = 0; i < kBytes[k] / 2; ++i) append_word(o, code[i]);
    switch (k) {
      case kOne:
        ++counts.one;
        nudged += c.nudged;
        break;
      case kTwo:
        ++counts.two;
        break;
      default:
        ++counts.eight;
        break;
    }
    draw_block(k, code, shown_.data() + kShownBlock * b);
  }
  end_run();
  append_word(o, 0);
  return static_cast<int>(o - out);
}

void cram16_rd::choose_for_rate(bool key, const char* label) {
  // The player's buffer: full at the start, it gains a frame's share of the
  // rate with every frame and must hold each frame whole (with its chunk
  // header). Frames aim to keep it near kLevel full, so that the movie keeps
  // to the rate on average; a keyframe may take kKeyShare of what it holds.
  constexpr double kLevel = 0.85;
  constexpr double kGain = 0.25;
  constexpr double kKeyShare = 0.4;
  constexpr double kChunkHeader = 8;
  double target = bytes_per_frame_ + kGain * (bucket_ - kLevel * bucket_bytes_);
  if (key) target = std::max(target, kKeyShare * bucket_);
  // Never past what the buffer holds, which a rate below the smallest frames
  // leaves below nothing.
  target = std::min(std::max(target, 0.25 * bytes_per_frame_), bucket_) - kChunkHeader;

  // The least lambda whose frame fits, by bisection on a log scale: the
  // frame shrinks as lambda grows, though not strictly.
  constexpr double kLeast = 1e-3;
  constexpr double kMost = 1e7;
  double lambda = 0;
  int64_t bytes = choose(0, key);
  if (static_cast<double>(bytes) > target) {
    double lo = std::log(kLeast);
    double hi = std::log(kMost);
    lambda = kMost;
    for (int it = 0; it < 24; ++it) {
      const double mid = (lo + hi) / 2;
      if (static_cast<double>(choose(std::exp(mid), key)) <= target) {
        hi = mid;
        lambda = std::exp(mid);
      } else {
        lo = mid;
      }
    }
    bytes = choose(lambda, key);
  }
  const double used = static_cast<double>(bytes) + kChunkHeader;
  if (used > bucket_ && !warned_) {
    warned_ = true;
    cs_->trace()(
        "%s: %.0f bytes pass what -bitrate allows (%.0f): the frames are as small as they go",
        label, used, bucket_);
  }
  bucket_ = std::min(bucket_bytes_, bucket_ - used + bytes_per_frame_);
}

frame cram16_rd::encode(const picture* p, int framenum) {
  frame out{"00dc", {}, nullptr, 0, false};
  set_label(out, framenum);
  check_picture(p->w(), p->h(), framenum, w_, h_, nullptr);

  const size_t blocks = static_cast<size_t>(w_ / 4) * static_cast<size_t>(h_ / 4);
  const size_t max_sz = max_frame_bytes(w_, h_);
  REELWICK_CHECK(max_sz <= INT32_MAX);
  // A frame before which nothing was shown must not skip.
  const bool key = shown_.empty() || forced_key(framenum);
  if (shown_.empty()) {
    shown_.assign(kShownBlock * blocks, 0);
    blocks_wide_ = w_ / 4;
    blocks_high_ = h_ / 4;
    blocks_.resize(blocks);
    kind_.resize(blocks);
    path_.resize(blocks);
    out_.resize(max_sz);
  }

  const bool weighed = next_weighed_;
  next_weighed_ = false;
  pixels_.resize(blocks);
  if (weighed) std::swap(pixels_, next_pixels_);
  if (bytes_per_frame_ > 0) {
    analyse(p, key, -1, false);
    choose_for_rate(key, out.label);
  } else {
    const double lambda = cram16_rd::lambda(quality_);
    // A keyframe next keeps nothing of this one.
    const bool looking = next_ != nullptr && !forced_key(framenum + 1);
    if (looking) {
      REELWICK_CHECK(next_->w() == w_ && next_->h() == h_);
      ahead_.resize(blocks);
      next_blocks_.resize(blocks);
      next_pixels_.resize(blocks);
    }
    // A block looks ahead from its own weighing alone: a band does both on
    // one thread, started once a frame.
    in_bands([&](int first, int end) {
      analyse_bands(p, key, lambda, weighed, first, end);
      if (looking) look_ahead_bands(lambda, first, end);
    });
    next_weighed_ = looking;
    choose(lambda, key);
    ahead_.clear();
  }
  next_ = nullptr;
  block_counts counts;
  int skipped = 0;
  int nudged = 0;
  out.len = emit(out_.data(), counts, skipped, nudged);
  REELWICK_CHECK(static_cast<size_t>(out.len) <= max_sz);
  out.data = out_.data();
  // A frame with no skip word copies nothing from the one before.
  out.key = skipped == 0;

  trace_counts(out.label, counts, nudged, skipped);
  return out;
}

std::vector<uint16_t> cram16_rd::shown() const {
  if (shown_.empty()) return {};
  std::vector<uint16_t> words(static_cast<size_t>(w_) * static_cast<size_t>(h_));
  // Blocks count from the bottom band, pixels from a block's bottom row.
  for (int row = 0; row < h_; ++row) {
    const int up = h_ - 1 - row;
    for (int x = 0; x < w_; ++x) {
      const size_t b = static_cast<size_t>(up / 4) * static_cast<size_t>(blocks_wide_) +
                       static_cast<size_t>(x / 4);
      const uint8_t* block = shown_.data() + kShownBlock * b + 4 * (up % 4) + x % 4;
      words[static_cast<size_t>(row) * static_cast<size_t>(w_) + static_cast<size_t>(x)] =
          static_cast<uint16_t>((block[0] >> 3) << 10 | (block[kBlockPixels] >> 3) << 5 |
                                (block[2 * kBlockPixels] >> 3));
    }
  }
  return words;
}

}  // namespace reelwick
