#include "picture/input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/check.h"
#include "util/fail.h"
#include "util/signals.h"

namespace reelwick {
namespace {

bool is_regular(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads wait for their bytes. A pipe opened without waiting for its writer,
// or left non-blocking by its producer, would fail a read that finds it
// empty; where even this fails, such a read still does.
void make_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

picture_input::picture_input(const char* name, kinds k) : name_(name) {
  // A named pipe is opened without waiting for its writer, which is waited
  // for in wait_for_input(), where a stop signal ends the wait at once.
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  f_ = fd < 0 ? nullptr : fdopen(fd, "rb");
  if (f_ == nullptr) {
    open_errno_ = errno;
    if (fd >= 0) ::close(fd);
    return;
  }
  owned_ = true;
  regular_ = is_regular(f_);
  if (k == kinds::regular_only && !regular_) {
    std::fclose(f_);
    f_ = nullptr;
    open_errno_ = EINVAL;
    return;
  }
  watch();
  wait_for_input();
}

void picture_input::wait_for_input() {
  const int fd = fileno(f_);
  pollfd p{fd, POLLIN, 0};
  // Interrupted by a stop signal, or on /dev/null, where the handler points
  // the watched descriptor, it returns at once.
  while (!regular_ && poll(&p, 1, -1) < 0 && errno == EINTR && stop_signal() == 0) {
  }
  make_blocking(fd);
}

picture_input::picture_input(FILE* f, const char* name) : name_(name), f_(f) {
  REELWICK_CHECK(f != nullptr);
  regular_ = is_regular(f_);
  if (!regular_) make_blocking(fileno(f_));
  watch();
}

void picture_input::switch_to(byte_source* source) {
  REELWICK_CHECK(!owned_ && source != nullptr);
  unwatch();
  source_ = source;
  regular_ = false;
}

picture_input::~picture_input() {
  unwatch();
  // Reached with the file open only when a run stops; the close cannot fail
  // in a way that matters then.
  if (owned_ && f_ != nullptr) std::fclose(f_);
}

void picture_input::watch() {
  if (regular_) return;
  watch_blocking_read(fileno(f_));
  watched_ = true;
}

void picture_input::unwatch() {
  if (!watched_) return;
  watch_blocking_read(-1);
  watched_ = false;
}

size_t picture_input::take_pushed(uint8_t* p, size_t n) {
  const size_t k = std::min(n, pushed_end_ - pushed_at_);
  std::memcpy(p, pushed_ + pushed_at_, k);
  pushed_at_ += k;
  return k;
}

size_t picture_input::peek(uint8_t* out, size_t n) {
  REELWICK_CHECK(f_ != nullptr);
  REELWICK_CHECK(n <= kMaxPeek);
  // Keep what is already pushed back at the front of the buffer.
  const size_t have = pushed_end_ - pushed_at_;
  std::memmove(pushed_, pushed_ + pushed_at_, have);
  pushed_at_ = 0;
  pushed_end_ = have;
  if (have < n) pushed_end_ += read_raw(pushed_ + have, n - have);
  const size_t k = std::min(n, pushed_end_);
  std::memcpy(out, pushed_, k);
  return k;
}

bool picture_input::read_line(char* line, int size) {
  REELWICK_CHECK(size >= 2);
  const size_t room = static_cast<size_t>(size) - 1;
  size_t n = 0;
  while (n < room && pushed_at_ < pushed_end_) {
    const char c = static_cast<char>(pushed_[pushed_at_++]);
    line[n++] = c;
    if (c == '\n') break;
  }
  if (n > 0 && (line[n - 1] == '\n' || n == room)) {
    line[n] = '\0';
    return true;
  }
  if (source_ != nullptr) {
    // A byte at a time, as fgets does: no byte after the newline is taken.
    while (n < room && read_raw(reinterpret_cast<uint8_t*>(line + n), 1) == 1) {
      if (line[n++] == '\n') break;
    }
    if (n == 0 || source_failed_) return false;
    line[n] = '\0';
    return true;
  }
  if (std::fgets(line + n, size - static_cast<int>(n), f_) == nullptr) {
    // Bytes taken from the pushed-back ones still make a line at the end.
    if (n == 0 || std::ferror(f_)) return false;
    line[n] = '\0';
  }
  return true;
}

size_t picture_input::read(uint8_t* p, size_t n) {
  const size_t k = take_pushed(p, n);
  return k + (k < n ? read_raw(p + k, n - k) : 0);
}

size_t picture_input::read_raw(uint8_t* p, size_t n) {
  if (source_ == nullptr) return std::fread(p, 1, n, f_);
  size_t got = 0;
  while (got < n) {
    const ptrdiff_t k = source_->read_some(p + got, n - got);
    if (k <= 0) {
      source_failed_ = k < 0;
      break;
    }
    got += static_cast<size_t>(k);
  }
  return got;
}

bool picture_input::error() const {
  return source_ != nullptr ? source_failed_ : std::ferror(f_) != 0;
}

int64_t picture_input::bytes_left() {
  if (!regular_) return -1;
  struct stat st;
  const long at = std::ftell(f_);
  if (fstat(fileno(f_), &st) != 0 || at < 0) return -1;
  return static_cast<int64_t>(st.st_size) - at + static_cast<int64_t>(pushed_end_ - pushed_at_);
}

void picture_input::close() {
  if (!owned_) return;
  unwatch();
  FILE* f = f_;
  f_ = nullptr;
  if (std::fclose(f) != 0) {
    fail(kExitPictureClose, "Close on %sfailed %s", name_.c_str(), std::strerror(errno));
  }
}

}  // namespace reelwick
