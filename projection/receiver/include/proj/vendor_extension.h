#pragma once
// Opaque bytes between a phone application and the head unit under an
// agreed service name. The channel carries the application's bytes as they
// are, without a message type.
#include <cstdint>

#include <aap/aap_configurations.h>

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

// The vendor extension service as the head unit's configuration describes
// it: the first configured service's name and its applications.
class AAPVECEndpoint : public VendorExtension {
 public:
  static constexpr uint8_t kServiceId = 13;

  AAPVECEndpoint(MessageRouter* router, AAPConfigurations* configuration)
      : VendorExtension(router, kServiceId), mConfiguration(configuration) {}
  ~AAPVECEndpoint() override { mConfiguration = nullptr; }

  // 0 without a configuration; -1 when it lists no service.
  int init();
  bool isConnected() const { return isChannelOpen(); }
  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;

  uint32_t serviceCount() const { return mServiceCount; }

 private:
  AAPConfigurations* mConfiguration;
  uint32_t mServiceCount = 0;
  AAP_VECService* mServices = nullptr;
};

}  // namespace proj
