// Stops asked for from outside the program: SIGINT (Ctrl-C), SIGTERM and
// SIGHUP. The handler only records the signal; the run looks at the record
// between frames and where a read fails, and ends in order, closing the movie
// written so far. A second such signal ends the process at once, as the
// signal's default action would have.
#ifndef REELWICK_UTIL_SIGNALS_H_
#define REELWICK_UTIL_SIGNALS_H_

#include <csignal>

#include "util/fail.h"

namespace reelwick {

// Installs the handlers, without SA_RESTART, so that a read blocked on a pipe
// or a terminal returns with EINTR when a signal arrives.
void install_stop_signals();
// Blocks the stop signals in the calling thread while it lives, so that
// threads it starts are born with them blocked and never take one: they
// belong to the main thread, the one that may be blocked on a read.
class stop_signals_blocked {
 public:
  stop_signals_blocked();
  ~stop_signals_blocked();
  stop_signals_blocked(const stop_signals_blocked&) = delete;
  stop_signals_blocked& operator=(const stop_signals_blocked&) = delete;

 private:
  sigset_t old_;
};

// The number of the stop signal received, or 0.
int stop_signal();
// The stop for signal `sig`: status 128 + its number.
stop_error stop_for_signal(int sig);
// Throws the stop for a received signal.
void throw_if_stop_signal();

// Names the descriptor the run is about to block on (a pipe, a terminal), or
// -1 for none. A signal that arrives just before the blocking read begins
// would not interrupt it, and stdio reads again after an interrupted read;
// so once a stop signal came, the descriptor is pointed at /dev/null and
// every read of it returns at once with the end of the input.
// REQUIRES: -1 is named before the descriptor is closed.
void watch_blocking_read(int fd);

}  // namespace reelwick

#endif  // REELWICK_UTIL_SIGNALS_H_
