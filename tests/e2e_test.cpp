// The program as users meet it: the built binary turns pictures drawn by
// ffmpeg into movies, and real decoders (ffmpeg, GStreamer) read them back.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/cram16_decoder.h"
#include "tests/players.h"
#include "tests/test_util.h"

namespace reelwick::testing {
namespace {

// "width,height,frames" of the first video stream, frames counted by decoding.
std::string probe(const temp_dir& dir, const std::string& avi) {
  const std::string out = dir.file("probe.txt");
  // Writes ffprobe's answer to a file instead of reading its output; -count_frames makes
  // nb_read_frames come from decoding every frame, and csv=p=0 drops the section name so the line
  // reads like "320,240,3".
  if (!tool_ok({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", "-o", out,
                avi})) {
    // This text can never equal a dims() string, so the caller's EXPECT_EQ fails and shows it.
    return "ffprobe failed";
  }
  const bytes b = read_file(out);
  std::string s(b.begin(), b.end());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Builds the string probe() should return, e.g. dims(33, 17, 3) gives "33,17,3".
std::string dims(int w, int h, int frames) {
  return std::to_string(w) + "," + std::to_string(h) + "," + std::to_string(frames);
}

// Decodes the movie with ffmpeg into top-down RGB rows of 3 * w bytes.
::testing::AssertionResult ffmpeg_rgb(const temp_dir& dir, const std::string& avi, bytes& rgb) {
  const std::string out = dir.file("ffmpeg.rgb");
  // rawvideo rgb24 output has no row padding, so the file holds each frame's w * h * 3 bytes, one
  // frame after another.
  auto decoded = tool_ok({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", avi, "-f", "rawvideo",
                          "-pix_fmt", "rgb24", out});
  // The file is read even when the tool failed; callers assert `decoded` before using `rgb`.
  rgb = read_file(out);
  return decoded;
}

// Decodes the movie with GStreamer into top-down RGB rows. GStreamer pads
// each row of RGB to a multiple of 4 bytes.
::testing::AssertionResult gstreamer_rgb(const temp_dir& dir, const std::string& avi, bytes& rgb) {
  const std::string out = dir.file("gstreamer.rgb");
  // avidemux takes the video stream out of the AVI, decodebin picks a decoder for it, and
  // videoconvert plus the caps filter turn its output into packed RGB.
  auto decoded = tool_ok({"gst-launch-1.0", "-q", "filesrc", "location=" + avi, "!", "avidemux",
                          "!", "decodebin", "!", "videoconvert", "!", "video/x-raw,format=RGB", "!",
                          "filesink", "location=" + out});
  rgb = read_file(out);
  return decoded;
}

size_t gstreamer_stride(int w) {
  // Rounds 3 * w up to a multiple of 4: w = 33 gives 99 + 3 = 102, masked to 100; w = 322 gives
  // 969, masked to 968; w = 320 stays 960.
  return (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
}

// Drops the padding at the end of each row.
::testing::AssertionResult unpad(const bytes& padded, int w, int h, int frames, bytes& tight) {
  const size_t stride = gstreamer_stride(w);
  const size_t rows = static_cast<size_t>(h) * static_cast<size_t>(frames);
  // The size is checked before copying, so the loop below never reads past the end of `padded`.
  if (padded.size() != stride * rows) {
    return ::testing::AssertionFailure() << "GStreamer wrote " << padded.size() << " bytes, not "
                                         << frames << " frames of " << h << " rows of " << stride;
  }
  tight.clear();
  for (size_t r = 0; r < rows; ++r) {
    const auto row = padded.begin() + static_cast<std::ptrdiff_t>(r * stride);
    // Copies only the w * 3 picture bytes of each row and skips the rest of the stride, e.g. 1
    // byte per row at w = 33.
    tight.insert(tight.end(), row, row + w * 3);
  }
  return ::testing::AssertionSuccess();
}

// One chunk of the movi list: its four-character id, the file offset just past its 8-byte header,
// and the size that header gives.
struct movi_entry {
  std::string id;
  size_t payload;  // offset in the file
  uint32_t size;
};

// Walks 'RIFF' size 'AVI ', its 'LIST' hdrl, then the 'LIST' movi and its
// chunks. Chunks follow each other with no pad byte, odd sizes included.
::testing::AssertionResult movi_chunks(const bytes& avi, std::vector<movi_entry>& out) {
  // Twelve bytes hold the 'RIFF' id, its size and the 'AVI ' form type.
  if (avi.size() < 12 || fourcc_at(avi, 0) != "RIFF" || fourcc_at(avi, 8) != "AVI ") {
    return ::testing::AssertionFailure() << "not a RIFF AVI file";
  }
  // The RIFF size counts every byte after its own id and size field, so it must be the file size
  // less 8.
  if (le32(avi, 4) != avi.size() - 8) {
    return ::testing::AssertionFailure()
           << "RIFF size " << le32(avi, 4) << " in a file of " << avi.size() << " bytes";
  }
  bool header_seen = false;
  // Needs 12 bytes before reading a chunk, enough for a LIST's id, size and list type at at + 8;
  // each chunk ends at its 8-byte header plus its stated size.
  for (size_t at = 12; at + 12 <= avi.size();) {
    const size_t end = at + 8 + le32(avi, at + 4);
    if (end > avi.size()) return ::testing::AssertionFailure() << "chunk at " << at << " overruns";
    const bool list = fourcc_at(avi, at) == "LIST";
    if (list && fourcc_at(avi, at + 8) == "hdrl") header_seen = true;
    if (list && fourcc_at(avi, at + 8) == "movi") {
      // A movi list counts only if an hdrl list came earlier in the file.
      if (!header_seen) return ::testing::AssertionFailure() << "movi before hdrl";
      out.clear();
      // Sub-chunks start after the list's 12 bytes of id, size and list type.
      for (size_t c = at + 12; c < end;) {
        if (c + 8 > end) return ::testing::AssertionFailure() << "cut chunk header at " << c;
        const uint32_t size = le32(avi, c + 4);
        if (c + 8 + size > end) {
          return ::testing::AssertionFailure() << "chunk at " << c << " overruns movi";
        }
        out.push_back({fourcc_at(avi, c), c + 8, size});
        c += 8 + size;
      }
      // Stops at the first movi list; chunks after it, such as an index, are not walked.
      return ::testing::AssertionSuccess();
    }
    at = end;
  }
  return ::testing::AssertionFailure() << "no movi list";
}

struct frame_size {
  int w;
  int h;
};

// rgb24 rows are padded to 4 bytes: a width that needs no padding, an odd
// one, and one 2 past a multiple of 4.
constexpr frame_size kRgb24Sizes[] = {{320, 240}, {33, 17}, {322, 10}};
constexpr int kRgb24Frames = 3;

class Rgb24Movie : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; it draws the pictures";
  }

  // Makes an rgb24 movie of a few test pictures; `samples` are theirs, in order.
  static ::testing::AssertionResult make_movie(const temp_dir& dir, frame_size s, std::string& avi,
                                               bytes& samples) {
    std::vector<std::string> pictures;
    auto drawn = draw_pictures(dir, s.w, s.h, kRgb24Frames, pictures);
    if (!drawn) return drawn;
    samples.clear();
    // The samples are joined in picture order, so they line up with the frames a decoder writes
    // one after another.
    for (const std::string& p : pictures) {
      const bytes one = samples_of(p);
      samples.insert(samples.end(), one.begin(), one.end());
    }
    avi = dir.file("out.avi");
    // The picture files follow the options, one per frame.
    std::vector<std::string> argv{reelwick_binary(), "-codec", "rgb24", "-file", avi};
    argv.insert(argv.end(), pictures.begin(), pictures.end());
    const run_result r = run_program(argv);
    // A nonzero exit status fails the helper and carries the program's error output into the
    // message.
    if (r.status != 0) {
      return ::testing::AssertionFailure() << "reelwick ended with " << r.status << ":\n" << r.err;
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(Rgb24Movie, FfmpegDecodesTheInputPixels) {
  if (!have_tool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  // Each size gets its own temporary directory; SCOPED_TRACE tags any failure with the size, e.g.
  // "33x17".
  for (const frame_size s : kRgb24Sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    temp_dir dir;
    std::string avi;
    bytes samples;
    ASSERT_TRUE(make_movie(dir, s, avi, samples));
    EXPECT_EQ(probe(dir, avi), dims(s.w, s.h, kRgb24Frames));
    bytes rgb;
    ASSERT_TRUE(ffmpeg_rgb(dir, avi, rgb));
    // rgb24 keeps pixels exactly, so decoded bytes must match the drawn samples byte for byte.
    EXPECT_TRUE(bytes_equal(rgb, samples));
  }
}

TEST_F(Rgb24Movie, GstreamerDecodesTheInputPixels) {
  if (!have_tool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer (gst-launch-1.0) is not installed";
  for (const frame_size s : kRgb24Sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    temp_dir dir;
    std::string avi;
    bytes samples;
    ASSERT_TRUE(make_movie(dir, s, avi, samples));
    bytes padded;
    bytes rgb;
    ASSERT_TRUE(gstreamer_rgb(dir, avi, padded));
    // GStreamer's rows are padded to gstreamer_stride(w), so the padding comes out before
    // comparing.
    ASSERT_TRUE(unpad(padded, s.w, s.h, kRgb24Frames, rgb));
    EXPECT_TRUE(bytes_equal(rgb, samples));
  }
}

// One cram16 movie of the test pattern, made once for the suite: from frame
// to frame most of its blocks stay the same.
class Cram16Movie : public ::testing::Test {
 protected:
  static constexpr int kW = 320;
  static constexpr int kH = 240;
  static constexpr int kFrames = 30;

  // Runs once before the suite's tests. Without ffmpeg it returns early and leaves run_ at status
  // -1, but each test's SetUp skips before checking run_.
  static void SetUpTestSuite() {
    if (!have_tool("ffmpeg")) return;
    dir_ = std::make_unique<temp_dir>();
    std::vector<std::string> pictures;
    const auto drawn = draw_pictures(*dir_, kW, kH, kFrames, pictures);
    if (!drawn) {
      problem_ = drawn.message();
      return;
    }
    avi_ = dir_->file("out.avi");
    // No -codec option is given; the tests read every chunk of this movie as cram16.
    std::vector<std::string> argv{reelwick_binary(), "-file", avi_};  // the default codec
    argv.insert(argv.end(), pictures.begin(), pictures.end());
    run_ = run_program(argv);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; it draws the pictures";
    // Kept after the skip so that a missing ffmpeg skips the test rather than failing it here.
    ASSERT_EQ(problem_, "");
    ASSERT_EQ(run_.status, 0) << run_.err;
  }

  // Every frame as the test decoder sees it, each from the one before.
  static ::testing::AssertionResult decode_all(std::vector<decoded_frame>& frames) {
    const bytes avi = read_file(avi_);
    std::vector<movi_entry> chunks;
    auto walked = movi_chunks(avi, chunks);
    if (!walked) return walked;
    // One frame is reused for every chunk, so each decode starts from the pixels of the frame
    // before; a copy is stored after each chunk.
    decoded_frame frame(kW, kH);
    frames.clear();
    for (const movi_entry& c : chunks) {
      // Any chunk in movi other than '00dc' fails the walk.
      if (c.id != "00dc") return ::testing::AssertionFailure() << "a chunk " << c.id << " in movi";
      const std::string problem = decode_cram16(avi.data() + c.payload, c.size, frame);
      if (!problem.empty()) {
        // frames.size() is the index of the frame that failed, since frames are stored only after
        // a successful decode.
        return ::testing::AssertionFailure() << "frame " << frames.size() << ": " << problem;
      }
      frames.push_back(frame);
    }
    return ::testing::AssertionSuccess();
  }

  static inline std::unique_ptr<temp_dir> dir_;
  static inline std::string avi_;
  static inline std::string problem_;
  // Status -1 makes SetUp fail if suite setup ended before the program ran.
  static inline run_result run_{-1, "", ""};
};

// Decoders widen 5-bit fields to bytes in their own ways; the top 5 bits of
// each byte are the field.
::testing::AssertionResult same_in_5_bits(const bytes& rgb,
                                          const std::vector<decoded_frame>& want) {
  if (want.empty()) return ::testing::AssertionFailure() << "no frames to compare";
  const size_t w = static_cast<size_t>(want[0].w);
  // For the 320 x 240 movie this is 230400 bytes per frame.
  const size_t frame_bytes = w * static_cast<size_t>(want[0].h) * 3;
  if (rgb.size() != frame_bytes * want.size()) {
    return ::testing::AssertionFailure()
           << rgb.size() << " bytes decoded, not " << want.size() << " frames of " << frame_bytes;
  }
  for (size_t f = 0; f < want.size(); ++f) {
    for (int y = 0; y < want[f].h; ++y) {
      for (int x = 0; x < want[f].w; ++x) {
        const uint8_t* px =
            &rgb[f * frame_bytes + (static_cast<size_t>(y) * w + static_cast<size_t>(x)) * 3];
        const uint16_t c = want[f].at(x, y);
        // Splits the 15-bit color into its three 5-bit fields, top field first; e.g. 0x7C00 gives
        // {31, 0, 0}.
        const int fields[3] = {c >> 10 & 31, c >> 5 & 31, c & 31};
        for (int k = 0; k < 3; ++k) {
          // Shifting the byte right by 3 leaves its top 5 bits, so 255 and 248 both give 31
          // however a decoder widened the field.
          if (px[k] >> 3 != fields[k]) {
            return ::testing::AssertionFailure()
                   << "frame " << f << " pixel (" << x << ", " << y << ") channel " << k
                   << ": decoded byte " << int{px[k]} << ", test decoder field " << fields[k];
          }
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Cram16Movie, FfmpegMatchesTheTestDecoder) {
  if (!have_tool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  EXPECT_EQ(probe(*dir_, avi_), dims(kW, kH, kFrames));
  std::vector<decoded_frame> frames;
  ASSERT_TRUE(decode_all(frames));
  // decode_all() gets one frame per chunk, so this also checks the movie holds exactly kFrames
  // chunks.
  ASSERT_EQ(frames.size(), size_t{kFrames});
  bytes rgb;
  ASSERT_TRUE(ffmpeg_rgb(*dir_, avi_, rgb));
  EXPECT_TRUE(same_in_5_bits(rgb, frames));
}

TEST_F(Cram16Movie, GstreamerMatchesTheTestDecoder) {
  if (!have_tool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer (gst-launch-1.0) is not installed";
  std::vector<decoded_frame> frames;
  ASSERT_TRUE(decode_all(frames));
  bytes padded;
  bytes rgb;
  ASSERT_TRUE(gstreamer_rgb(*dir_, avi_, padded));
  ASSERT_TRUE(unpad(padded, kW, kH, kFrames, rgb));
  EXPECT_TRUE(same_in_5_bits(rgb, frames));
}

// Each frame's statistics end with the blocks its skip runs replaced.
TEST_F(Cram16Movie, StatisticsCountReplacedBlocks) {
  // regex_match must cover the whole line, so only a line that is exactly "cram16 frame#N" starts
  // a frame's statistics.
  static const std::regex frame_line(R"(cram16 frame#(\d+))");
  static const std::regex replaced_line(R"( 0 color blocks: (\d+))");
  const std::vector<std::string> lines = split_lines(run_.err);
  std::vector<int> replaced;
  // The replaced-block count is read from the fourth line after each frame line, and `i + 4 <
  // lines.size()` keeps that line in range; a frame line too close to the end is never read, and
  // the count check below then fails.
  for (size_t i = 0; i + 4 < lines.size(); ++i) {
    std::smatch frame;
    if (!std::regex_match(lines[i], frame, frame_line)) continue;
    // Frame numbers must start at 0 and go up by one.
    ASSERT_EQ(std::stoul(frame[1].str()), replaced.size()) << "frames out of order";
    std::smatch count;
    ASSERT_TRUE(std::regex_match(lines[i + 4], count, replaced_line)) << lines[i + 4];
    replaced.push_back(std::stoi(count[1].str()));
  }
  ASSERT_EQ(replaced.size(), size_t{kFrames});
  // The first frame's count must be 0, and every later frame must replace at least one block.
  EXPECT_EQ(replaced[0], 0) << "the first frame has nothing to skip against";
  for (size_t f = 1; f < replaced.size(); ++f) {
    EXPECT_GT(replaced[f], 0) << "frame " << f;
  }
}

}  // namespace
}  // namespace reelwick::testing
