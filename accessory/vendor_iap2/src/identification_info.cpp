// The host's identification Parcel: read field by field, applied to the
// switches and feature defaults, updated, and read back by the writers.
#include <new>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

using iap2ctl::readCount;
using iap2ctl::readText;

// nth counts from 0, so 2 reads three integers and returns the last. The position is put back to
// the start so that the parcel can afterwards be read in full. A null parcel gives 0.
int32_t readFirstInt(android::Parcel* p, int nth) {
  if (p == nullptr) return 0;
  p->setDataPosition(0);
  int32_t v = 0;
  for (int i = 0; i <= nth; ++i) v = p->readInt32();
  p->setDataPosition(0);
  return v;
}

// The parcel carries no field names, so the order of reads is the format: one read added, dropped
// or moved shifts all that follow. Blocks behind an in-use flag are present only when it is
// nonzero; otherwise their fields keep their constructed values.
void readInfo(iAP2ControlInfo_st* in, const android::Parcel* p) {
  in->eapCount = p->readInt32();
  in->fileSession = p->readInt32();
  in->carplay = p->readInt32();
  for (auto& s : in->strings) s = readText(p);
  in->powerCapability = p->readInt32();
  in->powerMaxCurrent = p->readInt32();
  in->powerCharging = p->readInt32() != 0 ? 1 : 0;
  in->maxCurrentDrawn = p->readInt32();

  // The 5 equals the number of reads per entry, one text and four integers. The protocol list
  // below has the same shape, and the Bluetooth list passes 4 for its four reads.
  int32_t n = readCount(p, 5);
  for (int32_t i = 0; i < n; ++i) {
    iAP2ControlInfoUsb u;
    u.name = readText(p);
    u.first = p->readInt32();
    u.second = p->readInt32();
    u.interfaceNumber = p->readInt32();
    u.fourth = p->readInt32();
    in->usb.push_back(std::move(u));
  }

  in->engineType = p->readInt32();
  in->vehicleName = readText(p);
  in->vehicleDisplayName = readText(p);

  in->vehicleStatusInUse = p->readInt32();
  if (in->vehicleStatusInUse) {
    in->vehicleStatusText = readText(p);
    in->vehicleItem3 = p->readInt32();
    in->vehicleItem4 = p->readInt32();
    in->vehicleItem6 = p->readInt32();
    in->vehicleKept = p->readInt32();
    in->vehicleRange = p->readInt32();
    in->vehicleOutside = p->readInt32();
    in->vehicleInside = p->readInt32();
    in->vehicleWarning = p->readInt32();
  }

  n = readCount(p);
  for (int32_t i = 0; i < n; ++i) in->languages.push_back(readText(p));
  in->currentLanguage = p->readInt32();

  in->locationInUse = p->readInt32();
  if (in->locationInUse) {
    in->locationName = readText(p);
    for (int32_t& v : in->locationItems) v = p->readInt32();
  }

  in->devNotiInUse = p->readInt32();
  if (in->devNotiInUse) in->devNotiMask = p->readInt32();

  in->telephonyInUse = p->readInt32();
  if (in->telephonyInUse) {
    in->callStateProps = p->readInt32();
    in->commUpdateProps = p->readInt32();
    in->callControl = p->readInt32();
    in->dtmf = p->readInt32();
    in->listUpdatesInUse = p->readInt32();
    if (in->listUpdatesInUse) {
      in->listProps = p->readInt32();
      in->recentsProps = p->readInt32();
      in->favouritesProps = p->readInt32();
    }
    // The block is read even without carplay, to keep the parcel position right, and only then is
    // the result switched off.
    if (!in->carplay) in->listUpdatesInUse = 0;
  }

  in->eaInUse = p->readInt32();
  if (in->eaInUse) {
    n = readCount(p, 5);
    // The team id and app launch fields follow only when there is at least one protocol. The
    // session status below the block is read either way.
    if (n > 0) {
      for (int32_t i = 0; i < n; ++i) {
        iAP2ControlInfoProtocol pr;
        pr.name = readText(p);
        pr.matchAction = p->readInt32();
        pr.id = p->readInt32();
        pr.nativeTransport = p->readInt32();
        pr.fifth = p->readInt32();
        // Read first and discarded afterwards, for the same reason as the list updates above.
        if (!in->carplay) pr.fifth = 0;
        in->protocols.push_back(std::move(pr));
      }
      in->teamIdPresent = p->readInt32();
      if (in->teamIdPresent) in->bundleSeedId = readText(p);
      in->appLaunchInUse = p->readInt32();
    }
    in->eaSessionStatusInUse = p->readInt32();
  }

  in->nowPlayingInUse = p->readInt32();
  if (in->nowPlayingInUse) {
    for (int32_t& v : in->mediaAttributes) v = p->readInt32();
    for (int32_t& v : in->playbackAttributes) v = p->readInt32();
  }

  in->btInUse = p->readInt32();
  if (in->btInUse) {
    n = readCount(p, 4);
    for (int32_t i = 0; i < n; ++i) {
      iAP2ControlInfoBt b;
      b.name = readText(p);
      b.kept = p->readInt32();
      // Each address byte travels as a full integer. Bytes past the sixth are read but not stored,
      // so a longer address neither overruns mac nor upsets the fields after it.
      int32_t bytes = readCount(p);
      for (int32_t k = 0; k < bytes; ++k) {
        int32_t v = p->readInt32();
        if (k < 6) b.mac[k] = uint8_t(v);
      }
      b.flag = p->readInt32();
      in->bt.push_back(std::move(b));
    }
  }

  in->hidInUse = p->readInt32();
  // In this and the next blocks the length of the array decides how many integers are read, so
  // resizing one of them changes the format.
  if (in->hidInUse)
    for (int32_t& v : in->hid) v = p->readInt32();
  in->mlaInUse = p->readInt32();
  if (in->mlaInUse)
    for (int32_t& v : in->mla) v = p->readInt32();
  in->powerInUse = p->readInt32();
  if (in->powerInUse)
    for (int32_t& v : in->powerItems) v = p->readInt32();
  in->vehicleInfoInUse = p->readInt32();
}

// Turns the information into switches and feature defaults.
void apply(iAP2ControlSession_t* s, const iAP2ControlInfo_st* in) {
  // The steps below set feature switches from the data first and then let the in-use flags turn
  // them off. Reversing that would let the data turn an unused feature back on.
  s->currentLanguage = in->currentLanguage;

  {
    iap2ctl::Lock lock(&s->powerLock);
    s->powerCurrentAvailable = in->powerMaxCurrent;
    s->powerShouldCharge = uint8_t(in->powerCharging);
  }
  // Power items 0, 1 and 2 belong to ids 4, 5 and 6.
  for (int i = 0; i < 3; ++i) iAP2ControlPowerSetUsed(uint16_t(4 + i), in->powerItems[i] ? 1 : 0);

  iAP2ControlIden_SetSupportVehicleItem(3, in->vehicleItem3);
  iAP2ControlIden_SetSupportVehicleItem(4, in->vehicleItem4);
  iAP2ControlIden_SetSupportVehicleItem(6, in->vehicleItem6);
  // Has to follow the three setters, as it derives the feature from the items as they stand at
  // this moment.
  iAP2ControlIden_CheckSupportVehicleItem(s);
  if (in->vehicleStatusInUse) {
    iap2ctl::Lock lock(&s->vehicleLock);
    s->vehicleRange = uint16_t(in->vehicleRange);
    s->vehicleOutsideTemp = int16_t(in->vehicleOutside);
    s->vehicleInsideTemp = int16_t(in->vehicleInside);
    s->vehicleRangeWarning = in->vehicleWarning ? 1 : 0;
  }

  // Parameter 20 belongs to no feature row, so it is switched directly.
  iAP2ControlIden_SetSupportFlagIdenInfo(s, 20, in->vehicleInfoInUse ? 1 : 0);

  for (int i = 0; i < 7; ++i) iAP2ControlIden_SetSupportLocationItem(17 + i, in->locationItems[i]);
  iAP2ControlIden_CheckSupportLocationItem(s);

  iAP2ControlTelephony_InitProperties(s);

  iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureBtConnection, in->bt.empty() ? 0 : 1);

  bool ea = !in->protocols.empty();
  iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureEA, ea ? 1 : 0);
  iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureAppLaunch, ea ? 1 : 0);
  // The condition groups as (ea && teamIdPresent) ? 1 : 0, so parameter 11 is sent only with both
  // a protocol and a team id.
  iAP2ControlIden_SetSupportFlagIdenInfo(s, 11, ea && in->teamIdPresent ? 1 : 0);
  iAP2ControlEA_InitProtocols(s);

  iAP2ControlNowPlaying_InitAttributes(s);

  // Feature switches from the in-use flags; vehicle status and location
  // also need one of their items.
  if (ea && !in->appLaunchInUse)
    iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureAppLaunch, 0);
  // Can only turn the feature off. With btInUse set, the earlier result stands and an empty
  // transport list still leaves it off.
  if (!in->btInUse) iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureBtConnection, 0);
  iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureDevNotification, in->devNotiInUse ? 1 : 0);
  if (!in->locationInUse) iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureLocation, 0);
  iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureNowPlaying, in->nowPlayingInUse ? 1 : 0);
  iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeaturePower, in->powerInUse ? 1 : 0);
  iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureTelephony, in->telephonyInUse ? 1 : 0);
  if (!in->vehicleStatusInUse)
    iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureVehicleStatus, 0);

  iAP2ControlMLA_Init(s);
}

// Copies what fits and always terminates: with room 8, a text of ten bytes gives seven and a zero.
// A room of 0 must return early, because room - 1 is unsigned and would wrap to a huge length.
void copyText(const std::string& s, char* out, uint32_t room) {
  if (out == nullptr || room == 0) return;
  size_t n = s.size() < room - 1 ? s.size() : room - 1;
  memcpy(out, s.data(), n);
  out[n] = 0;
}

}  // namespace

extern "C" {

// Builds the new information completely before exchanging it for the old, so readers holding
// infoLock see one or the other and never a half-read state. A null parcel installs the
// constructed defaults.
void iAP2ControlInfo_InitInformation(iAP2ControlSession_t* s, android::Parcel* parcel) {
  if (s == nullptr) return;
  auto* info = new (std::nothrow) iAP2ControlInfo_st();
  if (info == nullptr) {
    IAP2_LOGE(" %s %d malloc is failed", __func__, __LINE__);
    return;
  }
  if (parcel != nullptr) {
    parcel->setDataPosition(0);
    try {
      readInfo(info, parcel);
    } catch (const std::bad_alloc&) {
      IAP2_LOGE(" %s %d malloc is failed", __func__, __LINE__);
      // Strings and vectors may still throw while being filled. The new object is released here
      // and s->info keeps the previous information.
      delete info;
      throw;
    }
  }
  iAP2ControlInfo_st* old;
  {
    iap2ctl::Lock lock(&s->infoLock);
    old = s->info;
    s->info = info;
  }
  // No longer reachable through the session, and readers use the information only under infoLock,
  // so it can be deleted after the lock is released.
  delete old;
  // Runs without infoLock, since the switch functions take gSwitchLock and that lock must come
  // first.
  apply(s, info);
}

// Turns off the listed messages one at a time. Reading starts at the parcel's current position,
// without the rewind that the other readers do, so the caller decides where the list begins.
void iAP2ControlInfo_setUnusedCommand(iAP2ControlSession_t* s, android::Parcel* parcel) {
  if (s == nullptr || parcel == nullptr) return;
  int32_t n = readCount(parcel);
  for (int32_t i = 0; i < n; ++i) {
    uint16_t id = uint16_t(parcel->readInt32());
    iAP2CtrlSess_LogDbg(s, " %s unused cmd 0x%x", __func__, id);
    // Done before infoLock is taken, to keep to the lock order.
    iAP2ControlIden_SetSupportedCtlMsgCmdUsed(s, id, 0);
    iap2ctl::Lock lock(&s->infoLock);
    if (s->info != nullptr) {
      s->info->unusedCommands.push_back(id);
      // Keeps the stored DTMF choice in line with the message switch just cleared.
      if (id == 0x4161) s->info->dtmf = 0;
    }
  }
}

// Replaces the six strings and the current language and returns 1 if any of them differed,
// otherwise 0. Sending the update is left to the caller. The parcel is read in full before the
// lock is taken.
int8_t iAP2ControlInfo_InitInformationUpdate(iAP2ControlSession_t* s, android::Parcel* parcel) {
  if (s == nullptr || parcel == nullptr) return 0;
  parcel->setDataPosition(0);
  std::string texts[6];
  for (auto& t : texts) t = readText(parcel);
  int32_t language = parcel->readInt32();
  int8_t changed = 0;
  {
    iap2ctl::Lock lock(&s->infoLock);
    if (s->info == nullptr) return 0;
    for (int i = 0; i < 6; ++i) {
      if (s->info->strings[i] != texts[i]) changed = 1;
      s->info->strings[i] = texts[i];
    }
    if (s->info->currentLanguage != language) changed = 1;
    s->info->currentLanguage = language;
  }
  // Passes the new index on to s->currentLanguage, which is the copy wCurrentLanguage reads
  // through value 12.
  iAP2ControlInfo_SetLanguage(s);
  return changed;
}

// Detaches the information under the lock and deletes it afterwards. From then on the getters
// below give their fallbacks: "Unknown", 0 or an empty text.
void iAP2ControlInfo_DeinitInformation(iAP2ControlSession_t* s) {
  if (s == nullptr) return;
  iAP2ControlInfo_st* info;
  {
    iap2ctl::Lock lock(&s->infoLock);
    info = s->info;
    s->info = nullptr;
  }
  delete info;
}

// Copies under the lock, so the caller's text stays valid when the information is replaced.
// Indexes outside 0 to 5 give "Unknown".
void iAP2ControlInfo_GetString(iAP2ControlSession_t* s, int32_t index, char* out, uint32_t room) {
  if (s == nullptr) return copyText("Unknown", out, room);
  iap2ctl::Lock lock(&s->infoLock);
  if (s->info == nullptr || index < 0 || index > 5) return copyText("Unknown", out, room);
  copyText(s->info->strings[index], out, room);
}

// The ids are those of the identification parameters, though 13 gives the number of languages.
// Value 12 comes from the session and not from the information. Anything else gives 0.
int32_t iAP2ControlInfo_GetValue(iAP2ControlSession_t* s, int32_t id) {
  if (s == nullptr) return 0;
  iap2ctl::Lock lock(&s->infoLock);
  if (s->info == nullptr) return 0;
  switch (id) {
    case 8: return s->info->powerCapability;
    case 9: return s->info->maxCurrentDrawn;
    case 12: return s->currentLanguage;
    case 13: return int32_t(s->info->languages.size());
    default: return 0;
  }
}

void iAP2ControlInfo_GetLanguageString(iAP2ControlSession_t* s, int32_t index, char* out,
                                       uint32_t room) {
  if (s == nullptr) return copyText("", out, room);
  iap2ctl::Lock lock(&s->infoLock);
  if (s->info == nullptr || index < 0 || size_t(index) >= s->info->languages.size())
    return copyText("", out, room);
  copyText(s->info->languages[index], out, room);
}

int32_t iAP2ControlInfo_GetSupportedLanguageCnt(iAP2ControlSession_t* s) {
  if (s == nullptr) return 0;
  iap2ctl::Lock lock(&s->infoLock);
  return s->info != nullptr ? int32_t(s->info->languages.size()) : 0;
}

// Sets the four device notification messages from the mask and returns how many are on. A mask of
// 5 turns on 0x4E09 and 0x4E0B, turns off the other two and returns 2. When the feature is not in
// use the mask counts as 0, so all four go off.
int32_t iAP2ControlInfo_SetUsedDeviceNotification(iAP2ControlSession_t* s) {
  if (s == nullptr) return 0;
  int32_t mask;
  {
    iap2ctl::Lock lock(&s->infoLock);
    mask = s->info != nullptr && s->info->devNotiInUse ? s->info->devNotiMask : 0;
  }
  int32_t on = 0;
  for (int bit = 0; bit < 4; ++bit) {
    uint16_t id = 0;
    if (iAP2ControlIden_GetDevNotiMsgIdByCmdEnum(s, bit, &id) < 0) continue;
    int8_t flag = (mask >> bit) & 1;
    iAP2ControlIden_SetSupportedCtlMsgCmdUsed(s, id, flag);
    on += flag;
  }
  return on;
}

void iAP2ControlInfo_SetLanguage(iAP2ControlSession_t* s) {
  if (s == nullptr) return;
  iap2ctl::Lock lock(&s->infoLock);
  if (s->info != nullptr) s->currentLanguage = s->info->currentLanguage;
}

// These three depend on readInfo reading the same values first, in the order 0, 1, 2. They can be
// called before the information exists, as they need only the parcel.
int32_t iAP2ControlInfo_CheckEAPCount(android::Parcel* parcel) { return readFirstInt(parcel, 0); }
int32_t iAP2ControlInfo_CheckFileSession(android::Parcel* parcel) { return readFirstInt(parcel, 1); }
int32_t iAP2ControlInfo_CheckCarplay(android::Parcel* parcel) { return readFirstInt(parcel, 2); }

void iAP2ControlInfo_SetSupportVehicleItem(int32_t item, int32_t flag) {
  iAP2ControlIden_SetSupportVehicleItem(item, flag ? 1 : 0);
}

void iAP2ControlInfo_SetSupportLocationItem(int32_t item, int32_t flag) {
  iAP2ControlIden_SetSupportLocationItem(item, flag ? 1 : 0);
}

}  // extern "C"
