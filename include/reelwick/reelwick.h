/* Writing an AVI movie from pictures held in memory, for C and for any
 * language with a foreign-function interface.
 *
 *   reelwick_options o;
 *   reelwick_options_init(&o);
 *   reelwick_movie* m;
 *   if (reelwick_open("out.avi", &o, &m) != 0) { puts(reelwick_last_error()); ... }
 *   reelwick_add_frame(m, pixels, width, height, width * 3, REELWICK_RGB24);
 *   reelwick_close(m);
 *
 * Every function returns 0 or the exit status the reelwick program returns
 * for the same fault; reelwick_last_error() then gives its line. */
#ifndef REELWICK_REELWICK_H_
#define REELWICK_REELWICK_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct reelwick_movie reelwick_movie;

typedef enum reelwick_layout {
  REELWICK_RGB24 = 0,
  REELWICK_BGR24 = 1,
  REELWICK_RGBA32 = 2, /* alpha dropped */
  REELWICK_BGRA32 = 3,
  REELWICK_GREY8 = 4
} reelwick_layout;

typedef struct reelwick_options {
  const char* codec; /* "cram16" (default) or "rgb24" */
  int64_t rate_num;  /* frames per second, rate_num / rate_den: 15/1 */
  int64_t rate_den;
  int index;       /* non-zero: write the index players seek by */
  int keyint;      /* -1 (default): one keyframe a second with an index, else none */
  int quality;     /* cram16: 1 to 100, or 0 (default) for none */
  double bitrate;  /* cram16: bits per second, or 0 (default) for none */
  int frames_hint; /* the number of frames, when known; 0: unknown */
  /* Receives each trace line, without its newline; NULL: no trace. */
  void (*trace)(void* user, const char* line);
  void* trace_user;
} reelwick_options;

/* Fills in the defaults. */
void reelwick_options_init(reelwick_options* options);

/* Opens the movie at `path`; on success *movie is the handle. options may
 * be NULL for the defaults. */
int reelwick_open(const char* path, const reelwick_options* options, reelwick_movie** movie);

/* Adds the next frame; row y begins at pixels + y * stride (stride < 0:
 * rows stored bottom-up, pixels pointing at the top row). */
int reelwick_add_frame(reelwick_movie* movie, const void* pixels, int width, int height,
                       ptrdiff_t stride, reelwick_layout layout);

/* Closes the movie and frees the handle, which is gone even on failure. */
int reelwick_close(reelwick_movie* movie);

/* Frees the handle without closing: a movie with frames is closed with
 * them, as a stopped run is; one without leaves the file as found. */
void reelwick_drop(reelwick_movie* movie);

/* The line of the calling thread's last failure, or "" when none. Valid
 * until the thread's next call into the library. */
const char* reelwick_last_error(void);

/* The library's version, such as "0.2.a". */
const char* reelwick_version(void);

#ifdef __cplusplus
}
#endif

#endif /* REELWICK_REELWICK_H_ */
