// Device notifications: the device's name, language, clock and identifier,
// stored and passed to the host.
#include "control_internal.h"
#include "iap2_log.h"

namespace {

iAP2ControlSession_t* ctl(void* s) { return static_cast<iAP2ControlSession_t*>(s); }

// Shared by the three text parsers below. An empty parameter returns 0 before anything is written,
// so the text stored earlier stays. The caller must take sizeof on the member itself, because in
// here out is a plain pointer and its size says nothing about the buffer.
int32_t storeText(uint8_t* d, int32_t len, char* out, int32_t room) {
  if (len < 1) return 0;
  return iAP2SessionPacketParseDataByType(d, len, kiAP2ParamTypeUtf8, out, room);
}
int32_t iAP2ControlDevNotiParseInfomationUpdate(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t,
                                                uint16_t) {
  return storeText(d, len, ctl(s)->devName, sizeof(ctl(s)->devName));
}
int32_t iAP2ControlDevNotiParseLanguageUpdate(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t,
                                              uint16_t) {
  return storeText(d, len, ctl(s)->devLanguage, sizeof(ctl(s)->devLanguage));
}
int32_t iAP2ControlDevNotiParseUUIDUpdate(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t,
                                          uint16_t) {
  return storeText(d, len, ctl(s)->devUUID, sizeof(ctl(s)->devUUID));
}
int32_t iAP2ControlDevNotiDeviceTimeSeconds(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t,
                                            uint16_t) {
  // A 64-bit value needs eight bytes; a shorter parameter returns 0 and leaves the last stored
  // time as it was.
  if (len < 8) return 0;
  return iAP2SessionPacketGetUint64(d, len, &ctl(s)->devTimeSeconds);
}
int32_t iAP2ControlDevNotiDeviceTimeTimeZone(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t,
                                             uint16_t) {
  // Same rule for the 16-bit zone offset: under two bytes, the old value stays.
  if (len < 2) return 0;
  return iAP2SessionPacketGetInt16(d, len, &ctl(s)->devTimeZone);
}
// Reads its single byte directly instead of through a library getter. An empty parameter changes
// nothing and only logs the value still stored.
int32_t iAP2ControlDevNotiDeviceTimeDaylightsSavings(uint8_t* d, int32_t len, uint16_t, void* s,
                                                     uint8_t, uint16_t) {
  if (len < 1) {
    iAP2CtrlSess_LogDbg(ctl(s), " %s %d daylightsavingsOffsetMinutes = %d", __func__, __LINE__,
                        ctl(s)->devDaylightSavings);
    return 0;
  }
  // The cast through int8_t keeps the sign while widening: byte 0x3C gives 60, and byte 0xC4 gives
  // -60, where a direct widening would give 196.
  ctl(s)->devDaylightSavings = int16_t(int8_t(d[0]));
  return 1;
}

// Writes 1 and then the text as UTF-16. The leading number tells the reader that a value follows,
// also when the text is empty; the 32-bit time getter writes 0 there when it has none.
void putText(android::Parcel* parcel, const char* text) {
  parcel->writeInt32(1);
  parcel->writeString16(android::String16(text));
}
// Reads the session field, not the message, so the host gets whatever the parser last stored.
void iAP2ControlDevNotiGetParamStr(void* s, uint16_t, android::Parcel* parcel) {
  putText(parcel, ctl(s)->devName);
}
void iAP2ControlDevNotiGetLanguageParamStr(void* s, uint16_t, android::Parcel* parcel) {
  putText(parcel, ctl(s)->devLanguage);
}
void iAP2ControlDevNotiGetUUIDParamStr(void* s, uint16_t, android::Parcel* parcel) {
  putText(parcel, ctl(s)->devUUID);
}
// Handles ids 1 and 2 of the time table; id 0 is 64 bits wide and has its own getter. For an id it
// doesn't know it writes 0 with no value after it, so a reader must check that number first.
void iAP2ControlDevNotiDeviceTimeGetParamUint32(void* s, uint16_t id, android::Parcel* parcel) {
  if (id != 1 && id != 2) {
    parcel->writeInt32(0);
    return;
  }
  parcel->writeInt32(1);
  parcel->writeInt32(id == 1 ? ctl(s)->devTimeZone : ctl(s)->devDaylightSavings);
}
void iAP2ControlDevNotiDeviceTimeGetParamUint64(void* s, uint16_t, android::Parcel* parcel) {
  parcel->writeInt32(1);
  parcel->writeInt64(int64_t(ctl(s)->devTimeSeconds));
}

// The slots are positional: 32-bit getter, 64-bit getter, then text getter. A text update fills
// just the third.
const iAP2SessionPacketGetter_st iAP2ControlInformationUpdateParamCb = {
    nullptr, nullptr, iAP2ControlDevNotiGetParamStr, nullptr};
const iAP2SessionPacketGetter_st iAP2ControlDevNotiLaguageParamCb = {
    nullptr, nullptr, iAP2ControlDevNotiGetLanguageParamStr, nullptr};
// The time update needs both number slots, since the seconds take 64 bits and the two offsets fit
// in 32.
const iAP2SessionPacketGetter_st iAP2ControlDeviceTimeUpdateParamCb = {
    iAP2ControlDevNotiDeviceTimeGetParamUint32, iAP2ControlDevNotiDeviceTimeGetParamUint64, nullptr,
    nullptr};
const iAP2SessionPacketGetter_st iAP2ControlDevNotiUUIDParamCb = {
    nullptr, nullptr, iAP2ControlDevNotiGetUUIDParamStr, nullptr};

// Common path of the four updates. Parsing has to come before notifying, because the parsers store
// into the session and the getters read from it. The session passed to the parser call is the
// void* that ctl casts back.
void handle(iAP2Link_st* link, uint8_t* payload, uint32_t len, iAP2SessionPacketParam_st* table,
            int32_t count, const char* label, int event, const iAP2SessionPacketGetter_st* getters) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  // Without a control session there is nowhere to store the values, so the message is dropped and
  // the host isn't notified.
  if (s == nullptr) return;
  iAP2SessionPacketParseParamList(table, count, payload, int32_t(len), s, label);
  iap2ctl::notifyParams(s, event, table, count, getters);
}

}  // namespace

extern "C" {

void iAP2ControlDevNotiInfoUpdate(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  // The table is built anew for each message, so nothing written into it while parsing carries
  // over to the next one.
  iAP2SessionPacketParam_st t[] = {
      {0, 0, kiAP2ParamTypeUtf8, 0, nullptr, iAP2ControlDevNotiParseInfomationUpdate}};
  handle(link, payload, len, t, 1, "DevInformationUpdate", kiAP2EventDeviceInformationUpdate,
         &iAP2ControlInformationUpdateParamCb);
}

void iAP2ControlDevNotiLanguageUpdate(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2SessionPacketParam_st t[] = {
      {0, 0, kiAP2ParamTypeUtf8, 0, nullptr, iAP2ControlDevNotiParseLanguageUpdate}};
  handle(link, payload, len, t, 1, "DevLanguageUpdate", kiAP2EventDeviceLanguageUpdate,
         &iAP2ControlDevNotiLaguageParamCb);
}

void iAP2ControlDevNotiDeviceTimeUpdate(iAP2Link_st* link, uint8_t, uint8_t* payload,
                                        uint32_t len) {
  // The second column is the parameter id. Ids 1 and 2 must agree with the choice made in
  // iAP2ControlDevNotiDeviceTimeGetParamUint32, and the count given to handle must match the rows.
  iAP2SessionPacketParam_st t[] = {
      {0, 0, kiAP2ParamTypeUint64, 0, nullptr, iAP2ControlDevNotiDeviceTimeSeconds},
      {0, 1, kiAP2ParamTypeInt16, 0, nullptr, iAP2ControlDevNotiDeviceTimeTimeZone},
      {0, 2, kiAP2ParamTypeInt8, 0, nullptr, iAP2ControlDevNotiDeviceTimeDaylightsSavings}};
  handle(link, payload, len, t, 3, "iAP2DeviceTimeUpdateParams", kiAP2EventDeviceTimeUpdate,
         &iAP2ControlDeviceTimeUpdateParamCb);
}

void iAP2ControlDevNotiUUIDUpdate(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2SessionPacketParam_st t[] = {
      {0, 0, kiAP2ParamTypeUtf8, 0, nullptr, iAP2ControlDevNotiParseUUIDUpdate}};
  handle(link, payload, len, t, 1, "DevUUIDUpdate", kiAP2EventDeviceUUIDUpdate,
         &iAP2ControlDevNotiUUIDParamCb);
}

}  // extern "C"
