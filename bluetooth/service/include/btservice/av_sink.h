#pragma once
// A2DP sink task: stream endpoints of up to two phone links, AVDTP
// signalling through the kit's AV task, codec capabilities and media
// packets to the audio client on the A2DP sink socket.
#include <btservice/records/av_sink.h>
#include <ovk/types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVK_ANDROID_AV_SINK_PRIM 0x0529
#define AV_SINK_MAX_BITPOOL_PROPERTY "persist.sys.bt.maxbitpool"
// Header of a media packet on the A2DP sink socket (little-endian).
typedef struct AvSinkPacketHeader {
  uint32_t kind;  // 2
  uint32_t streamHandle;
  uint32_t payloadLength;
  uint32_t reserved;  // written 0
} AvSinkPacketHeader;
#define AV_SINK_PACKET_KIND 2u

void OvkAndroidAvSinkInit(void** instance);
void OvkAndroidAvSinkHandler(void** instance);
void OvkAndroidAvSinkDeinit(void** instance);
// The entry's one-second timer (value: entry index; pointer: the instance).
void OvkAndroidAvSinkTimerExpired(uint16_t value, void* instance);

#ifdef __cplusplus
}
#include <vector>

// Codec rules, free of the task's state: tests, the benchmark and the
// fuzzer call them directly.
namespace avsink {

constexpr uint8_t kKindSbc = 0x00, kKindVendor = 0xFF, kKindRefused = 0xFE;
constexpr uint32_t kVendorWithCaps = 0x0000004F;
// Maximum bitpool when the property is absent (the common SBC high-quality
// maximum; the bare default "1" would sit below the SBC minimum of 2).
constexpr uint8_t kMaxBitpoolUnset = 53;

struct Config {
  uint8_t kind = kKindSbc;
  uint16_t sampling = 0xF0;
  uint8_t channel = 0x0F, block = 0xF0, subbands = 0x0C, allocation = 0x03;
  uint8_t minBitpool = 2, maxBitpool = 250;
  uint32_t vendorId = 0;
  uint16_t codecId = 0;
  uint32_t valueA = 0, valueB = 0;
  uint8_t scmst = 0;
  bool operator==(const Config& o) const;
};

// A remote source endpoint found by discover and its capabilities.
struct Slot {
  bool queried = false, valid = false;
  uint8_t codecKind = 0, scmst = 0;
  uint8_t seid = 255, inUse = 255, mediaType = 255, endpointType = 255;
  std::vector<uint8_t> caps;
};

// What the sink offers and how it is set up.
struct Local {
  const Config* stored = nullptr;  // the entry's configuration when stored
  const uint8_t* sbcOverride = nullptr;
  uint16_t overrideLength = 0;
  uint32_t flags = 0;
  const AvSinkCodecEntry* vendors = nullptr;
  uint16_t vendorCount = 0;
};

// Maximum bitpool of the property store's "persist.sys.bt.maxbitpool".
uint8_t MaxBitpool();
// Capability elements of endpoint 1 (SBC) and of vendor record i (empty
// when the record has none).
std::vector<uint8_t> SbcCapabilities(const Local& local, uint8_t maxBitpool);
std::vector<uint8_t> VendorCapabilities(const AvSinkCodecEntry& record);
// Elements of a configuration (empty for other kinds).
std::vector<uint8_t> ConfigElements(const Config& config);
// Configuration of request 0x0006's byte form; false when its kind is not
// 0 or 0xFF or the form is shorter than the kind reads.
bool ParseConfig(const uint8_t* data, uint16_t length, Config* out);
// Local SEID of a configuration, 0 when not offered.
uint8_t LocalSeid(const Config& config, const Local& local);
// Stores a get-capabilities answer in the slot: false when it holds no
// usable media codec element.
bool StoreCapabilities(Slot& slot, const uint8_t* caps, uint16_t length);
// Result 0 usable, 1 mismatch, 2 no slot with capabilities, 3 content
// protection missing; seid 255 = none. The configuration is narrowed to one
// value per field that the returned endpoint offered (an unstored one also
// to the bitpool range both allow); a stored one only with result 0.
struct Choice {
  int result = 2;
  uint8_t seid = 255;
};
Choice ChooseRemote(Config& config, bool stored, const Slot* slots, int count);
// Check of a remote set configuration: error 0 accepts; take: the codec
// element replaces the configuration (taken holds it).
struct SetConfigCheck {
  uint8_t category = 0, error = 0;
  bool take = false;
  Config taken;
};
SetConfigCheck CheckRemoteSetConfig(uint8_t acpSeid, const uint8_t* caps, uint16_t length,
                                    const Local& local);
// The 0x8006 capability list of the valid slots.
std::vector<uint8_t> CapabilityList(const Slot* slots, int count);

}  // namespace avsink
#endif
