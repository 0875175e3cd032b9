// Runs that stop after the movie was begun, as users meet them: a bad
// picture, a stream that ends inside a picture, a signal while the run waits
// for input, the size limit. Each must leave a closed movie of the frames
// written before the stop, one that players open and play, and end with its
// own status and its line last.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "avi/avi_writer.h"
#include "tests/players.h"
#include "tests/png_writer.h"
#include "tests/test_util.h"
#include "util/fail.h"

namespace reelwick::testing {
namespace {

constexpr int kW = 16;
constexpr int kH = 8;

// Picture `n` of a set that differ from each other in every block.
bytes picture_samples(int n) {
  return make_samples(kW, kH, [n](int x, int y) {
    return std::array<uint8_t, 3>{static_cast<uint8_t>(x * 15 + n * 60),
                                  static_cast<uint8_t>(y * 30 + n * 20),
                                  static_cast<uint8_t>(200 - n * 50)};
  });
}

const std::vector<std::string> kPictures = {"a.ppm", "b.ppm", "c.ppm", "d.ppm"};

std::vector<std::string> first(const std::vector<std::string>& names, int k) {
  return {names.begin(), names.begin() + k};
}

// The codec the options choose.
std::string codec_of(const std::vector<std::string>& options) {
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] == "-codec") return options[i + 1];
  }
  return "cram16";
}

bool is_quiet(const std::vector<std::string>& options) {
  return std::find(options.begin(), options.end(), "-q") != options.end();
}

// The line `back` lines before the last one of a trace ("" when there is
// none).
std::string line_from_end(const std::string& trace, size_t back) {
  const std::vector<std::string> lines = split_lines(trace);
  return lines.size() > back ? lines[lines.size() - 1 - back] : "";
}

// The closing of a movie ends with the line that sizes the RIFF chunk.
std::string sized_riff_line(const bytes& movie) {
  return "Sized (dirrect) 'AVI RIFF' as " + std::to_string(movie.size()) + " bytes";
}

// Players open the movie and play exactly the frames of `reference`.
void expect_plays_like(const std::string& movie, const std::string& reference, int frames) {
  if (!have_tool("ffprobe") || !have_tool("ffmpeg")) {
    std::printf("ffmpeg or ffprobe is not installed: movies not played\n");
    return;
  }
  EXPECT_EQ(probe_packets(movie), frames);
  std::vector<std::string> sums;
  std::vector<std::string> expected;
  ASSERT_TRUE(frame_md5s(movie, sums));
  ASSERT_TRUE(frame_md5s(reference, expected));
  EXPECT_EQ(sums.size(), static_cast<size_t>(frames));
  EXPECT_EQ(sums, expected);
}

// A folder of pictures, a named pipe, a scratch folder for TMPDIR, and runs
// of reelwick in it.
class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < kPictures.size(); ++i) {
      write_file(dir_.file(kPictures[i]), ppm_file(kW, kH, picture_samples(static_cast<int>(i))));
    }
    write_file(dir_.file("short.ppm"), "P6\n16 8\n255\nabc");
    write_file(dir_.file("small.ppm"), ppm_file(8, 8, bytes(8 * 8 * 3, 9)));
    std::filesystem::create_directory(dir_.file("pics.d"));
    std::filesystem::create_directory(dir_.file("tmp"));
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    initial_ = listing();
  }

  std::vector<std::string> reelwick(const std::vector<std::string>& options,
                                    const std::vector<std::string>& pictures,
                                    const std::string& output = "m.avi") const {
    std::vector<std::string> argv = {reelwick_binary()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-file", output});
    argv.insert(argv.end(), pictures.begin(), pictures.end());
    return argv;
  }

  // Starts reelwick with standard input from `in`, standard error to a file.
  std::unique_ptr<child> start(const std::vector<std::string>& argv, const std_stream& in) const {
    return std::make_unique<child>(argv, dir_.path(), in, std_stream::file("/dev/null"),
                                   std_stream::file(dir_.file("trace")),
                                   std::vector<std::string>{"TMPDIR=" + dir_.file("tmp")});
  }

  // Runs reelwick with the pictures of a stream on its standard input, a pipe.
  run_result run_stream(const std::vector<std::string>& options, const bytes& stream,
                        const std::string& output = "m.avi") const {
    test_pipe in;
    auto c = start(reelwick(options, {"-stdin"}, output), std_stream::of(in.read_end));
    in.close_read();
    // A short stream fits in the pipe: nothing waits for the other side.
    EXPECT_TRUE(in.put(stream));
    in.close_write();
    const int status = c->wait();
    return {status, trace(), ""};
  }

  run_result run_list(const std::vector<std::string>& options,
                      const std::vector<std::string>& pictures,
                      const std::string& output = "m.avi") const {
    auto c = start(reelwick(options, pictures, output), std_stream::file("/dev/null"));
    const int status = c->wait();
    return {status, trace(), ""};
  }

  bytes stream_of(const std::vector<std::string>& names) const {
    bytes s;
    for (const std::string& name : names) {
      const bytes one = read_file(dir_.file(name));
      s.insert(s.end(), one.begin(), one.end());
    }
    return s;
  }

  std::string trace() const {
    const bytes b = read_file(dir_.file("trace"));
    return std::string(b.begin(), b.end());
  }

  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      names.push_back(e.path().lexically_relative(dir_.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Nothing was left behind but the files named: no temporary file, in the
  // folder or in TMPDIR.
  void expect_only_new(std::vector<std::string> names) const {
    names.insert(names.end(), initial_.begin(), initial_.end());
    names.push_back("trace");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listing(), names);
  }

  void remove(const std::vector<std::string>& names) const {
    for (const std::string& name : names) std::filesystem::remove(dir_.file(name));
  }

  temp_dir dir_;
  std::vector<std::string> initial_;
};

// A stop after the header was written, and where it came from.
struct stop_case {
  const char* what;
  std::vector<std::string> options;
  std::vector<std::string> pictures;  // names; with `stream`, sent on standard input
  bool stream;
  std::string cut;  // bytes of a picture the stream ends inside
  int frames;       // pictures before the stop
  int status;
  std::string line;  // the last line
};

TEST_F(StopTest, ABadPictureOrACutStreamClosesTheFramesBeforeIt) {
  const std::string damaged = "File short.ppm holds 3 of its 384 bytes of samples, bailing";
  const std::string header = "P6\n16 8\n255\n";
  // clang-format off
  const stop_case cases[] = {
      {"damaged picture at frame 2", {}, {"a.ppm", "b.ppm", "short.ppm", "c.ppm"}, false, "",
       2, kExitPictureLimit, damaged},
      {"damaged picture at frame 1, rgb24, index", {"-codec", "rgb24", "-index"},
       {"a.ppm", "short.ppm", "b.ppm"}, false, "",
       1, kExitPictureLimit, damaged},
      {"damaged picture at frame 3, quiet", {"-q"}, {"a.ppm", "b.ppm", "c.ppm", "short.ppm"},
       false, "", 3, kExitPictureLimit, damaged},
      {"picture of another size at frame 3", {}, {"a.ppm", "b.ppm", "c.ppm", "small.ppm"}, false,
       "", 3, kExitFrameSize,
       "cram16 frame#3: picture small.ppm is 8 x 8, but the movie's frames are 16 x 8, bailing"},
      {"picture of another size at frame 1, rgb24, index", {"-index", "-codec", "rgb24"},
       {"a.ppm", "small.ppm"}, false, "", 1, kExitFrameSize,
       "rgb24 frame#1: picture small.ppm is 8 x 8, but the movie's frames are 16 x 8, bailing"},
      {"missing picture at frame 2", {"-codec", "rgb24"}, {"a.ppm", "b.ppm", "nosuch.ppm"}, false,
       "", 2, kExitPictureOpen, "can't open nosuch.ppm (No such file or directory) bailing"},
      {"unreadable picture at frame 1, index", {"-index"}, {"a.ppm", "pics.d"}, false, "",
       1, kExitPictureRead, "Read on pics.d failed (Is a directory) bailing"},
      {"stream cut inside a header at frame 2", {}, {"a.ppm", "b.ppm"}, true, "P6\n16 8\n",
       2, kExitPictureRead, "Read on stdin#2 failed (unexpected end of file) bailing"},
      {"stream cut inside the samples at frame 3, rgb24, index", {"-index", "-codec", "rgb24"},
       {"a.ppm", "b.ppm", "c.ppm"}, true, header + std::string(100, 'x'),
       3, kExitPictureLimit, "File stdin#3 holds 100 of its 384 bytes of samples, bailing"},
      {"stream cut after a header at frame 1, quiet, index", {"-q", "-index"}, {"a.ppm"}, true,
       header, 1, kExitPictureLimit, "File stdin#1 holds 0 of its 384 bytes of samples, bailing"},
      {"stream of another size at frame 1", {}, {"a.ppm", "small.ppm"}, true, "",
       1, kExitFrameSize,
       "cram16 frame#1: picture stdin#1 is 8 x 8, but the movie's frames are 16 x 8, bailing"},
      // -quality codes each picture when the next comes: the last one before
      // the stop is coded at the closing.
      {"damaged picture at frame 2, quality", {"-quality", "40"},
       {"a.ppm", "b.ppm", "short.ppm", "c.ppm"}, false, "", 2, kExitPictureLimit, damaged},
      {"picture of another size at frame 3, quality, index", {"-quality", "40", "-index"},
       {"a.ppm", "b.ppm", "c.ppm", "small.ppm"}, false, "", 3, kExitFrameSize,
       "cram16 frame#3: picture small.ppm is 8 x 8, but the movie's frames are 16 x 8, bailing"},
      {"stream cut inside the samples at frame 2, quality, quiet", {"-q", "-quality", "40"},
       {"a.ppm", "b.ppm"}, true, header + std::string(100, 'x'),
       2, kExitPictureLimit, "File stdin#2 holds 100 of its 384 bytes of samples, bailing"},
      {"stream of another size at frame 2, quality", {"-quality", "40"},
       {"a.ppm", "b.ppm", "small.ppm"}, true, "", 2, kExitFrameSize,
       "cram16 frame#2: picture stdin#2 is 8 x 8, but the movie's frames are 16 x 8, bailing"},
  };
  // clang-format on
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.what);
    remove({"m.avi", "ref.avi"});
    bytes stream;
    if (c.stream) {
      stream = stream_of(c.pictures);
      stream.insert(stream.end(), c.cut.begin(), c.cut.end());
    }
    const run_result r = c.stream ? run_stream(c.options, stream) : run_list(c.options, c.pictures);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(line_from_end(r.err, 0), c.line);
    const bytes movie = read_file(dir_.file("m.avi"));
    if (is_quiet(c.options)) {
      EXPECT_EQ(r.err, c.line + "\n");
    } else {
      // The closing comes before the failure line, and only its trace.
      EXPECT_EQ(line_from_end(r.err, 1), sized_riff_line(movie));
    }
    EXPECT_TRUE(movie_holds(movie, c.frames));

    // The same movie, to the byte, as a run given only those pictures.
    const std::vector<std::string> before = first(c.pictures, c.frames);
    const run_result ref = c.stream ? run_stream(c.options, stream_of(before), "ref.avi")
                                    : run_list(c.options, before, "ref.avi");
    ASSERT_EQ(ref.status, 0) << ref.err;
    EXPECT_TRUE(bytes_equal(movie, read_file(dir_.file("ref.avi"))));
    expect_plays_like(dir_.file("m.avi"), dir_.file("ref.avi"), c.frames);
    expect_only_new({"m.avi", "ref.avi"});
  }
}

const char* signal_name(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// Where a run waits when the signal comes.
enum class waits {
  fifo_without_writer,  // a picture is a named pipe that no one opened yet
  fifo_inside_picture,  // the pipe's writer sent part of a picture and waits
  stream,               // the stream on standard input sent `frames` pictures
  stream_inside_picture,
};

struct signal_case {
  const char* what;
  int sig;
  std::vector<std::string> options;
  waits on;
  int frames;  // whole pictures received
};

TEST_F(StopTest, ASignalWhileWaitingForAPictureClosesTheFramesReceived) {
  const std::string part = "P6\n16 8\n255\n" + std::string(100, 'x');
  // clang-format off
  const signal_case cases[] = {
      {"SIGINT, named pipe without a writer", SIGINT, {}, waits::fifo_without_writer, 2},
      {"SIGTERM, named pipe without a writer, index", SIGTERM, {"-index"},
       waits::fifo_without_writer, 1},
      {"SIGINT, named pipe inside a picture, rgb24", SIGINT, {"-codec", "rgb24"},
       waits::fifo_inside_picture, 2},
      {"SIGTERM, named pipe inside a picture, index", SIGTERM, {"-index"},
       waits::fifo_inside_picture, 3},
      {"SIGINT, stream between pictures", SIGINT, {}, waits::stream, 2},
      {"SIGTERM, stream between pictures, rgb24, index", SIGTERM,
       {"-codec", "rgb24", "-index"}, waits::stream, 3},
      {"SIGHUP, stream between pictures", SIGHUP, {}, waits::stream, 1},
      {"SIGINT, stream between pictures, quiet", SIGINT, {"-q"}, waits::stream, 2},
      {"SIGINT, stream inside a picture", SIGINT, {}, waits::stream_inside_picture, 1},
      {"SIGTERM, stream inside a picture, quiet, index", SIGTERM, {"-q", "-index"},
       waits::stream_inside_picture, 2},
      {"SIGINT, stream between pictures, quality", SIGINT, {"-quality", "40"}, waits::stream, 2},
      {"SIGTERM, named pipe without a writer, quality", SIGTERM, {"-quality", "40"},
       waits::fifo_without_writer, 3},
  };
  // clang-format on
  for (const signal_case& c : cases) {
    SCOPED_TRACE(c.what);
    remove({"m.avi", "ref.avi"});
    const std::vector<std::string> received = first(kPictures, c.frames);
    const bool quiet = is_quiet(c.options);
    const bool from_fifo = c.on == waits::fifo_without_writer || c.on == waits::fifo_inside_picture;

    // A stream is in the pipe before the run starts: once the run sleeps,
    // it has read all of it.
    test_pipe in;
    std::unique_ptr<child> run;
    if (from_fifo) {
      std::vector<std::string> pictures = received;
      pictures.insert(pictures.end(), {"fifo", "d.ppm"});
      run = start(reelwick(c.options, pictures), std_stream::file("/dev/null"));
    } else {
      bytes stream = stream_of(received);
      if (c.on == waits::stream_inside_picture) {
        stream.insert(stream.end(), part.begin(), part.end());
      }
      ASSERT_TRUE(in.put(stream));
      run = start(reelwick(c.options, {"-stdin"}), std_stream::of(in.read_end));
    }
    in.close_read();
    ASSERT_TRUE(run->started()) << run->spawn_error();

    // The writer of the named pipe comes once the run has opened it.
    int writer = -1;
    if (c.on == waits::fifo_inside_picture) {
      ASSERT_TRUE(wait_until([&] {
        writer = open(dir_.file("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
      }));
      ASSERT_EQ(write(writer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    }
    // Waiting means: every picture received is written, and the run is
    // blocked in a read or in the poll that waits for a pipe's writer. With
    // -quality the last picture waits for the next before it is coded.
    const bool looks_ahead =
        std::find(c.options.begin(), c.options.end(), "-quality") != c.options.end();
    const std::string last_frame = "WRITE " + codec_of(c.options) + " frame#" +
                                   std::to_string(c.frames - 1 - looks_ahead) + "\n";
    const auto waiting = [&] {
      const std::string t = trace();
      const size_t seen = c.on == waits::fifo_inside_picture
                              ? t.find("ppm image at", t.find("ppm for fifo at"))
                              : t.find(last_frame);
      return (quiet || seen != std::string::npos) && run->waits_to_read();
    };
    ASSERT_TRUE(wait_until(waiting)) << trace();
    // The quality coder weighs a frame's blocks on threads that are gone by
    // then, but ThreadSanitizer keeps one of its own once a thread was made.
    EXPECT_EQ(run->threads(), looks_ahead && kUnderThreadSanitizer ? 2 : 1);
    EXPECT_EQ(run->children(), "");

    ASSERT_EQ(kill(run->pid(), c.sig), 0);
    const int status = run->wait();
    if (writer >= 0) close(writer);
    EXPECT_EQ(status, 128 + c.sig) << trace();
    EXPECT_FALSE(run->killed()) << "ended by the signal itself, without closing the movie";
    const std::string line = std::string("Stopped by ") + signal_name(c.sig) + ", bailing";
    const bytes movie = read_file(dir_.file("m.avi"));
    EXPECT_EQ(line_from_end(trace(), 0), line);
    if (quiet) {
      EXPECT_EQ(trace(), line + "\n");
    } else {
      EXPECT_EQ(line_from_end(trace(), 1), sized_riff_line(movie));
    }
    EXPECT_TRUE(movie_holds(movie, c.frames));

    // The same movie, to the byte, as a run given only the pictures received.
    const run_result ref = from_fifo ? run_list(c.options, received, "ref.avi")
                                     : run_stream(c.options, stream_of(received), "ref.avi");
    ASSERT_EQ(ref.status, 0) << ref.err;
    EXPECT_TRUE(bytes_equal(movie, read_file(dir_.file("ref.avi"))));
    expect_plays_like(dir_.file("m.avi"), dir_.file("ref.avi"), c.frames);
    expect_only_new({"m.avi", "ref.avi"});
  }
}

// A signal before the first picture came stops the run before the movie is
// begun: an existing output stays as it was.
TEST_F(StopTest, ASignalBeforeTheFirstPictureLeavesTheOutputAsItWas) {
  struct {
    const char* what;
    int sig;
    bool stream;
  } cases[] = {
      {"SIGINT, stream that sent nothing", SIGINT, true},
      {"SIGTERM, first picture a named pipe without a writer", SIGTERM, false},
  };
  const std::string made_before = "a movie made before";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir_.file("m.avi"), made_before);
    test_pipe in;
    auto run = c.stream ? start(reelwick({}, {"-stdin"}), std_stream::of(in.read_end))
                        : start(reelwick({}, {"fifo", "a.ppm"}), std_stream::file("/dev/null"));
    in.close_read();
    ASSERT_TRUE(wait_until([&] { return run->waits_to_read(); }));
    ASSERT_EQ(kill(run->pid(), c.sig), 0);
    EXPECT_EQ(run->wait(), 128 + c.sig);
    EXPECT_FALSE(run->killed());
    EXPECT_EQ(line_from_end(trace(), 0),
              std::string("Stopped by ") + signal_name(c.sig) + ", bailing");
    EXPECT_EQ(trace().find("initing chunk"), std::string::npos) << "a movie was begun";
    EXPECT_EQ(read_file(dir_.file("m.avi")), bytes(made_before.begin(), made_before.end()));
    expect_only_new({"m.avi"});
  }
}

// A stop signal that comes while the first picture is read from a regular
// file stops the run before the movie is begun too. The moment is pinned by
// a trace reader that has left room for the banner alone: the run blocks in
// the write of the picture's first trace line until the reader reads.
TEST_F(StopTest, ASignalWhileTheFirstPictureIsReadLeavesTheOutputAsItWas) {
  write_file(dir_.file("first.png"), png_file(random_png_image(kW, kH, 8, kRgb, false, 7)));
  const std::string made_before = "a movie made before";
  write_file(dir_.file("m.avi"), made_before);
  test_pipe err;
  const int room = fcntl(err.write_end, F_SETPIPE_SZ, 4096);
  ASSERT_GT(room, 0);
  const std::string banner = std::string(kBanner) + "\n";
  ASSERT_TRUE(err.put(bytes(static_cast<size_t>(room) - banner.size(), '.')));
  child run(reelwick({}, {"first.png", "a.ppm"}), dir_.path(), std_stream::file("/dev/null"),
            std_stream::file("/dev/null"), std_stream::of(err.write_end));
  err.close_write();
  ASSERT_TRUE(run.started()) << run.spawn_error();
  ASSERT_TRUE(wait_until([&] { return run.waits_to_write(2); }));

  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = read(err.read_end, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(got));
  }
  EXPECT_EQ(run.wait(), 128 + SIGTERM) << text;
  EXPECT_FALSE(run.killed());
  EXPECT_NE(text.find(banner + "png for first.png at 0x"), std::string::npos) << text;
  EXPECT_EQ(line_from_end(text, 0), "Stopped by SIGTERM, bailing");
  EXPECT_EQ(text.find("initing chunk"), std::string::npos) << "a movie was begun";
  EXPECT_EQ(read_file(dir_.file("m.avi")), bytes(made_before.begin(), made_before.end()));
}

// Runs under a limit on address space: the memory limit of a container.
// AddressSanitizer and ThreadSanitizer reserve far more than any such limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCanLimitMemory = false;
#else
constexpr bool kCanLimitMemory = true;
#endif

// A PNG file whose IHDR, after the signature, is followed by an ancillary
// chunk of `hole` bytes that the file does not store (a sparse file), then
// the rest of `png`.
void write_sparse_png(const std::string& path, const bytes& png, uint32_t hole) {
  constexpr size_t kIhdrEnd = 8 + 25;
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const uint8_t head[8] = {static_cast<uint8_t>(hole >> 24),
                           static_cast<uint8_t>(hole >> 16),
                           static_cast<uint8_t>(hole >> 8),
                           static_cast<uint8_t>(hole),
                           't',
                           'E',
                           'X',
                           't'};
  ASSERT_EQ(std::fwrite(png.data(), 1, kIhdrEnd, f), kIhdrEnd);
  ASSERT_EQ(std::fwrite(head, 1, sizeof head, f), sizeof head);
  ASSERT_EQ(fseeko(f, static_cast<off_t>(hole) + 4, SEEK_CUR), 0);  // its CRC: never read
  ASSERT_EQ(std::fwrite(png.data() + kIhdrEnd, 1, png.size() - kIhdrEnd, f), png.size() - kIhdrEnd);
  ASSERT_EQ(std::fclose(f), 0);
}

// A picture that memory cannot hold, after three good frames, under a memory
// limit: a PNG whose header declares a huge picture of another size is
// refused from its header, as a picture of the wrong size; a PNG of the right
// size whose file is too large to hold runs out of memory. Either way the
// three frames are closed.
TEST_F(StopTest, APictureMemoryCannotHoldClosesTheFramesBefore) {
  if (!kCanLimitMemory || !have_tool("prlimit")) {
    std::printf("no memory limit under a sanitizer, or without prlimit: not run\n");
    return;
  }
  constexpr uint32_t kSide = 16000;
  const bytes rows(800000, 0);  // enough compressed rows to be believed, never inflated
  bytes huge = kPngSignatureBytes;
  for (const bytes& part : {png_chunk("IHDR", ihdr_data(kSide, kSide, 8, kRgb)),
                            png_chunk("IDAT", rows), png_chunk("IEND", {})}) {
    huge.insert(huge.end(), part.begin(), part.end());
  }
  write_file(dir_.file("huge.png"), huge);
  write_sparse_png(dir_.file("vast.png"), png_file(random_png_image(kW, kH, 8, kRgb, false, 5)),
                   2000000000u);
  struct {
    const char* what;
    std::string picture;
    int status;
    std::string line;
  } cases[] = {
      {"a header that declares 16000 x 16000", "huge.png", kExitFrameSize,
       "cram16 frame#3: picture huge.png is 16000 x 16000, but the movie's frames are 16 x 8, "
       "bailing"},
      {"a file of 2 GB", "vast.png", kExitNoMemory, kOutOfMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remove({"m.avi", "ref.avi"});
    std::vector<std::string> argv = reelwick({}, {"a.ppm", "b.ppm", "c.ppm", c.picture, "d.ppm"});
    argv.insert(argv.begin(), {"prlimit", "--as=" + std::to_string(512 << 20)});
    auto run = start(argv, std_stream::file("/dev/null"));
    EXPECT_EQ(run->wait(), c.status) << trace();
    const bytes movie = read_file(dir_.file("m.avi"));
    EXPECT_EQ(line_from_end(trace(), 0), c.line);
    EXPECT_EQ(line_from_end(trace(), 1), sized_riff_line(movie));
    EXPECT_TRUE(movie_holds(movie, 3));
    const run_result ref = run_list({}, first(kPictures, 3), "ref.avi");
    ASSERT_EQ(ref.status, 0) << ref.err;
    EXPECT_TRUE(bytes_equal(movie, read_file(dir_.file("ref.avi"))));
  }
}

// Whoever presses Ctrl-C twice wants out now: a second SIGINT during the
// closing ends the process at once. The closing is held up by a trace reader
// that stops reading.
TEST_F(StopTest, ASecondInterruptDuringTheClosingEndsTheRunAtOnce) {
  constexpr int kFrames = 200;  // their closing trace overflows a small pipe
  std::vector<std::string> pictures;
  pictures.reserve(kFrames);
  for (int i = 0; i < kFrames; ++i) pictures.push_back(kPictures[static_cast<size_t>(i) % 4]);
  pictures.push_back("fifo");
  test_pipe err;
  ASSERT_GT(fcntl(err.write_end, F_SETPIPE_SZ, 4096), 0);
  child run(reelwick({}, pictures), dir_.path(), std_stream::file("/dev/null"),
            std_stream::file("/dev/null"), std_stream::of(err.write_end));
  err.close_write();
  ASSERT_TRUE(run.started()) << run.spawn_error();

  std::string text;
  const std::string last_frame = "WRITE cram16 frame#" + std::to_string(kFrames - 1) + "\n";
  ASSERT_TRUE(wait_until([&] {
    err.take_ready(text);
    return text.find(last_frame) != std::string::npos && run.waits_to_read();
  }));
  ASSERT_EQ(kill(run.pid(), SIGINT), 0);
  // The closing fills the pipe and waits for a reader that does not come.
  ASSERT_TRUE(wait_until([&] {
    int n = 0;
    return ioctl(err.read_end, FIONREAD, &n) == 0 && n > 0 && run.waits_to_write(2);
  }));
  ASSERT_EQ(kill(run.pid(), SIGINT), 0);
  EXPECT_EQ(run.wait(), 128 + SIGINT);
  EXPECT_TRUE(run.killed());
}

// A signal whose closing fails to write says why before it names the signal.
TEST_F(StopTest, AClosingThatCannotWriteSaysSoBeforeTheSignalLine) {
  auto run =
      start(reelwick({}, {"a.ppm", "b.ppm", "fifo"}, "/dev/full"), std_stream::file("/dev/null"));
  ASSERT_TRUE(wait_until([&] {
    return trace().find("WRITE cram16 frame#1\n") != std::string::npos && run->waits_to_read();
  }));
  ASSERT_EQ(kill(run->pid(), SIGINT), 0);
  EXPECT_EQ(run->wait(), 128 + SIGINT);
  EXPECT_EQ(line_from_end(trace(), 1),
            "Write on the output file failed (No space left on device) bailing");
  EXPECT_EQ(line_from_end(trace(), 0), "Stopped by SIGINT, bailing");
}

// The size limit, met for real only past 2 GiB, is moved close in front of
// the writer. The movie closed after the stop is the one a run of the frames
// that fit makes.
TEST_F(StopTest, TheSizeLimitClosesTheFramesThatFit) {
  struct {
    const char* what;
    std::string codec;
    int frames;
  } cases[] = {
      {"cram16, limit inside frame 2", "cram16", 2},
      {"rgb24, limit inside frame 3", "rgb24", 3},
      {"cram16, limit inside frame 0", "cram16", 0},
  };
  std::vector<std::unique_ptr<ppm>> pictures;
  const stop_result loaded = run_until_stop([&] {
    for (int i = 0; i < 4; ++i) pictures.push_back(load_picture(kW, kH, picture_samples(i)));
  });
  ASSERT_FALSE(loaded.stopped) << loaded.line;
  ASSERT_EQ(pictures.size(), 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remove({"m.avi", "ref.avi"});
    FILE* f = std::fopen(dir_.file("m.avi").c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    {
      chunk_stream cs(f);
      std::unique_ptr<codec> cd;
      if (c.codec == "rgb24") {
        cd = std::make_unique<rgb24>();
      } else {
        cd = std::make_unique<cram16>();
      }
      std::optional<avi_writer> movie;
      std::optional<frame> next;
      const stop_result begun = run_until_stop([&] {
        cd->init(&cs, kW, kH);
        movie.emplace(&cs, cd.get(), kW, kH, 4, avi_options{});
        for (int k = 0; k < c.frames; ++k) {
          movie->write_frame(cd->encode(pictures[static_cast<size_t>(k)].get(), k));
        }
        next.emplace(cd->encode(pictures[static_cast<size_t>(c.frames)].get(), c.frames));
      });
      ASSERT_FALSE(begun.stopped) << begun.line;
      cs.set_limit(cs.position() + 8 + next->len / 2);
      EXPECT_TRUE(stopped_with(run_until_stop([&] { movie->write_frame(*next); }),
                               kExitOutputTooLarge,
                               "^The movie would grow past 2147483647 bytes.* "
                               "\\(-index lets a movie grow past it\\)$"));
      const stop_result closed = run_until_stop([&] { movie->close(); });
      EXPECT_FALSE(closed.stopped) << closed.line;
    }
    ASSERT_EQ(std::fclose(f), 0);

    const bytes movie = read_file(dir_.file("m.avi"));
    EXPECT_TRUE(movie_holds(movie, c.frames));
    if (c.frames == 0) continue;  // a run needs at least one picture
    std::vector<std::string> before = first(kPictures, c.frames);
    const run_result ref = run_list({"-codec", c.codec}, before, "ref.avi");
    ASSERT_EQ(ref.status, 0) << ref.err;
    EXPECT_TRUE(bytes_equal(movie, read_file(dir_.file("ref.avi"))));
    expect_plays_like(dir_.file("m.avi"), dir_.file("ref.avi"), c.frames);
  }
}

// The RIFF chunks at the top of a file, one after another; -1 when their
// sizes do not add up to the file.
int riff_count(const bytes& file) {
  size_t at = 0;
  int riffs = 0;
  for (; at + 8 <= file.size() && fourcc_at(file, at) == "RIFF"; ++riffs) {
    at += 8 + le32(file, at + 4);
  }
  return at == file.size() ? riffs : -1;
}

// With an index a movie goes on past 2 GiB in RIFF chunks of its own, up to
// as many as its super index has room for; the next one is refused. Here
// each RIFF holds one frame.
TEST_F(StopTest, AnIndexWithoutRoomForAnotherRiffClosesTheFramesWritten) {
  std::vector<std::unique_ptr<ppm>> pictures;
  const stop_result loaded = run_until_stop([&] {
    for (int i = 0; i < 4; ++i) pictures.push_back(load_picture(kW, kH, picture_samples(i)));
  });
  ASSERT_FALSE(loaded.stopped) << loaded.line;
  ASSERT_EQ(pictures.size(), 4u);
  FILE* f = std::fopen(dir_.file("m.avi").c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  int written = 0;
  {
    chunk_stream cs(f);
    rgb24 cd;
    avi_options options;
    options.index = true;
    options.riff_limit = 0;
    std::optional<avi_writer> movie;
    const stop_result r = run_until_stop([&] {
      cd.init(&cs, kW, kH);
      movie.emplace(&cs, &cd, kW, kH, 0, options);
      for (; written < 1000; ++written) {
        movie->write_frame(cd.encode(pictures[static_cast<size_t>(written % 4)].get(), written));
      }
    });
    EXPECT_TRUE(stopped_with(r, kExitOutputTooLarge, "more than 256 RIFF chunks"));
    ASSERT_TRUE(movie.has_value());
    EXPECT_EQ(movie->riffs(), 256);
    const stop_result closed = run_until_stop([&] { movie->close(); });
    EXPECT_FALSE(closed.stopped) << closed.line;
  }
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_EQ(written, 256);

  const bytes movie = read_file(dir_.file("m.avi"));
  EXPECT_EQ(riff_count(movie), 256);
  const std::vector<leaf_chunk> chunks = parse_chunks(movie);
  const auto count_of = [&](const std::string& id, size_t at) {
    for (const leaf_chunk& c : chunks) {
      if (c.id == id) return le32(c.payload, at);
    }
    return uint32_t{0};
  };
  EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(), [](auto& c) { return c.id == "00db"; }),
            256);
  EXPECT_EQ(count_of("avih", 16), 1u);  // the frames of the first RIFF
  EXPECT_EQ(count_of("strh", 32), 256u);
  EXPECT_EQ(count_of("dmlh", 0), 256u);
  EXPECT_EQ(count_of("indx", 4), 256u);  // every RIFF's standard index listed
  if (!have_tool("ffprobe") || !have_tool("ffmpeg")) {
    std::printf("ffmpeg or ffprobe is not installed: movie not played\n");
    return;
  }
  EXPECT_EQ(probe_packets(dir_.file("m.avi")), 256);
  std::vector<std::string> sums;
  ASSERT_TRUE(frame_md5s(dir_.file("m.avi"), sums));
  ASSERT_EQ(sums.size(), 256u);
  for (size_t i = 4; i < sums.size(); ++i) EXPECT_EQ(sums[i], sums[i % 4]) << "frame " << i;
}

}  // namespace
}  // namespace reelwick::testing
