// PNG files written by hand for the tests, from the format's rules and
// independent of the decoder: every colour type and bit depth, Adam7 or not,
// rows unfiltered and compressed into stored deflate blocks, so that every
// byte is known. Damaged files are put together from the same pieces.
#ifndef REELWICK_TESTS_PNG_WRITER_H_
#define REELWICK_TESTS_PNG_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace reelwick::testing {

using bytes = std::vector<uint8_t>;

enum png_color_type : uint8_t {
  kGrey = 0,
  kRgb = 2,
  kPalette = 3,
  kGreyAlpha = 4,
  kRgba = 6,
};

// Samples per pixel.
int png_channels(int color_type);

struct png_image {
  int w = 0;
  int h = 0;
  int depth = 8;  // bits per sample
  int color_type = kRgb;
  bool interlaced = false;
  // w x h x png_channels() samples, rows from the top, each below 2^depth.
  std::vector<uint16_t> samples;
  bytes plte;  // PLTE data, R G B per entry; written when not empty
  bytes trns;  // tRNS data; written when not empty
};

// A picture of random samples drawn from `seed`. A palette picture gets
// `entries` random colours (2^depth when 0) and indices below that.
png_image random_png_image(int w, int h, int depth, int color_type, bool interlaced, uint32_t seed,
                           int entries = 0);

// The pieces of a file.
extern const bytes kPngSignatureBytes;
uint32_t png_crc(const bytes& type_and_data);
bytes png_chunk(const std::string& type, const bytes& data);
bytes ihdr_data(uint32_t w, uint32_t h, int depth, int color_type, int interlace = 0,
                int compression = 0, int filter = 0);
// The filtered rows (filter byte 0, then the packed samples), pass by pass
// for an interlaced picture.
bytes png_raw_rows(const png_image& img);
// A zlib stream of stored deflate blocks.
bytes zlib_stored(const bytes& data);

// Signature, IHDR, PLTE, tRNS, one IDAT, IEND.
bytes png_file(const png_image& img);

// What the picture should decode to as 8-bit RGB: grey copied to R, G and B,
// samples below 8 bits stretched to 0-255, 16-bit samples cut to their high
// byte, palette entries looked up, alpha and tRNS ignored.
bytes expected_rgb(const png_image& img);

}  // namespace reelwick::testing

#endif  // REELWICK_TESTS_PNG_WRITER_H_
