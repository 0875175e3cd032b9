// reelwick: turns pictures (raw PPM or PNG) into an AVI movie, one frame per
// picture.
//
//   reelwick [options] picture...
//   reelwick [options] -stdin
//   reelwick [options] -list FILE
//
// A run that stops after the movie was begun (a bad picture, a signal, the
// size limit, memory that could not be had) still closes the movie with the
// frames written so far, so that it plays; after a failed write of the output
// (a full disk, a file-size limit) the file is cut back to the frames that
// reached it and closed there (stop_closes_movie()).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "driver/options.h"
#include "driver/progress.h"
#include "movie/movie_writer.h"
#include "movie/settings.h"
#include "source/format.h"
#include "source/picture_list.h"
#include "source/source.h"
#include "util/check.h"
#include "util/fail.h"
#include "util/say.h"
#include "util/signals.h"

#ifndef REELWICK_VERSION
#error "REELWICK_VERSION comes from the build (CMakeLists.txt)"
#endif

namespace reelwick {
namespace {

constexpr const char* kDefaultOutput = "new.avi";

// A descriptor of 0, 1 or 2 left closed by the caller would be taken by the
// next file opened, and the trace would land in the movie.
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) close(null);  // fd was taken meanwhile; nothing to mend
    }
  }
}

// True when the regular file `name` begins as a picture does. Only its
// first bytes are read; a file that cannot be read is no picture here.
bool holds_a_picture(const char* name) {
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t head[8];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  return n > 0 && begins_as_picture(head, static_cast<size_t>(n));
}

// Opening the output truncates it only once the first picture was read, so
// an output that is one of the pictures (by another name or through a link)
// would still be destroyed before it is read as a frame. A stream read from
// a file would be destroyed the same way. And an output that is a picture
// but none of these is most likely a picture name taken for the output
// (a forgotten -file value before a list of pictures).
void refuse_overwriting_a_picture(const char* output, const std::vector<std::string>& pictures,
                                  bool from_stdin) {
  struct stat out;
  if (stat(output, &out) != 0) return;
  struct stat in;
  if (from_stdin && S_ISREG(out.st_mode) && fstat(0, &in) == 0 && in.st_dev == out.st_dev &&
      in.st_ino == out.st_ino) {
    fail(kExitOutputOpen, "Output file %s is standard input; not overwriting it", output);
  }
  for (const std::string& name : pictures) {
    struct stat pic;
    if (stat(name.c_str(), &pic) == 0 && pic.st_dev == out.st_dev && pic.st_ino == out.st_ino) {
      fail(kExitOutputOpen, "Output file %s is the picture %s; not overwriting it", output,
           name.c_str());
    }
  }
  if (S_ISREG(out.st_mode) && holds_a_picture(output)) {
    fail(kExitOutputOpen, "Output file %s is a picture; not overwriting it", output);
  }
}

// When a stop signal came, a failure is most likely its doing (an
// interrupted read), so the run stops for the signal instead; but a failed
// write of the output, after which the movie takes no more writes, is never
// the signal's doing.
stop_error as_stop(const stop_error& e) {
  const int sig = stop_signal();
  return sig != 0 && stop_closes_movie(e.status) ? stop_for_signal(sig) : e;
}

movie_settings settings_of(const command_line& cl) {
  movie_settings s;
  s.codec = cl.codec;
  s.rate = cl.rate;
  s.index = cl.index;
  s.keyint = cl.keyint;
  s.quality = cl.quality;
  s.bitrate = cl.bitrate;
  return s;
}

// The movie of one run, from the first picture to the closed file.
class run {
 public:
  run(const command_line& cl, const char* argv0) : cl_(cl), argv0_(argv0) {}

  int go() {
    try {
      make_movie();
      return kExitSuccess;
    } catch (const stop_error& e) {
      return stop(as_stop(e));
    } catch (const std::bad_alloc&) {
      return stop(stop_error(kExitNoMemory, kOutOfMemory));
    }
  }

 private:
  void make_movie() {
    pictures_ = cl_.list != nullptr ? read_picture_list(cl_.list, argv0_) : cl_.pictures;
    std::unique_ptr<picture_source> source;
    if (cl_.from_stdin) {
      source = stream_source(stdin);
    } else if (!pictures_.empty()) {
      source = file_list_source(pictures_);
    }
    const char* output = cl_.output;
    if (output == nullptr) {
      if (source == nullptr) no_picture();
      output = kDefaultOutput;
      log_line("No file name given, defaulting to %s use '-file name' if you don't like it",
               kDefaultOutput);
    }
    if (source == nullptr || source->empty()) no_picture();
    refuse_overwriting_a_picture(output, pictures_, cl_.from_stdin);

    movie_settings settings = settings_of(cl_);
    settings.frames_hint = source->count();
    settings.trace = program_trace();
    movie_.emplace(output, std::move(settings));
    source->check_pictures_with([cd = &movie_->movie_codec()](picture_size got, picture_size frame,
                                                              int k, const char* name) {
      cd->check_picture(got.w, got.h, k, frame.w, frame.h, name);
    });
    const picture_size size = source->first();
    // The codec may still refuse the frame size: the output is truncated
    // only after it has taken it, when the movie is begun.
    movie_->prepare(size.w, size.h);
    // So is a stop asked for while the first picture was read.
    throw_if_stop_signal();
    movie_->begin();

    // No codec here asks for a first pass; one that did would need pictures
    // that can be read twice.
    if (movie_->movie_codec().need_prescan()) {
      REELWICK_CHECK(!cl_.from_stdin);
      std::unique_ptr<picture_source> pass = file_list_source(pictures_);
      for (int k = 0; auto p = pass->next(); ++k) movie_->movie_codec().prescan(p.get(), k);
    }
    progress_.emplace(quiet() && isatty(2), output, source->count());
    for (;;) {
      throw_if_stop_signal();
      std::unique_ptr<picture> p = source->next();
      if (p == nullptr) break;
      movie_->add(std::move(p));
      progress_->update(movie_->frames(), movie_->bytes());
    }
    // A stream that ends may have been ended by a stop signal, which points
    // standard input at /dev/null: that is a stop, not the last picture.
    throw_if_stop_signal();
    movie_->close();
    progress_->finish(movie_->frames(), movie_->bytes());
  }

  [[noreturn]] void no_picture() {
    fail(kExitUsage, "%s: no picture given, nothing to do", argv0_);
  }

  // Ends a run that stopped: closes the movie if it was begun and the output
  // can still take writes, then says why the run stopped, last.
  int stop(const stop_error& e) {
    if (progress_) progress_->clear();
    if (!movie_) {
      say_line(e.what());
      return e.status;
    }
    const movie_writer::stop_end end = movie_->end_after_stop(e.status, e.what());
    if (end.closing) say_line(end.closing->what());
    say_line(end.line);
    return e.status;
  }

  const command_line& cl_;
  const char* argv0_;
  std::vector<std::string> pictures_;  // named, or read from the list
  std::optional<movie_writer> movie_;
  std::optional<progress> progress_;
};

// Every picture of a run has one size, megabytes of samples. The C library
// would map each such block afresh and unmap it when freed, and the first
// write to each of its pages then costs a fault: a third of the time of a run
// of PNG pictures, whose blocks are filled on one thread and freed on
// another. Kept in the heap, the blocks are reused as they are.
void keep_large_blocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

int main_program(int argc, char** argv) {
  keep_large_blocks();
  open_missing_standard_descriptors();
  // A trace reader that goes away is no reason to lose the movie: writes to
  // it fail quietly instead of killing the run.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit then fails the write (EFBIG), which closes the movie
  // like a full disk, instead of killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
  install_stop_signals();

  const command_line cl = parse_command_line(argc, argv);
  set_quiet(cl.quiet);
  log_line("reelwick %s", REELWICK_VERSION);
  switch (cl.what) {
    case command_line::verdict::error:
      say_line(cl.error);
      return kExitUsage;
    case command_line::verdict::help:
      print_usage(stdout);
      return std::fflush(stdout) == 0 ? kExitSuccess : kExitOutputWrite;
    case command_line::verdict::version:
      std::printf("reelwick %s\n", REELWICK_VERSION);
      return std::fflush(stdout) == 0 ? kExitSuccess : kExitOutputWrite;
    case command_line::verdict::run:
      break;
  }
  // With no program name either, there is nothing to name in the messages.
  run r(cl, argc > 0 ? argv[0] : "reelwick");
  return r.go();
}

}  // namespace
}  // namespace reelwick

int main(int argc, char** argv) {
  return reelwick::main_program(argc, argv);
}
