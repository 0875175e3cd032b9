#include <cstdio>
#include <cstring>
#include <memory>

#include "codec/codec.h"
#include "util/fail.h"

namespace reelwick {

int rgb24::frame_bytes(int w, int h) {
  const size_t n = stride(w) * static_cast<size_t>(h);
  if (n > INT32_MAX - 8) {
    fail(kExitOutputTooLarge,
         "A %d x %d frame takes %zu bytes, more than an AVI file of 2147483647 bytes can hold",
         w, h, n);
  }
  return static_cast<int>(n);
}

chunk* rgb24::make_strf() { return new rgb24_strf(cs_, w_, h_); }

void rgb24::encode(const ppm* p, int framenum) {
  char label[32];
  std::snprintf(label, sizeof label, "rgb24 frame#%d", framenum);
  check_frame_size(p, label);

  const int len = frame_bytes(w_, h_);
  const size_t row_bytes = static_cast<size_t>(w_) * 3;
  const size_t pad = stride(w_) - row_bytes;
  auto frame = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(len));

  // A bitmap stores its rows bottom-up and its pixels as B, G, R.
  uint8_t* out = frame.get();
  for (int row = h_ - 1; row >= 0; --row) {
    const uint8_t* in = p->row_ptr(row);
    for (size_t i = 0; i < row_bytes; i += 3) {
      out[i] = in[i + 2];
      out[i + 1] = in[i + 1];
      out[i + 2] = in[i];
    }
    std::memset(out + row_bytes, 0, pad);
    out += row_bytes + pad;
  }

  data_chunk* ck = new data_chunk(cs_, framenum != 0, label, "00db", len, frame.get());
  ck->write();
}

}  // namespace reelwick
