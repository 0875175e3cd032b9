// reelwick::movie: the library's movie, over the movie_writer the command
// line also writes through. Every failure inside is a stop_error, as in the
// program; here it becomes a reelwick::error with the same status and line.
#include "reelwick/movie.h"

#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "movie/movie_writer.h"
#include "movie/settings.h"
#include "util/fail.h"
#include "util/log.h"

namespace reelwick {
namespace {

// The prefix of a refused option's line, as the program names itself.
constexpr const char* kProgram = "reelwick: ";

int bytes_per_pixel(pixel_layout layout) {
  switch (layout) {
    case pixel_layout::rgb24:
    case pixel_layout::bgr24:
      return 3;
    case pixel_layout::rgba32:
    case pixel_layout::bgra32:
      return 4;
    case pixel_layout::grey8:
      return 1;
  }
  return 0;
}

// One row of `width` pixels in `layout` as R, G, B.
void to_rgb(const uint8_t* in, uint8_t* out, int width, pixel_layout layout) {
  const size_t n = static_cast<size_t>(width);
  switch (layout) {
    case pixel_layout::rgb24:
      std::memcpy(out, in, 3 * n);
      return;
    case pixel_layout::bgr24:
      for (size_t i = 0; i < n; ++i, in += 3, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
      return;
    case pixel_layout::rgba32:
      for (size_t i = 0; i < n; ++i, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
      return;
    case pixel_layout::bgra32:
      for (size_t i = 0; i < n; ++i, in += 4, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
      return;
    case pixel_layout::grey8:
      for (size_t i = 0; i < n; ++i, out += 3) out[0] = out[1] = out[2] = in[i];
      return;
  }
}

[[noreturn]] void refuse(const std::string& why) {
  throw error(kExitUsage, kProgram + why);
}

movie_settings settings_of(const movie_options& o) {
  movie_settings s;
  std::string why;
  if (!check_codec(o.codec, why)) refuse(why);
  s.codec = o.codec;
  const std::string rate_text =
      format("%lld/%lld", static_cast<long long>(o.rate_num), static_cast<long long>(o.rate_den));
  if (!check_rate(o.rate_num, o.rate_den, rate_text, s.rate, why)) refuse(why);
  s.index = o.index;
  if (o.keyint) {
    if (!check_keyint(*o.keyint, std::to_string(*o.keyint), why)) refuse(why);
    s.keyint = *o.keyint;
  }
  if (o.quality && o.bitrate) refuse("quality and bitrate both given; use one");
  if (o.quality) {
    if (!check_quality(*o.quality, std::to_string(*o.quality), why)) refuse(why);
    s.quality = *o.quality;
  }
  if (o.bitrate) {
    if (!check_bitrate(*o.bitrate, format("%g", *o.bitrate), why)) refuse(why);
    s.bitrate = *o.bitrate;
  }
  if (!check_together(s, why)) refuse(why);
  if (o.frames_hint < 0) refuse(format("invalid frames_hint %d: a count of frames", o.frames_hint));
  s.frames_hint = o.frames_hint;
  if (o.trace) {
    // A codec's statistics are one trace text of several lines; the sink
    // takes them a line at a time.
    s.trace = tracer([sink = o.trace](const std::string& text) {
      for (size_t begin = 0;;) {
        const size_t end = text.find('\n', begin);
        sink(text.substr(begin, end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
      }
    });
  }
  return s;
}

// The error for the exception being handled: a stop with its own status and
// line; anything else but memory is for want of a resource (a thread the
// coder could not start), or the trace sink's own exception.
error current_failure() {
  try {
    throw;
  } catch (const stop_error& e) {
    return error(e.status, e.what());
  } catch (const std::bad_alloc&) {
    return error(kExitNoMemory, kOutOfMemory);
  } catch (const std::exception& e) {
    return error(kExitNoMemory, format("Out of resources (%s), bailing", e.what()));
  } catch (...) {
    return error(kExitNoMemory, "Out of resources, bailing");
  }
}

}  // namespace

class movie::impl {
 public:
  impl(const std::string& path, const movie_options& options)
      : writer_(path, settings_of(options)) {}

  void add_frame(const frame_view& f) {
    if (closed_) refuse("a frame added to a movie already closed");
    if (failure_) throw *failure_;
    try {
      check(f);
      if (!writer_.begun()) {
        writer_.prepare(f.width, f.height);
        writer_.begin();
        picture_ = std::make_unique<picture>(f.width, f.height);
      }
      const auto* top = static_cast<const uint8_t*>(f.pixels);
      for (int y = 0; y < f.height; ++y) {
        to_rgb(top + y * f.stride, picture_->row_ptr(y), f.width, f.layout);
      }
      // The writer may keep the picture given it and hand back another, or
      // none: the next frame is converted into a picture of the writer's.
      picture_ = writer_.add(std::move(picture_));
      if (picture_ == nullptr) picture_ = std::make_unique<picture>(f.width, f.height);
    } catch (const error&) {
      throw;  // a misuse, refused before anything changed
    } catch (...) {
      // The frame is left half made, and the picture with it.
      failure_.emplace(current_failure());
      throw *failure_;
    }
  }

  void close() {
    if (closed_) refuse("a movie closed twice");
    closed_ = true;
    // With no frame, the file is as it was found.
    if (!writer_.begun()) return;
    try {
      if (failure_) {
        end_after_stop(failure_->status(), failure_->what());
      } else {
        writer_.close();
      }
    } catch (const error&) {
      throw;  // the closing after a failure failed too
    } catch (...) {
      const error e = current_failure();
      end_after_stop(e.status(), e.what());
      throw e;
    }
  }

  // A movie dropped without close(): its frames are closed as a stopped run
  // closes them. Nothing is said; nothing may escape.
  void drop() noexcept {
    if (closed_) return;
    closed_ = true;
    if (!writer_.begun()) return;
    try {
      if (failure_) {
        writer_.end_after_stop(failure_->status(), failure_->what());
      } else {
        writer_.end_after_stop(kExitSuccess, "");
      }
    } catch (...) {
      // The file stays as the last update left it: a movie of its frames.
    }
  }

  int frames() const { return writer_.frames(); }
  int64_t bytes() const { return writer_.bytes(); }

 private:
  // Throws the closing's own failure, or a failed write's line when even
  // cutting the movie back failed.
  void end_after_stop(int status, const std::string& line) {
    movie_writer::stop_end end = writer_.end_after_stop(status, line);
    if (end.closing) throw error(end.closing->status, end.closing->what());
    if (end.line != line) throw error(status, end.line);
  }

  void check(const frame_view& f) const {
    const int bpp = bytes_per_pixel(f.layout);
    if (bpp == 0) refuse(format("invalid pixel layout %d", static_cast<int>(f.layout)));
    if (f.pixels == nullptr) refuse("a frame with no pixels");
    const int k = writer_.frames();
    if (!picture::fits(f.width, f.height)) {
      fail(kExitPictureLimit, "frame#%d is %d x %d, outside the sizes a movie's frames may have", k,
           f.width, f.height);
    }
    const int64_t row = int64_t{f.width} * bpp;
    if (f.stride < row && !(f.stride < 0 && f.stride <= -row)) {
      refuse(format("frame#%d: a stride of %td bytes is less than a row of %lld", k, f.stride,
                    static_cast<long long>(row)));
    }
    if (picture_ != nullptr) {
      writer_.movie_codec().check_picture(f.width, f.height, k, picture_->w(), picture_->h(),
                                          nullptr);
    }
  }

  movie_writer writer_;
  // The frames' pixels as the codecs read them, overwritten by each frame
  // (a picture the writer handed back).
  std::unique_ptr<picture> picture_;
  std::optional<error> failure_;
  bool closed_ = false;
};

movie::movie(const std::string& path, const movie_options& options) {
  try {
    impl_ = std::make_unique<impl>(path, options);
  } catch (const error&) {
    throw;  // an option refused
  } catch (...) {
    throw current_failure();
  }
}

movie::~movie() {
  if (impl_) impl_->drop();
}

movie::movie(movie&&) noexcept = default;
movie& movie::operator=(movie&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void movie::add_frame(const frame_view& frame) {
  if (!impl_) throw error(kExitUsage, "reelwick: a frame added to a movie moved away");
  impl_->add_frame(frame);
}

void movie::close() {
  if (!impl_) throw error(kExitUsage, "reelwick: a movie moved away closed");
  impl_->close();
}

int movie::frames() const {
  return impl_ ? impl_->frames() : 0;
}

int64_t movie::bytes() const {
  return impl_ ? impl_->bytes() : 0;
}

}  // namespace reelwick
