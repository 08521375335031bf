/*
 * Gives the MP4 demuxer buffered byte access to a file, using host functions held in process-wide
 * pointers. mp4_dmx_io_install has to run before a stream is opened, since opening already
 * allocates through them. The Mp4 struct connects these pointers to the shared window templates.
 * Failures are returned as negative codes and also left in one global, while most values read are
 * delivered through an out pointer.
 */
#include <media_readers.h>

#include <cstring>

#include "window.h"

// These pointers are shared by all streams, so a later install also changes the functions used by
// streams already open.
media_alloc_fn mp4_dmx_io_malloc;
media_alloc_fn mp4_dmx_io_nc_malloc;
media_free_fn mp4_dmx_io_free;
media_free_fn mp4_dmx_io_nc_free;
media_copy_fn mp4_dmx_io_memcpy;
media_fill_fn mp4_dmx_io_memset;
media_realloc_fn mp4_dmx_io_realloc;
media_copy_fn mp4_dmx_io_memmove;
media_fopen_fn mp4_dmx_io_fopen;
media_fread_fn mp4_dmx_io_fread;
media_fseek_fn mp4_dmx_io_fseek;
media_ftell_fn mp4_dmx_io_ftell;
media_fwrite_fn mp4_dmx_io_fwrite;
media_fclose_fn mp4_dmx_io_fclose;
media_unlink_fn mp4_dmx_io_unlink;
media_fseek64_fn mp4_dmx_io_fseek64;
media_ftell64_fn mp4_dmx_io_ftell64;
// Holds the latest failure in the process, whichever stream or thread it came from. Success does
// not reset it, so it means something only after a call has failed.
int32_t gMp4DmxLastErrorCode;

namespace {

using R = mp4_dmx_bitstream;

int32_t fail(int32_t code) {
  // The relaxed store keeps the value whole between threads but orders no other memory.
  __atomic_store_n(&gMp4DmxLastErrorCode, code, __ATOMIC_RELAXED);  // calls of several threads
  return code;
}

struct Mp4 {
  static int64_t tell(R* bs) { return media_readers::host_tell(bs->file, mp4_dmx_io_ftell, mp4_dmx_io_ftell64); }
  static int seek(R* bs, int64_t pos) {
    return media_readers::host_seek(bs->file, pos, mp4_dmx_io_fseek, mp4_dmx_io_fseek64);
  }
  static size_t read(R* bs, void* d, size_t n) {
    size_t got = mp4_dmx_io_fread(d, 1, n, bs->file);
    // A read of zero bytes sets eof, whether the file ended or the read failed. The two seek
    // functions clear it.
    if (got == 0) bs->eof = 1;
    return got;
  }
  static void copy(R*, void* d, const void* s, size_t n) { mp4_dmx_io_memcpy(d, s, n); }
  static bool can_move(R*) { return mp4_dmx_io_memmove != nullptr; }
  static void move(R*, void* d, const void* s, size_t n) { mp4_dmx_io_memmove(d, s, n); }
  static bool exact(R*) { return false; }
  // The cache keeps the size it was opened with; a request to enlarge it gets the same code as a
  // failed allocation.
  static int32_t grow(R*, uint32_t) { return fail(-27101); }
  static int32_t no_cache(R*, const char*) { return fail(-27105); }
  static int32_t eof(R*, const char*) { return fail(-27010); }
  static int32_t seek_failed(R*, int64_t, bool) { return fail(-27007); }
  static int32_t tell_failed(R*, const char*) { return fail(-27007); }
};

}  // namespace

// Copies the pointers one by one, so the record itself need not outlive the call.
extern "C" void mp4_dmx_io_install(const media_mp4_host_record* r) {
  mp4_dmx_io_malloc = r->malloc;
  mp4_dmx_io_nc_malloc = r->nc_malloc;
  mp4_dmx_io_free = r->free;
  mp4_dmx_io_nc_free = r->nc_free;
  mp4_dmx_io_memcpy = r->memcpy;
  mp4_dmx_io_memset = r->memset;
  mp4_dmx_io_realloc = r->realloc;
  mp4_dmx_io_memmove = r->memmove;
  mp4_dmx_io_fopen = r->fopen;
  mp4_dmx_io_fread = r->fread;
  mp4_dmx_io_fseek = r->fseek;
  mp4_dmx_io_ftell = r->ftell;
  mp4_dmx_io_fwrite = r->fwrite;
  mp4_dmx_io_fclose = r->fclose;
  mp4_dmx_io_unlink = r->unlink;
  mp4_dmx_io_fseek64 = r->fseek64;
  mp4_dmx_io_ftell64 = r->ftell64;
}

extern "C" int32_t mp4_dmx_open_bitstream(R* bs, uint32_t cache_size, void* file) {
  memset(bs, 0, sizeof *bs);
  bs->file = file;
  // Asks for at least one byte, because malloc(0) may return null and would look like a failure.
  // cache_size still records 0.
  bs->cache = static_cast<uint8_t*>(mp4_dmx_io_malloc(cache_size ? cache_size : 1));
  if (!bs->cache) return fail(-27101);
  bs->cache_size = cache_size;
  return 0;
}

// Frees the cache only; the file handle stays open and belongs to the caller.
extern "C" void mp4_dmx_close_bitstream(R* bs) {
  if (bs->cache) mp4_dmx_io_free(bs->cache);
  bs->cache = nullptr;
  media_readers::set_window(bs, 0);
}

extern "C" int32_t mp4_dmx_bs_read_1byte(R* bs, uint8_t* out) {
  int32_t r = media_readers::read_1byte<Mp4>(bs, "");
  // On failure *out is left untouched, so the caller must test the result before using the byte.
  if (r < 0) return r;
  *out = (uint8_t)r;
  return 0;
}

// Multi-byte reads check every byte and deliver through out.
template <class V>
static int32_t read_n(R* bs, V* out, int bytes, bool be) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) {
    uint8_t b;
    int32_t r = mp4_dmx_bs_read_1byte(bs, &b);
    if (r < 0) return r;
    // Bytes 01 02 (hex) give 0x0102 = 258 with be and 0x0201 = 513 without. A failure midway
    // returns before *out is written, though the earlier bytes have already been read.
    v = be ? (v << 8) | b : v | ((uint64_t)b << (8 * i));
  }
  *out = (V)v;
  return 0;
}

extern "C" int32_t mp4_dmx_bs_read_be16(R* bs, uint16_t* out) { return read_n(bs, out, 2, true); }
extern "C" int32_t mp4_dmx_bs_read_be32(R* bs, uint32_t* out) { return read_n(bs, out, 4, true); }
extern "C" int32_t mp4_dmx_bs_read_le32(R* bs, uint32_t* out) { return read_n(bs, out, 4, false); }
extern "C" int32_t mp4_dmx_bs_read_be64(R* bs, uint64_t* out) { return read_n(bs, out, 8, true); }
extern "C" int32_t mp4_dmx_bs_read_le64(R* bs, uint64_t* out) { return read_n(bs, out, 8, false); }

extern "C" int32_t mp4_dmx_bs_read_le16(R* bs) {
  uint16_t v;
  int32_t r = read_n(bs, &v, 2, false);
  // The value itself is returned, 0 to 65535, so a negative result can only be an error.
  return r < 0 ? r : (int32_t)v;
}

extern "C" int32_t mp4_dmx_bs_read_bytes(R* bs, void* dst, uint32_t n) {
  return media_readers::read_bytes<Mp4>(bs, static_cast<uint8_t*>(dst), n, "");
}

extern "C" int32_t mp4_dmx_bs_show_bytes(R* bs, void* dst, uint32_t n) {
  return media_readers::show_bytes<Mp4>(bs, static_cast<uint8_t*>(dst), n, "");
}

extern "C" int32_t mp4_dmx_bs_skip_bytes(R* bs, int32_t n) {
  return media_readers::skip_window<Mp4>(bs, n);
}

extern "C" int32_t mp4_dmx_bs_fseek(R* bs, int64_t pos) {
  // Cleared before the seek, so an end met at the old position does not stick to the new one.
  bs->eof = 0;
  return media_readers::seek_window<Mp4>(bs, pos);
}

// For a reader whose file handle other readers move too: the window is
// dropped and the handle put where this reader wants it.
extern "C" int32_t mp4_dmx_bs_fseek_reset(R* bs, int64_t pos) {
  bs->eof = 0;
  media_readers::empty_window(bs, pos);
  // Any nonzero seek result becomes -27007 and is recorded, where the MKV version passes the
  // host's result through.
  return Mp4::seek(bs, pos) == 0 ? 0 : Mp4::seek_failed(bs, pos, false);
}
