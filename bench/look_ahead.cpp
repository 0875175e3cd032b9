// A -quality movie coded with each frame's next picture known, as the
// program would code it if it held one picture back: for bench/look_ahead,
// which weighs it against the program's own movie.
//
//   look_ahead_bench QUALITY KEYINT OUT.avi PICTURE.ppm...
//
// With LOOK_AHEAD=0 in the environment the next picture is not given: the
// movie is then the program's `reelwick -quality QUALITY -keyint KEYINT`.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "codec/cram16_rd.h"
#include "movie/movie_writer.h"
#include "movie/settings.h"
#include "ppm/ppm.h"
#include "util/fail.h"
#include "util/say.h"

int main(int argc, char** argv) {
  using namespace reelwick;
  if (argc < 5) {
    std::fprintf(stderr, "usage: look_ahead_bench QUALITY KEYINT OUT.avi PICTURE.ppm...\n");
    return 3;
  }
  const char* env = std::getenv("LOOK_AHEAD");
  const bool ahead = env == nullptr || std::strcmp(env, "0") != 0;
  set_quiet(true);
  movie_settings s;
  s.quality = std::atoi(argv[1]);
  s.keyint = std::atoi(argv[2]);
  s.frames_hint = argc - 4;
  try {
    movie_writer movie(argv[3], std::move(s));
    auto* rd = dynamic_cast<cram16_rd*>(&movie.movie_codec());
    REELWICK_CHECK(rd != nullptr);
    std::unique_ptr<ppm> now = std::make_unique<ppm>(argv[4]);
    movie.prepare(now->w(), now->h());
    movie.begin();
    for (int k = 5; k <= argc; ++k) {
      std::unique_ptr<ppm> next = k < argc ? std::make_unique<ppm>(argv[k]) : nullptr;
      if (ahead) rd->set_next(next.get());
      movie.add(*now);
      now = std::move(next);
    }
    movie.close();
  } catch (const stop_error& e) {
    std::fprintf(stderr, "look_ahead_bench: %s\n", e.what());
    return e.status;
  }
  return 0;
}
