#pragma once
// The phone's call states and signal strength, and the head unit's call
// control actions back to the phone.
#include <cstdint>
#include <string>

#include <proj/callbacks.h>
#include <proj/cluster_input.h>
#include <proj/endpoint.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace projproto {
class PhoneStatus;
}

namespace proj {

enum : uint16_t {
  PHONE_STATUS_MESSAGE_STATUS = 0x8001,
  PHONE_STATUS_MESSAGE_INPUT = 0x8002,
};

class PhoneStatusEndpoint : public ProtocolEndpointBase {
 public:
  static constexpr uint8_t kServiceId = 12;

  explicit PhoneStatusEndpoint(MessageRouter* router)
      : ProtocolEndpointBase(router, kServiceId, false) {}

  // Set before the endpoint is registered.
  void registerCallbacks(const shared_ptr<IPhoneStatusCallbacks>& callbacks) {
    mCallbacks = callbacks;
  }

  void handlePhoneStatus(const projproto::PhoneStatus& status);
  int reportAction(const std::string& callerNumber, const std::string& callerId, uint32_t action);

  MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                             const shared_ptr<IoBuffer>& message) override;
  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;

 private:
  shared_ptr<IPhoneStatusCallbacks> mCallbacks;
};

}  // namespace proj
