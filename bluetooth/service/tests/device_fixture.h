#pragma once
// The device service over a running socket link: requests from a test IPC
// client, the kit's stand-in tasks recording what the service asks, kit
// confirms and events put into the service's queue, answers read back.
#include <btservice/control.h>
#include <btservice/device_service.h>
#include <btservice/records/av_ctrl.h>
#include <btservice/records/device_service.h>
#include <btservice/secdb.h>
#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <thread>

#include "link_fixture.h"

namespace {

using btipc::Bytes;

std::atomic<uint8_t> g_avFlag{0};
std::atomic<int> g_handshakes{0};

// Stands in for the AV control task: answers the discovery hand-shake.
inline void AvCtrlHandler(void**) {
  uint16_t primClass;
  void* m;
  if (!OvkSchedMessageGet(&primClass, &m)) return;
  auto* w = static_cast<uint16_t*>(m);
  if (primClass == 0x0523 && w[0] == 0x0036) {
    g_handshakes++;
    auto* a = static_cast<AvCtrl8001*>(OvkMemAlloc(sizeof(AvCtrl8001)));
    memset(a, 0, sizeof *a);
    a->type = 0x805C;
    a->value = g_avFlag;
    OvkSchedMessagePut(w[1], 0x0523, a);
  }
  ServiceMessageFree(primClass, m);
}

inline OvkBdAddr Addr(uint32_t lap) { return OvkBdAddr{lap, 0x5A, 0x1234}; }

inline void PutAddr(Bytes& b, const OvkBdAddr& a) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(a.lap >> (8 * i)));
  b.push_back(a.uap);
  b.push_back((uint8_t)a.nap);
  b.push_back((uint8_t)(a.nap >> 8));
}
inline void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
inline bool Same(const OvkBdAddr& a, const OvkBdAddr& b) {
  return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}

// Information block of the kit's layout: {length, tag, data}.
inline Bytes Info(const std::string& name, const std::vector<uint16_t>& services = {}) {
  Bytes b;
  if (!name.empty()) {
    b.push_back((uint8_t)(name.size() + 1));
    b.push_back(OVK_BT_SD_INFO_NAME);
    std::copy(name.begin(), name.end(), std::back_inserter(b));
  }
  if (!services.empty()) {
    b.push_back((uint8_t)(services.size() * 2 + 1));
    b.push_back(OVK_BT_SD_INFO_SERVICES16);
    for (uint16_t s : services) {
      b.push_back((uint8_t)s);
      b.push_back((uint8_t)(s >> 8));
    }
  }
  return b;
}
inline uint8_t* Block(const Bytes& b) {
  if (b.empty()) return nullptr;
  auto* p = static_cast<uint8_t*>(OvkMemAlloc(b.size()));
  memcpy(p, b.data(), b.size());
  return p;
}

template <class T>
T* Kit(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}

// A decoded answer or announcement.
struct Got {
  uint16_t type = 0;
  std::shared_ptr<void> msg;
  template <class T>
  const T& as() const {
    static const T none{};
    return msg ? *static_cast<const T*>(msg.get()) : none;
  }
};

class DeviceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<hu::test::TempRoot>();
    hu_mkdirs("/data/meridal", 0775);
    ovk::test::KitReset();
    ovk::test::KitRandomSeed(kSeed);
    TaskTableTmQuasmiteInitSet(nullptr);
    g_avFlag = 0;
    g_handshakes = 0;
    ovk::test::KitBindTask("OVK_ANDROID_AV_CTRL_HANDLER", bttest::RecordInit, bttest::RecordDeinit,
                           AvCtrlHandler);
    // The kit requests seen here are the device service's own.
    ovk::test::KitBindTask("OVK_ANDROID_HF_HANDLER", HandlerPlaceholderInit,
                           HandlerPlaceholderDeinit, HandlerPlaceholderHandler);
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    SetConverterRegistry(RegisterInterfaceConverters());
    ASSERT_EQ(0, peer_com_init());
    runner_ = std::make_unique<ovk::test::SchedRunner>();
    ASSERT_TRUE(client_.connect());
    ASSERT_TRUE(client_.registerFor(0, 0, DEVICE_SERVICE_PRIM));
    queue_ = ovk::test::KitQueueOf("OVK_ANDROID_DEVICE_SERVICE_HANDLER");
    ASSERT_TRUE(ovk::test::KitWaitIdle());
  }
  void TearDown() override {
    client_.close();
    runner_.reset();
    peer_com_deinit();
    OvkSchedDeinit();
    SetConverterRegistry(nullptr);
    ConverterRegistryDestroy();
    ovk::test::KitReset();
    SecDbClose();
    root_.reset();
  }

  void Send(uint16_t type, const Bytes& rest = {}, uint16_t requester = 0xB100) {
    ASSERT_TRUE(client_.sendPayload(0, DEVICE_SERVICE_PRIM, btipc::Payload(type, requester, rest)));
  }
  void Inject(uint16_t primClass, void* m) { ovk::test::KitInject(queue_, primClass, m); }
  void Idle() { ASSERT_TRUE(ovk::test::KitWaitIdle()); }
  // Kit tasks may still hold requests of what was answered: let them record first.
  void ClearKit() {
    Idle();
    ovk::test::KitRequestsClear();
  }
  void Send(uint16_t type, uint8_t mode, uint16_t requester) { Send(type, Bytes{mode}, requester); }

  // Once the service answered a state query sent after them, it has taken
  // every earlier request; what came before the answer is kept for Next.
  void Sync() {
    Send(0x0002);
    for (;;) {
      auto f = client_.receive(5000);
      ASSERT_TRUE(f) << "no answer to the state query";
      if (f->type() == 0x8002) break;
      kept_.push_back(*f);
    }
    Idle();
  }
  std::optional<Got> Next(int timeoutMs = 5000) {
    std::optional<btipc::Frame> f;
    if (!kept_.empty()) {
      f = kept_.front();
      kept_.erase(kept_.begin());
    } else {
      f = client_.receive(timeoutMs);
    }
    if (!f) return std::nullopt;
    Got g;
    g.type = f->type();
    g.msg = std::shared_ptr<void>(f->decode(),
                                  [](void* p) { ConverterFreeMessage(DEVICE_SERVICE_PRIM, p); });
    return g;
  }
  // The next message must be of this type.
  Got Expect(uint16_t type) {
    auto g = Next();
    EXPECT_TRUE(g) << std::hex << "no 0x" << type;
    if (!g) return Got{};
    EXPECT_EQ(type, g->type) << std::hex << "wanted 0x" << type;
    if (g->type != type) return Got{};
    return *g;
  }
  uint32_t ExpectU32(uint16_t type) {
    Got g = Expect(type);
    return g.msg ? g.as<DeviceServiceMsg8000>().a : 0xDEAD;
  }
  uint8_t ExpectU8(uint16_t type) {
    Got g = Expect(type);
    return g.msg ? g.as<DeviceServiceMsg8002>().result : 0xEE;
  }
  void ExpectNothing() {
    Sync();
    auto g = Next(50);
    EXPECT_FALSE(g) << std::hex << "unexpected 0x" << g->type;
  }

  // Requests the kit tasks took since the last clear, of one class.
  std::vector<ovk::test::KitRequest> KitOf(uint16_t primClass) {
    Idle();
    std::vector<ovk::test::KitRequest> out;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == primClass) out.push_back(r);
    return out;
  }
  std::vector<OvkBtCmPrim0017> ScanWrites() {
    std::vector<OvkBtCmPrim0017> out;
    for (auto& r : KitOf(OVK_BT_CM_PRIM))
      if (r.type == 0x0017) out.push_back(r.as<OvkBtCmPrim0017>());
    return out;
  }

  void Confirm850c(uint16_t result) {
    auto* c = Kit<OvkBtCmPrim850c>(0x850C);
    c->result = result;
    Inject(OVK_BT_CM_PRIM, c);
  }
  void SwitchOn(uint16_t result = 0) {
    Send(0x0000);
    Sync();
    auto* a = Kit<OvkBtCmPrim8601>(0x8601);
    a->addr = Addr(0x000A0B);
    Inject(OVK_BT_CM_PRIM, a);
    Idle();
    Confirm850c(result);
    EXPECT_EQ(result ? 1u : 0u, ExpectU32(0x8000));
    // The control task's power-state round that follows runs on the same
    // thread: let it end, or its indication may cancel a search started
    // right after.
    Idle();
  }
  void SearchResult(const OvkBdAddr& a, const std::string& name, uint32_t kind = 0x18,
                    int8_t rssi = -40, uint32_t cod = 0x240404) {
    auto* r = Kit<OvkBtSdPrim8001>(0x8001);
    r->addr = a;
    r->classOfDevice = cod;
    r->rssi = rssi;
    Bytes info = Info(name);
    r->infoLength = (uint16_t)info.size();
    r->info = Block(info);
    r->kind = kind;
    Inject(OVK_BT_SD_PRIM, r);
  }
  void SearchEnd(uint16_t result) {
    auto* e = Kit<OvkBtSdPrim8002>(0x8002);
    e->result = result;
    Inject(OVK_BT_SD_PRIM, e);
  }
  void AclUp(const OvkBdAddr& a) {
    auto* u = Kit<OvkBtCmPrim8721>(0x8721);
    u->addr = a;
    u->classOfDevice = 0x200404;
    Inject(OVK_BT_CM_PRIM, u);
  }
  void AclDown(const OvkBdAddr& a) {
    auto* d = Kit<OvkBtCmPrim8722>(0x8722);
    d->addr = a;
    Inject(OVK_BT_CM_PRIM, d);
  }
  void PowerStateIndication() {
    // Power state off (the service's switch-on made it on): the control task
    // tells every registered task; the HF row's placeholder takes its confirm.
    OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                       OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeReqNew(
                           ovk::test::KitQueueOf("OVK_ANDROID_HF_HANDLER"), 1, 0, 0));
  }

  static constexpr uint32_t kSeed = 1234;
  std::unique_ptr<hu::test::TempRoot> root_;
  std::unique_ptr<ovk::test::SchedRunner> runner_;
  btipc::Client client_;
  std::vector<btipc::Frame> kept_;
  uint16_t queue_ = 0xFFFF;
};

class DeviceServiceClockTest : public DeviceServiceTest {
 protected:
  // The service sleeps 5 ms between an answer and what follows it; the
  // clock is moved a millisecond at a time, each once the clock has settled
  // (the service waits), until the message shows (10 s of real time at most).
  Got ExpectAdvancing(uint16_t type) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (auto g = Next(20)) {
        EXPECT_EQ(type, g->type);
        return *g;
      }
      if (!clock_.wait_sleepers(1, 20)) continue;
      clock_.advance_ms(1);
      advanced_ += 1;
    }
    ADD_FAILURE() << "no " << type;
    return Got{};

  }
  void Advance(int64_t ms) {
    clock_.advance_ms(ms);
    advanced_ += ms;
    Idle();
  }
  void SetTimeout(uint32_t seconds) {
    Bytes b;
    PutU32(b, seconds);
    Send(0x000D, b);
    EXPECT_EQ(1, ExpectU8(0x800D));
  }
  // Mode 3 confirmed: answer, then the announcement after the 5 ms pause.
  void Discoverable(uint16_t requester = 0xB100) {
    Send(0x0011, uint8_t{3}, requester);
    Sync();
    Confirm850c(0);
    EXPECT_EQ(1, ExpectU8(0x8011));
    EXPECT_EQ(3, ExpectAdvancing(0x802B).as<DeviceServiceMsg8002>().result);
  }
  hu::VirtualClock clock_;
  int64_t advanced_ = 0;
};

}  // namespace
