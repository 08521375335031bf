#pragma once
// Bluetooth pairing adapter of the advance controller.
#include <aap/aap_configurations.h>

#include <cstdint>
#include <string>

#include <proj/bluetooth.h>
#include <proj/kit.h>
#include <proj/receiver.h>
#include <proj/shared_ptr.h>

class AAPAdvanceControllerCb;
class AAPBluetoothEndpoint;

class AAPBluetoothCallbacks : public proj::IBluetoothCallbacks {
 public:
  AAPBluetoothCallbacks(AAPAdvanceControllerCb* callbacks, AAPBluetoothEndpoint* owner)
      : mCallbacks(callbacks), mOwner(owner) {}
  void onPairingRequest(const std::string& phoneAddress, int pairingMethod) override;
  void onAuthenticationResult(int status) override;

 private:
  AAPAdvanceControllerCb* mCallbacks;
  AAPBluetoothEndpoint* mOwner;
};

class AAPBluetoothEndpoint : public proj::Thread {
 public:
  AAPBluetoothEndpoint(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                       AAPConfigurations* configuration);
  ~AAPBluetoothEndpoint() override;

  bool init(AAPAdvanceControllerCb* callbacks);
  void send_bt_ready_to_pair(uint8_t already_paired);
  int send_bt_auth_data(char* data, int pairing_type);
  void request_delayed_pairing();
  void shutdown();

 protected:
  void run() override;

 private:
  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  proj::BluetoothEndpoint* mEndpoint = nullptr;
  AAPConfigurations* mConfiguration;
  proj::shared_ptr<AAPBluetoothCallbacks> mCallbacks;
};
