#pragma once
// Bluetooth pairing with the phone: the head unit's address and pairing
// methods in service discovery, the phone's pairing request and result to
// the callbacks, the head unit's response and authentication data back.
#include <cstdint>
#include <set>
#include <string>

#include <proj/callbacks.h>
#include <proj/endpoint.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace projproto {
class BluetoothPairingRequest;
class BluetoothAuthenticationResult;
}  // namespace projproto

namespace proj {

enum : uint16_t {
  BLUETOOTH_MESSAGE_PAIRING_REQUEST = 0x8001,
  BLUETOOTH_MESSAGE_PAIRING_RESPONSE = 0x8002,
  BLUETOOTH_MESSAGE_AUTHENTICATION_DATA = 0x8003,
  BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT = 0x8004,
};

enum BluetoothPairingMethod : int32_t {
  BLUETOOTH_PAIRING_OOB = 1,
  BLUETOOTH_PAIRING_NUMERIC_COMPARISON = 2,
  BLUETOOTH_PAIRING_PASSKEY_ENTRY = 3,
  BLUETOOTH_PAIRING_PIN = 4,
};

class BluetoothEndpoint : public ProtocolEndpointBase {
 public:
  static constexpr uint8_t kServiceId = 9;

  explicit BluetoothEndpoint(MessageRouter* router)
      : ProtocolEndpointBase(router, kServiceId, false) {}

  // Set-up, before the endpoint is registered.
  void registerCarBluetoothAddress(const std::string& address) { mCarAddress = address; }
  void registerPairingMethod(const BluetoothPairingMethod& method) { mMethods.insert(method); }
  void registerCallbacks(const shared_ptr<IBluetoothCallbacks>& callbacks) {
    mCallbacks = callbacks;
  }

  void sendPairingResponse(int status, bool alreadyPaired);
  void onReadyForPairing(bool alreadyPaired) { sendPairingResponse(STATUS_SUCCESS, alreadyPaired); }
  // Asks the phone to pair later.
  void requestDelayedPairing() { sendPairingResponse(STATUS_BLUETOOTH_PAIRING_DELAYED, false); }
  void sendAuthData(const std::string& data, const BluetoothPairingMethod& method);

  void handlePairingRequest(const projproto::BluetoothPairingRequest& request);
  void handleAuthenticationResult(const projproto::BluetoothAuthenticationResult& result);
  MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                             const shared_ptr<IoBuffer>& message) override;
  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;

 private:
  std::string mCarAddress;
  std::set<int32_t> mMethods;
  shared_ptr<IBluetoothCallbacks> mCallbacks;
};

}  // namespace proj
