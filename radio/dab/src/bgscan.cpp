// The sub tuner's background scans. The sweep notes the frequencies that
// carry an ensemble; the living band scan dwells on up to two of them,
// stores what it hears and picks an alternative of the playing service for
// a blending preparation.
#include <dab/bgscan.h>
#include <dab/encoders.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <dab/steadylog.h>
#include <dab/tuner.h>
#include <log/log.h>

#include <cstdio>
#include <cstring>

#undef LOG_TAG
// Alternates the sub tuner between a sweep of the whole band (task 8) and visits to the
// frequencies it found (task 9). Both tasks share steps 1 to 3, which abort, load the grid and
// start a scan; the task entries then wait for scanComplete or the scan timer and move on to step
// 4. The found frequencies and their marks in the receiver state link the two: the sweep hands
// over when there are any, and a visit clears the mark it uses. A blending candidate passes
// through g_blend_target from the check to step 5. Step 4 of either task is also where a pause
// requested through bgStatus takes hold.
#define LOG_TAG "dabsvcd"

namespace dab {

namespace {

// The ends of the swept range in kHz, the centres of channels 5A and 13F.
constexpr uint32_t kBandFirst = 174928;
constexpr uint32_t kBandLast = 239200;

// Written by living_band_check and read by step 5 and through BlendTarget(). It keeps its last
// value when a later round finds no candidate.
StationRecord g_blend_target;

void stop_step(TunerTask* slot) { slot->step = uint8_t(slot->step.load() | kDoneBit); }
int task_of(const TunerTask* slot) { return getTask(slot); }
int step_of(const TunerTask* slot) { return getStep(slot); }
int seek_stop_level() { return Settings().get(DabSetting::SeekStopLevel); }

// A nonzero mark means the frequency still waits for a visit; livingBandFreq zeroes it when it
// takes the entry.
bool any_mark(const DAB_ReceiverState* rx) {
  int n = rx->scanFoundCount.load();
  for (int i = 0; i < n && i < kScanFreqs; i++)
    if (rx->livingMark[i] != 0) return true;
  return false;
}

void clear_found(DAB_ReceiverState* rx) {
  rx->scanFoundCount = 0;
  memset(rx->scanFoundFreq, 0, sizeof rx->scanFoundFreq);
  memset(rx->livingMark, 0, sizeof rx->livingMark);
}

void clear_ensemble(uint8_t tuner) { memset(&EnsembleOf(tuner), 0, sizeof(EnsembleInfo)); }

// The first stored entry that the playing service may blend to and that has
// no measured delay yet; -1 when none.
int find_candidate(const EnsembleInfo& e) {
  const StationRecord cur = CurrentStation().get();
  // No candidate is sought during an announcement, while a service that is not primary plays, or
  // with the FM link in any state but 0.
  if (Announcement().switched.load() == 1 || cur.Primaryflag != 1 || Ddf().fmLink.load() != 0) return -1;
  for (int i = 0; i < e.hdr.Numcomp && i < kMaxEntries; i++) {
    const StationRecord& en = e.entries[i];
    if (en.Sid == 0 || en.Primaryflag != 1) continue;
    if (CountTargetsOf(e.hdr.Freq, e.hdr.Eid, en.Sid, e.hdr.Ecc) <= 0) continue;
    // A pair already in the delay memory is passed over, so later rounds get to the remaining
    // services instead of choosing the same one again.
    if (CountDelayDab(cur.Eid, cur.Sid, e.hdr.Eid, en.Sid) > 0) continue;
    return i;
  }
  return -1;
}

// Evaluates one visit, whether it completed or timed out: stores the ensemble, looks for a
// blending candidate, and leaves the slot in step 5 to prepare it or in step 4 to wait.
void living_band_check(TunerTask* slot) {
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  // The steps of a round are written when they first come and when they
  // say something new, the repeats summed up once a minute (steadylog.h).
  if (Timers().scan.load() == 0) SteadyLine(ANDROID_LOG_WARN, "LivingBgScan TimeOut", "LivingBgScan TimeOut");
  SteadyLine(ANDROID_LOG_INFO, "Living_Band_Check", "[Sub-Tuner]Living_Band_Check Complete !!\n");
  rx->scanComplete = 0;
  EnsembleInfo& e = EnsembleOf(tuner);
  int cand = -1;
  if (rx->newEnsembleSeen.load() == 1 && e.hdr.Eid != 0) {
    // Consumed here, so the same reception is not stored and searched a second time.
    rx->newEnsembleSeen = 0;
    // A weak or empty ensemble is neither stored nor searched, which leaves cand at -1 and sends
    // the slot to step 4.
    if (e.hdr.Numcomp > 0 && e.hdr.Sq >= seek_stop_level()) {
      storeEnsemble(e);
      cand = find_candidate(e);
      if (cand >= 0) {
        StationRecord t = e.entries[cand];
        // The frequency, ensemble id, label and quality are taken from the ensemble header, so the
        // target is complete even where the entry itself lacks them.
        t.Freq = e.hdr.Freq;
        t.Eid = e.hdr.Eid;
        t.Ecc = e.hdr.Ecc;
        SetLabel(t.Esblabel, e.hdr.Esblabel);
        t.Sq = e.hdr.Sq;
        g_blend_target = t;
      }
      // Each ensemble the living band scan stores folds on its own.
      char kind[32];
      // The frequency keeps the kinds apart. The prefix takes 7 characters and an int at most 11,
      // so 32 bytes suffice.
      snprintf(kind, sizeof kind, "BgScan %d", int(e.hdr.Freq));
      SteadyLine(ANDROID_LOG_INFO, kind, "BgScan(%s) SQL:%d, %d\n", e.hdr.Esblabel, int(e.hdr.Numcomp), CountAllRows());
    }
    SteadyLine(ANDROID_LOG_INFO, "PrepareBlending Check", "PrepareBlending Check %d, %d, %d", cand >= 0 ? 1 : 0,
               int(Blend().targetKind.load()), int(Ddf().prepState.load()));
  }
  if (cand < 0) {
    slot->step = 4;
    return;
  }
  const StationRecord cur = CurrentStation().get();
  const StationRecord& t = g_blend_target;
  // A different service or ensemble has an unknown delay, so it goes to step 5 to be selected and
  // measured, with a longer scan timer.
  if (t.Eid != cur.Eid || t.Sid != cur.Sid) {
    slot->step = 5;
    Timers().scan = 30;
    return;
  }
  // The playing service on another frequency of its own ensemble: in step.
  DelayMemDab d{};
  d.Eid = cur.Eid;
  d.Sid = cur.Sid;
  d.TEid = t.Eid;
  d.TSid = t.Sid;
  // A delay of 0 is stored directly, without a preparation. The stored pair also makes
  // find_candidate skip this entry from the next round on.
  d.Delay = 0;
  d.Level = 4096;
  d.Cq = 100;
  ALOGI("Write DAB_DelayMem Eid %x Sid %x TEid %x TSid %x Cq %d Delay %d Level %d\r\n", unsigned(d.Eid),
        unsigned(d.Sid), unsigned(d.TEid), unsigned(d.TSid), int(d.Cq), int(d.Delay), int(d.Level));
  if (StoreDelayDab(d) != 1) ALOGE("Write DAB_DelayMem failed");
  slot->step = 4;
}

}  // namespace

StationRecord& BlendTarget() { return g_blend_target; }

// Updates the row for this pair of services if there is one and inserts it otherwise, so repeated
// measurements do not pile up as duplicates. The result is that of the database call;
// living_band_check takes 1 as success.
int StoreDelayDab(const DelayMemDab& d) {
  if (CountDelayDab(d.Eid, d.Sid, d.TEid, d.TSid) > 0) return UpdateRecord_DelayMemory(d);
  return InsertRecord_Delay(d);
}

// ---- shared steps ----

void sAbortScan2(TunerTask* slot) {
  const char* start = task_of(slot) == eTask_AllFreqScan ? "All Freq Start" : "Living Band Start";
  SteadyLine(ANDROID_LOG_INFO, start, "%s", start);
  SteadyLine(ANDROID_LOG_INFO, "sAbortScan2", "sAbortScan2\n");
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  if (!rx || !SYS_Command([&] { return AbortScan_cmd(tuner); }, &rx->abortScan)) {
    ALOGE("[Error] sAbortScan2\n");
    stop_step(slot);
    return;
  }
  // On any other reply the step stays at 1 and the abort is sent again on the next run.
  if (rx->abortScan.load() != 21) {
    ALOGW("ABORT SCAN Retry");
    return;
  }
  slot->step = 2;
}

void sLoadGridTable(TunerTask* slot) {
  SteadyLine(ANDROID_LOG_INFO, "sLoadGridTable", "sLoadGridTable\n");
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  if (!rx) return stop_step(slot);
  bool ok;
  if (task_of(slot) == eTask_LivingBandScan) {
    // Taking a frequency also clears its mark, so it is not offered again until a sweep marks it
    // anew.
    int32_t f = livingBandFreq(rx, CurrentStation().get().Freq);
    if (f == 0) {
      SteadyLine(ANDROID_LOG_INFO, "Freq Null All Freq Start", "Freq Null All Freq Start\n");
      // Nothing is left to visit, so the slot turns into a sweep. It enters at step 2 because step
      // 1 has already aborted the previous scan, and it needs the sweep's own timer value.
      setTunerTask(slot, eTask_AllFreqScan, 2);
      Timers().scan = 15;
      return;
    }
    // Kept for step 3, which cannot ask livingBandFreq again now that the mark is gone.
    rx->livingFreq = f;
    uint32_t one = uint32_t(f);
    ok = SYS_Command([&] { return LoadGridTable_cmd(tuner, 7, 1, &one); }, &rx->loadGrid);
  } else {
    ok = SYS_Command([&] { return LoadGridTable_cmd(tuner, 7, kGridCount, kGrid); }, &rx->loadGrid);
  }
  if (!ok) {
    ALOGE("[Error] sLoadGridTable\n");
    stop_step(slot);
    return;
  }
  slot->step = 3;
}

void sStartScan2(TunerTask* slot) {
  SteadyLine(ANDROID_LOG_INFO, "sStartScan2", "sStartScan2\n");
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  if (!rx) return stop_step(slot);
  bool ok;
  if (task_of(slot) == eTask_LivingBandScan) {
    TargetStation().clear();
    // Emptied before the scan starts, so living_band_check and the dwell in step 4 judge only what
    // this visit receives.
    clear_ensemble(tuner);
    uint32_t f = uint32_t(rx->livingFreq.load());
    // Start, end and first frequency are all the same, so the scan stays on this one channel.
    ok = SYS_Command([&] { return StartScan_cmd(tuner, 1, f, f, f, 1, 1, 0, 7, 3, 1, 1); }, &rx->startScan);
  } else {
    // The old list is dropped only when every entry has been visited; frequencies still marked
    // survive the new sweep.
    if (!any_mark(rx)) clear_found(rx);
    ok = SYS_Command([&] { return StartScan_cmd(tuner, 1, kBandFirst, kBandLast, kBandFirst, 1, 1, 0, 7, 0, 0, 1); },
                 &rx->startScan);
  }
  if (!ok) ALOGE("[Error] sStartScan2\n");
  // Marked done even when the start failed. The task's entry then sees no scanComplete, and the
  // scan timer running out moves the slot on.
  stop_step(slot);
}

// ---- task 8 ----

void mAllFreqScanProcess(TunerTask* slot) {
  // Step 4 has already taken over. Without this return an expired timer would report the same
  // sweep as finished over and over.
  if (step_of(slot) == 4) return;
  DAB_ReceiverState* rx = Receiver(slot->tunerId);
  if (!rx) return;
  bool timeout = Timers().scan.load() == 0;
  if (rx->scanComplete.load() != 1 && !timeout) return;
  if (timeout) SteadyLine(ANDROID_LOG_WARN, "AllBgScan TimeOut", "AllBgScan TimeOut");
  // The timer left says when in the second the sweep ended: the line folds
  // while the sweep ends in time.
  SteadyLines().note(ANDROID_LOG_INFO, LOG_TAG, "All_Freq_Check", &timeout, sizeof timeout,
                     "[Sub-Tuner] All_Freq_Check Complete !!(%d)\n", int(Timers().scan.load()));
  // Cleared so that the next scan is not taken as complete before it has run. A timed-out sweep
  // goes on with whatever it found.
  rx->scanComplete = 0;
  slot->step = 4;
}

void sAll_Freq_WaitProcess(TunerTask* slot) {
  DdfState& d = Ddf();
  // A pause request (1) is acknowledged as 2 here and as 3 in the living band's wait step. Any
  // value but 0 holds the slot in this step, so no new scan begins until the status is back at 0.
  if (d.bgStatus.load() == 1) {
    ALOGI("All Scan Pause (Proid:%d)", int(d.scanPauseId.load()));
    d.bgStatus = 2;
  }
  if (d.bgStatus.load() == 4) {
    d.bgStatus = 5;
    ALOGI("sAll_Freq_WaitProcess: All Freq SQ Update Done");
  }
  if (d.bgStatus.load() != 0) return;
  DAB_ReceiverState* rx = Receiver(slot->tunerId);
  if (!rx) return;
  // With something found, the slot turns to visiting, with a fresh visit count and an emptied
  // ensemble. With nothing found it sweeps again from step 1, and allScanEmpty records that.
  if (rx->scanFoundCount.load() != 0) {
    setTunerTask(slot, eTask_LivingBandScan, 1);
    rx->bgWaitCount = 0;
    d.allScanEmpty = 0;
    clear_ensemble(slot->tunerId);
    Timers().livingScan = 15;
    Timers().scan = 10;
  } else {
    d.allScanEmpty = 1;
    slot->step = 1;
    Timers().scan = 15;
  }
}

// ---- task 9 ----

int32_t livingBandFreq(DAB_ReceiverState* rx, int32_t playing) {
  // The refreshes of the playing frequency below are one piece of work.
  StationWork work;
  int n = rx->scanFoundCount.load();
  if (n > kScanFreqs) n = kScanFreqs;
  for (int mark = 1; mark <= 3; mark++) {
    for (int i = 0; i < n; i++) {
      if (rx->livingMark[i] != mark) continue;
      int32_t f = rx->scanFoundFreq[i];
      rx->livingMark[i] = 0;
      if (f != playing) return f;
      // The playing frequency: its quality is known from the main tuner.
      const StationRecord cur = CurrentStation().get();
      if (mark == 1) {
        DAB_ReceiverState* m = Receiver(MainTask().tunerId);
        // The playing frequency is refreshed in the database and never returned, so the sub tuner
        // spends no visit on it. Without a main receiver its quality is stored as 0.
        SetSqAndCountByFreq(f, m ? m->sq.load() : 0, Settings().get(DabSetting::SqDefaultCount));
      } else {
        DoSqcountPlusByEid(f, cur.Eid);
        if (mark == 3) SteadyLine(ANDROID_LOG_INFO, "Skip LivingBand", "Skip LivingBand(%s)", cur.Esblabel);
      }
    }
  }
  return 0;
}

void mLivingBandProcess(TunerTask* slot) {
  int step = step_of(slot);
  // In steps 4 and 5 the visit has already been evaluated; running the check again would overwrite
  // the step chosen then.
  if (step == 4 || step == 5) return;
  DAB_ReceiverState* rx = Receiver(slot->tunerId);
  if (!rx) return;
  if (rx->scanComplete.load() != 1 && Timers().scan.load() != 0) return;
  living_band_check(slot);
}

// Selects the candidate on the sub tuner and, once that is accepted, starts the blend timer and
// queues work for the following logic. A failure queues nothing. Either way the slot goes to step
// 4, so the round of scans continues.
void sSelectServiceBeforeBlendig(TunerTask* slot) {
  const StationRecord& t = g_blend_target;
  ALOGI("sSelectServiceBeforeBlendig[%s](%s) Freq:%d, Eid:%04X, Sid: %08X", t.Esblabel, t.Svclabel, t.Freq,
        unsigned(t.Eid), unsigned(t.Sid));
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  if (rx && SYS_Command([&] { return SelectService2_cmd(tuner, uint32_t(t.Sid), 0, 1, 1, 0, t.Intrcompid); },
                    &rx->selectService)) {
    Timers().blend = 10;
    cmdq_push_unique(&FollowQueue(), 1);
  } else {
    ALOGE("sSelectServiceBeforeBlendig Fail \n");
  }
  slot->step = 4;
}

void sLiving_WaitProcess(TunerTask* slot) {
  DAB_ReceiverState* rx = Receiver(slot->tunerId);
  if (!rx) return;
  const EnsembleInfo& e = EnsembleOf(slot->tunerId);
  // Dwells on the frequency only while the timer runs and the ensemble has components at
  // sufficient quality; an empty or weak one is left at once.
  if (Timers().livingScan.load() != 0 && e.hdr.Numcomp > 0 && e.hdr.Sq >= seek_stop_level()) return;
  DdfState& d = Ddf();
  if (d.bgStatus.load() == 1) {
    ALOGI("Living Band Pause (Proid:%d)", int(d.scanPauseId.load()));
    d.bgStatus = 3;
  }
  if (d.bgStatus.load() != 0) return;
  SteadyLine(ANDROID_LOG_INFO, "BG Wait Release", "BG Wait Release");
  rx->bgWaitCount = uint8_t(rx->bgWaitCount.load() + 1);
  // Allows two visits per sweep. The sweep sets the count to 0, the first release makes it 1 and
  // permits another visit if marks remain, and the second makes it 2 and returns to the sweep.
  if (rx->bgWaitCount.load() < 2 && any_mark(rx)) {
    setTunerTask(slot, eTask_LivingBandScan, 1);
    Timers().scan = 10;
    Timers().livingScan = 15;
  } else {
    setTunerTask(slot, eTask_AllFreqScan, 1);
    Timers().scan = 15;
  }
}

// ---- SQ updates ----

void drainSqUpdates() {
  uint32_t freq = 0, sq = 0;
  CmdQueue& q = SqUpdateQueue();
  while (!q.empty() && bgpop(&q, &freq, &sq)) {
    // The playing frequency's quality is the main tuner's, which its own
    // checks store (as the living band scan leaves that frequency to it):
    // what the sub tuner's sweep makes of it there would be written over by
    // the next check and back by the next sweep, while nothing changes.
    const int32_t playing = CurrentStation().get().Freq;
    if (playing != 0 && int32_t(freq) == playing) continue;
    // The flag asks for a reset before the new value, and the low 8 bits hold the quality: the
    // flag with 40 resets and then stores 40, a plain 40 is just stored, and a plain 255 resets
    // without storing a value.
    if (sq & kSqAfterChange)
      ResetThenSetSqByFreq(int(freq), int(sq & 0xFF), 1);
    else if (sq < 255)
      SetSqByFreq(int(freq), int(sq), 1);
    else
      ResetSqByFreq(int(freq), 1);
  }
}

void BindBackgroundScans() {
  // Both tasks get the same three functions, which ask the slot for its task wherever the two
  // differ; only the entries and the steps from 4 on are separate.
  for (int t : {int(eTask_AllFreqScan), int(eTask_LivingBandScan)}) {
    BindTaskStep(t, 1, sAbortScan2);
    BindTaskStep(t, 2, sLoadGridTable);
    BindTaskStep(t, 3, sStartScan2);
  }
  BindTaskEntry(eTask_AllFreqScan, mAllFreqScanProcess);
  BindTaskStep(eTask_AllFreqScan, 4, sAll_Freq_WaitProcess);
  BindTaskEntry(eTask_LivingBandScan, mLivingBandProcess);
  BindTaskStep(eTask_LivingBandScan, 4, sLiving_WaitProcess);
  BindTaskStep(eTask_LivingBandScan, 5, sSelectServiceBeforeBlendig);
  Hooks().drainSqUpdates = drainSqUpdates;
}

}  // namespace dab
