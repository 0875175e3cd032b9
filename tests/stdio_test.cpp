// The standard descriptors as users leave them: closed, a trace reader that
// goes away, a terminal. None of them may cost the movie or change its bytes;
// -q makes a run quiet, with a progress line on a terminal only.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "util/fail.h"

namespace reelwick::testing {
namespace {

constexpr int kW = 16;
constexpr int kH = 8;

// Runs reelwick in a folder of pictures a.ppm, b.ppm, c.ppm and a damaged
// short.ppm, with the standard descriptors a test chooses.
class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const bytes samples = make_samples(kW, kH, [i](int x, int y) {
        return std::array<uint8_t, 3>{static_cast<uint8_t>(x * 16 + i * 70),
                                      static_cast<uint8_t>(y * 32), static_cast<uint8_t>(i * 90)};
      });
      write_file(dir_.file(std::string(1, static_cast<char>('a' + i)) + ".ppm"),
                 ppm_file(kW, kH, samples));
    }
    write_file(dir_.file("short.ppm"), "P6\n16 8\n255\nabc");
  }

  std::vector<std::string> reelwick(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {reelwick_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // The movie a plain run of `args` (a -file m.avi among them) writes, as
  // ref.avi.
  bytes reference(std::vector<std::string> args) const {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-file") args[i + 1] = "ref.avi";
    }
    std::filesystem::remove(dir_.file("ref.avi"));
    run_program(reelwick(args), dir_.path());
    return read_file(dir_.file("ref.avi"));
  }

  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  std::string text(const std::string& name) const {
    const bytes b = read_file(dir_.file(name));
    return std::string(b.begin(), b.end());
  }

  temp_dir dir_;
};

// A closed 0, 1 or 2 is opened on /dev/null at the start, so no file the run
// opens takes its number: the movie never becomes standard error and never
// receives the trace.
TEST_F(StdioTest, ClosedStandardDescriptorsCostNothing) {
  struct {
    const char* what;
    std::set<int> closed;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"standard input closed", {0}, {"-file", "m.avi", "a.ppm", "b.ppm"}, kExitSuccess},
      {"standard output closed", {1}, {"-file", "m.avi", "a.ppm", "b.ppm"}, kExitSuccess},
      {"standard error closed", {2}, {"-file", "m.avi", "a.ppm", "b.ppm", "c.ppm"}, kExitSuccess},
      {"all three closed", {0, 1, 2}, {"-file", "m.avi", "a.ppm", "b.ppm"}, kExitSuccess},
      {"all three closed, rgb24, index",
       {0, 1, 2},
       {"-codec", "rgb24", "-index", "-file", "m.avi", "a.ppm", "c.ppm"},
       kExitSuccess},
      {"standard error closed, damaged picture at frame 2",
       {2},
       {"-file", "m.avi", "a.ppm", "b.ppm", "short.ppm"},
       kExitPictureLimit},
      {"standard output and error closed, quiet",
       {1, 2},
       {"-q", "-file", "m.avi", "a.ppm", "b.ppm"},
       kExitSuccess},
  };
  const std::set<std::string> before = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_.file("m.avi"));
    const auto stream = [&](int fd, const std::string& path) {
      return c.closed.count(fd) ? std_stream::closed() : std_stream::file(path);
    };
    child run(reelwick(c.args), dir_.path(), stream(0, "/dev/null"), stream(1, dir_.file("out")),
              stream(2, dir_.file("err")));
    ASSERT_TRUE(run.started()) << run.spawn_error();
    EXPECT_EQ(run.wait(), c.status) << text("err");
    const bytes movie = read_file(dir_.file("m.avi"));
    EXPECT_TRUE(bytes_equal(movie, reference(c.args)));
    EXPECT_EQ(std::string(movie.begin(), movie.end()).find("reelwick"), std::string::npos);
    std::set<std::string> expected = before;
    expected.insert({"m.avi", "ref.avi"});
    if (!c.closed.count(1)) expected.insert("out");
    if (!c.closed.count(2)) expected.insert("err");
    EXPECT_EQ(files(), expected);
    for (const char* name : {"out", "err", "ref.avi"}) std::filesystem::remove(dir_.file(name));
  }
}

// With standard input closed, -stdin is a stream without a picture.
TEST_F(StdioTest, AStreamFromAClosedStandardInputHasNoPicture) {
  child run(reelwick({"-file", "m.avi", "-stdin"}), dir_.path(), std_stream::closed(),
            std_stream::file("/dev/null"), std_stream::file(dir_.file("err")));
  EXPECT_EQ(run.wait(), kExitUsage);
  EXPECT_EQ(split_lines(text("err")).back(),
            reelwick_binary() + ": no picture given, nothing to do");
  EXPECT_FALSE(file_exists(dir_.file("m.avi")));
}

// The stream read from a file is the pictures; writing the movie over it
// would destroy them, as writing over a picture named on the command line
// would.
TEST_F(StdioTest, AnOutputThatIsStandardInputIsNotOverwritten) {
  bytes stream = read_file(dir_.file("a.ppm"));
  const bytes b = read_file(dir_.file("b.ppm"));
  stream.insert(stream.end(), b.begin(), b.end());
  write_file(dir_.file("pictures"), stream);
  std::filesystem::create_hard_link(dir_.file("pictures"), dir_.file("link"));
  for (const char* output : {"pictures", "link"}) {
    SCOPED_TRACE(output);
    const run_result r =
        run_program(reelwick({"-file", output, "-stdin"}), dir_.path(), dir_.file("pictures"));
    EXPECT_EQ(r.status, kExitOutputOpen);
    EXPECT_EQ(split_lines(r.err).back(),
              std::string("Output file ") + output + " is standard input; not overwriting it");
    EXPECT_TRUE(bytes_equal(read_file(dir_.file("pictures")), stream));
  }
}

// `reelwick ... 2>&1 | head -1`: the reader of the trace goes after one line.
// The lines that cannot be written are dropped; the run goes on, as if no
// one had been reading, to the status and movie it would have had.
TEST_F(StdioTest, ATraceReaderThatGoesAwayCostsOnlyTheTrace) {
  // More trace than a small pipe holds, so that writes come after the reader
  // went away.
  std::vector<std::string> many = {"-file", "m.avi"};
  for (int i = 0; i < 60; ++i) many.push_back(i % 2 ? "a.ppm" : "b.ppm");
  std::vector<std::string> failing = many;
  failing.push_back("short.ppm");
  struct {
    const char* what;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"60 pictures", many, kExitSuccess},
      {"60 pictures and a damaged one", failing, kExitPictureLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_.file("m.avi"));
    test_pipe err;
    ASSERT_GT(fcntl(err.write_end, F_SETPIPE_SZ, 4096), 0);
    child run(reelwick(c.args), dir_.path(), std_stream::file("/dev/null"),
              std_stream::file("/dev/null"), std_stream::of(err.write_end));
    err.close_write();
    std::string first_line;
    char ch;
    while (read(err.read_end, &ch, 1) == 1 && ch != '\n') first_line += ch;
    err.close_read();
    EXPECT_EQ(first_line, kBanner);
    EXPECT_EQ(run.wait(), c.status);
    EXPECT_FALSE(run.killed()) << "ended by SIGPIPE";
    const bytes movie = read_file(dir_.file("m.avi"));
    EXPECT_TRUE(movie_holds(movie, 60));
    EXPECT_TRUE(bytes_equal(movie, reference(c.args)));
  }
}

// Off a terminal, -q says nothing but a failure line.
TEST_F(StdioTest, QuietOffATerminalPrintsOnlyTheFailureLine) {
  struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;  // ARGV0 stands for the program's invocation name
  } cases[] = {
      {"success", {"-q", "-file", "m.avi", "a.ppm", "b.ppm"}, kExitSuccess, ""},
      {"success, rgb24, index",
       {"-codec", "rgb24", "-q", "-index", "-file", "m.avi", "a.ppm", "b.ppm"},
       kExitSuccess,
       ""},
      {"success with the default name", {"-q", "a.ppm"}, kExitSuccess, ""},
      {"damaged picture at frame 1",
       {"-q", "-file", "m.avi", "a.ppm", "short.ppm"},
       kExitPictureLimit,
       "File short.ppm holds 3 of its 384 bytes of samples, bailing\n"},
      {"missing first picture",
       {"-q", "-file", "m.avi", "nosuch.ppm"},
       kExitPictureOpen,
       "can't open nosuch.ppm (No such file or directory) bailing\n"},
      {"unknown option after -q", {"-q", "-x"}, kExitUsage, "ARGV0: unknown option -x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"m.avi", "new.avi"}) std::filesystem::remove(dir_.file(name));
    const run_result r = run_program(reelwick(c.args), dir_.path());
    EXPECT_EQ(r.status, c.status);
    std::string err = c.err;
    if (err.rfind("ARGV0", 0) == 0) err.replace(0, 5, reelwick_binary());
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    if (c.status == kExitSuccess && file_exists(dir_.file("m.avi"))) {
      // Quiet changes what is said, not what is written.
      std::vector<std::string> loud = c.args;
      loud.erase(std::find(loud.begin(), loud.end(), "-q"));
      EXPECT_TRUE(bytes_equal(read_file(dir_.file("m.avi")), reference(loud)));
    }
  }
}

// What a run writes to a terminal as its standard error.
std::string on_terminal(const std::vector<std::string>& argv, const std::string& cwd,
                        const std::string& in, int& status) {
  pseudo_terminal term;
  if (!term.opened()) return "no pseudo-terminal";
  child run(argv, cwd, std_stream::file(in), std_stream::file("/dev/null"),
            std_stream::of(term.tty()));
  std::string text = term.read_until_hangup();
  status = run.wait();
  return text;
}

// On a terminal, -q shows one progress line rewritten in place ("\r" before
// each), then a summary line, or the failure line in its place.
TEST_F(StdioTest, QuietOnATerminalShowsProgressThenASummary) {
  write_file(dir_.file("stream"), [&] {
    bytes s = read_file(dir_.file("a.ppm"));
    const bytes b = read_file(dir_.file("b.ppm"));
    s.insert(s.end(), b.begin(), b.end());
    return s;
  }());
  const std::string time = R"([0-9]+:[0-9]{2}\.[0-9])";
  const std::string fps = R"([0-9]+\.[0-9] fps)";
  const std::string progress = "\r" + std::string("frame [0-9]+( of 3)?, (") + fps + ", )?" +
                               R"([0-9]+\.[0-9] MB, )" + time + " *";
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string in;
    int status;
    std::string first;  // the first progress line, as it starts
    std::string end;    // a regex for the last line
  } cases[] = {
      {"three pictures",
       {"-q", "-file", "m.avi", "a.ppm", "b.ppm", "c.ppm"},
       "/dev/null",
       kExitSuccess,
       "\rframe 1 of 3, ",
       R"(\rm\.avi: 3 frames, 0\.0 MB in )" + time + "( \\(" + fps + "\\))? *\n"},
      {"a stream: the number of pictures is not known",
       {"-q", "-file", "m.avi", "-stdin"},
       dir_.file("stream"),
       kExitSuccess,
       "\rframe 1, ",
       R"(\rm\.avi: 2 frames, 0\.0 MB in )" + time + "( \\(" + fps + "\\))? *\n"},
      {"damaged picture at frame 2",
       {"-q", "-file", "m.avi", "a.ppm", "b.ppm", "short.ppm"},
       "/dev/null",
       kExitPictureLimit,
       "\rframe 1 of 3, ",
       "\r *\rFile short\\.ppm holds 3 of its 384 bytes of samples, bailing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    const std::string text = on_terminal(reelwick(c.args), dir_.path(), c.in, status);
    EXPECT_EQ(status, c.status) << text;
    EXPECT_EQ(text.rfind(c.first, 0), 0u) << text;
    // Progress lines, each rewriting the one before, then the last line: the
    // only line end.
    const std::regex whole("(" + progress + ")+" + c.end);
    EXPECT_TRUE(std::regex_match(text, whole)) << text;
  }
}

// On a narrow terminal the progress line is cut to fit, so that it is
// rewritten in place rather than wrapped onto a new line at every update.
TEST_F(StdioTest, QuietOnANarrowTerminalKeepsTheProgressLineWithinItsWidth) {
  constexpr size_t kColumns = 24;
  pseudo_terminal term;
  ASSERT_TRUE(term.opened());
  ASSERT_TRUE(term.set_columns(static_cast<int>(kColumns)));
  child run(reelwick({"-q", "-file", "m.avi", "a.ppm", "b.ppm", "c.ppm"}), dir_.path(),
            std_stream::file("/dev/null"), std_stream::file("/dev/null"),
            std_stream::of(term.tty()));
  const std::string text = term.read_until_hangup();
  EXPECT_EQ(run.wait(), kExitSuccess) << text;
  // "\rframe 1 of 3, ..." and its updates, then "\rm.avi: 3 frames ...\n".
  const size_t summary = text.rfind('\r');
  ASSERT_NE(summary, std::string::npos) << text;
  EXPECT_EQ(text.rfind("\rframe 1 of 3, ", 0), 0u) << text;
  for (size_t at = 0; at < summary;) {
    const size_t next = text.find('\r', at + 1);
    EXPECT_LT(next - at - 1, kColumns) << text.substr(at + 1, next - at - 1);
    at = next;
  }
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

// Without -q a terminal gets the trace, as any other standard error does.
TEST_F(StdioTest, WithoutQuietATerminalGetsTheTrace) {
  const std::vector<std::string> args = {"-file", "m.avi", "a.ppm", "b.ppm", "short.ppm"};
  int status = -1;
  const std::string text = on_terminal(reelwick(args), dir_.path(), "/dev/null", status);
  EXPECT_EQ(status, kExitPictureLimit);
  const run_result off = run_program(reelwick(args), dir_.path());
  EXPECT_EQ(mask_addresses(text), mask_addresses(off.err));
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace reelwick::testing
