// Indexed movies as users meet them: the built binary writes a movie at
// 30000/1001 frames a second with -index, and real players read its rate and
// key flags, seek in it and land on the right frame. A movie of several RIFFs
// (OpenDML), made with a small RIFF limit, is read in full.
#include <memory>
#include <string>
#include <vector>

#include "avi/avi_writer.h"
#include "codec/codec.h"
#include "ppm/ppm.h"
#include "tests/players.h"
#include "tests/test_util.h"

namespace reelwick::testing {
namespace {

// One indexed cram16 movie of ffmpeg's test pattern, made once for the suite:
// 90 frames, a keyframe every 30 (one a second at 29.97 frames a second).
class IndexedMovie : public ::testing::Test {
 protected:
  static constexpr int kFrames = 90;
  static constexpr int kKeyint = 30;

  static void SetUpTestSuite() {
    if (!have_tool("ffmpeg")) return;
    dir_ = std::make_unique<temp_dir>();
    std::vector<std::string> pictures;
    const auto drawn = draw_pictures(*dir_, 160, 120, kFrames, pictures);
    if (!drawn) {
      problem_ = drawn.message();
      return;
    }
    avi_ = dir_->file("indexed.avi");
    std::vector<std::string> argv{reelwick_binary(), "-q",    "-rate", "30000/1001",
                                  "-index",          "-file", avi_};
    argv.insert(argv.end(), pictures.begin(), pictures.end());
    const run_result r = run_program(argv);
    if (r.status != 0) problem_ = "reelwick ended with " + std::to_string(r.status) + ": " + r.err;
    // Every frame as ffmpeg decodes the whole movie from its start.
    if (problem_.empty()) {
      const auto decoded = frame_md5s(avi_, all_);
      if (!decoded) problem_ = decoded.message();
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) {
      GTEST_SKIP() << "ffmpeg and ffprobe are not installed; they draw and check the movie";
    }
    ASSERT_EQ(problem_, "");
    ASSERT_EQ(all_.size(), size_t{kFrames});
  }

  // The frame ffmpeg shows after a seek to `ms` milliseconds: the one whose
  // time, k x 1001 / 30000 s, is nearest.
  static int frame_at(int ms) { return static_cast<int>((int64_t{ms} * 30000 + 500500) / 1001000); }

  static inline std::unique_ptr<temp_dir> dir_;
  static inline std::string avi_;
  static inline std::string problem_;
  static inline std::vector<std::string> all_;
};

TEST_F(IndexedMovie, FfprobeReadsTheRateAndTheKeyFlags) {
  std::string rate;
  ASSERT_TRUE(tool_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=r_frame_rate", "-of", "csv=p=0", avi_},
                          rate));
  EXPECT_EQ(rate, "30000/1001\n");
  std::string flags;
  ASSERT_TRUE(tool_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "packet=flags", "-of", "csv=p=0", avi_},
                          flags));
  std::string keys;
  for (const std::string& line : split_lines(flags)) keys += line.empty() ? '?' : line[0];
  std::string expected;
  for (int k = 0; k < kFrames; ++k) expected += k % kKeyint == 0 ? 'K' : '_';
  EXPECT_EQ(keys, expected);
}

TEST_F(IndexedMovie, FfmpegLandsOnTheRightFrameAfterASeek) {
  // Between keyframes, on one, just past one, near the end; none half way
  // between two frames, where rounding could go either way.
  for (const int ms : {500, 1001, 1100, 1700, 2002, 2900}) {
    SCOPED_TRACE(std::to_string(ms) + " ms");
    std::vector<std::string> seen;
    ASSERT_TRUE(frame_md5s(avi_, seen, {"-ss", std::to_string(ms) + "ms"}, {"-frames:v", "1"}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], all_[static_cast<size_t>(frame_at(ms))]) << "frame " << frame_at(ms);
  }
}

TEST_F(IndexedMovie, MplayerSeeksToAKeyframeWithoutComplaint) {
  if (!have_tool("mplayer")) GTEST_SKIP() << "mplayer is not installed";
  for (const int key : {1, 2}) {
    SCOPED_TRACE("keyframe " + std::to_string(key));
    const std::string out = dir_->file("mplayer" + std::to_string(key));
    // The time of keyframe `key`, a little after so no rounding lands before it.
    const std::string at = std::to_string(key * kKeyint * 1001 / 30000.0 + 0.01);
    const run_result r = run_program({"mplayer", "-really-quiet", "-nosound", "-nolirc", "-vo",
                                      "png:outdir=" + out, "-ss", at, "-frames", "1", avi_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Cannot seek"), std::string::npos) << r.err;
    std::vector<std::string> shown;
    ASSERT_TRUE(frame_md5s(out + "/00000001.png", shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], all_[static_cast<size_t>(key * kKeyint)]);
  }
}

TEST_F(IndexedMovie, GstreamerPassesEveryFrame) {
  if (!have_tool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer (gst-launch-1.0) is not installed";
  std::string out;
  ASSERT_TRUE(tool_output({"gst-launch-1.0", "-v", "filesrc", "location=" + avi_, "!", "avidemux",
                           "!", "fakesink", "silent=false"},
                          out));
  int chains = 0;
  for (const std::string& line : split_lines(out))
    chains += line.find("chain") != std::string::npos;
  EXPECT_EQ(chains, kFrames);
}

// An uncompressed movie of several RIFFs, written through the movie writer
// with a RIFF limit of about ten frames.
TEST(OpenDmlMovie, PlayersReadEveryFrameOfEveryRiff) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; it draws the pictures";
  constexpr int kFrames = 45;
  temp_dir dir;
  std::vector<std::string> names;
  ASSERT_TRUE(draw_pictures(dir, 64, 48, kFrames, names));
  const std::string avi = dir.file("opendml.avi");
  {
    FILE* f = std::fopen(avi.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    chunk_stream cs(f);
    rgb24 cd;
    cd.init(&cs, 64, 48);
    avi_options options;
    options.index = true;
    options.riff_limit = 10 * (64 * 48 * 3 + 8);
    const stop_result r = run_until_stop([&] {
      avi_writer movie(&cs, &cd, 64, 48, kFrames, options);
      for (int k = 0; k < kFrames; ++k) {
        const ppm p(names[static_cast<size_t>(k)].c_str());
        movie.write_frame(cd.encode(&p, k));
      }
      movie.close();
    });
    ASSERT_FALSE(r.stopped) << r.line;
    ASSERT_EQ(std::fclose(f), 0);
  }
  std::vector<riff_node> top;
  ASSERT_TRUE(parse_riff_tree(read_file(avi), top));
  ASSERT_GE(top.size(), 4u);

  std::vector<std::string> pictures;
  ASSERT_TRUE(frame_md5s(dir.file("f%03d.ppm"), pictures));
  ASSERT_EQ(pictures.size(), size_t{kFrames});
  std::vector<std::string> decoded;
  ASSERT_TRUE(frame_md5s(avi, decoded));
  EXPECT_EQ(decoded, pictures);
  // A seek into the last RIFF: at 15 frames a second, 2.8 s is frame 42.
  std::vector<std::string> seen;
  ASSERT_TRUE(frame_md5s(avi, seen, {"-ss", "2.8"}, {"-frames:v", "1"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], pictures[42]);

  if (!have_tool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer (gst-launch-1.0) is not installed";
  const std::string rgb = dir.file("gstreamer.rgb");
  ASSERT_TRUE(tool_ok({"gst-launch-1.0", "-q", "filesrc", "location=" + avi, "!", "avidemux", "!",
                       "decodebin", "!", "videoconvert", "!", "video/x-raw,format=RGB", "!",
                       "filesink", "location=" + rgb}));
  bytes expected;
  for (const std::string& name : names) {
    const bytes s = samples_of(name);
    expected.insert(expected.end(), s.begin(), s.end());
  }
  EXPECT_TRUE(bytes_equal(read_file(rgb), expected));  // rows of 192 bytes: no padding
}

}  // namespace
}  // namespace reelwick::testing
