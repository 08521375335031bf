// The following decisions: quality classes, the tuner comparison and the
// 20 ms step that tracks the main tuner's class.
#include <dab/blending.h>
#include <dab/following.h>
#include <dab/quality.h>
#include <dab/stationdb.h>
#include <log/log.h>

#include <algorithm>
#include <vector>

#undef LOG_TAG
// Decides when the audio should leave the main tuner for another DAB ensemble or FM, and when it
// should come back. ddfStep rates reception from 0 (best) to 4 and calls Following_Process, which
// looks for a target while followProcess is 0, runs DDF_Process at 1 and the link back at 2.
// DDF_Process follows linkStatus: 0 picks a target, 1 waits for the sub tuner, 2 waits for time
// alignment, and 3 means a blend was posted. No step waits: progress is kept in the shared Ddf(),
// Align() and Timers() records and taken up again on the next call.
#define LOG_TAG "dabsvcd"

namespace dab {

namespace {

int setting(int i) { return Settings().get(i); }

bool av7() { return Commands().avMode.load() == 7; }

// Outside the favoured conditions the slow modes act only every 7th call.
std::atomic<int> g_calls{0};
// The count is shared by mode_3 and mode_4, so a change between those classes carries it over.
// fetch_add returns the value before the increment: the first six calls see 0 to 5 and give false,
// the seventh sees 6, clears the count and gives true.
bool seventh_call() {
  if (g_calls.fetch_add(1) + 1 < 7) return false;
  g_calls = 0;
  return true;
}

// n starts at 0, so a statement that leaves it untouched reads as an empty table.
int ftp_rows() {
  int n = 0;
  ExcuteStatement("SELECT count(*) FROM FTP ;", kResultCount, &n);
  return n;
}

// The rows are counted only after the rebuild returned 1. Following must not start on an empty
// table, since choose_target would find nothing and restart the scan.
bool rebuild_has_rows() { return RebuildFTP() == 1 && ftp_rows() > 0; }

// A PI that is the playing service or linked to it (hard, or also soft).
bool pi_linked(int pi, bool soft) {
  // PI 0 stands for no PI and is refused before it can be compared or looked up.
  if (pi == 0) return false;
  if (pi == CurrentStation().get().Sid) return true;
  return CountFMTargets(pi, 1) > 0 || (soft && CountFMTargets(pi, 0) > 0);
}

// Puts the FM station beside the DAB rows of the target table. choose_target reads the row back
// through GetTargetFromFTP and passes its Sid to pi_linked, so the FM PI travels in the place of a
// service id. A failed insert is only logged; the caller goes on.
void add_fm_row(int priority) {
  const StationRecord cur = CurrentStation().get();
  FollowingTarget t{int32_t(Ddf().fmFreq.load()), cur.Eid, int32_t(Ddf().fmPi.load()), cur.Ecc, 50, priority, 0};
  if (InsertRecord_FTP(t) != 1) ALOGE("FM target row not stored");
}

// followStatus goes back to 1 before linkStatus becomes 1. Otherwise tune_running could read the
// result of an earlier tune or alignment (2, 3, 9 or 10) as the outcome of this one.
void target_tune(const char* text) {
  DdfState& d = Ddf();
  engineerText(text);
  d.followStatus = 1;
  d.linkStatus = 1;
  postLinkControl(1);
}

// The marker 'd' makes the request a single one: link_back_check may ask on each step, but
// followProcess is not forced to 2 again while the marker stands.
void request_link_back() {
  DdfState& d = Ddf();
  if (d.linkBackMarker.load() != 'd') {
    d.followProcess = 2;
    d.linkBackMarker = 'd';
  }
}

}  // namespace

int effectiveSq(const DAB_ReceiverState& rx) { return DAB_LimitJump(rx.sq.load(), rx.sqSmoothed.load()); }

// A higher class is worse, so the maximum lets the poorer of signal and audio quality decide: SQ
// class 1 with AQ class 3 gives 3. A tuner without a receiver record counts as 4.
int ddfModeOf(int tunerId) {
  const DAB_ReceiverState* rx = Receiver(tunerId);
  if (!rx) return 4;
  return std::max(DAB_SqToDdfMode(effectiveSq(*rx)), DAB_AqToDdfMode(rx->aq.load()));
}

// Class 4 accepts any entry of list 5, because the audio is failing and a blend without alignment
// will do. The other classes use list 4 and need an entry on another frequency whose delay against
// the playing service is already stored.
bool hasDabTarget(int mode) {
  std::vector<FollowingTarget> list;
  if (mode == 4) return GetTargetList(5, &list) == 1 && !list.empty();
  if (GetTargetList(4, &list) != 1) return false;
  const StationRecord cur = CurrentStation().get();
  for (const FollowingTarget& t : list)
    if (t.Freq != cur.Freq && CountDelayDab(cur.Eid, cur.Sid, t.Eid, t.Sid) > 0) return true;
  return false;
}

// Tells whether the sub tuner is good enough to take over from the main tuner or from FM. It is
// asked once the sub tuner has tuned and again when the alignment is done, so the answer can
// change between the two.
bool Check_DDF_SQ() {
  DdfState& d = Ddf();
  DAB_ReceiverState* fg = Receiver(MainTask().tunerId);
  DAB_ReceiverState* bg = Receiver(SubTask().tunerId);
  if (!fg || !bg) return false;
  // While FM is playing the main tuner is no yardstick, so the sub tuner's own class decides: up
  // to 2, or up to 3 once the FM PI is lost.
  if (d.fmLink.load() == 1) return ddfModeOf(SubTask().tunerId) <= (d.fmPiLost.load() ? 3 : 2);
  int fgSq = effectiveSq(*fg), bgSq = effectiveSq(*bg);
  int fgAq = fg->aq.load(), bgAq = bg->aq.load();
  int mode = d.ddfMode.load();
  bool aligned = d.fmStatus.load() >= 10;
  int hyst = setting(DabSetting::DDFBGSQHyterisis);
  int above, atLeast = setting(DabSetting::DDFSBSQ), aq = setting(DabSetting::DDFMODEXAQ);
  // In classes 0 and 1 the main tuner must also have fallen below DDFFGSQ; a merely better sub
  // tuner is no reason to leave good reception.
  bool fgLimit = mode <= 1;
  // The margin over the main tuner shrinks as reception gets worse. With a hysteresis of 10 and a
  // main SQ of 40, the sub tuner needs more than 50 in class 1, more than 45 in class 2 and more
  // than 40 in classes 3 and 4. From fmStatus 10 on, the margin is a fixed 10 for all classes.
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
  // The margin is a strict limit, while the two minimum values may just be met.
  bool ok = (!fgLimit || fgSq < setting(DabSetting::DDFFGSQ)) && bgSq > above && bgSq >= atLeast && bgAq >= aq;
  if (ok)
    ALOGW("[Check_DDF_SQ] FG_SQ:%d, BG_SQ:%d | FG_AQ:%d, BG_AQ:%d", fgSq, bgSq, fgAq, bgAq);
  else if (Timers().sqFailHold.load() == 0)
    ALOGE("[Check_DDF_SQ] FG_SQ:%d, BG_SQ:%d | FG_AQ:%d, BG_AQ:%d", fgSq, bgSq, fgAq, bgAq);
  return ok;
}

namespace {

// False when this call should do nothing more (on FM, hold still running).
bool link_back_check() {
  DdfState& d = Ddf();
  if (d.fmLink.load() != 1) return true;
  int mode = d.ddfMode.load();
  // A lost PI comes first and ignores the class, low FM quality needs a class below 3, and plain
  // DAB recovery needs a class below 2 that has lasted for FMLinkBackTimer.
  if (d.fmPiLost.load()) {
    ALOGI("Following_Process: PI Lost LinkBack Start");
    request_link_back();
  } else if (d.fmLowSq.load() && mode < 3) {
    ALOGI("Following_Process: FM Low SQ LinkBack Start");
    request_link_back();
  } else if (mode < 2) {
    uint32_t hold = Timers().linkBackHold.load();
    uint32_t limit = uint32_t(setting(DabSetting::FMLinkBackTimer));
    if (hold < limit) return false;
    // The link back starts only in a window of the hold count. With a limit of 30, counts 30 to 35
    // start it, while 36 or more is taken as a stale count and begins again from 0.
    if (hold > limit + 5) {
      Timers().linkBackHold = 0;
      ALOGW("OverFlow LinkBackHoldTime");
    } else {
      ALOGI("Following_Process: LinkBack Start(%d)", int(hold));
      request_link_back();
    }
  }
  // A poor class breaks the recovery, so the hold has to run again in full.
  if (mode >= 2) Timers().linkBackHold = 0;
  return true;
}

void mode_1_2(int mode) {
  DdfState& d = Ddf();
  int bg = d.bgStatus.load(), prev = d.ddfModePrev.load();
  if (mode == 1 && (prev == 3 || prev == 4) && (bg == 2 || bg == 3))
    ALOGI("Following_Process: Miss Condition: Skip ReStart BG");
  // States 2 and 3 are the ones in which targets are looked up. Without a target the state drops
  // to 0, and the next call turns 0 into 1. With a target but no rows after the rebuild nothing
  // changes and the next call tries again.
  if (bg == 2 || bg == 3) {
    if (hasDabTarget(mode)) {
      if (rebuild_has_rows()) {
        ALOGI("Following_Process: DDF Start(Seamless DAB)");
        // linkStatus is cleared before followProcess is set, so that DDF_Process begins with
        // choose_target and not in the middle of an earlier attempt. It runs in this same call, as
        // Following_Process reads followProcess again.
        d.linkStatus = 0;
        d.followProcess = 1;
      }
    } else {
      d.bgStatus = 0;
    }
  } else if (bg == 0 || bg > 3) {
    ALOGI("eBGStatus_BGWait");
    d.bgStatus = 1;
  }
}

// Tries DAB first and may then add FM as a second choice. With both available, the DAB rows and
// one FM row of priority 2 share the table and choose_target takes whichever GetTargetFromFTP
// returns.
void mode_3() {
  DdfState& d = Ddf();
  if (!av7() && !seventh_call()) return;
  if (hasDabTarget(3) && rebuild_has_rows()) {
    ALOGI("Following_Process: DDF Start(Seamless DAB)");
    d.linkStatus = 0;
    d.followProcess = 1;
    d.bgStatus = 0;
  }
  int fs = d.fmStatus.load();
  if (!(av7() && d.fmLowSq.load() == 0 && d.fmLink.load() == 0 && fs >= 10 && fs <= 12)) return;
  ALOGI("Following_Process: DDF Start(FM)(seamless)");
  // followProcess was 0 on entry, so 1 here means that the DAB part above has just rebuilt the
  // table; a second rebuild is left out.
  bool running = d.followProcess.load() == 1;
  if (!running) RebuildFTP();
  add_fm_row(2);
  if (running) {
    // An unlinked PI still starts the process, but choose_target checks the PI again before it
    // blends to the FM row.
    d.linkStatus = 0;
  } else if (!pi_linked(d.fmPi.load(), false)) {
    ALOGI("DDF3 Invalid Pi-code");
    d.followProcess = 1;
    d.linkStatus = 0;
  } else {
    d.followProcess = 1;
    fmBlend("DDF3 FM Start Seamless Blending");
  }
}

void mode_4() {
  DdfState& d = Ddf();
  int bg = d.bgStatus.load();
  // State 4 is set when the targets are used up and the scan is restarted. Until it changes, class
  // 4 starts nothing new.
  if (bg == 4) return;
  // av7() must be tested first: with it true and allScanEmpty clear, seventh_call() is not reached
  // and the shared count stays as it is.
  if ((!av7() || d.allScanEmpty.load()) && !seventh_call()) return;
  if (!hasDabTarget(4)) {
    if (bg == 2 || bg == 3 || bg == 5) {
      ALOGI("Following_Process: DDF_Mode_4 no target: BGWait Restart BgScan");
      postLinkControl(4);
    }
  } else if (rebuild_has_rows()) {
    ALOGI("Following_Process: DDF Start(DAB)");
    d.followProcess = 1;
    d.linkStatus = 0;
  }
  if (!(av7() && d.fmLowSq.load() == 0 && d.fmLink.load() == 0)) return;
  int fs = d.fmStatus.load();
  // At 3 to 9 FM is not aligned yet, so a row of priority 4 or 6 goes in. choose_target sends
  // these to a plain blend, for which a soft link is enough.
  if (fs >= 3 && fs <= 9) {
    ALOGI("Following_Process: DDF Start(FM)");
    if (d.followProcess.load() != 1) RebuildFTP();
    add_fm_row(d.fmPriority.load() == 4 ? 6 : 4);
    d.followProcess = 1;
    d.linkStatus = 0;
  } else if (fs >= 10 && fs <= 12) {
    ALOGI("Following_Process: DDF Start(FM)");
    // An aligned and linked FM station is blended to directly, without a table row. An unlinked
    // one gets a row of priority 2 and another chance through the wider check in choose_target.
    if (pi_linked(d.fmPi.load(), false)) {
      d.followProcess = 1;
      fmBlend("DDF4 FM Start Seamless Blending");
    } else {
      if (d.followProcess.load() != 1) RebuildFTP();
      add_fm_row(2);
      ALOGI("DDF4 Invalid Pi-code");
      d.followProcess = 1;
      d.linkStatus = 0;
    }
  }
}

void scan_restart() {
  clearFollowTarget();
  postLinkControl(4);
}

// DAB-DAB from the sub tuner once it beats the main tuner.
void sub_tuner_good(int mode) {
  DdfState& d = Ddf();
  auto sub_link_back = [&] {
    // ddfStep refills weakSignal from AnnLostTimer while the class is not 4. With a setting of 50
    // the link back needs a value of 40 or less, so a short dip does not trigger it.
    if (Timers().weakSignal.load() > setting(DabSetting::AnnLostTimer) - 10) return;
    engineerText("Sub DAB Link Back");
    blendParams(eBlend_FMtoSubDAB, sourceOf(SubTask().tunerId.load()), false);
    d.linkStatus = 3;
    postLinkControl(3);
  };
  if (mode >= 1 && mode <= 3) {
    if (mode == 1 && (d.ddfModePrev.load() == 3 || d.ddfModePrev.load() == 4))
      ALOGI("eDDFState_CheckSQ: Miss Condition: Skip ReStart BG");
    if (d.fmLink.load() == 1) {
      sub_link_back();
      return;
    }
    // Only priority 1 is fit for a seamless change; any other target sends the process back to
    // choose_target.
    if (d.targetPriority.load() != 1) {
      d.linkStatus = 0;
      return;
    }
    blendParams(eBlend_DABtoDAB, sourceOf(SubTask().tunerId.load()), true);
    ALOGI("DDF_Process: DAB Seamless Start");
    // A stored offset other than 0 has to be aligned first. At 0 the two signals already run
    // together and the blend starts at once.
    if (Align().dabTimeAlign.load() != 0) {
      d.linkStatus = 2;
      postLinkControl(2);
    } else {
      engineerText("DAB Start Seamless Blending");
      d.linkStatus = 3;
      postLinkControl(3);
    }
  } else if (mode == 4) {
    // In class 4 there is no time to align, so valid FM is preferred and otherwise DAB is blended
    // in as it is.
    if (av7() && d.fmLink.load() == 0) {
      if (fmValid()) {
        fmBlend("Forced FM Seamless Start");
      } else {
        ALOGI("DDF_Process: DAB Nonseamless Start");
        engineerText("DAB Start Blending");
        blendParams(eBlend_DABtoDAB, sourceOf(SubTask().tunerId.load()), false);
        d.linkStatus = 3;
        postLinkControl(3);
      }
    } else {
      sub_link_back();
    }
  } else {
    ALOGI("DDF_Process:(2) DDF_MODE_%d Recover", mode);
    scan_restart();
    engineerText("BGScanStart");
  }
}

// After a negative DAB alignment; true when it started the blend.
bool time_stretch_correction() {
  DdfState& d = Ddf();
  AlignState& a = Align();
  int32_t align = a.dabTimeAlign.load();
  if (align >= 0) return false;
  // A positive dabTime means that the correction was made in an earlier round, so this time the
  // blend can start.
  if (a.dabTime.load() > 0) {
    a.seamless = 1;
    engineerText("DAB Start Seamless Blending");
    d.linkStatus = 3;
    postLinkControl(3);
    return true;
  }
  int32_t old = a.dabTime.load();
  // Subtracting a negative alignment raises the stored time: an old value of 0 with an alignment
  // of -120 gives 120. The 64-bit step keeps the subtraction itself from overflowing.
  a.dabTime = int32_t(int64_t(old) - align);
  ALOGI("Time Stretch TimeAlignment Update >> Old:%d,New:%d", int(old), int(a.dabTime.load()));
  ALOGI("FM Link Delay Refresh");
  // The FM delay belonged to the old timing, so FM goes back to state 3 and is queued to be
  // measured again.
  d.fmStatus = 3;
  if (d.fmPriority.load() < 4) cmdq_push_unique(&FollowQueue(), 2);
  return false;
}

void alignment_running(int mode) {
  DdfState& d = Ddf();
  AlignState& a = Align();
  auto start = [&](bool seamless, const char* text) {
    a.seamless = seamless ? 1 : 0;
    engineerText(text);
    d.linkStatus = 3;
    postLinkControl(3);
  };
  // Class 4 does not wait for the alignment to end. It takes aligned and linked FM when the DAB
  // offset is positive, or else blends to DAB at once.
  if (mode == 4) {
    int fs = d.fmStatus.load();
    if (av7() && d.fmLink.load() == 0 && fs >= 10 && fs <= 12 && a.dabTimeAlign.load() > 0 &&
        pi_linked(d.fmPi.load(), false)) {
      fmBlend("TimeAlignment Cancel Forced FM Seamless Start");
    } else {
      ALOGI("DDF_Process: DAB Forced Nonseamless Start");
      start(false, "DAB Start Blending");
    }
    return;
  }
  int fst = d.followStatus.load();
  // followStatus comes from the chip's alignment and stretch messages: 9 is an error and 10 is
  // done. An error still blends, only not seamlessly; other values keep waiting.
  if (fst == 9) {
    ALOGI("eLinkStatus_TimeAlignment_Error: Forced StartBlending");
    start(false, "DAB Start Blending");
    return;
  }
  if (fst != 10) return;
  if (setting(DabSetting::AudioMuteAQ) != 1) {
    ALOGI("TimeAlignment_Done SQ[%d] ddf_mode[%d] delay [%d] A", 1, mode, int(a.dabTimeAlign.load()));
    start(true, "DAB Start Seamless Blending");
    return;
  }
  bool good = Check_DDF_SQ();
  ALOGI("TimeAlignment_Done SQ[%d] ddf_mode[%d] delay [%d] B", good ? 1 : 0, mode, int(a.dabTimeAlign.load()));
  if (good) {
    // From class 2 on a good result is enough to blend. In classes 0 and 1 only
    // time_stretch_correction can start it; otherwise the target is dropped and the scan
    // restarted.
    if (mode >= 2) {
      start(true, "DAB Start Seamless Blending");
    } else if (!time_stretch_correction()) {
      scan_restart();
    }
    return;
  }
  if (time_stretch_correction()) return;
  if (mode >= 2) {
    // The sub tuner got worse during the alignment. If another target exists, the table is rebuilt
    // and choose_target runs next; if not, state 4 is set and the scan restarted.
    if (hasDabTarget(mode)) {
      RebuildFTP();
      d.linkStatus = 0;
    } else {
      d.bgStatus = 4;
      scan_restart();
    }
  } else {
    scan_restart();
  }
}

void choose_target(int mode) {
  DdfState& d = Ddf();
  FollowingTarget t{};
  bool have = GetTargetFromFTP(&t) == 1;
  if (!have || mode == 0) {
    if (mode == 4) {
      ALOGI("DDF_Process: DDF_MODE_4 Target Done BGScan Restart");
      d.bgStatus = 4;
    } else {
      ALOGI("DDF_Process:(1) DDF_MODE_%d Recover", mode);
    }
    scan_restart();
    return;
  }
  // The target is stored before the tune is requested, because tune_running needs its frequency
  // and ensemble to record a failure.
  d.targetFreq = uint32_t(t.Freq);
  d.targetEid = uint16_t(t.Eid);
  d.targetSid = uint32_t(t.Sid);
  d.targetPriority = uint8_t(t.Priority);
  int pri = t.Priority;
  switch (mode) {
    case 1:
    case 2:
      if (pri == 1)
        target_tune("DAB FTP1 Target Tune");
      else
        ALOGI("No delay Memory");
      break;
    case 3:
      // In class 3 priority 1 is DAB, 2 is FM with a hard link, and 3 is tuned only when FM is
      // playing, as a way back. A row that fits none of these leaves linkStatus at 0, so the next
      // step picks again.
      if (pri == 1) {
        target_tune("DAB FTP1 Target Tune");
      } else if (pri == 2) {
        if (av7() && d.fmLink.load() == 0) {
          if (pi_linked(t.Sid, false))
            fmBlend("FM Start Seamless Blending");
          else
            ALOGI("Invalid PI Code (1)");
        }
      } else if (pri == 3 && d.fmLink.load() == 1) {
        target_tune("Link Back: Sub Tuner Tune");
      }
      break;
    case 4: {
      int fs = d.fmStatus.load();
      // Valid FM wins over the row that was picked. After that the odd priorities 1, 3 and 5 are
      // DAB tunes, and the rest can only become an FM blend without alignment.
      if (fmValid()) {
        fmBlend("FM Start Seamless Blending");
        break;
      }
      if (av7() && d.fmLink.load() == 0 && fs >= 10 && fs <= 12) ALOGI("Invalid PI Code (2)");
      if (pri == 1 || pri == 3 || pri == 5) {
        target_tune("DAB Target Tune");
      } else if (av7() && d.fmLink.load() == 0 && fs >= 3 && fs <= 12 && pi_linked(t.Sid, true)) {
        engineerText("FM Start Blending");
        blendParams(eBlend_DABtoFM, 1, false);
        d.linkStatus = 3;
        postLinkControl(3);
      }
      break;
    }
    default: break;
  }
}

void tune_running(int mode) {
  DdfState& d = Ddf();
  switch (d.followStatus.load()) {
    case 2:
      ALOGI("DDF_Process: Tune Fail");
      // A quality of 0 is recorded for the ensemble that could not be tuned, before another target
      // is picked.
      SetSqByEnsemble(int(d.targetFreq.load()), d.targetEid.load(), 0);
      if (mode >= 3 && fmValid())
        fmBlend("Forced FM Seamless Start");
      else
        d.linkStatus = 0;
      break;
    case 1:
      if (mode == 4 && av7() && d.fmLink.load() == 0) {
        ALOGI("Drop Weak Signal.. (FM Link Status:%d)", int(d.fmStatus.load()));
        if (fmValid()) fmBlend("Forced FM Seamless Start(DAB Tune ing...)");
      }
      break;
    case 3:
      if (!Check_DDF_SQ()) {
        // The sub tuner may still be settling, so a poor value counts as a failure only when
        // sqFailHold has run out. Until then the check is repeated on each step.
        if (Timers().sqFailHold.load() != 0) return;
        ALOGI("DDF_Process: SQ Fail");
        DAB_ReceiverState* sub = Receiver(SubTask().tunerId);
        SetSqByEnsemble(int(d.targetFreq.load()), d.targetEid.load(), sub ? sub->sq.load() : 0);
        if (mode == 4 && fmValid())
          fmBlend("Forced FM Seamless Start");
        else
          d.linkStatus = 0;
        return;
      }
      sub_tuner_good(mode);
      break;
    default: break;
  }
}

}  // namespace

// State 3 has no case on purpose: the blend has been posted and nothing is to be decided while it
// runs.
void DDF_Process() {
  int mode = Ddf().ddfMode.load();
  switch (Ddf().linkStatus.load()) {
    case 0: choose_target(mode); break;
    case 1: tune_running(mode); break;
    case 2: alignment_running(mode); break;
    default: break;
  }
}

void Following_Process() {
  DdfState& d = Ddf();
  if (!link_back_check()) return;
  if (d.followProcess.load() == 0) {
    int mode = d.ddfMode.load();
    switch (mode) {
      case 0: {
        int bg = d.bgStatus.load();
        // Good reception needs no background search, so states 1 to 3 are reset; 4 and above are
        // left alone.
        if (bg >= 1 && bg <= 3) d.bgStatus = 0;
        break;
      }
      case 1:
      case 2: mode_1_2(mode); break;
      case 3: mode_3(); break;
      case 4: mode_4(); break;
      default: break;
    }
  }
  // Read again because the search above may just have set it to 1, which lets the first
  // DDF_Process run without losing a step.
  int fp = d.followProcess.load();
  if (fp == 2)
    linkBackStart();
  else if (fp == 1)
    DDF_Process();
}

void ddfStep() {
  int task = getTask(&MainTask());
  // Following must not interfere with other work of the main tuner, so it runs only when idle or
  // at step 14 of a service selection.
  if (!(task == eTask_Idle || (task == eTask_ServiceSelect && getStep(&MainTask()) == 14))) return;
  Counters& c = Timers();
  if (c.backupFlag.load()) {
    // The flag is cleared before the backup, so a request that arrives while it runs is kept for
    // the next step.
    c.backupFlag = 0;
    DAB_BackupDatabase(true);
  }
  DdfState& d = Ddf();
  DAB_ReceiverState* rx = Receiver(MainTask().tunerId);
  if (!rx) return;
  // During the delay after a reconfiguration the old class is kept, so that the disturbance does
  // not count as bad reception.
  int mode = c.reconfigDelay.load() != 0 ? d.ddfMode.load() : ddfModeOf(MainTask().tunerId);
  uint8_t annLost = uint8_t(setting(DabSetting::AnnLostTimer));
  if (mode != 4) {
    // Reaching 0 in class 4 reports the current service to the application and refills the
    // counter, so the report is repeated only after another full run. Any better class refills it
    // as well.
    c.weakSignal = annLost;
  } else if (c.weakSignal.load() == 0) {
    const StationRecord cur = CurrentStation().get();
    postAppEvent(APP_OPCODE_CURRENT_SERVICE, &cur);
    c.weakSignal = annLost;
  }
  // The hold comes after the weak signal handling, so that part goes on while class changes and
  // following wait.
  if (c.ddfStartHold.load() != 0) return;
  if (mode != d.ddfMode.load()) {
    ALOGI("DDF_MODE Change[%d]:(%d)| SQ:(%d)AQ:(%d)| InsSQ:(%d)", mode, int(d.ddfMode.load()), effectiveSq(*rx),
          int(rx->aq.load()), int(rx->sq.load()));
    d.ddfModePrev = d.ddfMode.load();
    d.ddfMode = uint8_t(mode);
  }
  // Following rests while an announcement is switched in or a secondary component is playing; the
  // class above is still kept up to date.
  if (Announcement().switched.load() != 1 && CurrentStation().get().Primaryflag == 1) Following_Process();
}

// Until this has run, the hook is not connected to ddfStep and no following takes place.
void BindFollowing() { Hooks().ddfStep = ddfStep; }

}  // namespace dab
