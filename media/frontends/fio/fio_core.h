/*
 * A buffered file layer that reaches the host only through a table of function pointers. One cache
 * serves both look-ahead and pending writes, and the record's direction says which it holds, so
 * switching from writing to reading flushes first. The valid bytes are always the count bytes from
 * offset; while reading, the host therefore stands count bytes ahead of the caller, and while
 * writing, count bytes behind. The table must be filled before a file is opened.
 */
#pragma once
// The file layer written once; each copy instantiates it with its variant.
#include <fio.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace fio {

// Chosen at compile time. Layer tests only for TsDmx and AviDmx; the others share the general path
// and differ by their record type.
enum class Variant { TsDmx, TsMux, FlvDmx, AviDmx };

// Host call forms of the table slots.
using AllocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);
using CopyFn = void* (*)(void*, const void*, size_t);
using OpenFn = void* (*)(const char*, const char*);
using CloseFn = int (*)(void*);
using ReadFn = size_t (*)(void*, size_t, size_t, void*);
using WriteFn = size_t (*)(const void*, size_t, size_t, void*);
using SeekFn = int (*)(void*, int32_t, int);
using TellFn = int32_t (*)(void*);
using EofFn = int (*)(void*);
using FlushFn = int (*)(void*);
using Seek64Fn = int (*)(void*, int64_t, int);
using Tell64Fn = int64_t (*)(void*);

// The numbers are positions in the caller's table, so they cannot be reordered freely. Layer
// checks only kSeek64 and kTell64 for null and falls back to the 32-bit calls; the other slots it
// uses must be filled.
enum Slot {
  kAlloc = 0, kRealloc = 1, kFree = 2, kHost3 = 3, kCopy = 4, kMove = 5, kFill = 6,
  kOpen = 7, kClose = 8, kRead = 9, kWrite = 10, kSeek = 11, kTell = 12, kEof = 13,
  kFlush = 14, kSeek64 = 15, kTell64 = 16,
};

// One library's table (library-wide, shared by all its records).
struct Table {
  fio_slot_fn s[FIO_TABLE_SLOTS] = {};
  template <class F>
  F get(Slot i) const { return reinterpret_cast<F>(s[i]); }
};

// A null source leaves the table as it was. Otherwise src must have all FIO_TABLE_SLOTS entries.
inline void set_table(Table& t, fio_slot_fn const* src) {
  if (!src) return;
  for (int i = 0; i < FIO_TABLE_SLOTS; i++) t.s[i] = src[i];
}

// Builds the mode string of a mode code; false when the code is not valid.
inline bool mode_string(uint32_t mode, char out[4]) {
  const char* base;
  // Bits outside the two masks are ignored here, so option flags can travel in the same word.
  // 0x210 gives "rb" and 0x231 gives "w+b", which with its terminator just fills the four bytes.
  switch (mode & 0x71) {
    case 0x10: base = "r"; break;
    case 0x20: case 0x21: base = "w"; break;
    case 0x30: base = "r+"; break;
    case 0x31: base = "w+"; break;
    case 0x40: base = "a"; break;
    case 0x50: base = "a+"; break;
    default: return false;
  }
  const char* tail;
  switch (mode & 0x300) {
    case 0x000: tail = ""; break;
    case 0x100: tail = "t"; break;
    case 0x200: tail = "b"; break;
    default: return false;
  }
  int n = 0;
  for (const char* p = base; *p; p++) out[n++] = *p;
  for (const char* p = tail; *p; p++) out[n++] = *p;
  out[n] = 0;
  return true;
}

// Record access: the cache state and, where the copy has them, the extras.
inline fio_cache& C(fio_cache* r) { return *r; }
// These overloads let Layer work on every record type without knowing where its cache lies. A
// record without extras answers 0, and a size counts only while its mode is on.
inline fio_cache& C(fio_record* r) { return r->c; }
inline fio_cache& C(fio_flv_record* r) { return r->f.c; }
inline uint32_t extra_mode(fio_cache*) { return 0; }
inline uint32_t extra_mode(fio_record* r) { return r->extra_mode; }
inline uint32_t extra_mode(fio_flv_record* r) { return r->f.extra_mode; }
inline uint32_t extra_size(fio_cache*) { return 0; }
inline uint32_t extra_size(fio_record* r) { return r->extra_mode ? r->extra_size : 0; }
inline uint32_t extra_size(fio_flv_record* r) { return r->f.extra_mode ? r->f.extra_size : 0; }
// Any file operation but peeks, tell and the end-of-file test empties the
// FLV bit reader.
inline void bits_reset(fio_cache*) {}
inline void bits_reset(fio_record*) {}
// The bits held in the window belong to the old file position and would be wrong after a move.
inline void bits_reset(fio_flv_record* r) {
  r->bit_count = 0;
  r->window = 0;
}

template <Variant V, class Rec>
class Layer {
 public:
  explicit Layer(Table& t) : t_(t) {}

  // Opens the file, then allocates the record and the cache; each failure undoes the steps before
  // it and returns null.
  Rec* open(const char* name, uint32_t mode, uint32_t read_size, uint32_t xmode,
            uint32_t xsize) {
    char ms[4];
    if (!mode_string(mode, ms)) return nullptr;
    void* file = t_.get<OpenFn>(kOpen)(name, ms);
    if (!file) return nullptr;
    Rec* r = static_cast<Rec*>(t_.get<AllocFn>(kAlloc)(sizeof(Rec)));
    if (!r) {
      t_.get<CloseFn>(kClose)(file);
      return nullptr;
    }
    *r = Rec{};
    fio_cache& c = C(r);
    uint32_t cap = read_size, rs = read_size;
    if constexpr (V == Variant::TsDmx) {
      // Without the flag the cache serves peeks only: read_size 0 makes read() go straight to the
      // host once the cache is drained.
      if (!(mode & FIO_MODE_READ_SIZE)) cap = 1024, rs = 0;
      // This variant takes the extra mode from the mode word and overrides the argument.
      xmode = (mode & FIO_MODE_EXTRA) ? 1 : 0;
      if (!xmode) xsize = 0;
    }
    if constexpr (V != Variant::AviDmx) {
      if (!xmode) xsize = 0;
      set_extra(r, xmode, xsize);
    }
    // The extra space lies beyond capacity, so only peek() can fill it; writes and set_read_size()
    // stay within capacity.
    c.cache = static_cast<uint8_t*>(t_.get<AllocFn>(kAlloc)((size_t)cap + xsize));
    if (!c.cache) {
      t_.get<FreeFn>(kFree)(r);
      t_.get<CloseFn>(kClose)(file);
      return nullptr;
    }
    c.file = file;
    c.capacity = cap;
    c.read_size = rs;
    c.offset = c.count = 0;
    c.direction = FIO_DIR_IDLE;
    return r;
  }

  // Everything is released even when the last flush fails, and -1 then reports the lost bytes. The
  // record is invalid afterwards in either case.
  int32_t close(Rec* r) {
    if (!r) return 0;
    fio_cache& c = C(r);
    int32_t flushed = 0;
    if (c.direction == FIO_DIR_WRITE) flushed = flush(r);
    if (c.cache) t_.get<FreeFn>(kFree)(c.cache);
    // Saved first, because the record is freed before the file is closed.
    void* file = c.file;
    t_.get<FreeFn>(kFree)(r);
    int32_t res = t_.get<CloseFn>(kClose)(file);
    return flushed == -1 ? -1 : res;
  }

  // Writes pending bytes; a short host write keeps the rest pending and gives -1.
  int32_t flush(Rec* r) {
    fio_cache& c = C(r);
    bits_reset(r);
    if (c.count > 0 && c.direction == FIO_DIR_WRITE) {
      size_t w = host_write(r, c.cache + c.offset, c.count);
      if (w < c.count) {
        // Steps past what the host took, so a later flush goes on from there without repeating
        // bytes.
        c.offset += (uint32_t)w;
        c.count -= (uint32_t)w;
        return -1;
      }
    }
    c.offset = c.count = 0;
    c.direction = FIO_DIR_IDLE;
    return t_.get<FlushFn>(kFlush)(c.file);
  }

  // Shows up to n coming bytes without consuming them and returns how many there are, fewer at the
  // end of the file. With ptr set, the caller gets an address inside the cache, good only until
  // the next call that changes it. While writes are pending it returns 0.
  int32_t peek(uint8_t* dst, uint8_t** ptr, uint32_t n, Rec* r) {
    fio_cache& c = C(r);
    if (c.direction == FIO_DIR_WRITE) return 0;
    c.direction = FIO_DIR_READ;
    if constexpr (V == Variant::AviDmx) {
      // This variant refuses a peek larger than the cache; the others return what fits.
      if (n > c.capacity) return 0;
    }
    if (c.count >= n) return deliver(dst, ptr, c.cache + c.offset, n);
    // Moves the unread bytes to the front so that all the room lies behind them.
    compact(r);
    // Reads ahead by at least read_size: with read_size 4096, 100 bytes held and 200 wanted, the
    // host is asked for 3996. In extra mode it is asked for the full 4096, as far as the extra
    // space allows.
    uint32_t want = std::max(n, c.read_size);
    if (c.count < want) {
      uint32_t room = c.capacity + extra_size(r) - c.count;
      uint32_t ask;
      if constexpr (V == Variant::AviDmx)
        ask = c.read_size - c.count;
      else
        ask = extra_mode(r) ? want : want - c.count;
      ask = std::min(ask, room);  // never past the cache
      if (ask) c.count += (uint32_t)host_read(r, c.cache + c.count, ask);
    }
    return deliver(dst, ptr, c.cache, std::min(n, c.count));
  }

  // Takes cached bytes first, then large remainders directly into dst, and last one refill of the
  // cache. The result counts whole items: 10 bytes delivered with size 4 give 2, though all 10 are
  // consumed.
  uint32_t read(uint8_t* dst, uint32_t size, uint32_t items, Rec* r) {
    fio_cache& c = C(r);
    if (size == 0 || items == 0) return 0;
    if (c.direction == FIO_DIR_WRITE && flush(r) == -1) return 0;
    bits_reset(r);
    c.direction = FIO_DIR_READ;
    // 64-bit, since the product of two 32-bit counts can overflow.
    uint64_t total = (uint64_t)size * items;
    if (total < c.count) {
      copy(r, dst, c.cache + c.offset, (size_t)total);
      consume(c, (uint32_t)total);
      return items;
    }
    // The cache did not hold more than was asked for, so it is emptied here and the host's
    // position is again the caller's.
    uint64_t delivered = c.count;
    if (c.count) copy(r, dst, c.cache + c.offset, c.count);
    c.offset = c.count = 0;
    uint64_t rest = total - delivered;
    if constexpr (V == Variant::TsDmx) {
      if (c.read_size == 0) {
        delivered += host_read(r, dst + delivered, (size_t)rest);
        return (uint32_t)(delivered / size);
      }
    }
    if constexpr (V == Variant::AviDmx) {
      while (rest > c.capacity) {
        size_t got = host_read(r, dst + delivered, c.read_size);
        delivered += got;
        rest -= got;
        // A short piece means the host has no more to give now, so the refill is skipped.
        if (got < c.read_size) return (uint32_t)(delivered / size);
      }
    } else if (rest >= c.read_size) {
      // With read_size 1024, 200 bytes held and 5000 asked for, 200 are copied and the other 4800
      // come in one host read.
      if (!extra_mode(r)) {
        delivered += host_read(r, dst + delivered, (size_t)rest);
        return (uint32_t)(delivered / size);
      }
      // Extra mode reads in pieces of read_size. With 3000 left and pieces of 1024, two go to dst
      // and the last 952 come from the refill, which keeps 72 for later.
      while (rest > c.read_size) {
        size_t got = host_read(r, dst + delivered, c.read_size);
        delivered += got;
        rest -= got;
        if (got < c.read_size) break;
      }
    }
    // One refill serves the rest.
    size_t got = host_read(r, c.cache, std::min<uint32_t>(c.read_size, c.capacity));
    // At the end of the file the refill may hold less than is still owed.
    size_t k = (size_t)std::min<uint64_t>(rest, got);
    if (k) copy(r, dst + delivered, c.cache, k);
    delivered += k;
    c.offset = (uint32_t)k;
    c.count = (uint32_t)(got - k);
    if (c.count == 0) c.offset = 0;
    return (uint32_t)(delivered / size);
  }

  // Gathers small writes in the cache and returns the number of whole items taken. Items taken
  // into the cache count as written, so a host failure may show only in a later write, flush or
  // close.
  uint32_t write(const uint8_t* src, uint32_t size, uint32_t items, Rec* r) {
    fio_cache& c = C(r);
    if (size == 0 || items == 0) return 0;
    if (c.direction == FIO_DIR_READ) flush(r);  // drops the look-ahead
    bits_reset(r);
    c.direction = FIO_DIR_WRITE;
    uint64_t total = (uint64_t)size * items;
    // The cache is never filled to the brim: with capacity 4096 and 4000 held, 96 more bytes first
    // send the 4000 to the host.
    if (c.count + total < c.capacity) {
      compact(r);
      copy(r, c.cache + c.count, src, (size_t)total);
      c.count += (uint32_t)total;
      return items;
    }
    if (c.count) {
      size_t w = host_write(r, c.cache + c.offset, c.count);
      // The older bytes must go out first to keep the file in order, so none of the new data is
      // taken and 0 is returned.
      if (w < c.count) {
        c.offset += (uint32_t)w;
        c.count -= (uint32_t)w;
        return 0;
      }
      c.offset = c.count = 0;
    }
    if constexpr (V == Variant::AviDmx) {
      uint64_t done = 0;
      // Sends whole caches and keeps the remainder: 2500 bytes with capacity 1024 make two writes
      // of 1024 and leave 452 pending.
      while (total - done >= c.capacity) {
        size_t w = host_write(r, src + done, c.capacity);
        done += w;
        if (w < c.capacity) return (uint32_t)(done / size);
      }
      if (total > done) copy(r, c.cache, src + done, (size_t)(total - done));
      c.count = (uint32_t)(total - done);
      return items;
    } else {
      if (total < c.capacity) {
        copy(r, c.cache, src, (size_t)total);
        c.count = (uint32_t)total;
        return items;
      }
      // Too large to cache, so it goes out in one call, with nothing left pending.
      return (uint32_t)(host_write(r, src, (size_t)total) / size);
    }
  }

  // Moves forward only, and not while writing. Returns n on success, or the number of cached bytes
  // passed over when the host seek fails.
  int32_t skip(int32_t n, Rec* r) {
    fio_cache& c = C(r);
    if (c.direction == FIO_DIR_WRITE || n < 0) return -1;
    if constexpr (std::is_same_v<Rec, fio_flv_record>) {
      // A set bit_skip lets the bit reader survive this one skip; it is cleared so that the next
      // skip resets as usual.
      if (!r->bit_skip) bits_reset(r);
      r->bit_skip = 0;
    }
    if (c.count >= (uint32_t)n) {
      consume(c, (uint32_t)n);
      return n;
    }
    int32_t had = (int32_t)c.count;
    // The host is already past the cached bytes: skipping 100 with 30 held moves it by 70. The
    // distance never exceeds n, so it also fits the 32-bit seek.
    int64_t move = (int64_t)n - c.count;
    c.offset = c.count = 0;
    int res = t_.s[kSeek64] ? t_.get<Seek64Fn>(kSeek64)(c.file, move, 1)
                            : t_.get<SeekFn>(kSeek)(c.file, (int32_t)move, 1);
    return res == 0 ? n : had;
  }

  // Pending writes go out first, and a failed flush cancels the seek. A short forward move inside
  // the cache is done without the host.
  int32_t seek(Rec* r, int64_t off, int32_t whence, bool wide) {
    fio_cache& c = C(r);
    if (c.direction == FIO_DIR_WRITE && flush(r) == -1) return -1;
    bits_reset(r);
    if (whence < 0 || whence > 2) return -1;
    if (whence == 1 && off >= 0 && off < (int64_t)c.count) {
      consume(c, (uint32_t)off);
      return 0;
    }
    if (whence == 1) off -= c.count;  // the host stands count bytes ahead
    bool host64 = wide && t_.s[kSeek64];
    // The 32-bit seek is never given the low word of an offset it cannot
    // hold: that would move somewhere else and report success.
    if (!host64 && (off < INT32_MIN || off > INT32_MAX)) return -1;
    // Dropped only after the checks above, so a refused offset leaves the look-ahead usable.
    c.offset = c.count = 0;
    if constexpr (V == Variant::AviDmx) {
      if (whence == 2 && avi_do_not_seek_to_eof == 1) whence = 0;
    }
    if (host64) return t_.get<Seek64Fn>(kSeek64)(c.file, off, whence);
    return t_.get<SeekFn>(kSeek)(c.file, (int32_t)off, whence);
  }

  // -1 when the host cannot tell (a 32-bit tell past 2^31-1).
  int64_t tell(Rec* r, bool wide) {
    fio_cache& c = C(r);
    int64_t host = (wide && t_.s[kTell64]) ? t_.get<Tell64Fn>(kTell64)(c.file)
                                            : (int64_t)t_.get<TellFn>(kTell)(c.file);
    if (host < 0) return -1;
    // Corrects for the cache: with the host at 4096 and 1000 bytes unread, the caller is at 3096.
    // Pending writes are added instead, as the host has not received them.
    return c.direction == FIO_DIR_READ ? host - c.count : host + c.count;
  }

  int32_t is_eof(Rec* r) {
    fio_cache& c = C(r);
    // Unread bytes in the cache mean the end is not reached, whatever the host says.
    return c.count > 0 ? 0 : t_.get<EofFn>(kEof)(c.file);
  }

  // A size of 0 selects the whole capacity. A larger one is refused, because a refill must fit the
  // cache.
  int32_t set_read_size(Rec* r, uint32_t size) {
    fio_cache& c = C(r);
    if (size > c.capacity) return 0;
    c.read_size = size ? size : c.capacity;
    return 1;
  }

  Table& table() { return t_; }

 private:
  static void set_extra(fio_record* r, uint32_t m, uint32_t s) {
    r->extra_mode = m;
    r->extra_size = s;
  }
  static void set_extra(fio_flv_record* r, uint32_t m, uint32_t s) { set_extra(&r->f, m, s); }
  static void set_extra(fio_cache*, uint32_t, uint32_t) {}

  // n must not exceed count. An emptied cache starts again at offset 0.
  static void consume(fio_cache& c, uint32_t n) {
    c.offset += n;
    c.count -= n;
    if (c.count == 0) c.offset = 0;
  }
  void compact(Rec* r) {
    fio_cache& c = C(r);
    if (c.offset > 0) {
      // The ranges may overlap; a forward copy is right because the target lies before the source.
      if (c.count) std::copy(c.cache + c.offset, c.cache + c.offset + c.count, c.cache);
      c.offset = 0;
    }
  }
  int32_t deliver(uint8_t* dst, uint8_t** ptr, uint8_t* from, uint32_t n) {
    if (ptr) *ptr = from;
    else if (n) copy(nullptr, dst, from, n);
    return (int32_t)n;
  }
  void copy(Rec*, void* d, const void* s, size_t n) { t_.get<CopyFn>(kCopy)(d, s, n); }
  size_t host_read(Rec* r, void* d, size_t n) {
    // An item size of 1 makes the host's answer a byte count, so partial transfers are seen
    // exactly.
    return t_.get<ReadFn>(kRead)(d, 1, n, C(r).file);
  }
  size_t host_write(Rec* r, const void* s, size_t n) {
    return t_.get<WriteFn>(kWrite)(s, 1, n, C(r).file);
  }

  Table& t_;
};

}  // namespace fio
