/* The colour sweep of sweep.cpp, written through the C API. */
#include <reelwick/reelwick.h>
#include <stdio.h>

int main(int argc, char** argv) {
  enum { w = 64, h = 48 };
  static unsigned char rgb[h][w][3];
  reelwick_options o;
  reelwick_movie* m;
  int status;
  int k;
  reelwick_options_init(&o);
  o.rate_num = 25;
  /* A nonzero status from opening ends the loop before any frame and skips the close, so only the
     error line is printed. */
  status = reelwick_open(argc > 1 ? argv[1] : "sweep.avi", &o, &m);
  for (k = 0; k < 10 && status == 0; ++k) {
    int x, y;
    for (y = 0; y < h; ++y) {
      for (x = 0; x < w; ++x) {
        /* Red climbs 4 per column and 8 per frame and wraps in the cast: x 63 at frame 9 gives
           324, stored as 68. */
        rgb[y][x][0] = (unsigned char)(x * 4 + k * 8);
        rgb[y][x][1] = (unsigned char)(y * 5);
        rgb[y][x][2] = 128;
      }
    }
    status = reelwick_add_frame(m, rgb, w, h, w * 3, REELWICK_RGB24);
    /* The status stays nonzero, so the loop ends and the close below is skipped. */
    if (status != 0) reelwick_drop(m); /* keeps the frames added before */
  }
  if (status == 0) status = reelwick_close(m);
  if (status != 0) fprintf(stderr, "%s\n", reelwick_last_error());
  /* The library's status becomes the exit code, 0 on success. */
  return status;
}
