#pragma once
// The process's buffers between the session and the application side: media
// browsing and the two vendor-extension buffers. Both sides live in this
// process, so each buffer is memory of this process only (never found by a
// key another process could name), guarded by a lock of its own. The first
// user attaches a buffer, the last one releases it.
#include <omra_osal.h>

#include <cstdint>

enum AAP_SharedBufferId : uint32_t {
  AAP_SHARED_MEDIA_BROWSE = 0,
  AAP_SHARED_VEC_OUT = 1,  // application side to the phone
  AAP_SHARED_VEC_IN = 2,   // phone to the application side
};
constexpr uint32_t kAapSharedBufferCount = 3;

constexpr uint32_t kAapMediaBrowseBufferSize = 4311732;
constexpr uint32_t kAapVecBufferSize = 0x400000;

struct AAP_SharedBuffer {
  uint32_t* words = nullptr;
  uint32_t size = 0;  // bytes
  // The buffer's lock (its id in this process), -1 for none.
  OMRA_SemHandle sem = -1;
};

// 0 with the buffer filled in, -1 (and an empty record) when it cannot be
// had. Every successful attach needs one detach.
int aap_shared_buffer_attach(AAP_SharedBufferId id, AAP_SharedBuffer* out);
void aap_shared_buffer_detach(AAP_SharedBufferId id);
// Users of the buffer in this process.
int aap_shared_buffer_users(AAP_SharedBufferId id);

// The lock of a buffer, by the sem of its record: OMRA_SUCCESS, or
// OMRA_INVALID_PARAM for a lock that does not exist.
OMRA_Status aap_shared_buffer_acquire(OMRA_SemHandle sem);
OMRA_Status aap_shared_buffer_release(OMRA_SemHandle sem);

// Empties a vendor-extension buffer under its lock (nothing when it is not
// attached): what it held belonged to a session that ended or a send that
// failed.
void aap_shared_buffer_clear(AAP_SharedBufferId id);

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
