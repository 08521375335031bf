/*
 * Gives the MKV demuxer buffered byte access to a file or to a caller's memory, and keeps its
 * last-error record. The Mkv struct supplies the host calls and error answers that the shared
 * window templates ask for, and the exported functions wrap those templates. All state lives in
 * the bitstream record: the cache, the window in it, the host functions and the error record. The
 * host and error pointers must be in place before the plain open functions run.
 */
#include <media_readers.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "window.h"

namespace {

using R = mkv_dmx_bitstream;

// Passed as a template argument, so its members are static and take the bitstream each time.
struct Mkv {
  static int64_t tell(R* bs) { return media_readers::host_tell(bs->file, bs->host->ftell, bs->host->ftell64); }
  static int seek(R* bs, int64_t pos) {
    return media_readers::host_seek(bs->file, pos, bs->host->fseek, bs->host->fseek64);
  }
  static size_t read(R* bs, void* d, size_t n) { return bs->host->fread(d, 1, n, bs->file); }
  static void copy(R* bs, void* d, const void* s, size_t n) { bs->host->copy(d, s, n); }
  static bool can_move(R* bs) { return bs->host->move != nullptr; }
  static void move(R* bs, void* d, const void* s, size_t n) { bs->host->move(d, s, n); }
  static bool exact(R* bs) { return (bs->flags & MKV_DMX_EXACT_READ) != 0; }
  static int32_t grow(R* bs, uint32_t size) {
    void* p = bs->host->realloc(bs->cache, size);
    // bs->cache is assigned only after this test, so a failed call leaves the record with its
    // former pointer and size, and closing still works on them.
    if (!p)
      return mkv_dmx_set_last_error(-265020, 0, "Insufficient memory to re-allocate of bitstream",
                                    bs->err);
    bs->cache = static_cast<uint8_t*>(p);
    bs->cache_size = size;
    // The window keeps pointing into the (possibly moved) cache.
    uint32_t count = bs->count, index = bs->index;
    // count and index are saved first and index is written back afterwards, so reading goes on at
    // the same byte: 100 bytes into the window stays 100.
    media_readers::set_window(bs, count);
    bs->index = index;
    return 0;
  }
  static int32_t no_cache(R* bs, const char* caller) {
    // A temporary string is enough, because mkv_dmx_set_last_error copies the text.
    std::string m = std::string("invalid data: cache is NULL(") + caller + ")";
    return mkv_dmx_set_last_error(-265031, 0, m.c_str(), bs->err);
  }
  static int32_t eof(R* bs, const char* caller) {
    std::string m = std::string("the end of the file(") + caller + ")";
    return mkv_dmx_set_last_error(-2, 0, m.c_str(), bs->err);
  }
  static int32_t tell_failed(R* bs, const char* caller) {
    // Names the function actually used, for example "can't tell the position in
    // ftell64(bs_read_1byte)".
    std::string m = std::string(bs->host->ftell64 ? "can't tell the position in ftell64("
                                                  : "can't tell the position in ftell(") + caller + ")";
    return mkv_dmx_set_last_error(-265012, 0, m.c_str(), bs->err);
  }
  static int32_t seek_failed(R* bs, int64_t pos, bool backward) {
    bool wide = bs->host->fseek64 != nullptr;
    const char* m = backward ? (wide ? "can't seek to SEEK_SET in fseek64(bs_fseek)"
                                     : "can't seek to SEEK_SET in fseek(bs_fseek)")
                             : (wide ? "can't seek to position mkv wants in fseek64(bs_fseek)"
                                     : "can't seek to position mkv wants in fseek(bs_fseek)");
    // The wanted position is recorded as the error value only for a forward seek; a backward one
    // records 0.
    return mkv_dmx_set_last_error(-265012, backward ? 0 : pos, m, bs->err);
  }
};

// Integer division of the index in the window: 20 gives 2. Only the read functions call this, so
// the field is not refreshed by a show, skip or seek.
void note_consumed(R* bs) { bs->consumed8 = bs->index / 8; }

}  // namespace

// Clears the whole record and plants the three fields that mkv_dmx_open_bitstream carries across
// its own clearing.
extern "C" int32_t mkv_dmx_open_bitstream_set(R* bs, uint32_t cache_size, void* file,
                                              const media_host_record* host,
                                              mkv_dmx_error* err, uint32_t flags) {
  memset(bs, 0, sizeof *bs);
  bs->host = host;
  bs->err = err;
  bs->flags = flags;
  return mkv_dmx_open_bitstream(bs, cache_size, file);
}

extern "C" int32_t mkv_dmx_open_bitstream(R* bs, uint32_t cache_size, void* file) {
  // Saved before the memset and put back after it, so these fields must hold valid values on entry
  // even in a record that is being reused.
  const media_host_record* host = bs->host;
  mkv_dmx_error* err = bs->err;
  uint32_t flags = bs->flags;
  memset(bs, 0, sizeof *bs);
  bs->host = host;
  bs->err = err;
  bs->flags = flags;
  bs->file = file;
  // A size of 0 is not an error: the reader opens with a null cache. Nothing is read from the file
  // yet.
  if (cache_size) {
    bs->cache = static_cast<uint8_t*>(host->alloc(cache_size));
    if (!bs->cache)
      return mkv_dmx_set_last_error(-265020, 0, "Insufficient memory to allocate of bitstream",
                                    err);
    bs->cache_size = cache_size;
  }
  return 0;
}

extern "C" int32_t mkv_dmx_open_bitstream_from_external_memory(R* bs, uint8_t* buf,
                                                               uint32_t size, void* file) {
  const media_host_record* host = bs->host;
  mkv_dmx_error* err = bs->err;
  // flags is not carried over here, unlike in mkv_dmx_open_bitstream, so exact reading is off
  // after this call.
  memset(bs, 0, sizeof *bs);
  bs->host = host;
  bs->err = err;
  bs->file = file;
  bs->cache = buf;
  bs->cache_size = size;
  // Marks the buffer as the caller's, which keeps mkv_dmx_close_bitstream from freeing it.
  bs->external = 1;
  return 0;
}

extern "C" int32_t mkv_dmx_close_bitstream_from_external_memory(R* bs) {
  int32_t r = 0;
  if (bs->file && bs->host->fclose(bs->file) != 0)
    r = mkv_dmx_set_last_error(-265013, 0, "Error in fclose()", bs->err);
  // Cleared even when fclose failed, so a second close can't close the same handle again. The
  // failure is still returned.
  bs->file = nullptr;
  media_readers::set_window(bs, 0);
  bs->cache = nullptr;
  bs->cache_size = 0;
  return r;
}

extern "C" int32_t mkv_dmx_close_bitstream(R* bs) {
  // The free has to come first, because the shared close below forgets the pointer without freeing
  // it.
  if (bs->cache && !bs->external) bs->host->free(bs->cache);
  bs->cache = nullptr;
  return mkv_dmx_close_bitstream_from_external_memory(bs);
}

extern "C" int32_t mkv_dmx_bs_read_1byte(R* bs) {
  int32_t r = media_readers::read_1byte<Mkv>(bs, "bs_read_1byte");
  note_consumed(bs);
  return r;
}

#define MKV_MULTI(name, type, bytes, be)                                            \
  extern "C" type name(R* bs) {                                                     \
    return (type)media_readers::assemble(bs, bytes, be, mkv_dmx_bs_read_1byte);     \
  }
// Bytes 12 34 (hex) read as 0x1234 in the be form and as 0x3412 in the le form. Only the value is
// returned, with no separate status.
MKV_MULTI(mkv_dmx_bs_read_be16, uint32_t, 2, true)
MKV_MULTI(mkv_dmx_bs_read_le16, uint32_t, 2, false)
MKV_MULTI(mkv_dmx_bs_read_be32, uint32_t, 4, true)
MKV_MULTI(mkv_dmx_bs_read_le32, uint32_t, 4, false)
MKV_MULTI(mkv_dmx_bs_read_be64, uint64_t, 8, true)
MKV_MULTI(mkv_dmx_bs_read_le64, uint64_t, 8, false)

extern "C" int32_t mkv_dmx_bs_read_bytes(R* bs, void* dst, uint32_t n) {
  int32_t r = media_readers::read_bytes<Mkv>(bs, static_cast<uint8_t*>(dst), n, "bs_read_bytes");
  note_consumed(bs);
  return r;
}

extern "C" int32_t mkv_dmx_bs_show_bytes(R* bs, void* dst, uint32_t n) {
  return media_readers::show_bytes<Mkv>(bs, static_cast<uint8_t*>(dst), n, "bs_show_bytes");
}

extern "C" int32_t mkv_dmx_bs_skip_bytes(R* bs, int64_t n) {
  return media_readers::skip_window<Mkv>(bs, n);
}

extern "C" int32_t mkv_dmx_bs_fseek(R* bs, int64_t pos) {
  return media_readers::seek_window<Mkv>(bs, pos);
}

extern "C" int32_t mkv_dmx_bs_fseek_reset(R* bs, int64_t pos) {
  // Drops the window even if pos lies inside it. The result is the plain seek result, and no error
  // is recorded.
  media_readers::empty_window(bs, pos);
  return Mkv::seek(bs, pos);
}

extern "C" int32_t mkv_dmx_bs_ready_cache(R* bs, int64_t pos) {
  // With a file this only positions it and leaves the loading to a later read. Without one, pos is
  // ignored and a refill is asked for once the window is used up.
  if (bs->file) return mkv_dmx_bs_fseek_reset(bs, pos);
  if (media_readers::avail(bs) == 0) return media_readers::refill<Mkv>(bs, 1, "bs_ready_cache");
  return 0;
}

// Hands code back unchanged, also when there is nowhere to record it, so callers can return the
// call itself.
extern "C" int32_t mkv_dmx_set_last_error(int32_t code, int64_t value, const char* message,
                                          mkv_dmx_error* err) {
  if (!message || !err) return code;
  // Longer messages are cut. The terminator goes at index n, so the message array needs
  // MKV_DMX_MSG_MAX + 1 bytes.
  size_t n = strnlen(message, MKV_DMX_MSG_MAX);
  memcpy(err->message, message, n);
  err->message[n] = 0;
  err->length = (int32_t)n;
  err->code = code;
  err->value = value;
  return code;
}

// Appends "<" and the tag, so callers can add their names as an error travels up: "Error in
// fclose()" with tag "open" becomes "Error in fclose()<open".
extern "C" void mkv_dmx_add_err_string(const char* tag, mkv_dmx_error* err) {
  if (!tag || !err) return;
  // Clamps a negative or oversized length so that the copy starts inside the message array.
  size_t len = std::min<size_t>(std::max<int32_t>(err->length, 0), MKV_DMX_MSG_MAX);
  size_t room = MKV_DMX_MSG_MAX - len;
  if (room < 1) return;
  std::string t = std::string("<") + tag;
  size_t n = std::min(room, t.size());  // a longer tag is cut
  memcpy(err->message + len, t.data(), n);
  err->message[len + n] = 0;
  err->length = (int32_t)(len + n);
}

extern "C" void mkv_dmx_clear_last_error(mkv_dmx_error* err) {
  if (!err) return;
  err->code = 0;
  memset(err->message, 0, sizeof err->message);
  err->length = 0;
  err->value = 0;
}

// The text returned is the record's own buffer, not a copy, so the next error overwrites it. Each
// out pointer may be null.
extern "C" const char* mkv_dmx_get_last_error(mkv_dmx_error* err, int32_t* code,
                                              const char** message, int64_t* value) {
  if (!err) return nullptr;
  if (code) *code = err->code;
  if (message) *message = err->message;
  if (value) *value = err->value;
  return err->message;
}

extern "C" int32_t mkv_dmx_get_allocated_data(const media_host_record* host, mkv_dmx_error* err,
                                              uint32_t size, void** out) {
  *out = host->alloc(size);
  // Records the requested size as the error value. On success the memory is zeroed before it is
  // handed out.
  if (!*out) return mkv_dmx_set_last_error(-265101, size, "Insufficient memory(get_allocated_data)", err);
  host->fill(*out, 0, size);
  return 0;
}

extern "C" void mkv_dmx_clear_allocated_data(const media_host_record* host, void** p) {
  if (p && *p) {
    // The pointer is nulled after the free, so clearing it twice does nothing the second time.
    host->free(*p);
    *p = nullptr;
  }
}

extern "C" void mkv_dmx_clear_data_memory(const media_host_record* host, void** p, int32_t flag) {
  // A flag of 0 leaves both the memory and the pointer as they are.
  if (flag) mkv_dmx_clear_allocated_data(host, p);
}

extern "C" int32_t mkv_dmx_common_init(void) { return 0; }
extern "C" int32_t es_open(void) { return 0; }
