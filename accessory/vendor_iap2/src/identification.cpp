// Identification: the feature and message switches, IdentificationInformation
// and its update, and the device's rejection, acceptance and cancellation.
#include <mutex>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

// One control message. Only used changes at run time, under gSwitchLock; it is the message's own
// switch and counts in addition to the switch of the feature that holds it.
struct MsgRow {
  uint32_t id;
  uint32_t direction;  // 0 accessory to device, 1 device to accessory
  int8_t used;
};

// A group of messages switched together. When idenParam is not 255 the feature also depends on
// that parameter's switch in gIdenUsed, so both must be 1 for it to count as in use. initial is
// what iAP2ControlIden_Init copies into used.
struct FeatureRow {
  MsgRow* msgs;
  int32_t count;
  uint8_t idenParam;  // 255: none
  uint8_t type;
  int8_t used;
  int8_t initial;
};

MsgRow gPower[] = {{0xAE00, 0, 1}, {0xAE01, 1, 1}, {0xAE02, 0, 1}, {0xAE03, 0, 1}};
MsgRow gLocation[] = {{0xFFFA, 1, 1}, {0xFFFB, 0, 1}, {0xFFFC, 1, 1}};
MsgRow gVehicle[] = {{0xA100, 1, 1}, {0xA101, 0, 1}, {0xA102, 1, 1}};
MsgRow gNowPlaying[] = {{0x5000, 0, 1}, {0x5001, 1, 1}, {0x5002, 0, 1}, {0x5003, 0, 1}};
MsgRow gMediaLibrary[] = {{0x4C00, 0, 1}, {0x4C01, 1, 1}, {0x4C02, 0, 1}, {0x4C03, 0, 1},
                          {0x4C04, 1, 1}, {0x4C05, 0, 1}, {0x4C06, 0, 1}, {0x4C07, 0, 1},
                          {0x4C08, 0, 1}, {0x4C09, 0, 1}};
MsgRow gEA[] = {{0xEA00, 1, 1}, {0xEA01, 1, 1}, {0xEA03, 0, 1}};
MsgRow gDevNoti[] = {{0x4E09, 1, 1}, {0x4E0A, 1, 1}, {0x4E0B, 1, 1}, {0x4E0C, 1, 1}};
MsgRow gTelephony[] = {{0x4154, 0, 1}, {0x4155, 1, 1}, {0x4156, 0, 1}, {0x4157, 0, 1},
                       {0x4158, 1, 1}, {0x4159, 0, 1}, {0x415A, 0, 1}, {0x415B, 0, 1},
                       {0x415C, 0, 1}, {0x415D, 0, 1}, {0x415E, 0, 1}, {0x415F, 0, 1},
                       {0x4160, 0, 1}, {0x4161, 0, 1}, {0x4170, 0, 1}, {0x4171, 1, 1},
                       {0x4172, 0, 1}};
MsgRow gBt[] = {{0x4E01, 0, 1}, {0x4E03, 0, 1}, {0x4E04, 1, 1}, {0x4E05, 0, 1}};
MsgRow gHid[] = {{0x6800, 0, 1}, {0x6801, 1, 1}, {0x6802, 0, 1}, {0x6803, 0, 1}};
MsgRow gAppLaunch[] = {{0xEA02, 0, 1}};

// Fills the first two FeatureRow fields, pointer and count, from one array, so a row added to a
// message table is counted by itself: gPower gives 4. The argument must be a true array, as sizeof
// on a pointer would give a wrong count.
#define ROWS(a) a, int32_t(sizeof(a) / sizeof(a[0]))
// Row order here is also the order in which message ids are written into parameters 6 and 7.
FeatureRow iAP2CtlMsgList[] = {
    {ROWS(gPower), 255, kiAP2FeaturePower, 1, 1},
    {ROWS(gLocation), 22, kiAP2FeatureLocation, 1, 1},
    {ROWS(gVehicle), 21, kiAP2FeatureVehicleStatus, 1, 1},
    {ROWS(gNowPlaying), 255, kiAP2FeatureNowPlaying, 1, 1},
    {ROWS(gMediaLibrary), 255, kiAP2FeatureMediaLibrary, 0, 0},
    {ROWS(gEA), 10, kiAP2FeatureEA, 1, 1},
    {ROWS(gDevNoti), 255, kiAP2FeatureDevNotification, 1, 1},
    {ROWS(gTelephony), 255, kiAP2FeatureTelephony, 1, 1},
    {ROWS(gBt), 17, kiAP2FeatureBtConnection, 0, 0},
    {ROWS(gHid), 18, kiAP2FeatureHid, 0, 0},
    {ROWS(gAppLaunch), 10, kiAP2FeatureAppLaunch, 1, 1},
};
#undef ROWS

// These two ids stand in no feature table, so iAP2ControlIden_GetSupportedCtlMsgCmdUsed answers 1
// for them before it searches, and no switch can turn them off.
const uint16_t iAP2CtlDefaultMsgs[] = {0x1D01, 0x1D06};
const uint16_t iAP2CtlDevNotiMatchTable[] = {0x4E09, 0x4E0A, 0x4E0B, 0x4E0C};

// Identification parameter ids and their in-use switches.
const uint16_t kIdenIds[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 18, 20, 21, 22};
// Indexed by position in kIdenIds, not by parameter id: id 16 is at index 14 and id 22 at index
// 19. Go through idenIndex to reach an entry.
int8_t gIdenUsed[20];
int8_t gVehicleItems[7];   // by item id, 3-6 used
// Stored from index 0, so item 17 is entry 0 and item 23 is entry 6.
int8_t gLocationItems[7];  // items 17-23

// One lock for every process-wide switch table (recursive: a creation holds
// it while applying its configuration, a build while it runs both passes).
std::recursive_mutex gSwitchLock;

// Answers -1 for ids missing from the table, such as 14, 15 or 19. Callers must test for that
// before indexing gIdenUsed.
int idenIndex(uint16_t id) {
  for (int i = 0; i < 20; ++i)
    if (kIdenIds[i] == id) return i;
  return -1;
}

// Like the other functions ending in Locked, it expects the caller to hold gSwitchLock. The
// pointer leads into the shared table, so use it only while the lock is held.
FeatureRow* featureLocked(int32_t type) {
  for (FeatureRow& f : iAP2CtlMsgList)
    if (f.type == type) return &f;
  return nullptr;
}

// Sets the feature and, where it has one, its identification parameter: for location that is used
// plus the switch of parameter 22. The message rows keep their values until
// iAP2ControlIden_InitSupportedCtlMsg copies the feature switch into them. An unknown type changes
// nothing.
void setFeatureLocked(int32_t type, int8_t flag) {
  FeatureRow* f = featureLocked(type);
  if (f == nullptr) return;
  f->used = flag;
  if (f->idenParam != 255) {
    int i = idenIndex(f->idenParam);
    if (i >= 0) gIdenUsed[i] = flag;
  }
}

// Both switches must be on, so a feature whose parameter the device rejected reads as unused even
// though its own used is still 1.
bool featureUsedLocked(int32_t type) {
  FeatureRow* f = featureLocked(type);
  if (f == nullptr || f->used != 1) return false;
  if (f->idenParam == 255) return true;
  int i = idenIndex(f->idenParam);
  return i >= 0 && gIdenUsed[i] == 1;
}

// Both ends are included and every feature is searched. Ids in the range that no table holds are
// passed over without a sign, so 0x415A to 0x4161 changes exactly the eight telephony rows.
void setMsgRangeLocked(uint16_t from, uint16_t to, int8_t flag) {
  for (FeatureRow& f : iAP2CtlMsgList)
    for (int32_t i = 0; i < f.count; ++i)
      if (f.msgs[i].id >= from && f.msgs[i].id <= to) f.msgs[i].used = flag;
}

bool idenUsedLocked(uint16_t id) {
  int i = idenIndex(id);
  return i >= 0 && gIdenUsed[i] == 1;
}

// ---- writers of IdentificationInformation ----

iAP2ControlSession_t* ctl(void* session) { return static_cast<iAP2ControlSession_t*>(session); }

// paramId doubles as the index into the six identification strings, which is why this writer
// serves parameters 0 to 5 only. The buffer limits a text to 1023 bytes plus the terminator.
int32_t wString(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly,
                uint16_t paramId) {
  char text[1024];
  iAP2ControlInfo_GetString(ctl(session), paramId, text, sizeof(text));
  return iap2ctl::writeText(data, len, sizeOnly, text);
}

// Direction 0, accessory to device. The size pass and the write pass run the same selection, so
// their lengths agree as long as the switches do not change in between.
int32_t wSent(uint8_t* data, int32_t len, uint16_t, void*, uint8_t sizeOnly, uint16_t) {
  return iAP2ControlIden_MessagesSentByType(data, len, 0, sizeOnly);
}
int32_t wReceived(uint8_t* data, int32_t len, uint16_t, void*, uint8_t sizeOnly, uint16_t) {
  return iAP2ControlIden_MessagesSentByType(data, len, 1, sizeOnly);
}

// The size is fixed, so the size pass returns before reading the information. The value is cut to
// one byte when written.
int32_t wPowerSrcType(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly,
                      uint16_t) {
  if (sizeOnly) return 1;
  if (len < 1) return -1;
  data[0] = uint8_t(iAP2ControlInfo_GetValue(ctl(session), 8));
  return 1;
}

// Same scheme as wPowerSrcType with two bytes. The value is cut to 16 bits, so 65536 would be
// written as 0.
int32_t wMaxCurrent(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly,
                    uint16_t) {
  if (sizeOnly) return 2;
  if (len < 2) return -1;
  return iAP2SessionPacketCpUint16ToUint8Be(uint16_t(iAP2ControlInfo_GetValue(ctl(session), 9)), data);
}

// Writes one protocol per call and moves idenEaPos on. The size pass moves it as well, so
// startRows has to reset the position before each pass. infoLock is held throughout because p
// refers into the list.
int32_t wEaProtocol(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly,
                    uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  iap2ctl::Lock lock(&s->infoLock);
  const auto& list = s->info->protocols;
  int32_t pos = s->idenEaPos++;
  if (pos < 0 || size_t(pos) >= list.size()) return 0;
  const iAP2ControlInfoProtocol& p = list[pos];
  iap2ctl::GroupWriter w(data, len, sizeOnly);
  w.u8(0, uint8_t(p.id));
  w.text(1, p.name);
  w.u8(2, uint8_t(p.matchAction));
  if (p.nativeTransport) {
    uint16_t id = 0;
    // An id is asked for only when bytes are really written. The size pass passes 0 instead, which
    // takes the same parameter width and keeps both passes equal in length.
    if (!sizeOnly) {
      id = iAP2ControlSessionGetTransportComponentID(s);
      // Keeps the id of the first native transport protocol in this packet. wUsb writes the same
      // id later, which ties the USB component to that protocol.
      if (s->idenNativeComponentId == 0) s->idenNativeComponentId = id;
    }
    w.u16(3, id);
  }
  if (p.fifth) w.none(4);
  return w.result();
}

int32_t wBundleSeed(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly,
                    uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  iap2ctl::Lock lock(&s->infoLock);
  return iap2ctl::writeText(data, len, sizeOnly, s->info->bundleSeedId);
}

// An index outside the language list falls back to the first language: index 5 with three
// languages gives entry 0. With an empty list even entry 0 is missing and the text is empty.
int32_t wCurrentLanguage(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly,
                         uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  int32_t index = iAP2ControlInfo_GetValue(s, 12);
  if (index < 0 || index >= iAP2ControlInfo_GetSupportedLanguageCnt(s)) index = 0;
  char text[1024];
  iAP2ControlInfo_GetLanguageString(s, index, text, sizeof(text));
  return iap2ctl::writeText(data, len, sizeOnly, text);
}

// Writes the next language and advances. The position is changed without infoLock; it relies on
// the identification lock that callers of buildInformation hold.
int32_t wLanguage(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly,
                  uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  char text[1024];
  iAP2ControlInfo_GetLanguageString(s, s->idenLanguagePos++, text, sizeof(text));
  return iap2ctl::writeText(data, len, sizeOnly, text);
}

// One USB transport per call, by the same position scheme as wEaProtocol. Answers 0 once the
// position is past the list.
int32_t wUsb(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly, uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  iap2ctl::Lock lock(&s->infoLock);
  int32_t pos = s->idenUsbPos++;
  if (pos < 0 || size_t(pos) >= s->info->usb.size()) return 0;
  const iAP2ControlInfoUsb& u = s->info->usb[pos];
  iap2ctl::GroupWriter w(data, len, sizeOnly);
  // Uses the id left by wEaProtocol, so row 10 has to be written before row 16. It is 0 when no
  // protocol asked for native transport.
  w.u16(0, sizeOnly ? 0 : s->idenNativeComponentId);
  w.text(1, u.name);
  if (u.first) w.none(2);
  // The interface number is meaningful only with this flag, so parameters 3 and 4 go together or
  // not at all.
  if (u.second) {
    w.u8(3, uint8_t(u.interfaceNumber));
    w.none(4);
  }
  return w.result();
}

// One Bluetooth transport per call, always with a six byte address in parameter 3.
int32_t wBt(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly, uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  iap2ctl::Lock lock(&s->infoLock);
  int32_t pos = s->idenBtPos++;
  if (pos < 0 || size_t(pos) >= s->info->bt.size()) return 0;
  const iAP2ControlInfoBt& b = s->info->bt[pos];
  iap2ctl::GroupWriter w(data, len, sizeOnly);
  // Stored in the list entry itself and not just written, so the id stays with the transport after
  // the packet is built. b refers to the same entry, so the next line already sees the new value.
  if (!sizeOnly) s->info->bt[pos].componentId = iAP2ControlSessionGetTransportComponentID(s);
  w.u16(0, b.componentId);
  w.text(1, b.name);
  if (b.flag) w.none(2);
  w.param(3, b.mac, 6);
  return w.result();
}

// A single group, not repeated, so it needs no position. The size pass sends 0 for the component
// id to avoid asking for one.
int32_t wVehicleInfo(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly,
                     uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  iap2ctl::Lock lock(&s->infoLock);
  iap2ctl::GroupWriter w(data, len, sizeOnly);
  w.u16(0, sizeOnly ? 0 : iAP2ControlSessionGetTransportComponentID(s));
  w.text(1, s->info->vehicleName);
  w.u8(2, uint8_t(s->info->engineType));
  w.text(6, s->info->vehicleDisplayName);
  return w.result();
}

// A component whose items are switched on process-wide: its id, its name and
// an empty parameter for each item in use (item i goes as parameter
// firstParam + i; items below firstItem or listed in `skip` never go).
int32_t wSwitchedComponent(uint8_t* data, int32_t len, void* session, uint8_t sizeOnly,
                           const int8_t (&switches)[7], std::string iAP2ControlInfo_st::*name,
                           int firstItem, int skip, uint16_t firstParam) {
  iAP2ControlSession_t* s = ctl(session);
  // A copy of the switches, so the loop below does not read the shared table.
  int8_t items[7];
  {
    // During a build the caller already holds this recursive lock and this only nests. The order
    // is gSwitchLock first, infoLock second; taking them the other way round could deadlock
    // against a build.
    std::lock_guard<std::recursive_mutex> g(gSwitchLock);
    memcpy(items, switches, sizeof(items));
  }
  iap2ctl::Lock lock(&s->infoLock);
  iap2ctl::GroupWriter w(data, len, sizeOnly);
  w.u16(0, sizeOnly ? 0 : iAP2ControlSessionGetTransportComponentID(s));
  w.text(1, s->info->*name);
  // Vehicle items use firstParam 0, so item 4 becomes parameter 4. Location uses 17, so index 2
  // becomes parameter 19. A skip of -1 matches no index and leaves nothing out.
  for (int i = firstItem; i < 7; ++i)
    if (i != skip && items[i]) w.none(uint16_t(firstParam + i));
  return w.result();
}

// Vehicle status: items 3, 4 and 6 as parameters 3, 4 and 6.
int32_t wVehicleStatus(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly,
                       uint16_t) {
  return wSwitchedComponent(data, len, session, sizeOnly, gVehicleItems,
                            &iAP2ControlInfo_st::vehicleName, 3, 5, 0);
}

// Location: items 0-6 (17-23) as parameters 17-23.
int32_t wLocation(uint8_t* data, int32_t len, uint16_t, void* session, uint8_t sizeOnly,
                  uint16_t) {
  return wSwitchedComponent(data, len, session, sizeOnly, gLocationItems,
                            &iAP2ControlInfo_st::locationName, 0, -1, 17);
}

// Repeated rows: start resets the position and answers the count, left
// answers what is left, for a list of the identification information.
template <class List, List iAP2ControlInfo_st::*list, int32_t iAP2ControlSession_t::*pos>
int32_t startRows(void* session, uint8_t) {
  // Called before each pass; without the reset the second pass would begin where the first ended
  // and find no rows.
  iAP2ControlSession_t* s = ctl(session);
  iap2ctl::Lock lock(&s->infoLock);
  s->*pos = 0;
  return int32_t((s->info->*list).size());
}
// The writers advance the position themselves, so after two of three rows this gives 1 and after
// the last one 0.
template <class List, List iAP2ControlInfo_st::*list, int32_t iAP2ControlSession_t::*pos>
int32_t leftRows(void* session, uint8_t) {
  iAP2ControlSession_t* s = ctl(session);
  iap2ctl::Lock lock(&s->infoLock);
  return int32_t((s->info->*list).size()) - s->*pos;
}
// Expands to two table fields, the start and the left function, bound to one list and its
// position. Both must name the same pair, or the count would not follow the writer.
#define ROWS_OF(field, position)                                                        \
  startRows<decltype(iAP2ControlInfo_st::field), &iAP2ControlInfo_st::field,            \
            &iAP2ControlSession_t::position>,                                           \
      leftRows<decltype(iAP2ControlInfo_st::field), &iAP2ControlInfo_st::field,         \
               &iAP2ControlSession_t::position>

// Languages have their own pair of functions because the count comes from
// iAP2ControlInfo_GetSupportedLanguageCnt, which takes infoLock itself and allows for absent
// information.
int32_t startLanguage(void* session, uint8_t) {
  ctl(session)->idenLanguagePos = 0;
  return iAP2ControlInfo_GetSupportedLanguageCnt(ctl(session));
}
int32_t leftLanguage(void* session, uint8_t) {
  return iAP2ControlInfo_GetSupportedLanguageCnt(ctl(session)) - ctl(session)->idenLanguagePos;
}

// Rows must stand in the same order as kIdenIds, because buildInformation matches switches to rows
// by index. Only rows that can repeat carry start and left functions. The leading 1 is a
// placeholder that each build overwrites.
const iAP2SessionPacketParamForMulti_st iAP2IdenInfoMsgList[20] = {
    {1, 0, kiAP2ParamTypeUtf8, 0, nullptr, wString, nullptr, nullptr},
    {1, 1, kiAP2ParamTypeUtf8, 0, nullptr, wString, nullptr, nullptr},
    {1, 2, kiAP2ParamTypeUtf8, 0, nullptr, wString, nullptr, nullptr},
    {1, 3, kiAP2ParamTypeUtf8, 0, nullptr, wString, nullptr, nullptr},
    {1, 4, kiAP2ParamTypeUtf8, 0, nullptr, wString, nullptr, nullptr},
    {1, 5, kiAP2ParamTypeUtf8, 0, nullptr, wString, nullptr, nullptr},
    {1, 6, kiAP2ParamTypeBlob, 0, nullptr, wSent, nullptr, nullptr},
    {1, 7, kiAP2ParamTypeBlob, 0, nullptr, wReceived, nullptr, nullptr},
    {1, 8, kiAP2ParamTypeEnum, 0, nullptr, wPowerSrcType, nullptr, nullptr},
    {1, 9, kiAP2ParamTypeUint16, 0, nullptr, wMaxCurrent, nullptr, nullptr},
    {1, 10, kiAP2ParamTypeGroup, 0, nullptr, wEaProtocol, ROWS_OF(protocols, idenEaPos)},
    {1, 11, kiAP2ParamTypeUtf8, 0, nullptr, wBundleSeed, nullptr, nullptr},
    {1, 12, kiAP2ParamTypeUtf8, 0, nullptr, wCurrentLanguage, nullptr, nullptr},
    {1, 13, kiAP2ParamTypeUtf8, 0, nullptr, wLanguage, startLanguage, leftLanguage},
    {1, 16, kiAP2ParamTypeGroup, 0, nullptr, wUsb, ROWS_OF(usb, idenUsbPos)},
    {1, 17, kiAP2ParamTypeGroup, 0, nullptr, wBt, ROWS_OF(bt, idenBtPos)},
    {1, 18, kiAP2ParamTypeGroup, 0, nullptr, iAP2ControlHidGetComponentGroups,
     iAP2ControlHidInitCurrentCompIndex, iAP2ControlHidGetRemainCompCnt},
    {1, 20, kiAP2ParamTypeGroup, 0, nullptr, wVehicleInfo, nullptr, nullptr},
    {1, 21, kiAP2ParamTypeGroup, 0, nullptr, wVehicleStatus, nullptr, nullptr},
    {1, 22, kiAP2ParamTypeGroup, 0, nullptr, wLocation, nullptr, nullptr},
};
#undef ROWS_OF

// The six strings and the current language, the values iAP2ControlInfo_InitInformationUpdate can
// change. The count of 7 is repeated in buildUpdate and has to follow this list.
const uint16_t kUpdateIds[] = {0, 1, 2, 3, 4, 5, 12};

// IdentificationInformation from a copy of the table whose rows follow the
// switches; repeated rows with nothing to repeat are left out. Caller holds
// the identification lock.
iAP2SessionPacket* buildInformation(iAP2Link_st* link, iAP2ControlSession_t* s, uint8_t sessionId,
                                    uint16_t msgId) {
  // A private copy, so that dropping a row for this packet changes neither the constant table nor
  // the process-wide switches.
  iAP2SessionPacketParamForMulti_st table[20];
  memcpy(table, iAP2IdenInfoMsgList, sizeof(table));
  size_t protocols, usb, bt;
  {
    // The counts are taken and infoLock is released before gSwitchLock is acquired below, which
    // keeps the lock order that wSwitchedComponent depends on.
    iap2ctl::Lock lock(&s->infoLock);
    protocols = s->info->protocols.size();
    usb = s->info->usb.size();
    bt = s->info->bt.size();
  }
  size_t languages = size_t(iAP2ControlInfo_GetSupportedLanguageCnt(s));
  // Held through both passes: they must see the same switches, or their
  // sizes differ and the build fails.
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  for (int i = 0; i < 20; ++i) table[i].used = gIdenUsed[i] == 1 ? 1 : 0;
  for (auto& row : table) {
    // Clears the row in the copy only. If a later build finds entries in the list, the parameter
    // goes out again without its switch being touched.
    if ((row.id == 10 && protocols == 0) || (row.id == 13 && languages == 0) ||
        (row.id == 16 && usb == 0) || (row.id == 17 && bt == 0))
      row.used = 0;
  }
  // Reset for each packet so that wEaProtocol records an id from this build; otherwise wUsb could
  // name a component from an earlier packet.
  s->idenNativeComponentId = 0;
  return iAP2SessionPacketMakePacketUsingParamListForMulti(link, sessionId, nullptr, 0, msgId,
                                                           table, 20, "IdenInformation");
}

// Sends all seven parameters whatever gIdenUsed says, so a parameter switched off for the full
// information still appears in an update. The caller holds the identification lock.
iAP2SessionPacket* buildUpdate(iAP2Link_st* link, uint8_t sessionId, uint16_t msgId) {
  iAP2SessionPacketParam_st table[7];
  for (int i = 0; i < 7; ++i) {
    table[i] = {1, kUpdateIds[i], kiAP2ParamTypeUtf8, 0, nullptr,
                kUpdateIds[i] == 12 ? wCurrentLanguage : wString};
  }
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, nullptr, 0, msgId, table, 7,
                                                   "IdenInfoUpdate");
}

}  // namespace

namespace iap2ctl {
// Lets code elsewhere hold the switches still over several calls. Because the lock is recursive,
// the functions below can be called while it is held.
std::recursive_mutex& switchLock() { return gSwitchLock; }
}  // namespace iap2ctl

extern "C" {

// ---- switches ----

void iAP2ControlIden_Init(void) {
  // Starting state: parameters and messages on, features at their initial value, vehicle and
  // location items off. The tables are process-wide, so this resets the switches for every
  // session.
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  // Parameters of features that start off, such as 17 and 18, are on here too. featureUsedLocked
  // still answers false for those features, since it wants both switches.
  for (int8_t& u : gIdenUsed) u = 1;
  for (FeatureRow& f : iAP2CtlMsgList) {
    f.used = f.initial;
    for (int32_t i = 0; i < f.count; ++i) f.msgs[i].used = 1;
  }
  memset(gVehicleItems, 0, sizeof(gVehicleItems));
  memset(gLocationItems, 0, sizeof(gLocationItems));
}

// Copies each feature's switch down to its messages. This overwrites switches set for single
// messages, so call it after the features are settled and before any single message is turned off.
void iAP2ControlIden_InitSupportedCtlMsg(iAP2ControlSession_t*) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  for (FeatureRow& f : iAP2CtlMsgList) {
    for (int32_t i = 0; i < f.count; ++i) {
      // Power is always declared; only its source update follows the feature.
      bool always = f.type == kiAP2FeaturePower && f.msgs[i].id != 0xAE03;
      // With power off, 0xAE00, 0xAE01 and 0xAE02 stay at 1 and only 0xAE03 becomes 0.
      f.msgs[i].used = always ? 1 : f.used;
    }
  }
}

// Reduces flag to 0 or 1, because the tests elsewhere compare with exactly 1 and another nonzero
// value would count as off.
void iAP2ControlIden_SetSupportFlagCtrlSessMsg(iAP2ControlSession_t*, int32_t type, int8_t flag) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  setFeatureLocked(type, flag ? 1 : 0);
}

// Answers for the feature and its parameter together. A type that is not in the table gives 0.
int8_t iAP2ControlIden_GetSupportFlagCtrlSessType(int32_t type) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  return featureUsedLocked(type) ? 1 : 0;
}

// Changes the parameter alone, yet it reaches further: switching off 22 also removes the location
// messages from the lists in parameters 6 and 7 of the next packet. Ids missing from kIdenIds are
// ignored.
void iAP2ControlIden_SetSupportFlagIdenInfo(iAP2ControlSession_t*, uint16_t paramId, int8_t flag) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  int i = idenIndex(paramId);
  if (i >= 0) gIdenUsed[i] = flag ? 1 : 0;
}

int8_t iAP2ControlIden_IsUsedById(uint16_t paramId) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  return idenUsedLocked(paramId) ? 1 : 0;
}

// A range of one id. An id that no feature table holds matches nothing and is ignored.
void iAP2ControlIden_SetSupportedCtlMsgCmdUsed(iAP2ControlSession_t*, uint16_t msgId, int8_t flag) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  setMsgRangeLocked(msgId, msgId, flag ? 1 : 0);
}

// Reports the message's own switch, not its feature's, so it can be 1 while the feature is off.
// The error for an unknown id is logged after the lock is released.
int8_t iAP2ControlIden_GetSupportedCtlMsgCmdUsed(iAP2ControlSession_t* session, uint16_t msgId) {
  for (uint16_t id : iAP2CtlDefaultMsgs)
    if (id == msgId) return 1;
  {
    std::lock_guard<std::recursive_mutex> g(gSwitchLock);
    for (FeatureRow& f : iAP2CtlMsgList)
      for (int32_t i = 0; i < f.count; ++i)
        if (f.msgs[i].id == msgId) return f.msgs[i].used;
  }
  iAP2CtrlSess_LogError(session, "%s can not found msgType 0x%x", __func__, msgId);
  return 0;
}

// The range ends with 0x4161, the message that iAP2ControlIden_SetUsedCommunicationsSendDTMF
// controls. To give that one a different value, call the DTMF function after this one.
void iAP2ControlIden_SetUsedCommunicationsCallControl(iAP2ControlSession_t*, int8_t flag) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  setMsgRangeLocked(0x415A, 0x4161, flag ? 1 : 0);
}

void iAP2ControlIden_SetUsedCommunicationsSendDTMF(iAP2ControlSession_t*, int8_t flag) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  setMsgRangeLocked(0x4161, 0x4161, flag ? 1 : 0);
}

void iAP2ControlIden_SetUsedCommunicationsListUpdate(iAP2ControlSession_t*, int8_t flag) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  setMsgRangeLocked(0x4170, 0x4172, flag ? 1 : 0);
}

// Only the switch of 0x4161 itself; whether telephony is in use at all has to be asked separately.
int8_t iAP2ControlIden_GetUsedCommunicationsSendDTMF(iAP2ControlSession_t*) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  for (FeatureRow& f : iAP2CtlMsgList)
    for (int32_t i = 0; i < f.count; ++i)
      if (f.msgs[i].id == 0x4161) return f.msgs[i].used;
  return 0;
}

// Maps bits 0 to 3 to message ids, for example 2 to 0x4E0B. On a bit outside that range or a null
// id it returns -1 and writes nothing.
int32_t iAP2ControlIden_GetDevNotiMsgIdByCmdEnum(iAP2ControlSession_t*, int32_t bit, uint16_t* id) {
  if (bit < 0 || bit > 3 || id == nullptr) return -1;
  *id = iAP2CtlDevNotiMatchTable[bit];
  return 0;
}

// Items outside 3 to 6 are ignored, which also keeps the index inside the array. The feature does
// not follow until iAP2ControlIden_CheckSupportVehicleItem is called.
void iAP2ControlIden_SetSupportVehicleItem(int32_t item, int32_t flag) {
  if (item < 3 || item > 6) return;
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  gVehicleItems[item] = flag ? 1 : 0;
}

int8_t iAP2ControlIden_GetSupportVehicleItem(int32_t item) {
  if (item < 3 || item > 6) return 0;
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  return gVehicleItems[item];
}

// Derives the feature and parameter 21 from the items. It can turn the feature on as well as off,
// so a caller that wants it off regardless must say so afterwards.
void iAP2ControlIden_CheckSupportVehicleItem(iAP2ControlSession_t*) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  bool any = gVehicleItems[3] || gVehicleItems[4] || gVehicleItems[5] || gVehicleItems[6];
  setFeatureLocked(kiAP2FeatureVehicleStatus, any ? 1 : 0);
}

// Subtracts 17 to get the index, so item 19 is stored at 2. Other items are ignored.
void iAP2ControlIden_SetSupportLocationItem(int32_t item, int32_t flag) {
  if (item < 17 || item > 23) return;
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  gLocationItems[item - 17] = flag ? 1 : 0;
}

int8_t iAP2ControlIden_GetSupportLocationItem(int32_t item) {
  if (item < 17 || item > 23) return 0;
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  return gLocationItems[item - 17];
}

// The location counterpart of the vehicle check, covering parameter 22, with the same need to run
// after the items are set.
void iAP2ControlIden_CheckSupportLocationItem(iAP2ControlSession_t*) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  bool any = false;
  for (int8_t v : gLocationItems) any = any || v;
  setFeatureLocked(kiAP2FeatureLocation, any ? 1 : 0);
}

// Writes the ids of the messages in use for one direction, two bytes each, and returns the byte
// count, or -1 when room runs out. With sizeOnly it counts without touching dest. Right after
// iAP2ControlIden_Init, direction 1 selects 15 ids, which makes 30 bytes.
int32_t iAP2ControlIden_MessagesSentByType(uint8_t* dest, int32_t room, uint32_t direction,
                                           uint8_t sizeOnly) {
  std::lock_guard<std::recursive_mutex> g(gSwitchLock);
  int32_t at = 0;
  for (FeatureRow& f : iAP2CtlMsgList) {
    bool power = f.type == kiAP2FeaturePower;
    // Power passes without the feature test because its basic messages are declared even when the
    // feature is off. Other features need their own switch and, if they have one, their
    // parameter's.
    if (!power) {
      if (f.used != 1) continue;
      if (f.idenParam != 255 && !idenUsedLocked(f.idenParam)) continue;
    }
    for (int32_t i = 0; i < f.count; ++i) {
      const MsgRow& m = f.msgs[i];
      if (m.direction != direction || m.used != 1) continue;
      // Needed when the feature was turned off but the message rows were not refreshed: 0xAE03 may
      // then still be marked as used.
      if (power && f.used != 1 && m.id == 0xAE03) continue;
      if (!sizeOnly) {
        if (room - at < 2) return -1;
        iAP2SessionPacketCpUint16ToUint8Be(uint16_t(m.id), dest + at);
      }
      at += 2;
    }
  }
  return at;
}

// ---- identification exchange ----

iAP2SessionPacket* iAP2ControlIden_CreateIdentificationPacket(iAP2Link_st* link, uint8_t sessionId,
                                                              uint8_t*, uint32_t, uint16_t msgId) {
  // Builds the packet and leaves the exchange state as it is. The lock is needed all the same,
  // because the writers keep their row positions in the session.
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  iap2ctl::Lock lock(&s->idenLock);
  return buildInformation(link, s, sessionId, msgId);
}

// Begins a new exchange. The state is cleared before the build and under the same lock, so
// rejections are counted from 0 and a waiting update from before is dropped.
iAP2SessionPacket* iAP2ControlIden_StartIdentification(iAP2Link_st* link, uint8_t sessionId,
                                                       uint8_t*, uint32_t, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  iap2ctl::Lock lock(&s->idenLock);
  s->idenInProgress = 1;
  s->idenRejectedOnce = 0;
  s->idenAccepted = 0;
  s->idenFailed = 0;
  s->idenRejectCount = 0;
  s->idenUpdatePending = 0;
  return buildInformation(link, s, sessionId, msgId);
}

// Only records what the device refused, by turning switches off; the new packet is built by
// iAP2ControlIden_AfterReject, which must therefore run after this. Null or empty payloads change
// nothing.
void iAP2ControlIden_Reject(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr || payload == nullptr || len == 0) return;
  iAP2SessionPacketCursor cursor{};
  if (!iAP2SessionPacketGetHeader(&cursor, payload, len)) return;
  iAP2SessionPacketParamInfo info{};
  uint8_t error = 0;
  while (uint8_t* value = iAP2SessionPacketGetParam(&cursor, &info, &error)) {
    if (info.id == 6 || info.id == 7) {
      // Parameters 6 and 7 carry lists of two byte message ids. Testing i + 1 drops an odd last
      // byte, so a length of 5 reads offsets 0 and 2, and it cannot wrap when the length is 0.
      for (uint32_t i = 0; i + 1 < info.dataLen; i += 2) {
        uint16_t id = 0;
        iAP2SessionPacketGetUint16(value + i, 2, &id);
        iAP2CtrlSess_LogDbg(s, " In identification, Cmd [0x%x] is rejected by iOS", id);
        // The switch is shared by the whole process, so the message stays undeclared in later
        // packets until something turns it on again.
        iAP2ControlIden_SetSupportedCtlMsgCmdUsed(s, id, 0);
      }
    } else {
      iAP2CtrlSess_LogDbg(s, "  information reject param %d[%d]", info.id, int(info.dataLen));
      iAP2ControlIden_SetSupportFlagIdenInfo(s, info.id, 0);
    }
  }
}

// Replies to a rejection with the reduced information, or gives up after repeated ones. Outside an
// exchange it still builds a packet but counts nothing.
iAP2SessionPacket* iAP2ControlIden_AfterReject(iAP2Link_st* link, uint8_t sessionId, uint8_t*,
                                               uint32_t, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  bool failed = false;
  {
    iap2ctl::Lock lock(&s->idenLock);
    if (s->idenInProgress) {
      s->idenRejectedOnce = 1;
      // Counting from 0, the first rejection raises it to 1 and the second to 2, each answered
      // with a new packet. The third finds 2 and ends the identification as failed.
      if (s->idenRejectCount > 1) {
        s->idenInProgress = 0;
        s->idenFailed = 1;
        s->idenRejectCount = 0;
        failed = true;
      } else {
        s->idenRejectCount++;
      }
    }
    if (!failed) return buildInformation(link, s, sessionId, msgId);
  }
  // Reached with idenLock already released, so a handler of the event can call back into the
  // functions that take it.
  iAP2CtrlSess_LogError(s, " %s %d identification failed", __func__, __LINE__);
  iAP2CtrlSess_Notify(s, kiAP2EventIdentificationFailed, 0, 0, nullptr);
  return nullptr;
}

// Updates the state without telling the host. idenUpdatePending is left alone on purpose of order:
// an update held back before acceptance is still there for iAP2ControlIden_CheckUpdate to send.
void iAP2ControlIden_Accepted(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  iap2ctl::Lock lock(&s->idenLock);
  s->idenInProgress = 0;
  s->idenRejectedOnce = 0;
  s->idenRejectCount = 0;
  s->idenAccepted = 1;
}

// Records the acceptance first and notifies second, so whoever receives the event already finds
// idenAccepted set. The lock has been released by then.
void iAP2ControlIden_Accecpted(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                               uint32_t len) {
  iAP2ControlIden_Accepted(link, sessionId, payload, len);
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s != nullptr) iAP2CtrlSess_Notify(s, kiAP2EventIdentificationAccepted, 0, 0, nullptr);
}

// Sends an update that was waiting for acceptance, once: the flag is cleared under the lock before
// the build. Null means that nothing was waiting.
iAP2SessionPacket* iAP2ControlIden_CheckUpdate(iAP2Link_st* link, uint8_t sessionId, uint8_t*,
                                               uint32_t, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  iap2ctl::Lock lock(&s->idenLock);
  if (!s->idenUpdatePending) return nullptr;
  s->idenUpdatePending = 0;
  return buildUpdate(link, sessionId, msgId);
}

// Clears acceptance and any waiting update along with the progress flags, so a later update
// request is not sent on the strength of the cancelled exchange. The event follows outside the
// lock.
void iAP2ControlIden_Canceled(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  {
    iap2ctl::Lock lock(&s->idenLock);
    s->idenInProgress = 0;
    s->idenRejectedOnce = 0;
    s->idenRejectCount = 0;
    s->idenAccepted = 0;
    s->idenUpdatePending = 0;
  }
  iAP2CtrlSess_Notify(s, kiAP2EventIdentificationCancelled, 0, 0, nullptr);
}

iAP2SessionPacket* iAP2ControlIden_IdentificationUpdate(iAP2Link_st* link, uint8_t sessionId,
                                                        uint8_t*, uint32_t, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  iap2ctl::Lock lock(&s->idenLock);
  // Clearing the flag on this path keeps iAP2ControlIden_CheckUpdate from sending the same update
  // a second time.
  if (s->idenAccepted || s->idenUpdatePending) {
    s->idenUpdatePending = 0;
    return buildUpdate(link, sessionId, msgId);
  }
  // Before acceptance the update waits to be the reply to it; after a
  // failed identification it is refused.
  if (!s->idenFailed) {
    s->idenUpdatePending = 1;
    iAP2ControlSessionNothingToSend();
  }
  return nullptr;
}

}  // extern "C"
