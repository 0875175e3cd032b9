#include <cstdint>

#include "codec/codec.h"
#include "util/check.h"

namespace reelwick {
namespace {

constexpr int kBitmapInfoSize = 40;

// compression is written as a number; a four-character code is its bytes read
// little-endian.
void write_bitmap_info(chunk_stream* cs, int w, int h, int bit_count, uint32_t compression,
                       int size_image) {
  const long start = cs->position();
  cs->put_str("strf");
  cs->put32(0);
  cs->put32(kBitmapInfoSize);  // biSize
  cs->put32(w);                // biWidth
  cs->put32(h);                // biHeight
  cs->put16(1);                // biPlanes
  cs->put16(bit_count);        // biBitCount
  cs->put32u(compression);     // biCompression
  cs->put32(size_image);       // biSizeImage
  cs->put32(0);                // biXPelsPerMeter
  cs->put32(0);                // biYPelsPerMeter
  cs->put32(0);                // biClrUsed
  cs->put32(0);                // biClrImportant
  REELWICK_CHECK(cs->position() - start == 8 + kBitmapInfoSize);
}

}  // namespace

cram16_strf::cram16_strf(chunk_stream* cs, int w, int h)
    : chunk(cs, "cram16 strf", 1), w_(w), h_(h) {}

void cram16_strf::write_contents() {
  // The size of a 24-bit frame with the width rounded up to even: every
  // cram16 frame is smaller. Wraps like the 32-bit field it fills.
  const uint32_t size_image = static_cast<uint32_t>(h_) * 3u * static_cast<uint32_t>(w_ + (w_ & 1));
  write_bitmap_info(cs_, w_, h_, 16, fourcc("CRAM").le(), static_cast<int>(size_image));
}

rgb24_strf::rgb24_strf(chunk_stream* cs, int w, int h) : chunk(cs, "rgb24 strf", 1), w_(w), h_(h) {}

void rgb24_strf::write_contents() {
  // 0 is an uncompressed bitmap; the size is exactly that of every frame.
  write_bitmap_info(cs_, w_, h_, 24, 0, rgb24::frame_bytes(w_, h_));
}

}  // namespace reelwick
