// Preloaded into a tool by its tests: the tool cannot start a thread (every
// thread start answers EAGAIN), as on a system short of them. The programs
// it runs go without it.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

__attribute__((constructor)) static void nothread_init(void) { unsetenv("LD_PRELOAD"); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  (void)thread;
  (void)attr;
  (void)fn;
  (void)arg;
  return EAGAIN;
}
