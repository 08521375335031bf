// External-accessory protocol sessions: the declared protocols, the open EA
// sessions, the device's start and stop, the data both ways.
#include <cutils/properties.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

// Number of slots asked for in each of the two lists, protocols and sessions.
constexpr uint8_t kListItems = 10;
// Index that stands for no item. The list callbacks' results are compared with it, and findSession
// returns it itself when there is no list to search.
constexpr uint8_t kNoIndex = 255;

// One declared protocol, made in iAP2EASessionCreate. The protocol list holds a pointer to it, and
// releaseProtocol frees the record together with its name.
struct iAP2EaProtocolItem_t {
  uint8_t protocolId;
  uint8_t matchAction;
  uint16_t reserved;
  // Size of the source string, without the terminating zero.
  uint32_t nameLen;
  char* name;
  iAP2Notify_callback notify;
  iAP2EASession_t* session;
};

// One open session, added by the start message and removed by the stop message or when the whole
// EA session is freed. The session pointer refers back to the owner and isn't released with the
// record.
struct iAP2EaSessionItem_t {
  uint8_t protocolId;
  uint16_t sessionId;
  iAP2Notify_callback notify;
  iAP2EASession_t* session;
};

void logDbg(iAP2EASession_t* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints only with debug set to 1 and a callback present. The callback receives a va_list, not the
// separate arguments.
void logDbg(iAP2EASession_t* s, const char* format, ...) {
  if (s == nullptr || s->debug != 1 || s->LogDbg_cb == nullptr) return;
  va_list ap;
  va_start(ap, format);
  s->LogDbg_cb(format, ap);
  va_end(ap);
}
void logErr(iAP2EASession_t* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Errors don't depend on the debug flag, only on there being a callback.
void logErr(iAP2EASession_t* s, const char* format, ...) {
  if (s == nullptr || s->LogError_cb == nullptr) return;
  va_list ap;
  va_start(ap, format);
  s->LogError_cb(format, ap);
  va_end(ap);
}

// Looks at the first letter alone: "true" and "T" give 1, while "1" or an unset property, which
// falls back to "f", gives 0.
int8_t propertyOn(const char* key) {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(key, value, "f");
  return (value[0] == 'T' || value[0] == 't') ? 1 : 0;
}

// The list's slots hold pointers, so the callback gets the address of a slot and must dereference
// it once to reach the record. The name goes first, as it is reached through the record.
void releaseProtocol(void* item) {
  auto* p = *static_cast<iAP2EaProtocolItem_t**>(item);
  if (p == nullptr) return;
  free(p->name);
  free(p);
}
// An empty slot needs no check, since free accepts null.
void releaseSession(void* item) { free(*static_cast<iAP2EaSessionItem_t**>(item)); }

// Returns 0 for a match, in the manner of strcmp. Only the low 16 bits of the key count, as
// session ids are 16 bits wide: key 0x10005 matches session 5. An empty slot matches nothing.
int compareSessionId(void* item, void* key, uint8_t) {
  auto* it = *static_cast<iAP2EaSessionItem_t**>(item);
  return (it != nullptr && it->sessionId == (*static_cast<uint32_t*>(key) & 0xFFFF)) ? 0 : 1;
}

// Items are pointers to records the library allocates.
void* makeList(iAP2SessionInterface_st* interf) {
  if (interf == nullptr || interf->ListArrayGetBuffSize_cb == nullptr) return nullptr;
  // The library works out the buffer size from the slot count and slot size; 0 is treated as a
  // failure.
  uint32_t size = interf->ListArrayGetBuffSize_cb(kListItems, sizeof(void*));
  if (size == 0) return nullptr;
  void* list = calloc(1, size);
  if (list != nullptr && interf->ListArrayInit_cb != nullptr)
    interf->ListArrayInit_cb(list, kListItems, sizeof(void*));
  return list;
}

// The comparator reads the key through a uint32_t pointer, so this parameter has to keep that
// type. Callers hold s->mutex, because start and stop messages change the list and an index is
// good only while it stays unchanged.
uint8_t findSession(iAP2EASession_t* s, uint32_t sessionId) {
  if (s->sessionList == nullptr || s->ListArrayFindItem_cb == nullptr) return kNoIndex;
  return s->ListArrayFindItem_cb(s->sessionList, &sessionId, compareSessionId);
}

// Appends by inserting behind the last index. On false the list has not taken the item, and the
// caller still owns it and must free it.
bool addAfterLast(iAP2EASession_t* s, void* list, void* item) {
  if (list == nullptr || s->ListArrayAddItemAfter_cb == nullptr ||
      s->ListArrayGetLastItemIndex_cb == nullptr)
    return false;
  uint8_t last = s->ListArrayGetLastItemIndex_cb(list);
  return s->ListArrayAddItemAfter_cb(list, last, &item) != kNoIndex;
}

// Walks a control message's parameters (u16 length, u16 id, data).
template <typename F>
void eachParam(const uint8_t* p, uint32_t len, F f) {
  // Example: the bytes 00 05 00 00 07 give plen 5, id 0 and one data byte, 7; at then moves to 5.
  uint32_t at = 0;
  while (p != nullptr && len - at >= 4) {
    uint32_t plen = (uint32_t(p[at]) << 8) | p[at + 1];
    uint16_t id = uint16_t((p[at + 2] << 8) | p[at + 3]);
    // The length includes its own four-byte header. A smaller one would wrap plen - 4, and zero
    // would never advance the loop. Refusing a length beyond the rest also keeps at from passing
    // len, so len - at can't wrap. Parameters before the bad one have already been handed to f.
    if (plen < 4 || plen > len - at) return;
    f(id, p + at + 4, plen - 4);
    at += plen;
  }
}

// One parameter takes four 32-bit values in this order. The caller first writes how many
// parameters follow.
void putU32Param(android::Parcel* parcel, int32_t id, uint32_t value) {
  parcel->writeInt32(id);
  parcel->writeInt32(kiAP2ParamTypeUint32);
  parcel->writeInt32(1);
  parcel->writeInt32(int32_t(value));
}

// Whether each of the two status parameters is used, indexed by parameter id. Shared by all
// sessions in the process and atomic, because it is set and read without a lock.
std::atomic<uint16_t> gEaStatusUsed[2] = {{1}, {1}};

// With sizeOnly set it reports the bytes needed and leaves d alone; otherwise it writes them, or
// returns -1 if they don't fit. eaStatusValue works the same way with one byte.
int32_t eaStatusSessionId(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly, uint16_t) {
  if (sizeOnly) return 2;
  if (len < 2) return -1;
  return iAP2SessionPacketCpUint16ToUint8Be(static_cast<iAP2ControlSession_t*>(s)->eaStatusSessionId, d);
}
int32_t eaStatusValue(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly, uint16_t) {
  if (sizeOnly) return 1;
  if (len < 1) return -1;
  d[0] = static_cast<iAP2ControlSession_t*>(s)->eaStatus;
  return 1;
}

}  // namespace

extern "C" {

void iAP2EASetUsedStatusSession(uint16_t paramId, int8_t flag) {
  // Ids other than 0 and 1 are ignored, and a nonzero flag is stored as 1.
  if (paramId < 2) gEaStatusUsed[paramId].store(flag ? 1 : 0);
}

int8_t iAP2EASetSessionStatusParams(iAP2Link_st* link, android::Parcel* parcel) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (parcel == nullptr) {
    iAP2CtrlSess_LogError(s, "%s(%d) pParcel is null", __func__, __LINE__);
    return 0;
  }
  if (s == nullptr) return 0;
  // The Parcel holds the session id first and the status second. They are kept in 16 and 8 bits.
  int32_t sessionId = parcel->readInt32();
  int32_t status = parcel->readInt32();
  // Both fields change under one lock, the one the status message's builder holds while reading
  // them, so an id is not paired with a half-updated status.
  iap2ctl::Lock lock(&s->appLaunchLock);
  s->eaStatusSessionId = uint16_t(sessionId);
  s->eaStatus = uint8_t(status);
  return 1;
}

iAP2SessionPacket* iAP2EAStatusEAProtocolSession(iAP2Link_st* link, uint8_t sessionId, uint8_t*,
                                                 uint32_t, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  iAP2SessionPacketParam_st table[] = {
      {gEaStatusUsed[0].load(), 0, kiAP2ParamTypeUint16, 0, nullptr, eaStatusSessionId},
      {gEaStatusUsed[1].load(), 1, kiAP2ParamTypeEnum, 0, nullptr, eaStatusValue},
  };
  // Held while the packet is built, which is why the two callbacks in the table read the session
  // fields without locking.
  iap2ctl::Lock lock(&s->appLaunchLock);
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, nullptr, 0, msgId, table, 2,
                                                   "StatusEAProtocolSession");
}

// Called on creation and again from the debug trigger, so logging can be switched while a session
// is running.
void iAP2EASessionCheckControlLog(iAP2EASession_t* s) {
  if (s == nullptr) return;
  s->debug = propertyOn("persist.iap2.debug.ea");
  s->dataDebug = propertyOn("persist.iap2.debug.ea.data");
}
void iAP2EASessionCheckLog(iAP2EASession_t* s) { iAP2EASessionCheckControlLog(s); }

// Needs to do nothing: the protocols are copied from the control session's info in
// iAP2EASessionCreate.
void iAP2ControlEA_InitProtocols(iAP2ControlSession_t*) {}

iAP2EASession_t* iAP2EASessionCreate(iAP2Link_st* link, iAP2ControlSession_t* control,
                                     iAP2Notify_callback notify) {
  auto* s = static_cast<iAP2EASession_t*>(calloc(1, sizeof(iAP2EASession_t)));
  if (s == nullptr) return nullptr;
  // Mutex and gate come before the first step that can fail, because the failure paths go through
  // iAP2EASessionDestroy, which closes the gate and may destroy both.
  pthread_mutex_init(&s->mutex, nullptr);
  hu_call_gate_init(&s->gate);
  // 255 and 0xFFFF mean no protocol and no session; the start handler refuses them as ids.
  s->curProtocolId = 255;
  s->curSessionId = 0xFFFF;
  s->prevSessionId = 0xFFFF;
  s->link = link;
  iAP2SessionInterface_st* interf = iAP2SessionGetInterfContext(link);
  if (interf != nullptr) {
    s->LogDbg_cb = interf->LogDbg_cb;
    s->LogError_cb = interf->LogError_cb;
    s->LogDump_cb = interf->LogDump_cb;
    s->iAP2LinkQueueSendData = interf->iAP2LinkQueueSendData;
  }
  // makeList returns null without an interface, so once this check is passed interf can be used
  // below without another one.
  s->sessionList = makeList(interf);
  if (s->sessionList == nullptr) {
    IAP2_LOGE(" %s[%d] eaSessionList malloc failed\n", __func__, __LINE__);
    iAP2EASessionDestroy(s);
    return nullptr;
  }
  s->protocolList = makeList(interf);
  if (s->protocolList == nullptr) {
    IAP2_LOGE(" %s[%d] eaProtocolList malloc failed\n", __func__, __LINE__);
    iAP2EASessionDestroy(s);
    return nullptr;
  }
  s->notify = notify;
  // These must be in place before the protocol loop, since addAfterLast works through them.
  s->ListArrayAddItemAfter_cb = interf->ListArrayAddItemAfter_cb;
  s->ListArrayCleanup_cb = interf->ListArrayCleanup_cb;
  s->ListArrayItemForIndex_cb = interf->ListArrayItemForIndex_cb;
  s->ListArrayFindItem_cb = interf->ListArrayFindItem_cb;
  s->slot5 = interf->slot5;
  s->ListArrayGetLastItemIndex_cb = interf->ListArrayGetLastItemIndex_cb;
  s->slot7 = interf->slot7;
  s->ListArrayDeleteItem_cb = interf->ListArrayDeleteItem_cb;
  s->ListArrayGetCount_cb = interf->ListArrayGetCount_cb;
  iAP2EASessionCheckControlLog(s);

  // Without a control session or its info the EA session is still valid; its protocol list is just
  // empty.
  if (control == nullptr) return s;
  // Held for the whole loop, which walks the info. Each record gets its own copy of the name, so
  // it doesn't depend on the info afterwards.
  iap2ctl::Lock infoLock(&control->infoLock);
  const iAP2ControlInfo_st* info = control->info;
  if (info == nullptr) return s;
  for (const iAP2ControlInfoProtocol& pr : info->protocols) {
    auto* item = static_cast<iAP2EaProtocolItem_t*>(calloc(1, sizeof(iAP2EaProtocolItem_t)));
    if (item == nullptr) {
      logErr(s, " %s[%d] malloc is failed (iAP2EaProtocolItem_t)\n", __func__, __LINE__);
      // Running out of memory costs only this protocol; the others are still added and the session
      // is returned.
      continue;
    }
    item->name = strdup(pr.name.c_str());
    if (item->name == nullptr) {
      logErr(s, " %s[%d] malloc is failed (protocolName)\n", __func__, __LINE__);
      free(item);
      continue;
    }
    item->nameLen = uint32_t(pr.name.size());
    item->protocolId = uint8_t(pr.id);
    item->matchAction = uint8_t(pr.matchAction);
    item->notify = notify;
    item->session = s;
    // A record the list refused has no other owner, so the name and the record are freed here.
    if (!addAfterLast(s, s->protocolList, item)) {
      logErr(s, " %s[%d] can not find ListArrayAddItemAfter_cb\n", __func__, __LINE__);
      free(item->name);
      free(item);
    }
  }
  return s;
}

void iAP2EASessionDestroy(iAP2EASession_t* s) {
  if (s == nullptr) return;
  // Another destroy frees it; one from inside an entry point (the host's
  // callback) leaves it to the last one out.
  if (hu::close_owned(&s->gate, 0) == hu::CloseBy::kNow) iap2ctl::freeEaSession(s);
}


// Protocols the EA session knows, in identification order.
uint8_t iAP2EASessionProtocolCount(iAP2EASession_t* s) {
  if (s == nullptr || s->protocolList == nullptr || s->ListArrayGetCount_cb == nullptr) return 0;
  return s->ListArrayGetCount_cb(s->protocolList);
}
// Returns 0 and leaves the outputs unwritten when there is no such item. The name points into the
// session's own record: it lasts as long as the session, and the caller must not free it.
int8_t iAP2EASessionProtocolAt(iAP2EASession_t* s, uint8_t index, uint8_t* id, uint8_t* matchAction,
                               const char** name) {
  if (s == nullptr || s->ListArrayItemForIndex_cb == nullptr || s->protocolList == nullptr) return 0;
  auto* it = static_cast<iAP2EaProtocolItem_t**>(s->ListArrayItemForIndex_cb(s->protocolList, index));
  if (it == nullptr || *it == nullptr) return 0;
  *id = (*it)->protocolId;
  *matchAction = (*it)->matchAction;
  *name = (*it)->name;
  return 1;
}
uint8_t iAP2EASessionOpenCount(iAP2EASession_t* s) {
  if (s == nullptr || s->sessionList == nullptr || s->ListArrayGetCount_cb == nullptr) return 0;
  // Start and stop messages change this list, hence the lock. The protocol list is filled during
  // creation, and its two readers above take none.
  iap2ctl::Lock lock(&s->mutex);
  return s->ListArrayGetCount_cb(s->sessionList);
}

void iAP2EAStartEAPSession(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2EASession_t* s = link != nullptr ? iAP2SessionGetEaContext(link) : nullptr;
  if (s == nullptr) return;
  iap2ctl::Lock lock(&s->mutex);
  // Cleared first, so that a message lacking a parameter can't pass with the ids of the previous
  // session.
  s->curSessionId = 0xFFFF;
  s->curProtocolId = 255;
  eachParam(payload, len, [&](uint16_t id, const uint8_t* d, uint32_t n) {
    // A parameter of the wrong size is skipped, which leaves the cleared value for the check below
    // to reject.
    if (id == 0 && n == 1) s->curProtocolId = d[0];
    if (id == 1 && n == 2) s->curSessionId = uint16_t((d[0] << 8) | d[1]);
  });
  if (s->curProtocolId >= 255 || s->curSessionId >= 0xFFFF) {
    logErr(s, " %s[%d] invalid protocolId[0x%x] or sessionId[0x%x] \n", __func__, __LINE__,
           s->curProtocolId, s->curSessionId);
    return;
  }
  auto* item = static_cast<iAP2EaSessionItem_t*>(calloc(1, sizeof(iAP2EaSessionItem_t)));
  if (item == nullptr) return;
  item->protocolId = s->curProtocolId;
  item->sessionId = s->curSessionId;
  item->notify = s->notify;
  item->session = s;
  // The record is complete before it enters the list, where iAP2EASendData and iAP2EASessionRecv
  // look sessions up.
  if (!addAfterLast(s, s->sessionList, item)) {
    logErr(s, " %s[%d] can not find ListArrayAddItemAfter_cb\n", __func__, __LINE__);
    free(item);
    return;
  }
  logDbg(s, " %s[%d] protocolId %d sessionId %d\n", __func__, __LINE__, s->curProtocolId,
         s->curSessionId);
  android::Parcel parcel;
  parcel.writeInt32(2);
  putU32Param(&parcel, 0, s->curProtocolId);
  putU32Param(&parcel, 1, s->curSessionId);
  // Back to the beginning, so the host reads from the first value and not from the end of what was
  // written.
  parcel.setDataPosition(0);
  iAP2EaSess_Notify(s, kiAP2EventEASessionStart, s->curSessionId, s->curProtocolId, &parcel);
}

void iAP2EAStopEAPSession(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2EASession_t* s = link != nullptr ? iAP2SessionGetEaContext(link) : nullptr;
  if (s == nullptr) return;
  iap2ctl::Lock lock(&s->mutex);
  // Keeps the id last current before the field is reused for the one in this message.
  s->prevSessionId = s->curSessionId;
  s->curProtocolId = 255;
  s->curSessionId = 0xFFFF;
  eachParam(payload, len, [&](uint16_t id, const uint8_t* d, uint32_t n) {
    // The session id is parameter 0 here, but parameter 1 in the start message. If it is missing,
    // 0xFFFF remains; the start handler never lists that id, so the lookup fails and the host
    // isn't told of a stop.
    if (id == 0 && n == 2) s->curSessionId = uint16_t((d[0] << 8) | d[1]);
  });
  uint16_t stopped = s->curSessionId;
  uint8_t index = findSession(s, stopped);
  if (index == kNoIndex) {
    logErr(s, " %s[%d] can not find sessionItem sessionId %d\n", __func__, __LINE__, stopped);
    return;
  }
  // Removed before the host is notified, so data for this session is already refused by then.
  if (s->ListArrayDeleteItem_cb != nullptr) s->ListArrayDeleteItem_cb(s->sessionList, index, releaseSession);
  // The host is told which session ended, not which one started last.
  android::Parcel parcel;
  parcel.writeInt32(1);
  putU32Param(&parcel, 0, stopped);
  parcel.setDataPosition(0);
  iAP2EaSess_Notify(s, kiAP2EventEASessionStop, stopped, 0, &parcel);
}

void iAP2EANotiAccDataTransfer_Cb(iAP2Link_st* link, void* context) {
  iAP2EASession_t* s = link != nullptr ? iAP2SessionGetEaContext(link) : nullptr;
  // The context is no address: iAP2EASendData put the session id in the pointer, and it is
  // unpacked here.
  iAP2EaSess_Notify(s, kiAP2EventEADataSent, int(reinterpret_cast<intptr_t>(context)), 1, nullptr);
}

int8_t iAP2EASendData(iAP2Link_st* link, android::Parcel* parcel) {
  iAP2EASession_t* s = link != nullptr ? iAP2SessionGetEaContext(link) : nullptr;
  if (s == nullptr || parcel == nullptr) return 0;
  uint8_t linkSess = 0;
  if (!iAP2SessionGetSessionIdByType(link, kiAP2SessionTypeEA, &linkSess))
    logErr(s, "%s[%d] can't find the ea session id \n", __func__, __LINE__);
  // Held from the lookup until the data is queued, so a stop message can't remove the session in
  // between.
  iap2ctl::Lock lock(&s->mutex);
  int32_t sessionId = parcel->readInt32();
  int32_t n = parcel->readInt32();
  // The sign is tested first, so the cast sees only positive lengths. The comparison with
  // dataAvail keeps a false length from driving the allocation below.
  if (n < 1 || size_t(n) > parcel->dataAvail()) {
    logErr(s, "%s[%d] invalid data length(%d) or sessionId(%d)\n", __func__, __LINE__, n, sessionId);
    return 0;
  }
  if (findSession(s, uint32_t(sessionId)) == kNoIndex) {
    logErr(s, "%s[%d] can not find session ID (%d)\n", __func__, __LINE__, sessionId);
    return 0;
  }
  // Two more bytes than the data, for the session id in front, high byte first: three bytes for
  // session 0x0102 become five, starting with 01 02. iAP2EASessionRecv takes the same layout
  // apart.
  auto* bytes = static_cast<uint8_t*>(malloc(size_t(n) + 2));
  if (bytes == nullptr) {
    logErr(s, "%s[%d] malloc for new packet is failed \n", __func__, __LINE__);
    return 0;
  }
  bytes[0] = uint8_t(sessionId >> 8);
  bytes[1] = uint8_t(sessionId);
  if (parcel->read(bytes + 2, size_t(n)) != android::OK) {
    logErr(s, "%s[%d] can't read from parcel\n", __func__, __LINE__);
    free(bytes);
    return 0;
  }
  // Stays 0 when there is no queue callback, so that case is logged and returned as a failed send.
  int r = 0;
  if (s->iAP2LinkQueueSendData != nullptr)
    r = s->iAP2LinkQueueSendData(link, bytes, uint32_t(n) + 2, linkSess,
                                 reinterpret_cast<void*>(intptr_t(sessionId)),
                                 iAP2EANotiAccDataTransfer_Cb);
  if (r == 0) logErr(s, " %s %d iAP2LinkQueueSendData is failed", __func__, __LINE__);
  free(bytes);
  return int8_t(r);
}

}  // extern "C"

// Frees in order of dependence: the records while the lists can still be walked, then the list
// buffers, the mutex and gate, and the session itself. When creation fails early the cleanup
// callback isn't set yet, but the lists hold no records then either.
void iap2ctl::freeEaSession(iAP2EASession_t* s) {
  if (s->ListArrayCleanup_cb != nullptr) {
    if (s->sessionList != nullptr) s->ListArrayCleanup_cb(s->sessionList, releaseSession);
    if (s->protocolList != nullptr) s->ListArrayCleanup_cb(s->protocolList, releaseProtocol);
  }
  free(s->sessionList);
  free(s->protocolList);
  pthread_mutex_destroy(&s->mutex);
  hu_call_gate_destroy(&s->gate);
  free(s);
}

// Received datagram of the EA session.
int8_t iAP2EASessionRecv(iAP2Link_st* link, uint8_t* data, uint32_t length) {
  // Each path returns 1, so a dropped datagram looks the same to the caller as a delivered one.
  iAP2EASession_t* s = link != nullptr ? iAP2SessionGetEaContext(link) : nullptr;
  if (s == nullptr) return 1;
  // A call on the session: the host's notify may destroy it.
  iap2ctl::EntryCall call(nullptr, s);
  if (call.refused()) return 1;
  // Two bytes of session id and at least one of data.
  if (data == nullptr || length < 3) {
    logErr(s, " %s[%d] invalid EA packet length(%d)\n", __func__, __LINE__, int(length));
    return 1;
  }
  uint16_t sessionId = uint16_t((data[0] << 8) | data[1]);
  uint8_t index;
  {
    // Locked for the lookup only and released before the host is notified. The index merely shows
    // that the session is open and isn't used to reach the record later.
    iap2ctl::Lock lock(&s->mutex);
    index = findSession(s, sessionId);
  }
  if (index == kNoIndex) {
    logErr(s, " %s[%d] can not find sessionItem sessionId %d\n", __func__, __LINE__, sessionId);
    return 1;
  }
  if (s->dataDebug == 1 && s->LogDump_cb != nullptr) s->LogDump_cb(data, length);
  android::Parcel parcel;
  // Two parameters follow: id 0 with the session id, then id 1 with the data.
  parcel.writeInt32(2);
  parcel.writeInt32(0);
  parcel.writeInt32(5);
  parcel.writeInt32(1);
  parcel.writeInt32(sessionId);
  parcel.writeInt32(1);
  parcel.writeInt32(11);
  // The length without the id prefix: a datagram of 10 bytes carries 8. It has to precede the
  // bytes, because Parcel pads raw data to a multiple of four and the reader couldn't tell padding
  // from data.
  parcel.writeInt32(int32_t(length - 2));
  parcel.write(data + 2, length - 2);
  parcel.setDataPosition(0);
  iAP2EaSess_Notify(s, kiAP2EventEAData, sessionId, 0, &parcel);
  return 1;
}
