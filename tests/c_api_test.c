/* The C API as a C program uses it: this file is compiled as C, so the
 * header's being C is proved by the build. tests/c_api_test.cpp calls these
 * functions and checks what they wrote. */
#include "tests/c_api_test.h"

#include <stddef.h>
#include <string.h>

#include "reelwick/reelwick.h"

int c_write_movie(const char* path, const char* codec, int frames_hint, const void* const* frames,
                  int count, int width, int height, ptrdiff_t stride, int layout, int then_close) {
  reelwick_options o;
  reelwick_movie* m = NULL;
  int status = 0;
  int k;
  reelwick_options_init(&o);
  if (codec != NULL) o.codec = codec;
  o.frames_hint = frames_hint;
  status = reelwick_open(path, &o, &m);
  if (status != 0) return status;
  for (k = 0; k < count && status == 0; ++k) {
    status = reelwick_add_frame(m, frames[k], width, height, stride, (reelwick_layout)layout);
  }
  if (!then_close) {
    reelwick_drop(m);
    return status;
  }
  /* After a failed frame the movie still closes, with the frames before. */
  if (status != 0) {
    reelwick_close(m);
    return status;
  }
  return reelwick_close(m);
}

/* Keeps each line of the trace in the buffer given as the user pointer,
 * each followed by a newline, as far as it holds them. */
static void keep_line(void* user, const char* line) {
  struct c_trace* t = (struct c_trace*)user;
  size_t n = strlen(line);
  ++t->lines;
  if (t->used + n + 2 > sizeof t->text) {
    t->cut = 1;
    return;
  }
  memcpy(t->text + t->used, line, n);
  t->used += n;
  t->text[t->used++] = '\n';
  t->text[t->used] = '\0';
}

int c_write_traced(const char* path, const void* rgb, int width, int height, int count,
                   struct c_trace* trace) {
  reelwick_options o;
  reelwick_movie* m = NULL;
  int status;
  int k;
  memset(trace, 0, sizeof *trace);
  reelwick_options_init(&o);
  o.trace = keep_line;
  o.trace_user = trace;
  status = reelwick_open(path, &o, &m);
  if (status != 0) return status;
  for (k = 0; k < count && status == 0; ++k) {
    status = reelwick_add_frame(m, rgb, width, height, (ptrdiff_t)width * 3, REELWICK_RGB24);
  }
  if (status != 0) {
    reelwick_drop(m);
    return status;
  }
  return reelwick_close(m);
}
