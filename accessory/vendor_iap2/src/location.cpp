// Location: the device asks for NMEA sentence types and intervals; the host's
// batches go out as one LocationInformation message, one parameter per
// sentence.
#include "control_internal.h"
#include "iap2_log.h"

namespace {

iAP2ControlSession_t* ctl(void* s) { return static_cast<iAP2ControlSession_t*>(s); }

// The parameter has no payload to read. Its presence is the request, so the id alone sets the bit
// in locationMask.
int32_t sentenceType(uint8_t*, int32_t, uint16_t, void* s, uint8_t, uint16_t id) {
  iAP2ControlLocationItemEnable(ctl(s), id);
  return 0;
}
int32_t interval(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t, uint16_t id) {
  // The id range guards the array index below: 0x8001 goes to slot 0, 0x8003 to slot 2 and 0x8007
  // to slot 6. A payload under four bytes leaves the old interval in place.
  if (len < 4 || id < 0x8001 || id > 0x8007) return 0;
  uint32_t v = 0;
  iAP2SessionPacketGetUint32(d, len, &v);
  ctl(s)->locationInterval[id - 0x8001] = v;
  return 4;
}
int32_t iAP2ControlLocationIntervalRSVDMin(uint8_t*, int32_t, uint16_t, void*, uint8_t, uint16_t) {
  return 0;
}

// The leading 0 is the used mark, which parsing sets in a copy of the table. The list itself stays
// const, so no mark carries over from one message to the next.
#define TYPE(id) {0, id, kiAP2ParamTypeNone, 0, nullptr, sentenceType}
#define INTERVAL(id) {0, id, kiAP2ParamTypeUint32, 0, nullptr, interval}
const iAP2SessionPacketParam_st iAP2LocationInformationStartList[15] = {
    TYPE(1), TYPE(2), TYPE(3), TYPE(4), TYPE(5), TYPE(6), TYPE(7),
    {0, 0x8000, kiAP2ParamTypeNone, 0, nullptr, iAP2ControlLocationIntervalRSVDMin},
    INTERVAL(0x8001), INTERVAL(0x8002), INTERVAL(0x8003), INTERVAL(0x8004),
    INTERVAL(0x8005), INTERVAL(0x8006), INTERVAL(0x8007),
};
#undef TYPE
#undef INTERVAL

// Host-side reader for the Start event. It writes a value count and then the value, or a count of
// 0 for ids that have no interval, and uses the same id to slot mapping as interval().
void iAP2ControlLocationGetParamUint32(void* session, uint16_t id, android::Parcel* parcel) {
  iAP2ControlSession_t* s = ctl(session);
  if (id == 0x8000) {
    parcel->writeInt32(1);
    parcel->writeInt32(int32_t(s->locationIntervalReserved));
  } else if (id >= 0x8001 && id <= 0x8007) {
    parcel->writeInt32(1);
    parcel->writeInt32(int32_t(s->locationInterval[id - 0x8001]));
  } else {
    parcel->writeInt32(0);
  }
}
const iAP2SessionPacketGetter_st iAP2ControlLocationParamCb = {iAP2ControlLocationGetParamUint32,
                                                               nullptr, nullptr, nullptr};

// Batch hooks: the stored Parcel holds N, then N sentences.
int32_t iAP2ControlLocationSendSentencesInitCheck(void* session, uint8_t) {
  iAP2ControlSession_t* s = ctl(session);
  s->locationSent = 0;
  // Rewinding here lets each run over the batch begin at its first sentence. Reading the count
  // also moves the Parcel on to that sentence, where the send hook expects it.
  s->locationParcel->setDataPosition(0);
  s->locationTotal = iap2ctl::readCount(s->locationParcel);
  return s->locationTotal;
}
int32_t iAP2ControlLocationSendSentencesCheck(void* session, uint8_t) {
  iAP2ControlSession_t* s = ctl(session);
  // The number of sentences left. It reaches 0 once the send hook has run once per sentence: a
  // batch of 3 gives 3, 2, 1, 0.
  return s->locationTotal - s->locationSent;
}
int32_t iAP2ControlLocationSendSentences(uint8_t* d, int32_t len, uint16_t, void* session,
                                         uint8_t sizeOnly, uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  // Reading moves the Parcel forward, so a call consumes one sentence even when just the size is
  // asked for. The counter has to move with it, or the remaining count and the Parcel position
  // drift apart.
  std::string sentence = iap2ctl::readText(s->locationParcel);
  s->locationSent++;
  return iap2ctl::writeText(d, len, sizeOnly, sentence);
}

}  // namespace

extern "C" {

void iAP2ControlLocationSetSupportItem(iAP2ControlSession_t* s, uint16_t id, int8_t flag) {
  if (s == nullptr) return;
  if (!((id >= 1 && id <= 7) || (id >= 0x8000 && id <= 0x8007))) return;
  // The bit number is the sentence id itself, so bit 0 stays unused: ids 1 and 3 give mask 0xA.
  // Interval ids pass the range check but set no bit, since a shift by 0x8000 would be undefined.
  if (flag == 1 && id <= 7) s->locationMask |= 1u << id;
}

void iAP2ControlLocationItemEnable(iAP2ControlSession_t* s, uint16_t id) {
  iAP2ControlLocationSetSupportItem(s, id, 1);
}

void iAP2ControlLocationItemDisable(iAP2ControlSession_t* s, uint16_t id) {
  iAP2ControlLocationSetSupportItem(s, id, 0);
}

void iAP2ControlLocationInitList(iAP2ControlSession_t* s) {
  if (s == nullptr) return;
  iap2ctl::Lock lock(&s->locationLock);
  s->locationMask = 0;
}

int8_t iAP2ControlLocationCheckSendCondition(iAP2Link_st* link) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return 1;
  iap2ctl::Lock lock(&s->locationLock);
  iAP2CtrlSess_LogDbg(s, " %s mask 0x%x", __func__, s->locationMask);
  return 1;
}

void iAP2ControlLocationInformationStart(iAP2Link_st* link, uint8_t, uint8_t* payload,
                                         uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  // Clearing first makes a new Start replace the earlier selection instead of adding to it. The
  // call takes locationLock itself, so it has to finish before this function takes the lock.
  iAP2ControlLocationInitList(s);
  iAP2SessionPacketParam_st table[15];
  // Parsing marks rows as used, so it works on a copy of the const list. The same copy then tells
  // notifyParams which parameters arrived.
  memcpy(table, iAP2LocationInformationStartList, sizeof(table));
  iap2ctl::Lock lock(&s->locationLock);
  iAP2SessionPacketParseParamList(table, 15, payload, int32_t(len), s, "LocationInformationStart");
  iap2ctl::notifyParams(s, kiAP2EventLocationStart, table, 15, &iAP2ControlLocationParamCb);
}

void iAP2ControlLocationInformationStop(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  // An empty mask is what stops later batches: iAP2ControlLocationInformation sends nothing while
  // it is 0.
  iAP2ControlLocationInitList(s);
  iAP2CtrlSess_Notify(s, kiAP2EventLocationStop, 0, 0, nullptr);
}

iAP2SessionPacket* iAP2ControlLocationInformation(iAP2Link_st* link, uint8_t sessionId, uint8_t*,
                                                  uint32_t, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  // Held until the packet is built, because the batch hooks read locationParcel and its counters
  // without locking.
  iap2ctl::Lock lock(&s->locationLock);
  if (s->locationParcel == nullptr) return nullptr;
  // The device asked for nothing yet (or no more), or the batch is empty:
  // nothing to send.
  if (s->locationMask == 0) {
    iAP2ControlSessionNothingToSend();
    return nullptr;
  }
  // The count is peeked at and the position put back, so an empty batch is caught before any
  // packet is started.
  s->locationParcel->setDataPosition(0);
  int32_t total = iap2ctl::readCount(s->locationParcel);
  s->locationParcel->setDataPosition(0);
  if (total == 0) {
    iAP2CtrlSess_LogDbg(s, " %s(%d) totalSentenceCnt = 0", __func__, __LINE__);
    iAP2ControlSessionNothingToSend();
    return nullptr;
  }
  // One row stands for the whole batch. Its hooks report how many sentences remain, and the send
  // hook supplies the next one under the same parameter id 0.
  iAP2SessionPacketParamForMulti_st table[1] = {
      {1, 0, kiAP2ParamTypeUtf8, 0, nullptr, iAP2ControlLocationSendSentences,
       iAP2ControlLocationSendSentencesInitCheck, iAP2ControlLocationSendSentencesCheck}};
  return iAP2SessionPacketMakePacketUsingParamListForMulti(link, sessionId, nullptr, 0, msgId,
                                                           table, 1, "LocationInformation");
}

}  // extern "C"
