/*
 * Gives C callers memory and file services on top of malloc and stdio. File handles are FILE
 * pointers carried as integers, with 0 for no file; QVR_fopen makes them from a path mapped by
 * hu::path, and the other calls cast them back, so a handle is dead after QVR_fclose.
 */
#include <omxhostbase.h>

#include <hu/nothrow.h>
#include <hu/pathroot.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// malloc and friends are thread-safe; the file services wrap stdio streams.
extern "C" void* QVR_malloc(uint32_t size) { return malloc(size ? size : 1); }

extern "C" void* QVR_calloc(uint32_t count, uint32_t size) {
  // Refuses a product above 32 bits: 0x10000 by 0x10000 gives null.
  if (size && count > UINT32_MAX / size) return nullptr;
  return calloc(count ? count : 1, size ? size : 1);
}

extern "C" void QVR_free(void* p) { free(p); }

// 0 without memory for the path (errno ENOMEM), as for a file that cannot open.
extern "C" uintptr_t QVR_fopen(const char* path, const char* mode) {
  if (!path || !mode) return 0;
  return hu::no_throw<uintptr_t>(0, [&] {
    FILE* f = fopen(hu::path(path).c_str(), mode);
    return reinterpret_cast<uintptr_t>(f);
  });
}

extern "C" int32_t QVR_fread(void* buf, uint32_t size, uint32_t count, uintptr_t handle) {
  FILE* f = reinterpret_cast<FILE*>(handle);
  if (!f || !buf) return -1;
  size_t n = fread(buf, size, count, f);
  // A short count at the end of the file is no error; -1 needs nothing read and the stream's error
  // flag set.
  if (n == 0 && ferror(f)) return -1;
  return (int32_t)n;
}

extern "C" int32_t QVR_fseek(uintptr_t handle, int32_t offset, int32_t origin) {
  FILE* f = reinterpret_cast<FILE*>(handle);
  if (!f || origin < 0 || origin > 2) return -1;
  return fseek(f, offset, origin) == 0 ? 0 : -1;
}

extern "C" int32_t QVR_ftell(uintptr_t handle) {
  FILE* f = reinterpret_cast<FILE*>(handle);
  if (!f) return -1;
  long p = ftell(f);
  return p > INT32_MAX ? -1 : (int32_t)p;
}

extern "C" void QVR_fclose(uintptr_t handle) {
  FILE* f = reinterpret_cast<FILE*>(handle);
  if (f) fclose(f);
}
