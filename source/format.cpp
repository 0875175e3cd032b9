#include "source/format.h"

#include <cstring>

#include "png/png.h"
#include "ppm/ppm.h"
#include "util/fail.h"

namespace reelwick {
namespace {

// The one-thread path: the lines come in the order a reader that decodes
// elsewhere would print them after the fact (png::trace), the first one
// before anything is read, so that a failure's line follows it.
std::unique_ptr<picture> read_png(picture_input& in, const char* name,
                                  const std::function<void(int w, int h)>& declared) {
  auto p = std::make_unique<png>();
  p->trace(name);
  const std::vector<uint8_t> file = read_png_bytes(in, name);
  in.close();
  if (declared) {
    const png_size size = declared_size(file);
    declared(size.w, size.h);
  }
  try {
    p->decode(file.data(), file.size(), name);
  } catch (const stop_error&) {
    p->trace_samples();
    throw;
  }
  p->trace_samples();
  return p;
}

}  // namespace

picture_format detect_format(picture_input& in) {
  if (!in.is_open()) return picture_format::ppm;
  uint8_t head[sizeof kPngSignature];
  const size_t n = in.peek(head, sizeof head);
  if (n == sizeof head && std::memcmp(head, kPngSignature, sizeof head) == 0) {
    return picture_format::png;
  }
  return picture_format::ppm;
}

bool begins_as_picture(const uint8_t* head, size_t n) {
  if (n >= sizeof kPngSignature && std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0) {
    return true;
  }
  return n >= 2 && head[0] == 'P' && head[1] == '6';
}

std::unique_ptr<picture> read_picture(picture_input& in, const char* name,
                                      const std::function<void(int w, int h)>& declared) {
  switch (detect_format(in)) {
    case picture_format::png:
      return read_png(in, name, declared);
    case picture_format::ppm:
      break;
  }
  return std::make_unique<ppm>(in, name);
}

}  // namespace reelwick
