/*
 * Passes vendor channel payloads through unparsed: incoming bytes go straight to the callbacks,
 * whose status becomes the result, and outgoing bytes are queued as given. Without callbacks a
 * message is refused.
 */
#include <proj/router.h>
#include <proj/vendor_extension.h>

#include "rxlog.h"

namespace proj {

MessageStatus VendorExtension::handleRawMessage(uint8_t channelId,
                                                const shared_ptr<IoBuffer>& message) {
  if (!mCallbacks) {
    ALOGW("Dropping vendor extension data on channel %d: no callbacks", channelId);
    return STATUS_INVALID_SERVICE;
  }
  if (!message) return STATUS_INVALID_SERVICE;
  return mCallbacks->dataAvailable(message->raw(), message->length());
}

void VendorExtension::sendData(const void* data, uint32_t length) { queueOutgoing(data, length); }

}  // namespace proj
