// A decoder of the 16-bit Microsoft Video 1 bitstream, written from its rules
// and independent of the encoder, so that round trips can be checked.
//
// A frame is a sequence of words (little-endian), one per block in bitmap
// order (bands of 4 rows from the bottom, each band left to right):
//   0x8400..0x87FF         skip word: leave (word - 0x8400) blocks as they are
//   0x8000..0xFFFF (other) one colour for the whole block (bits 14-0, 5-5-5)
//   0x0000..0x7FFF         flags, then two colour words; if the first colour
//                          word has bit 15 set, six more follow: one pair per
//                          quadrant (bottom-left, bottom-right, top-left,
//                          top-right). Flag bit 4r+j is the pixel in row r
//                          (counted up from the bottom) and column j; 1 takes
//                          the first colour of the pair, 0 the second.
// After the last block comes the end word 0x0000.
#ifndef REELWICK_TESTS_CRAM16_DECODER_H_
#define REELWICK_TESTS_CRAM16_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace reelwick::testing {

// Pixels as 5-5-5 colours (red in bits 14-10), row 0 at the top.
struct decoded_frame {
  int w = 0;
  int h = 0;
  std::vector<uint16_t> pixels;

  decoded_frame(int width, int height)
      : w(width), h(height), pixels(static_cast<size_t>(width) * static_cast<size_t>(height)) {}
  size_t index(int x, int y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
  }
  uint16_t at(int x, int y) const { return pixels[index(x, y)]; }
  uint16_t& at(int x, int y) { return pixels[index(x, y)]; }
};

// Decodes one frame code into `frame`, which holds the previous frame (skipped
// blocks keep its pixels). Returns an empty string, or what is wrong with the
// code.
inline std::string decode_cram16(const uint8_t* code, size_t len, decoded_frame& frame) {
  size_t at = 0;
  auto word = [&](uint16_t& out) {
    if (at + 2 > len) return false;
    out = static_cast<uint16_t>(code[at] | code[at + 1] << 8);
    at += 2;
    return true;
  };
  const int bw = frame.w / 4;
  const int bh = frame.h / 4;
  const long blocks = long{bw} * bh;
  long skip = 0;
  for (long b = 0; b < blocks; ++b) {
    if (skip > 0) {
      --skip;
      continue;
    }
    const int x0 = static_cast<int>(b % bw) * 4;
    const int bottom = frame.h - 1 - static_cast<int>(b / bw) * 4;
    uint16_t first;
    if (!word(first)) return "frame ends inside block " + std::to_string(b);
    if (first >= 0x8400 && first <= 0x87FF) {
      skip = first - 0x8400;
      if (skip == 0) return "skip word of 0 blocks at block " + std::to_string(b);
      if (b + skip > blocks) return "skip past the last block at block " + std::to_string(b);
      --skip;
      continue;
    }
    if (first & 0x8000) {
      for (int r = 0; r < 4; ++r)
        for (int j = 0; j < 4; ++j) frame.at(x0 + j, bottom - r) = first & 0x7FFF;
      continue;
    }
    uint16_t colors[8];
    if (!word(colors[0]) || !word(colors[1])) return "block " + std::to_string(b) + " cut short";
    const bool eight = colors[0] & 0x8000;
    if (eight) {
      for (int i = 2; i < 8; ++i)
        if (!word(colors[i])) return "block " + std::to_string(b) + " cut short";
    }
    for (int r = 0; r < 4; ++r) {
      for (int j = 0; j < 4; ++j) {
        const int k = 4 * r + j;
        const int pair = eight ? (r / 2) * 4 + (j / 2) * 2 : 0;
        const int pick = (first >> k & 1) ? 0 : 1;
        frame.at(x0 + j, bottom - r) = colors[pair + pick] & 0x7FFF;
      }
    }
  }
  if (skip > 0) return "skip run longer than the frame";
  uint16_t end;
  if (!word(end) || end != 0) return "no end word after the last block";
  if (at != len) return std::to_string(len - at) + " bytes after the end word";
  return "";
}

// The 5-5-5 colour a colour key (R & 0xF0, G & 0xF0, B & 0xF8) decodes to.
inline uint16_t key_to_555(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint16_t>((r & 0xF8) << 7 | (g & 0xF8) << 2 | (b >> 3));
}

}  // namespace reelwick::testing

#endif  // REELWICK_TESTS_CRAM16_DECODER_H_
