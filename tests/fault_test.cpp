// Faults a user can cause, run through the built binary: each must end the
// run with its own status and message, and leave the output in a known state:
// untouched when the run stops before the movie is begun, a closed movie of
// the frames written when it stops after.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/png_writer.h"
#include "tests/test_util.h"
#include "util/fail.h"

namespace reelwick::testing {
namespace {

// What becomes of the output file.
enum class left {
  absent,     // never created
  untouched,  // as it was before the run
  empty,      // created, nothing written
  no_frames,  // a closed movie without a frame
  frames,     // a closed movie of the frames before the fault
  complete,   // a finished movie (the run succeeded)
};

struct fault {
  const char* what;
  std::string codec;   // empty: the default
  std::string output;  // empty: no -file, so new.avi
  std::vector<std::string> pictures;
  int status;
  std::string line;  // regex for the last line on stderr; empty for a success
  left output_left;
  int frames_written = 0;  // with left::frames
};

// A path as it stands, to tell whether a run changed it.
struct snapshot {
  bool exists = false;
  mode_t type = 0;
  bytes content;  // of a regular file

  bool operator==(const snapshot&) const = default;
};

snapshot take_snapshot(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  snapshot s{true, st.st_mode & S_IFMT, {}};
  if (S_ISREG(st.st_mode)) s.content = read_file(path);
  return s;
}

// A reader that drains a FIFO in the background. It ends when the last
// writer closes; one still waiting for a writer (the run never opened the
// FIFO) is given one that closes at once, so no reader outlives the test.
class fifo_reader {
 public:
  fifo_reader(const std::string& dir, const std::string& name) : fifo_(dir + "/" + name) {
    started_ = run_program({"sh", "-c", "cat \"$1\" > /dev/null &", "sh", name}, dir).status == 0;
  }
  ~fifo_reader() {
    const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  fifo_reader(const fifo_reader&) = delete;
  fifo_reader& operator=(const fifo_reader&) = delete;
  bool started() const { return started_; }

 private:
  std::string fifo_;
  bool started_ = false;
};

std::vector<std::string> command(const fault& f) {
  std::vector<std::string> argv;
  // A run that blocks on its output fails the row instead of hanging the suite.
  if (have_tool("timeout")) argv = {"timeout", "60"};
  argv.push_back(reelwick_binary());
  if (!f.codec.empty()) argv.insert(argv.end(), {"-codec", f.codec});
  if (!f.output.empty()) argv.insert(argv.end(), {"-file", f.output});
  argv.insert(argv.end(), f.pictures.begin(), f.pictures.end());
  return argv;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto gradient = [](int x, int y) {
      return std::array<uint8_t, 3>{static_cast<uint8_t>(x * 15), static_cast<uint8_t>(y * 30),
                                    200};
    };
    const auto stripes = [](int x, int) {
      return std::array<uint8_t, 3>{static_cast<uint8_t>(x % 2 ? 255 : 0), 40, 90};
    };
    write_file(dir_.file("a.ppm"), ppm_file(16, 8, make_samples(16, 8, gradient)));
    write_file(dir_.file("b.ppm"), ppm_file(16, 8, make_samples(16, 8, stripes)));
    write_file(dir_.file("c.ppm"), ppm_file(16, 8, bytes(16 * 8 * 3, 77)));
    write_file(dir_.file("-y"), read_file(dir_.file("b.ppm")));
    write_file(dir_.file("small.ppm"), ppm_file(8, 8, make_samples(8, 8, gradient)));
    write_file(dir_.file("w18.ppm"), ppm_file(18, 8, make_samples(18, 8, gradient)));
    write_file(dir_.file("h6.ppm"), ppm_file(16, 6, make_samples(16, 6, gradient)));
    std::filesystem::create_directory(dir_.file("pics.d"));
    std::filesystem::create_directory(dir_.file("outdir"));
    std::filesystem::create_hard_link(dir_.file("b.ppm"), dir_.file("hard.ppm"));
    std::filesystem::create_symlink("c.ppm", dir_.file("soft.ppm"));
    ASSERT_EQ(mkfifo(dir_.file("pipe").c_str(), 0600), 0);
    write_file(dir_.file("short.ppm"), "P6\n16 8\n255\nabc");
    write_file(dir_.file("old.avi"), "a movie made before");
    write_file(dir_.file("odd.png"), png_file(random_png_image(30, 22, 8, kRgb, false, 1)));
  }

  // The path a run in the folder opens for `name`.
  std::string in_dir(const std::string& name) const {
    return !name.empty() && name[0] == '/' ? name : dir_.file(name);
  }

  void check_output(const fault& f, const snapshot& before) {
    const std::string out = in_dir(f.output.empty() ? "new.avi" : f.output);
    switch (f.output_left) {
      case left::absent:
        EXPECT_FALSE(file_exists(out));
        break;
      case left::untouched:
        EXPECT_TRUE(before.exists);
        EXPECT_TRUE(take_snapshot(out) == before) << "the run changed " << out;
        break;
      case left::empty:
        ASSERT_TRUE(file_exists(out));
        EXPECT_TRUE(read_file(out).empty());
        break;
      case left::no_frames: {
        const bytes got = read_file(out);
        ASSERT_GE(got.size(), 24u);
        EXPECT_TRUE(movie_holds(got, 0));  // the RIFF size, the headers' counts
        const size_t movi = got.size() - 12;
        EXPECT_EQ(fourcc_at(got, movi), "LIST");
        EXPECT_EQ(le32(got, movi + 4), 4u);
        EXPECT_EQ(fourcc_at(got, movi + 8), "movi");
        break;
      }
      case left::frames: {
        // Byte for byte the movie of the same pictures up to the fault.
        fault before_fault = f;
        before_fault.output = "ref.avi";
        before_fault.pictures.resize(static_cast<size_t>(f.frames_written));
        const run_result ref = run_program(command(before_fault), dir_.path());
        ASSERT_EQ(ref.status, 0) << ref.err;
        const bytes complete = read_file(dir_.file("ref.avi"));
        ASSERT_TRUE(movie_holds(complete, f.frames_written));
        EXPECT_TRUE(bytes_equal(read_file(out), complete));
        break;
      }
      case left::complete: {
        EXPECT_TRUE(movie_holds(read_file(out), static_cast<int>(f.pictures.size())));
        break;
      }
    }
  }

  temp_dir dir_;
};

TEST_F(Faults, EachStopsWithItsStatusAndMessage) {
  const std::string no_space = R"(^(Write on|Seek on|Finishing) the output file.*failed )"
                               R"(\(No space left on device\) bailing$)";
  const std::string no_picture = ": no picture given, nothing to do$";
  const std::string other_size =
      "frame#2: picture small.ppm is 8 x 8, but the movie's frames are 16 x 8";
  const std::string rgb24_way = R"( \(-codec rgb24 takes any size\), bailing$)";
  // clang-format off
  const std::vector<fault> faults = {
      {"output on a full device", "", "/dev/full", {"a.ppm", "b.ppm"},
       5, no_space, left::untouched},
      {"output that cannot seek", "", "pipe", {"a.ppm"},
       5, R"(^Seek on the output file failed \(Illegal seek\) bailing$)", left::untouched},
      {"output in a missing folder", "", "nowhere/out.avi", {"a.ppm"},
       4, "^Couldn't open for write nowhere/out.avi$", left::absent},
      {"output is a folder", "", "outdir", {"a.ppm"},
       4, "^Couldn't open for write outdir$", left::untouched},
      {"picture is a folder", "", "out.avi", {"a.ppm", "pics.d"},
       18, R"(^Read on pics.d failed \(Is a directory\) bailing$)", left::frames, 1},
      {"picture of another size, cram16", "", "out.avi", {"a.ppm", "b.ppm", "small.ppm"},
       22, "^cram16 " + other_size + ", bailing$", left::frames, 2},
      {"picture of another size, rgb24", "rgb24", "out.avi", {"a.ppm", "b.ppm", "small.ppm"},
       22, "^rgb24 " + other_size + ", bailing$", left::frames, 2},
      {"empty picture name", "", "out.avi", {""},
       17, R"(^can't open  \(No such file or directory\) bailing$)", left::empty},
      {"missing picture named like an option", "", "out.avi", {"a.ppm", "-x"},
       17, R"(^can't open -x \(No such file or directory\) bailing$)", left::frames, 1},
      {"picture named like an option", "", "out.avi", {"a.ppm", "-y"},
       0, "", left::complete},
      {"output is a picture", "", "b.ppm", {"a.ppm", "b.ppm"},
       4, "^Output file b.ppm is the picture b.ppm; not overwriting it$", left::untouched},
      {"output is a hard link to a picture", "", "hard.ppm", {"a.ppm", "b.ppm"},
       4, "^Output file hard.ppm is the picture b.ppm; not overwriting it$", left::untouched},
      {"output is a symlink to a picture", "", "soft.ppm", {"a.ppm", "c.ppm"},
       4, "^Output file soft.ppm is the picture c.ppm; not overwriting it$", left::untouched},
      {"no picture", "", "out.avi", {},
       3, no_picture, left::absent},
      {"no argument", "", "", {},
       3, no_picture, left::absent},
      {"width not a multiple of 4, cram16", "", "out.avi", {"w18.ppm"},
       23, "^cram16 frame#0: width 18 is not a multiple of 4, which cram16 needs" + rgb24_way,
       left::empty},
      {"height not a multiple of 4, cram16", "", "out.avi", {"h6.ppm"},
       23, "^cram16 frame#0: height 6 is not a multiple of 4, which cram16 needs" + rgb24_way,
       left::empty},
      {"an existing output and a first picture cram16 cannot code", "", "old.avi",
       {"w18.ppm", "a.ppm"},
       23, "^cram16 frame#0: width 18 is not a multiple of 4, which cram16 needs" + rgb24_way,
       left::untouched},
      {"an existing output and a first PNG picture cram16 cannot code", "", "old.avi",
       {"odd.png", "a.ppm"},
       23, "^cram16 frame#0: width 30 is not a multiple of 4, which cram16 needs" + rgb24_way,
       left::untouched},
      {"a later picture cram16 cannot code", "", "out.avi", {"a.ppm", "w18.ppm"},
       23, "^cram16 frame#1: width 18 is not a multiple of 4, which cram16 needs" + rgb24_way,
       left::frames, 1},
      {"an existing output and a missing first picture", "", "old.avi", {"nosuch.ppm", "a.ppm"},
       17, R"(^can't open nosuch.ppm \(No such file or directory\) bailing$)", left::untouched},
      {"an existing output and a damaged first picture", "", "old.avi", {"short.ppm", "a.ppm"},
       21, "^File short.ppm holds 3 of its 384 bytes of samples, bailing$", left::untouched},
      {"width not a multiple of 4, rgb24", "rgb24", "out.avi", {"w18.ppm", "w18.ppm"},
       0, "", left::complete},
  };
  // clang-format on

  const fifo_reader reader(dir_.path(), "pipe");
  ASSERT_TRUE(reader.started());
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    for (const char* name : {"out.avi", "new.avi", "ref.avi"}) {
      std::filesystem::remove(dir_.file(name));
    }
    const snapshot before = take_snapshot(in_dir(f.output.empty() ? "new.avi" : f.output));

    const run_result r = run_program(command(f), dir_.path());
    EXPECT_LT(r.status, 128) << "ended by a signal";
    EXPECT_EQ(r.status, f.status) << r.err;
    EXPECT_EQ(r.err.find("check failed"), std::string::npos) << r.err;
    if (!f.line.empty()) {
      const std::vector<std::string> lines = split_lines(r.err);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(std::regex_search(lines.back(), std::regex(f.line)))
          << "last line: " << lines.back();
    }
    check_output(f, before);
  }
}

// A file-size limit that the movie meets while its index is written, with
// SIGXFSZ ignored so that the write fails with EFBIG, is a failed write like
// any other: its line and status 5, never an abort, and the frames closed.
TEST_F(Faults, AFileSizeLimitMetInTheIndexIsAFailedWrite) {
  if (!have_tool("prlimit")) {
    std::printf("prlimit is not installed: no file-size limit to meet\n");
    return;
  }
  constexpr int kFrames = 2000;
  std::vector<std::string> argv = {reelwick_binary(), "-index", "-file", "full.avi"};
  for (int k = 0; k < kFrames; ++k) argv.push_back(k % 2 ? "a.ppm" : "b.ppm");
  const run_result full = run_program(argv, dir_.path());
  ASSERT_EQ(full.status, 0) << full.err;
  const bytes complete = read_file(dir_.file("full.avi"));
  ASSERT_TRUE(movie_holds(complete, kFrames));

  // The limit falls in the middle of idx1, the last chunk: every frame fits.
  const size_t idx1_bytes = 8 + 16 * size_t{kFrames};
  const size_t limit = complete.size() - idx1_bytes / 2;
  // Quiet: the limit holds for the trace's file too.
  argv[3] = "out.avi";
  argv.insert(argv.begin() + 1, "-q");
  argv.insert(argv.begin(), {"sh", "-c", R"(trap '' XFSZ; exec prlimit --fsize="$0" "$@")",
                             std::to_string(limit)});
  const run_result r = run_program(argv, dir_.path());
  EXPECT_EQ(r.status, kExitOutputWrite) << r.err;
  EXPECT_EQ(r.err.find("check failed"), std::string::npos) << r.err;
  const std::vector<std::string> lines = split_lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Write on the output file failed (File too large) bailing");
  // Every frame reached the file: the movie is closed there, without the
  // index that had no room.
  const bytes got = read_file(dir_.file("out.avi"));
  EXPECT_EQ(got.size(), complete.size() - idx1_bytes);
  EXPECT_TRUE(movie_holds(got, kFrames));
}

}  // namespace
}  // namespace reelwick::testing
