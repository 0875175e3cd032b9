// Writes a short animation as raw PPM files, the pictures of the quick start:
// a sky gradient over green hills, and a sun that crosses the sky.
//
//   make_pictures DIR [FRAMES]   writes DIR/frame000.ppm ... (320 x 240)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct rgb {
  double r, g, b;
};

rgb mix(rgb a, rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

rgb pixel(int x, int y, int frame, int frames) {
  const double t = frames > 1 ? static_cast<double>(frame) / (frames - 1) : 0.0;
  rgb c = mix({40, 90, 200}, {250, 200, 150}, y / static_cast<double>(kHeight));
  // The sun rises along an arc from left to right.
  const double sx = 30 + t * (kWidth - 60);
  const double sy = 150 - 110 * std::sin(t * 3.14159265);
  const double d = std::hypot(x - sx, y - sy);
  if (d < 22) c = mix({255, 250, 120}, {255, 180, 40}, d / 22);
  // Two rows of hills in front of it.
  const double far_hill = 170 + 18 * std::sin(x / 37.0);
  const double near_hill = 195 + 14 * std::sin(x / 23.0 + 1.5);
  if (y > far_hill) c = mix({60, 140, 70}, {30, 90, 40}, (y - far_hill) / 70.0);
  if (y > near_hill) c = {20.0 + x * 7 % 11, 110.0 + x * 3 % 7, 35};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [FRAMES]\n", argv[0]);
    return 2;
  }
  const int frames = argc > 2 ? std::atoi(argv[2]) : 30;
  std::vector<unsigned char> samples(size_t{kWidth} * kHeight * 3);
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const rgb c = pixel(x, y, f, frames);
        unsigned char* s = &samples[static_cast<size_t>(y * kWidth + x) * 3];
        s[0] = static_cast<unsigned char>(std::lround(c.r));
        s[1] = static_cast<unsigned char>(std::lround(c.g));
        s[2] = static_cast<unsigned char>(std::lround(c.b));
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "/frame%03d.ppm", f);
    const std::string path = argv[1] + std::string(name);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    std::fprintf(out, "P6\n%d %d\n255\n", kWidth, kHeight);
    const bool ok = std::fwrite(samples.data(), 1, samples.size(), out) == samples.size();
    if (std::fclose(out) != 0 || !ok) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
