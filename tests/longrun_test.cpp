// Long runs cut short: killed at any moment (kill -9, the OOM killer, a CI
// timeout), or stopped by a full disk or a file-size limit. The file must
// still be a movie that players open, holding the first frames of the run,
// each whole and equal to the frame the same pictures give in a run that
// ends in order.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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
bytes picture(int n, int w = kW, int h = kH) {
  return ppm_file(w, h, make_samples(w, h, [n](int x, int y) {
                    return std::array<uint8_t, 3>{static_cast<uint8_t>(x * 15 + n * 7),
                                                  static_cast<uint8_t>(y * 30 + n * 3),
                                                  static_cast<uint8_t>(n * 11)};
                  }));
}

bytes stream_of(int first, int count, int w = kW, int h = kH) {
  bytes s;
  for (int k = first; k < first + count; ++k) {
    const bytes p = picture(k, w, h);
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
    argv.insert(argv.end(), {"-file", output, "-stdin"});
    return argv;
  }

  // The frames a run that ends in order makes of the first `count` pictures.
  std::vector<bytes> named_run(const std::vector<std::string>& options, int count, int w = kW,
                               int h = kH) {
    write_file(dir_.file("named.ppm"), stream_of(0, count, w, h));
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
                     int at_least, int w = kW, int h = kH) {
    std::vector<bytes> frames;
    ASSERT_TRUE(described_frames(read_file(movie), frames));
    EXPECT_GE(frames.size(), static_cast<size_t>(at_least));
    ASSERT_LE(frames.size(), static_cast<size_t>(fed));
    const std::vector<bytes> named = named_run(options, fed, w, h);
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
    ASSERT_TRUE(wait_until([&] {
      err.take_ready(text);
      return text.find("Done called for AVI RIFF\n") != std::string::npos;
    }));
    // The closing's trace, a few lines per frame, fills the pipe.
    ASSERT_TRUE(wait_until([&] {
      int n = 0;
      return ioctl(err.read_end, FIONREAD, &n) == 0 && n >= 4096 && run.waits_to_write(2);
    }));
    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    std::vector<std::string> named_options = options;
    named_options.insert(named_options.begin(), "-q");
    expect_prefix(movie, named_options, kFrames, kFrames);
  }
}

// The closing's trace still lists every frame: a "Done called for" line
// each in order, then a "Sized" line each in reverse order with the size the
// movie gives the frame, though no frame keeps a chunk of its own.
TEST_F(LongRunTest, TheClosingsTraceListsEveryFrame) {
  constexpr int kFrames = 300;
  for (const std::string codec : {"cram16", "rgb24"}) {
    SCOPED_TRACE(codec);
    write_file(dir_.file("all.ppm"), stream_of(0, kFrames));
    const run_result r =
        run_program(reelwick({"-codec", codec}, "traced.avi"), dir_.path(), dir_.file("all.ppm"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<bytes> frames;
    ASSERT_TRUE(described_frames(read_file(dir_.file("traced.avi")), frames));
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    std::string expected = "Done called for movi chunk\n";
    for (int k = 0; k < kFrames; ++k) {
      expected += "Done called for " + codec + " frame#" + std::to_string(k) + "\n";
    }
    for (int k = kFrames - 1; k >= 0; --k) {
      expected += "Sized (dopeer) '" + codec + " frame#" + std::to_string(k) + "' as " +
                  std::to_string(frames[static_cast<size_t>(k)].size() + 8) + " bytes\n";
    }
    expected += "Sized (dopeer) 'movi chunk' as ";
    EXPECT_NE(r.err.find(expected), std::string::npos);
  }
}

// Runs reelwick on the stream file `in` with a file-size limit, SIGXFSZ at
// its default action (which would kill it), and standard error to `err`.
// Returns the status as run_program does.
int run_with_size_limit(const std::vector<std::string>& argv, const std::string& in,
                        const std::string& err, rlim_t limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
    signal(SIGXFSZ, SIG_DFL);
    const int fd0 = open(in.c_str(), O_RDONLY);
    const int fd2 = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd0 < 0 || fd2 < 0) _exit(126);
    dup2(fd0, 0);
    dup2(fd2, 2);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int ws = 0;
  if (pid < 0 || waitpid(pid, &ws, 0) != pid) return -1;
  return WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : WEXITSTATUS(ws);
}

// Where the first frame chunk of a closed movie begins.
size_t first_frame_at(const bytes& movie) {
  for (size_t at = 12; at + 8 <= movie.size();) {
    const std::string id = fourcc_at(movie, at);
    if (id == "00db" || id == "00dc") return at;
    at += (id == "RIFF" || id == "LIST") ? 12 : 8 + size_t{le32(movie, at + 4)};
  }
  return 0;
}

bool has_idx1(const bytes& movie) {
  for (const leaf_chunk& c : parse_chunks(movie)) {
    if (c.id == "idx1") return true;
  }
  return false;
}

// A file-size limit stops the run with status 5 and its line; the movie is
// cut back to the frames that fit and closed there, with its index when the
// limit leaves room for it.
TEST_F(LongRunTest, AFileSizeLimitClosesTheFramesThatFit) {
  constexpr int kFrames = 12;
  constexpr int kFit = 5;
  constexpr size_t kFrameChunk = 8 + kW * kH * 3;  // rgb24 rows need no padding here
  const struct {
    const char* what;
    std::vector<std::string> options;
    size_t room;  // bytes past the last frame that fits
    bool index;
  } cases[] = {
      {"rgb24", {"-q", "-codec", "rgb24"}, 100, false},
      {"rgb24 with an index that fits", {"-q", "-codec", "rgb24", "-index"}, 100, true},
      {"rgb24 with no room for the index", {"-q", "-codec", "rgb24", "-index"}, 40, false},
  };
  write_file(dir_.file("all.ppm"), stream_of(0, kFrames));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<bytes> named = named_run(c.options, kFrames);
    const size_t header = first_frame_at(read_file(dir_.file("named.avi")));
    ASSERT_GT(header, 0u);
    const std::string movie = dir_.file("limited.avi");
    const int status = run_with_size_limit(reelwick(c.options, movie), dir_.file("all.ppm"),
                                           dir_.file("err"), header + kFit * kFrameChunk + c.room);
    EXPECT_EQ(status, 5);
    const bytes err = read_file(dir_.file("err"));
    EXPECT_EQ(std::string(err.begin(), err.end()),
              "Write on the output file failed (File too large) bailing\n");
    const bytes file = read_file(movie);
    EXPECT_TRUE(movie_holds(file, kFit));
    EXPECT_EQ(has_idx1(file), c.index);
    expect_prefix(movie, c.options, kFrames, kFit);
  }
}

// A full disk: a small tmpfs, where the tests may mount one.
TEST_F(LongRunTest, AFullDiskClosesTheFramesThatFit) {
  constexpr int kFrames = 20;
  constexpr int kSide = 64;  // frames of 12 KiB, a few pages each
  const std::string disk = dir_.file("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                 << "): the full disk is not tried";
  }
  write_file(dir_.file("all.ppm"), stream_of(0, kFrames, kSide, kSide));
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-q", "-codec", "rgb24"},
        std::vector<std::string>{"-q", "-codec", "rgb24", "-index"},
        std::vector<std::string>{"-q", "-index"}}) {
    SCOPED_TRACE(options.back());
    const std::string movie = disk + "/full.avi";
    std::remove(movie.c_str());
    const run_result r = run_program(reelwick(options, movie), dir_.path(), dir_.file("all.ppm"));
    const bool filled = r.status == 5;
    if (!filled) {
      // cram16 frames of these pictures may all fit.
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.err, "Write on the output file failed (No space left on device) bailing\n");
    expect_prefix(movie, options, kFrames, 1, kSide, kSide);
  }
  umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace reelwick::testing
