// libFuzzer target: the picture reader on arbitrary bytes.
//
// The input becomes a file (an in-memory one, named through /proc/self/fd)
// and is read by the real reader. A stop (stop_error) is the reader refusing
// the file, an expected outcome; a signal, a failed REELWICK_CHECK, a
// sanitizer report, a leak or a file descriptor left open is a finding.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ppm/ppm.h"
#include "util/fail.h"

namespace {

int g_input_fd = -1;
std::string g_input_path;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "ppm_fuzz: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

void put_input(const uint8_t* data, size_t size) {
  if (ftruncate(g_input_fd, 0) != 0) finding("cannot truncate the input file");
  size_t at = 0;
  while (at < size) {
    const ssize_t n = pwrite(g_input_fd, data + at, size - at, static_cast<off_t>(at));
    if (n <= 0) finding("cannot write the input file");
    at += static_cast<size_t>(n);
  }
}

// The lowest free descriptor: it moves up when the reader leaves a file open.
int lowest_free_fd() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) finding("cannot open /dev/null");
  close(fd);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_input_fd = memfd_create("ppm_fuzz_input", MFD_CLOEXEC);
  if (g_input_fd < 0) finding("memfd_create failed");
  g_input_path = "/proc/self/fd/" + std::to_string(g_input_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  put_input(data, size);
  const int free_fd = lowest_free_fd();
  try {
    const reelwick::ppm p(g_input_path.c_str());
    if (p.w() < 1 || p.h() < 1) finding("a picture without pixels was accepted");
    const size_t samples = static_cast<size_t>(p.w()) * static_cast<size_t>(p.h()) * 3;
    // The samples come from the file, after a header of at least 8 bytes.
    if (samples + 8 > size) finding("a picture larger than its file was accepted");
    // The samples are the bytes right after the three header lines, each
    // line being what one fgets() of 1024 bytes takes.
    size_t at = 0;
    for (int line = 0; line < 3; ++line) {
      for (size_t n = 0; at < size && n < 1023;) {
        ++n;
        if (data[at++] == '\n') break;
      }
    }
    if (at + samples > size) finding("the samples do not follow the header");
    for (int y = 0; y < p.h(); ++y) {
      const size_t row_bytes = static_cast<size_t>(p.w()) * 3;
      // Every row in full, so AddressSanitizer sees each one in bounds.
      if (std::memcmp(p.row_ptr(y), data + at + row_bytes * static_cast<size_t>(y), row_bytes) !=
          0) {
        finding("a row differs from the file's samples");
      }
    }
  } catch (const reelwick::stop_error& e) {
    if (e.status < reelwick::kExitPictureRead || e.status > reelwick::kExitPictureLimit) {
      std::fprintf(stderr, "ppm_fuzz: stop with status %d: %s", e.status, e.what());
      finding("the reader stopped with a status that is not a picture's");
    }
  }
  if (lowest_free_fd() != free_fd) finding("the reader left a file descriptor open");
  return 0;
}
