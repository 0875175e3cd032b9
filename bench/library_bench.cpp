// One timed movie for bench/library: the same frames written from memory
// through the library, or sent as pictures through a pipe to `reelwick -stdin`
// by a program that holds them in memory. Prints the seconds from the open
// (or the start of reelwick) to the closed movie, and the CPU time spent in
// that while by every thread of both processes.
//
//   library_bench memory FRAMES.rgb WIDTH HEIGHT OUT.avi
//   library_bench stream PICTURES REELWICK OUT.avi
//
// FRAMES.rgb holds raw RGB frames one after another, PICTURES PPM or PNG
// pictures one after another; either file is read into memory first.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reelwick/movie.h"

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "library_bench: %s\n", why.c_str());
  std::exit(1);
}

std::vector<unsigned char> slurp(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) die(std::string("cannot open ") + path + ": " + std::strerror(errno));
  std::vector<unsigned char> data;
  unsigned char block[1 << 16];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) data.insert(data.end(), block, block + n);
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) die(std::string("cannot read ") + path);
  return data;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User and system time so far of this process (`who` RUSAGE_SELF) or of its
// children waited for (RUSAGE_CHILDREN).
double cpu_seconds(int who) {
  rusage u{};
  if (getrusage(who, &u) != 0) die(std::string("getrusage: ") + std::strerror(errno));
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct timing {
  double wall;
  double cpu;
};

timing from_memory(const char* frames_file, int w, int h, const char* out) {
  const std::vector<unsigned char> frames = slurp(frames_file);
  const size_t frame_bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  if (w <= 0 || h <= 0 || frames.empty() || frames.size() % frame_bytes != 0) {
    die(std::string(frames_file) + " holds no whole number of frames of that size");
  }
  const auto count = static_cast<int>(frames.size() / frame_bytes);
  const double cpu = cpu_seconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  reelwick::movie_options options;
  // The program knows the count from its names as well.
  options.frames_hint = count;
  reelwick::movie m(out, options);
  for (int k = 0; k < count; ++k) {
    m.add_frame({frames.data() + static_cast<size_t>(k) * frame_bytes, w, h,
                 static_cast<std::ptrdiff_t>(w) * 3, reelwick::pixel_layout::rgb24});
  }
  m.close();
  const double wall = seconds_since(start);
  return {wall, cpu_seconds(RUSAGE_SELF) - cpu};
}

timing through_pipe(const char* pictures_file, const char* reelwick, const char* out) {
  const std::vector<unsigned char> pictures = slurp(pictures_file);
  const double cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  const std::string program(reelwick);
  const std::string output(out);
  std::vector<std::string> args = {program, "-q", "-file", output, "-stdin"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, reelwick, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) die(program + ": " + std::strerror(spawned));
  close(fds[0]);
  for (size_t at = 0; at < pictures.size();) {
    const ssize_t n = write(fds[1], pictures.data() + at, pictures.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(std::string("writing to reelwick: ") + std::strerror(errno));
    at += static_cast<size_t>(n);
  }
  if (close(fds[1]) != 0) die(std::string("closing the pipe: ") + std::strerror(errno));
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die(std::string("waitpid: ") + std::strerror(errno));
  }
  const double wall = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("reelwick failed");
  return {wall, cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu};
}

}  // namespace

int main(int argc, char** argv) {
  // A reelwick that ends early is told by the write's EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  timing t{};
  try {
    if (argc == 6 && std::strcmp(argv[1], "memory") == 0) {
      t = from_memory(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    } else if (argc == 5 && std::strcmp(argv[1], "stream") == 0) {
      t = through_pipe(argv[2], argv[3], argv[4]);
    } else {
      die("usage: library_bench memory FRAMES.rgb WIDTH HEIGHT OUT.avi\n"
          "       library_bench stream PICTURES REELWICK OUT.avi");
    }
  } catch (const reelwick::error& e) {
    die(std::string(e.what()) + " (status " + std::to_string(e.status()) + ")");
  }
  std::printf("%.6f %.6f\n", t.wall, t.cpu);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
