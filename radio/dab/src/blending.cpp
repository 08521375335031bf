// Blending preparation and execution: delay measurement, FM alignment and
// drift tracking, blend parameters, alignment and blend commands, link back
// and the service linking control.
#include <dab/bgscan.h>
#include <dab/blending.h>
#include <dab/encoders.h>
#include <dab/fig.h>
#include <dab/keys.h>
#include <dab/link.h>
#include <dab/following.h>
#include <dab/quality.h>
#include <dab/stationdb.h>
#include <dab/tuner.h>
#include <log/log.h>

#include <cstring>
#include <new>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {

namespace {

// Code for an FM target, used both as the first byte of a follow queue entry and as
// Blend().targetKind. The literal 1 in the same places stands for a DAB target.
constexpr uint8_t kFmRequest = 2;
// Unity for level data, which is fixed point: multiplying a level by 4096 and dividing by 4096
// leaves it as it was. It is also the fallback when no stored level exists.
constexpr int32_t kLevelOne = 4096;

// Static storage, because its fields are handed to postAppEvent by pointer and must still exist
// after the posting function returns.
LinkingRecord g_linking;

int setting(int i) { return Settings().get(i); }
// Gates only the reports sent to the app. No blending decision in this file depends on it.
bool engineer() { return EngineerMode().flag.load() == 1; }

// The source follows the tuner id, and the ids trade places after a DAB to DAB blend, so read it
// at each use instead of keeping it.
uint8_t mainSource() { return sourceOf(MainTask().tunerId.load()); }
uint8_t subSource() { return sourceOf(SubTask().tunerId.load()); }

// Sets the done bit on top of the step number, so the slot still shows which step ended.
void stop_step(TunerTask* slot) { slot->step = uint8_t(slot->step.load() | kDoneBit); }

void post_blending() { postAppEvent(APP_OPCODE_BLENDING, &Ddf()); }

// The entry carries only the code. Frequency and PI stay in Ddf(), so whatever is there when the
// request is popped is what gets prepared.
void queue_fm_request() { cmdq_push_unique(&FollowQueue(), kFmRequest); }

// Moves prepState on after a good reply unless the chip's report, which
// can arrive before the reply is seen, has moved it already.
bool advance_prep(uint8_t from, uint8_t to) {
  // compare_exchange_strong overwrites its first argument on failure, hence the local copy. With
  // from 3 and to 4, a state already moved to 6 stays 6 and the result is false.
  uint8_t expected = from;
  return Ddf().prepState.compare_exchange_strong(expected, to);
}

// Reports a fresh measurement after preparation, and also the alignment and level that blendParams
// has just chosen.
void dab_delay_event(int32_t freq, int32_t sid, int32_t delay, int32_t level) {
  if (!engineer()) return;
  g_linking.dab = DelayEventData{freq, sid, delay, int16_t(level)};
  postAppEvent(APP_OPCODE_DAB_DELAY, &g_linking.dab);
}

void fm_delay_event(int32_t delay, int32_t level) {
  if (!engineer()) return;
  g_linking.fm = DelayEventData{int32_t(Ddf().fmFreq.load()), int32_t(Ddf().fmPi.load()), delay, int16_t(level)};
  postAppEvent(APP_OPCODE_FM_DELAY, &g_linking.fm);
}

// Zeroes matter here: prepare_trigger reads zero status, frequency and PI as "target removed" and
// then arms no retry.
void clear_fm_target() {
  DdfState& d = Ddf();
  d.fmStatus = 0;
  d.fmPriority = 0;
  d.fmPi = 0;
  d.fmFreq = 0;
}

void audio_control() {
  ReplyStatus& st = Replies().audioControl;
  SYS_Command([] { return SetAudioControl_cmd(0, MainTask().tunerId); }, &st);
}

void post_fm_link() { postAppEvent(APP_OPCODE_FM_LINK, &Ddf()); }

// Logs the three running values that the next blendParams call builds on. Call it after they are
// updated.
void alignment_status() {
  const AlignState& a = Align();
  ALOGI("[Alignment Status] Level: %d, DAB Time: %d, FM Time: %d", int(a.level.load()), int(a.dabTime.load()),
        int(a.fmTime.load()));
}

void station_banner(const char* title, const StationRecord& st) {
  ALOGI("\r\n=============================================================\n");
  ALOGI("%s", title);
  ALOGI("Ensemble Label: %s\n", st.Esblabel);
  ALOGI("Freq: %dHz, SQ: %d, Eid: %04X, Ecc: %02X, Num: %d\r\n", st.Freq, st.Sq, st.Eid, st.Ecc, st.Numcomp);
  ALOGI("%s | %s\n", st.Svclabel, st.Complabel);
  ALOGI("Sid: %08X, SCIds: %02X, IntCompId: %04X, SubChid: %02X\n", unsigned(st.Sid), st.Scid, st.Intrcompid,
        st.Subchid);
  ALOGI("=============================================================\n");
}

// Insert or update, keyed on ensemble, service and PI, so a repeated measurement replaces the old
// one. Callers take 1 as success.
int StoreDelayFm(const DelayMemFm& d) {
  if (CountDelayFm(d.Eid, d.Sid, d.Picode) > 0) return UpdateRecord_DelayMemoryFM(d);
  return InsertRecord_DelayMemoryFM(d);
}

// The sub slot after a blend, by what the scans were doing.
void restart_sub_by_bg_status() {
  // Must run before the caller clears bgStatus. Values 2 and 3 re-enter the matching scan at step
  // 4; any other value starts the full scan from step 1 with its timer at 15.
  switch (Ddf().bgStatus.load()) {
    case 2: setTunerTask(&SubTask(), eTask_AllFreqScan, 4); break;
    case 3: setTunerTask(&SubTask(), eTask_LivingBandScan, 4); break;
    default:
      setTunerTask(&SubTask(), eTask_AllFreqScan, 1);
      Timers().scan = 15;
  }
}

// A level divided by a stored level; a stored Level 0 means no level data.
int32_t level_over(int64_t alignLevel, int32_t storedLevel) {
  if (storedLevel == 0) {
    ALOGW("Delay memory Level 0: level data 4096");
    return kLevelOne;
  }
  // Undoes the multiplication made on the way to FM. With a stored level of 2048, going out turns
  // 4096 into 2048, and coming back gives 2048 * 4096 / 2048 = 4096.
  return scaleLevel(alignLevel * kLevelOne, storedLevel);
}

}  // namespace

// ---- shared pieces ----

LinkingRecord& Linking() { return g_linking; }

void engineerText(const char* text) {
  if (!engineer()) return;
  // Clearing the buffer and copying at most size - 1 characters keeps the text terminated even
  // when it is cut.
  memset(g_linking.text, 0, sizeof g_linking.text);
  strncpy(g_linking.text, text, sizeof g_linking.text - 1);
  postAppEvent(APP_OPCODE_LINKING, g_linking.text);
}

// Release here pairs with acquire in takeLinkControl: a reader that sees the new value also sees
// the blend parameters written before it. Fill Align() first, then post.
void postLinkControl(uint8_t value) { Ddf().linkControl.store(value, std::memory_order_release); }
// Reads without clearing. ServiceLinking_Control has to post the next value itself, or the same
// command is acted on again at its next call.
uint8_t takeLinkControl() { return Ddf().linkControl.load(std::memory_order_acquire); }

int32_t scaleLevel(int64_t num, int64_t den) {
  // Works in 64 bits, since the product of two levels can exceed 32. A zero divisor gives 4096.
  // The result is held to 0..65535: 40000 * 8192 / 4096 = 80000 becomes 65535.
  int64_t v = den == 0 ? kLevelOne : num / den;
  if (v < 0 || v > 65535) {
    int64_t c = v < 0 ? 0 : 65535;
    ALOGW("Level data %lld clamped to %lld", static_cast<long long>(v), static_cast<long long>(c));
    v = c;
  }
  return int32_t(v);
}

void clearFollowTarget() {
  DdfState& d = Ddf();
  // The following starts over from the choice of a target.
  d.followProcess = 0;
  // A linkStatus above 1 blocks prepare_trigger, so this also lets new preparations start.
  d.linkStatus = 0;
  d.targetFreq = 0;
  d.targetEid = 0;
  d.targetSid = 0;
  d.targetPriority = 0;
}

void clearBlendPrep() {
  // Leaves prepState alone, so callers set it themselves. With targetKind 0, states 3, 6 and 7 of
  // Blending_Prepare_Process find no matching branch and do nothing.
  BlendPrep& b = Blend();
  b.sourceA = 0;
  b.sourceB = 0;
  b.delayState = 0;
  b.targetKind = 0;
}

// Empties the whole follow queue, waiting DAB requests included, and stops the FM retry timer.
// Without withState, a preparation that is under way keeps its state.
void FMDelay_Reset(bool withState) {
  ALOGI("FMDelay_Reset");
  Timers().fmRetry = 0;
  FollowQueue().reset();
  if (withState) {
    Ddf().prepState = 0;
    Ddf().fmStatus = 0;
  }
}

// True when a DAB to FM blend may start: DAB is playing now (fmLink 0), fmStatus is 10 to 12, and
// the PI belongs to the current service.
bool fmValid() {
  DdfState& d = Ddf();
  int st = d.fmStatus.load();
  if (Commands().avMode.load() != 7 || d.fmLink.load() != 0 || st < 10 || st > 12) return false;
  int pi = d.fmPi.load();
  // A PI equal to the current Sid is accepted at once; only otherwise is the list of FM targets
  // counted.
  return pi != 0 && (pi == CurrentStation().get().Sid || CountFMTargets(pi, 1) > 0);
}

void fmBlend(const char* log) {
  ALOGI("%s", log);
  engineerText("FM Start Seamless Blending");
  // Parameters come before postLinkControl(3), because the blend step started by that command
  // reads them from Align(). linkStatus 3 keeps new preparations from starting meanwhile.
  blendParams(eBlend_DABtoFM, 1, true);
  Ddf().linkStatus = 3;
  postLinkControl(3);
}

// ---- blend parameters ----

void blendParams(BlendKind kind, int targetSource, bool seamless) {
  // Fills Align() for one blend and sends nothing to the chip. Time and level come from the stored
  // delay of the service pair, combined with what earlier blends left in dabTime, fmTime and
  // level, so those must be current.
  AlignState& a = Align();
  DdfState& d = Ddf();
  const StationRecord cur = CurrentStation().get();
  int64_t alignLevel = a.level.load();
  switch (kind) {
    case eBlend_DABtoDAB: {
      int teid = d.targetEid.load(), tsid = int(d.targetSid.load());
      DelayMemDab mem{};
      bool have = GetDelayDab(cur.Eid, cur.Sid, teid, tsid, &mem) == 1;
      if (have)
        ALOGI("[eBlend_DABtoDAB] Get Delay: (%04X)(%04X)(%04x)(%04X)(%d)(%d)", unsigned(mem.Eid), unsigned(mem.Sid),
              unsigned(mem.TEid), unsigned(mem.TSid), int(mem.Delay), int(mem.Level));
      // 0 for a blend that ends on DAB; the FM case sets 1.
      a.dToA = 0;
      a.seamless = seamless ? 1 : 0;
      a.levelFlag = 1;
      a.reserved = 0;
      a.targetSource = uint8_t(targetSource);
      a.dabLevelFlag = 1;
      a.dabXFade = uint8_t(setting(DabSetting::DDFXFadeTime));
      int32_t align = 0;
      // The time reference is the service at which dabTime was last set to zero. Going back to it
      // needs no stored delay: the alignment is 0 and the blend stays seamless.
      if (teid == a.timeEid.load() && uint32_t(tsid) == a.timeSid.load()) {
        ALOGI("Taget is the Time Start ID");
      } else if (seamless) {
        if (have) {
          int32_t dabTime = a.dabTime.load();
          align = int32_t(int64_t(dabTime) + mem.Delay);
          // The sign picks the command in sBlending_TimeAlignment: positive delays the sub source,
          // zero or negative stretches the main one. With dabTime 200 and Delay 100 the sum 300
          // becomes -300; with dabTime 0 and Delay 100 it stays 100.
          if (dabTime > 0 && align >= 1) align = -align;
        } else {
          // Without a stored delay the two services cannot be lined up, so the request is
          // downgraded to a non-seamless blend.
          a.seamless = 0;
        }
      }
      a.dabTimeAlign = align;
      // Unity holds for the level reference service and for a pair without stored data. Otherwise
      // the stored ratio is applied to the running level: 8192 * 2048 / 4096 = 4096.
      int32_t level = kLevelOne;
      if (teid == a.levelEid.load() && uint32_t(tsid) == a.levelSid.load())
        ALOGI("Taget is the LevelStart ID");
      else if (have)
        level = scaleLevel(int64_t(mem.Level) * alignLevel, kLevelOne);
      a.dabLevelData = level;
      dab_delay_event(int32_t(d.targetFreq.load()), tsid, align, level);
      ALOGI("[eBlend_DABtoDAB] Delay:%d, TimeAlignment:%d, LevelData:%d, LevelAlignment:%d", int(mem.Delay), int(align),
            int(level), int(alignLevel));
      break;
    }
    case eBlend_DABtoFM: {
      DelayMemFm mem{};
      bool have = GetDelayFm(cur.Eid, cur.Sid, d.fmPi.load(), &mem) == 1;
      if (have) {
        // Keeps the entry for later; fm_time_alignment logs its Delay.
        Drift().mem = mem;
        ALOGI("[eBlend_DABtoFM] Get Delay: (%04X)(%04X)(%04x)(%d)(%d)", unsigned(mem.Eid), unsigned(mem.Sid),
              unsigned(mem.Picode), int(mem.Delay), int(mem.Level));
      }
      a.dToA = 1;
      a.seamless = seamless ? 1 : 0;
      a.fmXFade = uint8_t(setting(DabSetting::DFFXFadeTime));
      a.levelFlag = 1;
      a.reserved = 0;
      a.targetSource = 1;
      a.fmLevelFlag = 1;
      int32_t align = 0, level = kLevelOne;
      if (have) {
        // fmTime is the shift FM already has, so this is what remains to be done. With dabTime 0
        // and Delay 1200, an fmTime of 1000 leaves 200 and one of 1200 leaves 0.
        int32_t diff = int32_t(int64_t(a.dabTime.load()) + mem.Delay - a.fmTime.load());
        level = scaleLevel(int64_t(mem.Level) * alignLevel, kLevelOne);
        if (seamless) {
          align = diff;
        } else if (diff == 0) {
          // FM is already in line, so even a non-seamless request can be made seamless, and both
          // states go straight to 12, ready to blend.
          a.seamless = 1;
          d.prepState = 12;
          d.fmStatus = 12;
        }
      } else {
        a.seamless = 0;
      }
      a.fmTimeAlign = align;
      a.fmLevelData = level;
      fm_delay_event(align, level);
      ALOGI("[eBlend_DABtoFM] Delay:%d, TimeAlignment:%d, LevelData:%d, LevelAlignment:%d", int(mem.Delay), int(align),
            int(level), int(alignLevel));
      break;
    }
    case eBlend_FMtoMainDAB: {
      DelayMemFm mem{};
      bool have = GetDelayFm(cur.Eid, cur.Sid, d.fmPi.load(), &mem) == 1;
      if (have)
        ALOGI("[eBlend_FMtoMainDAB] Get Delay: (%04X)(%04X)(%04x)(%d)(%d)", unsigned(mem.Eid), unsigned(mem.Sid),
              unsigned(mem.Picode), int(mem.Delay), int(mem.Level));
      a.dToA = 0;
      a.seamless = 1;
      a.levelFlag = 1;
      a.reserved = 0;
      a.targetSource = uint8_t(targetSource);
      a.dabLevelFlag = 1;
      a.dabXFade = uint8_t(setting(DabSetting::FDFXFadeTime));
      a.dabTimeAlign = 0;
      int32_t level = kLevelOne;
      if (have) {
        // The entry is keyed on the current service, the one being returned to, so the level is
        // divided here where the DAB to FM case multiplied. The time alignment stays 0.
        level = level_over(alignLevel, mem.Level);
      } else {
        a.seamless = 0;
      }
      a.dabLevelData = level;
      dab_delay_event(cur.Freq, cur.Sid, 0, level);
      ALOGI("[eBlend_FMtoMainDAB] Delay:%d, TimeAlignment:%d, LevelData:%d, LevelAlignment:%d", int(mem.Delay), 0,
            int(level), int(alignLevel));
      break;
    }
    case eBlend_FMtoSubDAB: {
      a.dToA = 0;
      // Non-seamless in every case. Only the level is derived from stored data; the delay found
      // below is just logged.
      a.seamless = 0;
      a.levelFlag = 1;
      a.reserved = 0;
      a.targetSource = uint8_t(targetSource);
      a.dabLevelFlag = 1;
      a.dabXFade = uint8_t(setting(DabSetting::FDFXFadeTime));
      a.dabTimeAlign = 0;
      int teid = d.targetEid.load(), tsid = int(d.targetSid.load());
      DelayMemDab dm{};
      DelayMemFm fm{};
      int32_t level = kLevelOne, delay = 0;
      // First choice is the DAB pair from the level reference to the target, whose ratio is
      // multiplied in. Failing that, the target's own FM entry is divided out, and with neither
      // the level is 4096.
      if (GetDelayDab(int(a.levelEid.load()), int(a.levelSid.load()), teid, tsid, &dm) == 1) {
        delay = dm.Delay;
        level = scaleLevel(int64_t(dm.Level) * alignLevel, kLevelOne);
      } else if (GetDelayFm(teid, tsid, d.fmPi.load(), &fm) == 1) {
        delay = fm.Delay;
        level = level_over(alignLevel, fm.Level);
      }
      a.dabLevelData = level;
      ALOGI("[eBlend_FMtoSubDAB] Delay:%d, TimeAlignment:%d, LevelData:%d, LevelAlignment:%d", int(delay), 0,
            int(level), int(alignLevel));
      break;
    }
  }
}

// ---- preparation ----

namespace {

// Takes one request from the follow queue and, if reception is good enough, moves prepState to 3.
// Nothing is taken while the blend timer runs, while prepState is 4 to 10, or while linkStatus is
// above 1. States 11 and 12 do not block, so a new request can replace a finished preparation.
void prepare_trigger() {
  DdfState& d = Ddf();
  int ps = d.prepState.load();
  if (Timers().blend.load() != 0 || (ps >= 4 && ps <= 10) || d.linkStatus.load() > 1 || FollowQueue().empty())
    return;
  uint8_t req[kCmdEntrySize] = {};
  // The request is gone once popped. One that fails the quality check below is not put back here;
  // for FM the retry timer covers it.
  if (!cmdq_pop(&FollowQueue(), req)) return;
  Blend().targetKind = req[0];
  DAB_ReceiverState* m = Receiver(MainTask().tunerId);
  DAB_ReceiverState* s = Receiver(SubTask().tunerId);
  if (!m || !s) return;
  int seek = setting(DabSetting::SeekStopLevel);
  int mSq = effectiveSq(*m), mAq = m->aq.load();
  if (req[0] == kFmRequest) {
    // An FM request checks the main tuner only. A DAB request also needs the sub tuner above the
    // same limits, since both signals are measured.
    if (mSq >= seek && mAq > 49) {
      d.prepState = 3;
    } else {
      ALOGE("PrepareForBlending FM SQ Error(%d)(%d)", mSq, mAq);
      // Any value left in the target means it still exists and was refused for reception, so a
      // retry is armed. All zeros mean the target was cleared and retrying is pointless.
      if (d.fmStatus.load() || d.fmFreq.load() || d.fmPi.load())
        Timers().fmRetry = 5;
      else
        ALOGE("FM removed: Because DAB target change");
    }
  } else if (req[0] == 1) {
    int sSq = effectiveSq(*s), sAq = s->aq.load();
    if (mSq >= seek && sSq >= seek && mAq >= 50 && sAq > 49)
      d.prepState = 3;
    else
      ALOGE("PrepareForBlending DAB SQ Error(%d)(%d)(%d)(%d)", mSq, sSq, mAq, sAq);
  }
}

void fm_time_alignment() {
  AlignState& a = Align();
  DdfState& d = Ddf();
  // Only the sign decides: a positive value goes out as a time alignment, zero or less as a time
  // stretch.
  int32_t align = a.fmTimeAlign.load();
  int32_t delay = Drift().mem.Delay;
  if (align > 0) {
    ALOGI("StartTimeAlignment FM(PI-Code:%04X)| Delay(%d),TimeAlign(%d),Source(%d)", unsigned(d.fmPi.load()),
          int(delay), int(align), 1);
    bool ok = SYS_Command([&] { return StartTimeAlignment_cmd(0, uint32_t(align), 1); }, &Replies().startTimeAlignment);
    ALOGI("StartTimeAlignment FM reply %d", int(Replies().startTimeAlignment.load()));
    if (!ok) ALOGE("TimeAlignment FM FAIL\n");
  } else {
    ALOGI("StartTimeStretch FM(PI-Code:%04X)| Delay(%d),TimeAlign(%d),Source(%d)", unsigned(d.fmPi.load()),
          int(delay), int(align), 1);
    ReplyStatus& st = Replies().timeStretch;
    // The cast keeps the two's complement bits of a negative value, so -300 is sent as 4294966996.
    bool ok = SYS_Command([&] { return StartTimeStretch_cmd(0, uint32_t(align), 2, 2, 1, 0, 0); }, &st);
    ALOGI("sStartTimeStretch reply %d", int(st.load()));
    if (!ok) {
      uint8_t v = st.load();
      if (v == 1 || v == 2)
        ALOGE("sStartTimeStretch FM FAIL(%d)", int(v));
      else
        ALOGE("sStartTimeStretch FM FAIL\n");
    }
  }
}

void prepare_fm_requested() {
  DdfState& d = Ddf();
  BlendPrep& b = Blend();
  const StationRecord cur = CurrentStation().get();
  // A target with priority above 3 is dropped without measuring, and it is not queued again.
  if (d.fmPriority.load() > 3) {
    clearBlendPrep();
    d.prepState = 0;
    return;
  }
  // A stored delay saves the whole measurement: the state jumps from 3 to 7, and the next pass
  // sends the alignment.
  if (CountDelayFm(cur.Eid, cur.Sid, d.fmPi.load()) > 0) {
    ALOGI("Delay memory done");
    engineerText("FM Get DelayMemory");
    d.prepState = 7;
    d.fmStatus = 7;
    blendParams(eBlend_DABtoFM, 1, true);
    // Nothing is left to shift, so state 7 is skipped. Otherwise it would send a time stretch of 0
    // and wait in state 8 for the result.
    if (Align().seamless.load() == 1 && Align().fmTimeAlign.load() == 0) {
      d.prepState = 12;
      d.fmStatus = 12;
    }
    return;
  }
  // Any earlier preparation is cancelled before a new one is set up. If that fails, the request
  // ends here.
  if (!SYS_Command([] { return DAB_CancelPrepareForBlending_cmd(0, 1, 1); }, &Replies().cancelPrepare)) {
    ALOGE("FM CancelPrepareForBlending FAIL\n");
    d.prepState = 0;
    return;
  }
  ALOGI("PrepareForBlending FM");
  engineerText("FM PrepareForBlending");
  DelayMemFm& key = DelayFm();
  // State 6 stores this record in the database, so the key is fixed before the measurement starts
  // and names the service it was started for.
  key = DelayMemFm{cur.Eid, cur.Sid, int32_t(d.fmPi.load()), 0, 0, 0};
  uint8_t src = mainSource();
  b.sourceA = 1;
  b.sourceB = src;
  b.delayState = 1;  // before the send: a first report may come before the reply
  bool ok = SYS_Command(
      [&] {
        return PrepareForBlending_cmd(0, uint32_t(setting(DabSetting::FMTimeToCapture)),
                                      uint32_t(setting(DabSetting::FMInitDelay)), 2, 1, src,
                                      uint32_t(setting(DabSetting::FMTimeOut)));
      },
      &Replies().prepareBlending);
  if (ok) {
    // A new measurement starts from an unshifted FM, so the running shift goes back to zero.
    Align().fmTime = 0;
    if (advance_prep(3, 4)) {
      d.fmStatus = 4;
      post_blending();
    } else {
      ALOGI("PrepareForBlending FM: report before the reply (%d)", int(d.prepState.load()));
    }
  } else {
    ALOGE("FM PrepareForBlendig FAIL\n");
    clearBlendPrep();
    // prepState stays 3, which does not block prepare_trigger, and with targetKind cleared state 3
    // does nothing. The queued request is thus taken again on a later pass.
    queue_fm_request();
    d.fmStatus = 3;
  }
}

// Measures the delay between the current service and BlendTarget(). Unlike the FM path it does not
// look for a stored delay first. On failure the state returns to 0 and the request is not queued
// again.
void prepare_dab_requested() {
  DdfState& d = Ddf();
  BlendPrep& b = Blend();
  if (!SYS_Command([] { return DAB_CancelPrepareForBlending_cmd(0, 1, 1); }, &Replies().cancelPrepare)) {
    ALOGE("DAB CancelPrepareForBlending FAIL\n");
    clearBlendPrep();
    d.prepState = 0;
    return;
  }
  ALOGI("PrepareForBlending DAB");
  engineerText("DAB PrepareForBlending");
  const StationRecord cur = CurrentStation().get();
  const StationRecord& t = BlendTarget();
  DelayDab() = DelayMemDab{cur.Eid, cur.Sid, t.Eid, t.Sid, 0, 0, 0};
  b.delayState = 1;
  uint8_t sub = subSource(), main = mainSource();
  b.sourceA = sub;
  b.sourceB = main;
  bool ok = SYS_Command(
      [&] {
        return PrepareForBlending_cmd(0, uint32_t(setting(DabSetting::DABTimeToCapture)),
                                      uint32_t(setting(DabSetting::DABInitDelay)), 2, sub, main,
                                      uint32_t(setting(DabSetting::DABTimeOut)));
      },
      &Replies().prepareBlending);
  // The cancel and the new preparation take the place of any FM alignment beyond status 4. FM is
  // therefore set back to 3 with no shift and queued, so that it is prepared again after this DAB
  // measurement.
  if (d.fmStatus.load() > 4) {
    Align().fmTime = 0;
    ALOGI("Push FM TimeAlignment Canceled");
    queue_fm_request();
    d.fmStatus = 3;
  }
  if (ok) {
    if (!advance_prep(3, 4)) ALOGI("PrepareForBlending DAB: report before the reply (%d)", int(d.prepState.load()));
  } else {
    clearBlendPrep();
    d.prepState = 0;
  }
}

}  // namespace

// Runs the preparation as a state machine, one state per call: 3 start, 4 measuring, 5 failed, 6
// measured, 7 send alignment, 8 aligning, 9 failed, 10 aligned, 11 no drift tracking, 12 ready. It
// must be called repeatedly, and does nothing on FM, on a non-primary service or during a switched
// announcement.
void Blending_Prepare_Process() {
  DdfState& d = Ddf();
  if (d.fmLink.load() == 1 || CurrentStation().get().Primaryflag == 0 || Announcement().switched.load() == 1) return;
  // Comes before the state is read, so a request accepted now is started in the same call.
  prepare_trigger();
  BlendPrep& b = Blend();
  int kind = b.targetKind.load();
  switch (d.prepState.load()) {
    case 3:
      if (kind == kFmRequest)
        prepare_fm_requested();
      else if (kind == 1)
        prepare_dab_requested();
      break;
    case 5:
      ALOGE("PrepareBlending Error Target:%d", kind);
      if (kind == kFmRequest) {
        post_blending();
        d.fmStatus = 5;
      }
      clearBlendPrep();
      d.prepState = 0;
      break;
    case 6:
      if (kind == kFmRequest) {
        // Only delayState is cleared for FM. targetKind has to survive, because state 7 acts only
        // when it still says FM. The DAB branch is finished after storing and clears everything.
        b.delayState = 0;
        post_blending();
        DelayMemFm key = DelayFm();
        engineerText("FM PrepareForBlending OK");
        fm_delay_event(key.Delay, key.Level);
        // Without a PI the result has no key to be stored under, so the target is dropped and the
        // app is told.
        if (key.Picode != 0) {
          ALOGI("Write FM_DelayMem Eid %x Sid %x Picode %x Cq %d Delay %d Level %d\r\n", unsigned(key.Eid),
                unsigned(key.Sid), unsigned(key.Picode), int(key.Cq), int(key.Delay), int(key.Level));
          // Has to come before blendParams, which reads the delay back from the database rather
          // than from this record.
          if (StoreDelayFm(key) != 1) ALOGE("Write FM_DelayMem failed");
          d.prepState = 7;
          d.fmStatus = 7;
          blendParams(eBlend_DABtoFM, 1, true);
        } else {
          clear_fm_target();
          d.prepState = 0;
          ALOGI("Null PI detect");
          ALOGI("===== APP_OPCODE_FMLINKUPDATE");
          postAppEvent(APP_OPCODE_FMLINKUPDATE, nullptr);
        }
      } else if (kind == 1) {
        clearBlendPrep();
        DelayMemDab key = DelayDab();
        engineerText("DAB PrepareForBlending OK");
        dab_delay_event(BlendTarget().Freq, BlendTarget().Sid, key.Delay, key.Level);
        ALOGI("Write DAB_DelayMem Eid %x Sid %x TEid %x TSid %x Cq %d Delay %d Level %d\r\n", unsigned(key.Eid),
              unsigned(key.Sid), unsigned(key.TEid), unsigned(key.TSid), int(key.Cq), int(key.Delay),
              int(key.Level));
        if (StoreDelayDab(key) != 1) ALOGE("Write DAB_DelayMem failed");
        // For DAB the measurement only fills the delay memory. The alignment itself follows later,
        // when the link control asks for it.
        d.prepState = 0;
      }
      break;
    case 7:
      // Waits in state 7 while linkStatus is 2, and sends the alignment on a later call.
      if (kind == kFmRequest && d.linkStatus.load() != 2) {
        fm_time_alignment();
        engineerText("FM TimeAlignment OK");
        post_blending();
        // fmStatus follows only if the state was still 7. If the chip's report has already moved
        // it on, writing 8 would hide that result.
        if (advance_prep(7, 8)) d.fmStatus = 8;
      }
      break;
    case 9:
      d.fmStatus = 9;
      post_blending();
      clearBlendPrep();
      d.prepState = 0;
      break;
    case 10: {
      post_blending();
      AlignState& a = Align();
      int32_t t = a.fmTime.load();
      int64_t n = int64_t(t) + a.fmTimeAlign.load();
      // Adds the new shift to the old one, without letting a positive total fall below zero: 300 +
      // 200 = 500, and 500 - 600 gives 0. From 0, a shift of -200 is kept as -200.
      a.fmTime = (t > 0 && n <= 0) ? 0 : int32_t(n);
      uint8_t src = mainSource();
      bool ok = SYS_Command(
          [&] {
            return DAB_SetDriftTracking_cmd(0, 1, src, 1, 1, 1, 1, 1, 0,
                                            uint32_t(setting(DabSetting::DriftTrackingperiod)));
          },
          &Replies().driftTracking);
      // FM counts as ready only with drift tracking running. State 11 is cleaned up on the next
      // call.
      d.prepState = ok ? 12 : 11;
      d.fmStatus = ok ? 12 : 11;
      break;
    }
    case 11:
      d.fmStatus = 11;
      clearBlendPrep();
      d.prepState = 0;
      break;
    case 12:
      // Takes the update flag once and stays in 12, so FM remains ready until a new request or a
      // reset.
      if (Drift().updated.load()) {
        Drift().updated = 0;
        if (d.fmLink.load() == 0) ALOGI("DeltaDelayControlFM........");
      }
      break;
    default: break;
  }
}

// ---- time alignment (task 10 step 14) ----

void sBlending_TimeAlignment(TunerTask* slot) {
  DdfState& d = Ddf();
  AlignState& a = Align();
  // Step 14 of the blending task: brings the DAB target into line before the blend step. It reads
  // dabTimeAlign, so blendParams must have run for this target.
  d.followStatus = 7;
  // A measurement is still running and would compete with the alignment, so it is cancelled first.
  if (d.prepState.load() == 4) {
    ALOGI("Delay Process Runnig: cancel prepare");
    if (SYS_Command([] { return DAB_CancelPrepareForBlending_cmd(0, 1, 1); }, &Replies().cancelPrepare)) {
      // FM had got past measuring and loses its alignment, so it is reset and queued to be done
      // again.
      if (d.fmStatus.load() > 4) {
        a.fmTime = 0;
        ALOGI("Push FM TimeAlignment Canceled");
        queue_fm_request();
        d.fmStatus = 3;
      }
    } else {
      ALOGE("DAB CancelPrepareForBlending FAIL\n");
    }
  }
  const StationRecord t = TargetStation().get();
  int32_t align = a.dabTimeAlign.load();
  int32_t delay = a.dabTime.load();
  // Zero or less stretches the main source, the one being heard; a positive value delays the sub
  // source, which is the target.
  if (align <= 0) {
    engineerText("DAB Start TimeStretch");
    uint8_t src = mainSource();
    ALOGI("sStartTimeStretch DAB (%s)| Delay(%d),Source(%d)", t.Svclabel, int(align), int(src));
    ReplyStatus& st = Replies().timeStretch;
    bool ok = SYS_Command([&] { return StartTimeStretch_cmd(0, uint32_t(align), 2, 2, src, 0, 0); }, &st);
    ALOGI("sStartTimeStretch DAB reply %d", int(st.load()));
    if (!ok) {
      uint8_t v = st.load();
      if (v == 1 || v == 2)
        ALOGE("sStartTimeStretch DAB FAIL(%d)", int(v));
      else
        ALOGE("sStartTimeStretch DAB FAIL\n");
    }
  } else {
    engineerText("DAB Start TimeAlignment");
    uint8_t src = subSource();
    ALOGI("sStartTimeAlignment_DAB(%s)| Delay(%d),TimeAlign(%d),Source(%d)", t.Svclabel, int(delay), int(align),
          int(src));
    bool ok = SYS_Command([&] { return StartTimeAlignment_cmd(0, uint32_t(align), src); }, &Replies().startTimeAlignment);
    ALOGI("sStartTimeAlignment DAB reply %d", int(Replies().startTimeAlignment.load()));
    if (!ok) ALOGE("sTimeAlignment DAB FAIL\n");
  }
  // The step is marked done whatever the reply was.
  stop_step(slot);
}

// ---- blend start ----

namespace {

// "DAB Source A -> FM" and its siblings; false on a target it cannot name.
bool log_direction(int targetSource) {
  // Target 1 is FM, 2 is source A and 3 is source B. A target equal to the playing source is
  // refused: main tuner 1 with target 2 returns false.
  int mainId = MainTask().tunerId.load();
  if (Ddf().fmLink.load() == 1) {
    if (targetSource == 2 || targetSource == 3) {
      ALOGI("%s", targetSource == 2 ? "FM -> DAB Source A" : "FM -> DAB Source B");
      return true;
    }
    ALOGE("target error:%d", targetSource);
    return false;
  }
  if (mainId == 1) {
    if (targetSource == 1) ALOGI("DAB Source A -> FM");
    else if (targetSource == 3) ALOGI("DAB Source A -> DAB Source B");
    else {
      ALOGE("handle1: target error:%d", targetSource);
      return false;
    }
    return true;
  }
  if (mainId == 2) {
    if (targetSource == 1) ALOGI("DAB Source B -> FM");
    else if (targetSource == 2) ALOGI("DAB Source B -> DAB Source A");
    else {
      ALOGE("handle2: target error:%d", targetSource);
      return false;
    }
    return true;
  }
  ALOGE("target error:%d", targetSource);
  return false;
}

void reset_blending_unless_seamless() {
  // A seamless blend relies on the alignment already set up, so the reset is kept to the
  // non-seamless kind. It has to go out before the blend command.
  if (Align().seamless.load() == 1) return;
  ALOGI("Reset Blending");
  audio_control();
  clearBlendPrep();
}

// Level, flag and cross-fade are arguments because Align() holds separate sets for DAB and FM; the
// rest is shared.
bool start_blending(int32_t levelData, uint8_t levelFlag, uint8_t xfade) {
  const AlignState& a = Align();
  return SYS_Command(
      [&] {
        return StartBlending_cmd(0, a.dToA.load(), a.seamless.load(), a.levelFlag.load(), a.reserved.load(),
                                 a.targetSource.load(), uint32_t(levelData), levelFlag, xfade);
      },
      &Replies().startBlending);
}

void blend_dab_to_dab(TunerTask* slot) {
  AlignState& a = Align();
  DdfState& d = Ddf();
  ALOGI("sStartBlending DABTODAB DAB DToA(%d),Time(%d),Level(%d)| LevelAlign(%d),LevelData(%d)", int(a.dToA.load()),
        int(a.dabTimeAlign.load()), int(a.dabLevelFlag.load()), int(a.level.load()), int(a.dabLevelData.load()));
  // All state below changes only after a good reply. On failure the old service stays current and
  // only the step ends.
  if (!start_blending(a.dabLevelData.load(), a.dabLevelFlag.load(), a.dabXFade.load())) {
    ALOGE("[Error] Blending");
    stop_step(slot);
    return;
  }
  bool seamless = a.seamless.load() == 1;
  const StationRecord t = TargetStation().get();
  station_banner(seamless ? "       Seamless DAB Blend Complete       \n" : "     Non-Seamless DAB Blend Complete     \n",
                 t);
  if (seamless && a.dabTimeAlign.load() > 0) {
    // The new service now plays with this delay, and the next blend must count from it.
    a.dabTime = a.dabTimeAlign.load();
  } else {
    a.dabTime = 0;
    // The offset is back to zero, so this service becomes the new time reference. It becomes the
    // level reference too, but only if it was blended at unity level.
    a.timeEid = t.Eid;
    a.timeSid = uint32_t(t.Sid);
    if (a.dabLevelData.load() == kLevelOne) {
      a.levelEid = t.Eid;
      a.levelSid = uint32_t(t.Sid);
    }
  }
  if (!seamless) {
    // After a jump in time the old FM alignment no longer fits, so the shift and the preparation
    // are discarded.
    a.fmTime = 0;
    clearBlendPrep();
    d.prepState = 0;
  }
  // The applied level becomes the running level, which later blends multiply or divide.
  a.level = a.dabLevelData.load();
  alignment_status();
  d.fmLink = 0;
  post_fm_link();
  // The tuners swap roles: the sub tuner now plays.
  uint8_t oldMain = MainTask().tunerId.load();
  // The slots keep their roles and only the tuner ids are exchanged. Everything below that uses
  // MainTask() or SubTask() depends on this having been done.
  MainTask().tunerId = SubTask().tunerId.load();
  SubTask().tunerId = oldMain;
  setTunerTask(&MainTask(), eTask_ServiceSelect, 12, kDoneBit);
  restart_sub_by_bg_status();
  d.bgStatus = 0;
  for (int id : {1, 2}) {
    if (ReconfigRequest* r = Reconfig(id)) {
      // Pending reconfigurations of both tuners are dropped, since they were raised under the old
      // roles. The fields are changed together under the lock.
      std::lock_guard<std::mutex> lk(r->mu);
      r->requested = 0;
      r->busy = 0;
      r->kind = 0;
    }
  }
  DAB_ClearLsn(MainTask().tunerId.load());
  // The FM target belonged to the service just left. Its data, queued requests and state all go
  // before the new station is published.
  clear_fm_target();
  FMDelay_Reset(true);
  CurrentStation().set(t);
  MainEnsemble().hdr = t;
  SaveLastInfo(t);
  if (engineer()) {
    // An empty record tells the app that the old FM delay no longer holds.
    g_linking.fm = DelayEventData{};
    postAppEvent(APP_OPCODE_FM_DELAY, &g_linking.fm);
  }
  Announcement_Init();
  const StationRecord cur = CurrentStation().get();
  postAppEvent(APP_OPCODE_SERVICE_INFO, &cur);
  ALOGI("===== APP_OPCODE_FMLINKUPDATE");
  postAppEvent(APP_OPCODE_FMLINKUPDATE, nullptr);
}

void blend_dab_to_fm(TunerTask* slot) {
  AlignState& a = Align();
  DdfState& d = Ddf();
  ALOGI("sStartBlending DABTODAB FM DToA(%d),Time(%d),Level(%d)| LevelAlign(%d),LevelData(%d)", int(a.dToA.load()),
        int(a.fmTimeAlign.load()), int(a.fmLevelFlag.load()), int(a.level.load()), int(a.fmLevelData.load()));
  if (!start_blending(a.fmLevelData.load(), a.fmLevelFlag.load(), a.fmXFade.load())) {
    ALOGE("[Error] Blending");
    stop_step(slot);
    return;
  }
  bool seamless = a.seamless.load() == 1;
  ALOGI("\r\n=============================================================\n");
  ALOGI("%s", seamless ? "       Seamless FM Blend Complete       \n" : "     Non-Seamless FM Blend Complete     \n");
  ALOGI("FM PI-CODE: %04X Priority: %d\n", unsigned(d.fmPi.load()), int(d.fmPriority.load()));
  ALOGI("=============================================================\n");
  // The timing relation is lost, so the current DAB service becomes the time reference again.
  // fmStatus 3 marks FM as needing a new preparation.
  if (!seamless) {
    const StationRecord cur = CurrentStation().get();
    a.timeEid = cur.Eid;
    a.timeSid = uint32_t(cur.Sid);
    if (a.dabLevelData.load() == kLevelOne) {
      a.levelEid = cur.Eid;
      a.levelSid = uint32_t(cur.Sid);
    }
    a.dabTime = 0;
    a.fmTime = 0;
    clearBlendPrep();
    d.prepState = 0;
    d.fmStatus = 3;
  }
  a.level = a.fmLevelData.load();
  alignment_status();
  // From here preparation pauses, and log_direction expects a DAB target.
  d.fmLink = 1;
  Timers().linkBackHold = 0;
  post_fm_link();
  d.followProcess = 0;
  d.bgStatus = 0;
  ALOGI("Sub Tuner Bg Restart");
  // Only the sub tuner goes back to scanning. The main tuner and the current station are left as
  // they are, ready for a link back.
  setTunerTask(&SubTask(), eTask_AllFreqScan, 1);
  Timers().scan = 15;
}

}  // namespace

void sBlending_StartBlending(TunerTask* slot) {
  // Step 15 of the blending task. Target 1 goes to FM and the others to DAB. An unknown direction
  // ends the step before any command is sent.
  int target = Align().targetSource.load();
  if (!log_direction(target)) {
    stop_step(slot);
    return;
  }
  reset_blending_unless_seamless();
  if (target == 1)
    blend_dab_to_fm(slot);
  else
    blend_dab_to_dab(slot);
}

// Returns from FM to the current DAB service on the main tuner. No tuner swap or station change is
// needed, because the main tuner kept its service during FM.
void startLinkBack() {
  AlignState& a = Align();
  DdfState& d = Ddf();
  // Needs fmLink still at 1 to name the direction, so it runs before that flag is cleared below.
  log_direction(a.targetSource.load());
  reset_blending_unless_seamless();
  ALOGI("StartBlending DABLINKBACK DToA(%d),Time(%d),Level(%d)| LevelAlign(%d),LevelData(%d)", int(a.dToA.load()),
        int(a.dabTimeAlign.load()), int(a.dabLevelFlag.load()), int(a.level.load()), int(a.dabLevelData.load()));
  if (!start_blending(a.dabLevelData.load(), a.dabLevelFlag.load(), a.dabXFade.load()))
    ALOGW("StartBlending DABLINKBACK reply %d", int(Replies().startBlending.load()));
  bool seamless = a.seamless.load() == 1;
  const StationRecord cur = CurrentStation().get();
  station_banner(seamless && a.fmTime.load() != 0 ? "       Seamless LinkBack Complete       \n"
                                                   : "     Non-Seamless LinkBack Complete     \n",
                 cur);
  engineerText("DAB Link Back");
  // FM is worth preparing again only if it was not lost or weak.
  bool fmOk = d.fmPiLost.load() == 0 && d.fmLowSq.load() == 0;
  if (seamless) {
    // After a seamless return an alignment still in force is kept; only an FM target at status 3
    // has to be queued.
    if (fmOk && d.fmStatus.load() == 3 && d.fmPriority.load() < 4) queue_fm_request();
  } else {
    // A non-seamless return breaks the alignment, so times go to zero, this service becomes the
    // reference and FM starts again from 3.
    a.timeEid = cur.Eid;
    a.timeSid = uint32_t(cur.Sid);
    if (a.dabLevelData.load() == kLevelOne) {
      a.levelEid = cur.Eid;
      a.levelSid = uint32_t(cur.Sid);
    }
    a.dabTime = 0;
    a.fmTime = 0;
    clearBlendPrep();
    d.prepState = 0;
    if (fmOk && d.fmPriority.load() < 4) {
      d.fmStatus = 3;
      queue_fm_request();
    }
  }
  a.level = a.dabLevelData.load();
  alignment_status();
  d.fmLink = 0;
  post_fm_link();
  d.followProcess = 0;
  d.linkStatus = 0;
  d.followStatus = 0;
  d.bgStatus = 0;
  clearFollowTarget();
  setTunerTask(&SubTask(), eTask_AllFreqScan, 1);
  setTunerTask(&MainTask(), eTask_Idle, 2);
  Timers().scan = 15;
}

void linkBackStart() {
  DdfState& d = Ddf();
  // The marker goes from 'd' to 'e' when the start is accepted, so repeated calls start one link
  // back only. Parameters are filled before command 6 is posted.
  if (d.linkBackMarker.load() != 'd') return;
  blendParams(eBlend_FMtoMainDAB, mainSource(), true);
  d.linkBackMarker = 'e';
  postLinkControl(6);
}

// ---- service linking control ----

void ServiceLinking_Control() {
  // Turns the posted command into a step of the sub slot: 1 tune, 2 align, 3 blend, 4 resume
  // scanning, 6 link back. The value 5 posted afterwards matches no case, so nothing more happens
  // until another command arrives.
  DdfState& d = Ddf();
  switch (takeLinkControl()) {
    case 1:
      ALOGI("ServiceLinking_Control: TargetTune");
      setTunerTask(&SubTask(), eTask_Blending, 1);
      // The sub tuner is about to be retuned, which would spoil a DAB measurement using it, so
      // that preparation is dropped. An FM preparation goes on.
      if (Blend().targetKind.load() == 1) d.prepState = 0;
      postLinkControl(5);
      break;
    case 2:
      // An FM alignment is in progress. The command is left at 2, so it is tried again on the next
      // call.
      if (d.prepState.load() == 8) break;
      ALOGI("ServiceLinking_Control: TimeAlignment");
      setTunerTask(&SubTask(), eTask_Blending, 14);
      postLinkControl(5);
      break;
    case 3:
      ALOGI("ServiceLinking_Control: StartBlendig");
      setTunerTask(&SubTask(), eTask_Blending, 15);
      postLinkControl(5);
      break;
    case 4: {
      // bgStatus tells how the scan was interrupted: 2 and 3 resume at step 4, the others start
      // over. It is cleared afterwards, except for 4.
      int bg = d.bgStatus.load();
      if (bg == 2) {
        ALOGI("ServiceLinking_Control: All wait Restart");
        setTunerTask(&SubTask(), eTask_AllFreqScan, 4);
      } else if (bg == 3) {
        ALOGI("ServiceLinking_Control: Living wait Restart");
        setTunerTask(&SubTask(), eTask_LivingBandScan, 4);
      } else if (bg == 4) {
        ALOGI("ServiceLinking_Control: Get All SQ start");
        setTunerTask(&SubTask(), eTask_AllFreqScan, 1);
        Timers().scan = 15;
      } else {
        ALOGI("ServiceLinking_Control: BgScan Restart");
        setTunerTask(&SubTask(), eTask_AllFreqScan, 1);
        Timers().scan = 15;
      }
      if (bg != 4) d.bgStatus = 0;
      d.followStatus = 0;
      postLinkControl(0);
      break;
    }
    case 6:
      startLinkBack();
      postLinkControl(0);
      break;
    default: break;
  }
}

void BindBlending() {
  // These step numbers must match the ones ServiceLinking_Control gives the sub slot for commands
  // 2 and 3.
  BindTaskStep(eTask_Blending, 14, sBlending_TimeAlignment);
  BindTaskStep(eTask_Blending, 15, sBlending_StartBlending);
}

}  // namespace dab
