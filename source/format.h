// Reading one picture of any format the program takes from an open input,
// recognised by its first bytes: a PNG file by its 8-byte signature, anything
// else as a raw PPM file (which refuses what it is not).
#ifndef REELWICK_SOURCE_FORMAT_H_
#define REELWICK_SOURCE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "picture/input.h"
#include "picture/picture.h"

namespace reelwick {

enum class picture_format { ppm, png };

// The format of the picture that lies ahead in `in`; ppm for an input that
// could not be opened, so that the PPM reader reports it as it always has.
picture_format detect_format(picture_input& in);

// True when a file that begins with the n bytes at `head` is a picture the
// program reads: a PNG signature, or the "P6" of a raw PPM file.
bool begins_as_picture(const uint8_t* head, size_t n);

// Reads the picture ahead in `in`, printing its trace lines; `name` names it.
// A PNG picture's size, as its header declares it, is handed to `declared`
// (when set) before its samples are allocated; it may end the run.
std::unique_ptr<picture> read_picture(picture_input& in, const char* name,
                                      const std::function<void(int w, int h)>& declared = {});

}  // namespace reelwick

#endif  // REELWICK_SOURCE_FORMAT_H_
