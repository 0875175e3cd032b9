// The bytes of a pipe read as they come, by a thread of their own, into a
// buffer the reading thread takes them from: the thread that codes the frames
// never waits on the pipe's writer while it has bytes to work on, and can see
// how far the writer has got (a whole picture sent, or only part of it).
//
// The bytes are taken through read_some(), which waits for bytes as a read
// of the pipe itself would: a stop signal ends the wait at once, with the
// read failing as EINTR (util/signals.h).
//
// Neither side wakes the other for a few bytes: the thread is woken when
// the buffer has a large room again, the taker when the bytes it waits for
// have come, so that the two do not take turns a small read at a time.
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
  // Starts reading `fd`, holding at most `capacity` bytes not yet taken. A
  // pipe is widened to kPipeBytes where the system lets it. Throws
  // std::system_error when the thread or its descriptors cannot be had.
  stream_pump(int fd, size_t capacity);
  // Stops the thread, also when it waits on the pipe.
  ~stream_pump() override;
  stream_pump(const stream_pump&) = delete;
  stream_pump& operator=(const stream_pump&) = delete;

  // Bytes the pipe is asked to hold, and the most the thread reads at once.
  static constexpr size_t kPipeBytes = size_t{1} << 20;

  // For one thread at a time. Waits until n bytes have come (no more than
  // kPipeBytes), or the end, then takes as many as there are, up to n.
  ptrdiff_t read_some(uint8_t* out, size_t n) override;

  // Copies the bytes from `at` to at + n of those in the buffer, not taking
  // them. False when the buffer does not hold them yet.
  bool look(size_t at, uint8_t* out, size_t n);
  // The bytes held, not yet taken; more may come at any time, none go but
  // through read_some().
  size_t held();

 private:
  void pump();
  // Room for which the thread is worth waking.
  size_t wake_room() const;
  // Copies the n bytes held from `at` on. REQUIRES: mu_ held; at + n <= size_.
  void copy_held(size_t at, uint8_t* out, size_t n) const;

  const int fd_;
  const size_t capacity_;
  std::unique_ptr<uint8_t[]> ring_;
  int ready_fd_ = -1;  // an eventfd: the bytes waited for came, or the end
  int quit_fd_ = -1;   // an eventfd: the thread is to stop

  std::mutex mu_;
  std::condition_variable room_;  // the taker made room, or waits
  size_t head_ = 0;               // guarded by mu_
  size_t size_ = 0;               // guarded by mu_
  size_t wanted_ = 0;             // guarded by mu_: bytes the waiting taker needs; 0: none waits
  bool ended_ = false;            // guarded by mu_: the pipe ended
  int error_ = 0;                 // guarded by mu_: a read failed with this
  bool quitting_ = false;         // guarded by mu_
  std::thread thread_;
};

}  // namespace reelwick

#endif  // REELWICK_SOURCE_STREAM_PUMP_H_
