// The C API: reelwick::movie behind an opaque handle. No exception crosses
// into C: every function turns a failure into its status and keeps the line
// for reelwick_last_error() on the calling thread.
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

#include "reelwick/movie.h"
#include "reelwick/reelwick.h"
#include "util/fail.h"

#ifndef REELWICK_VERSION
#error "REELWICK_VERSION comes from the build (CMakeLists.txt)"
#endif

struct reelwick_movie {
  explicit reelwick_movie(reelwick::movie&& m) : movie(std::move(m)) {}
  reelwick::movie movie;
};

namespace {

// Each thread sees its own failures only.
thread_local std::string t_last_error;

// Keeps the line, the parts of `line` joined, for reelwick_last_error().
int failed(int status, std::initializer_list<const char*> line) noexcept {
  try {
    t_last_error.clear();
    for (const char* part : line) t_last_error += part;
  } catch (...) {
    // No room for the line: the status alone still tells.
    t_last_error.clear();
  }
  return status;
}

// A fault of the caller's that only C lets through: a null pointer, a
// number outside an enumeration.
[[noreturn]] void refuse(const std::string& line) {
  throw reelwick::error(reelwick::kExitUsage, line);
}

// Runs `f`, turning what it throws into a status and a line.
template <typename F>
int guarded(F&& f) noexcept {
  try {
    f();
    return 0;
  } catch (const reelwick::error& e) {
    return failed(e.status(), {e.what()});
  } catch (const std::bad_alloc&) {
    return failed(reelwick::kExitNoMemory, {reelwick::kOutOfMemory});
  } catch (const std::exception& e) {
    // Nothing else is thrown but for want of a resource (a thread, say).
    return failed(reelwick::kExitNoMemory, {"Out of resources (", e.what(), "), bailing"});
  } catch (...) {
    return failed(reelwick::kExitNoMemory, {"Out of resources, bailing"});
  }
}

bool layout_of(int number, reelwick::pixel_layout& out) {
  switch (number) {
    case REELWICK_RGB24:
      out = reelwick::pixel_layout::rgb24;
      return true;
    case REELWICK_BGR24:
      out = reelwick::pixel_layout::bgr24;
      return true;
    case REELWICK_RGBA32:
      out = reelwick::pixel_layout::rgba32;
      return true;
    case REELWICK_BGRA32:
      out = reelwick::pixel_layout::bgra32;
      return true;
    case REELWICK_GREY8:
      out = reelwick::pixel_layout::grey8;
      return true;
    default:
      return false;
  }
}

// The C options as the C++ API takes them; the values themselves are
// judged there, as the command line's are.
reelwick::movie_options options_of(const reelwick_options& c) {
  reelwick::movie_options o;
  o.codec = c.codec;
  o.rate_num = c.rate_num;
  o.rate_den = c.rate_den;
  o.index = c.index != 0;
  if (c.keyint != -1) o.keyint = c.keyint;
  if (c.quality != 0) o.quality = c.quality;
  if (c.bitrate != 0) o.bitrate = c.bitrate;
  o.frames_hint = c.frames_hint;
  if (c.trace != nullptr) {
    o.trace = [trace = c.trace, user = c.trace_user](const std::string& line) {
      trace(user, line.c_str());
    };
  }
  return o;
}

}  // namespace

extern "C" {

void reelwick_options_init(reelwick_options* options) {
  if (options == nullptr) return;
  options->codec = "cram16";
  options->rate_num = 15;
  options->rate_den = 1;
  options->index = 0;
  options->keyint = -1;
  options->quality = 0;
  options->bitrate = 0;
  options->frames_hint = 0;
  options->trace = nullptr;
  options->trace_user = nullptr;
}

int reelwick_open(const char* path, const reelwick_options* options, reelwick_movie** movie) {
  return guarded([&] {
    if (movie == nullptr) refuse("reelwick_open: the pointer for the movie is NULL");
    *movie = nullptr;
    if (path == nullptr) refuse("reelwick_open: the path is NULL");
    reelwick_options defaults;
    if (options == nullptr) {
      reelwick_options_init(&defaults);
      options = &defaults;
    }
    if (options->codec == nullptr) refuse("reelwick_open: options->codec is NULL");
    reelwick::movie m(path, options_of(*options));
    *movie = new reelwick_movie(std::move(m));
  });
}

int reelwick_add_frame(reelwick_movie* movie, const void* pixels, int width, int height,
                       ptrdiff_t stride, reelwick_layout layout) {
  return guarded([&] {
    if (movie == nullptr) refuse("reelwick_add_frame: the movie is NULL");
    reelwick::pixel_layout l;
    // A C enum holds any int: the number is checked before it is believed.
    if (!layout_of(static_cast<int>(layout), l)) {
      refuse("reelwick_add_frame: invalid layout " + std::to_string(static_cast<int>(layout)) +
             ": a layout is REELWICK_RGB24 (0), REELWICK_BGR24 (1), REELWICK_RGBA32 (2), "
             "REELWICK_BGRA32 (3) or REELWICK_GREY8 (4)");
    }
    movie->movie.add_frame({pixels, width, height, stride, l});
  });
}

int reelwick_close(reelwick_movie* movie) {
  if (movie == nullptr) return guarded([] { refuse("reelwick_close: the movie is NULL"); });
  const int status = guarded([&] { movie->movie.close(); });
  // The handle goes whatever the close gave; the movie's destructor, which
  // never throws, lets go of what a failed close left.
  delete movie;
  return status;
}

void reelwick_drop(reelwick_movie* movie) {
  delete movie;
}

const char* reelwick_last_error(void) {
  return t_last_error.c_str();
}

const char* reelwick_version(void) {
  return REELWICK_VERSION;
}

}  // extern "C"
