/*
 * Checks each movie setting as the user wrote it and builds the codec from settings that passed. A
 * refused check sets `why` in the command line's own wording and leaves its outputs untouched;
 * check_rate stores the rate in lowest terms. make_movie_codec relies on check_codec and
 * check_together having passed, and sets the keyframe interval from effective_keyint().
 */
#include "movie/settings.h"

#include <algorithm>
#include <numeric>

#include "codec/cram16_rd.h"
#include "util/check.h"

namespace reelwick {

int movie_settings::effective_keyint() const {
  if (keyint) return *keyint;
  // With an index and no keyint, one keyframe a second, rounded up: a rate of 30000/1001 (about
  // 29.97) gives a keyframe every 30 frames.
  return index ? static_cast<int>(rate.frames_per_second_rounded_up()) : 0;
}

bool check_codec(const std::string& name, std::string& why) {
  const std::vector<std::string_view>& names = codec_names();
  if (std::find(names.begin(), names.end(), std::string_view(name)) != names.end()) return true;
  why = format("invalid codec %s", name.c_str());
  return false;
}

bool check_rate(int64_t num, int64_t den, const std::string& text, frame_rate& rate,
                std::string& why) {
  if (num < 1 || num > INT32_MAX || den < 1 || den > INT32_MAX) {
    why = format("invalid rate %s: a rate is N or N/D, whole numbers from 1 to 2147483647",
                 text.c_str());
    return false;
  }
  // Reduced first, so that 60/2 is checked and stored as 30/1.
  const int64_t g = std::gcd(num, den);
  const frame_rate reduced{num / g, den / g};
  // A rate over a million frames a second, such as 2000000/1, is refused here.
  if (reduced.usec_per_frame() < 1) {
    why = format("invalid rate %s: a frame would last less than a microsecond", text.c_str());
    return false;
  }
  if (!reduced.valid()) {
    why = format("invalid rate %s: a frame would last more than 4294967295 microseconds",
                 text.c_str());
    return false;
  }
  rate = reduced;
  return true;
}

bool check_keyint(int64_t n, const std::string& text, std::string& why) {
  if (n >= 0 && n <= INT32_MAX) return true;
  why = format("invalid keyint %s: a keyframe interval is a whole number from 0 to 2147483647",
               text.c_str());
  return false;
}

bool check_quality(int64_t q, const std::string& text, std::string& why) {
  if (q >= cram16_rd::kMinQuality && q <= cram16_rd::kMaxQuality) return true;
  why = format("invalid quality %s: a quality is a whole number from 1 to 100", text.c_str());
  return false;
}

bool check_bitrate(double bits_per_second, const std::string& text, std::string& why) {
  // Below 1 bit/s nothing is ever sent; above 10^12 no movie is written.
  if (bits_per_second >= 1 && bits_per_second <= 1e12) return true;
  why = format(
      "invalid bitrate %s: a bit rate is bits per second from 1 to 1000000000000, "
      "such as 600000, 600k or 1.2M",
      text.c_str());
  return false;
}

bool check_together(const movie_settings& s, std::string& why) {
  // When both are given, the message names -quality.
  if ((s.quality || s.bitrate) && s.codec != "cram16") {
    why = format("%s is for cram16, not %s", s.quality ? "-quality" : "-bitrate", s.codec.c_str());
    return false;
  }
  return true;
}

std::unique_ptr<codec> make_movie_codec(const movie_settings& s) {
  std::unique_ptr<codec> c;
  // Quality is tried before bit rate, and either one replaces the codec that make_codec would
  // build.
  if (s.quality) {
    c = cram16_rd::with_quality(*s.quality);
  } else if (s.bitrate) {
    // The second argument is the length of a frame in seconds, den/num: a rate of 25/1 gives 0.04.
    c = cram16_rd::with_bitrate(*s.bitrate,
                                static_cast<double>(s.rate.den) / static_cast<double>(s.rate.num));
  } else {
    c = make_codec(s.codec);
  }
  REELWICK_CHECK(c != nullptr);  // check_codec() took only codecs' names
  // Set after any of the three branches, so every codec made here gets the interval.
  c->set_keyint(s.effective_keyint());
  return c;
}

}  // namespace reelwick
