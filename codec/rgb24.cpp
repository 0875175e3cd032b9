#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "codec/codec.h"
#include "util/check.h"
#include "util/fail.h"

namespace reelwick {
namespace {

// Bytes converted per write, on the stack: large enough that the file
// system's cost per write is small (at 64 KiB it was a third of the run),
// small enough to stay in cache from the conversion to the write.
constexpr size_t kBatch = 256 * 1024;

// Pixels from R, G, B to B, G, R.
void to_bgr_bytes(uint8_t* out, const uint8_t* in, size_t bytes) {
  for (size_t i = 0; i < bytes; i += 3) {
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i];
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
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

// A frame's "00db" chunk, its payload converted from the picture while it is
// written, a batch at a time: a frame-sized buffer would be allocated and
// faulted in anew for every frame. The picture is read only inside write().
class frame_chunk : public chunk {
 public:
  frame_chunk(chunk_stream* cs, int as_peer, const char* name, const ppm* p, int len)
      : chunk(cs, name, as_peer), p_(p), len_(len) {}

 protected:
  void write_contents() override {
    cs_->put_str("00db");
    cs_->put32(0);
    if (cs_->position() <= INT32_MAX - len_) {
      uint8_t batch[kBatch];
      put_payload(batch, kBatch);
    } else {
      // The stream refuses a block it cannot fit before writing any of it:
      // handed over whole, a frame past the limit leaves the file where a
      // single block would.
      auto whole = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(len_));
      put_payload(whole.get(), static_cast<size_t>(len_));
    }
    p_ = nullptr;
  }

 private:
  // Converts the picture into `buf` and writes it each time it is full. A
  // bitmap stores its rows bottom-up and its pixels as B, G, R; a row wider
  // than the buffer goes in pieces of whole pixels.
  void put_payload(uint8_t* buf, size_t cap) {
    const size_t row_bytes = static_cast<size_t>(p_->w()) * 3;
    const size_t pad = rgb24::stride(p_->w()) - row_bytes;
    size_t used = 0;
    size_t total = 0;
    auto flush = [&] {
      cs_->put_bytes(buf, static_cast<int>(used));
      total += used;
      used = 0;
    };
    for (int row = p_->h() - 1; row >= 0; --row) {
      const uint8_t* in = p_->row_ptr(row);
      for (size_t done = 0; done < row_bytes;) {
        if (cap - used < 3) flush();
        const size_t n = std::min(row_bytes - done, (cap - used) / 3 * 3);
        to_bgr(buf + used, in + done, n);
        used += n;
        done += n;
      }
      if (cap - used < pad) flush();
      std::memset(buf + used, 0, pad);
      used += pad;
    }
    flush();
    REELWICK_CHECK(total == static_cast<size_t>(len_));
  }

  const ppm* p_;
  int len_;
};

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

chunk* rgb24::make_strf() {
  return new rgb24_strf(cs_, w_, h_);
}

void rgb24::encode(const ppm* p, int framenum) {
  char label[32];
  std::snprintf(label, sizeof label, "rgb24 frame#%d", framenum);
  check_frame_size(p, label);

  const int len = frame_bytes(w_, h_);
  chunk* ck = new frame_chunk(cs_, framenum != 0, label, p, len);
  ck->write();
}

}  // namespace reelwick
