// Capability elements from a phone under the fuzzer: the element walk and
// check, a get-capabilities answer stored in a slot with the endpoint
// choice and the capability list, a remote set configuration's check, and
// the Android side's configuration form. Input: u8 selector (bits 0-1 the
// sink's flags, bit 2 a stored configuration, bit 3 an SBC override, bits
// 4-7 the acceptor SEID), then the elements.
#include <btservice/av_sink.h>
#include <ovk/btav.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size < 1 || size > 0xFFFF) return 0;
  const uint8_t sel = in[0];
  // Copies of exactly the given length, so a read past them is caught.
  std::vector<uint8_t> caps(in + 1, in + size);
  const uint16_t n = (uint16_t)caps.size();
  const uint8_t* p = caps.empty() ? nullptr : caps.data();

  uint16_t at = 0;
  while (const uint8_t* e = OvkBtAvNextServiceCapability(p, n, &at, OVK_AVDTP_ANY_CATEGORY))
    (void)OvkBtAvValidateServiceCapability(e, (uint16_t)(n - (e - p)));

  avsink::Slot slots[2];
  slots[0].seid = 1;
  slots[0].inUse = sel & 1;
  avsink::StoreCapabilities(slots[0], p, n);
  slots[1].seid = 2;
  avsink::StoreCapabilities(slots[1], p, (uint16_t)(n / 2));
  avsink::Config config;
  avsink::ParseConfig(p, n, &config);
  avsink::ChooseRemote(config, sel & 4, slots, 2);
  (void)avsink::CapabilityList(slots, 2);
  (void)avsink::ConfigElements(config);

  const uint8_t overrideRecord[14] = {0, 0, 0, 0, 0x30, 0, 0x0F, 0xF0, 0x0C, 0x03, 2, 53, 0, 0};
  const AvSinkCodecEntry vendors[1] = {{0x4F, 1, 0x30, 0x02, {}, 0, 0}};
  avsink::Local local;
  local.flags = sel & 3;
  local.stored = (sel & 4) ? &config : nullptr;
  if (sel & 8) {
    local.sbcOverride = overrideRecord;
    local.overrideLength = sizeof overrideRecord;
  }
  local.vendors = vendors;
  local.vendorCount = 1;
  (void)avsink::CheckRemoteSetConfig((uint8_t)(sel >> 4), p, n, local);
  (void)avsink::SbcCapabilities(local, 53);
  return 0;
}
