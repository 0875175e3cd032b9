// Byte helpers the PNG fuzz targets share: reading a big-endian number, and
// setting every whole chunk's CRC right so that an input reaches the decoding
// behind the checksums.
#ifndef REELWICK_FUZZ_PNG_BYTES_H_
#define REELWICK_FUZZ_PNG_BYTES_H_

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reelwick::fuzzing {

inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// A copy of the input with the CRC of every whole chunk set right.
inline std::vector<uint8_t> mend_crcs(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(data, data + size);
  for (size_t at = 8; at + 12 <= size;) {
    const size_t length = be32(data + at);
    if (length > size - at - 12) break;
    const uLong crc = crc32_z(0, data + at + 4, length + 4);
    for (int i = 0; i < 4; ++i) {
      out[at + 8 + length + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    at += 12 + length;
  }
  return out;
}

}  // namespace reelwick::fuzzing

#endif  // REELWICK_FUZZ_PNG_BYTES_H_
