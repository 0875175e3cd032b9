/*
 * Helpers shared by the tests: temporary folders and files, byte comparison that shows the bytes
 * around the first difference, little-endian reads, child processes started with chosen standard
 * streams and environment and then inspected through /proc, and pipes and pseudo-terminals to feed
 * or read them. Movies are written into a temporary file through stream_file and read back with
 * contents(). parse_chunks flattens a RIFF file into its leaf chunks, while parse_riff_tree checks
 * every size and keeps the nesting. run_source drives a picture source into an avi_writer inside
 * run_until_stop, so a stop is caught and stderr becomes the trace, and then closes the movie in a
 * second capture.
 */
#include "tests/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "avi/avi_writer.h"
#include "util/fail.h"
#include "util/say.h"

// POSIX leaves the declaration to the program; glibc makes it only under
// _GNU_SOURCE, which g++ happens to define.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace reelwick::testing {

temp_dir::temp_dir() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/reelwick-test-XXXXXX";
  // mkdtemp fills in the X's of tmpl in place; without a folder no test can go on, so failure
  // aborts.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  // The error_code form keeps the destructor from throwing; a folder that cannot be removed is
  // left behind silently.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bytes read_file(const std::string& path) {
  // A file that cannot be opened reads as no bytes, not as an error.
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& data) {
  // std::ofstream truncates, so the file holds exactly `data` afterwards.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const std::string& path, const std::string& data) {
  write_file(path, bytes(data.begin(), data.end()));
}

bool file_exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

bytes ppm_file(int w, int h, const bytes& samples, int maxval) {
  // For w=2, h=1 and maxval 255 the header is "P6\n2 1\n255\n"; the samples follow as given, their
  // count unchecked.
  const std::string header =
      "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
  bytes out(header.begin(), header.end());
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

namespace {

std::string hex_around(const bytes& b, size_t at) {
  std::ostringstream os;
  // Up to eight bytes on either side: at=3 in a 20-byte buffer shows offsets 0 to 10, with the
  // byte at 3 in brackets.
  const size_t from = at < 8 ? 0 : at - 8;
  const size_t to = std::min(b.size(), at + 8);
  os << "@" << from << ":";
  // Eight chars hold " [XX]" and its terminating nul.
  char buf[8];
  for (size_t i = from; i < to; ++i) {
    std::snprintf(buf, sizeof buf, i == at ? " [%02X]" : " %02X", b[i]);
    os << buf;
  }
  return os.str();
}

}  // namespace

::testing::AssertionResult bytes_equal(const bytes& actual, const bytes& expected) {
  const size_t n = std::min(actual.size(), expected.size());
  size_t i = 0;
  while (i < n && actual[i] == expected[i]) ++i;
  if (i == n && actual.size() == expected.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "first difference at offset " << i << " (sizes " << actual.size() << " and "
         << expected.size() << ")\n  actual:   " << hex_around(actual, i)
         << "\n  expected: " << hex_around(expected, i);
}

uint32_t le32(const bytes& b, size_t at) {
  // .at() throws std::out_of_range on a short buffer, so a truncated movie fails the test instead
  // of reading past it. Bytes 01 02 00 00 give 0x201.
  return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8 | uint32_t{b.at(at + 2)} << 16 |
         uint32_t{b.at(at + 3)} << 24;
}

uint16_t le16(const bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

std::string fourcc_at(const bytes& b, size_t at) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

// Pointers printed in traces differ from run to run; replacing each lower-case "0x..." with ADDR
// lets two traces be compared.
std::string mask_addresses(const std::string& text) {
  static const std::regex address("0x[0-9a-f]+");
  return std::regex_replace(text, address, "ADDR");
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\nb\n" gives {"a", "b"}.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

run_result run_program(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::string& in) {
  temp_dir scratch;
  // stdout and stderr go to files in a scratch folder and are read only after the program has
  // ended, so a child that writes much never blocks on a full pipe.
  const std::string out_path = scratch.file("stdout");
  const std::string err_path = scratch.file("stderr");
  child c(argv, cwd, std_stream::file(in), std_stream::file(out_path), std_stream::file(err_path));
  // 127, as a shell reports a command it could not run, with the spawn error as the stderr text.
  if (!c.started()) return {127, c.spawn_error(), ""};
  // A program that hangs fails the test instead of hanging the suite.
  const int status = c.wait(std::chrono::minutes(10));
  const bytes err = read_file(err_path);
  const bytes out = read_file(out_path);
  return {status, std::string(err.begin(), err.end()), std::string(out.begin(), out.end())};
}

// cond is checked at least once, then every 5 ms; false only when it still fails after the
// deadline has passed.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

void add_stream(posix_spawn_file_actions_t* actions, int target, const std_stream& s) {
  switch (s.kind) {
    case std_stream::how::file:
      // Standard input is opened read-only; standard output and error are created or truncated,
      // mode 0644.
      posix_spawn_file_actions_addopen(actions, target, s.path.c_str(),
                                       target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
      break;
    case std_stream::how::fd:
      // dup2 clears close-on-exec on the target, so a test fd opened with O_CLOEXEC still reaches
      // the child.
      posix_spawn_file_actions_adddup2(actions, s.fd, target);
      break;
    case std_stream::how::closed:
      posix_spawn_file_actions_addclose(actions, target);
      break;
  }
}

std::string proc_file(pid_t pid, const std::string& name) {
  // Once the process has been reaped the file cannot be read and the text is empty.
  const bytes b = read_file("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(b.begin(), b.end());
}

}  // namespace

child::child(const std::vector<std::string>& argv, const std::string& cwd, const std_stream& in,
             const std_stream& out, const std_stream& err, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_stream(&actions, 0, in);
  add_stream(&actions, 1, out);
  add_stream(&actions, 2, err);
  // The chdir action is a glibc extension; it runs in the child before exec, so the test's own
  // directory is untouched.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // A test started from a background job would pass on SIGINT ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Resetting these to default and emptying the mask lets the child be stopped by signals, and
  // killed by SIGPIPE, as it would be from a shell.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its '=', so an override "PATH=..." replaces "PATH=..." but not "PATHX=...".
    // Example: env {"LD_PRELOAD=x"} drops the inherited LD_PRELOAD and appends the new one.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
      return v.compare(0, name.size(), name) == 0;
    });
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  // envp points into the strings of `environment`, which must stay alive until the spawn returns.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  // posix_spawnp looks args[0] up in PATH, so "sh" and "taskset" need no full path.
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number rather than setting errno; pid_ is left unset, so
  // started() reports the failure.
  if (rc != 0) {
    spawn_error_ = "spawn failed: " + std::string(std::strerror(rc));
    return;
  }
  pid_ = pid;
}

child::~child() {
  // A test that ends without waiting still kills and reaps its child, leaving no stray process or
  // zombie.
  if (started() && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &wstatus_, 0);
  }
}

child::system_call child::blocked_in() const {
  // "NR ARG0 ... SP PC", numbers after the first in hexadecimal; "running"
  // or "-1 ..." when the thread is in no system call.
  const std::string text = proc_file(pid_, "syscall");
  system_call call;
  char* end = nullptr;
  const long nr = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || nr < 0) return call;
  call.nr = nr;
  // strtoull with base 16 skips the space and accepts the "0x" prefix.
  call.arg0 = std::strtoull(end, nullptr, 16);
  return call;
}

bool child::waits_to_read() const {
  const long nr = blocked_in().nr;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_read || nr == SYS_ppoll;
}

bool child::waits_to_write(int fd) const {
  const system_call call = blocked_in();
  // A write blocked on one fd, given as the call's first argument.
  return call.nr == SYS_write && call.arg0 == static_cast<unsigned long long>(fd);
}

int child::threads() const {
  const std::string status = proc_file(pid_, "status");
  const size_t at = status.find("\nThreads:");
  // The "Threads:" line is found with its leading newline so it matches only at a line start; nine
  // is the length of "\nThreads:", and atoi skips the tab. -1 when the process is gone.
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

std::string child::children() const {
  // The pids of the main thread's children, separated by spaces.
  return proc_file(pid_, "task/" + std::to_string(pid_) + "/children");
}

int child::wait(std::chrono::seconds timeout) {
  if (!started()) return 127;
  bool timed_out = false;
  // Once reaped, the saved status is reported again, so wait may be called more than once.
  if (!ended_) {
    ended_ = wait_until([&] { return waitpid(pid_, &wstatus_, WNOHANG) == pid_; }, timeout);
    if (!ended_) {
      // A child still running at the timeout is killed and reaped, and -1 tells the caller it
      // hung.
      timed_out = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus_, 0);
      ended_ = true;
    }
  }
  if (timed_out) return -1;
  // A death by signal is reported as a shell does: SIGTERM, 15, gives 143.
  return WIFEXITED(wstatus_) ? WEXITSTATUS(wstatus_) : 128 + WTERMSIG(wstatus_);
}

std::vector<run_output> runs_with_and_without_threads(const std::vector<std::string>& argv,
                                                      const temp_dir& dir,
                                                      const std::string& movie) {
  std::vector<run_output> runs;
  // The first run is left as it is and the second gets the preload, so runs[0] is the run with
  // threads and runs[1] the run without.
  for (const std::string preload : {"", REELWICK_NO_THREADS}) {
    std::vector<std::string> env;
    if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
    const std::string err_file = dir.file("stderr");
    // A run that makes no movie must not be credited with the last one's.
    std::remove(dir.file(movie).c_str());
    child run(argv, dir.path(), std_stream::file("/dev/null"), std_stream::file("/dev/null"),
              std_stream::file(err_file), env);
    const int status = run.wait();
    const bytes err = read_file(err_file);
    // When the spawn failed, the spawn error stands in the place of stderr.
    runs.push_back({status, read_file(dir.file(movie)),
                    run.started() ? std::string(err.begin(), err.end()) : run.spawn_error()});
  }
  return runs;
}

test_pipe::test_pipe() {
  int fds[2];
  // Close-on-exec keeps other children from inheriting the write end; a stray copy would hold the
  // pipe open and the reader would never see its end.
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  read_end = fds[0];
  write_end = fds[1];
}

test_pipe::~test_pipe() {
  close_read();
  close_write();
}

void test_pipe::close_read() {
  if (read_end >= 0) close(read_end);
  // Setting -1 makes a second close, as from the destructor, do nothing.
  read_end = -1;
}

void test_pipe::close_write() {
  if (write_end >= 0) close(write_end);
  write_end = -1;
}

bool test_pipe::put(const bytes& data) {
  // A program that ends before it reads everything fails the test with a
  // false here, not kills it (children get SIGPIPE's default back).
  static const bool kIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)kIgnored;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(write_end, data.data() + done, data.size() - done);
    // Writes may be partial or interrupted; the loop goes on until all bytes are in or the write
    // fails, as with EPIPE once the reader has gone or EBADF after close_write().
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void test_pipe::take_ready(std::string& text) const {
  char buf[4096];
  int n = 0;
  // Only bytes FIONREAD reports as already there are read, so this never blocks on an empty pipe.
  while (ioctl(read_end, FIONREAD, &n) == 0 && n > 0) {
    const ssize_t got = read(read_end, buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
}

pseudo_terminal::pseudo_terminal() {
  if (openpty(&pty_, &tty_, nullptr, nullptr, nullptr) != 0) {
    // Both ends -1 mark a terminal that could not be opened; set_columns then fails on the bad fd.
    pty_ = tty_ = -1;
    return;
  }
  fcntl(pty_, F_SETFD, FD_CLOEXEC);
  fcntl(tty_, F_SETFD, FD_CLOEXEC);
  termios t;
  tcgetattr(tty_, &t);
  // Raw mode keeps the line discipline from translating or echoing, so the text read is what the
  // child wrote.
  cfmakeraw(&t);
  tcsetattr(tty_, TCSANOW, &t);
}

bool pseudo_terminal::set_columns(int columns) {
  winsize ws{};
  // The row count is fixed at 24; only the width is chosen.
  ws.ws_row = 24;
  ws.ws_col = static_cast<unsigned short>(columns);
  return ioctl(tty_, TIOCSWINSZ, &ws) == 0;
}

pseudo_terminal::~pseudo_terminal() {
  if (pty_ >= 0) close(pty_);
  if (tty_ >= 0) close(tty_);
}

std::string pseudo_terminal::read_until_hangup(std::chrono::seconds timeout) {
  // The test's copy of the terminal end is closed first, so the hangup comes when the child's
  // copies close.
  if (tty_ >= 0) close(tty_);
  tty_ = -1;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pty_, POLLIN, 0};
    // Stops at the deadline, on a poll error or on a poll that times out, returning what was read
    // so far.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(pty_, buf, sizeof buf);
    // Once no program holds the terminal any more, reads fail with EIO.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

stream_file::stream_file() : f_(std::tmpfile()) {
  // std::tmpfile deletes the file when it is closed; the chunk_stream writes into it and traces to
  // the program trace.
  if (f_ == nullptr) std::abort();
  cs_ = std::make_unique<chunk_stream>(f_, program_trace());
}

stream_file::~stream_file() {
  // The chunk_stream writes through f_, so it goes first, before the file is closed.
  cs_.reset();
  std::fclose(f_);
}

bytes stream_file::contents() {
  // Flushing brings stdio's buffered bytes into the file, so the size and the pread see them.
  std::fflush(f_);
  const int fd = fileno(f_);
  // lseek to the end gives the size but also moves the fd's offset; pread leaves the offset alone.
  const off_t size = lseek(fd, 0, SEEK_END);
  bytes out(static_cast<size_t>(size));
  if (size > 0 && pread(fd, out.data(), out.size(), 0) != size) std::abort();
  // Back to where stdio believes it is.
  std::fseek(f_, std::ftell(f_), SEEK_SET);
  return out;
}

// The PPM is written to a folder that is removed when this function returns.
std::unique_ptr<ppm> load_picture(int w, int h, const bytes& samples) {
  temp_dir dir;
  const std::string path = dir.file("picture.ppm");
  write_file(path, ppm_file(w, h, samples));
  return std::make_unique<ppm>(path.c_str());
}

namespace {

void collect_chunks(const bytes& file, size_t from, size_t to, std::vector<leaf_chunk>& out) {
  size_t at = from;
  // Flattens the tree: a RIFF or LIST is entered past its 8-byte header and 4-byte type, other
  // chunks become leaves. A size reaching beyond `to` is cut at `to`, so a damaged size never
  // reads past the container.
  while (at + 8 <= to) {
    const std::string id = fourcc_at(file, at);
    const size_t size = le32(file, at + 4);
    const size_t end = std::min(to, at + 8 + size);
    if (id == "RIFF" || id == "LIST") {
      collect_chunks(file, at + 12, end, out);
    } else {
      out.push_back({id, bytes(file.begin() + static_cast<long>(at) + 8,
                               file.begin() + static_cast<long>(end))});
    }
    at = end;
  }
}

}  // namespace

std::vector<leaf_chunk> parse_chunks(const bytes& file) {
  std::vector<leaf_chunk> out;
  collect_chunks(file, 0, file.size(), out);
  return out;
}

namespace {

// Reads the chunks in [from, to) of `file` into `out`; returns what is wrong,
// or an empty string. `where` names the container for the message.
std::string read_riff_nodes(const bytes& file, size_t from, size_t to, const std::string& where,
                            std::vector<riff_node>& out) {
  for (size_t at = from; at < to;) {
    if (to - at < 8) {
      return where + ": " + std::to_string(to - at) + " byte(s) at offset " + std::to_string(at) +
             ", too few for a chunk header";
    }
    riff_node node;
    node.id = fourcc_at(file, at);
    node.offset = at;
    node.size = le32(file, at + 4);
    // Names nest, as in "file/'RIFF' at offset 0 'AVI '/'LIST' at offset 12", so the message tells
    // where in the tree a size went wrong.
    const std::string name = where + "/'" + node.id + "' at offset " + std::to_string(at);
    // Written as a subtraction so a huge size cannot overflow at + 8 + size; at + 8 <= to holds
    // after the check above.
    if (node.size > to - at - 8) {
      return name + " has size " + std::to_string(node.size) + ", but its container ends " +
             std::to_string(to - at - 8) + " bytes after the size field";
    }
    const size_t end = at + 8 + node.size;
    if (node.id == "RIFF" || node.id == "LIST") {
      if (node.size < 4) return name + " has no room for its type";
      node.type = fourcc_at(file, at + 8);
      std::string error =
          read_riff_nodes(file, at + 12, end, name + " '" + node.type + "'", node.children);
      if (!error.empty()) return error;
    }
    out.push_back(std::move(node));
    at = end;
  }
  return "";
}

}  // namespace

bytes riff_node::payload(const bytes& file) const {
  // The sizes were checked by parse_riff_tree, which this relies on.
  const auto begin = file.begin() + static_cast<std::ptrdiff_t>(offset + 8);
  return bytes(begin, begin + size);
}

::testing::AssertionResult parse_riff_tree(const bytes& file, std::vector<riff_node>& top) {
  top.clear();
  const std::string error = read_riff_nodes(file, 0, file.size(), "file", top);
  if (error.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << error;
}

bytes encode_movie(codec& cd, const std::vector<const picture*>& pictures) {
  stream_file sf;
  // The first picture sets the codec's size; an empty list throws std::out_of_range from .at().
  cd.init(sf.cs(), pictures.at(0)->w(), pictures.at(0)->h());
  chunk* riff = new riffchunk(sf.cs(), "AVI RIFF", 0, "AVI ");
  riff->write();
  chunk* movi = new listchunk(sf.cs(), "movi chunk", 0, "movi");
  movi->write();
  for (size_t k = 0; k < pictures.size(); ++k) {
    // Each picture is encoded with its index as the frame number, in order.
    const frame f = cd.encode(pictures[k], static_cast<int>(k));
    (new data_chunk(sf.cs(), k != 0, f.label, f.id, f.len, f.data))->write();
  }
  // Closing the RIFF makes the stream complete before the bytes are read back.
  riff->done(0);
  return sf.contents();
}

std::vector<leaf_chunk> encode_frames(codec& cd, const std::vector<const picture*>& pictures) {
  return parse_chunks(encode_movie(cd, pictures));
}

stop_result run_until_stop(const std::function<void()>& f) {
  stop_result r;
  ::testing::internal::CaptureStderr();
  // Only stop_error is caught; its status and line become the result, and the stderr written until
  // then is the trace.
  try {
    f();
  } catch (const stop_error& e) {
    r.stopped = true;
    r.status = e.status;
    r.line = e.what();
  }
  r.trace = ::testing::internal::GetCapturedStderr();
  return r;
}

std::string with_name(const std::string& pattern, const std::string& name) {
  std::string out = pattern;
  // Every NAME is replaced: "NAME: bad" with "a.png" gives "a.png: bad".
  for (size_t at; (at = out.find("NAME")) != std::string::npos;) out.replace(at, 4, name);
  return out;
}

::testing::AssertionResult stopped_with(const stop_result& r, int status,
                                        const std::string& line_regex) {
  if (!r.stopped) return ::testing::AssertionFailure() << "did not stop";
  // regex_search matches anywhere in the line unless the pattern is anchored, as the tests'
  // "^...$" patterns are.
  if (r.status != status || !std::regex_search(r.line, std::regex(line_regex))) {
    return ::testing::AssertionFailure()
           << "stopped with status " << r.status << " and \"" << r.line << "\", not " << status
           << " and /" << line_regex << "/";
  }
  return ::testing::AssertionSuccess();
}

std::string reelwick_binary() {
  return REELWICK_BINARY;
}

bool have_tool(const std::string& tool) {
  // command -v answers through the shell's PATH lookup.
  return run_program({"sh", "-c", "command -v " + tool + " >/dev/null 2>&1"}).status == 0;
}

namespace {

const leaf_chunk* find_chunk(const std::vector<leaf_chunk>& chunks, const std::string& id) {
  for (const leaf_chunk& c : chunks) {
    // The first chunk with the id, in the flattened order from parse_chunks.
    if (c.id == id) return &c;
  }
  return nullptr;
}

// A count in a chunk's payload, or -1 when the chunk is missing or short.
int64_t count_in(const std::vector<leaf_chunk>& chunks, const std::string& id, size_t at) {
  const leaf_chunk* c = find_chunk(chunks, id);
  return c == nullptr || c->payload.size() < at + 4 ? -1 : int64_t{le32(c->payload, at)};
}

}  // namespace

::testing::AssertionResult movie_holds(const bytes& movie, int frames) {
  // The RIFF size field must equal the file's size less its 8-byte header.
  if (movie.size() < 12 || fourcc_at(movie, 0) != "RIFF") {
    return ::testing::AssertionFailure() << "not a RIFF file (" << movie.size() << " bytes)";
  }
  if (le32(movie, 4) != movie.size() - 8) {
    return ::testing::AssertionFailure()
           << "RIFF size " << le32(movie, 4) << " in a file of " << movie.size() << " bytes";
  }
  const std::vector<leaf_chunk> chunks = parse_chunks(movie);
  const int64_t want = frames;
  // Frame chunks are those of stream 00, compressed or not.
  const int64_t chunks_of_frames = std::count_if(
      chunks.begin(), chunks.end(), [](auto& c) { return c.id == "00dc" || c.id == "00db"; });
  struct {
    const char* what;
    int64_t count;
  } counts[] = {
      {"frame chunks", chunks_of_frames},
      {"avih dwTotalFrames", count_in(chunks, "avih", 16)},
      {"strh dwLength", count_in(chunks, "strh", 32)},
  };
  for (const auto& c : counts) {
    if (c.count != want) {
      return ::testing::AssertionFailure() << c.what << " says " << c.count << ", not " << want;
    }
  }
  // dmlh and idx1 are checked only when present; idx1 holds 16 bytes per frame, so 3 frames need
  // 48.
  if (find_chunk(chunks, "dmlh") != nullptr && count_in(chunks, "dmlh", 0) != want) {
    return ::testing::AssertionFailure() << "dmlh says " << count_in(chunks, "dmlh", 0);
  }
  const leaf_chunk* idx1 = find_chunk(chunks, "idx1");
  if (idx1 != nullptr && idx1->payload.size() != 16 * static_cast<size_t>(frames)) {
    return ::testing::AssertionFailure() << "idx1 holds " << idx1->payload.size() << " bytes";
  }
  return ::testing::AssertionSuccess();
}

int probe_packets(const std::string& avi) {
  const run_result r =
      run_program({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                   "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", avi});
  // Any text on stderr also counts as failure, returning -1.
  if (r.status != 0 || !r.err.empty()) return -1;
  return std::atoi(r.out.c_str());
}

source_run run_source(picture_source& source, int nframes) {
  source_run out;
  stream_file sf;
  rgb24 cd;
  std::unique_ptr<avi_writer> movie;
  out.stop = run_until_stop([&] {
    // first() comes before the codec and writer are made, since its picture size sets both.
    const picture_size size = source.first();
    cd.init(sf.cs(), size.w, size.h);
    movie = std::make_unique<avi_writer>(sf.cs(), &cd, size.w, size.h, nframes, avi_options{});
    // The condition declares p, so the loop ends when next() returns null; k numbers the frames
    // from 0.
    for (int k = 0; auto p = source.next(); ++k) movie->write_frame(cd.encode(p.get(), k));
  });
  out.trace = mask_addresses(out.stop.trace);
  // The writer is closed in a second capture, so a movie stopped partway still closes the frames
  // written before the stop.
  if (movie != nullptr) {
    const stop_result closed = run_until_stop([&] { movie->close(); });
    EXPECT_FALSE(closed.stopped) << closed.line;
    out.trace += mask_addresses(closed.trace);
  }
  out.movie = sf.contents();
  return out;
}

}  // namespace reelwick::testing
