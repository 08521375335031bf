// A2DP sink codec rules: advertised capabilities, configuration elements,
// the choice of a remote endpoint, the check of a remote configuration and
// the capability list for the Android side.
#include <btservice/av_ctrl.h>
#include <btservice/av_sink.h>
#include <cutils/properties.h>
#include <ovk/btav.h>

#include <cstring>

namespace avsink {
namespace {

// Translates between the layouts of an audio codec choice: the AVDTP capability elements exchanged
// with the remote device, the packed form ParseConfig reads, and the block list CapabilityList
// builds. Config is the common shape in between. StoreCapabilities fills a Slot from a remote
// endpoint's list, and ChooseRemote and CapabilityList read only slots marked valid, so storing
// comes first. When the remote side does the configuring, CheckRemoteSetConfig judges its elements
// against the Local settings instead. The functions keep no state between calls; everything passes
// through their arguments.
constexpr uint8_t kSbcElementLength = 6, kVendorElementLength = 9;
// Sizes of the packed form up to and including its last byte, the scmst flag, which sits at offset
// 12 for SBC and 24 for a vendor codec.
constexpr uint16_t kSbcFormLength = 13, kVendorFormLength = 25;

uint16_t U16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
// The top byte is widened before the shift because p[3] << 24 in plain int would overflow for
// values from 0x80 up.
uint32_t U32(const uint8_t* p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void Put16(std::vector<uint8_t>& v, uint16_t x) { v.push_back(x & 0xFF); v.push_back(x >> 8); }
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}
// Length 2, then the protection type 0x0002 with its low byte first; HasProtection looks for the
// same value.
void PutProtection(std::vector<uint8_t>& v) {
  for (uint8_t b : {OVK_AVDTP_CONTENT_PROTECTION, 0x02, 0x02, 0x00}) v.push_back(b);
}

// The media codec element of a list when it is as long as its kind needs.
const uint8_t* CodecElement(const uint8_t* caps, uint16_t length) {
  uint16_t at = 0;
  const uint8_t* c = OvkBtAvNextServiceCapability(caps, length, &at, OVK_AVDTP_MEDIA_CODEC);
  // Byte 1 counts what follows the two header bytes, so at least 2 is needed before the codec type
  // in c[3] may be read. By the same count length 6 reaches c[7], the SBC maximum bitpool, and
  // length 9 reaches c[10], the vendor sampling and channel octet. Callers index that far without
  // checks of their own.
  if (!c || c[1] < 2) return nullptr;
  if (c[3] == 0x00 && c[1] < kSbcElementLength) return nullptr;
  if (c[3] == 0xFF && c[1] < kVendorElementLength) return nullptr;
  return c;
}

// Goes through all the protection elements, since one of another type may stand before the one
// looked for.
bool HasProtection(const uint8_t* caps, uint16_t length) {
  uint16_t at = 0;
  while (const uint8_t* e =
             OvkBtAvNextServiceCapability(caps, length, &at, OVK_AVDTP_CONTENT_PROTECTION))
    if (e[1] >= 2 && U16(e + 2) == 0x0002) return true;
  return false;
}

// Maps the high nibble of a codec octet to the sampling mask used in the block list. The bit order
// is reversed: 0x30 (44.1 and 48 kHz) gives 0x0080 | 0x0100 = 0x0180.
uint16_t CapSampling(uint8_t bits) {
  uint16_t s = 0;
  if (bits & 0x80) s |= 0x0008;
  if (bits & 0x40) s |= 0x0040;
  if (bits & 0x20) s |= 0x0080;
  if (bits & 0x10) s |= 0x0100;
  return s;
}

}  // namespace

// Every field counts whatever the kind, so two vendor configurations are equal only if their SBC
// fields agree too. ParseConfig and CheckRemoteSetConfig zero those fields for that kind.
bool Config::operator==(const Config& o) const {
  return kind == o.kind && sampling == o.sampling && channel == o.channel && block == o.block &&
         subbands == o.subbands && allocation == o.allocation && minBitpool == o.minBitpool &&
         maxBitpool == o.maxBitpool && vendorId == o.vendorId && codecId == o.codecId &&
         valueA == o.valueA && valueB == o.valueB && scmst == o.scmst;
}

uint8_t MaxBitpool() {
  // A marker used as the default: reading it back means the property gave no value, which is
  // reported as kMaxBitpoolUnset and not as a number.
  static const char kAbsent[] = "\x01";
  char value[PROPERTY_VALUE_MAX];
  property_get(AV_SINK_MAX_BITPOOL_PROPERTY, value, kAbsent);
  if (!strcmp(value, kAbsent)) return kMaxBitpoolUnset;
  if (!value[0]) return 99;
  uint8_t v = (uint8_t)(OvkStrToInt(value) & 0xFF);
  return v > 99 ? 99 : v;
}

// Offers the narrowest source there is: a stored SBC configuration first, then the SBC override,
// then everything. The maxBitpool argument matters only in that last case.
std::vector<uint8_t> SbcCapabilities(const Local& local, uint8_t maxBitpool) {
  std::vector<uint8_t> v = {OVK_AVDTP_MEDIA_TRANSPORT, 0x00, OVK_AVDTP_MEDIA_CODEC, 0x06,
                            0x00, 0x00};
  bool protection;
  // A stored vendor configuration does not restrict the SBC offer; the branches below then decide.
  if (local.stored && local.stored->kind == kKindSbc) {
    const Config& c = *local.stored;
    // Sampling fills the high nibble and channel mode the low one: 0x20 for 44.1 kHz with 0x01 for
    // joint stereo makes 0x21.
    v.push_back((uint8_t)(c.sampling | c.channel));
    v.push_back((uint8_t)(c.block | c.subbands | c.allocation));
    v.push_back(c.minBitpool);
    v.push_back(c.maxBitpool);
    protection = c.scmst;
  } else if (local.sbcOverride && local.overrideLength > kSbcFormLength &&
             local.sbcOverride[0] == kKindSbc) {
    // The override uses the same offsets as the packed form in ParseConfig: sampling at 4, channel
    // at 6, then block, subbands, allocation and the two bitpools.
    const uint8_t* r = local.sbcOverride;
    v.push_back((uint8_t)(r[6] | r[4]));
    v.push_back((uint8_t)(r[8] | r[7] | r[9]));
    v.push_back(r[10]);
    v.push_back(r[11]);
    protection = local.flags & 1;
  } else {
    // All bits set offers each sampling rate, channel mode, block length, subband count and
    // allocation method; 2 is the lowest bitpool.
    for (uint8_t b : {0xFF, 0xFF, 0x02}) v.push_back(b);
    v.push_back(maxBitpool);
    protection = local.flags & 1;
  }
  if (protection) PutProtection(v);
  return v;
}

// Gives an empty vector for a vendor other than kVendorWithCaps, so the caller must expect no
// elements at all. The length 9 is the media type and codec type, 4 bytes of vendor id, 2 of codec
// id and one octet of sampling and channel bits.
std::vector<uint8_t> VendorCapabilities(const AvSinkCodecEntry& r) {
  if (r.vendorId != kVendorWithCaps) return {};
  std::vector<uint8_t> v = {OVK_AVDTP_MEDIA_TRANSPORT, 0x00, OVK_AVDTP_MEDIA_CODEC, 0x09,
                            0x00, 0xFF};
  Put32(v, r.vendorId);
  Put16(v, r.codecId);
  v.push_back((uint8_t)((r.mask16 & 0xFF) | r.mask8));
  return v;
}

// Builds what is sent to configure an endpoint, so unlike the capability lists it has no media
// transport element. A kind that is neither SBC nor vendor yields an empty vector, without a
// protection element either.
std::vector<uint8_t> ConfigElements(const Config& c) {
  std::vector<uint8_t> v;
  if (c.kind == kKindSbc) {
    v = {OVK_AVDTP_MEDIA_CODEC, 0x06, 0x00, 0x00, (uint8_t)(c.sampling | c.channel),
         (uint8_t)(c.block | c.subbands | c.allocation), c.minBitpool, c.maxBitpool};
  } else if (c.kind == kKindVendor) {
    v = {OVK_AVDTP_MEDIA_CODEC, 0x09, 0x00, 0xFF};
    Put32(v, c.vendorId);
    Put16(v, c.codecId);
    v.push_back((uint8_t)(c.sampling | c.channel));
  } else {
    return v;
  }
  if (c.scmst) PutProtection(v);
  return v;
}

// Fills a local Config first and copies it out only on success, so *out is untouched when false is
// returned.
bool ParseConfig(const uint8_t* d, uint16_t length, Config* out) {
  if (!d || !length || !out) return false;
  // The SBC branch sets no kind and relies on the one Config starts with; changing that default
  // would change what is returned here and in CheckRemoteSetConfig.
  Config c;
  if (d[0] == kKindSbc) {
    if (length < kSbcFormLength) return false;
    c.sampling = U16(d + 4);
    c.channel = d[6];
    c.block = d[7];
    c.subbands = d[8];
    c.allocation = d[9];
    c.minBitpool = d[10];
    c.maxBitpool = d[11];
    c.scmst = d[12];
  } else if (d[0] == kKindVendor) {
    if (length < kVendorFormLength) return false;
    c.kind = kKindVendor;
    c.vendorId = U32(d + 4);
    c.codecId = U16(d + 8);
    c.sampling = U16(d + 10);
    c.channel = d[12];
    c.block = c.subbands = c.allocation = 0;
    c.minBitpool = c.maxBitpool = 0;
    c.valueA = U32(d + 16);
    c.valueB = U32(d + 20);
    c.scmst = d[24];
  } else {
    return false;
  }
  *out = c;
  return true;
}

// Endpoint 1 is SBC and the vendor entries follow from 2, so the entry at index 2 gives 4. Zero
// means no local endpoint fits.
uint8_t LocalSeid(const Config& c, const Local& local) {
  if (c.kind == kKindSbc) return 1;
  if (c.kind != kKindVendor) return 0;
  // At most three entries have an endpoint, in step with the upper limit of 4 in
  // CheckRemoteSetConfig.
  for (uint16_t i = 0; i < local.vendorCount && i < 3; i++) {
    // Ids and values must be equal, while for sampling and channel one shared bit is enough.
    const AvSinkCodecEntry& r = local.vendors[i];
    if (r.vendorId == c.vendorId && r.codecId == c.codecId && (r.mask16 & c.sampling) &&
        (r.mask8 & c.channel) && r.value1 == c.valueA && r.value2 == c.valueB)
      return (uint8_t)(i + 2);
  }
  return 0;
}

// Keeps a copy of the whole list, from which later calls find the codec element again. On false
// the slot keeps its earlier content.
bool StoreCapabilities(Slot& slot, const uint8_t* caps, uint16_t length) {
  const uint8_t* c = CodecElement(caps, length);
  if (!c) return false;
  slot.caps.assign(caps, caps + length);
  slot.valid = true;
  // Any codec besides SBC and vendor becomes 240. Such a slot is still valid, but ChooseRemote
  // matches only 0 and 255 and so passes over it.
  slot.codecKind = c[3] == 0x00 ? 0 : c[3] == 0xFF ? 255 : 240;
  slot.scmst = HasProtection(caps, length);
  return true;
}

namespace {

// The lowest bit of a field. The SBC bit orders make it the preferred value
// of what both sides allow: 48 kHz, then 44.1, 32 and 16 kHz; joint stereo,
// stereo, dual channel, mono; 16, 12, 8 and 4 blocks; 8 subbands, then 4;
// loudness, then SNR.
uint8_t Lowest(unsigned bits) { return (uint8_t)(bits & (0u - bits)); }

// One value per field out of those both the configuration and the remote's
// SBC element hold, and a bitpool range inside the remote's: false when a
// field has none in common (an empty field is no valid offer) or the ranges
// do not meet.
bool NarrowSbc(Config& cfg, bool stored, const uint8_t* c) {
  uint8_t a = c[4], b = c[5], cmin = c[6], cmax = c[7];
  // The masks keep sampling apart from channel, and block from subbands and allocation, in their
  // shared octets. With 0x30 allowed locally and 0xFF offered, sampling becomes 0x10, which is 48
  // kHz.
  uint8_t sampling = Lowest(cfg.sampling & a & 0xF0), channel = Lowest(cfg.channel & a & 0x0F),
          block = Lowest(cfg.block & b & 0xF0), subbands = Lowest(cfg.subbands & b & 0x0C),
          allocation = Lowest(cfg.allocation & b & 0x03);
  if (!sampling || !channel || !block || !subbands || !allocation) return false;
  uint8_t lo = cfg.minBitpool, hi = cfg.maxBitpool;
  // A stored range must fit whole inside the remote's, otherwise the endpoint is refused; one not
  // stored is clipped. Against a remote range of 10 to 40, a range of 2 to 53 fails if stored and
  // becomes 10 to 40 if not.
  if (stored) {
    if (lo < cmin || hi > cmax) return false;
  } else {
    if (cmin > lo) lo = cmin;
    if (cmax < hi) hi = cmax;
  }
  // Clipping ranges that do not meet crosses the ends: 2 to 30 against 35 to 50 gives 35 and 30.
  if (lo > hi) return false;
  cfg.sampling = sampling;
  cfg.channel = channel;
  cfg.block = block;
  cfg.subbands = subbands;
  cfg.allocation = allocation;
  cfg.minBitpool = lo;
  cfg.maxBitpool = hi;
  return true;
}

// The same for a vendor element: its codec must be the configuration's;
// stereo when both allow it, else the lowest channel bit.
bool NarrowVendor(Config& cfg, const uint8_t* c) {
  if (!(U32(c + 4) == cfg.vendorId && U16(c + 8) == cfg.codecId && cfg.valueA == 0 &&
        cfg.valueB == 0))
    return false;
  unsigned channels = c[10] & 0x0F & cfg.channel;
  uint8_t sampling = Lowest(c[10] & 0xF0 & cfg.sampling);
  // Lowest alone would turn 0x03 into 0x01, so the stereo bit is tested first.
  uint8_t channel = (channels & 0x02) ? 0x02 : Lowest(channels);
  if (!sampling || !channel) return false;
  cfg.sampling = sampling;
  cfg.channel = channel;
  return true;
}

}  // namespace

// Each endpoint is measured against the configuration as it came in; the
// configuration leaves narrowed to the offer of the endpoint returned, so
// that what is set (and reported) holds only values that endpoint offered.
// A stored one is left as it is when no endpoint is usable.
Choice ChooseRemote(Config& cfg, bool stored, const Slot* slots, int count) {
  // Prefers a free endpoint that fits, and stops at the first. Failing that it returns the last
  // fitting one in use, and failing that the first that lacks only the content protection asked
  // for.
  Choice out;
  int fallback = -1;
  Config fallbackCfg;
  bool chosen = false;
  for (int i = 0; i < count && !chosen; i++) {
    const Slot& s = slots[i];
    if (!s.valid) continue;
    const uint8_t* c = CodecElement(s.caps.data(), (uint16_t)s.caps.size());
    if (!c) continue;
    Config trial = cfg;
    if (cfg.kind == kKindSbc) {
      if (s.codecKind != 0) continue;
      if (!NarrowSbc(trial, stored, c)) {
        out.result = 1;
        continue;
      }
    } else if (cfg.kind == kKindVendor) {
      if (s.codecKind != 255) continue;
      if (!NarrowVendor(trial, c)) {
        out.result = 1;
        continue;
      }
    } else {
      continue;
    }
    // Protection is checked after narrowing, so result 3 means the codec itself fitted, whereas 1
    // means it did not.
    if (cfg.scmst && !s.scmst) {
      out.result = 3;
      // Set only when there is no fallback yet, so an endpoint without protection does not
      // displace one that is in use but fits fully.
      if (fallback < 0) {
        fallback = i;
        fallbackCfg = trial;
      }
      continue;
    }
    out.result = 0;
    if (!s.inUse) {
      out.seid = s.seid;
      cfg = trial;
      chosen = true;
    } else {
      // Overwrites any earlier fallback, including one without protection.
      fallback = i;
      fallbackCfg = trial;
    }
  }
  if (!chosen && fallback >= 0) {
    out.seid = slots[fallback].seid;
    // A stored configuration changes only when it is to be set.
    if (out.result == 0 || !stored) cfg = fallbackCfg;
  }
  return out;
}

SetConfigCheck CheckRemoteSetConfig(uint8_t acpSeid, const uint8_t* caps, uint16_t length,
                                    const Local& local) {
  // The checks run in a fixed order, and the first failure decides the category and error
  // reported: endpoint id, each element in turn, codec element, then the stored configuration or
  // the override.
  SetConfigCheck r;
  uint16_t at = 0;
  const uint8_t* first = OvkBtAvNextServiceCapability(caps, length, &at, OVK_AVDTP_ANY_CATEGORY);
  // Besides 1, the vendor endpoints are accepted as far as they exist: with a vendorCount of 2
  // these are 2 and 3.
  if (acpSeid != 1 && !(acpSeid >= 2 && acpSeid < 2 + local.vendorCount && acpSeid <= 4)) {
    r.category = first ? first[0] : 0;
    r.error = OVK_AVDTP_BAD_ACP_SEID;
    return r;
  }
  bool codecSeen = false;
  uint8_t scmst = 0;
  // The look at the first element moved the position, so the walk must start again from zero.
  at = 0;
  // Codec elements are only noted here and examined after the walk. Elements other than codec and
  // protection go to the validator with the bytes left from their start: at offset 2 of a 10-byte
  // list, that is 8.
  while (const uint8_t* e = OvkBtAvNextServiceCapability(caps, length, &at,
                                                         OVK_AVDTP_ANY_CATEGORY)) {
    if (e[0] == OVK_AVDTP_MEDIA_CODEC) {
      codecSeen = true;
    } else if (e[0] == OVK_AVDTP_CONTENT_PROTECTION) {
      scmst = 1;
      if (!(local.flags & 1)) {
        r.category = OVK_AVDTP_CONTENT_PROTECTION;
        r.error = OVK_AVDTP_UNSUPPORTED_CONFIGURATION;
        return r;
      }
    } else if (uint8_t err = OvkBtAvValidateServiceCapability(e, (uint16_t)(length - (e - caps)))) {
      r.category = e[0];
      r.error = err;
      return r;
    }
  }
  const uint8_t* c = CodecElement(caps, length);
  auto reject = [&](uint8_t error) {
    // Names the codec category when an element was present but unusable, and 0 when the list had
    // none.
    r.category = codecSeen ? OVK_AVDTP_MEDIA_CODEC : 0;
    r.error = error;
    return r;
  };
  if (!c) return reject(OVK_AVDTP_BAD_PAYLOAD_FORMAT);
  // With a stored configuration the remote must ask for exactly that, protection included. A
  // stored octet of 0x21 refuses 0x31 although it contains the same bits. On a match take is not
  // set here, as the configuration is already held.
  if (local.stored) {
    const Config& s = *local.stored;
    bool equal;
    if (s.kind == kKindSbc)
      equal = c[3] == 0x00 && c[4] == (uint8_t)(s.sampling | s.channel) &&
              c[5] == (uint8_t)(s.block | s.subbands | s.allocation) && c[6] == s.minBitpool &&
              c[7] == s.maxBitpool;
    else
      equal = s.kind == kKindVendor && c[3] == 0xFF && U32(c + 4) == s.vendorId &&
              U16(c + 8) == s.codecId && c[10] == (uint8_t)(s.sampling | s.channel);
    if (!equal || s.scmst != scmst) return reject(OVK_AVDTP_BAD_STATE);
    return r;
  }
  if (local.sbcOverride && local.overrideLength > kSbcFormLength &&
      local.sbcOverride[0] == kKindSbc) {
    const uint8_t* o = local.sbcOverride;
    // The bitpool range must lie inside the override's: limits of 2 to 53 admit 10 to 40 but not
    // 10 to 60.
    if (!(c[1] == kSbcElementLength && (c[2] >> 4) == 0 && c[3] == 0x00 &&
          (c[4] & (o[4] | o[6])) && (c[5] & (o[7] | o[8] | o[9])) && c[6] >= o[10] &&
          c[7] <= o[11]))
      return reject(OVK_AVDTP_UNSUPPORTED_CONFIGURATION);
  }
  r.take = true;
  Config& t = r.taken;
  t.scmst = scmst;
  // Splits the octets with the masks NarrowSbc uses: 0x21 becomes sampling 0x20 and channel 0x01.
  if (c[3] == 0x00) {
    t.sampling = c[4] & 0xF0;
    t.channel = c[4] & 0x0F;
    t.block = c[5] & 0xF0;
    t.subbands = c[5] & 0x0C;
    t.allocation = c[5] & 0x03;
    t.minBitpool = c[6];
    t.maxBitpool = c[7];
  } else if (c[3] == 0xFF) {
    t.kind = kKindVendor;
    t.vendorId = U32(c + 4);
    t.codecId = U16(c + 8);
    t.sampling = c[10] & 0xF0;
    t.channel = c[10] & 0x0F;
    t.block = t.subbands = t.allocation = t.minBitpool = t.maxBitpool = 0;
  } else {
    // For another codec only the type byte is taken over; the codec fields stay as Config starts
    // them.
    t.kind = c[3];
  }
  return r;
}

// Each block starts with a 16-bit type, a 16-bit zero and a 32-bit length that includes these 8
// bytes. A change to a block's fields must change its length too.
std::vector<uint8_t> CapabilityList(const Slot* slots, int count) {
  uint8_t* list = nullptr;
  uint32_t length = 0;
  auto append = [&](const std::vector<uint8_t>& block) {
    DataBlockListAppend(&list, &length, block.data(), (uint32_t)block.size());
  };
  for (int i = 0; i < count; i++) {
    const Slot& s = slots[i];
    if (!s.valid) continue;
    const uint8_t* c = CodecElement(s.caps.data(), (uint16_t)s.caps.size());
    if (!c) continue;
    std::vector<uint8_t> b;
    if (c[3] == 0x00) {
      Put16(b, 0x0802);
      Put16(b, 0);
      // 8 header bytes, 2 of sampling mask and 6 single bytes make 16.
      Put32(b, 16);
      Put16(b, CapSampling(c[4] & 0xF0));
      for (uint8_t x : {(uint8_t)(c[4] & 0x0F), (uint8_t)(c[5] & 0xF0), (uint8_t)(c[5] & 0x0C),
                        (uint8_t)(c[5] & 0x03), c[6], c[7]})
        b.push_back(x);
    } else if (c[3] == 0xFF && U32(c + 4) == kVendorWithCaps) {
      Put16(b, 0x0806);
      Put16(b, 0);
      Put32(b, 24);
      Put16(b, U16(c + 8));
      Put16(b, CapSampling(c[10] & 0xF0));
      b.push_back((c[10] & 0x02) ? 2 : 0);
      // Three zero bytes bring the offset from 13 to 16, so the two 32-bit zeros after them are
      // aligned and the block ends at 24.
      for (int k = 0; k < 3; k++) b.push_back(0);
      Put32(b, 0);
      Put32(b, 0);
    } else {
      continue;
    }
    append(b);
    // The protection block directly follows the codec block of the same endpoint; their order is
    // what ties them together, as neither carries an endpoint id.
    if (s.scmst) {
      std::vector<uint8_t> p;
      Put16(p, 0x8001);
      Put16(p, 0);
      Put32(p, 12);
      Put16(p, 2);
      Put16(p, 0);
      append(p);
    }
  }
  // The bytes are copied before the list is freed. If no slot qualified, the length is still 0 and
  // the result is empty.
  std::vector<uint8_t> out(list, list + length);
  OvkMemFree(list);
  return out;
}

}  // namespace avsink
