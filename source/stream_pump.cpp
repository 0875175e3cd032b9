#include "source/stream_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/check.h"
#include "util/signals.h"

namespace reelwick {
namespace {

void notify(int event_fd) {
  const uint64_t one = 1;
  // Fails only when a stop pointed the descriptor at /dev/null: the waiter
  // then wakes anyway.
  [[maybe_unused]] const ssize_t n = write(event_fd, &one, sizeof one);
}

void drain(int event_fd) {
  uint64_t count;
  [[maybe_unused]] const ssize_t n = read(event_fd, &count, sizeof count);
}

// A wider pipe lets its writer send a picture or more without waiting, and
// this thread take it in a few reads. Only an optimisation: a pipe that
// stays as it was (a limit on pipe sizes, or no pipe at all) is read as well.
void widen_pipe(int fd) {
  const int size = fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && static_cast<size_t>(size) < stream_pump::kPipeBytes) {
    [[maybe_unused]] const int set =
        fcntl(fd, F_SETPIPE_SZ, static_cast<int>(stream_pump::kPipeBytes));
  }
}

}  // namespace

stream_pump::stream_pump(int fd, size_t capacity)
    : fd_(fd), capacity_(capacity), ring_(std::make_unique_for_overwrite<uint8_t[]>(capacity)) {
  REELWICK_CHECK(capacity > 0);
  ready_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  quit_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ready_fd_ < 0 || quit_fd_ < 0) {
    const int err = errno;
    if (ready_fd_ >= 0) close(ready_fd_);
    if (quit_fd_ >= 0) close(quit_fd_);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
  widen_pipe(fd_);
  try {
    // Born with the stop signals blocked: they belong to the thread that
    // codes the frames.
    const stop_signals_blocked blocked;
    thread_ = std::thread([this] { pump(); });
  } catch (...) {
    close(ready_fd_);
    close(quit_fd_);
    throw;
  }
}

stream_pump::~stream_pump() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quitting_ = true;
  }
  room_.notify_all();
  notify(quit_fd_);
  thread_.join();
  close(ready_fd_);
  close(quit_fd_);
}

size_t stream_pump::wake_room() const {
  return std::max<size_t>(1, std::min(kPipeBytes, capacity_ / 2));
}

void stream_pump::copy_held(size_t at, uint8_t* out, size_t n) const {
  // At most two pieces: up to the end of the ring, then from its start.
  const size_t from = (head_ + at) % capacity_;
  const size_t first = std::min(n, capacity_ - from);
  std::memcpy(out, ring_.get() + from, first);
  std::memcpy(out + first, ring_.get(), n - first);
}

bool stream_pump::look(size_t at, uint8_t* out, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (at > size_ || n > size_ - at) return false;
  copy_held(at, out, n);
  return true;
}

size_t stream_pump::held() {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

ptrdiff_t stream_pump::read_some(uint8_t* out, size_t n) {
  // The caller reads on until it has n bytes: it gains nothing from being
  // woken for fewer.
  const size_t want = std::min({n, kPipeBytes, capacity_});
  std::unique_lock<std::mutex> lock(mu_);
  while (size_ < want && !ended_ && error_ == 0) {
    wanted_ = want;
    lock.unlock();
    // The thread may be waiting for room that a full buffer will not make.
    room_.notify_one();
    // Waiting here is waiting on the pipe: a stop signal points the
    // descriptor watched at /dev/null, which poll finds readable at once.
    watch_blocking_read(ready_fd_);
    pollfd p = {ready_fd_, POLLIN, 0};
    const int polled = poll(&p, 1, -1);
    const int poll_errno = errno;
    watch_blocking_read(-1);
    if (stop_signal() != 0 || (polled < 0 && poll_errno == EINTR)) {
      lock.lock();
      wanted_ = 0;
      errno = EINTR;
      return -1;
    }
    drain(ready_fd_);
    lock.lock();
  }
  wanted_ = 0;
  if (size_ == 0) {
    if (error_ == 0) return 0;
    errno = error_;
    return -1;
  }
  const size_t k = std::min(n, size_);
  copy_held(0, out, k);
  const bool had_room = capacity_ - size_ >= wake_room();
  head_ = (head_ + k) % capacity_;
  size_ -= k;
  const bool has_room = capacity_ - size_ >= wake_room();
  lock.unlock();
  if (has_room && !had_room) room_.notify_one();
  return static_cast<ptrdiff_t>(k);
}

void stream_pump::pump() {
  for (;;) {
    size_t tail = 0;
    size_t room = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // A large room, unless the taker waits for bytes the room left can hold.
      room_.wait(lock, [this] {
        return quitting_ || capacity_ - size_ >= wake_room() || (wanted_ > 0 && size_ < capacity_);
      });
      if (quitting_) return;
      tail = (head_ + size_) % capacity_;
      room = std::min({capacity_ - size_, capacity_ - tail, kPipeBytes});
    }
    // Only this thread adds bytes, and the taker never touches the free part
    // of the ring: the read fills it without the lock.
    pollfd p[2] = {{fd_, POLLIN, 0}, {quit_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
    if ((p[1].revents & POLLIN) != 0) return;
    const ssize_t got = read(fd_, ring_.get() + tail, room);
    const int err = got < 0 ? errno : 0;
    if (err == EINTR || err == EAGAIN) continue;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (got > 0) {
        size_ += static_cast<size_t>(got);
      } else if (got == 0) {
        ended_ = true;
      } else {
        error_ = err;
      }
      // Once per wait: the taker asks again if it still lacks bytes.
      wake = wanted_ > 0 && (size_ >= wanted_ || got <= 0);
      if (wake) wanted_ = 0;
    }
    if (wake) notify(ready_fd_);
    if (got <= 0) return;
  }
}

}  // namespace reelwick
