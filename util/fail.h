// Orderly stops for bad input or a failed output. fail() prints nothing and
// does not exit: it throws a stop_error, which travels up to the driver. There
// the movie written so far is closed where it can be, the line is printed and
// the run ends with the status. Worker threads catch it and hand it over.
#ifndef REELWICK_UTIL_FAIL_H_
#define REELWICK_UTIL_FAIL_H_

#include <stdexcept>
#include <string>

namespace reelwick {

// Exit statuses of the program. 3, 4 and 17 to 20 are fixed by the program's
// history; the others are reelwick's own and listed in the README. A run
// stopped by a signal ends with 128 + the signal's number.
enum exit_status {
  kExitSuccess = 0,
  kExitUsage = 3,             // bad command line, or no picture given
  kExitOutputOpen = 4,        // output cannot be opened, or would overwrite a picture
  kExitOutputWrite = 5,       // a write, seek, flush or close of the output failed
  kExitOutputTooLarge = 6,    // the movie would pass a size limit of the AVI format
  kExitNoMemory = 7,          // memory could not be had
  kExitPictureOpen = 17,      // a picture cannot be opened
  kExitPictureRead = 18,      // a picture cannot be read (cut short, a read error)
  kExitPictureFormat = 19,    // a picture is neither a raw PPM ("P6") nor a PNG file
  kExitPictureClose = 20,     // closing a picture failed
  kExitPictureLimit = 21,     // a picture's header is outside the reader's limits
  kExitFrameSize = 22,        // a picture's size differs from the first picture's
  kExitFrameNotCodable = 23,  // cram16 needs width and height that are multiples of 4
  kExitPictureDamaged = 24,   // a PNG file is damaged (bad checksum, bad data)
};

// The line of a stop for want of memory.
inline constexpr const char* kOutOfMemory = "Out of memory, bailing";

// True when a run that stops with `status` after its movie was begun closes
// the movie with the frames written so far: every stop but a failed write of
// the output, which may take no more writes.
bool stop_closes_movie(int status);

struct stop_error : std::runtime_error {
  // `line` is the message without its newline.
  stop_error(int s, const std::string& line) : std::runtime_error(line), status(s) {}
  int status;
};

// Throws stop_error(status, the formatted line).
[[noreturn]] void fail(exit_status status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace reelwick

#endif  // REELWICK_UTIL_FAIL_H_
