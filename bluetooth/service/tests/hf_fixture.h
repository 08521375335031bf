/*
 * Starts the hands-free task for a test and lets the test act on it from each side. Request sends
 * a client's message over the socket, Line and Connect play the phone, and Inject puts a kit event
 * straight into the task's queue. What comes back is read with Expect and Sync for the client side
 * and with KitOf for the requests made to the kit. Start has to run first, and PowerOn before a
 * request is served, since the task answers with 1 while it is off.
 */
#pragma once
// The hands-free task over a running socket link: a test IPC client of class
// 0x053A (task id 27), kit requests recorded by the kit, a phone on the kit's
// fake hands-free task.
#include <btservice/control.h>
#include <btservice/hf.h>
#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/logcapture.h>

#include <functional>
#include <optional>

#include "frame_expect.h"
#include "link_fixture.h"

namespace hftest {

using btipc::Frame;
using ovk::test::KitRequest;

constexpr const char* kList =
    "(\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"callheld\",(0-2)),"
    "(\"signal\",(0-5)),(\"roam\",(0,1)),(\"battchg\",(0-5))";
inline OvkBdAddr Phone(uint32_t lap = 0x123456) { return OvkBdAddr{lap, 0x42, 0x0102}; }
inline bool Same(const OvkBdAddr& a, const OvkBdAddr& b) {
  return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}

struct Props {
  const char* enable = nullptr;
  const char* mitm = nullptr;
  const char* iopt = nullptr;
};

class HfFixture : public ::testing::Test, protected bttest::FrameExpect {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { Stop(); }

  // Properties go in before the scheduler is set up, because they decide which requests the task
  // makes at start-up.
  void Start(const Props& p) {
    root_ = std::make_unique<hu::test::TempRoot>();
    hu_mkdirs("/data/meridal", 0775);
    if (p.enable) property_set("bt.profile.hfphf.enable", p.enable);
    if (p.mitm) property_set("bt.profile.hfp.secIn.MITM", p.mitm);
    if (p.iopt) property_set("bt.profile.pts.iopt", p.iopt);
    ovk::test::KitReset();
    TaskTableTmQuasmiteInitSet(nullptr);
    // Messages for this queue are recorded, so a test can name it as the requester and look for
    // the confirm in Deliveries.
    ovk::test::KitBindTask("OVK_ANDROID_DEVICE_SERVICE_HANDLER", bttest::RecordInit,
                           bttest::RecordDeinit, bttest::RecordHandler);
    bttest::Deliveries::get().clear();
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    SetConverterRegistry(RegisterInterfaceConverters());
    ASSERT_EQ(0, peer_com_init());
    ASSERT_TRUE(hf_.connect());
    ASSERT_TRUE(hf_.registerFor(27, 0, 0x053A));
    // The runner starts only once the registration is in force, so the task's first answers have a
    // receiver.
    ASSERT_TRUE(bttest::WaitRegistered(hf_, 0x053A, HF_ANDROID_QUEUE, 0x8007));
    runner_ = std::make_unique<ovk::test::SchedRunner>();
    started_ = true;
    ASSERT_TRUE(ovk::test::KitWaitIdle());
  }
  void Stop() {
    // Makes a second call harmless: a test may stop by itself before TearDown does.
    if (!started_) return;
    started_ = false;
    hf_.close();
    // The runner goes before the scheduler it drives.
    runner_.reset();
    peer_com_deinit();
    OvkSchedDeinit();
    // The registry is detached before it is destroyed, so nothing can look it up in between.
    SetConverterRegistry(nullptr);
    ConverterRegistryDestroy();
    ovk::test::KitReset();
    root_.reset();
  }

  static uint16_t HfQueue() { return ovk::test::KitQueueOf("OVK_ANDROID_HF_HANDLER"); }
  void Idle() { ASSERT_TRUE(ovk::test::KitWaitIdle()); }
  void Inject(uint16_t primClass, void* m) { ovk::test::KitInject(HfQueue(), primClass, m); }
  template <class T>
  T* Kit(uint16_t type) {
    T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
    // Zeroed, so a test sets just the fields it needs.
    memset(m, 0, sizeof(T));
    m->type = type;
    return m;
  }

  void PowerOn() {
    // The value 2 turns the power on; 1 turns it off.
    OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                       OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeReqNew(0xFFFF, 2, 0, 0));
    Idle();
  }

  // An Android request of class 0x053A built by fill.
  template <class T>
  void Request(uint16_t type, const std::function<void(T*)>& fill = nullptr) {
    auto* m = static_cast<T*>(btipc::NewMessage(0x053A, type, 0));
    ASSERT_NE(nullptr, m) << type;
    if (fill) fill(m);
    ASSERT_TRUE(hf_.send(27, 0x053A, m));
    // Sending leaves the message with the caller, so it is freed here with the texts fill put in.
    ConverterFreeMessage(0x053A, m);
  }
  void ForConnection(uint16_t type, uint32_t id) {
    Request<Hf0002>(type, [id](Hf0002* r) { r->connection = id; });
  }

  std::optional<Frame> Expect(uint16_t type, int timeoutMs = 10000) {
    return FrameExpect::Expect(hf_, type, timeoutMs);
  }
  template <class T>
  std::shared_ptr<T> ExpectAs(uint16_t type) {
    return FrameExpect::ExpectAs<T>(hf_, type);
  }
  // What the task sent before it handled a request sent now (every line and
  // kit event put before this call was handled first).
  std::vector<Frame> Sync() {
    Idle();
    // No test connects 0xDEAD, and the task answers this request whether it is on or off, so its
    // 0x8004 marks the end. The marker is not returned.
    ForConnection(0x0003, 0xDEAD);
    std::vector<Frame> out;
    for (;;) {
      auto f = hf_.receive(10000);
      EXPECT_TRUE(f) << "no sync answer";
      if (!f) return out;
      if (f->type() == 0x8004 && Decode<Hf8004>(*f)->connection == 0xDEAD) return out;
      out.push_back(*f);
    }
  }
  // The 0x8019 values among frames.
  std::vector<int> States(const std::vector<Frame>& frames) {
    std::vector<int> out;
    for (auto& f : frames)
      if (f.type() == 0x8019) out.push_back(Decode<Hf8019>(f)->f2);
    return out;
  }
  // Gives -1 when no answer comes. It suits connections whose state follows the indicators; in
  // list mode the same request asks the phone instead.
  int CallState(uint32_t id) {
    ForConnection(0x000F, id);
    auto s = ExpectAs<Hf8019>(0x8019);
    return s ? s->f2 : -1;
  }

  // Requests pile up until KitReset or KitRequestsClear, so counts cover the whole test so far.
  std::vector<KitRequest> KitOf(uint16_t primClass, uint16_t type) {
    std::vector<KitRequest> out;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == primClass && r.type == type) out.push_back(r);
    return out;
  }

  // The phone connects (confirm) and the task announces it with result 0.
  void Connect(uint32_t id, const std::string& values, uint16_t version = 0x0104,
               uint32_t features = 0x81, const std::string& list = kList) {
    ovk::test::HfPhone p;
    p.connection = id;
    p.addr = Phone();
    p.version = version;
    p.features = features;
    p.indicators = list;
    p.values = values;
    ovk::test::KitHfConnect(p, true);
    // Only the announcement is taken; the indicator values sent after it stay queued, which is why
    // tests usually call Sync next.
    auto a = ExpectAs<Hf8000>(0x8000);
    ASSERT_TRUE(a);
    ASSERT_EQ(id, a->f1);
    ASSERT_EQ(0, a->result);
  }
  void Line(uint32_t id, const std::string& line) { ovk::test::KitHfLine(id, line); }

  std::unique_ptr<hu::test::TempRoot> root_;
  std::unique_ptr<ovk::test::SchedRunner> runner_;
  btipc::Client hf_;
  bool started_ = false;
};

}  // namespace hftest
