#include "source/stream_pump.h"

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

// Bytes asked of the pipe at a time.
constexpr size_t kReadStep = size_t{1} << 20;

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

bool stream_pump::look(size_t at, uint8_t* out, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (at > size_ || n > size_ - at) return false;
  for (size_t i = 0; i < n; ++i) out[i] = ring_[(head_ + at + i) % capacity_];
  return true;
}

ptrdiff_t stream_pump::read_some(uint8_t* out, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  while (size_ == 0 && !ended_ && error_ == 0) {
    lock.unlock();
    // Waiting here is waiting on the pipe: a stop signal points the
    // descriptor watched at /dev/null, which poll finds readable at once.
    watch_blocking_read(ready_fd_);
    pollfd p = {ready_fd_, POLLIN, 0};
    const int polled = poll(&p, 1, -1);
    watch_blocking_read(-1);
    if (stop_signal() != 0 || (polled < 0 && errno == EINTR)) {
      errno = EINTR;
      return -1;
    }
    drain(ready_fd_);
    lock.lock();
  }
  if (size_ == 0) {
    if (error_ == 0) return 0;
    errno = error_;
    return -1;
  }
  size_t k = std::min(n, size_);
  k = std::min(k, capacity_ - head_);  // up to the end of the ring; the rest next time
  std::memcpy(out, ring_.get() + head_, k);
  head_ = (head_ + k) % capacity_;
  size_ -= k;
  lock.unlock();
  room_.notify_one();
  return static_cast<ptrdiff_t>(k);
}

void stream_pump::pump() {
  for (;;) {
    size_t tail = 0;
    size_t room = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      room_.wait(lock, [this] { return quitting_ || size_ < capacity_; });
      if (quitting_) return;
      tail = (head_ + size_) % capacity_;
      room = std::min({capacity_ - size_, capacity_ - tail, kReadStep});
    }
    // Only this thread adds bytes, and the taker never touches the free part
    // of the ring: the read fills it without the lock.
    pollfd p[2] = {{fd_, POLLIN, 0}, {quit_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
    if ((p[1].revents & POLLIN) != 0) return;
    const ssize_t got = read(fd_, ring_.get() + tail, room);
    const int err = got < 0 ? errno : 0;
    if (err == EINTR || err == EAGAIN) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (got > 0) {
        size_ += static_cast<size_t>(got);
      } else if (got == 0) {
        ended_ = true;
      } else {
        error_ = err;
      }
    }
    notify(ready_fd_);
    if (got <= 0) return;
  }
}

}  // namespace reelwick
