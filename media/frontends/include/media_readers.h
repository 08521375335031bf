#pragma once
// Cached byte readers of the Matroska (mkv_dmx_*), MP4 (mp4_dmx_bs_*) and
// program-stream (bs_*) demuxers. A demuxer keeps one reader per stream of
// access on a file so that video, audio and index reading keep their caches.
#include <media_entry.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Matroska -------------------------------------------------------------
#define MKV_DMX_MSG_MAX 1024

typedef struct mkv_dmx_error {
  int32_t code;
  char message[MKV_DMX_MSG_MAX + 1];
  int32_t length;
  int64_t value;  // e.g. the position a failed seek aimed at
} mkv_dmx_error;

#define MKV_DMX_EXACT_READ 0x1  // no read-ahead: refills ask for what is needed

typedef struct mkv_dmx_bitstream {
  uint8_t* start;       // first cached byte (null when the window is empty)
  uint8_t* end;         // one past the last cached byte
  uint32_t consumed8;   // consumed bytes / 8
  uint32_t count;       // bytes in the window
  uint32_t index;       // bytes consumed inside the window
  void* file;           // host file (null for none)
  uint8_t* cache;
  uint32_t cache_size;
  int64_t file_pos;     // file offset of the window's first byte
  uint32_t reserved_pos;
  const media_host_record* host;
  mkv_dmx_error* err;
  uint32_t flags;
  uint32_t external;    // cache belongs to the caller
} mkv_dmx_bitstream;

int32_t mkv_dmx_open_bitstream_set(mkv_dmx_bitstream* bs, uint32_t cache_size, void* file,
                                   const media_host_record* host, mkv_dmx_error* err,
                                   uint32_t flags);
int32_t mkv_dmx_open_bitstream(mkv_dmx_bitstream* bs, uint32_t cache_size, void* file);
int32_t mkv_dmx_open_bitstream_from_external_memory(mkv_dmx_bitstream* bs, uint8_t* buf,
                                                    uint32_t size, void* file);
int32_t mkv_dmx_close_bitstream(mkv_dmx_bitstream* bs);
int32_t mkv_dmx_close_bitstream_from_external_memory(mkv_dmx_bitstream* bs);
int32_t mkv_dmx_bs_read_1byte(mkv_dmx_bitstream* bs);
uint32_t mkv_dmx_bs_read_be16(mkv_dmx_bitstream* bs);
uint32_t mkv_dmx_bs_read_le16(mkv_dmx_bitstream* bs);
uint32_t mkv_dmx_bs_read_be32(mkv_dmx_bitstream* bs);
uint32_t mkv_dmx_bs_read_le32(mkv_dmx_bitstream* bs);
uint64_t mkv_dmx_bs_read_be64(mkv_dmx_bitstream* bs);
uint64_t mkv_dmx_bs_read_le64(mkv_dmx_bitstream* bs);
int32_t mkv_dmx_bs_read_bytes(mkv_dmx_bitstream* bs, void* dst, uint32_t n);
int32_t mkv_dmx_bs_show_bytes(mkv_dmx_bitstream* bs, void* dst, uint32_t n);
int32_t mkv_dmx_bs_skip_bytes(mkv_dmx_bitstream* bs, int64_t n);
int32_t mkv_dmx_bs_fseek(mkv_dmx_bitstream* bs, int64_t pos);
int32_t mkv_dmx_bs_fseek_reset(mkv_dmx_bitstream* bs, int64_t pos);
int32_t mkv_dmx_bs_ready_cache(mkv_dmx_bitstream* bs, int64_t pos);

int32_t mkv_dmx_set_last_error(int32_t code, int64_t value, const char* message,
                               mkv_dmx_error* err);
void mkv_dmx_add_err_string(const char* tag, mkv_dmx_error* err);
void mkv_dmx_clear_last_error(mkv_dmx_error* err);
const char* mkv_dmx_get_last_error(mkv_dmx_error* err, int32_t* code, const char** message,
                                   int64_t* value);
int32_t mkv_dmx_get_allocated_data(const media_host_record* host, mkv_dmx_error* err,
                                   uint32_t size, void** out);
void mkv_dmx_clear_allocated_data(const media_host_record* host, void** p);
void mkv_dmx_clear_data_memory(const media_host_record* host, void** p, int32_t flag);
int32_t mkv_dmx_common_init(void);
int32_t es_open(void);

// ---- MP4 ------------------------------------------------------------------
typedef struct mp4_dmx_bitstream {
  uint8_t* start;
  uint8_t* end;
  uint32_t count;
  uint32_t index;
  void* file;
  uint8_t* cache;
  uint32_t cache_size;
  int64_t file_pos;
  uint32_t reserved_pos;
  uint32_t eof;  // set when a host read returned nothing
} mp4_dmx_bitstream;

extern media_alloc_fn mp4_dmx_io_malloc;
extern media_alloc_fn mp4_dmx_io_nc_malloc;
extern media_free_fn mp4_dmx_io_free;
extern media_free_fn mp4_dmx_io_nc_free;
extern media_copy_fn mp4_dmx_io_memcpy;
extern media_fill_fn mp4_dmx_io_memset;
extern media_realloc_fn mp4_dmx_io_realloc;
extern media_copy_fn mp4_dmx_io_memmove;
extern media_fopen_fn mp4_dmx_io_fopen;
extern media_fread_fn mp4_dmx_io_fread;
extern media_fseek_fn mp4_dmx_io_fseek;
extern media_ftell_fn mp4_dmx_io_ftell;
extern media_fwrite_fn mp4_dmx_io_fwrite;
extern media_fclose_fn mp4_dmx_io_fclose;
extern media_unlink_fn mp4_dmx_io_unlink;
extern media_fseek64_fn mp4_dmx_io_fseek64;
extern media_ftell64_fn mp4_dmx_io_ftell64;
extern int32_t gMp4DmxLastErrorCode;

// Copies the MP4 open record into the library-wide pointers.
void mp4_dmx_io_install(const media_mp4_host_record* rec);
int32_t mp4_dmx_open_bitstream(mp4_dmx_bitstream* bs, uint32_t cache_size, void* file);
// Frees the cache (the file stays with its owner).
void mp4_dmx_close_bitstream(mp4_dmx_bitstream* bs);
int32_t mp4_dmx_bs_read_1byte(mp4_dmx_bitstream* bs, uint8_t* out);
int32_t mp4_dmx_bs_read_be16(mp4_dmx_bitstream* bs, uint16_t* out);
int32_t mp4_dmx_bs_read_le16(mp4_dmx_bitstream* bs);
int32_t mp4_dmx_bs_read_be32(mp4_dmx_bitstream* bs, uint32_t* out);
int32_t mp4_dmx_bs_read_le32(mp4_dmx_bitstream* bs, uint32_t* out);
int32_t mp4_dmx_bs_read_be64(mp4_dmx_bitstream* bs, uint64_t* out);
int32_t mp4_dmx_bs_read_le64(mp4_dmx_bitstream* bs, uint64_t* out);
int32_t mp4_dmx_bs_read_bytes(mp4_dmx_bitstream* bs, void* dst, uint32_t n);
int32_t mp4_dmx_bs_show_bytes(mp4_dmx_bitstream* bs, void* dst, uint32_t n);
int32_t mp4_dmx_bs_skip_bytes(mp4_dmx_bitstream* bs, int32_t n);
int32_t mp4_dmx_bs_fseek(mp4_dmx_bitstream* bs, int64_t pos);
int32_t mp4_dmx_bs_fseek_reset(mp4_dmx_bitstream* bs, int64_t pos);

// ---- Program stream -------------------------------------------------------
typedef struct ps_bitstream {
  uint8_t* start;
  uint8_t* end;
  uint32_t spare;
  uint32_t bits;   // count * 8
  uint32_t count;
  uint32_t index;
  int64_t file_pos;
  uint32_t reserved_pos;
  void* file;
  uint8_t* cache;
  uint32_t cache_size;
  const media_ps_host_record* host;
} ps_bitstream;

// Reads the first cache load at once: -2 without memory, -1 for an empty file.
int32_t open_bitstream(ps_bitstream* bs, uint32_t cache_size, void* file);
// Result of a read or seek at a position the host cannot tell or seek to
// (its 32-bit pair past 2^31-1); -1 stays the end of the file.
#define PS_BS_UNADDRESSABLE (-33)
// Frees the cache (the file stays with its owner).
void close_bitstream(ps_bitstream* bs);
int32_t bs_read_1byte(ps_bitstream* bs);
uint32_t bs_read_be16(ps_bitstream* bs);
uint32_t bs_read_le16(ps_bitstream* bs);
uint32_t bs_read_be32(ps_bitstream* bs);
uint32_t bs_read_le32(ps_bitstream* bs);
uint64_t bs_read_be64(ps_bitstream* bs);
uint64_t bs_read_le64(ps_bitstream* bs);
int32_t bs_read_bytes(ps_bitstream* bs, void* dst, uint32_t n);
int32_t bs_show_bytes(ps_bitstream* bs, void* dst, uint32_t n);
int32_t bs_fseek(ps_bitstream* bs, int64_t pos);
int32_t bs_fseek_reset(ps_bitstream* bs, int64_t pos);
int64_t bs_file_pos(ps_bitstream* bs);
int32_t bs_skip_bytes(ps_bitstream* bs, int64_t n);

// 32-bit big-endian bit reader over memory.
typedef struct ps_bitreader {
  uint32_t window;
  uint32_t pending;  // bits consumed from the window's top byte
  const uint8_t* next;
  uint32_t used;     // bytes taken into the window
} ps_bitreader;
void initbits(ps_bitreader* br, const uint8_t* p);
void alignbits(ps_bitreader* br);
uint32_t used_byte(ps_bitreader* br);
int32_t common_init(void);

#ifdef __cplusplus
}
#endif
