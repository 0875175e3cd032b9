// Where the pictures of a run come from, in frame order: files named on the
// command line, or a stream of pictures one after another on standard input.
// A picture's format is recognised by its first bytes (source/format.h).
#ifndef REELWICK_SOURCE_SOURCE_H_
#define REELWICK_SOURCE_SOURCE_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "picture/picture.h"

namespace reelwick {

struct picture_size {
  int w;
  int h;
};

// Ends the run (fail()) when a picture of size `got` cannot be frame
// `framenum` of a movie whose frames are `frame`; `name` names the picture.
using picture_check =
    std::function<void(picture_size got, picture_size frame, int framenum, const char* name)>;

class picture_source {
 public:
  virtual ~picture_source() = default;

  // Has every picture after the first checked as soon as its size is known:
  // a PNG picture's from its header, before its samples are allocated (on a
  // worker thread when it is decoded ahead), a PPM picture's once it is read,
  // as the codec would. REQUIRES: called before first().
  void check_pictures_with(picture_check check) { check_ = std::move(check); }

  // True when there is no picture at all (an empty stream).
  virtual bool empty() = 0;
  // Reads the first picture, to learn the frame size before the movie is
  // begun. It is kept for next(), but for a regular PPM file, which next()
  // reads again. REQUIRES: called once, before next(); not empty().
  virtual picture_size first() = 0;
  // The next picture in frame order, the first one included; null after the
  // last. A picture that cannot be read ends the run (fail()).
  virtual std::unique_ptr<picture> next() = 0;
  // The number of pictures, or 0 when it is known only at the end.
  virtual int count() const = 0;

 protected:
  picture_check check_;
};

// The pictures named, in order. PNG pictures are decoded ahead on `workers`
// threads, one per core when 0.
std::unique_ptr<picture_source> file_list_source(std::vector<std::string> names, int workers = 0);
// Bytes of a streamed pipe held ahead of the picture being read: several
// pictures of the usual sizes. A larger picture is not read ahead; it is read
// when its turn comes.
inline constexpr size_t kStreamAheadBytes = size_t{16} << 20;

// Pictures one after another on `in` until it ends; picture k is named
// "stdin#k" in trace lines and messages. A pipe is read ahead, up to
// `ahead_bytes`, from the first PNG picture on.
std::unique_ptr<picture_source> stream_source(FILE* in, int workers = 0,
                                              size_t ahead_bytes = kStreamAheadBytes);

}  // namespace reelwick

#endif  // REELWICK_SOURCE_SOURCE_H_
