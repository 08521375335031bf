#pragma once
// Announces the head unit's access point and answers the phone's request
// for its credentials, only over an installed TLS session.
#include <cstdint>
#include <string>

#include <proj/callbacks.h>
#include <proj/endpoint.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace proj {

enum : uint16_t {
  WIFI_MESSAGE_CREDENTIALS_REQUEST = 0x8001,
  WIFI_MESSAGE_CREDENTIALS_RESPONSE = 0x8002,
};

class WifiProjectionEndpoint : public ProtocolEndpointBase {
 public:
  WifiProjectionEndpoint(MessageRouter* router, uint8_t serviceId, const std::string& carWifiBssid)
      : ProtocolEndpointBase(router, serviceId, false), mCarWifiBssid(carWifiBssid) {}

  void registerCallbacks(const shared_ptr<IWifiProjectionCallbacks>& callbacks) {
    mCallbacks = callbacks;
  }
  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;
  MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                             const shared_ptr<IoBuffer>& message) override;
  void handleWifiCredentialsRequest();

 private:
  std::string mCarWifiBssid;
  shared_ptr<IWifiProjectionCallbacks> mCallbacks;
};

}  // namespace proj
