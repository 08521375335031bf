#pragma once
// Shared by the device service task's sources: its instance, pending
// operations and device entries, and what one part calls in another.
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/device_service.h>
#include <btservice/records/av_ctrl_shared.h>
#include <btservice/records/device_service.h>
#include <btservice/secdb.h>
#include <btservice/tasks.h>
#include <cutils/properties.h>
#include <ovk/bt.h>
#include <ovk/btdevice.h>
#include <ovk/btpairing.h>
#include <android/log.h>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <cstring>
#include <list>
#include <vector>

#define TAG "lfa_device_service"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TAG, __VA_ARGS__)

namespace devsvc {

struct DeviceServiceInstance;
struct DeviceServicePendingOp;
// Handler or continuation of a pending operation, called as (instance, state).
using Continuation = void (*)(DeviceServiceInstance*, uint32_t state);
// Extracts the BD address of a candidate kit message.
using MatchFn = int (*)(const void* kitMessage, OvkBdAddr* out);

constexpr uint32_t kNoTimer = 0xFFFFFFFFu;
constexpr uint16_t kNone = 0xFFFF;
constexpr uint16_t kAvCtrlPrim = 0x0523;
// Bits of a device entry's state word. 0x1000 only carries the reason 19
// of a link loss into OvkAndroidDeviceServiceSetDeviceState and is never
// stored.
enum DeviceServiceDeviceState : uint32_t {
  kPin = 0x01,  // pending kind of pairing request: bits 0 to 4
  kPasskey = 0x02,
  kComparison = 0x04,
  kNotification = 0x08,
  kConsent = 0x10,
  kRequestBits = 0x1F,
  kBonded = 0x20,
  kFound = 0x40,
  kConnected = 0x80,
  kInfoPending = 0x100,
  kReason19 = 0x1000,
  kTemporary = 0x80000000u,
  kPairingBits = 0x7F,
};
// Server channel answer of a search that found none.
constexpr uint32_t kNotFound = 0xFFFFFFFFu;
// The largest whole number of seconds a 32-bit microsecond delay holds.
constexpr uint32_t kMaxTimeoutS = 4294;

struct DeviceServicePendingOp {
  uint8_t timeoutMarker = 0;
  DeviceServiceInstance* inst = nullptr;
  void* request = nullptr;
  uint16_t expClass = kNone, expType = kNone;
  void* kitMessage = nullptr;
  uint16_t kitClass = 0;
  Continuation cont = nullptr;
  MatchFn match = nullptr;
  uint32_t state = 0;
  OvkBdAddr matchAddr{};
  uint32_t timer = kNoTimer;
  // The stored setting a request replaced before the kit took the change
  // (none: there was no row), put back when the kit refuses it.
  std::optional<std::string> previous;
};

struct DeviceServiceDeviceEntry {
  uint32_t state = 0, kind = 0;
  OvkBdAddr addr{};
  uint32_t cod = 0, count = 0;
  int8_t rssi = 0;
  char* name = nullptr;
  // The Android side has heard of the entry (and not yet of its loss): only
  // then does its removal announce 0x8030.
  bool shown = false;
};

// State of the record search by UUID.
struct SearchBlock {
  uint32_t handle = 0;
  uint8_t step = 0;  // 0 idle, 1 searching, 2 channel known, 3 result kept
  uint8_t channel = 0;
  uint8_t uuid[16] = {};
  OvkBdAddr addr{};
};

struct DeviceServiceInstance {
  std::list<DeviceServicePendingOp*> pending;
  std::list<DeviceServiceDeviceEntry> devices;
  uint8_t state = 0, scanMode = 1;
  uint16_t msgClass = 0;
  uint32_t searchConfig = 0;
  void* message = nullptr;
  OvkRandom* random = nullptr;
  uint8_t discovering = 0, paramSearch = 0, localBonding = 0, securityValue = 0;
  DeviceServicePendingOp* current = nullptr;
  uint32_t discoverableTimeout = 0;
  OvkBdAddr localAddr{};
  OvkBtUtilSearch* search = nullptr;
  uint16_t queue = kNone;
  std::list<std::pair<uint32_t, void*>> infoTimers;  // running retry timers and their records
  uint16_t channelRequester = kNone;
  SearchBlock block;
  void* channelRequest = nullptr;  // request 0x0026 while its search runs
};

inline bool Same(const OvkBdAddr& a, const OvkBdAddr& b) {
  return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}
// The kit message a pending operation took, and its request.
template <class T>
T* Kit(DeviceServicePendingOp* op) { return static_cast<T*>(op->kitMessage); }
template <class T>
T* Req(DeviceServicePendingOp* op) { return static_cast<T*>(op->request); }

// device_service.cpp: answers, pending operations, dispatch
void Put(uint16_t queue, void* m);
void Announce(void* m);
uint16_t Requester(const DeviceServicePendingOp* op);
void Answer(DeviceServicePendingOp* op, void* m);
void AnswerU8(DeviceServicePendingOp* op, uint16_t type, uint8_t v);
void AnswerU32(DeviceServicePendingOp* op, uint16_t type, uint32_t v);
void AnnounceAddr(uint16_t type, const OvkBdAddr& a);
void AnnounceScanMode(DeviceServiceInstance* inst);
void OvkAndroidDeviceServiceReleaseOp(DeviceServiceInstance* inst, DeviceServicePendingOp* op);
void Wait(DeviceServicePendingOp* op, uint16_t primClass, uint16_t type, Continuation cont);
bool ChannelOfValue(const uint8_t* value, uint16_t length, uint32_t* channel);
void Handle(DeviceServiceInstance* inst, uint16_t primClass, void* msg);
void FreeAll(DeviceServiceInstance* inst);
void MatchKitMessage(DeviceServiceInstance* inst, uint16_t primClass, void* message);

// device_list.cpp: the device list, discovery and scan mode
DeviceServiceDeviceEntry* Find(DeviceServiceInstance* inst, const OvkBdAddr& a);
uint32_t KindValue(uint32_t kind);
void OvkAndroidDeviceServiceSetDeviceName(DeviceServiceInstance* inst, const OvkBdAddr& a,
                                          const char* name, bool announce);
void OvkAndroidDeviceServiceMaskDevices(DeviceServiceInstance* inst, uint32_t set, uint32_t keep);
void OvkAndroidDeviceServiceScheduleInfoSearch(DeviceServiceInstance* inst, const OvkBdAddr& a,
                                               uint32_t delayUs);
bool StopDiscoverableTimeout(DeviceServiceInstance* inst);
void SetScanMode(DeviceServiceInstance* inst, uint32_t);
void ReadScanMode(DeviceServiceInstance* inst, uint32_t);
void SetTimeout(DeviceServiceInstance* inst, uint32_t);
void ReadTimeout(DeviceServiceInstance* inst, uint32_t);
void OvkAndroidDeviceServiceStartDiscoveryReqHandler(DeviceServiceInstance* inst, uint32_t);
void OvkAndroidDeviceServiceStartDiscovery(DeviceServiceInstance* inst, uint8_t flag);
void DiscoveryWithParameters(DeviceServiceInstance* inst, uint32_t);
void CancelSearch(DeviceServiceInstance* inst);
void CancelDiscovery(DeviceServiceInstance* inst, uint32_t);
void StoredDevices(DeviceServiceInstance* inst, uint32_t);
void ConnectionState(DeviceServiceInstance* inst, uint32_t);
void ConnectedDevices(DeviceServiceInstance* inst, uint32_t);
void AllOnesDevices(DeviceServiceInstance* inst, uint32_t);
void ClassOfDevice(DeviceServiceInstance* inst, uint32_t);
void AddEntry(DeviceServiceInstance* inst, uint32_t);
void RemoveEntry(DeviceServiceInstance* inst, uint32_t);
void SearchResult(DeviceServiceInstance* inst, OvkBtSdPrim8001* m);
void SearchEnd(DeviceServiceInstance* inst, OvkBtSdPrim8002* m);
void InfoResult(DeviceServiceInstance* inst, OvkBtSdPrim8003* m);
void OvkAndroidDeviceServiceUpdateDevice(DeviceServiceInstance* inst, const OvkBdAddr& a,
                                         uint32_t cod, int8_t rssi, bool announce, uint32_t kind);
void OvkAndroidDeviceServiceSetDeviceState(DeviceServiceInstance* inst, const OvkBdAddr& a,
                                           uint32_t set, uint32_t keep, bool announce);
void OvkAndroidDeviceServicePurgeTemporaryDevices(DeviceServiceInstance* inst);

// device_pairing.cpp: pairing and security
uint32_t StateOf(DeviceServiceInstance* inst, const OvkBdAddr& a);
void AnswerChannel(uint16_t queue, const OvkBdAddr& a, uint32_t channel);
void StopChannelSearch(DeviceServiceInstance* inst, const OvkBdAddr& a);
void ScEvent(DeviceServiceInstance* inst, uint16_t type, void* msg);
bool IsScEvent(uint16_t type);
int AddrOfCm8402(const void* m, OvkBdAddr* out);
void WaitFor(DeviceServicePendingOp* op, uint16_t primClass, uint16_t type, Continuation cont,
             MatchFn match, const OvkBdAddr& a);
void Disconnect(DeviceServiceInstance* inst, uint32_t);
void Bond(DeviceServiceInstance* inst, uint32_t);
void CancelBond(DeviceServiceInstance* inst, uint32_t);
void RemoveBond(DeviceServiceInstance* inst, uint32_t);
void OvkAndroidDeviceServiceSetPinReqHandler(DeviceServiceInstance* inst, uint32_t);
void Reject(DeviceServiceInstance* inst, uint32_t);
void ConfirmPairing(DeviceServiceInstance* inst, uint32_t);
void SetAuthorisation(DeviceServiceInstance* inst, uint32_t);
void ReadAuthorisation(DeviceServiceInstance* inst, uint32_t);
void ReadLocalOob(DeviceServiceInstance* inst, uint32_t);
void RemoteOob(DeviceServiceInstance* inst, uint32_t);
uint32_t LossReason(DeviceServiceInstance* inst, const OvkBdAddr& a);

}  // namespace devsvc
