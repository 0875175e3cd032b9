// The command line: options first, each from one table that the parser and
// the help text follow, then the pictures (unless -stdin or -list gives them).
//
//   reelwick [options] picture...
//   reelwick [options] -stdin
//   reelwick [options] -list FILE
#ifndef REELWICK_DRIVER_OPTIONS_H_
#define REELWICK_DRIVER_OPTIONS_H_

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "avi/avi.h"

namespace reelwick {

struct command_line {
  enum class verdict { run, help, version, error };
  verdict what = verdict::run;
  std::string error;  // the line for verdict::error

  std::string codec = "cram16";
  const char* output = nullptr;  // null: not given
  frame_rate rate;
  bool index = false;
  std::optional<int> keyint;  // not given: the default for the index
  bool quiet = false;
  // cram16 only: blocks chosen by rate and distortion, for a quality or
  // for a bit rate (bits per second).
  std::optional<int> quality;
  std::optional<double> bitrate;

  bool from_stdin = false;     // the pictures come on standard input
  const char* list = nullptr;  // a file of picture names, read once the run begins
  std::vector<std::string> pictures;
};

// Examines the arguments from left to right. Stops at the first error, or at
// a help or version option, and reports it in `what`; prints nothing.
command_line parse_command_line(int argc, char** argv);

// One option of the table: its names, the name of its value (null for none)
// and one line of help.
struct option_help {
  std::string names;  // "-h, -help, --help"
  const char* value;
  const char* help;
};
const std::vector<option_help>& option_table();

void print_usage(FILE* out);

}  // namespace reelwick

#endif  // REELWICK_DRIVER_OPTIONS_H_
