// Host interface: process-wide callbacks, parameter-list Parcels and the
// logs of the public entry points.
#include <iap2vendor/iAP2ControlSession.h>
#include <iap2vendor/iAP2Interface.h>
#include <iap2vendor/iAP2Session.h>

#include <binder/Parcel.h>

#include <atomic>

#include "iap2_log.h"

namespace {

// The table is stored as a bare pointer, not copied, so the host must keep it alive while it is
// installed. Readers load it once into a local, so the null checks and the call see the same table
// even if another thread swaps it in between. Installing nullptr turns both ControlGps and Notify
// off.
std::atomic<iAP2InterfaceGlobalCb_st*> iap2_cb_funcs{nullptr};

const iAP2InterfaceCbFunc_st kCbFunc = {8, iAP2InterfaceSetCbFunc};

int8_t writeParamParcel(void* session, iAP2SessionPacketParam_st* table, int32_t count,
                        const iAP2SessionPacketGetter_st* getters, android::Parcel* parcel,
                        bool tableCount) {
  if (parcel == nullptr) return 1;
  int32_t present = 0;
  // A null table is allowed: the loop does not run, present stays 0 and the function returns below
  // before any row is read.
  for (int32_t i = 0; table != nullptr && i < count; ++i) {
    if (table[i].used == 1) ++present;
  }
  auto* ctrl = static_cast<iAP2ControlSession_t*>(session);
  if (!tableCount) iAP2CtrlSess_LogDbg(ctrl, " %s %d itemValidCnt = %d/%d", __func__, __LINE__,
                                       present, count);
  // With no used row, both forms write a single 0 and end there.
  if (present == 0) {
    parcel->writeInt32(0);
    return 1;
  }
  // The leading number is the table size in one form and the number of used rows in the other.
  // Entries follow for used rows in both. With 15 rows and 2 used, the forms start with 15 and 2.
  parcel->writeInt32(tableCount ? count : present);
  for (int32_t i = 0; i < count; ++i) {
    const iAP2SessionPacketParam_st& e = table[i];
    if (e.used != 1) continue;
    parcel->writeInt32(e.id);
    parcel->writeInt32(e.type);
    // The type picks the getter by the width of the value. The getter writes everything after id
    // and type, including the number of values; the location getter, for example, writes 1 and
    // then the interval.
    iAP2SessionPacketGetter getter = nullptr;
    switch (e.type) {
      case kiAP2ParamTypeInt8:
      case kiAP2ParamTypeInt16:
      case kiAP2ParamTypeInt32:
      case kiAP2ParamTypeUint8:
      case kiAP2ParamTypeUint16:
      case kiAP2ParamTypeUint32:
      case kiAP2ParamTypeEnum:
      case kiAP2ParamTypeBool:
        getter = getters ? getters->get32 : nullptr;
        break;
      case kiAP2ParamTypeInt64:
      case kiAP2ParamTypeUint64:
        getter = getters ? getters->get64 : nullptr;
        break;
      case kiAP2ParamTypeUtf8:
        getter = getters ? getters->getString : nullptr;
        break;
      case kiAP2ParamTypeGroup:
        getter = getters ? getters->getGroup : nullptr;
        break;
      case kiAP2ParamTypeNone:
        // An entry without a value still gets its value count, 0.
        parcel->writeInt32(0);
        break;
      default:  // blob: no value
        break;
    }
    if (getter != nullptr) getter(session, e.id, parcel);
    if (!tableCount) iAP2CtrlSess_LogDbg(ctrl, "   id = %d", e.id);
  }
  return 1;
}

// The caller keeps ownership of ap and must call va_end after this returns. The list is handed to
// one callback at most, since a va_list cannot be walked twice without va_copy. Nothing is
// formatted unless debug is exactly 1.
void forwardLog(iAP2Link_st* link, bool error, const char* format, va_list ap) {
  iAP2SessionInterface_st* interf = iAP2SessionGetInterfContext(link);
  if (interf == nullptr || interf->debug != 1) return;
  auto log = error ? interf->LogError_cb : interf->LogDbg_cb;
  if (log != nullptr) log(format, ap);
}

}  // namespace

extern "C" {

const iAP2InterfaceCbFunc_st* iAP2InterfaceGetCbFunc(void) { return &kCbFunc; }

int iAP2InterfaceSetCbFunc(iAP2InterfaceGlobalCb_st* table) {
  iap2_cb_funcs.store(table);
  return 0;
}

int iAP2InterfaceControlGps(int on) {
  // One load serves both the check and the call. Reading the global again for the call could give
  // a different table, or null.
  iAP2InterfaceGlobalCb_st* table = iap2_cb_funcs.load();
  if (table == nullptr || table->ControlGps == nullptr) {
    IAP2_LOGE(" iAP2InterfaceControlGps invalid status \n");
    return 0;
  }
  table->ControlGps(on);
  return 0;
}

void iAP2InterfaceNotify(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  iAP2InterfaceGlobalCb_st* table = iap2_cb_funcs.load();
  if (table != nullptr && table->Notify != nullptr) table->Notify(a, b, c, d);
}

int8_t iAP2SessionPacketMakeParamPacket(void* session, iAP2SessionPacketParam_st* table,
                                        int32_t count, const iAP2SessionPacketGetter_st* getters,
                                        android::Parcel* parcel) {
  return writeParamParcel(session, table, count, getters, parcel, false);
}

int8_t iAP2SessionPacketMakeParamPacket2(void* session, iAP2SessionPacketParam_st* table,
                                         int32_t count, const iAP2SessionPacketGetter_st* getters,
                                         android::Parcel* parcel) {
  return writeParamParcel(session, table, count, getters, parcel, true);
}

int8_t iAP2SessionPacketMakeParamPacketString(void*, uint16_t id, android::Parcel* parcel) {
  if (parcel == nullptr) return 1;
  parcel->writeInt32(1);
  parcel->writeInt32(id);
  parcel->writeInt32(1);
  parcel->writeInt32(kiAP2ParamTypeUtf8);
  return 1;
}

void iAP2SessCtrl_LogDbg(iAP2Link_st* link, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  forwardLog(link, false, format, ap);
  va_end(ap);
}

void iAP2SessCtrl_LogError(iAP2Link_st* link, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  forwardLog(link, true, format, ap);
  va_end(ap);
}

void iAP2SessCtrl_LogDump(iAP2Link_st* link, const uint8_t* data, uint32_t length) {
  iAP2SessionInterface_st* interf = iAP2SessionGetInterfContext(link);
  // The same gate as in forwardLog, repeated here because the dump callback takes bytes and a
  // length instead of a format.
  if (interf == nullptr || interf->debug != 1 || interf->LogDump_cb == nullptr) return;
  interf->LogDump_cb(data, length);
}

}  // extern "C"
