// A2DP sink task: the Android side's class 0x0529 requests, the kit's AV
// events and SD confirms, the entries' one-second timers and the media path.
#include <btservice/av_sink.h>
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/peer_com.h>
#include <btservice/tasks.h>
#include <ovk/btav.h>
#include <ovk/btdevice.h>

#include <android/log.h>

#include <cstring>

#define TAG "OVK_AV_SINK"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TAG, __VA_ARGS__)
#define LOGW(...) __android_log_print(ANDROID_LOG_WARN, TAG, __VA_ARGS__)

namespace {

using avsink::Config;
using avsink::Slot;

constexpr uint16_t kClass = OVK_ANDROID_AV_SINK_PRIM;
constexpr uint32_t kTimerUs = 1000000;
// Sets how many remote endpoints an entry can keep. OnDiscoverConfirm also looks at no more than
// this many items of the reported list.
constexpr int kSlots = 4;
// Marks an absent connection id, stream handle or endpoint id. Lookups and choices compare against
// it, so it has to stay outside the values used for real ones.
constexpr uint8_t kNone = 255;
// Sent by ReleaseDeferred to this task's own queue under kClass. AndroidRequest ignores it,
// because its use is to bring the handler round again. The kit's event 0x800f has the same number
// but arrives under another class.
constexpr uint16_t kWake = 0x800f;
// Packs result and supplier into one word, so the confirms that carry a resultWord are checked
// with a single compare instead of two.
const uint32_t kSuccess = OVK_BT_AV_WORD(OVK_BT_AV_RESULT_SUCCESS, OVK_BT_AV_SUPPLIER);
const uint32_t kTimeout = OVK_BT_AV_WORD(OVK_BT_AV_RESULT_TIMEOUT, OVK_BT_AV_SUPPLIER);
const uint32_t kCancelled = OVK_BT_AV_WORD(OVK_BT_AV_RESULT_CANCELLED, OVK_BT_AV_SUPPLIER);

// A local link runs Connecting, OutgoingInfo, Connected, Configuring, Opening, Open, Streaming. A
// link from the remote runs IncomingInfo, RemoteConfiguring, RemoteOpened, Streaming. The order of
// the first four values matters: ByLabel and ByConnection treat a state above Deactivating as
// having a link, so a new state without a link must go before Connecting.
enum State : uint8_t {
  Inactive, Activating, Idle, Deactivating, Connecting, OutgoingInfo, Connected, Configuring,
  Opening, Open, IncomingInfo, RemoteConfiguring, RemoteOpened, Reconfiguring, Streaming,
  Disconnecting, ReleasingForDeactivation, Closing, ClosingForDeactivation, ReleaseRequested
};
// Pending answers.
enum Flag { kDisconnect, kCancelConnect, kCapList, kConfig, kSuspend, kStopped, kStart, kRelease };

// Holds one remote device's link and stream. Entries sit in the Instance array and are found by
// address, label, connection id or stream handle, depending on what a message carries. ResetEntry
// overwrites the whole struct, so a field that must outlive a link has to be saved there, as fifo
// is.
struct Entry {
  OvkBdAddr addr{};
  uint32_t deviceValue = 0;
  uint8_t state = Inactive;
  // Set when a power-off is ending this link. The power answer waits until no entry carries this
  // mark.
  uint8_t powerRelease = 0;
  uint8_t connectionId = kNone;
  char* name = nullptr;
  // Labels tie the kit's confirms to an entry. The base is index times 8 and the label is base
  // plus 1, so entry 0 uses 1 and entry 1 uses 9.
  uint8_t label = 0, labelBase = 0;
  uint8_t handle = kNone;
  // When 9 or 10, it replaces the general reason in the 0x8004 message that LinkLost sends. It is
  // set where this task itself decides to drop the link.
  uint8_t closeReason = 0;
  // When set, a changed configuration is brought in by closing the stream and setting it up again,
  // even if both endpoints stay the same.
  uint8_t noReconfigure = 0;
  // Nonzero when no Connect request waits for this link, because the remote or a stream request
  // caused it. OnInfo then announces the link with 0x8002 instead of answering with 0x8001.
  uint8_t unsolicited = 0;
  // Indexed by Flag. A nonzero item means the Android side is still owed that answer, and Take
  // clears it when the answer goes out.
  uint8_t answers[8] = {};
  OvkMessageFifo fifo = OVK_MESSAGE_FIFO_INIT;
  uint8_t tag = 0;
  // Counts the two halves of opening a stream, the open itself and the media channel, which may
  // come in either order. At 2 a waiting configuration request is answered.
  uint8_t openProgress = 0;
  Slot slots[kSlots];
  // Capability queries still to be answered after a discovery. Decide runs when this reaches zero.
  uint8_t outstanding = 0;
  uint8_t remoteSeid = kNone, localSeid = 1;
  uint16_t mtu = 0;
  uint32_t channelId = 0xFFFF;
  uint8_t connectRetries = 0, retries = 0, currentSlot = 0;
  uint32_t timer = 0;
  Config config;
  // Nonzero when config came from a request or from the remote. LocalOf passes config on as the
  // stored one only then.
  uint8_t stored = 0;
};

// taskState runs 0 inactive, 1 waiting for the first activation, 2 usable, 3 deactivating. Most
// requests are refused or ignored outside 2. The codec table, the SBC override and the stream
// client live here and not in the entries, so they outlast a deactivation.
struct Instance {
  uint16_t queue = 0xFFFF;
  uint16_t streamClient = 0, linkClient = 0;
  // One bit per entry whose kept requests may now be handled. The handler serves these before it
  // reads its queue.
  uint8_t deferralMask = 0;
  uint8_t taskState = 0;
  uint8_t mediaAllowed = 0;
  uint8_t powerPending = 0;
  // entryCount is the size of the array, while activated counts the entries confirmed by the kit.
  // Confirmed entries fill the array from the front.
  uint8_t entryCount = 0, activated = 0;
  Entry* entries = nullptr;
  // Tested here as bits: 2 ends the link when content protection can't be agreed on, 4 keeps
  // stream requests from opening a link, and bit 3 seeds noReconfigure.
  uint32_t flags = 0;
  uint16_t vendorCount = 0;
  AvSinkCodecEntry* vendors = nullptr;
  uint16_t overrideLength = 0;
  uint8_t* sbcOverride = nullptr;
};

// ---- small helpers ----------------------------------------------------------------
uint8_t* Dup(const std::vector<uint8_t>& v) {
  // Empty input gives null, so records built from an empty list carry length zero and no buffer.
  if (v.empty()) return nullptr;
  return static_cast<uint8_t*>(OvkMemDup(v.data(), v.size()));
}
bool Is(const Entry& e, std::initializer_list<uint8_t> states) {
  for (uint8_t s : states)
    if (e.state == s) return true;
  return false;
}
// ReleaseRequested is not counted as ending, so Suspend tests for it before calling this.
bool Ending(const Entry& e) {
  return Is(e, {Inactive, Deactivating, Disconnecting, ReleasingForDeactivation, Closing,
                ClosingForDeactivation});
}
bool Busy(const Entry& e) {
  return !Is(e, {Inactive, Activating, Idle, Deactivating, Disconnecting});
}
// Reading and clearing in one step keeps one request from being answered twice when several paths
// end it, such as a close confirm followed by the loss of the link.
bool Take(Entry& e, Flag f) {
  bool set = e.answers[f];
  e.answers[f] = 0;
  return set;
}
// Valid only for a reference into inst->entries, since the index comes from the distance between
// the two pointers.
int IndexOf(const Instance* inst, const Entry& e) { return (int)(&e - inst->entries); }

// The result borrows pointers to the entry's config, the override and the codec table. Use it
// before any of these is changed or freed.
avsink::Local LocalOf(const Instance* inst, const Entry* e) {
  avsink::Local l;
  l.stored = e && e->stored ? &e->config : nullptr;
  l.sbcOverride = inst->sbcOverride;
  l.overrideLength = inst->overrideLength;
  l.flags = inst->flags;
  l.vendors = inst->vendors;
  l.vendorCount = inst->vendorCount;
  return l;
}

// ---- entries ----------------------------------------------------------------------
void ResetEntry(Instance* inst, Entry& e, int index) {
  // The name is freed and the timer cancelled before the assignment, which would otherwise lose
  // both. The fifo is carried over so that deferred requests are still handled after the link has
  // gone.
  OvkMemFree(e.name);
  OvkMessageFifo fifo = e.fifo;
  if (e.timer) OvkSchedTimerCancel(e.timer, nullptr, nullptr);
  e = Entry();
  e.fifo = fifo;
  e.labelBase = (uint8_t)(index * 8);
  e.label = (uint8_t)(e.labelBase + 1);
  e.noReconfigure = (inst->flags >> 3) & 1;
}
// An entry back to Idle after its link ended; its deferred requests stay.
void ClearLink(Instance* inst, Entry& e) {
  // This also clears the address, so ByAddr no longer finds the entry. Answers that need its
  // address, tag or name must be sent before this call.
  ResetEntry(inst, e, IndexOf(inst, e));
  e.state = Idle;
}

Entry* ByAddr(Instance* inst, const OvkBdAddr& a) {
  // Entries with a zero address are skipped, so a free entry can't match a request for the zero
  // address.
  for (int i = 0; i < inst->entryCount && inst->entries; i++)
    if (!OvkBtBdAddrIsZero(&inst->entries[i].addr) && OvkBtBdAddrEqual(&inst->entries[i].addr, &a))
      return &inst->entries[i];
  return nullptr;
}
Entry* ByLabel(Instance* inst, uint8_t label) {
  for (int i = 0; i < inst->entryCount && inst->entries; i++)
    if (inst->entries[i].label == label && inst->entries[i].state > Deactivating)
      return &inst->entries[i];
  return nullptr;
}
Entry* ByHandle(Instance* inst, uint8_t handle) {
  // Entries without a stream hold kNone as their handle, so searching for it would return an
  // unrelated entry.
  if (handle == kNone) return nullptr;
  for (int i = 0; i < inst->entryCount && inst->entries; i++)
    if (inst->entries[i].handle == handle) return &inst->entries[i];
  return nullptr;
}
Entry* ByConnection(Instance* inst, uint8_t id) {
  for (int i = 0; i < inst->entryCount && inst->entries; i++)
    if (inst->entries[i].state > Deactivating && inst->entries[i].connectionId == id)
      return &inst->entries[i];
  return nullptr;
}
Entry* FirstIdle(Instance* inst) {
  for (int i = 0; i < inst->entryCount && inst->entries; i++)
    if (inst->entries[i].state == Idle) return &inst->entries[i];
  return nullptr;
}

// ---- to the Android side ------------------------------------------------------------
void Put(uint16_t queue, void* m) { OvkSchedMessagePut(queue, kClass, m); }
void Msg8000(uint16_t queue, uint16_t type, uint8_t v) {
  auto* m = NewRecord<AvSinkMsg8000>(type);
  m->a = v;
  Put(queue, m);
}
// A null entry means that no entry serves this address. The message then goes out without a name.
void Msg8001(Instance* inst, const Entry* e, const OvkBdAddr& a, uint8_t result, uint32_t value) {
  auto* m = NewRecord<AvSinkMsg8001>(0x8001);
  m->a = result;
  m->addr = a;
  m->text = e ? OvkStrDup(e->name) : nullptr;
  m->b = value;
  Put(inst->linkClient, m);
}
void Msg8002(Instance* inst, const Entry& e) {
  auto* m = NewRecord<AvSinkMsg8002>(0x8002);
  m->addr = e.addr;
  m->text = OvkStrDup(e.name);
  m->a = e.deviceValue;
  Put(inst->linkClient, m);
}
void Msg8003(Instance* inst, uint16_t type, const Entry* e, const OvkBdAddr& a, uint8_t v) {
  auto* m = NewRecord<AvSinkMsg8003>(type);
  m->addr = a;
  m->text = e ? OvkStrDup(e->name) : nullptr;
  m->a = v;
  Put(inst->linkClient, m);
}
void Msg8006(Instance* inst, const OvkBdAddr& a, uint8_t result,
             const std::vector<uint8_t>& list = {}) {
  auto* m = NewRecord<AvSinkMsg8006>(0x8006);
  m->addr = a;
  m->a = result;
  m->len = (uint16_t)list.size();
  m->data = Dup(list);
  Put(inst->streamClient, m);
}
void Msg8007(Instance* inst, const OvkBdAddr& a, uint8_t tag, uint8_t link, uint16_t mtu,
             uint32_t channel, uint8_t result) {
  auto* m = NewRecord<AvSinkMsg8007>(0x8007);
  m->addr = a;
  m->a = tag;
  m->b = link;
  m->c = mtu;
  m->d = channel;
  m->e = result;
  Put(inst->streamClient, m);
}
void Msg8008(Instance* inst, uint16_t type, const OvkBdAddr& a, uint8_t handle, uint8_t result) {
  auto* m = NewRecord<AvSinkMsg8008>(type);
  m->addr = a;
  m->a = handle;
  m->b = result;
  Put(inst->streamClient, m);
}
void Msg8009(Instance* inst, const Entry& e) {
  auto* m = NewRecord<AvSinkMsg8009>(0x8009);
  m->addr = e.addr;
  m->a = e.handle;
  m->text = OvkStrDup(e.name);
  Put(inst->streamClient, m);
}
void Msg800b(Instance* inst, const Entry& e, uint8_t reason) {
  auto* m = NewRecord<AvSinkMsg800b>(0x800b);
  m->addr = e.addr;
  m->a = e.handle;
  m->text = OvkStrDup(e.name);
  m->b = reason;
  Put(inst->streamClient, m);
}
// The callers pass event 5 for an opened stream, 6 for started, 7 for suspended and 8 for closed.
// The initiator is 0 when OnRemoteOpen or OnRemoteStart reports and 1 at the other calls.
void Msg800d(Instance* inst, const Entry& e, uint8_t initiator, uint8_t event, uint8_t extra) {
  auto* m = NewRecord<AvSinkMsg800d>(0x800d);
  m->addr = e.addr;
  m->a = initiator;
  m->b = event;
  m->c = extra;
  Put(inst->linkClient, m);
}
void Msg800e(Instance* inst, const Config& c) {
  auto* m = NewRecord<AvSinkMsg800e>(0x800e);
  m->info = static_cast<AvSinkInfo800e*>(OvkMemAlloc(sizeof(AvSinkInfo800e)));
  m->info->a = c.kind;
  m->info->b = c.sampling;
  m->info->c = c.channel;
  m->info->d = c.block;
  m->info->e = c.subbands;
  Put(inst->streamClient, m);
}
// Flagged answers.
void Answer8007(Instance* inst, Entry& e, uint8_t result) {
  // The Answer functions do nothing unless the request is still waiting, so any path that ends a
  // request may call them. Address and tag come from the entry, because the request itself has
  // been freed by then.
  if (Take(e, kConfig)) Msg8007(inst, e.addr, e.tag, 0, 0, 0, result);
}
void Answer8008(Instance* inst, Entry& e, uint8_t result) {
  if (Take(e, kStart)) Msg8008(inst, 0x8008, e.addr, e.handle, result);
}
void Answer800a(Instance* inst, Entry& e, uint8_t result) {
  if (Take(e, kSuspend)) Msg8008(inst, 0x800a, e.addr, e.handle, result);
}
void Answer800b(Instance* inst, Entry& e, uint8_t reason) {
  if (Take(e, kStopped)) Msg800b(inst, e, reason);
}

// ---- to the kit ---------------------------------------------------------------------
void KitActivate(Instance* inst) {
  auto* m = NewRecord<OvkBtAvPrim0000>(0x0000);
  m->queue = inst->queue;
  m->role = OVK_BT_AV_ROLE_SINK;
  OvkBtAvPut(m);
}
void KitDeactivate() {
  auto* m = NewRecord<OvkBtAvPrim0001>(0x0001);
  m->role = OVK_BT_AV_ROLE_SINK;
  OvkBtAvPut(m);
}
// The two flags are opposites: a first attempt sends a=0, b=1 and the retry after a timeout sends
// a=1, b=0.
void KitConnect(Instance* inst, const OvkBdAddr& a, bool retry) {
  auto* m = NewRecord<OvkBtAvPrim0002>(0x0002);
  m->queue = inst->queue;
  m->addr = a;
  m->a = retry ? 1 : 0;
  m->b = retry ? 0 : 1;
  OvkBtAvPut(m);
}
void KitCancel(const OvkBdAddr& a) {
  auto* m = NewRecord<OvkBtAvPrim0003>(0x0003);
  m->addr = a;
  OvkBtAvPut(m);
}
void KitRelease(uint8_t connectionId) {
  auto* m = NewRecord<OvkBtAvPrim0004>(0x0004);
  m->connectionId = connectionId;
  OvkBtAvPut(m);
}
void KitDiscover(Entry& e) {
  auto* m = NewRecord<OvkBtAvPrim0004>(0x0005);
  m->connectionId = e.connectionId;
  m->label = e.label;
  OvkBtAvPut(m);
}
void KitGetCapabilities(Entry& e, uint8_t seid) {
  auto* m = NewRecord<OvkBtAvPrim0006>(0x0006);
  m->connectionId = e.connectionId;
  m->label = e.label;
  m->seid = seid;
  OvkBtAvPut(m);
}
void KitSetConfiguration(Entry& e) {
  auto* m = NewRecord<OvkBtAvPrim0007>(0x0007);
  m->connectionId = e.connectionId;
  m->label = e.label;
  m->acpSeid = e.remoteSeid;
  m->intSeid = e.localSeid;
  std::vector<uint8_t> caps = avsink::ConfigElements(e.config);
  m->length = (uint16_t)caps.size();
  m->caps = Dup(caps);
  OvkBtAvPut(m);
}
void KitReconfigure(Entry& e) {
  std::vector<uint8_t> caps = avsink::ConfigElements(e.config);
  // With no elements to send there is no command at all.
  if (caps.empty()) return;
  auto* m = NewRecord<OvkBtAvPrim0009>(0x0009);
  m->handle = e.handle;
  m->label = e.label;
  m->length = (uint16_t)caps.size();
  m->caps = Dup(caps);
  OvkBtAvPut(m);
}
void KitStream(uint16_t type, Entry& e) {  // open, close, abort
  auto* m = NewRecord<OvkBtAvPrim000a>(type);
  m->handle = e.handle;
  m->label = e.label;
  OvkBtAvPut(m);
}
void KitOpen(Entry& e) { KitStream(0x000a, e); }
void KitClose(Entry& e) { KitStream(0x000c, e); }
void KitAbort(Entry& e) { KitStream(0x000e, e); }
void KitStartSuspend(uint16_t type, Entry& e) {
  auto* m = NewRecord<OvkBtAvPrim000b>(type);
  m->label = e.label;
  // The command takes a list of handles. This task sends one stream per command, so the list has a
  // single item.
  m->count = 1;
  m->handles = static_cast<uint8_t*>(OvkMemAlloc(1));
  m->handles[0] = e.handle;
  OvkBtAvPut(m);
}
void KitStart(Entry& e) { KitStartSuspend(0x000b, e); }
void KitSuspend(Entry& e) { KitStartSuspend(0x000d, e); }
// The reply comes back under OVK_BT_SD_PRIM and is handled by OnInfo, which moves the link on from
// IncomingInfo or OutgoingInfo.
void KitReadInfo(Instance* inst, const OvkBdAddr& a) {
  auto* m = NewRecord<OvkBtSdPrim0002>(0x0002);
  m->queue = inst->queue;
  m->addr = a;
  OvkBtSdPut(m);
}
void RemoteResponse(uint16_t type, uint8_t handle, uint8_t label, uint8_t category,
                    uint8_t error) {  // set configuration, reconfigure
  auto* m = NewRecord<OvkBtAvPrim0016>(type);
  m->handle = handle;
  m->label = label;
  m->category = category;
  m->error = error;
  OvkBtAvPut(m);
}
void RemoteSimple(uint16_t type, uint8_t handle, uint8_t label, uint8_t error) {  // open, close
  auto* m = NewRecord<OvkBtAvPrim0019>(type);
  m->handle = handle;
  m->label = label;
  m->error = error;
  OvkBtAvPut(m);
}
void RemoteList(uint16_t type, const OvkBtAvPrim8008* c, uint8_t failHandle, uint8_t error) {
  auto* m = NewRecord<OvkBtAvPrim001a>(type);
  m->label = c->label;
  m->failHandle = failHandle;
  // The handles are copied so that the response does not share memory with the command, which the
  // handler frees after the event. A null list gives a count of zero.
  m->count = c->handles ? c->count : 0;
  if (m->count) m->handles = static_cast<uint8_t*>(OvkMemDup(c->handles, m->count));
  m->error = error;
  OvkBtAvPut(m);
}
// Shared by three responses. The value of first goes into the connectionId field: it is a
// connection id for the two capability responses and a stream handle for 0x0017.
void RemoteCaps(uint16_t type, uint8_t first, uint8_t label, const std::vector<uint8_t>& caps,
                uint8_t result) {
  auto* m = NewRecord<OvkBtAvPrim0015>(type);
  m->connectionId = first;
  m->label = label;
  m->length = (uint16_t)caps.size();
  m->caps = Dup(caps);
  m->result = result;
  OvkBtAvPut(m);
}

// ---- timers, deferral, power and deactivation -----------------------------------------
void StartTimer(Instance* inst, Entry& e) {
  // Cancelling first keeps one timer per entry, so a new remote command restarts the full second.
  // The timer carries the index and not the entry's address, which lets the expiry check it
  // against the current array.
  if (e.timer) OvkSchedTimerCancel(e.timer, nullptr, nullptr);
  e.timer = OvkSchedTimerSet(kTimerUs, OvkAndroidAvSinkTimerExpired,
                             (uint16_t)IndexOf(inst, e), inst);
}
void StopTimer(Entry& e) {
  if (e.timer) OvkSchedTimerCancel(e.timer, nullptr, nullptr);
  e.timer = 0;
}
void ReleaseDeferred(Instance* inst, Entry& e) {
  int i = IndexOf(inst, e);
  // With nothing kept there is nothing to release. Otherwise the bit marks the entry and the
  // message makes the handler run: entry 1 sets mask 2, and the handler then pops that entry's
  // fifo before it reads the queue.
  if (!e.fifo.first) return;
  inst->deferralMask |= (uint8_t)(1u << i);
  Msg8000(inst->queue, kWake, (uint8_t)i);
}
void Defer(Entry& e, uint16_t primClass, void* m) { OvkMessageFifoPush(&e.fifo, primClass, m); }
void PowerAnswer(Instance* inst) {
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeResNew(inst->queue));
}
void PowerReleaseDone(Instance* inst, Entry& e) {
  // Clears this entry's mark, then answers the power change once no other entry has one. With two
  // links ending, the first call returns inside the loop and the second sends the answer.
  if (!e.powerRelease) return;
  e.powerRelease = 0;
  for (int i = 0; i < inst->entryCount; i++)
    if (inst->entries[i].powerRelease) return;
  if (inst->powerPending) {
    inst->powerPending = 0;
    PowerAnswer(inst);
  }
}
void FreeEntries(Instance* inst);
// An entry whose activation never took (Inactive) has nothing to take down.
void DeactivateAll(Instance* inst) {
  // Activate sent one activation for each entry, so one deactivation goes out for each entry that
  // may hold one.
  for (int i = 0; i < inst->entryCount; i++)
    if (inst->entries[i].state != Inactive) KitDeactivate();
  for (int i = 0; i < inst->entryCount; i++)
    if (inst->entries[i].state != Inactive) inst->entries[i].state = Deactivating;
}
void Deactivated(Instance* inst) {
  // Once taskState is 0 again Activate accepts a new request. The entries must be freed before
  // that, because Activate allocates a fresh array.
  Msg8000(inst->linkClient, 0x8005, 0);
  FreeEntries(inst);
  inst->taskState = 0;
}
// The kit deactivation waits for every link to end and for every activation
// still out to be confirmed (the kit would refuse to deactivate those).
void MaybeFinishDeactivation(Instance* inst) {
  if (inst->taskState != 3 || !inst->entries) return;
  // With Idle and Inactive, pending is set and one deactivation goes out. With both Deactivating,
  // neither branch runs and the kit's confirms finish the job. With both Inactive, no confirm will
  // come, so the end is reported here.
  bool pending = false, active = false;
  for (int i = 0; i < inst->entryCount; i++) {
    if (Busy(inst->entries[i]) || inst->entries[i].state == Activating) return;
    if (!Is(inst->entries[i], {Deactivating, Inactive})) pending = true;
    if (inst->entries[i].state != Inactive) active = true;
  }
  if (pending)
    DeactivateAll(inst);
  else if (!active)
    Deactivated(inst);  // no activation took: nothing for the kit to confirm
}
void FreeEntries(Instance* inst) {
  for (int i = 0; inst->entries && i < inst->entryCount; i++) {
    Entry& e = inst->entries[i];
    // A timer left running would fire with a pointer to this Instance after its entries were gone,
    // or after the Instance itself was freed.
    StopTimer(e);
    OvkMemFree(e.name);
    uint16_t c;
    void* m;
    while (OvkMessageFifoPop(&e.fifo, &c, &m)) ServiceMessageFree(c, m);
    // The entries were built with placement new in OvkMemAlloc memory, so they are destroyed by
    // hand before the block is freed.
    e.~Entry();
  }
  OvkMemFree(inst->entries);
  inst->entries = nullptr;
  inst->entryCount = inst->activated = 0;
  inst->deferralMask = 0;
}

// ---- link-level steps -----------------------------------------------------------------
void Release(Entry& e, uint8_t state) {
  // This is only the request. The pending answers go out and the entry is cleared in LinkLost,
  // when the kit reports that the link has ended.
  KitRelease(e.connectionId);
  e.state = state;
}
// Pass unsolicited as 1 when a stream request needs the link and 0 when the client asked for the
// link itself. It decides between 0x8002 and 0x8001 in OnInfo.
void ConnectOut(Instance* inst, Entry& e, const OvkBdAddr& a, uint8_t unsolicited) {
  e.addr = a;
  KitConnect(inst, a, false);
  e.connectRetries = 0;
  e.unsolicited = unsolicited;
  e.state = Connecting;
}
void SendDiscover(Entry& e) {
  // A new discovery starts with a fresh retry count. Retries call KitDiscover directly so that the
  // count is kept.
  e.retries = 0;
  KitDiscover(e);
}
void SendSetConfiguration(Entry& e) {
  // The retry count is left alone, so resends after a timeout share one limit.
  KitSetConfiguration(e);
  e.state = Configuring;
}
void SendCapabilityList(Instance* inst, Entry& e) {
  if (Take(e, kCapList)) Msg8006(inst, e.addr, 0, avsink::CapabilityList(e.slots, kSlots));
}
void ResetConfig(Instance* inst, Entry& e) {
  e.config = Config();
  e.stored = 0;
  e.localSeid = 1;
  (void)inst;
}

// Every capability query is answered: decide the configuration.
void Decide(Instance* inst, Entry& e) {
  // LocalSeid gives 0 when no local endpoint fits the configuration, and ChooseRemote is then
  // skipped. Of its results, 0 is a match, 2 ends the link, 3 concerns scmst, and anything else
  // falls back to defaults. A waiting configuration request gets the code in answer.
  avsink::Local local = LocalOf(inst, &e);
  uint8_t localSeid = avsink::LocalSeid(e.config, local);
  bool remoteSide = Is(e, {RemoteConfiguring, RemoteOpened});
  int answer = -1;
  avsink::Choice ch;
  if (localSeid) ch = avsink::ChooseRemote(e.config, e.stored, e.slots, kSlots);
  if (localSeid && ch.result == 2) {
    Release(e, Disconnecting);
    e.closeReason = 10;
    answer = 3;
  } else if (localSeid && ch.result == 3) {
    // With flag 2 the link is dropped with reason 9. Without it, a stored configuration is refused
    // and nothing is sent, while an unstored one goes out with scmst cleared.
    if (inst->flags & 2) {
      Release(e, Disconnecting);
      e.closeReason = 9;
      answer = 7;
    } else if (e.stored) {
      answer = 7;
    } else {
      e.config.scmst = 0;
      e.remoteSeid = ch.seid;
      e.localSeid = localSeid;
      SendSetConfiguration(e);
      answer = 7;
    }
  } else if (localSeid && ch.result == 0) {
    // The remote opened this link and may still configure or start the stream itself. The timer
    // gives it a second before this side acts.
    if (remoteSide) {
      StartTimer(inst, e);
    } else {
      e.remoteSeid = ch.seid;
      e.localSeid = localSeid;
      SendSetConfiguration(e);
    }
  } else {
    // The wanted configuration can't be used, so the choice is repeated from defaults with local
    // endpoint 1. If no local endpoint fitted the request but the defaults match, the stream is
    // configured with the defaults and the request is still answered with 10.
    ResetConfig(inst, e);
    if (remoteSide) {
      StartTimer(inst, e);
    } else {
      avsink::Choice d = avsink::ChooseRemote(e.config, false, e.slots, kSlots);
      if (d.result != 0 || d.seid == kNone) {
        Release(e, Disconnecting);
        if (localSeid) e.closeReason = 10;
      } else {
        e.localSeid = 1;
        e.remoteSeid = d.seid;
        SendSetConfiguration(e);
      }
    }
    answer = localSeid ? 3 : 10;
  }
  // Nothing is sent when no configuration request waits, as when a plain Connect led here.
  if (answer >= 0) Answer8007(inst, e, (uint8_t)answer);
  SendCapabilityList(inst, e);
}

// ---- link loss ------------------------------------------------------------------------
void LinkLost(Instance* inst, Entry& e, uint8_t localFlag) {
  // Reason 3 stands for an end from this side and 1 for any other. A deactivation counts as this
  // side's, whatever the flag says.
  uint8_t reason = localFlag == 1 ? 3 : 1;
  // ClearLink wipes this mark, so it is saved here and put back at the end for PowerReleaseDone.
  bool powerRelease = e.powerRelease;
  if (Is(e, {ReleasingForDeactivation, ClosingForDeactivation})) reason = 3;
  if (Is(e, {Connected, Configuring, Opening, Open, RemoteConfiguring, RemoteOpened,
             Reconfiguring, Streaming, Disconnecting, Closing, ReleaseRequested,
             ReleasingForDeactivation, ClosingForDeactivation})) {
    // A stream cut off while running is reported with reason 1. If a suspend is waiting, its own
    // failed answer below tells the client instead. Clearing kStopped afterwards leaves no second
    // report owed.
    if (e.state == Streaming && !e.answers[kSuspend]) Msg800b(inst, e, 1);
    e.answers[kStopped] = 0;
    Answer800a(inst, e, 1);
    if (Take(e, kCapList)) Msg8006(inst, e.addr, 1);
    Answer8007(inst, e, 1);
    Answer8008(inst, e, 1);
    // For example, Decide drops a link with closeReason 10: no disconnect is waiting, so 0x8004
    // carries 10. If the client had asked for the disconnect, 0x8003 would carry 3 or 1 instead.
    uint8_t r = e.closeReason == 9 || e.closeReason == 10 ? e.closeReason : reason;
    e.closeReason = 0;
    if (Take(e, kDisconnect))
      Msg8003(inst, 0x8003, &e, e.addr, reason);
    else
      Msg8003(inst, 0x8004, &e, e.addr, r);
    if (Take(e, kRelease)) Msg8008(inst, 0x800c, e.addr, e.tag, 0);
    ClearLink(inst, e);
  } else if (Is(e, {Connecting, IncomingInfo, OutgoingInfo})) {
    // The link never became usable, so a waiting Connect gets result 1. A link nobody asked for
    // ends without this message.
    if (!e.unsolicited) Msg8001(inst, &e, e.addr, 1, 0);
    ClearLink(inst, e);
  }
  e.handle = kNone;
  // The entry is Idle at this point, so this call can at most send kit deactivations. It can't
  // free the entries, and that keeps e valid for the lines below.
  MaybeFinishDeactivation(inst);
  ReleaseDeferred(inst, e);
  if (powerRelease) {
    e.powerRelease = 1;
    PowerReleaseDone(inst, e);
  }
}

// ---- the Android side's requests --------------------------------------------------------
void Activate(Instance* inst, const AvSinkMsg0000* r) {
  // A second activation while one is in force is ignored, and so is a count of zero.
  if (!r->a || inst->taskState != 0) return;
  inst->linkClient = r->queue;
  // A stream client registered earlier keeps its role. Without one, the same queue gets both kinds
  // of message.
  if (!inst->streamClient) inst->streamClient = r->queue;
  inst->flags = r->b;
  // At most two entries: a request for 5 gives 2. The labels and the one-byte deferral mask are
  // built on the entry index.
  inst->entryCount = r->a > 2 ? 2 : r->a;
  inst->activated = 0;
  inst->entries = static_cast<Entry*>(OvkMemAlloc(sizeof(Entry) * inst->entryCount));
  for (int i = 0; i < inst->entryCount; i++) {
    Entry* e = new (&inst->entries[i]) Entry();
    ResetEntry(inst, *e, i);
    KitActivate(inst);
    e->state = Activating;
  }
  inst->taskState = 1;
}

void Deactivate(Instance* inst) {
  bool counted = false;
  for (int i = 0; inst->entries && i < inst->entryCount; i++) {
    Entry& e = inst->entries[i];
    if (Is(e, {Connecting, OutgoingInfo, Connected, Configuring, Opening, IncomingInfo,
               RemoteConfiguring})) {
      // A link still being connected has no connection id yet, so kNone is sent in its place.
      KitRelease(e.state == Connecting ? kNone : e.connectionId);
      // Without this flag LinkLost reports the end with 0x8004 and not as the answer to a
      // Disconnect.
      e.answers[kDisconnect] = 0;
      e.state = ReleasingForDeactivation;
      counted = true;
    } else if (Is(e, {ReleasingForDeactivation, Closing, ClosingForDeactivation,
                      ReleaseRequested})) {
      counted = true;
    } else if (Is(e, {Open, RemoteOpened, Reconfiguring, Streaming})) {
      // An open stream is closed first. OnCloseConfirm then releases the link and moves the entry
      // to ReleasingForDeactivation.
      KitClose(e);
      e.answers[kDisconnect] = 0;
      e.state = ClosingForDeactivation;
      counted = true;
    }
  }
  if (!inst->entries || !inst->entryCount) {
    // Nothing to take down: done at once.
    inst->taskState = 0;
    if (inst->linkClient) Msg8000(inst->linkClient, 0x8005, 0);  // none before an activation
    return;
  }
  inst->taskState = 3;
  // If some link still has to end, LinkLost makes this call later. Otherwise no event would
  // trigger it, so it has to be made now.
  if (!counted) MaybeFinishDeactivation(inst);
}

void RegisterStreamClient(Instance* inst, AvSinkMsg0004* r) {
  inst->streamClient = r->queue;
  OvkMemFree(inst->vendors);
  inst->vendors = nullptr;
  inst->vendorCount = 0;
  // At most three codec entries are kept, and they appear to the remote as endpoints 2 to 4 next
  // to SBC at 1. With a count of 5, the last two are ignored. The table is copied because the
  // request is freed after handling.
  uint16_t n = r->entries ? (r->count > 3 ? 3 : r->count) : 0;
  if (n) {
    inst->vendors = static_cast<AvSinkCodecEntry*>(OvkMemDup(r->entries, n * sizeof(AvSinkCodecEntry)));
    inst->vendorCount = n;
  }
}

void SbcOverride(Instance* inst, AvSinkMsg000a* r) {
  OvkMemFree(inst->sbcOverride);
  inst->sbcOverride = r->data;  // kept
  inst->overrideLength = r->data ? r->len : 0;
  // The buffer now belongs to the Instance. Clearing the pointer keeps the freeing of the request
  // from releasing it too. A request without data removes the override.
  r->data = nullptr;
  r->len = 0;
}

// Entry for requests that may take a free one; null with *result set.
Entry* EntryForStream(Instance* inst, const OvkBdAddr& a, uint8_t* result, bool* taken) {
  *taken = false;
  if (Entry* e = ByAddr(inst, a)) return e;
  // This bit forbids opening a link on behalf of a stream request, which then gets 8. When opening
  // is allowed but no entry is free, the result is 5.
  if (inst->flags & 4) {
    *result = 8;
    return nullptr;
  }
  Entry* e = FirstIdle(inst);
  if (!e) {
    *result = 5;
    return nullptr;
  }
  e->addr = a;
  *taken = true;
  return e;
}

void Connect(Instance* inst, const AvSinkMsg0001* r) {
  Entry* e = ByAddr(inst, r->addr);
  // The address is written as the entry is taken, so the kit's later events for this device find
  // it.
  if (!e && (e = FirstIdle(inst))) e->addr = r->addr;
  // This also covers a Connect before activation, when there are no entries and both lookups
  // return null.
  if (!e) return Msg8001(inst, nullptr, r->addr, 1, 0);
  switch (e->state) {
    case Idle:
      return ConnectOut(inst, *e, r->addr, 0);
    case Connecting:
      // A stream request had already started this connection. Clearing the mark makes OnInfo or a
      // failure answer this Connect with 0x8001.
      e->unsolicited = 0;
      return;
    case OutgoingInfo: case Connected: case Configuring: case Opening: case Open:
    case IncomingInfo: case RemoteConfiguring: case RemoteOpened: case Reconfiguring:
    case Streaming:
      return Msg8001(inst, e, e->addr, 0, e->deviceValue);
    default:
      return Msg8001(inst, e, r->addr, 1, 0);
  }
}

void Disconnect(Instance* inst, const AvSinkMsg0001* r) {
  Entry* e = inst->taskState == 2 ? ByAddr(inst, r->addr) : nullptr;
  if (!e) return Msg8003(inst, 0x8003, nullptr, r->addr, 7);
  switch (e->state) {
    // There is no link to release yet, so the attempt is cancelled. The answer follows in
    // OnLinkConfirm when the kit confirms the cancellation.
    case Connecting:
      KitCancel(e->addr);
      e->answers[kCancelConnect] = 1;
      e->state = Disconnecting;
      return;
    case OutgoingInfo: case Connected: case Configuring: case Opening: case IncomingInfo:
    case RemoteConfiguring:
      e->answers[kDisconnect] = 1;
      return Release(*e, Disconnecting);
    case Streaming:
      // Makes the close confirm report the stream's end with 0x800b before the link is released.
      e->answers[kStopped] = 1;
      [[fallthrough]];
    case Open: case RemoteOpened: case Reconfiguring:
      // The stream is closed before the link. The release follows in OnCloseConfirm, and LinkLost
      // then answers the Disconnect.
      KitClose(*e);
      e->answers[kDisconnect] = 1;
      e->state = Closing;
      return;
    default:
      return Msg8003(inst, 0x8003, e, r->addr, 7);
  }
}

void Capabilities(Instance* inst, const AvSinkMsg0005* r) {
  if (inst->taskState != 2) return Msg8006(inst, r->addr, 12);
  uint8_t result = 7;
  bool taken;
  Entry* e = EntryForStream(inst, r->addr, &result, &taken);
  if (!e) return Msg8006(inst, r->addr, result);
  switch (e->state) {
    case Idle:
      // The list is not known until the remote has been queried, so the answer waits in the flag
      // until SendCapabilityList.
      e->answers[kCapList] = 1;
      return ConnectOut(inst, *e, r->addr, 1);
    case Activating: case Connecting: case OutgoingInfo: case Connected: case IncomingInfo:
    case RemoteConfiguring:
      e->answers[kCapList] = 1;
      return;
    // In these states the list is built from the slots kept from the last discovery, without
    // asking the remote again.
    case Configuring: case Opening: case Open: case RemoteOpened: case Reconfiguring:
    case Streaming:
      return Msg8006(inst, e->addr, 0, avsink::CapabilityList(e->slots, kSlots));
    default:
      return Msg8006(inst, r->addr, 7);
  }
}

// Request 0x0006; false when it was deferred (the message is kept).
bool Configure(Instance* inst, AvSinkMsg0006* r) {
  // Uses the address and tag of this request. Answers sent later, by Answer8007 and the confirms,
  // use the tag kept in the entry.
  auto answer = [&](uint8_t result) { Msg8007(inst, r->addr, r->a, 0, 0, 0, result); };
  if (inst->taskState != 2) return answer(7), true;
  Config wanted;
  // Both checks come before the entry lookup, so a configuration this side can't use does not open
  // a link.
  if (!avsink::ParseConfig(r->data, r->data ? r->len : 0, &wanted)) return answer(10), true;
  avsink::Local local = LocalOf(inst, nullptr);
  if (!avsink::LocalSeid(wanted, local)) return answer(10), true;
  uint8_t result = 7;
  bool taken;
  Entry* e = EntryForStream(inst, r->addr, &result, &taken);
  if (!e) return answer(result), true;
  // The request is freed after handling, so everything needed for the late answer is copied into
  // the entry.
  auto keep = [&] {
    e->config = wanted;
    e->stored = 1;
    e->answers[kConfig] = 1;
    e->tag = r->a;
  };
  switch (e->state) {
    case Idle:
      keep();
      ConnectOut(inst, *e, r->addr, 1);
      return true;
    case Activating: case Connecting: case OutgoingInfo: case Connected: case IncomingInfo:
    case RemoteConfiguring:
      keep();
      return true;
    case Configuring: case Opening: case Reconfiguring:
      // A configuration is already under way. Clearing the flag keeps its outcome from being
      // reported as the outcome of this request, which is put aside and handled in full once
      // ReleaseDeferred lets it through.
      e->tag = r->a;
      e->answers[kConfig] = 0;
      Defer(*e, kClass, r);
      return false;
    case Open: case RemoteOpened: case Streaming: {
      if (wanted == e->config) {
        // The same configuration is already in use. If the media channel is still missing, the
        // answer waits for it, since it has to carry the mtu and channel id. Otherwise it can be
        // given at once.
        if (e->state != Streaming && e->openProgress < 2) {
          e->answers[kConfig] = 1;
          e->tag = r->a;
        } else {
          Msg8007(inst, e->addr, r->a, e->connectionId, e->mtu, e->channelId, 0);
        }
        return true;
      }
      // ChooseRemote changes the configuration it is given, so it works on a copy. The entry's
      // running configuration stays untouched if the new one is refused.
      Config trial = wanted;
      avsink::Choice ch = avsink::ChooseRemote(trial, true, e->slots, kSlots);
      if (ch.result != 0 || ch.seid == kNone) {
        if (ch.result == 3) {
          answer(7);
          if (inst->flags & 2) {
            e->closeReason = 9;
            KitClose(*e);
            e->state = Closing;
          }
        } else {
          answer(4);
        }
        return true;
      }
      keep();
      e->config = trial;  // what goes out: one offered value per field
      uint8_t localSeid = avsink::LocalSeid(wanted, local);
      // A reconfigure works only within the same pair of endpoints. In any other case the stream
      // is closed, and OnCloseConfirm starts a new discovery that leads Decide to the stored
      // configuration.
      if (ch.seid == e->remoteSeid && localSeid == e->localSeid && !e->noReconfigure) {
        if (e->state == Streaming) {
          // A running stream has to be suspended before it is reconfigured, and OnSuspendConfirm
          // then sends the reconfigure. If a suspend is already out, its confirm does the same.
          if (!e->answers[kSuspend]) KitSuspend(*e);
        } else {
          KitReconfigure(*e);
        }
        e->state = Reconfiguring;
      } else {
        e->remoteSeid = ch.seid;
        e->localSeid = localSeid;
        KitClose(*e);
      }
      return true;
    }
    default:
      return answer(7), true;
  }
}

bool Start(Instance* inst, AvSinkMsg0007* r) {
  Entry* e = inst->taskState == 2 ? ByAddr(inst, r->addr) : nullptr;
  if (!e) return Msg8008(inst, 0x8008, r->addr, r->a, 7), true;
  switch (e->state) {
    case Open:
      KitStart(*e);
      e->answers[kStart] = 1;
      e->connectRetries = 0;
      return true;
    case RemoteOpened:
      // While the timer runs the remote still has its chance to start. If it does not, the expiry
      // sees kStart and starts the stream. With no timer running, that wait is over and the start
      // goes out now.
      if (!e->timer) KitStart(*e);
      e->answers[kStart] = 1;
      e->connectRetries = 0;
      return true;
    case Streaming:
      // The stream is already running, perhaps started by the remote, so the request succeeds at
      // once.
      Msg8008(inst, 0x8008, e->addr, r->a, 0);
      e->answers[kStopped] = 1;
      return true;
    case Activating: case Idle: case Connecting: case OutgoingInfo: case Connected:
    case Configuring: case Opening: case IncomingInfo: case RemoteConfiguring:
    case Reconfiguring:
      // The stream isn't ready yet, so the request is kept. The flag also lets a start by the
      // remote, or the timer in RemoteOpened, serve it in the meantime.
      e->answers[kStart] = 1;
      Defer(*e, kClass, r);
      return false;
    default:
      Msg8008(inst, 0x8008, e->addr, r->a, 7);
      e->answers[kStopped] = 0;
      return true;
  }
}

void Suspend(Instance* inst, const AvSinkMsg0007* r) {
  Entry* e = inst->taskState == 2 ? ByAddr(inst, r->addr) : nullptr;
  if (!e) return Msg8008(inst, 0x800a, r->addr, r->a, 7);
  if (e->state == Streaming) {
    KitSuspend(*e);
    e->retries = 0;
    e->answers[kSuspend] = 1;
  } else if (e->state == ReleaseRequested) {
  } else if (Ending(*e)) {
    Msg8008(inst, 0x800a, e->addr, r->a, 7);
  } else {
    // No stream is running, so there is nothing to suspend and the request succeeds at once.
    Msg8008(inst, 0x800a, e->addr, r->a, 0);
  }
}

void ReleaseLink(Instance* inst, const AvSinkMsg0006* r) {
  Entry* e = inst->taskState == 2 ? ByAddr(inst, r->addr) : nullptr;
  if (!e || Ending(*e)) return Msg8008(inst, 0x800c, r->addr, r->a, 7);
  if (e->state == Connecting)
    KitCancel(e->addr);
  else
    KitRelease(e->connectionId);
  // Other stream requests still waiting are dropped without an answer. The 0x800c message follows
  // when the link has ended or its connection attempt was cancelled.
  for (Flag f : {kCapList, kConfig, kSuspend, kStopped, kStart}) e->answers[f] = 0;
  e->answers[kRelease] = 1;
  e->state = ReleaseRequested;
}

void DelayReport(Instance* inst, const AvSinkMsg0001* r) {
  Entry* e = ByAddr(inst, r->addr);
  if (!e || !Is(*e, {Open, RemoteOpened, Reconfiguring, Streaming})) return;
  e->label = (uint8_t)(e->labelBase + 1);
  auto* m = NewRecord<OvkBtAvPrim0021>(0x0021);
  // This label belongs to no entry, as those use 1 and 9, so a confirm carrying it would not be
  // taken for one of the stream commands.
  m->label = 15;
  m->delay = 5000;
  m->handle = e->handle;
  OvkBtAvPut(m);
}

// false: the message was kept (deferred).
bool AndroidRequest(Instance* inst, void* m) {
  // Each record begins with its 16-bit type, which is read before the cast to the matching struct.
  // A wrong pairing of type and struct here would misread the message.
  uint16_t type = *static_cast<uint16_t*>(m);
  switch (type) {
    case 0x0000: Activate(inst, static_cast<AvSinkMsg0000*>(m)); return true;
    case 0x0001: Connect(inst, static_cast<AvSinkMsg0001*>(m)); return true;
    case 0x0002: Disconnect(inst, static_cast<AvSinkMsg0001*>(m)); return true;
    case 0x0003: Deactivate(inst); return true;
    case 0x0004: RegisterStreamClient(inst, static_cast<AvSinkMsg0004*>(m)); return true;
    case 0x0005: Capabilities(inst, static_cast<AvSinkMsg0005*>(m)); return true;
    case 0x0006: return Configure(inst, static_cast<AvSinkMsg0006*>(m));
    case 0x0007: return Start(inst, static_cast<AvSinkMsg0007*>(m));
    case 0x0008: Suspend(inst, static_cast<AvSinkMsg0007*>(m)); return true;
    case 0x0009: ReleaseLink(inst, static_cast<AvSinkMsg0006*>(m)); return true;
    case 0x000a: SbcOverride(inst, static_cast<AvSinkMsg000a*>(m)); return true;
    case 0x000b: {
      auto* r = static_cast<AvSinkMsg000b*>(m);
      // Applies to this device until the entry is next reset, when the bit is taken from the
      // activation flags again.
      if (Entry* e = ByAddr(inst, r->addr)) e->noReconfigure = (r->a >> 3) & 1;
      return true;
    }
    case 0x000c: DelayReport(inst, static_cast<AvSinkMsg0001*>(m)); return true;
    default: return true;  // the wake-up and unknown types
  }
}

// ---- power ----------------------------------------------------------------------------
void PowerState(Instance* inst, uint8_t state) {
  if (state == OVK_ANDROID_CONTROL_POWER_ON) {
    inst->mediaAllowed = 1;
    inst->powerPending = 0;
    return PowerAnswer(inst);
  }
  // Media packets stop right away, while the links take longer to end. The answer to the power
  // change is held back until then, unless no link had to be touched.
  inst->mediaAllowed = 0;
  bool touched = false;
  if (inst->taskState == 2) {
    for (int i = 0; i < inst->entryCount; i++) {
      Entry& e = inst->entries[i];
      bool t = true;
      switch (e.state) {
        case Connecting:
          KitCancel(e.addr);
          e.answers[kCancelConnect] = 1;
          break;
        case OutgoingInfo: case Connected: case Configuring: case Opening: case IncomingInfo:
        case RemoteConfiguring:
          e.answers[kDisconnect] = 1;
          Release(e, Disconnecting);
          break;
        case Streaming:
          e.answers[kStopped] = 1;
          [[fallthrough]];
        case Open: case RemoteOpened: case Reconfiguring:
          KitClose(e);
          e.answers[kDisconnect] = 1;
          e.state = Closing;
          break;
        default:
          t = false;
      }
      if (t) e.powerRelease = touched = true;
    }
  }
  if (touched)
    inst->powerPending = 1;
  else
    PowerAnswer(inst);
}

// ---- the kit's events -------------------------------------------------------------------
void IncomingLink(Instance* inst, Entry& e, const OvkBtAvPrim8000* c) {
  e.connectionId = c->connectionId;
  e.addr = c->addr;
  e.deviceValue = c->deviceValue;
  // No stream exists on the new link yet, so a handle left from before must not match any event.
  e.handle = kNone;
  KitReadInfo(inst, c->addr);
  e.state = IncomingInfo;
}

void OnRemoteConnected(Instance* inst, const OvkBtAvPrim8000* c) {
  Entry* e = ByAddr(inst, c->addr);
  if (!e && (e = FirstIdle(inst))) e->addr = c->addr;
  // With no entry to hold it, the link is turned away at once.
  if (!e || e->state == Deactivating) return KitRelease(c->connectionId);
  if (e->state == Idle) {
    e->unsolicited = 1;
    IncomingLink(inst, *e, c);
  } else if (e->state == Connecting) {
    // Both sides connected at the same moment. The remote's link is used and unsolicited stays as
    // it was, so a waiting Connect still gets its answer.
    IncomingLink(inst, *e, c);
  }
}

void OnLinkConfirm(Instance* inst, const OvkBtAvPrim8013* c) {
  // The lookup is by address, since the connection id becomes known only with this confirm.
  Entry* e = ByAddr(inst, c->addr);
  if (!e) return;
  bool ok = c->resultWord == kSuccess;
  switch (e->state) {
    case Connecting:
      if (ok) {
        e->connectionId = c->connectionId;
        e->deviceValue = c->deviceValue;
        e->handle = kNone;
        KitReadInfo(inst, e->addr);
        e->state = OutgoingInfo;
      } else if (c->resultWord == kTimeout && e->connectRetries == 0) {
        e->connectRetries++;
        KitConnect(inst, e->addr, true);
      } else {
        if (!e->unsolicited) Msg8001(inst, e, e->addr, 1, c->deviceValue);
        // Each request that relied on this link gets its failure now, because ClearLink below
        // wipes the flags, address and tag.
        OvkBdAddr a = e->addr;
        uint8_t tag = e->tag;
        bool conf = Take(*e, kConfig), start = Take(*e, kStart), caps = Take(*e, kCapList),
             rel = Take(*e, kRelease);
        if (conf) Msg8007(inst, a, tag, 0, 0, 0, 1);
        if (start) Msg8008(inst, 0x8008, a, e->handle, 1);
        if (caps) Msg8006(inst, a, 3);
        if (rel) Msg8008(inst, 0x800c, a, tag, 0);
        ClearLink(inst, *e);
        ReleaseDeferred(inst, *e);
      }
      return;
    case Disconnecting:
      // Has to run before ClearLink, which would wipe the mark it looks for.
      PowerReleaseDone(inst, *e);
      if (ok) {
        // The link came up although it was being cancelled. Its id must be kept, because the later
        // report of its end is matched by connection id.
        e->connectionId = c->connectionId;
        e->deviceValue = c->deviceValue;
      } else if (c->resultWord == kCancelled) {
        if (Take(*e, kCancelConnect) || Take(*e, kDisconnect))
          Msg8003(inst, 0x8003, e, e->addr, 0);
        ClearLink(inst, *e);
        MaybeFinishDeactivation(inst);
        ReleaseDeferred(inst, *e);
      }
      return;
    case ReleaseRequested:
      if (ok) {
        e->connectionId = c->connectionId;
        e->deviceValue = c->deviceValue;
      } else if (c->resultWord == kCancelled) {
        if (!e->unsolicited) Msg8001(inst, e, e->addr, 1, e->deviceValue);
        if (Take(*e, kRelease)) Msg8008(inst, 0x800c, e->addr, e->tag, 0);
        ClearLink(inst, *e);
        ReleaseDeferred(inst, *e);
      }
      return;
    default:
      return;
  }
}

void OnInfo(Instance* inst, OvkBtSdPrim8000* c) {
  Entry* e = ByAddr(inst, c->addr);
  // Information that arrives after the link has moved on or begun to end is ignored.
  if (!e || !Is(*e, {IncomingInfo, OutgoingInfo})) return;
  OvkMemFree(e->name);
  e->name = nullptr;
  // A failed read leaves the name null, but the link still moves on.
  if (c->result == 0 && c->supplier == OVK_BT_SD_SUPPLIER && c->info)
    e->name = OvkBtSdGetNameFromInfo(c->info, c->infoLength);
  if (e->unsolicited)
    Msg8002(inst, *e);
  else
    Msg8001(inst, e, e->addr, 0, e->deviceValue);
  if (e->state == IncomingInfo) {
    // On an incoming link the remote is expected to configure the stream, so no discovery is sent.
    // On an outgoing link this side begins at once.
    e->state = RemoteConfiguring;
    e->retries = 0;
  } else {
    e->state = Connected;
    SendDiscover(*e);
  }
}

void OnDiscoverConfirm(Instance* inst, const OvkBtAvPrim8014* c) {
  Entry* e = ByLabel(inst, c->label);
  if (!e || !Is(*e, {Connected, IncomingInfo, RemoteConfiguring, RemoteOpened})) return;
  if (c->resultWord == kTimeout) {
    // Up to two retries, so three attempts in all before the link is given up.
    if (e->retries < 2) {
      e->retries++;
      return KitDiscover(*e);
    }
    return Release(*e, Disconnecting);
  }
  if (c->resultWord != kSuccess) return Release(*e, Disconnecting);
  // Old slots are cleared first so that capabilities from an earlier discovery can't be chosen.
  for (Slot& s : e->slots) s = Slot();
  int n = 0;
  for (int i = 0; c->seps && i < c->count && i < kSlots; i++) {
    const OvkBtAvSepInfo& r = c->seps[i];
    // Keeps audio endpoints of source type, the ones a sink can receive from. They are packed to
    // the front: with source, sink, source reported, slots 0 and 1 are filled and outstanding
    // becomes 2.
    if (r.mediaType != 0 || r.endpointType != 0) continue;
    Slot& s = e->slots[n++];
    s.seid = r.seid;
    s.inUse = r.inUse;
    s.mediaType = r.mediaType;
    s.endpointType = r.endpointType;
  }
  e->outstanding = (uint8_t)n;
  if (!n) return Release(*e, Disconnecting);
  e->slots[0].queried = true;
  e->currentSlot = 0;
  e->retries = 0;
  // Capabilities are asked for one endpoint at a time. Each confirm stores its slot and sends the
  // next query.
  KitGetCapabilities(*e, e->slots[0].seid);
}

void OnCapabilitiesConfirm(Instance* inst, const OvkBtAvPrim8015* c) {
  Entry* e = ByLabel(inst, c->label);
  if (!e || !Is(*e, {Connected, RemoteConfiguring, RemoteOpened})) return;
  int cur = e->currentSlot < kSlots ? e->currentSlot : 0;
  if (c->resultWord == kTimeout) {
    if (e->retries < 2) {
      e->retries++;
      return KitGetCapabilities(*e, e->slots[cur].seid);
    }
    return Release(*e, Disconnecting);
  }
  // A refusal counts as an answer too: the slot stays without capabilities and the next one is
  // tried. With two endpoints the count goes 2, 1, 0, and the second confirm leads to Decide.
  if (e->outstanding) e->outstanding--;
  if (c->resultWord == kSuccess) {
    for (Slot& s : e->slots)
      if (s.queried) {
        avsink::StoreCapabilities(s, c->caps, c->caps ? c->length : 0);
        break;
      }
  }
  e->slots[cur].queried = false;
  if (e->outstanding) {
    for (int i = cur + 1; i < kSlots; i++) {
      Slot& s = e->slots[i];
      if (s.seid != kNone && !s.valid) {
        s.queried = true;
        e->currentSlot = (uint8_t)i;
        e->retries = 0;
        return KitGetCapabilities(*e, s.seid);
      }
    }
    // No unanswered slot is left, so the count is corrected. The timer and OnRemoteOpen read it to
    // learn whether queries are still out.
    e->outstanding = 0;
  }
  Decide(inst, *e);
}

void OnSetConfigurationConfirm(Instance* inst, const OvkBtAvPrim8016* c) {
  Entry* e = ByLabel(inst, c->label);
  if (!e || e->state != Configuring) return;
  if (c->result == OVK_BT_AV_RESULT_SUCCESS && c->supplier == OVK_BT_AV_SUPPLIER) {
    e->handle = c->handle;
    e->connectionId = c->connectionId;
    KitOpen(*e);
    // From here the open confirm and the media channel each add one.
    e->openProgress = 0;
    e->state = Opening;
    Msg800e(inst, e->config);
    return;
  }
  bool timeout = c->result == OVK_BT_AV_RESULT_TIMEOUT && c->supplier == OVK_BT_AV_SUPPLIER;
  bool remote = c->supplier == OVK_BT_AV_SUPPLIER_AVDTP;
  // A timeout, a bad state or an endpoint in use may pass, so the same configuration is sent
  // again, at most twice. Other errors would not change on a repeat.
  if (timeout || (remote && (c->result == OVK_AVDTP_BAD_STATE || c->result == OVK_AVDTP_SEP_IN_USE))) {
    if (e->retries < 2) {
      e->retries++;
      return KitSetConfiguration(*e);
    }
    return Release(*e, Disconnecting);
  }
  // The remote rejects these values. The waiting request gets 4, the configuration is forgotten,
  // and a new discovery lets Decide choose from defaults.
  if (remote && c->result == OVK_AVDTP_UNSUPPORTED_CONFIGURATION) {
    Answer8007(inst, *e, 4);
    ResetConfig(inst, *e);
    e->state = Connected;
    return SendDiscover(*e);
  }
  Release(*e, Disconnecting);
}

void OnOpenConfirm(Instance* inst, const OvkBtAvPrim8019* c) {
  // This record is shared by several confirms. The open confirm carries the label in b, while
  // start and close carry it in a.
  Entry* e = ByLabel(inst, c->b);
  if (!e) return;
  if (e->state == Opening) {
    if (c->result == OVK_BT_AV_RESULT_SUCCESS && c->supplier == OVK_BT_AV_SUPPLIER) {
      e->state = Open;
      e->openProgress++;
      // The answer needs the mtu and channel id, so it waits for the media channel. If that came
      // first, the count is already 1 and this confirm completes it. Deferred requests are let
      // through at the same point.
      if (e->openProgress >= 2) {
        if (Take(*e, kConfig))
          Msg8007(inst, e->addr, e->tag, e->handle, e->mtu, e->channelId, 0);
        ReleaseDeferred(inst, *e);
      }
      Msg800d(inst, *e, 1, 5, e->handle);
    } else if (c->result == OVK_BT_AV_RESULT_TIMEOUT && c->supplier == OVK_BT_AV_SUPPLIER) {
      if (e->retries < 2) {
        e->retries++;
        // Going back to the configuration step returns the entry to Configuring, where the next
        // confirm opens the stream again.
        SendSetConfiguration(*e);
      } else {
        KitAbort(*e);
      }
    } else {
      KitAbort(*e);
    }
  } else if (e->state == Open) {
    Msg800d(inst, *e, 1, 5, e->handle);
  }
}

void OnMediaChannel(Instance* inst, const OvkBtAvPrim800f* c) {
  Entry* e = ByHandle(inst, c->handle);
  if (!e) return;
  e->mtu = c->mtu;
  e->channelId = c->channelId;
  // On a stream opened by the remote the count already stands at 1, so this event completes it.
  // The exact compare answers once, even if a further channel event comes.
  if (++e->openProgress == 2) {
    if (Take(*e, kConfig)) Msg8007(inst, e->addr, e->tag, e->handle, e->mtu, e->channelId, 0);
    ReleaseDeferred(inst, *e);
  }
}

bool Refused(uint16_t result, uint16_t supplier, uint8_t error) {
  // A result number means something only together with its supplier, so both are compared before
  // it is read as an AVDTP error.
  return supplier == OVK_BT_AV_SUPPLIER_AVDTP && result == error;
}

void OnStartConfirm(Instance* inst, const OvkBtAvPrim8019* c) {
  Entry* e = ByLabel(inst, c->a);
  if (!e) return;
  bool ok = c->result == OVK_BT_AV_RESULT_SUCCESS && c->supplier == OVK_BT_AV_SUPPLIER;
  bool timeout = c->result == OVK_BT_AV_RESULT_TIMEOUT && c->supplier == OVK_BT_AV_SUPPLIER;
  if (Is(*e, {Open, RemoteOpened})) {
    if (ok) {
      e->state = Streaming;
      Answer8008(inst, *e, 0);
      e->answers[kStopped] = 1;
    } else if (timeout && e->retries < 2) {
      e->retries++;
      KitStart(*e);
    } else {
      // The stream can't be started, so it is closed. The waiting start request is answered with 2
      // by OnCloseConfirm, which handles the Open state set here.
      e->answers[kStopped] = 0;
      e->state = Open;
      KitClose(*e);
    }
  } else if (e->state == Streaming) {
    // The remote started the stream before this confirm came. An error such as bad state for this
    // handle then means it is already running, so the request is answered as successful.
    bool fine = ok || (c->b == e->handle && (Refused(c->result, c->supplier, OVK_AVDTP_BAD_STATE) ||
                                             Refused(c->result, c->supplier, OVK_AVDTP_SEP_IN_USE) ||
                                             Refused(c->result, c->supplier,
                                                     OVK_AVDTP_NOT_SUPPORTED_COMMAND)));
    Answer8008(inst, *e, fine ? 0 : 2);
  } else if (Is(*e, {Activating, Idle, Deactivating, Disconnecting, ReleasingForDeactivation,
                     Closing, ClosingForDeactivation})) {
    Answer8008(inst, *e, 2);
    e->answers[kStopped] = 0;
  }
  if (e->state == Streaming) Msg800d(inst, *e, 1, 6, 0);
}

void OnSuspendConfirm(Instance* inst, const OvkBtAvPrim8018* c) {
  Entry* e = ByLabel(inst, c->label);
  if (!e || !Is(*e, {Streaming, Reconfiguring})) return;
  bool ok = c->result == OVK_BT_AV_RESULT_SUCCESS && c->supplier == OVK_BT_AV_SUPPLIER;
  bool timeout = c->result == OVK_BT_AV_RESULT_TIMEOUT && c->supplier == OVK_BT_AV_SUPPLIER;
  if (ok) {
    if (e->state == Streaming) {
      Answer800a(inst, *e, 0);
      e->state = Open;
    }
    Msg800d(inst, *e, 1, 7, 0);
    // The suspend was the first step of a reconfigure asked for while streaming, so the second
    // step follows now.
    if (e->state == Reconfiguring) KitReconfigure(*e);
  } else if (timeout) {
    KitSuspend(*e);
  } else {
    KitClose(*e);
  }
}

void OnReconfigureConfirm(Instance* inst, const OvkBtAvPrim8018* c) {
  Entry* e = ByLabel(inst, c->label);
  if (!e || !Is(*e, {Reconfiguring, Open})) return;
  bool ok = c->result == OVK_BT_AV_RESULT_SUCCESS && c->supplier == OVK_BT_AV_SUPPLIER;
  bool timeout = c->result == OVK_BT_AV_RESULT_TIMEOUT && c->supplier == OVK_BT_AV_SUPPLIER;
  if (ok) {
    if (Take(*e, kConfig))
      Msg8007(inst, e->addr, e->tag, e->connectionId, e->mtu, e->channelId, 0);
    e->state = Open;
    ReleaseDeferred(inst, *e);
  } else if (timeout) {
    KitReconfigure(*e);
  } else if (e->state == Reconfiguring &&
             Refused(c->result, c->supplier, OVK_AVDTP_UNSUPPORTED_CONFIGURATION)) {
    bool scmst = e->config.scmst;
    e->config.kind = avsink::kKindRefused;
    Answer8007(inst, *e, 4);
    // A refused configuration with scmst and flag 2 set ends the link: the close confirm releases
    // it, and LinkLost reports 9 in 0x8004. Otherwise the entry returns to Open.
    if ((inst->flags & 2) && scmst) {
      e->closeReason = 9;
      KitClose(*e);
      e->state = Closing;
    } else {
      e->state = Open;
    }
  } else {
    KitClose(*e);
  }
}

void OnCloseConfirm(Instance* inst, const OvkBtAvPrim8019* c) {
  Entry* e = ByLabel(inst, c->a);
  if (!e) return;
  bool ok = c->result == OVK_BT_AV_RESULT_SUCCESS && c->supplier == OVK_BT_AV_SUPPLIER;
  bool timeout = c->result == OVK_BT_AV_RESULT_TIMEOUT && c->supplier == OVK_BT_AV_SUPPLIER;
  switch (e->state) {
    case Idle: case Deactivating: case Disconnecting: case ReleasingForDeactivation:
      Answer800a(inst, *e, 0);
      break;
    case Open: case Streaming:
      Answer8008(inst, *e, 2);
      // After a successful close the link is kept and a new discovery begins. This is also how a
      // configuration that needed other endpoints is brought in. If the close failed, the link is
      // released.
      if (ok) {
        Answer800a(inst, *e, 0);
        e->state = Connected;
        e->handle = kNone;
        SendDiscover(*e);
      } else {
        KitRelease(e->connectionId);
      }
      break;
    case Reconfiguring:
      if (ok) {
        e->handle = kNone;
        e->state = Connected;
        SendDiscover(*e);
      } else if ((timeout || Refused(c->result, c->supplier, OVK_AVDTP_BAD_STATE)) &&
                 e->retries < 2) {
        e->retries++;
        KitClose(*e);
      } else {
        KitAbort(*e);
      }
      break;
    case Closing:
      // The result isn't checked here: the link is to end anyway, so it is released in either
      // case. The state stays Closing until LinkLost.
      Answer800b(inst, *e, 0);
      KitRelease(e->connectionId);
      break;
    case ClosingForDeactivation:
      Answer800b(inst, *e, 6);
      Release(*e, ReleasingForDeactivation);
      break;
    default:
      break;
  }
  Msg800d(inst, *e, 1, 8, c->b);
}

void OnAbortConfirm(Instance* inst, const OvkBtAvPrim801d* c) {
  Entry* e = ByLabel(inst, c->label);
  if (!e) return;
  if (Is(*e, {Configuring, Opening, Open, Reconfiguring, Streaming, OutgoingInfo})) {
    // The old handle is void after an abort. Setup starts again with the endpoints and
    // configuration already chosen.
    e->handle = kNone;
    SendSetConfiguration(*e);
  } else if (Is(*e, {Connecting, Connected, IncomingInfo, RemoteConfiguring, RemoteOpened})) {
    Release(*e, Disconnecting);
  } else {
    e->state = Connected;
  }
  (void)inst;
}

// ---- the remote's commands ------------------------------------------------------------
void OnRemoteDiscover(Instance* inst, const OvkBtAvPrim8003* c) {
  Entry* e = ByConnection(inst, c->connectionId);
  if (!e || e->state == ReleaseRequested) return;
  auto* m = NewRecord<OvkBtAvPrim0014>(0x0014);
  m->connectionId = c->connectionId;
  m->label = c->label;
  m->count = (uint8_t)(1 + inst->vendorCount);
  m->seps = static_cast<OvkBtAvSepInfo*>(OvkMemAlloc(m->count * sizeof(OvkBtAvSepInfo)));
  // Endpoint 1 is SBC and codec table item i is endpoint i+2, so two codecs give 1, 2 and 3.
  // OnRemoteCapabilities relies on the same numbering.
  m->seps[0] = {1, 0, 0, 1};
  for (uint16_t i = 0; i < inst->vendorCount; i++) m->seps[i + 1] = {(uint8_t)(i + 2), 0, 0, 1};
  OvkBtAvPut(m);
  // Each of the remote's queries restarts the wait, so this side steps in only after the remote
  // has been quiet for a second.
  StartTimer(inst, *e);
}

void OnRemoteCapabilities(Instance* inst, const OvkBtAvPrim8003* c) {
  Entry* e = ByConnection(inst, c->connectionId);
  if (!e || Is(*e, {Connecting, ReleaseRequested})) return;
  // Event 0x8023 needs its own response type. The rest of the handling is the same for both.
  uint16_t type = c->type == 0x8023 ? 0x0022 : 0x0015;
  std::vector<uint8_t> caps;
  // Endpoint 3, for example, reads codec item 1 and needs at least two items. An unknown endpoint
  // leaves caps empty, which turns the response into a bad endpoint error.
  if (c->seid == 1)
    caps = avsink::SbcCapabilities(LocalOf(inst, e), avsink::MaxBitpool());
  else if (c->seid >= 2 && c->seid - 2 < inst->vendorCount)
    caps = avsink::VendorCapabilities(inst->vendors[c->seid - 2]);
  RemoteCaps(type, c->connectionId, c->label, caps, caps.empty() ? OVK_AVDTP_BAD_ACP_SEID : 0);
  StartTimer(inst, *e);
}

void TakeRemoteConfig(Instance* inst, Entry& e, const avsink::SetConfigCheck& k,
                      const OvkBtAvPrim8004* c) {
  if (k.take) {
    e.config = k.taken;
    e.stored = 1;
    Msg800e(inst, e.config);
  }
  e.handle = c->handle;
  // The remote is the initiator here, so its intSeid names the remote endpoint and its acpSeid
  // names the local one.
  e.remoteSeid = c->intSeid;
  e.localSeid = c->acpSeid;
  RemoteResponse(0x0016, c->handle, c->label, 0, 0);
  e.state = RemoteConfiguring;
  // Gives the remote a second to open the stream before the expiry sets a configuration from this
  // side.
  StartTimer(inst, e);
}

void OnRemoteSetConfiguration(Instance* inst, const OvkBtAvPrim8004* c) {
  Entry* e = ByConnection(inst, c->connectionId);
  if (!e) return;
  uint16_t len = c->caps ? c->length : 0;
  switch (e->state) {
    case Opening: case Open:
      return RemoteResponse(0x0016, c->handle, c->label, 0, OVK_AVDTP_BAD_STATE);
    case Connected: case IncomingInfo: case RemoteConfiguring: {
      avsink::SetConfigCheck k =
          avsink::CheckRemoteSetConfig(c->acpSeid, c->caps, len, LocalOf(inst, e));
      if (k.error) return RemoteResponse(0x0016, c->handle, c->label, k.category, k.error);
      return TakeRemoteConfig(inst, *e, k, c);
    }
    case Configuring: {
      // Both sides have sent a configuration at once. The remote's is taken if it names the same
      // endpoints and handle and no requested or earlier remote configuration is stored. Otherwise
      // this side's stays in force and the remote's is refused.
      if (c->acpSeid == e->localSeid && c->intSeid == e->remoteSeid && c->handle == e->handle &&
          !e->stored) {
        avsink::SetConfigCheck k =
            avsink::CheckRemoteSetConfig(c->acpSeid, c->caps, len, LocalOf(inst, e));
        if (!k.error) return TakeRemoteConfig(inst, *e, k, c);
      }
      return RemoteResponse(0x0016, c->handle, c->label, 0, OVK_AVDTP_BAD_STATE);
    }
    case Deactivating: case Disconnecting: case ReleasingForDeactivation: case Closing:
    case ClosingForDeactivation:
      // The link is on its way down, so the configuration is accepted but not stored. Keeping the
      // handle lets the remote's later commands find this entry and get a reply.
      e->handle = c->handle;
      return RemoteResponse(0x0016, c->handle, c->label, 0, 0);
    default:
      return;
  }
}

void OnRemoteGetConfiguration(Instance* inst, const OvkBtAvPrim8005* c) {
  Entry* e = ByHandle(inst, c->handle);
  if (!e) return;
  if (Is(*e, {Opening, Open, RemoteOpened, Streaming}))
    RemoteCaps(0x0017, c->handle, c->label, avsink::ConfigElements(e->config), 0);
  else if (Is(*e, {Connected, Configuring, RemoteConfiguring, Reconfiguring,
                   ReleasingForDeactivation, Closing, ClosingForDeactivation}))
    RemoteCaps(0x0017, c->handle, c->label, {}, OVK_AVDTP_BAD_ACP_SEID);
  (void)inst;
}

void OnRemoteOpen(Instance* inst, const OvkBtAvPrim8005* c) {
  Entry* e = ByHandle(inst, c->handle);
  if (!e) return;
  if (e->state == RemoteConfiguring) {
    RemoteSimple(0x0019, c->handle, c->label, 0);
    // The open half is done, so the media channel event brings the count to 2.
    e->openProgress = 1;
    // Gives the remote a second to start the stream itself. A Start request that arrives meanwhile
    // waits for it too.
    StartTimer(inst, *e);
    e->state = RemoteOpened;
    // If queries are still out, Decide sends the list when the last one is answered.
    if (!e->outstanding) SendCapabilityList(inst, *e);
  } else if (Is(*e, {Configuring, Opening, IncomingInfo})) {
    RemoteSimple(0x0019, c->handle, c->label, OVK_AVDTP_BAD_ACP_SEID);
  } else if (Is(*e, {Deactivating, Open, Disconnecting, ReleasingForDeactivation, Closing,
                     ClosingForDeactivation, ReleaseRequested})) {
    RemoteSimple(0x0019, c->handle, c->label, 0);
  }
  if (e->state == RemoteOpened) Msg800d(inst, *e, 0, 5, e->handle);
}

void OnRemoteStart(Instance* inst, const OvkBtAvPrim8008* c) {
  if (!c->handles || !c->count) return;
  // The first handle decides which entry is meant, and the whole list is repeated in the response.
  Entry* e = ByHandle(inst, c->handles[0]);
  if (!e) return;
  if (Is(*e, {Open, RemoteConfiguring, RemoteOpened})) {
    StopTimer(*e);
    RemoteList(0x001a, c, 0, 0);
    e->state = Streaming;
    // A waiting Start request is served by the remote's start and gets its answer. Without one,
    // 0x8009 tells the client that the remote began on its own.
    if (Take(*e, kStart))
      Msg8008(inst, 0x8008, e->addr, e->handle, 0);
    else
      Msg8009(inst, *e);
    e->answers[kStopped] = 1;
  } else if (e->state == Reconfiguring) {
    RemoteList(0x001a, c, c->handles[0], OVK_AVDTP_BAD_STATE);
  }
  if (e->state == Streaming) Msg800d(inst, *e, 0, 6, 0);
}

void OnRemoteClose(Instance* inst, const OvkBtAvPrim8005* c) {
  Entry* e = ByHandle(inst, c->handle);
  if (!e) return;
  if (Is(*e, {Opening, Open, RemoteOpened})) {
    RemoteSimple(0x001b, c->handle, c->label, 0);
    e->state = Connected;
  } else if (e->state == Streaming) {
    RemoteSimple(0x001b, c->handle, c->label, 0);
    Answer800b(inst, *e, 0);
    e->state = Connected;
  } else if (e->state == Closing) {
    // The remote's close crossed this side's own. The link is released without waiting for the
    // confirm, and since Answer800b takes the flag, the confirm does not report the stop again.
    KitRelease(e->connectionId);
    RemoteSimple(0x001b, c->handle, c->label, 0);
    Answer800b(inst, *e, 0);
  }
}

void OnRemoteSuspend(Instance* inst, const OvkBtAvPrim8008* c) {
  if (!c->handles || !c->count) return;
  Entry* e = ByHandle(inst, c->handles[0]);
  if (!e) return;
  if (e->state == Streaming) {
    RemoteList(0x001c, c, 0, 0);
    Answer800b(inst, *e, 0);
    // The stream stays open, so either side can start it again without a new configuration.
    e->state = Open;
    Msg800d(inst, *e, 1, 7, 0);
  } else if (Is(*e, {Deactivating, Disconnecting, ReleasingForDeactivation, Closing,
                     ClosingForDeactivation})) {
    RemoteList(0x001c, c, c->handles[0], OVK_AVDTP_NOT_SUPPORTED_COMMAND);
  }
}

void OnRemoteAbort(Instance* inst, const OvkBtAvPrim8005* c) {
  Entry* e = ByHandle(inst, c->handle);
  if (!e) return;
  auto* m = NewRecord<OvkBtAvPrim000a>(0x001d);
  m->handle = c->handle;
  m->label = c->label;
  OvkBtAvPut(m);
  // The stream that the timer was waiting on is gone. If one had been set up or was under way, a
  // new configuration is sent from this side.
  StopTimer(*e);
  if (Is(*e, {Configuring, Opening, Open, RemoteOpened, Reconfiguring, Streaming}))
    SendSetConfiguration(*e);
  (void)inst;
}

}  // namespace

// ---- media ------------------------------------------------------------------------------
namespace {
void WriteMedia(Instance* inst, const OvkBtAvPrim800d* c) {
  // Packets are dropped when their stream is unknown or media is switched off by the power state.
  // No entry state is changed.
  if (!ByHandle(inst, c->handle) || !inst->mediaAllowed) return;
  // Without a payload the length becomes zero, so the header never announces bytes that are not
  // there.
  AvSinkPacketHeader h{AV_SINK_PACKET_KIND, c->handle, c->payload ? c->length : 0u, 0};
  peer_a2dpsink_write_packet(&h, sizeof h, c->payload, h.payloadLength);
}

void KitEvent(Instance* inst, void* m) {
  uint16_t type = *static_cast<uint16_t*>(m);
  switch (type) {
    case 0x8000: return OnRemoteConnected(inst, static_cast<OvkBtAvPrim8000*>(m));
    case 0x8001: {
      auto* c = static_cast<OvkBtAvPrim8001*>(m);
      if (Entry* e = ByConnection(inst, c->connectionId)) LinkLost(inst, *e, c->localFlag);
      return;
    }
    case 0x8002: return OnRemoteDiscover(inst, static_cast<OvkBtAvPrim8003*>(m));
    case 0x8003:
    case 0x8023: return OnRemoteCapabilities(inst, static_cast<OvkBtAvPrim8003*>(m));
    case 0x8004: return OnRemoteSetConfiguration(inst, static_cast<OvkBtAvPrim8004*>(m));
    case 0x8005: return OnRemoteGetConfiguration(inst, static_cast<OvkBtAvPrim8005*>(m));
    case 0x8006: {
      auto* c = static_cast<OvkBtAvPrim8006*>(m);
      if (ByHandle(inst, c->handle)) RemoteResponse(0x0018, c->handle, c->label, 0, 0);
      return;
    }
    case 0x8007: return OnRemoteOpen(inst, static_cast<OvkBtAvPrim8005*>(m));
    case 0x8008: return OnRemoteStart(inst, static_cast<OvkBtAvPrim8008*>(m));
    case 0x8009: return OnRemoteClose(inst, static_cast<OvkBtAvPrim8005*>(m));
    case 0x800a: return OnRemoteSuspend(inst, static_cast<OvkBtAvPrim8008*>(m));
    case 0x800b: return OnRemoteAbort(inst, static_cast<OvkBtAvPrim8005*>(m));
    case 0x800d: return WriteMedia(inst, static_cast<OvkBtAvPrim800d*>(m));
    case 0x800f: return OnMediaChannel(inst, static_cast<OvkBtAvPrim800f*>(m));
    case 0x8011: {
      auto* c = static_cast<OvkBtAvPrim8011*>(m);
      // The confirm does not say which entry it belongs to, so successes are counted in from the
      // front. While deactivating, a failure settles the last entry still Activating. With one
      // success and one failure, entry 0 becomes Idle and entry 1 Inactive.
      if (!inst->entries || inst->activated >= inst->entryCount) return;
      bool ok = c->result == OVK_BT_AV_RESULT_SUCCESS && c->supplier == OVK_BT_AV_SUPPLIER;
      if (inst->taskState == 3) {
        // Deactivating meanwhile: the confirm only settles the entry.
        if (ok)
          inst->entries[inst->activated++].state = Idle;
        else
          for (int i = inst->entryCount - 1; i >= inst->activated; i--)
            if (inst->entries[i].state == Activating) {
              inst->entries[i].state = Inactive;
              break;
            }
        MaybeFinishDeactivation(inst);
        return;
      }
      if (!ok) return;
      inst->entries[inst->activated++].state = Idle;
      // One confirmed entry is enough to accept requests, but the client is told only after all of
      // them are confirmed.
      inst->taskState = 2;
      if (inst->activated == inst->entryCount) Msg8000(inst->linkClient, 0x8000, 0);
      return;
    }
    case 0x8012: {
      auto* c = static_cast<OvkBtAvPrim8011*>(m);
      if (!inst->entries || !inst->activated) return;
      // A failed deactivation is sent again, and the count stays as it is.
      if (c->result != OVK_BT_AV_RESULT_SUCCESS || c->supplier != OVK_BT_AV_SUPPLIER)
        return KitDeactivate();
      // Counts back from the last confirmed entry. When none is left, Deactivated tells the client
      // and frees the array, so the entries must not be touched after it.
      inst->activated--;
      ResetEntry(inst, inst->entries[inst->activated], inst->activated);
      inst->entries[inst->activated].state = Inactive;
      if (!inst->activated) Deactivated(inst);
      return;
    }
    case 0x8013: return OnLinkConfirm(inst, static_cast<OvkBtAvPrim8013*>(m));
    case 0x8014: return OnDiscoverConfirm(inst, static_cast<OvkBtAvPrim8014*>(m));
    case 0x8015: return OnCapabilitiesConfirm(inst, static_cast<OvkBtAvPrim8015*>(m));
    case 0x8016: return OnSetConfigurationConfirm(inst, static_cast<OvkBtAvPrim8016*>(m));
    case 0x8018: return OnReconfigureConfirm(inst, static_cast<OvkBtAvPrim8018*>(m));
    case 0x8019: return OnOpenConfirm(inst, static_cast<OvkBtAvPrim8019*>(m));
    case 0x801a: return OnStartConfirm(inst, static_cast<OvkBtAvPrim8019*>(m));
    case 0x801b: return OnCloseConfirm(inst, static_cast<OvkBtAvPrim8019*>(m));
    case 0x801c: return OnSuspendConfirm(inst, static_cast<OvkBtAvPrim8018*>(m));
    case 0x801d: return OnAbortConfirm(inst, static_cast<OvkBtAvPrim801d*>(m));
    default: return;
  }
}
}  // namespace

extern "C" void OvkAndroidAvSinkTimerExpired(uint16_t value, void* pointer) {
  auto* inst = static_cast<Instance*>(pointer);
  if (!inst || !inst->entries || value >= inst->entryCount) return;
  Entry& e = inst->entries[value];
  // The timer has run out, so its id must not be cancelled later. Start also reads this field to
  // learn whether a wait is still on.
  e.timer = 0;
  switch (e.state) {
    case Inactive: case Activating: case Idle: case Deactivating: case Disconnecting:
    case ReleasingForDeactivation: case Closing: case ClosingForDeactivation:
      return ReleaseDeferred(inst, e);
    // The remote asked its questions but sent no configuration in time, so this side starts the
    // discovery.
    case Connected:
      e.label = (uint8_t)(e.labelBase + 1);
      return KitDiscover(e);
    case IncomingInfo:
      return StartTimer(inst, e);
    case RemoteConfiguring: {
      avsink::Choice ch = avsink::ChooseRemote(e.config, e.stored, e.slots, kSlots);
      // Without a matching endpoint nothing is sent. With a match but queries still out, the wait
      // goes on for another second. Otherwise this side takes over and sends the configuration
      // itself.
      if (ch.result != 0 || ch.seid == kNone) return;
      if (e.outstanding) return StartTimer(inst, e);
      // SBC is local endpoint 1. Other kinds are looked up, and a lookup that finds none is stored
      // as kNone.
      e.localSeid = e.config.kind == avsink::kKindSbc ? 1 : avsink::LocalSeid(e.config, LocalOf(inst, &e));
      if (!e.localSeid) e.localSeid = kNone;
      e.remoteSeid = ch.seid;
      e.label = (uint8_t)(e.labelBase + 1);
      e.state = Configuring;
      SendCapabilityList(inst, e);
      return KitSetConfiguration(e);
    }
    case RemoteOpened:
      // The remote didn't start the stream. It is started here only if a client asked for it. No
      // new timer is set, so a later Start goes out at once.
      if (e.answers[kStart]) {
        e.label = (uint8_t)(e.labelBase + 1);
        KitStart(e);
      }
      return;
    default:
      return;
  }
}

extern "C" void OvkAndroidAvSinkInit(void** instance) {
  auto* inst = new (OvkMemAlloc(sizeof(Instance))) Instance();
  // The kit, the control task and the deferral wake-up all send to this queue, so it is recorded
  // before anything is asked of them. Media stays off until the control task's confirm reports
  // power on.
  inst->queue = OvkSchedCurrentQueue();
  *instance = inst;
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlRegisterTaskReqNew(inst->queue, 1));
}

extern "C" void OvkAndroidAvSinkHandler(void** instance) {
  auto* inst = static_cast<Instance*>(*instance);
  uint16_t primClass = 0;
  void* m = nullptr;
  bool got = false;
  while (inst->deferralMask && !got) {
    // Entries with released requests come first, lowest index first, and one message is handled
    // per call. With mask 3 and entry 0's fifo empty, its bit is cleared, the mask becomes 2 and
    // entry 1 is served. The loop condition keeps the mask nonzero, as __builtin_ctz requires.
    int i = __builtin_ctz(inst->deferralMask);
    if (i < inst->entryCount && inst->entries &&
        OvkMessageFifoPop(&inst->entries[i].fifo, &primClass, &m)) {
      got = true;
      break;
    }
    inst->deferralMask &= (uint8_t)~(1u << i);
  }
  if (!got && !OvkSchedMessageGet(&primClass, &m)) return;
  if (!m) return;
  bool free = true;
  switch (primClass) {
    case OVK_BT_SD_PRIM:
      if (*static_cast<uint16_t*>(m) == 0x8000) OnInfo(inst, static_cast<OvkBtSdPrim8000*>(m));
      break;
    case OVK_BT_AV_PRIM:
      KitEvent(inst, m);
      break;
    case OVK_ANDROID_CONTROL_PRIM: {
      uint16_t type = *static_cast<uint16_t*>(m);
      if (type == OVK_ANDROID_CONTROL_REGISTER_TASK_CFM)
        inst->mediaAllowed =
            static_cast<OvkAndroidControlRegisterTaskCfm*>(m)->state[0] == OVK_ANDROID_CONTROL_POWER_ON;
      else if (type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND)
        PowerState(inst, static_cast<OvkAndroidControlPowerStateChangeInd*>(m)->state[0]);
      break;
    }
    case kClass:
      // False means that the request now sits in an entry's fifo. It is freed after its later
      // handling, or by FreeEntries if the entry goes first.
      free = AndroidRequest(inst, m);
      break;
    default:
      LOGW("message of class 0x%04x dropped", primClass);
      break;
  }
  if (free) ServiceMessageFree(primClass, m);
}

extern "C" void OvkAndroidAvSinkDeinit(void** instance) {
  auto* inst = static_cast<Instance*>(*instance);
  uint16_t primClass;
  void* m;
  while (OvkSchedMessageGet(&primClass, &m)) ServiceMessageFree(primClass, m);
  if (inst) {
    // This cancels the timers and frees kept requests, so it has to happen while the Instance they
    // refer to still exists.
    FreeEntries(inst);
    OvkMemFree(inst->vendors);
    OvkMemFree(inst->sbcOverride);
    // Built with placement new in OvkMemAlloc memory, so the destructor is called by hand before
    // the memory goes back.
    inst->~Instance();
    OvkMemFree(inst);
  }
  *instance = nullptr;
}
