/*
 * Tests the rgb24 codec. Top-down RGB samples become "00db" frames of bottom-up BGR rows, each
 * padded to a multiple of four bytes. encode_movie places frames in order inside the single movi
 * list of one RIFF AVI, and the trace records how each frame chunk was linked. Other tests cover a
 * picture of another size stopping the run after earlier frames, a frame too large for any movie
 * being refused at init, and calls out of order dying on a check.
 */
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "tests/test_util.h"
#include "util/fail.h"

namespace reelwick::testing {
namespace {

struct frame_case {
  const char* what;
  int w, h;
  bytes samples;  // rows from the top, R G B
  // For example, width 3 gives rows of 9 bytes padded with three zeros to 12, and width 1 gives
  // rows of 3 bytes padded with one zero to 4.
  bytes frame;    // rows from the bottom, B G R, padded to 4 bytes
};

// clang-format off
const frame_case kFrames[] = {
    {"width 4: rows of 12 bytes, no padding", 4, 2,
     {1, 2, 3,  4, 5, 6,  7, 8, 9,  10, 11, 12,
      13, 14, 15,  16, 17, 18,  19, 20, 21,  22, 23, 24},
     {15, 14, 13,  18, 17, 16,  21, 20, 19,  24, 23, 22,
      3, 2, 1,  6, 5, 4,  9, 8, 7,  12, 11, 10}},
    {"width 2 (2 mod 4): rows of 6 bytes padded to 8", 2, 2,
     {255, 0, 0,  0, 255, 0,
      0, 0, 255,  255, 255, 255},
     {255, 0, 0,  255, 255, 255,  0, 0,
      0, 0, 255,  0, 255, 0,  0, 0}},
    {"odd width 3: rows of 9 bytes padded to 12", 3, 2,
     {1, 2, 3,  4, 5, 6,  7, 8, 9,
      10, 11, 12,  13, 14, 15,  16, 17, 18},
     {12, 11, 10,  15, 14, 13,  18, 17, 16,  0, 0, 0,
      3, 2, 1,  6, 5, 4,  9, 8, 7,  0, 0, 0}},
    {"width 6: four pixels at once, then two", 6, 1,
     {1, 2, 3,  4, 5, 6,  7, 8, 9,  10, 11, 12,  13, 14, 15,  16, 17, 18},
     {3, 2, 1,  6, 5, 4,  9, 8, 7,  12, 11, 10,  15, 14, 13,  18, 17, 16,  0, 0}},
    {"odd width 1: one pixel and a padding byte per row", 1, 3,
     {1, 2, 3,  4, 5, 6,  7, 8, 9},
     {9, 8, 7, 0,  6, 5, 4, 0,  3, 2, 1, 0}},
};
// clang-format on

TEST(Rgb24Test, WritesBottomUpBgrRowsPaddedToFourBytes) {
  for (const frame_case& c : kFrames) {
    SCOPED_TRACE(c.what);
    auto p = load_picture(c.w, c.h, c.samples);
    rgb24 cd;
    // Each picture becomes one frame chunk, whose id and payload are compared byte for byte.
    const auto frames = encode_frames(cd, {p.get()});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, "00db");
    EXPECT_TRUE(bytes_equal(frames[0].payload, c.frame));
    // frame_bytes must agree with the padded layout; width 3 and height 2 give 2 rows of 12, that
    // is 24.
    EXPECT_EQ(static_cast<int>(c.frame.size()), rgb24::frame_bytes(c.w, c.h));
  }
}

TEST(Rgb24Test, ChainsFramesInsideTheMovieList) {
  // Three different pictures, so that the frames' order shows.
  std::vector<std::unique_ptr<ppm>> owned;
  // The unique_ptrs in owned keep each ppm alive while pictures holds raw pointers to them.
  std::vector<const picture*> pictures;
  for (uint8_t k = 0; k < 3; ++k) {
    // Only the first sample differs (k), so the payload's third byte, {3, 2, k, ...}, shows which
    // picture each frame came from.
    owned.push_back(load_picture(2, 1, {k, 2, 3, 4, 5, 6}));
    pictures.push_back(owned.back().get());
  }
  rgb24 cd;
  ::testing::internal::CaptureStderr();
  const bytes file = encode_movie(cd, pictures);
  const std::string trace = mask_addresses(::testing::internal::GetCapturedStderr());

  std::vector<riff_node> top;
  ASSERT_TRUE(parse_riff_tree(file, top));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].id + top[0].type, "RIFFAVI ");
  ASSERT_EQ(top[0].children.size(), 1u);
  const riff_node& movi = top[0].children[0];
  EXPECT_EQ(movi.id + movi.type, "LISTmovi");
  // Three frames must be the only children of movi, in the order the pictures were given.
  ASSERT_EQ(movi.children.size(), 3u);
  for (uint8_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_EQ(movi.children[k].id, "00db");
    EXPECT_TRUE(bytes_equal(movi.children[k].payload(file), {3, 2, k, 6, 5, 4, 0, 0}));
  }

  // The trace names each frame and how it was linked.
  EXPECT_NE(trace.find("initing chunk rgb24 frame#0 @ADDR as a child of chunk movi chunk"),
            std::string::npos);
  // Only the first frame is linked as a child of movi; each later frame is linked as a peer of the
  // one before it.
  EXPECT_NE(trace.find("initing chunk rgb24 frame#1 @ADDR as a peer of chunk rgb24 frame#0"),
            std::string::npos);
  EXPECT_NE(trace.find("chunk rgb24 frame#2 is a peer of chunk rgb24 frame#1"), std::string::npos);
}

TEST(Rgb24Test, StopsAtAPictureOfAnotherSize) {
  auto first = load_picture(2, 2, bytes(12, 9));
  auto wider = load_picture(3, 2, bytes(18, 9));
  rgb24 cd;
  // The second picture is wider than the first, so encoding stops at frame #1.
  const stop_result r = run_until_stop([&] { encode_frames(cd, {first.get(), wider.get()}); });
  EXPECT_TRUE(
      stopped_with(r, kExitFrameSize,
                   "^rgb24 frame#1: picture is 3 x 2, but the movie's frames are 2 x 2, bailing$"));
  // Frame #0 has already been written when the size check stops the run at frame #1.
  EXPECT_NE(r.trace.find("WRITE rgb24 frame#0"), std::string::npos);
}

// A picture of 1 x 715827882 pixels holds 2 GiB less 2 bytes of samples, but
// its rows padded to 4 bytes would not fit in any movie: refused at init(),
// before the movie is begun.
TEST(Rgb24Test, RefusesAFrameTooLargeForAnyMovieBeforeWritingAByte) {
  stream_file sf;
  rgb24 cd;
  // init is called directly on an empty stream, so any byte written before the refusal would show
  // in sf.
  EXPECT_TRUE(stopped_with(run_until_stop([&] { cd.init(sf.cs(), 1, 715827882); }),
                           kExitOutputTooLarge, "^A 1 x 715827882 frame takes 2863311528 bytes"));
  // The stream stays empty, which shows the refusal came before anything was written.
  EXPECT_TRUE(sf.contents().empty());
}

// What only the program's own calling order can break.
TEST(CodecDeathTest, DefaultsGuardTheCallingOrder) {
  auto p = load_picture(2, 1, bytes(6, 1));
  rgb24 cd;
  // rgb24 does not want a prescan, so calling it dies.
  EXPECT_DEATH(cd.prescan(p.get(), 0), "prescan called in codec that didn't want it");
  stream_file sf;
  cd.init(sf.cs(), 2, 1);
  // After one init the codec holds a stream, and a second init fails the check that none is set
  // yet.
  EXPECT_DEATH(cd.init(sf.cs(), 2, 1), "check failed: cs_ == nullptr");
}

}  // namespace
}  // namespace reelwick::testing
