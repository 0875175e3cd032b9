#include "ppm/ppm.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/fail.h"

namespace reelwick {
namespace {

constexpr int kLineMax = 1024;
constexpr int64_t kMaxSamples = INT32_MAX;

enum class parsed { ok, none, too_large };

// Reads one decimal integer the way "%d" does (leading white space, an
// optional sign, digits), but reports a number that does not fit in an int
// instead of leaving it undefined.
parsed parse_int(const char*& s, int& out) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  const bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  if (!std::isdigit(static_cast<unsigned char>(*s))) return parsed::none;
  int64_t v = 0;
  bool too_large = false;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
    v = v * 10 + (*s - '0');
    if (v > int64_t{INT32_MAX} + 1) {
      too_large = true;
      v = int64_t{INT32_MAX} + 1;
    }
  }
  if (negative) v = -v;
  if (too_large || v > INT32_MAX || v < INT32_MIN) return parsed::too_large;
  out = static_cast<int>(v);
  return parsed::ok;
}

class picture_file {
 public:
  explicit picture_file(const char* fname) : fname_(fname) {
    f_ = std::fopen(fname, "rb");
    if (f_ == nullptr) {
      fail(kExitPictureOpen, "can't open %s (%s) bailing", fname, std::strerror(errno));
    }
  }
  // Only reached when a harness catches a stop: the program itself exits and
  // leaves the file to the process end.
  ~picture_file() {
    if (f_ != nullptr) std::fclose(f_);
  }
  picture_file(const picture_file&) = delete;
  picture_file& operator=(const picture_file&) = delete;

  // Reads one header line into line; the end of the file is a read failure.
  void read_line(char (&line)[kLineMax]) {
    if (std::fgets(line, kLineMax, f_) == nullptr) {
      // The end of the file sets no error number to describe.
      const char* why = std::ferror(f_) ? std::strerror(errno) : "unexpected end of file";
      fail(kExitPictureRead, "Read on %s failed (%s) bailing", fname_, why);
    }
  }

  // Bytes left after the current position, or -1 where the file cannot tell
  // (a pipe or a device).
  int64_t bytes_left() {
    struct stat st;
    if (fstat(fileno(f_), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const long at = std::ftell(f_);
    if (at < 0) return -1;
    return static_cast<int64_t>(st.st_size) - at;
  }

  size_t read(uint8_t* p, size_t n) {
    const size_t got = std::fread(p, 1, n, f_);
    if (got != n && std::ferror(f_)) {
      fail(kExitPictureRead, "Read on %s failed (%s) bailing", fname_, std::strerror(errno));
    }
    return got;
  }

  void close() {
    FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) {
      fail(kExitPictureClose, "Close on %sfailed %s", fname_, std::strerror(errno));
    }
  }

 private:
  const char* fname_;
  FILE* f_;
};

void read_dimension_line(picture_file& file, const char* fname, int& width, int& height) {
  char line[kLineMax];
  file.read_line(line);
  const char* s = line;
  parsed pw = parse_int(s, width);
  parsed ph = pw == parsed::ok ? parse_int(s, height) : parsed::none;
  if (pw == parsed::too_large || ph == parsed::too_large) {
    fail(kExitPictureLimit, "File %s has a width or height too large for the reader, bailing",
         fname);
  }
  if (pw != parsed::ok || ph != parsed::ok) {
    fail(kExitPictureLimit, "File %s has no width and height on its second line, bailing", fname);
  }
}

}  // namespace

ppm::ppm(const char* fname) {
  log_line("ppm for %s at %p", fname, static_cast<void*>(this));
  picture_file file(fname);

  char line[kLineMax];
  file.read_line(line);
  if (std::strncmp(line, "P6", 2) != 0) {
    fail(kExitPictureFormat, "File %s is not a RAWBITS ppm file, bailing", fname);
  }

  read_dimension_line(file, fname, width_, height_);
  // Sizes are checked before the product is taken: two sides near 2^31 would
  // overflow even 64 bits once multiplied by 3.
  if (width_ < 1 || height_ < 1 || int64_t{width_} * height_ > kMaxSamples / 3) {
    fail(kExitPictureLimit,
         "File %s is %d x %d pixels; the reader takes at least 1 x 1 and at most 2147483647 "
         "bytes of samples, bailing",
         fname, width_, height_);
  }
  const int64_t samples = int64_t{width_} * height_ * 3;

  file.read_line(line);
  const char* s = line;
  int maxval = 0;
  if (parse_int(s, maxval) != parsed::ok || maxval < 1 || maxval > 255) {
    fail(kExitPictureLimit,
         "File %s has no maximum sample value from 1 to 255 on its third "
         "line, bailing",
         fname);
  }

  // A short regular file is refused before its samples are allocated, so a
  // header that promises gigabytes costs nothing.
  const size_t n = static_cast<size_t>(samples);
  const int64_t left = file.bytes_left();
  if (left >= 0 && left < samples) {
    fail(kExitPictureLimit, "File %s holds %lld of its %lld bytes of samples, bailing", fname,
         static_cast<long long>(left), static_cast<long long>(samples));
  }
  pixels_ = std::make_unique_for_overwrite<uint8_t[]>(n);
  log_line("ppm image at %p", static_cast<void*>(pixels_.get()));
  const size_t got = file.read(pixels_.get(), n);
  if (got != n) {
    fail(kExitPictureLimit, "File %s holds %zu of its %zu bytes of samples, bailing", fname, got,
         n);
  }
  file.close();
}

}  // namespace reelwick
