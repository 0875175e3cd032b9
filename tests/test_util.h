// Helpers shared by reelwick's tests.
#ifndef REELWICK_TESTS_TEST_UTIL_H_
#define REELWICK_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chunk/chunk.h"
#include "codec/codec.h"
#include "ppm/ppm.h"
#include "source/source.h"

namespace reelwick::testing {

using bytes = std::vector<uint8_t>;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& data);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

// A raw PPM file: the three header lines, then the samples.
bytes ppm_file(int w, int h, const bytes& samples, int maxval = 255);
// Samples of a w x h picture whose pixel (x, y) is f(x, y) = {r, g, b}.
template <typename F>
bytes make_samples(int w, int h, F f) {
  bytes s;
  s.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto px = f(x, y);
      s.insert(s.end(), px.begin(), px.end());
    }
  }
  return s;
}

// Expects equal bytes; on a mismatch names the first differing offset and
// shows both sides around it.
::testing::AssertionResult bytes_equal(const bytes& actual, const bytes& expected);

// Reads a little-endian number, or four characters, at an offset.
uint32_t le32(const bytes& b, size_t at);
uint16_t le16(const bytes& b, size_t at);
std::string fourcc_at(const bytes& b, size_t at);

// Replaces every "0x" address by "ADDR" so trace lines compare across runs.
std::string mask_addresses(const std::string& text);
std::vector<std::string> split_lines(const std::string& text);

// Runs a program with arguments, standard input from `in`, standard output
// and standard error to strings; returns the exit status, or 128 + signal
// number when a signal ended it.
struct run_result {
  int status;
  std::string err;
  std::string out;
};
run_result run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                       const std::string& in = "/dev/null");

// How long a test waits for something that should happen at once. Only a
// hung program ever takes this long.
constexpr std::chrono::seconds kGenerousWait{60};

// ThreadSanitizer starts a thread of its own along with a program's first
// worker, which counts of threads see.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// Sanitizers bring their own pthread_create and their own runtime first: a
// preloaded one (REELWICK_NO_THREADS) cannot take its place.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCanReplaceThreads = false;
#else
constexpr bool kCanReplaceThreads = true;
#endif

// Polls `cond` every few milliseconds until it holds; false if `timeout`
// passes first.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds timeout = kGenerousWait);

// A standard descriptor of a program the test starts: a file opened by name
// (read for 0, written afresh for 1 and 2), a descriptor of the test, or
// closed.
struct std_stream {
  enum class how { file, fd, closed };
  how kind;
  std::string path;
  int fd = -1;

  static std_stream file(std::string p) { return {how::file, std::move(p), -1}; }
  static std_stream of(int fd) { return {how::fd, "", fd}; }
  static std_stream closed() { return {how::closed, "", -1}; }
};

// A program started in the background, with the stop signals and SIGPIPE at
// their default actions and no signal blocked, whatever the test inherited.
// One still running when the object goes is killed and reaped: a test that
// fails leaves no process behind.
class child {
 public:
  // `env` adds or replaces NAME=VALUE entries of the test's environment.
  child(const std::vector<std::string>& argv, const std::string& cwd, const std_stream& in,
        const std_stream& out, const std_stream& err, const std::vector<std::string>& env = {});
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& spawn_error() const { return spawn_error_; }
  pid_t pid() const { return pid_; }

  // The system call the program's main thread is blocked in, from
  // /proc/PID/syscall: its number (SYS_read, SYS_write, ...) and first
  // argument; nr is -1 while the thread runs, or when it is not known.
  struct system_call {
    long nr = -1;
    unsigned long long arg0 = 0;
  };
  system_call blocked_in() const;
  // Blocked waiting for input: in a read, or in a poll of what it reads.
  bool waits_to_read() const;
  // Blocked in a write of descriptor `fd`, such as a full pipe.
  bool waits_to_write(int fd) const;
  // Threads of the process, and the processes it started (from /proc).
  int threads() const;
  std::string children() const;

  // Waits for the end for at most `timeout`, then kills it. Returns the
  // status as run_program does, or -1 when it had to be killed.
  int wait(std::chrono::seconds timeout = kGenerousWait);
  // After wait(): ended by a signal rather than by exit().
  bool killed() const { return ended_ && WIFSIGNALED(wstatus_); }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int wstatus_ = 0;
  std::string spawn_error_;
};

// One run of the program: its status, the movie it left, its standard error.
struct run_output {
  int status;
  bytes movie;
  std::string err;
};
// Runs argv in `dir` twice, as it is and then with pthread_create failing for
// every thread (REELWICK_NO_THREADS preloaded; see kCanReplaceThreads); reads
// the movie each run leaves in dir.file(movie).
std::vector<run_output> runs_with_and_without_threads(const std::vector<std::string>& argv,
                                                      const temp_dir& dir,
                                                      const std::string& movie);

// A pipe whose ends do not leak into programs the test starts.
struct test_pipe {
  test_pipe();
  ~test_pipe();
  test_pipe(const test_pipe&) = delete;
  test_pipe& operator=(const test_pipe&) = delete;
  void close_read();
  void close_write();
  // Writes all of `data` to the write end.
  bool put(const bytes& data);
  // Appends to `text` what the read end holds now, without waiting.
  void take_ready(std::string& text) const;
  int read_end = -1;
  int write_end = -1;
};

// A pseudo-terminal in raw mode, so that what a program writes to it comes
// out of the other side unchanged (no "\r" added before "\n").
class pseudo_terminal {
 public:
  pseudo_terminal();
  ~pseudo_terminal();
  pseudo_terminal(const pseudo_terminal&) = delete;
  pseudo_terminal& operator=(const pseudo_terminal&) = delete;

  bool opened() const { return pty_ >= 0; }
  // Makes the terminal this many columns wide.
  bool set_columns(int columns);
  // The terminal as a program sees it.
  int tty() const { return tty_; }
  // Closes the test's copy of the terminal and returns what programs wrote
  // to it until the last of them closed it, or `timeout` passed.
  std::string read_until_hangup(std::chrono::seconds timeout = kGenerousWait);

 private:
  int pty_ = -1;
  int tty_ = -1;
};

// A chunk_stream over a temporary file, and the bytes that reached the file.
class stream_file {
 public:
  stream_file();
  ~stream_file();
  stream_file(const stream_file&) = delete;
  stream_file& operator=(const stream_file&) = delete;
  chunk_stream* cs() { return cs_.get(); }
  FILE* file() { return f_; }
  // Flushes the stream and reads the whole file without moving its position.
  bytes contents();

 private:
  FILE* f_;
  std::unique_ptr<chunk_stream> cs_;
};

// A picture read through the real reader from a file written for it.
std::unique_ptr<ppm> load_picture(int w, int h, const bytes& samples);

// The leaf chunks of a RIFF file (or of a bare chunk sequence) in file order;
// RIFF and LIST chunks are entered. Sizes are taken as written: no pad bytes.
struct leaf_chunk {
  std::string id;
  bytes payload;
};
std::vector<leaf_chunk> parse_chunks(const bytes& file);

// A chunk of a RIFF file and, for RIFF and LIST, the chunks nested in it.
// Sizes are taken as written: no pad bytes.
struct riff_node {
  std::string id;
  std::string type;   // form or list type of a RIFF or LIST chunk, else empty
  size_t offset = 0;  // of the ID
  uint32_t size = 0;  // the size field
  std::vector<riff_node> children;

  // The size bytes after the size field; a RIFF or LIST chunk's begin with its type.
  bytes payload(const bytes& file) const;
};

// Reads the chunks of a file (several RIFF chunks may follow one another) into
// `top`, entering RIFF and LIST chunks. Fails, naming the chunk and its
// offset, where a chunk or a chunk header runs past the end of its container.
::testing::AssertionResult parse_riff_tree(const bytes& file, std::vector<riff_node>& top);

// Codes the pictures as the frames of a movie list through `cd` (not yet
// initialised) on a fresh stream, closes the tree and returns the file:
// RIFF 'AVI ' holding LIST 'movi' holding the frames.
bytes encode_movie(codec& cd, const std::vector<const picture*>& pictures);
// The frame chunks of encode_movie() in order.
std::vector<leaf_chunk> encode_frames(codec& cd, const std::vector<const picture*>& pictures);

// What a piece of reelwick's code did: returned, or stopped (fail()) with a
// status and a line. The trace it wrote on stderr is kept.
struct stop_result {
  bool stopped = false;
  int status = 0;
  std::string line;
  std::string trace;
};
stop_result run_until_stop(const std::function<void()>& f);

// What a picture source hands to a movie (rgb24, `nframes` announced), and
// the trace and the stop of the run.
struct source_run {
  bytes movie;
  std::string trace;
  stop_result stop;
};
source_run run_source(picture_source& source, int nframes);

// `pattern` with every "NAME" replaced by `name`: a picture's message for
// the file a test wrote.
std::string with_name(const std::string& pattern, const std::string& name);
// The run stopped with `status` and a line that `line_regex` finds.
::testing::AssertionResult stopped_with(const stop_result& r, int status,
                                        const std::string& line_regex);

// The built reelwick binary.
std::string reelwick_binary();
// Its first line, "reelwick VERSION", the version from the build.
inline constexpr const char* kBanner = "reelwick " REELWICK_VERSION;

// True when `tool` is on PATH.
bool have_tool(const std::string& tool);

// The movie's headers agree with its frames: the RIFF size is the file size
// less 8, avih dwTotalFrames and strh dwLength (and dmlh, idx1 when present)
// count the `frames` frame chunks that the "movi" list holds. For a movie of
// one RIFF chunk.
::testing::AssertionResult movie_holds(const bytes& movie, int frames);
// Frames ffprobe reads in full from the first video stream; -1 when it fails.
int probe_packets(const std::string& avi);

}  // namespace reelwick::testing

#endif  // REELWICK_TESTS_TEST_UTIL_H_
