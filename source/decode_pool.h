// Worker threads that decode PNG pictures ahead of the frame that needs them.
// A job prints nothing and stops nothing: what it made, or the stop it ran
// into, is handed to the thread that takes its result, in frame order, so a
// run prints and writes the same whatever the number of threads.
#ifndef REELWICK_SOURCE_DECODE_POOL_H_
#define REELWICK_SOURCE_DECODE_POOL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "png/png.h"
#include "util/fail.h"

namespace reelwick {

// What a job made of one picture.
struct decoded {
  // The picture, also when decoding it stopped (it names the picture in the
  // trace); null when the file turned out not to be a PNG at all, to be read
  // in frame order instead.
  std::unique_ptr<png> picture;
  std::optional<stop_error> stop;
};

// Starts a thread that runs `body`; throws std::system_error when the
// system has none to give (a limit on threads or processes).
using thread_starter = std::function<std::thread(std::function<void()> body)>;

class decode_pool {
 public:
  // Starts up to `workers` threads through `start`, as many as can be had.
  // With none, every job runs in the thread that submits it. Any other
  // failure of `start` (std::bad_alloc) is thrown on, the threads started
  // stopped. REQUIRES: workers >= 1.
  explicit decode_pool(int workers, const thread_starter& start = start_thread);
  // Runs no job still queued; waits for the ones running.
  ~decode_pool();
  decode_pool(const decode_pool&) = delete;
  decode_pool& operator=(const decode_pool&) = delete;

  // Queues a job; its result arrives through the future.
  std::future<decoded> submit(std::function<decoded()> job);
  // The threads started: 0 when none could be had.
  int workers() const { return static_cast<int>(threads_.size()); }

  // std::thread's own way.
  static std::thread start_thread(std::function<void()> body);

 private:
  void work();
  // Drops the jobs queued, lets the ones running end, and joins the threads.
  void stop_workers();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<decoded()>> jobs_;  // guarded by mu_
  bool quitting_ = false;                           // guarded by mu_
  std::vector<std::thread> threads_;
};

// How many pictures of `picture_bytes` samples may be decoded ahead by
// `workers` threads: kAheadPerWorker per worker, and no more than
// kAheadBytes of samples, but at least one; none without a worker.
inline constexpr int kAheadPerWorker = 4;
inline constexpr int64_t kAheadBytes = int64_t{256} << 20;
int pictures_ahead(int workers, int64_t picture_bytes);

// Runs `read` (which reads one PNG picture's bytes and decodes them into the
// png it is given) and keeps a stop it runs into in the result.
decoded decode_catching(const std::function<void(png&)>& read);

}  // namespace reelwick

#endif  // REELWICK_SOURCE_DECODE_POOL_H_
