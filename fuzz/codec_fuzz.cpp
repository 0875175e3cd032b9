// libFuzzer target: arbitrary pictures through both codecs, into a real movie.
//
// The input describes a short movie of small pictures (see movie_from_input).
// Each codec writes it through a chunk_stream on a temporary file, with the
// header list and the "movi" list as the program builds them; the file is
// then read back. rgb24 frames must hold the input pixels exactly. cram16
// frames are decoded with the tests' decoder and every block is checked the
// way a reader sees it: each pixel gets a colour of its pair that is at least
// as near to its samples as the other one, and both colours of the pair are
// keys of pixels of that block (of that quadrant, in an eight-colour block).
// A skipped block is checked with the code it had before, against the new
// pixels. Nothing here may stop: the pictures are all codable.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "avi/avi_writer.h"
#include "chunk/chunk.h"
#include "codec/codec.h"
#include "ppm/ppm.h"
#include "tests/cram16_decoder.h"
#include "util/fail.h"

namespace {

using bytes = std::vector<uint8_t>;

int g_picture_fd = -1;
std::string g_picture_path;

// Where the checks are, for the message of a finding; kept as numbers so a
// passing check costs nothing.
struct {
  const char* codec = "";
  int frame = -1;
  int block = -1;
} g_at;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "codec_fuzz: %s frame %d block %d: %s\n", g_at.codec, g_at.frame, g_at.block,
               what);
  std::fflush(stderr);
  __builtin_trap();
}

void expect(bool ok, const char* what) {
  if (!ok) finding(what);
}

// Hands out the input's bytes after the header, from the start again at the
// end, and zeros when there are none.
class byte_source {
 public:
  byte_source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() {
    if (size_ == 0) return 0;
    if (at_ == size_) at_ = 0;
    return data_[at_++];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct movie {
  int w = 0;
  int h = 0;
  std::vector<bytes> frames;  // samples, rows from the top, R G B
};

// Input layout:
//   byte 0   width - 1 (mod 64)       byte 1   height - 1 (mod 64)
//   byte 2   bits 0-1: frames - 1; bits 2-4: palette size (0: raw samples)
//   then     the palette (3 bytes a colour), the first picture's pixels (a
//            palette index or 3 samples each), then per later frame a count
//            of changed pixels (mod 16) and for each its index (2 bytes) and
//            its colour.
// A small palette gives one- and two-colour blocks; few changes between
// frames give runs of unchanged blocks.
movie movie_from_input(const uint8_t* data, size_t size) {
  movie m;
  m.w = 1 + data[0] % 64;
  m.h = 1 + data[1] % 64;
  const int nframes = 1 + (data[2] & 3);
  const int npalette = (data[2] >> 2) & 7;
  byte_source src(data + 3, size - 3);

  std::vector<uint8_t> palette(static_cast<size_t>(npalette) * 3);
  for (uint8_t& v : palette) v = src.next();
  auto put_colour = [&](uint8_t* px) {
    if (npalette == 0) {
      for (int i = 0; i < 3; ++i) px[i] = src.next();
    } else {
      std::memcpy(px, &palette[static_cast<size_t>(src.next() % npalette) * 3], 3);
    }
  };

  const size_t npixels = static_cast<size_t>(m.w) * static_cast<size_t>(m.h);
  bytes pixels(npixels * 3);
  for (size_t i = 0; i < npixels; ++i) put_colour(&pixels[i * 3]);
  m.frames.push_back(pixels);
  for (int k = 1; k < nframes; ++k) {
    const int changes = src.next() % 16;
    for (int c = 0; c < changes; ++c) {
      const size_t i = (size_t{src.next()} << 8 | src.next()) % npixels;
      put_colour(&pixels[i * 3]);
    }
    m.frames.push_back(pixels);
  }
  return m;
}

// The top-left w x h corner of a w0-wide picture.
bytes crop(const bytes& samples, int w0, int w, int h) {
  bytes out;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = &samples[static_cast<size_t>(y) * static_cast<size_t>(w0) * 3];
    out.insert(out.end(), row, row + static_cast<size_t>(w) * 3);
  }
  return out;
}

// Writes the picture as a raw PPM into the in-memory file and reads it with
// the real reader, as the program gets its pictures.
std::unique_ptr<reelwick::ppm> load(int w, int h, const bytes& samples) {
  const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  bytes file(header.begin(), header.end());
  file.insert(file.end(), samples.begin(), samples.end());
  expect(ftruncate(g_picture_fd, 0) == 0, "cannot truncate the picture file");
  expect(pwrite(g_picture_fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()),
         "cannot write the picture file");
  auto p = std::make_unique<reelwick::ppm>(g_picture_path.c_str());
  expect(p->w() == w && p->h() == h, "the picture came back with another size");
  return p;
}

uint32_t le32(const bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

std::string id_at(const bytes& b, size_t at) {
  return std::string(reinterpret_cast<const char*>(&b[at]), 4);
}

// Runs the codec over the pictures as the program does and returns the file.
bytes write_movie(reelwick::codec& cd, int w, int h, const std::vector<bytes>& frames) {
  FILE* f = std::tmpfile();
  expect(f != nullptr, "cannot make a temporary file");
  {
    reelwick::chunk_stream cs(f);
    const int nframes = static_cast<int>(frames.size());
    cd.init(&cs, w, h);
    reelwick::avi_writer movie(&cs, &cd, w, h, nframes, reelwick::avi_options{});
    for (int k = 0; k < nframes; ++k)
      movie.write_frame(cd.encode(load(w, h, frames[static_cast<size_t>(k)]).get(), k));
    cd.finish();
    movie.close();
  }
  expect(std::fflush(f) == 0 && std::fseek(f, 0, SEEK_END) == 0, "cannot reach the file's end");
  const long len = std::ftell(f);
  expect(len > 0 && std::fseek(f, 0, SEEK_SET) == 0, "cannot go back to the file's start");
  bytes file(static_cast<size_t>(len));
  expect(std::fread(file.data(), 1, file.size(), f) == file.size(), "cannot read the movie");
  std::fclose(f);
  return file;
}

// The payloads of the "movi" list, checking the sizes of the whole tree and
// the frame size in "avih" and "strf".
std::vector<bytes> movie_frames(const bytes& file, int w, int h, const char* frame_id) {
  expect(file.size() >= 12 && id_at(file, 0) == "RIFF" && id_at(file, 8) == "AVI ",
         "no RIFF AVI header");
  expect(le32(file, 4) == file.size() - 8, "the RIFF size is not the file's");
  std::vector<bytes> frames;
  bool seen_avih = false;
  bool seen_strf = false;
  // Chunks within [at, end); LIST chunks are entered.
  auto walk = [&](auto&& self, size_t at, size_t end, bool in_movi) -> void {
    while (at < end) {
      expect(end - at >= 8, "a chunk header is cut off");
      const std::string id = id_at(file, at);
      const size_t size = le32(file, at + 4);
      expect(size <= end - at - 8, "a chunk runs past its container");
      const size_t body = at + 8;
      if (id == "LIST") {
        expect(size >= 4, "a LIST without a type");
        self(self, body + 4, body + size, id_at(file, body) == "movi");
      } else if (in_movi) {
        expect(id == frame_id, "a frame chunk with another ID");
        frames.emplace_back(file.begin() + static_cast<long>(body),
                            file.begin() + static_cast<long>(body + size));
      } else if (id == "avih") {
        expect(size == 56 && le32(file, body + 32) == static_cast<uint32_t>(w) &&
                   le32(file, body + 36) == static_cast<uint32_t>(h),
               "avih does not give the frame size");
        seen_avih = true;
      } else if (id == "strf") {
        expect(size == 40 && le32(file, body + 4) == static_cast<uint32_t>(w) &&
                   le32(file, body + 8) == static_cast<uint32_t>(h),
               "strf does not give the frame size");
        seen_strf = true;
      }
      at = body + size;
    }
  };
  walk(walk, 12, file.size(), false);
  expect(seen_avih && seen_strf, "the header list lacks avih or strf");
  return frames;
}

void check_rgb24(const movie& m) {
  g_at = {"rgb24", -1, -1};
  reelwick::rgb24 cd;
  const bytes file = write_movie(cd, m.w, m.h, m.frames);
  const std::vector<bytes> frames = movie_frames(file, m.w, m.h, "00db");
  expect(frames.size() == m.frames.size(), "not one frame per picture");
  const size_t stride = (static_cast<size_t>(m.w) * 3 + 3) & ~size_t{3};
  for (size_t k = 0; k < frames.size(); ++k) {
    g_at.frame = static_cast<int>(k);
    const bytes& got = frames[k];
    expect(got.size() == stride * static_cast<size_t>(m.h), "wrong frame length");
    for (int y = 0; y < m.h; ++y) {
      const uint8_t* in = &m.frames[k][static_cast<size_t>(y) * static_cast<size_t>(m.w) * 3];
      const uint8_t* out = &got[static_cast<size_t>(m.h - 1 - y) * stride];
      for (int x = 0; x < m.w; ++x) {
        expect(out[3 * x] == in[3 * x + 2] && out[3 * x + 1] == in[3 * x + 1] &&
                   out[3 * x + 2] == in[3 * x],
               "a pixel differs from the picture's");
      }
      for (size_t i = static_cast<size_t>(m.w) * 3; i < stride; ++i) {
        expect(out[i] == 0, "row padding is not zero");
      }
    }
  }
}

// One block's code as the cram16 bitstream gives it.
struct block_code {
  uint16_t flags = 0;
  int ncolors = 0;  // 1, 2 or 8
  uint16_t colors[8] = {};
};

int distance2(const uint8_t* px, uint16_t c555) {
  // A 5-5-5 colour maps back to its key bytes by << 3.
  const int r = (c555 >> 10 & 0x1f) << 3;
  const int g = (c555 >> 5 & 0x1f) << 3;
  const int b = (c555 & 0x1f) << 3;
  const int dr = px[0] - r;
  const int dg = px[1] - g;
  const int db = px[2] - b;
  return dr * dr + dg * dg + db * db;
}

// The 5-5-5 colour of a pixel's key (R & 0xF0, G & 0xF0, B & 0xF8).
uint16_t key_of(const uint8_t* px) {
  return reelwick::testing::key_to_555(static_cast<uint8_t>(px[0] & 0xf0),
                                       static_cast<uint8_t>(px[1] & 0xf0),
                                       static_cast<uint8_t>(px[2] & 0xf8));
}

// Where pixel (x, y) of a picture w pixels wide has its samples.
size_t sample_offset(int w, int x, int y) {
  return (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
}

// Checks the block at (x0, bottom row y0) of the picture against its code and
// against what the decoder drew there.
void check_block(const block_code& code, const bytes& samples, int w, int x0, int y0,
                 const reelwick::testing::decoded_frame& decoded) {
  for (int r = 0; r < 4; ++r) {
    for (int j = 0; j < 4; ++j) {
      const int x = x0 + j;
      const int y = y0 - r;
      const uint8_t* px = &samples[sample_offset(w, x, y)];
      uint16_t chosen;
      uint16_t other;
      int qx = x0;  // the area whose pixels the pair's colours must come from
      int qy = y0;
      int qsize = 4;
      if (code.ncolors == 1) {
        chosen = other = code.colors[0];
      } else {
        const int pair = code.ncolors == 8 ? (r / 2) * 4 + (j / 2) * 2 : 0;
        const bool first = code.flags >> (4 * r + j) & 1;
        chosen = code.colors[pair + (first ? 0 : 1)];
        other = code.colors[pair + (first ? 1 : 0)];
        if (code.ncolors == 8) {
          qx = x0 + (j / 2) * 2;
          qy = y0 - (r / 2) * 2;
          qsize = 2;
        }
      }
      expect(decoded.at(x, y) == chosen, "the decoder drew another colour");
      expect(distance2(px, chosen) <= distance2(px, other),
             "a pixel got the farther colour of its pair");
      bool chosen_present = false;
      bool other_present = false;
      for (int qr = 0; qr < qsize; ++qr) {
        for (int qj = 0; qj < qsize; ++qj) {
          const uint16_t key = key_of(&samples[sample_offset(w, qx + qj, qy - qr)]);
          chosen_present |= key == chosen;
          other_present |= key == other;
        }
      }
      expect(chosen_present && other_present, "a colour is no key of its pixels");
    }
  }
}

void check_cram16(const movie& m) {
  const int w = m.w & ~3;
  const int h = m.h & ~3;
  if (w == 0 || h == 0) return;
  std::vector<bytes> pictures;
  for (const bytes& f : m.frames) pictures.push_back(crop(f, m.w, w, h));

  g_at = {"cram16", -1, -1};
  reelwick::cram16 cd;
  const bytes file = write_movie(cd, w, h, pictures);
  const std::vector<bytes> frames = movie_frames(file, w, h, "00dc");
  expect(frames.size() == pictures.size(), "not one frame per picture");

  const int bw = w / 4;
  const int nblocks = bw * (h / 4);
  std::vector<block_code> codes(static_cast<size_t>(nblocks));
  reelwick::testing::decoded_frame decoded(w, h);
  for (size_t k = 0; k < frames.size(); ++k) {
    g_at.frame = static_cast<int>(k);
    g_at.block = -1;
    const bytes& f = frames[k];
    const std::string error = reelwick::testing::decode_cram16(f.data(), f.size(), decoded);
    expect(error.empty(), error.c_str());

    // The decoder accepted the frame, so every word read below is there.
    size_t at = 0;
    auto word = [&] {
      const uint16_t v = static_cast<uint16_t>(f[at] | f[at + 1] << 8);
      at += 2;
      return v;
    };
    int skip = 0;
    for (int b = 0; b < nblocks; ++b) {
      g_at.block = b;
      block_code& code = codes[static_cast<size_t>(b)];
      if (skip > 0) {
        --skip;
      } else {
        const uint16_t first = word();
        if (first >= 0x8400 && first <= 0x87ff) {
          expect(k > 0, "a skip word in the first frame");
          skip = first - 0x8400 - 1;
        } else if (first & 0x8000) {
          code = {0, 1, {static_cast<uint16_t>(first & 0x7fff)}};
        } else {
          code.flags = first;
          code.colors[0] = word();
          code.colors[1] = word();
          code.ncolors = (code.colors[0] & 0x8000) ? 8 : 2;
          for (int i = 2; i < code.ncolors; ++i) code.colors[i] = word();
          for (uint16_t& c : code.colors) c &= 0x7fff;
        }
      }
      check_block(code, pictures[k], w, (b % bw) * 4, h - 1 - (b / bw) * 4, decoded);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_picture_fd = memfd_create("codec_fuzz_picture", MFD_CLOEXEC);
  if (g_picture_fd < 0) finding("memfd_create failed");
  g_picture_path = "/proc/self/fd/" + std::to_string(g_picture_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const movie m = movie_from_input(data, size);
  try {
    check_rgb24(m);
    check_cram16(m);
  } catch (const reelwick::stop_error& e) {
    std::fprintf(stderr, "codec_fuzz: %s", e.what());
    finding("a codable movie stopped");
  }
  return 0;
}
