// One movie from the opened output to the closed file: the output, the chunk
// stream, the codec and the AVI writer, made in the order each needs, and the
// rule for ending a movie whose run stopped. The command line and the
// library's reelwick::movie both write through it.
//
//   movie_writer w(path, settings);   // opens, does not truncate
//   w.prepare(width, height);         // the codec takes (or refuses) the size
//   w.begin();                        // truncates; the movie's head
//   w.add(std::move(p)) ...           // may hand back a picture to refill
//   w.close();
//
// A failure is a stop_error; after one, end_after_stop() closes what can be.
#ifndef REELWICK_MOVIE_MOVIE_WRITER_H_
#define REELWICK_MOVIE_MOVIE_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "avi/avi_writer.h"
#include "chunk/chunk.h"
#include "codec/codec.h"
#include "movie/settings.h"
#include "picture/picture.h"
#include "util/fail.h"

namespace reelwick {

class movie_writer {
 public:
  // Opens `path` for reading and writing, created if need be but not yet
  // truncated: a movie never begun leaves it as it was. Fails with status 4.
  // REQUIRES: the settings passed their checks.
  movie_writer(const std::string& path, movie_settings settings);
  // Closes the file if it is still open, the movie as it stands.
  ~movie_writer();
  movie_writer(const movie_writer&) = delete;
  movie_writer& operator=(const movie_writer&) = delete;

  // Any thread may ask it whether a picture can be a frame (check_picture).
  const codec& movie_codec() const { return *cd_; }
  codec& movie_codec() { return *cd_; }

  // Gives the codec the frame size, which it may refuse; the file is not
  // touched. REQUIRES: called once, before begin().
  void prepare(int width, int height);
  // Truncates the output and writes the head of the movie.
  // REQUIRES: prepare() was called.
  void begin();
  bool begun() const { return movie_.has_value(); }
  // Codes the picture as the next frame and writes it. A codec that looks
  // ahead (codec::looks_ahead()) codes it when the next picture comes, or at
  // the end: until then the writer keeps the picture itself, not a copy.
  // Returns a picture of the same size for the caller to fill with the next
  // one, or nullptr. REQUIRES: begun, p not null.
  std::unique_ptr<picture> add(std::unique_ptr<picture> p);
  // Codes and writes the picture kept, if any, then ends the codec, writes
  // the index and the final sizes, and closes the file. REQUIRES: begun, not
  // yet closed.
  void close();

  // How a stopped movie ended.
  struct stop_end {
    // The closing's own failure, said before the stop's line.
    std::optional<stop_error> closing;
    // The stop's line; after a failed write, it says so when even cutting
    // the movie back failed.
    std::string line;
  };
  // Ends the movie after a stop with `status` and `line`: when it was begun
  // and is not closed, closes it with the frames added, for every stop but
  // a failed write of the output; after a failed write, cuts it back to its
  // last whole frame and closes it there (avi_writer::salvage()).
  stop_end end_after_stop(int status, const std::string& line);

  // The frames added, a picture kept for a codec that looks ahead among them.
  int frames() const { return movie_ ? movie_->frames() + (held_ != nullptr) : frames_; }
  // The bytes of the movie so far; after close(), the file's length.
  int64_t bytes() const { return cs_ ? cs_->position() : bytes_; }

 private:
  // Codes and writes the picture kept for a codec that looks ahead.
  void write_held();
  void close_movie();
  std::string salvage(const std::string& line);

  std::string path_;
  movie_settings settings_;
  FILE* f_ = nullptr;
  std::unique_ptr<codec> cd_;
  std::unique_ptr<chunk_stream> cs_;
  std::optional<avi_writer> movie_;
  std::unique_ptr<picture> held_;  // the last picture, when the codec looks ahead
  int width_ = 0;
  int height_ = 0;
  int frames_ = 0;  // after close()
  int64_t bytes_ = 0;
};

}  // namespace reelwick

#endif  // REELWICK_MOVIE_MOVIE_WRITER_H_
