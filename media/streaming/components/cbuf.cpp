/*
 * Keeps a byte ring in caller-supplied storage, where count alone tells full from empty, since
 * read equals write in both. One write may wrap and overrun the oldest bytes, while a read stops
 * at the end of the storage, so draining a wrapped ring takes two calls. cbuf_contiguous sets that
 * limit for reads and sender chunks.
 */
#include "cbuf.h"

#include <string.h>

extern "C" {

void cbuf_init(cbuf* b, uint8_t* storage, uint32_t capacity) {
  b->start = b->write = b->read = storage;
  b->end = storage + capacity;
  b->capacity = capacity;
  b->count = 0;
}

uint32_t cbuf_write(cbuf* b, const uint8_t* data, uint32_t n) {
  if (!b->start || !data || n == 0) return b->count;
  // Taken in 64 bits and before n is clipped, so overwritten bytes are still noticed below.
  uint64_t total = (uint64_t)b->count + n;
  if (n > b->capacity) {  // only the newest bytes fit
    data += n - b->capacity;
    n = b->capacity;
  }
  uint32_t left = n;
  while (left) {
    uint32_t room = (uint32_t)(b->end - b->write);
    uint32_t k = left < room ? left : room;
    memcpy(b->write, data, k);
    data += k;
    left -= k;
    b->write += k;
    if (b->write == b->end) b->write = b->start;
  }
  if (total > b->capacity) {
    b->count = b->capacity;
    // With capacity 10, count 8 and n 5, three unread bytes were overwritten; the oldest survivor
    // sits at write.
    b->read = b->write;
  } else {
    b->count = (uint32_t)total;
  }
  return b->count;
}

uint32_t cbuf_contiguous(const cbuf* b) {
  if (!b->start || b->count == 0) return 0;
  if (b->write > b->read) return (uint32_t)(b->write - b->read);
  return (uint32_t)(b->end - b->read);  // behind, or full with read = write
}

uint32_t cbuf_read(cbuf* b, uint8_t* out, uint32_t n) {
  uint32_t k = cbuf_contiguous(b);
  if (k > n) k = n;
  if (k > b->count) k = b->count;
  if (k == 0) return 0;
  // A null out discards the bytes but still consumes them.
  if (out) memcpy(out, b->read, k);
  b->read += k;
  if (b->read == b->end) b->read = b->start;
  b->count -= k;
  return k;
}

uint32_t getDataSize(const cbuf* b) { return b->count; }
uint32_t getBufSize(const cbuf* b) { return b->capacity - b->count; }

uint32_t wfd_sender_chunk(const cbuf* b) {
  if (b->count <= 187) return 0;
  uint32_t n = b->count < 1316 ? b->count : 1316;
  uint32_t c = cbuf_contiguous(b);
  return n < c ? n : c;
}

}  // extern "C"
