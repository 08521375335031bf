#pragma once
// Shared by the AV control task's sources: its instance (the state of each
// role apart), the rings it keeps and what one part calls in another.
#include <btservice/av_ctrl.h>
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/records/av_ctrl_shared.h>
#include <btservice/secdb.h>
#include <btservice/tasks.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <linux/input.h>
#include <ovk/btavrcp.h>

#include <android/log.h>

#include <cstring>

#define TAG "OVK_AV_CTRL"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TAG, __VA_ARGS__)

// The target role's register request, held while a registration runs.
typedef struct AvCtrl0004 AvCtrl0004;

namespace avctrl {

constexpr uint32_t kSuccess = 0x00118000;  // result 0x8000, supplier 0x0011
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint16_t kAndroidClass = OVK_ANDROID_AV_CTRL_PRIM;
// Results of controller requests the link cannot serve: off, or no target.
constexpr uint16_t kOffResult = 0x800A;
constexpr uint16_t kNoTargetRole = 0x8009;
constexpr uint16_t kNoQueue = 0xFFFF;  // class 0x0211/0x0213 peers: routed by class

struct Link {
  Link *next, *prev;
  uint8_t state;  // 0 reported, 1 up and report pending, 2 connecting, 3 disconnecting
  OvkBdAddr addr;
};

struct Player {
  Player *next, *prev;
  uint32_t playerId;
  uint8_t defaultPlayer, addressed, browsed;
  uint32_t features[4];
  uint32_t itemCount;
  uint8_t srvcHandlsPassThruCmd;
};

struct UidNode {
  uint8_t uid[8];
  UidNode* next;
};

// The target role's state: Android's media players, the procedures that
// register and address them, the UID lists and the record names.
struct TargetState {
  Player* players;  // ring head
  AvCtrl0004* heldRegister;
  uint32_t playerRequester;
  uint32_t pendingPlayerId;
  // Player procedure records.
  uint32_t pendingFeatures[4];
  uint32_t pendingItemCount;
  uint8_t pendingPassThru;
  AvCtrl0004* savedReplace;
  uint8_t defaultPlayerRemoved;
  uint16_t targetUidCounter;
  UidNode* uidHead[4];
  UidNode* uidTail[4];
  char* providerName;  // read, not used
  char* serviceName;
  uint8_t responsePending;  // a play item or add to now playing waits for Android
  uint8_t rejectMetadata;   // read, not used
};

// The controller role's state: where its confirmations go, the folder
// changes it waits for and the texts collected from a remote target.
struct ControllerState {
  uint16_t ctQueue;
  uint8_t changePathWait[2];
  AttrParser attr;
  TextNode* attrTexts;
  TextNode* valueTexts;
};

struct Instance {
  uint16_t messageClass;
  void* message;
  uint8_t power, powerAnswerSent;
  Link* links;  // ring head
  void* heldList;  // request 0x00
  uint8_t avrcpState;
  uint16_t avrcpConnection;
  OvkBdAddr avrcpAddr;
  int keyDevice;
  uint16_t linkNotifyQueue;
  uint8_t streamState;
  uint32_t clientValue;
  uint8_t linkPolicy;
  uint16_t queue;  // own queue
  TargetState tg;
  ControllerState ct;
};


using Handler = void (*)(Instance*);

template <class T>
T* Msg(Instance* inst) {
  return static_cast<T*>(inst->message);
}
template <class T>
void RingAppend(T*& head, T* e) {
  if (!head) {
    e->next = e->prev = e;
    head = e;
    return;
  }
  e->prev = head->prev;
  e->next = head;
  head->prev->next = e;
  head->prev = e;
}
template <class T>
void RingRemove(T*& head, T* e) {
  if (e->next == e) {
    head = nullptr;
  } else {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    if (head == e) head = e->next;
  }
  OvkMemFree(e);
}
template <class T, class F>
T* RingFind(T* head, F pred) {
  if (!head) return nullptr;
  T* e = head;
  do {
    if (pred(e)) return e;
    e = e->next;
  } while (e != head);
  return nullptr;
}
template <class T, class F>
void RingEach(T* head, F fn) {
  if (!head) return;
  T* e = head;
  do {
    T* next = e->next;
    fn(e);
    e = next;
  } while (e != head);
}
template <class T>
void RingClear(T*& head) {
  while (head) RingRemove(head, head);
}
template <class T>
size_t RingCount(T* head) {
  size_t n = 0;
  RingEach(head, [&](T*) { n++; });
  return n;
}

inline bool SameAddr(const OvkBdAddr& a, const OvkBdAddr& b) {
  return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}
inline uint32_t UapNap(const OvkBdAddr& a) { return a.uap | (uint32_t)a.nap << 16; }

// av_ctrl.cpp: dispatch, power, links, extensions, the AVRCP link
void ToAndroid(uint16_t queue, void* m);
void Answer(uint16_t queue, uint16_t type);
void AnswerU8(uint16_t queue, uint16_t type, uint8_t value);
uint16_t QueueOf(Instance* inst);
Player* PlayerById(Instance* inst, uint32_t id);
Player* FirstAndroidPlayer(Instance* inst);
Player* FirstDefaultPlayer(Instance* inst);
Player* FirstAddressed(Instance* inst);
void MarkAddressed(Instance* inst, uint32_t id);
void MarkBrowsed(Instance* inst, uint32_t id);
void RemovePlayer(Instance* inst, uint32_t id);
void AppendPlayer(Instance* inst, uint32_t id, uint8_t isDefault);
void SendUnregister(Instance* inst, uint32_t id);
void SendSetAddressed(Instance* inst, uint32_t id, uint16_t uidCounter);
void SendEventChanged(uint8_t connection, uint8_t eventId, const uint8_t* value, size_t n);
int checkIfUidPresent(Instance* inst, const uint8_t uid[8], uint8_t scope);
void AppendUid(Instance* inst, const uint8_t uid[8], uint8_t scope);
void RemoveAllUids(Instance* inst, uint8_t scope);
void FreeHeldRegister(Instance* inst);
void DispatchHeldList(Instance* inst);
void WriteKey(Instance* inst, uint16_t code, int32_t value);
uint32_t ResultOf(uint16_t result, uint16_t supplier);
void SendReleaseOf(uint8_t conn);
void ToController(Instance* inst, void* m);
void Dispatch(Instance* inst, uint16_t primClass, void* message);

// av_ctrl_target.cpp: the target role
void OvkAndroidAvCtrlAvrcpRegisterState(Instance* inst);
void OvkAndroidAvCtrlAvrcpUnregisterState(Instance* inst);
void ConfigureCfm(Instance* inst);
void ActivateCfm(Instance* inst);
void OvkAndroidAvCtrlBtAvrcpTgMpRegisterCfm(Instance* inst);
void OvkAndroidAvCtrlBtAvrcpTgMpUnregisterCfm(Instance* inst);
void AddressedPlayerChanged(Instance* inst);
void OvkAndroidAvCtrlBtAvrcpTgSetAddressedPlayerInd(Instance* inst);
void OvkAndroidAvCtrlBtAvrcpTgSetBrowsedPlayerInd(Instance* inst);
void NowPlayingChanged(Instance* inst);
void UidCounterChanged(Instance* inst);
void SetBrowsedPlayerAnswer(Instance* inst);
void AvailablePlayersChanged(Instance* inst);
void AddressedPlayerReport(Instance* inst);
void SetAddressedPlayerAnswer(Instance* inst);
Player* FirstBrowsed(Instance* inst);
void TgRegisterNotification(Instance* inst);
void OvkAndroidAvCtrlBtAvrcpTgPlayInd(Instance* inst);
void TgSearch(Instance* inst);
void TgGetSettingValues(Instance* inst);
void OvkAndroidAvCtrlBtAvrcpTgChangePathInd(Instance* inst);
void OvkAndroidAvCtrlBtAvrcpTgPassThroughInd(Instance* inst);
void TgSetSettingValues(Instance* inst);
void OvkAndroidAvCtrlBtAvrcpTgGetFolderItemsInd(Instance* inst);
void TgGetPlayStatus(Instance* inst);
void OvkAndroidAvCtrlBtAvrcpTgGetAttributesInd(Instance* inst);
void TgBattery(Instance* inst);
void OvkAndroidAvCtrlAvrcpMetaDataOnState(Instance* inst);
void NotificationAnswer(Instance* inst);
void SettingValuesAnswer(Instance* inst);
void PlayStatusAnswer(Instance* inst);
void SettingsChanged(Instance* inst);
void StateChanged(Instance* inst);
void OvkAndroidAvCtrlAvrcpGetFolderItemsOnState(Instance* inst);
void PlayItemAnswer(Instance* inst);
void AddToNowPlayingAnswer(Instance* inst);
void ChangePathAnswer(Instance* inst);
void SearchAnswer(Instance* inst);

// av_ctrl_controller.cpp: the controller role
void CtRequestOn(Instance* inst);
void CtRequestOff(Instance* inst);
void CtResultOnly(Instance* inst);
void CtCapabilities(Instance* inst);
void CtPlayStatus(Instance* inst);
void CtList(Instance* inst);
void CtCurrentValues(Instance* inst);
void CtPassThrough(Instance* inst);
void CtSearch(Instance* inst);
void CtChangePath(Instance* inst);
void CtSetAddressed(Instance* inst);
void OvkAndroidAvCtrlBtAvrcpCtSetBrowsedPlayerCfm(Instance* inst);
void CtValue(Instance* inst);
void CtInfo(Instance* inst);
void CtFolderItems(Instance* inst);
void CtTextFragment(Instance* inst);
void CtTexts(Instance* inst);
void CtAttributeFragment(Instance* inst);
void CtAttributes(Instance* inst);
void CtNotification(Instance* inst);

}  // namespace avctrl
