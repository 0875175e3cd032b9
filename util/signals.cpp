#include "util/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "util/fail.h"

namespace reelwick {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only lock-free atomics are touched in the handler.
std::atomic<int> g_signal{0};
std::atomic<int> g_watched_fd{-1};
int g_null_fd = -1;
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe throughout: atomics, dup2, signal and raise. errno is
// kept for the code the signal interrupted, which may be about to read it.
void on_stop_signal(int sig) {
  const int saved_errno = errno;
  int none = 0;
  if (!g_signal.compare_exchange_strong(none, sig)) {
    // The second stop: whoever asks twice wants out now.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  } else {
    const int fd = g_watched_fd.load();
    if (fd >= 0 && g_null_fd >= 0) dup2(g_null_fd, fd);
  }
  errno = saved_errno;
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace

void install_stop_signals() {
  g_null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  // One stop signal at a time: a second one waits until the first is recorded.
  sa.sa_mask = stop_set();
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read must return
  for (int sig : kStopSignals) {
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

stop_signals_blocked::stop_signals_blocked() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

stop_signals_blocked::~stop_signals_blocked() {
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int stop_signal() {
  return g_signal.load();
}

stop_error stop_for_signal(int sig) {
  return stop_error(128 + sig, std::string("Stopped by ") + signal_name(sig) + ", bailing");
}

void throw_if_stop_signal() {
  const int sig = g_signal.load();
  if (sig != 0) throw stop_for_signal(sig);
}

void watch_blocking_read(int fd) {
  g_watched_fd.store(fd);
  // A signal that came before the descriptor was named found nothing to
  // point at /dev/null; the read would then wait for input regardless.
  if (fd >= 0 && g_signal.load() != 0 && g_null_fd >= 0) dup2(g_null_fd, fd);
}

}  // namespace reelwick
