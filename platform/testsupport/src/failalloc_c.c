// The C allocation functions of a test program that links hufailalloc (see
// failalloc.cpp). In C, so the forwarding is a tail call: the allocator
// sees the caller's frame as its caller, and the leak checker still knows
// the dynamic linker's blocks for its own.
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "allocnext.h"

int hu_failalloc_fail_here(const void* caller);

void* malloc(size_t n) {
  if (hu_failalloc_fail_here(__builtin_return_address(0))) {
    errno = ENOMEM;
    return NULL;
  }
  if (__interceptor_malloc) HU_TAIL return __interceptor_malloc(n);
  HU_TAIL return __libc_malloc(n);
}

void* calloc(size_t count, size_t size) {
  if (hu_failalloc_fail_here(__builtin_return_address(0))) {
    errno = ENOMEM;
    return NULL;
  }
  if (__interceptor_calloc) HU_TAIL return __interceptor_calloc(count, size);
  HU_TAIL return __libc_calloc(count, size);
}

void* realloc(void* p, size_t n) {
  if (hu_failalloc_fail_here(__builtin_return_address(0))) {
    errno = ENOMEM;
    return NULL;
  }
  if (__interceptor_realloc) HU_TAIL return __interceptor_realloc(p, n);
  HU_TAIL return __libc_realloc(p, n);
}

// The sanitizers' own strdup does not call malloc.
char* strdup(const char* s) {
  const size_t n = strlen(s) + 1;
  char* p = malloc(n);
  if (p) memcpy(p, s, n);
  return p;
}

char* strndup(const char* s, size_t max) {
  const size_t n = strnlen(s, max);
  char* p = malloc(n + 1);
  if (!p) return NULL;
  memcpy(p, s, n);
  p[n] = 0;
  return p;
}
