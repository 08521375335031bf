// Hands-free task: start-up, power state, the request tables, connection,
// audio, link policy and the kit events passed on as they are.
#include <android/log.h>
#include <btservice/control.h>
#include <btservice/hf.h>
#include <btservice/tasks.h>
#include <cutils/properties.h>
#include <ovk/bt.h>

#include "hf_internal.h"

// Runs the hands-free task around a single Instance: the handler takes one message, dispatches it
// by class, and frees it afterwards. Requests from Android are either refused with a result or
// turned into kit requests, whose answers come back later as kit events and are translated for
// Android. The instance records one connection, one connect attempt in progress and the power
// state, and these decide how requests and events are treated. A power-off with a link or an
// attempt open is answered only once a connect or disconnect event arrives.
#define HF_TAG "LfA_HFP"

namespace hf {

// Clears the whole structure first and then sets the fields whose idle value is not zero. The id
// matters most: zero would look like a real connection to HoldsConnection.
void ResetConnection(Connection* c) {
  memset(c, 0, sizeof *c);
  c->linkState = 2;
  c->inBandRing = 1;
  c->r1 = 1;
  c->r2 = c->r3 = 7;
  c->scoHandle = 0xFFFF;
  c->r4 = 1;
  c->id = kNoConnection;
  c->r5 = 5;
}

// Besides comparing, this stores the outcome in inst->match (0 or -1), so a call made just for its
// side effect still has a purpose.
bool Matches(Instance* inst, uint32_t id) {
  inst->match = id == inst->conn.id ? 0 : -1;
  return inst->match == 0;
}

// Both conditions are needed: version 0x0105 with features 0x40 qualifies, while version 0x0104
// does not, whatever its features.
bool ListMode(const Instance* inst) {
  return inst->conn.version > 0x0104 && (inst->conn.features & (1u << 6));
}

// Messages go to one queue, so Android receives them in the order in which they are sent here.
void ToAndroid(void* message) {
  OvkSchedMessagePut(HF_ANDROID_QUEUE, OVK_ANDROID_HF_PRIM, message);
}

void AnswerResult(uint16_t type, uint32_t connection, uint16_t result) {
  auto* a = NewRecord<Hf8004>(type);
  a->connection = connection;
  a->f2 = result;
  ToAndroid(a);
}

// The text is duplicated because it often belongs to a kit event that the handler frees as soon as
// dispatch returns.
void AnswerText(uint16_t type, uint32_t connection, const char* text) {
  auto* a = NewRecord<Hf8008>(type);
  a->connection = connection;
  a->text = OvkStrDup(text);
  ToAndroid(a);
}

void SendCallState(Instance* inst) {
  auto* a = NewRecord<Hf8019>(0x8019);
  a->connection = inst->conn.id;
  a->f2 = inst->conn.callState;
  ToAndroid(a);
}

// Zero means that no timer is running, so calling this twice is harmless to the state.
void StopCallTimer(Instance* inst) {
  if (inst->callTimer) OvkSchedTimerCancel(inst->callTimer, nullptr, nullptr);
  inst->callTimer = 0;
}

// The old timer is cancelled first, so its expiry cannot be mistaken for the new one. The
// connection id is stored so that it can be compared with the current connection later.
void ArmCallTimer(Instance* inst, uint32_t us, uint16_t mode) {
  StopCallTimer(inst);
  inst->callTimer = OvkSchedTimerSet(us, OvkAndroidHfTimerExpired, mode, inst);
  inst->timerConnection = inst->conn.id;
}

namespace {

// An unchecked cast: the caller must already have established from class and type that the message
// has this layout.
template <class T>
T* Msg(Instance* inst) {
  return static_cast<T*>(inst->message);
}

void HfPut(void* m) { OvkBtHfPut(m); }

void PowerAnswer(Instance* inst) {
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeResNew(inst->queue));
}
// The flag is cleared before the answer goes out, so one power-off gets one delayed answer even if
// several link events follow.
void PendingPowerAnswer(Instance* inst) {
  if (!inst->powerPending) return;
  inst->powerPending = 0;
  PowerAnswer(inst);
}

// Serves both 0x8000 and 0x8001, for refusals as well as successes; refusals pass zeros for the
// profile, version and features.
void AnswerConnect(uint16_t type, uint32_t id, const OvkBdAddr& addr, uint8_t hfp,
                   uint16_t version, uint32_t features, uint16_t result) {
  auto* a = NewRecord<Hf8000>(type);
  a->f1 = id;
  a->addr = addr;
  a->f3 = hfp;
  a->f4 = version;
  a->f5 = features;
  a->result = result;
  ToAndroid(a);
}

// T supplies only the layout, so one record type can carry different request types, as 0x000C does
// with the record of 0x0006.
template <class T>
void PutConnectionOnly(uint16_t type, uint32_t connection) {
  auto* r = NewRecord<T>(type);
  r->connection = connection;
  HfPut(r);
}
void PutValue(uint16_t type, uint32_t connection, uint8_t value) {
  auto* r = NewRecord<OvkBtHfPrim0012>(type);
  r->connection = connection;
  r->value = value;
  HfPut(r);
}

// ---- requests while off ----------------------------------------------------------
void RequestWhileOff(Instance* inst, uint16_t type) {
  void* m = inst->message;
  // Read through one layout for convenience; for 0x0000 and 0x0001, which carry an address, the
  // value is not used.
  uint32_t id = static_cast<Hf0002*>(m)->connection;
  switch (type) {
    case 0x0000:
    case 0x0001:
      AnswerConnect(0x8000, 0, static_cast<Hf0001*>(m)->addr, 0, 0, 0, 1);
      return;
    case 0x0003: AnswerResult(0x8004, id, 1); return;
    case 0x0004: AnswerResult(0x8006, id, 1); return;
    case 0x0006: AnswerResult(0x8009, id, 1); return;
    case 0x0007:
    case 0x000C: AnswerResult(0x800B, id, 1); return;
    case 0x0008: AnswerResult(0x800D, id, 1); return;
    case 0x0009: AnswerResult(0x800E, id, 1); return;
    case 0x000A: AnswerResult(0x800F, id, 1); return;
    case 0x000B: AnswerResult(0x8011, id, 1); return;
    case 0x000D: AnswerResult(0x8013, id, 1); return;
    case 0x000E: AnswerResult(0x8015, id, 1); return;
    default: return;  // 0x0002, 0x0005, 0x000F: no answer; 0x0010 freed
  }
}

// ---- requests while on --------------------------------------------------------------
void RequestWhileOn(Instance* inst, uint16_t type) {
  void* m = inst->message;
  if (CallRequest(inst, type, m)) return;
  switch (type) {
    case 0x0000: {
      auto* r = static_cast<Hf0000*>(m);
      // A second attempt would overwrite connectAddr, which cancelling and power-off rely on, so
      // it is refused with 4.
      if (inst->connecting) {
        AnswerConnect(0x8000, kNoConnection, r->addr, 0, 0, 0, 4);
        return;
      }
      auto* cm = NewRecord<OvkBtCmPrim0123>(0x0123);
      cm->queue = inst->queue;
      cm->addr = r->addr;
      OvkBtCmPut(cm);
      auto* c = NewRecord<OvkBtHfPrim0004>(0x0004);
      c->addr = r->addr;
      c->kind = r->f3;
      HfPut(c);
      // Set until a connect or disconnect event arrives; meanwhile the address identifies the
      // attempt, as it has no connection id yet.
      inst->connecting = 1;
      inst->connectAddr = r->addr;
      return;
    }
    case 0x0001: {
      auto* r = static_cast<Hf0001*>(m);
      if (inst->connecting) {
        // The flag stays set after the cancel request, because the attempt ends only with the
        // kit's event.
        auto* c = NewRecord<OvkBtHfPrim0005>(0x0005);
        c->addr = r->addr;
        HfPut(c);
      } else {
        AnswerConnect(0x8000, kNoConnection, r->addr, 0, 0, 0, 5);
      }
      return;
    }
    case 0x0002: {
      uint32_t id = static_cast<Hf0002*>(m)->connection;
      // During an attempt the given id is ignored and the attempt is cancelled by address.
      // Otherwise a request for an unknown connection is dropped without an answer.
      if (inst->connecting) {
        auto* c = NewRecord<OvkBtHfPrim0005>(0x0005);
        c->addr = inst->connectAddr;
        HfPut(c);
      } else if (Matches(inst, id) && Hfp(inst)) {
        PutConnectionOnly<OvkBtHfPrim0006>(0x0006, id);
      }
      return;
    }
    case 0x0003: {
      uint32_t id = static_cast<Hf0003*>(m)->connection;
      if (!(Matches(inst, id) && Hfp(inst))) {
        AnswerResult(0x8004, id, 3);
      } else if (inst->conn.audio) {
        // Audio is already up, so the request succeeds without the kit; otherwise the answer
        // follows with event 0x800B.
        AnswerResult(0x8004, id, 0);
      } else {
        auto* r = NewRecord<OvkBtHfPrim0007>(0x0007);
        r->connection = id;
        r->c = 0xFF;
        HfPut(r);
      }
      return;
    }
    case 0x0004: {
      uint32_t id = static_cast<Hf0004*>(m)->connection;
      if (!(Matches(inst, id) && Hfp(inst))) {
        AnswerResult(0x8006, id, 3);
      } else if (inst->conn.audio) {
        auto* r = NewRecord<OvkBtHfPrim0009>(0x0009);
        r->connection = id;
        r->value = 0xFFFFFFFFu;
        HfPut(r);
      } else {
        // Mirrors the request above: audio that is already down counts as success, and a real
        // release is answered on event 0x800E.
        AnswerResult(0x8006, id, 0);
      }
      return;
    }
    case 0x0005: {
      auto* r = static_cast<Hf0005*>(m);
      if (!(Matches(inst, r->connection) && Hfp(inst))) return;
      auto* k = NewRecord<OvkBtHfPrim001c>(0x001C);
      k->connection = r->connection;
      // A null text is replaced by an empty string, so the kit record gets a string in either
      // case.
      k->text = OvkStrDup(r->text ? r->text : "");
      HfPut(k);
      return;
    }
    case 0x0006:
    case 0x0007: {
      auto* r = static_cast<Hf0006*>(m);
      // On success nothing is answered yet: events 0x8020 and 0x8022 later bring the 0x8009 and
      // 0x800B answers.
      if (Matches(inst, r->connection) && Hfp(inst))
        PutValue(type == 0x0006 ? 0x0016 : 0x0017, r->connection, r->f3);
      else
        AnswerResult(type == 0x0006 ? 0x8009 : 0x800B, r->connection, 3);
      return;
    }
    case 0x000B: {
      uint32_t id = static_cast<Hf000b*>(m)->connection;
      if (Matches(inst, id) && Hfp(inst))
        PutConnectionOnly<OvkBtHfPrim0006>(0x000C, id);
      else
        AnswerResult(0x8011, id, 3);
      return;
    }
    case 0x000C: {
      uint32_t id = static_cast<Hf000c*>(m)->connection;
      if (Matches(inst, id) && Hfp(inst)) {
        auto* r = NewRecord<OvkBtHfPrim000b>(0x000B);
        r->connection = id;
        // The value is the text "30" with its terminator, not the number 30.
        r->value[0] = '3';
        r->value[1] = '0';
        r->value[2] = 0;
        HfPut(r);
      } else {
        AnswerResult(0x800B, id, 3);
      }
      return;
    }
    case 0x0010: {
      auto* r = static_cast<Hf0010*>(m);
      if (Matches(inst, r->connection) && Hfp(inst))
        PutValue(0x0012, r->connection, r->f3);
      else
        AnswerResult(0x8021, r->connection, 3);
      return;
    }
    default:
      return;
  }
}

// ---- connection -------------------------------------------------------------------
bool HoldsConnection(const Instance* inst) {
  return inst->conn.id != kNoConnection && inst->conn.id != 0xFFFFFFFEu;
}

// Handles both connect events: 0x8007 becomes answer 0x8000 and 0x8006 becomes 0x8001. The steps
// run from refusal to acceptance, and each exit gives a delayed power answer its chance.
void ConnectEvent(Instance* inst, uint16_t type) {
  auto* e = Msg<OvkBtHfPrim8006>(inst);
  uint16_t answer = type == 0x8006 ? 0x8001 : 0x8000;
  uint16_t result = HfResultMap(e->result, e->supplier);
  if (inst->state == 0) {
    // A link that comes up while the power is off is taken down again and not reported; a failed
    // one is reported with its result.
    if (result == 0)
      PutConnectionOnly<OvkBtHfPrim0006>(0x0006, e->connection);
    else
      AnswerConnect(answer, kNoConnection, e->addr, e->hfp, e->version, e->features, result);
    PendingPowerAnswer(inst);
    return;
  }
  // The attempt is over whatever its result, so the flag is cleared before the result is examined.
  inst->connecting = 0;
  if (result != 0) {
    AnswerConnect(answer, e->connection, e->addr, e->hfp, e->version, e->features, result);
    PendingPowerAnswer(inst);
    return;
  }
  if (HoldsConnection(inst) && inst->conn.id != e->connection) {
    // One connection at a time: the new link goes, the recorded one stays.
    __android_log_print(ANDROID_LOG_WARN, HF_TAG, "second connection %u dropped (holding %u)",
                        e->connection, inst->conn.id);
    PutConnectionOnly<OvkBtHfPrim0006>(0x0006, e->connection);
    if (type == 0x8007) AnswerConnect(0x8000, kNoConnection, e->addr, 0, 0, 0, 6);
    PendingPowerAnswer(inst);
    return;
  }
  // A repeated event for the connection already held keeps its state, such as audio and the SCO
  // handle; a new connection starts from the defaults.
  if (!HoldsConnection(inst)) ResetConnection(&inst->conn);
  ClearCallListPending();
  inst->conn.id = e->connection;
  auto* cm = NewRecord<OvkBtCmPrim0121>(0x0121);
  cm->queue = inst->queue;
  cm->addr = e->addr;
  OvkBtCmPut(cm);
  if (e->hfp == 1) {
    inst->conn.features = e->features;
    inst->conn.version = e->version;
  } else {
    // Compared with the 0x77 set at start-up, 0x7F adds bit 3 (0x08).
    inst->localFeatures = 0x7F;
  }
  inst->conn.addr = e->addr;
  inst->conn.linkState = 1;
  inst->conn.hfp = e->hfp;
  ApplyIndicatorList(inst, e->indicators);
  AnswerConnect(answer, e->connection, e->addr, e->hfp, e->version, e->features, 0);
  // Applied after the list and the connect answer, so anything this step sends reaches Android
  // behind the news of the connection.
  if (e->values) ApplyIndicatorValues(inst, e->values);
  PendingPowerAnswer(inst);
}

// Event 0x8008 becomes 0x8003 and 0x8009 becomes 0x8002. An event for another id is reported only
// while an attempt is running, with the address of that attempt.
void DisconnectEvent(Instance* inst, uint16_t type) {
  auto* e = Msg<OvkBtHfPrim8008>(inst);
  uint16_t result = HfResultMap(e->result, e->supplier);
  if (Matches(inst, e->connection)) {
    auto* a = NewRecord<Hf8002>(type == 0x8008 ? 0x8003 : 0x8002);
    a->connection = e->connection;
    // The address has to be copied before the fields below are cleared.
    a->addr = inst->conn.addr;
    a->f3 = result;
    ToAndroid(a);
    StopCallTimer(inst);
    // The link is gone: so is its SCO handle, which the controller may hand
    // to the next link.
    if (inst->conn.audio) OvkHciScoHandlerUnregister(inst->conn.scoHandle);
    inst->conn.scoHandle = 0xFFFF;
    inst->conn.audio = 0;
    // Marks the connection as free, so the next successful connect resets the remaining fields
    // too.
    inst->conn.id = kNoConnection;
    inst->conn.linkState = 2;
    inst->conn.hfp = 0;
    inst->conn.addr = OvkBdAddr{};
    inst->conn.afterAudio = 0;
  } else if (inst->connecting) {
    auto* a = NewRecord<Hf8002>(0x8003);
    a->connection = e->connection;
    a->addr = inst->connectAddr;
    a->f3 = result;
    ToAndroid(a);
  }
  PendingPowerAnswer(inst);
  inst->connecting = 0;
}

// ---- audio ---------------------------------------------------------------------------
void AudioRequest(Instance* inst) {
  auto* e = Msg<OvkBtHfPrim800c>(inst);
  bool accept = inst->state == 1 && Matches(inst, e->connection) && Hfp(inst);
  auto* r = NewRecord<OvkBtHfPrim0008>(0x0008);
  r->connection = e->connection;
  r->result = accept ? 0 : 15;
  r->d = 0xFF;
  HfPut(r);
}

// Event 0x800A is passed on as 0x8005 and 0x800B as 0x8004. The answer is sent even when the
// connection does not match, but then no state changes.
void AudioUp(Instance* inst, uint16_t type) {
  auto* e = Msg<OvkBtHfPrim800a>(inst);
  uint16_t result = HfResultMap(e->result, e->supplier);
  bool matches = Matches(inst, e->connection);
  if (inst->state == 0) {
    if (matches && Hfp(inst) && result == 0) {
      // Audio is not kept while off.
      auto* r = NewRecord<OvkBtHfPrim0009>(0x0009);
      r->connection = e->connection;
      r->value = 0xFFFFFFFFu;
      HfPut(r);
    }
    return;
  }
  if (matches && Hfp(inst) && result == 0) {
    inst->conn.audio = 1;
    // Kept so that a disconnection or the shutdown can unregister the callback without an audio
    // event to supply the handle.
    inst->conn.scoHandle = e->handle;
    OvkHciScoHandlerRegister(e->handle, OvkAndroidHfScoDataCallback);
  }
  AnswerResult(type == 0x800A ? 0x8005 : 0x8004, e->connection, result);
}

void AudioDownConfirm(Instance* inst) {
  auto* e = Msg<OvkBtHfPrim800a>(inst);
  uint16_t result = HfResultMap(e->result, e->supplier);
  if (Matches(inst, e->connection) && Hfp(inst) && result == 0) {
    inst->conn.audio = 0;
    OvkHciScoHandlerUnregister(e->handle);
    AnswerResult(0x8006, e->connection, 0);
  } else {
    // Any failure is reported as 3 in place of the mapped result, and audio stays marked as up.
    AnswerResult(0x8006, e->connection, 3);
  }
}

void AudioDownIndication(Instance* inst) {
  auto* e = Msg<OvkBtHfPrim800d>(inst);
  // An event for another connection must not clear the audio flag of the recorded one.
  if (!(Matches(inst, e->connection) && Hfp(inst))) return;
  inst->conn.audio = 0;
  OvkHciScoHandlerUnregister(e->handle);
  auto* a = NewRecord<Hf8007>(0x8007);
  a->connection = e->connection;
  ToAndroid(a);
}

// ---- activation -------------------------------------------------------------------
void PutAudioSettings() {
  // Two identical entries, then their lists, in one block the kit takes over.
  const size_t entries = 2 * sizeof(OvkBtHfAudioEntry);
  // Two entries with two lists of two parameters each make eight parameters.
  const size_t lists = 4 * 2 * sizeof(OvkBtHfAudioParam);
  auto* block = static_cast<uint8_t*>(OvkMemAlloc(entries + lists));
  memset(block, 0, entries + lists);
  auto* e = reinterpret_cast<OvkBtHfAudioEntry*>(block);
  auto* p = reinterpret_cast<OvkBtHfAudioParam*>(block + entries);
  for (int i = 0; i < 2; i++) {
    // Entry 0 uses parameters 0 to 3 and entry 1 uses 4 to 7; the first two of each group form
    // list a and the other two list b.
    OvkBtHfAudioParam* a = p + 4 * i;
    OvkBtHfAudioParam* b = a + 2;
    a[0] = {0x0100, 16000};
    a[1] = {0x0101, 2048000};
    b[0] = {0x0100, 8000};
    b[1] = {0x0101, 1024000};
    // The lists are addressed by pointers into the same block, so they stay valid only as long as
    // the block itself.
    e[i] = {1, 0, 0, 2, a, 2, b};
  }
  auto* r = NewRecord<OvkBtHfPrim0003>(0x0003);
  r->connection = 0xFFFFFFFFu;
  r->five = 5;
  r->forty = 40;
  r->count = 2;
  r->size = (uint16_t)(entries + lists);
  r->entries = e;
  HfPut(r);
}

// Runs when the kit reports event 0x8000: schedules the version text and hands over the audio
// settings.
void Activated(Instance* inst) {
  OvkSchedTimerSet(HF_VERSION_DELAY_US, OvkAndroidHfSendVersion, 0, inst);
  PutAudioSettings();
}

// ---- link policy ---------------------------------------------------------------------
void LinkPolicy(Instance* inst) {
  auto* e = Msg<OvkBtCmPrim8706>(inst);
  if (!(e->policy & 0x0004)) return;
  // One restore at a time: a newer event's restore replaces the running
  // one, whose own value is put back now when it was for another link.
  if (inst->policyTimer) {
    OvkSchedTimerCancel(inst->policyTimer, nullptr, nullptr);
    inst->policyTimer = 0;
    // Must run before savedPolicy and policyAddr are overwritten below, since the restore reads
    // both. For the same link it is skipped, as the new event brings a fresh value to restore.
    if (!OvkBtBdAddrEqual(&inst->policyAddr, &e->addr)) OvkAndroidHfRestoreLinkPolicy(0, inst);
  }
  inst->savedPolicy = e->policy;
  auto* r = NewRecord<OvkBtCmPrim0120>(0x0120);
  r->queue = inst->queue;
  r->addr = e->addr;
  r->mode = 1;
  r->policy = (uint16_t)(e->policy & ~0x0004);
  OvkBtCmPut(r);
  inst->policyAddr = e->addr;
  inst->policyTimer =
      OvkSchedTimerSet(HF_LINK_POLICY_RESTORE_US, OvkAndroidHfRestoreLinkPolicy, 0, inst);
}

// ---- kit events ---------------------------------------------------------------------
uint16_t CodeOf(void* m) { return static_cast<OvkBtHfPrim8013*>(m)->code; }
uint32_t ConnOf(void* m) { return static_cast<OvkBtHfPrim8013*>(m)->connection; }

// Works in two stages. Link and audio events are handled even while off, because a power-off still
// has to see its disconnection; the remaining events need the power on and go to CallEvent first.
void KitEvent(Instance* inst, uint16_t type) {
  void* m = inst->message;
  switch (type) {
    case 0x8000: Activated(inst); return;
    case 0x8006:
    case 0x8007: ConnectEvent(inst, type); return;
    case 0x8008:
    case 0x8009: DisconnectEvent(inst, type); return;
    case 0x800A:
    case 0x800B: AudioUp(inst, type); return;
    case 0x800C: AudioRequest(inst); return;
    case 0x800D: AudioDownIndication(inst); return;
    case 0x800E: AudioDownConfirm(inst); return;
    case 0x8029: {
      auto* e = static_cast<OvkBtHfPrim8012*>(m);
      if (Matches(inst, e->connection) && Hfp(inst)) AnswerText(0x8008, e->connection, e->text);
      return;
    }
    case 0x802A: {
      uint32_t id = ConnOf(m);
      uint16_t code = CodeOf(m);
      if (!(Matches(inst, id) && Hfp(inst))) return;
      auto* a = NewRecord<Hf8020>(0x8020);
      a->connection = id;
      // Code 0xFFFF yields the OK text and 0 the ERROR text; for other codes the text is null and
      // the receiver has to use the code in f3.
      a->text = code == 0xFFFF ? OvkStrDup("\r\nOK\r\n")
                : code == 0    ? OvkStrDup("\r\nERROR\r\n")
                               : nullptr;
      a->f3 = code;
      ToAndroid(a);
      return;
    }
    default:
      break;
  }
  if (inst->state == 0) return;  // the rest only while on
  if (CallEvent(inst, type, m)) return;
  switch (type) {
    case 0x8011: {
      auto* e = static_cast<OvkBtHfPrim8011*>(m);
      auto* a = NewRecord<Hf8012>(0x8012);
      a->connection = e->connection;
      a->text = OvkStrDup(e->text);
      a->f3 = HfCmeMap(e->code);
      ToAndroid(a);
      return;
    }
    case 0x8012: {
      auto* e = static_cast<OvkBtHfPrim8012*>(m);
      AnswerText(0x8010, e->connection, e->text);
      return;
    }
    case 0x8013: AnswerResult(0x8011, ConnOf(m), HfCmeMap(CodeOf(m))); return;
    // Here 0xFFFF stands for success, so even code 0 is reported as 7.
    case 0x801A: AnswerResult(0x8021, ConnOf(m), CodeOf(m) < 0xFFFF ? 7 : 0); return;
    case 0x801E: {
      auto* e = static_cast<OvkBtHfPrim801e*>(m);
      if (!(Matches(inst, e->connection) && Hfp(inst))) return;
      // The setting is stored and also reported as text, in the form of the unsolicited result
      // code.
      inst->conn.inBandRing = e->value;
      AnswerText(0x8008, e->connection, e->value ? "+BSIR=1" : "+BSIR=0");
      return;
    }
    case 0x8020: AnswerResult(0x8009, ConnOf(m), HfCmeMap(CodeOf(m))); return;
    case 0x8022: AnswerResult(0x800B, ConnOf(m), HfCmeMap(CodeOf(m))); return;
    case 0x8021:
    case 0x8023: {
      auto* e = static_cast<OvkBtHfPrim801e*>(m);
      auto* a = NewRecord<Hf800a>(type == 0x8021 ? 0x800A : 0x800C);
      a->connection = e->connection;
      a->f2 = e->value;
      ToAndroid(a);
      return;
    }
    // Called only to refresh inst->match; nothing is sent.
    case 0x8027: Matches(inst, ConnOf(m)); return;
    case 0x8032:
      // A zero value leaves the flag as it is.
      if (static_cast<OvkBtHfPrim801e*>(m)->value) inst->wideBand = 1;
      return;
    default:
      return;
  }
}

// ---- power state ---------------------------------------------------------------------
void ControlMessage(Instance* inst, uint16_t type) {
  if (type == OVK_ANDROID_CONTROL_REGISTER_TASK_CFM) {
    uint8_t s = Msg<OvkAndroidControlRegisterTaskCfm>(inst)->state[0];
    if (s == OVK_ANDROID_CONTROL_POWER_ON) inst->state = 1;
    if (s == OVK_ANDROID_CONTROL_POWER_OFF) inst->state = 0;
    return;
  }
  if (type != OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND) return;
  uint8_t s = Msg<OvkAndroidControlPowerStateChangeInd>(inst)->state[0];
  if (s != OVK_ANDROID_CONTROL_POWER_OFF) {
    inst->state = 1;
    PowerAnswer(inst);
  } else if (inst->conn.linkState == 1) {
    // The answer waits for the link to go down. With state already 0, new requests are refused in
    // the meantime.
    PutConnectionOnly<OvkBtHfPrim0006>(0x0006, inst->conn.id);
    inst->state = 0;
    inst->powerPending = 1;
  } else if (inst->connecting) {
    auto* c = NewRecord<OvkBtHfPrim0005>(0x0005);
    c->addr = inst->connectAddr;
    HfPut(c);
    inst->state = 0;
    // The connect or disconnect event that ends the attempt releases the answer.
    inst->powerPending = 1;
  } else {
    inst->state = 0;
    PowerAnswer(inst);
  }
}

// Kit messages are freed in two steps, contents first and then the record; for other classes
// ServiceMessageFree does the work. Null is accepted.
void FreeMessage(uint16_t primClass, void* m) {
  if (!m) return;
  if (primClass == OVK_BT_HF_PRIM) {
    OvkBtHfFreeUpstreamPrim(primClass, m);
    OvkMemFree(m);
  } else if (primClass == OVK_BT_CM_PRIM) {
    OvkBtCmFreeUpstreamPrim(primClass, m);
    OvkMemFree(m);
  } else {
    ServiceMessageFree(primClass, m);
  }
}

// The comparison is exact, so a property set to "true" does not count as "1". The fallback applies
// when the property is unset.
bool PropertyIs(const char* name, const char* fallback, const char* want) {
  char v[PROPERTY_VALUE_MAX];
  property_get(name, v, fallback);
  __android_log_print(ANDROID_LOG_INFO, HF_TAG, "%s = %s", name, v);
  return strcmp(v, want) == 0;
}

}  // namespace
}  // namespace hf

using namespace hf;

// Translates a kit result by the layer that supplied it, as the same code means different things
// per supplier. With supplier 0x0010, code 7 gives 9, and codes above the table's last index, 12,
// give 6. Unlisted suppliers give 0.
extern "C" uint16_t HfResultMap(uint16_t code, uint16_t supplier) {
  static const uint8_t kTable[] = {0, 6, 6, 6, 6, 6, 7, 9, 6, 6, 6, 6, 7};
  switch (supplier) {
    case 0x0010: return code <= 12 ? kTable[code] : 6;
    case 0x000C: return code == 0 ? 0 : 6;
    case 0x000A: return code == 0x1006 ? 7 : 0;
    case 0x0000: return code == 8 ? 8 : 0;
    default: return 0;
  }
}

extern "C" void OvkAndroidHfInit(void** instance) {
  auto* inst = static_cast<Instance*>(OvkMemAlloc(sizeof(Instance)));
  // The memory comes from a plain allocator and no constructor runs, so zeroing provides the
  // starting values, among them state 0 for off.
  memset(inst, 0, sizeof *inst);
  ResetConnection(&inst->conn);
  ResetCallValues();
  inst->queue = OvkSchedCurrentQueue();
  inst->localFeatures = 0x77;
  inst->activation[0] = 1;
  inst->activation[1] = 0;
  inst->activation[2] = 1;
  inst->activation[3] = 1;
  *instance = inst;
  bool enable = PropertyIs("bt.profile.hfphf.enable", "1", "1");
  bool mitm = PropertyIs("bt.profile.hfp.secIn.MITM", "0", "1");
  // Sent ahead of the activation request further down, so the kit receives it first.
  if (mitm) {
    auto* r = NewRecord<OvkBtHfPrim001d>(0x001D);
    r->queue = inst->queue;
    r->value = 0x00F4;
    OvkBtHfPut(r);
  }
  if (enable) {
    OvkBtCmPut(OvkBtCmPrim001eNew(inst->queue, 2, 0, 1024, 8));
    char iopt[PROPERTY_VALUE_MAX];
    property_get("bt.profile.pts.iopt", iopt, "0");
    if (strcmp(iopt, "1") == 0)
      __android_log_write(ANDROID_LOG_INFO, HF_TAG, "Disabling Headset-HS profile");
    auto* a = NewRecord<OvkBtHfPrim0000>(0x0000);
    a->queue = inst->queue;
    a->a = inst->activation[0];
    a->b = inst->activation[1];
    a->c = inst->activation[2];
    a->features = inst->localFeatures;
    a->value = 0x80;
    a->last = 15;
    OvkBtHfPut(a);
  } else {
    __android_log_write(ANDROID_LOG_INFO, HF_TAG, "===========HFP HF IS DISABLED==============");
  }
  // Done even when the profile is disabled, so the control task still has this queue to notify and
  // gets its power answers.
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlRegisterTaskReqNew(inst->queue, 1));
  if (enable) {
    auto* r = NewRecord<OvkBtHfPrim0026>(0x0026);
    r->value = 20;
    OvkBtHfPut(r);
  }
}

extern "C" void OvkAndroidHfHandler(void** instance) {
  auto* inst = static_cast<Instance*>(*instance);
  if (!OvkSchedMessageGet(&inst->primClass, &inst->message)) return;
  void* m = inst->message;
  // The type is the first 16 bits of a message. A null message gets 0xFFFF, which lies outside the
  // ranges tested below.
  uint16_t type = m ? *static_cast<uint16_t*>(m) : 0xFFFF;
  switch (inst->primClass) {
    case OVK_ANDROID_HF_PRIM:
      if (type <= 0x0010) {
        if (inst->state)
          RequestWhileOn(inst, type);
        else
          RequestWhileOff(inst, type);
      }
      break;
    case OVK_BT_HF_PRIM:
      if (type >= 0x8000 && type <= 0x803D) KitEvent(inst, type);
      break;
    case OVK_BT_CM_PRIM:
      if (type == 0x8706) LinkPolicy(inst);
      break;
    case OVK_ANDROID_CONTROL_PRIM:
      ControlMessage(inst, type);
      break;
    default:
      break;
  }
  // The one place where a dispatched message is freed: handlers must copy what they keep and must
  // not free it themselves.
  FreeMessage(inst->primClass, m);
  inst->message = nullptr;
}

extern "C" void OvkAndroidHfDeinit(void** instance) {
  auto* inst = static_cast<Instance*>(*instance);
  OvkBtHfPut(NewRecord<OvkBtHfPrim0001>(0x0001));
  uint16_t primClass;
  // Waiting messages are freed without being handled, so their requesters get no answer.
  void* m;
  while (OvkSchedMessageGet(&primClass, &m)) FreeMessage(primClass, m);
  if (inst) {
    // Both timers and their callbacks hold a pointer to the instance, so they have to be cancelled
    // before it is freed.
    StopCallTimer(inst);
    if (inst->policyTimer) OvkSchedTimerCancel(inst->policyTimer, nullptr, nullptr);
    if (inst->conn.audio) OvkHciScoHandlerUnregister(inst->conn.scoHandle);
  }
  ResetCallValues();
  OvkMemFree(inst);
  *instance = nullptr;
}

// Timer callback set by Activated. It uses neither argument, and sends the text under the fixed id
// HF_VERSION_CONNECTION, not that of a real link.
extern "C" void OvkAndroidHfSendVersion(uint16_t, void*) {
  __android_log_print(ANDROID_LOG_INFO, HF_TAG, "[%s]", HF_VERSION_TEXT);
  AnswerText(0x8008, HF_VERSION_CONNECTION, HF_VERSION_TEXT);
}

// Runs as a timer callback and is also called directly by LinkPolicy, so it takes address and
// policy from the instance alone.
extern "C" void OvkAndroidHfRestoreLinkPolicy(uint16_t, void* instance) {
  auto* inst = static_cast<Instance*>(instance);
  auto* r = NewRecord<OvkBtCmPrim0120>(0x0120);
  r->queue = inst->queue;
  r->addr = inst->policyAddr;
  r->mode = 1;
  r->policy = inst->savedPolicy;
  OvkBtCmPut(r);
  // The timer has fired or was cancelled by the caller; a stale id would make the next LinkPolicy
  // cancel it again.
  inst->policyTimer = 0;
}

// Registered under the SCO handle by AudioUp; passes incoming packets on unchanged and touches no
// task state.
extern "C" void OvkAndroidHfScoDataCallback(uint8_t* packet) { OvkTransportSendScoPacket(packet); }
