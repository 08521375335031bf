// The following decisions: quality classes, the tuner comparison and the
// 20 ms step that tracks the main tuner's class.
#include <dab/following.h>
#include <dab/quality.h>
#include <dab/stationdb.h>
#include <log/log.h>

#include <algorithm>
#include <vector>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {

namespace {

int setting(int i) { return Settings().get(i); }

void request_link_back() {
  DdfState& d = Ddf();
  if (d.linkBackMarker.load() != 'd') {
    d.followProcess = 2;
    d.linkBackMarker = 'd';
  }
}

}  // namespace

int effectiveSq(const DAB_ReceiverState& rx) { return DAB_LimitJump(rx.sq.load(), rx.sqSmoothed.load()); }

int ddfModeOf(int tunerId) {
  const DAB_ReceiverState* rx = Receiver(tunerId);
  if (!rx) return 4;
  return std::max(DAB_SqToDdfMode(effectiveSq(*rx)), DAB_AqToDdfMode(rx->aq.load()));
}

bool hasDabTarget(int mode) {
  std::vector<FollowingTarget> list;
  if (mode == 4) return GetTargetList(5, &list) == 1 && !list.empty();
  if (GetTargetList(4, &list) != 1) return false;
  const StationRecord& cur = CurrentStation();
  for (const FollowingTarget& t : list)
    if (t.Freq != cur.Freq && CountDelayDab(cur.Eid, cur.Sid, t.Eid, t.Sid) > 0) return true;
  return false;
}

bool Check_DDF_SQ() {
  DdfState& d = Ddf();
  DAB_ReceiverState* fg = Receiver(MainTask().tunerId);
  DAB_ReceiverState* bg = Receiver(SubTask().tunerId);
  if (!fg || !bg) return false;
  if (d.fmLink.load() == 1) return ddfModeOf(SubTask().tunerId) <= (d.fmPiLost.load() ? 3 : 2);
  int fgSq = effectiveSq(*fg), bgSq = effectiveSq(*bg);
  int fgAq = fg->aq.load(), bgAq = bg->aq.load();
  int mode = d.ddfMode.load();
  bool aligned = d.fmStatus.load() >= 10;
  int hyst = setting(DabSetting::DDFBGSQHyterisis);
  int above, atLeast = setting(DabSetting::DDFSBSQ), aq = setting(DabSetting::DDFMODEXAQ);
  bool fgLimit = mode <= 1;
  if (aligned) {
    above = fgSq + 10;
    if (mode == 4) aq = setting(DabSetting::DDFMODE4AQ);
  } else if (mode <= 1) {
    above = fgSq + hyst;
  } else if (mode == 2) {
    above = fgSq + hyst / 2;
  } else {
    above = fgSq;
    atLeast = setting(DabSetting::DDFNSBSQ);
    if (mode == 4) aq = setting(DabSetting::DDFMODE4AQ);
  }
  bool ok = (!fgLimit || fgSq < setting(DabSetting::DDFFGSQ)) && bgSq > above && bgSq >= atLeast && bgAq >= aq;
  if (ok)
    ALOGW("[Check_DDF_SQ] FG_SQ:%d, BG_SQ:%d | FG_AQ:%d, BG_AQ:%d", fgSq, bgSq, fgAq, bgAq);
  else if (Timers().sqFailHold.load() == 0)
    ALOGE("[Check_DDF_SQ] FG_SQ:%d, BG_SQ:%d | FG_AQ:%d, BG_AQ:%d", fgSq, bgSq, fgAq, bgAq);
  return ok;
}

void Following_Process() {
  DdfState& d = Ddf();
  if (d.fmLink.load() != 1) return;
  int mode = d.ddfMode.load();
  if (d.fmPiLost.load()) {
    ALOGI("Following_Process: PI Lost LinkBack Start");
    request_link_back();
  } else if (d.fmLowSq.load() && mode < 3) {
    ALOGI("Following_Process: FM Low SQ LinkBack Start");
    request_link_back();
  } else if (mode < 2) {
    uint32_t hold = Timers().linkBackHold.load();
    uint32_t limit = uint32_t(setting(DabSetting::FMLinkBackTimer));
    if (hold < limit) return;
    if (hold > limit + 5) {
      Timers().linkBackHold = 0;
      ALOGW("OverFlow LinkBackHoldTime");
    } else {
      ALOGI("Following_Process: LinkBack Start(%d)", int(hold));
      request_link_back();
    }
  }
  if (mode >= 2) Timers().linkBackHold = 0;
}

void ddfStep() {
  int task = getTask(&MainTask());
  if (!(task == eTask_Idle || (task == eTask_ServiceSelect && getStep(&MainTask()) == 14))) return;
  Counters& c = Timers();
  if (c.backupFlag.load()) {
    c.backupFlag = 0;
    DAB_BackupDatabase();
  }
  DdfState& d = Ddf();
  DAB_ReceiverState* rx = Receiver(MainTask().tunerId);
  if (!rx) return;
  int mode = c.reconfigDelay.load() != 0 ? d.ddfMode.load() : ddfModeOf(MainTask().tunerId);
  uint8_t annLost = uint8_t(setting(DabSetting::AnnLostTimer));
  if (mode != 4) {
    c.weakSignal = annLost;
  } else if (c.weakSignal.load() == 0) {
    postAppEvent(APP_OPCODE_CURRENT_SERVICE, &CurrentStation());
    c.weakSignal = annLost;
  }
  if (c.ddfStartHold.load() != 0) return;
  if (mode != d.ddfMode.load()) {
    ALOGI("DDF_MODE Change[%d]:(%d)| SQ:(%d)AQ:(%d)| InsSQ:(%d)", mode, int(d.ddfMode.load()), effectiveSq(*rx),
          int(rx->aq.load()), int(rx->sq.load()));
    d.ddfModePrev = d.ddfMode.load();
    d.ddfMode = uint8_t(mode);
  }
  if (Announcement().switched.load() != 1 && CurrentStation().Primaryflag == 1) Following_Process();
}

void BindFollowing() { Hooks().ddfStep = ddfStep; }

}  // namespace dab
