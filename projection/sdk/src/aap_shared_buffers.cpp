// The process's buffers: attached on first use, released after the last.
#include <aap/aap_shared_buffers.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sdk_log.h"

namespace {

// Hands out a fixed set of in-process buffers to several users, counting them so that the memory
// exists only while someone is attached. The global lock guards the user counts and pointers, and
// each slot's own lock guards the contents. Where both are needed the global one is taken first.
// Two of the buffers also carry a record list, which the functions at the end write and walk
// without locking, so their callers must hold the buffer's lock.
constexpr const char* kTag = "AAP_SHM";
constexpr uint32_t kModule = 0x800;

struct Slot {
  uint32_t size;
  bool vecLayout;
  int users = 0;          // guarded by g_lock
  uint32_t* words = nullptr;  // guarded by g_lock
  std::mutex lock;        // the buffer's contents
};

std::mutex g_lock;
Slot g_slots[kAapSharedBufferCount] = {
    {kAapMediaBrowseBufferSize, false, 0, nullptr, {}},
    {kAapVecBufferSize, true, 0, nullptr, {}},
    {kAapVecBufferSize, true, 0, nullptr, {}},
};

// A semaphore handle is simply the buffer's index, as attach hands it out. Negative or too large
// handles give null, which acquire and release report as an invalid parameter.
Slot* slot_of(OMRA_SemHandle sem) {
  if (sem < 0 || sem >= static_cast<OMRA_SemHandle>(kAapSharedBufferCount)) return nullptr;
  return &g_slots[sem];
}

}  // namespace

int aap_shared_buffer_attach(AAP_SharedBufferId id, AAP_SharedBuffer* out) {
  // The result is emptied before the id is checked, so a failed attach never leaves an old pointer
  // with the caller.
  if (out) *out = AAP_SharedBuffer{};
  if (id >= kAapSharedBufferCount || !out) return -1;
  std::lock_guard<std::mutex> l(g_lock);
  Slot& s = g_slots[id];
  if (s.users == 0) {
    // Zero pages: untouched parts cost nothing.
    auto* words = static_cast<uint32_t*>(calloc(1, s.size));
    if (words == nullptr) {
      SDK_LOG(1, kModule, kTag, "Couldn't allocate shared buffer %u of %u bytes\n", id, s.size);
      return -1;
    }
    // Only the first user prepares the record list; later ones join it with its pending records
    // intact.
    if (s.vecLayout) aap_vec_buffer_reset(words);
    s.words = words;
    SDK_LOG(3, kModule, kTag, "Attached shared buffer %u of %u bytes\n", id, s.size);
  }
  s.users++;
  out->words = s.words;
  out->size = s.size;
  out->sem = static_cast<OMRA_SemHandle>(id);
  return 0;
}

// Must not be called while holding the buffer's lock: the last detach takes that lock itself and
// would wait on its own thread.
void aap_shared_buffer_detach(AAP_SharedBufferId id) {
  if (id >= kAapSharedBufferCount) return;
  std::lock_guard<std::mutex> l(g_lock);
  Slot& s = g_slots[id];
  if (s.users <= 0) return;
  if (--s.users > 0) return;
  {
    // A holder of the lock finishes with the contents first.
    std::lock_guard<std::mutex> c(s.lock);
    free(s.words);
    s.words = nullptr;
  }
  SDK_LOG(3, kModule, kTag, "Released shared buffer %u\n", id);
}

int aap_shared_buffer_users(AAP_SharedBufferId id) {
  if (id >= kAapSharedBufferCount) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  return g_slots[id].users;
}

// Takes only the contents lock, so a long holder does not block attaching. The same thread must
// release it.
OMRA_Status aap_shared_buffer_acquire(OMRA_SemHandle sem) {
  Slot* s = slot_of(sem);
  if (s == nullptr) return OMRA_INVALID_PARAM;
  s->lock.lock();
  return OMRA_SUCCESS;
}

OMRA_Status aap_shared_buffer_release(OMRA_SemHandle sem) {
  Slot* s = slot_of(sem);
  if (s == nullptr) return OMRA_INVALID_PARAM;
  s->lock.unlock();
  return OMRA_SUCCESS;
}

void aap_shared_buffer_clear(AAP_SharedBufferId id) {
  // A buffer without the record layout is left alone, since a reset would overwrite two words of
  // its contents.
  if (id >= kAapSharedBufferCount || !g_slots[id].vecLayout) return;
  std::lock_guard<std::mutex> l(g_lock);
  Slot& s = g_slots[id];
  if (s.words == nullptr) return;
  std::lock_guard<std::mutex> c(s.lock);
  if (s.words[kAapVecCountWord] != 0)
    SDK_LOG(3, kModule, kTag, "Cleared %u pending records of buffer %u\n", s.words[kAapVecCountWord], id);
  aap_vec_buffer_reset(s.words);
}

namespace {
// Words of a buffer of size bytes.
inline uint64_t word_count(uint32_t size) { return size / 4u; }
}  // namespace

void aap_vec_buffer_reset(uint32_t* words) {
  if (!words) return;
  words[kAapVecCountWord] = 0;
  words[kAapVecPositionWord] = kAapVecEmptyPosition;
}

// Records advance by one word per data byte, though the bytes are packed. With p = 10 and length
// 6, the data ends at byte 62 and the next record starts at word 20, so the buffer needs at least
// 21 words, or 84 bytes.
int aap_vec_buffer_append(uint32_t* words, uint32_t size, const void* data, uint32_t length) {
  if (!words || (!data && length > 0)) return -1;
  const uint64_t total = word_count(size);
  const uint64_t p = words[kAapVecPositionWord];
  if (p < kAapVecEmptyPosition || p >= total) return -1;
  // Length word at p, bytes from word p + 4, next record at p + 4 + length.
  const uint64_t end_byte = (p + 4) * 4 + length;
  const uint64_t next = p + 4 + length;
  if (end_byte > size || next + 1 > total) return -1;
  words[p] = length;
  if (length > 0) memcpy(reinterpret_cast<uint8_t*>(words + p + 4), data, length);
  words[kAapVecPositionWord] = static_cast<uint32_t>(next);
  words[kAapVecCountWord] += 1;
  return 0;
}

// Returns 1 for a record, 0 at the end and -1 for a bad layout. The data pointer leads into the
// buffer itself, so it is good only while the contents stay locked and attached.
int aap_vec_buffer_next(const uint32_t* words, uint32_t size, AAP_VecCursor* cursor,
                        const uint8_t** data, uint32_t* length) {
  if (!words || !cursor || !data || !length) return -1;
  const uint64_t total = word_count(size);
  const uint32_t count = words[kAapVecCountWord];
  if (cursor->index >= count) return 0;
  // At least one word of length and four of header per record.
  if (count > total) return -1;
  const uint64_t p = cursor->position;
  if (p < kAapVecEmptyPosition || p >= total) return -1;
  const uint32_t l = words[p];
  if ((p + 4) * 4 + static_cast<uint64_t>(l) > size) return -1;
  *data = reinterpret_cast<const uint8_t*>(words + p + 4);
  *length = l;
  cursor->position = static_cast<uint32_t>(p + 4 + l);
  cursor->index++;
  return 1;
}
