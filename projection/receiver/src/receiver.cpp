/*
 * Copies raw incoming bytes into a newly allocated buffer and queues that, refusing lengths beyond
 * 32 bits.
 */
#include <proj/receiver.h>

#include <cstring>

namespace proj {

MessageStatus ProjReceiver::queueIncoming(const void* data, size_t length) {
  if (length > 0xFFFFFFFFu) return STATUS_FRAMING_ERROR;
  shared_ptr<IoBuffer> buf = allocateBuffer(static_cast<uint32_t>(length));
  if (length > 0) memcpy(buf->data(), data, length);
  return queueIncoming(buf);
}

}  // namespace proj
