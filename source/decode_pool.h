// Worker threads that decode PNG pictures ahead of the frame that needs them.
// A job prints nothing and stops nothing: what it made, or the stop it ran
// into, is handed to the thread that takes its result, in frame order, so a
// run prints and writes the same whatever the number of threads.
#ifndef REELWICK_SOURCE_DECODE_POOL_H_
#define REELWICK_SOURCE_DECODE_POOL_H_

#include <condition_variable>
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

class decode_pool {
 public:
  // REQUIRES: workers >= 1.
  explicit decode_pool(int workers);
  // Runs no job still queued; waits for the ones running.
  ~decode_pool();
  decode_pool(const decode_pool&) = delete;
  decode_pool& operator=(const decode_pool&) = delete;

  // Queues a job; its result arrives through the future.
  std::future<decoded> submit(std::function<decoded()> job);
  int workers() const { return static_cast<int>(threads_.size()); }

  // One worker per core.
  static int default_workers();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<decoded()>> jobs_;  // guarded by mu_
  bool quitting_ = false;                           // guarded by mu_
  std::vector<std::thread> threads_;
};

// Runs `read` (which reads one PNG picture's bytes and decodes them into the
// png it is given) and keeps a stop it runs into in the result.
decoded decode_catching(const std::function<void(png&)>& read);

}  // namespace reelwick

#endif  // REELWICK_SOURCE_DECODE_POOL_H_
