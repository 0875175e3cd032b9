#include <array>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "codec/codec.h"
#include "codec/cram16_coder.h"
#include "tests/cram16_decoder.h"
#include "tests/cram16_reference.h"
#include "tests/test_util.h"
#include "util/fail.h"

namespace reelwick::testing {
namespace {

using rgb = std::array<uint8_t, 3>;

// Colours by letter, for pictures drawn as rows of text.
const std::map<char, rgb> kPalette = {
    {'W', {255, 255, 255}}, {'K', {0, 0, 0}},    {'R', {255, 0, 0}},
    {'B', {0, 0, 255}},     {'G', {0, 255, 0}},  {'Y', {128, 128, 128}},
    {'n', {8, 0, 0}},       {'h', {0x20, 0, 0}}, {'l', {0x1F, 0, 0}},
};

// Rows from the top, one letter per pixel.
bytes draw(const std::vector<std::string>& rows) {
  bytes s;
  for (const std::string& row : rows) {
    for (char c : row) {
      const rgb& px = kPalette.at(c);
      s.insert(s.end(), px.begin(), px.end());
    }
  }
  return s;
}

bytes flat(int w, int h, rgb c) {
  return make_samples(w, h, [&](int, int) { return c; });
}

struct block_case {
  const char* what;
  std::vector<std::string> rows;  // top row first
  bytes code;
  int eight, two, one;
};

// clang-format off
const block_case kBlockCases[] = {
    {"white", {"WWWW", "WWWW", "WWWW", "WWWW"}, {0xDF, 0xFB}, 0, 0, 1},
    {"black", {"KKKK", "KKKK", "KKKK", "KKKK"}, {0x00, 0x80}, 0, 0, 1},
    {"(8,0,0) has the key of black", {"nnnn", "nnnn", "nnnn", "nnnn"}, {0x00, 0x80}, 0, 0, 1},
    {"equal counts: red, met first, is c0", {"RRBB", "RRBB", "RRBB", "RRBB"},
     {0x33, 0x33, 0x00, 0x78, 0x1F, 0x00}, 0, 1, 0},
    {"red majority", {"RRRB", "RRRB", "RRRB", "RRRB"},
     {0x77, 0x77, 0x00, 0x78, 0x1F, 0x00}, 0, 1, 0},
    {"top-right takes c0: swapped, flags inverted", {"BRRR", "BRRR", "BRRR", "BRRR"},
     {0x11, 0x11, 0x1F, 0x00, 0x00, 0x78}, 0, 1, 0},
    {"distances from raw samples, not keys", {"hhhh", "hhhh", "hhhh", "lhhh"},
     {0x00, 0x00, 0x00, 0x08, 0x00, 0x10}, 0, 1, 0},
    {"eight colours: grey and black per quadrant", {"KWKW", "YYYY", "KWKW", "YYYY"},
     {0x50, 0x50,
      0x00, 0x80, 0x10, 0x42,   // bottom-left: black with the marker, grey
      0x00, 0x00, 0x10, 0x42,   // bottom-right
      0x00, 0x00, 0x10, 0x42,   // top-left
      0x00, 0x00, 0x10, 0x42},  // top-right
     1, 0, 0},
    {"eight colours: a quadrant of one key", {"RGBB", "RRBB", "GGRR", "GGRB"},
     {0x08, 0x13,
      0xC0, 0x83, 0xC0, 0x03,   // bottom-left: green twice, marker on the first
      0x1F, 0x00, 0x00, 0x78,   // bottom-right
      0x00, 0x78, 0xC0, 0x03,   // top-left
      0x1F, 0x00, 0x1F, 0x00},  // top-right
     1, 0, 0},
};
// clang-format on

TEST(Cram16BlockTest, CodesEveryKindBitExactly) {
  for (const block_case& c : kBlockCases) {
    SCOPED_TRACE(c.what);
    auto p = load_picture(4, 4, draw(c.rows));
    uint8_t buf[18];
    uint8_t* bp = buf;
    block_counts counts;
    code_block(p.get(), 0, 3, bp, counts);
    EXPECT_TRUE(bytes_equal(bytes(buf, bp), c.code));
    EXPECT_EQ(counts.eight, c.eight);
    EXPECT_EQ(counts.two, c.two);
    EXPECT_EQ(counts.one, c.one);
    EXPECT_EQ(block_size(buf), bp - buf);
  }
}

// The fast coder against the plain one on many blocks: noise, few keys with
// many ties of count and distance, one key with a stray pixel here and there
// (the one-colour test must look at all 16), samples on both sides of key
// boundaries, the extreme samples where the weighing's products are largest.
// The width is no multiple of 16, and the last block of the bottom row ends
// the picture's samples.
TEST(Cram16BlockTest, AgreesWithThePlainCoderOnRandomBlocks) {
  constexpr int kW = 68, kH = 64;
  std::mt19937 rng(7);
  auto draw_style = [&](int style) {
    const uint8_t near_edge[] = {0x0F, 0x10, 0x17, 0x18, 0x7F, 0x80, 0xEF, 0xF0, 0xF7, 0xF8};
    const uint8_t extreme[] = {0x00, 0x01, 0x07, 0xF8, 0xFE, 0xFF};
    std::vector<rgb> few(1 + rng() % 4);
    for (rgb& c : few)
      c = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    auto noise = [&]() -> rgb {
      return {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
              static_cast<uint8_t>(rng())};
    };
    return make_samples(kW, kH, [&](int, int) -> rgb {
      switch (style) {
        case 0:
          return noise();
        case 1:
          return few[rng() % few.size()];
        case 2:
          return rng() % 16 == 0 ? noise() : few[0];
        case 3:
          return {near_edge[rng() % 10], near_edge[rng() % 10], near_edge[rng() % 10]};
        default:
          return {extreme[rng() % 6], extreme[rng() % 6], extreme[rng() % 6]};
      }
    });
  };
  for (int picture = 0; picture < 50; ++picture) {
    auto p = load_picture(kW, kH, draw_style(picture % 5));
    for (int y = 3; y < kH; y += 4) {
      for (int x = 0; x < kW; x += 4) {
        uint8_t fast[18], plain[18];
        uint8_t* fp = fast;
        uint8_t* pp = plain;
        block_counts fc, pc;
        code_block(p.get(), x, y, fp, fc);
        reference::code_block(p.get(), x, y, pp, pc);
        ASSERT_TRUE(bytes_equal(bytes(fast, fp), bytes(plain, pp)))
            << "picture " << picture << ", block " << x << "," << y;
        ASSERT_EQ(std::tie(fc.eight, fc.two, fc.one), std::tie(pc.eight, pc.two, pc.one));
      }
    }
  }
}

TEST(Cram16BlockTest, ColourWordKeepsTopBitsAndLeavesMarkerClear) {
  EXPECT_EQ(to_c16(0xF0F0F8), 0x7BDF);
  EXPECT_EQ(to_c16(0x000000), 0x0000);
  EXPECT_EQ(to_c16(0x808080), 0x4210);
  // No key reaches bit 10, so a one-colour word never reads as a skip word.
  EXPECT_EQ(to_c16(0xF0F0F8) & 0x0420, 0);
}

TEST(Cram16BlockTest, CensusKeepsFirstMetOrderAndCounts) {
  const bytes row = draw({"RBRWW"});
  color_entry table[16];
  int nc = count_colors(table, 16, 0, row.data(), 0, 5);
  nc = count_colors(table, 16, nc, row.data(), 1, 2);
  ASSERT_EQ(nc, 3);
  EXPECT_EQ(table[0].key, 0xF00000u);
  EXPECT_EQ(table[0].count, 2);
  EXPECT_EQ(table[1].key, 0x0000F8u);
  EXPECT_EQ(table[1].count, 2);
  EXPECT_EQ(table[2].key, 0xF0F0F8u);
  EXPECT_EQ(table[2].count, 2);
}

// Each 4x4 block of an 8x8 picture in its own colour, to see the walk order.
TEST(Cram16FrameTest, WalksBlocksFromTheBottomBandLeftToRight) {
  auto p = load_picture(8, 8, make_samples(8, 8, [](int x, int y) {
                          const int block = (y / 4) * 2 + x / 4;  // 0 top-left .. 3 bottom-right
                          return rgb{static_cast<uint8_t>(0x10 * (block + 1)), 0, 0};
                        }));
  cram16 cd;
  const auto frames = encode_frames(cd, {p.get()});
  ASSERT_EQ(frames.size(), 1u);
  // clang-format off
  const bytes expected = {
      0x00, 0x98,  // bottom-left, rows 7-4 (0x30, 0, 0)
      0x00, 0xA0,  // bottom-right (0x40, 0, 0)
      0x00, 0x88,  // top-left, rows 3-0 (0x10, 0, 0)
      0x00, 0x90,  // top-right (0x20, 0, 0)
      0x00, 0x00,  // end word
  };
  // clang-format on
  EXPECT_TRUE(bytes_equal(frames[0].payload, expected));
  EXPECT_EQ(frames[0].id, "00dc");
}

TEST(Cram16FrameTest, WhiteFramePrintsFiveStatisticsLines) {
  auto p = load_picture(4, 4, flat(4, 4, {255, 255, 255}));
  cram16 cd;
  ::testing::internal::CaptureStderr();
  const auto frames = encode_frames(cd, {p.get()});
  const auto lines = split_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(bytes_equal(frames[0].payload, {0xDF, 0xFB, 0x00, 0x00}));

  auto at = std::find(lines.begin(), lines.end(), "cram16 frame#0");
  ASSERT_NE(at, lines.end());
  ASSERT_GE(lines.end() - at, 6);
  EXPECT_EQ(at[1], " 8 color blocks: 0");
  EXPECT_EQ(at[2], " 2 color blcoks: 0");
  EXPECT_EQ(at[3], " 1 color blocks: 1 (0 didn't encode)");
  EXPECT_EQ(at[4], " 0 color blocks: 0");
  // The frame's chunk is created after its statistics.
  EXPECT_EQ(mask_addresses(at[5]),
            "initing chunk cram16 frame#0 @ADDR as a child of chunk movi chunk");
}

struct skip_case {
  const char* what;
  int w, h;
  std::vector<bytes> pictures;
  std::vector<bytes> codes;   // every frame's payload
  std::vector<int> replaced;  // last statistics number of every frame
};

std::vector<skip_case> skip_cases() {
  const bytes white4 = flat(4, 4, {255, 255, 255});
  const bytes white160 = flat(160, 100, {255, 255, 255});
  const bytes white8 = flat(8, 8, {255, 255, 255});
  // White with one black block: top-right is the last block coded, bottom-left the first.
  const bytes black_top_right = draw({"WWWWKKKK", "WWWWKKKK", "WWWWKKKK", "WWWWKKKK", "WWWWWWWW",
                                      "WWWWWWWW", "WWWWWWWW", "WWWWWWWW"});
  const bytes black_bottom_left = draw({"WWWWWWWW", "WWWWWWWW", "WWWWWWWW", "WWWWWWWW", "KKKKWWWW",
                                        "KKKKWWWW", "KKKKWWWW", "KKKKWWWW"});
  const bytes two_colours = draw({"RRBB", "RRBB", "RRBB", "RRBB"});
  const bytes white_code8 = {0xDF, 0xFB, 0xDF, 0xFB, 0xDF, 0xFB, 0xDF, 0xFB, 0x00, 0x00};
  return {
      {"one unchanged block",
       4,
       4,
       {white4, white4},
       {{0xDF, 0xFB, 0x00, 0x00}, {0x01, 0x84, 0x00, 0x00}},
       {0, 1}},
      {"a run holds at most 768 blocks; the 769th is copied",
       160,
       100,
       {white160, white160},
       {{}, {0x00, 0x87, 0xDF, 0xFB, 0xE7, 0x84, 0x00, 0x00}},
       {0, 999}},
      {"compared with the previous full code, not what was written",
       8,
       8,
       {white8, black_top_right, black_top_right},
       {white_code8, {0x03, 0x84, 0x00, 0x80, 0x00, 0x00}, {0x04, 0x84, 0x00, 0x00}},
       {0, 3, 4}},
      {"unchanged blocks at the end come right before the end word",
       8,
       8,
       {white8, black_bottom_left},
       {white_code8, {0x00, 0x80, 0x03, 0x84, 0x00, 0x00}},
       {0, 3}},
      {"a block that changes kind is coded in full",
       4,
       4,
       {white4, two_colours},
       {{0xDF, 0xFB, 0x00, 0x00}, {0x33, 0x33, 0x00, 0x78, 0x1F, 0x00, 0x00, 0x00}},
       {0, 0}},
  };
}

TEST(Cram16SkipTest, ReplacesRunsOfUnchangedBlocks) {
  for (const skip_case& c : skip_cases()) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<ppm>> owned;
    std::vector<const picture*> pictures;
    for (const bytes& s : c.pictures) {
      owned.push_back(load_picture(c.w, c.h, s));
      pictures.push_back(owned.back().get());
    }
    cram16 cd;
    ::testing::internal::CaptureStderr();
    const auto frames = encode_frames(cd, pictures);
    const auto lines = split_lines(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(frames.size(), c.codes.size());
    for (size_t k = 0; k < frames.size(); ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      if (!c.codes[k].empty()) {
        EXPECT_TRUE(bytes_equal(frames[k].payload, c.codes[k]));
      }
      auto at = std::find(lines.begin(), lines.end(), "cram16 frame#" + std::to_string(k));
      ASSERT_LT(at + 4, lines.end());
      EXPECT_EQ(at[4], " 0 color blocks: " + std::to_string(c.replaced[k]));
    }
  }
}

TEST(Cram16SkipTest, FrameWhoseBlocksAllChangedIsWrittenInFull) {
  const bytes full = {0xDF, 0xFB, 0x00, 0x80, 0x00, 0x00};
  const bytes last = {0x00, 0x80, 0xDF, 0xFB, 0x00, 0x00};
  bytes out(full.size());
  int skipped = 0;
  const int len = skip_unchanged(last.data(), full.data(), 6, out.data(), skipped);
  EXPECT_TRUE(bytes_equal(bytes(out.begin(), out.begin() + len), full));
  EXPECT_EQ(skipped, 0);
}

// --- Round trips through the test decoder -----------------------------------

// Pictures that exercise every kind of block: noise, few-colour patches,
// gradients, and a frame that changes only in part.
std::vector<bytes> round_trip_pictures(int w, int h) {
  std::mt19937 rng(20261216);
  auto byte = [&] { return static_cast<uint8_t>(rng() & 0xff); };
  std::vector<bytes> out;
  out.push_back(make_samples(w, h, [&](int, int) { return rgb{byte(), byte(), byte()}; }));
  const rgb few[3] = {{250, 20, 20}, {20, 20, 250}, {240, 240, 240}};
  out.push_back(make_samples(w, h, [&](int x, int y) { return few[(x / 3 + y / 5) % 3]; }));
  out.push_back(make_samples(w, h, [&](int x, int y) {
    return rgb{static_cast<uint8_t>(x * 255 / w), static_cast<uint8_t>(y * 255 / h), 90};
  }));
  bytes partly = out.back();
  for (size_t i = 0; i < partly.size() / 3; i += 7) partly[i * 3] ^= 0x40;
  out.push_back(partly);
  out.push_back(partly);
  return out;
}

uint8_t key_byte(uint16_t c555, int shift, uint8_t mask) {
  return static_cast<uint8_t>(((c555 >> shift) & 0x1F) << 3) & mask;
}

int distance_to(const uint8_t* px, uint16_t c555) {
  int d = 0;
  const int key[3] = {key_byte(c555, 10, 0xF0), key_byte(c555, 5, 0xF0), key_byte(c555, 0, 0xF8)};
  for (int i = 0; i < 3; ++i) d += (px[i] - key[i]) * (px[i] - key[i]);
  return d;
}

// Every decoded pixel shows a key of its own block (or quadrant, in a block of
// three keys or more), and one at least as near to its raw samples as any
// other colour drawn in that block or quadrant.
void expect_colours_chosen_well(const picture& p, const decoded_frame& f) {
  for (int by = 0; by < p.h(); by += 4) {
    for (int bx = 0; bx < p.w(); bx += 4) {
      std::set<uint16_t> keys;
      for (int y = by; y < by + 4; ++y)
        for (int x = bx; x < bx + 4; ++x) {
          const uint8_t* s = p.row_ptr(y) + 3 * x;
          keys.insert(key_to_555(s[0] & 0xF0, s[1] & 0xF0, s[2] & 0xF8));
        }
      const int part = keys.size() >= 3 ? 2 : 4;  // quadrants or the whole block
      for (int qy = by; qy < by + 4; qy += part) {
        for (int qx = bx; qx < bx + 4; qx += part) {
          std::set<uint16_t> own, drawn;
          for (int y = qy; y < qy + part; ++y)
            for (int x = qx; x < qx + part; ++x) {
              const uint8_t* s = p.row_ptr(y) + 3 * x;
              own.insert(key_to_555(s[0] & 0xF0, s[1] & 0xF0, s[2] & 0xF8));
              drawn.insert(f.at(x, y));
            }
          for (int y = qy; y < qy + part; ++y)
            for (int x = qx; x < qx + part; ++x) {
              const uint8_t* s = p.row_ptr(y) + 3 * x;
              const uint16_t got = f.at(x, y);
              ASSERT_TRUE(own.count(got)) << "pixel " << x << "," << y;
              for (uint16_t other : drawn)
                ASSERT_LE(distance_to(s, got), distance_to(s, other)) << "pixel " << x << "," << y;
            }
        }
      }
    }
  }
}

TEST(Cram16RoundTripTest, DecodedPixelsAreTheChosenColoursWithAndWithoutSkips) {
  const int w = 24, h = 20;
  std::vector<std::unique_ptr<ppm>> owned;
  std::vector<const picture*> pictures;
  for (const bytes& s : round_trip_pictures(w, h)) {
    owned.push_back(load_picture(w, h, s));
    pictures.push_back(owned.back().get());
  }
  cram16 movie;
  const auto frames = encode_frames(movie, pictures);
  ASSERT_EQ(frames.size(), pictures.size());

  decoded_frame running(w, h);
  for (size_t k = 0; k < pictures.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    ASSERT_EQ(decode_cram16(frames[k].payload.data(), frames[k].payload.size(), running), "");
    // The same picture alone is a first frame: coded in full, no skips.
    cram16 alone;
    const auto full = encode_frames(alone, {pictures[k]});
    decoded_frame fresh(w, h);
    ASSERT_EQ(decode_cram16(full[0].payload.data(), full[0].payload.size(), fresh), "");
    EXPECT_EQ(running.pixels, fresh.pixels);
    expect_colours_chosen_well(*pictures[k], fresh);
    EXPECT_LE(frames[k].payload.size(), full[0].payload.size());
  }
  // The last two pictures are equal: the last frame is skip words only.
  EXPECT_TRUE(bytes_equal(frames.back().payload, {0x1E, 0x84, 0x00, 0x00}));
}

// --- Pictures that cannot be coded ------------------------------------------

void encode_sizes(int w0, int h0, int w1, int h1) {
  auto first = load_picture(w0, h0, flat(w0, h0, {1, 2, 3}));
  auto second = load_picture(w1, h1, flat(w1, h1, {1, 2, 3}));
  cram16 cd;
  encode_frames(cd, {first.get(), second.get()});
}

TEST(Cram16Test, StopsOnSizesItCannotCode) {
  EXPECT_TRUE(stopped_with(run_until_stop([] { encode_sizes(6, 4, 6, 4); }), kExitFrameNotCodable,
                           "^cram16 frame#0: width 6 is not a multiple of 4"));
  EXPECT_TRUE(stopped_with(run_until_stop([] { encode_sizes(4, 6, 4, 6); }), kExitFrameNotCodable,
                           "^cram16 frame#0: height 6 is not a multiple of 4"));
  EXPECT_TRUE(stopped_with(run_until_stop([] { encode_sizes(8, 8, 8, 12); }), kExitFrameSize,
                           "^cram16 frame#1: picture is 8 x 12, but the movie's frames are 8 x 8"));
  // Refused by init(), before the movie is begun.
  cram16 cd;
  stream_file sf;
  EXPECT_TRUE(stopped_with(run_until_stop([&] { cd.init(sf.cs(), 30, 22); }), kExitFrameNotCodable,
                           "^cram16 frame#0: width 30 is not a multiple of 4"));
  EXPECT_TRUE(sf.contents().empty());
  // A later picture of such a size says so, rather than that it differs.
  EXPECT_TRUE(stopped_with(run_until_stop([] { encode_sizes(8, 8, 6, 8); }), kExitFrameNotCodable,
                           "^cram16 frame#1: width 6 is not a multiple of 4"));
}

}  // namespace
}  // namespace reelwick::testing
