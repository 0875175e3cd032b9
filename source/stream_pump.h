// The bytes of a pipe read as they come, by a thread of their own, into a
// buffer the reading thread takes them from: the thread that codes the frames
// never waits on the pipe's writer while it has bytes to work on, and can see
// how far the writer has got (a whole picture sent, or only part of it).
//
// The bytes are taken through read_some(), which waits for bytes as a read
// of the pipe itself would: a stop signal ends the wait at once, with the
// read failing as EINTR (util/signals.h).
#ifndef REELWICK_SOURCE_STREAM_PUMP_H_
#define REELWICK_SOURCE_STREAM_PUMP_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "picture/input.h"

namespace reelwick {

class stream_pump : public byte_source {
 public:
  // Starts reading `fd`, holding at most `capacity` bytes not yet taken.
  // Throws std::system_error when the thread or its descriptors cannot be had.
  stream_pump(int fd, size_t capacity);
  // Stops the thread, also when it waits on the pipe.
  ~stream_pump() override;
  stream_pump(const stream_pump&) = delete;
  stream_pump& operator=(const stream_pump&) = delete;

  // For one thread at a time.
  ptrdiff_t read_some(uint8_t* out, size_t n) override;

  // Copies the bytes from `at` to at + n of those in the buffer, not taking
  // them. False when the buffer does not hold them yet.
  bool look(size_t at, uint8_t* out, size_t n);

 private:
  void pump();

  const int fd_;
  const size_t capacity_;
  std::unique_ptr<uint8_t[]> ring_;
  int ready_fd_ = -1;  // an eventfd: bytes came, or the end
  int quit_fd_ = -1;   // an eventfd: the thread is to stop

  std::mutex mu_;
  std::condition_variable room_;  // the taker made room
  size_t head_ = 0;               // guarded by mu_
  size_t size_ = 0;               // guarded by mu_
  bool ended_ = false;            // guarded by mu_: the pipe ended
  int error_ = 0;                 // guarded by mu_: a read failed with this
  bool quitting_ = false;         // guarded by mu_
  std::thread thread_;
};

}  // namespace reelwick

#endif  // REELWICK_SOURCE_STREAM_PUMP_H_
