/*
 * Ties request types to rule functions that copy the label, handle or address of a request into
 * the matching confirm and put it on the sink task's queue. A rule with a knob stays silent while
 * the knob is false; a test then calls the same builder itself, at the moment it chooses. The
 * knobs are one shared object written by tests and read by rules, hence the atomics and the lock
 * around the capability bytes. Messages and their arrays come from the Ovk allocator and belong to
 * the receiver once they are sent.
 */
#pragma once
// A phone as an A2DP source, played by rules on the kit's AV and SD stand-in
// tasks: it answers every request of the sink task at once (knobs hold any
// answer back so a caller can inject its own). Tests and the benchmark
// share it.
#include <btservice/av_sink.h>
#include <ovk/btav.h>
#include <ovk/btdevice.h>
#include <ovk/kittest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace avsinktest {

using Bytes = std::vector<uint8_t>;
using ovk::test::KitRequest;

constexpr uint16_t kQueue = 0x4016;  // the Android side's answer queue
// The rules always answer with this connection and stream, so a test with a second phone has to
// pass another connection id itself.
constexpr uint8_t kConn = 3, kHandle = 9;
constexpr uint16_t kMtu = 672;
constexpr uint32_t kChannel = 0x41, kDeviceValue = 0xCAFE;
inline const OvkBdAddr kPhone{0x123456, 0x78, 0x9ABC};
inline const OvkBdAddr kPhone2{0x654321, 0x11, 0x2233};
// Is never connected, so no entry exists for it; Sync relies on that.
inline const OvkBdAddr kNobody{0x0000AA, 0xAA, 0x00AA};
// 44.1 and 48 kHz, joint stereo and mono, every block length, subband count
// and allocation, bitpool 2 to 53.
inline const Bytes kPhoneCaps = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x39, 0xFF, 0x02, 0x35};

struct Knobs {
  std::atomic<bool> link{true}, info{true}, discover{true}, onlySinks{false}, open{true},
      channel{true}, start{true}, close{true}, release{true}, suspend{true};
  // The first setConfigFailures set configurations are answered with failWord.
  std::atomic<int> setConfigFailures{0};
  // Low 16 bits are the result, high 16 bits the supplier, as RuleSetConfiguration splits them.
  std::atomic<uint32_t> failWord{0};
  // failWord keeps its value, which has no effect while setConfigFailures is 0.
  void reset() {
    link = info = discover = open = channel = start = close = release = suspend = true;
    onlySinks = false;
    setConfigFailures = 0;
    setCaps(kPhoneCaps);
  }
  // What the phone answers to get capabilities.
  void setCaps(const Bytes& b) {
    std::lock_guard<std::mutex> lock(capsMu);
    capsBytes = b;
  }
  // Returns a copy, so the caller can use the bytes after the lock is released.
  Bytes caps() {
    std::lock_guard<std::mutex> lock(capsMu);
    return capsBytes;
  }

 private:
  std::mutex capsMu;
  Bytes capsBytes = kPhoneCaps;
};
inline Knobs& K() {
  static Knobs k;
  return k;
}

inline uint16_t SinkQueue() { return ovk::test::KitQueueOf("OVK_ANDROID_AV_SINK_HANDLER"); }
template <class T>
T* Kit(uint16_t type) {
  // No constructor runs, so T must be a plain struct. The zero fill leaves fields a builder does
  // not set at 0 and pointers null.
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(static_cast<void*>(m), 0, sizeof(T));
  m->type = type;
  return m;
}
inline void ToSink(void* m, uint16_t primClass = OVK_BT_AV_PRIM) {
  OvkSchedMessagePut(SinkQueue(), primClass, m);
}
inline uint8_t* Copy(const Bytes& b) {
  // The copy belongs to the message it is put in; an empty input gives null, to go with a length
  // of 0.
  return b.empty() ? nullptr : static_cast<uint8_t*>(OvkMemDup(b.data(), b.size()));
}

// ---- the phone's answers ----------------------------------------------------------------
inline void Confirm(uint16_t type) {
  // The kit is asked once per entry, so an activation of two entries takes two of these.
  auto* c = Kit<OvkBtAvPrim8011>(type);
  c->result = 0x8000;
  c->supplier = 20;
  ToSink(c);
}
inline void LinkConfirm(const OvkBdAddr& a, uint32_t word, uint8_t conn = kConn) {
  auto* c = Kit<OvkBtAvPrim8013>(0x8013);
  c->connectionId = conn;
  c->addr = a;
  c->resultWord = word;
  c->deviceValue = kDeviceValue;
  ToSink(c);
}
// local is 1 when the link ended at our request, as in RuleRelease, and 0 when it was simply lost.
inline void LinkLost(uint8_t conn, uint8_t local) {
  auto* c = Kit<OvkBtAvPrim8001>(0x8001);
  c->connectionId = conn;
  c->localFlag = local;
  ToSink(c);
}
inline void DiscoverConfirm(uint8_t label, bool onlySinks) {
  auto* c = Kit<OvkBtAvPrim8014>(0x8014);
  c->connectionId = kConn;
  c->label = label;
  // Normally SEID 1 is a source and SEID 2 a sink. With onlySinks, SEID 1 turns into a sink and is
  // the one endpoint counted, though the array still holds both.
  c->count = onlySinks ? 1 : 2;
  c->seps = static_cast<OvkBtAvSepInfo*>(OvkMemAlloc(2 * sizeof(OvkBtAvSepInfo)));
  c->seps[0] = {1, 0, 0, onlySinks ? (uint8_t)1 : (uint8_t)0};
  c->seps[1] = {2, 0, 0, 1};
  c->resultWord = OVK_BT_AV_WORD(0x8000, 20);
  ToSink(c);
}
// The order of a and b depends on the type: 0x8019 takes handle then label, while 0x801a and
// 0x801b take label then handle.
inline void Signal8019(uint16_t type, uint8_t a, uint8_t b, uint16_t result = 0x8000,
                       uint16_t supplier = 20) {
  auto* c = Kit<OvkBtAvPrim8019>(type);
  c->a = a;
  c->b = b;
  c->result = result;
  c->supplier = supplier;
  ToSink(c);
}
inline void MediaChannel(uint8_t handle = kHandle) {
  auto* c = Kit<OvkBtAvPrim800f>(0x800f);
  c->handle = handle;
  c->mtu = kMtu;
  c->channelId = kChannel;
  ToSink(c);
}
inline void Info(const OvkBdAddr& a, const char* name) {
  auto* c = Kit<OvkBtSdPrim8000>(0x8000);
  c->result = 0;
  c->supplier = OVK_BT_SD_SUPPLIER;
  c->addr = a;
  // The length byte covers the tag and the text but not itself: "Phone" gives 6, the tag and five
  // letters, 7 bytes in all, without a terminating zero.
  Bytes info = {(uint8_t)(strlen(name) + 1), OVK_BT_SD_INFO_NAME};
  info.insert(info.end(), name, name + strlen(name));
  c->infoLength = (uint16_t)info.size();
  c->info = Copy(info);
  ToSink(c, OVK_BT_SD_PRIM);
}

inline void RuleActivate(const KitRequest&) { Confirm(0x8011); }
inline void RuleDeactivate(const KitRequest&) { Confirm(0x8012); }
// The address comes from the request, so a link to any address is confirmed.
inline void RuleLink(const KitRequest& r) {
  if (K().link) LinkConfirm(r.as<OvkBtAvPrim0002>().addr, OVK_BT_AV_WORD(0x8000, 20));
}
// Has no knob: a cancelled link request is always confirmed, with 0x8004 in place of the success
// value.
inline void RuleCancel(const KitRequest& r) {
  LinkConfirm(r.as<OvkBtAvPrim0003>().addr, OVK_BT_AV_WORD(0x8004, 20));
}
inline void RuleRelease(const KitRequest& r) {
  if (K().release) LinkLost(r.as<OvkBtAvPrim0004>().connectionId, 1);
}
inline void RuleDiscover(const KitRequest& r) {
  if (K().discover) DiscoverConfirm(r.as<OvkBtAvPrim0004>().label, K().onlySinks);
}
inline void RuleCapabilities(const KitRequest& r) {
  auto* c = Kit<OvkBtAvPrim8015>(0x8015);
  c->connectionId = kConn;
  c->label = r.as<OvkBtAvPrim0006>().label;
  Bytes caps = K().caps();
  c->length = (uint16_t)caps.size();
  c->caps = Copy(caps);
  c->resultWord = OVK_BT_AV_WORD(0x8000, 20);
  ToSink(c);
}
inline void RuleSetConfiguration(const KitRequest& r) {
  auto* c = Kit<OvkBtAvPrim8016>(0x8016);
  c->connectionId = kConn;
  c->label = r.as<OvkBtAvPrim0007>().label;
  c->handle = kHandle;
  uint32_t word = OVK_BT_AV_WORD(0x8000, 20);
  // Counts down per request: with 1, the first set configuration fails and the second succeeds.
  if (K().setConfigFailures > 0) {
    K().setConfigFailures--;
    word = K().failWord;
  }
  c->result = (uint16_t)word;
  c->supplier = (uint16_t)(word >> 16);
  ToSink(c);
}
inline void RuleOpen(const KitRequest& r) {
  auto o = r.as<OvkBtAvPrim000a>();
  // The confirm goes out before the media channel; clearing open or channel lets a test reverse
  // the two.
  if (K().open) Signal8019(0x8019, o.handle, o.label);
  if (K().channel) MediaChannel(o.handle);
}
inline void RuleStart(const KitRequest& r) {
  auto s = r.as<OvkBtAvPrim000b>();
  // The handle is the first of the request's list, or 0 when the list is empty.
  if (K().start) Signal8019(0x801a, s.label, r.data.empty() ? 0 : r.data[0]);
}
inline void RuleClose(const KitRequest& r) {
  auto s = r.as<OvkBtAvPrim000a>();
  if (K().close) Signal8019(0x801b, s.label, s.handle);
}
inline void RuleSuspend(const KitRequest& r) {
  if (!K().suspend) return;
  auto* c = Kit<OvkBtAvPrim8018>(0x801c);
  c->label = r.as<OvkBtAvPrim000b>().label;
  c->result = 0x8000;
  c->supplier = 20;
  ToSink(c);
}
inline void RuleInfo(const KitRequest& r) {
  if (K().info) Info(r.as<OvkBtSdPrim0002>().addr, "Phone");
}

// Every answer of the phone, by rule on the kit's stand-in tasks.
inline void InstallPhoneRules() {
  using ovk::test::KitRuleSet;
  // Reconfigure (0x0009) and the sink task's own responses have no rule here: they are recorded
  // and get no answer.
  KitRuleSet(OVK_BT_AV_PRIM, 0x0000, RuleActivate);
  KitRuleSet(OVK_BT_AV_PRIM, 0x0001, RuleDeactivate);
  KitRuleSet(OVK_BT_AV_PRIM, 0x0002, RuleLink);
  KitRuleSet(OVK_BT_AV_PRIM, 0x0003, RuleCancel);
  KitRuleSet(OVK_BT_AV_PRIM, 0x0004, RuleRelease);
  KitRuleSet(OVK_BT_AV_PRIM, 0x0005, RuleDiscover);
  KitRuleSet(OVK_BT_AV_PRIM, 0x0006, RuleCapabilities);
  KitRuleSet(OVK_BT_AV_PRIM, 0x0007, RuleSetConfiguration);
  KitRuleSet(OVK_BT_AV_PRIM, 0x000a, RuleOpen);
  KitRuleSet(OVK_BT_AV_PRIM, 0x000b, RuleStart);
  KitRuleSet(OVK_BT_AV_PRIM, 0x000c, RuleClose);
  KitRuleSet(OVK_BT_AV_PRIM, 0x000d, RuleSuspend);
  KitRuleSet(OVK_BT_SD_PRIM, 0x0002, RuleInfo);
}

}  // namespace avsinktest
