// Wi-Fi projection credentials for the phone, and navigation messages packed
// into flat records for the session.
#include <aap/aap_wifi_nav.h>

#include <cstring>
#include <new>

#include "sdk_endpoint.h"
#include "sdk_log.h"

namespace {
constexpr const char* kWifiTag = "WIFI";
constexpr const char* kNavTag = "CC_NAV_CB";
constexpr uint32_t kModule = kSdkNavModule;
constexpr uint32_t kMaxChannels = 10;

// Writes v in little-endian order whatever the host's own order: 0x01020304 becomes 04 03 02 01.
// offset + 3 must lie inside r; nothing checks it here.
void put_word(std::vector<uint8_t>& r, size_t offset, uint32_t v) {
  r[offset] = static_cast<uint8_t>(v);
  r[offset + 1] = static_cast<uint8_t>(v >> 8);
  r[offset + 2] = static_cast<uint8_t>(v >> 16);
  r[offset + 3] = static_cast<uint8_t>(v >> 24);
}
}  // namespace

// ----------------------------------------------------------- CCWifiProjection

CCWifiProjection::CCWifiProjection(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                                   uint8_t service_id)
    : receiver_(receiver), service_id_(service_id) {
  SDK_LOG(3, kModule, kWifiTag, "Wifi projection constructor\n");
}

CCWifiProjection::~CCWifiProjection() {
  SDK_LOG(3, kModule, kWifiTag, "Wifi projection destructor\n");
  // receiver_ is needed for this and is therefore reset last. The endpoint goes before callbacks_,
  // whose object points back to this instance.
  sdk_release_endpoint(receiver_, endpoint_);
  callbacks_.reset();
  receiver_.reset();
}

// Checks the arguments, keeps copies of the credentials and then puts a new endpoint in place.
// Gives 0x101 for a null pointer, a channel count outside 1 to 10 or a bad security mode, -1 for
// an empty BSSID or SSID, 0x103 when an object can't be allocated, and 0 once the endpoint was
// handed to the receiver.
int32_t CCWifiProjection::cc_wifi_init(const char* bssid, const char* ssid, const char* password,
                                       AAP_WifiSecurityMode security_mode, uint32_t channel_count,
                                       const int32_t* channels) {
  if (bssid == nullptr || ssid == nullptr || password == nullptr || channels == nullptr) {
    SDK_LOG(1, kModule, kWifiTag,
            "Wifi credentials are wrong BSSID=%p, SSID=%p,PWD=%p, WifiChannels=%p\n",
            static_cast<const void*>(bssid), static_cast<const void*>(ssid),
            static_cast<const void*>(password), static_cast<const void*>(channels));
    return 0x101;
  }
  if (channel_count < 1 || channel_count > kMaxChannels) {
    SDK_LOG(1, kModule, kWifiTag, "Invalid No of wifi channels %u, min: 1, max: %d\n", channel_count,
            (int)kMaxChannels);
    return 0x101;
  }
  // The strings are copied, so the caller's may go after the call. The null check has to stand
  // before this, as building a std::string from a null pointer is undefined.
  bssid_ = bssid;
  ssid_ = ssid;
  password_ = password;
  if (bssid_.empty() || ssid_.empty()) {
    SDK_LOG(1, kModule, kWifiTag, "Wifi BSSID %s or SSID %s can't be empty\n", bssid_.c_str(),
            ssid_.c_str());
    return -1;
  }
  if (security_mode < 1 || security_mode > 9) {
    SDK_LOG(1, kModule, kWifiTag, "Wifi security type is not valid %d\n", (int)security_mode);
    return 0x101;
  }
  security_mode_ = static_cast<int>(security_mode);
  for (uint32_t i = 0; i < channel_count; i++) channels_.push_back(channels[i]);
  // The password stays out of the log.
  SDK_LOG(3, kModule, kWifiTag,
          "Initializing wifi projection endpoint with BSSID=%s, SSID=%s, security type=%d\n",
          bssid_.c_str(), ssid_.c_str(), security_mode_);
  // Built before the old one is released: if memory runs out, the return below leaves the earlier
  // endpoint in place.
  auto* endpoint = new (std::nothrow) proj::WifiProjectionEndpoint(&receiver_->router(), service_id_, bssid_);
  if (endpoint == nullptr) {
    SDK_LOG(1, kModule, kWifiTag, "WifiProjectionEndpoint object creation failed\n");
    return 0x103;
  }
  sdk_release_endpoint(receiver_, endpoint_);
  endpoint_ = endpoint;
  auto* cb = new (std::nothrow) WifiProjectionCallbacks(this);
  if (cb == nullptr) {
    SDK_LOG(1, kModule, kWifiTag, "WifiProjectionCallbacks object creation failed\n");
    return 0x103;
  }
  callbacks_ = proj::shared_ptr<proj::IWifiProjectionCallbacks>(cb);
  // The callbacks are set before the receiver learns of the service, so a credentials request
  // finds them in place.
  endpoint_->registerCallbacks(callbacks_);
  receiver_->registerService(endpoint_);
  SDK_LOG(3, kModule, kWifiTag, "Wifi projection endpoint is registered\n");
  return 0;
}

// Answers from the owner's fields as they are at the time of the request, so the owner must
// outlive this object. assign replaces what the channel list held before.
void WifiProjectionCallbacks::onWifiCredentialsRequest(proj::CarWifiCredentialsStruct* credentials) {
  SDK_LOG(3, kModule, kWifiTag, "Got Wifi credential request\n");
  if (credentials == nullptr) return;
  credentials->ssid = owner_->ssid_;
  credentials->password = owner_->password_;
  credentials->securityMode = owner_->security_mode_;
  credentials->channels.assign(owner_->channels_.begin(), owner_->channels_.end());
}

// --------------------------------------------------------------- NavCallbacks

int NavCallbacks::map_turn_event(int event) {
  // Closes the gaps in the incoming numbers: 0 to 14 stay, while 16, 17 and 19 become 15, 16 and
  // 17. Anything else, such as 15, 18 or a negative number, is logged and becomes 0, so the result
  // lies between 0 and 17.
  if (event >= 0 && event <= 14) return event;
  switch (event) {
    case 16:
      return 15;
    case 17:
      return 16;
    case 19:
      return 17;
    default:
      SDK_LOG(2, kModule, kNavTag, "Server sent wrong next turn enum %d\n", event);
      return 0;
  }
}

// The record is a local of the calling method and is gone when that returns, so whoever gets the
// bytes must copy what it wants to keep.
void NavCallbacks::hand_on(std::vector<uint8_t>& record) {
  if (controller_cb_ == nullptr) {
    SDK_LOG(1, kModule, kNavTag, "CoreController callback obj is NULL\n");
    return;
  }
  controller_cb_->cc_nav_status_cb(record.data(), static_cast<uint32_t>(record.size()));
}

void NavCallbacks::navigationStatusCallback(int status) {
  SDK_LOG(3, kModule, kNavTag, "Navigation status callback called. Status %d\n", status);
  // An unknown status is dropped without a record, whereas a wrong turn side or distance unit is
  // replaced by 0 and still sent.
  if (status < 0 || status > 2) {
    SDK_LOG(1, kModule, kNavTag, "MD sent wrong navigation status\n");
    return;
  }
  std::vector<uint8_t> r(kNavRecordHeader, 0);
  // Common to the three record kinds: the word at 0 is the record's total size in bytes and the
  // word at 4 tells its kind, which decides how the words from 8 on are read.
  put_word(r, 0, kNavRecordHeader);
  put_word(r, 4, AAP_NAV_STATUS);
  put_word(r, 8, static_cast<uint32_t>(status));
  hand_on(r);
}

void NavCallbacks::navigationNextTurnCallback(const std::string& road, int turn_side, int event,
                                              const std::string& image, int turn_angle,
                                              int turn_number) {
  if (turn_side < 1 || turn_side > 3) {
    SDK_LOG(2, kModule, kNavTag, "Server sent wrong turn side %d\n", turn_side);
    turn_side = 0;
  }
  const int mapped = map_turn_event(event);
  SDK_LOG(3, kModule, kNavTag,
          "Nav next turn callback: Road name=%s, Road length=%u, iTurnSide %d, iEvent=%d, "
          "iTurnAngle=%d, iTurnNumber=%d, uiImageLength=%u\n",
          road.c_str(), (unsigned)road.size(), turn_side, mapped, turn_angle, turn_number,
          (unsigned)image.size());
  // The two byte strings follow the fixed header with no gap or terminator. A road of 10 bytes and
  // an image of 200 make a record of header plus 210, with the image starting at header plus 10. A
  // reader has to take both lengths from the words at 12 and 28; the words at 8 and 24 stay 0.
  std::vector<uint8_t> r(kNavRecordHeader + road.size() + image.size(), 0);
  put_word(r, 0, static_cast<uint32_t>(r.size()));
  put_word(r, 4, AAP_NAV_NEXT_TURN);
  put_word(r, 12, static_cast<uint32_t>(road.size()));
  put_word(r, 16, static_cast<uint32_t>(turn_side));
  put_word(r, 20, static_cast<uint32_t>(mapped));
  put_word(r, 28, static_cast<uint32_t>(image.size()));
  put_word(r, 32, static_cast<uint32_t>(turn_angle));
  put_word(r, 36, static_cast<uint32_t>(turn_number));
  if (!road.empty()) memcpy(r.data() + kNavRecordHeader, road.data(), road.size());
  if (!image.empty()) memcpy(r.data() + kNavRecordHeader + road.size(), image.data(), image.size());
  hand_on(r);
  SDK_LOG(5, kModule, kNavTag, "Nav next turn callback called.\n");
}

void NavCallbacks::navigationNextTurnDistanceCallback(int distance_meters, int time_seconds,
                                                      int display_distance_e3,
                                                      proj::NavDistanceUnit unit) {
  int u = static_cast<int>(unit);
  if (u < 0 || u > 7) {
    SDK_LOG(2, kModule, kNavTag, "Received wrong distance unit %d\n", u);
    u = 0;
  }
  SDK_LOG(3, kModule, kNavTag,
          "iDistanceMeters= %d, iTimeSeconds =%d, iDisplayDistanceE3 =%d, eDistanceUnit =%d\n ",
          distance_meters, time_seconds, display_distance_e3, u);
  std::vector<uint8_t> r(kNavRecordHeader, 0);
  put_word(r, 0, kNavRecordHeader);
  put_word(r, 4, AAP_NAV_DISTANCE);
  // Signed values go in as their bit pattern: -1 is stored as four FF bytes, and a reader has to
  // turn the word back into a signed one.
  put_word(r, 8, static_cast<uint32_t>(distance_meters));
  put_word(r, 12, static_cast<uint32_t>(time_seconds));
  put_word(r, 16, static_cast<uint32_t>(display_distance_e3));
  put_word(r, 20, static_cast<uint32_t>(u));
  hand_on(r);
  SDK_LOG(5, kModule, kNavTag, "Navigation next turn distance callback called\n");
}
