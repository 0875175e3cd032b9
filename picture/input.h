// A picture file or stream opened for reading through stdio, whose first
// bytes can be looked at before a reader takes it: the format of a picture
// is recognised by its content, and a pipe cannot be rewound.
#ifndef REELWICK_PICTURE_INPUT_H_
#define REELWICK_PICTURE_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace reelwick {

// Bytes an input takes from elsewhere than a stdio stream: from a buffer
// that another thread fills, for example (source/stream_pump.h).
class byte_source {
 public:
  virtual ~byte_source() = default;
  // Reads up to n bytes, waiting for one at least: how many, 0 at the end,
  // or -1 with errno set when the read failed.
  virtual ptrdiff_t read_some(uint8_t* out, size_t n) = 0;
};

class picture_input {
 public:
  // Which files an input may be.
  enum class kinds {
    any,           // a named pipe is waited for until its writer sends bytes or goes
    regular_only,  // anything else is closed at once, as if it could not be opened:
                   // for threads that read ahead and must never wait
  };
  // Opens the file `name` for reading. A failure is kept, not reported: the
  // reader that takes the input reports it after its trace line.
  explicit picture_input(const char* name, kinds k = kinds::any);
  // An input already open, such as standard input; not closed by close().
  // A pipe left non-blocking is made to block.
  picture_input(FILE* f, const char* name);
  ~picture_input();
  picture_input(const picture_input&) = delete;
  picture_input& operator=(const picture_input&) = delete;

  const std::string& name() const { return name_; }
  bool is_open() const { return f_ != nullptr; }
  // The error number of a failed open.
  int open_errno() const { return open_errno_; }
  FILE* file() const { return f_; }
  // A regular file: it has a size, and reading it again gives the same bytes.
  bool regular() const { return regular_; }
  // A regular file opened by name: one picture, not a stream of them.
  bool named_file() const { return owned_ && regular_; }

  // Copies up to n bytes that lie ahead into out without consuming them and
  // returns how many there are: fewer only at the end of the input or on a
  // read error. REQUIRES: open; n <= kMaxPeek.
  static constexpr size_t kMaxPeek = 16;
  size_t peek(uint8_t* out, size_t n);
  // The bytes peek() holds: the first ones ahead, read from the file already.
  size_t peeked() const { return pushed_end_ - pushed_at_; }

  // Reads one line the way fgets does: at most size - 1 bytes, up to and
  // including a newline, then a NUL. False when the input ends before any
  // byte or a read fails (error() tells which).
  bool read_line(char* line, int size);
  // Reads up to n bytes; fewer only at the end of the input or on an error.
  size_t read(uint8_t* p, size_t n);
  bool error() const;
  // Bytes left to read in a regular file; -1 for anything else.
  int64_t bytes_left();

  // Reads go on from `source`, which holds the bytes that follow the ones
  // taken from the file so far; those peeked stay ahead of them.
  // REQUIRES: an input given open, not a file this object opened; `source`
  // outlives this object.
  void switch_to(byte_source* source);

  // Closes an input this object opened; failing is "Close on NAMEfailed
  // TEXT" with status 20. A stream given open is left open.
  void close();

 private:
  size_t take_pushed(uint8_t* p, size_t n);
  // Reads up to n bytes from the file or the source; fewer only at the end or
  // on an error.
  size_t read_raw(uint8_t* p, size_t n);

  // A pipe or a terminal can keep a read waiting: a stop signal must be
  // able to end the wait (util/signals.h).
  void watch();
  void unwatch();
  // Waits until an input opened without waiting has bytes or an end (at
  // once for a regular file), then makes its reads wait again.
  void wait_for_input();

  std::string name_;
  FILE* f_ = nullptr;
  bool owned_ = false;
  bool regular_ = false;
  bool watched_ = false;
  int open_errno_ = 0;
  byte_source* source_ = nullptr;  // when set, bytes come from here, not f_
  bool source_failed_ = false;
  uint8_t pushed_[kMaxPeek];  // bytes peeked and not yet consumed
  size_t pushed_at_ = 0;
  size_t pushed_end_ = 0;
};

}  // namespace reelwick

#endif  // REELWICK_PICTURE_INPUT_H_
