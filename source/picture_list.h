// A file of picture names, for sequences longer than a command line holds:
// one name a line, the line's bytes as they stand (a final line end is
// optional). It is read whole before the run begins, so the frame count is
// known as with names given as arguments.
#ifndef REELWICK_SOURCE_PICTURE_LIST_H_
#define REELWICK_SOURCE_PICTURE_LIST_H_

#include <string>
#include <vector>

namespace reelwick {

// The names in the file `path`, in order. A file that cannot be opened or
// read ends the run with status 17 and the open or read line every picture
// has; an empty line, or one holding a NUL byte, with status 3 and a line
// that begins with `argv0` and gives the line's number.
std::vector<std::string> read_picture_list(const char* path, const char* argv0);

}  // namespace reelwick

#endif  // REELWICK_SOURCE_PICTURE_LIST_H_
