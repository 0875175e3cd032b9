// libFuzzer target: the PNG decoder against libspng, on arbitrary bytes.
//
// Each input is decoded twice: by png::decode(), whose rows are inflated by
// libdeflate and unfiltered by the reader when they are sound, and by
// png::decode_with_libspng(), whose rows libspng makes. Both must give the
// same picture, or both refuse it with the same status and line.
//
// An input is tried three ways: as a file, as it is; the same with the CRC
// of every chunk mended, so that mutations reach the header, the palette and
// the compressed rows; and as the makings of a picture whose rows are
// compressed here, so that every stream is sound and the mutations reach the
// filters and the samples:
//
//   byte 0     width - 1 (1 to 64)        byte 3  colour type and bit depth (an
//   byte 1     height - 1 (1 to 64)               index into the allowed pairs)
//   byte 2     bit 0: interlaced;         bytes 4-771  palette, R G B each
//              bit 1: Adler-32 spoilt;    then         the filtered rows, repeated
//              bit 2: rows as they come                or cut to the picture's size
//
// A difference, a failed check, a sanitizer report or a leak is a finding.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/png_bytes.h"
#include "png/png.h"
#include "png/rows.h"
#include "util/fail.h"

namespace {

using bytes = std::vector<uint8_t>;
using reelwick::fuzzing::be32;
using reelwick::fuzzing::mend_crcs;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "png_diff_fuzz: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

void put32(bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}

// What one decoder made of a file: its samples, or the stop it ran into.
struct outcome {
  bool decoded = false;
  int w = 0;
  int h = 0;
  bytes samples;
  int status = 0;
  std::string line;
};

template <typename Decode>
outcome run(Decode decode) {
  outcome o;
  reelwick::png p;
  try {
    decode(p);
  } catch (const reelwick::stop_error& e) {
    o.status = e.status;
    o.line = e.what();
    return o;
  }
  o.decoded = true;
  o.w = p.w();
  o.h = p.h();
  o.samples.assign(p.samples(), p.samples() + p.sample_bytes());
  return o;
}

void compare(const uint8_t* data, size_t size) {
  const outcome ours = run([&](reelwick::png& p) { p.decode(data, size, "fuzz.png"); });
  const outcome theirs =
      run([&](reelwick::png& p) { p.decode_with_libspng(data, size, "fuzz.png"); });
  if (ours.decoded != theirs.decoded) {
    std::fprintf(stderr, "png_diff_fuzz: ours: %s; libspng's: %s\n",
                 ours.decoded ? "a picture" : ours.line.c_str(),
                 theirs.decoded ? "a picture" : theirs.line.c_str());
    finding("one decoder refused what the other took");
  }
  if (ours.status != theirs.status || ours.line != theirs.line) {
    std::fprintf(stderr, "png_diff_fuzz: ours: %d %s; libspng's: %d %s\n", ours.status,
                 ours.line.c_str(), theirs.status, theirs.line.c_str());
    finding("the decoders refused the file differently");
  }
  if (ours.w != theirs.w || ours.h != theirs.h || ours.samples != theirs.samples) {
    finding("the decoders made different pictures");
  }
}

void add_chunk(bytes& file, const char* type, const bytes& data) {
  put32(file, static_cast<uint32_t>(data.size()));
  const size_t at = file.size();
  file.insert(file.end(), type, type + 4);
  file.insert(file.end(), data.begin(), data.end());
  put32(file, static_cast<uint32_t>(crc32_z(0, file.data() + at, file.size() - at)));
}

// A PNG file made of the input as the header comment says.
bytes made_file(const uint8_t* data, size_t size) {
  // Colour type and bit depth pairs the format allows.
  constexpr uint8_t kKinds[][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                   {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  constexpr size_t kHead = 4;
  constexpr size_t kPalette = 768;
  if (size < kHead) return {};
  const uint32_t w = data[0] % 64u + 1;
  const uint32_t h = data[1] % 64u + 1;
  const bool interlaced = (data[2] & 1) != 0;
  const bool spoil_adler = (data[2] & 2) != 0;
  const auto& kind = kKinds[data[3] % (sizeof kKinds / sizeof kKinds[0])];
  const uint8_t* rest = data + kHead;
  size_t rest_size = size - kHead;
  bytes palette;
  if (kind[0] == 3) {
    // Fewer entries than the indices reach, sometimes.
    const size_t n = std::min(rest_size, kPalette) / 3 * 3;
    palette.assign(rest, rest + n);
    rest += n;
    rest_size -= n;
  }

  bytes rows(rest, rest + rest_size);
  if ((data[2] & 4) == 0 && !rows.empty()) {
    const reelwick::png_layout layout = {w, h, kind[1], kind[0], interlaced};
    rows.resize(reelwick::filtered_bytes(layout));
    for (size_t i = rest_size; i < rows.size(); ++i) rows[i] = rows[i % rest_size];
  }

  bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {kind[1], kind[0], 0, 0, static_cast<uint8_t>(interlaced ? 1 : 0)});
  bytes z(compressBound(rows.size()));
  uLongf z_size = z.size();
  if (compress2(z.data(), &z_size, rows.data(), rows.size(), 1) != Z_OK) finding("zlib failed");
  z.resize(z_size);
  if (spoil_adler && !z.empty()) z.back() ^= 1;

  bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  add_chunk(file, "IHDR", ihdr);
  if (!palette.empty()) add_chunk(file, "PLTE", palette);
  add_chunk(file, "IDAT", z);
  add_chunk(file, "IEND", {});
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  compare(data, size);
  const bytes mended = mend_crcs(data, size);
  if (mended.size() >= 8 && std::memcmp(mended.data(), data, size) != 0) {
    compare(mended.data(), mended.size());
  }
  const bytes made = made_file(data, size);
  if (!made.empty()) compare(made.data(), made.size());
  return 0;
}
