#include <cstdint>
#include <cstring>

#include "codec/cram16_coder.h"
#include "util/check.h"

namespace reelwick {
namespace {

// Block codes are 2, 6 or 18 bytes: fixed sizes let the compiler compare and
// copy them in place instead of calling the library for a few bytes.
bool same_code(const uint8_t* a, const uint8_t* b, int size) {
  switch (size) {
    case 2:
      return std::memcmp(a, b, 2) == 0;
    case 6:
      return std::memcmp(a, b, 6) == 0;
    default:
      return std::memcmp(a, b, 18) == 0;
  }
}

void copy_code(uint8_t* to, const uint8_t* from, int size) {
  switch (size) {
    case 2:
      std::memcpy(to, from, 2);
      break;
    case 6:
      std::memcpy(to, from, 6);
      break;
    default:
      std::memcpy(to, from, 18);
      break;
  }
}

}  // namespace

int skip_unchanged(const uint8_t* last, const uint8_t* code, int len, uint8_t* out, int& skipped) {
  const uint8_t* const end = code + len - 2;  // the end word
  const uint8_t* lf = last;
  uint8_t* o = out;
  int nsame = 0;
  auto end_run = [&] {
    if (nsame > 0) append_word(o, static_cast<uint16_t>(kSkipBase + nsame));
    nsame = 0;
  };
  for (const uint8_t* c = code; c < end;) {
    const int lsz = block_size(lf);
    const int csz = block_size(c);
    if (lsz == csz && same_code(lf, c, csz) && nsame < kMaxRun) {
      ++nsame;
      ++skipped;
    } else {
      end_run();
      copy_code(o, c, csz);
      o += csz;
    }
    lf += lsz;
    c += csz;
  }
  end_run();
  append_word(o, 0);
  REELWICK_CHECK(o - out <= len);
  return static_cast<int>(o - out);
}

}  // namespace reelwick
