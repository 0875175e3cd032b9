/* What tests/c_api_test.c, a C program, does with the C API, for the tests
 * of tests/c_api_test.cpp. */
#ifndef REELWICK_TESTS_C_API_TEST_H_
#define REELWICK_TESTS_C_API_TEST_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes a movie at `path` of the `count` frames, each `width` x `height`
 * pixels of `layout` whose rows lie `stride` bytes apart, with the default
 * options but `codec` (NULL: the default) and `frames_hint`; then closes it,
 * or drops it when `then_close` is 0. Returns the first non-zero status, or
 * 0. */
int c_write_movie(const char* path, const char* codec, int frames_hint, const void* const* frames,
                  int count, int width, int height, ptrdiff_t stride, int layout, int then_close);

/* The trace lines a movie handed to its callback, each ended by a newline
 * here, as far as `text` holds them. */
struct c_trace {
  int lines;
  int cut; /* text could not hold them all */
  size_t used;
  char text[65536];
};

/* Writes `count` frames of the same RGB pixels, `trace` receiving the trace
 * through the user pointer. */
int c_write_traced(const char* path, const void* rgb, int width, int height, int count,
                   struct c_trace* trace);

#ifdef __cplusplus
}
#endif

#endif /* REELWICK_TESTS_C_API_TEST_H_ */
