/*
 * Turns the rows a PNG picture inflates to into 8-bit RGB samples, unfiltering them in place.
 * filtered_bytes() gives the size those rows must have, and rows_to_rgb() walks them: one pass for
 * a plain picture, seven Adam7 passes for an interlaced one. Each row is unfiltered against the
 * row above it in the same pass, which has already been undone in the buffer, and is then spread
 * into the output with row_to_rgb().
 */
#include "png/rows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/check.h"

namespace reelwick {
namespace {

// The Adam7 passes: first column and row, and the steps between them.
struct pass {
  uint32_t x0, y0, dx, dy;
};
constexpr pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
// A picture that is not interlaced is read as one pass with a step of 1.
constexpr pass kWhole = {0, 0, 1, 1};

// Grey (0) and palette (3) have one sample per pixel.
int channels(int color_type) {
  switch (color_type) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

// Pixels of a pass along one side of `size`.
uint32_t pass_side(uint32_t size, uint32_t first, uint32_t step) {
  // For example, width 10, first column 4 and step 8 give (10 - 4 + 7) / 8 = 1 pixel, at column 4;
  // a side no larger than `first` gives 0.
  return size > first ? (size - first + step - 1) / step : 0;
}

uint64_t row_bytes(const png_layout& l, uint64_t pixels) {
  // Bits are rounded up to whole bytes: 5 grey pixels of 2 bits make 10 bits, so 2 bytes.
  return (pixels * static_cast<uint64_t>(l.depth * channels(l.color_type)) + 7) / 8;
}

// Picks the neighbour nearest to a + b - c, with ties going to a, then b.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int pa = std::abs(int{b} - int{c});
  const int pb = std::abs(int{a} - int{c});
  const int pc = std::abs(int{a} + int{b} - 2 * int{c});
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes one row's filter in place, against the row above, already undone
// (zeros above the first row). Bpp: bytes per whole pixel, at least 1.
template <size_t Bpp>
void unfilter(uint8_t type, uint8_t* row, const uint8_t* up, size_t n) {
  // Sums wrap modulo 256, as the filters are defined.
  auto add = [](uint8_t x, unsigned y) { return static_cast<uint8_t>(x + y); };
  switch (type) {
    case 1:
      for (size_t i = Bpp; i < n; ++i) row[i] = add(row[i], row[i - Bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = add(row[i], up[i]);
      break;
    case 3:
      // The first pixel has no left neighbour, which counts as zero, so only half of `up` is
      // added.
      for (size_t i = 0; i < Bpp && i < n; ++i) row[i] = add(row[i], up[i] >> 1);
      // The sum is taken in unsigned so its ninth bit survives the halving.
      for (size_t i = Bpp; i < n; ++i) row[i] = add(row[i], (unsigned{row[i - Bpp]} + up[i]) >> 1);
      break;
    case 4:
      for (size_t i = 0; i < Bpp && i < n; ++i) row[i] = add(row[i], up[i]);
      for (size_t i = Bpp; i < n; ++i) {
        // With zero to the left and upper-left, Paeth picks `up`, which is why the first pixel
        // adds up[i] alone.
        row[i] = add(row[i], paeth(row[i - Bpp], up[i], up[i - Bpp]));
      }
      break;
    // Type 0 leaves the row as it is; rows_to_rgb() refuses types above 4 before calling this.
    default:
      break;
  }
}

// The colour type and depth pairs the format allows give 1, 2, 3, 4, 6 or 8 bytes per pixel.
void unfilter_row(size_t bpp, uint8_t type, uint8_t* row, const uint8_t* up, size_t n) {
  switch (bpp) {
    case 1:
      return unfilter<1>(type, row, up, n);
    case 2:
      return unfilter<2>(type, row, up, n);
    case 3:
      return unfilter<3>(type, row, up, n);
    case 4:
      return unfilter<4>(type, row, up, n);
    case 6:
      return unfilter<6>(type, row, up, n);
    case 8:
      return unfilter<8>(type, row, up, n);
    default:
      REELWICK_CHECK(false);
  }
}

// Writes the n pixels of one unfiltered row to `out`, `step` bytes apart.
// False at a palette index past the palette.
bool row_to_rgb(const png_layout& l, const uint8_t* row, uint32_t n, const png_palette& palette,
                uint8_t* out, size_t step) {
  const int depth = l.depth;
  if (depth < 8) {
    // Packed samples, the first in the high bits.
    const unsigned mask = (1u << depth) - 1;
    const unsigned per_byte = 8u / static_cast<unsigned>(depth);
    // Grey stretched to 0-255: times 255, 85 or 17.
    const unsigned scale = 255u / mask;
    for (uint32_t x = 0; x < n; ++x, out += step) {
      // For example, at depth 2 pixel 5 is in byte 1, with shift 8 - 2 * 2 = 4.
      const unsigned shift = 8u - static_cast<unsigned>(depth) * (x % per_byte + 1);
      const unsigned v = (row[x / per_byte] >> shift) & mask;
      if (l.color_type == 3) {
        if (v >= static_cast<unsigned>(palette.entries)) return false;
        std::memcpy(out, palette.rgb + 3 * v, 3);
      } else {
        std::memset(out, static_cast<int>(v * scale), 3);
      }
    }
    return true;
  }
  // Whole bytes: a sample's high byte comes first.
  const size_t sample = static_cast<size_t>(depth / 8);
  const size_t pixel = sample * static_cast<size_t>(channels(l.color_type));
  switch (l.color_type) {
    case 2:
    case 6:
      // 8-bit RGB written 3 bytes apart is already in the output layout.
      if (pixel == 3 && step == 3) {
        std::memcpy(out, row, size_t{n} * 3);
        return true;
      }
      for (uint32_t x = 0; x < n; ++x, row += pixel, out += step) {
        out[0] = row[0];
        // At 16 bits, sample is 2, so R, G and B take the high bytes at 0, 2 and 4; any alpha is
        // passed over by the pixel stride.
        out[1] = row[sample];
        out[2] = row[2 * sample];
      }
      return true;
    case 3:
      for (uint32_t x = 0; x < n; ++x, out += step) {
        const unsigned v = row[x];
        if (v >= static_cast<unsigned>(palette.entries)) return false;
        std::memcpy(out, palette.rgb + 3 * v, 3);
      }
      return true;
    default:  // grey, with or without alpha
      // Only the first byte is kept: the grey's high byte at 16 bits. Alpha is skipped.
      for (uint32_t x = 0; x < n; ++x, row += pixel, out += step) std::memset(out, row[0], 3);
      return true;
  }
}

}  // namespace

uint64_t filtered_bytes(const png_layout& l) {
  // Each row starts with its filter byte; a pass with no columns adds no rows at all.
  auto rows = [&l](uint64_t w, uint64_t h) { return w == 0 ? 0 : h * (1 + row_bytes(l, w)); };
  if (!l.interlaced) return rows(l.width, l.height);
  uint64_t total = 0;
  for (const pass& p : kAdam7) {
    total += rows(pass_side(l.width, p.x0, p.dx), pass_side(l.height, p.y0, p.dy));
  }
  return total;
}

bool rows_to_rgb(const png_layout& l, uint8_t* rows, const png_palette& palette, uint8_t* out) {
  // Below 8 bits, a row is filtered against the byte to its left.
  const size_t bpp = std::max<size_t>(1, static_cast<size_t>(l.depth * channels(l.color_type)) / 8);
  const size_t out_row = size_t{l.width} * 3;
  // Zeros above the first row of each pass.
  const std::vector<uint8_t> zeros(row_bytes(l, l.width), 0);
  const pass* passes = l.interlaced ? kAdam7 : &kWhole;
  const int count = l.interlaced ? 7 : 1;
  for (int k = 0; k < count; ++k) {
    const pass& p = passes[k];
    const uint32_t w = pass_side(l.width, p.x0, p.dx);
    const uint32_t h = pass_side(l.height, p.y0, p.dy);
    if (w == 0 || h == 0) continue;
    const size_t n = row_bytes(l, w);
    const uint8_t* up = zeros.data();
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t type = rows[0];
      if (type > 4) return false;
      uint8_t* row = rows + 1;
      unfilter_row(bpp, type, row, up, n);
      // Row y of the pass lands on picture row y0 + y * dy, at column x0.
      uint8_t* first = out + size_t{p.y0 + y * p.dy} * out_row + size_t{p.x0} * 3;
      if (!row_to_rgb(l, row, w, palette, first, size_t{p.dx} * 3)) return false;
      // The row just undone in the buffer becomes the one above for the next row.
      up = row;
      rows += 1 + n;
    }
  }
  return true;
}

}  // namespace reelwick
