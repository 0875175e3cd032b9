/*
 * Tests the PNG decoder by decoding files from the tests' own writer, hand-filtered zlib streams
 * and ffmpeg, and comparing the rgb24 samples with expected_rgb or with what ffmpeg decodes from
 * the same files. A list of damaged files is checked for exit status, message and trace lines,
 * both through read_picture and through png::decode alone. Further tests cover reading pictures
 * back to back from a stream, decoding on several threads at once, and the built program making
 * the same AVI from mixed PNG and PPM pictures as from PPM pictures alone. rows_made_by shows
 * whether the fast libdeflate path or libspng made the rows.
 */
#include "png/png.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <span>
#include <thread>

#include "picture/input.h"
#include "source/format.h"
#include "source/source.h"
#include "tests/png_writer.h"
#include "tests/test_util.h"
#include "util/fail.h"
#include "util/say.h"

namespace reelwick::testing {
namespace {

bytes rgb_of(const picture& p) {
  // The samples are compared with expected_rgb, so they are read as sample_bytes() bytes of rgb24
  // starting at samples().
  return bytes(p.samples(), p.samples() + p.sample_bytes());
}

// Reads a picture file as the program does, one thread.
std::unique_ptr<picture> read_file_picture(const std::string& path) {
  picture_input in(path.c_str());
  return read_picture(in, path.c_str());
}

// Equal sizes and every byte within `tolerance`; names the first that is not.
::testing::AssertionResult within(const bytes& actual, const bytes& expected, int tolerance) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << actual.size() << " bytes of samples, not " << expected.size();
  }
  for (size_t i = 0; i < actual.size(); ++i) {
    // Both bytes are promoted to int, so the difference can be negative before abs. The pixel and
    // channel in the message assume three bytes per pixel.
    if (std::abs(actual[i] - expected[i]) > tolerance) {
      return ::testing::AssertionFailure()
             << "pixel " << i / 3 << " channel " << i % 3 << ": " << int{actual[i]} << ", not "
             << int{expected[i]} << (tolerance > 0 ? " within 1" : "");
    }
  }
  return ::testing::AssertionSuccess();
}

// Runs ffmpeg, whose output goes to files named on its command line.
::testing::AssertionResult ffmpeg_ok(const std::vector<std::string>& args) {
  // -y lets ffmpeg overwrite files in the temporary directory without asking, and -nostdin keeps
  // it off the test's standard input.
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const run_result r = run_program(argv);
  if (r.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ffmpeg ended with " << r.status << ":\n" << r.err;
}

// What ffmpeg decodes from each picture file, as rgb24; one run for all, as
// each run costs a good part of a second.
::testing::AssertionResult ffmpeg_rgb24(const temp_dir& dir, const std::vector<std::string>& paths,
                                        std::vector<bytes>& rgb) {
  std::vector<std::string> args;
  for (const std::string& p : paths) args.insert(args.end(), {"-i", p});
  for (size_t i = 0; i < paths.size(); ++i) {
    // All inputs come first, and each output then takes "-map i:v", the video of input i. With two
    // paths the arguments are "-i a -i b -map 0:v ... ffmpeg0.rgb -map 1:v ... ffmpeg1.rgb".
    args.insert(args.end(), {"-map", std::to_string(i) + ":v", "-pix_fmt", "rgb24", "-f",
                             "rawvideo", dir.file("ffmpeg" + std::to_string(i) + ".rgb")});
  }
  auto decoded = ffmpeg_ok(args);
  // rgb gets one entry per path whether or not ffmpeg succeeded, so callers assert on the returned
  // result before they use it.
  rgb.clear();
  for (size_t i = 0; i < paths.size(); ++i) {
    rgb.push_back(read_file(dir.file("ffmpeg" + std::to_string(i) + ".rgb")));
  }
  return decoded;
}

// The kinds of PNG picture users meet, made by the tests' own writer.
struct png_kind {
  const char* what;
  int color_type;
  int depth;
  int entries;  // palette colours; 0 for 2^depth
  // Which tRNS chunk make_image adds: none, an alpha per palette entry, or a single transparent
  // colour.
  enum { no_trns, palette_alpha, colour_key } trns;
};

// Each colour type at each bit depth PNG allows for it, then the tRNS variants. Tests index into
// this table by position.
const png_kind kKinds[] = {
    {"grey 1-bit", kGrey, 1, 0, png_kind::no_trns},
    {"grey 2-bit", kGrey, 2, 0, png_kind::no_trns},
    {"grey 4-bit", kGrey, 4, 0, png_kind::no_trns},
    {"grey 8-bit", kGrey, 8, 0, png_kind::no_trns},
    {"grey 16-bit", kGrey, 16, 0, png_kind::no_trns},
    {"RGB 8-bit", kRgb, 8, 0, png_kind::no_trns},
    {"RGB 16-bit", kRgb, 16, 0, png_kind::no_trns},
    {"palette 1-bit", kPalette, 1, 0, png_kind::no_trns},
    {"palette 2-bit", kPalette, 2, 0, png_kind::no_trns},
    {"palette 4-bit", kPalette, 4, 0, png_kind::no_trns},
    {"palette 8-bit", kPalette, 8, 0, png_kind::no_trns},
    {"palette 8-bit of 5 colours", kPalette, 8, 5, png_kind::no_trns},
    {"grey + alpha 8-bit", kGreyAlpha, 8, 0, png_kind::no_trns},
    {"grey + alpha 16-bit", kGreyAlpha, 16, 0, png_kind::no_trns},
    {"RGBA 8-bit", kRgba, 8, 0, png_kind::no_trns},
    {"RGBA 16-bit", kRgba, 16, 0, png_kind::no_trns},
    {"palette 2-bit, tRNS alpha", kPalette, 2, 0, png_kind::palette_alpha},
    {"palette 8-bit, tRNS alpha for some entries", kPalette, 8, 0, png_kind::palette_alpha},
    {"grey 1-bit, tRNS colour", kGrey, 1, 0, png_kind::colour_key},
    {"grey 4-bit, tRNS colour", kGrey, 4, 0, png_kind::colour_key},
    {"grey 8-bit, tRNS colour", kGrey, 8, 0, png_kind::colour_key},
    {"grey 16-bit, tRNS colour", kGrey, 16, 0, png_kind::colour_key},
    {"RGB 8-bit, tRNS colour", kRgb, 8, 0, png_kind::colour_key},
    {"RGB 16-bit, tRNS colour", kRgb, 16, 0, png_kind::colour_key},
};

png_image make_image(const png_kind& k, int w, int h, bool interlaced, uint32_t seed) {
  // entries 0 asks for a full palette of 2^depth colours.
  png_image img = random_png_image(w, h, k.depth, k.color_type, interlaced, seed, k.entries);
  if (k.trns == png_kind::palette_alpha) {
    // Transparent, half and opaque entries; those past them stay opaque.
    img.trns = {0, 128, 255, 7};
  } else if (k.trns == png_kind::colour_key) {
    // The colour of the first pixel, so that some pixels are transparent.
    for (int c = 0; c < png_channels(k.color_type); ++c) {
      // tRNS holds each channel as two big-endian bytes at every bit depth, so each sample of the
      // first pixel is split high byte then low. RGB gives three pairs and grey gives one.
      img.trns.push_back(static_cast<uint8_t>(img.samples[static_cast<size_t>(c)] >> 8));
      img.trns.push_back(static_cast<uint8_t>(img.samples[static_cast<size_t>(c)]));
    }
  }
  return img;
}

std::string kind_name(const png_kind& k, bool interlaced, int w, int h) {
  // For example "grey 1-bit, Adam7, 13x11".
  return std::string(k.what) + (interlaced ? ", Adam7, " : ", ") + std::to_string(w) + "x" +
         std::to_string(h);
}

// Sizes where Adam7 passes are empty (1 x 1 has only the first), partial
// (odd sides) or whole (8 x 8).
constexpr int kSizes[][2] = {{13, 11}, {1, 1}, {3, 2}, {2, 5}, {8, 8}, {17, 3}};

TEST(PngTest, DecodesEveryKindAsItsRulesSay) {
  // The seed goes up once per picture, so each picture differs from the others but every run draws
  // the same ones.
  uint32_t seed = 1;
  for (const png_kind& k : kKinds) {
    for (const bool interlaced : {false, true}) {
      for (const auto& size : kSizes) {
        SCOPED_TRACE(kind_name(k, interlaced, size[0], size[1]));
        const png_image img = make_image(k, size[0], size[1], interlaced, seed++);
        temp_dir dir;
        write_file(dir.file("p.png"), png_file(img));
        const auto p = read_file_picture(dir.file("p.png"));
        ASSERT_EQ(p->w(), img.w);
        ASSERT_EQ(p->h(), img.h);
        EXPECT_TRUE(bytes_equal(rgb_of(*p), expected_rgb(img)));
        // The writer's files must be made by the fast path. The reference cast holds because the
        // file is a PNG; a failed reference cast throws std::bad_cast.
        EXPECT_EQ(dynamic_cast<const png&>(*p).rows_made_by(), png::rows_by::libdeflate);
      }
    }
  }
}

// The rows of `img` filtered as an encoder does, each row by a filter type
// drawn from `seed`, and compressed by zlib.
bytes filtered_file(const png_image& img, uint32_t seed) {
  const int bits = img.depth * png_channels(img.color_type);
  // bpp is how far back the left neighbour of a byte lies in the filters, and it is at least 1 for
  // packed samples. Grey 1-bit gives 1 bit and bpp 1, grey + alpha 8-bit gives 16 bits and bpp 2,
  // RGB 16-bit gives 48 bits and bpp 6.
  const auto bpp = static_cast<size_t>(std::max(1, bits / 8));
  const bytes raw = png_raw_rows(img);
  // Predictions must come from unfiltered neighbours, so they read raw while the filtered bytes go
  // to this copy. Each row starts with its filter-type byte.
  bytes rows = raw;
  // The Adam7 passes: first column and row, steps; one pass when not interlaced.
  const int adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  const int whole[1][4] = {{0, 0, 1, 1}};
  size_t at = 0;
  // The span picks the seven Adam7 passes or the one whole-picture pass.
  for (const auto& pass : img.interlaced ? std::span<const int[4]>(adam7) : whole) {
    // The number of columns pass[0], pass[0] + pass[2], ... that lie below img.w. With w 13 and
    // pass 2 (start 4, step 8) this is (13 - 4 + 7) / 8 = 2, for columns 4 and 12.
    const int w = img.w > pass[0] ? (img.w - pass[0] + pass[2] - 1) / pass[2] : 0;
    const int h = img.h > pass[1] ? (img.h - pass[1] + pass[3] - 1) / pass[3] : 0;
    // An empty pass adds no bytes to the stream, not even filter bytes, so skipping it keeps at in
    // step with raw.
    if (w == 0) continue;
    // Bytes per row, rounding up partial bytes: 13 pixels at 1 bit make 2 bytes.
    const size_t n = (static_cast<size_t>(w) * static_cast<size_t>(bits) + 7) / 8;
    for (int y = 0; y < h; ++y, at += 1 + n) {
      seed = seed * 1103515245u + 12345u;
      // A linear congruential step. Bits 16 and up of the state pick a filter type from 0 (none)
      // to 4 (Paeth).
      const auto type = static_cast<uint8_t>((seed >> 16) % 5);
      rows[at] = type;
      const uint8_t* cur = raw.data() + at + 1;
      // The first row of a pass has no row above it, and PNG treats that row as zeros. The passes
      // sit one after another, so cur - (1 + n) is the row above within the same pass.
      const uint8_t* up = y > 0 ? cur - (1 + n) : nullptr;
      for (size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? cur[i - bpp] : 0;
        const int b = up != nullptr ? up[i] : 0;
        // a is the byte to the left, b the byte above and c the byte above-left, each 0 where it
        // falls outside the row or pass.
        const int c = up != nullptr && i >= bpp ? up[i - bpp] : 0;
        const int pa = std::abs(b - c);
        const int pb = std::abs(a - c);
        const int pc = std::abs(a + b - 2 * c);
        // Paeth breaks ties in the order a, b, c, as PNG specifies.
        const int paeth = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
        // The average filter rounds down, and the array is indexed by filter type.
        const int predicted[5] = {0, a, b, (a + b) / 2, paeth};
        // The cast to uint8_t makes the difference modulo 256, as the filters require: a byte of 3
        // predicted as 10 is stored as 249.
        rows[at + 1 + i] = static_cast<uint8_t>(cur[i] - predicted[type]);
      }
    }
  }
  bytes z(compressBound(rows.size()));
  uLongf z_size = z.size();
  // On a zlib failure the function returns no bytes at all.
  if (compress2(z.data(), &z_size, rows.data(), rows.size(), 6) != Z_OK) return {};
  z.resize(z_size);
  bytes file = kPngSignatureBytes;
  auto add = [&file](const bytes& chunk) { file.insert(file.end(), chunk.begin(), chunk.end()); };
  add(png_chunk("IHDR", ihdr_data(static_cast<uint32_t>(img.w), static_cast<uint32_t>(img.h),
                                  img.depth, img.color_type, img.interlaced)));
  // PLTE goes between IHDR and IDAT, and only palette pictures carry one here.
  if (!img.plte.empty()) add(png_chunk("PLTE", img.plte));
  add(png_chunk("IDAT", z));
  add(png_chunk("IEND", {}));
  return file;
}

// Every filter type at every step of bytes per pixel (1 for packed samples,
// 2, 3, 4, 6, 8), rows compressed as encoders do: made by the fast path,
// as libspng makes them.
TEST(PngTest, UndoesEveryFilterAtEveryPixelSize) {
  uint32_t seed = 500;
  for (const png_kind& k : kKinds) {
    for (const bool interlaced : {false, true}) {
      SCOPED_TRACE(kind_name(k, interlaced, 29, 17));
      const png_image img = make_image(k, 29, 17, interlaced, seed++);
      const bytes file = filtered_file(img, seed);
      png p;
      p.decode(file.data(), file.size(), "p.png");
      EXPECT_EQ(p.rows_made_by(), png::rows_by::libdeflate);
      EXPECT_TRUE(bytes_equal(rgb_of(p), expected_rgb(img)));
      png q;
      // The same bytes are forced through libspng, so both paths must give the same samples.
      q.decode_with_libspng(file.data(), file.size(), "p.png");
      EXPECT_EQ(q.rows_made_by(), png::rows_by::libspng);
      EXPECT_TRUE(bytes_equal(rgb_of(q), expected_rgb(img)));
    }
  }
}

class PngFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("ffmpeg")) {
      GTEST_SKIP() << "ffmpeg is not installed; it decodes the same files for comparison";
    }
  }
};

TEST_F(PngFfmpegTest, EveryKindDecodesAsFfmpegDecodesIt) {
  temp_dir dir;
  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::vector<int> tolerances;
  uint32_t seed = 100;
  for (const png_kind& k : kKinds) {
    for (const bool interlaced : {false, true}) {
      names.push_back(kind_name(k, interlaced, 13, 11));
      // Files are named by their index, so names, paths and tolerances stay aligned by position.
      paths.push_back(dir.file(std::to_string(paths.size()) + ".png"));
      write_file(paths.back(), png_file(make_image(k, 13, 11, interlaced, seed++)));
      // 16-bit samples: reelwick keeps the high byte, ffmpeg rounds.
      tolerances.push_back(k.depth == 16 ? 1 : 0);
    }
  }
  std::vector<bytes> theirs;
  // One ffmpeg run decodes all 48 files: 24 kinds, each plain and interlaced.
  ASSERT_TRUE(ffmpeg_rgb24(dir, paths, theirs));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(within(rgb_of(*read_file_picture(paths[i])), theirs[i], tolerances[i]));
  }
}

// Files as ffmpeg writes them, with its filters (the tests' writer uses none).
TEST_F(PngFfmpegTest, FilesFfmpegWritesDecodeAsFfmpegDecodesThem) {
  struct {
    const char* pix_fmt;
    const char* pred;
    int tolerance;
  } cases[] = {
      {"rgb24", "paeth", 0},  {"rgba", "mixed", 0}, {"rgb48be", "sub", 1}, {"rgba64be", "up", 1},
      {"pal8", "avg", 0},     {"gray", "mixed", 0}, {"ya8", "none", 0},    {"gray16be", "paeth", 1},
      {"ya16be", "mixed", 1}, {"monob", "none", 0},
  };
  temp_dir dir;
  const std::string source = dir.file("source.ppm");
  // ffmpeg converts this 8-bit RGB source to each case's pixel format.
  write_file(source, ppm_file(37, 19, expected_rgb(random_png_image(37, 19, 8, kRgb, false, 7))));
  std::vector<std::string> args = {"-i", source};
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    paths.push_back(dir.file(std::string(c.pix_fmt) + ".png"));
    // ffmpeg applies options to the output file that follows them, so each case sets the format
    // and filter of its own file, all made from the one input.
    args.insert(args.end(), {"-pix_fmt", c.pix_fmt, "-pred", c.pred, paths.back()});
  }
  ASSERT_TRUE(ffmpeg_ok(args));
  std::vector<bytes> theirs;
  ASSERT_TRUE(ffmpeg_rgb24(dir, paths, theirs));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].pix_fmt) + ", filter " + cases[i].pred);
    const auto p = read_file_picture(paths[i]);
    EXPECT_TRUE(within(rgb_of(*p), theirs[i], cases[i].tolerance));
    // Files carrying ffmpeg's filters must also be made by the fast path.
    EXPECT_EQ(dynamic_cast<const png&>(*p).rows_made_by(), png::rows_by::libdeflate);
  }
}

TEST(PngTest, TracesThePictureThenItsSamples) {
  temp_dir dir;
  const std::string path = dir.file("p.png");
  write_file(path, png_file(random_png_image(3, 2, 8, kRgb, false, 1)));
  ::testing::internal::CaptureStderr();
  const auto p = read_file_picture(path);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  // read_picture prints two lines, the picture first and then its samples, each with an address.
  EXPECT_EQ(trace,
            format("png for %s at %p\npng image at %p\n", path.c_str(),
                   static_cast<const void*>(p.get()), static_cast<const void*>(p->samples())));

  // Before its samples exist a picture has the first line alone; decoding
  // prints nothing.
  const bytes file = read_file(path);
  png q;
  ::testing::internal::CaptureStderr();
  // Before decode has run, trace prints only the first line.
  q.trace("x.png");
  q.decode(file.data(), file.size(), "x.png");
  // decode adds nothing to the trace.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            format("png for x.png at %p\n", static_cast<const void*>(&q)));
  ::testing::internal::CaptureStderr();
  // After decode the samples exist, so the second line appears with their address.
  q.trace("x.png");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            format("png for x.png at %p\npng image at %p\n", static_cast<const void*>(&q),
                   static_cast<const void*>(q.samples())));
}

// A 4 x 3 RGB picture whose pieces the damaged files are made of.
struct pieces {
  png_image img = random_png_image(4, 3, 8, kRgb, false, 3);
  bytes ihdr = png_chunk("IHDR", ihdr_data(4, 3, 8, kRgb));
  bytes rows = png_raw_rows(img);
  // The IDAT data goes in stored blocks, which keeps every byte at a known offset for the damaged
  // files built from these pieces.
  bytes idat = png_chunk("IDAT", zlib_stored(rows));
  bytes iend = png_chunk("IEND", {});
};

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes cut(bytes b, size_t n) {
  // Keeps the first n bytes.
  b.resize(n);
  return b;
}

bytes flip(bytes b, size_t at) {
  // Flips the lowest bit. at() throws std::out_of_range when the offset lies past the end.
  b.at(at) ^= 0x01;
  return b;
}

// A chunk whose length field says `length` whatever data follows.
bytes chunk_saying(uint32_t length, const std::string& type, const bytes& data) {
  bytes c = png_chunk(type, data);
  // Writes the length big-endian into the first four bytes. The CRC covers only the type and data,
  // so it still matches the data that follows.
  for (size_t i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  return c;
}

struct damaged_case {
  const char* what;
  bytes file;
  int status;
  std::string message;  // regex; NAME stands for the file's name
  bool allocated;       // the samples were allocated before the failure
};

std::vector<damaged_case> damaged_cases() {
  const pieces p;
  const bytes& sig = kPngSignatureBytes;
  const bytes good = cat({sig, p.ihdr, p.idat, p.iend});
  const bytes z = zlib_stored(p.rows);
  // The signature is 8 bytes and the IHDR chunk 25 (4 for length, 4 for type, 13 of data, 4 of
  // CRC), so IDAT starts at offset 33.
  const size_t idat_at = sig.size() + p.ihdr.size();
  // The messages are regexes anchored at both ends, and with_name puts the file's name in place of
  // NAME.
  const char* eof = "^Read on NAME failed \\(unexpected end of file\\) bailing$";
  // The limit counts rgb24 sample bytes, three per pixel. 30000 x 30000 gives 2,700,000,000, past
  // 2147483647, while 20000 x 20000 (1,200,000,000) and 26000 x 26000 (2,028,000,000) pass it and
  // fail later on their data.
  auto size_line = [](const char* size) {
    return std::string("^File NAME is ") + size +
           " pixels; the reader takes at least 1 x 1 and at most 2147483647 bytes of samples, "
           "bailing$";
  };
  auto ihdr = [](uint32_t w, uint32_t h, int depth, int type, int il = 0, int comp = 0,
                 int filter = 0) {
    // With the defaults the header is valid and not interlaced, so each case changes only the
    // field it tests.
    return png_chunk("IHDR", ihdr_data(w, h, depth, type, il, comp, filter));
  };
  auto damage = [](const char* why) {
    return std::string("^PNG file NAME is damaged \\(") + why + "\\), bailing$";
  };
  bytes bad_stored = z;
  bad_stored[5] ^= 0xFF;  // NLEN no longer the complement of LEN
  bytes bad_filter = p.rows;
  // Byte 0 is the first row's filter type, and 5 is one past the last valid type.
  bad_filter[0] = 5;
  // Three rows of a 3-pixel-wide 4-bit picture: 12 bits round up to 2 bytes, plus one filter byte
  // each, make 9 bytes.
  bytes pal_rows = {0, 0x01, 0x23, 0, 0x10, 0x32, 0, 0x33, 0x00};

  // Offsets used below: sig.size() + 8 + 3 lies inside the IHDR data after its length and type,
  // idat_at - 1 is the last IHDR CRC byte, idat_at + p.idat.size() - 1 the last IDAT CRC byte, and
  // good.size() - 1 the last IEND CRC byte.
  return {
      // Cut short: what a file copied in part, or a pipe that closed, gives.
      {"the signature alone", sig, kExitPictureRead, eof, false},
      {"cut inside the IHDR chunk", cut(good, sig.size() + 10), kExitPictureRead, eof, false},
      {"cut inside the IDAT data", cut(good, idat_at + 20), kExitPictureRead, eof, false},
      {"cut inside the IDAT CRC", cut(good, idat_at + p.idat.size() - 2), kExitPictureRead, eof,
       false},
      {"no IEND chunk", cat({sig, p.ihdr, p.idat}), kExitPictureRead, eof, false},
      {"cut inside the IEND chunk", cut(good, good.size() - 1), kExitPictureRead, eof, false},
      {"a chunk longer than the bytes left", cat({sig, p.ihdr, chunk_saying(100000, "IDAT", z)}),
       kExitPictureRead, eof, false},
      // Wrong checksums, in each critical chunk.
      {"IHDR CRC", flip(good, idat_at - 1), kExitPictureDamaged, damage("IHDR chunk CRC mismatch"),
       false},
      {"a flipped bit in the IHDR data", flip(good, sig.size() + 8 + 3), kExitPictureDamaged,
       damage("IHDR chunk CRC mismatch"), false},
      {"IDAT CRC", flip(good, idat_at + p.idat.size() - 1), kExitPictureDamaged,
       damage("IDAT chunk CRC mismatch"), false},
      {"IEND CRC", flip(good, good.size() - 1), kExitPictureDamaged,
       damage("IEND chunk CRC mismatch"), false},
      {"PLTE CRC",
       cat({sig, ihdr(4, 3, 4, kPalette), flip(png_chunk("PLTE", bytes(12, 9)), 15), p.idat,
            p.iend}),
       kExitPictureDamaged, damage("PLTE chunk CRC mismatch"), false},
      // Bad compressed data, found while decoding.
      {"stored block lengths that disagree",
       cat({sig, p.ihdr, png_chunk("IDAT", bad_stored), p.iend}), kExitPictureDamaged,
       damage("IDAT stream error"), true},
      {"not deflate at all", cat({sig, p.ihdr, png_chunk("IDAT", bytes(20, 0xFF)), p.iend}),
       kExitPictureDamaged, damage("IDAT stream error"), true},
      {"a wrong Adler-32 under a right CRC",
       cat({sig, p.ihdr, png_chunk("IDAT", flip(z, z.size() - 1)), p.iend}), kExitPictureDamaged,
       damage("IDAT stream error"), true},
      {"fewer rows than the header says", cat({sig, ihdr(4, 4, 8, kRgb), p.idat, p.iend}),
       kExitPictureDamaged, damage("IDAT stream too short"), true},
      // Found before the samples are allocated: no deflate stream of so few
      // bytes makes so many rows.
      {"huge header, tiny data", cat({sig, ihdr(20000, 20000, 8, kRgb), p.idat, p.iend}),
       kExitPictureDamaged, damage("IDAT stream too short"), false},
      {"huge interlaced 1-bit header, tiny data",
       cat({sig, ihdr(26000, 26000, 1, kGrey, 1), p.idat, p.iend}), kExitPictureDamaged,
       damage("IDAT stream too short"), false},
      {"filter type 5", cat({sig, p.ihdr, png_chunk("IDAT", zlib_stored(bad_filter)), p.iend}),
       kExitPictureDamaged, damage("invalid scanline filter"), true},
      {"no IDAT chunk", cat({sig, p.ihdr, p.iend}), kExitPictureDamaged,
       damage("invalid chunk position"), false},
      {"palette picture without PLTE",
       cat({sig, ihdr(3, 3, 4, kPalette), png_chunk("IDAT", zlib_stored(pal_rows)), p.iend}),
       kExitPictureDamaged, damage("missing PLTE for indexed image"), false},
      // Bad headers.
      {"bit depth 3", cat({sig, ihdr(4, 3, 3, kGrey), p.idat, p.iend}), kExitPictureDamaged,
       damage("invalid bit depth"), false},
      {"colour type 5", cat({sig, ihdr(4, 3, 8, 5), p.idat, p.iend}), kExitPictureDamaged,
       damage("invalid color type"), false},
      {"16-bit palette", cat({sig, ihdr(4, 3, 16, kPalette), p.idat, p.iend}), kExitPictureDamaged,
       damage("invalid bit depth"), false},
      {"4-bit RGB", cat({sig, ihdr(4, 3, 4, kRgb), p.idat, p.iend}), kExitPictureDamaged,
       damage("invalid bit depth"), false},
      {"interlace method 2", cat({sig, ihdr(4, 3, 8, kRgb, 2), p.idat, p.iend}),
       kExitPictureDamaged, damage("invalid interlace method"), false},
      {"compression method 1", cat({sig, ihdr(4, 3, 8, kRgb, 0, 1), p.idat, p.iend}),
       kExitPictureDamaged, damage("invalid compression method"), false},
      {"filter method 1", cat({sig, ihdr(4, 3, 8, kRgb, 0, 0, 1), p.idat, p.iend}),
       kExitPictureDamaged, damage("invalid filter method"), false},
      {"IHDR of 12 bytes",
       cat({sig, png_chunk("IHDR", cut(ihdr_data(4, 3, 8, kRgb), 12)), p.idat, p.iend}),
       kExitPictureDamaged, damage("invalid IHDR chunk size"), false},
      {"a text chunk before IHDR",
       cat({sig, png_chunk("tEXt", {'a', 0, 'b'}), bytes(good.begin() + 8, good.end())}),
       kExitPictureDamaged, damage("IHDR is not the first chunk"), false},
      {"no IHDR chunk", cat({sig, p.idat, p.iend}), kExitPictureDamaged,
       damage("IHDR is not the first chunk"), false},
      {"two IHDR chunks", cat({sig, p.ihdr, p.ihdr, p.idat, p.iend}), kExitPictureDamaged,
       damage("invalid chunk position"), false},
      {"an unknown critical chunk", cat({sig, p.ihdr, png_chunk("ZZZZ", {1}), p.idat, p.iend}),
       kExitPictureDamaged, damage("unknown critical chunk"), false},
      // Past the rows, where libspng stops reading: found once they are made.
      {"an unknown critical chunk after the rows",
       cat({sig, p.ihdr, p.idat, png_chunk("ZZZZ", {1}), p.iend}), kExitPictureDamaged,
       damage("unknown critical chunk"), true},
      {"a PLTE chunk after the rows",
       cat({sig, p.ihdr, p.idat, png_chunk("PLTE", bytes(3, 0)), p.iend}), kExitPictureDamaged,
       damage("invalid chunk position"), true},
      {"an IHDR chunk after the rows", cat({sig, p.ihdr, p.idat, p.ihdr, p.iend}),
       kExitPictureDamaged, damage("invalid chunk position"), true},
      {"a digit in a chunk type", cat({sig, p.ihdr, png_chunk("tE1t", {1}), p.idat, p.iend}),
       kExitPictureDamaged, damage("invalid chunk type"), false},
      {"chunk length 2^31", cat({sig, p.ihdr, chunk_saying(0x80000000u, "tEXt", {}), p.iend}),
       kExitPictureDamaged, damage("invalid chunk length"), false},
      {"chunk length 2^32 - 1", cat({sig, p.ihdr, chunk_saying(0xFFFFFFFFu, "IDAT", z), p.iend}),
       kExitPictureDamaged, damage("invalid chunk length"), false},
      // Sizes beyond the reader's limits, refused before any allocation.
      {"width 0", cat({sig, ihdr(0, 3, 8, kRgb), p.idat, p.iend}), kExitPictureLimit,
       size_line("0 x 3"), false},
      {"height 0", cat({sig, ihdr(4, 0, 8, kRgb), p.idat, p.iend}), kExitPictureLimit,
       size_line("4 x 0"), false},
      {"more than 2^31 - 1 bytes of samples", cat({sig, ihdr(30000, 30000, 1, kGrey), p.iend}),
       kExitPictureLimit, size_line("30000 x 30000"), false},
      {"width 2^31", cat({sig, ihdr(0x80000000u, 1, 8, kRgb), p.idat, p.iend}), kExitPictureLimit,
       size_line("2147483648 x 1"), false},
      {"sides of 2^32 - 1", cat({sig, ihdr(0xFFFFFFFFu, 0xFFFFFFFFu, 8, kRgb), p.idat, p.iend}),
       kExitPictureLimit, size_line("4294967295 x 4294967295"), false},
      {"a chunk that passes the file limit",
       cat({sig, p.ihdr, chunk_saying(0x7FFFFFF0u, "IDAT", z), p.iend}), kExitPictureLimit,
       "^PNG file NAME is longer than the 2147483647 bytes the reader takes, bailing$", false},
  };
}

TEST(PngTest, RefusesDamagedFilesWithTheirStatus) {
  for (const damaged_case& c : damaged_cases()) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string path = dir.file("bad.png");
    write_file(path, c.file);
    // The picture is dropped; only how the run stops and what it traced are checked.
    const stop_result r = run_until_stop([&] { read_file_picture(path); });
    EXPECT_TRUE(stopped_with(r, c.status, with_name(c.message, path)));
    // The picture's first line, then its samples' when they were allocated;
    // the failure's line follows them.
    std::string trace = "png for " + path + " at 0x1\n";
    // The placeholder addresses are masked on both sides, so they match whatever addresses were
    // printed. The second line is expected only for cases where the samples were allocated.
    if (c.allocated) trace += "png image at 0x2\n";
    EXPECT_EQ(mask_addresses(r.trace), mask_addresses(trace));

    // The decoder alone, handed the same bytes, says the same and prints nothing.
    const stop_result d = run_until_stop([&] { png().decode(c.file.data(), c.file.size(), "b"); });
    EXPECT_TRUE(stopped_with(d, c.status, with_name(c.message, "b")));
    EXPECT_EQ(d.trace, "");
  }
}

TEST(PngTest, ReadingAndDecodingWantTheSignature) {
  const pieces p;
  // Only the eighth byte differs from the PNG signature.
  const bytes no_sig =
      cat({bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, 0}, p.ihdr, p.idat, p.iend});
  const stop_result d = run_until_stop([&] { png().decode(no_sig.data(), no_sig.size(), "b"); });
  EXPECT_TRUE(
      stopped_with(d, kExitPictureDamaged, "^PNG file b is damaged \\(no PNG signature\\)"));
  // Seven bytes are fewer than the 8-byte signature, so the run stops with a read failure instead
  // of damage.
  const stop_result r = run_until_stop([&] { png().decode(no_sig.data(), 7, "b"); });
  EXPECT_TRUE(stopped_with(r, kExitPictureRead, "^Read on b failed \\(unexpected end of file\\)"));

  temp_dir dir;
  write_file(dir.file("p"), no_sig);
  picture_input in(dir.file("p").c_str());
  // Reading a PNG's bytes from input checks the signature too.
  const stop_result s = run_until_stop([&] { read_png_bytes(in, "p"); });
  EXPECT_TRUE(
      stopped_with(s, kExitPictureDamaged, "^PNG file p is damaged \\(no PNG signature\\)"));
}

// Chunks the decoder has no use for never stop a picture, even when broken.
TEST(PngTest, SkipsAncillaryChunks) {
  const pieces p;
  const bytes& sig = kPngSignatureBytes;
  const bytes text = png_chunk("tEXt", {'k', 0, 'v'});
  const bytes z = zlib_stored(p.rows);
  const bytes first(z.begin(), z.begin() + 10);
  // Splitting the zlib stream at byte 10 tests that the data of several IDAT chunks is joined
  // before it is inflated.
  const bytes rest(z.begin() + 10, z.end());
  struct {
    const char* what;
    bytes file;
  } cases[] = {
      {"text before and after the data", cat({sig, p.ihdr, text, p.idat, text, p.iend})},
      {"a text chunk with a wrong CRC", cat({sig, p.ihdr, flip(text, 10), p.idat, p.iend})},
      {"an unknown ancillary chunk",
       cat({sig, p.ihdr, png_chunk("zzZz", bytes(5000, 1)), p.idat, p.iend})},
      {"a gamma of 0", cat({sig, p.ihdr, png_chunk("gAMA", bytes(4, 0)), p.idat, p.iend})},
      {"tRNS in an RGB picture of the wrong size",
       cat({sig, p.ihdr, png_chunk("tRNS", bytes(4, 0)), p.idat, p.iend})},
      {"IDAT split in two",
       cat({sig, p.ihdr, png_chunk("IDAT", first), png_chunk("IDAT", rest), p.iend})},
      {"text between two IDAT chunks",
       cat({sig, p.ihdr, png_chunk("IDAT", first), text, png_chunk("IDAT", rest), p.iend})},
      {"an empty IDAT chunk", cat({sig, p.ihdr, png_chunk("IDAT", {}), p.idat, p.iend})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    png q;
    q.decode(c.file.data(), c.file.size(), "p.png");
    // Each case must decode to the same samples as the undamaged picture.
    EXPECT_TRUE(bytes_equal(rgb_of(q), expected_rgb(p.img)));
  }
}

// Deflate makes at most 1032 bytes of one; the decoder refuses data too short
// to make the picture's rows by that measure, so pictures compressed as far
// as deflate goes must still pass.
TEST(PngTest, TakesRowsCompressedAsFarAsDeflateGoes) {
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "Adam7" : "not interlaced");
    png_image img;
    img.w = 1500;
    img.h = 1000;
    img.interlaced = interlaced;
    // All-zero samples compress about as far as deflate can go.
    img.samples.assign(size_t{1500} * 1000 * 3, 0);
    const bytes rows = png_raw_rows(img);
    bytes z(compressBound(rows.size()));
    uLongf z_size = z.size();
    ASSERT_EQ(compress2(z.data(), &z_size, rows.data(), rows.size(), 9), Z_OK);
    z.resize(z_size);
    // Without interlacing the rows are 1000 x (1 + 4500) = 4,501,000 bytes, so the stream must be
    // under 4501 bytes.
    ASSERT_GT(rows.size(), z.size() * 1000);  // near the most deflate does
    const bytes file =
        cat({kPngSignatureBytes, png_chunk("IHDR", ihdr_data(1500, 1000, 8, kRgb, interlaced)),
             png_chunk("IDAT", z), png_chunk("IEND", {})});
    png p;
    p.decode(file.data(), file.size(), "p.png");
    EXPECT_TRUE(bytes_equal(rgb_of(p), bytes(size_t{1500} * 1000 * 3, 0)));
  }
}

// Pictures one after another on standard input: each reader takes its own
// bytes and not one more.
TEST(PngTest, ReadsPicturesBackToBackFromAStream) {
  png_image a = random_png_image(5, 4, 2, kPalette, true, 11);
  png_image b = random_png_image(5, 4, 16, kRgb, false, 12);
  const bytes ppm_samples = expected_rgb(random_png_image(5, 4, 8, kRgb, false, 13));
  // A 2-bit interlaced palette, 16-bit RGB without interlacing, and 8-bit interlaced grey + alpha,
  // with a PPM between the second and the fourth.
  png_image d = random_png_image(5, 4, 8, kGreyAlpha, true, 14);
  // Chunks after the data, and a file that ends right where the next begins.
  bytes b_file = png_file(b);
  const bytes text = png_chunk("tEXt", {'k', 0, 'v'});
  // IEND is the last 12 bytes (length, type and CRC with no data), so the text chunk lands after
  // the image data.
  b_file.insert(b_file.end() - 12, text.begin(), text.end());
  const bytes stream = cat({png_file(a), b_file, ppm_file(5, 4, ppm_samples), png_file(d)});

  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), f), stream.size());
  // Rewinding lets the source read the stream from its first byte.
  std::rewind(f);
  const auto source = stream_source(f);
  ::testing::internal::CaptureStderr();
  std::vector<std::unique_ptr<picture>> got;
  while (auto p = source->next()) got.push_back(std::move(p));
  const std::string trace = mask_addresses(::testing::internal::GetCapturedStderr());
  std::fclose(f);

  // next() gives no picture once the stream ends, which stops the loop after the fourth.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(bytes_equal(rgb_of(*got[0]), expected_rgb(a)));
  EXPECT_TRUE(bytes_equal(rgb_of(*got[1]), expected_rgb(b)));
  EXPECT_TRUE(bytes_equal(rgb_of(*got[2]), ppm_samples));
  EXPECT_TRUE(bytes_equal(rgb_of(*got[3]), expected_rgb(d)));
  const std::vector<std::string> lines = {"png for stdin#0 at ADDR", "png image at ADDR",
                                          "png for stdin#1 at ADDR", "png image at ADDR",
                                          "ppm for stdin#2 at ADDR", "ppm image at ADDR",
                                          "png for stdin#3 at ADDR", "png image at ADDR"};
  EXPECT_EQ(split_lines(trace), lines);
}

TEST(PngTest, ReadsTheBytesOfOneFileAndNoMore) {
  const bytes file = png_file(random_png_image(6, 2, 8, kRgba, false, 21));
  const bytes next = {'P', '6', '\n'};
  temp_dir dir;
  write_file(dir.file("s"), cat({file, next}));
  picture_input in(dir.file("s").c_str());
  EXPECT_TRUE(bytes_equal(read_png_bytes(in, "s"), file));
  uint8_t after[4];
  // peek finds only the 3 bytes after IEND, so the reader stopped exactly at the end of the PNG.
  ASSERT_EQ(in.peek(after, 4), 3u);
  EXPECT_TRUE(bytes_equal(bytes(after, after + 3), next));
}

TEST(PngTest, DecodesOnSeveralThreadsAtOnce) {
  std::vector<png_image> images;
  std::vector<bytes> files;
  for (int i = 0; i < 4; ++i) {
    // Indices 0, 5, 10 and 15 are grey 1-bit, RGB 8-bit, palette 8-bit and RGBA 16-bit. Odd i
    // makes the picture interlaced.
    const png_kind& k = kKinds[static_cast<size_t>(i) * 5];
    images.push_back(make_image(k, 61, 47, i % 2 == 1, static_cast<uint32_t>(200 + i)));
    files.push_back(png_file(images.back()));
  }
  // Each thread writes only its own element, and the vector is read only after every thread has
  // been joined.
  std::vector<int> wrong(files.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < files.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        png p;
        p.decode(files[t].data(), files[t].size(), "t.png");
        if (rgb_of(p) != expected_rgb(images[t])) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(files.size(), 0));
}

// The built program, with PNG and PPM pictures in one run: the movie is the
// one the same pictures make as PPM files, from a list of names or a stream.
class PngProgramTest : public ::testing::Test {
 protected:
  // 16 x 12, a size both codecs take: p0 to p4 alternate PNG and PPM, q0 to
  // q4 are the same pictures all as PPM.
  void SetUp() override {
    // Three PNG pictures for p0, p2 and p4, at index i / 2.
    const png_image images[] = {
        random_png_image(16, 12, 4, kPalette, true, 31),
        random_png_image(16, 12, 16, kGrey, false, 32),
        random_png_image(16, 12, 8, kRgba, true, 33),
    };
    for (int i = 0; i < 5; ++i) {
      const std::string k = std::to_string(i);
      const bytes rgb = expected_rgb(
          i % 2 == 0 ? images[i / 2] : random_png_image(16, 12, 8, kRgb, false, 40u + uint32_t(i)));
      write_file(dir_.file("q" + k + ".ppm"), ppm_file(16, 12, rgb));
      if (i % 2 == 0) {
        write_file(dir_.file("p" + k + ".png"), png_file(images[i / 2]));
        mixed_.push_back("p" + k + ".png");
      } else {
        write_file(dir_.file("p" + k + ".ppm"), ppm_file(16, 12, rgb));
        mixed_.push_back("p" + k + ".ppm");
      }
      ppm_.push_back("q" + k + ".ppm");
    }
  }

  run_result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {reelwick_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs in the temporary directory, so the relative picture names resolve.
    return run_program(argv, dir_.path());
  }

  // The pictures through a pipe to "reelwick ... -stdin".
  run_result run_stream(const std::vector<std::string>& pictures,
                        const std::vector<std::string>& args) {
    std::string command = "cat";
    for (const std::string& p : pictures) command += " " + p;
    // The path is single-quoted so the shell keeps it as one word.
    command += " | '" + reelwick_binary() + "'";
    for (const std::string& a : args) command += " " + a;
    return run_program({"sh", "-c", command + " -stdin"}, dir_.path());
  }

  temp_dir dir_;
  std::vector<std::string> mixed_;
  std::vector<std::string> ppm_;
};

TEST_F(PngProgramTest, MixedPicturesMakeTheMovieOfTheSamePicturesAsPpm) {
  for (const std::string codec : {"rgb24", "cram16"}) {
    SCOPED_TRACE(codec);
    std::vector<std::string> args = {"-codec", codec, "-file", "mixed.avi"};
    args.insert(args.end(), mixed_.begin(), mixed_.end());
    const run_result mixed = run(args);
    ASSERT_EQ(mixed.status, kExitSuccess) << mixed.err;
    args = {"-codec", codec, "-file", "ppm.avi"};
    args.insert(args.end(), ppm_.begin(), ppm_.end());
    const run_result ppm = run(args);
    ASSERT_EQ(ppm.status, kExitSuccess) << ppm.err;
    const bytes movie = read_file(dir_.file("ppm.avi"));
    // In an AVI, 12 bytes of RIFF header, 12 of the hdrl LIST and 8 of the avih chunk header come
    // before four DWORDs, so dwTotalFrames sits at 12 + 12 + 8 + 16 = 48.
    EXPECT_EQ(le32(movie, 48), 5u);  // dwTotalFrames
    EXPECT_TRUE(bytes_equal(read_file(dir_.file("mixed.avi")), movie));
    // A PNG picture is read once, the first one included.
    const std::string trace = mask_addresses(mixed.err);
    // The first and last matches being the same means the line appears at most once.
    EXPECT_EQ(trace.find("png for p0.png"), trace.rfind("png for p0.png"));
    // p0.png is read and its samples made before the AVI's RIFF chunk is started.
    EXPECT_NE(trace.find("png for p0.png at ADDR\npng image at ADDR\niniting chunk AVI RIFF"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("ppm for p3.ppm at ADDR\nppm image at ADDR\n"), std::string::npos);

    const run_result mixed_stream = run_stream(mixed_, {"-codec", codec, "-file", "ms.avi"});
    ASSERT_EQ(mixed_stream.status, kExitSuccess) << mixed_stream.err;
    const run_result ppm_stream = run_stream(ppm_, {"-codec", codec, "-file", "ps.avi"});
    ASSERT_EQ(ppm_stream.status, kExitSuccess) << ppm_stream.err;
    const bytes stream_movie = read_file(dir_.file("ps.avi"));
    EXPECT_EQ(le32(stream_movie, 48), 5u);
    EXPECT_TRUE(bytes_equal(read_file(dir_.file("ms.avi")), stream_movie));
  }
}

TEST_F(PngProgramTest, ADamagedPictureEndsTheRunAfterItsTraceLine) {
  bytes bad = read_file(dir_.file("p2.png"));
  bad[bad.size() - 13] ^= 1;  // the last byte of the IDAT CRC
  write_file(dir_.file("bad.png"), bad);
  const run_result r = run({"-file", "bad.avi", "p0.png", "p1.ppm", "bad.png", "p3.ppm"});
  EXPECT_EQ(r.status, kExitPictureDamaged);
  const std::vector<std::string> lines = split_lines(mask_addresses(r.err));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "PNG file bad.png is damaged (IDAT chunk CRC mismatch), bailing");
  const auto at = std::find(lines.begin(), lines.end(), "png for bad.png at ADDR");
  ASSERT_NE(at, lines.end()) << r.err;
  // bad.png stops before the line for its samples.
  EXPECT_NE(*(at + 1), "png image at ADDR");
  // p3.ppm is never read once bad.png has failed.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "ppm for p3.ppm at ADDR"), lines.end());
  // The movie is closed with the two frames before it.
  EXPECT_EQ(le32(read_file(dir_.file("bad.avi")), 48), 2u);
}

}  // namespace
}  // namespace reelwick::testing
