/*
 * Chooses a picture's reader by its first eight bytes, looked at with peek() so that the reader
 * still gets them.
 */
#include "picture/format.h"

#include <cstring>

#include "ppm/ppm.h"

namespace reelwick {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

picture_format detect_format(picture_input& in) {
  // An input that failed to open goes to the PPM reader, which reports the failure.
  if (!in.is_open()) return picture_format::ppm;
  uint8_t head[8];
  const size_t n = in.peek(head, sizeof head);
  // An input shorter than eight bytes is taken as PPM.
  if (n == sizeof head && std::memcmp(head, kPngSignature, sizeof head) == 0) {
    return picture_format::png;
  }
  return picture_format::ppm;
}

std::unique_ptr<picture> read_picture(picture_input& in, const char* name) {
  switch (detect_format(in)) {
    case picture_format::png:
      // PNG decoding comes with the PNG reader.
    case picture_format::ppm:
      break;
  }
  return std::make_unique<ppm>(in, name);
}

}  // namespace reelwick
