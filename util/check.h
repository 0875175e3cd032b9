// Invariant checks that stay on in every build: a broken invariant is a bug in
// reelwick itself, never a fault of the input, and it must not go unnoticed in
// a release build. Input and I/O failures go through fail() instead.
#ifndef REELWICK_UTIL_CHECK_H_
#define REELWICK_UTIL_CHECK_H_

namespace reelwick {

// Prints "reelwick: check failed: COND (FILE:LINE)" on stderr and aborts.
[[noreturn]] void check_failed(const char* cond, const char* file, int line);

}  // namespace reelwick

#define REELWICK_CHECK(cond)                                          \
  do {                                                                \
    if (!(cond)) ::reelwick::check_failed(#cond, __FILE__, __LINE__); \
  } while (0)

#endif  // REELWICK_UTIL_CHECK_H_
