// Bluetooth connection (component status, connection updates) and app
// launch, as the control session sees them.
#include <string.h>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

iAP2ControlSession_t* ctl(void* s) { return static_cast<iAP2ControlSession_t*>(s); }

// The profiles of a connection update (a present id: that profile is connected).
const uint16_t iAP2BtConnectUpdateProfileParams[] = {0, 1, 3, 4, 5, 7, 8, 9, 12};
constexpr size_t kProfiles = sizeof(iAP2BtConnectUpdateProfileParams) / sizeof(uint16_t);

template <typename F>
void eachParam(const uint8_t* p, uint32_t len, F f) {
  uint32_t at = 0;
  while (p != nullptr && len - at >= 4) {
    uint32_t plen = (uint32_t(p[at]) << 8) | p[at + 1];
    uint16_t id = uint16_t((p[at + 2] << 8) | p[at + 3]);
    if (plen < 4 || plen > len - at) return;
    f(id, p + at + 4, plen - 4);
    at += plen;
  }
}

// A component's status: its identifier and whether it is enabled.
void iAP2ControlBtConnComponentId(iap2ctl::GroupWriter& w, const iAP2ControlInfoBt& b) {
  w.u16(0, b.componentId);
}
void iAP2ControlBtConnComponentEnabled(iap2ctl::GroupWriter& w, const iAP2ControlInfoBt& b) {
  w.u8(1, b.enabled ? 1 : 0);
}

// All components' status inside the one group.
int32_t iAP2ControlBtConnCompStatusGroup(uint8_t* d, int32_t len, uint16_t, void* s,
                                         uint8_t sizeOnly, uint16_t) {
  iap2ctl::Lock lock(&ctl(s)->infoLock);
  iap2ctl::GroupWriter w(d, len, sizeOnly);
  for (const iAP2ControlInfoBt& b : ctl(s)->info->bt) {
    iAP2ControlBtConnComponentId(w, b);
    iAP2ControlBtConnComponentEnabled(w, b);
  }
  return w.result();
}

int32_t iAP2ControlBtConnGetComponentID(uint8_t* d, int32_t len, uint16_t, void* s,
                                        uint8_t sizeOnly, uint16_t) {
  iap2ctl::Lock lock(&ctl(s)->infoLock);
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
  d[0] = uint8_t(p->readInt32());
  return 1;
}

const iAP2SessionPacketParam_st iAP2BtConnCompInformationParams[1] = {
    {1, 0, kiAP2ParamTypeGroup, 0, nullptr, iAP2ControlBtConnCompStatusGroup}};
const iAP2SessionPacketParam_st iAP2BtConnStartUpdatesParams[1] = {
    {1, 0, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlBtConnGetComponentID}};
const iAP2SessionPacketParam_st iAP2AppLaunchParams[2] = {
    {1, 0, kiAP2ParamTypeUtf8, 0, nullptr, iAP2AppLaunchGetBundleID},
    {1, 1, kiAP2ParamTypeEnum, 0, nullptr, iAP2AppLaunchGetLaunchAlert}};

// One connection update: the component (exactly two bytes) and the
// profiles it has connected.
void iAP2ControlBtConnUpdateCompId(iAP2ControlSession_t* s, const uint8_t* d, uint32_t n) {
  if (n == 2) s->btLastComponentId = uint16_t((d[0] << 8) | d[1]);
}
void iAP2ControlBtConnUpdateProfiles(const uint8_t* group, uint32_t n,
                                     bool (&profiles)[kProfiles]) {
  eachParam(group, n, [&](uint16_t pid, const uint8_t*, uint32_t) {
    for (size_t i = 0; i < kProfiles; ++i)
      if (iAP2BtConnectUpdateProfileParams[i] == pid) profiles[i] = true;
  });
}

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
  iAP2SessionPacketParam_st table[1];
  memcpy(table, iAP2BtConnCompInformationParams, sizeof(table));
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  iap2ctl::Lock lock(&s->btLock);
  return btPacket(link, sessionId, msgId, table, 1, "BtConnCompInformation");
}

iAP2SessionPacket* iAP2ControlBtConnStartUpdates(iAP2Link_st* link, uint8_t sessionId, uint8_t*,
                                                 uint32_t, uint16_t msgId) {
  iAP2SessionPacketParam_st table[1];
  memcpy(table, iAP2BtConnStartUpdatesParams, sizeof(table));
  return btPacket(link, sessionId, msgId, table, 1, "BtConnStartUpdates");
}

iAP2SessionPacket* iAP2ControlBtConnStopUpdates(iAP2Link_st* link, uint8_t sessionId, uint8_t*,
                                                uint32_t, uint16_t msgId) {
  return btPacket(link, sessionId, msgId, nullptr, 0, "BtConnStopUpdates");
}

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
  iap2ctl::Lock lock(&s->infoLock);
  if (s->info->bt.empty()) {
    iAP2CtrlSess_LogError(s, "iAP2ControlBtConnReadyUpdate(%d) btComponentCount is 0", __LINE__);
    return 0;
  }
  int8_t found = 0;
  for (iAP2ControlInfoBt& b : s->info->bt) {
    if (b.name == name) {
      b.enabled = parcel->readInt32();
      found = 1;
    }
  }
  if (!found)
    iAP2CtrlSess_LogError(s, "iAP2ControlBtConnReadyUpdate(%d) can not find component", __LINE__);
  return found;
}

void iAP2ControlBtConnUpdate(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  bool idPresent = false, groupPresent = false;
  bool profiles[kProfiles] = {};
  uint16_t componentId;
  {
    iap2ctl::Lock lock(&s->btLock);
    eachParam(payload, len, [&](uint16_t id, const uint8_t* d, uint32_t n) {
      if (id == 0) {
        idPresent = true;
        iAP2ControlBtConnUpdateCompId(s, d, n);
      } else if (id == 1) {
        groupPresent = true;
        iAP2ControlBtConnUpdateProfiles(d, n, profiles);
      }
    });
    componentId = s->btLastComponentId;
  }
  android::Parcel parcel;
  parcel.writeInt32(int32_t(idPresent) + int32_t(groupPresent));
  if (idPresent) {
    parcel.writeInt32(0);
    parcel.writeInt32(kiAP2ParamTypeUint16);
    parcel.writeInt32(1);
    parcel.writeInt32(componentId);
  }
  if (groupPresent) {
    parcel.writeInt32(1);
    parcel.writeInt32(kiAP2ParamTypeGroup);
    parcel.writeInt32(1);
    bool any = false;
    for (bool p : profiles) any = any || p;
    parcel.writeInt32(any ? int32_t(kProfiles) : 0);
    for (size_t i = 0; i < kProfiles; ++i) {
      if (!profiles[i]) continue;
      parcel.writeInt32(iAP2BtConnectUpdateProfileParams[i]);
      parcel.writeInt32(kiAP2ParamTypeNone);
      parcel.writeInt32(0);
    }
  }
  parcel.setDataPosition(0);
  iAP2CtrlSess_Notify(s, kiAP2EventBtConnectionUpdate, 0, 0, &parcel);
}

}  // extern "C"
