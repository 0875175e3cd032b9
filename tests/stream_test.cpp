// Pictures as users have them: lists that mix PPM and PNG files, a stream of
// pictures on standard input, a first picture that can be read only once, and
// decoding ahead on threads, which changes nothing a run writes or prints.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "source/decode_pool.h"
#include "source/source.h"
#include "tests/png_writer.h"
#include "tests/test_util.h"
#include "util/fail.h"
#include "util/log.h"

namespace reelwick::testing {
namespace {

constexpr int kW = 16;
constexpr int kH = 12;
constexpr int kPictures = 12;  // more than the pictures decoded ahead at once

// Picture k as a PPM file (qk.ppm) and as a PNG file of the same pixels
// (pk.png), the PNG files of several kinds.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int kinds[][2] = {{8, kRgb}, {4, kPalette}, {16, kGrey}, {8, kRgba}};
    for (int k = 0; k < kPictures; ++k) {
      const auto& kind = kinds[k % 4];
      const png_image img =
          random_png_image(kW, kH, kind[0], kind[1], k % 3 == 0, 100u + static_cast<uint32_t>(k));
      write_file(dir_.file(ppm_name(k)), ppm_file(kW, kH, expected_rgb(img)));
      write_file(dir_.file(png_name(k)), png_file(img));
    }
  }

  static std::string ppm_name(int k) { return format("q%d.ppm", k); }
  static std::string png_name(int k) { return format("p%d.png", k); }

  run_result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {reelwick_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir_.path());
  }

  // Starts a run on a stream of three PNG pictures and the first half of a
  // fourth, sent through `in`, its trace going to the file "trace"; returns
  // the second half, not yet sent.
  bytes start_half_come(test_pipe& in) {
    bytes head;
    for (int k = 0; k < 3; ++k) {
      const bytes one = read_file(dir_.file(png_name(k)));
      head.insert(head.end(), one.begin(), one.end());
    }
    const bytes last = read_file(dir_.file(png_name(3)));
    const auto half = static_cast<std::ptrdiff_t>(last.size() / 2);
    head.insert(head.end(), last.begin(), last.begin() + half);
    EXPECT_TRUE(in.put(head));
    run_ = std::make_unique<child>(
        std::vector<std::string>{reelwick_binary(), "-file", "m.avi", "-stdin"}, dir_.path(),
        std_stream::of(in.read_end), std_stream::file("/dev/null"),
        std_stream::file(dir_.file("trace")));
    in.close_read();
    return bytes(last.begin() + half, last.end());
  }

  std::string trace() const {
    const bytes t = read_file(dir_.file("trace"));
    return std::string(t.begin(), t.end());
  }

  // A shell command line run in the folder, with the binary as $R.
  run_result shell(const std::string& command) {
    return run_program({"sh", "-c", "R='" + reelwick_binary() + "'; " + command}, dir_.path());
  }

  static std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += " " + n;
    return s;
  }

  temp_dir dir_;
  std::unique_ptr<child> run_;  // started by start_half_come()
};

TEST_F(SourceTest, AStreamMakesTheMovieOfThePicturesNamed) {
  struct {
    const char* what;
    std::vector<std::string> options;
    int png_every;  // picture k is PNG when k % png_every == 0; 0: none
  } cases[] = {
      {"PPM only", {}, 0},
      {"PNG only", {}, 1},
      {"mixed", {}, 3},
      {"mixed, rgb24, index", {"-codec", "rgb24", "-index"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    names.reserve(kPictures);
    for (int k = 0; k < kPictures; ++k) {
      names.push_back(c.png_every > 0 && k % c.png_every == 0 ? png_name(k) : ppm_name(k));
    }
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-file", "named.avi"});
    args.insert(args.end(), names.begin(), names.end());
    const run_result named = run(args);
    ASSERT_EQ(named.status, 0) << named.err;

    std::string options;
    for (const std::string& o : c.options) options += " " + o;
    const run_result streamed =
        shell("cat" + joined(names) + " | \"$R\"" + options + " -file streamed.avi -stdin");
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    const bytes movie = read_file(dir_.file("named.avi"));
    EXPECT_TRUE(bytes_equal(read_file(dir_.file("streamed.avi")), movie));
    // The headers' frame count, written as 0, was patched at the close.
    EXPECT_EQ(le32(movie, 48), uint32_t{kPictures});
    // Each picture is read once, the first one too, and named by its place.
    for (int k = 0; k < kPictures; ++k) {
      const std::string line = (names[static_cast<size_t>(k)].back() == 'g' ? "png" : "ppm") +
                               std::string(" for stdin#") + std::to_string(k) + " at";
      const size_t at = streamed.err.find(line);
      EXPECT_NE(at, std::string::npos) << line;
      EXPECT_EQ(at, streamed.err.rfind(line)) << line;
    }
  }
}

TEST_F(SourceTest, AnEmptyStreamIsNoPicture) {
  const run_result r = shell("\"$R\" -file empty.avi -stdin < /dev/null");
  EXPECT_EQ(r.status, kExitUsage);
  const auto lines = split_lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), reelwick_binary() + ": no picture given, nothing to do");
  EXPECT_FALSE(file_exists(dir_.file("empty.avi")));
}

// A named pipe or /dev/stdin cannot be read twice: the first picture is read
// once and kept for the first frame. What follows the picture is left unread,
// as it is in a file.
TEST_F(SourceTest, AFirstPictureThatCanBeReadOnceIsKept) {
  ASSERT_EQ(mkfifo(dir_.file("pipe").c_str(), 0600), 0);
  struct {
    const char* what;
    std::string command;
    std::string alone;  // the picture the movie must be made of
  } cases[] = {
      {"a named pipe carrying three PPM pictures",
       "cat q0.ppm q1.ppm q2.ppm > pipe & \"$R\" -file out.avi pipe; s=$?; wait; exit $s",
       ppm_name(0)},
      {"a named pipe carrying a PNG and a PPM picture",
       "cat p1.png q2.ppm > pipe & \"$R\" -file out.avi pipe; s=$?; wait; exit $s", png_name(1)},
      {"/dev/stdin carrying three pictures",
       "cat q3.ppm q4.ppm q5.ppm | \"$R\" -file out.avi /dev/stdin", ppm_name(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(dir_.file("out.avi").c_str());
    const run_result r = shell(c.command);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run({"-file", "alone.avi", c.alone}).status, 0);
    EXPECT_TRUE(bytes_equal(read_file(dir_.file("out.avi")), read_file(dir_.file("alone.avi"))));
  }
}

// A picture that comes in two parts, the second after a while, as from a
// capture loop: the frames before it reach the movie before its second part
// is sent, and it makes its own frame once it has come whole.
TEST_F(SourceTest, AStreamHandsOverEveryWholePictureAtOnce) {
  test_pipe in;
  const bytes rest = start_half_come(in);
  ASSERT_TRUE(run_->started()) << run_->spawn_error();
  // The pipe holds the rest of the run's input until the test sends it.
  EXPECT_TRUE(wait_until([&] {
    return trace().find("WRITE cram16 frame#2\n") != std::string::npos;
  })) << trace();
  EXPECT_EQ(trace().find("png for stdin#3"), std::string::npos) << trace();

  ASSERT_TRUE(in.put(rest));
  in.close_write();
  ASSERT_EQ(run_->wait(), 0) << trace();
  EXPECT_EQ(le32(read_file(dir_.file("m.avi")), 48), 4u);
}

// A producer may leave its pipe non-blocking (Node.js does, for one): where
// the stream runs dry for a moment, the run waits for the rest as it does on
// a pipe that blocks, and makes the same movie.
TEST_F(SourceTest, AStreamThatDoesNotBlockIsWaitedFor) {
  const std::vector<std::string> names = {ppm_name(0), png_name(1), ppm_name(2), png_name(3)};
  std::vector<std::string> args = {"-q", "-file", "named.avi"};
  args.insert(args.end(), names.begin(), names.end());
  const run_result named = run(args);
  ASSERT_EQ(named.status, 0) << named.err;

  test_pipe in;
  ASSERT_EQ(fcntl(in.read_end, F_SETFL, fcntl(in.read_end, F_GETFL) | O_NONBLOCK), 0);
  child run({reelwick_binary(), "-q", "-file", "streamed.avi", "-stdin"}, dir_.path(),
            std_stream::of(in.read_end), std_stream::file("/dev/null"),
            std_stream::file(dir_.file("trace")));
  ASSERT_TRUE(run.started()) << run.spawn_error();
  in.close_read();
  // Each picture in pieces, a pause after each: inside the header's lines, in
  // the samples, whole.
  for (const std::string& name : names) {
    const bytes one = read_file(dir_.file(name));
    size_t at = 0;
    for (const size_t end : {size_t{2}, size_t{9}, one.size() / 2, one.size()}) {
      const bytes piece(one.begin() + static_cast<std::ptrdiff_t>(at),
                        one.begin() + static_cast<std::ptrdiff_t>(end));
      ASSERT_TRUE(in.put(piece)) << "the run ended early: " << trace();
      at = end;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  in.close_write();
  ASSERT_EQ(run.wait(), 0) << trace();
  EXPECT_TRUE(bytes_equal(read_file(dir_.file("streamed.avi")), read_file(dir_.file("named.avi"))));
}

// A stop signal while the thread that reads the pipe waits for the rest of a
// PNG picture: the run ends at once and closes the frames before it.
TEST_F(SourceTest, AStopWhileAStreamedPictureIsHalfComeClosesTheFramesBeforeIt) {
  test_pipe in;
  start_half_come(in);
  ASSERT_TRUE(run_->started()) << run_->spawn_error();
  ASSERT_TRUE(wait_until([&] {
    return trace().find("WRITE cram16 frame#2\n") != std::string::npos;
  })) << trace();
  ASSERT_EQ(kill(run_->pid(), SIGTERM), 0);
  EXPECT_EQ(run_->wait(), 128 + SIGTERM) << trace();
  EXPECT_FALSE(run_->killed());
  const std::vector<std::string> lines = split_lines(trace());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Stopped by SIGTERM, bailing");
  EXPECT_TRUE(movie_holds(read_file(dir_.file("m.avi")), 3));
}

TEST_F(SourceTest, DecodingAheadOnThreadsChangesNothing) {
  // A damaged PNG late in the run: everything before it, in order, then its stop.
  bytes bad = read_file(dir_.file(png_name(9)));
  bad[40] ^= 0xFF;  // inside the first chunk after IHDR
  write_file(dir_.file("bad.png"), bad);
  std::vector<std::string> names;
  names.reserve(kPictures);
  for (int k = 0; k < kPictures; ++k) {
    names.push_back(dir_.file(k == 9 ? "bad.png" : k % 3 == 1 ? ppm_name(k) : png_name(k)));
  }
  bytes stream;
  for (const std::string& n : names) {
    const bytes one = read_file(n);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  write_file(dir_.file("stream"), stream);

  for (const bool from_stream : {false, true}) {
    SCOPED_TRACE(from_stream ? "a stream" : "a list of names");
    std::vector<source_run> runs;
    for (const int workers : {1, 2, 8}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      FILE* in = std::fopen(dir_.file("stream").c_str(), "rb");
      ASSERT_NE(in, nullptr);
      auto source = from_stream ? stream_source(in, workers) : file_list_source(names, workers);
      runs.push_back(run_source(*source, from_stream ? 0 : kPictures));
      source.reset();
      std::fclose(in);
      EXPECT_TRUE(stopped_with(runs.back().stop, kExitPictureDamaged, "is damaged"));
      if (runs.size() > 1) {
        EXPECT_EQ(runs.back().trace, runs.front().trace);
        EXPECT_TRUE(bytes_equal(runs.back().movie, runs.front().movie));
      }
    }
    // Nine frames made it, and the picture that stopped the run was traced last.
    EXPECT_EQ(le32(runs.front().movie, 48), 9u);
    const std::string last = from_stream ? "png for stdin#9 at ADDR" : "png for " + names[9];
    EXPECT_NE(runs.front().trace.find(last), std::string::npos) << runs.front().trace;
  }
}

// A pool given fewer threads than it asked for decodes on those it got; with
// none at all, on the thread that submits the job.
TEST(DecodePoolTest, DecodesOnTheThreadsItCanGet) {
  for (const int allowed : {0, 1, 3}) {
    SCOPED_TRACE(std::to_string(allowed) + " threads to be had");
    int started = 0;
    const thread_starter start = [&](std::function<void()> body) {
      if (started == allowed) throw std::system_error(EAGAIN, std::generic_category());
      ++started;
      return std::thread(std::move(body));
    };
    std::mutex mu;
    std::set<std::thread::id> ran_on;
    decode_pool pool(4, start);
    EXPECT_EQ(pool.workers(), allowed);
    std::vector<std::future<decoded>> results;
    results.reserve(8);
    for (int k = 0; k < 8; ++k) {
      results.push_back(pool.submit([&] {
        const std::lock_guard<std::mutex> lock(mu);
        ran_on.insert(std::this_thread::get_id());
        return decoded{std::make_unique<png>(), std::nullopt};
      }));
    }
    for (auto& r : results) EXPECT_NE(r.get().picture, nullptr);
    const bool on_caller = ran_on.count(std::this_thread::get_id()) > 0;
    EXPECT_EQ(on_caller, allowed == 0);
  }
}

// A thread that fails to start for want of memory, after others started,
// ends the pool's making: those others are stopped, and the failure goes on
// to the caller, who reports it as any memory that could not be had.
TEST(DecodePoolTest, AThreadWithoutMemoryStopsTheOnesStarted) {
  int started = 0;
  const thread_starter start = [&](std::function<void()> body) {
    if (started == 2) throw std::bad_alloc();
    ++started;
    return std::thread(std::move(body));
  };
  EXPECT_THROW(decode_pool(4, start), std::bad_alloc);
  EXPECT_EQ(started, 2);
}

// Workers are started with the stop signals blocked, so that not even their
// first moments can take one; the starting thread's own mask is left as it was.
TEST(DecodePoolTest, WorkersAreBornWithTheStopSignalsBlocked) {
  const auto blocked = [] {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 &&
           sigismember(&now, SIGHUP) == 1;
  };
  ASSERT_FALSE(blocked());
  std::vector<bool> at_start;
  const thread_starter start = [&](std::function<void()> body) {
    at_start.push_back(blocked());  // what a new thread inherits
    return std::thread(std::move(body));
  };
  {
    decode_pool pool(3, start);
    EXPECT_EQ(pool.workers(), 3);
    EXPECT_TRUE(pool.submit([&] {
                      decoded d;
                      if (blocked()) d.picture = std::make_unique<png>();
                      return d;
                    })
                    .get()
                    .picture);
  }
  EXPECT_EQ(at_start, std::vector<bool>(3, true));
  EXPECT_FALSE(blocked());
}

// Pictures decoded ahead: four per worker, within 256 MiB of samples, at
// least one; none without a worker.
TEST(DecodePoolTest, PicturesAheadAreBoundedByTheirBytes) {
  constexpr int64_t k4k = int64_t{3840} * 2160 * 3;
  const struct {
    int workers;
    int64_t bytes;
    int ahead;
  } cases[] = {
      {1, 48, 4}, {8, 48, 32}, {64, k4k, 10}, {2, int64_t{1} << 30, 1}, {0, 48, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pictures_ahead(c.workers, c.bytes), c.ahead) << c.workers << " x " << c.bytes;
  }
}

// A run that can start no thread (a container's limit; here pthread_create
// fails for every thread) decodes its PNG pictures on the main thread: the
// same movie and the same trace as a run with workers.
TEST_F(SourceTest, ARunThatCanStartNoThreadMakesTheSameMovie) {
  if (!kCanReplaceThreads) {
    std::printf("pthread_create cannot be replaced under a sanitizer: not run\n");
    return;
  }
  std::vector<std::string> argv = {reelwick_binary(), "-file", "m.avi"};
  for (int k = 0; k < kPictures; ++k) argv.push_back(k % 3 == 1 ? ppm_name(k) : png_name(k));
  const std::vector<run_output> runs = runs_with_and_without_threads(argv, dir_, "m.avi");
  EXPECT_EQ(runs[0].status, 0) << "with threads: " << runs[0].err;
  EXPECT_EQ(runs[1].status, 0) << "without threads: " << runs[1].err;
  EXPECT_TRUE(movie_holds(runs[0].movie, kPictures));
  EXPECT_TRUE(bytes_equal(runs[1].movie, runs[0].movie));
  EXPECT_EQ(mask_addresses(runs[1].err), mask_addresses(runs[0].err));
}

// Workers are counted from the cores the run may use: one for a run held to
// one core, however many the machine has.
TEST_F(SourceTest, WorkersAreCountedFromTheCoresTheRunMayUse) {
  if (!have_tool("taskset") || kUnderThreadSanitizer) {
    std::printf("taskset is not installed, or ThreadSanitizer adds threads: not run\n");
    return;
  }
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  // The threads of a run held to core 0 while it waits for the named pipe's
  // writer, after the pictures before it.
  const auto threads_waiting = [&](const std::vector<std::string>& pictures) {
    std::vector<std::string> argv = {"taskset", "-c", "0", reelwick_binary(), "-file", "m.avi"};
    argv.insert(argv.end(), pictures.begin(), pictures.end());
    argv.push_back("fifo");
    child run(argv, dir_.path(), std_stream::file("/dev/null"), std_stream::file("/dev/null"),
              std_stream::file("/dev/null"));
    EXPECT_TRUE(run.started()) << run.spawn_error();
    EXPECT_TRUE(wait_until([&] { return run.waits_to_read(); }));
    const int threads = run.threads();
    EXPECT_EQ(kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.wait(), 128 + SIGTERM);
    return threads;
  };
  // PPM pictures start no worker: what the process has besides them.
  const int without_workers = threads_waiting({ppm_name(0), ppm_name(1)});
  EXPECT_EQ(threads_waiting({png_name(0), png_name(1), png_name(2)}), without_workers + 1);
}

}  // namespace
}  // namespace reelwick::testing
