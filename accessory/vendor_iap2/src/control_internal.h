/*
 * Gives the control session's sources their common data and helpers. Host settings are kept in
 * iAP2ControlInfo_st, and the builders turn them into parameters with writeText and GroupWriter,
 * first measuring and then writing. In the other direction, readSmallValue and iap2ParseGroup take
 * received bytes apart and notifyParams raises the result as an event. EntryCall keeps a session
 * alive while a host call is inside it, and Lock guards single fields. The C declarations at the
 * end let the feature sources call one another.
 */
#pragma once
// Shared inside the control session's sources.
#include <iap2vendor/iAP2ControlFeatures.h>
#include <iap2vendor/iAP2EASession.h>
#include <iap2vendor/iAP2FileSession.h>
#include <iap2vendor/iAP2Interface.h>
#include <iap2vendor/iAP2Session.h>
#include <iap2vendor/iAP2SessionPacket.h>

#include <binder/Parcel.h>
#include <pthread.h>
#include <string.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Handlers return nothing, so each must deal with a missing session or a malformed payload itself;
// the caller learns nothing of it.
typedef void (*iAP2ControlHandler)(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                   uint32_t len);

struct iAP2ControlInfoUsb {
  std::string name;
  int32_t first = 0, second = 0, interfaceNumber = 0, fourth = 0;
};
struct iAP2ControlInfoProtocol {
  std::string name;
  int32_t matchAction = 0, id = 0, nativeTransport = 0, fifth = 0;
};
// The host refers to a component by its name, while messages to the device carry componentId.
// Status updates are matched by name, so the names must be the ones the host uses later.
struct iAP2ControlInfoBt {
  std::string name;
  int32_t kept = 0;
  uint8_t mac[6] = {};
  int32_t flag = 0;
  uint16_t componentId = 0;  // given when identification is written
  int32_t enabled = 0;       // set by the host's status updates
};

// What the host's identification Parcel says, field by field.
struct iAP2ControlInfo_st {
  // Numbers start at 0 and strings and lists start empty, so whatever has not been filled in reads
  // as absent or switched off.
  int32_t eapCount = 0, fileSession = 0, carplay = 0;
  std::string strings[6];
  int32_t powerCapability = 0, powerMaxCurrent = 0, powerCharging = 0, maxCurrentDrawn = 0;
  std::vector<iAP2ControlInfoUsb> usb;
  int32_t engineType = 0;
  std::string vehicleName, vehicleDisplayName;
  int32_t vehicleStatusInUse = 0;
  std::string vehicleStatusText;
  int32_t vehicleItem3 = 0, vehicleItem4 = 0, vehicleItem6 = 0, vehicleKept = 0;
  int32_t vehicleRange = 0, vehicleOutside = 0, vehicleInside = 0, vehicleWarning = 0;
  std::vector<std::string> languages;
  int32_t currentLanguage = 0;
  int32_t locationInUse = 0;
  std::string locationName;
  int32_t locationItems[7] = {};  // items 17-23
  int32_t devNotiInUse = 0, devNotiMask = 0;
  int32_t telephonyInUse = 0, callStateProps = 0, commUpdateProps = 0, callControl = 0, dtmf = 0;
  int32_t listUpdatesInUse = 0, listProps = 0, recentsProps = 0, favouritesProps = 0;
  int32_t eaInUse = 0;
  std::vector<iAP2ControlInfoProtocol> protocols;
  int32_t teamIdPresent = 0;
  std::string bundleSeedId;
  int32_t appLaunchInUse = 0, eaSessionStatusInUse = 0;
  int32_t nowPlayingInUse = 0;
  int32_t mediaAttributes[16] = {};
  int32_t playbackAttributes[17] = {};
  int32_t btInUse = 0;
  // Walked by index through btCurrentComponent and read under infoLock. Adding or removing entries
  // needs that lock, or a walk in progress would use a stale index or a moved element.
  std::vector<iAP2ControlInfoBt> bt;
  int32_t hidInUse = 0, hid[5] = {};
  int32_t mlaInUse = 0, mla[5] = {};
  int32_t powerInUse = 0, powerItems[3] = {};  // items 4, 5, 6
  int32_t vehicleInfoInUse = 0;
  std::vector<uint16_t> unusedCommands;
};

namespace iap2ctl {

// Holds a mutex until the end of the scope, so early returns release it as well. Where several are
// held in one scope, they are released in reverse order of declaration.
class Lock {
 public:
  // The pointer is used unchecked, so it must be a valid, initialised mutex that outlives this
  // object.
  explicit Lock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Lock() { pthread_mutex_unlock(m_); }
  // A copy would unlock the same mutex a second time.
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Gives null for a null link, and callers must be ready for null on a link without a control
// session too. The pointer alone does not keep the session alive; that is what EntryCall is for.
inline iAP2ControlSession_t* session(iAP2Link_st* link) {
  return link != nullptr ? iAP2SessionGetControlContext(link) : nullptr;
}

// The host session record behind a link, without the lookups' logging.
inline iAP2HostSession_st* hostOf(iAP2Link_st* link) {
  // Follows two untyped context pointers, from link to run loop and from run loop to host record.
  // The casts cannot check anything, so these contexts must hold exactly those types. A null at
  // either step gives null.
  auto* runLoop = link != nullptr ? static_cast<iAP2LinkRunLoop_st*>(link->context) : nullptr;
  return runLoop != nullptr ? static_cast<iAP2HostSession_st*>(runLoop->context) : nullptr;
}

// A host entry point's stay in the gates of the link's sessions it uses:
// a destroy from another thread frees a session only once the entry points
// in progress on it have left. One that comes while the session is being
// destroyed is refused and answers 0 (nothing sent) at once; a link without
// the session goes on as before (the lookups log it). A destroy made from
// inside one (the host's own callback) waits for none of them: the last
// entry point out frees the session.
class EntryCall {
 public:
  // The uses values are bits to be combined: kControl | kEa is 3 and enters both sessions, while
  // the default enters the control session alone.
  static constexpr int kControl = 1;
  static constexpr int kEa = 2;
  explicit EntryCall(iAP2Link_st* link, int uses = kControl) {
    iAP2HostSession_st* host = hostOf(link);
    // Without a host record nothing is entered and refused() stays false, so the caller still has
    // to handle a missing session itself.
    if (host == nullptr) return;
    if (uses & kControl) enterControl(host->controlSession);
    if (uses & kEa) enterEa(host->eaSession);
  }
  // The sessions themselves, as the host handed them over.
  EntryCall(iAP2ControlSession_t* control, iAP2EASession_t* ea) {
    // Goes straight to the given sessions and always tries both, with no link lookup and no uses
    // mask.
    enterControl(control);
    enterEa(ea);
  }
  // Leaving may free the session, so no session field may be touched afterwards. Declare the
  // EntryCall before any Lock on a session mutex: locals are destroyed in reverse order, so the
  // mutex is then unlocked while the session still exists.
  ~EntryCall();
  // Each object stands for one stay in the gates; a copy would leave them twice.
  EntryCall(const EntryCall&) = delete;
  EntryCall& operator=(const EntryCall&) = delete;
  // To be tested right after construction, before the session is looked up or used.
  bool refused() const { return refused_; }

 private:
  void enterControl(iAP2ControlSession_t* s);
  void enterEa(iAP2EASession_t* s);
  iAP2ControlSession_t* control_ = nullptr;
  iAP2EASession_t* ea_ = nullptr;
  // Empty until a session is entered, so an object that entered one session, or none, has nothing
  // to leave for the other.
  std::optional<hu::OwnCall> controlCall_, eaCall_;
  bool refused_ = false;
};

// Parcel text as UTF-8.
inline std::string readText(const android::Parcel* p) {
  // Advances the Parcel past the text. A null string reads as empty, so callers cannot tell the
  // two apart.
  return std::string(android::String8(p->readString16()).c_str());
}

// A count from the host's Parcel, bounded by what the Parcel still holds
// (every item takes at least one 4-byte word).
inline int32_t readCount(const android::Parcel* p, uint32_t wordsPerItem = 1) {
  // The count is read first, so dataAvail below covers just the items. With a count of 1000, 40
  // bytes left and 2 words per item, at most 40 / 8 = 5 items can follow and 5 is returned. Zero
  // and negative counts give 0.
  int32_t n = p->readInt32();
  if (n <= 0) return 0;
  // A wordsPerItem of 0 is treated as 1, which keeps the division from having a zero divisor.
  size_t most = p->dataAvail() / (4u * (wordsPerItem ? wordsPerItem : 1));
  return size_t(n) > most ? int32_t(most) : n;
}

// Sub-parameters of a group value, with the codec's size-only convention.
class GroupWriter {
 public:
  // In the size pass dest may be null and room is ignored. The caller must make the same calls in
  // both passes, or the measured size will not match what is written.
  GroupWriter(uint8_t* dest, int32_t room, uint8_t sizeOnly)
      : dest_(dest), room_(room), sizeOnly_(sizeOnly) {}
  // Appends one parameter: header, then data. A u8 followed by a u16 moves at_ from 0 to 5 to 11.
  void param(uint16_t id, const void* data, int32_t len) {
    // The first failure is final. Otherwise a smaller parameter could still fit after a larger one
    // was dropped, and the group would silently lack a member.
    if (failed_) return;
    if (!sizeOnly_) {
      // Checked before anything is written: with room 10 and at_ 6, a one-byte value needs 5 bytes
      // where 4 are left, so it fails and leaves the buffer as it was.
      if (room_ - at_ < 4 + len) {
        failed_ = true;
        return;
      }
      // The announced length includes the header. It is 16 bits wide, so data of up to 65531 bytes
      // can be described.
      iAP2SessionPacketSetParamHeader(dest_ + at_, id, uint16_t(4 + len));
      // Skipped for an empty parameter, whose data pointer may be null.
      if (len > 0) memcpy(dest_ + at_ + 4, data, len);
    }
    // Advances in both passes, which is what makes the measured size equal the written one.
    at_ += 4 + len;
  }
  void u8(uint16_t id, uint8_t v) { param(id, &v, 1); }
  void u16(uint16_t id, uint16_t v) {
    // High byte first: 0x1234 becomes 0x12 0x34 whatever the byte order of the processor.
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    param(id, b, 2);
  }
  // The terminating NUL is part of the value: "ab" takes 3 data bytes, 7 with the header, and an
  // empty string still sends its NUL.
  void text(uint16_t id, const std::string& s) { param(id, s.c_str(), int32_t(s.size() + 1)); }
  // The parameter's presence is the whole message; it takes 4 bytes.
  void none(uint16_t id) { param(id, nullptr, 0); }
  // Follows the build callback convention of a byte count or -1, so a group callback can return it
  // as it is. An untouched writer gives 0.
  int32_t result() const { return failed_ ? -1 : at_; }

 private:
  uint8_t* dest_;
  int32_t room_;
  uint8_t sizeOnly_;
  int32_t at_ = 0;
  bool failed_ = false;
};

// A utf8 value with its NUL; -1 when the room is too small.
inline int32_t writeText(uint8_t* dest, int32_t room, uint8_t sizeOnly, const std::string& s) {
  // One more than the text for the NUL, so "abc" measures 4 and needs a room of at least 4. Room
  // is compared only in the write pass, because it has no meaning while measuring.
  int32_t n = int32_t(s.size() + 1);
  if (sizeOnly) return n;
  if (room < n) return -1;
  memcpy(dest, s.c_str(), n);
  return n;
}

// Text slot of a media item attribute (title, album title, artist, album
// artist, genre, composer), or -1: now playing and the media library keep
// the same six.
inline int mediaItemTextSlot(uint16_t id) {
  // Packs the scattered ids into consecutive indexes 0 to 5, for example 12 into slot 2. The -1
  // for other ids must be tested before the result is used as an array index.
  switch (id) {
    case 1: return 0;
    case 6: return 1;
    case 12: return 2;
    case 14: return 3;
    case 16: return 4;
    case 18: return 5;
    default: return -1;
  }
}

// A small value (u8, enum, bool, u16, u32); false when shorter than its type.
inline bool readSmallValue(const uint8_t* d, int32_t len, uint16_t type, uint32_t* out) {
  // Reads through a variable of the type's own width and then widens it, so the upper bits of out
  // are zero. The uint16 bytes 0x01 0x2C give 300. When the result is false, out has not been
  // written.
  switch (type) {
    case kiAP2ParamTypeUint16: {
      uint16_t v = 0;
      // Anything but the full width counts as failure, so a truncated value is not taken for a
      // small one.
      if (iAP2SessionPacketParseDataByType(d, len, type, &v, 2) != 2) return false;
      *out = v;
      return true;
    }
    case kiAP2ParamTypeUint32: {
      uint32_t v = 0;
      if (iAP2SessionPacketParseDataByType(d, len, type, &v, 4) != 4) return false;
      *out = v;
      return true;
    }
    // Takes in uint8, enum and bool, which are one byte each. Wider types such as the 64-bit ones
    // have no case of their own and must not be passed here.
    default: {
      uint8_t v = 0;
      if (iAP2SessionPacketParseDataByType(d, len, type, &v, 1) != 1) return false;
      *out = v;
      return true;
    }
  }
}

// Guards the process-wide switch tables; held across a creation's whole
// configuration so no identification sees it half-written.
std::recursive_mutex& switchLock();

// What a destroy frees, once no entry point is inside the session.
void freeControlSession(iAP2ControlSession_t* s);
// Frees the record for good, so it must not run while an EntryCall is still inside this session.
void freeEaSession(iAP2EASession_t* s);

// Raises an event with a parameter-list Parcel over a parsed table.
void notifyParams(iAP2ControlSession_t* s, int event, iAP2SessionPacketParam_st* table,
                  int32_t count, const iAP2SessionPacketGetter_st* getters);

}  // namespace iap2ctl

extern "C" {
// Features that come with the session kinds' own code; until then they offer
// nothing (HID and media library off).
void iAP2EAStartEAPSession(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2EAStopEAPSession(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlEA_InitProtocols(iAP2ControlSession_t* session);
void iAP2ControlTelephonyCallStateInfo(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlTelephonyUpdate(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlTelephonyUpdateList(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlTelephony_InitProperties(iAP2ControlSession_t* session);
// Has neither link nor session among its arguments, so what it sets applies to the whole process
// and not to one connection. The same goes for the other switch setters that take just an id and a
// flag; change them with switchLock held.
void iAP2ControlTelephonySetSupportvCard(int32_t id, int32_t flag);
void iAP2ControlTelephonyListInit(iAP2ControlSession_t* s);
void iAP2ControlTelephonySetSupportUpdateList(int32_t id, int32_t flag);
void iAP2ControlTelephonySetSupportRecentsListProp(int32_t id, int32_t flag);
void iAP2ControlTelephonySetSupportFavoritesListProp(int32_t id, int32_t flag);
void iAP2TelephonyListUpdateParamInit(void);
int32_t iAP2ControlTelephonySetUsedStartListUpdatePropParam(iAP2ControlSession_t* s);
int32_t iAP2ControlTelephonySetUsedRecentsListPropParam(iAP2ControlSession_t* s);
int32_t iAP2ControlTelephonySetUsedFavoritesListPropParam(iAP2ControlSession_t* s);
// Takes the host's Parcel apart from the builder, whose signature has no place for one. The app
// launch builder shows the pattern: it reads a Parcel that is already in the session when it is
// called.
int8_t iAP2ControlTelephonySetStartListUpdatesParam(iAP2Link_st* link, android::Parcel* parcel);
iAP2SessionPacket* iAP2ControlTelephonyStartListUpdates(iAP2Link_st* link, uint8_t sessionId,
                                                        uint8_t* payload, uint32_t len,
                                                        uint16_t msgId);
iAP2SessionPacket* iAP2ControlTelephonyStopListUpdates(iAP2Link_st* link, uint8_t sessionId,
                                                       uint8_t* payload, uint32_t len,
                                                       uint16_t msgId);
void iAP2ControlTelephonySetSupportUpdates(int32_t id, int32_t flag);
int32_t iAP2ControlTelephonySetUsedStartCallStatePropParam(iAP2ControlSession_t* s);
int32_t iAP2ControlTelephonySetUsedStartCommunicationsUpdatesPropParam(iAP2ControlSession_t* s);
void _iAP2ControlTelephonyGetvCardCB(iAP2FileTransfer_st* xfer, void* userInfo);
// Gives every telephony builder the exact iAP2SessionPacketBuilder signature, so that they can be
// called through that pointer type. The semicolon is part of the macro, so the uses below have
// none.
#define IAP2_TEL_BUILDER(name)                                                              \
  iAP2SessionPacket* name(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len, \
                          uint16_t msgId);
IAP2_TEL_BUILDER(iAP2ControlTelephonyStartCallStateInfo)
IAP2_TEL_BUILDER(iAP2ControlTelephonyStopCallStateInfo)
IAP2_TEL_BUILDER(iAP2ControlTelephonyStartUpdates)
IAP2_TEL_BUILDER(iAP2ControlTelephonyStopUpdates)
IAP2_TEL_BUILDER(iAP2ControlTelephonySwapCalls)
IAP2_TEL_BUILDER(iAP2ControlTelephonyMergeCalls)
IAP2_TEL_BUILDER(iAP2ControlTelephonyInitiialCall)
IAP2_TEL_BUILDER(iAP2ControlTelephonyAcceptCall)
IAP2_TEL_BUILDER(iAP2ControlTelephonyEndCall)
IAP2_TEL_BUILDER(iAP2ControlTelephonyHoldStatusUpdate)
IAP2_TEL_BUILDER(iAP2ControlTelephonyMuteStatusUpdate)
IAP2_TEL_BUILDER(iAP2ControlTelephonySendDTMF)
#undef IAP2_TEL_BUILDER
int8_t iAP2ControlTelephonySetInitialCallParam(iAP2Link_st* link, android::Parcel* parcel);
int8_t iAP2ControlTelephonySetAcceptCallParam(iAP2Link_st* link, android::Parcel* parcel);
int8_t iAP2ControlTelephonySetEndCallParam(iAP2Link_st* link, android::Parcel* parcel);
int8_t iAP2ControlTelephonySetHoldStatusUpdateParam(iAP2Link_st* link, android::Parcel* parcel);
int8_t iAP2ControlTelephonySetMuteStatusUpdateParam(iAP2Link_st* link, android::Parcel* parcel);
int8_t iAP2ControlTelephonySetSendDTMFParam(iAP2Link_st* link, android::Parcel* parcel);
void iAP2ControlNowPlayingUpdates(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlNowPlaying_InitAttributes(iAP2ControlSession_t* session);
void iAP2ControlNowPlayingSetUsedFlagMediaList(iAP2ControlSession_t* s, uint16_t id, int8_t flag);
void iAP2ControlNowPlayingSetUsedFlagPlaybackList(iAP2ControlSession_t* s, uint16_t id, int8_t flag);
// Has the signature of a parameter callback and can stand in a table row. It must therefore keep
// to the two-pass rule: return the size when sizeOnly is set, and write no more than len bytes
// otherwise.
int32_t iAP2ControlNowPlayingStartMediaList(uint8_t* d, int32_t len, uint16_t type, void* session,
                                            uint8_t sizeOnly, uint16_t id);
int32_t iAP2ControlNowPlayingStartPlaybackList(uint8_t* d, int32_t len, uint16_t type,
                                               void* session, uint8_t sizeOnly, uint16_t id);
iAP2SessionPacket* iAP2ControlNowPlayingStart(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                              uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlNowPlayingStop(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                             uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlNowPlayingSetInformation(iAP2Link_st* link, uint8_t sessionId,
                                                       uint8_t* payload, uint32_t len,
                                                       uint16_t msgId);
int8_t iAP2ControlNowPlayingSetInfoParam(iAP2Link_st* link, android::Parcel* parcel);
// The table comes from the caller, since the marks set while parsing belong to one message and a
// shared table would carry them into the next.
void iAP2ControlNowPlayingMediaAttrParse(iAP2ControlSession_t* s, uint8_t* data, uint32_t len,
                                         iAP2SessionPacketParam_st* table);
void iAP2ControlNowPlayingPlaybackAttrParse(iAP2ControlSession_t* s, uint8_t* data, uint32_t len,
                                            iAP2SessionPacketParam_st* table);
void _iAP2ControlNowPlayingGotDataCB(iAP2FileTransfer_st* xfer, void* userInfo);
void _iAP2ControlNowPlayingParsePbQueueListGotDataCB(iAP2FileTransfer_st* xfer, void* userInfo);
void iAP2ControlMLAInformation(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlMLAUpdate(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlMLA_Init(iAP2ControlSession_t* session);
void iAP2ControlMLAInitInformation(iAP2ControlSession_t* session);
int32_t iAP2ControlMLAGetMaxItemsCount(iAP2Link_st* link);
iAP2SessionPacket* iAP2ControlMLACurrentSelect(iAP2Link_st* link, uint8_t sessionId,
                                               uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlMLALibraryItems(iAP2Link_st* link, uint8_t sessionId,
                                              uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlMLACollection(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                            uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlMLASpecial(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                         uint32_t len, uint16_t msgId);
void _iAP2ControlMLAMediaItemGotDataCB(iAP2FileTransfer_st* xfer, void* userInfo);
void _iAP2ControlMLAUpdatePlaylistFileTransferIdGotDataCB(iAP2FileTransfer_st* xfer,
                                                          void* userInfo);
iAP2SessionPacket* iAP2ControlMLAStartInformation(iAP2Link_st* link, uint8_t sessionId,
                                                  uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlMLAStopInformation(iAP2Link_st* link, uint8_t sessionId,
                                                 uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlMLAStartUpdates(iAP2Link_st* link, uint8_t sessionId,
                                              uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlMLAStopUpdates(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                             uint32_t len, uint16_t msgId);
// Takes the session's btLock itself, as the component status builder does, so call it without
// holding that lock.
void iAP2ControlBtConnUpdate(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlHidInitInfo(iAP2ControlSession_t* session);
void iAP2ControlHidDeinitInfo(iAP2ControlSession_t* session);
int32_t iAP2ControlHidGetComponentGroups(uint8_t* data, int32_t len, uint16_t type, void* session,
                                       uint8_t sizeOnly, uint16_t paramId);
void iAP2EASessionCheckLog(iAP2EASession_t* session);
// Like the other builders, it returns a packet or null; null means that there is nothing to send,
// for instance because the feature is switched off.
iAP2SessionPacket* iAP2ControlBtConnCompoentInformation(iAP2Link_st* link, uint8_t sessionId,
                                                        uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlBtConnStartUpdates(iAP2Link_st* link, uint8_t sessionId,
                                                 uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlBtConnStopUpdates(iAP2Link_st* link, uint8_t sessionId,
                                                uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlAppLaunch(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                        uint32_t len, uint16_t msgId);
// Changes the stored state and sends nothing. Telling the device takes a component status message,
// built separately from the stored list.
int8_t iAP2ControlBtConnReadyUpdate(iAP2Link_st* link, android::Parcel* parcel);
// This and the next function match iAP2SessionPacketMultiCb, the type of the start and remaining
// callbacks of a repeated row. The size pass and the write pass each walk all the components, so
// the walk has to begin anew for each.
int32_t iAP2ControlHidInitCurrentCompIndex(void* session, uint8_t sizeOnly);
int32_t iAP2ControlHidGetRemainCompCnt(void* session, uint8_t sizeOnly);
// The component table's selection and the start message's optional entries
// (module-wide), the identification walk and the name of a table index.
void iAP2ControlHidSetUsed(iAP2ControlSession_t* session, uint16_t function, uint8_t flag);
void iAP2ControlHidSetStartParamUsed(iAP2ControlSession_t* session, uint16_t id, uint8_t flag);
void iAP2ControlHidClearCurrentIdx(iAP2ControlSession_t* session);
void iAP2ControlHidIncCurrentIdx(iAP2ControlSession_t* session);
int32_t iAP2ControlHidGetReqType(iAP2ControlSession_t* session);
const char* iAP2ControlHitGetComponentName(int32_t index);
iAP2SessionPacket* iAP2ControlHidStart(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                       uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlHidReport(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                        uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlHidStop(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                      uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2EAStatusEAProtocolSession(iAP2Link_st* link, uint8_t sessionId,
                                                 uint8_t* payload, uint32_t len, uint16_t msgId);
void iAP2FileSessionCheckLog(struct iAP2FileSession_t* session);
iAP2EASession_t* iAP2EASessionCreate(iAP2Link_st* link, iAP2ControlSession_t* control,
                                     iAP2Notify_callback notify);
// Called from inside an entry point, this can return before the record is freed, as the last entry
// point out does that. The caller must treat the pointer as gone either way.
void iAP2EASessionDestroy(iAP2EASession_t* session);
}

// Hands each parameter of a group value (no message header) to its row's
// callback; a malformed group is logged.
void iap2ParseGroup(iAP2SessionPacketParam_st* table, int32_t count, uint8_t* data, uint32_t len,
                    iAP2ControlSession_t* s);
