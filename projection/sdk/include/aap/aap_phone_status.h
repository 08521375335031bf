#pragma once
// Phone status adapter of the advance controller.
#include <aap/aap_types.h>

#include <proj/phone_status.h>
#include <proj/receiver.h>
#include <proj/shared_ptr.h>

class AAPAdvanceControllerCb;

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
  int send_ph_action(char* caller_number, char* caller_id, AAP_ActionType action);
  void phone_status_shutdown() {}

 private:
  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  proj::PhoneStatusEndpoint* mEndpoint = nullptr;
  proj::shared_ptr<PhoneStatusCallbacks> mCallbacks;
};
