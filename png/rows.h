// The rows of a PNG picture once inflated, made into 8-bit RGB samples:
//
//   per row a filter byte (0 none, 1 sub, 2 up, 3 average, 4 Paeth) and the
//   row's samples packed at the picture's bit depth, filtered byte by byte
//   against the pixel to the left and the row above; an interlaced (Adam7)
//   picture has seven such passes, each a smaller picture of its own.
//
// Samples become RGB as png/png.h says: grey copied to R, G and B and
// stretched to 0-255 below 8 bits, 16-bit samples cut to their high byte,
// palette indices looked up, alpha dropped.
#ifndef REELWICK_PNG_ROWS_H_
#define REELWICK_PNG_ROWS_H_

#include <cstddef>
#include <cstdint>

namespace reelwick {

// What the header says of the rows. Checked by whoever read it: a colour type
// and bit depth the format allows together, sides of at least 1.
struct png_layout {
  uint32_t width;
  uint32_t height;
  int depth;       // bits per sample: 1, 2, 4, 8 or 16
  int color_type;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  bool interlaced;
};

// The bytes of filtered rows a picture is compressed from, all passes of an
// interlaced one included.
uint64_t filtered_bytes(const png_layout& layout);

// The palette of a palette picture: `entries` colours, R G B each.
struct png_palette {
  const uint8_t* rgb = nullptr;
  int entries = 0;
};

// Unfilters `rows` (filtered_bytes(layout) of them) in place and writes the
// picture's width x height x 3 samples to `out`. False, with `out` partly
// written, when the rows are not sound: a filter type above 4, or a palette
// index past the palette's end.
bool rows_to_rgb(const png_layout& layout, uint8_t* rows, const png_palette& palette, uint8_t* out);

}  // namespace reelwick

#endif  // REELWICK_PNG_ROWS_H_
