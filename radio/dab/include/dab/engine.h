#pragma once
// The DAB engine's shared state: tuner slots and their task table, receiver
// states written by the chip message handlers, ensemble records, the
// following, blending and alignment records, countdown counters, the three
// bounded queues, the status report, and the hooks through which the tuner
// tasks, data services and following logic plug into the worker threads.
// Single fields are atomics; records are written whole by one thread, except
// the station records, which several threads share behind a lock.
#include <dab/link.h>
#include <dab/records.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace dab {

using au8 = std::atomic<uint8_t>;
using au16 = std::atomic<uint16_t>;
using au32 = std::atomic<uint32_t>;
using ai32 = std::atomic<int32_t>;

// Decrements unless already 0; true when this call stepped it to 0.
template <typename T>
bool CountDown(std::atomic<T>& c) {
  T v = c.load();
  while (v != 0) {
    if (c.compare_exchange_weak(v, T(v - 1))) return v == 1;
  }
  return false;
}

// ---- bounded queues ----

constexpr int kQueueSlots = 50;
constexpr int kCmdEntrySize = 21;
constexpr int kCmdEntryData = 20;
constexpr int kBgEntrySize = 168;

class CmdQueue {
 public:
  CmdQueue();
  ~CmdQueue();
  CmdQueue(const CmdQueue&) = delete;
  CmdQueue& operator=(const CmdQueue&) = delete;

  int push(const uint8_t* bytes, int n);       // 1, or 0 when full
  int push_unique(uint8_t byte);               // 1, or 0 when full or queued
  bool pop(uint8_t out[kCmdEntrySize]);        // false when empty
  int bgpush(uint32_t first, uint32_t second); // 1, or 0 when full (logged)
  // False when empty; that is logged once until an entry is pushed again.
  bool bgpop(uint32_t* first, uint32_t* second);
  bool empty();
  void reset();
  int count();

 private:
  pthread_mutex_t* mu_;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  bool empty_logged_ = false;
  uint8_t cmd_[kQueueSlots][kCmdEntrySize];
  uint8_t bg_[kQueueSlots][kBgEntrySize];
};

inline int cmdq_push(CmdQueue* q, const uint8_t* bytes, int n) { return q->push(bytes, n); }
inline int cmdq_push_unique(CmdQueue* q, uint8_t byte) { return q->push_unique(byte); }
inline bool cmdq_pop(CmdQueue* q, uint8_t out[kCmdEntrySize]) { return q->pop(out); }
inline int bgpush(CmdQueue* q, uint32_t a, uint32_t b) { return q->bgpush(a, b); }
inline bool bgpop(CmdQueue* q, uint32_t* a, uint32_t* b) { return q->bgpop(a, b); }

CmdQueue& KeyQueue();        // key/command entries for the key task
CmdQueue& FollowQueue();     // following requests: 1 DAB target, 2 FM target
CmdQueue& SqUpdateQueue();   // {frequency, SQ or 255, or SQ | kSqAfterChange}
// A sweep report of a frequency changed and found at once: lowered and
// raised in one write, which writes nothing when the two cancel out.
constexpr uint32_t kSqAfterChange = 1u << 16;

// ---- tuner slots and tasks ----

enum TaskNo : uint8_t {
  eTask_None = 0, eTask_Initialize = 1, eTask_Idle, eTask_WakeUp, eTask_FreqTune, eTask_ServiceSelect,
  eTask_FreqSeek, eTask_TestMode, eTask_AllFreqScan, eTask_LivingBandScan, eTask_Blending,
};
constexpr int kTaskCount = 10;
constexpr int kMaxSteps = 15;
constexpr uint8_t kDoneBit = 0x80;

struct TunerTask {
  au8 tunerId{0};
  au8 task{0};  // bit 7: entry done
  au8 step{0};  // bit 7: stopped
};
TunerTask& MainTask();
TunerTask& SubTask();

using TaskFn = void (*)(TunerTask* slot);

void setTunerTask(TunerTask* slot, uint8_t task, uint8_t step, uint8_t taskFlags = 0, uint8_t stepFlags = 0);
void setTaskOnly(TunerTask* slot, uint8_t task);
uint8_t getTask(const TunerTask* slot, uint8_t clearBits = kDoneBit);
uint8_t getStep(const TunerTask* slot, uint8_t clearBits = kDoneBit);

// The task table: names, step counts, and the functions later bound to them.
const char* TaskName(int task);
int TaskStepCount(int task);
const char* TaskStepName(int task, int step);
bool TaskHasEntry(int task);
// Binding (nullptr unbinds: the entry or step does nothing again).
void BindTaskEntry(int task, TaskFn fn);
void BindTaskStep(int task, int step, TaskFn fn);
void UnbindAllTasks();

void runTunerTasks();
void reportTunerStatus();

// The header of a chip data notification as the dispatcher decodes it.
struct DataHeader {
  uint8_t chunkKind;  // message byte 2
  uint8_t sinkId;     // byte 3
  uint8_t kind;       // bits 7-4 of byte 4
  uint8_t value6;     // bits 7-2 of byte 5
  uint8_t flag1, flag0, flag5;  // bits 1 and 0 of byte 4, bit 0 of byte 5
  uint16_t value11;   // bits 15-5 of bytes 6 and 7
  uint16_t length;    // bytes 8 and 9
};

// Rounds of the other worker threads and the key task; nothing until bound.
struct EngineHooks {
  void (*keyCommandTask)() = nullptr;
  void (*drainDataQueue)() = nullptr;
  void (*drainSqUpdates)() = nullptr;
  void (*ddfStep)() = nullptr;
  // Parsers of chip data; the default drops the data.
  void (*packetData)(uint8_t handle, const DataHeader& h, const uint8_t* data, int len) = nullptr;
  // Queues a data group chunk; false when the queue is full.
  bool (*dataGroup)(uint8_t handle, const DataHeader& h, const uint8_t* data, int len) = nullptr;
  void (*dataGroupReset)() = nullptr;   // empties the data queue
  void (*dataServicesReset)() = nullptr;  // after every service selection
  void (*figHandler)(uint8_t handle, const uint8_t* data, int len) = nullptr;
  void (*dynamicLabel)(uint8_t handle, const DataHeader& h, const uint8_t* data, int len) = nullptr;
  // The chip restarted by itself; called by the runner, before a pass.
  void (*chipRestarted)() = nullptr;
};
EngineHooks& Hooks();

// ---- receiver states ----

constexpr int kMaxEntries = 100;
constexpr int kScanFreqs = 41;
constexpr int kTextSize = 256;  // version texts: 255 bytes and the zero

struct DAB_ReceiverState {
  au32 handle{0};
  // Reply status slots.
  ReplyStatus abortScan{0}, startScan{0}, selectService{0}, labelNotifier{0}, qualityNotifier{0},
      audioStatusNotifier{0}, reply12{0}, reply14{0}, replyD7{0}, loadGrid{0}, tuneStatusNot{0},
      annSwitching{0}, audioPropsNot{0}, vber{0}, registerSink{0}, unregisterSink{0}, controlFlags{0},
      figFilter{0}, servPropsNotifier{0}, servListNotifier{0}, createContext{0}, tune{0}, ensembleInfo{0},
      serviceInfo{0}, componentInfo{0}, componentProperty{0}, subChannelInfo{0};
  // Reception state reply.
  au8 recvState0{0}, recvState1{0}, recvFlag{0};
  // Quality notification.
  au32 qualityValue{0};
  au8 rssiValid{0}, snrValid{0}, berValid{0}, qualFlag7{0}, qualFlag5{0}, qualFlag4{0};
  std::atomic<int8_t> rssi{0}, snr{0}, berExp{0};
  au8 berMant{0};
  au8 sq{0}, sqSmoothed{0}, aq{0};
  // Raw values of the status report.
  au8 dabRf{0}, ficVal{0}, ficBerMant{0}, vberVal{0}, vberMant{0}, snrVal{0}, rssiVal{0};
  std::atomic<int8_t> ficBerExp{0}, vberExp{0};
  // Tune frequency notification.
  ai32 freq{0};
  au8 tuneFlags0{0};  // the flag byte as received
  au8 signalPresent{0}, mciAvailable{0}, serviceInfoReady{0};
  au8 seekUp{0};
  ai32 seekStartFreq{0};
  // Service list and component property cursors.
  au8 infoError{0};
  au8 serviceIndex{0}, serviceCount{0};
  uint32_t serviceIdList[kMaxEntries] = {};
  au8 propIndex{0}, propCount{0};
  uint8_t propIsSecondary[kMaxEntries] = {};
  uint16_t propComponentId[kMaxEntries] = {};
  uint8_t propValue[kMaxEntries] = {};
  // Scan results.
  au8 scanComplete{0}, scanFoundCount{0}, newEnsembleSeen{0}, bgWaitCount{0};
  int32_t scanFoundFreq[kScanFreqs] = {};
  uint8_t livingMark[kScanFreqs] = {};
  ai32 livingFreq{0};
};
// Tuner id 1 or 2; nullptr otherwise.
DAB_ReceiverState* Receiver(int id);

struct VersionRecord {
  ReplyStatus status{0};
  au8 cause0{0}, cause1{0};
  char sw[kTextSize] = {};
  char hw[kTextSize] = {};
  au8 major{0}, minor{0};  // chip version numbers (chip initialisation)
};

// Reply slots that belong to no receiver.
struct GlobalReplies {
  ReplyStatus createReceiver{0}, audioConcealment{0}, audioMuteParams{0}, timeStretch{0}, audioControl{0},
      prepareBlending{0}, cancelPrepare{0}, startTimeAlignment{0}, startBlending{0}, driftTracking{0},
      systemControl{0}, startup{0xF0};
  VersionRecord version;
  // A start-up report came that no reset waited for: the chip restarted by
  // itself (set by the link thread, taken by the runner).
  au8 restarted{0};
};
GlobalReplies& Replies();

// ---- stations and ensembles ----

struct EnsembleInfo {
  StationRecord hdr;                  // Freq .. Numcomp (Numcomp = entries)
  StationRecord entries[kMaxEntries]; // Sid .. Sqcount used
};

// A station record that the engine's threads share: the task thread tunes
// and shows it, the link thread's FIG parsers and scan reports change
// fields of it, the following step, the status report and the event texts
// read it. A reader takes a copy; a writer puts a whole record or changes
// fields in `edit`. The lock is held for that alone: never across a chip
// transfer, a database call, an event or a wait.
class SharedStation {
 public:
  StationRecord get() const;
  void set(const StationRecord& r);
  void clear();
  template <typename F>
  auto edit(F&& f) -> decltype(f(std::declval<StationRecord&>())) {
    std::lock_guard<std::mutex> lk(mu_);
    return f(rec_);
  }

 private:
  mutable std::mutex mu_;
  StationRecord rec_{};
};
SharedStation& CurrentStation();  // the main tuner's service
SharedStation& TargetStation();   // the sub tuner's
EnsembleInfo& MainEnsemble();
EnsembleInfo& SubEnsemble();
// The ensemble of a receiver's slot: MainEnsemble for the main tuner.
EnsembleInfo& EnsembleOf(int tunerId);

struct ReconfigRequest {
  au8 requested{0}, busy{0}, kind{0};
  std::mutex mu;
  // Sets requested, busy and kind when busy (and, for the refresh, requested) is 0.
  bool request(uint8_t k, bool needNotRequested);
};
ReconfigRequest* Reconfig(int tunerId);

// ---- following, blending, alignment, announcements ----

struct DdfState {
  au8 ddfMode{0}, ddfModePrev{0}, linkControl{0}, bgStatus{0}, fmLink{0}, followProcess{0};
  au8 prepState{0}, linkStatus{0}, followStatus{0};
  au32 targetFreq{0};
  au16 targetEid{0};
  au32 targetSid{0};
  au8 targetPriority{0};
  au8 fmStatus{0}, fmPriority{0};
  au32 fmFreq{0};
  au16 fmPi{0};
  au8 linkBackMarker{0};
  au8 fmPiLost{0}, fmLowSq{0};
  au8 allScanEmpty{0};  // the last sweep found nothing
  au8 scanPauseId{0};   // who asked the scans to pause (bgStatus 1)
};
DdfState& Ddf();

struct BlendPrep {
  au8 sourceA{0}, sourceB{0};
  au8 delayState{0};
  au8 targetKind{0};  // 1 DAB, 2 FM
};
BlendPrep& Blend();

struct AlignState {
  au16 timeEid{0};
  au32 timeSid{0};
  au16 levelEid{0};
  au32 levelSid{0};
  ai32 level{4096};
  ai32 dabTime{0}, fmTime{0};
  au8 dToA{0}, seamless{0}, levelFlag{0}, reserved{0}, targetSource{0};
  ai32 dabLevelData{0}, dabTimeAlign{0};
  au8 dabLevelFlag{0}, dabXFade{0};
  ai32 fmLevelData{0}, fmTimeAlign{0};
  au8 fmLevelFlag{0}, fmXFade{0};
};
AlignState& Align();

struct DriftTracking {
  DelayMemFm mem{};
  au8 instanceId{0};
  au8 updated{0};
};
DriftTracking& Drift();
DelayMemDab& DelayDab();  // the DAB delay key being measured
DelayMemFm& DelayFm();    // the FM delay key being measured

struct AnnouncementState {
  au8 supportCount{0}, activeCluster{0}, signalledType{0}, subchId{0}, clusterCount{0}, supportIndex{0};
  au8 switched{0}, cancelMask{0}, typePlayed{0}, audio{0};
  char label[kLabelSize] = {};
  au8 enabled{0};
  au8 switchState{0};  // announcement switching state shown in the status report
  uint16_t clusterIds[7] = {};  // clusters of the current service (written by the FIG parsers only)
  au16 eid{0};
  au32 freq{0};
  au8 prevSwitchLow{0};  // last ASw low byte logged
};
AnnouncementState& Announcement();

// ---- counters ----

struct Counters {
  // 1 s
  au16 livingScan{0}, scan{0}, tracking{0}, backupDelay{0};
  au8 annTimer{0}, annWait{0};
  au32 linkBackHold{0};
  au8 weakSignal{0}, fmRetry{0};
  au16 seconds{0};
  au8 backupFlag{0};
  // 100 ms
  au16 tune{0}, blend{0}, sqFailHold{0}, ddfStartHold{0}, reconfigDelay{0}, seekRepeat{0}, statusPeriod{0};
  au8 labelHold{0};
};
Counters& Timers();
void DAB_Tick1s();
void DAB_Tick100ms();

// ---- command socket state ----

struct CommandState {
  au8 gate{0};
  au8 events{0};
  au8 avMode{0};
  au8 statusMode{0};
  ai32 slFreq{0}, slEid{0}, slSid{0}, slCompId{0};     // station-list request
  ai32 atmFreq{0}, atmEid{0}, atmSid{0}, atmCompId{0}; // ATM tune request
};
CommandState& Commands();

// The tuner status report (event 7).
struct TunerStatusReport {
  uint8_t tunerId;
  uint32_t freq;
  uint16_t eid;
  char esbLabel[kLabelSize];
  int32_t sid;
  char svcLabel[kLabelSize];
  uint8_t scid, primaryFlag, ecc, dabRf, ficVal, ficBerMant;
  int8_t ficBerExp;
  uint8_t vberVal, vberMant;
  int8_t vberExp;
  uint8_t snrVal;
  int8_t snr;
  uint8_t rssiVal;
  int8_t rssi;
  char rsError[8];
  uint8_t sq, aq, subChid, ptLevel, pty;
  uint16_t announcement, announcementSwitch;
  uint8_t dabSts;
  char bgScanSts[18];
  uint8_t srcSel, verMajor, verMinor;
};

// Data of the delay events: frequency, service id or PI, delay, level.
struct DelayEventData {
  int32_t Freq;
  int32_t Id;
  int32_t Delay;
  int16_t Level;
};

// Event ids.
enum DabEventId : int {
  APP_OPCODE_CURRENT_SERVICE = 0, APP_OPCODE_DLS = 1, APP_OPCODE_DLS_TITLE = 2, APP_OPCODE_DLS_ALBUM = 3,
  APP_OPCODE_DLS_ARTIST = 4, APP_OPCODE_DL_CLR = 5, APP_OPCODE_SLS = 6, APP_OPCODE_TUNER_STATUS = 7,
  APP_OPCODE_ANNOUNCEMENT = 8, APP_OPCODE_SERVICE_INFO = 9, APP_OPCODE_SIGNAL_QUALITY = 11,
  APP_OPCODE_FMLINKUPDATE = 12, APP_OPCODE_BLENDING = 13, APP_OPCODE_FM_LINK = 14, APP_OPCODE_LINKING = 15,
  APP_OPCODE_DAB_DELAY = 16, APP_OPCODE_FM_DELAY = 17, APP_OPCODE_VERSION = 128,
};

// Raises an event through the daemon's command object (nothing without one).
using EventSink = int (*)(int id, const void* data);
void SetEventSink(EventSink sink);
int postAppEvent(int id, const void* data);

// ---- start-up ----

// Resets every record, counter and queue and the setting defaults.
void initTunerTasks();

// The chip message dispatcher (link thread).
void DAB_MessageHandler(uint8_t type, const uint8_t* msg, int len);

}  // namespace dab
