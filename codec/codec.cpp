#include "codec/codec.h"

#include <cstdio>

#include "util/check.h"
#include "util/fail.h"
#include "util/log.h"

namespace reelwick {

void codec::init(chunk_stream* cs, int w, int h) {
  REELWICK_CHECK(cs_ == nullptr);
  REELWICK_CHECK(cs != nullptr);
  cs_ = cs;
  w_ = w;
  h_ = h;
}

void codec::prescan(const picture*, int) {
  // A codec that asks for a first pass must bring its own prescan().
  REELWICK_CHECK(need_prescan() == 0);
  check_failed("prescan called in codec that didn't want it", __FILE__, __LINE__);
}

void codec::set_next(const picture*) {
  // Only a codec that looks ahead is told what comes next.
  check_failed("set_next called in codec that doesn't look ahead", __FILE__, __LINE__);
}

void codec::set_keyint(int n) {
  REELWICK_CHECK(n >= 0);
  keyint_ = n;
}

void codec::set_label(frame& f, int framenum) const {
  std::snprintf(f.label, sizeof f.label, "%s frame#%d", name(), framenum);
}

std::string codec::frame_label(int framenum) const {
  return format("%s frame#%d", name(), framenum);
}

void codec::check_picture(int w, int h, int framenum, int frame_w, int frame_h,
                          const char* file) const {
  if (w == frame_w && h == frame_h) return;
  const std::string label = frame_label(framenum);
  if (file == nullptr) {
    fail(kExitFrameSize, "%s: picture is %d x %d, but the movie's frames are %d x %d, bailing",
         label.c_str(), w, h, frame_w, frame_h);
  }
  // Among hundreds of pictures, the frame number alone leaves the user to count.
  fail(kExitFrameSize, "%s: picture %s is %d x %d, but the movie's frames are %d x %d, bailing",
       label.c_str(), file, w, h, frame_w, frame_h);
}

namespace {

template <typename C>
std::unique_ptr<codec> make() {
  return std::make_unique<C>();
}

// Every codec once: its name is its own.
constexpr std::unique_ptr<codec> (*kCodecs[])() = {make<cram16>, make<rgb24>};

}  // namespace

std::unique_ptr<codec> make_codec(std::string_view name) {
  for (auto* m : kCodecs) {
    std::unique_ptr<codec> c = m();
    if (name == c->name()) return c;
  }
  return nullptr;
}

const std::vector<std::string_view>& codec_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (auto* m : kCodecs) v.emplace_back(m()->name());
    return v;
  }();
  return names;
}

}  // namespace reelwick
