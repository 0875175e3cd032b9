// The library's movie: what a program writes from memory is what the command
// line writes from the same pictures, and every failure is a reelwick::error
// with the program's status and line, the process going on.
#include "reelwick/movie.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"
#include "util/log.h"

namespace reelwick::testing {
namespace {

// Both sides are multiples of 4, which cram16 needs: the failure cases shrink the width to 30 (kW
// - 2) to get the "not a multiple of 4" refusal.
constexpr int kW = 32;
constexpr int kH = 24;
constexpr int kFrames = 4;

// Frame k: a gradient that moves, with a patch of noise, so that blocks of
// every kind and skip runs appear.
bytes frame_samples(int k) {
  return make_samples(kW, kH, [k](int x, int y) {
    // Multiplying and xoring x, y and k gives each pixel of each frame its own 32-bit value; the
    // noisy samples below take three of its bytes (bits 0-7, 8-15, 16-23).
    const uint32_t h = (static_cast<uint32_t>(x) * 73856093u) ^
                       (static_cast<uint32_t>(y) * 19349663u) ^
                       (static_cast<uint32_t>(k) * 83492791u);
    // The patch is 8 columns wide over the top 12 rows and moves 4 columns right per frame: frame
    // 0 covers x 8..15 and frame 3 covers x 20..27, still inside kW = 32. Outside it, red is 8x
    // (248 at x = 31) and green 10y (230 at y = 23), so neither wraps.
    const bool noisy = x >= 8 + 4 * k && x < 16 + 4 * k && y < 12;
    return std::array<uint8_t, 3>{
        static_cast<uint8_t>(noisy ? h & 0xff : 8u * static_cast<uint32_t>(x)),
        static_cast<uint8_t>(noisy ? h >> 8 & 0xff : 10u * static_cast<uint32_t>(y)),
        static_cast<uint8_t>(noisy ? h >> 16 & 0xff : 128)};
  });
}

// The samples (R, G, B) in a layout; grey takes the red sample.
bytes in_layout(const bytes& rgb, pixel_layout layout) {
  // The input must be packed R, G, B triples with no row padding, so the output is packed too and
  // its stride is kW * bytes_per_pixel(layout), as add_frame is told.
  bytes out;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    const uint8_t r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
    switch (layout) {
      case pixel_layout::rgb24:
        out.insert(out.end(), {r, g, b});
        break;
      case pixel_layout::bgr24:
        out.insert(out.end(), {b, g, r});
        break;
      case pixel_layout::rgba32:
        // The alpha bytes (0x5a here, 0xa5 for bgra32) differ by layout and are never in the
        // program's pictures, so the byte-equal comparison only passes if the movie ignores them.
        out.insert(out.end(), {r, g, b, 0x5a});
        break;
      case pixel_layout::bgra32:
        out.insert(out.end(), {b, g, r, 0xa5});
        break;
      case pixel_layout::grey8:
        // Only red survives, so the program must be fed grey_as_rgb copies for its movie to match
        // this one.
        out.push_back(r);
        break;
    }
  }
  return out;
}

// Copies each red sample into all three channels, so that a picture file shows the program what a
// grey8 frame shows the library.
bytes grey_as_rgb(const bytes& rgb) {
  bytes out;
  for (size_t i = 0; i < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i], rgb[i]});
  return out;
}

// Bytes per pixel of a layout, used for the row stride: with kW = 32, rgba32 gives 128 bytes,
// rgb24 96 and grey8 32.
int bytes_per_pixel(pixel_layout layout) {
  return layout == pixel_layout::grey8                                      ? 1
         : layout == pixel_layout::rgba32 || layout == pixel_layout::bgra32 ? 4
                                                                            : 3;
}

// The command line's movie of the pictures, and its result.
run_result program_movie(const temp_dir& dir, const std::vector<bytes>& pictures,
                         const std::vector<std::string>& options, const std::string& out) {
  // The options follow "-file out", then each picture is written as p0.ppm, p1.ppm and so on and
  // passed by name; the files of an earlier call are overwritten.
  std::vector<std::string> argv = {reelwick_binary(), "-q", "-file", out};
  argv.insert(argv.end(), options.begin(), options.end());
  for (size_t k = 0; k < pictures.size(); ++k) {
    const std::string name = dir.file(format("p%zu.ppm", k));
    write_file(name, ppm_file(kW, kH, pictures[k]));
    argv.push_back(name);
  }
  return run_program(argv);
}

// All kFrames (4) pictures, as packed RGB samples of kW x kH.
std::vector<bytes> pictures() {
  std::vector<bytes> p;
  p.reserve(kFrames);
  for (int k = 0; k < kFrames; ++k) p.push_back(frame_samples(k));
  return p;
}

// Each of the 5 layouts is tried with each of the 4 option sets, 20 pairs in all, each movie
// byte-equal to the program's.
TEST(MovieTest, EveryLayoutGivesTheProgramsMovie) {
  struct layout_case {
    pixel_layout layout;
    const char* name;
  };
  const layout_case layouts[] = {{pixel_layout::rgb24, "rgb24"},
                                 {pixel_layout::bgr24, "bgr24"},
                                 {pixel_layout::rgba32, "rgba32"},
                                 {pixel_layout::bgra32, "bgra32"},
                                 {pixel_layout::grey8, "grey8"}};
  const std::vector<std::vector<std::string>> option_sets = {
      {},
      {"-codec", "rgb24"},
      {"-index", "-keyint", "2", "-rate", "30000/1001"},
      {"-quality", "60"}};
  temp_dir dir;
  for (const auto& options : option_sets) {
    movie_options o;
    // Reads each value at i + 1 without a bound check, which holds only because every value-taking
    // flag in option_sets is followed by its value; "-rate" is set to 30000/1001 directly rather
    // than parsed.
    for (size_t i = 0; i < options.size(); ++i) {
      if (options[i] == "-codec") o.codec = options[i + 1];
      if (options[i] == "-index") o.index = true;
      if (options[i] == "-keyint") o.keyint = std::stoi(options[i + 1]);
      if (options[i] == "-rate") o.rate_num = 30000, o.rate_den = 1001;
      if (options[i] == "-quality") o.quality = std::stoi(options[i + 1]);
    }
    for (const layout_case& l : layouts) {
      SCOPED_TRACE(std::string(l.name) + " with " + ::testing::PrintToString(options));
      // `shown` is what the program sees; the library below still gets the original RGB pictures,
      // converted to the layout.
      std::vector<bytes> shown = pictures();
      if (l.layout == pixel_layout::grey8) {
        for (bytes& p : shown) p = grey_as_rgb(p);
      }
      const std::string expected = dir.file("program.avi");
      ASSERT_EQ(program_movie(dir, shown, options, expected).status, 0);

      const std::string actual = dir.file("library.avi");
      movie m(actual, o);
      for (const bytes& p : pictures()) {
        const bytes pixels = in_layout(p, l.layout);
        m.add_frame({pixels.data(), kW, kH, kW * bytes_per_pixel(l.layout), l.layout});
      }
      // frames() counts the frames added so far, before the close.
      EXPECT_EQ(m.frames(), kFrames);
      m.close();
      EXPECT_TRUE(bytes_equal(read_file(actual), read_file(expected)));
    }
  }
}

TEST(MovieTest, ANegativeStrideReadsRowsStoredBottomUp) {
  temp_dir dir;
  const std::vector<bytes> p = pictures();
  const std::string expected = dir.file("program.avi");
  ASSERT_EQ(program_movie(dir, p, {}, expected).status, 0);

  const std::string actual = dir.file("library.avi");
  movie m(actual);
  // A packed row is 96 bytes; the stride below is 101.
  const size_t row = kW * 3;
  for (const bytes& top_down : p) {
    // Rows in memory bottom first, with 5 bytes of padding after each.
    const size_t stride = row + 5;
    // The 0xee filler sits in the padding only, so a read of padding as pixels would change the
    // movie.
    bytes bottom_up(stride * kH, 0xee);
    for (int y = 0; y < kH; ++y) {
      // Picture row y goes to slot kH - 1 - y: row 0 lands in the last slot, at 23 * 101 = 2323.
      std::memcpy(&bottom_up[static_cast<size_t>(kH - 1 - y) * stride],
                  &top_down[static_cast<size_t>(y) * row], row);
    }
    // The frame starts at the top row, stored last; the negative stride steps 101 bytes back for
    // each row down, so row 1 is read at 22 * 101.
    m.add_frame({&bottom_up[(kH - 1) * stride], kW, kH, -static_cast<std::ptrdiff_t>(stride),
                 pixel_layout::rgb24});
  }
  m.close();
  EXPECT_TRUE(bytes_equal(read_file(actual), read_file(expected)));
}

// Runs f; the error it throws, or status 0 and an empty line.
error thrown_by(const std::function<void()>& f) {
  try {
    f();
  } catch (const error& e) {
    return e;
  }
  return error(0, "");
}

TEST(MovieTest, FailuresAreErrorsWithTheProgramsStatusAndLine) {
  temp_dir dir;
  const bytes p = frame_samples(0);
  const frame_view good{p.data(), kW, kH, kW * 3, pixel_layout::rgb24};
  const bytes small = make_samples(8, 8, [](int, int) { return std::array<uint8_t, 3>{1, 2, 3}; });

  // The program's line for the same fault, without its name.
  auto program_line = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {reelwick_binary(), "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_program(argv);
    const std::vector<std::string> lines = split_lines(r.err);
    return std::make_pair(r.status, lines.empty() ? std::string() : lines.back());
  };
  write_file(dir.file("a.ppm"), ppm_file(kW, kH, p));
  write_file(dir.file("small.ppm"), ppm_file(8, 8, small));

  struct error_case {
    const char* what;
    std::function<void()> f;
    // When empty, `line` is matched as a part of the library's message instead of against the
    // program's line.
    std::vector<std::string> program_args;  // empty: the program has no such fault
    int status;
    const char* line;  // a part of the line, when the program has no such fault
  };
  const std::string out = dir.file("out.avi");
  const error_case cases[] = {
      {"a frame of another size",
       [&] {
         movie m(out);
         m.add_frame(good);
         // An 8 x 8 frame after a 32 x 24 one; its stride of 24 is 8 * 3.
         m.add_frame({small.data(), 8, 8, 24, pixel_layout::rgb24});
       },
       {},
       22,
       "cram16 frame#1: picture is 8 x 8, but the movie's frames are 32 x 24, bailing"},
      {"a size cram16 cannot code",
       [&] {
         movie m(out);
         // The stride stays 96, so only the width, 30, is at fault.
         m.add_frame({p.data(), kW - 2, kH, kW * 3, pixel_layout::rgb24});
       },
       {},
       23,
       "cram16 frame#0: width 30 is not a multiple of 4"},
      {"a write failure",
       [&] {
         // Writes to /dev/full fail for want of space, so library and program both end with status
         // 5.
         movie m("/dev/full");
         m.add_frame(good);
         m.close();
       },
       {"-file", "/dev/full", dir.file("a.ppm")},
       5,
       nullptr},
      {"an unwritable path",
       [&] { movie m(dir.file("no/such/dir.avi")); },
       {"-file", dir.file("no/such/dir.avi"), dir.file("a.ppm")},
       4,
       nullptr},
      {"a quality out of range",
       [&] {
         movie_options o;
         o.quality = 101;
         movie m(out, o);
       },
       {"-quality", "101", dir.file("a.ppm")},
       3,
       nullptr},
      {"a rate of nothing",
       [&] {
         movie_options o;
         // The expected line "invalid rate 15/0" shows that only the denominator was changed.
         o.rate_den = 0;
         movie m(out, o);
       },
       {},
       3,
       "invalid rate 15/0"},
      {"a quality for rgb24",
       [&] {
         movie_options o;
         o.codec = "rgb24";
         o.quality = 50;
         movie m(out, o);
       },
       {"-codec", "rgb24", "-quality", "50", dir.file("a.ppm")},
       3,
       nullptr},
      {"a stride shorter than a row",
       [&] {
         movie m(out);
         // 95 is one byte short of the 96-byte row.
         m.add_frame({p.data(), kW, kH, kW * 3 - 1, pixel_layout::rgb24});
       },
       {},
       3,
       "stride of 95 bytes"},
      {"no pixels",
       [&] {
         movie m(out);
         m.add_frame({nullptr, kW, kH, kW * 3, pixel_layout::rgb24});
       },
       {},
       3,
       "no pixels"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.what);
    const error e = thrown_by(c.f);
    EXPECT_EQ(e.status(), c.status);
    if (!c.program_args.empty()) {
      const auto [status, line] = program_line(c.program_args);
      EXPECT_EQ(status, c.status);
      // The program names itself as it was called; the library as "reelwick".
      const std::string name = reelwick_binary() + ": ";
      const std::string expected =
          line.rfind(name, 0) == 0 ? "reelwick: " + line.substr(name.size()) : line;
      EXPECT_EQ(e.what(), expected);
    } else {
      EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
  }
}

// A frame refused as a misuse is the caller's mistake, not the movie's: the
// frames before and after it make the movie.
TEST(MovieTest, AFrameRefusedAsAMisuseLeavesTheMovieAsItWas) {
  temp_dir dir;
  const std::string out = dir.file("out.avi");
  const bytes p = frame_samples(0);
  const frame_view good{p.data(), kW, kH, kW * 3, pixel_layout::rgb24};
  movie m(out);
  m.add_frame(good);
  // A null pixel pointer is refused with status 3, yet the frames before and after it both reach
  // the file, two in all.
  EXPECT_EQ(thrown_by([&] {
              m.add_frame({nullptr, kW, kH, kW * 3, pixel_layout::rgb24});
            }).status(),
            3);
  m.add_frame(good);
  m.close();
  EXPECT_TRUE(movie_holds(read_file(out), 2));
}

TEST(MovieTest, AfterAFailureNoFrameIsTakenButTheMovieStillCloses) {
  temp_dir dir;
  const std::string out = dir.file("out.avi");
  const bytes p = frame_samples(0);
  const bytes small(8 * 8 * 3, 0);
  const frame_view good{p.data(), kW, kH, kW * 3, pixel_layout::rgb24};
  // A trace sink that throws on the second frame leaves that frame half made,
  // as a thread the coder could not start does.
  movie_options throwing;
  // The sink throws for any line naming frame#1, the second frame added, so the first frame is
  // whole.
  throwing.trace = [](const std::string& line) {
    if (line.find("frame#1") != std::string::npos) throw std::runtime_error("the sink is full");
  };
  const struct {
    const char* what;
    movie_options options;
    frame_view bad;
    int status;
  } cases[] = {
      {"a frame of another size", {}, {small.data(), 8, 8, 24, pixel_layout::rgb24}, 22},
      {"an exception of the trace sink", throwing, good, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    movie m(out, c.options);
    m.add_frame(good);
    const error first = thrown_by([&] { m.add_frame(c.bad); });
    EXPECT_EQ(first.status(), c.status);
    // The movie now refuses every frame, repeating the first error's status and text, while close
    // still writes the one frame taken.
    const error then = thrown_by([&] { m.add_frame(good); });
    EXPECT_EQ(then.status(), c.status);
    EXPECT_STREQ(then.what(), first.what());
    m.close();
    EXPECT_TRUE(movie_holds(read_file(out), 1));
    // A second close is refused as a misuse, status 3.
    EXPECT_EQ(thrown_by([&] { m.close(); }).status(), 3);
  }
}

// With a quality the last frame is coded at the close: an exception there
// (a thread the coder could not start, the trace sink's own) is an error, and
// the movie is closed with the frames before it.
TEST(MovieTest, AFailureWhileClosingIsAnErrorAndTheMovieKeepsItsFrames) {
  temp_dir dir;
  const std::string out = dir.file("out.avi");
  const bytes p = frame_samples(0);
  movie_options options;
  // With a quality set, the second frame is only coded at the close, where the sink throws.
  options.quality = 50;
  options.trace = [](const std::string& line) {
    if (line.find("frame#1") != std::string::npos) throw std::runtime_error("the sink is full");
  };
  {
    movie m(out, options);
    for (int k = 0; k < 2; ++k) m.add_frame({p.data(), kW, kH, kW * 3, pixel_layout::rgb24});
    const error e = thrown_by([&] { m.close(); });
    EXPECT_EQ(e.status(), 7);
    EXPECT_STREQ(e.what(), "Out of resources (the sink is full), bailing");
  }
  // The file is read after the movie object is gone and holds only the first frame.
  EXPECT_TRUE(movie_holds(read_file(out), 1));
}

TEST(MovieTest, AMovieDroppedMidwayHoldsTheFramesAdded) {
  temp_dir dir;
  const std::vector<bytes> p = pictures();
  const std::string closed = dir.file("closed.avi");
  const std::string dropped = dir.file("dropped.avi");
  // The same three frames go to both files; the dropped one leaves scope without close, and must
  // still match the closed one byte for byte.
  for (const std::string& path : {closed, dropped}) {
    movie m(path);
    for (size_t k = 0; k < 3; ++k) m.add_frame({p[k].data(), kW, kH, kW * 3, pixel_layout::rgb24});
    if (path == closed) m.close();
  }
  const bytes movie_bytes = read_file(dropped);
  EXPECT_TRUE(movie_holds(movie_bytes, 3));
  EXPECT_TRUE(bytes_equal(movie_bytes, read_file(closed)));
  if (!have_tool("ffprobe")) GTEST_SKIP() << "ffprobe is missing: the dropped movie is not played";
  EXPECT_EQ(probe_packets(dropped), 3);
}

TEST(MovieTest, AMovieWithNoFrameLeavesTheFileAsItWas) {
  temp_dir dir;
  const std::string existing = dir.file("existing.avi");
  // A movie that gets no frame and is never closed leaves an existing file's bytes untouched.
  write_file(existing, std::string("keep me"));
  { movie m(existing); }
  EXPECT_EQ(read_file(existing), bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  const std::string created = dir.file("created.avi");
  {
    movie m(created);
    m.close();
  }
  // Closing with no frame reads back empty.
  EXPECT_TRUE(read_file(created).empty());
}

TEST(MovieTest, TracesToTheSinkOnlyAndNeverToStandardError) {
  temp_dir dir;
  const bytes p = frame_samples(0);
  std::vector<std::string> lines;
  movie_options o;
  o.trace = [&lines](const std::string& line) { lines.push_back(line); };
  // Standard error is pointed at a file while the movies are written.
  const std::string err = dir.file("stderr");
  // Flushing first sends anything already buffered to the real standard error, not into the
  // capture file.
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* f = std::fopen(err.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // File descriptor 2 now points at the capture file until the saved one is put back below.
  dup2(fileno(f), 2);
  // One movie traces to the sink, the other has default options; neither may write to standard
  // error.
  for (const movie_options& options : {o, movie_options()}) {
    movie m(dir.file("out.avi"), options);
    m.add_frame({p.data(), kW, kH, kW * 3, pixel_layout::rgb24});
    m.close();
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(f);
  EXPECT_TRUE(read_file(err).empty());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WRITE cram16 frame#0"), lines.end());
  // The codec's statistics come a line at a time too.
  const auto stats = std::find(lines.begin(), lines.end(), "cram16 frame#0");
  ASSERT_GE(std::distance(stats, lines.end()), 5);
  const char* const counts[] = {
      " 8 color blocks: ", " 2 color blcoks: ", " 1 color blocks: ", " 0 color blocks: "};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stats[i + 1].rfind(counts[i], 0), 0u) << stats[i + 1];
  // The trace ends with the size given to the RIFF chunk.
  EXPECT_EQ(lines.back().rfind("Sized (dirrect) 'AVI RIFF'", 0), 0u) << lines.back();
}

// Two movies written at once from two threads: each is the movie it would be
// alone (ThreadSanitizer watches this test in CI).
TEST(MovieTest, TwoMoviesOnTwoThreadsAreEachTheMovieAlone) {
  temp_dir dir;
  const std::vector<bytes> p = pictures();
  auto write = [&](const std::string& path, int quality) {
    movie_options o;
    if (quality > 0) o.quality = quality;
    // A sink that drops every line.
    o.trace = [](const std::string&) {};
    movie m(path, o);
    // Five rounds of the four pictures, 20 frames per movie, so the two threads overlap for a
    // while.
    for (int round = 0; round < 5; ++round) {
      for (const bytes& frame : p) m.add_frame({frame.data(), kW, kH, kW * 3, pixel_layout::rgb24});
    }
    m.close();
  };
  // The reference movies are written one at a time on this thread before the threads start.
  write(dir.file("alone-a.avi"), 0);
  write(dir.file("alone-b.avi"), 40);
  // std::thread copies the path strings; `write` refers to dir and p, which outlive both joins.
  std::thread a(write, dir.file("a.avi"), 0);
  std::thread b(write, dir.file("b.avi"), 40);
  a.join();
  b.join();
  EXPECT_TRUE(bytes_equal(read_file(dir.file("a.avi")), read_file(dir.file("alone-a.avi"))));
  EXPECT_TRUE(bytes_equal(read_file(dir.file("b.avi")), read_file(dir.file("alone-b.avi"))));
}

}  // namespace
}  // namespace reelwick::testing
