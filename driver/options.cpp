/*
 * Turns the arguments into a command_line by looking each leading option up in one table whose
 * rows hold its names, a value label, help text and a setter; the usage text is printed from the
 * same table. parse_command_line walks the options left to right, gives each setter its value and
 * stops at the first one that refuses, or that asks for help or the version. It then checks that
 * the pictures come from one source only, and lets check_together judge the codec, quality and
 * bitrate as a whole. Number setters pass unparsable text on as a fixed value (0 or -1), so the
 * check_ function writes the message.
 */
#include "driver/options.h"

#include <cstring>

#include "movie/settings.h"
#include "util/say.h"

namespace reelwick {
namespace {

using apply_fn = bool (*)(command_line&, const char* value, std::string& why);

// One row of the option table: the parser, the usage text and the manual
// page's test all read the options from here.
struct option {
  // Several spellings can share one row; find_option returns the first row, in table order, that
  // has a matching name.
  std::vector<const char*> names;
  const char* value;  // null: takes none
  const char* help;
  apply_fn apply;
};

// A whole decimal number from 0 to 2^31 - 1: digits only, no sign, no blank.
bool parse_count(const char* s, const char* end, int64_t& out) {
  if (s == end) return false;
  int64_t v = 0;
  for (; s != end; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (*s - '0');
    // The test after each digit keeps v far from int64 overflow: the largest value it can hold is
    // 2147483647 * 10 + 9. With "2147483648", the last digit gives 2147483648, which is more than
    // INT32_MAX, so the string is refused.
    if (v > INT32_MAX) return false;
  }
  out = v;
  return true;
}

bool set_codec(command_line& cl, const char* value, std::string& why) {
  if (!check_codec(value, why)) return false;
  cl.codec = value;
  return true;
}

bool set_file(command_line& cl, const char* value, std::string&) {
  cl.output = value;
  return true;
}

bool set_rate(command_line& cl, const char* value, std::string& why) {
  const char* end = value + std::strlen(value);
  const char* slash = std::strchr(value, '/');
  int64_t num = 0;
  int64_t den = 1;
  // With a slash, both sides must parse: "30000/1001" gives 30000 over 1001, while "25" keeps den
  // at 1. "/5" and "5/" fail because one side is empty.
  const bool parsed = slash == nullptr
                          ? parse_count(value, end, num)
                          : parse_count(value, slash, num) && parse_count(slash + 1, end, den);
  // A value that is no number is refused as a rate of 0 would be.
  return check_rate(parsed ? num : 0, den, value, cl.rate, why);
}

bool set_index(command_line& cl, const char*, std::string&) {
  cl.index = true;
  return true;
}

bool set_keyint(command_line& cl, const char* value, std::string& why) {
  int64_t n = 0;
  // Unparsable text reaches check_keyint as -1, so that check both judges the value and writes the
  // message.
  if (!check_keyint(parse_count(value, value + std::strlen(value), n) ? n : -1, value, why)) {
    return false;
  }
  cl.keyint = static_cast<int>(n);
  return true;
}

bool set_stdin(command_line& cl, const char*, std::string&) {
  cl.from_stdin = true;
  return true;
}

bool set_list(command_line& cl, const char* value, std::string&) {
  cl.list = value;
  return true;
}

bool set_quality(command_line& cl, const char* value, std::string& why) {
  int64_t n = 0;
  if (!check_quality(parse_count(value, value + std::strlen(value), n) ? n : 0, value, why)) {
    return false;
  }
  cl.quality = static_cast<int>(n);
  // A quality clears any bitrate, and set_bitrate does the reverse, so the later of the two
  // options on the line is the one kept.
  cl.bitrate.reset();
  return true;
}

// Bits per second as ffmpeg's -b:v takes them: a decimal number, perhaps
// with a fraction, then k (thousands) or M (millions).
bool set_bitrate(command_line& cl, const char* value, std::string& why) {
  const char* s = value;
  double v = 0;
  bool digits = false;
  // digits becomes true only after a digit is read. For "1.2M": the integer part gives 1, the
  // fraction makes it 1.2, and M makes it 1200000. "k" or "." alone leaves digits false.
  for (; *s >= '0' && *s <= '9'; ++s, digits = true) v = v * 10 + (*s - '0');
  if (*s == '.') {
    double place = 0.1;
    for (++s; *s >= '0' && *s <= '9'; ++s, digits = true, place /= 10) v += (*s - '0') * place;
  }
  if (*s == 'k') {
    v *= 1e3;
    ++s;
  } else if (*s == 'M') {
    v *= 1e6;
    ++s;
  }
  // Text left after the suffix, or no digits at all, hands check_bitrate a 0.
  if (!check_bitrate(digits && *s == '\0' ? v : 0, value, why)) return false;
  cl.bitrate = v;
  cl.quality.reset();
  return true;
}

bool set_quiet(command_line& cl, const char*, std::string&) {
  cl.quiet = true;
  return true;
}

bool ask_help(command_line& cl, const char*, std::string&) {
  cl.what = command_line::verdict::help;
  return true;
}

bool ask_version(command_line& cl, const char*, std::string&) {
  cl.what = command_line::verdict::version;
  return true;
}

// The table is built on the first call and kept after that. Its order is the order of the usage
// lines and of the name search.
const std::vector<option>& options() {
  static const std::vector<option> table = {
      {{"-codec"},
       "cram16|rgb24",
       "Microsoft Video 1, 16-bit (the default), or uncompressed 24-bit frames",
       set_codec},
      {{"-file"}, "NAME", "the movie to write (default: new.avi)", set_file},
      {{"-rate"}, "N[/D]", "frames per second, such as 25 or 30000/1001 (default: 15)", set_rate},
      {{"-index"},
       nullptr,
       "write an index so that players can seek; the movie may then pass 2 GiB",
       set_index},
      {{"-keyint"},
       "N",
       "a keyframe every N frames (default: with -index one a second, else none but the first)",
       set_keyint},
      {{"-stdin"},
       nullptr,
       "read the pictures one after another from standard input, in place of names",
       set_stdin},
      {{"-list"},
       "FILE",
       "read the picture names from FILE, one a line (for more than a command line holds)",
       set_list},
      {{"-quality"},
       "Q",
       "cram16: choose every block by quality, 1 (smallest) to 100 (best)",
       set_quality},
      {{"-bitrate"},
       "R",
       "cram16: keep to R bits per second, such as 600k or 1.2M (as ffmpeg's -b:v)",
       set_bitrate},
      {{"-q"}, nullptr, "quiet: no trace; a progress line on a terminal", set_quiet},
      {{"-h", "-help", "--help"}, nullptr, "show this help and exit", ask_help},
      {{"-version", "--version"}, nullptr, "show the version and exit", ask_version},
  };
  return table;
}

const option* find_option(const char* arg) {
  for (const option& opt : options()) {
    for (const char* name : opt.names) {
      if (std::strcmp(arg, name) == 0) return &opt;
    }
  }
  return nullptr;
}

}  // namespace

command_line parse_command_line(int argc, char** argv) {
  command_line cl;
  const char* argv0 = argc > 0 ? argv[0] : "reelwick";
  auto stop = [&](const std::string& why) {
    cl.what = command_line::verdict::error;
    cl.error = std::string(argv0) + ": " + why;
    return cl;
  };
  // Options come first; the first argument that does not begin with '-' (an
  // empty one included) and everything after it are pictures.
  int i = 1;
  // An empty argument has '\0' as its first byte, so it ends the options. A lone "-" is looked up
  // and refused as an unknown option.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* arg = argv[i];
    const option* opt = find_option(arg);
    if (opt == nullptr) return stop(format("unknown option %s", arg));
    const char* value = nullptr;
    if (opt->value != nullptr) {
      // The next argument is taken as the value even when it begins with '-'.
      if (++i == argc) return stop(format("option %s needs an argument", arg));
      value = argv[i];
    }
    std::string why;
    if (!opt->apply(cl, value, why)) return stop(why);
    // Help and version end parsing at once, so later arguments are never checked: "-h -bogus"
    // still shows the help.
    if (cl.what != command_line::verdict::run) return cl;
  }
  // The pictures come from one place only.
  if (cl.list != nullptr && cl.from_stdin) {
    return stop(format("-list %s and -stdin both give the pictures; use one", cl.list));
  }
  // Only the first extra name is reported.
  if (i < argc && cl.list != nullptr) {
    return stop(format("-list %s gives the pictures, but %s is named too", cl.list, argv[i]));
  }
  if (i < argc && cl.from_stdin) {
    return stop(
        format("-stdin reads the pictures from standard input, but %s is named too", argv[i]));
  }
  for (; i < argc; ++i) cl.pictures.emplace_back(argv[i]);
  movie_settings together;
  together.codec = cl.codec;
  together.quality = cl.quality;
  together.bitrate = cl.bitrate;
  std::string why;
  // Only the codec, quality and bitrate are judged together; the other settings were checked one
  // by one by their setters.
  if (!check_together(together, why)) return stop(why);
  return cl;
}

const std::vector<option_help>& option_table() {
  // Built once from options(), with a row's names joined by ", ", as in "-h, -help, --help".
  static const std::vector<option_help> table = [] {
    std::vector<option_help> out;
    for (const option& opt : options()) {
      std::string names;
      for (const char* name : opt.names) names += (names.empty() ? "" : ", ") + std::string(name);
      out.push_back({names, opt.value, opt.help});
    }
    return out;
  }();
  return table;
}

void print_usage(FILE* out) {
  std::fputs(
      "usage: reelwick [options] picture...\n"
      "       reelwick [options] -stdin\n"
      "       reelwick [options] -list FILE\n"
      "Makes an AVI movie with one frame per picture, in order: raw PPM (P6) or PNG files,\n"
      "or with -stdin pictures one after another on standard input.\n\n",
      out);
  for (const option_help& o : option_table()) {
    std::string left = o.names;
    if (o.value != nullptr) left += std::string(" ") + o.value;
    // The names and value take a column 22 characters wide; a longer entry pushes its help to the
    // right instead of being cut.
    std::fprintf(out, "  %-22s %s\n", left.c_str(), o.help);
  }
  std::fputs(
      "\nOptions come before the pictures; the last of a kind wins.\n"
      "The manual page: man reelwick (in a build folder: man -l reelwick.1).\n",
      out);
}

}  // namespace reelwick
