/*
 * Holds two separate adapters between the projection library's callback interfaces and the head
 * unit's side. For Wi-Fi, a small callback object points back to its owner, which keeps the
 * network settings and the endpoint. For navigation, one object takes status, turn and distance
 * callbacks and has a private helper that accepts a record as plain bytes.
 */
#pragma once
// Wi-Fi projection credentials and the navigation adapter that packs the
// phone's guidance into flat records for the session.
#include <aap/aap_types.h>
#include <aap/cc_iface_callbacks.h>

#include <cstdint>
#include <string>
#include <vector>

#include <proj/callbacks.h>
#include <proj/receiver.h>
#include <proj/shared_ptr.h>
#include <proj/wifi_projection.h>

// Kinds of navigation record.
enum : uint32_t { AAP_NAV_STATUS = 0x500, AAP_NAV_NEXT_TURN = 0x501, AAP_NAV_DISTANCE = 0x502 };
constexpr uint32_t kNavRecordHeader = 40;

class CCWifiProjection;

class WifiProjectionCallbacks : public proj::IWifiProjectionCallbacks {
 public:
  explicit WifiProjectionCallbacks(CCWifiProjection* owner) : owner_(owner) {}
  void onWifiCredentialsRequest(proj::CarWifiCredentialsStruct* credentials) override;

 private:
  // Not owned: the owner has to outlive every call made on this object, even if the library still
  // shares it.
  CCWifiProjection* owner_;
};

class CCWifiProjection {
 public:
  CCWifiProjection(const proj::shared_ptr<proj::ProjReceiver>& receiver, uint8_t service_id);
  ~CCWifiProjection();
  // A copy would share the raw endpoint pointer, and its callbacks would still point to the first
  // object.
  CCWifiProjection(const CCWifiProjection&) = delete;
  CCWifiProjection& operator=(const CCWifiProjection&) = delete;

  // The channels array has no end mark, so channel_count must give its exact number of entries.
  int32_t cc_wifi_init(const char* bssid, const char* ssid, const char* password,
                       AAP_WifiSecurityMode security_mode, uint32_t channel_count,
                       const int32_t* channels);
  proj::WifiProjectionEndpoint* endpoint() const { return endpoint_; }

 private:
  // Lets the callback object read the stored credentials without public getters for them.
  friend class WifiProjectionCallbacks;
  proj::shared_ptr<proj::ProjReceiver> receiver_;
  uint8_t service_id_;
  std::string bssid_;
  proj::shared_ptr<proj::IWifiProjectionCallbacks> callbacks_;
  proj::WifiProjectionEndpoint* endpoint_ = nullptr;
  std::string ssid_;
  std::string password_;
  int security_mode_ = 0;
  std::vector<int> channels_;
};

class NavCallbacks : public proj::INavigationStatusCallbacks {
 public:
  // The receiver is held by shared pointer, but controller_cb is a plain pointer that must outlive
  // this object.
  NavCallbacks(CcIfaceControllerCb* controller_cb, const proj::shared_ptr<proj::ProjReceiver>& receiver)
      : controller_cb_(controller_cb), receiver_(receiver) {}
  void navigationStatusCallback(int status) override;
  void navigationNextTurnCallback(const std::string& road, int turn_side, int event,
                                  const std::string& image, int turn_angle, int turn_number) override;
  void navigationNextTurnDistanceCallback(int distance_meters, int time_seconds,
                                          int display_distance_e3, proj::NavDistanceUnit unit) override;
  // Protocol next-turn event to the SDK's value; 0 for an unknown one.
  static int map_turn_event(int event);

 private:
  // Takes the record by non-const reference, so a caller should not rely on its bytes being
  // unchanged afterwards.
  void hand_on(std::vector<uint8_t>& record);
  CcIfaceControllerCb* controller_cb_;
  proj::shared_ptr<proj::ProjReceiver> receiver_;
};
