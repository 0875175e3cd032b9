/*
 * Runs the reelwick program as a child process in a fresh folder and checks what each run leaves:
 * exit status, the lines on standard error and output, and the files in the folder.
 * CommandLineTest writes kept_files() into the folder in SetUp, and run() puts the binary's path
 * first in argv and feeds a chosen file as standard input. The table tests (kCommands,
 * kHelpAndVersion, kRates) loop over their cases in one folder, so each case first removes the
 * movies an earlier case may have made. Other tests compare whole movies, AVI header fields at
 * fixed offsets, and stderr traces with addresses masked.
 */
#include "tests/png_writer.h"
#include "tests/test_util.h"
#include "util/fail.h"

namespace reelwick::testing {
namespace {

// Copies the characters one for one, with no terminating zero, so a list file holds exactly the
// text given.
bytes text_bytes(const std::string& s) {
  return bytes(s.begin(), s.end());
}

// The files a command-line run finds in its folder; none may ever change.
struct kept_file {
  const char* name;
  // Written into the folder by SetUp, then compared byte for byte after each run.
  bytes content;
};

// A function-local static is built on first call only, so every later call hands back the very
// bytes that were written, and the comparison after a run measures against them; list.txt names
// a.ppm and b.ppm, and gap.txt names them with an empty second line between.
const std::vector<kept_file>& kept_files() {
  static const std::vector<kept_file> files = {
      {"a.ppm", ppm_file(4, 4, bytes(48, 255))},
      {"b.ppm", ppm_file(4, 4, bytes(48, 0))},
      {"c.png", png_file(random_png_image(4, 4, 8, 2, false, 7))},
      {"list.txt", text_bytes("a.ppm\nb.ppm\n")},
      {"gap.txt", text_bytes("a.ppm\n\nb.ppm\n")},
  };
  return files;
}

// Runs reelwick in a fresh folder that holds kept_files(), with a.ppm on
// standard input unless told otherwise.
class CommandLineTest : public ::testing::Test {
 protected:
  // Runs before each test; StatusLinesAndOutputs also rewrites the files before each of its cases.
  void SetUp() override {
    for (const kept_file& f : kept_files()) write_file(dir_.file(f.name), f.content);
  }
  // An in that begins with '/' is used as given (as /dev/null is); any other name is taken from
  // the test's folder.
  run_result run(const std::vector<std::string>& args, const std::string& in = "a.ppm") {
    std::vector<std::string> argv = {reelwick_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir_.path(), in[0] == '/' ? in : dir_.file(in));
  }
  // The working directory of every run, which is also where the kept files and the movies lie.
  temp_dir dir_;
};

struct command_case {
  const char* what;
  std::vector<std::string> args;
  int status;
  const char* last_line;             // ARGV0 stands for the program's invocation name
  bool default_name_line;            // the "No file name given" line was printed
  std::vector<std::string> outputs;  // files the run leaves in the folder besides kept_files()
  std::string in = "a.ppm";          // standard input: a file in the folder, or a path
};

// Every movie name a case here can make; each is removed before a case and checked afterwards, so
// a movie the case should not make is caught.
const std::vector<std::string> kMovieNames = {"new.avi", "a.avi", "b.avi", "x.avi"};

// Looked for anywhere among the lines, since the run prints more after it.
const std::string kDefaultLine =
    "No file name given, defaulting to new.avi use '-file name' if you don't like it";

// Each case gives the exit status, the last stderr line, whether the default-name line appeared,
// and which of kMovieNames exist afterwards; options are read only up to the first picture, so a
// later "-" or "-file" is opened as a picture.
const command_case kCommands[] = {
    {"no picture", {}, kExitUsage, "ARGV0: no picture given, nothing to do", false, {}},
    {"options but no picture",
     {"-codec", "rgb24", "-file", "x.avi"},
     kExitUsage,
     "ARGV0: no picture given, nothing to do",
     false,
     {}},
    {"-codec without its value",
     {"-codec"},
     kExitUsage,
     "ARGV0: option -codec needs an argument",
     false,
     {}},
    {"-file last", {"-file"}, kExitUsage, "ARGV0: option -file needs an argument", false, {}},
    {"-rate last", {"-rate"}, kExitUsage, "ARGV0: option -rate needs an argument", false, {}},
    {"-keyint last", {"-keyint"}, kExitUsage, "ARGV0: option -keyint needs an argument", false, {}},
    {"-keyint takes a whole number",
     {"-keyint", "-1", "a.ppm"},
     kExitUsage,
     "ARGV0: invalid keyint -1: a keyframe interval is a whole number from 0 to 2147483647",
     false,
     {}},
    {"-index takes no value",
     {"-index", "-file", "x.avi", "a.ppm"},
     kExitSuccess,
     "Sized (dirrect) 'AVI RIFF' as 4648 bytes",  // 228 + indx, odml (JUNK), idx1
     false,
     {"x.avi"}},
    {"an option is the value of -codec",
     {"-codec", "-file", "out.avi", "a.ppm"},
     kExitUsage,
     "ARGV0: invalid codec -file",
     false,
     {}},
    {"codec names are case-sensitive",
     {"-codec", "RGB24", "a.ppm"},
     kExitUsage,
     "ARGV0: invalid codec RGB24",
     false,
     {}},
    {"codec names are whole",
     {"-codec", "rgb", "a.ppm"},
     kExitUsage,
     "ARGV0: invalid codec rgb",
     false,
     {}},
    {"options are whole",
     {"-codecs", "rgb24", "a.ppm"},
     kExitUsage,
     "ARGV0: unknown option -codecs",
     false,
     {}},
    {"options are case-sensitive",
     {"-FILE", "x.avi", "a.ppm"},
     kExitUsage,
     "ARGV0: unknown option -FILE",
     false,
     {}},
    {"a lone dash", {"-"}, kExitUsage, "ARGV0: unknown option -", false, {}},
    {"a lone dash before a picture",
     {"-", "a.ppm"},
     kExitUsage,
     "ARGV0: unknown option -",
     false,
     {}},
    {"two dashes", {"--"}, kExitUsage, "ARGV0: unknown option --", false, {}},
    {"two dashes before a picture",
     {"--", "a.ppm"},
     kExitUsage,
     "ARGV0: unknown option --",
     false,
     {}},
    {"a dash after the first picture is a picture",
     {"-file", "x.avi", "a.ppm", "-"},
     kExitPictureOpen,
     "can't open - (No such file or directory) bailing",
     false,
     {"x.avi"}},
    {"-stdin reads standard input",
     {"-stdin", "-file", "x.avi"},
     kExitSuccess,
     "Sized (dirrect) 'AVI RIFF' as 228 bytes",
     false,
     {"x.avi"}},
    {"-stdin with a picture named",
     {"-stdin", "-file", "x.avi", "a.ppm", "b.ppm"},
     kExitUsage,
     "ARGV0: -stdin reads the pictures from standard input, but a.ppm is named too",
     false,
     {}},
    {"-stdin with an empty stream",
     {"-stdin", "-file", "x.avi"},
     kExitUsage,
     "ARGV0: no picture given, nothing to do",
     false,
     {},
     "/dev/null"},
    {"-list names the pictures",
     {"-list", "list.txt", "-file", "x.avi"},
     kExitSuccess,
     "Sized (dirrect) 'AVI RIFF' as 240 bytes",
     false,
     {"x.avi"}},
    {"-list of a file that does not exist",
     {"-list", "none.txt", "-file", "x.avi"},
     kExitPictureOpen,
     "can't open none.txt (No such file or directory) bailing",
     false,
     {}},
    {"-list with an empty line",
     {"-list", "gap.txt", "-file", "x.avi"},
     kExitUsage,
     "ARGV0: line 2 of gap.txt is empty: the list holds one picture name a line",
     false,
     {}},
    {"-list with a picture named",
     {"-list", "list.txt", "-file", "x.avi", "a.ppm"},
     kExitUsage,
     "ARGV0: -list list.txt gives the pictures, but a.ppm is named too",
     false,
     {}},
    {"-list with -stdin",
     {"-list", "list.txt", "-stdin"},
     kExitUsage,
     "ARGV0: -list list.txt and -stdin both give the pictures; use one",
     false,
     {}},
    {"-list without its value",
     {"-list"},
     kExitUsage,
     "ARGV0: option -list needs an argument",
     false,
     {}},
    {"an empty -list",
     {"-list", "/dev/null"},
     kExitUsage,
     "ARGV0: no picture given, nothing to do",
     false,
     {}},
    {"the last codec wins",
     {"-codec", "rgb24", "-codec", "cram16", "a.ppm"},
     kExitSuccess,
     "Sized (dirrect) 'AVI RIFF' as 228 bytes",
     true,
     {"new.avi"}},
    {"the last file wins",
     {"-file", "a.avi", "-file", "b.avi", "a.ppm"},
     kExitSuccess,
     "Sized (dirrect) 'AVI RIFF' as 228 bytes",
     false,
     {"b.avi"}},
    {"options end at the first picture",
     {"a.ppm", "-file", "b.avi"},
     kExitPictureOpen,
     "can't open -file (No such file or directory) bailing",
     true,
     {"new.avi"}},
    {"an output folder that does not exist",
     {"-file", "no/such/x.avi", "a.ppm"},
     kExitOutputOpen,
     "Couldn't open for write no/such/x.avi",
     false,
     {}},
    {"the output is a picture",
     {"-file", "a.ppm", "a.ppm"},
     kExitOutputOpen,
     "Output file a.ppm is the picture a.ppm; not overwriting it",
     false,
     {}},
    {"the output is another PPM picture",
     {"-file", "b.ppm", "a.ppm"},
     kExitOutputOpen,
     "Output file b.ppm is a picture; not overwriting it",
     false,
     {}},
    {"the output is a PNG picture (a forgotten -file value)",
     {"-file", "c.png", "a.ppm"},
     kExitOutputOpen,
     "Output file c.png is a picture; not overwriting it",
     false,
     {}},
    {"the output is a picture of the stream",
     {"-stdin", "-file", "c.png"},
     kExitOutputOpen,
     "Output file c.png is a picture; not overwriting it",
     false,
     {}},
};

TEST_F(CommandLineTest, StatusLinesAndOutputs) {
  for (const command_case& c : kCommands) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : kMovieNames) {
      // Removing the movies first keeps a movie made by an earlier case from counting as this
      // case's output.
      std::remove(dir_.file(name).c_str());
    }
    // Rewritten for each case, so a file changed by one run cannot carry into the next and the
    // check at the end sees only this run.
    for (const kept_file& f : kept_files()) write_file(dir_.file(f.name), f.content);
    const run_result r = run(c.args, c.in);
    EXPECT_EQ(r.status, c.status);
    const auto lines = split_lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), kBanner);  // every run begins with the banner
    std::string last = c.last_line;
    // rfind(…, 0) == 0 is a prefix test; the five letters ARGV0 are replaced by the binary's path,
    // which run() passes as argv[0] and the program prints back.
    if (last.rfind("ARGV0", 0) == 0) last.replace(0, 5, reelwick_binary());
    EXPECT_EQ(lines.back(), last);
    const bool said_default = std::find(lines.begin(), lines.end(), kDefaultLine) != lines.end();
    EXPECT_EQ(said_default, c.default_name_line);
    // A name must exist exactly when the case lists it: "the output is a picture" lists none, so
    // neither x.avi nor new.avi may appear.
    for (const std::string& name : kMovieNames) {
      const bool expected = std::find(c.outputs.begin(), c.outputs.end(), name) != c.outputs.end();
      EXPECT_EQ(file_exists(dir_.file(name)), expected) << name;
    }
    // Nothing ever writes over a picture or a list.
    for (const kept_file& f : kept_files()) {
      EXPECT_TRUE(bytes_equal(read_file(dir_.file(f.name)), f.content)) << f.name;
    }
  }
}

// What help and version print on standard output.
enum class printed { nothing, usage, version };

struct help_case {
  const char* what;
  std::vector<std::string> args;
  int status;
  printed out;
  std::vector<std::string> err;  // every line; ARGV0 stands for the invocation name
};

// Options are read from left to right: help or version ends the reading, an
// error before them ends it first, and -q counts only before them.
const help_case kHelpAndVersion[] = {
    {"-h", {"-h"}, kExitSuccess, printed::usage, {kBanner}},
    {"-help", {"-help"}, kExitSuccess, printed::usage, {kBanner}},
    {"--help", {"--help"}, kExitSuccess, printed::usage, {kBanner}},
    {"-version", {"-version"}, kExitSuccess, printed::version, {kBanner}},
    {"--version", {"--version"}, kExitSuccess, printed::version, {kBanner}},
    {"-q before help", {"-q", "--help"}, kExitSuccess, printed::usage, {}},
    {"-q before version", {"-q", "-version"}, kExitSuccess, printed::version, {}},
    {"-q after help is not read", {"-h", "-q"}, kExitSuccess, printed::usage, {kBanner}},
    {"a bad option after help is not read",
     {"--help", "-x-y-z", "a.ppm"},
     kExitSuccess,
     printed::usage,
     {kBanner}},
    {"a bad option before help",
     {"-x-y-z", "--help", "a.ppm"},
     kExitUsage,
     printed::nothing,
     {kBanner, "ARGV0: unknown option -x-y-z"}},
    {"a bad codec before version",
     {"-codec", "vp9", "--version"},
     kExitUsage,
     printed::nothing,
     {kBanner, "ARGV0: invalid codec vp9"}},
    {"a bad option before help, quiet",
     {"-q", "-x", "-h"},
     kExitUsage,
     printed::nothing,
     {"ARGV0: unknown option -x"}},
    {"the first of help and version wins",
     {"-version", "-help"},
     kExitSuccess,
     printed::version,
     {kBanner}},
    {"options before help make no movie",
     {"-codec", "rgb24", "-file", "x.avi", "-help", "a.ppm"},
     kExitSuccess,
     printed::usage,
     {kBanner}},
    {"help as the value of -file is a name",
     {"-file", "--help", "a.ppm"},
     kExitSuccess,
     printed::nothing,
     {}},
    {"version after a picture is a picture",
     {"-file", "x.avi", "a.ppm", "--version"},
     kExitPictureOpen,
     printed::nothing,
     {}},
};

// The usage text: every option on a line of its own, and the manual page.
::testing::AssertionResult is_usage(const std::string& out) {
  // The first line must start with the usage text; then each option must begin exactly one line.
  const std::vector<std::string> lines = split_lines(out);
  if (lines.empty() || lines[0].rfind("usage: reelwick [options] picture...", 0) != 0) {
    return ::testing::AssertionFailure() << "no usage line:\n" << out;
  }
  for (const char* option : {"-codec cram16|rgb24", "-file NAME", "-rate N[/D]", "-index",
                             "-keyint N", "-q", "-h, -help, --help", "-version, --version"}) {
    // Two spaces before the option and one after it, so "  -q " does not match a line for another
    // option that merely starts with -q.
    const std::string start = std::string("  ") + option + " ";
    const auto on_line = [&](const std::string& l) { return l.rfind(start, 0) == 0; };
    // Counting rather than searching catches both an option left out and one shown twice.
    if (std::count_if(lines.begin(), lines.end(), on_line) != 1) {
      return ::testing::AssertionFailure() << "not one line for " << option << ":\n" << out;
    }
  }
  if (out.find("man reelwick") == std::string::npos) {
    return ::testing::AssertionFailure() << "no manual page:\n" << out;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(CommandLineTest, HelpAndVersionAreReadInTurnWithTheOtherOptions) {
  for (const help_case& c : kHelpAndVersion) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : kMovieNames) std::remove(dir_.file(name).c_str());
    // Standard input is a.ppm, as in every case here.
    const run_result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    switch (c.out) {
      case printed::nothing:
        EXPECT_EQ(r.out, "");
        break;
      case printed::usage:
        EXPECT_TRUE(is_usage(r.out));
        break;
      case printed::version:
        // Version prints just the banner and a line end on standard output.
        EXPECT_EQ(r.out, std::string(kBanner) + "\n");
        break;
    }
    // Standard error is checked in full only after help, version or a usage error; the other cases
    // ("help as the value of -file", "version after a picture") encode a movie, whose long trace
    // is not compared.
    if (c.out != printed::nothing || c.status == kExitUsage) {
      std::string err;
      for (std::string line : c.err) {
        if (line.rfind("ARGV0", 0) == 0) line.replace(0, 5, reelwick_binary());
        err += line + "\n";
      }
      EXPECT_EQ(r.err, err);
      // Only a run makes a movie.
      for (const std::string& name : kMovieNames) EXPECT_FALSE(file_exists(dir_.file(name)));
    }
  }
  // The "-file --help" case made a movie of that name; it is not in kMovieNames, so nothing
  // removed it during the loop.
  EXPECT_TRUE(file_exists(dir_.file("--help")));  // the movie named so
}

TEST_F(CommandLineTest, CodesThePicturesInOrderAsFramesOfOneMovie) {
  // Writes b.ppm (4 x 4, all black) again, the same content it gets from SetUp.
  write_file(dir_.file("b.ppm"), ppm_file(4, 4, bytes(48, 0)));
  const run_result r = run({"-codec", "rgb24", "-file", "m.avi", "a.ppm", "b.ppm", "a.ppm"});
  ASSERT_EQ(r.status, kExitSuccess) << r.err;
  const bytes file = read_file(dir_.file("m.avi"));
  const auto chunks = parse_chunks(file);
  // Three header chunks and one frame chunk for each of the three pictures.
  ASSERT_EQ(chunks.size(), 6u);  // avih, strh, strf, three frames
  // The RIFF size counts everything after its own eight-byte header.
  EXPECT_EQ(le32(file, 4), file.size() - 8);
  EXPECT_EQ(le32(file, 48), 3u);  // dwTotalFrames
  // Each rgb24 frame is a "00db" chunk of 4 × 4 × 3 = 48 sample bytes.
  for (size_t k = 3; k < 6; ++k) {
    EXPECT_EQ(chunks[k].id, "00db");
    EXPECT_EQ(chunks[k].payload.size(), 48u);
  }
  // a.ppm is all 255 and b.ppm all 0, so the frames must come in the order named.
  EXPECT_EQ(chunks[3].payload, bytes(48, 255));
  EXPECT_EQ(chunks[4].payload, bytes(48, 0));
  // The first picture is read for its size, then again as frame 0.
  const std::string trace = mask_addresses(r.err);
  // The picture is read and its image made before the AVI RIFF chunk is begun.
  EXPECT_NE(trace.find("ppm for a.ppm at ADDR\nppm image at ADDR\niniting chunk AVI RIFF"),
            std::string::npos);
  // The third frame's write is followed at once by the end of the movie.
  EXPECT_NE(trace.find("WRITE rgb24 frame#2\nDone called for AVI RIFF"), std::string::npos);
}

// A list is the same names given as arguments: the same movie, the same
// lines, whether the list ends with a line end or not, read from a file or
// from standard input.
TEST_F(CommandLineTest, AListMakesTheRunOfTheSameNames) {
  // A name with a space shows that a list line is taken whole, not split into words.
  write_file(dir_.file("with space.ppm"), ppm_file(4, 4, bytes(48, 99)));
  // No line end after the last name, to cover a list that ends without one.
  write_file(dir_.file("three.txt"), text_bytes("a.ppm\nwith space.ppm\nb.ppm"));
  const run_result named = run({"-file", "named.avi", "a.ppm", "with space.ppm", "b.ppm"});
  ASSERT_EQ(named.status, kExitSuccess) << named.err;
  const bytes movie = read_file(dir_.file("named.avi"));
  const std::string trace = mask_addresses(named.err);
  // /dev/stdin is read with three.txt on standard input, so the same list arrives through the
  // stream.
  for (const char* list : {"three.txt", "/dev/stdin"}) {
    SCOPED_TRACE(list);
    const run_result listed = run({"-file", "listed.avi", "-list", list}, "three.txt");
    ASSERT_EQ(listed.status, kExitSuccess) << listed.err;
    EXPECT_TRUE(bytes_equal(read_file(dir_.file("listed.avi")), movie));
    // With addresses masked, both runs must print the same lines as the run with named arguments.
    EXPECT_EQ(mask_addresses(listed.err), trace);
  }
}

// More names than any command line holds.
TEST_F(CommandLineTest, AListTakesMoreNamesThanArgumentsCan) {
  constexpr int kNames = 200000;
  std::string names;
  // Each name is six bytes, so the list is 1,200,000 bytes.
  for (int k = 0; k < kNames; ++k) names += "a.ppm\n";
  write_file(dir_.file("many.txt"), text_bytes(names));
  const run_result r = run({"-q", "-file", "m.avi", "-list", "many.txt"});
  ASSERT_EQ(r.status, kExitSuccess) << r.err;
  EXPECT_TRUE(movie_holds(read_file(dir_.file("m.avi")), kNames));
}

// Only a picture is kept from being overwritten: an old movie or any other
// file given as the output is replaced by the movie.
TEST_F(CommandLineTest, AnOutputThatIsNoPictureIsReplaced) {
  const struct {
    const char* what;
    bytes old;
  } cases[] = {
      {"an old movie", bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}},
      {"a text file", text_bytes("notes\n")},
      {"an empty file", bytes{}},
      {"a plain (P3) PPM file, which is no picture here", text_bytes("P3\n1 1\n255\n0 0 0\n")},
      {"a PNG signature cut short", bytes{0x89, 'P', 'N', 'G'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The old content is written before each run; a.ppm goes into a file named "out".
    write_file(dir_.file("out"), c.old);
    const run_result r = run({"-q", "-file", "out", "a.ppm"});
    ASSERT_EQ(r.status, kExitSuccess) << r.err;
    // The run succeeded and "out" now holds a movie of one frame, whatever it held before.
    EXPECT_TRUE(movie_holds(read_file(dir_.file("out")), 1));
  }
}

}  // namespace
}  // namespace reelwick::testing

namespace reelwick::testing {
namespace {

struct rate_case {
  std::string value;
  int status;
  uint32_t usec, scale, rate;  // avih dwMicroSecPerFrame; strh dwScale, dwRate
  const char* line;            // the last line of a refused value, after "ARGV0: "
};

// Added to a refused rate's line when that line carries no reason of its own.
const std::string kBadRate = ": a rate is N or N/D, whole numbers from 1 to 2147483647";

// clang-format off
const rate_case kRates[] = {
    {"24", 0, 41666, 1, 24, ""},
    {"25", 0, 40000, 1, 25, ""},
    {"30000/1001", 0, 33366, 1001, 30000, ""},
    {"60000/2002", 0, 33366, 1001, 30000, ""},  // reduced
    {"60", 0, 16666, 1, 60, ""},
    {"1/2", 0, 2000000, 2, 1, ""},
    {"1000000", 0, 1, 1, 1000000, ""},
    {"2147483647/2147483647", 0, 1000000, 1, 1, ""},
    {"1/4294", 0, 4294000000, 4294, 1, ""},
    {"0", 3, 0, 0, 0, "invalid rate 0"},
    {"-25", 3, 0, 0, 0, "invalid rate -25"},
    {"25/0", 3, 0, 0, 0, "invalid rate 25/0"},
    {"0/1", 3, 0, 0, 0, "invalid rate 0/1"},
    {"25fps", 3, 0, 0, 0, "invalid rate 25fps"},
    {" 25", 3, 0, 0, 0, "invalid rate  25"},
    {"25/", 3, 0, 0, 0, "invalid rate 25/"},
    {"1/2/3", 3, 0, 0, 0, "invalid rate 1/2/3"},
    {"2147483648", 3, 0, 0, 0, "invalid rate 2147483648"},
    {"99999999999999999999", 3, 0, 0, 0, "invalid rate 99999999999999999999"},
    {"1000001", 3, 0, 0, 0,
     "invalid rate 1000001: a frame would last less than a microsecond"},
    {"1/4295", 3, 0, 0, 0,
     "invalid rate 1/4295: a frame would last more than 4294967295 microseconds"},
};
// clang-format on

TEST_F(CommandLineTest, RateSetsTheHeadersOrIsRefused) {
  for (const rate_case& c : kRates) {
    SCOPED_TRACE("-rate " + c.value);
    // Removing m.avi keeps a movie from an accepted rate from hiding that a refused rate made
    // none.
    std::remove(dir_.file("m.avi").c_str());
    const run_result r = run({"-rate", c.value, "-file", "m.avi", "a.ppm"});
    ASSERT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      std::string line = reelwick_binary() + ": " + c.line;
      // The search for ':' starts after "binary: ", so it finds only a colon in the case's own
      // text; "invalid rate 0" gains kBadRate, while "invalid rate 1000001: a frame would last…"
      // already has its reason and stays as it is.
      if (line.find(':', reelwick_binary().size() + 2) == std::string::npos) line += kBadRate;
      EXPECT_EQ(split_lines(r.err).back(), line);
      EXPECT_FALSE(file_exists(dir_.file("m.avi")));
      continue;
    }
    const bytes movie = read_file(dir_.file("m.avi"));
    // The table's values match 1000000 × scale / rate rounded down: 30000/1001 gives 1001000000 /
    // 30000 = 33366.67, so 33366, and 24/1 gives 41666.
    EXPECT_EQ(le32(movie, 32), c.usec);    // avih dwMicroSecPerFrame
    EXPECT_EQ(le32(movie, 72), c.scale);   // avih dwReserved[0]
    EXPECT_EQ(le32(movie, 76), c.rate);    // avih dwReserved[1]
    // The rate is stored reduced: 60000/2002 is stored as 30000/1001, and 2147483647/2147483647 as
    // 1/1.
    EXPECT_EQ(le32(movie, 128), c.scale);  // strh dwScale
    EXPECT_EQ(le32(movie, 132), c.rate);   // strh dwRate
  }
}

TEST_F(CommandLineTest, FifteenFramesASecondInAnyFormIsTheDefaultMovie) {
  // Two pictures, so the movie compared has more than one frame.
  write_file(dir_.file("b.ppm"), ppm_file(4, 4, bytes(48, 0)));
  ASSERT_EQ(run({"-file", "default.avi", "a.ppm", "b.ppm"}).status, 0);
  // A movie made with no -rate; each form below must give the same bytes, so the default is 15
  // frames a second and every form is stored as 15/1.
  const bytes expected = read_file(dir_.file("default.avi"));
  for (const char* rate : {"15", "30/2", "15/1"}) {
    SCOPED_TRACE(rate);
    // The last rate given wins.
    const run_result r = run({"-rate", "7", "-rate", rate, "-file", "m.avi", "a.ppm", "b.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Equal bytes mean the headers agree as well as the frames.
    EXPECT_TRUE(bytes_equal(read_file(dir_.file("m.avi")), expected));
  }
}

}  // namespace
}  // namespace reelwick::testing
