// Bluetooth connection (component status, connection updates) and app
// launch, as the control session sees them.
#include <string.h>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

// The codec carries the session as void*, and the callbacks here get it back through this
// unchecked cast. The tables below must therefore be run with a control session as their session
// argument.
iAP2ControlSession_t* ctl(void* s) { return static_cast<iAP2ControlSession_t*>(s); }

// A component's status, for the component being written: its identifier and
// whether it is enabled.
int32_t iAP2ControlBtConnComponentId(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                     uint16_t) {
  // The size pass is answered before len is looked at, because that pass may come with a null
  // destination. The component itself is chosen by btCurrentComponent, which the group callback
  // sets before running these rows.
  if (sizeOnly) return 2;
  if (len < 2) return -1;
  return iAP2SessionPacketCpUint16ToUint8Be(ctl(s)->info->bt[ctl(s)->btCurrentComponent].componentId,
                                            d);
}
int32_t iAP2ControlBtConnComponentEnabled(uint8_t* d, int32_t len, uint16_t, void* s,
                                          uint8_t sizeOnly, uint16_t) {
  if (sizeOnly) return 1;
  if (len < 1) return -1;
  // The host may store any nonzero number; it is reduced to 1 so that the bool on the wire is 0 or
  // 1.
  d[0] = ctl(s)->info->bt[ctl(s)->btCurrentComponent].enabled ? 1 : 0;
  return 1;
}
const iAP2SessionPacketParam_st iAP2BtCompStatusParams[2] = {
    {1, 0, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlBtConnComponentId},
    {1, 1, kiAP2ParamTypeBool, 0, nullptr, iAP2ControlBtConnComponentEnabled}};

// All components' status inside the one group (the caller holds btLock).
int32_t iAP2ControlBtConnCompStatusGroup(uint8_t* d, int32_t len, uint16_t, void* s,
                                         uint8_t sizeOnly, uint16_t) {
  // Keeps iAP2ControlBtConnReadyUpdate from changing a component during the walk. It is taken with
  // btLock already held, so code needing both locks must take btLock first.
  iap2ctl::Lock lock(&ctl(s)->infoLock);
  iAP2SessionPacketParam_st table[2];
  memcpy(table, iAP2BtCompStatusParams, sizeof(table));
  int32_t at = 0;
  const int32_t count = int32_t(ctl(s)->info->bt.size());
  for (int32_t i = 0; i < count && at >= 0; ++i) {
    ctl(s)->btCurrentComponent = i;
    // Each component adds its id (4 + 2 bytes) and its enabled flag (4 + 1), so two components
    // move at from 0 to 11 to 22. The group header and message header then bring the message to 22
    // + 4 + 6 = 32 bytes. The size pass gets a null destination, as d has no buffer behind it.
    int32_t n = iAP2SessionPacketSetParamListArray(table, 2, sizeOnly ? nullptr : d + at, len - at,
                                                   s, sizeOnly);
    // A failure turns at negative, which ends the loop and is returned as the group's own failure.
    at = n < 0 ? -1 : at + n;
  }
  // Leaves the shared index at a defined value once the walk is over.
  ctl(s)->btCurrentComponent = 0;
  return at;
}

int32_t iAP2ControlBtConnGetComponentID(uint8_t* d, int32_t len, uint16_t, void* s,
                                        uint8_t sizeOnly, uint16_t) {
  iap2ctl::Lock lock(&ctl(s)->infoLock);
  // The ids form one packed value, two big-endian bytes per component: three components give 6
  // bytes, and none gives an empty value.
  int32_t n = int32_t(ctl(s)->info->bt.size()) * 2;
  if (sizeOnly) return n;
  if (len < n) return -1;
  int32_t at = 0;
  for (const iAP2ControlInfoBt& b : ctl(s)->info->bt) {
    d[at++] = uint8_t(b.componentId >> 8);
    d[at++] = uint8_t(b.componentId);
  }
  return n;
}

int32_t iAP2AppLaunchGetBundleID(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                 uint16_t) {
  iap2ctl::Lock lock(&ctl(s)->appLaunchLock);
  android::Parcel* p = ctl(s)->appLaunchParcel;
  if (p == nullptr) return -1;
  // The callback runs once to measure and once to write, so the Parcel must be rewound each time.
  // Reading the text also leaves the position on the alert value that the next row reads.
  p->setDataPosition(0);
  return iap2ctl::writeText(d, len, sizeOnly, iap2ctl::readText(p));
}

int32_t iAP2AppLaunchGetLaunchAlert(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                    uint16_t) {
  if (sizeOnly) return 1;
  if (len < 1) return -1;
  iap2ctl::Lock lock(&ctl(s)->appLaunchLock);
  android::Parcel* p = ctl(s)->appLaunchParcel;
  if (p == nullptr) return -1;
  // Reads from where the bundle id callback left the position, and does so in the write pass
  // alone. Reading during the size pass would move past the value.
  d[0] = uint8_t(p->readInt32());
  return 1;
}

const iAP2SessionPacketParam_st iAP2BtConnCompInformationParams[1] = {
    {1, 0, kiAP2ParamTypeGroup, 0, nullptr, iAP2ControlBtConnCompStatusGroup}};
const iAP2SessionPacketParam_st iAP2BtConnStartUpdatesParams[1] = {
    {1, 0, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlBtConnGetComponentID}};
// The row order matters: the alert value follows the text in the Parcel and is read without
// repositioning, so the bundle id row has to come first.
const iAP2SessionPacketParam_st iAP2AppLaunchParams[2] = {
    {1, 0, kiAP2ParamTypeUtf8, 0, nullptr, iAP2AppLaunchGetBundleID},
    {1, 1, kiAP2ParamTypeEnum, 0, nullptr, iAP2AppLaunchGetLaunchAlert}};

// One connection update: the component (exactly two bytes) and the
// profiles it has connected, read into the session under btLock.
int32_t iAP2ControlBtConnUpdateCompId(uint8_t* d, int32_t n, uint16_t, void* s, uint8_t, uint16_t) {
  // The bytes are big-endian: 0x01 0x02 gives 0x0102, which is 258.
  if (n == 2) ctl(s)->btLastComponentId = uint16_t((d[0] << 8) | d[1]);
  return 0;
}
// A profile entry: that the parser marks it present is all it says.
int32_t iAP2ControlBtConnUpdateProfiles(uint8_t*, int32_t, uint16_t, void*, uint8_t, uint16_t) {
  return 0;
}
// All rows start unused, so after parsing, a set mark means that the update named this profile.
// The ids have gaps, so a row's position is not its id.
const iAP2SessionPacketParam_st iAP2BtConnectUpdateProfileParams[] = {
    {0, 0, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlBtConnUpdateProfiles},
    {0, 1, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlBtConnUpdateProfiles},
    {0, 3, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlBtConnUpdateProfiles},
    {0, 4, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlBtConnUpdateProfiles},
    {0, 5, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlBtConnUpdateProfiles},
    {0, 7, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlBtConnUpdateProfiles},
    {0, 8, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlBtConnUpdateProfiles},
    {0, 9, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlBtConnUpdateProfiles},
    {0, 12, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlBtConnUpdateProfiles}};
// Also sizes the stack copy in iAP2ControlBtConnUpdate, so a row added to the table is carried
// through copying, parsing and reporting.
constexpr int32_t kProfiles =
    int32_t(sizeof(iAP2BtConnectUpdateProfileParams) / sizeof(iAP2BtConnectUpdateProfileParams[0]));
int32_t iAP2ControlBtConnUpdateProfile(uint8_t* d, int32_t n, uint16_t, void* s, uint8_t,
                                       uint16_t) {
  // Parses the nested group into the table that iAP2ControlBtConnUpdate has hung on the session.
  // That pointer is set just for the duration of one update, so this callback cannot run outside
  // it.
  iAP2SessionPacketParseParamListWithParamID(ctl(s)->btUpdateProfiles, kProfiles, d, n, s);
  return 0;
}
const iAP2SessionPacketParam_st iAP2BtConnectUpdateParams[2] = {
    {0, 0, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlBtConnUpdateCompId},
    {0, 1, kiAP2ParamTypeGroup, 0, nullptr, iAP2ControlBtConnUpdateProfile}};

// The update's event: the component and the list of connected profiles.
void iAP2ControlBtConnectUpdateGetParamUint32(void* s, uint16_t id, android::Parcel* parcel) {
  // Each value is preceded by a presence word: 1 and then the id, or a lone 0 when the row is not
  // one this getter knows.
  if (id != 0) {
    parcel->writeInt32(0);
    return;
  }
  parcel->writeInt32(1);
  parcel->writeInt32(ctl(s)->btLastComponentId);
}
void iAP2ControlBtConnectUpdateGetParamGroup(void* s, uint16_t, android::Parcel* parcel) {
  parcel->writeInt32(1);
  // The profile rows carry no values, hence the null getters; what gets reported is the parser's
  // marks.
  iAP2SessionPacketMakeParamPacket2(s, ctl(s)->btUpdateProfiles, kProfiles, nullptr, parcel);
}
// The two middle slots stay null because the update table has just a uint16 row and a group row.
const iAP2SessionPacketGetter_st iAP2ControlBtConnUpdataeParamCb = {
    iAP2ControlBtConnectUpdateGetParamUint32, nullptr, nullptr,
    iAP2ControlBtConnectUpdateGetParamGroup};

// Common path of the three Bluetooth builders. It returns null when the link has no control
// session or the feature is switched off. The codec gets no payload, because the values come from
// the session through the row callbacks.
iAP2SessionPacket* btPacket(iAP2Link_st* link, uint8_t sessionId, uint16_t msgId,
                            iAP2SessionPacketParam_st* table, int32_t count, const char* name) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  if (!iAP2ControlIden_GetSupportFlagCtrlSessType(kiAP2FeatureBtConnection)) {
    iAP2CtrlSess_LogError(s, " %s %d bluetooth connection is not supported", name, __LINE__);
    return nullptr;
  }
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, nullptr, 0, msgId, table,
                                                   count, name);
}

}  // namespace

extern "C" {

iAP2SessionPacket* iAP2ControlBtConnCompoentInformation(iAP2Link_st* link, uint8_t sessionId,
                                                        uint8_t*, uint32_t, uint16_t msgId) {
  // The codec takes a modifiable table, so every call works on its own copy and the constant
  // template stays as it is.
  iAP2SessionPacketParam_st table[1];
  memcpy(table, iAP2BtConnCompInformationParams, sizeof(table));
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  // Held across both the size pass and the write pass, because btCurrentComponent is a single
  // index in the session and a second builder walking it at the same time would mix up the
  // components.
  iap2ctl::Lock lock(&s->btLock);
  return btPacket(link, sessionId, msgId, table, 1, "BtConnCompInformation");
}

iAP2SessionPacket* iAP2ControlBtConnStartUpdates(iAP2Link_st* link, uint8_t sessionId, uint8_t*,
                                                 uint32_t, uint16_t msgId) {
  iAP2SessionPacketParam_st table[1];
  memcpy(table, iAP2BtConnStartUpdatesParams, sizeof(table));
  // Needs no btLock: the id list loops with its own iterator and leaves btCurrentComponent alone.
  return btPacket(link, sessionId, msgId, table, 1, "BtConnStartUpdates");
}

iAP2SessionPacket* iAP2ControlBtConnStopUpdates(iAP2Link_st* link, uint8_t sessionId, uint8_t*,
                                                uint32_t, uint16_t msgId) {
  // No table and a count of 0 give a message that consists of its 6-byte header.
  return btPacket(link, sessionId, msgId, nullptr, 0, "BtConnStopUpdates");
}

// The bundle id and alert come from appLaunchParcel, which must be in the session before this is
// called; without it the row callbacks report -1.
iAP2SessionPacket* iAP2ControlAppLaunch(iAP2Link_st* link, uint8_t sessionId, uint8_t*, uint32_t,
                                        uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  if (!iAP2ControlIden_GetSupportFlagCtrlSessType(kiAP2FeatureAppLaunch)) {
    iAP2CtrlSess_LogError(s, " %s %d app launch is not supported", __func__, __LINE__);
    return nullptr;
  }
  iAP2SessionPacketParam_st table[2];
  memcpy(table, iAP2AppLaunchParams, sizeof(table));
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, nullptr, 0, msgId, table, 2,
                                                   "AppLaunchReq");
}

// Expects the component name as text followed by its new state as an int32. Returns 1 when the
// name matched a component and 0 in the other cases, and only updates the stored state.
int8_t iAP2ControlBtConnReadyUpdate(iAP2Link_st* link, android::Parcel* parcel) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (parcel == nullptr) {
    iAP2CtrlSess_LogError(s, "iAP2ControlBtConnReadyUpdate(%d) pParcel is null", __LINE__);
    return 0;
  }
  if (s == nullptr) return 0;
  parcel->setDataPosition(0);
  std::string name = iap2ctl::readText(parcel);
  if (name.empty()) {
    iAP2CtrlSess_LogError(s, "iAP2ControlBtConnReadyUpdate(%d) compName is null", __LINE__);
    return 0;
  }
  // Taken after the name is read, so the lock covers just the component list, which the status
  // callbacks read under the same lock.
  iap2ctl::Lock lock(&s->infoLock);
  if (s->info->bt.empty()) {
    iAP2CtrlSess_LogError(s, "iAP2ControlBtConnReadyUpdate(%d) btComponentCount is 0", __LINE__);
    return 0;
  }
  int8_t found = 0;
  for (iAP2ControlInfoBt& b : s->info->bt) {
    if (b.name == name) {
      // If the Parcel holds nothing after the name, the read yields 0 and the component counts as
      // disabled.
      b.enabled = parcel->readInt32();
      found = 1;
    }
  }
  if (!found)
    iAP2CtrlSess_LogError(s, "iAP2ControlBtConnReadyUpdate(%d) can not find component", __LINE__);
  return found;
}

// Turns one update into one event: the bytes are parsed into marks and a component id, and these
// are then written to a Parcel for the host.
void iAP2ControlBtConnUpdate(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  iAP2SessionPacketParam_st table[2];
  memcpy(table, iAP2BtConnectUpdateParams, sizeof(table));
  iAP2SessionPacketParam_st profiles[kProfiles];
  memcpy(profiles, iAP2BtConnectUpdateProfileParams, sizeof(profiles));
  android::Parcel parcel;
  {
    // Covers parsing and Parcel writing together, since both go through btLastComponentId and
    // btUpdateProfiles; an update on another thread could otherwise replace them in between.
    iap2ctl::Lock lock(&s->btLock);
    s->btUpdateProfiles = profiles;
    iAP2SessionPacketParseParamList(table, 2, payload, int32_t(len), s, "BtConnectUpdate");
    iAP2SessionPacketMakeParamPacket(s, table, 2, &iAP2ControlBtConnUpdataeParamCb, &parcel);
    // The table lives on this function's stack, so the pointer must be gone from the session
    // before the function returns.
    s->btUpdateProfiles = nullptr;
  }
  parcel.setDataPosition(0);
  // Sent after btLock is released, so that a host callback can ask for a component status message,
  // which takes that lock. The rewind above lets the listener read from the first word.
  iAP2CtrlSess_Notify(s, kiAP2EventBtConnectionUpdate, 0, 0, &parcel);
}

}  // extern "C"
