#pragma once
// The A2DP sink task over a running socket link on virtual time: the
// Android side is a test IPC client of class 0x0529 (task id 22), the audio
// client a real client of the A2DP sink socket, and the phone is played by
// rules on the kit's AV and SD tasks (knobs hold any of its answers back so
// a test can inject its own).
#include <btservice/av_sink.h>
#include <btservice/control.h>
#include <btservice/records/av_sink.h>
#include <hu/clock.h>
#include <ovk/btav.h>
#include <ovk/btdevice.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "link_fixture.h"

namespace avsinktest {

using btipc::Bytes;
using btipc::Frame;
using ovk::test::KitRequest;

constexpr uint16_t kQueue = 0x4016;  // the Android side's answer queue
constexpr uint8_t kConn = 3, kHandle = 9;
constexpr uint16_t kMtu = 672;
constexpr uint32_t kChannel = 0x41, kDeviceValue = 0xCAFE;
inline const OvkBdAddr kPhone{0x123456, 0x78, 0x9ABC};
inline const OvkBdAddr kPhone2{0x654321, 0x11, 0x2233};
inline const OvkBdAddr kNobody{0x0000AA, 0xAA, 0x00AA};
// 44.1 and 48 kHz, joint stereo and mono, every block length, subband count
// and allocation, bitpool 2 to 53.
inline const Bytes kPhoneCaps = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x39, 0xFF, 0x02, 0x35};

struct Knobs {
  std::atomic<bool> link{true}, info{true}, discover{true}, onlySinks{false}, open{true},
      channel{true}, start{true}, close{true}, release{true}, suspend{true};
  // The first setConfigFailures set configurations are answered with failWord.
  std::atomic<int> setConfigFailures{0};
  std::atomic<uint32_t> failWord{0};
  void reset() {
    link = info = discover = open = channel = start = close = release = suspend = true;
    onlySinks = false;
    setConfigFailures = 0;
  }
};
inline Knobs& K() {
  static Knobs k;
  return k;
}

inline uint16_t SinkQueue() { return ovk::test::KitQueueOf("OVK_ANDROID_AV_SINK_HANDLER"); }
template <class T>
T* Kit(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(static_cast<void*>(m), 0, sizeof(T));
  m->type = type;
  return m;
}
inline void ToSink(void* m, uint16_t primClass = OVK_BT_AV_PRIM) {
  OvkSchedMessagePut(SinkQueue(), primClass, m);
}
inline uint8_t* Copy(const Bytes& b) {
  return b.empty() ? nullptr : static_cast<uint8_t*>(OvkMemDup(b.data(), b.size()));
}

// ---- the phone's answers ----------------------------------------------------------------
inline void Confirm(uint16_t type) {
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
  c->count = onlySinks ? 1 : 2;
  c->seps = static_cast<OvkBtAvSepInfo*>(OvkMemAlloc(2 * sizeof(OvkBtAvSepInfo)));
  c->seps[0] = {1, 0, 0, onlySinks ? (uint8_t)1 : (uint8_t)0};
  c->seps[1] = {2, 0, 0, 1};
  c->resultWord = OVK_BT_AV_WORD(0x8000, 20);
  ToSink(c);
}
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
  Bytes info = {(uint8_t)(strlen(name) + 1), OVK_BT_SD_INFO_NAME};
  info.insert(info.end(), name, name + strlen(name));
  c->infoLength = (uint16_t)info.size();
  c->info = Copy(info);
  ToSink(c, OVK_BT_SD_PRIM);
}

inline void RuleActivate(const KitRequest&) { Confirm(0x8011); }
inline void RuleDeactivate(const KitRequest&) { Confirm(0x8012); }
inline void RuleLink(const KitRequest& r) {
  if (K().link) LinkConfirm(r.as<OvkBtAvPrim0002>().addr, OVK_BT_AV_WORD(0x8000, 20));
}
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
  c->length = (uint16_t)kPhoneCaps.size();
  c->caps = Copy(kPhoneCaps);
  c->resultWord = OVK_BT_AV_WORD(0x8000, 20);
  ToSink(c);
}
inline void RuleSetConfiguration(const KitRequest& r) {
  auto* c = Kit<OvkBtAvPrim8016>(0x8016);
  c->connectionId = kConn;
  c->label = r.as<OvkBtAvPrim0007>().label;
  c->handle = kHandle;
  uint32_t word = OVK_BT_AV_WORD(0x8000, 20);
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
  if (K().open) Signal8019(0x8019, o.handle, o.label);
  if (K().channel) MediaChannel(o.handle);
}
inline void RuleStart(const KitRequest& r) {
  auto s = r.as<OvkBtAvPrim000b>();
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

// The HF row counts the control task's power-state confirmations.
struct Confirms {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};
inline Confirms& Cfms() {
  static Confirms c;
  return c;
}
inline void CfmHandler(void**) {
  uint16_t primClass;
  void* m;
  if (!OvkSchedMessageGet(&primClass, &m)) return;
  if (primClass == OVK_ANDROID_CONTROL_PRIM &&
      *static_cast<uint16_t*>(m) == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM) {
    std::lock_guard<std::mutex> lock(Cfms().mu);
    Cfms().count++;
    Cfms().cv.notify_all();
  }
  ServiceMessageFree(primClass, m);
}

inline bool SameAddr(const OvkBdAddr& a, const OvkBdAddr& b) {
  return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}

class AvSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_unique<hu::VirtualClock>();
    root_ = std::make_unique<hu::test::TempRoot>();
    hu_mkdirs("/data/meridal", 0775);
    if (beforeStart_) beforeStart_();
    ovk::test::KitReset();
    TaskTableTmQuasmiteInitSet(nullptr);
    ovk::test::KitBindTask("OVK_ANDROID_DEVICE_SERVICE_HANDLER", bttest::RecordInit,
                           bttest::RecordDeinit, bttest::RecordHandler);
    ovk::test::KitBindTask("OVK_ANDROID_HF_HANDLER", bttest::RecordInit, bttest::RecordDeinit,
                           CfmHandler);
    {
      std::lock_guard<std::mutex> lock(Cfms().mu);
      Cfms().count = 0;
    }
    K().reset();
    using ovk::test::KitRuleSet;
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
    if (rules_) rules_();
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    SetConverterRegistry(RegisterInterfaceConverters());
    ASSERT_EQ(0, peer_com_init());
    ASSERT_TRUE(android_.connect());
    ASSERT_TRUE(android_.registerFor(22, 0, OVK_ANDROID_AV_SINK_PRIM));
    ASSERT_TRUE(bttest::WaitRegistered(android_, OVK_ANDROID_AV_SINK_PRIM, kQueue, 0x8005));
    runner_ = std::make_unique<ovk::test::SchedRunner>();
    started_ = true;
    if (powerOn_) {
      ASSERT_TRUE(Power(OVK_ANDROID_CONTROL_POWER_ON));
    }
  }
  void TearDown() override {
    if (started_) {
      android_.close();
      sink_.close();
      runner_.reset();
      peer_com_deinit();
      OvkSchedDeinit();
      SetConverterRegistry(nullptr);
      ConverterRegistryDestroy();
      ovk::test::KitReset();
    }
    root_.reset();
    clock_.reset();
  }

  // ---- the control task --------------------------------------------------------------
  void PowerRequest(uint8_t state) {
    ovk::test::KitInject(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                         OvkAndroidControlPowerStateChangeReqNew(
                             ovk::test::KitQueueOf("OVK_ANDROID_HF_HANDLER"), state, 0, 0));
  }
  bool WaitConfirms(int n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(Cfms().mu);
    return Cfms().cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return Cfms().count >= n; });
  }
  int ConfirmCount() {
    std::lock_guard<std::mutex> lock(Cfms().mu);
    return Cfms().count;
  }
  bool Power(uint8_t state) {
    int before = ConfirmCount();
    PowerRequest(state);
    return WaitConfirms(before + 1);
  }

  // ---- the Android side ---------------------------------------------------------------
  template <class T>
  void Request(uint16_t type, const std::function<void(T*)>& fill = nullptr) {
    auto* m = static_cast<T*>(btipc::NewMessage(OVK_ANDROID_AV_SINK_PRIM, type, kQueue));
    ASSERT_NE(nullptr, m) << type;
    if (fill) fill(m);
    ASSERT_TRUE(android_.send(22, OVK_ANDROID_AV_SINK_PRIM, m));
    ConverterFreeMessage(OVK_ANDROID_AV_SINK_PRIM, m);
  }
  void Activate(uint8_t count = 2, uint32_t flags = 0, bool expectAnswer = true) {
    Request<AvSinkMsg0000>(0x0000, [&](AvSinkMsg0000* m) {
      m->a = count;
      m->b = flags;
    });
    if (expectAnswer) {
      auto f = Next(0x8000);
      ASSERT_TRUE(f);
    }
  }
  void AddrRequest(uint16_t type, const OvkBdAddr& a = kPhone) {
    Request<AvSinkMsg0001>(type, [&](AvSinkMsg0001* m) { m->addr = a; });
  }
  void HandleRequest(uint16_t type, uint8_t handle = kHandle, const OvkBdAddr& a = kPhone) {
    Request<AvSinkMsg0007>(type, [&](AvSinkMsg0007* m) {
      m->addr = a;
      m->a = handle;
    });
  }
  void Configure(const Bytes& form, uint8_t tag, const OvkBdAddr& a = kPhone) {
    Request<AvSinkMsg0006>(0x0006, [&](AvSinkMsg0006* m) {
      m->addr = a;
      m->a = tag;
      m->len = (uint16_t)form.size();
      m->data = Copy(form);
    });
  }
  // The next frame for the Android side, which must be of this type.
  std::optional<Frame> Next(uint16_t type, int timeoutMs = 10000) {
    auto f = android_.receive(timeoutMs);
    EXPECT_TRUE(f.has_value()) << "no frame, waiting for 0x" << std::hex << type;
    if (!f) return std::nullopt;
    EXPECT_EQ(type, f->type()) << std::hex << "got 0x" << f->type() << ", wanted 0x" << type;
    if (f->type() != type) return std::nullopt;
    return f;
  }
  template <class T>
  std::shared_ptr<T> As(uint16_t type) {
    auto f = Next(type);
    if (!f) return nullptr;
    return std::shared_ptr<T>(static_cast<T*>(f->decode()), [](T* p) {
      ConverterFreeMessage(OVK_ANDROID_AV_SINK_PRIM, p);
    });
  }
  // Every request sent before is handled once a suspend for a device
  // without entry is answered (7).
  bool Sync() {
    HandleRequest(0x0008, 0, kNobody);
    auto f = android_.receive(10000);
    if (!f) ADD_FAILURE() << "no answer to the sync request";
    if (f && f->type() != 0x800a) ADD_FAILURE() << "unexpected frame 0x" << std::hex << f->type();
    ovk::test::KitWaitIdle();
    return f && f->type() == 0x800a;
  }
  // Nothing for the Android side up to the sync request's answer.
  bool Quiet() { return Sync(); }

  // ---- the kit -------------------------------------------------------------------------
  std::vector<KitRequest> KitOf(uint16_t primClass, uint16_t type) {
    std::vector<KitRequest> out;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == primClass && r.type == type) out.push_back(r);
    return out;
  }
  std::vector<KitRequest> Av(uint16_t type) { return KitOf(OVK_BT_AV_PRIM, type); }
  std::optional<KitRequest> WaitAv(uint16_t type, size_t nth = 1, int timeoutMs = 10000) {
    int64_t end = hu_clock_realtime_ns() / 1000000 + timeoutMs;
    for (;;) {
      auto v = Av(type);
      if (v.size() >= nth) return v[nth - 1];
      if (hu_clock_realtime_ns() / 1000000 > end) return std::nullopt;
      ovk::test::KitWaitIdle(200);
    }
  }
  void Inject(void* m, uint16_t primClass = OVK_BT_AV_PRIM) {
    ovk::test::KitInject(SinkQueue(), primClass, m);
  }
  void RemoteConnects(const OvkBdAddr& a = kPhone, uint8_t conn = kConn) {
    auto* c = Kit<OvkBtAvPrim8000>(0x8000);
    c->connectionId = conn;
    c->addr = a;
    c->deviceValue = kDeviceValue;
    Inject(c);
  }
  void RemoteSetConfiguration(const Bytes& caps, uint8_t acpSeid = 1, uint8_t label = 5,
                              uint8_t conn = kConn) {
    auto* c = Kit<OvkBtAvPrim8004>(0x8004);
    c->connectionId = conn;
    c->label = label;
    c->handle = kHandle;
    c->acpSeid = acpSeid;
    c->intSeid = 1;
    c->length = (uint16_t)caps.size();
    c->caps = Copy(caps);
    Inject(c);
  }
  void RemoteStream(uint16_t type, uint8_t label = 6) {  // open, close, abort, get configuration
    auto* c = Kit<OvkBtAvPrim8005>(type);
    c->handle = kHandle;
    c->label = label;
    Inject(c);
  }
  void RemoteList(uint16_t type, uint8_t label = 7) {  // start, suspend
    auto* c = Kit<OvkBtAvPrim8008>(type);
    c->label = label;
    c->count = 1;
    c->handles = static_cast<uint8_t*>(OvkMemAlloc(1));
    c->handles[0] = kHandle;
    Inject(c);
  }
  void Media(const Bytes& payload, uint8_t handle = kHandle) {
    auto* c = Kit<OvkBtAvPrim800d>(0x800d);
    c->handle = handle;
    c->length = (uint16_t)payload.size();
    c->payload = Copy(payload);
    Inject(c);
  }

  // ---- flows -----------------------------------------------------------------------------
  // Android connect until the stream is open (0x8001, 0x800e, 0x800d).
  void OpenOutgoing() {
    AddrRequest(0x0001);
    ASSERT_TRUE(Next(0x8001));
    ASSERT_TRUE(Next(0x800e));
    ASSERT_TRUE(Next(0x800d));
  }
  void Stream() {
    OpenOutgoing();
    HandleRequest(0x0007);
    ASSERT_TRUE(Next(0x8008));
    ASSERT_TRUE(Next(0x800d));
  }
  // An incoming link up to RemoteConfiguring (0x8002 seen).
  void Incoming(const OvkBdAddr& a = kPhone, uint8_t conn = kConn) {
    RemoteConnects(a, conn);
    ASSERT_TRUE(Next(0x8002));
  }
  // Connects the audio client and waits until the service took it.
  void ConnectSinkClient() {
    int old = peer_a2dpsink_client();
    ASSERT_TRUE(sink_.connect(IPC_A2DP_SINK_SOCKET_PATH));
    int64_t end = hu_clock_realtime_ns() / 1000000 + 5000;
    auto taken = [&] {
      int fd = peer_a2dpsink_client();
      return fd >= 0 && fd != old;
    };
    while (!taken() && hu_clock_realtime_ns() / 1000000 < end) std::this_thread::yield();
    ASSERT_TRUE(taken());
  }
  bool ReadSink(uint8_t* buf, size_t n, int timeoutMs = 5000) {
    size_t got = 0;
    int64_t end = hu_clock_realtime_ns() / 1000000 + timeoutMs;
    while (got < n) {
      int left = (int)(end - hu_clock_realtime_ns() / 1000000);
      pollfd p{sink_.fd(), POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      ssize_t r = recv(sink_.fd(), buf + got, n - got, 0);
      if (r <= 0) return false;
      got += (size_t)r;
    }
    return true;
  }
  size_t SinkPending() {
    uint8_t b[65536];
    ssize_t r = recv(sink_.fd(), b, sizeof b, MSG_DONTWAIT | MSG_PEEK);
    return r > 0 ? (size_t)r : 0;
  }

  std::unique_ptr<hu::VirtualClock> clock_;
  std::unique_ptr<hu::test::TempRoot> root_;
  std::unique_ptr<ovk::test::SchedRunner> runner_;
  btipc::Client android_, sink_;
  std::function<void()> beforeStart_, rules_;
  bool powerOn_ = true;
  bool started_ = false;
};

}  // namespace avsinktest
