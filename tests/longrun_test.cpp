// Long runs cut short: killed at any moment (kill -9, the OOM killer, a CI
// timeout), or stopped by a full disk or a file-size limit. The file must
// still be a movie that players open, holding the first frames of the run,
// each whole and equal to the frame the same pictures give in a run that
// ends in order.
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/players.h"
#include "tests/test_util.h"

namespace reelwick::testing {
namespace {

constexpr int kW = 16;
constexpr int kH = 8;

// Picture n of a run: every one differs from the one before in every block.
bytes picture(int n) {
  return ppm_file(kW, kH, make_samples(kW, kH, [n](int x, int y) {
                    return std::array<uint8_t, 3>{static_cast<uint8_t>(x * 15 + n * 7),
                                                  static_cast<uint8_t>(y * 30 + n * 3),
                                                  static_cast<uint8_t>(n * 11)};
                  }));
}

bytes stream_of(int first, int count) {
  bytes s;
  for (int k = first; k < first + count; ++k) {
    const bytes p = picture(k);
    s.insert(s.end(), p.begin(), p.end());
  }
  return s;
}

// The frames of a movie as the file describes itself: the RIFF chunk as far
// as its size field says (what lies past it is a run's unfinished work), a
// header list whose sizes hold, and the frame chunks of the "movi" list,
// whose number avih and strh both give.
::testing::AssertionResult described_frames(const bytes& file, std::vector<bytes>& frames) {
  frames.clear();
  if (file.size() < 12 || fourcc_at(file, 0) != "RIFF") {
    return ::testing::AssertionFailure() << "no RIFF chunk in " << file.size() << " bytes";
  }
  const size_t riff_end = 8 + size_t{le32(file, 4)};
  if (riff_end > file.size()) {
    return ::testing::AssertionFailure()
           << "the RIFF chunk ends at " << riff_end << ", past the file's " << file.size();
  }
  const bytes riff(file.begin(), file.begin() + static_cast<ptrdiff_t>(riff_end));
  std::vector<riff_node> top;
  if (auto parsed = parse_riff_tree(riff, top); !parsed) return parsed;
  const riff_node* hdrl = nullptr;
  const riff_node* movi = nullptr;
  for (const riff_node& n : top.at(0).children) {
    if (n.type == "hdrl") hdrl = &n;
    if (n.type == "movi") movi = &n;
  }
  if (hdrl == nullptr || movi == nullptr || hdrl->children.size() < 2 ||
      hdrl->children[0].id != "avih" || hdrl->children[1].children.empty() ||
      hdrl->children[1].children[0].id != "strh") {
    return ::testing::AssertionFailure() << "no hdrl (avih, strl (strh)) and movi lists";
  }
  for (const riff_node& n : movi->children) {
    if (n.id == "00dc" || n.id == "00db") frames.push_back(n.payload(riff));
  }
  const uint32_t total = le32(hdrl->children[0].payload(riff), 16);
  const uint32_t length = le32(hdrl->children[1].children[0].payload(riff), 32);
  if (total != frames.size() || length != frames.size()) {
    return ::testing::AssertionFailure() << "avih counts " << total << " frames, strh " << length
                                         << ", the movi list holds " << frames.size();
  }
  return ::testing::AssertionSuccess();
}

class LongRunTest : public ::testing::Test {
 protected:
  std::vector<std::string> reelwick(const std::vector<std::string>& options,
                                    const std::string& output) const {
    std::vector<std::string> argv = {reelwick_binary()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-file", output, "-"});
    return argv;
  }

  // The frames a run that ends in order makes of the first `count` pictures.
  std::vector<bytes> named_run(const std::vector<std::string>& options, int count) {
    write_file(dir_.file("named.ppm"), stream_of(0, count));
    const run_result r =
        run_program(reelwick(options, "named.avi"), dir_.path(), dir_.file("named.ppm"));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<bytes> frames;
    EXPECT_TRUE(described_frames(read_file(dir_.file("named.avi")), frames));
    EXPECT_EQ(frames.size(), static_cast<size_t>(count));
    return frames;
  }

  // The movie holds the first frames of the named run, at least `at_least`
  // of them; ffprobe, where present, reads as many.
  void expect_prefix(const std::string& movie, const std::vector<std::string>& options, int fed,
                     int at_least) {
    std::vector<bytes> frames;
    ASSERT_TRUE(described_frames(read_file(movie), frames));
    EXPECT_GE(frames.size(), static_cast<size_t>(at_least));
    ASSERT_LE(frames.size(), static_cast<size_t>(fed));
    const std::vector<bytes> named = named_run(options, fed);
    for (size_t k = 0; k < frames.size() && k < named.size(); ++k) {
      EXPECT_TRUE(bytes_equal(frames[k], named[k])) << "frame " << k;
    }
    if (!have_tool("ffprobe")) {
      std::printf("ffprobe is not installed: the killed movie is not probed\n");
      return;
    }
    if (!frames.empty()) {
      EXPECT_EQ(probe_packets(movie), static_cast<int>(frames.size()));
    }
  }

  // The counts avih gives now, as a player opening the file would read them.
  int frames_in_header(const std::string& movie) const {
    const bytes file = read_file(movie);
    return file.size() < 52 ? -1 : static_cast<int>(le32(file, 48));
  }

  temp_dir dir_;
};

const std::vector<std::vector<std::string>> kOptions = {
    {"-q"}, {"-q", "-codec", "rgb24", "-index"}, {"-q", "-index", "-keyint", "5"}};

// Killed once the header is out, before any frame was brought up to date:
// an empty movie, or one of the first frame.
TEST_F(LongRunTest, KilledBeforeAnyFrameIsUpToDate) {
  for (const auto& options : kOptions) {
    SCOPED_TRACE(options.size() > 1 ? options[2] : "cram16");
    const std::string movie = dir_.file("killed.avi");
    std::remove(movie.c_str());  // the last case's, whose header would answer
    test_pipe in;
    child run(reelwick(options, movie), dir_.path(), std_stream::of(in.read_end),
              std_stream::file("/dev/null"), std_stream::file(dir_.file("trace")));
    in.close_read();
    ASSERT_TRUE(in.put(picture(0)));
    ASSERT_TRUE(wait_until([&] {
      const bytes file = read_file(movie);
      return file.size() >= 8 && le32(file, 4) != 0;
    }));
    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    expect_prefix(movie, options, 1, 0);
  }
}

// Killed mid-run, a stream still coming: every frame up to the last update.
TEST_F(LongRunTest, KilledMidRunKeepsTheFramesUpToTheLastUpdate) {
  for (const auto& options : kOptions) {
    SCOPED_TRACE(options.size() > 1 ? options[2] : "cram16");
    const std::string movie = dir_.file("killed.avi");
    std::remove(movie.c_str());  // the last case's, whose header would answer
    test_pipe in;
    child run(reelwick(options, movie), dir_.path(), std_stream::of(in.read_end),
              std_stream::file("/dev/null"), std_stream::file(dir_.file("trace")));
    in.close_read();
    // A picture now and then, until the file says it holds three frames.
    int fed = 0;
    ASSERT_TRUE(wait_until([&] {
      EXPECT_TRUE(in.put(picture(fed++)));
      return frames_in_header(movie) >= 3;
    }));
    const int up_to_date = frames_in_header(movie);
    // A few more that no update covers yet.
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(in.put(picture(fed++)));
    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    expect_prefix(movie, options, fed, up_to_date);
  }
}

// Killed while closing (the trace, unread, holds it there): every frame.
TEST_F(LongRunTest, KilledWhileClosingKeepsEveryFrame) {
  constexpr int kFrames = 3000;
  write_file(dir_.file("all.ppm"), stream_of(0, kFrames));
  for (auto options : kOptions) {
    options.erase(options.begin());  // the closing's trace pins the moment
    SCOPED_TRACE(options.empty() ? "cram16" : options[1]);
    const std::string movie = dir_.file("killed.avi");
    std::remove(movie.c_str());  // the last case's, whose header would answer
    test_pipe err;
    child run(reelwick(options, movie), dir_.path(), std_stream::file(dir_.file("all.ppm")),
              std_stream::file("/dev/null"), std_stream::of(err.write_end));
    err.close_write();
    std::string text;
    const auto drain = [&] {
      char buf[4096];
      int n = 0;
      while (ioctl(err.read_end, FIONREAD, &n) == 0 && n > 0) {
        const ssize_t got = read(err.read_end, buf, sizeof buf);
        if (got <= 0) break;
        text.append(buf, static_cast<size_t>(got));
      }
    };
    ASSERT_TRUE(wait_until([&] {
      drain();
      return text.find("Done called for AVI RIFF\n") != std::string::npos;
    }));
    // The closing's trace, a few lines per frame, fills the pipe.
    ASSERT_TRUE(wait_until([&] {
      int n = 0;
      return ioctl(err.read_end, FIONREAD, &n) == 0 && n >= 4096 && run.state() == 'S';
    }));
    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    std::vector<std::string> named_options = options;
    named_options.insert(named_options.begin(), "-q");
    expect_prefix(movie, named_options, kFrames, kFrames);
  }
}

}  // namespace
}  // namespace reelwick::testing
