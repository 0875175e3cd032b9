// Loaded into a run of reelwick with LD_PRELOAD, stands in for pthread_create
// and gives no thread, as a container's limit on threads or processes does.
#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t* /*thread*/, const pthread_attr_t* /*attr*/,
                              void* (* /*start*/)(void*), void* /*arg*/) {
  return EAGAIN;
}
