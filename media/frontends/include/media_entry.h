#pragma once
// What every demuxer and decoder front end shares: the op-code entry point,
// the common operation codes, the host callback records the player hands in
// at open, the decoder memory tables and the last-error convention.
//
// Records are described by the player's 32-bit words; on this host a word is
// pointer-sized and a byte offset B of the original layout is word B/4. Every
// record is a struct with named fields in word order; unnamed or unread words
// are `reserved*` fields.
#include <fio.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Entry point: (op, handle argument, in record, out record) -> result.
typedef int32_t (*media_entry_fn)(int32_t op, void* handle, void* in, void* out);

// Common operation codes of the demuxers.
enum {
  MEDIA_OP_OPEN = 0,
  MEDIA_OP_CLOSE = 1,
  MEDIA_OP_GET_PACKET = 2,
  MEDIA_OP_SEEK = 3,
  MEDIA_OP_SELECT_STREAMS = 4,
  MEDIA_OP_LAST_ERROR = 5,
  MEDIA_OP_OPEN_VARIANT = 7,
};
// The transport-stream demuxer's own numbering.
enum {
  TS_OP_OPEN = 1,
  TS_OP_OPEN2 = 2,
  TS_OP_CLOSE = 3,
  TS_OP_GET_PACKET = 4,
  TS_OP_LAST_ERROR = 5,
  TS_OP_SEEK = 10,
  TS_OP_SEEK2 = 11,
};
// Decoders.
enum { DEC_OP_INIT = 0, DEC_OP_DECODE = 1, DEC_OP_DECODE2 = 2, DEC_OP_CLOSE = 3, DEC_OP_CLOSE2 = 4 };
// Version ops.
enum { MKV_OP_VERSION = 4001, MP4_OP_VERSION = 4096, AVI_OP_VERSION = 145179525 };

// Host call forms.
typedef void* (*media_alloc_fn)(size_t size);
typedef void (*media_free_fn)(void* p);
typedef void* (*media_copy_fn)(void* dst, const void* src, size_t n);
typedef void* (*media_fill_fn)(void* p, int value, size_t n);
typedef void* (*media_realloc_fn)(void* p, size_t size);
typedef void* (*media_fopen_fn)(const char* name, const char* mode);
typedef size_t (*media_fread_fn)(void* buf, size_t size, size_t count, void* file);
typedef size_t (*media_fwrite_fn)(const void* buf, size_t size, size_t count, void* file);
typedef int (*media_fseek_fn)(void* file, int32_t offset, int whence);
typedef int32_t (*media_ftell_fn)(void* file);
typedef int (*media_fclose_fn)(void* file);
typedef int (*media_feof_fn)(void* file);
typedef int (*media_fflush_fn)(void* file);
typedef int (*media_fseek64_fn)(void* file, int64_t offset, int whence);
typedef int64_t (*media_ftell64_fn)(void* file);
typedef int (*media_unlink_fn)(const char* name);

// Common layout (libdmxts 16 bytes into its open record; libdmxavi, libdmxflv
// and libdmxmkv at the start of theirs).
typedef struct media_host_record {
  media_alloc_fn alloc;        // byte 0
  media_free_fn free;          // 4
  void* reserved8;             // 8: not called by the front ends
  media_copy_fn copy;          // 12
  media_copy_fn move;          // 16: overlapping
  media_fill_fn fill;          // 20
  media_realloc_fn realloc;    // 24
  void* reserved28[9];         // 28-60: not read
  media_fopen_fn fopen;        // 64
  media_fread_fn fread;        // 68
  media_fseek_fn fseek;        // 72
  media_ftell_fn ftell;        // 76
  media_fclose_fn fclose;      // 80
  media_feof_fn feof;          // 84
  media_fflush_fn fflush;      // 88
  media_fwrite_fn fwrite;      // 92
  void* reserved96;            // 96: not read
  media_fseek64_fn fseek64;    // 100: may be null
  media_ftell64_fn ftell64;    // 104: may be null
} media_host_record;

// MP4 layout: copied into the library-wide mp4_dmx_io_* pointers.
typedef struct media_mp4_host_record {
  media_alloc_fn malloc;       // 0
  media_alloc_fn nc_malloc;    // 4: stored, not called
  media_free_fn free;          // 8
  media_free_fn nc_free;       // 12: stored, not called
  media_copy_fn memcpy;        // 16
  media_fill_fn memset;        // 20
  media_realloc_fn realloc;    // 24
  media_copy_fn memmove;       // 28
  void* reserved32[8];         // 32-60
  media_fopen_fn fopen;        // 64
  media_fread_fn fread;        // 68
  media_fseek_fn fseek;        // 72
  media_ftell_fn ftell;        // 76
  media_fwrite_fn fwrite;      // 80
  media_fclose_fn fclose;      // 84
  media_unlink_fn unlink;      // 88: stored, not called
  void* reserved92[2];         // 92-96
  media_fseek64_fn fseek64;    // 100
  media_ftell64_fn ftell64;    // 104
} media_mp4_host_record;

// Program-stream layout (used slots only are named).
typedef struct media_ps_host_record {
  media_alloc_fn alloc;        // 0
  void* reserved4;             // 4
  media_free_fn free;          // 8
  void* reserved12;            // 12
  media_copy_fn copy;          // 16
  void* reserved20[4];         // 20-32
  media_fread_fn fread;        // 36
  void* reserved40;            // 40
  media_fseek_fn fseek;        // 44
  media_ftell_fn ftell;        // 48
  media_fseek64_fn fseek64;    // 52: may be null
  media_ftell64_fn ftell64;    // 56: may be null
  void* reserved60;            // 60
  media_fclose_fn fclose;      // 64
} media_ps_host_record;

// Decoder memory tables.
typedef struct media_wmv_mem_table {  // six pointers in order
  media_alloc_fn alloc;
  media_free_fn free;
  media_copy_fn copy;
  media_fill_fn fill;
  media_realloc_fn realloc;
  media_copy_fn move;
} media_wmv_mem_table;

typedef struct media_audio_dec_open {  // libadecmp2 and libadecvorbis open records
  void* reserved0[5];                 // 0-16
  media_alloc_fn alloc;               // 20
  media_free_fn free;                 // 24
  void* further;                      // 28: kept by the MP2 front end, not called
  media_fill_fn fill;                 // 32
} media_audio_dec_open;

// Builds the file layer's 17-slot table from the common record, in the slot
// order of the file layer (0 alloc, 1 realloc, 2 free, 3 reserved8, 4 copy,
// 5 move, 6 fill, 7 fopen, 8 fclose, 9 fread, 10 fwrite, 11 fseek, 12 ftell,
// 13 feof, 14 fflush, 15 fseek64, 16 ftell64).
void media_fio_table_from_record(const media_host_record* rec,
                                 fio_slot_fn table[FIO_TABLE_SLOTS]);

// Last error kept as code and source line (TS and FLV demuxers keep both).
typedef struct media_last_error {
  int32_t code;
  int32_t line;
} media_last_error;

// Stores code and line; returns code so a failing path can `return`.
int32_t media_set_error(media_last_error* e, int32_t code, int32_t line);
void media_clear_error(media_last_error* e);
#define MEDIA_FAIL(e, code) media_set_error((e), (code), __LINE__)

#ifdef __cplusplus
}
#endif
