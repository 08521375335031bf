// Per-link buffer in which a control message that arrives in pieces is put
// together again.
#include <iap2vendor/iAP2Session.h>

#include <stdlib.h>
#include <string.h>

#include "iap2_log.h"

extern "C" {

// Gathers pieces in one heap buffer of fixed capacity with a running byte count. Init prepares raw
// memory, Create drops the old buffer and stores the first piece, Write appends, and Get lends the
// bytes while the pool keeps ownership. A piece that does not fit is counted but not copied.
void iAP2SessionPoolInit(iAP2SessionPool* pool) {
  if (pool == nullptr) return;
  pool->capacity = 0;
  pool->count = 0;
  pool->buffer = nullptr;
}

void iAP2SessionPoolClean(iAP2SessionPool* pool) {
  if (pool == nullptr) return;
  pool->capacity = 0;
  pool->count = 0;
  free(pool->buffer);
  pool->buffer = nullptr;
}

int32_t iAP2SessionPoolWrite(iAP2Link_st* link, const uint8_t* data, uint32_t length) {
  iAP2SessionPool* pool = iAP2SessionGetPoolContext(link);
  if (pool == nullptr || pool->buffer == nullptr) return -1;
  // With capacity 10 and count 8, a piece of 5 copies nothing, raises count to 13 and returns -3.
  // Later pieces cannot fit either, so no gap is hidden.
  uint64_t held = uint64_t(pool->count) + length;
  if (held <= pool->capacity) {
    if (length != 0) memcpy(pool->buffer + pool->count, data, length);
  } else if (held > UINT32_MAX) {
    held = UINT32_MAX;  // an overflowed message stays overflowed
  }
  pool->count = uint32_t(held);
  int64_t left = int64_t(pool->capacity) - int64_t(pool->count);
  return left < INT32_MIN ? INT32_MIN : int32_t(left);
}

int8_t iAP2SessionPoolCreate(iAP2Link_st* link, const uint8_t* data, uint32_t length,
                             uint32_t capacity) {
  iAP2SessionPool* pool = iAP2SessionGetPoolContext(link);
  if (pool == nullptr) return 0;
  iAP2SessionPoolClean(pool);
  pool->capacity = capacity;
  pool->count = 0;
  pool->buffer = static_cast<uint8_t*>(malloc(capacity != 0 ? capacity : 1));
  if (pool->buffer == nullptr) {
    IAP2_LOGE(" %s %d malloc is failed (%u)", __func__, __LINE__, capacity);
    pool->capacity = 0;
    return 0;
  }
  // Gives 1 only if space is left after the first piece.
  return iAP2SessionPoolWrite(link, data, length) > 0 ? 1 : 0;
}

uint8_t* iAP2SessionPoolGet(iAP2Link_st* link, uint32_t* length) {
  iAP2SessionPool* pool = iAP2SessionGetPoolContext(link);
  if (pool == nullptr || pool->buffer == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  // An overflowed message counts more than the buffer holds: never report that.
  if (length != nullptr) *length = pool->count < pool->capacity ? pool->count : pool->capacity;
  return pool->buffer;
}

}  // extern "C"
