#pragma once
// The window logic the three reader families share. A family supplies a
// traits class with its host calls and its error reporting:
//   static int64_t tell(R*);  static int seek(R*, int64_t pos);   // 0 on success
//   static size_t read(R*, void*, size_t);
//   static void copy(R*, void*, const void*, size_t);
//   static bool can_move(R*);  static void move(R*, void*, const void*, size_t);
//   static bool exact(R*);     static int32_t grow(R*, uint32_t size);  // exact-read mode
//   static int32_t no_cache(R*, const char* caller), eof(R*, const char* caller),
//                  seek_failed(R*, int64_t pos, bool backward),
//                  tell_failed(R*, const char* caller);
// A family's tell is -1 where the host cannot tell (a 32-bit tell past
// 2^31-1) and its seek refuses a position the host's seek cannot hold: the
// window never takes a position it does not know.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace media_readers {

template <class R>
inline uint32_t avail(const R* bs) {
  return bs->count - bs->index;
}

template <class R>
inline void set_window(R* bs, uint32_t count) {
  bs->start = count ? bs->cache : nullptr;
  bs->end = count ? bs->cache + count : nullptr;
  bs->count = count;
  bs->index = 0;
}

template <class R>
inline void empty_window(R* bs, int64_t pos) {
  set_window(bs, 0);
  bs->file_pos = pos;
}

// The host position through the 32-bit or 64-bit tell; -1 when it cannot
// be told.
template <class Tell32, class Tell64>
int64_t host_tell(void* file, Tell32 tell32, Tell64 tell64) {
  int64_t at = tell64 ? tell64(file) : (int64_t)tell32(file);
  return at < 0 ? -1 : at;
}

// Seeks with the 64-bit seek, or the 32-bit one when the position fits it
// (else `refused`, the host untouched).
template <class Seek32, class Seek64>
int host_seek(void* file, int64_t pos, Seek32 seek32, Seek64 seek64, int refused = -1) {
  if (seek64) return seek64(file, pos, 0);
  if (pos < 0 || pos > INT32_MAX) return refused;
  return seek32(file, (int32_t)pos, 0);
}

// Refills an exhausted window; `need` is what the caller still wants.
template <class T, class R>
int32_t refill(R* bs, uint32_t need, const char* caller) {
  int64_t at = T::tell(bs);
  if (at < 0) return T::tell_failed(bs, caller);
  bs->file_pos = at;
  if (!bs->cache && !(T::exact(bs) && need)) return T::no_cache(bs, caller);
  uint32_t ask = bs->cache_size;
  if (T::exact(bs)) {
    if (bs->cache_size < need) {
      int32_t r = T::grow(bs, need);
      if (r < 0) return r;
    }
    ask = need;
  }
  size_t got = T::read(bs, bs->cache, ask);
  if (got == 0) {
    empty_window(bs, bs->file_pos);
    return T::eof(bs, caller);
  }
  set_window(bs, (uint32_t)got);
  return 0;
}

template <class T, class R>
int32_t read_1byte(R* bs, const char* caller) {
  if (avail(bs) == 0) {
    int32_t r = refill<T>(bs, 1, caller);
    if (r < 0) return r;
  }
  return bs->start[bs->index++];
}

template <class T, class R>
int32_t read_bytes(R* bs, uint8_t* dst, uint32_t n, const char* caller) {
  uint32_t done = 0;
  while (done < n) {
    if (avail(bs) == 0 && bs->cache && !T::exact(bs) && n - done >= bs->cache_size) {
      // Larger than the cache: straight into the caller's buffer.
      int64_t before = T::tell(bs);
      if (before < 0) return T::tell_failed(bs, caller);
      size_t got = T::read(bs, dst + done, n - done);
      empty_window(bs, before + (int64_t)got);
      if (got == 0) return T::eof(bs, caller);
      done += (uint32_t)got;
      continue;
    }
    if (avail(bs) == 0) {
      int32_t r = refill<T>(bs, n - done, caller);
      if (r < 0) return r;
    }
    uint32_t k = avail(bs) < n - done ? avail(bs) : n - done;
    T::copy(bs, dst + done, bs->start + bs->index, k);
    bs->index += k;
    done += k;
  }
  return (int32_t)n;
}

// Copies without consuming. When the window runs out the bytes shown so far
// move to the front of the cache and one host read fills the rest behind
// them; the window's first byte keeps its true file offset.
template <class T, class R>
int32_t show_bytes(R* bs, uint8_t* dst, uint32_t n, const char* caller) {
  uint32_t have = avail(bs);
  if (have >= n) {
    T::copy(bs, dst, bs->start + bs->index, n);
    return (int32_t)n;
  }
  if (!bs->cache && !T::exact(bs)) return T::no_cache(bs, caller);
  if (T::exact(bs) && bs->cache_size < n) {
    int32_t r = T::grow(bs, n);  // keeps the carried bytes
    if (r < 0) return r;
  }
  int64_t before = T::tell(bs);
  if (before < 0) return T::tell_failed(bs, caller);
  if (have) memmove(bs->cache, bs->start + bs->index, have);
  uint32_t ask = T::exact(bs) ? n - have : bs->cache_size - have;
  size_t got = T::read(bs, bs->cache + have, ask);
  bs->file_pos = before - have;
  set_window(bs, have + (uint32_t)got);
  uint32_t k = bs->count < n ? bs->count : n;
  if (k) T::copy(bs, dst, bs->cache, k);
  if (k == 0 && got == 0) return T::eof(bs, caller);
  return (int32_t)k;
}

// Seek of the Matroska and MP4 readers.
template <class T, class R>
int32_t seek_window(R* bs, int64_t pos) {
  if (bs->count) {
    int64_t d = pos - bs->file_pos;  // 64-bit: a target 4 GiB away is not "inside"
    if (d >= 0 && d < (int64_t)bs->count) {
      bs->index = (uint32_t)d;
      return 0;
    }
    if (d < 0 && T::can_move(bs) && -d < (int64_t)bs->count) {
      uint32_t m = (uint32_t)-d;
      uint32_t count = bs->count;
      T::move(bs, bs->cache + m, bs->cache, count - m);
      if (T::seek(bs, pos) != 0) {
        empty_window(bs, pos);
        return T::seek_failed(bs, pos, true);
      }
      size_t got = T::read(bs, bs->cache, m);
      if (got < m) {
        empty_window(bs, pos);
        return got == 0 ? T::eof(bs, "bs_fseek") : T::seek_failed(bs, pos, true);
      }
      if (T::seek(bs, pos + count) != 0) {
        empty_window(bs, pos);
        return T::seek_failed(bs, pos, true);
      }
      bs->file_pos = pos;
      set_window(bs, count);
      return 0;
    }
  }
  empty_window(bs, pos);
  if (T::seek(bs, pos) != 0) return T::seek_failed(bs, pos, false);
  return 0;
}

template <class T, class R>
int32_t skip_window(R* bs, int64_t n) {
  if (n >= 0 && n <= (int64_t)avail(bs)) {
    bs->index += (uint32_t)n;
    return 0;
  }
  return seek_window<T>(bs, bs->file_pos + bs->index + n);
}

template <class R, class F>
uint64_t assemble(R* bs, int bytes, bool big_endian, F byte) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) {
    uint64_t b = (uint64_t)(uint8_t)byte(bs);
    v = big_endian ? (v << 8) | b : v | (b << (8 * i));
  }
  return v;
}

}  // namespace media_readers
