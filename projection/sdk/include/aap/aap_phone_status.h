#pragma once
// Phone status adapter of the advance controller.
#include <aap/aap_types.h>

#include <proj/phone_status.h>
#include <proj/receiver.h>
#include <proj/shared_ptr.h>

class AAPAdvanceControllerCb;

// Phone status packet handed to the session (little-endian u32 words,
// texts without terminator): total length, call count (at most 5), signal
// strength, then per call its state (1 to 6, else 0), caller number, caller
// id, caller number type and thumbnail each as length and bytes, and the
// call's duration in seconds.
constexpr uint32_t kAapPhoneStatusMaxCalls = 5;
constexpr uint32_t kAapPhoneStatusHeader = 12;

class PhoneStatusCallbacks : public proj::IPhoneStatusCallbacks {
 public:
  explicit PhoneStatusCallbacks(AAPAdvanceControllerCb* callbacks) : mCallbacks(callbacks) {}
  void phoneStatusCallback(const proj::PhoneStatusStruct& status) override;

 private:
  AAPAdvanceControllerCb* mCallbacks;
};

class AAPPhoneStatus {
 public:
  explicit AAPPhoneStatus(const proj::shared_ptr<proj::ProjReceiver>& receiver);
  ~AAPPhoneStatus();
  AAPPhoneStatus(const AAPPhoneStatus&) = delete;
  AAPPhoneStatus& operator=(const AAPPhoneStatus&) = delete;

  int phone_status_init(AAPAdvanceControllerCb* callbacks);
  // Actions 0xD00 to 0xD06 go out as 1 to 7; 0 or -1.
  int send_ph_action(char* caller_number, char* caller_id, AAP_ActionType action);
  void phone_status_shutdown() {}
  proj::PhoneStatusEndpoint* endpoint() const { return mEndpoint; }

 private:
  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  proj::PhoneStatusEndpoint* mEndpoint = nullptr;
  proj::shared_ptr<PhoneStatusCallbacks> mCallbacks;
};
