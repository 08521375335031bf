// The key and command task: seek keys by seek mode and press kind, the
// station-list choice, DRC, engineer mode, ATM and leaving DAB mode; the
// repeat steps of a held seek key and the test mode's VBER measurement.
#include <dab/encoders.h>
#include <dab/engine.h>
#include <dab/keys.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <dab/tuner.h>
#include <log/log.h>

#include <cstring>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {

namespace {

// The frequency seek's step after its select: the station found is shown.
constexpr uint8_t kSeekShownStep = 10;

au8 g_key_state{0};
EngineerModeState g_engineer;
au8 g_atm_follow{0};


int setting(int i) { return Settings().get(i); }

void post_current() {
  const StationRecord cur = CurrentStation().get();
  postAppEvent(APP_OPCODE_CURRENT_SERVICE, &cur);
}

// Tells the client the FM link is off without changing the following state.
void announce_fm_link_off() {
  DdfState& d = Ddf();
  if (d.fmLink.load() != 1) return;
  d.fmLink = 0;
  postAppEvent(APP_OPCODE_FM_LINK, &d);
  d.fmLink = 1;
}

void log_service(const StationRecord& s) {
  ALOGI("eSeek_Service: %s Eid:%04X, Sid:%08X, Inid:%04X\n", s.Complabel, s.Eid, uint32_t(s.Sid), s.Intrcompid);
}

// CurrentStation cleared to a bare frequency being shown.
void show_frequency(uint32_t freq) {
  StationRecord cur;
  ClearStation(&cur);
  cur.Freq = int32_t(freq);
  cur.Intrcompid = 0;
  SetLabel(cur.Complabel, "Searching...");
  CurrentStation().set(cur);
  SaveLastInfo(cur);
  post_current();
}

// Loads the EsbTable row with the station's keys (or, when `preset`, the
// PresetTable row when no EsbTable row has them); true when a row was found.
bool load_row(StationRecord* st, bool preset) {
  int uid = GetComponentUid(st->Freq, st->Eid, st->Sid, st->Intrcompid);
  if (uid > 1 && GetStationByUid(uid, st)) return true;
  if (!preset) return false;
  int puid = GetPresetUid(st->Freq, st->Eid, st->Sid, st->Intrcompid);
  return puid > 0 && GetPresetByUid(puid, st);
}

void seek_key(int op, int kind) {
  bool up = op == 1;
  int mode = setting(DabSetting::SeekMode);
  ALOGI(up ? "press UP(%d)(%d)" : "press DOWN(%d)(%d)", mode, kind);
  if (mode > 4 || mode < 0) return;
  if (mode <= 2) g_key_state = uint8_t(kind == 2 ? (up ? 1 : 3) : kind == 3 ? (up ? 2 : 4) : 0);
  TunerTask* main = &MainTask();
  StationRecord cur = CurrentStation().get();
  switch (mode) {
    case 0: {
      if (kind != 1 && kind != 2) return;
      StationRecord next;
      if (!Change_Next_by_All_Esb(cur, up, &next)) return;
      cur = next;
      CurrentStation().set(cur);
      announce_fm_link_off();
      SaveLastInfo(cur);
      log_service(cur);
      post_current();
      Timers().backupDelay = 4;
      if (kind == 1) {
        setTunerTask(main, eTask_ServiceSelect, 1);
      } else {
        setTunerTask(main, eTask_ServiceSelect, 13);
        Timers().seekRepeat = 5;
      }
      return;
    }
    case 1: {
      if (kind != 1 && kind != 2) return;
      if (DAB_ReceiverState* rx = Receiver(main->tunerId)) {
        rx->seekUp = up ? 1 : 0;
        rx->seekStartFreq = cur.Freq;
      }
      if (kind == 1) {
        setTunerTask(main, eTask_FreqSeek, 1);
      } else {
        setTunerTask(main, eTask_FreqSeek, 11);
        Timers().seekRepeat = 5;
      }
      return;
    }
    case 2: {
      if (kind != 1 && kind != 2) return;
      show_frequency(gridNeighbour(uint32_t(cur.Freq), up));
      if (kind == 1) {
        setTunerTask(main, eTask_FreqTune, 1);
      } else {
        setTunerTask(main, eTask_FreqTune, 11);
        Timers().seekRepeat = 5;
      }
      return;
    }
    case 3: {
      if (kind != 1) return;
      ALOGI("eSeek_PTY[C]: %s Eid:%04X, Sid:%08X, Inid:%04X, PTY:%d\n", cur.Complabel, cur.Eid, uint32_t(cur.Sid),
            cur.Intrcompid, int(cur.Tbd1));
      int uid = GetComponentUid(cur.Freq, cur.Eid, cur.Sid, cur.Intrcompid);
      StationRecord next;
      int nuid = 0;
      if (!Change_Next_by_PTY(cur, up, &next, &nuid) || nuid == uid) {
        ALOGI("No Same PTY");
        return;
      }
      cur = next;
      CurrentStation().set(cur);
      ALOGI(up ? "eSeek_PTY[N]: %s Eid:%04X, Sid:%08X, Inid:%04X, PTY:%d\n"
               : "eSeek_PTY[P]: %s Eid:%04X, Sid:%08X, Inid:%04X, PTY:%d\n",
            cur.Complabel, cur.Eid, uint32_t(cur.Sid), cur.Intrcompid, int(cur.Tbd1));
      setTunerTask(main, eTask_ServiceSelect, 1);
      return;
    }
    case 4: {
      if (kind != 1) return;
      announce_fm_link_off();
      StationRecord next;
      if (!Change_Next_by_Preset(cur, up, &next)) return;
      cur = next;
      CurrentStation().set(cur);
      SaveLastInfo(cur);
      log_service(cur);
      post_current();
      setTunerTask(main, eTask_ServiceSelect, 1);
      Timers().backupDelay = 4;
      return;
    }
    default:
      return;
  }
}

void station_list(const StationRecord& playing) {
  CommandState& c = Commands();
  StationRecord cur = CurrentStation().get();
  int freq = c.slFreq.load(), eid = c.slEid.load(), sid = c.slSid.load(), icid = c.slCompId.load();
  ALOGI("press StationList(%d)", freq);
  if (freq == cur.Freq && eid == cur.Eid && sid == cur.Sid && icid == cur.Intrcompid) {
    postAppEvent(APP_OPCODE_SERVICE_INFO, &cur);
    return;
  }
  cur.Freq = freq;
  cur.Eid = uint16_t(eid);
  cur.Sid = sid;
  cur.Intrcompid = uint16_t(icid);
  if (!load_row(&cur, true)) {
    // Not stored: nothing of the station before belongs to it. The tune
    // reads its names from the air; until then it shows as searched for.
    ClearStation(&cur);
    cur.Freq = freq;
    cur.Eid = uint16_t(eid);
    cur.Sid = sid;
    cur.Intrcompid = uint16_t(icid);
    SetLabel(cur.Complabel, "Searching...");
  }
  SaveLastInfo(cur);
  if (cur.Primaryflag == 1 && (int(cur.Sqcount) < setting(DabSetting::SqAvaiCount) ||
                               int(cur.Sq) < setting(DabSetting::SeekStopLevel))) {
    ALOGI("Check Best AF");
    StationRecord best = cur;
    if (GetBestTarget(&best) == 1) cur = best;
    // Only the service on the very frequency and ensemble that plays needs
    // no tune; it is shown as it plays. The same service found elsewhere
    // (or nothing better than the choice) is tuned like any other choice:
    // its names over the playing ensemble's audio would name what is not heard.
    if (cur.Ecc == playing.Ecc && cur.Sid == playing.Sid && cur.Freq == playing.Freq && cur.Eid == playing.Eid) {
      cur = playing;
      CurrentStation().set(cur);
      SaveLastInfo(cur);
      postAppEvent(APP_OPCODE_SERVICE_INFO, &cur);
      return;
    }
    SaveLastInfo(cur);
  }
  // Shown once chosen: the other threads never see a choice half made.
  CurrentStation().set(cur);
  announce_fm_link_off();
  ALOGI("Message: Freq:%d %s Eid:%04X, Sid:%08X, Inid:%04X\n", cur.Freq, cur.Complabel, cur.Eid, uint32_t(cur.Sid),
        cur.Intrcompid);
  post_current();
  setTunerTask(&MainTask(), eTask_ServiceSelect, 1);
  Timers().backupDelay = 4;
}

void drc() {
  int value = setting(DabSetting::Drc);
  ALOGI("DRC Setting: %d", value);
  bool ok = false;
  uint8_t mainId = MainTask().tunerId, subId = SubTask().tunerId;
  DAB_ReceiverState* m = Receiver(mainId);
  DAB_ReceiverState* s = Receiver(subId);
  if (m && SYS_Command([&] { return SetControlFlags_cmd(mainId, 0, uint32_t(value), 0); }, &m->controlFlags))
    ok = s && SYS_Command([&] { return SetControlFlags_cmd(subId, 0, uint32_t(value), 0); }, &s->controlFlags);
  if (!ok) ALOGE("[Error] DRC Setting");
}

void engineer(int value) {
  EngineerModeState& e = g_engineer;
  TunerTask& m = MainTask();
  TunerTask& s = SubTask();
  if (value == 1) {
    e.mainTask = m.task.load();
    e.mainStep = m.step.load();
    e.subTask = s.task.load();
    e.subStep = s.step.load();
    e.flag = 1;
    e.vberTarget = 2;
    setTunerTask(&m, eTask_TestMode, 1);
    ALOGI("Engineer Mode");
    return;
  }
  if (e.flag.load() != 1) return;
  e.mainTask = m.task.load();
  e.mainStep = m.step.load();
  if (e.vberTarget.load() == 2) {
    e.subTask = s.task.load();
    e.subStep = s.step.load();
  }
  e.flag = 0;
  setTunerTask(&m, eTask_TestMode, 2);
  Commands().statusMode = 0;
  ALOGI("Normal Mode");
}

void atm_tune() {
  CommandState& c = Commands();
  ALOGI(" DAB_OPCODE_ATMTUNE  Freq %d Eid %x Sid %x Intrcompid %x\r\n", c.atmFreq.load(), c.atmEid.load(),
        c.atmSid.load(), c.atmCompId.load());
  StationRecord cur;
  ClearStation(&cur);
  cur.Freq = c.atmFreq.load();
  cur.Eid = uint16_t(c.atmEid.load());
  cur.Sid = c.atmSid.load();
  cur.Intrcompid = uint16_t(c.atmCompId.load());
  if (load_row(&cur, false)) {
    setTunerTask(&MainTask(), eTask_ServiceSelect, 1);
  } else {
    cur.Eid = 0;
    cur.Sid = 0;
    cur.Intrcompid = 0;
    SetLabel(cur.Complabel, "Searching...");
    setTunerTask(&MainTask(), eTask_FreqTune, 1);
  }
  CurrentStation().set(cur);
  SaveLastInfo(cur);
  post_current();
  if (g_atm_follow.load() == 1) c.statusMode = 1;
}

bool held(uint8_t ks) { return ks == 1 || ks == 3; }
bool released(uint8_t ks) { return ks == 2 || ks == 4; }

}  // namespace

au8& KeyState() { return g_key_state; }
EngineerModeState& EngineerMode() { return g_engineer; }
au8& AtmFollow() { return g_atm_follow; }

void keyCommandTask() {
  CmdQueue& q = KeyQueue();
  // While the chip is (re)initialised a key would take the main slot from
  // under it: keys wait in the queue until the receivers are back.
  if (getTask(&MainTask()) == eTask_Initialize) return;
  if (q.empty()) return;
  const StationRecord playing = CurrentStation().get();
  uint8_t e[kCmdEntrySize];
  if (!q.pop(e)) return;
  uint8_t op = e[0], arg = e[1];
  // A seek key stops a frequency seek, unless the seek has already shown and
  // selected the station it found: stopping it there would only tune that
  // station once more and lose the key, which then seeks on.
  if (getTask(&MainTask()) == eTask_FreqSeek && getStep(&MainTask()) != kSeekShownStep && (op == 1 || op == 2) &&
      arg != 3) {
    setTunerTask(&MainTask(), eTask_FreqTune, 1);
    return;
  }
  switch (op) {
    case 1:
    case 2: seek_key(op, arg); break;
    case 3: station_list(playing); break;
    case 64:
      if (arg == 4) drc();
      break;
    case 240: engineer(arg); break;
    case 242: g_atm_follow = arg; break;
    case 243: atm_tune(); break;
    case 244:
      ALOGI("Release DAB Mode");
      setTunerTask(&MainTask(), eTask_ServiceSelect, 15, kDoneBit);
      break;
    default: ALOGE("Invalid Key\n"); break;
  }
}

void sTune_NextFrequency(TunerTask* slot) {
  uint8_t ks = g_key_state.load();
  if (released(ks)) {
    setTunerTask(slot, eTask_FreqTune, 1);
    return;
  }
  if (!held(ks) || Timers().seekRepeat.load() != 0) return;
  show_frequency(gridNeighbour(uint32_t(CurrentStation().get().Freq), ks == 1));
  Timers().seekRepeat = 5;
}

void sSeek_NextService(TunerTask* slot) {
  uint8_t ks = g_key_state.load();
  if (released(ks)) {
    setTunerTask(slot, eTask_ServiceSelect, 1);
    return;
  }
  if (!held(ks) || Timers().seekRepeat.load() != 0) return;
  StationRecord cur = CurrentStation().get();
  StationRecord next;
  if (!Change_Next_by_All_Esb(cur, ks == 1, &next)) return;
  cur = next;
  CurrentStation().set(cur);
  SaveLastInfo(cur);
  log_service(cur);
  post_current();
  Timers().seekRepeat = 5;
}

void sSeek_NextFrequency(TunerTask* slot) {
  uint8_t ks = g_key_state.load();
  DAB_ReceiverState* rx = Receiver(slot->tunerId);
  const StationRecord cur = CurrentStation().get();
  if (!rx) return;
  if (released(ks)) {
    // One grid step back, so that the seek's first tune lands on the shown one.
    uint32_t f = gridNeighbour(uint32_t(cur.Freq), ks == 4);
    CurrentStation().edit([f](StationRecord& st) { st.Freq = int32_t(f); });
    rx->seekStartFreq = int32_t(f);
    setTunerTask(slot, eTask_FreqSeek, 1);
    return;
  }
  if (Timers().seekRepeat.load() != 0) return;
  if (held(ks)) {
    rx->seekStartFreq = cur.Freq;
    rx->seekUp = ks == 1 ? 1 : 0;
  }
  show_frequency(gridNeighbour(uint32_t(cur.Freq), rx->seekUp.load()));
  Timers().seekRepeat = 5;
}

namespace {

void vber(bool start) {
  EngineerModeState& e = g_engineer;
  uint32_t count = start ? 10 : 0;
  const char* err = start ? "[Error] Start VBER" : "[Error] Stop VBER";
  uint8_t mainId = MainTask().tunerId;
  DAB_ReceiverState* m = Receiver(mainId);
  uint8_t sc = CurrentStation().get().Subchid;
  if (!m || !SYS_Command([&] { return SetVBER_cmd(mainId, sc, count, 0); }, &m->vber)) ALOGE("%s", err);
  MainTask().task = e.mainTask.load();
  MainTask().step = e.mainStep.load();
  if (e.vberTarget.load() != 2) return;
  uint8_t subId = SubTask().tunerId;
  DAB_ReceiverState* s = Receiver(subId);
  uint8_t tc = TargetStation().get().Subchid;
  if (!s || !SYS_Command([&] { return SetVBER_cmd(subId, tc, count, 0); }, &s->vber)) ALOGE("%s", err);
  SubTask().task = e.subTask.load();
  SubTask().step = e.subStep.load();
}

}  // namespace

void sTestMode_Enable(TunerTask*) {
  ALOGI("sTestMode_Enable");
  vber(true);
}

void sTestMode_Disable(TunerTask*) {
  ALOGI("sTestMode_Disable");
  vber(false);
}

void BindKeys() {
  Hooks().keyCommandTask = keyCommandTask;
  BindTaskStep(eTask_FreqTune, 11, sTune_NextFrequency);
  BindTaskStep(eTask_ServiceSelect, 13, sSeek_NextService);
  BindTaskStep(eTask_FreqSeek, 11, sSeek_NextFrequency);
  BindTaskStep(eTask_TestMode, 1, sTestMode_Enable);
  BindTaskStep(eTask_TestMode, 2, sTestMode_Disable);
}

}  // namespace dab
