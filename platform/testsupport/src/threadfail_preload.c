// Preloaded into a program by its tests: the program cannot start threads,
// as on a system short of them. With HU_TEST_THREAD_FAIL_AT=n only its n-th
// thread start fails, else every one; each failed one writes
// "threadfail: thread start N failed" on standard error. The programs it
// runs go without it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long g_fail_at;  // 0: every one
static long g_count;

__attribute__((constructor)) static void threadfail_init(void) {
  const char* at = getenv("HU_TEST_THREAD_FAIL_AT");
  g_fail_at = at ? atol(at) : 0;
  unsetenv("LD_PRELOAD");
  unsetenv("HU_TEST_THREAD_FAIL_AT");
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  static int (*next)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  const long n = __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST);
  if (g_fail_at == 0 || n == g_fail_at) {
    char line[64];
    const int len = snprintf(line, sizeof line, "threadfail: thread start %ld failed\n", n);
    if (len > 0) (void)!write(2, line, (size_t)len);
    return EAGAIN;
  }
  if (!next) next = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  return next ? next(thread, attr, fn, arg) : EAGAIN;
}
