#include "source/decode_pool.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "util/check.h"
#include "util/signals.h"

namespace reelwick {

decode_pool::decode_pool(int workers, const thread_starter& start) {
  REELWICK_CHECK(workers >= 1);
  // Born with the stop signals blocked, a worker never takes one, not even
  // in the moment before it could block them itself.
  const stop_signals_blocked blocked;
  threads_.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    try {
      threads_.push_back(start([this] { work(); }));
    } catch (const std::system_error&) {
      // The pictures are decoded on the threads there are, or on the
      // calling one: the same movie, only later.
      break;
    } catch (...) {
      // Anything else, memory that ran out: the threads started are joined
      // first, since destroying a running one aborts the process.
      stop_workers();
      throw;
    }
  }
}

std::thread decode_pool::start_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

decode_pool::~decode_pool() {
  stop_workers();
}

void decode_pool::stop_workers() {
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
  if (threads_.empty()) {
    task();
    return result;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(task));
  }
  wake_.notify_one();
  return result;
}

int pictures_ahead(int workers, int64_t picture_bytes) {
  if (workers <= 0) return 0;
  const int64_t by_bytes = picture_bytes > 0 ? kAheadBytes / picture_bytes : kAheadBytes;
  const int64_t by_workers = int64_t{kAheadPerWorker} * workers;
  return static_cast<int>(std::max<int64_t>(1, std::min(by_bytes, by_workers)));
}

void decode_pool::work() {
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
    d.stop = stop_error(kExitNoMemory, kOutOfMemory);
  }
  return d;
}

}  // namespace reelwick
