#pragma once
// Control-session messages: one generic decoder, getter, adder and encoder
// driven by a table per message (parameter id, kind, repeat, group table).
// Message: 0x4040, u16 length (header included), u16 id, parameters;
// parameter: u16 length (its 4-byte header included), u16 id, data.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

enum iap2_param_kind : uint8_t {
  IAP2_NONE,  // presence flag
  IAP2_U8,
  IAP2_U16,
  IAP2_U32,
  IAP2_U64,
  IAP2_TEXT,
  IAP2_BYTES,
  IAP2_GROUP,
};

#define IAP2_DECODE_ERROR 4  // logged as JXQ_IPOD_ERROR_DECODE
#define IAP2_ABSENT 2

struct iap2_msg_def;

struct iap2_param_def {
  uint16_t id;
  iap2_param_kind kind;
  bool repeat;
  const iap2_msg_def* group;  // IAP2_GROUP only
};

// A message (or a group: then id is 0 and there is no header).
struct iap2_msg_def {
  uint16_t id;
  const char* name;
  std::vector<iap2_param_def> params;
  const iap2_param_def* find(uint16_t param) const;
};

struct iap2_record;

// One decoded parameter; texts, bytes point into the received message.
struct iap2_value {
  uint16_t id = 0;
  uint64_t u = 0;
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  std::unique_ptr<iap2_record> group;
};

struct iap2_record {
  const iap2_msg_def* def = nullptr;
  std::vector<iap2_value> values;  // in message order
  // Occurrences of a parameter and the n-th one (none past the end).
  size_t count(uint16_t id) const;
  const iap2_value* at(uint16_t id, size_t index = 0) const;
};

// Builder of an outgoing message (or group).
struct iap2_builder {
  explicit iap2_builder(const iap2_msg_def& d) : def(&d) {}
  const iap2_msg_def* def;
  struct entry {
    uint16_t id;
    std::vector<uint8_t> data;
  };
  std::vector<entry> entries;
  size_t total = 0;  // parameter bytes
  // A parameter could not be added for want of memory: the message is not
  // whole, and iap2_encode refuses it.
  bool short_of_memory = false;
};

// The id when the first two bytes are 0x4040, else 0.
uint16_t iap2_message_get_id(const uint8_t* bytes, size_t length);

// 0, or IAP2_DECODE_ERROR (what was decoded before the fault stays). A group
// fault ends that group only. Without memory it throws std::bad_alloc (the
// control session's dispatch drops the message).
int iap2_decode(const iap2_msg_def& def, const uint8_t* bytes, size_t length, iap2_record* out);
int iap2_decode_group(const iap2_msg_def& def, const uint8_t* data, size_t length,
                      iap2_record* out);

// Getters: 0 with the value, IAP2_ABSENT when the parameter (or index) is not there.
int iap2_get_present(const iap2_record* r, uint16_t id, size_t index = 0);
int iap2_get_u8(const iap2_record* r, uint16_t id, uint8_t* out, size_t index = 0);
int iap2_get_u16(const iap2_record* r, uint16_t id, uint16_t* out, size_t index = 0);
int iap2_get_u32(const iap2_record* r, uint16_t id, uint32_t* out, size_t index = 0);
int iap2_get_u64(const iap2_record* r, uint16_t id, uint64_t* out, size_t index = 0);
// Up to the first NUL or the parameter's end, as valid UTF-8 (malformed
// sequences as U+FFFD, a character the sender cut off at the end left out).
int iap2_get_text(const iap2_record* r, uint16_t id, std::string* out, size_t index = 0);
int iap2_get_bytes(const iap2_record* r, uint16_t id, const uint8_t** data, uint32_t* len,
                   size_t index = 0);
int iap2_get_group(const iap2_record* r, uint16_t id, const iap2_record** out, size_t index = 0);

// Adders: 0, or -1 when the id or kind is not the table's or memory is short
// (the builder is then marked short_of_memory). They never throw.
int iap2_add_none(iap2_builder* b, uint16_t id);
int iap2_add_u8(iap2_builder* b, uint16_t id, uint8_t v);
int iap2_add_u16(iap2_builder* b, uint16_t id, uint16_t v);
int iap2_add_u32(iap2_builder* b, uint16_t id, uint32_t v);
int iap2_add_u64(iap2_builder* b, uint16_t id, uint64_t v);
int iap2_add_text(iap2_builder* b, uint16_t id, const char* text);
int iap2_add_bytes(iap2_builder* b, uint16_t id, const uint8_t* data, size_t len);
int iap2_add_group(iap2_builder* b, uint16_t id, const iap2_builder& group);

// Allocates total + 6 bytes (malloc, caller frees) when *buffer is none and
// writes the message, parameters in ascending id order. 0; -1 without
// memory or when the builder is short of a parameter (*buffer untouched).
// Never throws.
int iap2_encode(const iap2_builder& b, uint8_t** buffer, uint32_t* length);
// Parameter bytes of a group (no header).
std::vector<uint8_t> iap2_encode_group(const iap2_builder& b);

// ---- the message tables
namespace iap2msg {
// received
extern const iap2_msg_def StartIdentification, IdentificationAccepted, IdentificationRejected,
    CallStateUpdate, CommunicationsUpdate, MediaLibraryInformation, MediaLibraryUpdate,
    BluetoothConnectionUpdate, DeviceInformationUpdate, WirelessCarPlayUpdate, NowPlayingUpdate,
    WiFiInformation, RequestAccessoryWifiConfigurationInformation, Message6801,
    StartVehicleStatusUpdates, StopVehicleStatusUpdates, PowerUpdate, DeviceAudioInformation,
    StartExternalAccessoryProtocolSession, StopExternalAccessoryProtocolSession;
// groups of received messages
extern const iap2_msg_def MediaLibraryInformationEntry, MediaItemGroup, PlaylistGroup,
    BluetoothProfiles, NowPlayingItemGroup, PlaybackGroup;
// sent
extern const iap2_msg_def IdentificationInformation, StartCallStateUpdates,
    StopCallStateUpdates, StartCommunicationsUpdates, StopCommunicationsUpdates,
    StartMediaLibraryInformation, StartMediaLibraryUpdates, StopMediaLibraryUpdates,
    PlayMediaLibraryCurrentSelection, PlayMediaLibraryItems, PlayMediaLibraryCollection,
    BluetoothComponentInformation, StartBluetoothConnectionUpdates,
    StopBluetoothConnectionUpdates, StartNowPlayingUpdates, RequestWiFiInformation,
    AccessoryWiFiConfigurationInformation, VehicleStatusUpdate, StartPowerUpdates,
    PowerSourceUpdate, StartUSBDeviceModeAudio, StopUSBDeviceModeAudio, RequestAppLaunch,
    LocationInformation;
// groups of sent messages
extern const iap2_msg_def EAProtocolGroup, USBDeviceTransportGroup, USBHostTransportGroup,
    BluetoothTransportGroup, VehicleInformationGroup, LocationInformationGroup,
    BluetoothComponentGroup, MediaItemPropertiesGroup, PlaylistPropertiesGroup,
    NowPlayingItemAttributesGroup, PlaybackAttributesGroup;
// Every message table (tests and the fuzzer walk them).
const std::vector<const iap2_msg_def*>& all();
}  // namespace iap2msg

// Thin wrappers: decode<Message> and encode<Message>.
#define IAP2_DECLARE_DECODE(M) \
  inline int decode##M(const uint8_t* b, size_t n, iap2_record* r) { \
    return iap2_decode(iap2msg::M, b, n, r); \
  }
#define IAP2_DECLARE_ENCODE(M) \
  inline int encode##M(const iap2_builder& b, uint8_t** out, uint32_t* len) { \
    return iap2_encode(b, out, len); \
  }
IAP2_DECLARE_DECODE(IdentificationRejected)
IAP2_DECLARE_DECODE(CallStateUpdate)
IAP2_DECLARE_DECODE(CommunicationsUpdate)
IAP2_DECLARE_DECODE(MediaLibraryInformation)
IAP2_DECLARE_DECODE(MediaLibraryUpdate)
IAP2_DECLARE_DECODE(BluetoothConnectionUpdate)
IAP2_DECLARE_DECODE(DeviceInformationUpdate)
IAP2_DECLARE_DECODE(WirelessCarPlayUpdate)
IAP2_DECLARE_DECODE(NowPlayingUpdate)
IAP2_DECLARE_DECODE(WiFiInformation)
IAP2_DECLARE_DECODE(RequestAccessoryWifiConfigurationInformation)
IAP2_DECLARE_DECODE(Message6801)
IAP2_DECLARE_DECODE(StartVehicleStatusUpdates)
IAP2_DECLARE_DECODE(StopVehicleStatusUpdates)
IAP2_DECLARE_DECODE(PowerUpdate)
IAP2_DECLARE_DECODE(DeviceAudioInformation)
IAP2_DECLARE_DECODE(StartExternalAccessoryProtocolSession)
IAP2_DECLARE_DECODE(StopExternalAccessoryProtocolSession)
IAP2_DECLARE_ENCODE(IdentificationInformation)
IAP2_DECLARE_ENCODE(MediaLibraryUpdate)
IAP2_DECLARE_ENCODE(StartMediaLibraryUpdates)
IAP2_DECLARE_ENCODE(PlayMediaLibraryItems)
