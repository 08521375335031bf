// The tuner's own work in the task table: chip initialisation (task 1),
// wake-up with the last service (task 3) and the idle task's release.
#include <dab/alttune.h>
#include <dab/announce.h>
#include <dab/blending.h>
#include <dab/bgscan.h>
#include <dab/daemon.h>
#include <dab/encoders.h>
#include <dab/fig.h>
#include <dab/following.h>
#include <dab/keys.h>
#include <dab/dataservices.h>
#include <dab/engine.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <dab/steadylog.h>
#include <dab/tuner.h>
#include <hu/clock.h>
#include <log/log.h>

#include <stdarg.h>

#include <cstdio>
#include <cstring>
#include <vector>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {

// Frequencies in kHz in ascending order. gridNeighbour steps through the table by index and
// receiver_initialize loads the same table into the chip, so the entry count must stay equal to
// kGridCount.
const uint32_t kGrid[kGridCount] = {
    174928, 176640, 178352, 180064,                  // 5A-5D
    181936, 183648, 185360, 187072,                  // 6A-6D
    188928, 190640, 192352, 194064,                  // 7A-7D
    195936, 197648, 199360, 201072,                  // 8A-8D
    202928, 204640, 206352, 208064,                  // 9A-9D
    209936, 210096, 211648, 213360, 215072,          // 10A 10N 10B-10D
    216928, 217088, 218640, 220352, 222064,          // 11A 11N 11B-11D
    223936, 224096, 225648, 227360, 229072,          // 12A 12N 12B-12D
    230784, 232496, 234208, 235776, 237488, 239200,  // 13A-13F
};

// Gives the next channel for a seek, wrapping at both ends: up from 239200 leads to 174928, and
// down from 174928 leads to 239200. A frequency that is not in the table, such as 0, starts at the
// first channel going up and at the last going down.
uint32_t gridNeighbour(uint32_t freq, int up) {
  for (int i = 0; i < kGridCount; i++) {
    if (kGrid[i] != freq) continue;
    if (up) return kGrid[(i + 1) % kGridCount];
    // Adding kGridCount - 1 is one step back without a negative index: from index 0 it gives the
    // last entry.
    return kGrid[(i + kGridCount - 1) % kGridCount];
  }
  return up ? kGrid[0] : kGrid[kGridCount - 1];
}

namespace {


// Keeps run_slot from calling the entry again while the steps of the same task go on.
void mark_entry_done(TunerTask* slot) { slot->task = uint8_t(slot->task.load() | kDoneBit); }
// Parks the slot on its step: run_slot no longer calls it, but the task stays and an entry that is
// not marked done still runs in every round.
void stop_step(TunerTask* slot) { slot->step = uint8_t(slot->step.load() | kDoneBit); }

// The chip's start-up report after a reset, on the seam's clock.
bool wait_startup(int seconds) {
  // 0xF0 stands for a reply still outstanding, so the caller must store it before the reset;
  // otherwise an earlier report would end the wait at once.
  ReplyStatus& st = Replies().startup;
  int64_t deadline = hu_clock_monotonic_ns() + int64_t(seconds) * 1000000000;
  while (st.load() == 0xF0 && hu_clock_monotonic_ns() < deadline) hu_msleep(2);
  // Read once more after the loop, so a report arriving right at the deadline still counts.
  return st.load() != 0xF0;
}

// Sends with `send` and waits for `status`; false when either fails.
void banner(const char* title) {
  ALOGI("\r\n=============================================================\n");
  ALOGI("%s", title);
  ALOGI("=============================================================\n");
}

// Sends the set-up that both tuners share, in a fixed order, and stops at the first command that
// fails. Nothing is undone on failure: sSystem_Initialize goes back to step 1, and the reset there
// starts the chip afresh.
bool system_initialize() {
  GlobalReplies& g = Replies();
  uint8_t mainId = MainTask().tunerId, subId = SubTask().tunerId;
  DAB_ReceiverState* m = Receiver(mainId);
  DAB_ReceiverState* s = Receiver(subId);
  // Checked once here; the loops below use Receiver() with these same two ids and need no further
  // test.
  if (!m || !s) return false;

  ALOGI("GetVersionNumbers_req !!\n");
  if (!SYS_Command([] { return GetVersionNumbers_req(0); }, &g.version.status)) return false;

  ALOGI("SystemControl_cmd !!\n");
  static const uint32_t kSystem[3][2] = {{2, 0}, {35, 1}, {32, 1}};
  for (const auto& a : kSystem)
    if (!SYS_Command([&] { return SystemControl_cmd(0, a[0], a[1]); }, &g.systemControl)) return false;

  ALOGI("CreateReceiver_cmd !!\n");
  // The same request is sent twice, once per tuner, and both replies use one status, so the second
  // can go out only after the first is answered.
  for (int i = 0; i < 2; i++)
    if (!SYS_Command([] { return CreateReceiver_cmd(0, 3); }, &g.createReceiver)) return false;

  ALOGI("CreateContext_cmd !!\n");
  // The contexts report into the status of their own receiver, unlike the commands above, which
  // use the global replies.
  if (!SYS_Command([&] { return CreateContext_cmd(mainId); }, &m->createContext)) return false;
  if (!SYS_Command([&] { return CreateContext_cmd(subId); }, &s->createContext)) return false;

  ALOGI("UnRegisterSinkToServComp_cmd !!\n");
  struct Unreg {
    uint8_t tuner;
    uint32_t a[7];
  };
  const Unreg kUnreg[] = {
      {mainId, {1, 0, 0, 0, 24, 1, 9}}, {subId, {1, 0, 0, 1, 0, 0, 0}},  {subId, {1, 0, 0, 1, 1, 0, 0}},
      {subId, {1, 0, 0, 1, 2, 0, 0}},   {subId, {1, 0, 0, 1, 63, 0, 0}}, {subId, {1, 0, 0, 0, 24, 1, 9}},
  };
  // The rows are sent one at a time, as the rows for one tuner share that receiver's status.
  for (const Unreg& u : kUnreg) {
    const uint32_t* a = u.a;
    if (!SYS_Command([&] { return UnRegisterSinkToServComp_cmd(u.tuner, a[0], a[1], a[2], a[3], a[4], a[5], a[6]); },
                 &Receiver(u.tuner)->unregisterSink))
      return false;
  }

  ALOGI("RegisterSinkToServComp_cmd !!\n");
  struct Reg {
    uint8_t tuner;
    uint32_t a[9];
  };
  const Reg kReg[] = {
      {mainId, {1, 0, 0, 0, 24, 0, 0, 3, 80}},   {mainId, {1, 1, 2, 0, 0, 0, 0, 97, 96}},
      {mainId, {2, 0, 0, 0, 60, 1, 2, 81, 112}}, {mainId, {2, 1, 12, 0, 0, 0, 0, 81, 226}},
      {subId, {1, 0, 0, 1, 0, 0, 0, 17, 18}},    {subId, {1, 0, 0, 1, 1, 0, 0, 17, 35}},
      {subId, {1, 0, 0, 1, 2, 0, 0, 17, 52}},    {subId, {1, 0, 0, 1, 63, 0, 0, 18, 69}},
      {subId, {1, 0, 0, 0, 24, 0, 0, 19, 81}},   {subId, {1, 1, 2, 0, 0, 0, 0, 97, 96}},
      {subId, {2, 0, 0, 0, 60, 1, 2, 81, 113}},  {subId, {2, 1, 12, 0, 0, 0, 0, 81, 242}},
  };
  for (const Reg& r : kReg) {
    const uint32_t* a = r.a;
    if (!SYS_Command(
            [&] { return RegisterSinkToServComp_cmd(r.tuner, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]); },
            &Receiver(r.tuner)->registerSink))
      return false;
  }

  ALOGI("SetAudioMuteParams2_cmd !!\n");
  if (!SYS_Command([] { return SetAudioMuteParams2_cmd(0, 0, 0, 0, 0, 0, 0, 120, 120, 0); }, &g.audioMuteParams))
    return false;

  ALOGI("SetAudioErrorConcealment2_cmd !!\n");
  // The block is filled by offset: a 16-bit value at 0, the 34 table bytes at 2 to 35, 16-bit
  // values at 36 and 38, and single bytes at 40 to 43. A change in the length of kBytes would run
  // into the fields behind it.
  ConcealmentParams p;
  p.set16(0, 200);
  static const uint8_t kBytes[34] = {120, 1, 0, 0, 1,  1, 1,  1, 0, 0, 0, 0, 0,  0, 1, 1, 65,
                                     0,   0, 20, 5, 12, 2, 0, 1, 65, 0, 1, 65, 0, 1, 1, 1, 0};
  memcpy(p.p + 2, kBytes, sizeof kBytes);
  p.set16(36, 21964);
  p.set16(38, 31546);
  p.p[40] = 20;
  p.p[41] = 65;
  p.p[42] = 50;
  p.p[43] = 0;
  return SYS_Command([&] { return SetAudioErrorConcealment2_cmd(0, p); }, &g.audioConcealment, 10);
}

// Sets up one tuner by walking a table of commands, false at the first failure. The lambdas
// capture nothing, which lets them be stored as plain function pointers; what they need arrives as
// the tuner id and isMain.
bool receiver_initialize(uint8_t tuner, bool isMain) {
  DAB_ReceiverState* r = Receiver(tuner);
  if (!r) return false;
  struct Step {
    const char* log;
    ReplyStatus* status;
    int (*send)(uint8_t tuner, bool isMain);
  };
  const Step kSteps[] = {
      {"LoadGridTable_cmd !!\n", &r->loadGrid,
       [](uint8_t t, bool) { return LoadGridTable_cmd(t, 7, kGridCount, kGrid); }},
      {"SetTuneStatusNot_cmd !!\n", &r->tuneStatusNot, [](uint8_t t, bool) { return SetTuneStatusNot_cmd(t, 3); }},
      {"SetQualityNotifier_cmd !!\n", &r->qualityNotifier,
       [](uint8_t t, bool) { return SetQualityNotifier_cmd(t, 5, 0); }},
      {"SetAudioPropertiesNot_cmd !!\n", &r->audioPropsNot,
       [](uint8_t t, bool) { return SetAudioPropertiesNot_cmd(t, 1); }},
      {"SetAudioStatus3Notifier_cmd !!\n", &r->audioStatusNotifier,
       [](uint8_t t, bool) { return SetAudioStatus3Notifier_cmd(t, 0, 1); }},
      {"SetServListChangedNotifier_cmd !!\n", &r->servListNotifier,
       [](uint8_t t, bool) { return SetServListChangedNotifier_cmd(t, 1); }},
      {"SetControlFlags_cmd !!\n", &r->controlFlags,
       [](uint8_t t, bool) { return SetControlFlags_cmd(t, 0, uint32_t(Settings().get(DabSetting::Drc)), 0); }},
      {"SetFIGFilter_cmd !!\n", &r->figFilter,
       [](uint8_t t, bool m) { return SetFIGFilter_cmd(t, 0, 1, 6, 0xE07F, 0xFFFF, 81, uint32_t(m ? -5 : -4)); }},
      {nullptr, &r->figFilter,
       [](uint8_t t, bool m) { return SetFIGFilter_cmd(t, 3, 1, 18, 0xE07E, 0xFFFF, 81, uint32_t(m ? -19 : -3)); }},
      {"SetServPropsChangedNotifier_cmd !!\n", &r->servPropsNotifier,
       [](uint8_t t, bool) { return SetServPropsChangedNotifier_cmd(t, 1); }},
      {"SetLabelChangedNotifier_cmd !!\n", &r->labelNotifier,
       [](uint8_t t, bool) { return SetLabelChangedNotifier_cmd(t, 1); }},
  };
  for (const Step& s : kSteps) {
    // The second filter belongs to the command logged just before it, so its row has no text and
    // uses the same status.
    if (s.log) ALOGI("%s", s.log);
    if (!SYS_Command([&] { return s.send(tuner, isMain); }, s.status)) return false;
  }
  return true;
}

}  // namespace

// ---- task 1 ----

void mInitialize(TunerTask* slot) {
  ALOGI("mInitialize !!\n");
  // Clears the scan results of both receivers whichever slot runs this, so it also happens when
  // the sub slot enters the task for its own part.
  for (int id = 1; id <= 2; id++) {
    DAB_ReceiverState* r = Receiver(id);
    r->scanComplete = 0;
    r->scanFoundCount = 0;
    memset(r->scanFoundFreq, 0, sizeof r->scanFoundFreq);
    memset(r->livingMark, 0, sizeof r->livingMark);
    r->newEnsembleSeen = 0;
    r->bgWaitCount = 0;
    r->livingFreq = 0;
  }
  mark_entry_done(slot);
}

void sReset_Error(TunerTask* /*slot*/) {
  // A chip whose devices are not open cannot be reset: the step comes back
  // each round and the devices are opened again a second apart.
  if (!SYS_ReopenDevices()) return;
  // Marked outstanding before the reset goes out. Set afterwards, it could overwrite a report that
  // came quickly, and the wait would run its full 3 seconds.
  Replies().startup = 0xF0;
  SN_Reset();
  if (!wait_startup(3)) {
    ALOGE("reset_error wait\n");
    hu_msleep(10);
    ALOGE("reset_error\n");
    // The step byte is unchanged, so the next round tries the reset again.
    return;
  }
  MainTask().step = 2;
}

void sSystem_Initialize(TunerTask* slot) {
  banner("        Saturn System Initialize         \n");
  if (!system_initialize()) {
    ALOGE("Saturn initialize fail\n");
    // Back to the reset instead of repeating this step, because some of the commands may already
    // have taken effect.
    slot->step = 1;
    return;
  }
  slot->step = 3;
}

// Runs for the main tuner first and then for the sub tuner. Success on the main one starts the sub
// slot and decides what the main slot does next; success on the sub one starts the background
// scan.
void sReceiver_Initialize(TunerTask* slot) {
  banner("        Saturn Receiver Initialize         \n");
  uint8_t tuner = slot->tunerId;
  bool isMain = slot == &MainTask();
  if (!receiver_initialize(tuner, isMain)) {
    ALOGE("Saturn initialize fail\n");
    // The main tuner may already play: the sub tuner retries its own part
    // only, a reset would pull the chip from under it.
    slot->step = isMain ? 1 : 3;
    return;
  }
  ALOGI("Receiver[%d] initialize OK\n", tuner);
  if (isMain) {
    // Starts at step 3: the reset and the system set-up cover the whole chip and must not be
    // repeated for the second tuner.
    setTunerTask(&SubTask(), eTask_Initialize, 3);
    // The start clears CurrentStation: it holds a service only when the chip
    // restarted under it, and that service is selected again.
    const StationRecord cur = CurrentStation().get();
    // A complete station goes to service selection, a frequency without a full service is tuned,
    // and an empty record leads to wake-up, which reads the stored last service.
    if (cur.Freq != 0 && cur.Eid != 0 && cur.Sid != 0) {
      setTunerTask(&MainTask(), eTask_ServiceSelect, 1);
    } else if (cur.Freq != 0) {
      setTunerTask(&MainTask(), eTask_FreqTune, 1);
    } else {
      setTunerTask(&MainTask(), eTask_WakeUp, 1);
    }
  } else {
    setTunerTask(&SubTask(), eTask_AllFreqScan, 1);
    // Counted down by DAB_Tick1s, so this is 15 seconds.
    Timers().scan = 15;
  }
}

// ---- a chip that restarted by itself ----

void DAB_ChipRestarted() {
  GlobalReplies& g = Replies();
  ALOGE("DAB chip restarted by itself (start-up cause %02X %02X): initialising it again\n", g.version.cause0.load(),
        g.version.cause1.load());
  // Its receivers, tunes, scans and selection are gone: both slots start
  // over from the reset, the main one selects again what it played.
  setTunerTask(&SubTask(), eTask_None, 0);
  // CurrentStation is deliberately left as it is, since sReceiver_Initialize reads it to choose
  // the service to restore.
  setTunerTask(&MainTask(), eTask_Initialize, 1);
  // A prepState left at 4 could keep runTunerTasks from running the sub slot.
  Ddf().prepState = 0;
  for (int id = 1; id <= 2; id++) {
    DAB_ReceiverState* r = Receiver(id);
    // The wait steps act on these flags, so a signal noted before the restart must not pass for
    // one of the new tune.
    r->signalPresent = 0;
    r->mciAvailable = 0;
    r->serviceInfoReady = 0;
    r->sq = 0;
    r->sqSmoothed = 0;
    r->aq = 0;
  }
  // Nothing plays until then: the clients hear no quality and no label.
  const uint8_t none[2] = {0, 0};
  postAppEvent(APP_OPCODE_SIGNAL_QUALITY, none);
  postAppEvent(APP_OPCODE_DL_CLR, nullptr);
}

// ---- task 3 ----

namespace {

void post_current() {
  // The event gets a pointer to this local copy, which is gone once the call returns.
  const StationRecord cur = CurrentStation().get();
  postAppEvent(APP_OPCODE_CURRENT_SERVICE, &cur);
}

// Row 1 holds the last service, as read by sLoad_LSM, so real stations start at Uid 2. Returns 1
// with the lowest one in out, or 0 when there is none or it cannot be read.
int first_stored_station(StationRecord* out) {
  std::vector<int> ids;
  if (ExcuteStatement("SELECT Uid FROM EsbTable WHERE Uid > 1 ORDER BY Uid ;", kResultIds, &ids, 1) != 1 ||
      ids.empty())
    return 0;
  return GetStationByUid(ids[0], out) == 1 ? 1 : 0;
}

}  // namespace

void mWakeUpProcess(TunerTask* slot) {
  ALOGI("mWakeUpProcess !!\n");
  mark_entry_done(slot);
}

// Restores the last service from row 1. With frequency, ensemble and service all present it is
// selected; otherwise placeholder names are shown and step 2 looks for any stored station.
void sLoad_LSM(TunerTask* slot) {
  ALOGI("sLoad_LSM\n");
  StationRecord cur;
  ClearStation(&cur);
  // A failed read may not leave a partly filled record for the test below.
  if (GetStationByUid(1, &cur) != 1) ClearStation(&cur);
  if (cur.Freq != 0 && cur.Eid != 0 && cur.Sid != 0) {
    CurrentStation().set(cur);
    setTunerTask(slot, eTask_ServiceSelect, 1);
  } else {
    // The service is dropped but a stored frequency is kept in the record.
    cur.Sid = 0;
    cur.Intrcompid = 0;
    SetLabel(cur.Esblabel, "No Ensemble Name");
    SetLabel(cur.Svclabel, "Searching...");
    SetLabel(cur.Complabel, "Searching...");
    CurrentStation().set(cur);
    SaveLastInfo(cur);
    post_current();
    slot->step = 2;
  }
  Commands().gate = 1;
}

// Repeats until the database holds a station, for instance one found by the sub tuner's scan. The
// tracking counter spaces the queries about a second apart.
void sTracking(TunerTask* slot) {
  if (Timers().tracking.load() != 0) return;
  StationRecord first;
  ClearStation(&first);
  if (first_stored_station(&first)) {
    CurrentStation().set(first);
    ALOGI("Tracking: %s Eid:%04X, Sid:%08X, Inid:%04X\n", first.Svclabel, first.Eid, unsigned(first.Sid),
          first.Intrcompid);
    SaveLastInfo(first);
    post_current();
    setTunerTask(slot, eTask_ServiceSelect, 1);
  } else {
    Timers().tracking = 1;
  }
}


// ---- tuning chain (tasks 2, 4, 5 and 6) ----

namespace {

bool is_main(const TunerTask* slot) { return slot == &MainTask(); }
// Lets one chain of steps serve both slots: the main slot works on the current station and the sub
// slot on the target.
SharedStation& station_of(const TunerTask* slot) { return is_main(slot) ? CurrentStation() : TargetStation(); }
// Removes the done bit, which the entry usually has set by the time a step asks for its task.
int taskno(const TunerTask* slot) { return slot->task.load() & 0x7F; }
bool av_muting() {
  int av = Commands().avMode.load();
  return av == 7 || av == 24;
}
void mute() {
  // Without a daemon object the call does nothing.
  if (DabRadioDaemon* d = Daemon()) d->muteAudio();
}
void unmute() {
  if (DabRadioDaemon* d = Daemon()) d->unmuteAudio();
}
int seek_stop_level() { return Settings().get(DabSetting::SeekStopLevel); }

// Needed on each path that gives up a re-read: with busy left at 1, ReconfigRequest::request would
// refuse all later requests.
void release_busy(const TunerTask* slot) {
  if (ReconfigRequest* r = Reconfig(slot->tunerId)) r->busy = 0;
}

// A step's info line. The idle task's re-read of the playing ensemble
// repeats every 10 s while nothing changes: its lines fold as a round's
// (steadylog.h); a tune's, a seek's or a choice's are written as they come.
__attribute__((format(printf, 3, 4))) void step_line(const TunerTask* slot, const char* kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (taskno(slot) == eTask_Idle)
    SteadyLines().vnote(ANDROID_LOG_INFO, LOG_TAG, kind, nullptr, 0, fmt, ap);
  else
    __android_log_vprint(ANDROID_LOG_INFO, LOG_TAG, fmt, ap);
  va_end(ap);
}

// Ends a step that was reached under a task it does not serve. fmt must contain exactly one
// integer conversion, which receives the task number.
void stop_invalid(TunerTask* slot, const char* fmt) {
  ALOGE(fmt, taskno(slot));
  release_busy(slot);
  stop_step(slot);
}

void clear_ensemble(const TunerTask* slot) { memset(&EnsembleOf(slot->tunerId), 0, sizeof(EnsembleInfo)); }

void station_released(TunerTask* slot) {
  SharedStation& st = station_of(slot);
  // edit changes the label in the shared record itself; get then takes a fresh copy, so what is
  // saved includes the new label.
  st.edit([](StationRecord& r) { SetLabel(r.Complabel, "DAB - Station"); });
  SaveLastInfo(st.get());
  post_current();
}

// The failure successor of a chain step.
void fail(TunerTask* slot) {
  switch (taskno(slot)) {
    case eTask_FreqTune:
      station_released(slot);
      slot->step = 12;
      break;
    case eTask_FreqSeek: slot->step = 12; break;
    case eTask_ServiceSelect: slot->step = 14; break;
    default: slot->step = 2; break;
  }
}

// Successor by task: {task 2, task 4, task 5, task 6}; 0 = no such step.
uint8_t next_of(const TunerTask* slot, const uint8_t (&by)[4]) {
  // Needed because the same function has different step numbers in different tasks. With {4, 5, 6,
  // 5} the idle task goes to 4, a tune to 5, a service selection to 6 and a seek to 5.
  switch (taskno(slot)) {
    case eTask_Idle: return by[0];
    case eTask_FreqTune: return by[1];
    case eTask_ServiceSelect: return by[2];
    case eTask_FreqSeek: return by[3];
    default: return 0;
  }
}

void audio_control() {
  ReplyStatus& st = Replies().audioControl;
  // Set before sending, so that SYS_WaitReply cannot take the reply to an earlier command for this
  // one. If sending fails there is no wait.
  st = 0xF0;
  if (SetAudioControl_cmd(0, MainTask().tunerId) == 0) SYS_WaitReply(&st, 2);
}

void post_fm_link() {
  // Cleared before the event, so the receiver of the event already sees the link as off.
  Ddf().fmLink = 0;
  postAppEvent(APP_OPCODE_FM_LINK, &Ddf());
}

void fm_delay_reset() {
  ALOGI("FMDelay_Reset");
  // Stops the retry countdown in DAB_Tick1s; clearing the queue as well drops a retry that had
  // already been queued.
  Timers().fmRetry = 0;
  FollowQueue().reset();
}

// Forgets the alignment measured for the former service and ties both the time and the level part
// to st. The level starts at 4096.
void reset_alignment(const StationRecord& st) {
  AlignState& a = Align();
  a.~AlignState();
  new (&a) AlignState();
  a.level = 4096;
  a.timeEid = st.Eid;
  a.timeSid = uint32_t(st.Sid);
  a.levelEid = st.Eid;
  a.levelSid = uint32_t(st.Sid);
  BlendPrep& b = Blend();
  b.sourceA = 0;
  b.sourceB = 0;
  b.delayState = 0;
  b.targetKind = 0;
}

void select_fail(TunerTask* slot) {
  ALOGE("sService_Select Select Fail\n");
  Announcement_Init();
  // Step 2 of the idle task releases busy when no request is pending, so a failed selection does
  // not block later re-reads.
  setTunerTask(slot, eTask_Idle, 2);
}

void copy_label(char (&dst)[kLabelSize], const char (&src)[kLabelSize]) { memcpy(dst, src, kLabelSize); }

// Label, mask and character set are copied together, because the mask and set describe that very
// label.
void svc_as_component(StationRecord& r) {
  copy_label(r.Complabel, r.Svclabel);
  r.Compmask = r.Svcmask;
  r.Compcharset = r.Svccharset;
}

// Entry i of an ensemble as read, with the ensemble's header; without a
// component label of its own it takes the stored one, else the service label.
StationRecord station_from_entry(const EnsembleInfo& e, int i) {
  // Works on a copy: the entry in the ensemble stays as it was read.
  StationRecord r = e.entries[i];
  r.Freq = e.hdr.Freq;
  r.Eid = e.hdr.Eid;
  r.Ecc = e.hdr.Ecc;
  copy_label(r.Esblabel, e.hdr.Esblabel);
  r.Esbmask = e.hdr.Esbmask;
  r.Esbcharset = e.hdr.Esbcharset;
  r.Sq = e.hdr.Sq;
  r.Numcomp = e.hdr.Numcomp;
  // A mask of 0 is taken as having no component label. A stored row is used only if its own mask
  // is set, otherwise it would bring no better name.
  if (r.Compmask == 0) {
    StationRecord old;
    ClearStation(&old);
    int uid = GetComponentUid(r.Freq, r.Eid, r.Sid, r.Intrcompid);
    if (uid > 0 && GetStationByUid(uid, &old) == 1 && old.Compmask != 0) {
      copy_label(r.Complabel, old.Complabel);
      r.Compmask = old.Compmask;
      r.Compcharset = old.Compcharset;
    } else {
      svc_as_component(r);
    }
  }
  return r;
}

// The entry of the service's primary component in an ensemble as read; -1.
int primary_entry(const EnsembleInfo& e, int32_t sid) {
  // Numcomp comes from the received header, so the walk is also limited to the size of the array.
  for (int i = 0; i < e.hdr.Numcomp && i < kMaxEntries; i++)
    if (e.entries[i].Sid == sid && e.entries[i].Primaryflag == 1) return i;
  return -1;
}

}  // namespace

// Writes an ensemble as read into the station database and returns how many entries were handled.
// Entries without a service id, or without any name to be had from air or database, are left out.
// Header fields are copied over each entry, as the entries do not carry them reliably by
// themselves.
int storeEnsemble(const EnsembleInfo& e) {
  // One store is one piece of work: rows it changes and changes back, or
  // removes and puts back as they were, are not written.
  StationWork work;
  StationRecord row = e.hdr;
  int n = e.hdr.Numcomp;
  if (n > kMaxEntries) n = kMaxEntries;
  // The rows stored again are kept and the others of the ensemble removed
  // at the end. (Marking them all first and each back as it is stored
  // would write every row of the ensemble twice, changed or not.)
  std::vector<int> kept;
  int stored = 0;
  for (int i = 0; i < n; i++) {
    const StationRecord& en = e.entries[i];
    // An entry with service id 0 names no service and could not be looked up again.
    if (en.Sid == 0) continue;
    StationRecord r = en;
    r.Freq = row.Freq;
    r.Eid = row.Eid;
    r.Ecc = row.Ecc;
    copy_label(r.Esblabel, row.Esblabel);
    r.Esbmask = row.Esbmask;
    r.Esbcharset = row.Esbcharset;
    r.Sq = row.Sq;
    r.Numcomp = row.Numcomp;
    StationRecord old;
    ClearStation(&old);
    bool have_old = false;
    int uid = GetComponentUid(r.Freq, r.Eid, r.Sid, r.Intrcompid);
    if (uid > 0) have_old = GetStationByUid(uid, &old) == 1;
    // For a primary component the two names are kept equal: the service label wins, then the
    // component label, then both names from the stored row. A service label "A" with component
    // label "B" is stored as "A" twice.
    if (r.Primaryflag == 1) {
      if (r.Svclabel[0]) {
        svc_as_component(r);
      } else if (r.Complabel[0]) {
        copy_label(r.Svclabel, r.Complabel);
        r.Svcmask = r.Compmask;
        r.Svccharset = r.Compcharset;
      } else if (have_old) {
        copy_label(r.Svclabel, old.Svclabel);
        r.Svcmask = old.Svcmask;
        r.Svccharset = old.Svccharset;
        copy_label(r.Complabel, old.Complabel);
        r.Compmask = old.Compmask;
        r.Compcharset = old.Compcharset;
      } else {
        // Neither the air nor the database has a name yet; a later read can store the service once
        // its label has arrived.
        continue;
      }
    } else {
      // A secondary component keeps its own name apart from the service's. A missing service label
      // can come only from the stored row, while a missing component label falls back to the
      // stored one and then to the service label.
      if (!r.Svclabel[0]) {
        if (!have_old) continue;
        copy_label(r.Svclabel, old.Svclabel);
        r.Svcmask = old.Svcmask;
        r.Svccharset = old.Svccharset;
        if (!r.Complabel[0]) {
          copy_label(r.Complabel, old.Complabel);
          r.Compmask = old.Compmask;
          r.Compcharset = old.Compcharset;
        }
      } else if (!r.Complabel[0]) {
        if (have_old) {
          copy_label(r.Complabel, old.Complabel);
          r.Compmask = old.Compmask;
          r.Compcharset = old.Compcharset;
        } else {
          svc_as_component(r);
        }
      }
    }
    if (StoreStation(r)) {
      // Looked up again after storing, since a new row has no Uid before that. Uid 1 is the
      // last-service row and must not count as one of the ensemble's.
      int now = GetComponentUid(r.Freq, r.Eid, r.Sid, r.Intrcompid);
      if (now > 1) kept.push_back(now);
    }
    if (r.Dcompid != 0) SetDcompid(r);
    stored++;
  }
  ClearOtherEnsembles(row.Freq, row.Eid);
  DeleteStaleComponents(row, kept);
  // An ensemble in which no entry was handled does not arm a save.
  if (stored > 0) requestSave();
  return stored;
}

void requestSave() {
  // One save for a whole seek or scan: armed once, not pushed back by every
  // ensemble stored while it counts down.
  Counters& c = Timers();
  // Both must be 0: a running delay means a save is on its way, and a set flag means one is due.
  // DAB_Tick1s turns the first into the second.
  if (c.backupDelay.load() == 0 && c.backupFlag.load() == 0) c.backupDelay = kSaveDelaySeconds;
}

// Step 1 before a new service is tuned: ends a running announcement, mutes and drops the FM link.
// The idle task passes straight to step 2, because there playback goes on.
void sCREATE_TARGETLIST(TunerTask* slot) {
  ALOGI("sCREATE_TARGETLIST\n");
  if (taskno(slot) != eTask_Idle) {
    AnnouncementState& a = Announcement();
    // Only the main tuner's change ends an announcement; the sub tuner works in the background.
    if (is_main(slot) && a.signalledType.load() != 0) {
      ALOGI("Announcement - Force Stop");
      a.signalledType = 0;
      a.switched = 0;
      a.typePlayed = 0;
      postAppEvent(APP_OPCODE_ANNOUNCEMENT, &a);
      postAppEvent(APP_OPCODE_DL_CLR, nullptr);
    }
    if (av_muting()) {
      ALOGI("Start MUTE");
      mute();
    }
    if (Ddf().fmLink.load() == 1) {
      // The audio is handed back to the main tuner before the link is reported as gone.
      audio_control();
      post_fm_link();
    }
  }
  slot->step = 2;
}

// Starts the tune for the slot's station. The three tasks differ in where the frequency comes
// from, how long the signal may take and which step follows; a tune that cannot be sent goes to
// the task's failure step.
void sTune_to(TunerTask* slot) {
  ALOGI("sTune_to\n");
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  StationRecord st = station_of(slot).get();
  // A pending re-read belongs to the ensemble being left, so it is cancelled under its lock.
  if (ReconfigRequest* r = Reconfig(tuner)) {
    std::lock_guard<std::mutex> lk(r->mu);
    r->requested = 0;
    r->busy = 0;
    r->kind = 0;
  }
  Timers().seconds = 0;
  // Called after the tune command, so that reports about the former frequency which arrived up to
  // then are dropped and the wait steps react to the new one.
  auto clear_flags = [rx, tuner] {
    DAB_ClearLsn(tuner);
    rx->signalPresent = 0;
    rx->mciAvailable = 0;
    rx->serviceInfoReady = 0;
  };
  switch (taskno(slot)) {
    case eTask_FreqTune: {
      if (st.Freq == 0) {
        ALOGE("[Error] Null frequency !!\n");
        station_released(slot);
        ALOGI("Freq Release\n");
        slot->step = 12;
        return;
      }
      clear_ensemble(slot);
      // The station stays in the shared record while the old ensemble data is already cleared, so
      // later steps cannot mix the two.
      bool ok = SYS_Command([&] { return TuneTo_cmd(tuner, uint32_t(st.Freq), 0); }, &rx->tune);
      ALOGI("Tune Frequency: %d\n", st.Freq);
      ALOGI("Freq Lock\n");
      clear_flags();
      Timers().tune = 20;
      if (ok) {
        slot->step = 2;
      } else {
        station_released(slot);
        ALOGI("Freq Release\n");
        slot->step = 12;
      }
      return;
    }
    case eTask_FreqSeek: {
      // Must be computed before ClearStation wipes st, which holds the channel the seek has
      // reached. From 227360 upwards this gives 229072.
      int32_t f = int32_t(gridNeighbour(uint32_t(st.Freq), rx->seekUp));
      ClearStation(&st);
      clear_ensemble(slot);
      st.Freq = f;
      st.Sid = 0;
      st.Intrcompid = 0;
      SetLabel(st.Complabel, "Searching...");
      // Stored before tuning: on failure sTune_Fail returns to this step, and the next pass then
      // moves on from this channel instead of trying it again.
      station_of(slot).set(st);
      SaveLastInfo(st);
      post_current();
      bool ok = SYS_Command([&] { return TuneTo_cmd(tuner, uint32_t(f), 0); }, &rx->tune);
      ALOGI("Freq Lock\n");
      clear_flags();
      Timers().tune = 10;
      slot->step = ok ? 2 : 12;
      return;
    }
    case eTask_ServiceSelect: {
      if (st.Freq == 0) {
        ALOGE("[ERROR] Null Frequency\n");
        slot->step = 14;
        return;
      }
      bool ok = SYS_Command([&] { return TuneTo_cmd(tuner, uint32_t(st.Freq), 0); }, &rx->tune);
      ALOGI("Tune Frequency: %d\n", st.Freq);
      ALOGI("Freq Lock\n");
      clear_flags();
      Timers().tune = 20;
      if (ok) {
        clear_ensemble(slot);
        // Puts back the frequency that the clearing removed; sSearch_Ensemble_DB compares it with
        // the station's.
        EnsembleOf(tuner).hdr.Freq = st.Freq;
        slot->step = 3;
      } else {
        ALOGE("[Error] Tuneto Fail\n");
        ALOGI("Freq Release\n");
        slot->step = 14;
      }
      return;
    }
    default: stop_invalid(slot, "[Error] Invalid Task sTune_to %d\n");
  }
}

// Waits for the signal report, returning each round until the flag is set or the tune counter has
// run out. Success moves to the wait for the service data with a fresh timeout.
void sWait_DabSignal(TunerTask* slot) {
  int t = taskno(slot);
  if (t != eTask_FreqTune && t != eTask_FreqSeek && t != eTask_ServiceSelect) {
    stop_invalid(slot, "[Error] Invalid Task sWait_DabSignal %d\n");
    return;
  }
  DAB_ReceiverState* rx = Receiver(slot->tunerId);
  if (Timers().tune.load() == 0) {
    ALOGE("sWait_DabSignal Time Out: tune fail\n");
    if (t == eTask_FreqTune) {
      station_released(slot);
      ALOGI("Freq Release\n");
      slot->step = 12;
    } else if (t == eTask_FreqSeek) {
      slot->step = 12;
    } else {
      ALOGI("Freq Release\n");
      slot->step = 14;
    }
  }
  // Tested after the timeout too, so a signal reported in the very round the time runs out
  // replaces the failure step chosen above.
  if (rx->signalPresent.load() == 1) {
    ALOGI("DABSignalPresent\n");
    // Consumed here, so a flag found in sTune_Fail later means a new report.
    rx->signalPresent = 0;
    if (t == eTask_ServiceSelect) {
      Timers().tune = 80;
      slot->step = 4;
    } else {
      // 8 seconds for a direct tune but 4 for a seek, which has many channels to get through.
      Timers().tune = t == eTask_FreqTune ? 80 : 40;
      slot->step = 3;
    }
  }
}

// Waits for the ensemble's service data after the signal. As in sWait_DabSignal, a report in the
// last round overrides the timeout.
void sWait_MciSi(TunerTask* slot) {
  int t = taskno(slot);
  if (t != eTask_FreqTune && t != eTask_FreqSeek && t != eTask_ServiceSelect) {
    stop_invalid(slot, "[Error] Invalid Task sWait_MciSi %d\n");
    return;
  }
  DAB_ReceiverState* rx = Receiver(slot->tunerId);
  if (Timers().tune.load() == 0) {
    ALOGE("sWait_MciSi Time Out: tune fail\n");
    if (t == eTask_FreqTune) station_released(slot);
    slot->step = t == eTask_ServiceSelect ? 14 : 12;
    ALOGI("Freq Release\n");
  }
  if (rx->mciAvailable.load() == 1) {
    ALOGI("MCIAvailableFlag\n");
    rx->mciAvailable = 0;
    // Quality below the seek stop level rejects the channel for a tune or a seek. A service chosen
    // explicitly goes on regardless.
    bool low = rx->sq.load() < seek_stop_level();
    if (t == eTask_FreqTune) {
      if (low) {
        station_released(slot);
        slot->step = 12;
      } else {
        slot->step = 4;
      }
    } else if (t == eTask_FreqSeek) {
      slot->step = low ? 12 : 4;
    } else {
      slot->step = 5;
    }
    ALOGI("Freq Release\n");
  }
}

void sGet_Ensemble_Info(TunerTask* slot) {
  step_line(slot, "sGet_Ensemble_Info", "sGet_Ensemble_Info");
  // A service selection goes to 6, the database comparison that the other tasks do not have.
  uint8_t next = next_of(slot, {4, 5, 6, 5});
  if (!next) {
    stop_invalid(slot, "[Error] Invalid Task sGet_Ensemble_Info %d\n");
    return;
  }
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  rx->infoError = 0;
  // The idle task did not pass through sTune_to, so the record is emptied here. The frequency is
  // taken from the station, as the later database steps need it.
  if (taskno(slot) == eTask_Idle) {
    clear_ensemble(slot);
    EnsembleOf(tuner).hdr.Freq = station_of(slot).get().Freq;
  }
  if (!SYS_Command([&] { return GetEnsembleInfo_req(tuner); }, &rx->ensembleInfo)) {
    ALOGE("Service Invalid: tune fail\n");
    fail(slot);
    return;
  }
  step_line(slot, "Go Check Database", "Go Check Database %d \n", taskno(slot));
  // The same counter now limits the wait in sCheck_Service_Info: 40 ticks are 4 seconds, 100 are
  // 10.
  if (taskno(slot) == eTask_FreqSeek) Timers().tune = 40;
  if (taskno(slot) == eTask_Idle) Timers().tune = 100;
  slot->step = next;
}

// Decides whether the ensemble on air must be read in full. If frequency and ensemble id match and
// the station is stored, selection follows at once at step 11; in other cases reading starts at
// step 7.
void sSearch_Ensemble_DB(TunerTask* slot) {
  if (taskno(slot) != eTask_ServiceSelect) {
    stop_invalid(slot, "[Error] Invalid Task sSearch_Ensemble_DB %d\n");
    return;
  }
  const StationRecord st = station_of(slot).get();
  const EnsembleInfo& e = EnsembleOf(slot->tunerId);
  // A station that is not stored (chosen by its keys alone) has no names
  // yet: its ensemble is read, so that it plays under its own.
  bool stored = GetComponentUid(st.Freq, st.Eid, st.Sid, st.Intrcompid) > 1;
  if (st.Freq == e.hdr.Freq && st.Eid == e.hdr.Eid && stored) {
    ALOGI("Same Ensemble: Go Select\n");
    slot->step = 11;
  } else if (st.Freq == e.hdr.Freq && st.Eid == e.hdr.Eid) {
    ALOGI("Same Ensemble, Station Not Stored: Go Service Info\n");
    slot->step = 7;
  } else {
    ALOGI("Not Same Ensemble: Go Service Info\n");
    slot->step = 7;
  }
}

// Fetches the list of services and starts the loop over them. A tune waits for serviceInfoReady
// first; the idle task does not, since its ensemble is already playing.
void sCheck_Service_Info(TunerTask* slot) {
  uint8_t next = next_of(slot, {5, 6, 8, 6});
  if (!next) {
    stop_invalid(slot, "[Error] Invalid Task sCheck_Service_Info %d\n");
    return;
  }
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  if (Timers().tune.load() == 0) {
    ALOGE("Service Info Invalid: tune fail\n");
    fail(slot);
  }
  // After a timeout this return leaves the failure step from fail() in place; with the flag set
  // the step goes on and picks its own successor.
  if (taskno(slot) != eTask_Idle && rx->serviceInfoReady.load() != 1) return;
  rx->serviceInfoReady = 0;
  step_line(slot, "sCheck_Service_Info", "sCheck_Service_Info");
  if (!SYS_Command([&] { return GetServiceInfo_req(tuner); }, &rx->serviceInfo)) {
    ALOGE("[error] service info not found\n");
    release_busy(slot);
    stop_step(slot);
    return;
  }
  if (rx->serviceCount.load() == 0) {
    ALOGE("[Noti] service number: 0\n");
    fail(slot);
    return;
  }
  // sCheck_Component_Info and sCheck_Component_Property walk the services with this index.
  rx->serviceIndex = 0;
  slot->step = next;
}

// Head of the loop over services. With two services it requests components for index 0 and 1,
// visiting sCheck_Component_Property after each, and at index 2 leaves for the sub-channel step.
void sCheck_Component_Info(TunerTask* slot) {
  uint8_t read = next_of(slot, {6, 7, 9, 7}), done = next_of(slot, {7, 8, 10, 8});
  if (!read) {
    stop_invalid(slot, "[Error] Invalid Task sCheck_Component_Info %d\n");
    return;
  }
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  int i = rx->serviceIndex.load();
  if (i < rx->serviceCount.load() && i < kMaxEntries) {
    // Cleared before the request, so the property step cannot run on the counts of the previous
    // service.
    rx->propIndex = 0;
    rx->propCount = 0;
    uint32_t sid = rx->serviceIdList[i];
    if (!SYS_Command([&] { return GetComponentInfo_req(tuner, sid, 1); }, &rx->componentInfo)) {
      ALOGE("[error] component info not found\n");
      release_busy(slot);
      stop_step(slot);
      return;
    }
    slot->step = read;
  } else {
    // The sub-channel step reuses the index, there for the ensemble's entries.
    rx->serviceIndex = 0;
    slot->step = done;
  }
}

// Reads the properties of one component per round and stays on this step until the list is done.
// Then it advances to the next service and returns to the component step.
void sCheck_Component_Property(TunerTask* slot) {
  uint8_t next = next_of(slot, {5, 6, 8, 6});
  if (!next) {
    stop_invalid(slot, "[Error] Invalid Task sCheck_Component_Property %d\n");
    return;
  }
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  int p = rx->propIndex.load();
  if (p < rx->propCount.load() && p < kMaxEntries) {
    // The remainder keeps the index inside the array whatever value the shared counter has.
    uint32_t sid = rx->serviceIdList[rx->serviceIndex.load() % kMaxEntries];
    uint16_t comp = rx->propComponentId[p];
    uint32_t kind = rx->propIsSecondary[p] ? 2 : 1;
    if (!SYS_Command([&] { return GetComponentProperty_req(tuner, comp, sid, kind); }, &rx->componentProperty)) {
      ALOGE("[error] component property not found\n");
      release_busy(slot);
      stop_step(slot);
      return;
    }
    rx->propIndex = uint8_t(p + 1);
  } else {
    // The service index moves only here, so all components of a service are read under the same
    // service id.
    rx->serviceIndex = uint8_t(rx->serviceIndex.load() + 1);
    slot->step = next;
  }
}

// Reads the sub-channel of one entry per round. After the last it stores the ensemble and chooses
// the station to select, or ends the re-read in the idle task.
void sCheck_SubChannel_Info(TunerTask* slot) {
  int t = taskno(slot);
  if (!next_of(slot, {8, 9, 11, 9})) {
    stop_invalid(slot, "[Error] Invalid Task sCheck_SubChannel_Info %d\n");
    return;
  }
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  EnsembleInfo& e = EnsembleOf(tuner);
  int i = rx->serviceIndex.load();
  if (i < e.hdr.Numcomp && i < kMaxEntries) {
    const StationRecord& en = e.entries[i];
    if (!SYS_Command([&] { return GetSubChannelInfo_req(tuner, en.Intrcompid, uint32_t(en.Sid)); },
                 &rx->subChannelInfo)) {
      ALOGE("[error] subchannel info not found\n");
      release_busy(slot);
      stop_step(slot);
      return;
    }
    rx->serviceIndex = uint8_t(i + 1);
    return;
  }
  // After an error in the information the ensemble is not stored, so incomplete data cannot remove
  // good rows. The chain still goes on.
  if (rx->infoError.load() == 1) {
    ALOGE("Manual Update Error");
    rx->infoError = 0;
  } else if (e.hdr.Numcomp > 0 && e.hdr.Eid != 0) {
    e.hdr.Sq = rx->sq.load();
    // A weakly received ensemble is not stored either, because storing also removes the rows it
    // did not contain.
    if (e.hdr.Sq >= seek_stop_level()) {
      storeEnsemble(e);
      char kind[32];
      snprintf(kind, sizeof kind, "Manual %d", int(e.hdr.Freq));
      step_line(slot, kind, "Manual(%s) SQL:%d, %d\n", e.hdr.Esblabel, e.hdr.Numcomp, CountAllRows());
    }
  }
  if (t == eTask_FreqTune || t == eTask_FreqSeek) {
    slot->step = 9;
  } else if (t == eTask_Idle) {
    slot->step = 8;
  } else {
    const StationRecord st = station_of(slot).get();
    StationRecord row;
    ClearStation(&row);
    int air = primary_entry(e, st.Sid);
    // The stored row comes first, as storeEnsemble has completed its names. Failing that, the
    // entry as read is used; if the service is in neither place, the selection fails.
    if (GetPrimaryStation(st.Freq, e.hdr.Eid, st.Sid, &row) == 1) {
      station_of(slot).set(row);
      slot->step = 11;
    } else if (air >= 0) {
      // Not stored (a weak signal, a storage error): the service as read.
      station_of(slot).set(station_from_entry(e, air));
      slot->step = 11;
    } else {
      select_fail(slot);
    }
  }
}

// Asks the chip to play the service and resets what depended on the former one: FM link,
// alignment, blending, data services and announcements. These resets follow a failed selection as
// well.
void sService_Select(TunerTask* slot) {
  ALOGI("sService_Select");
  int t = taskno(slot);
  if (t != eTask_FreqTune && t != eTask_FreqSeek && t != eTask_ServiceSelect) {
    stop_invalid(slot, "[Error] Invalid Task sService_Select %d\n");
    return;
  }
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  EnsembleInfo& e = EnsembleOf(tuner);
  StationRecord st = station_of(slot).get();
  if (t != eTask_ServiceSelect) {
    // A tune or seek names no service, so the first entry of the ensemble is played.
    st = station_from_entry(e, 0);
    station_of(slot).set(st);
    ALOGI("[M]Target Service: %s Eid:%04X, Sid:%08X, Inid:%04X\n", st.Complabel, st.Eid, unsigned(st.Sid),
          st.Intrcompid);
  } else {
    ALOGI("[S]Target Service: %s Eid:%04X, Sid:%08X, Inid:%04X\n", st.Complabel, st.Eid, unsigned(st.Sid),
          st.Intrcompid);
    ALOGI("Search Target Service in Current Ensemble\n");
  }
  // An ensemble with no entries was not read, as when sSearch_Ensemble_DB skips the reading, and
  // so cannot speak against the service. Otherwise the ensemble must match, or one of its entries
  // must have the same service and component.
  bool inside = e.hdr.Numcomp == 0 || (e.hdr.Freq == st.Freq && e.hdr.Eid == st.Eid);
  for (int i = 0; !inside && i < e.hdr.Numcomp && i < kMaxEntries; i++)
    inside = e.entries[i].Sid == st.Sid && e.entries[i].Intrcompid == st.Intrcompid;
  if (!inside) {
    ALOGE("No Target Service -> Select Fail\n");
    setTunerTask(slot, eTask_Idle, 2);
  } else {
    ALOGI("\r\n=============================================================\n");
    ALOGI("        Update LSM[Select]       \n");
    ALOGI("Ensemble Label: %s\n", st.Esblabel);
    ALOGI("Freq: %dHz, SQ: %d, Eid: %04X, Ecc: %02X, Num: %d\r\n", st.Freq, st.Sq, st.Eid, st.Ecc, st.Numcomp);
    ALOGI("%s | %s\n", st.Svclabel, st.Complabel);
    ALOGI("Sid: %08X, SCIds: %02X, IntCompId: %04X, StatPTy: %02X, DynPTy: %02x, Primaryflag: %02x, CompType: "
          "%02X, UAType: %04X, TMech: %02X, SubChid: %02X, Ptlv: %02X, BitRate: %d, ASU: %04X, Dcompid: %04X, "
          "PTY: %d\n",
          unsigned(st.Sid), st.Scid, st.Intrcompid, st.Spty, st.Dpty, st.Primaryflag, st.Sctype, st.Uatype, st.Mech,
          st.Subchid, st.Ptlevel, int(st.Bitrate), st.Asu, unsigned(st.Dcompid), int(st.Tbd1));
    ALOGI("=============================================================\n");
    SaveLastInfo(st);
    post_current();
    uint32_t primary = st.Primaryflag ? 1 : 0;
    // The component is marked either primary or secondary: Primaryflag 1 sends 1 and 0,
    // Primaryflag 0 sends 0 and 1.
    bool ok = SYS_Command(
        [&] { return SelectService2_cmd(tuner, uint32_t(st.Sid), 0, 1, primary, 1 - primary, st.Intrcompid); },
        &rx->selectService);
    uint8_t status = rx->selectService.load();
    // Status 3 or 8 counts as failure only for a chosen service; a tune or seek goes on to the
    // data service step with it.
    if (!ok || (t == eTask_ServiceSelect && (status == 3 || status == 8))) {
      select_fail(slot);
    } else {
      slot->step = t == eTask_ServiceSelect ? 12 : 10;
    }
  }
  audio_control();
  reset_alignment(st);
  post_fm_link();
  fm_delay_reset();
  Ddf().prepState = 0;
  // The sub tuner was preparing an alternative for the former service, so it returns to scanning.
  if ((SubTask().task.load() & 0x7F) == eTask_Blending) setTunerTask(&SubTask(), eTask_AllFreqScan, 1);
  if (auto f = Hooks().dataServicesReset) f();
  Announcement_Init();
}

// Last step of the chain: ends the mute, selects the service's data part and hands the slot to the
// idle task. Failures here are logged but do not stop the audio already selected.
void sData_Service_Selcet(TunerTask* slot) {
  ALOGI("sData_Service_Selcet");
  int t = taskno(slot);
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  const StationRecord st = station_of(slot).get();
  if (av_muting()) {
    ALOGI("Start DEMUTE");
    unmute();
  }
  if (!SYS_Command([&] { return SelectService2_cmd(tuner, uint32_t(st.Sid), 0, 2, 1, 0, 0); }, &rx->selectService))
    ALOGE("[Error] Data Service Select");
  if (EngineerMode().flag.load() == 1) {
    ALOGI("Start VBER(%d)", st.Subchid);
    if (!SYS_Command([&] { return SetVBER_cmd(tuner, st.Subchid, 50, 0); }, &rx->vber)) ALOGE("[Error] Start VBER");
  }
  if (t == eTask_ServiceSelect) {
    // Ten ticks, one second.
    Timers().ddfStartHold = 10;
    setTunerTask(slot, eTask_Idle, 2);
  } else {
    setTunerTask(slot, eTask_Idle, 1);
  }
  // Posted while the link still counts as on, so that the event goes out only if there was one.
  if (Ddf().fmLink.load()) post_fm_link();
  Ddf().fmLowSq = 0;
  Ddf().fmPiLost = 0;
  Ddf().fmLink = 0;
  Ddf().bgStatus = 0;
  Ddf().scanPauseId = 0;
  clearFollowTarget();
  if (ReconfigRequest* r = Reconfig(tuner)) {
    std::lock_guard<std::mutex> lk(r->mu);
    // A re-read that was claimed during the tune is requested again, and mIdleProcess will start
    // it. With requested at 0, sIdle_Process would just release it.
    if (r->busy.load()) r->requested = 1;
  }
}

// Failure step. A tune or a selection stays here round after round and resumes if the signal or
// the service data turns up late; a seek moves on to the next channel.
void sTune_Fail(TunerTask* slot) {
  if (av_muting()) unmute();
  DAB_ReceiverState* rx = Receiver(slot->tunerId);
  switch (taskno(slot)) {
    case eTask_FreqTune:
      if (rx->signalPresent.load() == 1) {
        rx->signalPresent = 0;
        Timers().tune = 80;
        slot->step = 3;
      } else if (rx->mciAvailable.load() == 1) {
        rx->mciAvailable = 0;
        slot->step = 4;
      }
      break;
    case eTask_FreqSeek:
      // Back at the channel where the seek began, the whole grid has been tried. The task becomes
      // a plain tune of that channel, which ends the seek.
      if (station_of(slot).get().Freq == rx->seekStartFreq.load()) setTaskOnly(slot, eTask_FreqTune);
      slot->step = 1;
      break;
    case eTask_ServiceSelect:
      if (rx->signalPresent.load() == 1) {
        rx->signalPresent = 0;
        Timers().tune = 80;
        slot->step = 4;
      } else if (rx->mciAvailable.load() == 1) {
        rx->mciAvailable = 0;
        slot->step = 5;
      } else {
        // Neither report has come, so service following gets its chance to find the service
        // elsewhere.
        ServiceLinking_Control();
      }
      if (Announcement().supportCount.load() != 0) {
        ALOGI("sTune_Fail Announcement_Init \r\n");
        Announcement_Init();
      }
      break;
    default: stop_invalid(slot, "[Error] Invalid Task sTune_Fail %d\n");
  }
}

// Entry of a service selection: forgets the FM alternative of the former service. It marks itself
// done, so it runs once per selection and not before each step.
void mSelectProcess(TunerTask* slot) {
  DdfState& d = Ddf();
  d.fmStatus = 0;
  d.fmPriority = 0;
  d.fmPi = 0;
  d.fmFreq = 0;
  d.prepState = 0;
  ALOGI("===== APP_OPCODE_FMLINKUPDATE");
  postAppEvent(APP_OPCODE_FMLINKUPDATE, nullptr);
  mark_entry_done(slot);
}

// Ends the idle task's re-read: finds the playing service in the new data, refreshes the current
// station from it and releases the request.
void sUpdateReconfiguration(TunerTask* slot) {
  step_line(slot, "sUpdateReconfiguration", "sUpdateReconfiguration\n");
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  EnsembleInfo& e = EnsembleOf(tuner);
  StationRecord cur = station_of(slot).get();
  int found = -1;
  for (int i = 0; i < e.hdr.Numcomp && i < kMaxEntries && found < 0; i++) {
    const StationRecord& en = e.entries[i];
    // A primary component is matched by service alone, so it is still found if its component id
    // changed. A secondary one shares its service id with others and needs both ids.
    if (cur.Primaryflag == 0 ? (en.Sid == cur.Sid && en.Intrcompid == cur.Intrcompid)
                             : (en.Sid == cur.Sid && en.Primaryflag == 1))
      found = i;
  }
  ReconfigRequest* r = Reconfig(tuner);
  auto finish = [&] {
    Timers().seconds = 0;
    postAppEvent(APP_OPCODE_SERVICE_INFO, &cur);
    if (r) {
      std::lock_guard<std::mutex> lk(r->mu);
      // A request that came in during the re-read keeps busy set and is served next.
      if (r->requested.load() == 0) r->busy = 0;
    }
  };
  if (found >= 0) {
    StationRecord n = e.entries[found];
    n.Freq = e.hdr.Freq;
    n.Eid = e.hdr.Eid;
    n.Ecc = e.hdr.Ecc;
    copy_label(n.Esblabel, e.hdr.Esblabel);
    n.Esbmask = e.hdr.Esbmask;
    n.Esbcharset = e.hdr.Esbcharset;
    n.Sq = e.hdr.Sq;
    n.Numcomp = e.hdr.Numcomp;
    cur = n;
    int uid = GetComponentUid(cur.Freq, cur.Eid, cur.Sid, cur.Intrcompid);
    StationRecord row;
    ClearStation(&row);
    // The stored row is preferred, since storing has filled in missing names. Without a row the
    // service label serves as the component label.
    if (uid > 0 && GetStationByUid(uid, &row) == 1) {
      cur = row;
      if (cur.Compmask == 0) svc_as_component(cur);
    } else {
      svc_as_component(cur);
    }
    station_of(slot).set(cur);
    SaveLastInfo(cur);
    if (rx->selectService.load() == 8) {
      ALOGW("Service In Ensemble");
      finish();
      // The selection restarts at its select step, as the tuner is already on the right channel.
      // kDoneBit on the task keeps mSelectProcess from running and clearing the FM fields.
      setTunerTask(slot, eTask_ServiceSelect, 11, kDoneBit);
      return;
    }
  }
  finish();
  // Parks the idle task as if step 2 had already run.
  slot->step = uint8_t(2 | kDoneBit);
}

// ---- task 2 ----

void mIdleProcess(TunerTask* slot) {
  // This entry never marks itself done, so it runs every round of the idle task, also while the
  // step is parked.
  Blending_Prepare_Process();
  ServiceLinking_Control();
  AnnouncementSwitching(slot);
  ReconfigRequest* r = Reconfig(slot->tunerId);
  DAB_ReceiverState* rx = Receiver(slot->tunerId);
  if (!r || !rx || Timers().reconfigDelay.load() != 0) return;
  std::lock_guard<std::mutex> lk(r->mu);
  // With quality too low the request stays pending and is tested again next round.
  if (r->requested.load() == 1 && rx->sq.load() >= seek_stop_level()) {
    r->requested = 0;
    slot->step = 3;
  }
}

// Resting step of the idle task. busy is released only when no request waits, then the slot is
// parked until the entry starts a re-read.
void sIdle_Process(TunerTask* slot) {
  ALOGI("sIdle_Process\n");
  if (ReconfigRequest* r = Reconfig(slot->tunerId)) {
    std::lock_guard<std::mutex> lk(r->mu);
    if (r->requested.load() == 0) r->busy = 0;
  }
  stop_step(slot);
}

// ---- leaving DAB mode ----

void sModeChange_ResetBlending(TunerTask* slot) {
  // Gives the audio back to the main tuner first, then drops alignment, FM link and pending
  // retries, and leaves the slot in the idle task.
  audio_control();
  ALOGI("=============================================================\n");
  ALOGI("[Mode Change] Reset Blending\n");
  ALOGI("Source Path: %d\n", int(MainTask().tunerId.load()));
  ALOGI("=============================================================\n");
  reset_alignment(CurrentStation().get());
  post_fm_link();
  Ddf().prepState = 0;
  setTunerTask(slot, eTask_Idle, 2);
  fm_delay_reset();
  Ddf().prepState = 0;
  Ddf().fmStatus = 0;
}

// ---- binding ----

void BindTuningPath() {
  // The numbers must agree with the name table in the task table, because a step outside a task's
  // range is ignored without a message.
  BindTaskEntry(eTask_Initialize, mInitialize);
  BindTaskStep(eTask_Initialize, 1, sReset_Error);
  BindTaskStep(eTask_Initialize, 2, sSystem_Initialize);
  BindTaskStep(eTask_Initialize, 3, sReceiver_Initialize);
  BindTaskEntry(eTask_WakeUp, mWakeUpProcess);
  BindTaskStep(eTask_WakeUp, 1, sLoad_LSM);
  BindTaskStep(eTask_WakeUp, 2, sTracking);
  BindTaskEntry(eTask_Idle, mIdleProcess);
  BindTaskStep(eTask_Idle, 1, sCREATE_TARGETLIST);
  BindTaskStep(eTask_Idle, 2, sIdle_Process);
  const TaskFn info[] = {sGet_Ensemble_Info, sCheck_Service_Info, sCheck_Component_Info, sCheck_Component_Property,
                         sCheck_SubChannel_Info};
  // The five reading steps are consecutive: 3 to 7 in the idle task, and 4 to 8 in the tune and
  // seek tasks below.
  for (int i = 0; i < 5; i++) BindTaskStep(eTask_Idle, 3 + i, info[i]);
  BindTaskStep(eTask_Idle, 8, sUpdateReconfiguration);
  for (int t : {int(eTask_FreqTune), int(eTask_FreqSeek)}) {
    BindTaskStep(t, 1, sTune_to);
    BindTaskStep(t, 2, sWait_DabSignal);
    BindTaskStep(t, 3, sWait_MciSi);
    for (int i = 0; i < 5; i++) BindTaskStep(t, 4 + i, info[i]);
    BindTaskStep(t, 9, sService_Select);
    BindTaskStep(t, 10, sData_Service_Selcet);
    BindTaskStep(t, 12, sTune_Fail);
  }
  BindTaskEntry(eTask_ServiceSelect, mSelectProcess);
  BindTaskStep(eTask_ServiceSelect, 1, sCREATE_TARGETLIST);
  BindTaskStep(eTask_ServiceSelect, 2, sTune_to);
  BindTaskStep(eTask_ServiceSelect, 3, sWait_DabSignal);
  BindTaskStep(eTask_ServiceSelect, 4, sWait_MciSi);
  BindTaskStep(eTask_ServiceSelect, 5, sGet_Ensemble_Info);
  BindTaskStep(eTask_ServiceSelect, 6, sSearch_Ensemble_DB);
  // Starts at the second function, giving steps 7 to 10; sGet_Ensemble_Info is bound at 5 because
  // the database comparison sits between.
  for (int i = 1; i < 5; i++) BindTaskStep(eTask_ServiceSelect, 6 + i, info[i]);
  BindTaskStep(eTask_ServiceSelect, 11, sService_Select);
  BindTaskStep(eTask_ServiceSelect, 12, sData_Service_Selcet);
  BindTaskStep(eTask_ServiceSelect, 14, sTune_Fail);
  BindTaskStep(eTask_ServiceSelect, 15, sModeChange_ResetBlending);
  BindKeys();
  BindBackgroundScans();
  BindAlternativeTune();
  BindFollowing();
  BindBlending();
  Hooks().figHandler = DAB_FigHandler;
  // runTunerTasks calls this hook at the start of the round after a restart is flagged.
  Hooks().chipRestarted = DAB_ChipRestarted;
  BindDataServices();
}

}  // namespace dab
