#pragma once
// Opaque bytes between a phone application and the head unit under an
// agreed service name. The channel carries the application's bytes as they
// are, without a message type.
#include <cstdint>

#include <proj/callbacks.h>
#include <proj/endpoint.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace proj {

class VendorExtension : public ProtocolEndpointBase {
 public:
  VendorExtension(MessageRouter* router, uint8_t serviceId)
      : ProtocolEndpointBase(router, serviceId, true) {}

  // Set before the endpoint is registered.
  void registerCallbacks(const shared_ptr<IVendorExtensionCallbacks>& callbacks) {
    mCallbacks = callbacks;
  }

  // The whole message goes to the callbacks.
  MessageStatus handleRawMessage(uint8_t channelId, const shared_ptr<IoBuffer>& message) override;
  // Sent as given (encrypted, no type added); dropped while the channel is
  // closed.
  void sendData(const void* data, uint32_t length);

 protected:
  shared_ptr<IVendorExtensionCallbacks> mCallbacks;
};

}  // namespace proj
