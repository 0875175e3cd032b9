// The C API (reelwick/reelwick.h): movies from every pixel layout are the
// program's movies of the same pictures, to the byte; faults give the
// program's statuses and lines, and leave the process running; the last
// error belongs to the thread that failed.
#include "tests/c_api_test.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "reelwick/movie.h"
#include "reelwick/reelwick.h"
#include "tests/players.h"
#include "tests/test_util.h"

namespace reelwick::testing {
namespace {

// Bytes a pixel takes in each layout, by its C number.
int pixel_bytes(int layout) {
  return layout == REELWICK_GREY8                               ? 1
         : layout == REELWICK_RGB24 || layout == REELWICK_BGR24 ? 3
                                                                : 4;
}

// Frame k of a small animation: a gradient, and a square that moves, so
// that cram16 codes blocks of every kind and skips the rest.
bytes picture_samples(int w, int h, int k, bool grey) {
  return make_samples(w, h, [&](int x, int y) {
    const bool square = x >= 4 * k && x < 4 * k + 8 && y >= 4 && y < 12;
    const auto v = static_cast<uint8_t>(square ? 250 - 30 * k : x * 7 + y * 3);
    if (grey) return std::array<uint8_t, 3>{v, v, v};
    return std::array<uint8_t, 3>{v, static_cast<uint8_t>(y * 9), static_cast<uint8_t>(x * y)};
  });
}

// A frame in memory: the samples of an RGB picture laid out as `layout`,
// rows `stride` bytes apart (negative: bottom-up). `top` is the first row.
struct frame_buffer {
  bytes memory;
  const uint8_t* top = nullptr;
};

frame_buffer lay_out(const bytes& rgb, int w, int h, int layout, ptrdiff_t stride) {
  frame_buffer f;
  const size_t row_bytes = static_cast<size_t>(stride < 0 ? -stride : stride);
  // Padding bytes the movie must never show.
  f.memory.assign(row_bytes * static_cast<size_t>(h), 0xa5);
  for (int y = 0; y < h; ++y) {
    const size_t row = stride < 0 ? static_cast<size_t>(h - 1 - y) : static_cast<size_t>(y);
    uint8_t* out = f.memory.data() + row * row_bytes;
    for (int x = 0; x < w; ++x) {
      const uint8_t* px = rgb.data() + static_cast<size_t>(y * w + x) * 3;
      // An alpha that changes from pixel to pixel, which must be dropped.
      const auto alpha = static_cast<uint8_t>(x * 31 + y);
      uint8_t* o = out + static_cast<size_t>(x * pixel_bytes(layout));
      switch (layout) {
        case REELWICK_RGB24:
          std::memcpy(o, px, 3);
          break;
        case REELWICK_BGR24:
          o[0] = px[2], o[1] = px[1], o[2] = px[0];
          break;
        case REELWICK_RGBA32:
          o[0] = px[0], o[1] = px[1], o[2] = px[2], o[3] = alpha;
          break;
        case REELWICK_BGRA32:
          o[0] = px[2], o[1] = px[1], o[2] = px[0], o[3] = alpha;
          break;
        case REELWICK_GREY8:
          o[0] = px[0];
          break;
      }
    }
  }
  f.top = f.memory.data() + (stride < 0 ? static_cast<size_t>(h - 1) * row_bytes : 0);
  return f;
}

// The program's movie of the pictures, written as PPM files into `dir`.
::testing::AssertionResult program_movie(const temp_dir& dir, const std::vector<bytes>& pictures,
                                         int w, int h, const std::vector<std::string>& options,
                                         const std::string& out, run_result* result = nullptr) {
  std::vector<std::string> argv = {reelwick_binary()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-file", out});
  for (size_t k = 0; k < pictures.size(); ++k) {
    argv.push_back(dir.file("p" + std::to_string(k) + ".ppm"));
    write_file(argv.back(), ppm_file(w, h, pictures[k]));
  }
  const run_result r = run_program(argv, dir.path());
  if (result != nullptr) *result = r;
  if (result != nullptr || r.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "reelwick ended with " << r.status << ":\n" << r.err;
}

std::string last_line(const std::string& text) {
  const std::vector<std::string> lines = split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return "";
}

struct layout_case {
  const char* name;
  int layout;
  const char* codec;
  int w, h;
  int padding;     // bytes after each row
  bool bottom_up;  // a negative stride
};

// Named, not dumped as bytes, in the test's name and messages.
void PrintTo(const layout_case& c, std::ostream* os) {
  *os << c.name;
}

class LayoutTest : public ::testing::TestWithParam<layout_case> {};

TEST_P(LayoutTest, TheMovieIsTheProgramsMovieOfTheSamePictures) {
  const layout_case& c = GetParam();
  temp_dir dir;
  const bool grey = c.layout == REELWICK_GREY8;
  std::vector<bytes> pictures;
  pictures.reserve(3);
  for (int k = 0; k < 3; ++k) pictures.push_back(picture_samples(c.w, c.h, k, grey));
  ASSERT_TRUE(program_movie(dir, pictures, c.w, c.h, {"-codec", c.codec}, dir.file("program.avi")));

  const ptrdiff_t row = static_cast<ptrdiff_t>(c.w) * pixel_bytes(c.layout) + c.padding;
  const ptrdiff_t stride = c.bottom_up ? -row : row;
  std::vector<frame_buffer> frames;
  std::vector<const void*> tops;
  for (const bytes& p : pictures) {
    frames.push_back(lay_out(p, c.w, c.h, c.layout, stride));
    tops.push_back(frames.back().top);
  }
  // With the count given as the program knows it from its names.
  ASSERT_EQ(c_write_movie(dir.file("c.avi").c_str(), c.codec, 3, tops.data(), 3, c.w, c.h, stride,
                          c.layout, 1),
            0)
      << reelwick_last_error();
  EXPECT_TRUE(bytes_equal(read_file(dir.file("c.avi")), read_file(dir.file("program.avi"))));
}

INSTANTIATE_TEST_SUITE_P(
    EveryLayout, LayoutTest,
    ::testing::Values(layout_case{"rgb24", REELWICK_RGB24, "cram16", 32, 24, 0, false},
                      layout_case{"bgr24", REELWICK_BGR24, "cram16", 32, 24, 0, false},
                      layout_case{"rgba32", REELWICK_RGBA32, "cram16", 32, 24, 0, false},
                      layout_case{"bgra32", REELWICK_BGRA32, "cram16", 32, 24, 0, false},
                      layout_case{"grey8", REELWICK_GREY8, "cram16", 32, 24, 0, false},
                      // Rows padded, as graphics libraries align them.
                      layout_case{"grey8_padded", REELWICK_GREY8, "cram16", 32, 24, 3, false},
                      layout_case{"rgb24_padded_odd", REELWICK_RGB24, "rgb24", 30, 22, 6, false},
                      // Read back bottom-up, as from OpenGL.
                      layout_case{"rgba32_bottom_up", REELWICK_RGBA32, "cram16", 32, 24, 0, true},
                      layout_case{"bgr24_bottom_up_odd", REELWICK_BGR24, "rgb24", 30, 22, 2, true}),
    [](const ::testing::TestParamInfo<layout_case>& p) { return std::string(p.param.name); });

// One fault through the C API: what it does, the status it must give and,
// where the program has the same fault, the program's run of it.
struct fault_case {
  const char* name;
  int status;
  std::function<int(const temp_dir&)> call;
  // The program's options and pictures for the same fault; empty: none.
  std::vector<std::string> program_options;
  std::vector<std::array<int, 2>> program_pictures;  // sizes
};

const bytes& some_pixels() {
  static const bytes b(64 * 64 * 4, 0x40);
  return b;
}

// Opens a movie with options set by `set`, adds frames of the given sizes
// as RGB24, closes it, and returns the first failure's status.
int write_with(const std::string& path, const std::function<void(reelwick_options&)>& set,
               const std::vector<std::array<int, 2>>& sizes) {
  reelwick_options o;
  reelwick_options_init(&o);
  set(o);
  reelwick_movie* m = nullptr;
  if (const int s = reelwick_open(path.c_str(), &o, &m); s != 0) {
    EXPECT_EQ(m, nullptr) << "a failed open gave a handle";
    return s;
  }
  int status = 0;
  for (const auto& [w, h] : sizes) {
    status = reelwick_add_frame(m, some_pixels().data(), w, h, w * 3, REELWICK_RGB24);
    if (status != 0) break;
  }
  const int closed = reelwick_close(m);
  return status != 0 ? status : closed;
}

std::function<int(const temp_dir&)> with_options(
    const std::function<void(reelwick_options&)>& set) {
  return [set](const temp_dir& dir) { return write_with(dir.file("m.avi"), set, {{32, 24}}); };
}

void nothing(reelwick_options&) {}

const fault_case kFaults[] = {
    {"frame_of_another_size",
     22,
     [](const temp_dir& dir) {
       return write_with(dir.file("m.avi"), nothing, {{32, 24}, {32, 24}, {16, 16}});
     },
     {},
     {{32, 24}, {32, 24}, {16, 16}}},
    {"cram16_size_not_a_multiple_of_4",
     23,
     [](const temp_dir& dir) {
       return write_with(dir.file("m.avi"), nothing, {{30, 24}});
     },
     {},
     {{30, 24}}},
    {"write_failure",
     5,
     [](const temp_dir&) {
       return write_with("/dev/full", nothing, {{32, 24}, {32, 24}});
     },
     {"-file", "/dev/full"},
     {{32, 24}, {32, 24}}},
    {"unwritable_path",
     4,
     [](const temp_dir&) {
       return write_with("/nonexistent/x.avi", nothing, {{32, 24}});
     },
     {"-file", "/nonexistent/x.avi"},
     {{32, 24}}},
    {"rate_den_0", 3, with_options([](reelwick_options& o) { o.rate_den = 0; }), {}, {}},
    {"quality_101", 3, with_options([](reelwick_options& o) { o.quality = 101; }), {}, {}},
    {"quality_with_rgb24",
     3,
     with_options([](reelwick_options& o) {
       o.codec = "rgb24";
       o.quality = 50;
     }),
     {},
     {}},
    {"unknown_codec", 3, with_options([](reelwick_options& o) { o.codec = "h264"; }), {}, {}},
    {"codec_null", 3, with_options([](reelwick_options& o) { o.codec = nullptr; }), {}, {}},
    {"keyint_below_minus_1", 3, with_options([](reelwick_options& o) { o.keyint = -2; }), {}, {}},
    {"path_null",
     3,
     [](const temp_dir&) {
       reelwick_movie* m = nullptr;
       return reelwick_open(nullptr, nullptr, &m);
     },
     {},
     {}},
    {"movie_pointer_null",
     3,
     [](const temp_dir& dir) { return reelwick_open(dir.file("m.avi").c_str(), nullptr, nullptr); },
     {},
     {}},
    {"unknown_layout",
     3,
     [](const temp_dir& dir) {
       reelwick_movie* m = nullptr;
       if (reelwick_open(dir.file("m.avi").c_str(), nullptr, &m) != 0) return -1;
       const int s =
           reelwick_add_frame(m, some_pixels().data(), 32, 24, 96, static_cast<reelwick_layout>(7));
       reelwick_drop(m);
       return s;
     },
     {},
     {}},
    {"add_frame_to_null",
     3,
     [](const temp_dir&) {
       return reelwick_add_frame(nullptr, some_pixels().data(), 32, 24, 96, REELWICK_RGB24);
     },
     {},
     {}},
    {"close_null", 3, [](const temp_dir&) { return reelwick_close(nullptr); }, {}, {}},
};

void PrintTo(const fault_case& c, std::ostream* os) {
  *os << c.name;
}

class FaultTest : public ::testing::TestWithParam<fault_case> {};

TEST_P(FaultTest, GivesItsStatusAndLine) {
  const fault_case& c = GetParam();
  temp_dir dir;
  EXPECT_EQ(c.call(dir), c.status);
  const std::string line = reelwick_last_error();
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  if (c.program_pictures.empty()) return;

  // The program's run of the same fault, its pictures of the sizes given.
  std::vector<bytes> pictures;
  run_result r;
  std::vector<std::string> argv = {reelwick_binary(), "-q"};
  argv.insert(argv.end(), c.program_options.begin(), c.program_options.end());
  if (c.program_options.empty()) argv.insert(argv.end(), {"-file", dir.file("p.avi")});
  for (size_t k = 0; k < c.program_pictures.size(); ++k) {
    const auto [w, h] = c.program_pictures[k];
    argv.push_back("p" + std::to_string(k) + ".ppm");
    write_file(dir.file(argv.back()), ppm_file(w, h, bytes(static_cast<size_t>(w * h * 3), 0x40)));
  }
  r = run_program(argv, dir.path());
  EXPECT_EQ(r.status, c.status) << r.err;
  // The program names the picture whose size is wrong; a frame in memory
  // has no name.
  std::string program_line = last_line(r.err);
  const std::string named = " picture " + argv.back() + " is";
  if (const size_t at = program_line.find(named); at != std::string::npos) {
    program_line.replace(at, named.size(), " picture is");
  }
  EXPECT_EQ(line, program_line);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<fault_case>& p) {
                           return std::string(p.param.name);
                         });

TEST(CApiTest, AFailedOpenLeavesNoHandleAndAnExistingFileAsItWas) {
  temp_dir dir;
  const std::string path = dir.file("m.avi");
  write_file(path, std::string("not yet a movie"));
  reelwick_options o;
  reelwick_options_init(&o);
  o.rate_num = 0;
  reelwick_movie* m = reinterpret_cast<reelwick_movie*>(&o);
  EXPECT_EQ(reelwick_open(path.c_str(), &o, &m), 3);
  EXPECT_EQ(m, nullptr);
  // And a movie dropped before its first frame leaves it too.
  ASSERT_EQ(reelwick_open(path.c_str(), nullptr, &m), 0) << reelwick_last_error();
  reelwick_drop(m);
  const bytes b = read_file(path);
  EXPECT_EQ(std::string(b.begin(), b.end()), "not yet a movie");
}

TEST(CApiTest, TheLastErrorIsTheCallingThreads) {
  temp_dir dir;
  std::string main_line;
  ASSERT_EQ(reelwick_open(nullptr, nullptr, nullptr), 3);
  main_line = reelwick_last_error();
  std::string other_before;
  std::string other_line;
  std::thread t([&] {
    other_before = reelwick_last_error();
    reelwick_options o;
    reelwick_options_init(&o);
    o.codec = "h264";
    reelwick_movie* m = nullptr;
    EXPECT_EQ(reelwick_open(dir.file("m.avi").c_str(), &o, &m), 3);
    other_line = reelwick_last_error();
  });
  t.join();
  EXPECT_EQ(other_before, "") << "a thread that never failed sees another's failure";
  EXPECT_NE(other_line, main_line);
  EXPECT_FALSE(other_line.empty());
  EXPECT_EQ(reelwick_last_error(), main_line) << "another thread's failure replaced this one's";
  // A call that succeeds keeps the line of the last failure.
  reelwick_movie* m = nullptr;
  ASSERT_EQ(reelwick_open(dir.file("n.avi").c_str(), nullptr, &m), 0);
  reelwick_drop(m);
  EXPECT_EQ(reelwick_last_error(), main_line);
}

TEST(CApiTest, AMovieDroppedAfterFramesPlaysThem) {
  temp_dir dir;
  constexpr int kFrames = 4;
  std::vector<bytes> pictures;
  std::vector<const void*> tops;
  for (int k = 0; k < kFrames; ++k) {
    pictures.push_back(picture_samples(32, 24, k, false));
    tops.push_back(pictures.back().data());
  }
  // Unknown count, as a capture loop that is cut off does not know it.
  ASSERT_EQ(c_write_movie(dir.file("dropped.avi").c_str(), nullptr, 0, tops.data(), kFrames, 32, 24,
                          32 * 3, REELWICK_RGB24, 0),
            0)
      << reelwick_last_error();
  const bytes movie = read_file(dir.file("dropped.avi"));
  EXPECT_TRUE(movie_holds(movie, kFrames));

  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed: the movie is not played";
  ASSERT_TRUE(program_movie(dir, pictures, 32, 24, {}, dir.file("program.avi")));
  std::vector<std::string> dropped;
  std::vector<std::string> program;
  ASSERT_TRUE(frame_md5s(dir.file("dropped.avi"), dropped));
  ASSERT_TRUE(frame_md5s(dir.file("program.avi"), program));
  EXPECT_EQ(dropped, program);
  EXPECT_EQ(dropped.size(), static_cast<size_t>(kFrames));
}

TEST(CApiTest, TheTraceIsTheCppApisThroughTheUserPointer) {
  temp_dir dir;
  const bytes rgb = picture_samples(16, 16, 1, false);
  static c_trace trace;
  ASSERT_EQ(c_write_traced(dir.file("c.avi").c_str(), rgb.data(), 16, 16, 2, &trace), 0)
      << reelwick_last_error();
  ASSERT_FALSE(trace.cut);

  std::string cpp_trace;
  movie_options options;
  options.trace = [&](const std::string& line) { cpp_trace += line + "\n"; };
  movie m(dir.file("cpp.avi"), options);
  for (int k = 0; k < 2; ++k) m.add_frame({rgb.data(), 16, 16, 16 * 3, pixel_layout::rgb24});
  m.close();
  EXPECT_GT(trace.lines, 0);
  EXPECT_EQ(mask_addresses(trace.text), mask_addresses(cpp_trace));
}

TEST(CApiTest, TheVersionIsTheProgramsVersion) {
  const run_result r = run_program({reelwick_binary(), "--version"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("reelwick ") + reelwick_version() + "\n");
}

}  // namespace
}  // namespace reelwick::testing
