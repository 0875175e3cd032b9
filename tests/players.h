// Real programs as test clients: ffmpeg draws pictures and decodes movies,
// ffprobe, GStreamer and mplayer read them the way users' players do.
#ifndef REELWICK_TESTS_PLAYERS_H_
#define REELWICK_TESTS_PLAYERS_H_

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace reelwick::testing {

// Runs a tool whose output goes to files named on its command line (standard
// output would mix into the test log).
::testing::AssertionResult tool_ok(const std::vector<std::string>& argv);
// Runs a tool and keeps what it writes on standard output.
::testing::AssertionResult tool_output(const std::vector<std::string>& argv, std::string& out);

// Draws `frames` pictures of an ffmpeg source ("testsrc", "mandelbrot") as
// dir/f001.ppm, f002.ppm, ...
::testing::AssertionResult draw_pictures(const temp_dir& dir, int w, int h, int frames,
                                         std::vector<std::string>& names,
                                         const std::string& source = "testsrc");

// The samples of a raw PPM file: what follows its three header lines.
bytes samples_of(const std::string& path);

// One MD5 per frame that ffmpeg decodes from `input` to rgb24; `before`
// goes before "-i" (a seek, say), `after` after it.
::testing::AssertionResult frame_md5s(const std::string& input, std::vector<std::string>& md5s,
                                      const std::vector<std::string>& before = {},
                                      const std::vector<std::string>& after = {});

}  // namespace reelwick::testing

#endif  // REELWICK_TESTS_PLAYERS_H_
