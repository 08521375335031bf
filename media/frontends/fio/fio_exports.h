/*
 * Turns a prefix, a variant and a record type into a set of extern "C" file functions. An
 * expansion owns one static function table and one static layer built over it, so prefixes share
 * no state. The exported functions hold no logic beyond casts, the 32-bit tell limit and a few
 * fixed answers, and pass the rest to the layer. Open is left to the source that expands the
 * macro, since the parameter lists differ.
 */
#pragma once
// Generates one copy's exported functions over fio::Layer.
#include "fio_core.h"

// The table has to come before the layer, which is constructed from it; fioSetFunc later fills
// that same table. Both peeks share one layer call: the copying form passes a destination and no
// pointer slot, the pointer form the reverse. The last argument of seek and tell tells the 32-bit
// entry from the 64-bit one. fioTell answers -1 for a position that does not fit: 2147483647 is
// returned as it is, 2147483648 becomes -1.
#define FIO_EXPORT_COMMON(P, V, REC)                                                      \
  static fio::Table P##table;                                                             \
  static fio::Layer<V, REC> P##layer(P##table);                                           \
  extern "C" void P##fioSetFunc(fio_slot_fn const* t) { fio::set_table(P##table, t); }    \
  extern "C" int32_t P##fioClose(REC* r) { return P##layer.close(r); }                   \
  extern "C" uint32_t P##fioRead(void* d, uint32_t s, uint32_t n, REC* r) {              \
    return P##layer.read(static_cast<uint8_t*>(d), s, n, r);                              \
  }                                                                                       \
  extern "C" int32_t P##fioShowBytesByCopy(void* d, uint32_t n, REC* r) {                \
    return P##layer.peek(static_cast<uint8_t*>(d), nullptr, n, r);                        \
  }                                                                                       \
  extern "C" int32_t P##fioShowBytesByPtr(uint8_t** p, uint32_t n, REC* r) {             \
    return P##layer.peek(nullptr, p, n, r);                                               \
  }                                                                                       \
  extern "C" int32_t P##fioSeek(REC* r, int32_t o, int32_t w) {                          \
    return P##layer.seek(r, o, w, false);                                                 \
  }                                                                                       \
  extern "C" int32_t P##fioSeek64(REC* r, int64_t o, int32_t w) {                        \
    return P##layer.seek(r, o, w, true);                                                  \
  }                                                                                       \
  extern "C" int32_t P##fioTell(REC* r) {                                                \
    int64_t at = P##layer.tell(r, false);                                                 \
    return at > INT32_MAX ? -1 : (int32_t)at;                                             \
  }                                                                                       \
  extern "C" int64_t P##fioTell64(REC* r) { return P##layer.tell(r, true); }             \
  extern "C" int32_t P##fioIsEof(REC* r) { return P##layer.is_eof(r); }                  \
  extern "C" int32_t P##fioFlush(REC* r) { return P##layer.flush(r); }                   \
  extern "C" int32_t P##fioSetCacheReadSize(REC* r, uint32_t s) {                        \
    return P##layer.set_read_size(r, s);                                                  \
  }

// Expands the common set first, because fioWrite and fioSkipBytes use the layer it defines.
// fioGetCacheReadSize reads the field straight from the record without going through the layer.
// The two fiodbg functions keep no counters: one answers 0, the other does nothing.
#define FIO_EXPORT_FULL(P, V, REC)                                                        \
  FIO_EXPORT_COMMON(P, V, REC)                                                            \
  extern "C" uint32_t P##fioWrite(const void* s, uint32_t z, uint32_t n, REC* r) {       \
    return P##layer.write(static_cast<const uint8_t*>(s), z, n, r);                       \
  }                                                                                       \
  extern "C" int32_t P##fioSkipBytes(int32_t n, REC* r) { return P##layer.skip(n, r); }  \
  extern "C" uint32_t P##fioGetCacheReadSize(REC* r) { return fio::C(r).read_size; }     \
  extern "C" int64_t P##fiodbgReadBytes(void) { return 0; }                              \
  extern "C" void P##fiodbgReset(void) {}
