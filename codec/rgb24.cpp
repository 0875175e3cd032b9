#include <cstring>
#include <memory>

#if defined(__x86_64__) && !defined(REELWICK_PORTABLE)
#include <immintrin.h>
#endif

#include "codec/codec.h"
#include "util/check.h"
#include "util/fail.h"

namespace reelwick {
namespace {

// Pixels from R, G, B to B, G, R.
void to_bgr_bytes(uint8_t* out, const uint8_t* in, size_t bytes) {
  for (size_t i = 0; i < bytes; i += 3) {
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i];
  }
}

// A portable build (REELWICK_PORTABLE) leaves the shuffle out, so that the
// byte loop is tested on the machines at hand.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(REELWICK_PORTABLE)
// The same with one byte shuffle per four pixels: the conversion is most of
// an rgb24 run's own work. Each step loads and stores 16 bytes but keeps 12,
// the next step rewriting the other 4; the last pixels go one at a time.
[[gnu::target("ssse3")]] void to_bgr_ssse3(uint8_t* out, const uint8_t* in, size_t bytes) {
  const __m128i swap = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
  size_t i = 0;
  for (; i + 16 <= bytes; i += 12) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi8(v, swap));
  }
  to_bgr_bytes(out + i, in + i, bytes - i);
}

void to_bgr(uint8_t* out, const uint8_t* in, size_t bytes) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) {
    to_bgr_ssse3(out, in, bytes);
  } else {
    to_bgr_bytes(out, in, bytes);
  }
}
#else
void to_bgr(uint8_t* out, const uint8_t* in, size_t bytes) {
  to_bgr_bytes(out, in, bytes);
}
#endif

}  // namespace

int rgb24::frame_bytes(int w, int h) {
  const size_t n = stride(w) * static_cast<size_t>(h);
  if (n > INT32_MAX - 8) {
    fail(kExitOutputTooLarge,
         "A %d x %d frame takes %zu bytes, more than an AVI file of 2147483647 bytes can hold", w,
         h, n);
  }
  return static_cast<int>(n);
}

void rgb24::init(chunk_stream* cs, int w, int h) {
  codec::init(cs, w, h);
  frame_bytes(w, h);
}

chunk* rgb24::make_strf() {
  return new rgb24_strf(cs_, w_, h_);
}

frame rgb24::encode(const picture* p, int framenum) {
  frame out{"00db", {}, nullptr, 0, true};  // every frame stands alone
  set_label(out, framenum);
  check_picture(p->w(), p->h(), framenum, w_, h_, nullptr);

  const int len = frame_bytes(w_, h_);
  // Every frame has the same size, so one working block serves them all: a
  // fresh one per frame would be faulted in anew each time.
  if (frame_ == nullptr) {
    frame_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(len));
  }

  // A bitmap stores its rows bottom-up and its pixels as B, G, R.
  const size_t row_bytes = static_cast<size_t>(w_) * 3;
  const size_t pad = stride(w_) - row_bytes;
  uint8_t* at = frame_.get();
  for (int row = h_ - 1; row >= 0; --row) {
    to_bgr(at, p->row_ptr(row), row_bytes);
    std::memset(at + row_bytes, 0, pad);
    at += row_bytes + pad;
  }

  out.data = frame_.get();
  out.len = len;
  return out;
}

}  // namespace reelwick
