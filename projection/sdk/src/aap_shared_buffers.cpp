// Shared buffers of the process, attached on first use and released after
// the last.
#include <aap/aap_shared_buffers.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sdk_log.h"

namespace {

constexpr const char* kTag = "AAP_SHM";
constexpr uint32_t kModule = 0x800;

struct Slot {
  int32_t shmKey;
  uint32_t semKey;
  uint32_t size;
  bool vecLayout;
  int users = 0;
  OMRA_ShmHandle* handle = nullptr;
  AAP_SharedBuffer buffer;
};

std::mutex g_lock;
Slot g_slots[kAapSharedBufferCount] = {
    {kAapMediaBrowseShmKey, kAapMediaBrowseSemKey, kAapMediaBrowseBufferSize, false, 0, nullptr, {}},
    {kAapVecOutShmKey, kAapVecOutSemKey, kAapVecBufferSize, true, 0, nullptr, {}},
    {kAapVecInShmKey, kAapVecInSemKey, kAapVecBufferSize, true, 0, nullptr, {}},
};

// Words of a buffer of size bytes.
inline uint64_t word_count(uint32_t size) { return size / 4u; }

}  // namespace

int aap_shared_buffer_attach(AAP_SharedBufferId id, AAP_SharedBuffer* out) {
  if (out) *out = AAP_SharedBuffer{};
  if (id >= kAapSharedBufferCount || !out) return -1;
  std::lock_guard<std::mutex> l(g_lock);
  Slot& s = g_slots[id];
  if (s.users > 0) {
    s.users++;
    *out = s.buffer;
    return 0;
  }
  OMRA_ShmHandle* handle = nullptr;
  if (omra_shm_init(s.shmKey, &handle, s.size) != OMRA_SUCCESS) {
    free(handle);
    SDK_LOG(1, kModule, kTag, "Couldn't create shared memory %d\n", s.shmKey);
    return -1;
  }
  void* base = nullptr;
  if (omra_shm_acquire(handle, &base) != OMRA_SUCCESS || !base) {
    free(handle);  // never reached the service: nothing to give back there
    SDK_LOG(1, kModule, kTag, "Couldn't attach shared memory %d\n", s.shmKey);
    return -1;
  }
  OMRA_SemHandle sem = 0;
  if (omra_semaphore_init(s.semKey, &sem) != OMRA_SUCCESS) {
    omra_shm_release(base);
    omra_shm_delete(handle);
    SDK_LOG(1, kModule, kTag, "Couldn't create semaphore %u\n", s.semKey);
    return -1;
  }
  auto* words = static_cast<uint32_t*>(base);
  if (s.vecLayout) {
    // A fresh block is all zeroes: make it an empty record buffer.
    if (omra_semaphore_acquire(sem) == OMRA_SUCCESS) {
      if (words[kAapVecPositionWord] < kAapVecEmptyPosition ||
          words[kAapVecPositionWord] >= word_count(s.size))
        aap_vec_buffer_reset(words);
      omra_semaphore_release(sem);
    }
  }
  s.handle = handle;
  s.buffer.words = words;
  s.buffer.size = s.size;
  s.buffer.sem = sem;
  s.users = 1;
  *out = s.buffer;
  SDK_LOG(3, kModule, kTag, "Attached shared memory %d of %u bytes\n", s.shmKey, s.size);
  return 0;
}

void aap_shared_buffer_detach(AAP_SharedBufferId id) {
  if (id >= kAapSharedBufferCount) return;
  std::lock_guard<std::mutex> l(g_lock);
  Slot& s = g_slots[id];
  if (s.users <= 0) return;
  if (--s.users > 0) return;
  omra_semaphore_delete(s.buffer.sem);
  omra_shm_release(s.buffer.words);
  if (omra_shm_delete(s.handle) != OMRA_SUCCESS) free(s.handle);
  s.handle = nullptr;
  s.buffer = AAP_SharedBuffer{};
  SDK_LOG(3, kModule, kTag, "Released shared memory %d\n", s.shmKey);
}

int aap_shared_buffer_users(AAP_SharedBufferId id) {
  if (id >= kAapSharedBufferCount) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  return g_slots[id].users;
}

void aap_vec_buffer_reset(uint32_t* words) {
  if (!words) return;
  words[kAapVecCountWord] = 0;
  words[kAapVecPositionWord] = kAapVecEmptyPosition;
}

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
