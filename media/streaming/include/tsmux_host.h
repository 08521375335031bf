/*
 * Adapts stdio to functions that take the stream as a plain pointer and offsets of fixed width,
 * then gathers them with the C allocator and memory functions into one record. The casts to void*
 * drop the signatures, so a changed wrapper still compiles here and must be matched by hand to
 * what the record's user calls.
 */
#pragma once
// An open record for QVR_TS_MUX over the host's allocator and C file
// functions, as the host programs, tests and fuzz drivers use it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tsmux.h"

namespace tsmhost {

inline void* fopen_(const char* n, const char* m) { return fopen(n, m); }
inline size_t fread_(void* b, size_t s, size_t c, void* f) { return fread(b, s, c, (FILE*)f); }
inline size_t fwrite_(const void* b, size_t s, size_t c, void* f) { return fwrite(b, s, c, (FILE*)f); }
inline int fseek_(void* f, int32_t o, int w) { return fseek((FILE*)f, o, w); }
// Positions fit only up to 2147483647; ftell64_ covers larger ones. The -1 of a failed ftell
// survives the narrowing.
inline int32_t ftell_(void* f) { return (int32_t)ftell((FILE*)f); }
inline int fclose_(void* f) { return fclose((FILE*)f); }
inline int feof_(void* f) { return feof((FILE*)f); }
inline int fflush_(void* f) { return fflush((FILE*)f); }
inline int fseek64_(void* f, int64_t o, int w) { return fseeko((FILE*)f, o, w); }
inline int64_t ftell64_(void* f) { return ftello((FILE*)f); }

inline tsm_open_record open_record(const char* file, uint32_t mode, uint32_t flags, uint32_t psi_ms) {
  // Value-initialised, so a field not assigned below is not left indeterminate.
  tsm_open_record o{};
  o.file_name = file;
  o.packet_mode = mode;
  o.flags = flags;
  o.psi_interval_ms = psi_ms;
  o.alloc = malloc;
  o.free = free;
  o.compare = memcmp;
  o.copy = memcpy;
  o.handed_on = (void*)memmove;
  o.fill = memset;
  o.realloc = realloc;
  o.fopen = (void*)fopen_;
  o.fread = (void*)fread_;
  o.fwrite = (void*)fwrite_;
  o.fseek = (void*)fseek_;
  o.ftell = (void*)ftell_;
  o.fclose = (void*)fclose_;
  o.feof = (void*)feof_;
  o.fflush = (void*)fflush_;
  o.fseek64 = (void*)fseek64_;
  o.ftell64 = (void*)ftell64_;
  return o;
}

}  // namespace tsmhost
