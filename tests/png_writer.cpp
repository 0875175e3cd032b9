/*
 * Builds PNG test files byte by byte from a png_image. random_png_image fills in the samples.
 * png_raw_rows packs them into unfiltered scanlines, pass by pass when interlaced. zlib_stored
 * wraps those scanlines in stored deflate blocks with an Adler-32 trailer. png_file frames the
 * signature and each chunk with its length and CRC. expected_rgb derives the reference 8-bit RGB
 * from the same samples, and no function keeps state between calls.
 */
#include "tests/png_writer.h"

#include <algorithm>
#include <cstddef>
#include <random>

namespace reelwick::testing {
namespace {

// Big-endian, as PNG chunk lengths, CRCs and the zlib trailer require.
void put32(bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// 65521 is the largest prime below 2^16. For data {1,2}: a=2,b=2 then a=4,b=6, giving 0x00060004.
uint32_t adler32(const bytes& data) {
  uint32_t a = 1;
  uint32_t b = 0;
  for (const uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

// One row of samples packed at the picture's depth: below 8 bits the leftmost
// pixel in the high bits of a byte, 16 bits big-endian.
void pack_row(const png_image& img, int y, int x0, int dx, bytes& out) {
  const int ch = png_channels(img.color_type);
  uint32_t acc = 0;
  int bits = 0;
  for (int x = x0; x < img.w; x += dx) {
    for (int c = 0; c < ch; ++c) {
      const uint16_t v = img.samples[(static_cast<size_t>(y) * static_cast<size_t>(img.w) +
                                      static_cast<size_t>(x)) *
                                         static_cast<size_t>(ch) +
                                     static_cast<size_t>(c)];
      if (img.depth == 16) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
      } else {
        // Depth divides 8, so bits reaches exactly 8. At depth 2, samples 3,0,1 leave acc=0b110001
        // with bits=6, and the row end emits 0b11000100.
        acc = acc << img.depth | v;
        bits += img.depth;
        if (bits == 8) {
          out.push_back(static_cast<uint8_t>(acc));
          acc = 0;
          bits = 0;
        }
      }
    }
  }
  if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
}

// A pass starts at (x0,y0) and steps dx across, dy down.
struct pass {
  int x0, y0, dx, dy;
};
// clang-format off
constexpr pass kAdam7[7] = {
    {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2},
};
// clang-format on

}  // namespace

const bytes kPngSignatureBytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

int png_channels(int color_type) {
  switch (color_type) {
    case kRgb:
      return 3;
    case kGreyAlpha:
      return 2;
    case kRgba:
      return 4;
    default:
      return 1;
  }
}

png_image random_png_image(int w, int h, int depth, int color_type, bool interlaced, uint32_t seed,
                           int entries) {
  std::mt19937 rng(seed);
  png_image img;
  img.w = w;
  img.h = h;
  img.depth = depth;
  img.color_type = color_type;
  img.interlaced = interlaced;
  // Samples are drawn modulo limit, so each stays below 2^depth, or below the palette entry count
  // for a palette picture.
  uint32_t limit = uint32_t{1} << depth;
  if (color_type == kPalette) {
    if (entries == 0) entries = static_cast<int>(limit);
    // Three random bytes per entry, for R, G and B.
    for (int i = 0; i < entries * 3; ++i) img.plte.push_back(static_cast<uint8_t>(rng()));
    limit = static_cast<uint32_t>(entries);
  }
  img.samples.resize(static_cast<size_t>(w) * static_cast<size_t>(h) *
                     static_cast<size_t>(png_channels(color_type)));
  for (uint16_t& s : img.samples) s = static_cast<uint16_t>(rng() % limit);
  return img;
}

uint32_t png_crc(const bytes& type_and_data) {
  uint32_t crc = 0xFFFFFFFF;
  for (const uint8_t byte : type_and_data) {
    crc ^= byte;
    // Reflected CRC-32, bit by bit: 0 - (crc & 1) is all ones only when the low bit is set, so the
    // polynomial is XORed in just then.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

bytes png_chunk(const std::string& type, const bytes& data) {
  bytes out;
  put32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers type and data but not the length.
  bytes body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, png_crc(body));
  return out;
}

bytes ihdr_data(uint32_t w, uint32_t h, int depth, int color_type, int interlace, int compression,
                int filter) {
  bytes out;
  put32(out, w);
  put32(out, h);
  // IHDR field order differs from the parameter order: compression and filter come before
  // interlace.
  for (const int b : {depth, color_type, compression, filter, interlace}) {
    out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

bytes png_raw_rows(const png_image& img) {
  bytes out;
  if (!img.interlaced) {
    for (int y = 0; y < img.h; ++y) {
      // Filter type 0, None, before every row.
      out.push_back(0);
      pack_row(img, y, 0, 1, out);
    }
    return out;
  }
  // A pass with no pixel in a row, or no row at all, has no bytes.
  for (const pass& p : kAdam7) {
    // For w=3, the pass at x0=4 is skipped. The y loop is likewise empty when y0 >= h.
    if (p.x0 >= img.w) continue;
    for (int y = p.y0; y < img.h; y += p.dy) {
      out.push_back(0);
      pack_row(img, y, p.x0, p.dx, out);
    }
  }
  return out;
}

bytes zlib_stored(const bytes& data) {
  // Deflate with a 32K window. 0x7801 is a multiple of 31, as the header check needs.
  bytes out = {0x78, 0x01};
  size_t at = 0;
  // do-while, so empty data still gets one final block of length 0.
  do {
    // A stored block holds at most 65535 bytes. 70000 bytes become a 65535-byte block and then a
    // 4465-byte final block.
    const size_t n = std::min<size_t>(data.size() - at, 65535);
    const bool last = at + n == data.size();
    // The BFINAL bit with block type 00, padded to the byte boundary.
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    // NLEN is the one's complement of LEN.
    out.push_back(static_cast<uint8_t>(~n));
    out.push_back(static_cast<uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < data.size());
  put32(out, adler32(data));
  return out;
}

bytes png_file(const png_image& img) {
  bytes out = kPngSignatureBytes;
  auto add = [&out](const bytes& chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); };
  add(png_chunk("IHDR", ihdr_data(static_cast<uint32_t>(img.w), static_cast<uint32_t>(img.h),
                                  img.depth, img.color_type, img.interlaced ? 1 : 0)));
  // PLTE before tRNS before IDAT, the order PNG requires.
  if (!img.plte.empty()) add(png_chunk("PLTE", img.plte));
  if (!img.trns.empty()) add(png_chunk("tRNS", img.trns));
  add(png_chunk("IDAT", zlib_stored(png_raw_rows(img))));
  add(png_chunk("IEND", {}));
  return out;
}

bytes expected_rgb(const png_image& img) {
  const int ch = png_channels(img.color_type);
  auto to8 = [&img](uint16_t v) {
    if (img.depth == 16) return static_cast<uint8_t>(v >> 8);
    // Stretches to 0-255: at depth 2, 1*255/3 = 85, and at depth 1 the values are 0 or 255.
    return static_cast<uint8_t>(v * 255 / ((1 << img.depth) - 1));
  };
  bytes out;
  for (size_t px = 0; px < static_cast<size_t>(img.w) * static_cast<size_t>(img.h); ++px) {
    const uint16_t* s = &img.samples[px * static_cast<size_t>(ch)];
    if (img.color_type == kPalette) {
      // The index picks three bytes, so it must be below plte.size()/3.
      out.insert(out.end(), img.plte.begin() + s[0] * 3, img.plte.begin() + s[0] * 3 + 3);
    } else if (ch >= 3) {
      for (int c = 0; c < 3; ++c) out.push_back(to8(s[c]));
    } else {
      // Grey, with or without alpha: one value repeated for R, G and B.
      out.insert(out.end(), 3, to8(s[0]));
    }
  }
  return out;
}

}  // namespace reelwick::testing
