/*
 * Runs two tuner slots as small state machines: a slot holds a task byte and a step byte, and
 * runTunerTasks calls the functions bound to them, the main slot first and then the sub slot. Step
 * functions move a slot on by storing its next step or task. The records they share (stations,
 * ensembles, counters, announcements) live here as globals behind accessors. The two ticks run
 * down the timeouts and raise periodic work, while the queues carry small messages under a lock.
 * initTunerTasks gives the slots tuner ids 1 and 2, without which Receiver() and Reconfig() find
 * no record for them.
 */
#include <dab/dataservices.h>
#include <dab/engine.h>
#include <dab/fig.h>
#include <dab/quality.h>
#include <dab/steadylog.h>
#include <log/log.h>
#include <nbus/NBusCmd.h>

#include <cstdio>
#include <cstring>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {

// ---- queues ----

CmdQueue::CmdQueue() : mu_(Lock::createMutex()) {
  memset(cmd_, 0, sizeof cmd_);
  memset(bg_, 0, sizeof bg_);
}

CmdQueue::~CmdQueue() { Lock::deleteMutex(mu_); }

namespace {
// Scoped lock: the queue methods return from several places, and the destructor releases the mutex
// on each of those paths.
struct Held {
  explicit Held(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Held() { pthread_mutex_unlock(m_); }
  pthread_mutex_t* m_;
};
// Steps a ring index, wrapping from kQueueSlots - 1 to 0.
uint32_t next(uint32_t i) { return (i + 1) % kQueueSlots; }
}  // namespace

// Stores one command and returns 1, or 0 when the ring is full. A length outside 0 to
// kCmdEntryData is clamped, and a null pointer stores an entry of zeros.
int CmdQueue::push(const uint8_t* bytes, int n) {
  Held h(mu_);
  // One slot stays unused so that a full ring differs from an empty one: head_ == tail_ means
  // empty, so at most kQueueSlots - 1 entries wait.
  if (next(tail_) == head_) return 0;
  if (n < 0) n = 0;
  if (n > kCmdEntryData) n = kCmdEntryData;
  // The slot still holds its former entry; clearing it keeps old bytes from trailing a shorter
  // command.
  memset(cmd_[tail_], 0, kCmdEntryData);
  if (bytes && n) memcpy(cmd_[tail_], bytes, size_t(n));
  tail_ = next(tail_);
  return 1;
}

// Queues a one-byte command unless an entry starting with that byte already waits. The result 0
// covers both that duplicate and a full ring.
int CmdQueue::push_unique(uint8_t byte) {
  Held h(mu_);
  for (uint32_t i = head_; i != tail_; i = next(i))
    if (cmd_[i][0] == byte) return 0;
  if (next(tail_) == head_) return 0;
  memset(cmd_[tail_], 0, kCmdEntryData);
  cmd_[tail_][0] = byte;
  tail_ = next(tail_);
  return 1;
}

// Takes the oldest entry, always kCmdEntrySize bytes. On an empty queue it returns false and
// leaves out untouched.
bool CmdQueue::pop(uint8_t out[kCmdEntrySize]) {
  Held h(mu_);
  if (head_ == tail_) return false;
  memcpy(out, cmd_[head_], kCmdEntrySize);
  head_ = next(head_);
  return true;
}

// Queues a pair of words in bg_, which shares head_ and tail_ with cmd_. A slot filled here has to
// be taken with bgpop: pop() would read the cmd_ bytes of the same slot instead.
int CmdQueue::bgpush(uint32_t first, uint32_t second) {
  Held h(mu_);
  if (next(tail_) == head_) {
    ALOGE("bgpush failed. msg queue is full!!");
    return 0;
  }
  memset(bg_[tail_], 0, 20);
  memcpy(bg_[tail_], &first, 4);
  memcpy(bg_[tail_] + 4, &second, 4);
  tail_ = next(tail_);
  // Rearms the message in bgpop, so the next time the queue runs dry it is logged once more.
  empty_logged_ = false;
  return 1;
}

bool CmdQueue::bgpop(uint32_t* first, uint32_t* second) {
  Held h(mu_);
  if (head_ == tail_) {
    // The drain finds the queue empty most of the time: once is enough.
    if (!empty_logged_) ALOGE("bgpop failed. msg queue is empty!!");
    empty_logged_ = true;
    return false;
  }
  memcpy(first, bg_[head_], 4);
  memcpy(second, bg_[head_] + 4, 4);
  head_ = next(head_);
  return true;
}

bool CmdQueue::empty() {
  Held h(mu_);
  return head_ == tail_;
}

// Drops what waits by moving the indices only. The old bytes may stay, because every push clears
// its slot before filling it.
void CmdQueue::reset() {
  Held h(mu_);
  head_ = tail_ = 0;
  empty_logged_ = false;
}

int CmdQueue::count() {
  Held h(mu_);
  // Adding kQueueSlots first keeps the difference from going below zero after a wrap: head_ 3 and
  // tail_ 1 give kQueueSlots - 2 entries.
  return int((tail_ + kQueueSlots - head_) % kQueueSlots);
}

// Built on the first call, so code that runs during static initialisation can already use it.
CmdQueue& KeyQueue() {
  static CmdQueue q;
  return q;
}
CmdQueue& FollowQueue() {
  static CmdQueue q;
  return q;
}
CmdQueue& SqUpdateQueue() {
  static CmdQueue q;
  return q;
}

// ---- records ----

namespace {
TunerTask g_main, g_sub;
DAB_ReceiverState g_rx[2];
GlobalReplies g_replies;
SharedStation g_current, g_target;
EnsembleInfo g_main_ens, g_sub_ens;
ReconfigRequest g_reconfig[2];
DdfState g_ddf;
BlendPrep g_blend;
AlignState g_align;
DriftTracking g_drift;
DelayMemDab g_delay_dab;
DelayMemFm g_delay_fm;
AnnouncementState g_ann;
Counters g_timers;
CommandState g_cmd;
EngineHooks g_hooks;
std::atomic<EventSink> g_sink{nullptr};
}  // namespace

TunerTask& MainTask() { return g_main; }
TunerTask& SubTask() { return g_sub; }
// Receiver ids are 1 and 2, stored at index 0 and 1; any other id gives null, which callers with
// an unchecked id must test.
DAB_ReceiverState* Receiver(int id) { return id == 1 || id == 2 ? &g_rx[id - 1] : nullptr; }
GlobalReplies& Replies() { return g_replies; }
SharedStation& CurrentStation() { return g_current; }
SharedStation& TargetStation() { return g_target; }

// Hands out a copy made under the lock. Changing the copy does not change the shared record until
// it is passed to set().
StationRecord SharedStation::get() const {
  std::lock_guard<std::mutex> lk(mu_);
  return rec_;
}

void SharedStation::set(const StationRecord& r) {
  std::lock_guard<std::mutex> lk(mu_);
  rec_ = r;
}

void SharedStation::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  ClearStation(&rec_);
}
EnsembleInfo& MainEnsemble() { return g_main_ens; }
EnsembleInfo& SubEnsemble() { return g_sub_ens; }
// Any id that is not the main slot's current one gives the sub ensemble, so an unknown id does not
// fail here as it does in Receiver().
EnsembleInfo& EnsembleOf(int tunerId) { return tunerId == g_main.tunerId.load() ? g_main_ens : g_sub_ens; }
ReconfigRequest* Reconfig(int tunerId) { return tunerId == 1 || tunerId == 2 ? &g_reconfig[tunerId - 1] : nullptr; }
DdfState& Ddf() { return g_ddf; }
BlendPrep& Blend() { return g_blend; }
AlignState& Align() { return g_align; }
DriftTracking& Drift() { return g_drift; }
DelayMemDab& DelayDab() { return g_delay_dab; }
DelayMemFm& DelayFm() { return g_delay_fm; }
AnnouncementState& Announcement() { return g_ann; }
Counters& Timers() { return g_timers; }
CommandState& Commands() { return g_cmd; }
EngineHooks& Hooks() { return g_hooks; }

void SetEventSink(EventSink sink) { g_sink = sink; }

int postAppEvent(int id, const void* data) {
  // The sink is loaded once, so one that is cleared between the test and the call cannot turn into
  // a null call. Without a sink the event is dropped and 0 returned.
  EventSink s = g_sink.load();
  return s ? s(id, data) : 0;
}

// Claims the re-read of an ensemble. busy stays set from here until the idle task's steps have
// finished, so a second request meanwhile is refused; requested is cleared earlier, when
// mIdleProcess starts the reading.
bool ReconfigRequest::request(uint8_t k, bool needNotRequested) {
  std::lock_guard<std::mutex> lk(mu);
  if (busy != 0 || (needNotRequested && requested != 0)) return false;
  requested = 1;
  busy = 1;
  kind = k;
  return true;
}

// ---- task table ----

namespace {

// A task's row. Steps not named are null, and TaskStepCount stops at the first null, so the names
// must follow one another without a gap.
struct TaskDef {
  const char* name;
  bool hasEntry;
  const char* steps[kMaxSteps];
};

// Position is the number: row 0 is task 1, and the first name in a row is step 1. The step numbers
// written in the task functions and in BindTuningPath depend on this order, for example step 11 of
// eTask_ServiceSelect is sService_Select.
const TaskDef kTasks[kTaskCount] = {
    {"eTask_Initialize", true, {"sReset_Error", "sSystem_Initialize", "sReceiver_Initialize"}},
    {"eTask_Idle",
     true,
     {"sCREATE_TARGETLIST", "sIdle_Process", "sGet_Ensemble_Info", "sCheck_Service_Info", "sCheck_Component_Info",
      "sCheck_Component_Property", "sCheck_SubChannel_Info", "sUpdateReconfiguration"}},
    {"eTask_WakeUp", true, {"sLoad_LSM", "sTracking"}},
    {"eTask_FreqTune",
     false,
     {"sTune_to", "sWait_DabSignal", "sWait_MciSi", "sGet_Ensemble_Info", "sCheck_Service_Info",
      "sCheck_Component_Info", "sCheck_Component_Property", "sCheck_SubChannel_Info", "sService_Select",
      "sData_Service_Selcet", "sTune_NextFrequency", "sTune_Fail"}},
    {"eTask_ServiceSelect",
     true,
     {"sCREATE_TARGETLIST", "sTune_to", "sWait_DabSignal", "sWait_MciSi", "sGet_Ensemble_Info",
      "sSearch_Ensemble_DB", "sCheck_Service_Info", "sCheck_Component_Info", "sCheck_Component_Property",
      "sCheck_SubChannel_Info", "sService_Select", "sData_Service_Selcet", "sSeek_NextService", "sTune_Fail",
      "sModeChange_ResetBlending"}},
    {"eTask_FreqSeek",
     false,
     {"sTune_to", "sWait_DabSignal", "sWait_MciSi", "sGet_Ensemble_Info", "sCheck_Service_Info",
      "sCheck_Component_Info", "sCheck_Component_Property", "sCheck_SubChannel_Info", "sService_Select",
      "sData_Service_Selcet", "sSeek_NextFrequency", "sTune_Fail"}},
    {"eTask_TestMode", false, {"sTestMode_Enable", "sTestMode_Disable"}},
    {"eTask_AllFreqScan", true, {"sAbortScan2", "sLoadGridTable", "sStartScan2", "sAll_Freq_WaitProcess"}},
    {"eTask_LivingBandScan",
     true,
     {"sAbortScan2", "sLoadGridTable", "sStartScan2", "sLiving_WaitProcess", "sSelectServiceBeforeBlendig"}},
    {"eTask_Blending",
     false,
     {"sBlending_AbortScan", "sBlending_TuneTo", "sBlending_WaitSignal", "sBlending_WaitMci",
      "sBlending_Get_Ensemble_Info", "sBlending_SearchEnsemble", "Check_Service_Info",
      "sBlending_CheckComponentInfo", "sBlending_CheckComponentProperty", "sBlending_CheckSubChannelInfo",
      "sBlending_ServiceSelect", "sBlending_Tune_Ok", "sBlending_Tune_Fail", "sBlending_TimeAlignment",
      "sBlending_StartBlending"}},
};

// Null means nothing is bound; run_slot passes over such an entry or step without an error.
std::atomic<TaskFn> g_entries[kTaskCount];
std::atomic<TaskFn> g_steps[kTaskCount][kMaxSteps];

bool task_ok(int task) { return task >= 1 && task <= kTaskCount; }

}  // namespace

const char* TaskName(int task) { return task_ok(task) ? kTasks[task - 1].name : ""; }

int TaskStepCount(int task) {
  if (!task_ok(task)) return 0;
  int n = 0;
  while (n < kMaxSteps && kTasks[task - 1].steps[n]) n++;
  return n;
}

const char* TaskStepName(int task, int step) {
  // A bad task has a step count of 0, so the range test fails before the table is indexed.
  return step >= 1 && step <= TaskStepCount(task) ? kTasks[task - 1].steps[step - 1] : "";
}

bool TaskHasEntry(int task) { return task_ok(task) && kTasks[task - 1].hasEntry; }

// A task declared without an entry ignores the binding silently.
void BindTaskEntry(int task, TaskFn fn) {
  if (TaskHasEntry(task)) g_entries[task - 1] = fn;
}

void BindTaskStep(int task, int step, TaskFn fn) {
  if (step >= 1 && step <= TaskStepCount(task)) g_steps[task - 1][step - 1] = fn;
}

void UnbindAllTasks() {
  for (auto& e : g_entries) e = nullptr;
  for (auto& t : g_steps)
    for (auto& s : t) s = nullptr;
}

// Both bytes are written whole, so done bits from the former task vanish unless passed as flags.
// That is what lets the new task's entry run.
void setTunerTask(TunerTask* slot, uint8_t task, uint8_t step, uint8_t taskFlags, uint8_t stepFlags) {
  slot->task = uint8_t(task | taskFlags);
  slot->step = uint8_t(step | stepFlags);
}

// Leaves the step byte as it is; the caller sets the step itself when the new task should start
// elsewhere.
void setTaskOnly(TunerTask* slot, uint8_t task) { slot->task = task; }
uint8_t getTask(const TunerTask* slot, uint8_t clearBits) { return uint8_t(slot->task.load() & ~clearBits); }
uint8_t getStep(const TunerTask* slot, uint8_t clearBits) { return uint8_t(slot->step.load() & ~clearBits); }

namespace {

// Runs one round of a slot: first the task's entry, then its current step. The top bit of either
// byte marks it done, as the value is then negative as int8_t. Task byte 0x85 reads as -123, so
// the entry is skipped, while the masked value 5 still selects the steps of task 5.
void run_slot(TunerTask* slot) {
  uint8_t task_byte = slot->task.load();
  int8_t task = int8_t(task_byte);
  if (task > 0 && task <= kTaskCount) {
    TaskFn entry = g_entries[task - 1].load();
    if (entry) entry(slot);
  }
  int t = task_byte & 0x7F;
  // Read after the entry has run, so a step chosen by the entry runs in the same round;
  // mIdleProcess starts the re-read at step 3 this way.
  int8_t step = int8_t(slot->step.load());
  if (step > 0 && task_ok(t) && step <= TaskStepCount(t)) {
    TaskFn fn = g_steps[t - 1][step - 1].load();
    if (fn) fn(slot);
  }
}

}  // namespace

void runTunerTasks() {
  // exchange takes the flag and clears it at once, so one restart is handled once. It comes before
  // the slots run, so that they start this round from the state the hook sets.
  if (g_replies.restarted.exchange(0)) {
    if (auto f = Hooks().chipRestarted) f();
  }
  run_slot(&g_main);
  // While the preparation waits for a DAB target's reply the sub tuner holds.
  if (g_ddf.prepState.load() == 4 && g_blend.targetKind.load() == 1) return;
  run_slot(&g_sub);
}

// ---- status report ----

namespace {

// A station's label ends within its field; the report's copy ends there
// too, whatever the record holds.
void copy_label(char (&dst)[kLabelSize], const char (&src)[kLabelSize]) {
  memset(dst, 0, sizeof dst);
  memcpy(dst, src, strnlen(src, sizeof dst - 1));
}

// Describes what the sub slot is doing; a task other than the two scans and blending leaves the
// text empty.
void bg_scan_text(char (&out)[18]) {
  char buf[32] = {};
  int task = g_sub.task.load() & 0x7F;
  int step = g_sub.step.load() & 0x7F;
  if (task == eTask_AllFreqScan) {
    snprintf(buf, sizeof buf, "All Scan");
  } else if (task == eTask_LivingBandScan) {
    if (step == 5)
      snprintf(buf, sizeof buf, "PrepareBlending");
    else
      snprintf(buf, sizeof buf, "Living Scan(%d)", g_timers.livingScan.load());
  } else if (task == eTask_Blending) {
    snprintf(buf, sizeof buf, "%s", step <= 13 ? "Alternative Tune" : step == 14 ? "TimeAlignment" : "Blendig...");
  }
  memset(out, 0, sizeof out);
  // Copies at most 17 characters, so the last byte of out keeps its zero whatever the length of
  // the text.
  memcpy(out, buf, sizeof out - 1);
}

}  // namespace

void reportTunerStatus() {
  if (g_timers.statusPeriod.load() != 0) return;
  // Rearmed before the mode is looked at, so the check repeats every three 100 ms ticks even while
  // no report is wanted.
  g_timers.statusPeriod = 3;
  int mode = g_cmd.statusMode.load();
  if (mode != 1 && mode != 2) return;
  const TunerTask& slot = mode == 1 ? g_main : g_sub;
  // One copy serves the whole report, so its fields belong to the same station even if another
  // thread changes the record meanwhile.
  const StationRecord st = mode == 1 ? g_current.get() : g_target.get();
  DAB_ReceiverState* rx = Receiver(slot.tunerId.load());
  DAB_ReceiverState* main_rx = Receiver(g_main.tunerId.load());
  if (!rx || !main_rx) return;
  TunerStatusReport r;
  memset(&r, 0, sizeof r);
  // Holds the mode, 1 for the main slot and 2 for the sub slot; the slot's actual tuner id goes
  // into dabSts.
  r.tunerId = uint8_t(mode);
  r.freq = uint32_t(st.Freq);
  r.eid = st.Eid;
  copy_label(r.esbLabel, st.Esblabel);
  r.sid = st.Sid;
  copy_label(r.svcLabel, st.Complabel);
  r.scid = st.Scid;
  r.primaryFlag = st.Primaryflag;
  r.ecc = st.Ecc;
  r.dabRf = rx->dabRf;
  r.ficVal = rx->ficVal;
  r.ficBerMant = rx->ficBerMant;
  r.ficBerExp = rx->ficBerExp;
  // These three values come from the main receiver even when the sub tuner is reported.
  r.vberVal = main_rx->vberVal;
  r.vberMant = main_rx->vberMant;
  r.vberExp = main_rx->vberExp;
  r.snrVal = rx->snrVal;
  r.snr = rx->snr;
  r.rssiVal = rx->rssiVal;
  r.rssi = rx->rssi;
  snprintf(r.rsError, sizeof r.rsError, "TBD");
  r.sq = rx->sq;
  r.aq = rx->aq;
  r.subChid = st.Subchid;
  r.ptLevel = st.Ptlevel;
  r.pty = uint8_t(st.Tbd1);
  r.announcement = st.Asu;
  r.announcementSwitch = mode == 1 ? g_ann.switchState.load() : 0;
  r.dabSts = slot.tunerId;
  bg_scan_text(r.bgScanSts);
  r.srcSel = g_main.tunerId;
  r.verMajor = g_replies.version.major;
  r.verMinor = g_replies.version.minor;
  postAppEvent(APP_OPCODE_TUNER_STATUS, &r);
}

// ---- counters ----

void DAB_Tick1s() {
  Counters& c = g_timers;
  CountDown(c.livingScan);
  CountDown(c.scan);
  CountDown(c.tracking);
  // requestSave tests both backupDelay and backupFlag, so a save that is due but not yet done is
  // not armed again.
  if (CountDown(c.backupDelay)) c.backupFlag = 1;
  CountDown(c.annTimer);
  CountDown(c.annWait);
  if (g_ddf.fmLink.load() == 1) c.linkBackHold++;
  CountDown(c.weakSignal);
  if (CountDown(c.fmRetry)) {
    // A 2 that still waits in the queue is not added a second time.
    FollowQueue().push_unique(2);
    g_ddf.fmStatus = 3;
  }
  // fetch_add returns the old value, hence the + 1: counting from 0, the tenth tick gives 10 and
  // raises a request. sTune_to and sUpdateReconfiguration set the counter back to 0, which starts
  // the ten seconds again.
  uint16_t s = uint16_t(c.seconds.fetch_add(1) + 1);
  if (s % 10 == 0) {
    // The true makes this periodic request give way to one that is already pending.
    ReconfigRequest* r = Reconfig(g_main.tunerId.load());
    if (r) r->request(4, true);
  }
}

// Timeouts stored in tune count these ticks: the 20 set by sTune_to lasts 2 seconds and the 80 for
// the next wait 8 seconds.
void DAB_Tick100ms() {
  Counters& c = g_timers;
  CountDown(c.tune);
  CountDown(c.blend);
  CountDown(c.sqFailHold);
  CountDown(c.ddfStartHold);
  CountDown(c.reconfigDelay);
  CountDown(c.seekRepeat);
  CountDown(c.statusPeriod);
  CountDown(c.labelHold);
}

// ---- start ----

namespace {

void reset_receiver(DAB_ReceiverState& r) {
  // Atomics cannot be memset; rebuild the record in place.
  r.~DAB_ReceiverState();
  // The record is rebuilt at the same address, so pointers obtained from Receiver() still refer to
  // it.
  new (&r) DAB_ReceiverState();
}

template <typename T>
void renew(T& rec) {
  rec.~T();
  new (&rec) T();
}

}  // namespace

// Puts the shared records back to their starting state. The task functions must not run meanwhile,
// since records are destroyed and rebuilt in place without a lock.
void initTunerTasks() {
  // The rounds start over: each line's first comes again.
  SteadyLines().reset();
  renew(g_timers);
  renew(g_main);
  renew(g_sub);
  // Must follow renew(), which would wipe the ids again.
  g_main.tunerId = 1;
  g_sub.tunerId = 2;
  Settings().set_defaults();
  g_current.clear();
  g_target.clear();
  memset(&g_main_ens, 0, sizeof g_main_ens);
  memset(&g_sub_ens, 0, sizeof g_sub_ens);
  // These records contain their own mutex, so the fields are cleared under it and the objects stay
  // alive.
  for (auto& r : g_reconfig) {
    std::lock_guard<std::mutex> lk(r.mu);
    r.requested = 0;
    r.busy = 0;
    r.kind = 0;
  }
  for (auto& r : g_rx) reset_receiver(r);
  renew(g_ddf);
  renew(g_blend);
  renew(g_align);  // level 4096
  renew(g_drift);
  memset(&g_delay_dab, 0, sizeof g_delay_dab);
  memset(&g_delay_fm, 0, sizeof g_delay_fm);
  renew(g_ann);
  renew(g_replies);
  g_cmd.avMode = 0;
  // Nothing of a stopped engine reaches the new one: keys, heard link sets,
  // announcement tables.
  KeyQueue().reset();
  FollowQueue().reset();
  DAB_ResetFigState();
  DAB_ResetSignalQualityAverage();
  DAB_CrcInit();
}

}  // namespace dab
