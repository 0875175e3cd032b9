/*
 * Reads a file of picture names, one name a line, into a vector in order. read_picture_list pulls
 * 64 KiB blocks from a picture_input and feeds each to list_reader, which joins a name split
 * across blocks. An empty line, or one holding a NUL byte, ends the run, and so does an open or
 * read failure.
 */
#include "source/picture_list.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "picture/input.h"
#include "util/fail.h"
#include "util/signals.h"

namespace reelwick {
namespace {

class list_reader {
 public:
  list_reader(const char* path, const char* argv0) : path_(path), argv0_(argv0) {}

  // Takes the bytes of the list as they come; a name may span two blocks.
  void take(const char* p, size_t n) {
    const char* const end = p + n;
    while (p != end) {
      // Without a '\n' in this block, the bytes wait in line_ for a later block or for finish().
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl == nullptr ? end : nl;
      line_.append(p, stop);
      if (nl == nullptr) break;
      end_line();
      p = nl + 1;
    }
  }

  std::vector<std::string> finish() {
    // A last line with no '\n' still counts; an empty file gives no names.
    if (!line_.empty()) end_line();
    return std::move(names_);
  }

 private:
  void end_line() {
    ++number_;
    if (line_.empty()) {
      fail(kExitUsage, "%s: line %lld of %s is empty: the list holds one picture name a line",
           argv0_, number_, path_);
    }
    if (line_.find('\0') != std::string::npos) {
      fail(kExitUsage, "%s: line %lld of %s holds a NUL byte, which no file name can", argv0_,
           number_, path_);
    }
    names_.push_back(std::move(line_));
    line_.clear();
  }

  const char* path_;
  const char* argv0_;
  long long number_ = 0;
  std::string line_;
  std::vector<std::string> names_;
};

}  // namespace

std::vector<std::string> read_picture_list(const char* path, const char* argv0) {
  picture_input in(path);
  if (!in.is_open()) {
    fail(kExitPictureOpen, "can't open %s (%s) bailing", path, std::strerror(in.open_errno()));
  }
  list_reader list(path, argv0);
  char block[64 * 1024];
  for (;;) {
    const size_t got = in.read(reinterpret_cast<uint8_t*>(block), sizeof block);
    list.take(block, got);
    // A read shorter than the block is taken as the end; a full block reads again.
    if (got < sizeof block) break;
  }
  if (in.error()) {
    fail(kExitPictureOpen, "Read on %s failed (%s) bailing", path, std::strerror(errno));
  }
  // A stop signal ends a read of a pipe as if the list ended there.
  throw_if_stop_signal();
  std::vector<std::string> names = list.finish();
  in.close();
  return names;
}

}  // namespace reelwick
