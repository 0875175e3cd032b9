// What a movie is written with, whoever asks for it: the command line fills
// it from its options, the library from movie_options. Each check words its
// refusal as the command line does, so that a program gets the line the
// user of the command line would read.
#ifndef REELWICK_MOVIE_SETTINGS_H_
#define REELWICK_MOVIE_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "avi/avi.h"
#include "codec/codec.h"
#include "util/log.h"

namespace reelwick {

struct movie_settings {
  std::string codec = "cram16";
  frame_rate rate;
  bool index = false;
  std::optional<int> keyint;  // not given: the default for the index
  // cram16 only, one at most: blocks chosen by rate and distortion.
  std::optional<int> quality;
  std::optional<double> bitrate;  // bits per second
  int frames_hint = 0;            // frames announced in the headers; 0: unknown
  tracer trace;

  // Every frame whose number is a multiple of this decodes on its own: as
  // given, else with an index one a second, else only the first.
  int effective_keyint() const;
};

// The checks of single values. Each returns true, or false with `why` set
// to the reason (without the program's name); `text` is the value as the
// user wrote it.
bool check_codec(const std::string& name, std::string& why);
// Reduces num/den to lowest terms in `rate`.
bool check_rate(int64_t num, int64_t den, const std::string& text, frame_rate& rate,
                std::string& why);
bool check_keyint(int64_t n, const std::string& text, std::string& why);
bool check_quality(int64_t q, const std::string& text, std::string& why);
bool check_bitrate(double bits_per_second, const std::string& text, std::string& why);
// The checks across values: a quality or bit rate is for cram16 only.
bool check_together(const movie_settings& s, std::string& why);

// The settings' codec, ready for set_keyint() and init().
// REQUIRES: the checks above passed.
std::unique_ptr<codec> make_movie_codec(const movie_settings& s);

}  // namespace reelwick

#endif  // REELWICK_MOVIE_SETTINGS_H_
