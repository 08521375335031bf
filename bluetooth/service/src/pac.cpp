// Phonebook access client task: Android requests of class 0x0538 drive the
// kit's client through connecting, folder steps and pulls; every kit
// operation a request starts is supervised by a 60 s time-out.
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/pac.h>
#include <btservice/tasks.h>
#include <hu/utf8.h>

#include <android/log.h>

#include <cstdio>
#include <cstring>
#include <string>

#define PAC_TAG "OvkPbapc"

namespace {

// State of the one connection the task handles. The three pull states are the "busy" ones in
// Request; a request that starts a kit operation sets the state first or right after, and the
// kit's events are judged by it.
enum State : uint8_t {
  kIdle = 0,  // not connected
  kConnecting = 1,
  kConnected = 2,
  kDisconnecting = 3,
  kPullBook = 4,
  kPullList = 5,
  kPullCard = 6,
  kAborting = 7,
};

// General failure result in the answers to Android; PacConnectResult returns the same number for
// codes it does not single out.
constexpr uint16_t kFailure = 255;

// Created by OvkAndroidPacInit and freed by OvkAndroidPacDeinit. The pending timer holds a raw
// pointer to it, so the timer must be cancelled before the object goes.
struct Instance {
  uint16_t primClass = 0;
  void* message = nullptr;
  uint8_t state = kIdle;
  // Tells event 0x800B which pull to report as failed. kConnected stands for "none": an abort
  // asked for by Android leaves it so and is answered by 0x8009 instead.
  uint8_t stateBeforeAbort = kConnected;
  uint8_t abortRequested = 0;
  uint8_t answerByte = 0;
  OvkBdAddr addr{};
  uint8_t filter[8]{};
  uint8_t format = 0;
  uint8_t folder = 255;
  uint16_t listMax = 0;
  uint8_t searchAttribute = 1;
  std::string searchValue;
  uint8_t order = 0;
  uint8_t listingAnswerByte = 0;
  // Folder paths split into components: cur is where the kit is known to be, tgt is where the
  // running request wants it. An empty string means no component at that level.
  std::string cur[4], tgt[4];
  // Index of the last component that will match the target once the pending step is confirmed; set
  // by Step and read by FolderConfirm.
  uint8_t depth = 0;
  std::vector<pac::ListingEntry> entries;
  // Handle of the pending time-out; 0 means that none is running.
  uint32_t timer = 0;
  std::string entryName;
  uint16_t queue = 0;
};

void ToAndroid(void* m) { OvkSchedMessagePut(PAC_ANDROID_QUEUE, OVK_ANDROID_PAC_PRIM, m); }

void Answer8000(uint16_t type, uint8_t a, uint16_t result) {  // 0x8000, 0x8006
  auto* m = NewRecord<PacMsg8000>(type);
  m->a = a;
  m->result = result;
  ToAndroid(m);
}
void AnswerResult(uint16_t type, uint16_t result) {  // 0x8002, 0x8008, 0x8009, 0x800a
  auto* m = NewRecord<PacMsg8002>(type);
  m->result = result;
  ToAndroid(m);
}
void AnswerBookEnd(uint8_t a, uint16_t value, uint16_t result) {
  auto* m = NewRecord<PacMsg8004>(0x8004);
  m->a = a;
  m->b = value;
  m->result = result;
  ToAndroid(m);
}
// Copies the bytes, so the caller's buffer, a kit message or a local vector, may go away
// afterwards. Zero length gives a null pointer.
void AnswerData(uint16_t type, const uint8_t* data, uint16_t length) {
  auto* m = NewRecord<PacMsg8003>(type);
  m->len = length;
  m->data = length ? static_cast<uint8_t*>(OvkMemDup(data, length)) : nullptr;
  ToAndroid(m);
}

void CancelTimer(Instance* inst) {
  if (inst->timer) OvkSchedTimerCancel(inst->timer, nullptr, nullptr);
  inst->timer = 0;
}
// There is one timer per instance, so arming it again restarts the full time for the newest step.
void Arm(Instance* inst) {
  CancelTimer(inst);
  inst->timer = OvkSchedTimerSet(PAC_TIMEOUT_US, OvkAndroidPacTimeout, 0, inst);
}

void ClearPath(std::string* p) {
  for (int i = 0; i < 4; i++) p[i].clear();
}

// Splits the folder's path into at most four components, with a leading slash kept as a component
// of its own. "/a/b" becomes "/", "a", "b" and an empty fourth. The old target is cleared first,
// so a shorter path leaves no remains.
void SetTarget(Instance* inst, unsigned index) {
  ClearPath(inst->tgt);
  const char* path = pac::FolderPath(index);
  if (!*path) return;
  int n = 0;
  if (*path == '/') {
    inst->tgt[n++] = "/";
    path++;
  }
  while (*path && n < 4) {
    const char* slash = strchr(path, '/');
    size_t len = slash ? (size_t)(slash - path) : strlen(path);
    inst->tgt[n++].assign(path, len);
    path += len;
    if (*path == '/') path++;
  }
}

// Sends one folder step and notes the depth it leads to. With a child name the message is always
// 0x0004 and the type argument is not used; without one, the type picks the message.
void Step(Instance* inst, uint16_t type, const std::string* child, uint8_t depth) {
  OvkBtPacPut(child ? OvkBtPacPrim0004New(child->c_str()) : OvkBtPacPrimNew(type));
  Arm(inst);
  inst->depth = depth;
}

// One folder step towards the target; false when the kit is already there.
bool Navigate(Instance* inst) {
  const std::string* cur = inst->cur;
  const std::string* tgt = inst->tgt;
  if ((cur[0].empty() && !tgt[0].empty()) || cur[0] != tgt[0]) {
    Step(inst, 0x0006, nullptr, 0);
    return true;
  }
  if (cur[1].empty() && !tgt[1].empty()) {
    Step(inst, 0x0004, &tgt[1], 1);
    return true;
  }
  if (cur[1] != tgt[1]) {
    Step(inst, 0x0006, nullptr, 0);
    return true;
  }
  if (cur[2].empty() && !tgt[2].empty()) {
    Step(inst, 0x0004, &tgt[2], 2);
    return true;
  }
  if (cur[2] == tgt[2]) {
    if (cur[3].empty() && !tgt[3].empty()) {
      Step(inst, 0x0004, &tgt[3], 3);
      return true;
    }
    if (cur[3] == tgt[3]) return false;
  }
  // Reached when the third or fourth component is set but wrong. A wrong third one leaves two
  // components standing (depth 1), a wrong fourth one leaves three (depth 2).
  Step(inst, 0x0005, nullptr, cur[2] != tgt[2] ? 1 : 2);
  return true;
}

void PullListing(Instance* inst) {
  OvkBtPacPrim0007Send(nullptr, inst->searchAttribute, inst->searchValue.c_str(), inst->order,
                       inst->listMax, 0, 0, 0, 0, 0);
  Arm(inst);
}

void PullCard(Instance* inst) {
  // At most 63 bytes, cut between characters.
  std::string name = hu::utf8_fix(inst->entryName + ".vcf", 63);
  OvkBtPacPut(OvkBtPacPrim0009New(name.c_str(), inst->filter, inst->format));
  Arm(inst);
}

// Asks the kit to abort and remembers which pull was cut off, so 0x800B can report it. The abort
// is timed too; if it is not confirmed, the time-out disconnects.
void AbortRunning(Instance* inst, uint8_t before) {
  OvkBtPacPut(OvkBtPacPrimNew(0x000B));
  inst->stateBeforeAbort = before;
  inst->state = kAborting;
  Arm(inst);
}

// No answer is sent here: event 0x800C reports the end to Android and sets kIdle.
void Disconnect(Instance* inst) {
  OvkBtPacPut(OvkBtPacPrimValueNew(0x000C, 1));
  inst->state = kDisconnecting;
}

// Bounds a length from the message by the string that really came, terminator included. For "abc",
// a length of 10 gives 4 and a length of 2 stays 2; a null text gives 0.
size_t ClippedLength(const char* text, size_t length) {
  size_t have = text ? strlen(text) + 1 : 0;
  return length < have ? length : have;
}

// ---- Android requests ---------------------------------------------------------------
void Request(Instance* inst, uint16_t type, void* m) {
  uint8_t s = inst->state;
  bool busy = s == kPullBook || s == kPullList || s == kPullCard;
  switch (type) {
    case 0x0000: {
      auto* r = static_cast<PacMsg0000*>(m);
      if (s == kIdle) {
        inst->addr = r->addr;
        // The block length names bytes of the received string: no more are copied.
        uint16_t n = (uint16_t)ClippedLength(r->text1, r->len);
        OvkBtPacPut(OvkBtPacPrim0000New(inst->queue, &r->addr, r->a, n,
                                        reinterpret_cast<const uint8_t*>(r->text1), r->text2));
        inst->state = kConnecting;
      } else if (s == kConnected || busy) {
        Answer8000(0x8000, inst->answerByte, 0);
      } else if (s == kDisconnecting || s == kAborting) {
        Answer8000(0x8000, inst->answerByte, kFailure);
      }
      return;
    }
    case 0x0001: {
      if (s != kConnecting) return;
      auto* r = static_cast<PacMsg0001*>(m);
      size_t n = ClippedLength(r->text1, r->len);
      // The length counts the terminator, so one character less goes into the string: "1234" with
      // length 5 gives n = 5 and a four-character password.
      std::string password(r->text1 ? r->text1 : "", n ? n - 1 : 0);
      OvkBtPacPut(OvkBtPacPrim0001New(password.c_str(), (uint16_t)n, r->text2));
      return;
    }
    case 0x0002:
      if (s == kIdle) AnswerResult(0x8002, 0);
      else if (s == kConnecting) OvkBtPacPut(OvkBtPacPrimNew(0x000D));
      else if (s != kDisconnecting) Disconnect(inst);
      return;
    case 0x0003: {
      auto* r = static_cast<PacMsg0003*>(m);
      if (s != kConnected || r->folder > 10) {
        AnswerBookEnd(0, 0, kFailure);
        return;
      }
      // The book is pulled by file and repository, so no folder steps are needed, unlike the
      // listing and card pulls.
      OvkBtPacPut(OvkBtPacPrim0002New(pac::PhonebookFile(r->folder),
                                      pac::PhonebookRepository(r->folder), inst->filter,
                                      inst->format, r->b, r->a));
      inst->state = kPullBook;
      Arm(inst);
      return;
    }
    case 0x0004:
      if (s != kPullBook) {
        AnswerBookEnd(0, 0, kFailure);
        return;
      }
      // Android asks for the next block itself. The timer was cancelled when the last block
      // arrived, so it does not run while Android is busy with the data; it starts again here.
      OvkBtPacPut(OvkBtPacPrimValueNew(0x0003, 0));
      Arm(inst);
      return;
    case 0x0005: {
      auto* r = static_cast<PacMsg0005*>(m);
      if (s != kConnected || r->folder > 10) {
        Answer8000(0x8006, inst->listingAnswerByte, kFailure);
        return;
      }
      inst->entries.clear();
      inst->folder = (uint8_t)r->folder;
      inst->searchAttribute = r->d;
      inst->listMax = r->a;
      inst->searchValue = r->text ? r->text : "";
      inst->order = r->b;
      SetTarget(inst, r->folder);
      // Set before Navigate, because FolderConfirm uses the state to decide which pull follows the
      // last step. When the kit is already in the folder, the pull starts at once.
      inst->state = kPullList;
      if (!Navigate(inst)) PullListing(inst);
      return;
    }
    case 0x0006:
      if (s != kPullList) {
        Answer8000(0x8006, inst->listingAnswerByte, kFailure);
        return;
      }
      OvkBtPacPut(OvkBtPacPrimValueNew(0x0008, 0));
      Arm(inst);
      return;
    case 0x0007: {
      auto* r = static_cast<PacMsg0007*>(m);
      if (s != kConnected || r->folder > 10) {
        AnswerResult(0x8008, kFailure);
        return;
      }
      inst->state = kPullCard;
      inst->folder = (uint8_t)r->folder;
      inst->entryName = r->text ? r->text : "";
      SetTarget(inst, r->folder);
      if (!Navigate(inst)) PullCard(inst);
      return;
    }
    case 0x0008:
      if (s != kPullCard) {
        AnswerResult(0x8008, kFailure);
        return;
      }
      OvkBtPacPut(OvkBtPacPrimValueNew(0x000A, 0));
      Arm(inst);
      return;
    case 0x0009:
      // The state before the abort is not recorded here: Android gets 0x8009 for its own request
      // rather than a failure of the pull.
      if (busy) {
        OvkBtPacPut(OvkBtPacPrimNew(0x000B));
        inst->state = kAborting;
        inst->abortRequested = 1;
        Arm(inst);
      } else if (s != kAborting) {
        AnswerResult(0x8009, kFailure);
      }
      return;
    case 0x000A: {
      auto* r = static_cast<PacMsg000a*>(m);
      // Kept for later book and card pulls and accepted in any state; a pull already sent to the
      // kit keeps the values it was started with.
      memcpy(inst->filter, r->bytes, 8);
      inst->format = r->a;
      AnswerResult(0x800A, 0);
      return;
    }
    default:
      return;
  }
}

// ---- kit events ---------------------------------------------------------------------
void FolderConfirm(Instance* inst, uint8_t response) {
  uint8_t s = inst->state;
  if (s != kConnected && s != kPullBook && s != kPullList && s != kPullCard) return;
  if (response != OVK_BT_PAC_RESPONSE_SUCCESS) {
    if (s == kPullList) Answer8000(0x8006, inst->listingAnswerByte, kFailure);
    if (s == kPullCard) AnswerResult(0x8008, kFailure);
    inst->state = kConnected;
    return;
  }
  // The kit is now exactly at the target's first depth + 1 components.
  for (int i = 0; i < 4; i++) inst->cur[i] = i <= inst->depth ? inst->tgt[i] : std::string();
  if (Navigate(inst)) return;
  if (s == kPullList) PullListing(inst);
  if (s == kPullCard) PullCard(inst);
}

// An empty block aborts the pull. A block that parses to no entries ends the request with success,
// as an empty listing. Otherwise the entries go to Android in packed form and the state stays
// kPullList until the kit reports the end.
void ListingData(Instance* inst, const OvkBtPacPrim8003* e) {
  if (e->length == 0) {
    AbortRunning(inst, kPullList);
    return;
  }
  inst->entries = pac::ParseListing(e->data ? e->data + e->offset : nullptr, e->length);
  if (inst->entries.empty()) {
    Answer8000(0x8006, inst->listingAnswerByte, 0);
    inst->state = kConnected;
    return;
  }
  std::vector<uint8_t> packed = pac::PackListing(inst->entries);
  AnswerData(0x8005, packed.data(), (uint16_t)packed.size());
  inst->entries.clear();
}

// Shared by book and card pulls; passes a block on when it has between 1 and PAC_MAX_DATA bytes
// and data. Anything else aborts the pull, with the given state recorded for the failure answer.
void PullData(Instance* inst, const OvkBtPacPrim8003* e, uint16_t answer, uint8_t state) {
  if (e->length >= 1 && e->length <= PAC_MAX_DATA && e->data) {
    AnswerData(answer, e->data + e->offset, e->length);
    return;
  }
  AbortRunning(inst, state);
}

void KitEvent(Instance* inst, uint16_t type, void* m) {
  // These events answer a timed operation, so its timer stops before the state is even looked at.
  // A handler that starts another step arms it again.
  if (type >= 0x8002 && type <= 0x800B) CancelTimer(inst);
  uint8_t s = inst->state;
  switch (type) {
    case 0x8000: {
      if (s != kConnecting) return;
      auto* e = static_cast<OvkBtPacPrim8000*>(m);
      uint16_t result = PacConnectResult(e->code, e->supplier);
      if (result) {
        Answer8000(0x8000, 0, result);
        inst->state = kIdle;
        return;
      }
      inst->state = kConnected;
      // The folder on a new connection is not known, so the next Navigate begins with a 0x0006
      // step when the target has a first component.
      ClearPath(inst->cur);
      Answer8000(0x8000, e->repositories & 3, 0);
      return;
    }
    // Passed on to Android, which replies with request 0x0001; the state stays kConnecting
    // meanwhile.
    case 0x8001: {
      if (s != kConnecting) return;
      auto* e = static_cast<OvkBtPacPrim8001*>(m);
      auto* a = NewRecord<PacMsg8001>(0x8001);
      a->addr = e->addr;
      a->a = e->options & 1;
      ToAndroid(a);
      return;
    }
    case 0x8002: {
      if (s != kPullBook) return;
      auto* e = static_cast<OvkBtPacPrim8002*>(m);
      AnswerBookEnd(e->last, e->value,
                    e->response == OVK_BT_PAC_RESPONSE_SUCCESS ? 0 : kFailure);
      inst->state = kConnected;
      return;
    }
    case 0x8003:
      if (s == kPullBook) PullData(inst, static_cast<OvkBtPacPrim8003*>(m), 0x8003, kPullBook);
      return;
    case 0x8004:
    case 0x8005:
    case 0x8006:
      FolderConfirm(inst, static_cast<OvkBtPacPrim8004*>(m)->response);
      return;
    case 0x8007:
      if (s != kPullList) return;
      Answer8000(0x8006, inst->listingAnswerByte,
                 static_cast<OvkBtPacPrim8004*>(m)->response == OVK_BT_PAC_RESPONSE_SUCCESS
                     ? 0
                     : kFailure);
      inst->state = kConnected;
      return;
    case 0x8008:
      if (s == kPullList) ListingData(inst, static_cast<OvkBtPacPrim8003*>(m));
      return;
    case 0x8009:
      if (s != kPullCard) return;
      AnswerResult(0x8008, static_cast<OvkBtPacPrim8004*>(m)->response ==
                                   OVK_BT_PAC_RESPONSE_SUCCESS
                               ? 0
                               : kFailure);
      inst->state = kConnected;
      return;
    case 0x800A:
      if (s == kPullCard) PullData(inst, static_cast<OvkBtPacPrim8003*>(m), 0x8007, kPullCard);
      return;
    case 0x800B:
      if (s != kAborting) return;
      // Two sources can lead here: Android's own abort is answered by 0x8009, and a pull the task
      // cut off is answered by its end message with kFailure.
      if (inst->abortRequested) {
        AnswerResult(0x8009, 0);
        inst->abortRequested = 0;
      }
      if (inst->stateBeforeAbort == kPullList) Answer8000(0x8006, inst->listingAnswerByte, kFailure);
      if (inst->stateBeforeAbort == kPullCard) AnswerResult(0x8008, kFailure);
      if (inst->stateBeforeAbort == kPullBook) AnswerBookEnd(0, 0, kFailure);
      inst->state = kConnected;
      inst->stateBeforeAbort = kConnected;
      return;
    case 0x800C: {
      auto* e = static_cast<OvkBtPacPrim800c*>(m);
      __android_log_print(ANDROID_LOG_INFO, PAC_TAG, "reasonCode is %04x, reasonSupplier %04x\n",
                          e->code, e->supplier);
      ClearPath(inst->cur);
      // Accepted in any state, so a link lost in the middle of a pull also returns to kIdle.
      // Supplier 0 with code 8 gives result 1, every other pair gives 0.
      AnswerResult(0x8002, e->supplier == 0 && e->code == 8 ? 1 : 0);
      inst->state = kIdle;
      return;
    }
    default:
      return;
  }
}

// When power leaves the ON state, an attempt is cancelled and a live connection is ended. The
// response goes out at once, without waiting for 0x800C, and is sent for a change to ON as well.
void Power(Instance* inst, uint16_t type, void* m) {
  if (type == OVK_ANDROID_CONTROL_REGISTER_TASK_CFM) {
    __android_log_print(ANDROID_LOG_INFO, PAC_TAG, "[PBAPC] %s:%d bluetoothPowerState:0x%X\n",
                        __func__, __LINE__,
                        static_cast<OvkAndroidControlRegisterTaskCfm*>(m)->state[0]);
    return;
  }
  if (type != OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND) return;
  uint8_t power = static_cast<OvkAndroidControlPowerStateChangeInd*>(m)->state[0];
  __android_log_print(ANDROID_LOG_INFO, PAC_TAG, "[PBAPC] %s:%d powerState:%d", __func__,
                      __LINE__, power);
  if (power != OVK_ANDROID_CONTROL_POWER_ON) {
    uint8_t s = inst->state;
    if (s == kConnecting) {
      OvkBtPacPut(OvkBtPacPrimNew(0x000D));
    } else if (s != kIdle && s != kDisconnecting) {
      __android_log_print(ANDROID_LOG_INFO, PAC_TAG, "[PBAPC] OvkBtPacDisconnectReqSend -->");
      Disconnect(inst);
    }
  }
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeResNew(inst->queue));
}

}  // namespace

// Maps the kit's code to the result for Android; the meaning of a code depends on its supplier.
// Supplier 0x0024 with code 22 gives 767, but supplier 0x000C with code 22 gives 255. For supplier
// 0x000D success is 0x20 or 0x4C, and code 0 counts as a failure.
extern "C" uint16_t PacConnectResult(uint16_t code, uint16_t supplier) {
  switch (supplier) {
    case 0x000D: return code == 0x20 || code == 0x4C ? 0 : 255;
    case 0x0024: return code == 0 ? 0 : code == 22 ? 767 : 255;
    case 0x000C: return code == 0 ? 0 : code == 2 ? 511 : 255;
    case 0x0021: return code == 0 ? 0 : 255;
    case 0x000A: return code == 0 ? 0 : code == 0x1004 ? 511 : 255;
    default: return 255;
  }
}

extern "C" void OvkAndroidPacInit(void** instance) {
  auto* inst = new Instance();
  inst->queue = OvkSchedCurrentQueue();
  *instance = inst;
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlRegisterTaskReqNew(inst->queue, 1));
}

// Takes one message per call and routes it by class; the type is the first 16-bit field of each
// message. The message is freed at the end, so the functions it calls must copy what they keep.
extern "C" void OvkAndroidPacHandler(void** instance) {
  auto* inst = static_cast<Instance*>(*instance);
  uint16_t primClass;
  void* m;
  if (!OvkSchedMessageGet(&primClass, &m)) return;
  inst->primClass = primClass;
  inst->message = m;
  if (m) {
    uint16_t type = *static_cast<uint16_t*>(m);
    if (primClass == OVK_ANDROID_CONTROL_PRIM) Power(inst, type, m);
    else if (primClass == OVK_ANDROID_PAC_PRIM) Request(inst, type, m);
    else if (primClass == OVK_BT_PAC_PRIM) KitEvent(inst, type, m);
  }
  inst->message = nullptr;
  ServiceMessageFree(primClass, m);
}

extern "C" void OvkAndroidPacTimeout(uint16_t, void* instance) {
  auto* inst = static_cast<Instance*>(instance);
  // The timer has already fired, so its handle is dropped before Arm or CancelTimer could try to
  // cancel it.
  inst->timer = 0;
  switch (inst->state) {
    case kPullBook: AnswerBookEnd(0, 0, kFailure); break;
    case kPullList: Answer8000(0x8006, inst->listingAnswerByte, kFailure); break;
    case kPullCard: AnswerResult(0x8008, kFailure); break;
    // Even the abort went unanswered, so the connection is given up; this step starts no new
    // timer.
    case kAborting:
      OvkBtPacPut(OvkBtPacPrimValueNew(0x000C, 1));
      inst->state = kDisconnecting;
      return;
    default: return;
  }
  // The state is passed by value, so AbortRunning can store it before it changes the state to
  // kAborting.
  AbortRunning(inst, inst->state);
}

extern "C" void OvkAndroidPacDeinit(void** instance) {
  uint16_t primClass;
  void* m;
  while (OvkSchedMessageGet(&primClass, &m)) ServiceMessageFree(primClass, m);
  auto* inst = static_cast<Instance*>(*instance);
  // Must come before the delete: a time-out that fired later would use the freed instance.
  if (inst) CancelTimer(inst);
  delete inst;
  *instance = nullptr;
}
