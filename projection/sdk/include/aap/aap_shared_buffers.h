#pragma once
// The process's shared buffers between the session and the application side:
// media browsing and the two vendor-extension buffers. Each is an OS-layer
// shared-memory block under a fixed key, guarded by a named semaphore. One
// set per process: the first user attaches a buffer, the last one releases
// it. Without the OS layer's service nothing attaches.
#include <omra_osal.h>
#include <omra_osal_ipc.h>

#include <cstdint>

enum AAP_SharedBufferId : uint32_t {
  AAP_SHARED_MEDIA_BROWSE = 0,
  AAP_SHARED_VEC_OUT = 1,  // application side to the phone
  AAP_SHARED_VEC_IN = 2,   // phone to the application side
};
constexpr uint32_t kAapSharedBufferCount = 3;

constexpr uint32_t kAapMediaBrowseBufferSize = 4311732;
constexpr uint32_t kAapVecBufferSize = 0x400000;

// Fixed keys of the blocks and of their semaphores ("/sdcard/<key>").
constexpr int32_t kAapMediaBrowseShmKey = 0x4150;
constexpr int32_t kAapVecOutShmKey = 0x4151;
constexpr int32_t kAapVecInShmKey = 0x4152;
constexpr uint32_t kAapMediaBrowseSemKey = 0x4150;
constexpr uint32_t kAapVecOutSemKey = 0x4151;
constexpr uint32_t kAapVecInSemKey = 0x4152;

struct AAP_SharedBuffer {
  uint32_t* words = nullptr;
  uint32_t size = 0;  // bytes
  OMRA_SemHandle sem = -1;
};

// 0 with the buffer filled in, -1 (and an empty record) when the block or
// its semaphore cannot be had. Every successful attach needs one detach.
int aap_shared_buffer_attach(AAP_SharedBufferId id, AAP_SharedBuffer* out);
void aap_shared_buffer_detach(AAP_SharedBufferId id);
// Users of the buffer in this process.
int aap_shared_buffer_users(AAP_SharedBufferId id);

// Vendor-extension record layout (u32 words): word 0 the record count, word
// 4 the write position (a word index, 8 when empty); a record at position p
// has its byte length in word p and its bytes from word p + 4; the next
// record starts at p + 4 + length.
constexpr uint32_t kAapVecCountWord = 0;
constexpr uint32_t kAapVecPositionWord = 4;
constexpr uint32_t kAapVecEmptyPosition = 8;

void aap_vec_buffer_reset(uint32_t* words);
// Appends one record and counts it; -1 when it does not fit the buffer of
// size bytes (or the buffer's header is corrupt), the buffer unchanged.
int aap_vec_buffer_append(uint32_t* words, uint32_t size, const void* data, uint32_t length);

struct AAP_VecCursor {
  uint32_t index = 0;
  uint32_t position = kAapVecEmptyPosition;
};
// The next pending record: 1 with its bytes (inside the buffer), 0 after
// the last one, -1 when the count or a length would run past the buffer.
int aap_vec_buffer_next(const uint32_t* words, uint32_t size, AAP_VecCursor* cursor,
                        const uint8_t** data, uint32_t* length);
