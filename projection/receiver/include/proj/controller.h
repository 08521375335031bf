#pragma once
// The endpoint of channel 0: version exchange, TLS handshake and peer check,
// service discovery, pings and the link-level notifications both ways.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <proj/callbacks.h>
#include <proj/endpoint.h>
#include <proj/kit.h>
#include <proj/shared_ptr.h>
#include <proj/ssl_wrapper.h>
#include <proj/status.h>

namespace proj {

// Message types of the control channel.
enum : uint16_t {
  MSG_VERSION_REQUEST = 1,
  MSG_VERSION_RESPONSE = 2,
  MSG_ENCAPSULATED_SSL = 3,
  MSG_AUTH_COMPLETE = 4,
  MSG_SERVICE_DISCOVERY_REQUEST = 5,
  MSG_SERVICE_DISCOVERY_RESPONSE = 6,
  MSG_PING_REQUEST = 11,
  MSG_PING_RESPONSE = 12,
  MSG_NAV_FOCUS_REQUEST = 13,
  MSG_NAV_FOCUS_NOTIFICATION = 14,
  MSG_BYEBYE_REQUEST = 15,
  MSG_BYEBYE_RESPONSE = 16,
  MSG_VOICE_SESSION_NOTIFICATION = 17,
  MSG_AUDIO_FOCUS_REQUEST = 18,
  MSG_AUDIO_FOCUS_NOTIFICATION = 19,
  MSG_CAR_CONNECTED_DEVICES_REQUEST = 20,
  MSG_CAR_CONNECTED_DEVICES = 21,
  MSG_USER_SWITCH_REQUEST = 22,
  MSG_BATTERY_STATUS_NOTIFICATION = 23,
  MSG_CALL_AVAILABILITY_STATUS = 24,
  MSG_USER_SWITCH_RESPONSE = 25,
  MSG_SERVICE_DISCOVERY_UPDATE = 26,
};

constexpr uint16_t kProtocolMajor = 1;
constexpr uint16_t kProtocolMinor = 5;

class Controller : public ProtocolEndpointBase {
 public:
  explicit Controller(MessageRouter* router);

  // The version request; 0.
  int start();
  void sendVersionRequest();
  bool setClientCreds(const char* rootCaPem, const char* clientCertPem, const char* privateKeyPem);
  void registerCallbacks(const shared_ptr<IControllerCallbacks>& callbacks) {
    mCallbacks = callbacks;
  }

  void setNavigationFocus(int focusType);
  void sendByeByeRequest(int reason);
  void sendByeByeResponse();
  void setAudioFocus(int focusState, bool unsolicited);
  void setCallAvailability(bool available);
  void sendUserSwitchResponse(int status, const ConnectedDeviceStruct& device);
  void sendCarConnectedDevices(const std::vector<ConnectedDeviceStruct>& devices, bool unsolicited,
                               bool finalList);
  void sendPingRequest(int64_t timestamp, bool bugReport);
  void sendServiceDiscoveryUpdate(ProtocolEndpointBase* endpoint);
  void sendServiceDiscoveryResponse();

  MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                             const shared_ptr<IoBuffer>& message) override;
  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse*) override {}

  // Where the router's unrecoverable errors end up.
  void reportUnrecoverableError(MessageStatus err);

  bool versionAccepted() const { return mVersionAccepted.load(); }
  // The TLS session is in place: the phone can read and answer messages.
  bool linkUp() const { return tlsInstalled(); }
  SslWrapper& sslWrapper() { return mSsl; }

  // Identity announced in service discovery; filled by the session layer
  // before the link starts.
  std::string vehicleMake;
  std::string vehicleModel;
  std::string vehicleModelYear;
  std::string vehicleId;
  std::string headUnitMake;
  std::string headUnitModel;
  std::string headUnitSoftwareBuild;
  std::string headUnitSoftwareVersion;
  int driverPosition = 3;
  int sessionConfiguration = 0;
  std::string displayName;
  bool probeOnly = false;

 private:
  MessageStatus handleVersionResponse(const uint8_t* body, size_t length);
  MessageStatus startAuthentication();
  MessageStatus handleEncapsulatedSsl(const uint8_t* body, size_t length);
  void authenticationFailed(MessageStatus status);
  void sendAuthResponse(MessageStatus status);
  bool tlsInstalled() const;

  // Set on the reader thread, read by anyone.
  std::atomic<bool> mVersionAccepted{false};
  shared_ptr<IControllerCallbacks> mCallbacks;
  SslWrapper mSsl;
  // A ping asked for while a discovery answer is being made is held until
  // the answer is queued.
  ProjMutex mDiscoveryLock;
  bool mAnsweringDiscovery = false;   // guarded by mDiscoveryLock
  bool mHeldPing = false;             // guarded by mDiscoveryLock
  int64_t mHeldPingStamp = 0;         // guarded by mDiscoveryLock
  bool mHeldPingBugReport = false;    // guarded by mDiscoveryLock
};

}  // namespace proj
