#pragma once
// What a test's replacement of the C allocation functions forwards to: the
// sanitizer's interceptor where a sanitizer runs, else the C library's. As a
// tail call (HU_TAIL): the allocator sees the program's frame as its caller,
// and the leak checker still knows the dynamic linker's blocks for its own.
#include <stddef.h>

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __interceptor_malloc(size_t) __attribute__((weak));
void* __interceptor_calloc(size_t, size_t) __attribute__((weak));
void* __interceptor_realloc(void*, size_t) __attribute__((weak));

#if defined(__clang__)
#define HU_TAIL __attribute__((musttail))
#else
#define HU_TAIL
#endif
