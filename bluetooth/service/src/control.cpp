// Control task: keeps the power state and walks the registered handler
// tasks through every change.
#include <btservice/control.h>
#include <btservice/tasks.h>
#include <ovk/sched.h>

#include <log/log.h>

#include <cstring>

#undef LOG_TAG
// Runs changes of three power states as a message exchange between tasks. Each handler call takes
// one message: a registration joins a linked list, and a change request is compared with the
// current states and indicated to the tasks whose mask covers a changed one. The change is
// confirmed when those tasks have answered or a timer has run out. One change runs at a time;
// further requests wait in a FIFO, and each finished change posts a resume message so that the
// next is taken up. The state sits in one instance that lives from init to deinit.
#define LOG_TAG "ovk_android_control"

namespace {

// Means that no timer runs. Zero cannot serve for this, because CancelTimer would take it for a
// real id; init therefore sets the field after its memset.
constexpr uint32_t kNoTimer = 0xFFFFFFFFu;

// One registered task. The responded flag is false while an indication to the task is unanswered,
// so a task that was not asked does not hold up a change.
struct Entry {
  Entry* next;
  uint16_t queue;
  uint32_t mask;
  bool responded;
};

// While busy is set, requested holds 0 for each state that stays as it is. A requester of 0xFFFF
// means that nobody waits for a confirm.
struct ControlInstance {
  Entry* first;
  Entry* last;
  uint8_t current[3];
  uint8_t requested[3];
  bool busy;
  uint16_t requester;
  uint32_t timer;
  OvkMessageFifo deferred;
};

// Bit i of the mask stands for state i. With requested {0, 2, 0}, a mask of 2 gives true and a
// mask of 5 gives false, because bits 0 and 2 belong to states that do not change.
bool Interested(const ControlInstance* c, uint32_t mask) {
  for (int i = 0; i < 3; i++)
    if ((mask >> i & 1) && c->requested[i]) return true;
  return false;
}

void Indicate(ControlInstance* c, Entry* e) {
  e->responded = false;
  OvkSchedMessagePut(e->queue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeIndNew(c->requested[0], c->requested[1],
                                                             c->requested[2]));
}

void CancelTimer(ControlInstance* c) {
  if (c->timer != kNoTimer) OvkSchedTimerCancel(c->timer, nullptr, nullptr);
  c->timer = kNoTimer;
}

void Finish(ControlInstance* c) {
  OvkSchedMessagePut(c->requester, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeCfmNew());
  // Brings about one more handler call after the change. A deferred request is popped on a handler
  // call, so without this message it would sit in the FIFO until some other message happened to
  // arrive.
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlResumeReqNew());
  c->requester = 0xFFFF;
  // A requested 0 means "no change": it must not become a current state.
  for (int i = 0; i < 3; i++) {
    if (c->requested[i]) c->current[i] = c->requested[i];
    c->requested[i] = 0;
  }
  c->busy = false;
}

void OnRegister(ControlInstance* c, const OvkAndroidControlRegisterTaskReq* req) {
  auto* e = static_cast<Entry*>(OvkMemAlloc(sizeof(Entry)));
  e->next = nullptr;
  e->queue = req->queue;
  e->mask = req->mask;
  e->responded = true;
  if (c->last)
    c->last->next = e;
  else
    c->first = e;
  c->last = e;
  // A task that registers during a change is drawn into it: Indicate clears its flag, so
  // OnResponse waits for it too. The confirm below still carries the old states, as the new ones
  // are adopted in Finish.
  if (c->busy && Interested(c, e->mask)) Indicate(c, e);
  OvkSchedMessagePut(req->queue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlRegisterTaskCfmNew(c->current[0], c->current[1],
                                                         c->current[2]));
}

void OnChange(ControlInstance* c, const OvkAndroidControlPowerStateChangeReq* req) {
  c->busy = true;
  c->requester = req->queue;
  bool changed = false;
  for (int i = 0; i < 3; i++) {
    c->requested[i] = 0;
    // Drops zeros and states already reached. With current {1, 1, 1}, a request of {2, 1, 0}
    // leaves requested at {2, 0, 0}, and tasks with just bits 1 or 2 in their mask are not asked.
    if (req->state[i] && req->state[i] != c->current[i]) {
      c->requested[i] = req->state[i];
      changed = true;
    }
  }
  if (!changed) {
    CancelTimer(c);
    Finish(c);
    return;
  }
  bool sent = false;
  for (Entry* e = c->first; e; e = e->next) {
    if (!Interested(c, e->mask)) continue;
    Indicate(c, e);
    sent = true;
  }
  if (sent) {
    CancelTimer(c);
    uint32_t id = OvkSchedTimerSet(OVK_ANDROID_CONTROL_TIMEOUT_US,
                                   OvkAndroidControlPowerStateTimeout, 0, c);
    c->timer = id == OVK_SCHED_TIMER_INVALID ? kNoTimer : id;
  } else {
    // No task cares about these states, so the change is adopted and confirmed at once.
    CancelTimer(c);
    Finish(c);
  }
}

void OnResponse(ControlInstance* c, const OvkAndroidControlPowerStateChangeRes* res) {
  // A queue may have registered more than once; a single answer settles all its entries.
  for (Entry* e = c->first; e; e = e->next)
    if (e->queue == res->queue) e->responded = true;
  // Outside a change there is nobody to confirm to.
  if (!c->busy) return;
  for (Entry* e = c->first; e; e = e->next)
    if (!e->responded) return;
  CancelTimer(c);
  Finish(c);
}

}  // namespace

// The records built by these constructors are flat, and ServiceMessageFree releases this class
// with a single OvkMemFree. A field that owns memory would need its own release there.
extern "C" OvkAndroidControlRegisterTaskReq* OvkAndroidControlRegisterTaskReqNew(uint16_t queue,
                                                                                 uint32_t mask) {
  auto* m = NewRecord<OvkAndroidControlRegisterTaskReq>(OVK_ANDROID_CONTROL_REGISTER_TASK_REQ);
  m->queue = queue;
  m->mask = mask;
  return m;
}

extern "C" OvkAndroidControlPowerStateChangeReq* OvkAndroidControlPowerStateChangeReqNew(
    uint16_t queue, uint8_t s0, uint8_t s1, uint8_t s2) {
  auto* m = NewRecord<OvkAndroidControlPowerStateChangeReq>(OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_REQ);
  m->queue = queue;
  m->state[0] = s0;
  m->state[1] = s1;
  m->state[2] = s2;
  return m;
}

// The queue must be the one given at registration, since OnResponse finds the entry by it.
extern "C" OvkAndroidControlPowerStateChangeRes* OvkAndroidControlPowerStateChangeResNew(
    uint16_t queue) {
  auto* m = NewRecord<OvkAndroidControlPowerStateChangeRes>(OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_RES);
  m->queue = queue;
  return m;
}

extern "C" OvkAndroidControlResumeReq* OvkAndroidControlResumeReqNew(void) {
  return NewRecord<OvkAndroidControlResumeReq>(OVK_ANDROID_CONTROL_RESUME_REQ);
}

extern "C" OvkAndroidControlRegisterTaskCfm* OvkAndroidControlRegisterTaskCfmNew(uint8_t s0,
                                                                                 uint8_t s1,
                                                                                 uint8_t s2) {
  auto* m = NewRecord<OvkAndroidControlRegisterTaskCfm>(OVK_ANDROID_CONTROL_REGISTER_TASK_CFM);
  m->state[0] = s0;
  m->state[1] = s1;
  m->state[2] = s2;
  return m;
}

extern "C" OvkAndroidControlPowerStateChangeCfm* OvkAndroidControlPowerStateChangeCfmNew(void) {
  return NewRecord<OvkAndroidControlPowerStateChangeCfm>(OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM);
}

extern "C" OvkAndroidControlPowerStateChangeInd* OvkAndroidControlPowerStateChangeIndNew(
    uint8_t s0, uint8_t s1, uint8_t s2) {
  auto* m = NewRecord<OvkAndroidControlPowerStateChangeInd>(OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND);
  m->state[0] = s0;
  m->state[1] = s1;
  m->state[2] = s2;
  return m;
}

extern "C" void OvkAndroidControlInit(void** instance) {
  auto* c = static_cast<ControlInstance*>(OvkMemAlloc(sizeof(ControlInstance)));
  memset(c, 0, sizeof *c);
  c->current[0] = c->current[1] = c->current[2] = 1;
  c->requester = 0xFFFF;
  c->timer = kNoTimer;
  *instance = c;
}

extern "C" void OvkAndroidControlHandler(void** instance) {
  auto* c = static_cast<ControlInstance*>(*instance);
  uint16_t primClass = 0;
  void* message = nullptr;
  // Idle: deferred requests come first; the queued message waits for the
  // next call.
  if (c->busy || !OvkMessageFifoPop(&c->deferred, &primClass, &message)) {
    if (!OvkSchedMessageGet(&primClass, &message)) return;
  }
  if (primClass != OVK_ANDROID_CONTROL_PRIM || !message) {
    ServiceMessageFree(primClass, message);
    return;
  }
  switch (*static_cast<uint16_t*>(message)) {
    case OVK_ANDROID_CONTROL_REGISTER_TASK_REQ:
      OnRegister(c, static_cast<OvkAndroidControlRegisterTaskReq*>(message));
      break;
    case OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_REQ:
      if (c->busy) {
        // The FIFO now holds the message, hence the return that bypasses the free at the end.
        OvkMessageFifoPush(&c->deferred, primClass, message);
        return;  // handled after the change under way
      }
      OnChange(c, static_cast<OvkAndroidControlPowerStateChangeReq*>(message));
      break;
    case OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_RES:
      OnResponse(c, static_cast<OvkAndroidControlPowerStateChangeRes*>(message));
      break;
    default:  // the resume message among them
      break;
  }
  OvkMemFree(message);
}

extern "C" void OvkAndroidControlPowerStateTimeout(uint16_t value, void* instance) {
  (void)value;
  auto* c = static_cast<ControlInstance*>(instance);
  for (Entry* e = c->first; e; e = e->next) {
    if (e->responded) continue;
    ALOGW("task 0x%04x did not answer the power state change", e->queue);
    // Clears the bits of all three states, so Interested is false for this task from now on. The
    // change still goes through, and a silent task delays one change at most per registration.
    e->mask &= ~7u;
    // Never asked again, so never waited for again either.
    e->responded = true;
  }
  c->timer = kNoTimer;
  Finish(c);
}

extern "C" void OvkAndroidControlDeinit(void** instance) {
  auto* c = static_cast<ControlInstance*>(*instance);
  uint16_t primClass;
  void* message;
  while (OvkSchedMessageGet(&primClass, &message)) ServiceMessageFree(primClass, message);
  if (c) {
    while (OvkMessageFifoPop(&c->deferred, &primClass, &message))
      ServiceMessageFree(primClass, message);
    // The timer carries the instance pointer, so it has to be cancelled before the instance is
    // freed.
    CancelTimer(c);
    for (Entry* e = c->first; e;) {
      Entry* next = e->next;
      OvkMemFree(e);
      e = next;
    }
    OvkMemFree(c);
  }
  *instance = nullptr;
}
