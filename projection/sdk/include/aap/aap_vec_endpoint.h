#pragma once
// The vendor extension endpoint as the head unit's configuration describes
// it (service 13).
#include <aap/aap_configurations.h>

#include <cstdint>

#include <proj/vendor_extension.h>

namespace proj {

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
