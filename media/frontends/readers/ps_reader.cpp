/*
 * Gives the program-stream demuxer buffered byte access to a file, plus a small separate bit
 * reader that works on plain memory. Reads go through the shared window templates with Ps
 * supplying the host calls, and the window's size in bits is renewed whenever its byte count may
 * have changed. bs->host must be set before open_bitstream, which loads the first cache at once.
 * Errors are only returned, not recorded.
 */
#include <media_readers.h>

#include <cstring>

#include "window.h"

namespace {

using R = ps_bitstream;

// Covers the whole window and not just its unread part: a count of 100 gives 800 whatever the
// index is.
void sync_bits(R* bs) { bs->bits = bs->count * 8; }

struct Ps {
  static int64_t tell(R* bs) { return media_readers::host_tell(bs->file, bs->host->ftell, bs->host->ftell64); }
  static int seek(R* bs, int64_t pos) {
    return media_readers::host_seek(bs->file, pos, bs->host->fseek, bs->host->fseek64, PS_BS_UNADDRESSABLE);
  }
  static size_t read(R* bs, void* d, size_t n) { return bs->host->fread(d, 1, n, bs->file); }
  static void copy(R* bs, void* d, const void* s, size_t n) { bs->host->copy(d, s, n); }
  // Answering false here goes with the empty move below, which must not be relied on to copy
  // anything.
  static bool can_move(R*) { return false; }
  static void move(R*, void*, const void*, size_t) {}
  static bool exact(R*) { return false; }
  static int32_t grow(R*, uint32_t) { return -2; }
  static int32_t no_cache(R*, const char*) { return -32; }
  static int32_t eof(R*, const char*) { return -1; }
  static int32_t seek_failed(R*, int64_t, bool) { return -1; }
  static int32_t tell_failed(R*, const char*) { return PS_BS_UNADDRESSABLE; }
};

// Empties the window at pos, seeks there and reads one cache load.
int32_t load_at(R* bs, int64_t pos) {
  media_readers::empty_window(bs, pos);
  sync_bits(bs);
  int r = Ps::seek(bs, pos);
  // A negative seek result reaches the caller as it is, while a positive one is turned into -1.
  if (r < 0) return r;
  if (r != 0) return -1;
  size_t got = Ps::read(bs, bs->cache, bs->cache_size);
  if (got == 0) return -1;
  media_readers::set_window(bs, (uint32_t)got);
  sync_bits(bs);
  return 0;
}

}  // namespace

extern "C" int32_t open_bitstream(R* bs, uint32_t cache_size, void* file) {
  const media_ps_host_record* host = bs->host;
  memset(bs, 0, sizeof *bs);
  bs->host = host;
  bs->file = file;
  bs->cache = static_cast<uint8_t*>(host->alloc(cache_size ? cache_size : 1));
  if (!bs->cache) return -2;
  bs->cache_size = cache_size;
  // Starts from where the handle stands, so a stream may begin in the middle of a file.
  bs->file_pos = Ps::tell(bs);
  if (bs->file_pos < 0) return PS_BS_UNADDRESSABLE;
  size_t got = Ps::read(bs, bs->cache, cache_size);
  // An empty file or a cache size of 0 fails here. The cache is already allocated by then, so
  // close_bitstream is still needed to free it.
  if (got == 0) return -1;
  media_readers::set_window(bs, (uint32_t)got);
  sync_bits(bs);
  return 0;
}

extern "C" void close_bitstream(R* bs) {
  if (bs->cache) bs->host->free(bs->cache);
  bs->cache = nullptr;
  media_readers::set_window(bs, 0);
  sync_bits(bs);
}

extern "C" int32_t bs_read_1byte(R* bs) {
  int32_t r = media_readers::read_1byte<Ps>(bs, "");
  sync_bits(bs);
  return r;
}

#define PS_MULTI(name, type, bytes, be)                                             \
  extern "C" type name(R* bs) {                                                     \
    return (type)media_readers::assemble(bs, bytes, be, bs_read_1byte);             \
  }
PS_MULTI(bs_read_be16, uint32_t, 2, true)
PS_MULTI(bs_read_le16, uint32_t, 2, false)
PS_MULTI(bs_read_be32, uint32_t, 4, true)
PS_MULTI(bs_read_le32, uint32_t, 4, false)
PS_MULTI(bs_read_be64, uint64_t, 8, true)
PS_MULTI(bs_read_le64, uint64_t, 8, false)

extern "C" int32_t bs_read_bytes(R* bs, void* dst, uint32_t n) {
  int32_t r = media_readers::read_bytes<Ps>(bs, static_cast<uint8_t*>(dst), n, "");
  sync_bits(bs);
  return r;
}

extern "C" int32_t bs_show_bytes(R* bs, void* dst, uint32_t n) {
  int32_t r = media_readers::show_bytes<Ps>(bs, static_cast<uint8_t*>(dst), n, "");
  sync_bits(bs);
  return r;
}

extern "C" int32_t bs_fseek(R* bs, int64_t pos) {
  int64_t d = pos - bs->file_pos;
  // With file_pos 1000 and count 500, a seek to 1200 gives d = 200: start moves on by 200, count
  // drops to 300 and file_pos becomes 1200. Bytes before pos are given up, so going back reads the
  // file again. A pos equal to file_pos also reloads.
  if (bs->count && d > 0 && d < (int64_t)bs->count) {
    // Re-base the window on pos.
    bs->start += d;
    bs->count -= (uint32_t)d;
    bs->index = 0;
    bs->file_pos = pos;
    sync_bits(bs);
    return 0;
  }
  return load_at(bs, pos);
}

extern "C" int32_t bs_fseek_reset(R* bs, int64_t pos) {
  // Empties the window and moves the handle but, unlike bs_fseek, reads nothing.
  media_readers::empty_window(bs, pos);
  sync_bits(bs);
  return Ps::seek(bs, pos);
}

// file_pos belongs to the start of the window, so the index is added to get the next byte's
// position.
extern "C" int64_t bs_file_pos(R* bs) { return bs->file_pos + bs->index; }

extern "C" int32_t bs_skip_bytes(R* bs, int64_t n) {
  // A skip that ends exactly at the window's end stays here. A longer or a negative one becomes a
  // seek from the current position.
  if (n >= 0 && n <= (int64_t)media_readers::avail(bs)) {
    bs->index += (uint32_t)n;
    return 0;
  }
  return bs_fseek(bs, bs_file_pos(bs) + n);
}

extern "C" void initbits(ps_bitreader* br, const uint8_t* p) {
  // Loads four bytes with the first one on top, so p must have four readable bytes: 00 00 01 BA
  // becomes 0x000001BA.
  br->window = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  br->pending = 0;
  br->next = p + 4;
  br->used = 4;
}

extern "C" void alignbits(ps_bitreader* br) {
  if (br->pending) {
    // Pushes the top byte out and takes the next one in: 0x11223344 followed by 55 becomes
    // 0x22334455, and used goes from 4 to 5. With nothing pending the window is left alone.
    br->window = (br->window << 8) | *br->next++;
    br->used++;
    br->pending = 0;
  }
}

// Counts bytes loaded into the window, including the first four, so it is already 4 right after
// initbits.
extern "C" uint32_t used_byte(ps_bitreader* br) { return br->used; }
extern "C" int32_t common_init(void) { return 0; }
