// The two ways reelwick talks on stderr: one-line messages (log_line) and the
// orderly stop for bad input or a failed output (fail). Every line ends with a
// newline and a flush, so traces and messages interleave in program order.
#ifndef REELWICK_UTIL_FAIL_H_
#define REELWICK_UTIL_FAIL_H_

#include <stdexcept>
#include <string>

namespace reelwick {

// Exit statuses of the program. 3, 4 and 17 to 20 are fixed by the program's
// history; the others are reelwick's own and listed in the README.
enum exit_status {
  kExitSuccess = 0,
  kExitUsage = 3,             // bad command line, or no picture given
  kExitOutputOpen = 4,        // output cannot be opened, or would overwrite a picture
  kExitOutputWrite = 5,       // a write, seek, flush or close of the output failed
  kExitOutputTooLarge = 6,    // the movie would pass the 2 GiB limit of AVI's 32-bit sizes
  kExitNoMemory = 7,          // memory could not be had
  kExitPictureOpen = 17,      // a picture cannot be opened
  kExitPictureRead = 18,      // a picture's header or samples cannot be read
  kExitPictureFormat = 19,    // a picture is not a raw PPM ("P6") file
  kExitPictureClose = 20,     // closing a picture failed
  kExitPictureLimit = 21,     // a picture's header is outside the reader's limits
  kExitFrameSize = 22,        // a picture's size differs from the first picture's
  kExitFrameNotCodable = 23,  // cram16 needs width and height that are multiples of 4
};

// Writes one line (printf-style, without the newline) to stderr and flushes it.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Prints one line and ends the process with `status`.
[[noreturn]] void fail(exit_status status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// What fail() raises instead of exiting once stops_throw(true) is in force: a
// harness that runs reelwick's code in-process (a fuzzer) catches it, while the
// program itself always exits.
struct stop_error : std::runtime_error {
  stop_error(exit_status s, const std::string& line) : std::runtime_error(line), status(s) {}
  exit_status status;
};
void stops_throw(bool on);

}  // namespace reelwick

#endif  // REELWICK_UTIL_FAIL_H_
