// HID components as the control session sees them: the component kinds the
// configuration selects, their start, reports and stop, and the media
// playback remote whose report descriptor and reports are built here.
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

// Turns the configured HID functions into identification groups and into start, report and stop
// messages. Initialisation marks the selected table entries and gives each enabled media key a
// report bit. Identification then walks the selected entries with a per-session index, and each
// written group draws a new component identifier that later messages repeat. A start, report or
// stop first reads the wanted function bit from the host's Parcel into the session; the parameter
// writers then use it to find the entry. The tables are shared by all sessions under one lock,
// while counts, masks and the walk index belong to the session.
struct HidComponent {
  // Set to 0 or 1 from the configuration; unselected entries are skipped by both the walk and the
  // request lookup.
  uint16_t selected;
  // Used as a shift count, so function 3 answers to the mask 0x08. It is also the value sent as
  // the component's function.
  uint16_t function;
  // Stays 0 until the identification group is written, then identifies the component in start,
  // report and stop messages.
  uint16_t componentId;
  const char* name;
  // Both functions may be null, in which case asking for a descriptor or report gives -1. They run
  // with the table lock held and must not take it.
  int32_t (*descriptor)(iAP2ControlSession_t* s, uint8_t* d, int32_t len, uint8_t sizeOnly);
  int32_t (*report)(iAP2ControlSession_t* s, uint8_t* d, int32_t len, uint8_t sizeOnly);
};

// One media key. While the key is off its bit is 0xFFFF, which must not be used as a shift count.
struct PbrKey {
  uint16_t enabled;
  uint16_t key;
  uint16_t usage;
  uint16_t bit;
  const char* name;
};

// Declared ahead because the component table below takes their addresses.
int32_t iAP2ControlHidPbrGetDescriptor(iAP2ControlSession_t* s, uint8_t* d, int32_t len,
                                       uint8_t sizeOnly);
int32_t iAP2ControlHidPbrReport(iAP2ControlSession_t* s, uint8_t* d, int32_t len,
                                uint8_t sizeOnly);

// Module-wide tables, written while an identification configuration is
// applied, under gHidTableLock.
std::mutex gHidTableLock;
// Position and function differ: there is no function 5, so function 6 sits at index 5. Lookups
// therefore compare the function field instead of indexing by it.
HidComponent gHidComponentList[8] = {
    {0, 0, 0, "keyboard", nullptr, nullptr},
    {0, 1, 0, "MediaPlaybackRemote", iAP2ControlHidPbrGetDescriptor, iAP2ControlHidPbrReport},
    {0, 2, 0, "AssistiveTouchPointer", nullptr, nullptr},
    {0, 3, 0, "StandardGamepadFormFitting", nullptr, nullptr},
    {0, 4, 0, "ExtGamepadFormFitting", nullptr, nullptr},
    {0, 6, 0, "ExtGamepadNonFormFitting", nullptr, nullptr},
    {0, 7, 0, "AssistiveSwitchControl", nullptr, nullptr},
    {0, 8, 0, "Headphone", nullptr, nullptr},
};
// Here position does equal the key number, and masks are matched by position, so entries must not
// be reordered. Table order also fixes the order of report bits and usages.
PbrKey giAP2HidPbrKeyList[18] = {
    {0, 0, 0x000, 0xFFFF, "Release"},
    {0, 1, 0x0B0, 0xFFFF, "Play"},
    {0, 2, 0x0B1, 0xFFFF, "Pause"},
    {0, 3, 0x0B5, 0xFFFF, "TransportRight"},
    {0, 4, 0x0B6, 0xFFFF, "TransportLeft"},
    {0, 5, 0x0B9, 0xFFFF, "Shuffle"},
    {0, 6, 0x0BC, 0xFFFF, "Repeat"},
    {0, 7, 0x0BE, 0xFFFF, "ResetAudiobookSpeed"},
    {0, 8, 0x0CA, 0xFFFF, "IncreaseAudiobookSpeed"},
    {0, 9, 0x0CB, 0xFFFF, "DecreaseAudiobookSpeed"},
    {0, 10, 0x0CD, 0xFFFF, "PlayPause"},
    {0, 11, 0x0CF, 0xFFFF, "Siri"},
    {0, 12, 0x0E2, 0xFFFF, "Mute"},
    {0, 13, 0x0E9, 0xFFFF, "Louder"},
    {0, 14, 0x0EA, 0xFFFF, "Softer"},
    {0, 15, 0x25B, 0xFFFF, "PlayMoreLikeThis"},
    {0, 16, 0x25C, 0xFFFF, "NeverPlayThisSong"},
    {0, 17, 0x262, 0xFFFF, "AddToItunesWishList"},
};
// Which entries of iAP2HidStartParams are sent: the country code (id 3) only
// when one is configured.
std::atomic<uint16_t> gHidStartParamUsed[5] = {1, 1, 1, 0, 1};

iAP2ControlSession_t* ctl(void* s) { return static_cast<iAP2ControlSession_t*>(s); }

// Index of the requested component (first selected entry whose function bit
// is the requested value), or -1.
int32_t iAP2ControlHidGetReqIdx(iAP2ControlSession_t* s) {
  // The request must hold exactly one function bit: 0x02 finds function 1, whereas 0x06 or 0
  // matches nothing. The caller holds the table lock.
  for (int32_t i = 0; i < 8; ++i) {
    if (gHidComponentList[i].selected &&
        (1u << gHidComponentList[i].function) == uint32_t(s->hidReqFunc))
      return i;
  }
  iAP2CtrlSess_LogError(s, " %s can not find ( wantedType %d)", __func__, s->hidReqFunc);
  return -1;
}

// The k-th selected entry, k being the identification walk index.
int32_t iAP2ControlHidGetCurrentIdx(iAP2ControlSession_t* s) {
  // Counts selected entries until the walk index is reached. With indices 1 and 6 selected and a
  // walk index of 1, index 1 raises k to 1 and index 6 is returned. The caller holds the table
  // lock.
  int32_t k = 0;
  for (int32_t i = 0; i < 8; ++i) {
    if (!gHidComponentList[i].selected) continue;
    if (k++ == s->hidWalk) return i;
  }
  iAP2CtrlSess_LogError(s, " %s can not find ( wantedType %d)", __func__, s->hidWalk);
  return -1;
}

// The usage items of the enabled keys, in table order.
void iAP2ControlHidPbrGetUsageList(std::vector<uint8_t>* out) {
  // Same order as the bit numbers given out during initialisation, so the first usage describes
  // bit 0, the second bit 1, and so on.
  for (const PbrKey& key : giAP2HidPbrKeyList) {
    if (!key.enabled) continue;
    // A usage below 256 takes one byte after its prefix; a larger one takes two, low byte first,
    // so 0x25B becomes 0A 5B 02.
    if (key.usage < 256) {
      out->push_back(0x09);
      out->push_back(uint8_t(key.usage));
    } else {
      out->push_back(0x0A);
      out->push_back(uint8_t(key.usage));
      out->push_back(uint8_t(key.usage >> 8));
    }
  }
}

// Builds the whole descriptor even when just its size is wanted, so both passes agree. With Play,
// Pause and PlayMoreLikeThis enabled the size is 14 + (2 + 2 + 3) + 2 + 6 + 1 = 30 bytes. With no
// keys it is 0.
int32_t iAP2ControlHidPbrGetDescriptor(iAP2ControlSession_t* s, uint8_t* d, int32_t len,
                                       uint8_t sizeOnly) {
  std::vector<uint8_t> out;
  int32_t k = s->hidPbrKeyCount;
  if (k > 0) {
    out = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, uint8_t(k)};
    iAP2ControlHidPbrGetUsageList(&out);
    out.push_back(0x81);
    out.push_back(0x02);
    // The unused bits of the last report byte are described as well, so that descriptor and report
    // agree on whole bytes. When the keys fill their bytes exactly this item is left out.
    if (s->hidPbrPadding > 0) {
      for (uint8_t b : {uint8_t(0x75), uint8_t(s->hidPbrPadding), uint8_t(0x95), uint8_t(0x01),
                        uint8_t(0x81), uint8_t(0x03)})
        out.push_back(b);
    }
    out.push_back(0xC0);
  }
  // Returns before the length test, so a sizing call needs neither a buffer nor a valid length.
  if (sizeOnly) return int32_t(out.size());
  if (int32_t(out.size()) > len) {
    iAP2CtrlSess_LogError(s, " %s limitsize %d over %d ", __func__, int(out.size()), len);
    return -1;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) memcpy(d, out.data(), out.size());
  return int32_t(out.size());
}

// Turns pressed key numbers into report bits. With keys 1, 2 and 10 on bits 0, 1 and 2, a mask of
// 0x402 presses keys 1 and 10 and gives the single byte 0x05.
int32_t iAP2ControlHidPbrReport(iAP2ControlSession_t* s, uint8_t* d, int32_t len,
                                uint8_t sizeOnly) {
  int32_t size = s->hidPbrReportSize;
  if (sizeOnly) return size;
  if (len < size) return -1;
  // 32 bits are enough: key 0 gets no bit, so at most 17 bits, or three bytes, are in use.
  uint32_t acc = 0;
  for (uint32_t n = 0; n < 32; ++n) {
    if (!(s->hidPressedMask & (1u << n))) continue;
    // This test comes before any table access, since the mask can name keys up to 31 and the table
    // ends at 17.
    if (n >= 18) {
      // Unknown and disabled keys are logged and skipped, and the rest of the report still goes
      // out. Key 0, Release, adds nothing, so a mask with it alone yields an all-zero report.
      iAP2CtrlSess_LogError(s, " %s not invalid keyValue %d max %d", __func__, int(n), 18);
    } else if (n == 0) {
    } else if (!giAP2HidPbrKeyList[n].enabled) {
      iAP2CtrlSess_LogError(s, " %s not enabled keyValue %d ", __func__, int(n));
    } else {
      acc |= 1u << giAP2HidPbrKeyList[n].bit;
    }
  }
  // Lowest byte first: bit 0 is the lowest bit of the first byte, bit 8 that of the second.
  for (int32_t i = 0; i < size; ++i) d[i] = uint8_t(acc >> (8 * i));
  return size;
}

// Gives the enabled keys consecutive bits and derives the report layout. Mask 0x406 enables keys
// 1, 2 and 10 on bits 0, 1 and 2, giving one byte with 5 padding bits; eight keys give one byte
// with none. The caller holds the table lock.
void iAP2ControlHidPbrIntInfo(iAP2ControlSession_t* s, uint32_t keyMask) {
  s->hidPbrActive = 1;
  s->hidPbrKeyCount = 0;
  s->hidPbrKeyMask = keyMask;
  for (uint16_t n = 0; n < 18; ++n) {
    PbrKey& key = giAP2HidPbrKeyList[n];
    // Key 0 stays off even if the mask names it, because releasing is expressed by cleared bits.
    if (n != 0 && (keyMask & (1u << n))) {
      key.enabled = 1;
      key.bit = uint16_t(s->hidPbrKeyCount++);
    } else {
      // Keys outside the mask are reset too, so nothing remains from an earlier configuration.
      key.enabled = 0;
      key.bit = 0xFFFF;
    }
  }
  int32_t k = s->hidPbrKeyCount;
  s->hidPbrReportSize = k / 8 + (k % 8 ? 1 : 0);
  s->hidPbrPadding = k % 8 ? 8 - k % 8 : 0;
}

// Common writer for 16-bit values: 2 when sizing, -1 when the buffer is too small, otherwise
// big-endian output.
int32_t writeId(uint8_t* d, int32_t len, uint8_t sizeOnly, uint16_t id) {
  if (sizeOnly) return 2;
  if (len < 2) return -1;
  return iAP2SessionPacketCpUint16ToUint8Be(id, d);
}

// Writers of the start, report and stop messages.
int32_t iAP2ControlHidGetIdentifer(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                   uint16_t) {
  // The size is fixed, so sizing works without the lock and even when no component matches; a
  // missing component shows up as -1 in the writing pass.
  if (sizeOnly) return 2;
  std::lock_guard<std::mutex> g(gHidTableLock);
  int32_t i = iAP2ControlHidGetReqIdx(ctl(s));
  if (i < 0) return -1;
  return writeId(d, len, 0, gHidComponentList[i].componentId);
}
int32_t iAP2ControlHidGetVendorId(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                  uint16_t) {
  return writeId(d, len, sizeOnly, ctl(s)->hidVendorId);
}
int32_t iAP2ControlHidGetProductId(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                   uint16_t) {
  return writeId(d, len, sizeOnly, ctl(s)->hidProductId);
}
int32_t iAP2ControlHidGetContryCode(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                    uint16_t) {
  if (sizeOnly) return 1;
  if (len < 1) return -1;
  d[0] = ctl(s)->hidCountryCode;
  return 1;
}
int32_t viaComponent(uint8_t* d, int32_t len, void* s, uint8_t sizeOnly, bool descriptor) {
  // Held through the call below, so the key table can't change while a descriptor or report is
  // being built from it.
  std::lock_guard<std::mutex> g(gHidTableLock);
  int32_t i = iAP2ControlHidGetReqIdx(ctl(s));
  // Applies to sizing as well, because the size depends on which component was requested.
  if (i < 0) return -1;
  const HidComponent& c = gHidComponentList[i];
  auto fn = descriptor ? c.descriptor : c.report;
  if (fn == nullptr) {
    iAP2CtrlSess_LogError(ctl(s), " %s accReport_cb==NULL %d %s ", __func__, c.function, c.name);
    return -1;
  }
  return fn(ctl(s), d, len, sizeOnly);
}
int32_t iAP2ControlHidGetDescriptor(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                    uint16_t) {
  return viaComponent(d, len, s, sizeOnly, true);
}
int32_t iAP2ControlHidGetReportByType(uint8_t* d, int32_t len, uint16_t, void* s,
                                      uint8_t sizeOnly, uint16_t) {
  return viaComponent(d, len, s, sizeOnly, false);
}

// A component's identification group, for the current component of the walk
// (under gHidTableLock): its identifier (a new transport component
// identifier when writing), its name and its HID function.
int32_t iAP2ControlHidGetIdentifier(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                    uint16_t) {
  // Returns before an identifier is drawn, so a sizing pass doesn't use one up.
  if (sizeOnly) return 2;
  int32_t i = iAP2ControlHidGetCurrentIdx(ctl(s));
  if (i < 0 || len < 2) return -1;
  // Stored in the shared table before it is written out, since later messages look the identifier
  // up there.
  gHidComponentList[i].componentId = iAP2ControlSessionGetTransportComponentID(ctl(s));
  return iAP2SessionPacketCpUint16ToUint8Be(gHidComponentList[i].componentId, d);
}
int32_t iAP2ControlHidGetName(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                              uint16_t) {
  int32_t i = iAP2ControlHidGetCurrentIdx(ctl(s));
  if (i < 0) return -1;
  // The name lookup takes no lock, which matters because the walk calls this with the table lock
  // held.
  return iap2ctl::writeText(d, len, sizeOnly, iAP2ControlHitGetComponentName(i));
}
int32_t iAP2ControlHidGetFuncEnum(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                  uint16_t) {
  if (sizeOnly) return 1;
  int32_t i = iAP2ControlHidGetCurrentIdx(ctl(s));
  if (i < 0 || len < 1) return -1;
  d[0] = uint8_t(gHidComponentList[i].function);
  return 1;
}
// A constant template: each use copies it, so the packet code gets its own modifiable array.
const iAP2SessionPacketParam_st idInfoHidComponentGroupList[3] = {
    {1, 0, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlHidGetIdentifier},
    {1, 1, kiAP2ParamTypeUtf8, 0, nullptr, iAP2ControlHidGetName},
    {1, 2, kiAP2ParamTypeEnum, 0, nullptr, iAP2ControlHidGetFuncEnum}};

// The start, report and stop messages: the requested component first.
const iAP2SessionPacketParam_st iAP2HidStartParams[5] = {
    {1, 0, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlHidGetIdentifer},
    {1, 1, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlHidGetVendorId},
    {1, 2, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlHidGetProductId},
    {0, 3, kiAP2ParamTypeUint8, 0, nullptr, iAP2ControlHidGetContryCode},
    {1, 4, kiAP2ParamTypeBlob, 0, nullptr, iAP2ControlHidGetDescriptor}};
// The identifier goes first, then the report bytes; both writers look up the component by the
// function bit stored on the session.
const iAP2SessionPacketParam_st iAP2HidReportParams[2] = {
    {1, 0, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlHidGetIdentifer},
    {1, 1, kiAP2ParamTypeBlob, 0, nullptr, iAP2ControlHidGetReportByType}};
const iAP2SessionPacketParam_st iAP2HidStopParams[1] = {
    {1, 0, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlHidGetIdentifer}};

// Reads the request from the host's Parcel: the wanted function bit, and for
// a report the pressed-key mask.
bool readRequest(iAP2ControlSession_t* s, bool report) {
  android::Parcel* p = s->hidParcel;
  if (p == nullptr) return false;
  // Rewinding lets the same Parcel be read from its start whatever was read before. The order is
  // fixed: function bit, then key mask.
  p->setDataPosition(0);
  s->hidReqFunc = p->readInt32();
  // Cleared for start and stop, so an old key mask doesn't linger on the session.
  s->hidPressedMask = report ? uint32_t(p->readInt32()) : 0;
  return true;
}

// Stores the request on the session before the packet is built, because the parameter writers read
// it from there. Gives null without a session or a Parcel.
iAP2SessionPacket* hidPacket(iAP2Link_st* link, uint8_t sessionId, uint16_t msgId, bool report,
                             iAP2SessionPacketParam_st* table, int32_t count, const char* name) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr || !readRequest(s, report)) return nullptr;
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, nullptr, 0, msgId, table, count,
                                                   name);
}

}  // namespace

extern "C" {

// Applies the configured identifiers, functions and keys to the session and the tables. A missing
// or unused configuration leaves the zeros, which deselects every component and turns the country
// code off.
void iAP2ControlHidInitInfo(iAP2ControlSession_t* s) {
  int32_t vendor = 0, product = 0, country = 0, functions = 0, keys = 0;
  {
    // The values are copied out so that this lock is released before the table lock is taken; the
    // two are not held together here.
    iap2ctl::Lock lock(&s->infoLock);
    if (s->info != nullptr && s->info->hidInUse) {
      vendor = s->info->hid[0];
      product = s->info->hid[1];
      country = s->info->hid[2];
      functions = s->info->hid[3];
      keys = s->info->hid[4];
    }
  }
  s->hidVendorId = uint16_t(vendor);
  s->hidProductId = uint16_t(product);
  s->hidCountryCode = uint8_t(country);
  // Country 0 counts as "not configured", so the parameter with id 3 is left out of the start
  // message.
  iAP2ControlHidSetStartParamUsed(s, 3, country != 0 ? 1 : 0);
  iAP2ControlHidClearCurrentIdx(s);
  s->hidSelected = 0;
  for (const HidComponent& c : gHidComponentList) {
    // With functions 0x82, bits 1 and 7 are set: the media remote and the switch control are
    // selected and the count becomes 2.
    const uint8_t wanted = (uint32_t(functions) & (1u << c.function)) ? 1 : 0;
    // Locks the table itself, so this loop must run before the lock below is taken; locking twice
    // on one thread isn't allowed.
    iAP2ControlHidSetUsed(s, c.function, wanted);
    s->hidSelected += wanted;
  }
  std::lock_guard<std::mutex> g(gHidTableLock);
  // 0x02 is the bit of function 1, the media remote. Without it the key table and the session's
  // key fields keep their former contents.
  if (uint32_t(functions) & 2u) iAP2ControlHidPbrIntInfo(s, uint32_t(keys));
  // HID messages are announced as supported when at least one component was selected.
  iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureHid, s->hidSelected > 0 ? 1 : 0);
}

void iAP2ControlHidDeinitInfo(iAP2ControlSession_t*) {}

void iAP2ControlHidSetUsed(iAP2ControlSession_t*, uint16_t function, uint8_t flag) {
  std::lock_guard<std::mutex> g(gHidTableLock);
  for (HidComponent& c : gHidComponentList)
    if (c.function == function) c.selected = flag ? 1 : 0;
}

// Matches by parameter id, not by position. The flags are atomic, so this needs no table lock, and
// a start message picks them up when it is built.
void iAP2ControlHidSetStartParamUsed(iAP2ControlSession_t*, uint16_t id, uint8_t flag) {
  for (size_t i = 0; i < sizeof iAP2HidStartParams / sizeof iAP2HidStartParams[0]; ++i)
    if (iAP2HidStartParams[i].id == id) gHidStartParamUsed[i].store(flag ? 1 : 0);
}

void iAP2ControlHidClearCurrentIdx(iAP2ControlSession_t* s) { s->hidWalk = 0; }
void iAP2ControlHidIncCurrentIdx(iAP2ControlSession_t* s) { s->hidWalk++; }

// The first selected table index while no function is requested, else -1.
int32_t iAP2ControlHidGetReqType(iAP2ControlSession_t* s) {
  if (s->hidReqFunc != 0) return -1;
  std::lock_guard<std::mutex> g(gHidTableLock);
  for (int32_t i = 0; i < 8; ++i)
    if (gHidComponentList[i].selected) return i;
  return -1;
}

// The name of table index 0 to 7; an empty text for any other.
const char* iAP2ControlHitGetComponentName(int32_t index) {
  // Needs no lock, as the names are set at compile time and the code here doesn't change them.
  return index >= 0 && index < 8 ? gHidComponentList[index].name : "";
}

// Begins a walk and returns how many groups to expect. With two components selected this gives 2,
// and the remaining count drops to 1 and then 0 as groups are produced.
int32_t iAP2ControlHidInitCurrentCompIndex(void* session, uint8_t) {
  iAP2ControlSession_t* s = ctl(session);
  iAP2ControlHidClearCurrentIdx(s);
  return s->hidSelected;
}
int32_t iAP2ControlHidGetRemainCompCnt(void* session, uint8_t) {
  iAP2ControlSession_t* s = ctl(session);
  return s->hidSelected - s->hidWalk;
}

// One selected component's identification group; advances the walk.
int32_t iAP2ControlHidGetComponentGroups(uint8_t* data, int32_t len, uint16_t, void* session,
                                       uint8_t sizeOnly, uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  // Taken here for the whole group because the three field writers rely on it and don't lock
  // themselves.
  std::lock_guard<std::mutex> g(gHidTableLock);
  if (iAP2ControlHidGetCurrentIdx(s) < 0) {
    // Advances on failure too, so the remaining count still falls and a loop driven by it comes to
    // an end.
    iAP2ControlHidIncCurrentIdx(s);
    return -1;
  }
  iAP2SessionPacketParam_st table[3];
  memcpy(table, idInfoHidComponentGroupList, sizeof(table));
  int32_t n = iAP2SessionPacketSetParamListArray(table, 3, data, len, s, sizeOnly);
  // Moves on after sizing as well as after writing. The walk has to be reset between the two
  // passes, or the second would begin past the components already sized.
  iAP2ControlHidIncCurrentIdx(s);
  return n;
}

// Builds the start message from a copy of its parameter table; the shared table stays constant.
iAP2SessionPacket* iAP2ControlHidStart(iAP2Link_st* link, uint8_t sessionId, uint8_t*, uint32_t,
                                       uint16_t msgId) {
  iAP2SessionPacketParam_st table[5];
  memcpy(table, iAP2HidStartParams, sizeof(table));
  // Overrides the template's own flags, which is how the country code gets in or stays out.
  for (int i = 0; i < 5; ++i) table[i].used = gHidStartParamUsed[i].load();
  return hidPacket(link, sessionId, msgId, false, table, 5, "iAP2HidStartParams");
}

// The one message that asks for the key mask to be read from the Parcel as well as the function
// bit.
iAP2SessionPacket* iAP2ControlHidReport(iAP2Link_st* link, uint8_t sessionId, uint8_t*, uint32_t,
                                        uint16_t msgId) {
  iAP2SessionPacketParam_st table[2];
  memcpy(table, iAP2HidReportParams, sizeof(table));
  return hidPacket(link, sessionId, msgId, true, table, 2, "iAP2HidReportParams");
}

// Carries just the component identifier, which is enough to tell which component stops.
iAP2SessionPacket* iAP2ControlHidStop(iAP2Link_st* link, uint8_t sessionId, uint8_t*, uint32_t,
                                      uint16_t msgId) {
  iAP2SessionPacketParam_st table[1];
  memcpy(table, iAP2HidStopParams, sizeof(table));
  return hidPacket(link, sessionId, msgId, false, table, 1, "iAP2HidStopParams");
}

}  // extern "C"
