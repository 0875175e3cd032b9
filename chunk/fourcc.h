// A four-character code: a chunk ID, a list or form type, a handler or a
// compression code. It can only be made from a literal of exactly four
// printable ASCII characters, checked while compiling: fourcc("RIFF").
#ifndef REELWICK_CHUNK_FOURCC_H_
#define REELWICK_CHUNK_FOURCC_H_

#include <cstdint>
#include <string>

namespace reelwick {

class fourcc {
 public:
  // A literal of another length does not match the parameter; a character
  // outside printable ASCII makes the call not a constant expression.
  consteval fourcc(const char (&s)[5]) : c_{s[0], s[1], s[2], s[3]} {  // NOLINT: implicit by design
    for (char c : c_) {
      if (c < 0x20 || c > 0x7e) throw "a four-character code is printable ASCII";
    }
  }

  char operator[](int i) const { return c_[i]; }
  // The four bytes read as a little-endian number, as a number field holds
  // a code (biCompression).
  constexpr uint32_t le() const {
    return static_cast<uint32_t>(static_cast<uint8_t>(c_[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(c_[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c_[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(c_[3])) << 24;
  }
  std::string str() const { return std::string(c_, 4); }
  constexpr bool operator==(const fourcc&) const = default;

 private:
  char c_[4];
};

}  // namespace reelwick

#endif  // REELWICK_CHUNK_FOURCC_H_
