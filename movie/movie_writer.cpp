#include "movie/movie_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "util/check.h"
#include "util/log.h"

namespace reelwick {
namespace {

// Opens the output for reading and writing, created if need be, but not yet
// truncated: a run that fails before the movie is begun leaves it as it was.
FILE* open_output(const char* name) {
  const int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "w+b");
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    fail(kExitOutputOpen, "Couldn't open for write %s", name);
  }
  return f;
}

void truncate_output(FILE* f) {
  struct stat st;
  // A pipe or a device has nothing to truncate (and refuses to).
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fileno(f), 0) != 0) {
    fail(kExitOutputWrite, "Write on the output file failed (%s) bailing", std::strerror(errno));
  }
}

}  // namespace

movie_writer::movie_writer(const std::string& path, movie_settings settings)
    : path_(path), settings_(std::move(settings)) {
  f_ = open_output(path_.c_str());
  cd_ = make_movie_codec(settings_);
}

movie_writer::~movie_writer() {
  // The chunks refer to the stream, the stream to the file.
  movie_.reset();
  cs_.reset();
  if (f_ != nullptr) std::fclose(f_);
}

void movie_writer::prepare(int width, int height) {
  REELWICK_CHECK(cs_ == nullptr);
  cs_ = std::make_unique<chunk_stream>(f_, settings_.trace);
  cd_->init(cs_.get(), width, height);
  width_ = width;
  height_ = height;
}

void movie_writer::begin() {
  REELWICK_CHECK(cs_ != nullptr && !movie_);
  truncate_output(f_);
  avi_options options;
  options.rate = settings_.rate;
  options.index = settings_.index;
  movie_.emplace(cs_.get(), cd_.get(), width_, height_, settings_.frames_hint, options);
}

std::unique_ptr<picture> movie_writer::add(std::unique_ptr<picture> p) {
  REELWICK_CHECK(movie_ && !movie_->closed() && p != nullptr);
  if (!cd_->looks_ahead()) {
    movie_->write_frame(cd_->encode(p.get(), movie_->frames()));
    return p;
  }
  // The picture is refused now, as encode() would refuse it, not a frame late.
  cd_->check_picture(p->w(), p->h(), frames(), width_, height_, nullptr);
  // Out of held_ while it is coded: a frame that failed is not tried again
  // when the movie is closed after the stop.
  std::unique_ptr<picture> now = std::move(held_);
  if (now != nullptr) {
    cd_->set_next(p.get());
    movie_->write_frame(cd_->encode(now.get(), movie_->frames()));
  }
  held_ = std::move(p);
  return now;
}

void movie_writer::write_held() {
  if (held_ == nullptr) return;
  const std::unique_ptr<picture> last = std::move(held_);
  cd_->set_next(nullptr);
  movie_->write_frame(cd_->encode(last.get(), movie_->frames()));
}

void movie_writer::close() {
  REELWICK_CHECK(movie_ && !movie_->closed());
  write_held();
  cd_->finish();
  close_movie();
}

void movie_writer::close_movie() {
  movie_->close();
  frames_ = movie_->frames();
  bytes_ = cs_->seek(0, SEEK_END);
  movie_.reset();
  cs_.reset();
  FILE* f = f_;
  f_ = nullptr;
  const bool flushed = std::fflush(f) == 0;
  const int flush_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!flushed || !closed) {
    fail(kExitOutputWrite, "Finishing the output file %s failed (%s) bailing", path_.c_str(),
         std::strerror(flushed ? errno : flush_errno));
  }
}

movie_writer::stop_end movie_writer::end_after_stop(int status, const std::string& line) {
  stop_end end{std::nullopt, line};
  if (movie_ && !movie_->closed() && stop_closes_movie(status)) {
    try {
      try {
        write_held();
      } catch (const stop_error& e) {
        // A frame the movie cannot take closes it without that frame.
        if (e.status == kExitOutputWrite) throw;
        end.closing = e;
      }
      close_movie();
    } catch (const stop_error& e) {
      end.closing = e.status == kExitOutputWrite ? stop_error(e.status, salvage(e.what())) : e;
    } catch (const std::bad_alloc&) {
      end.closing = stop_error(kExitNoMemory, kOutOfMemory);
    }
  } else if (movie_ && status == kExitOutputWrite) {
    end.line = salvage(line);
  }
  return end;
}

// After a failed write of the output (a full disk, a file-size limit) the
// movie is closed with the frames that reached the file. Returns the failure
// line, which says so when even that failed.
std::string movie_writer::salvage(const std::string& line) {
  if (movie_->salvage()) return line;
  return line + format(
                    "; cutting the movie back to its last whole frame failed too (%s), "
                    "so it holds the frames of its last update",
                    std::strerror(errno));
}

}  // namespace reelwick
