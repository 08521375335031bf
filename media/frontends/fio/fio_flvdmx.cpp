#include "fio_exports.h"

FIO_EXPORT_FULL(__FLV_DMX__, fio::Variant::FlvDmx, fio_flv_record)

extern "C" fio_flv_record* __FLV_DMX__fioOpen(const char* name, uint32_t mode,
                                              uint32_t read_size, uint32_t extra_mode,
                                              uint32_t extra_size) {
  return __FLV_DMX__layer.open(name, mode, read_size, extra_mode ? 1 : 0, extra_size);
}

// Big-endian bit reader over the file layer. The window holds the bits from
// the current bit position up to a byte boundary; the file layer stands at
// the first byte the bit position has not touched.
namespace {

// Loads up to n bytes after `skip` peeked bytes as a big-endian value of n
// bytes; bytes missing at the end of the file are zero.
uint64_t peek_be(fio_flv_record* r, uint32_t skip, uint32_t n) {
  uint8_t* p = nullptr;
  int32_t got = __FLV_DMX__fioShowBytesByPtr(&p, skip + n, r);
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t at = skip + i;
    v = (v << 8) | ((p && (int32_t)at < got) ? p[at] : 0);
  }
  return v;
}

void file_skip(fio_flv_record* r, int32_t bytes) {
  if (bytes <= 0) return;
  r->bit_skip = 1;
  __FLV_DMX__fioSkipBytes(bytes, r);
}

void consume(fio_flv_record* r, int32_t n) {
  if (n <= 0) return;
  if (n > 32) n = 32;
  int32_t p = r->bit_count & 7;
  r->window = n >= 64 ? 0 : r->window << n;
  r->bit_count -= n;
  if (n > p) file_skip(r, (n - p + 7) / 8);
  if (r->bit_count <= 32) {
    int32_t whole = r->bit_count < 0 ? 0 : r->bit_count / 8;
    uint64_t next = peek_be(r, whole, 4);
    int32_t shift = 32 - r->bit_count;
    r->window |= shift >= 64 ? 0 : next << shift;
    r->bit_count += 32;
  }
}

uint32_t top(fio_flv_record* r, int32_t n) {
  if (n < 1) return 0;
  if (n > 32) n = 32;
  return (uint32_t)(r->window >> (64 - n));
}

}  // namespace

extern "C" int32_t __FLV_DMX__bitInit(fio_flv_record* r) {
  r->window = peek_be(r, 0, 8);
  r->bit_count = 64;
  return 1;
}

extern "C" uint32_t __FLV_DMX__bitShowBit(fio_flv_record* r) { return top(r, 1); }
extern "C" uint32_t __FLV_DMX__bitShowUBits(fio_flv_record* r, int32_t n) { return top(r, n); }
extern "C" uint32_t __FLV_DMX__bitShowSBits(fio_flv_record* r, int32_t n) { return top(r, n); }

extern "C" uint32_t __FLV_DMX__bitGetBit(fio_flv_record* r) {
  uint32_t v = top(r, 1);
  consume(r, 1);
  return v;
}

extern "C" uint32_t __FLV_DMX__bitGetUBits(fio_flv_record* r, int32_t n) {
  uint32_t v = top(r, n);
  consume(r, n);
  return v;
}

extern "C" uint32_t __FLV_DMX__bitGetSBits(fio_flv_record* r, int32_t n) {
  return __FLV_DMX__bitGetUBits(r, n);
}

extern "C" void __FLV_DMX__bitSkipBits(fio_flv_record* r, int32_t n) { consume(r, n); }

extern "C" void __FLV_DMX__bitSkipBitsLong(fio_flv_record* r, int32_t n) {
  if (n <= 32) {
    consume(r, n);
    return;
  }
  int32_t p = r->bit_count & 7;
  file_skip(r, (n - p) / 8);
  __FLV_DMX__bitInit(r);
  int32_t rem = (n - p) & 7;
  if (rem > 0) {
    r->window <<= rem;
    r->bit_count = 64 - rem;
    file_skip(r, 1);
  }
}
