#pragma once
// Buffered file layer of the demuxers and the transport-stream muxer. It
// calls only the 17 host functions installed with <prefix>fioSetFunc, reads
// through a cache with look-ahead, and buffers writes. One implementation,
// exported under four prefixes that differ as the variant switches say:
//   __TS_DMX__  libdmxts            __TS_MUX__  libwfdcomponents
//   __FLV_DMX__ libdmxflv (+ bit reader)    __AVI_DMX__ libdmxavi
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The host table: 17 entries called by index (see media_entry.h for the
// slots and their call forms).
typedef void (*fio_slot_fn)(void);
#define FIO_TABLE_SLOTS 17

#define FIO_DIR_IDLE 0x80000000u
#define FIO_DIR_READ 1u
#define FIO_DIR_WRITE 2u

// The cache state every copy keeps; the __AVI_DMX__ record is exactly this.
typedef struct fio_cache {
  void* file;          // host file handle
  uint8_t* cache;      // capacity (+ extra size) bytes
  uint32_t offset;     // first unconsumed (reading) or pending (writing) byte
  uint32_t count;      // valid bytes from offset on
  uint32_t direction;  // FIO_DIR_*
  uint32_t read_size;  // bytes a refill asks for; 0: no refill size
  uint32_t capacity;   // cache size without the extra part
} fio_cache;
typedef fio_cache fio_avi_record;

// Cached file record of the __TS_DMX__ and __TS_MUX__ copies.
typedef struct fio_record {
  fio_cache c;
  uint32_t extra_mode;  // 0 or 1
  uint32_t extra_size;  // bytes behind the capacity in extra mode
} fio_record;

// The __FLV_DMX__ copy: the nine fields, then the bit reader.
typedef struct fio_flv_record {
  fio_record f;
  int32_t bit_count;  // valid bits in the window
  uint64_t window;    // most significant bit is the next bit
  int32_t bit_skip;   // set while the bit reader itself skips
} fio_flv_record;

// Open mode codes: (mode & 0x71) 0x10 "r", 0x20/0x21 "w", 0x30 "r+", 0x31 "w+",
// 0x40 "a", 0x50 "a+"; (mode & 0x300) 0x100 "t", 0x200 "b".
#define FIO_MODE_READ_SIZE 0x1000  // __TS_DMX__: take the read-size argument
#define FIO_MODE_EXTRA 0x2000      // __TS_DMX__: extra mode with the extra size

#define FIO_COMMON_DECLS(P, REC)                                                  \
  void P##fioSetFunc(fio_slot_fn const* table);                                   \
  int32_t P##fioClose(REC* r);                                                    \
  uint32_t P##fioRead(void* dst, uint32_t size, uint32_t count, REC* r);          \
  int32_t P##fioShowBytesByCopy(void* dst, uint32_t n, REC* r);                   \
  int32_t P##fioShowBytesByPtr(uint8_t** ptr, uint32_t n, REC* r);                \
  int32_t P##fioSeek(REC* r, int32_t offset, int32_t whence);                     \
  int32_t P##fioSeek64(REC* r, int64_t offset, int32_t whence);                   \
  int32_t P##fioTell(REC* r);                                                     \
  int64_t P##fioTell64(REC* r);                                                   \
  int32_t P##fioIsEof(REC* r);                                                    \
  int32_t P##fioFlush(REC* r);                                                    \
  int32_t P##fioSetCacheReadSize(REC* r, uint32_t size);

#define FIO_FULL_DECLS(P, REC)                                                    \
  FIO_COMMON_DECLS(P, REC)                                                        \
  uint32_t P##fioWrite(const void* src, uint32_t size, uint32_t count, REC* r);   \
  int32_t P##fioSkipBytes(int32_t n, REC* r);                                     \
  uint32_t P##fioGetCacheReadSize(REC* r);                                        \
  int64_t P##fiodbgReadBytes(void);                                               \
  void P##fiodbgReset(void);

FIO_FULL_DECLS(__TS_DMX__, fio_record)
fio_record* __TS_DMX__fioOpen(const char* name, uint32_t mode, uint32_t read_size,
                              uint32_t extra_size);

FIO_FULL_DECLS(__TS_MUX__, fio_record)
fio_record* __TS_MUX__fioOpen(const char* name, uint32_t mode, uint32_t read_size,
                              uint32_t extra_mode, uint32_t extra_size);

FIO_FULL_DECLS(__FLV_DMX__, fio_flv_record)
fio_flv_record* __FLV_DMX__fioOpen(const char* name, uint32_t mode, uint32_t read_size,
                                   uint32_t extra_mode, uint32_t extra_size);
int32_t __FLV_DMX__bitInit(fio_flv_record* r);
uint32_t __FLV_DMX__bitShowBit(fio_flv_record* r);
uint32_t __FLV_DMX__bitShowUBits(fio_flv_record* r, int32_t n);
uint32_t __FLV_DMX__bitShowSBits(fio_flv_record* r, int32_t n);
uint32_t __FLV_DMX__bitGetBit(fio_flv_record* r);
uint32_t __FLV_DMX__bitGetUBits(fio_flv_record* r, int32_t n);
uint32_t __FLV_DMX__bitGetSBits(fio_flv_record* r, int32_t n);
void __FLV_DMX__bitSkipBits(fio_flv_record* r, int32_t n);
void __FLV_DMX__bitSkipBitsLong(fio_flv_record* r, int32_t n);

FIO_COMMON_DECLS(__AVI_DMX__, fio_avi_record)
fio_avi_record* __AVI_DMX__fioOpen(const char* name, uint32_t mode, uint32_t read_size);
uint32_t __AVI_DMX__IoWrite(const void* src, uint32_t size, uint32_t count, fio_avi_record* r);
void __AVI_DMX__fioSkipBytes(int32_t n, fio_avi_record* r);
// 1: a seek from the end is issued to the host from the start instead.
extern int32_t avi_do_not_seek_to_eof;

#undef FIO_COMMON_DECLS
#undef FIO_FULL_DECLS

// With only the host's 32-bit seek and tell, a file that holds a byte at
// 2^31-1 has positions they can neither give nor tell (a 32-bit C library
// answers -1). 1 for such a file, through the host's own seek and read on
// its file; the host position is left anywhere, so seek before going on.
static inline int fio_host_past_32bit(void* file, int (*seek)(void*, int32_t, int),
                                      size_t (*read)(void*, size_t, size_t, void*)) {
  uint8_t b;
  return seek(file, INT32_MAX, 0) == 0 && read(&b, 1, 1, file) == 1;
}

#ifdef __cplusplus
}
#endif
