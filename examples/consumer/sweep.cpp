// A colour sweep of 10 frames written straight from memory with reelwick::movie.
#include <reelwick/movie.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  const int w = 64, h = 48;
  reelwick::movie_options options;
  options.rate_num = 25;
  try {
    // Opening failures and failures of add_frame or close throw, landing in the handler below.
    reelwick::movie m(argc > 1 ? argv[1] : "sweep.avi", options);
    std::vector<unsigned char> rgb(w * h * 3);
    for (int k = 0; k < 10; ++k) {
      for (int i = 0; i < w * h; ++i) {
        const int x = i % w, y = i / w;
        rgb[3 * i] = x * 4 + k * 8, rgb[3 * i + 1] = y * 5, rgb[3 * i + 2] = 128;
      }
      // The stride of w * 3 (192 bytes) packs the rows with no padding.
      m.add_frame({rgb.data(), w, h, w * 3, reelwick::pixel_layout::rgb24});
    }
    m.close();
  } catch (const reelwick::error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    // The error's status becomes the exit code; a run without a throw returns 0.
    return e.status();
  }
}
