/*
 * Passes bytes between threads through a fixed-size circular buffer. Pushes advance wr and pops
 * advance rd, both modulo the size, and count holds the unread bytes; it alone tells a full ring
 * from an empty one, since rd equals wr in both. The mutex guards all three along with the copies.
 * A push stores its whole block or nothing, while a pop may return less than asked. Closing takes
 * no lock, so other threads must be done with the ring first.
 */
#include "ring.h"

#include <android/log.h>

#include <cstdlib>
#include <cstring>

#define RLOG(...) __android_log_print(ANDROID_LOG_ERROR, "BTHardwareStubRingBuffer", __VA_ARGS__)

R_Obj* RING_Create(int size) {
  if (size < 1) {
    RLOG("[Error] %s len = 0 ", "R_Obj* RING_Create(int)");
    return nullptr;
  }
  // Zeroed memory is what makes a new ring start out empty, with rd, wr and count at 0.
  R_Obj* r = static_cast<R_Obj*>(calloc(1, sizeof(R_Obj)));
  char* buf = static_cast<char*>(calloc(1, (size_t)size));
  if (!r || !buf) {
    RLOG("[Error] %s RBUF_Create alloc fail", "R_Obj* RING_Create(int)");
    free(buf);
    free(r);
    return nullptr;
  }
  if (pthread_mutex_init(&r->mutex, nullptr) != 0) {
    RLOG("[Error] pthread_mutex_init Error");
    free(buf);
    free(r);
    return nullptr;
  }
  r->buf = buf;
  r->size = size;
  return r;
}

void RING_Close(R_Obj* r) {
  if (!r) {
    RLOG("[Error] %s pRBuf = NULL", "void RING_Close(R_Obj*)");
    return;
  }
  if (pthread_mutex_destroy(&r->mutex) != 0) RLOG("[Error] pthread_mutex_destroy Error");
  free(r->buf);
  free(r);
}

int RING_GetFreeSize(R_Obj* r) {
  if (!r) {
    RLOG("[Error] %s pRBuf = NULL", "int RING_GetFreeSize(R_Obj*)");
    return 0;
  }
  pthread_mutex_lock(&r->mutex);
  // The result is a snapshot: another thread may push or pop as soon as the lock is released.
  const int n = r->size - r->count;
  pthread_mutex_unlock(&r->mutex);
  return n;
}

int RING_GetValidSize(R_Obj* r) {
  if (!r) {
    RLOG("[Error] %s pRBuf = NULL", "int RING_GetValidSize(R_Obj*)");
    return 0;
  }
  pthread_mutex_lock(&r->mutex);
  const int n = r->count;
  pthread_mutex_unlock(&r->mutex);
  return n;
}

int RING_PushBuffer(R_Obj* r, char* data, int n) {
  static const char* const kSig = "int RING_PushBuffer(R_Obj*, char*, int)";
  if (!r || !r->buf || !data || n < 0) {
    RLOG("[Error] %s pRBuf = NULL", kSig);
    return 0;
  }
  pthread_mutex_lock(&r->mutex);
  if (r->count >= r->size) {
    pthread_mutex_unlock(&r->mutex);
    RLOG("[Error] %s pRBuf = NULL", kSig);
    return 0;
  }
  // Unread audio is never overwritten: a push that does not fit is dropped.
  if (n > r->size - r->count) {
    const int room = r->size - r->count;
    pthread_mutex_unlock(&r->mutex);
    RLOG("[Error] %s no room for %d bytes (free %d)", kSig, n, room);
    return 0;
  }
  // The block is split where the buffer ends. With size 20480, wr 20000 and n 1024, 480 bytes go
  // to the end, 544 to the start, and wr becomes 544.
  const int first = n < r->size - r->wr ? n : r->size - r->wr;
  memcpy(r->buf + r->wr, data, (size_t)first);
  memcpy(r->buf, data + first, (size_t)(n - first));
  r->wr = (r->wr + n) % r->size;
  r->count += n;
  pthread_mutex_unlock(&r->mutex);
  return n;
}

// Shared by both pops. A null out skips the copy but still advances rd, which discards the oldest
// bytes.
static int pop(R_Obj* r, char* out, int n, const char* sig) {
  if (!r || !r->buf || n < 0) {
    RLOG("[Error] %s pRBuf = NULL", sig);
    return 0;
  }
  pthread_mutex_lock(&r->mutex);
  if (r->count == 0) {
    pthread_mutex_unlock(&r->mutex);
    RLOG("[Error] %s pRBuf = NULL", sig);
    return 0;
  }
  // Takes what is there when less than n is unread: asking for 640 with 200 held returns 200.
  const int m = n < r->count ? n : r->count;
  if (out) {
    const int first = m < r->size - r->rd ? m : r->size - r->rd;
    memcpy(out, r->buf + r->rd, (size_t)first);
    memcpy(out + first, r->buf, (size_t)(m - first));
  }
  r->rd = (r->rd + m) % r->size;
  r->count -= m;
  pthread_mutex_unlock(&r->mutex);
  return m;
}

int RING_PopBuffer(R_Obj* r, char* out, int n) {
  static const char* const kSig = "int RING_PopBuffer(R_Obj*, char*, int)";
  // Refused here because pop would take a null out as a request to discard.
  if (!out) {
    RLOG("[Error] %s pRBuf = NULL", kSig);
    return 0;
  }
  return pop(r, out, n, kSig);
}

int RING_Pop(R_Obj* r, int n) { return pop(r, nullptr, n, "int RING_Pop(R_Obj*, int)"); }
