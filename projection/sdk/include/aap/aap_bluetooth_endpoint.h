#pragma once
// Bluetooth pairing adapter of the advance controller: announces the head
// unit's address and pairing methods, and times the pairing hand-shake on
// its thread "THREAD_600" (500 ms for the thread to start, 800 ms for the
// application's Bluetooth to say it is ready, else delayed pairing).
#include <aap/aap_configurations.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>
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
  // Wakes both waits and waits for the pairing thread to end.
  void shutdown();

  proj::BluetoothEndpoint* endpoint() const { return mEndpoint; }

 protected:
  void run() override;

 private:
  friend class AAPBluetoothCallbacks;
  // On the reader thread: starts the pairing thread and waits (500 ms at
  // most) for it to begin. True when it started.
  bool startPairingThread();
  void post(sem_t* sem);

  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  proj::BluetoothEndpoint* mEndpoint = nullptr;
  AAPConfigurations* mConfiguration = nullptr;
  proj::shared_ptr<AAPBluetoothCallbacks> mCallbacks;
  sem_t mReadySem{};
  bool mReadySemOk = false;
  std::atomic<bool> mWaitingForReady{false};
  sem_t mStartedSem{};
  bool mStartedSemOk = false;
  std::atomic<bool> mWaitingForStart{false};
  std::atomic<bool> mStopping{false};
  // Start and join of the pairing thread come from different threads.
  std::mutex mThreadLock;
};
