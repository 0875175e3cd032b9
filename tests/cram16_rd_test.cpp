// cram16 -quality and -bitrate: the movie decodes, in ffmpeg, to exactly the
// picture the encoder believes a player shows; a higher quality never draws a
// keyframe worse; the bit rate's rules hold; knowing the next picture makes
// a pan cheaper; and the options refuse what they cannot take.
#include "codec/cram16_rd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/cram16_decoder.h"
#include "tests/players.h"
#include "tests/test_util.h"
#include "util/fail.h"
#include "util/log.h"

namespace reelwick::testing {
namespace {

using rgb = std::array<uint8_t, 3>;

struct movie_case {
  const char* what;
  int w, h;
  std::vector<bytes> pictures;
  std::vector<std::string> options;  // -quality Q or -bitrate R, -keyint N
};

// What a player shows, as 5-5-5 words: one vector per frame.
using shown_frames = std::vector<std::vector<uint16_t>>;

std::unique_ptr<cram16_rd> codec_for(const std::vector<std::string>& options) {
  std::unique_ptr<cram16_rd> cd;
  int keyint = 0;
  for (size_t i = 0; i + 1 < options.size(); i += 2) {
    if (options[i] == "-quality") cd = cram16_rd::with_quality(std::stoi(options[i + 1]));
    if (options[i] == "-bitrate") cd = cram16_rd::with_bitrate(std::stod(options[i + 1]), 1 / 15.0);
    if (options[i] == "-keyint") keyint = std::stoi(options[i + 1]);
  }
  cd->set_keyint(keyint);
  return cd;
}

struct coded_movie {
  std::vector<bytes> frames;
  shown_frames shown;
};

// Codes the pictures in this process, each with the one after it known when
// `ahead`, keeping the frames and what the encoder believes each one shows.
coded_movie encode_knowing_next(std::unique_ptr<cram16_rd> cd, int w, int h,
                                const std::vector<bytes>& pictures, bool ahead) {
  stream_file out;
  cd->init(out.cs(), w, h);
  coded_movie m;
  std::unique_ptr<ppm> now = load_picture(w, h, pictures[0]);
  for (size_t k = 0; k < pictures.size(); ++k) {
    std::unique_ptr<ppm> next =
        k + 1 < pictures.size() ? load_picture(w, h, pictures[k + 1]) : nullptr;
    if (ahead) cd->set_next(next.get());
    const frame f = cd->encode(now.get(), static_cast<int>(k));
    m.frames.emplace_back(f.data, f.data + f.len);
    m.shown.push_back(cd->shown());
    now = std::move(next);
  }
  return m;
}

// The same as the program codes them: knowing the next picture where the
// codec looks ahead.
void encode_here(const movie_case& c, std::vector<bytes>& frames, shown_frames& shown) {
  std::unique_ptr<cram16_rd> cd = codec_for(c.options);
  const bool ahead = cd->looks_ahead();
  coded_movie m = encode_knowing_next(std::move(cd), c.w, c.h, c.pictures, ahead);
  frames = std::move(m.frames);
  shown = std::move(m.shown);
}

bytes noise(int w, int h, uint32_t seed, int spread = 256) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(0, spread - 1);
  return make_samples(w, h, [&](int, int) {
    return rgb{static_cast<uint8_t>(d(gen)), static_cast<uint8_t>(d(gen)),
               static_cast<uint8_t>(d(gen))};
  });
}

// A soft diagonal ramp with a bright square, moved `shift` pixels right.
bytes scene(int w, int h, int shift) {
  return make_samples(w, h, [&](int x, int y) {
    const int sx = x - shift;
    const bool square = sx >= 8 && sx < 20 && y >= 6 && y < 18;
    if (square) return rgb{240, 200, 40};
    return rgb{static_cast<uint8_t>((sx * 3 + 256) & 0xff), static_cast<uint8_t>(y * 4),
               static_cast<uint8_t>(128 + (sx + y) % 64)};
  });
}

bytes flat(int w, int h, rgb c) {
  return make_samples(w, h, [&](int, int) { return c; });
}

std::vector<movie_case> movie_cases() {
  std::vector<movie_case> cases;
  {
    movie_case c{"a moving scene, keyframes every 3rd frame",
                 48,
                 32,
                 {},
                 {"-quality", "55", "-keyint", "3"}};
    for (int k = 0; k < 7; ++k) c.pictures.push_back(scene(48, 32, k));
    cases.push_back(c);
  }
  for (const char* q : {"1", "40", "100"}) {
    movie_case c{"noise", 32, 16, {}, {"-quality", q, "-keyint", "0"}};
    for (uint32_t k = 0; k < 3; ++k) c.pictures.push_back(noise(32, 16, k));
    cases.push_back(c);
  }
  {
    // 64 x 20 = 1280 blocks: a still frame is one run of 1023 and one of 257;
    // then one block changes in the middle of the first run.
    movie_case c{"runs of 1023 and more", 256, 80, {}, {"-quality", "60", "-keyint", "0"}};
    const bytes still = scene(256, 80, 0);
    bytes changed = still;
    for (int y = 40; y < 44; ++y) {
      for (int x = 100; x < 104; ++x) {
        const size_t at = (static_cast<size_t>(y) * 256 + static_cast<size_t>(x)) * 3;
        changed[at] = 0;
        changed[at + 1] = 255;
        changed[at + 2] = 0;
      }
    }
    c.pictures = {still, still, changed, changed};
    cases.push_back(c);
  }
  {
    // A red of 9 is nearest the 5-bit level 1, whose one-colour word would
    // read as a skip word.
    movie_case c{"one colour that would read as a skip word", 16, 8, {}, {"-quality", "100"}};
    c.pictures = {flat(16, 8, {9, 100, 50}), flat(16, 8, {10, 40, 200}), flat(16, 8, {9, 100, 50})};
    cases.push_back(c);
  }
  {
    movie_case c{"a bit rate", 48, 32, {}, {"-bitrate", "200000", "-keyint", "4"}};
    for (int k = 0; k < 9; ++k) c.pictures.push_back(scene(48, 32, 2 * k));
    cases.push_back(c);
  }
  return cases;
}

TEST(Cram16RdTest, PlayersShowWhatTheEncoderBelieves) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed: the movies are not decoded";
  for (const movie_case& c : movie_cases()) {
    SCOPED_TRACE(std::string(c.what) + " " + c.options[1]);
    std::vector<bytes> frames;
    shown_frames shown;
    encode_here(c, frames, shown);

    // The program makes the same frames.
    temp_dir dir;
    std::vector<std::string> argv = {reelwick_binary()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"-file", dir.file("m.avi")});
    for (size_t k = 0; k < c.pictures.size(); ++k) {
      // Not "p" + std::to_string(k): g++ 12's Release builds see a false -Wrestrict in it.
      const std::string name = dir.file(format("p%zu.ppm", k));
      write_file(name, ppm_file(c.w, c.h, c.pictures[k]));
      argv.push_back(name);
    }
    const run_result r = run_program(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes movie = read_file(dir.file("m.avi"));
    std::vector<bytes> written;
    for (const leaf_chunk& ch : parse_chunks(movie)) {
      if (ch.id == "00dc") written.push_back(ch.payload);
    }
    ASSERT_EQ(written.size(), frames.size());
    for (size_t k = 0; k < frames.size(); ++k) EXPECT_TRUE(bytes_equal(written[k], frames[k]));

    // Our own decoder and ffmpeg's agree with the encoder, pixel for pixel.
    decoded_frame mine(c.w, c.h);
    ASSERT_TRUE(
        tool_ok({"ffmpeg", "-v", "error", "-nostdin", "-i", dir.file("m.avi"), "-fps_mode",
                 "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb555le", dir.file("m.raw")}));
    const bytes raw = read_file(dir.file("m.raw"));
    const size_t frame_bytes = static_cast<size_t>(c.w) * static_cast<size_t>(c.h) * 2;
    ASSERT_EQ(raw.size(), frame_bytes * frames.size());
    for (size_t k = 0; k < frames.size(); ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      ASSERT_EQ(decode_cram16(frames[k].data(), frames[k].size(), mine), "");
      EXPECT_EQ(mine.pixels, shown[k]);
      std::vector<uint16_t> theirs(shown[k].size());
      // ffmpeg passes a one-colour word's marker through to the top bit,
      // which 5-5-5 pixels leave unused.
      for (size_t i = 0; i < theirs.size(); ++i) {
        theirs[i] = le16(raw, k * frame_bytes + 2 * i) & 0x7fff;
      }
      EXPECT_EQ(theirs, shown[k]);
    }

    // GStreamer, through its own conversion to 8-bit RGB, shows the same:
    // each 5-bit level v as (v << 3) | (v >> 2).
    if (!have_tool("gst-launch-1.0")) continue;
    ASSERT_EQ(c.w * 3 % 4, 0) << "GStreamer would pad the rows";
    ASSERT_TRUE(
        tool_ok({"gst-launch-1.0", "-q", "filesrc", "location=" + dir.file("m.avi"), "!",
                 "avidemux", "!", "decodebin", "!", "videoconvert", "!", "video/x-raw,format=RGB",
                 "!", "filesink", "location=" + dir.file("g.rgb")}));
    const bytes gst = read_file(dir.file("g.rgb"));
    bytes expected;
    for (const std::vector<uint16_t>& f : shown) {
      for (const uint16_t v : f) {
        for (const int level : {v >> 10 & 31, v >> 5 & 31, v & 31}) {
          expected.push_back(static_cast<uint8_t>(level << 3 | level >> 2));
        }
      }
    }
    EXPECT_TRUE(bytes_equal(gst, expected));
  }
}

TEST(Cram16RdTest, SkipRunsCountUpTo1023Blocks) {
  const movie_case c = movie_cases()[4];
  ASSERT_EQ(std::string(c.what), "runs of 1023 and more");
  std::vector<bytes> frames;
  shown_frames shown;
  encode_here(c, frames, shown);
  // A still frame: 1023 blocks, 257 blocks, the end word.
  EXPECT_TRUE(bytes_equal(frames[1], {0xFF, 0x87, 0x01, 0x85, 0x00, 0x00}));
  EXPECT_TRUE(bytes_equal(frames[3], {0xFF, 0x87, 0x01, 0x85, 0x00, 0x00}));
  decoded_frame f(c.w, c.h);
  for (const bytes& fr : frames) ASSERT_EQ(decode_cram16(fr.data(), fr.size(), f), "");
}

// Squared error of what a player shows against the picture.
int64_t error_of(const std::vector<uint16_t>& shown, const bytes& picture) {
  int64_t e = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    const int v[3] = {shown[i] >> 10 & 31, shown[i] >> 5 & 31, shown[i] & 31};
    for (int ch = 0; ch < 3; ++ch) {
      const int d = picture[3 * i + static_cast<size_t>(ch)] - ((v[ch] << 3) | (v[ch] >> 2));
      e += d * d;
    }
  }
  return e;
}

TEST(Cram16RdTest, AHigherQualityNeverDrawsAKeyframeWorse) {
  const std::vector<bytes> pictures = {noise(32, 32, 7), noise(32, 32, 8, 24), scene(32, 32, 3)};
  for (size_t n = 0; n < pictures.size(); ++n) {
    SCOPED_TRACE("picture " + std::to_string(n));
    const std::unique_ptr<ppm> p = load_picture(32, 32, pictures[n]);
    int64_t before = INT64_MAX;
    int64_t first = 0;
    for (int q = cram16_rd::kMinQuality; q <= cram16_rd::kMaxQuality; ++q) {
      std::unique_ptr<cram16_rd> cd = cram16_rd::with_quality(q);
      stream_file out;
      cd->init(out.cs(), 32, 32);
      cd->encode(p.get(), 0);
      const int64_t e = error_of(cd->shown(), pictures[n]);
      EXPECT_LE(e, before) << "quality " << q;
      before = e;
      if (q == cram16_rd::kMinQuality) first = e;
    }
    EXPECT_LT(before, first) << "the qualities make no difference";
  }
}

TEST(Cram16RdTest, StatisticsLinesCountEveryBlockOnce) {
  temp_dir dir;
  std::vector<std::string> argv = {reelwick_binary(), "-quality", "50", "-file", dir.file("m.avi")};
  for (int k = 0; k < 3; ++k) {
    const std::string name = dir.file(format("p%d.ppm", k));
    write_file(name, ppm_file(48, 32, k == 2 ? scene(48, 32, 5) : scene(48, 32, 0)));
    argv.push_back(name);
  }
  const run_result r = run_program(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = split_lines(r.err);
  int frames = 0;
  for (size_t i = 0; i + 4 < lines.size(); ++i) {
    if (lines[i].rfind("cram16 frame#", 0) != 0) continue;
    int eight = -1, two = -1, one = -1, nudged = -1, skipped = -1;
    ASSERT_EQ(std::sscanf(lines[i + 1].c_str(), " 8 color blocks: %d", &eight), 1);
    ASSERT_EQ(std::sscanf(lines[i + 2].c_str(), " 2 color blcoks: %d", &two), 1);
    ASSERT_EQ(
        std::sscanf(lines[i + 3].c_str(), " 1 color blocks: %d (%d didn't encode)", &one, &nudged),
        2);
    ASSERT_EQ(std::sscanf(lines[i + 4].c_str(), " 0 color blocks: %d", &skipped), 1);
    EXPECT_EQ(eight + two + one + skipped, 12 * 8) << lines[i];
    if (frames == 0) {
      EXPECT_EQ(skipped, 0);
    } else if (frames == 1) {
      EXPECT_EQ(skipped, 12 * 8);  // the same picture again
    }
    ++frames;
  }
  EXPECT_EQ(frames, 3);
}

struct option_case {
  std::vector<std::string> args;
  std::string line;  // after "ARGV0: "
};

TEST(Cram16RdTest, OptionsRefuseWhatTheyCannotTake) {
  const std::string q = "invalid quality %: a quality is a whole number from 1 to 100";
  const std::string b =
      "invalid bitrate %: a bit rate is bits per second from 1 to 1000000000000, such as "
      "600000, 600k or 1.2M";
  auto with = [](std::string s, const std::string& v) { return s.replace(s.find('%'), 1, v); };
  const option_case cases[] = {
      {{"-quality", "0"}, with(q, "0")},
      {{"-quality", "101"}, with(q, "101")},
      {{"-quality", "5x"}, with(q, "5x")},
      {{"-quality", ""}, with(q, "")},
      {{"-quality", "+5"}, with(q, "+5")},
      {{"-quality"}, "option -quality needs an argument"},
      {{"-bitrate", "0"}, with(b, "0")},
      {{"-bitrate", "0.5"}, with(b, "0.5")},
      {{"-bitrate", "k"}, with(b, "k")},
      {{"-bitrate", "1.2G"}, with(b, "1.2G")},
      {{"-bitrate", "600kk"}, with(b, "600kk")},
      {{"-bitrate", "2000000M"}, with(b, "2000000M")},
      {{"-bitrate"}, "option -bitrate needs an argument"},
      {{"-codec", "rgb24", "-quality", "50"}, "-quality is for cram16, not rgb24"},
      {{"-quality", "50", "-codec", "rgb24"}, "-quality is for cram16, not rgb24"},
      {{"-bitrate", "1M", "-codec", "rgb24"}, "-bitrate is for cram16, not rgb24"},
  };
  temp_dir dir;
  write_file(dir.file("a.ppm"), ppm_file(4, 4, flat(4, 4, {1, 2, 3})));
  for (const option_case& c : cases) {
    std::vector<std::string> argv = {reelwick_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (c.args.size() != 1) argv.push_back(dir.file("a.ppm"));
    const run_result r = run_program(argv, dir.path());
    EXPECT_EQ(r.status, kExitUsage) << c.args[0];
    EXPECT_NE(r.err.find(reelwick_binary() + ": " + c.line + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir.file("new.avi")));
  }
}

TEST(Cram16RdTest, TheLastOfQualityAndBitrateCounts) {
  temp_dir dir;
  write_file(dir.file("a.ppm"), ppm_file(16, 16, noise(16, 16, 3)));
  const std::vector<std::vector<std::string>> same = {{"-bitrate", "1M", "-quality", "100"},
                                                      {"-quality", "100"}};
  bytes first;
  for (const auto& args : same) {
    std::vector<std::string> argv = {reelwick_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-file", dir.file("m.avi"), dir.file("a.ppm")});
    ASSERT_EQ(run_program(argv).status, 0);
    const bytes movie = read_file(dir.file("m.avi"));
    if (first.empty()) {
      first = movie;
    } else {
      EXPECT_TRUE(bytes_equal(movie, first));
    }
  }
}

}  // namespace
}  // namespace reelwick::testing

namespace reelwick::testing {
namespace {

constexpr double kFrameSeconds = 1 / 15.0;

// The frame sizes of 150 frames of 32 x 32 noise that changes every frame, a
// keyframe every 26th, at a bit rate (or a quality).
std::vector<int> frame_sizes(std::unique_ptr<cram16_rd> cd, std::string* trace = nullptr) {
  cd->set_keyint(26);
  stream_file out;
  cd->init(out.cs(), 32, 32);
  std::vector<int> sizes;
  const stop_result r = run_until_stop([&] {
    for (int k = 0; k < 150; ++k) {
      const std::unique_ptr<ppm> p =
          load_picture(32, 32, noise(32, 32, static_cast<uint32_t>(k), 64));
      sizes.push_back(cd->encode(p.get(), k).len);
    }
  });
  EXPECT_FALSE(r.stopped) << r.line;
  if (trace != nullptr) *trace = r.trace;
  return sizes;
}

// The most bytes any run of consecutive frames holds, over what a player
// reading at the rate with a buffer of one second has received by its end.
double worst_window(const std::vector<int>& sizes, double bits_per_second) {
  double worst = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    double bytes = 0;
    for (size_t j = i; j < sizes.size(); ++j) {
      bytes += sizes[j] + 8;  // with the chunk header
      const double allowed =
          bits_per_second / 8 * (static_cast<double>(j - i + 1) * kFrameSeconds + 1);
      worst = std::max(worst, bytes / allowed);
    }
  }
  return worst;
}

double average_bits_per_second(const std::vector<int>& sizes) {
  double bytes = 0;
  for (int s : sizes) bytes += s + 8;
  return bytes * 8 / (static_cast<double>(sizes.size()) * kFrameSeconds);
}

TEST(Cram16RateTest, KeepsToTheRateOnAverageAndNeverOutrunsTheBuffer) {
  // The noise takes some 140k bits/s at quality 100, 1.1k at the least.
  for (const double rate : {10e3, 30e3, 60e3, 120e3}) {
    SCOPED_TRACE(rate);
    const std::vector<int> sizes = frame_sizes(cram16_rd::with_bitrate(rate, kFrameSeconds));
    EXPECT_NEAR(average_bits_per_second(sizes) / rate, 1, 0.05);
    EXPECT_LE(worst_window(sizes, rate), 1);
  }
}

TEST(Cram16RateTest, ARateAboveWhatTheBestNeedsGivesTheBest) {
  const std::vector<int> best = frame_sizes(cram16_rd::with_quality(cram16_rd::kMaxQuality));
  EXPECT_EQ(frame_sizes(cram16_rd::with_bitrate(100e6, kFrameSeconds)), best);
}

TEST(Cram16RateTest, ARateBelowTheSmallestFramesGivesTheSmallestAndSaysSo) {
  std::string trace;
  const std::vector<int> sizes = frame_sizes(cram16_rd::with_bitrate(1000, kFrameSeconds), &trace);
  for (size_t k = 0; k < sizes.size(); ++k) {
    // A keyframe of 64 one-colour blocks and the end word; else one skip word.
    EXPECT_EQ(sizes[k], k % 26 == 0 ? 64 * 2 + 2 : 4) << "frame " << k;
  }
  EXPECT_NE(trace.find("cram16 frame#0: 138 bytes pass what -bitrate allows (133): the frames "
                       "are as small as they go\n"),
            std::string::npos)
      << trace;
}

}  // namespace
}  // namespace reelwick::testing

namespace reelwick::testing {
namespace {

TEST(Cram16RdTest, TheMovieIsTheSameOnAnyNumberOfThreads) {
  // 13 bands of blocks, shared unevenly among the threads; skips and keyframes.
  std::vector<bytes> pictures;
  pictures.reserve(6);
  for (int k = 0; k < 5; ++k) pictures.push_back(scene(48, 52, k));
  pictures.push_back(noise(48, 52, 5));
  std::vector<bytes> first;
  for (const int threads : {1, 2, 3, 8, 20}) {
    SCOPED_TRACE(threads);
    // A bit rate, a quality, a quality knowing the next picture.
    for (const int mode : {0, 1, 2}) {
      std::unique_ptr<cram16_rd> cd =
          mode == 0 ? cram16_rd::with_bitrate(100e3, 1 / 15.0) : cram16_rd::with_quality(60);
      cd->set_threads(threads);
      cd->set_keyint(4);
      const std::vector<bytes> frames =
          encode_knowing_next(std::move(cd), 48, 52, pictures, mode == 2).frames;
      if (threads == 1) {
        first.insert(first.end(), frames.begin(), frames.end());
      } else {
        const size_t at = static_cast<size_t>(mode) * pictures.size();
        for (size_t k = 0; k < frames.size(); ++k)
          EXPECT_TRUE(bytes_equal(frames[k], first[at + k]));
      }
    }
  }
}

// A run that can start no thread (a container's limit; here pthread_create
// fails for every thread) weighs every band on the main thread: the same
// movie as a run with threads.
TEST(Cram16RdTest, ARunThatCanStartNoThreadMakesTheSameMovie) {
  if (!kCanReplaceThreads) {
    std::printf("pthread_create cannot be replaced under a sanitizer: not run\n");
    return;
  }
  temp_dir dir;
  std::vector<std::string> pictures;
  for (int k = 0; k < 3; ++k) {
    pictures.push_back(dir.file(format("p%d.ppm", k)));
    write_file(pictures.back(), ppm_file(48, 52, scene(48, 52, 2 * k)));
  }
  const std::pair<const char*, const char*> modes[] = {{"-quality", "60"}, {"-bitrate", "100k"}};
  for (const auto& [option, value] : modes) {
    SCOPED_TRACE(option);
    std::vector<std::string> argv = {reelwick_binary(), "-q", option, value, "-file", "m.avi"};
    argv.insert(argv.end(), pictures.begin(), pictures.end());
    const std::vector<run_output> runs = runs_with_and_without_threads(argv, dir, "m.avi");
    EXPECT_EQ(runs[0].status, 0) << "with threads: " << runs[0].err;
    EXPECT_EQ(runs[1].status, 0) << "without threads: " << runs[1].err;
    EXPECT_TRUE(bytes_equal(runs[1].movie, runs[0].movie));
  }
}

}  // namespace
}  // namespace reelwick::testing

namespace reelwick::testing {
namespace {

// A soft texture panned `k` fifths of a pixel to the left, with a little
// noise of its own in every frame: what a camera pan looks like to the coder.
bytes panned(int w, int h, int k) {
  std::mt19937 gen(static_cast<uint32_t>(k));
  std::uniform_int_distribution<int> d(-3, 3);
  return make_samples(w, h, [&](int x, int y) {
    const double u = x + 0.2 * k;
    rgb px;
    for (int ch = 0; ch < 3; ++ch) {
      const double v = 128 + 50 * std::sin(u / (6.0 + ch) + ch) + 40 * std::cos(y / 9.0 - ch);
      px[static_cast<size_t>(ch)] = static_cast<uint8_t>(std::clamp(v + d(gen), 0.0, 255.0));
    }
    return px;
  });
}

TEST(Cram16LookAheadTest, KnowingTheNextPictureCostsLessAndDecodesAsBelieved) {
  constexpr int kW = 64;
  constexpr int kH = 48;
  constexpr int kQuality = 30;
  std::vector<bytes> pictures;
  pictures.reserve(16);
  for (int k = 0; k < 16; ++k) pictures.push_back(panned(kW, kH, k));
  double cost[2];
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "knowing the next picture" : "alone");
    std::unique_ptr<cram16_rd> cd = cram16_rd::with_quality(kQuality);
    cd->set_keyint(8);
    const coded_movie m = encode_knowing_next(std::move(cd), kW, kH, pictures, ahead);
    decoded_frame f(kW, kH);
    double error = 0;
    double bits = 0;
    for (size_t k = 0; k < m.frames.size(); ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      ASSERT_EQ(decode_cram16(m.frames[k].data(), m.frames[k].size(), f), "");
      EXPECT_EQ(f.pixels, m.shown[k]);
      error += static_cast<double>(error_of(m.shown[k], pictures[k]));
      bits += 8.0 * static_cast<double>(m.frames[k].size());
    }
    cost[ahead] = error + cram16_rd::lambda(kQuality) * bits;
  }
  EXPECT_LT(cost[true], 0.97 * cost[false]);
}

TEST(Cram16LookAheadTest, ABitRateOrAKeyframeNextIgnoresTheNextPicture) {
  std::vector<bytes> pictures;
  pictures.reserve(6);
  for (int k = 0; k < 6; ++k) pictures.push_back(panned(32, 16, k));
  struct ignore_case {
    const char* what;
    std::unique_ptr<cram16_rd> (*make)();
    int keyint;
  };
  const ignore_case cases[] = {
      {"a bit rate", [] { return cram16_rd::with_bitrate(100e3, kFrameSeconds); }, 3},
      {"every frame a keyframe", [] { return cram16_rd::with_quality(30); }, 1},
  };
  for (const ignore_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<bytes> frames[2];
    for (const bool ahead : {false, true}) {
      std::unique_ptr<cram16_rd> cd = c.make();
      cd->set_keyint(c.keyint);
      frames[ahead] = encode_knowing_next(std::move(cd), 32, 16, pictures, ahead).frames;
    }
    EXPECT_EQ(frames[true], frames[false]);
  }
}

}  // namespace
}  // namespace reelwick::testing
