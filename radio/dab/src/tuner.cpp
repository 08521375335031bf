// The tuner's own work in the task table: chip initialisation (task 1),
// wake-up with the last service (task 3) and the idle task's release.
#include <dab/daemon.h>
#include <dab/encoders.h>
#include <dab/engine.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <dab/tuner.h>
#include <hu/clock.h>
#include <log/log.h>

#include <cstring>
#include <vector>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {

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

uint32_t gridNeighbour(uint32_t freq, int up) {
  for (int i = 0; i < kGridCount; i++) {
    if (kGrid[i] != freq) continue;
    if (up) return kGrid[(i + 1) % kGridCount];
    return kGrid[(i + kGridCount - 1) % kGridCount];
  }
  return up ? kGrid[0] : kGrid[kGridCount - 1];
}

namespace {

constexpr int kReplySeconds = 2;

void mark_entry_done(TunerTask* slot) { slot->task = uint8_t(slot->task.load() | kDoneBit); }
void stop_step(TunerTask* slot) { slot->step = uint8_t(slot->step.load() | kDoneBit); }

// The chip's start-up report after a reset, on the seam's clock.
bool wait_startup(int seconds) {
  ReplyStatus& st = Replies().startup;
  int64_t deadline = hu_clock_monotonic_ns() + int64_t(seconds) * 1000000000;
  while (st.load() == 0xF0 && hu_clock_monotonic_ns() < deadline) hu_msleep(2);
  return st.load() != 0xF0;
}

// Sends with `send` and waits for `status`; false when either fails.
template <typename F>
bool command(F send, ReplyStatus* status, int seconds = kReplySeconds) {
  if (!status) return false;
  status->store(0xF0);
  if (send() != 0) return false;
  return SYS_WaitReply(status, seconds) == 0;
}

void banner(const char* title) {
  ALOGI("\r\n=============================================================\n");
  ALOGI("%s", title);
  ALOGI("=============================================================\n");
}

bool system_initialize() {
  GlobalReplies& g = Replies();
  uint8_t mainId = MainTask().tunerId, subId = SubTask().tunerId;
  DAB_ReceiverState* m = Receiver(mainId);
  DAB_ReceiverState* s = Receiver(subId);
  if (!m || !s) return false;

  ALOGI("GetVersionNumbers_req !!\n");
  if (!command([] { return GetVersionNumbers_req(0); }, &g.version.status)) return false;

  ALOGI("SystemControl_cmd !!\n");
  static const uint32_t kSystem[3][2] = {{2, 0}, {35, 1}, {32, 1}};
  for (const auto& a : kSystem)
    if (!command([&] { return SystemControl_cmd(0, a[0], a[1]); }, &g.systemControl)) return false;

  ALOGI("CreateReceiver_cmd !!\n");
  for (int i = 0; i < 2; i++)
    if (!command([] { return CreateReceiver_cmd(0, 3); }, &g.createReceiver)) return false;

  ALOGI("CreateContext_cmd !!\n");
  if (!command([&] { return CreateContext_cmd(mainId); }, &m->createContext)) return false;
  if (!command([&] { return CreateContext_cmd(subId); }, &s->createContext)) return false;

  ALOGI("UnRegisterSinkToServComp_cmd !!\n");
  struct Unreg {
    uint8_t tuner;
    uint32_t a[7];
  };
  const Unreg kUnreg[] = {
      {mainId, {1, 0, 0, 0, 24, 1, 9}}, {subId, {1, 0, 0, 1, 0, 0, 0}},  {subId, {1, 0, 0, 1, 1, 0, 0}},
      {subId, {1, 0, 0, 1, 2, 0, 0}},   {subId, {1, 0, 0, 1, 63, 0, 0}}, {subId, {1, 0, 0, 0, 24, 1, 9}},
  };
  for (const Unreg& u : kUnreg) {
    const uint32_t* a = u.a;
    if (!command([&] { return UnRegisterSinkToServComp_cmd(u.tuner, a[0], a[1], a[2], a[3], a[4], a[5], a[6]); },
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
    if (!command(
            [&] { return RegisterSinkToServComp_cmd(r.tuner, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]); },
            &Receiver(r.tuner)->registerSink))
      return false;
  }

  ALOGI("SetAudioMuteParams2_cmd !!\n");
  if (!command([] { return SetAudioMuteParams2_cmd(0, 0, 0, 0, 0, 0, 0, 120, 120, 0); }, &g.audioMuteParams))
    return false;

  ALOGI("SetAudioErrorConcealment2_cmd !!\n");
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
  return command([&] { return SetAudioErrorConcealment2_cmd(0, p); }, &g.audioConcealment, 10);
}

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
    if (s.log) ALOGI("%s", s.log);
    if (!command([&] { return s.send(tuner, isMain); }, s.status)) return false;
  }
  return true;
}

}  // namespace

// ---- task 1 ----

void mInitialize(TunerTask* slot) {
  ALOGI("mInitialize !!\n");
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
  Replies().startup = 0xF0;
  SN_Reset();
  if (!wait_startup(3)) {
    ALOGE("reset_error wait\n");
    hu_msleep(10);
    ALOGE("reset_error\n");
    return;
  }
  MainTask().step = 2;
}

void sSystem_Initialize(TunerTask* slot) {
  banner("        Saturn System Initialize         \n");
  if (!system_initialize()) {
    ALOGE("Saturn initialize fail\n");
    slot->step = 1;
    return;
  }
  slot->step = 3;
}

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
    setTunerTask(&SubTask(), eTask_Initialize, 3);
    setTunerTask(&MainTask(), eTask_WakeUp, 1);
  } else {
    setTunerTask(&SubTask(), eTask_AllFreqScan, 1);
    Timers().scan = 15;
  }
}

// ---- task 3 ----

namespace {

void post_current() { postAppEvent(APP_OPCODE_CURRENT_SERVICE, &CurrentStation()); }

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

void sLoad_LSM(TunerTask* slot) {
  ALOGI("sLoad_LSM\n");
  StationRecord& cur = CurrentStation();
  StationRecord last;
  ClearStation(&last);
  if (GetStationByUid(1, &last) != 1) ClearStation(&last);
  cur = last;
  if (cur.Freq != 0 && cur.Eid != 0 && cur.Sid != 0) {
    setTunerTask(slot, eTask_ServiceSelect, 1);
  } else {
    cur.Sid = 0;
    cur.Intrcompid = 0;
    SetLabel(cur.Esblabel, "No Ensemble Name");
    SetLabel(cur.Svclabel, "Searching...");
    SetLabel(cur.Complabel, "Searching...");
    SaveLastInfo(cur);
    post_current();
    slot->step = 2;
  }
  Commands().gate = 1;
}

void sTracking(TunerTask* slot) {
  if (Timers().tracking.load() != 0) return;
  StationRecord first;
  ClearStation(&first);
  if (first_stored_station(&first)) {
    CurrentStation() = first;
    ALOGI("Tracking: %s Eid:%04X, Sid:%08X, Inid:%04X\n", first.Svclabel, first.Eid, unsigned(first.Sid),
          first.Intrcompid);
    SaveLastInfo(first);
    post_current();
    setTunerTask(slot, eTask_ServiceSelect, 1);
  } else {
    Timers().tracking = 1;
  }
}

// ---- task 2 ----

void mIdleProcess(TunerTask* /*slot*/) {
  // Blending preparation, linking control and announcement switching plug
  // in here; nothing of them runs yet.
}

void sIdle_Process(TunerTask* slot) {
  ALOGI("sIdle_Process\n");
  if (ReconfigRequest* r = Reconfig(slot->tunerId)) {
    std::lock_guard<std::mutex> lk(r->mu);
    if (r->requested.load() == 0) r->busy = 0;
  }
  stop_step(slot);
}

// ---- binding ----

void BindTuningPath() {
  BindTaskEntry(eTask_Initialize, mInitialize);
  BindTaskStep(eTask_Initialize, 1, sReset_Error);
  BindTaskStep(eTask_Initialize, 2, sSystem_Initialize);
  BindTaskStep(eTask_Initialize, 3, sReceiver_Initialize);
  BindTaskEntry(eTask_WakeUp, mWakeUpProcess);
  BindTaskStep(eTask_WakeUp, 1, sLoad_LSM);
  BindTaskStep(eTask_WakeUp, 2, sTracking);
  BindTaskEntry(eTask_Idle, mIdleProcess);
  BindTaskStep(eTask_Idle, 2, sIdle_Process);
}

}  // namespace dab
