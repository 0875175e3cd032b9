/*
 * Tests the raw PPM reader. Pictures come either from samples through load_picture or from files
 * written into a fresh temp_dir, and the tests compare each ppm's width, height, row pointers and
 * sample bytes with what went in. Each bad file in the table is opened inside run_until_stop. The
 * test then checks the stop's status and message, with NAME replaced by the file's path, and
 * checks that the trace starts with the reader's first line.
 */
#include "ppm/ppm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tests/test_util.h"
#include "util/fail.h"

namespace reelwick::testing {
namespace {

// Sample i is i * 7 truncated to a byte, so neighbouring samples differ (i = 37 gives 259, stored
// as 3), and a shifted or reordered row shows up as a mismatch.
bytes counting(size_t n) {
  bytes s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>(i * 7);
  return s;
}

TEST(PpmTest, ReadsARawPicture) {
  const bytes samples = counting(320 * 240 * 3);
  auto p = load_picture(320, 240, samples);
  EXPECT_EQ(p->w(), 320);
  EXPECT_EQ(p->h(), 240);
  EXPECT_EQ(p->row_ptr(0)[0], samples[0]);
  // Rows lie back to back with no padding: 239 rows of 320 * 3 = 960 bytes each is 229440.
  EXPECT_EQ(p->row_ptr(239) - p->row_ptr(0), 229440);
  // Reading all 230400 bytes from row 0 only works because rows are contiguous, so this compares
  // the whole picture at once.
  EXPECT_TRUE(bytes_equal(bytes(p->row_ptr(0), p->row_ptr(0) + samples.size()), samples));
}

// All three headers describe a 2 x 1 picture, so each must yield the same six samples unchanged.
TEST(PpmTest, AcceptsHeaderVariantsAndKeepsSamplesAsTheyStand) {
  const bytes samples = {0, 1, 15, 15, 14, 2};
  struct {
    const char* what;
    std::string header;
  } cases[] = {
      {"maxval 15: samples not stretched", "P6\n2 1\n15\n"},
      {"CRLF line ends", "P6\r\n2 1\r\n255\r\n"},
      {"text after the magic and the numbers", "P6 raw\n  2\t1 trailing\n255 max\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    bytes file(c.header.begin(), c.header.end());
    file.insert(file.end(), samples.begin(), samples.end());
    file.push_back(0xEE);  // bytes after the samples are never read
    write_file(dir.file("p.ppm"), file);
    // A fresh directory per case keeps each file from being affected by the one before.
    const ppm p(dir.file("p.ppm").c_str());
    EXPECT_EQ(p.w(), 2);
    EXPECT_EQ(p.h(), 1);
    EXPECT_TRUE(bytes_equal(bytes(p.row_ptr(0), p.row_ptr(0) + 6), samples));
  }
}

TEST(PpmTest, TracesThePictureAndItsSamples) {
  temp_dir dir;
  const std::string path = dir.file("p.ppm");
  write_file(path, ppm_file(1, 1, {1, 2, 3}));
  ::testing::internal::CaptureStderr();
  { const ppm p(path.c_str()); }
  // mask_addresses turns every printed pointer into ADDR, so these lines match on any run.
  const std::vector<std::string> lines = {"ppm for " + path + " at ADDR", "ppm image at ADDR"};
  EXPECT_EQ(split_lines(mask_addresses(::testing::internal::GetCapturedStderr())), lines);
}

struct bad_picture {
  const char* what;
  std::string contents;  // written to the file; "<dir>" makes a directory, "<none>" nothing
  int status;
  const char* message;  // regex; NAME stands for the file's path
  // A pipe is used so that the short-file check cannot rely on the file's size and must notice the
  // missing bytes while reading.
  bool piped = false;   // read through a pipe, whose size no one can know beforehand
};

// The order of checks shows in the messages. Opening comes first, then reading the three header
// lines, then the magic number (P3 with 0 x 0 still reports the format), then the limits. 30000 x
// 30000 x 3 is 2700000000 bytes, above 2147483647. 20000 x 20000 x 3 is 1200000000, which is
// within the limit, so that file fails only on length. 2 x 2 needs 12 bytes, and "01234567890" is
// 11.
const bad_picture kBadPictures[] = {
    {"missing", "<none>", kExitPictureOpen,
     "can't open NAME \\(No such file or directory\\) bailing"},
    {"a directory", "<dir>", kExitPictureRead, "Read on NAME failed \\(Is a directory\\) bailing"},
    {"empty", "", kExitPictureRead, "Read on NAME failed \\(unexpected end of file\\) bailing"},
    {"only the magic line", "P6\n", kExitPictureRead, "Read on NAME failed"},
    {"no maxval line", "P6\n4 4\n", kExitPictureRead, "Read on NAME failed"},
    {"P3", "P3\n1 1\n255\n1 2 3\n", kExitPictureFormat,
     "File NAME is not a RAWBITS ppm file, bailing"},
    {"P5", "P5\n1 1\n255\n\x01", kExitPictureFormat, "not a RAWBITS ppm file"},
    {"magic checked first", "P3\n0 0\n0\n", kExitPictureFormat, "not a RAWBITS ppm file"},
    {"comment line", "P6\n# made by hand\n1 1\n255\n\x01\x02\x03", kExitPictureLimit,
     "File NAME has no width and height on its second line"},
    {"one number", "P6\n320\n255\n", kExitPictureLimit, "no width and height"},
    {"width 0", "P6\n0 240\n255\n", kExitPictureLimit, "File NAME is 0 x 240 pixels"},
    {"height 0", "P6\n320 0\n255\n", kExitPictureLimit, "is 320 x 0 pixels"},
    {"negative width", "P6\n-4 4\n255\n", kExitPictureLimit, "is -4 x 4 pixels"},
    {"more than 2^31 - 1 bytes of samples", "P6\n30000 30000\n255\n", kExitPictureLimit,
     "is 30000 x 30000 pixels; the reader takes at least 1 x 1 and at most 2147483647 bytes"},
    {"sides whose product overflows 64 bits", "P6\n-2147483648 2147483647\n255\n",
     kExitPictureLimit, "is -2147483648 x 2147483647 pixels"},
    {"width beyond int", "P6\n2147483648 1\n255\n", kExitPictureLimit,
     "width or height too large for the reader"},
    {"height far beyond int", "P6\n1 99999999999999999999\n255\n", kExitPictureLimit,
     "width or height too large"},
    {"maxval 0", "P6\n1 1\n0\n\x01\x02\x03", kExitPictureLimit,
     "no maximum sample value from 1 to 255 on its third line"},
    {"maxval 256", "P6\n1 1\n256\n\x01\x02\x03", kExitPictureLimit, "no maximum sample value"},
    {"maxval missing", "P6\n1 1\nmax\n\x01\x02\x03", kExitPictureLimit, "no maximum sample value"},
    {"one byte short", "P6\n2 2\n255\n01234567890", kExitPictureLimit,
     "File NAME holds 11 of its 12 bytes of samples, bailing"},
    {"huge header, tiny file", "P6\n20000 20000\n255\nxyz", kExitPictureLimit,
     "holds 3 of its 1200000000 bytes"},
    {"one byte short through a pipe", "P6\n2 2\n255\n01234567890", kExitPictureLimit,
     "File NAME holds 11 of its 12 bytes of samples, bailing", true},
};

TEST(PpmTest, RefusesBadPicturesWithTheirStatus) {
  for (const bad_picture& c : kBadPictures) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    std::string path = dir.file("pic.ppm");
    int pipe_end = -1;
    if (c.piped) {
      // Filled and closed at the far end: the reader meets the end of the
      // samples only when it gets there.
      int fds[2];
      // The contents are a few bytes, so the whole write fits in the pipe before anyone reads it.
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(write(fds[1], c.contents.data(), c.contents.size()),
                static_cast<ssize_t>(c.contents.size()));
      close(fds[1]);
      pipe_end = fds[0];
      // The reader is given a path, so the pipe's read end is named through /proc/self/fd.
      path = "/proc/self/fd/" + std::to_string(pipe_end);
    } else if (c.contents == "<dir>") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (c.contents != "<none>") {
      write_file(path, c.contents);
    }
    // The ppm is built inside the lambda, so a stop during construction is caught and its status,
    // message and trace are returned in r.
    const stop_result r = run_until_stop([&] { ppm p(path.c_str()); });
    EXPECT_TRUE(stopped_with(r, c.status, with_name(c.message, path)));
    // The trace line comes first, before any attempt to open the file.
    EXPECT_TRUE(std::regex_search(r.trace, std::regex("^ppm for " + path + " at 0x[0-9a-f]+\n")))
        << r.trace;
    // The read end stays open until after the run so that the /proc path is still valid while the
    // ppm reads it.
    if (pipe_end >= 0) close(pipe_end);
  }
}

TEST(PpmDeathTest, RowOutsideThePictureIsABug) {
  auto p = load_picture(1, 2, counting(6));
  // With height 2, only rows 0 and 1 are valid; row 2 and row -1 each fail the bounds check and
  // end the process.
  EXPECT_DEATH(p->row_ptr(2), "check failed: row >= 0 && row < height_");
  EXPECT_DEATH(p->row_ptr(-1), "check failed: row >= 0 && row < height_");
}

}  // namespace
}  // namespace reelwick::testing
