#include "source/decode_pool.h"

#include <new>

#include "util/check.h"
#include "util/signals.h"

namespace reelwick {

decode_pool::decode_pool(int workers) {
  REELWICK_CHECK(workers >= 1);
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

decode_pool::~decode_pool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quitting_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::future<decoded> decode_pool::submit(std::function<decoded()> job) {
  std::packaged_task<decoded()> task(std::move(job));
  std::future<decoded> result = task.get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(task));
  }
  wake_.notify_one();
  return result;
}

int decode_pool::default_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

void decode_pool::work() {
  // Stop signals belong to the main thread: it is the one that may be
  // blocked on a read they must interrupt.
  block_stop_signals();
  for (;;) {
    std::packaged_task<decoded()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return quitting_ || !jobs_.empty(); });
      if (quitting_) return;
      task = std::move(jobs_.front());
      jobs_.pop_front();
    }
    task();
  }
}

decoded decode_catching(const std::function<void(png&)>& read) {
  decoded d;
  try {
    d.picture = std::make_unique<png>();
    read(*d.picture);
  } catch (const stop_error& e) {
    d.stop = e;
  } catch (const std::bad_alloc&) {
    d.stop = stop_error(kExitNoMemory, "Out of memory, bailing");
  }
  return d;
}

}  // namespace reelwick
