// Power (current offered, charging, the device's power updates) and vehicle
// status (the device's subscription and the host's values).
#include <mutex>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

// Moves values between session fields and control messages through parameter tables: outgoing
// tables pair an id with a callback that writes a field, incoming ones with a callback that stores
// it. Each builder and handler works on its own table, because the codec reads or sets the used
// marks in it. Power fields are accessed under powerLock and vehicle fields under vehicleLock,
// held through both passes of a build. For vehicle status, the start handler records the wanted
// ids in vehicleEnable, the stop handler clears them, and the two builders send only ids recorded
// there.
iAP2ControlSession_t* ctl(void* s) { return static_cast<iAP2ControlSession_t*>(s); }

// ---- power ----

std::mutex gPowerTableLock;
// Shared by all sessions, so gPowerTableLock guards its marks. Ids 0 and 1 are requested from the
// start; the others wait for iAP2ControlPowerSetUsed. The entries carry no data: being present is
// the request.
iAP2SessionPacketParam_st iAP2PowerStartUpdateParams[] = {
    {1, 0, kiAP2ParamTypeNone, 0, nullptr, nullptr}, {1, 1, kiAP2ParamTypeNone, 0, nullptr, nullptr},
    {0, 2, kiAP2ParamTypeNone, 0, nullptr, nullptr}, {0, 4, kiAP2ParamTypeNone, 0, nullptr, nullptr},
    {0, 5, kiAP2ParamTypeNone, 0, nullptr, nullptr}, {0, 6, kiAP2ParamTypeNone, 0, nullptr, nullptr},
};

int32_t iAP2ControlPowerCurrentAvailabe(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                        uint16_t) {
  // The size pass passes a null d, so this answer must come before any write. The outgoing
  // callbacks here all follow this order: size, room check, then data.
  if (sizeOnly) return 2;
  if (len < 2) return -1;
  return iAP2SessionPacketCpUint16ToUint8Be(uint16_t(ctl(s)->powerCurrentAvailable), d);
}

int32_t iAP2ControlPowerDevBatShouldCharge(uint8_t* d, int32_t len, uint16_t, void* s,
                                           uint8_t sizeOnly, uint16_t) {
  if (sizeOnly) return 1;
  if (len < 1) return -1;
  d[0] = ctl(s)->powerShouldCharge;
  return 1;
}

// Received values: stored only when exactly as long as their type.
int32_t storeU16(uint8_t* d, int32_t len, uint16_t* out) {
  // On a wrong length the field keeps its previous value and 0 is returned. The parser ignores
  // that result and goes on with the next parameter.
  if (len != 2) return 0;
  iAP2SessionPacketGetUint16(d, len, out);
  return 2;
}
int32_t storeU8(uint8_t* d, int32_t len, uint8_t* out) {
  if (len != 1) return 0;
  *out = d[0];
  return 1;
}
int32_t iAP2ControlPowerMaxCurrentDrawnForUpdate(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t,
                                                 uint16_t) {
  return storeU16(d, len, &ctl(s)->powerMaxCurrentDrawn);
}
int32_t iAP2ControlPowerDevBatWillChargeForUpdate(uint8_t* d, int32_t len, uint16_t, void* s,
                                                  uint8_t, uint16_t) {
  return storeU8(d, len, &ctl(s)->powerWillCharge);
}
int32_t iAP2ControlPowerAccessoryPowerModeForUpdate(uint8_t* d, int32_t len, uint16_t, void* s,
                                                    uint8_t, uint16_t) {
  return storeU8(d, len, &ctl(s)->powerAccessoryMode);
}
int32_t iAP2ControlPowerIsExternalChargerConnected(uint8_t* d, int32_t len, uint16_t, void* s,
                                                   uint8_t, uint16_t) {
  return storeU8(d, len, &ctl(s)->powerExternalCharger);
}
int32_t iAP2ControlPowerBatteryChargingState(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t,
                                             uint16_t) {
  return storeU8(d, len, &ctl(s)->powerChargingState);
}
int32_t iAP2ControlPowerBatteryChargeLevel(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t,
                                           uint16_t) {
  return storeU16(d, len, &ctl(s)->powerBatteryChargeLevel);
}

// Template for iAP2ControlPowerUpdate, const because parsing sets marks and must do so in a copy.
// The ids match the cases in iAP2ControlPowerGetParamUint32, so a new row needs a case there too.
const iAP2SessionPacketParam_st iAP2PowerUpdateFromDev[] = {
    {0, 0, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlPowerMaxCurrentDrawnForUpdate},
    {0, 1, kiAP2ParamTypeBool, 0, nullptr, iAP2ControlPowerDevBatWillChargeForUpdate},
    {0, 2, kiAP2ParamTypeEnum, 0, nullptr, iAP2ControlPowerAccessoryPowerModeForUpdate},
    {0, 4, kiAP2ParamTypeBool, 0, nullptr, iAP2ControlPowerIsExternalChargerConnected},
    {0, 5, kiAP2ParamTypeEnum, 0, nullptr, iAP2ControlPowerBatteryChargingState},
    {0, 6, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlPowerBatteryChargeLevel},
};

// Writes a 1 followed by the value, or a single 0 for an id it does not know, so a reader must
// check the first number before it reads a second. It takes no lock itself; iAP2ControlPowerUpdate
// holds powerLock around the notification that is given this getter.
void iAP2ControlPowerGetParamUint32(void* session, uint16_t id, android::Parcel* parcel) {
  iAP2ControlSession_t* s = ctl(session);
  int32_t v;
  switch (id) {
    case 0: v = s->powerMaxCurrentDrawn; break;
    case 1: v = s->powerWillCharge; break;
    case 2: v = s->powerAccessoryMode; break;
    case 4: v = s->powerExternalCharger; break;
    case 5: v = s->powerChargingState; break;
    case 6: v = s->powerBatteryChargeLevel; break;
    default: parcel->writeInt32(0); return;
  }
  parcel->writeInt32(1);
  parcel->writeInt32(v);
}
const iAP2SessionPacketGetter_st iAP2ControlPowerParamCb = {iAP2ControlPowerGetParamUint32, nullptr,
                                                            nullptr, nullptr};

// ---- vehicle status ----

const uint16_t kVehicleIds[4] = {3, 4, 5, 6};

void enableItem(iAP2ControlSession_t* s, uint16_t id) {
  // The id is used directly as the array index, so the range test has to come first.
  if (id >= 3 && id <= 6) s->vehicleEnable[id] = 1;
}
// The parameter's data is not looked at: its presence alone subscribes to the item. The three
// callbacks below work the same way.
int32_t iAP2ControlVehicleStatusRangeFlag(uint8_t*, int32_t, uint16_t, void* s, uint8_t, uint16_t id) {
  enableItem(ctl(s), id);
  return 0;
}
int32_t iAP2ControlVehicleStatusOutsideTempFlag(uint8_t*, int32_t, uint16_t, void* s, uint8_t,
                                                uint16_t id) {
  enableItem(ctl(s), id);
  return 0;
}
int32_t iAP2ControlVehicleStatusInsideTempFlag(uint8_t*, int32_t, uint16_t, void* s, uint8_t,
                                               uint16_t id) {
  enableItem(ctl(s), id);
  return 0;
}
int32_t iAP2ControlVehicleStatusRangeWarnFlag(uint8_t*, int32_t, uint16_t, void* s, uint8_t,
                                              uint16_t id) {
  enableItem(ctl(s), id);
  return 0;
}

// Template for parsing a subscription; iAP2ControlVehicleStatusStart copies it before the parser
// sets marks.
const iAP2SessionPacketParam_st iAP2StartVehicleStatusFlags[] = {
    {0, 3, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlVehicleStatusRangeFlag},
    {0, 4, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlVehicleStatusOutsideTempFlag},
    {0, 5, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlVehicleStatusInsideTempFlag},
    {0, 6, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlVehicleStatusRangeWarnFlag},
};

int32_t writeU16(uint8_t* d, int32_t len, uint8_t sizeOnly, uint16_t v) {
  if (sizeOnly) return 2;
  if (len < 2) return -1;
  return iAP2SessionPacketCpUint16ToUint8Be(v, d);
}
int32_t iAP2ControlVehicleStatusRange(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                      uint16_t) {
  // An item that is not enabled yields no data. requestedList leaves such an entry unmarked, so
  // normally this callback is not reached for it.
  if (!ctl(s)->vehicleEnable[3]) return 0;
  return writeU16(d, len, sizeOnly, ctl(s)->vehicleRange);
}
int32_t iAP2ControlVehicleStatusOutsideTemp(uint8_t* d, int32_t len, uint16_t, void* s,
                                            uint8_t sizeOnly, uint16_t) {
  if (!ctl(s)->vehicleEnable[4]) return 0;
  // The cast keeps the bits of a negative temperature: -10 goes out as FF F6, and the int16 type
  // in the table tells how to read it.
  return writeU16(d, len, sizeOnly, uint16_t(ctl(s)->vehicleOutsideTemp));
}
int32_t iAP2ControlVehicleStatusInsideTemp(uint8_t* d, int32_t len, uint16_t, void* s,
                                           uint8_t sizeOnly, uint16_t) {
  if (!ctl(s)->vehicleEnable[5]) return 0;
  return writeU16(d, len, sizeOnly, uint16_t(ctl(s)->vehicleInsideTemp));
}
int32_t iAP2ControlVehicleStatusRangeWarn(uint8_t* d, int32_t len, uint16_t, void* s,
                                          uint8_t sizeOnly, uint16_t) {
  if (!ctl(s)->vehicleEnable[6]) return 0;
  if (sizeOnly) return 1;
  if (len < 1) return -1;
  d[0] = ctl(s)->vehicleRangeWarning;
  return 1;
}

// Rows must stay in id order from 3 to 6. requestedList pairs them with kVehicleIds by position,
// and iAP2ControlVehicleStatusUpdates finds a row as id - 3.
const iAP2SessionPacketParam_st iAP2VehicleStatusSendList[] = {
    {0, 3, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlVehicleStatusRange},
    {0, 4, kiAP2ParamTypeInt16, 0, nullptr, iAP2ControlVehicleStatusOutsideTemp},
    {0, 5, kiAP2ParamTypeInt16, 0, nullptr, iAP2ControlVehicleStatusInsideTemp},
    {0, 6, kiAP2ParamTypeBool, 0, nullptr, iAP2ControlVehicleStatusRangeWarn},
};

// The list marked with this session's own subscription (enable flags), so
// one device's subscription never changes what another device receives.
void requestedList(iAP2ControlSession_t* s, iAP2SessionPacketParam_st* out) {
  // The copy has to come first, since it resets the marks that the loop then sets.
  memcpy(out, iAP2VehicleStatusSendList, sizeof(iAP2VehicleStatusSendList));
  for (int i = 0; i < 4; ++i) out[i].used = s->vehicleEnable[kVehicleIds[i]] ? 1 : 0;
}

void disableAll(iAP2ControlSession_t* s) { memset(s->vehicleEnable, 0, sizeof(s->vehicleEnable)); }

}  // namespace

extern "C" {

// Changes what later start messages ask for, on every link. An id without a row, such as 3, is
// ignored, and any nonzero flag counts as 1.
void iAP2ControlPowerSetUsed(uint16_t id, int8_t flag) {
  std::lock_guard<std::mutex> g(gPowerTableLock);
  for (auto& e : iAP2PowerStartUpdateParams)
    if (e.id == id) e.used = flag ? 1 : 0;
}

iAP2SessionPacket* iAP2ControlPowerStartUpdates(iAP2Link_st* link, uint8_t sessionId, uint8_t*,
                                                uint32_t, uint16_t msgId) {
  // Must have as many entries as iAP2PowerStartUpdateParams, because the copy below takes its size
  // from this array.
  iAP2SessionPacketParam_st table[6];
  {
    std::lock_guard<std::mutex> g(gPowerTableLock);
    // A snapshot gives the size pass and the write pass the same marks even if
    // iAP2ControlPowerSetUsed runs in between, and the lock need not be held while the packet is
    // built.
    memcpy(table, iAP2PowerStartUpdateParams, sizeof(table));
  }
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, nullptr, 0, msgId, table, 6,
                                                   "PowerStartUpdate");
}

iAP2SessionPacket* iAP2ControlPowerSourceUpdate(iAP2Link_st* link, uint8_t sessionId, uint8_t*,
                                                uint32_t, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  // Without the power feature no packet is built, and the caller gets null.
  if (!iAP2ControlIden_GetSupportFlagCtrlSessType(kiAP2FeaturePower)) {
    iAP2CtrlSess_LogError(s, " %s %d power is not supported", __func__, __LINE__);
    return nullptr;
  }
  // Both values are always sent. The parameters take 4 + 2 and 4 + 1 bytes, so with the 6-byte
  // message header the packet is 17 bytes long.
  iAP2SessionPacketParam_st table[] = {
      {1, 0, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlPowerCurrentAvailabe},
      {1, 1, kiAP2ParamTypeBool, 0, nullptr, iAP2ControlPowerDevBatShouldCharge},
  };
  iap2ctl::Lock lock(&s->powerLock);
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, nullptr, 0, msgId, table, 2,
                                                   "PowerSourceUpdate");
}

void iAP2ControlPowerUpdate(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  iAP2SessionPacketParam_st table[6];
  // A copy for each call, so that messages from two links cannot mix their marks.
  memcpy(table, iAP2PowerUpdateFromDev, sizeof(table));
  // Held from parsing to the end of the notification, so the values reported are the ones this
  // message left in the session.
  iap2ctl::Lock lock(&s->powerLock);
  // A payload length above INT32_MAX turns negative here, and the parser then treats the message
  // as empty.
  iAP2SessionPacketParseParamList(table, 6, payload, int32_t(len), s, "PowerUpdate");
  iap2ctl::notifyParams(s, kiAP2EventPowerUpdate, table, 6, &iAP2ControlPowerParamCb);
}

void iAP2ControlVehicleStatusStart(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  iAP2SessionPacketParam_st table[4];
  memcpy(table, iAP2StartVehicleStatusFlags, sizeof(table));
  iap2ctl::Lock lock(&s->vehicleLock);
  // A start message replaces the subscription instead of adding to it: after a request for 3 and
  // 4, a new one for 5 leaves only 5 enabled. Clearing must come before parsing, which sets the
  // new flags.
  disableAll(s);
  iAP2SessionPacketParseParamList(table, 4, payload, int32_t(len), s, "VehicleStatus");
  iap2ctl::notifyParams(s, kiAP2EventVehicleStatusStart, table, 4, nullptr);
}

void iAP2ControlVehicleStatusStop(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  {
    // The inner block releases the lock before the notification, so whoever receives it can take
    // vehicleLock again.
    iap2ctl::Lock lock(&s->vehicleLock);
    disableAll(s);
  }
  iAP2CtrlSess_Notify(s, kiAP2EventVehicleStatusStop, 0, 0, nullptr);
}

// Answers a new subscription with the values the session already holds; no parcel is read. The
// lock keeps marks and values from changing between the size pass and the write pass.
iAP2SessionPacket* iAP2ControlVehicleStatusUpdatesAfterStart(iAP2Link_st* link, uint8_t sessionId,
                                                             uint8_t*, uint32_t, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  iap2ctl::Lock lock(&s->vehicleLock);
  iAP2SessionPacketParam_st table[4];
  requestedList(s, table);
  bool any = false;
  for (auto& e : table) any = any || e.used;
  // With no mark set, the codec would still build a message that is only a header, so the case is
  // caught here.
  if (!any) return nullptr;
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, nullptr, 0, msgId, table, 4,
                                                   "VehicleStatusRequest");
}

iAP2SessionPacket* iAP2ControlVehicleStatusUpdates(iAP2Link_st* link, uint8_t sessionId, uint8_t*,
                                                   uint32_t, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  iap2ctl::Lock lock(&s->vehicleLock);
  iAP2SessionPacketParam_st table[4];
  // Starts with no marks, unlike requestedList: an item goes out only if this update contains it
  // and the device subscribed to it.
  memcpy(table, iAP2VehicleStatusSendList, sizeof(table));
  android::Parcel* p = s->vehicleParcel;
  if (p == nullptr) return nullptr;
  // Rewinds the shared parcel so that reading starts at the count. Each item is then two int32
  // values, id first, and both must be read even for an unknown id to stay in step.
  p->setDataPosition(0);
  int32_t n = iap2ctl::readCount(p, 2);
  bool any = false;
  for (int32_t i = 0; i < n; ++i) {
    int32_t id = p->readInt32();
    int32_t value = p->readInt32();
    // The range test must come before the array access, because the id is read from the parcel.
    // Subscribing to 3 and updating 3 and 5 marks only row 0.
    if (id >= 3 && id <= 6 && s->vehicleEnable[id]) {
      table[id - 3].used = 1;
      any = true;
    }
    // Values are stored whether or not the item is subscribed, so
    // iAP2ControlVehicleStatusUpdatesAfterStart can send them later. If an id occurs twice, the
    // last value stays.
    switch (id) {
      case 3: s->vehicleRange = uint16_t(value); break;
      case 4: s->vehicleOutsideTemp = int16_t(value); break;
      case 5: s->vehicleInsideTemp = int16_t(value); break;
      case 6: s->vehicleRangeWarning = uint8_t(value); break;
      default: iAP2CtrlSess_LogDbg(s, " itemId(%d) value(%d)", id, value); break;
    }
  }
  if (!any) {
    // The values are kept for a later subscription: nothing to send now.
    iAP2CtrlSess_LogError(s, " %s %d no subscribed item in the update", __func__, __LINE__);
    iAP2ControlSessionNothingToSend();
    return nullptr;
  }
  // The callbacks read the session fields, not the parcel, so the build has to follow the loop
  // that stores them.
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, nullptr, 0, msgId, table, 4,
                                                   "VehicleStatusUpdates");
}

}  // extern "C"
