#pragma once
// Device-side control messages: the device's own encoder and decoder of the
// control-session format (a 6-byte header 0x40 0x40, u16 length, u16 id, then
// parameters u16 length, u16 id, data; big-endian), the messages a device
// sends, and a peer that answers an accessory's identification.
#include <husim/record.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace iap2sim {

struct Param {
  uint16_t id = 0;
  std::vector<uint8_t> data;

  static Param none(uint16_t id) { return {id, {}}; }
  static Param u8(uint16_t id, uint8_t v) { return {id, {v}}; }
  static Param u16(uint16_t id, uint16_t v);
  static Param u32(uint16_t id, uint32_t v);
  static Param u64(uint16_t id, uint64_t v);
  // With its terminating zero.
  static Param text(uint16_t id, const std::string& s);
  static Param group(uint16_t id, const std::vector<Param>& members);
  static Param ids(uint16_t id, const std::vector<uint16_t>& list);  // u16 list

  uint16_t asU16() const;
  std::string asText() const;  // up to the first zero
  std::vector<Param> members() const;  // group members (empty when malformed)
  std::vector<uint16_t> asIds() const;
};

struct ControlMessage {
  uint16_t id = 0;
  std::vector<Param> params;

  std::vector<uint8_t> encode() const;
  // False when the bytes are not one whole message.
  static bool decode(const std::vector<uint8_t>& bytes, ControlMessage* out);
  const Param* find(uint16_t paramId) const;
  std::vector<const Param*> all(uint16_t paramId) const;
};

bool decodeParams(const uint8_t* data, size_t len, std::vector<Param>* out);

// Messages a device sends.
namespace devmsg {
constexpr uint16_t kStartIdentification = 0x1D00;
constexpr uint16_t kIdentificationInformation = 0x1D01;
constexpr uint16_t kIdentificationAccepted = 0x1D02;
constexpr uint16_t kIdentificationRejected = 0x1D03;
constexpr uint16_t kCancelIdentification = 0x1D05;
constexpr uint16_t kIdentificationInformationUpdate = 0x1D06;
constexpr uint16_t kPowerStartUpdates = 0xAE00;
constexpr uint16_t kPowerUpdate = 0xAE01;
constexpr uint16_t kPowerSourceUpdate = 0xAE03;
constexpr uint16_t kStartVehicleStatus = 0xA100;
constexpr uint16_t kVehicleStatusUpdate = 0xA101;
constexpr uint16_t kStopVehicleStatus = 0xA102;
constexpr uint16_t kNowPlayingUpdate = 0x5001;
constexpr uint16_t kStartLocation = 0xFFFA;
constexpr uint16_t kLocationInformation = 0xFFFB;
constexpr uint16_t kStopLocation = 0xFFFC;
constexpr uint16_t kDeviceInformationUpdate = 0x4E09;
constexpr uint16_t kDeviceLanguageUpdate = 0x4E0A;
constexpr uint16_t kDeviceTimeUpdate = 0x4E0B;
constexpr uint16_t kDeviceUUIDUpdate = 0x4E0C;

std::vector<uint8_t> message(uint16_t id, const std::vector<Param>& params = {});
// Vehicle status items to subscribe to (3 range, 4 outside, 5 inside, 6 warning).
std::vector<uint8_t> startVehicleStatus(const std::vector<uint16_t>& items);
// Sentence types 1-7 and optional intervals {0x8001.., value}.
std::vector<uint8_t> startLocation(const std::vector<uint16_t>& types,
                                   const std::vector<std::pair<uint16_t, uint32_t>>& intervals = {});
std::vector<uint8_t> deviceName(const std::string& name);
std::vector<uint8_t> deviceLanguage(const std::string& language);
std::vector<uint8_t> deviceUUID(const std::string& uuid);
// Only the parts given are carried.
std::vector<uint8_t> deviceTime(const uint64_t* seconds, const int16_t* zone, const int8_t* dst);
// A message of exactly `total` bytes whose parameter is filler.
std::vector<uint8_t> nowPlayingUpdate(size_t total);
}  // namespace devmsg

// External-accessory messages and datagrams a device sends.
namespace devea {
constexpr uint16_t kStartEAProtocolSession = 0xEA00;
constexpr uint16_t kStopEAProtocolSession = 0xEA01;
constexpr uint16_t kStatusEAProtocolSession = 0xEA03;
std::vector<uint8_t> start(uint8_t protocolId, uint16_t sessionId);
std::vector<uint8_t> stop(uint16_t sessionId);
// One datagram of the EA session: u16 big-endian EA session id, then data.
std::vector<uint8_t> datagram(uint16_t sessionId, const std::vector<uint8_t>& data);
}  // namespace devea

// Datagrams of the file-transfer session: byte 0 buffer id, byte 1 control
// type (1 data, 2 cancel, 4 setup with a u64 big-endian size, 6 failure).
namespace devfile {
std::vector<uint8_t> setup(uint8_t buffId, uint64_t size);
std::vector<uint8_t> cancel(uint8_t buffId);
std::vector<uint8_t> failure(uint8_t buffId);
std::vector<uint8_t> data(uint8_t buffId, const std::vector<uint8_t>& bytes);
// A whole file: its setup, then data datagrams of at most `chunk` bytes.
std::vector<std::vector<uint8_t>> file(uint8_t buffId, const std::vector<uint8_t>& bytes,
                                       size_t chunk = 512);
}  // namespace devfile

// The device's side of identification: answers StartIdentification's reply
// (IdentificationInformation) with a rejection from the script while it
// lasts, then with acceptance. Accessory messages are kept (the newest, see
// setRecordLimit).
class ControlPeer {
 public:
  using Send = std::function<void(const std::vector<uint8_t>&)>;
  explicit ControlPeer(Send send) : send_(std::move(send)) {}

  // Rejections to answer with, in order (each a list of rejected parameters).
  void scriptRejections(std::vector<std::vector<Param>> rejections) {
    rejections_ = std::move(rejections);
  }
  void start();  // sends StartIdentification
  // One accessory message (whole); false when it does not decode.
  bool onAccessoryMessage(const std::vector<uint8_t>& bytes);

  std::vector<ControlMessage> received() const { return received_.list(); }
  std::vector<ControlMessage> receivedWithId(uint16_t id) const;
  void setRecordLimit(size_t n) { received_.set_limit(n); }
  bool accepted() const { return accepted_; }

 private:
  Send send_;
  std::vector<std::vector<Param>> rejections_;
  hu::sim::Record<ControlMessage> received_;
  bool accepted_ = false;
};

}  // namespace iap2sim
