// One picture read in full from a raw PPM file:
//
//   line 1   "P6" (the rest of the line is ignored)
//   line 2   width and height as decimal integers
//   line 3   the maximum sample value, 1 to 255
//   then     width x height x 3 bytes: rows from the top, each pixel R, G, B
//
// The header is strictly three lines of at most 1023 characters each; comment
// lines are not recognised. Samples are kept as they stand, not scaled by the
// maximum value. A file that cannot be read this way ends the run (fail()).
#ifndef REELWICK_PPM_PPM_H_
#define REELWICK_PPM_PPM_H_

#include "picture/input.h"
#include "picture/picture.h"

namespace reelwick {

class ppm : public picture {
 public:
  // Reads the file fname. Returns only with a complete picture.
  explicit ppm(const char* fname);
  // Reads one picture from an input already opened (or not: its open failure
  // is reported here), `name` naming it in trace lines and messages. Bytes
  // after the samples are left in the input.
  ppm(picture_input& in, const char* name);

 private:
  void read(picture_input& in, const char* name);
};

}  // namespace reelwick

#endif  // REELWICK_PPM_PPM_H_
