// Writing an AVI movie from pictures held in memory.
//
//   reelwick::movie_options options;
//   options.rate = {30, 1};
//   reelwick::movie m("out.avi", options);
//   for (...) m.add_frame({pixels, width, height, width * 3, reelwick::pixel_layout::rgb24});
//   m.close();
//
// Every failure is a reelwick::error carrying the line and the exit status
// that the reelwick program prints and returns for the same fault. The library
// never exits, never aborts on bad input and writes nothing to standard
// error: trace lines go to the sink given in the options, if any.
//
// One movie is used by one thread at a time; different movies may be written
// at once from different threads.
#ifndef REELWICK_MOVIE_H_
#define REELWICK_MOVIE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace reelwick {

// A failure: the line the program prints (without its newline) and the exit
// status it returns for it.
class error : public std::runtime_error {
 public:
  error(int status, const std::string& line) : std::runtime_error(line), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// How a frame's pixels lie in memory, byte by byte. Alpha is dropped.
enum class pixel_layout { rgb24, bgr24, rgba32, bgra32, grey8 };

// A frame's pixels, not owned. Row y begins at pixels + y * stride; a
// negative stride gives rows stored bottom-up (pixels then points at the
// top row, the last one in memory).
struct frame_view {
  const void* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;  // bytes from one row to the next
  pixel_layout layout = pixel_layout::rgb24;
};

struct movie_options {
  std::string codec = "cram16";  // "cram16" or "rgb24"
  int64_t rate_num = 15;         // frames per second, as num / den
  int64_t rate_den = 1;
  bool index = false;  // write the index players seek by
  // Every frame whose number is a multiple of this decodes on its own; 0:
  // only the first. Not given: one a second with an index, else 0.
  std::optional<int> keyint;
  // cram16 only: blocks chosen by rate and distortion, for a quality from 1
  // to 100 or for a bit rate (bits per second). At most one of the two.
  // With a quality each frame is coded knowing the next: a frame is kept
  // and written when the next is added, or at close().
  std::optional<int> quality;
  std::optional<double> bitrate;
  // The number of frames the movie will have, when known (0: unknown). The
  // headers are corrected at the close when it was not met.
  int frames_hint = 0;
  // Receives each trace line, without its newline. None: no trace.
  std::function<void(const std::string& line)> trace;
};

class movie {
 public:
  // Opens (creates) the file at `path` for the movie; it is emptied only
  // when the first frame begins the movie. Throws error for a bad option
  // (status 3) or a file that cannot be opened (status 4).
  explicit movie(const std::string& path, const movie_options& options = {});
  // Without close(): a movie with frames is closed with them, as a run
  // stopped by a signal closes it; a movie with none leaves the file as it
  // was found (or empty, when it was created). Never throws.
  ~movie();
  movie(const movie&) = delete;
  movie& operator=(const movie&) = delete;
  movie(movie&&) noexcept;
  movie& operator=(movie&&) noexcept;

  // Codes the pixels as the next frame. Every frame must have the first
  // one's size. A frame refused as a misuse (status 3: no pixels, a short
  // stride, an unknown layout) leaves the movie as it was; after any other
  // error it takes no more frames, but can still be closed (or destroyed)
  // to keep the frames added before.
  void add_frame(const frame_view& frame);
  // Writes the index, the final counts and sizes, and closes the file.
  // REQUIRES: not closed already.
  void close();

  int frames() const;     // frames added so far
  int64_t bytes() const;  // bytes of the movie written so far

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace reelwick

#endif  // REELWICK_MOVIE_H_
