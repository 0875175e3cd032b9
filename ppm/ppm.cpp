#include "ppm/ppm.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/fail.h"
#include "util/say.h"

namespace reelwick {
namespace {

constexpr int kLineMax = 1024;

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

// Reads one header line; the end of the input is a read failure.
void read_line(picture_input& in, const char* name, char (&line)[kLineMax]) {
  if (!in.read_line(line, kLineMax)) {
    // The end of the file sets no error number to describe.
    const char* why = in.error() ? std::strerror(errno) : "unexpected end of file";
    fail(kExitPictureRead, "Read on %s failed (%s) bailing", name, why);
  }
}

void read_dimension_line(picture_input& in, const char* fname, int& width, int& height) {
  char line[kLineMax];
  read_line(in, fname, line);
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
  picture_input in(fname);
  read(in, fname);
}

ppm::ppm(picture_input& in, const char* name) {
  log_line("ppm for %s at %p", name, static_cast<void*>(this));
  read(in, name);
}

void ppm::read(picture_input& in, const char* fname) {
  if (!in.is_open()) {
    fail(kExitPictureOpen, "can't open %s (%s) bailing", fname, std::strerror(in.open_errno()));
  }

  char line[kLineMax];
  read_line(in, fname, line);
  if (std::strncmp(line, "P6", 2) != 0) {
    fail(kExitPictureFormat, "File %s is not a RAWBITS ppm file, bailing", fname);
  }

  int width = 0;
  int height = 0;
  read_dimension_line(in, fname, width, height);
  // Sizes are checked before the product is taken: two sides near 2^31 would
  // overflow even 64 bits once multiplied by 3.
  if (!fits(width, height)) {
    fail(kExitPictureLimit,
         "File %s is %d x %d pixels; the reader takes at least 1 x 1 and at most 2147483647 "
         "bytes of samples, bailing",
         fname, width, height);
  }
  const int64_t sample_count = int64_t{width} * height * 3;

  read_line(in, fname, line);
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
  const size_t n = static_cast<size_t>(sample_count);
  const int64_t left = in.bytes_left();
  if (left >= 0 && left < sample_count) {
    fail(kExitPictureLimit, "File %s holds %lld of its %lld bytes of samples, bailing", fname,
         static_cast<long long>(left), static_cast<long long>(sample_count));
  }
  allocate(width, height);
  log_line("ppm image at %p", static_cast<void*>(samples()));
  const size_t got = in.read(samples(), n);
  if (got != n && in.error()) {
    fail(kExitPictureRead, "Read on %s failed (%s) bailing", fname, std::strerror(errno));
  }
  if (got != n) {
    fail(kExitPictureLimit, "File %s holds %zu of its %zu bytes of samples, bailing", fname, got,
         n);
  }
  in.close();
}

}  // namespace reelwick
