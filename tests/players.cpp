/*
 * Runs real tools as test clients through run_program and turns each run's exit status into a
 * gtest assertion result that carries the tool's standard error when it fails. draw_pictures has
 * ffmpeg's lavfi source write a numbered series of PPM files, then rebuilds their names and checks
 * that each one exists. samples_of drops a PPM's three header lines. frame_md5s has ffmpeg decode
 * a movie to rgb24 framemd5 text and keeps the last comma-separated field of each line that is not
 * a comment.
 */
#include "tests/players.h"

#include <algorithm>
#include <cstdio>

namespace reelwick::testing {

::testing::AssertionResult tool_ok(const std::vector<std::string>& argv) {
  const run_result r = run_program(argv);
  if (r.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << argv[0] << " ended with status " << r.status << ":\n"
                                       << r.err;
}

::testing::AssertionResult tool_output(const std::vector<std::string>& argv, std::string& out) {
  const run_result r = run_program(argv);
  // out is filled before the status is checked, so a failing run still hands back what the tool
  // printed.
  out = r.out;
  if (r.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << argv[0] << " ended with status " << r.status << ":\n"
                                       << r.err;
}

::testing::AssertionResult draw_pictures(const temp_dir& dir, int w, int h, int frames,
                                         std::vector<std::string>& names,
                                         const std::string& source) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  // image2 numbers its files from 1 by default, and the loop below rebuilds the same names with
  // the same f%03d format.
  auto drawn = tool_ok({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                        source + "=size=" + size + ":rate=15", "-frames:v", std::to_string(frames),
                        "-f", "image2", "-c:v", "ppm", dir.file("f%03d.ppm")});
  if (!drawn) return drawn;
  names.clear();
  for (int i = 1; i <= frames; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.ppm", i);
    names.push_back(dir.file(name));
    if (!file_exists(names.back())) return ::testing::AssertionFailure() << "no " << names.back();
  }
  return ::testing::AssertionSuccess();
}

bytes samples_of(const std::string& path) {
  const bytes b = read_file(path);
  auto at = b.begin();
  // Each pass moves past one newline, so for "P6\n16 12\n255\n" the samples begin after the third.
  // With fewer than three newlines, at reaches b.end() and the result is empty.
  for (int line = 0; line < 3 && at != b.end(); ++line) {
    at = std::find(at, b.end(), uint8_t{'\n'});
    if (at != b.end()) ++at;
  }
  return bytes(at, b.end());
}

::testing::AssertionResult frame_md5s(const std::string& input, std::vector<std::string>& md5s,
                                      const std::vector<std::string>& before,
                                      const std::vector<std::string>& after) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin"};
  argv.insert(argv.end(), before.begin(), before.end());
  argv.insert(argv.end(), {"-i", input});
  argv.insert(argv.end(), after.begin(), after.end());
  argv.insert(argv.end(), {"-pix_fmt", "rgb24", "-f", "framemd5", "-"});
  const run_result r = run_program(argv);
  // With -v error, anything ffmpeg says is a frame it could not decode.
  if (r.status != 0 || !r.err.empty()) {
    return ::testing::AssertionFailure() << "ffmpeg ended with status " << r.status << ":\n"
                                         << r.err;
  }
  md5s.clear();
  for (const std::string& line : split_lines(r.out)) {
    if (line.empty() || line[0] == '#') continue;
    // rfind gives npos on a line with no comma, and npos + 1 wraps to 0, so the whole line is
    // kept. For "0, 0, 0, 1, 576, <hash>" the field is " <hash>", and its leading space is removed
    // next.
    std::string md5 = line.substr(line.rfind(',') + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    md5s.push_back(md5);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace reelwick::testing
