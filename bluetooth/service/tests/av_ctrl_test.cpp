// The AV control task over a running socket link: Android requests from
// test IPC clients, kit AVRCP requests recorded by the kit's stand-in and
// answered by rule, A2DP-source client events, a simulated key device.
#include <btservice/av_ctrl.h>
#include <btservice/control.h>
#include <btservice/records/av_ctrl.h>
#include <btservice/secdb.h>
#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <linux/input.h>
#include <ovk/btavrcp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

#include "frame_expect.h"
#include "link_fixture.h"

namespace {

using btipc::Bytes;
using btipc::Frame;
using ovk::test::KitRequest;

// ---- kit rules: the AVRCP target of a controller ----------------------------------
std::atomic<uint16_t> g_configResult{0x8000};
// The register rule counts up from 0. The service registers its own default player first, so that
// one gets id 0 and the first Android player id 1; many checks below count on this.
std::atomic<uint32_t> g_nextPlayer{0};
std::atomic<bool> g_answerAddressed{true};
std::atomic<uint32_t> g_silentPlayer{0xFFFFFFFFu};  // set addressed of it not reported
// When false, the kit never confirms an unregister request, so the service goes on treating the
// player as registered.
std::atomic<bool> g_answerUnregister{true};

uint16_t AvQueue() { return ovk::test::KitQueueOf("OVK_ANDROID_AV_CTRL_HANDLER"); }

// A kit message with every field zero and its type set, so a test fills in just what it checks.
// Zero is not success: a confirmation that should succeed needs 0x8000. The message belongs to the
// queue once it is posted.
template <class T>
T* Kit(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}
// Posts a bare confirmation to the AV task as the kit would. Rules use it to answer at once, tests
// to choose the moment themselves.
void Confirm(uint16_t type, uint16_t result) {
  auto* c = Kit<OvkBtAvrcpPrim8000>(type);
  c->result = result;
  c->supplier = OVK_BT_AVRCP_SUPPLIER;
  OvkSchedMessagePut(AvQueue(), OVK_BT_AVRCP_PRIM, c);
}
void RuleConfigure(const KitRequest&) { Confirm(0x8000, g_configResult); }
void RuleActivate(const KitRequest&) { Confirm(0x8001, 0x8000); }
void RuleRegister(const KitRequest&) {
  auto* c = Kit<OvkBtAvrcpPrim8100>(0x8100);
  c->playerId = g_nextPlayer++;
  c->result = 0x8000;
  c->supplier = OVK_BT_AVRCP_SUPPLIER;
  OvkSchedMessagePut(AvQueue(), OVK_BT_AVRCP_PRIM, c);
}
// Echoes the player id of the request, by which the task can tell which of several removals was
// confirmed.
void RuleUnregister(const KitRequest& r) {
  if (!g_answerUnregister) return;
  auto* c = Kit<OvkBtAvrcpPrim8100>(0x8101);
  c->playerId = r.as<OvkBtAvrcpPrim0101>().playerId;
  c->result = 0x8000;
  c->supplier = OVK_BT_AVRCP_SUPPLIER;
  OvkSchedMessagePut(AvQueue(), OVK_BT_AVRCP_PRIM, c);
}
// Reports the addressed player as changed unless the test holds the report back. The service
// removes its default player on that report, so holding it back keeps player 0 registered.
void RuleSetAddressed(const KitRequest& r) {
  uint32_t id = r.as<OvkBtAvrcpPrim0104>().playerId;
  if (!g_answerAddressed || id == g_silentPlayer) return;
  auto* c = Kit<OvkBtAvrcpPrim8102>(0x8102);
  c->playerId = id;
  OvkSchedMessagePut(AvQueue(), OVK_BT_AVRCP_PRIM, c);
}

// ---- a simulated key device ----------------------------------------------------------
struct KeyDevice {
  // Guards events, which the service's writes append to while the test body reads and clears them.
  std::mutex mu;
  std::vector<input_event> events;
  // The number of writes still to fail; each failure takes one off, so 1 lets the first write fail
  // and the next succeed.
  std::atomic<int> failWrites{0};
};
KeyDevice g_keys;
// The HF row records the control task's power-state confirmations.
std::mutex g_cfmMu;
// Signals a change of g_cfms, so a test can sleep until the power-state confirmation arrives.
std::condition_variable g_cfmCv;
int g_cfms = 0;
// Stands in for the HF task: takes one message, counts it if it is a power-state confirmation, and
// frees it whatever it was. The early return covers a wake-up without a message.
void CfmHandler(void**) {
  uint16_t primClass;
  void* m;
  if (!OvkSchedMessageGet(&primClass, &m)) return;
  if (primClass == OVK_ANDROID_CONTROL_PRIM &&
      *static_cast<uint16_t*>(m) == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM) {
    std::lock_guard<std::mutex> lock(g_cfmMu);
    g_cfms++;
    g_cfmCv.notify_all();
  }
  ServiceMessageFree(primClass, m);
}

// Gives back the registration's context as the handle, so no state per open exists.
void* KeyOpen(void* ctx, const char*, int, int) { return ctx; }
int KeyClose(void*) { return 0; }
// Records input events. A failing write sets errno and records nothing; a write of another size is
// reported as complete but not recorded, so the event list holds whole events alone.
ssize_t KeyWrite(void*, const void* buf, size_t n) {
  if (g_keys.failWrites > 0) {
    g_keys.failWrites--;
    errno = EIO;
    return -1;
  }
  if (n != sizeof(input_event)) return (ssize_t)n;
  std::lock_guard<std::mutex> lock(g_keys.mu);
  input_event e;
  memcpy(&e, buf, sizeof e);
  g_keys.events.push_back(e);
  return (ssize_t)n;
}
// The null entries are operations the key path does not need; open, close and write carry the
// tests.
const hu_dev_ops kKeyOps = {KeyOpen, KeyClose, nullptr, KeyWrite, nullptr,
                            nullptr, nullptr,  nullptr};

// Varies the LAP alone and fixes UAP 0x42 and NAP 0x0102. Checks of the packed form expect NAP in
// the high half and UAP in the low one, 0x01020042.
OvkBdAddr Addr(uint32_t lap) { return OvkBdAddr{lap, 0x42, 0x0102}; }
// Compares field by field, since the struct may hold padding that a memcmp would also compare.
bool Same(const OvkBdAddr& a, const OvkBdAddr& b) {
  return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}

// Property values for one start; null leaves the property unset, which is a case of its own next
// to "0" and "1".
struct Props {
  const char* sink;
  const char* iopt;
  const char* mitm;
};

// Runs the real service over a socket link with four Android clients. Start builds the storage,
// kit rules, scheduler, link and clients and then lets the tasks run; Stop takes them down. Tests
// send requests or events and compare what reaches the clients and the kit.
class AvCtrlTest : public ::testing::Test, protected bttest::FrameExpect {
 protected:
  void SetUp() override { Start({nullptr, nullptr, nullptr}); }
  void Start(const Props& p, bool keyDevice = true) {
    root_ = std::make_unique<hu::test::TempRoot>();
    hu_mkdirs("/data/meridal", 0775);
    // Runs once the storage directory exists and before the scheduler starts, so a test can put
    // values where the service reads them at start-up.
    if (beforeStart_) beforeStart_();
    if (p.sink) property_set("bt.profile.a2dpsink.enable", p.sink);
    if (p.iopt) property_set("bt.profile.pts.iopt", p.iopt);
    if (p.mitm) property_set("bt.profile.avrcp.secIn.MITM", p.mitm);
    {
      std::lock_guard<std::mutex> lock(g_keys.mu);
      g_keys.events.clear();
    }
    g_keys.failWrites = 0;
    if (keyDevice) {
      // Registers the simulated device and names it in the property; without both, the service has
      // no device to write keys to.
      ASSERT_EQ(0, hu_dev_register("/dev/input/event9", &kKeyOps, &g_keys));
      property_set(AV_CTRL_KEY_DEVICE_PROPERTY, "/dev/input/event9");
    }
    ovk::test::KitReset();
    TaskTableTmQuasmiteInitSet(nullptr);
    ovk::test::KitBindTask("OVK_ANDROID_DEVICE_SERVICE_HANDLER", bttest::RecordInit,
                           bttest::RecordDeinit, bttest::RecordHandler);
    ovk::test::KitBindTask("OVK_ANDROID_HF_HANDLER", bttest::RecordInit, bttest::RecordDeinit,
                           CfmHandler);
    {
      std::lock_guard<std::mutex> lock(g_cfmMu);
      g_cfms = 0;
    }
    g_nextPlayer = 0;
    g_answerAddressed = true;
    g_answerUnregister = true;
    g_silentPlayer = 0xFFFFFFFFu;
    // Without these two rules the kit stays silent on configure and activate, which holds the
    // service in its start-up phase until the test confirms by hand.
    if (autoConfigure_) {
      ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0000, RuleConfigure);
      ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0001, RuleActivate);
    }
    ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0100, RuleRegister);
    ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0101, RuleUnregister);
    ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0104, RuleSetAddressed);
    // Clients exist before the service: nothing it sends at start-up is lost.
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    // The link encodes and decodes through the registry, so it has to be set before peer_com_init.
    SetConverterRegistry(RegisterInterfaceConverters());
    ASSERT_EQ(0, peer_com_init());
    ASSERT_TRUE(dev_.connect());
    // Four clients, told apart by the interface they register for: dev_ gets the 0x0520 answers,
    // tg_ those of the target side, src_ the A2DP-source messages and ct_ those of the controller
    // side. Requests go out through dev_ in most tests, whoever gets the answer.
    ASSERT_TRUE(dev_.registerFor(0, 0, 0x0520));
    ASSERT_TRUE(tg_.connect());
    ASSERT_TRUE(tg_.registerFor(15, 0, 0x0597));
    ASSERT_TRUE(src_.connect());
    ASSERT_TRUE(src_.registerFor(8, 0, 0x0213));
    ASSERT_TRUE(ct_.connect());
    ASSERT_TRUE(ct_.registerFor(14, 0, 0x0596));
    // Sending a registration does not mean it has taken effect, so each client waits until a
    // message of a type it expects is routed to it.
    ASSERT_TRUE(Registered(dev_, 0x0523, 0x4002, 0x8001));
    ASSERT_TRUE(Registered(tg_, 0x0523, 0x4002, 0x8006));
    ASSERT_TRUE(Registered(src_, 0x0213, 0xFFFF, 0x8000));
    ASSERT_TRUE(Registered(ct_, 0x0523, 0x4002, 0x8034));
    // The tasks start running here, last of all; what was set up above is in place before the
    // first handler runs.
    runner_ = std::make_unique<ovk::test::SchedRunner>();
    started_ = true;
  }
  void TearDown() override { Stop(); }
  // Forwards to the shared helper, which makes it usable inside the fixture's ASSERT_TRUE checks.
  bool Registered(btipc::Client& c, uint16_t primClass, uint16_t queue, uint16_t type) {
    return bttest::WaitRegistered(c, primClass, queue, type);
  }
  void Stop() {
    // Makes a second call harmless: a test that starts the service several times calls Stop
    // itself, and TearDown calls it again.
    if (!started_) return;
    started_ = false;
    dev_.close();
    tg_.close();
    src_.close();
    ct_.close();
    // The tasks stop before the link and the scheduler they use are taken down.
    runner_.reset();
    peer_com_deinit();
    OvkSchedDeinit();
    SetConverterRegistry(nullptr);
    ConverterRegistryDestroy();
    ovk::test::KitReset();
    hu_dev_unregister("/dev/input/event9");
    // The database is closed before the temporary root below it is removed.
    SecDbClose();
    root_.reset();
  }

  // Waits for a kit request matching pred (and returns it).
  std::optional<KitRequest> WaitKit(const std::function<bool(const KitRequest&)>& pred,
                                    int timeoutMs = 10000) {
    int64_t end = hu_clock_realtime_ns() / 1000000 + timeoutMs;
    for (;;) {
      for (auto& r : ovk::test::KitRequests())
        if (pred(r)) return r;
      // The time is checked after the search, so even a timeout of 0 looks at the record once.
      if (hu_clock_realtime_ns() / 1000000 > end) return std::nullopt;
      ovk::test::KitWaitIdle(200);
    }
  }
  std::optional<KitRequest> WaitAvrcp(uint16_t type) {
    return WaitKit([type](const KitRequest& r) {
      return r.primClass == OVK_BT_AVRCP_PRIM && r.type == type;
    });
  }
  // A snapshot without waiting. It proves an absence only after a sync request or another sign
  // that the task has handled what came before.
  std::vector<KitRequest> KitOf(uint16_t primClass, uint16_t type) {
    std::vector<KitRequest> out;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == primClass && r.type == type) out.push_back(r);
    return out;
  }

  // Sends an Android request of class 0x523 built by fill.
  template <class T>
  void Request(uint16_t type, const std::function<void(T*)>& fill = nullptr,
               uint16_t queue = 0x4002) {
    // The message comes with the defaults of its type, so fill changes just the fields of
    // interest. A field that already owns a text or block has to be freed before it is replaced.
    auto* m = static_cast<T*>(btipc::NewMessage(0x0523, type, queue));
    ASSERT_NE(nullptr, m) << type;
    if (fill) fill(m);
    ASSERT_TRUE(dev_.send(2, 0x0523, m));
    // The send has encoded the message by now, so the local copy is freed here with the blocks
    // fill attached.
    ConverterFreeMessage(0x0523, m);
  }
  // For requests whose fields do not matter. NewMessage builds the message by its type number; the
  // AvCtrl0000 type argument just names a pointer that is not used without fill.
  void Plain(uint16_t type) { Request<AvCtrl0000>(type); }
  template <class T>
  void ClientEvent(uint16_t type, const std::function<void(T*)>& fill) {
    // Sent by the A2DP-source client in class 0x0213, on a socket of its own. Its order against
    // requests on dev_ is not fixed, so a test waits for an effect before depending on it.
    auto* m = static_cast<T*>(btipc::NewMessage(0x0213, type));
    ASSERT_NE(nullptr, m) << type;
    fill(m);
    ASSERT_TRUE(src_.send(2, 0x0213, m));
    ConverterFreeMessage(0x0213, m);
  }
  // Puts a message into the AV task's queue as if the kit had sent it; the task takes over the
  // message.
  void Inject(uint16_t primClass, void* m) { ovk::test::KitInject(AvQueue(), primClass, m); }

  // Gives 0xEE when the answer does not come, which differs from the values the callers expect.
  uint8_t ExpectU8(btipc::Client& c, uint16_t type) {
    auto a = ExpectAs<AvCtrl8001>(c, type);
    return a ? a->value : 0xEE;
  }
  // Frames that arrive up to the answer of a request sent now: what the task
  // sent before it handled that request.
  std::vector<Frame> Until(btipc::Client& c, uint16_t answerType) {
    // Collects the frames before the answer and drops the answer itself. What it returns has been
    // taken off the socket, so a later Expect on this client cannot find those frames.
    std::vector<Frame> out;
    for (;;) {
      auto f = c.receive(10000);
      EXPECT_TRUE(f) << "no answer 0x" << std::hex << answerType;
      if (!f || f->type() == answerType) return out;
      out.push_back(*f);
    }
  }
  // The link policy query is answered on the 0x0520 client in both power
  // states: once its answer is in, earlier requests were handled.
  std::vector<Frame> SyncDev() {
    // Also used to prove silence: an empty result means the task sent this client nothing for the
    // requests before it on the same socket.
    Plain(0x0039);
    return Until(dev_, 0x805E);
  }
  void PowerOn() {
    // 0xFFFF as the sender's queue means the confirmation goes to nobody; state 2 is on, and
    // PowerOff below uses 1.
    OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                       OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeReqNew(0xFFFF, 2, 0, 0));
    // The kit request that follows the power change shows that the service has begun to act on it.
    ASSERT_TRUE(WaitKit([](const KitRequest& r) {
      return r.primClass == OVK_BT_SD_PRIM && r.type == 0x0010;
    }));
  }
  void PowerOnQuiet() { PowerOn(); }
  // Requested from the HF row's recording task: the control task confirms
  // there once every registered task answered.
  void PowerOff() {
    {
      // The counter is cleared before the request goes out; clearing it later could lose a fast
      // confirmation.
      std::lock_guard<std::mutex> lock(g_cfmMu);
      g_cfms = 0;
    }
    OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                       OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeReqNew(
                           ovk::test::KitQueueOf("OVK_ANDROID_HF_HANDLER"), 1, 0, 0));
  }
  bool PowerOffConfirmed() {
    // Looks without waiting, for tests which claim that the confirmation is still held back.
    std::lock_guard<std::mutex> lock(g_cfmMu);
    return g_cfms > 0;
  }
  bool WaitPowerOffConfirmed() {
    std::unique_lock<std::mutex> lock(g_cfmMu);
    // The predicate covers a confirmation that arrived before the wait began; otherwise the wait
    // ends after 10 seconds with false.
    return g_cfmCv.wait_for(lock, std::chrono::seconds(10), [] { return g_cfms > 0; });
  }
  void RegisterPlayerHeld() {
    // Sends a register request without waiting for an answer, because in the start-up phase the
    // service holds it back.
    Request<AvCtrl0004>(0x0004, [](AvCtrl0004* r) {
      OvkMemFree(r->text);
      r->text = OvkStrDup("Held");
    });
  }
  // Configured and activated, the default player addressed.
  void Ready() { ASSERT_TRUE(WaitAvrcp(0x0001)); }
  // Registers an Android player and returns the id the kit gave it. feature1 carries the browsing
  // bits: 0x08 browsable, 0x80 browsable only while addressed. replace asks for older players to
  // go first, and passThru for key commands to be forwarded. The service then makes the new player
  // the addressed one.
  uint32_t RegisterPlayer(uint8_t replace = 0, uint32_t feature1 = 0x00000088,
                          uint32_t items = 3, uint8_t passThru = 0) {
    Request<AvCtrl0004>(0x0004, [&](AvCtrl0004* r) {
      r->f2 = 0xFFFF;
      // Four 32-bit words fill the 16 feature bytes; the browsing bits sit in the second word.
      uint32_t words[4] = {0, feature1, 0, 0};
      memcpy(r->bytes, words, 16);
      OvkMemFree(r->text);
      r->text = OvkStrDup("Phone music");
      r->f9 = items;
      r->f10 = passThru;
      r->f11 = replace;
    });
    auto a = ExpectAs<AvCtrl8004>(tg_, 0x8004);
    EXPECT_TRUE(a && a->result == 1);
    // 0xDEAD stands for a missing answer, so later checks fail on an id no player has.
    return a ? a->f2 : 0xDEAD;
  }

  std::function<void()> beforeStart_;
  // To be cleared before Start, so tests that use it derive from the class whose SetUp starts
  // nothing.
  bool autoConfigure_ = true;
  std::unique_ptr<hu::test::TempRoot> root_;
  std::unique_ptr<ovk::test::SchedRunner> runner_;
  btipc::Client dev_, tg_, src_, ct_;
  bool started_ = false;
};

// ---- start-up -------------------------------------------------------------------------

class AvCtrlStartTest : public AvCtrlTest {
 protected:
  // Leaves the start to the test, which can then choose properties, storage and kit rules first or
  // start several times.
  void SetUp() override {}
};

TEST_F(AvCtrlStartTest, PropertiesChooseTheEnableMessageAndSecurity) {
  // In these rows the enable message goes out when sink is "0" or iopt is "1", and unset values
  // count as neither: {"0", unset} and {"1", "1"} enable, {"1", "0"} does not. Security depends on
  // the MITM value "1" alone.
  struct Case {
    Props p;
    bool enable, security;
  } cases[] = {
      {{nullptr, nullptr, nullptr}, false, false},
      {{"1", "1", nullptr}, true, false},
      {{"0", nullptr, "1"}, true, true},
      {{"0", "1", "0"}, true, false},
      {{"1", "0", "1"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.p.sink ? c.p.sink : "-") << " "
                                    << (c.p.iopt ? c.p.iopt : "-") << " "
                                    << (c.p.mitm ? c.p.mitm : "-"));
    Start(c.p);
    auto cfg = WaitAvrcp(0x0000);
    ASSERT_TRUE(cfg);
    auto q = cfg->as<OvkBtAvrcpPrim0000>();
    EXPECT_EQ(AvQueue(), q.queue);
    EXPECT_EQ(0x07F1, q.b);
    // roleUsed 0 for the target and 1 for the controller: the two role blocks are filled
    // differently, and each is checked with its own version.
    EXPECT_EQ(0, q.target.roleUsed);
    EXPECT_EQ(0x0100, q.target.version);
    EXPECT_EQ(1, q.controller.roleUsed);
    EXPECT_EQ(0x0105, q.controller.version);
    EXPECT_EQ(0x00B1u, q.controller.features);
    EXPECT_EQ((std::vector<std::string>{"", "", "OVK", "AVRCP CT"}), cfg->texts);
    Ready();
    if (c.enable) {
      auto f = Expect(src_, 0x0000, 5000);
      ASSERT_TRUE(f);
      auto m = Decode<Prim213Msg0000>(*f);
      EXPECT_EQ(AvQueue(), m->queue);
      EXPECT_EQ(1, m->a);
      EXPECT_EQ(7u, m->b);
    }
    // Taken without waiting: the security request has to be on record by the time the activation
    // that Ready waited for is.
    auto sec = KitOf(OVK_BT_AVRCP_PRIM, 0x0006);
    ASSERT_EQ(c.security ? 1u : 0u, sec.size());
    if (c.security) {
      EXPECT_EQ(0x00F4, sec[0].as<OvkBtAvrcpPrim0006>().security);
      EXPECT_EQ(3u, sec[0].as<OvkBtAvrcpPrim0006>().value);
    }
    // The absence below means something only once the task has worked through its start-up, which
    // the answer to this request shows.
    SyncDev();
    if (!c.enable) {
      EXPECT_FALSE(src_.receive(0)) << "an enable message went out";
    }
    // Each round needs a fresh service, because the properties are read at start-up.
    Stop();
  }
}

TEST_F(AvCtrlStartTest, DefaultPlayerThenActivationAnswersHeldRequests) {
  autoConfigure_ = false;  // the test confirms by hand
  // The service now waits for a configure confirmation and has registered no player yet.
  Start({});
  ASSERT_TRUE(WaitAvrcp(0x0000));
  // These two requests have to survive both start-up steps: neither may be lost or answered early.
  Plain(0x0000);
  RegisterPlayerHeld();
  SyncDev();  // 0x39 is answered at once; 0x00 and 0x04 wait
  // Success moves the service on to registering its own default player, not yet to activation.
  Confirm(0x8000, 0x8000);
  auto reg = WaitAvrcp(0x0100);
  ASSERT_TRUE(reg);
  auto k = reg->as<OvkBtAvrcpPrim0100>();
  EXPECT_EQ(0u, k.mask);
  EXPECT_EQ(0u, k.features[0]);
  EXPECT_EQ(0x00B70100u, k.features[1]);
  EXPECT_EQ("OVK Media Player", reg->texts.at(0));
  // The list request stays open through the whole start-up; 100 ms is the time allowed for a wrong
  // early answer to show.
  EXPECT_FALSE(Expect(dev_, 0x8000, 100)) << "request 0x00 answered during configuration";
  ASSERT_TRUE(WaitAvrcp(0x0001));  // the register rule confirmed the default player
  Confirm(0x8001, 0x8000);
  // The held register request goes to the kit, then the held list is answered.
  auto a = ExpectAs<AvCtrl8004>(tg_, 0x8004);
  ASSERT_TRUE(a);
  EXPECT_EQ(1, a->result);
  // The default player took id 0 during configuration, so the held request gets 1.
  EXPECT_EQ(1u, a->f2);
  auto list = ExpectAs<AvCtrl8000>(dev_, 0x8000);
  ASSERT_TRUE(list);
  EXPECT_EQ(0u, list->count);
}

TEST_F(AvCtrlStartTest, DefaultPlayerNameFromStorage) {
  beforeStart_ = [] {
    ASSERT_TRUE(SecDbOpen(SECDB_PATH));
    // Stored before the service starts, this name replaces the built-in "OVK Media Player".
    ASSERT_TRUE(SecDbWriteStorageString("/bluetooth/avctrl/mediaplayername", "Car audio"));
  };
  Start({});
  auto reg = WaitAvrcp(0x0100);
  ASSERT_TRUE(reg);
  EXPECT_EQ("Car audio", reg->texts.at(0));
}

TEST_F(AvCtrlStartTest, FailedConfigurationAnswersTheHeldRegisterRequest) {
  autoConfigure_ = false;
  Start({});
  ASSERT_TRUE(WaitAvrcp(0x0000));
  RegisterPlayerHeld();
  SyncDev();
  // 0x0001 is not the success value 0x8000, so start-up ends here and the held request is answered
  // with result 0 and id 0.
  Confirm(0x8000, 0x0001);
  auto a = ExpectAs<AvCtrl8004>(tg_, 0x8004);
  ASSERT_TRUE(a);
  EXPECT_EQ(0, a->result);
  EXPECT_EQ(0u, a->f2);
  // State 0: a new registration is refused at once, nothing reaches the kit.
  RegisterPlayerHeld();
  a = ExpectAs<AvCtrl8004>(tg_, 0x8004);
  ASSERT_TRUE(a);
  EXPECT_EQ(0, a->result);
  // Neither the default player nor the two Android requests led to a register request.
  EXPECT_TRUE(KitOf(OVK_BT_AVRCP_PRIM, 0x0100).empty());
}

// ---- off answers ----------------------------------------------------------------------

TEST_F(AvCtrlTest, OffAnswers) {
  // Configured and activated but never powered on: requests get refusals here, and several get no
  // answer at all.
  Ready();
  struct Case {
    uint16_t request, answer;
    int value;  // -1: two-byte answer
    bool onTg;
  } cases[] = {
      {0x01, 0x8001, 0, false}, {0x03, 0x8003, 0, false}, {0x36, 0x805C, 0, false},
      {0x37, 0x805D, 0, false}, {0x06, 0x8006, -1, true}, {0x0C, 0x800B, -1, true},
      {0x10, 0x8010, -1, true}, {0x12, 0x8011, -1, true}, {0x16, 0x8011, -1, true},
      {0x17, 0x8016, -1, true}, {0x1C, 0x801B, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "request 0x" << c.request);
    // These two carry an address; the other requests are sent with their default fields.
    if (c.request == 0x01 || c.request == 0x03)
      Request<AvCtrl0001>(c.request, [](AvCtrl0001* r) { r->addr = Addr(0x11); });
    else
      Plain(c.request);
    auto f = Expect(c.onTg ? tg_ : dev_, c.answer);
    ASSERT_TRUE(f);
    // Rows with -1 have a two-byte answer, just the type, so its arrival is the whole check.
    if (c.value >= 0) {
      EXPECT_EQ(c.value, Decode<AvCtrl8001>(*f)->value);
    }
  }
  // 0x11 and 0x38 get no answer, 0x3A is freed.
  Plain(0x0011);
  Plain(0x0038);
  // Sent as raw payload with nothing but type and queue, since no message structure is built for
  // this number here.
  ASSERT_TRUE(dev_.sendPayload(2, 0x0523, btipc::Payload(0x003A, 0x4002)));
  // If one of the three had been answered to this client, the frame would stand before the sync
  // answer.
  auto before = SyncDev();
  EXPECT_TRUE(before.empty());
  EXPECT_FALSE(tg_.receive(0));
}

// ---- links ------------------------------------------------------------------------------

class AvCtrlLinkTest : public AvCtrlTest {
 protected:
  // Link tests start powered on; A2DP-source events then change a list of links the service keeps,
  // each with a state: 0 connected, 1 link up but not yet reported, 2 connecting, 3 being
  // disconnected.
  void SetUp() override {
    AvCtrlTest::SetUp();
    Ready();
    PowerOn();
  }
  void LinkUp(const OvkBdAddr& a) {
    ClientEvent<Prim213Msg8002>(0x8002, [&](Prim213Msg8002* e) { e->addr = a; });
  }
  // Result 0 is success; another value ends an entry that was still connecting.
  void ConnectResult(const OvkBdAddr& a, uint8_t result) {
    ClientEvent<Prim213Msg8001>(0x8001, [&](Prim213Msg8001* e) {
      e->addr = a;
      e->result = result;
    });
  }
  // Serves both the link-down event 0x8003 and the released event 0x8004, which share one layout;
  // Android can tell them apart by the f2 of the report.
  void Gone(uint16_t type, const OvkBdAddr& a, uint8_t reason) {
    ClientEvent<Prim213Msg8003>(type, [&](Prim213Msg8003* e) {
      e->addr = a;
      e->a = reason;
    });
  }
  uint8_t Connected(const OvkBdAddr& a) {
    Request<AvCtrl0003>(0x0003, [&](AvCtrl0003* r) { r->addr = a; });
    return ExpectU8(dev_, 0x8003);
  }
  // Release requests the kit took once the task handled every earlier
  // message (an idle kit has recorded all it was sent).
  size_t Releases() {
    SyncDev();
    EXPECT_TRUE(ovk::test::KitWaitIdle());
    // The total since the record was last cleared, not the number since the last call, so tests
    // compare it with a count taken earlier.
    return KitOf(OVK_BT_AVRCP_PRIM, 0x0005).size();
  }
  // For an event that answers nothing on the Android side: it comes on its
  // own socket, so a sync request there may be answered before the task
  // takes it.
  bool WaitReleases(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each pass sends a new sync request and counts again, until the release shows up or 10
    // seconds have gone.
    while (Releases() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      usleep(1000);
    }
    return true;
  }
};

TEST_F(AvCtrlLinkTest, ConnectTwiceSendsOneConnectMessage) {
  for (int i = 0; i < 2; i++) {
    Request<AvCtrl0001>(0x0001, [](AvCtrl0001* r) { r->addr = Addr(0x21); });
    // Both requests are answered with 1, since the entry exists after either; just the first
    // creates it and sends a connect message.
    EXPECT_EQ(1, ExpectU8(dev_, 0x8001));
  }
  auto f = Expect(src_, 0x0001);
  ASSERT_TRUE(f);
  EXPECT_TRUE(Same(Addr(0x21), Decode<Prim213Msg0001>(*f)->addr));
  SyncDev();
  EXPECT_FALSE(src_.receive(0)) << "a second connect message";
  // An entry that is still connecting counts as not connected.
  EXPECT_EQ(0, Connected(Addr(0x21)));
  ConnectResult(Addr(0x21), 0);
  auto up = ExpectAs<AvCtrl801c>(dev_, 0x801C);
  ASSERT_TRUE(up);
  EXPECT_TRUE(Same(Addr(0x21), up->addr));
  EXPECT_EQ(1, Connected(Addr(0x21)));
  auto cm = KitOf(OVK_BT_CM_PRIM, 0x0040);
  // The kit is asked once for this link, with the address packed into two words: the LAP, then NAP
  // above UAP.
  ASSERT_EQ(1u, cm.size());
  EXPECT_EQ(0x21u, cm[0].as<OvkBtCmPrim0040>().lapWord);
  EXPECT_EQ(0x0102u << 16 | 0x42u, cm[0].as<OvkBtCmPrim0040>().uapNapWord);
  // Listed while connected (state 0).
  Plain(0x0000);
  auto list = ExpectAs<AvCtrl8000>(dev_, 0x8000);
  ASSERT_TRUE(list);
  ASSERT_EQ(1u, list->count);
  OvkBdAddr listed;
  // The record begins with the address; copying it out avoids reading the struct from a byte
  // pointer that may not be aligned.
  memcpy(&listed, list->recs, sizeof listed);
  EXPECT_TRUE(Same(Addr(0x21), listed));
}

TEST_F(AvCtrlLinkTest, LinkUpIsReportedAfterThreeSeconds) {
  // Created before the link comes up, so the three-second timer runs on this clock and moves only
  // when the test advances it.
  hu::VirtualClock clock;
  Plain(0x0011);  // link notification queue: the 0x0520 client's answers
  LinkUp(Addr(0x31));
  auto note = Expect(tg_, 0x8029);
  ASSERT_TRUE(note);
  // While the timer runs the link is known to the service but does not yet count as connected.
  EXPECT_EQ(0, Connected(Addr(0x31)));
  EXPECT_TRUE(SyncDev().empty()) << "reported before the timer";
  // Exactly the timer's length, so a longer delay in the service would leave the report out.
  clock.advance_ms(3000);
  auto up = ExpectAs<AvCtrl801c>(dev_, 0x801C);
  ASSERT_TRUE(up);
  EXPECT_TRUE(Same(Addr(0x31), up->addr));
  EXPECT_EQ(1, Connected(Addr(0x31)));
}

TEST_F(AvCtrlLinkTest, LinkDownAndReleased) {
  // The task's AVRCP address starts zero: a link to address zero stands for
  // the device that holds the AVRCP link.
  const OvkBdAddr avrcp{0, 0, 0};
  for (const OvkBdAddr& a : {avrcp, Addr(0x41)}) {
    Request<AvCtrl0001>(0x0001, [&](AvCtrl0001* r) { r->addr = a; });
    EXPECT_EQ(1, ExpectU8(dev_, 0x8001));
    ConnectResult(a, 0);
    ASSERT_TRUE(Expect(dev_, 0x801C));
  }
  // The count so far is the baseline; the checks below are about the difference.
  size_t before = Releases();
  Gone(0x8003, avrcp, 7);  // reason 7 keeps the AVRCP link
  auto gone = ExpectAs<AvCtrl801d>(dev_, 0x801D);
  ASSERT_TRUE(gone);
  // f2 is 0 for link down and 1 for released, as the second case shows with event 0x8004.
  EXPECT_EQ(0, gone->f2);
  SyncDev();
  EXPECT_EQ(before, Releases());
  Gone(0x8004, Addr(0x41), 9);
  gone = ExpectAs<AvCtrl801d>(dev_, 0x801D);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(Same(Addr(0x41), gone->addr));
  EXPECT_EQ(1, gone->f2);
  EXPECT_EQ(0, Connected(Addr(0x41)));
  // Released for the AVRCP device: the kit is asked to release it, while
  // an entry still connecting (state 2) stays.
  Request<AvCtrl0001>(0x0001, [&](AvCtrl0001* r) { r->addr = avrcp; });
  EXPECT_EQ(1, ExpectU8(dev_, 0x8001));
  // The entry is still connecting when the release comes: one AVRCP release goes out, but Android
  // gets no report and the entry survives.
  Gone(0x8004, avrcp, 1);
  ASSERT_TRUE(Expect(src_, 0x0001));
  EXPECT_TRUE(WaitReleases(before + 1));
  EXPECT_EQ(before + 1, Releases());
  ConnectResult(avrcp, 0);
  // This report needs an entry to act on, so it proves that the release above did not remove it.
  ASSERT_TRUE(Expect(dev_, 0x801C)) << "the entry is gone";
  // Reason 3, unlike reason 7 at the beginning, also releases the AVRCP link, which makes the
  // second release.
  Gone(0x8003, avrcp, 3);
  ASSERT_TRUE(Expect(dev_, 0x801D));
  EXPECT_EQ(before + 2, Releases());
}

TEST_F(AvCtrlLinkTest, FailedConnectResult) {
  Request<AvCtrl0001>(0x0001, [](AvCtrl0001* r) { r->addr = Addr(0x51); });
  EXPECT_EQ(1, ExpectU8(dev_, 0x8001));
  // The first device is fully connected, so the later failure for the same address meets state 0.
  ConnectResult(Addr(0x51), 0);
  ASSERT_TRUE(Expect(dev_, 0x801C));
  ConnectResult(Addr(0x51), 4);  // state 0: the entry stays
  EXPECT_TRUE(SyncDev().empty());
  EXPECT_EQ(1, Connected(Addr(0x51)));
  Request<AvCtrl0001>(0x0001, [](AvCtrl0001* r) { r->addr = Addr(0x52); });
  EXPECT_EQ(1, ExpectU8(dev_, 0x8001));
  ConnectResult(Addr(0x52), 4);  // state 2: removed
  auto gone = ExpectAs<AvCtrl801d>(dev_, 0x801D);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(Same(Addr(0x52), gone->addr));
  Request<AvCtrl0002>(0x0002, [](AvCtrl0002* r) { r->addr = Addr(0x52); });
  // The failed entry is no longer in the list, so a disconnect request for it finds nothing and is
  // answered with 0.
  EXPECT_EQ(0, ExpectU8(dev_, 0x8002));
}

TEST_F(AvCtrlLinkTest, PowerOffWaitsForEveryLinkToGo) {
  LinkUp(Addr(0x61));  // state 1, first in the list: its CM request shows it taken
  // The event comes on the source client's socket and the request below on another; waiting here
  // fixes the order of the list, which the disconnect messages are checked against.
  ASSERT_TRUE(WaitKit([](const KitRequest& r) {
    return r.primClass == OVK_BT_CM_PRIM && r.type == 0x0040 &&
           r.as<OvkBtCmPrim0040>().lapWord == 0x61;
  }));
  Request<AvCtrl0001>(0x0001, [](AvCtrl0001* r) { r->addr = Addr(0x62); });
  EXPECT_EQ(1, ExpectU8(dev_, 0x8001));
  ConnectResult(Addr(0x62), 0);  // state 0
  ASSERT_TRUE(Expect(dev_, 0x801C));
  ASSERT_TRUE(Expect(src_, 0x0001));
  size_t releases = Releases();
  PowerOff();
  for (uint32_t lap : {0x61u, 0x62u}) {
    // Each entry gets a disconnect message, in list order, whether it was reported to Android or
    // not.
    auto f = Expect(src_, 0x0002);
    ASSERT_TRUE(f);
    EXPECT_TRUE(Same(Addr(lap), Decode<Prim213Msg0001>(*f)->addr));
  }
  // The predicate ignores the request it is given and serves to poll the release count until it
  // has grown.
  ASSERT_TRUE(WaitKit([&](const KitRequest&) { return Releases() > releases; }));
  // Off: the entry in state 3 answers 0x8002 {1}, link state says 0.
  Request<AvCtrl0002>(0x0002, [](AvCtrl0002* r) { r->addr = Addr(0x62); });
  EXPECT_EQ(1, ExpectU8(dev_, 0x8002));
  // Both links are still in the list, so the confirmation has to be held back.
  EXPECT_FALSE(PowerOffConfirmed()) << "answered with links left";
  Gone(0x8004, Addr(0x61), 0);  // state 1: no report
  Gone(0x8003, Addr(0x62), 0);
  auto gone = ExpectAs<AvCtrl801d>(dev_, 0x801D);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(Same(Addr(0x62), gone->addr));
  // The second link was the last one; removing it lets the service confirm the power change.
  EXPECT_TRUE(WaitPowerOffConfirmed());
  Request<AvCtrl0002>(0x0002, [](AvCtrl0002* r) { r->addr = Addr(0x62); });
  EXPECT_EQ(0, ExpectU8(dev_, 0x8002));
}

TEST_F(AvCtrlLinkTest, PowerOffWithoutLinksAnswersAtOnce) {
  size_t releases = Releases();
  PowerOff();
  EXPECT_TRUE(WaitPowerOffConfirmed());
  // The AVRCP link is released even when the list is empty, and exactly once.
  EXPECT_EQ(releases + 1, Releases());
  Request<AvCtrl0001>(0x0001, [](AvCtrl0001* r) { r->addr = Addr(0x63); });
  // With the power off, a connect request is refused with 0 and makes no entry.
  EXPECT_EQ(0, ExpectU8(dev_, 0x8001));
}

// ---- players ------------------------------------------------------------------------------

TEST_F(AvCtrlTest, FirstRegistrationRemovesTheDefaultPlayerOnce) {
  Ready();
  PowerOnQuiet();
  uint32_t id = RegisterPlayer();
  EXPECT_EQ(1u, id);
  auto reg = KitOf(OVK_BT_AVRCP_PRIM, 0x0100);
  // The first register request was for the default player at start-up, the second is Android's.
  ASSERT_EQ(2u, reg.size());
  // The service masks Android's value before it reaches the kit: of 0xFFFF, bit 6 and the bits
  // above bit 11 are cleared.
  EXPECT_EQ(0xFFFFu & 0xFBF, reg[1].as<OvkBtAvrcpPrim0100>().mask);
  EXPECT_EQ("Phone music", reg[1].texts.at(0));
  // The new player is addressed first; the default player 0 goes after the kit reports that
  // change, so there is an addressed player throughout.
  ASSERT_TRUE(WaitKit([](const KitRequest& r) {
    return r.primClass == OVK_BT_AVRCP_PRIM && r.type == 0x0104 &&
           r.as<OvkBtAvrcpPrim0104>().playerId == 1;
  }));
  ASSERT_TRUE(WaitKit([](const KitRequest& r) {
    return r.primClass == OVK_BT_AVRCP_PRIM && r.type == 0x0101 &&
           r.as<OvkBtAvrcpPrim0101>().playerId == 0;
  }));
  // A second change of the addressed player unregisters nothing more.
  Request<AvCtrl001b>(0x001B, [&](AvCtrl001b* r) { r->f2 = id; });
  ASSERT_TRUE(Expect(tg_, 0x801A));
  SyncDev();
  size_t zero = 0;
  for (auto& r : KitOf(OVK_BT_AVRCP_PRIM, 0x0101))
    zero += r.as<OvkBtAvrcpPrim0101>().playerId == 0;
  EXPECT_EQ(1u, zero);
}

TEST_F(AvCtrlTest, ReplacementRemovesOlderPlayersFirst) {
  Ready();
  PowerOnQuiet();
  g_silentPlayer = 1;  // the first Android player: the default player stays
  uint32_t first = RegisterPlayer();
  ASSERT_EQ(1u, first);
  ASSERT_TRUE(WaitKit([&](const KitRequest& r) {
    return r.primClass == OVK_BT_AVRCP_PRIM && r.type == 0x0104 &&
           r.as<OvkBtAvrcpPrim0104>().playerId == first;
  }));
  // Empties the record so that the order below holds just what the replacement causes.
  ovk::test::KitRequestsClear();
  uint32_t second = RegisterPlayer(1);
  EXPECT_NE(first, second);
  // The addressed older player: the default is addressed, then the older
  // player unregistered, then the new one registered.
  std::vector<std::pair<uint16_t, uint32_t>> order;
  for (auto& r : ovk::test::KitRequests()) {
    if (r.primClass != OVK_BT_AVRCP_PRIM) continue;
    if (r.type == 0x0104) order.push_back({r.type, r.as<OvkBtAvrcpPrim0104>().playerId});
    if (r.type == 0x0101) order.push_back({r.type, r.as<OvkBtAvrcpPrim0101>().playerId});
    if (r.type == 0x0100) order.push_back({r.type, 0});
  }
  // Shown when the check below fails, as type and id in decimal.
  std::string seen;
  for (auto& [t, id] : order) seen += std::to_string(t) + ":" + std::to_string(id) + " ";
  ASSERT_GE(order.size(), 3u) << seen;
  EXPECT_EQ((std::pair<uint16_t, uint32_t>{0x0104, 0}), order[0]);
  EXPECT_EQ((std::pair<uint16_t, uint32_t>{0x0101, first}), order[1]);
  auto reg = std::find_if(order.begin(), order.end(), [](auto& p) { return p.first == 0x0100; });
  EXPECT_NE(order.end(), reg);
  // The new player's registration lies behind position 1, so after the older player's removal.
  EXPECT_GT(reg - order.begin(), 1);
}

TEST_F(AvCtrlTest, UnregisteringTheAddressedPlayerAddressesTheDefaultFirst) {
  Ready();
  PowerOnQuiet();
  // The kit does not report the change, so the default player stays and the removal below hangs
  // between its two steps.
  g_answerAddressed = false;
  uint32_t id = RegisterPlayer();
  ovk::test::KitRequestsClear();
  Request<AvCtrl0005>(0x0005, [&](AvCtrl0005* r) { r->f2 = id; });
  ASSERT_TRUE(WaitKit([](const KitRequest& r) {
    return r.primClass == OVK_BT_AVRCP_PRIM && r.type == 0x0104 &&
           r.as<OvkBtAvrcpPrim0104>().playerId == 0;
  }));
  SyncDev();
  // An unregister sent before the kit's report would take away the player that is still addressed.
  EXPECT_TRUE(KitOf(OVK_BT_AVRCP_PRIM, 0x0101).empty()) << "unregistered before the change";
  // The report the rule held back: only now may the service go on to unregister the Android
  // player.
  auto* c = Kit<OvkBtAvrcpPrim8102>(0x8102);
  c->playerId = 0;
  Inject(OVK_BT_AVRCP_PRIM, c);
  ASSERT_TRUE(WaitKit([&](const KitRequest& r) {
    return r.primClass == OVK_BT_AVRCP_PRIM && r.type == 0x0101 &&
           r.as<OvkBtAvrcpPrim0101>().playerId == id;
  }));
  EXPECT_EQ(1, ExpectU8(tg_, 0x8005));
}

class AvCtrlPlayerTest : public AvCtrlTest {
 protected:
  // With neither changes nor removals reported by the kit, player 0 is never removed, and the
  // tests can use the own player next to Android's.
  void SetUp() override {
    AvCtrlTest::SetUp();
    Ready();
    PowerOnQuiet();
    g_answerAddressed = false;
    g_answerUnregister = false;
  }
  // Plays a controller that sets the browsed player and returns the kit's answer 0x0111. The
  // record is cleared first, so the answer belongs to this call; the folder names are kept in
  // lastNames_.
  OvkBtAvrcpPrim0111 Browse(uint32_t id) {
    ovk::test::KitRequestsClear();
    auto* e = Kit<OvkBtAvrcpPrim810d>(0x810E);
    e->connection = 3;
    e->playerId = id;
    e->transaction = 9;
    Inject(OVK_BT_AVRCP_PRIM, e);
    auto r = WaitAvrcp(0x0111);
    EXPECT_TRUE(r);
    // The addressed player that follows every answer is recorded before
    // the next browse empties the record.
    EXPECT_TRUE(WaitAvrcp(0x0104));
    lastNames_ = r ? r->data : std::vector<uint8_t>{};
    // An empty structure on timeout keeps the caller running; the failure is already on record.
    return r ? r->as<OvkBtAvrcpPrim0111>() : OvkBtAvrcpPrim0111{};
  }
  // The same for a controller that sets the addressed player, answered by 0x0110.
  OvkBtAvrcpPrim0110 Address(uint32_t id) {
    ovk::test::KitRequestsClear();
    auto* e = Kit<OvkBtAvrcpPrim810d>(0x810D);
    e->connection = 3;
    e->playerId = id;
    e->transaction = 9;
    Inject(OVK_BT_AVRCP_PRIM, e);
    auto r = WaitAvrcp(0x0110);
    EXPECT_TRUE(r);
    return r ? r->as<OvkBtAvrcpPrim0110>() : OvkBtAvrcpPrim0110{};
  }
  // The path bytes of the last Browse, which the returned structure does not carry along.
  std::vector<uint8_t> lastNames_;
};

TEST_F(AvCtrlPlayerTest, SetBrowsedPlayerStatuses) {
  uint32_t notBrowsable = RegisterPlayer(0, 0x00000000);
  // 0x88 sets both browsing bits, so this player may be browsed only while it is addressed. The
  // registration after it takes that place away.
  uint32_t addressedOnly = RegisterPlayer(0, 0x00000088);  // addressed now
  uint32_t browsable = RegisterPlayer(0, 0x00000008, 12);   // addressed now
  // Address the browsable one; the other with 0x80 is then not addressed.
  struct Case {
    uint32_t id;
    uint8_t status;
  } cases[] = {{77, 0x11}, {0, 0x00}, {notBrowsable, 0x12}, {addressedOnly, 0x13}};
  // 77 is no known id (0x11), the own player 0 gives 0x00, a player without the 0x08 bit 0x12, and
  // the one with 0x80 that has lost the addressed place 0x13.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Browse(c.id);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(0, r.folderDepth);
  }
  auto r = Browse(browsable);
  // 0x04 is success: the answer carries the item count 12 given at registration, UID counter 1 and
  // a single folder level named "music".
  EXPECT_EQ(0x04, r.status);
  EXPECT_EQ(1, r.uidCounter);
  EXPECT_EQ(12u, r.itemCount);
  EXPECT_EQ(1, r.folderDepth);
  EXPECT_EQ(5, r.namesLength);
  EXPECT_EQ((std::vector<uint8_t>{'m', 'u', 's', 'i', 'c'}), lastNames_);
  // Android is told as well, with the connection and transaction of the controller's command.
  auto ind = ExpectAs<AvCtrl802d>(tg_, 0x802D);
  ASSERT_TRUE(ind);
  EXPECT_EQ(3, ind->f1);
  EXPECT_EQ(browsable, ind->f2);
  EXPECT_EQ(9u, ind->f3);
  // Browsing a player also sends it to the kit as the addressed one, with the current UID counter.
  auto addr = WaitAvrcp(0x0104);
  ASSERT_TRUE(addr);
  EXPECT_EQ(browsable, addr->as<OvkBtAvrcpPrim0104>().playerId);
  EXPECT_EQ(1, addr->as<OvkBtAvrcpPrim0104>().uidCounter);
  // Power off: an Android player answers internal error.
  PowerOff();
  ASSERT_TRUE(WaitKit([](const KitRequest& r) {
    return r.primClass == OVK_BT_AVRCP_PRIM && r.type == 0x0005;
  }));
  // The player is known and browsable, so with the power off the failure is 0x03 and not 0x11 or
  // 0x12.
  EXPECT_EQ(0x03, Browse(browsable).status);
}

TEST_F(AvCtrlPlayerTest, SetAddressedPlayerStatuses) {
  uint32_t a = RegisterPlayer();
  uint32_t b = RegisterPlayer();  // addressed now
  EXPECT_EQ(0x11u, Address(55).status);
  EXPECT_EQ(0x04u, Address(0).status);
  // b is addressed already: the controller gets success, but there is nothing to tell Android.
  auto same = Address(b);
  EXPECT_EQ(0x04u, same.status);
  EXPECT_TRUE(SyncDev().empty());
  auto other = Address(a);
  EXPECT_EQ(0x04u, other.status);
  EXPECT_EQ(a, other.playerId);
  EXPECT_EQ(9u, other.transaction);
  // Reports are read in order, so one sent for b or for the own player would be found here first
  // and fail the check of the id.
  auto ind = ExpectAs<AvCtrl801f>(tg_, 0x801F);
  ASSERT_TRUE(ind);
  EXPECT_EQ(a, ind->f2);
  auto set = WaitAvrcp(0x0104);
  ASSERT_TRUE(set);
  EXPECT_EQ(a, set->as<OvkBtAvrcpPrim0104>().playerId);
  PowerOff();
  ASSERT_TRUE(WaitKit([](const KitRequest& r) {
    return r.primClass == OVK_BT_AVRCP_PRIM && r.type == 0x0005;
  }));
  EXPECT_EQ(0x03u, Address(a).status);
  // An unknown id is still answered with 0x11 when the power is off, so the search for the player
  // comes before the power check.
  EXPECT_EQ(0x11u, Address(55).status);
}

TEST_F(AvCtrlPlayerTest, UidCounterChangedSendsTheCounterBigEndian) {
  Request<AvCtrl0016>(0x0016, [](AvCtrl0016* r) {
    r->f2 = 2;
    r->f3 = 7;
  });
  ASSERT_TRUE(Expect(tg_, 0x8011));
  auto ev = WaitAvrcp(0x0102);
  ASSERT_TRUE(ev);
  auto e = ev->as<OvkBtAvrcpPrim0102>();
  EXPECT_EQ(2, e.connection);
  EXPECT_EQ(0x0C, e.eventId);
  // The counter 7 is written as 00 07 into the value bytes of event 0x0C.
  EXPECT_EQ(0x00, e.value[0]);
  EXPECT_EQ(0x07, e.value[1]);
  // The counter goes into an addressed-player answer of Android's.
  uint32_t id = RegisterPlayer();
  Request<AvCtrl001c>(0x001C, [&](AvCtrl001c* r) {
    r->f2 = 2;
    r->f3 = id;
    r->f4 = 7;
    r->f5 = 4;
    r->f6 = 0x04;
  });
  ASSERT_TRUE(Expect(tg_, 0x801B));
  auto res = WaitAvrcp(0x0110);
  ASSERT_TRUE(res);
  EXPECT_EQ(7, res->as<OvkBtAvrcpPrim0110>().uidCounter);
  EXPECT_EQ(4u, res->as<OvkBtAvrcpPrim0110>().status);
}

TEST_F(AvCtrlPlayerTest, SetBrowsedPlayerAnswerCopiesTheCounters) {
  uint32_t id = RegisterPlayer();
  Request<AvCtrl0017>(0x0017, [&](AvCtrl0017* r) {
    r->f2 = 1;
    r->f3 = id;
    r->f4 = 0x0203;      // 16-bit field: item count
    r->f5 = 0x00000506;  // 32-bit field: UID counter
    r->f6 = 2;
    r->len = 3;
    // The default block is freed before the copy takes its place; the message then owns the copy
    // and frees it.
    OvkMemFree(r->data);
    r->data = static_cast<uint8_t*>(OvkMemDup("a/b", 3));
    r->f9 = 0x04;
    r->f10 = 11;
  });
  ASSERT_TRUE(Expect(tg_, 0x8016));
  auto res = WaitAvrcp(0x0111);
  ASSERT_TRUE(res);
  auto k = res->as<OvkBtAvrcpPrim0111>();
  // The two numbers differ, so a mix-up would show: the 32-bit field becomes the 16-bit counter
  // 0x0506, the 16-bit field the item count 0x0203.
  EXPECT_EQ(0x0506, k.uidCounter);
  EXPECT_EQ(0x0203u, k.itemCount);
  EXPECT_EQ(2, k.folderDepth);
  EXPECT_EQ((std::vector<uint8_t>{'a', '/', 'b'}), res->data);
  EXPECT_EQ(11u, k.transaction);
  EXPECT_EQ(0x04, k.status);
}

// ---- extensions -----------------------------------------------------------------------

TEST_F(AvCtrlTest, ClientValueLinkPolicyAndStreamState) {
  Ready();
  PowerOnQuiet();
  // The value is stored by the service and comes back in the message that request 0x38 sends
  // further down.
  Request<AvCtrl0037>(0x0037, [](AvCtrl0037* r) { r->f2 = 0xCAFE0001; });
  EXPECT_EQ(1, ExpectU8(dev_, 0x805D));
  // A class 0x0211 request goes to the client of that class.
  btipc::Client c211;
  ASSERT_TRUE(c211.connect());
  ASSERT_TRUE(c211.registerFor(9, 0, 0x0211));
  // Request 0x38 has no answer of its own, so the client has to be routed before it goes out.
  ASSERT_TRUE(Registered(c211, 0x0211, 0xFFFF, 0x0003));
  Plain(0x0038);
  auto v = Expect(c211, 0x0001);
  ASSERT_TRUE(v);
  EXPECT_EQ(0x0211, v->primClass);
  EXPECT_EQ(0xCAFE0001u, Decode<Prim211Msg0001>(*v)->a);
  // The answer depends on the bit 0x0200 alone: 0x0A00 carries another bit beside it and still
  // gives 1.
  for (uint16_t flags : {0x0200, 0x0000, 0x0A00}) {
    auto* e = Kit<OvkBtCmPrim8600>(0x8600);
    e->flags = flags;
    Inject(OVK_BT_CM_PRIM, e);
    Plain(0x0039);
    EXPECT_EQ(flags & 0x200 ? 1 : 0, ExpectU8(dev_, 0x805E));
  }
  for (uint8_t state : {5, 6, 7, 8, 4}) {
    ClientEvent<Prim213Msg8008>(0x800D, [&](Prim213Msg8008* e) {
      e->addr = Addr(0x71);
      e->b = state;
    });
    if (state != 4) {
      auto s = ExpectAs<AvCtrl805f>(dev_, 0x805F);
      ASSERT_TRUE(s);
      EXPECT_EQ(0x71u, s->f1);
      // The stream states 5 to 8 are reported as 0 to 3.
      EXPECT_EQ(state - 5, s->f4);
    }
    Plain(0x0036);
    // State 6 alone counts as streaming. State 4 brings no report, and the query after it gives 0.
    EXPECT_EQ(state == 6 ? 1 : 0, ExpectU8(dev_, 0x805C));
  }
  // Frames passed over while waiting for another are collected here; an empty list means no
  // unexpected message came along.
  EXPECT_TRUE(skipped_.empty());
}

// ---- start playback ---------------------------------------------------------------------

TEST_F(AvCtrlTest, StartPlaybackAsksTheAddressedAndroidPlayer) {
  Ready();
  PowerOnQuiet();
  // Registering also makes the player the addressed one, so the start goes to Android and not to
  // the key device.
  uint32_t id = RegisterPlayer();
  auto* m = static_cast<Prim214Msg8000*>(btipc::NewMessage(0x0214, 0x8000));
  ASSERT_NE(nullptr, m);
  ASSERT_TRUE(src_.send(2, 0x0214, m));
  ConverterFreeMessage(0x0214, m);
  auto p = ExpectAs<AvCtrl8027>(tg_, 0x8027);
  ASSERT_TRUE(p);
  EXPECT_EQ(id, p->playerId);
  EXPECT_EQ(0x44, p->operationId);
  EXPECT_EQ(0, p->f3);
  std::lock_guard<std::mutex> lock(g_keys.mu);
  // Asking the player and writing a key are alternatives; doing both would start playback and
  // toggle it again.
  EXPECT_TRUE(g_keys.events.empty());
}

TEST_F(AvCtrlTest, StartPlaybackWritesAKeyWhenTheDefaultPlayerIsAddressed) {
  Ready();
  auto send = [&] {
    // Sent on the socket of the sync request after it: taken in order.
    auto* m = static_cast<Prim214Msg8000*>(btipc::NewMessage(0x0214, 0x8000));
    ASSERT_TRUE(dev_.send(2, 0x0214, m));
    ConverterFreeMessage(0x0214, m);
    SyncDev();
  };
  // One write fails and a second would succeed, so an empty list proves that the second was never
  // tried.
  g_keys.failWrites = 1;  // a failed first write skips the second
  send();
  {
    std::lock_guard<std::mutex> lock(g_keys.mu);
    EXPECT_TRUE(g_keys.events.empty());
  }
  send();
  std::lock_guard<std::mutex> lock(g_keys.mu);
  ASSERT_EQ(2u, g_keys.events.size());
  EXPECT_EQ(EV_KEY, g_keys.events[0].type);
  // 164 is KEY_PLAYPAUSE in the Linux input codes, written with value 1 for pressed. The all-zero
  // event after it is the sync report that makes the kernel's readers act on it.
  EXPECT_EQ(164, g_keys.events[0].code);
  EXPECT_EQ(1, g_keys.events[0].value);
  EXPECT_EQ(0, g_keys.events[1].type);
  EXPECT_EQ(0, g_keys.events[1].code);
  EXPECT_EQ(0, g_keys.events[1].value);
  EXPECT_FALSE(tg_.receive(0));
}

TEST_F(AvCtrlStartTest, StartPlaybackWithoutAKeyDeviceWritesNothing) {
  // The device property stays unset, so the service has no path to open.
  Start({}, false);
  Ready();
  auto* m = static_cast<Prim214Msg8000*>(btipc::NewMessage(0x0214, 0x8000));
  ASSERT_TRUE(dev_.send(2, 0x0214, m));
  ConverterFreeMessage(0x0214, m);
  EXPECT_TRUE(SyncDev().empty());
  EXPECT_FALSE(tg_.receive(0));
  std::lock_guard<std::mutex> lock(g_keys.mu);
  EXPECT_TRUE(g_keys.events.empty());
}

// ---- data block lists --------------------------------------------------------------------

Bytes Block(uint16_t tag, uint32_t length, uint8_t fill = 0xAB) {
  // A block has an 8-byte header of tag, two zero bytes and a 4-byte length that includes the
  // header. For a length below 8 the header is still complete, while the length field keeps the
  // given value.
  Bytes b(length < 8 ? 8 : length, fill);
  memcpy(b.data(), &tag, 2);
  b[2] = b[3] = 0;
  memcpy(b.data() + 4, &length, 4);
  return b;
}

TEST(DataBlockList, AppendKeepsProfileTagsAndPads) {
  uint8_t* list = nullptr;
  uint32_t length = 0;
  // 0x0806 has bits in its high byte and is kept; 0x0042 has none and is left out.
  Bytes keep = Block(0x0806, 20), drop = Block(0x0042, 12);
  DataBlockListAppend(&list, &length, keep.data(), (uint32_t)keep.size());
  DataBlockListAppend(&list, &length, drop.data(), (uint32_t)drop.size());
  // The 20 bytes are padded with zeros to the next multiple of 8, so the following block starts at
  // 24.
  ASSERT_EQ(24u, length);
  EXPECT_EQ(0, memcmp(list, keep.data(), 20));
  for (int i = 20; i < 24; i++) EXPECT_EQ(0, list[i]);
  Bytes second = Block(0x0101, 8, 0x11);
  DataBlockListAppend(&list, &length, second.data(), (uint32_t)second.size());
  ASSERT_EQ(32u, length);
  // The low byte of tag 0x0101 at 24 shows that the new block starts behind the padding.
  EXPECT_EQ(0x01, list[24]);
  OvkMemFree(list);
}

TEST(DataBlockList, FiltersAndMalformedLengths) {
  Bytes list;
  for (uint16_t tag : {0x0806, 0x0042, 0x0810, 0x0200}) {
    Bytes b = Block(tag, 12);
    // The length field stays 12 while the data fills 16, so a walk has to round the length up to
    // find the next block.
    b.resize(16, 0);
    list.insert(list.end(), b.begin(), b.end());
  }
  // A filter with a low byte matches one tag exactly; one with low byte 0 matches the tags that
  // share a bit with it. 0x0800 takes 0x0806 and 0x0810 but not 0x0200, while 0xFF00 takes that
  // one too and leaves out 0x0042.
  struct Case {
    const char* name;
    uint16_t filter;
    std::vector<uint16_t> tags;
  } cases[] = {
      {"exact", 0x0806, {0x0806}},
      {"exact, none", 0x0807, {}},
      {"bits", 0x0800, {0x0806, 0x0810}},
      {"bits, any", 0xFF00, {0x0806, 0x0810, 0x0200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataBlockListEntry e{list.data(), (uint32_t)list.size(), c.filter};
    uint32_t n = 99;
    uint8_t* out = DataBlockListFilter(&e, 1, &n);
    // Even without a match a block is returned with length 0, which the caller has to free.
    ASSERT_NE(nullptr, out);
    ASSERT_EQ(16 * c.tags.size(), n);
    for (size_t i = 0; i < c.tags.size(); i++) {
      uint16_t tag;
      memcpy(&tag, out + 16 * i, 2);
      EXPECT_EQ(c.tags[i], tag);
    }
    OvkMemFree(out);
  }
  uint32_t n = 99;
  uint8_t* none = DataBlockListFilter(nullptr, 0, &n);
  EXPECT_EQ(0u, n);
  OvkMemFree(none);
  // A length below the header, zero, or past the list ends the walk there.
  for (uint32_t bad : {0u, 4u, 40u}) {
    SCOPED_TRACE(bad);
    Bytes l = Block(0x0806, 8);
    Bytes b = Block(0x0807, 8);
    memcpy(b.data() + 4, &bad, 4);
    l.insert(l.end(), b.begin(), b.end());
    Bytes c = Block(0x0808, 8);
    l.insert(l.end(), c.begin(), c.end());
    DataBlockListEntry e{l.data(), (uint32_t)l.size(), 0xFF00};
    uint8_t* out = DataBlockListFilter(&e, 1, &n);
    // The first block alone remains: the third is well formed, but it can only be found through
    // the damaged length.
    EXPECT_EQ(8u, n);
    OvkMemFree(out);
  }
}

TEST(Prim213, ConstructorsAndFree) {
  // The second argument packs NAP above UAP, and the constructor takes them apart into the
  // address.
  auto* c = Prim213ConnectNew(0x123456, 0x0102u << 16 | 0x42);
  EXPECT_EQ(0x0001, c->type);
  EXPECT_TRUE(Same(Addr(0x123456), c->addr));
  OvkMemFree(c);
  auto* e = Prim213EnableNew(7, 1, 7);
  EXPECT_EQ(7, e->queue);
  OvkMemFree(e);
  auto* up = static_cast<Prim213Msg8002*>(OvkMemAlloc(sizeof(Prim213Msg8002)));
  memset(up, 0, sizeof *up);
  up->type = 0x8002;
  up->text = OvkStrDup("name");
  // The text pointer belongs to class 0x0213. A message of another class must not be read with
  // this layout, so it is left alone.
  Prim213FreeMessage(0x0214, up);  // another class: nothing freed
  EXPECT_NE(nullptr, up->text);
  Prim213FreeMessage(0x0213, up);
  // The text is freed and set to null, while the message itself stays and is freed by the caller.
  EXPECT_EQ(nullptr, up->text);
  OvkMemFree(up);
}


// ---- target: a remote controller's commands ------------------------------------------------

class AvCtrlTargetTest : public AvCtrlPlayerTest {
 protected:
  // The kit requests the task sent since the last call: a marker command
  // answered at once (pass-through for an unknown player) closes them.
  std::vector<KitRequest> KitSinceLast() {
    // Each call has its own marker number, carried as the transaction, so an earlier marker cannot
    // end the wait too soon.
    uint32_t m = ++marker_;
    auto* e = Kit<OvkBtAvrcpPrim8108>(0x8108);
    // Player 77 is never registered, so the task answers the command directly with 0x0109 and
    // passes nothing to Android.
    e->playerId = 77;
    e->transaction = m;
    Inject(OVK_BT_AVRCP_PRIM, e);
    auto isMarker = [m](const KitRequest& r) {
      return r.primClass == OVK_BT_AVRCP_PRIM && r.type == 0x0109 &&
             r.as<OvkBtAvrcpPrim0109>().transaction == m;
    };
    EXPECT_TRUE(WaitKit(isMarker));
    std::vector<KitRequest> out;
    for (auto& r : ovk::test::KitRequests()) {
      if (isMarker(r)) break;
      // The addressed-player requests follow other commands as a side effect and would get in the
      // way of the checks.
      if (r.primClass == OVK_BT_AVRCP_PRIM && r.type != 0x0104) out.push_back(r);
    }
    // Clears the record for the next call; a test that needs a request twice has to keep the
    // returned list.
    ovk::test::KitRequestsClear();
    return out;
  }
  // Returns the one request of this type, or nothing if there is none; a second one is a failure,
  // since a command must not be answered twice.
  std::optional<KitRequest> OnlyOf(const std::vector<KitRequest>& rs, uint16_t type) {
    std::optional<KitRequest> found;
    for (auto& r : rs) {
      if (r.type != type) continue;
      EXPECT_FALSE(found) << "two requests 0x" << std::hex << type;
      found = r;
    }
    return found;
  }
  // Builds one of the controller's commands with fixed values, connection 3 and transaction 5, so
  // the answers can be compared across types. A type not listed in the switch sends nothing.
  void Indication(uint16_t type, uint32_t player, uint8_t scope = 1, uint16_t counter = 1,
                  const uint8_t* uid = nullptr) {
    // A UID that no test lists, so by default a play command is not answered from the list of sent
    // items.
    static const uint8_t kUid[8] = {9, 9, 9, 9, 1, 1, 1, 1};
    if (!uid) uid = kUid;
    switch (type) {
      case 0x8103: {
        auto* e = Kit<OvkBtAvrcpPrim8103>(type);
        e->connection = 3;
        e->playerId = player;
        e->eventId = 0x01;
        e->interval = 6;
        e->transaction = 5;
        Inject(OVK_BT_AVRCP_PRIM, e);
        break;
      }
      case 0x8104:
      case 0x8110: {
        auto* e = Kit<OvkBtAvrcpPrim8104>(type);
        e->connection = 3;
        e->playerId = player;
        e->scope = scope;
        e->uidCounter = counter;
        memcpy(e->uid, uid, 8);
        e->transaction = 5;
        Inject(OVK_BT_AVRCP_PRIM, e);
        break;
      }
      case 0x8105: {
        auto* e = Kit<OvkBtAvrcpPrim8105>(type);
        e->connection = 3;
        e->playerId = player;
        e->text = OvkStrDup("needle");
        e->transaction = 5;
        Inject(OVK_BT_AVRCP_PRIM, e);
        break;
      }
      case 0x8106: {
        auto* e = Kit<OvkBtAvrcpPrim8106>(type);
        e->connection = 3;
        e->playerId = player;
        e->transaction = 5;
        e->count = 2;
        // The block belongs to the message and is freed with it; the same holds for the pairs
        // further down.
        e->attributes = static_cast<uint8_t*>(OvkMemAlloc(2));
        e->attributes[0] = 1;
        e->attributes[1] = 3;
        Inject(OVK_BT_AVRCP_PRIM, e);
        break;
      }
      case 0x8107: {
        auto* e = Kit<OvkBtAvrcpPrim8107>(type);
        e->connection = 3;
        e->playerId = player;
        e->direction = 1;
        memcpy(e->uid, uid, 8);
        e->transaction = 5;
        Inject(OVK_BT_AVRCP_PRIM, e);
        break;
      }
      case 0x8109: {
        auto* e = Kit<OvkBtAvrcpPrim8109>(type);
        e->connection = 3;
        e->playerId = player;
        e->transaction = 5;
        e->count = 1;
        e->pairs = static_cast<uint8_t*>(OvkMemAlloc(2));
        e->pairs[0] = 2;
        e->pairs[1] = 1;
        Inject(OVK_BT_AVRCP_PRIM, e);
        break;
      }
      case 0x810B: {
        auto* e = Kit<OvkBtAvrcpPrim810b>(type);
        e->connection = 3;
        e->playerId = player;
        e->scope = 1;
        e->end = 9;
        e->maxSize = 512;
        e->transaction = 5;
        Inject(OVK_BT_AVRCP_PRIM, e);
        break;
      }
      case 0x810C: {
        auto* e = Kit<OvkBtAvrcpPrim810c>(type);
        e->connection = 3;
        e->playerId = player;
        e->transaction = 5;
        Inject(OVK_BT_AVRCP_PRIM, e);
        break;
      }
      case 0x810F: {
        auto* e = Kit<OvkBtAvrcpPrim810f>(type);
        e->connection = 3;
        e->playerId = player;
        memcpy(e->uid, uid, 8);
        e->scope = 1;
        e->mask = 127;
        e->maxSize = 900;
        e->transaction = 5;
        e->uidCounter = 4;
        Inject(OVK_BT_AVRCP_PRIM, e);
        break;
      }
    }
  }
  // The status sits at a different place and in a different width in each answer type, so it is
  // read by type and widened. 0xDEAD marks an answer type that is not listed.
  static uint32_t StatusOf(const KitRequest& r) {
    switch (r.type) {
      case 0x0105: return r.as<OvkBtAvrcpPrim0105>().status;
      case 0x0106: return r.as<OvkBtAvrcpPrim0106>().status;
      case 0x0107: return r.as<OvkBtAvrcpPrim0107>().status;
      case 0x0108: return r.as<OvkBtAvrcpPrim0108>().status;
      case 0x0109:
      case 0x0112: return r.as<OvkBtAvrcpPrim0109>().status;
      case 0x010A: return r.as<OvkBtAvrcpPrim010a>().status;
      case 0x010B: return r.as<OvkBtAvrcpPrim010b>().status;
      case 0x010D: return r.as<OvkBtAvrcpPrim010d>().status;
      case 0x010E: return r.as<OvkBtAvrcpPrim010e>().status;
      case 0x010F: return r.as<OvkBtAvrcpPrim010f>().status;
      default: return 0xDEAD;
    }
  }
  // An Android player that is browsable (browsed, bit 0x08) and one that is not.
  void TwoAndroidPlayers(uint8_t passThru = 0) {
    // The browsable player is registered last and so is the addressed one. Browse then also makes
    // it the browsed player, which the browsing commands ask for.
    notBrowsable_ = RegisterPlayer(0, 0x00000000, 3, passThru);
    browsable_ = RegisterPlayer(0, 0x00000008, 3, passThru);
    ASSERT_EQ(0x04, Browse(browsable_).status);
    ovk::test::KitRequestsClear();
  }
  // Android's folder items answer listing these UIDs in scope 1.
  void ListUids(const std::vector<std::array<uint8_t, 8>>& uids, uint8_t scope = 1) {
    // Android's own answer to a folder listing is what makes UIDs known to the service, so this
    // request is sent without any command before it.
    Request<AvCtrl0013>(0x0013, [&](AvCtrl0013* r) {
      r->f2 = 3;
      r->count = (uint16_t)uids.size();
      r->f4 = 1;
      r->f6 = scope;
      r->recs = static_cast<uint8_t*>(OvkMemAlloc(uids.size() * 1048));
      memset(r->recs, 0, uids.size() * 1048);
      for (size_t i = 0; i < uids.size(); i++) {
        // Records are 1048 bytes apart, with the UID at 6 and the name at 24; the two bytes copied
        // there are the letter and its terminator.
        memcpy(r->recs + i * 1048 + 6, uids[i].data(), 8);
        memcpy(r->recs + i * 1048 + 24, "x", 2);
      }
      r->status = 4;
    });
    ASSERT_TRUE(Expect(tg_, 0x8012));
    // The answer this request causes at the kit is of no interest to the caller and would be
    // counted among the next ones.
    ovk::test::KitRequestsClear();
  }
  // Begins far above the transaction numbers the tests use, so no ordinary pass-through answer is
  // taken for a marker.
  uint32_t marker_ = 0xC0DE0000;
  uint32_t browsable_ = 0, notBrowsable_ = 0;
};

// Larger than the one-byte statuses in the table, so it cannot be mistaken for one of them.
constexpr uint32_t F = 0x100;  // forwarded to Android

TEST_F(AvCtrlTargetTest, DecisionTable) {
  TwoAndroidPlayers();
  // Each command with its kit answer, its message to Android and the group that selects the
  // expected row below.
  struct Command {
    uint16_t indication, response, forward;
    int kind;  // 0 browsing, 1 other, 2 play status
  } commands[] = {
      {0x8103, 0x0105, 0x8022, 1}, {0x8104, 0x0106, 0x802B, 0}, {0x8105, 0x0107, 0x802F, 0},
      {0x8106, 0x010B, 0x8023, 1}, {0x8107, 0x0108, 0x802E, 0}, {0x8109, 0x010A, 0x8020, 1},
      {0x810B, 0x010D, 0x802A, 0}, {0x810C, 0x010F, 0x8024, 2}, {0x810F, 0x010E, 0x8021, 1},
  };
  // [kind][ready][unknown, own, Android browsable, Android not browsable]
  const uint32_t expected[3][2][4] = {
      {{0x11, 0x00, 0x03, 0x12}, {0x11, 0x00, F, 0x12}},
      {{0x11, 0x00, 0x03, 0x03}, {0x11, 0x00, F, F}},
      {{0x11, 0x03, 0x03, 0x03}, {0x11, 0x04, F, F}},
  };
  // In the order of the table's columns: 77 is unknown, 0 is the own player.
  const uint32_t players[4] = {77, 0, browsable_, notBrowsable_};
  // The powered state comes first, because a power-off would have to be undone otherwise.
  for (int ready = 1; ready >= 0; ready--) {
    if (!ready) {
      PowerOff();
      ASSERT_TRUE(WaitPowerOffConfirmed());
      // Takes away what the power-off itself sent to the kit.
      KitSinceLast();
    }
    for (const Command& c : commands) {
      for (int p = 0; p < 4; p++) {
        SCOPED_TRACE(testing::Message() << std::hex << "indication 0x" << c.indication
                                        << " player " << p << " ready " << ready);
        // For example, a browsing command for the browsable player is forwarded when ready and
        // answered with 0x03 when off; for an unknown player it is 0x11 in both states.
        uint32_t want = expected[c.kind][ready][p];
        Indication(c.indication, players[p]);
        if (want == F) {
          ASSERT_TRUE(Expect(tg_, c.forward));
        }
        auto sent = KitSinceLast();
        auto r = OnlyOf(sent, c.response);
        // 0x8109 is the exception: it is forwarded and answered with 0x04 at once, while the
        // others leave the answer to Android.
        if (want == F && c.indication != 0x8109) {
          EXPECT_FALSE(r) << "answered although forwarded";
          continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(want == F ? 0x04u : want, StatusOf(*r));
      }
    }
  }
}

TEST_F(AvCtrlTargetTest, ForwardedFieldsAndRejectionAnswers) {
  TwoAndroidPlayers();
  Indication(0x810F, browsable_);
  auto a = ExpectAs<AvCtrl8021>(tg_, 0x8021);
  ASSERT_TRUE(a);
  EXPECT_EQ(browsable_, a->f1);
  EXPECT_EQ(3, a->f2);
  EXPECT_EQ(5u, a->f3);
  EXPECT_EQ(127u, a->f4);
  EXPECT_EQ(0, a->f5);  // not defined: sent as 0
  EXPECT_EQ(9, a->bytes[0]);
  EXPECT_EQ(1, a->f7);
  EXPECT_EQ(900u, a->f8);
  EXPECT_EQ(4, a->f9);
  Indication(0x8106, browsable_);
  auto g = ExpectAs<AvCtrl8023>(tg_, 0x8023);
  ASSERT_TRUE(g);
  ASSERT_EQ(2, g->len);
  EXPECT_EQ(3, g->data[1]);
  Indication(0x8105, browsable_);
  auto q = ExpectAs<AvCtrl802f>(tg_, 0x802F);
  ASSERT_TRUE(q);
  EXPECT_STREQ("needle", q->text);
  // The phone's search text goes as characters.
  auto* search = Kit<OvkBtAvrcpPrim8105>(0x8105);
  search->connection = 3;
  search->playerId = browsable_;
  // C3 is followed by '(' and not by a continuation byte, so it becomes a replacement character;
  // E2 82 at the end is an unfinished character and is dropped.
  search->text = OvkStrDup("ne\xC3(" "dle\xE2\x82");
  search->transaction = 6;
  Inject(OVK_BT_AVRCP_PRIM, search);
  q = ExpectAs<AvCtrl802f>(tg_, 0x802F);
  ASSERT_TRUE(q);
  EXPECT_STREQ("ne\xEF\xBF\xBD(" "dle", q->text);
  // A rejected get setting values keeps the count, without pairs.
  Indication(0x8106, 77);
  auto sent = KitSinceLast();
  auto r = OnlyOf(sent, 0x010B);
  ASSERT_TRUE(r);
  // The count of the request comes back even with an error, but the data block stays empty.
  EXPECT_EQ(2, r->as<OvkBtAvrcpPrim010b>().count);
  EXPECT_TRUE(r->data.empty());
  // Play status of the own player: the fixed answer.
  Indication(0x810C, 0);
  r = OnlyOf(KitSinceLast(), 0x010F);
  ASSERT_TRUE(r);
  EXPECT_EQ(0xFF, r->as<OvkBtAvrcpPrim010f>().playStatus);
  EXPECT_EQ(5u, r->as<OvkBtAvrcpPrim010f>().transaction);
  // Controller battery.
  auto* b = Kit<OvkBtAvrcpPrim8112>(0x8112);
  // Android gets the low byte alone: 0x1203 arrives as 0x03.
  b->battery = 0x1203;
  Inject(OVK_BT_AVRCP_PRIM, b);
  EXPECT_EQ(0x03, ExpectU8(tg_, 0x8028));
}

TEST_F(AvCtrlTargetTest, RegisterNotification) {
  TwoAndroidPlayers();
  // Sends one notification request and returns the kit's answer, or nothing when the request was
  // forwarded or ignored.
  auto notify = [&](uint32_t player, uint8_t event) {
    auto* e = Kit<OvkBtAvrcpPrim8103>(0x8103);
    e->connection = 2;
    e->playerId = player;
    e->eventId = event;
    e->transaction = 0x77;
    Inject(OVK_BT_AVRCP_PRIM, e);
    return OnlyOf(KitSinceLast(), 0x0105);
  };
  auto r = notify(0, 0x04);  // own player
  ASSERT_TRUE(r);
  EXPECT_EQ(0x04, r->as<OvkBtAvrcpPrim0105>().eventId);
  EXPECT_EQ(0x00u, r->as<OvkBtAvrcpPrim0105>().status);
  EXPECT_EQ(0x77u, r->as<OvkBtAvrcpPrim0105>().transaction);
  // For event 0x0B the value of a refused request carries the player id, most significant byte
  // first, with the other four bytes zero.
  r = notify(0x01020304, 0x0B);  // unknown player: its id is the value
  ASSERT_TRUE(r);
  EXPECT_EQ(0x11u, r->as<OvkBtAvrcpPrim0105>().status);
  const uint8_t id[8] = {1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(id, r->as<OvkBtAvrcpPrim0105>().value, 8));
  // For event 0x07 even an unknown player gets 0x00 and not 0x11, so the event is looked at before
  // the player.
  r = notify(0x01020304, 0x07);
  ASSERT_TRUE(r);
  EXPECT_EQ(0x00u, r->as<OvkBtAvrcpPrim0105>().status);
  // These event numbers get no answer from the service, although the own player is one it answers
  // for itself.
  EXPECT_FALSE(notify(0, 0x08));
  EXPECT_FALSE(notify(0, 0x0E));
  EXPECT_FALSE(notify(0, 0x00));
  EXPECT_FALSE(notify(browsable_, 0x01));  // forwarded
  // The two answered players left no message to Android, so the first one found belongs to the
  // forwarded request.
  auto f = ExpectAs<AvCtrl8022>(tg_, 0x8022);
  ASSERT_TRUE(f);
  EXPECT_EQ(2, f->f1);
  EXPECT_EQ(0x77u, f->f2);
  EXPECT_EQ(browsable_, f->f3);
  EXPECT_EQ(1, f->f4);
}

TEST_F(AvCtrlTargetTest, PlayItemAndAddToNowPlaying) {
  TwoAndroidPlayers();
  // Lists one UID with UID counter 1, which the commands below use.
  ListUids({{5, 6, 7, 8, 0, 0, 0, 0}});
  const uint8_t listed[8] = {5, 6, 7, 8, 0xAA, 0xBB, 0xCC, 0xDD};  // last four do not count
  const uint8_t unlisted[8] = {5, 6, 7, 9, 0, 0, 0, 0};
  // Both commands follow the same rules and share their layout; answer, message to Android and a
  // few fields differ.
  for (uint16_t ind : {0x8104, 0x8110}) {
    bool add = ind == 0x8110;
    uint16_t resp = add ? 0x0112 : 0x0106, fwd = add ? 0x802C : 0x802B;
    SCOPED_TRACE(add ? "add to now playing" : "play item");
    // Listed: answered 0x04 at once and still forwarded.
    Indication(ind, browsable_, 1, 1, listed);
    auto f = ExpectAs<AvCtrl802b>(tg_, fwd);
    ASSERT_TRUE(f);
    EXPECT_EQ(0, memcmp(listed, f->uid, 8));
    EXPECT_EQ(1, f->scope);
    auto r = OnlyOf(KitSinceLast(), resp);
    ASSERT_TRUE(r);
    EXPECT_EQ(0x04u, StatusOf(*r));
    if (!add) {
      // The four bytes that do not take part in the comparison go back as zero, not as the
      // controller sent them.
      const uint8_t cleared[8] = {5, 6, 7, 8, 0, 0, 0, 0};
      EXPECT_EQ(0, memcmp(cleared, r->as<OvkBtAvrcpPrim0106>().uid, 8));
    }
    // Android's answer with nothing pending sends nothing.
    if (add)
      Request<AvCtrl0015>(0x0015, [](AvCtrl0015* a) { a->f3 = 0x04; });
    else
      Request<AvCtrl0014>(0x0014, [](AvCtrl0014* a) { a->f5 = 0x04; });
    ASSERT_TRUE(Expect(tg_, add ? 0x8014 : 0x8013));
    // The listed item was answered before Android replied, so passing this reply on would give the
    // controller a second answer.
    EXPECT_FALSE(OnlyOf(KitSinceLast(), resp));
    // Unlisted: only forwarded; Android's answer gives the response.
    Indication(ind, browsable_, 1, 1, unlisted);
    ASSERT_TRUE(Expect(tg_, fwd));
    EXPECT_FALSE(OnlyOf(KitSinceLast(), resp));
    if (add) {
      Request<AvCtrl0015>(0x0015, [](AvCtrl0015* a) {
        a->f2 = 3;
        a->f3 = 0x0F;
        a->f4 = 44;
      });
    } else {
      Request<AvCtrl0014>(0x0014, [&](AvCtrl0014* a) {
        a->f2 = 3;
        memcpy(a->bytes, unlisted, 8);
        a->f4 = 1;
        a->f5 = 0x0F;
        a->f6 = 44;
      });
    }
    ASSERT_TRUE(Expect(tg_, add ? 0x8014 : 0x8013));
    r = OnlyOf(KitSinceLast(), resp);
    ASSERT_TRUE(r);
    // 0x0F is no status the service gives on its own here, so it must have come from Android.
    EXPECT_EQ(0x0Fu, StatusOf(*r));
    // Scope 0 and a stale counter are refused at once.
    for (auto [scope, counter, status] :
         {std::tuple<uint8_t, uint16_t, uint32_t>{0, 1, 0x0A}, {255, 1, 0x0A}, {1, 2, 0x05}}) {
      // The UID is a listed one, and still no 0x04 comes, so scope and counter are checked before
      // the list. Scope 255 is refused like 0, and counter 2 does not match the current 1.
      Indication(ind, browsable_, scope, counter, listed);
      r = OnlyOf(KitSinceLast(), resp);
      ASSERT_TRUE(r);
      EXPECT_EQ(status, StatusOf(*r));
    }
  }
}

TEST_F(AvCtrlTargetTest, PassThroughToAndroid) {
  // Registered with the pass-through flag, which sends key commands to Android instead of the key
  // device.
  TwoAndroidPlayers(1);
  struct Case {
    uint8_t op;
    uint16_t type;
  } cases[] = {{0x44, 0x8027}, {254, 0x8025}, {255, 0x8026}};
  for (const Case& c : cases) {
    auto* e = Kit<OvkBtAvrcpPrim8108>(0x8108);
    e->playerId = browsable_;
    // Operations 254 and 255 have message types of their own; other operations go as 0x8027 with
    // the operation id and state in it.
    e->operationId = c.op;
    e->state = 1;
    e->transaction = 8;
    Inject(OVK_BT_AVRCP_PRIM, e);
    auto f = Expect(tg_, c.type);
    ASSERT_TRUE(f);
    // The three messages begin alike, so the player id can be read through the shortest of them.
    auto p = Decode<AvCtrl8025>(*f);
    EXPECT_EQ(browsable_, p->playerId);
    if (c.type == 0x8027) {
      auto t = Decode<AvCtrl8027>(*f);
      EXPECT_EQ(0x44, t->operationId);
      EXPECT_EQ(1, t->f3);
    }
    auto r = OnlyOf(KitSinceLast(), 0x0109);
    ASSERT_TRUE(r);
    // The controller is answered at once, without waiting for what Android makes of the key.
    EXPECT_EQ(0, r->as<OvkBtAvrcpPrim0109>().status);
  }
  std::lock_guard<std::mutex> lock(g_keys.mu);
  EXPECT_TRUE(g_keys.events.empty());
}

TEST_F(AvCtrlTargetTest, PassThroughOwnPlayerWritesKeys) {
  // Each operation with its Linux key code: 164 play/pause, 128 stop, 168 rewind, 159 forward, 163
  // next and 165 previous song. Play and pause share one code, and 0x47 has none.
  struct Case {
    uint8_t op, state;
    int code;  // 0: none, status 2
  } cases[] = {{0x46, 0, 164}, {0x46, 1, 164}, {0x44, 0, 164}, {0x45, 0, 128}, {0x48, 0, 168},
               {0x49, 0, 159}, {0x4B, 0, 163}, {0x4C, 1, 165}, {0x47, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "op 0x" << (int)c.op);
    {
      std::lock_guard<std::mutex> lock(g_keys.mu);
      // Cleared for each row, since the checks count the events of one command.
      g_keys.events.clear();
    }
    auto* e = Kit<OvkBtAvrcpPrim8108>(0x8108);
    e->playerId = 0;
    e->operationId = c.op;
    e->state = c.state;
    e->transaction = 8;
    Inject(OVK_BT_AVRCP_PRIM, e);
    auto r = OnlyOf(KitSinceLast(), 0x0109);
    ASSERT_TRUE(r);
    // An operation without a key is answered with 2 and writes nothing; 1 is kept for an unknown
    // player.
    EXPECT_EQ(c.code ? 0 : 2, r->as<OvkBtAvrcpPrim0109>().status);
    std::lock_guard<std::mutex> lock(g_keys.mu);
    if (!c.code) {
      EXPECT_TRUE(g_keys.events.empty());
      continue;
    }
    ASSERT_EQ(2u, g_keys.events.size());
    EXPECT_EQ(EV_KEY, g_keys.events[0].type);
    EXPECT_EQ(c.code, g_keys.events[0].code);
    // State 0 means pressed in the command, while the input event uses 1 for it, so the value is
    // turned round.
    EXPECT_EQ(c.state == 0 ? 1 : 0, g_keys.events[0].value);
    EXPECT_EQ(0, g_keys.events[1].type);
    EXPECT_EQ(0, g_keys.events[1].code);
    EXPECT_EQ(0, g_keys.events[1].value);
  }
  // Unknown player: status 1.
  auto* e = Kit<OvkBtAvrcpPrim8108>(0x8108);
  e->playerId = 55;
  e->operationId = 0x44;
  Inject(OVK_BT_AVRCP_PRIM, e);
  auto r = OnlyOf(KitSinceLast(), 0x0109);
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->as<OvkBtAvrcpPrim0109>().status);
}

TEST_F(AvCtrlTargetTest, ElementAttributesAnswer) {
  // At level 0x0100 the request's own status 0x09 is not used: it becomes 0x04 with attributes and
  // 0x01 without. At 0x0104 the 0x09 goes through unchanged.
  struct Case {
    uint32_t mask;
    uint16_t level;
    uint8_t requestStatus;
    uint8_t count, status;
    uint16_t size;
  } cases[] = {
      {0x21, 0x0100, 0x09, 2, 0x04, 23},
      {0x00, 0x0100, 0x09, 0, 0x01, 2},
      {0x21, 0x0104, 0x09, 2, 0x09, 23},
  };
  for (const Case& c : cases) {
    Request<AvCtrl0006>(0x0006, [&](AvCtrl0006* r) {
      r->f2 = 3;
      r->f3 = 0x99;
      r->mask = c.mask;
      // The new message already owns texts in these fields, so they are freed before they are
      // replaced.
      OvkMemFree(r->text1);
      OvkMemFree(r->text6);
      r->text1 = OvkStrDup("T");
      r->text6 = OvkStrDup("Rock");
      r->f12 = c.level;
      r->f13 = c.requestStatus;
    });
    ASSERT_TRUE(Expect(tg_, 0x8006));
    auto r = OnlyOf(KitSinceLast(), 0x010E);
    ASSERT_TRUE(r);
    auto k = r->as<OvkBtAvrcpPrim010e>();
    EXPECT_EQ(3, k.connection);
    EXPECT_EQ(c.count, k.count);
    EXPECT_EQ(c.size, k.size);
    EXPECT_EQ(c.status, k.status);
    EXPECT_EQ(0x99u, k.transaction);
    if (c.count == 2) {
      // Two zero bytes, then "T" as id 1 and "Rock" as id 6: 2 + 9 + 12 = 23 bytes.
      Bytes want = {0, 0, 0, 0, 0, 1, 0, 0x6A, 0, 1, 'T',
                    0, 0, 0, 6, 0, 0x6A, 0, 4, 'R', 'o', 'c', 'k'};
      EXPECT_EQ(want, r->data);
    }
  }
}

TEST_F(AvCtrlTargetTest, FolderItemsAnswerListsTheUids) {
  Request<AvCtrl0013>(0x0013, [&](AvCtrl0013* r) {
    r->f2 = 3;
    r->count = 3;
    r->f4 = 7;
    r->f6 = 1;
    r->recs = static_cast<uint8_t*>(OvkMemAlloc(3 * 1048));
    memset(r->recs, 0, 3 * 1048);
    const char* names[3] = {"Ab", "C", "Song"};
    // Two folders (kind 1) and one element (kind 0). The three are given the same type and
    // playable bytes, but these appear in the folder items alone.
    for (int i = 0; i < 3; i++) {
      uint8_t* rec = r->recs + i * 1048;
      rec[0] = i < 2 ? 1 : 0;
      rec[6] = (uint8_t)(i + 1);
      rec[14] = 2;
      rec[16] = 1;
      rec[18] = 0x6A;
      memcpy(rec + 24, names[i], strlen(names[i]) + 1);
    }
    r->status = 4;
    r->f9 = 0x31;
  });
  ASSERT_TRUE(Expect(tg_, 0x8012));
  auto r = OnlyOf(KitSinceLast(), 0x010D);
  ASSERT_TRUE(r);
  auto k = r->as<OvkBtAvrcpPrim010d>();
  EXPECT_EQ(3, k.items);
  EXPECT_EQ(7, k.uidCounter);
  EXPECT_EQ(0x31u, k.transaction);
  EXPECT_EQ(4u, k.status);
  // 11 leading bytes, then items of 19, 18 and 21 bytes, the same as a direct call of the item
  // builder gives.
  Bytes want(11, 0);
  want.insert(want.end(), {2, 0, 16, 1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0x6A, 0, 2, 'A', 'b'});
  want.insert(want.end(), {2, 0, 15, 2, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0x6A, 0, 1, 'C'});
  want.insert(want.end(),
              {3, 0, 18, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 106, 0, 4, 'S', 'o', 'n', 'g', 0});
  EXPECT_EQ(k.length, want.size());
  EXPECT_EQ(want, r->data);
  // No items: no data.
  Request<AvCtrl0013>(0x0013, [&](AvCtrl0013* q) { q->f6 = 1; });
  ASSERT_TRUE(Expect(tg_, 0x8012));
  r = OnlyOf(KitSinceLast(), 0x010D);
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->as<OvkBtAvrcpPrim010d>().length);
  EXPECT_TRUE(r->data.empty());
}

TEST_F(AvCtrlTargetTest, AndroidStateChangesAndAnswers) {
  struct Case {
    uint16_t request, answer, kit;
    // May be empty, in which case the message goes out with its defaults.
    std::function<void(void*)> fill;
    std::function<void(const KitRequest&)> check;
  } cases[] = {
      {0x07, 0x8007, 0x0105,
       [](void* m) {
         auto* r = static_cast<AvCtrl0007*>(m);
         r->f2 = 3;
         r->f3 = 12;
         r->selector = 0x05;
         r->f9 = 0x01020304;
       },
       [](const KitRequest& k) {
         auto v = k.as<OvkBtAvrcpPrim0105>();
         EXPECT_EQ(0x05, v.eventId);
         EXPECT_EQ(0x04u, v.status);
         EXPECT_EQ(12u, v.transaction);
         // The 32-bit position is written most significant byte first, and the rest of the 8-byte
         // value stays zero.
         const uint8_t want[8] = {1, 2, 3, 4, 0, 0, 0, 0};
         EXPECT_EQ(0, memcmp(want, v.value, 8));
       }},
      {0x07, 0x8007, 0x0105,
       [](void* m) {
         auto* r = static_cast<AvCtrl0007*>(m);
         // Selector 3 with f8 = 1 is the start of a track and becomes event 0x04, so the selector
         // is not always the event number.
         r->selector = 0x03;
         r->f8 = 1;  // start
       },
       [](const KitRequest& k) { EXPECT_EQ(0x04, k.as<OvkBtAvrcpPrim0105>().eventId); }},
      {0x07, 0x8007, 0x0105,
       [](void* m) {
         auto* r = static_cast<AvCtrl0007*>(m);
         r->selector = 0x0C;
         // The UID counter fills two value bytes, 0x12 before 0x34.
         r->f11 = 0x1234;
       },
       [](const KitRequest& k) {
         EXPECT_EQ(0x12, k.as<OvkBtAvrcpPrim0105>().value[0]);
         EXPECT_EQ(0x34, k.as<OvkBtAvrcpPrim0105>().value[1]);
       }},
      {0x07, 0x8007, 0, [](void* m) { static_cast<AvCtrl0007*>(m)->selector = 0x0D; }, nullptr},
      {0x08, 0x8008, 0x010B,
       [](void* m) {
         auto* r = static_cast<AvCtrl0008*>(m);
         r->count = 1;
         // One pair takes two bytes, the attribute and its value; the count counts pairs, not
         // bytes.
         r->recs = static_cast<uint8_t*>(OvkMemAlloc(2));
         r->recs[0] = 2;
         r->recs[1] = 3;
       },
       [](const KitRequest& k) {
         EXPECT_EQ(0x04u, k.as<OvkBtAvrcpPrim010b>().status);
         EXPECT_EQ(Bytes({2, 3}), k.data);
       }},
      {0x09, 0x8009, 0x010F,
       [](void* m) {
         auto* r = static_cast<AvCtrl0009*>(m);
         r->f5 = 1000;
         r->f6 = 500;
         r->f7 = 1;
       },
       [](const KitRequest& k) {
         auto v = k.as<OvkBtAvrcpPrim010f>();
         EXPECT_EQ(1000u, v.length);
         EXPECT_EQ(500u, v.position);
         EXPECT_EQ(1, v.playStatus);
         EXPECT_EQ(0x04u, v.status);
       }},
      {0x0A, 0x800A, 0x0103,
       [](void* m) {
         auto* r = static_cast<AvCtrl000a*>(m);
         r->f2 = 9;
         r->count = 1;
         r->recs = static_cast<uint8_t*>(OvkMemAlloc(2));
         r->recs[0] = 1;
         r->recs[1] = 2;
       },
       [](const KitRequest& k) {
         // Here f2 is the player the settings belong to, not the connection.
         EXPECT_EQ(9u, k.as<OvkBtAvrcpPrim0103>().playerId);
         EXPECT_EQ(Bytes({1, 2}), k.data);
       }},
      {0x0B, 0x800B, 0x0102,
       [](void* m) {
         static_cast<AvCtrl000b*>(m)->f2 = 3;
         static_cast<AvCtrl000b*>(m)->f3 = 2;
       },
       [](const KitRequest& k) {
         EXPECT_EQ(0x01, k.as<OvkBtAvrcpPrim0102>().eventId);
         EXPECT_EQ(3, k.as<OvkBtAvrcpPrim0102>().connection);
         // The play status takes the first value byte.
         EXPECT_EQ(2, k.as<OvkBtAvrcpPrim0102>().value[0]);
       }},
      {0x0E, 0x800E, 0x0102, nullptr,
       [](const KitRequest& k) { EXPECT_EQ(0x04, k.as<OvkBtAvrcpPrim0102>().eventId); }},
      {0x0F, 0x800F, 0x0102, [](void* m) { static_cast<AvCtrl000f*>(m)->f3 = 0x0A0B0C0D; },
       [](const KitRequest& k) {
         EXPECT_EQ(0x05, k.as<OvkBtAvrcpPrim0102>().eventId);
         EXPECT_EQ(0x0A, k.as<OvkBtAvrcpPrim0102>().value[0]);
         // The first and fourth bytes together show that all 32 bits went out in big-endian order.
         EXPECT_EQ(0x0D, k.as<OvkBtAvrcpPrim0102>().value[3]);
       }},
      {0x10, 0x8010, 0x0102, [](void* m) { static_cast<AvCtrl0010*>(m)->f3 = 40; },
       [](const KitRequest& k) {
         EXPECT_EQ(0x06, k.as<OvkBtAvrcpPrim0102>().eventId);
         EXPECT_EQ(40, k.as<OvkBtAvrcpPrim0102>().value[0]);
       }},
      {0x18, 0x8017, 0x0108,
       [](void* m) {
         auto* r = static_cast<AvCtrl0018*>(m);
         r->f3 = 6;
         r->f4 = 4;
         r->f5 = 2;
       },
       [](const KitRequest& k) {
         EXPECT_EQ(6u, k.as<OvkBtAvrcpPrim0108>().items);
         EXPECT_EQ(4, k.as<OvkBtAvrcpPrim0108>().status);
       }},
      {0x19, 0x8018, 0x0107,
       [](void* m) {
         auto* r = static_cast<AvCtrl0019*>(m);
         r->f3 = 11;
         r->f4 = 3;
         r->f6 = 4;
       },
       [](const KitRequest& k) {
         EXPECT_EQ(11u, k.as<OvkBtAvrcpPrim0107>().items);
         EXPECT_EQ(3, k.as<OvkBtAvrcpPrim0107>().uidCounter);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "request 0x" << c.request);
    // The type is known only at run time, so the message is built here by its number and filled
    // through an untyped pointer.
    auto* m = btipc::NewMessage(0x0523, c.request, 0x4002);
    ASSERT_NE(nullptr, m);
    if (c.fill) c.fill(m);
    ASSERT_TRUE(dev_.send(2, 0x0523, m));
    ConverterFreeMessage(0x0523, m);
    ASSERT_TRUE(Expect(tg_, c.answer));
    auto sent = KitSinceLast();
    // Selector 0x0D is confirmed to Android but has no notification for the kit.
    if (!c.kit) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    auto r = OnlyOf(sent, c.kit);
    ASSERT_TRUE(r);
    c.check(*r);
  }
}


// ---- controller: the AVRCP link and Android's controller requests --------------------------

uint8_t* Block(const Bytes& b) {
  // The copy belongs to the kit or Android message it is attached to. Empty data gives null, which
  // the tests use for messages without a block.
  if (b.empty()) return nullptr;
  auto* d = static_cast<uint8_t*>(OvkMemAlloc(b.size()));
  memcpy(d, b.data(), b.size());
  return d;
}
// Writes the low n bytes of v in network order, as the AVRCP data needs them.
void BeTo(Bytes& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}
// An attribute of 8 header bytes and its text, labelled with the UTF-8 set.
void AttrTo(Bytes& b, uint32_t id, const std::string& value) {
  BeTo(b, id, 4);
  BeTo(b, 0x006A, 2);
  BeTo(b, (uint32_t)value.size(), 2);
  b.insert(b.end(), value.begin(), value.end());
}
Bytes TextsData(uint8_t first, int n) {
  Bytes b = {(uint8_t)n};
  for (int i = 0; i < n; i++) {
    // Each entry is 5 bytes with a one-letter text that follows its id: id 1 gives 'b', id 13
    // gives 'n'. Built into Android's buffer without the character set, an entry takes 3.
    b.insert(b.end(), {(uint8_t)(first + i), 0, 0x6A, 1, (uint8_t)('a' + first + i)});
  }
  return b;
}

class AvCtrlControllerTest : public AvCtrlTest {
 protected:
  // Starts with an empty kit record, so the first Next of a test cannot return something from
  // start-up.
  void SetUp() override {
    AvCtrlTest::SetUp();
    Ready();
    PowerOn();
    ovk::test::KitRequestsClear();
  }
  // Waits for a request and then empties the record, including whatever came after the match. Two
  // requests caused by one message can therefore not be fetched by two calls.
  std::optional<KitRequest> Next(uint16_t type) {
    auto r = WaitAvrcp(type);
    ovk::test::KitRequestsClear();
    return r;
  }
  template <class T>
  T* Event(uint16_t type) {
    return Kit<T>(type);
  }
  void Put(void* m) { Inject(OVK_BT_AVRCP_PRIM, m); }
  // An element-attribute answer in two parts on connection 4: the first
  // cut bytes, then the rest behind one kit byte, its offset one past it.
  void PutAttributesFirst(const Bytes& d, size_t cut) {
    // Type 0x8224 is an unfinished answer; the service has to keep what it has read and ask the
    // kit to go on.
    auto* f = Kit<OvkBtAvrcpPrim8224>(0x8224);
    f->connection = 4;
    f->count = 2;
    Bytes first(d.begin(), d.begin() + (long)cut);
    f->length = (uint16_t)first.size();
    f->data = Block(first);
    Put(f);
  }
  void PutAttributesRest(const Bytes& d, size_t cut) {
    Bytes rest = {0xEE};
    rest.insert(rest.end(), d.begin() + (long)cut, d.end());
    auto* c = Kit<OvkBtAvrcpPrim820d>(0x820D);
    c->connection = 4;
    c->count = 2;
    c->length = (uint16_t)rest.size();
    c->data = Block(rest);
    // The inserted byte is at index 0 and the new data starts at 1; the service steps back by one
    // from the offset and must not read the inserted byte.
    c->offset = 2;
    c->result = 0x8000;
    c->supplier = OVK_BT_AVRCP_SUPPLIER;
    Put(c);
  }
  void ConnectInd(uint8_t conn) {
    auto* e = Kit<OvkBtAvrcpPrim8003>(0x8003);
    e->connection = conn;
    // A different address for each connection number, so two connections are never taken for the
    // same device.
    e->addr = Addr(0x100 + conn);
    Put(e);
  }
  void DisconnectInd(uint8_t conn) {
    auto* e = Kit<OvkBtAvrcpPrim8004>(0x8004);
    e->connection = conn;
    e->value = 1;
    e->reason = 0x13;
    Put(e);
  }
  // Release requests since the last call, in order (a set browsed player
  // answer from the kit closes them: the task answers it at once).
  std::vector<uint8_t> Releases() {
    // A marker: connection 0xEE is not used by any test, and its answer 0x8045 shows that the
    // messages before it were handled. While it waits, other frames on ct_ are passed over into
    // skipped_.
    auto* e = Kit<OvkBtAvrcpPrim8210>(0x8210);
    e->connection = 0xEE;
    Put(e);
    EXPECT_TRUE(Expect(ct_, 0x8045));
    std::vector<uint8_t> out;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == OVK_BT_AVRCP_PRIM && r.type == 0x0005)
        out.push_back(r.as<OvkBtAvrcpPrim0005>().connection);
    ovk::test::KitRequestsClear();
    return out;
  }
};

TEST_F(AvCtrlControllerTest, RequestsConfirmationsTable) {
  // One exchange: the Android request, the kit request it should cause, the kit's confirmation and
  // the Android answer it should cause. Either check may be empty.
  struct Row {
    uint16_t request;
    std::function<void(void*)> fill;
    uint16_t kit;
    std::function<void(const KitRequest&)> kitCheck;
    std::function<void*()> confirm;
    uint16_t answer;
    std::function<void(const Frame&)> check;
  };
  // The decoded message belongs to the caller, so each check that uses this ends with free523.
  auto dec = [](const Frame& f) { return f.decode(); };
  auto free523 = [](void* m) { ConverterFreeMessage(0x0523, m); };
  // For requests that need nothing but the connection; it writes through the layout of 0x0022,
  // which has the connection first.
  auto conn = [](void* m) { static_cast<AvCtrl0022*>(m)->f2 = 4; };
  // Marks a confirmation as successful on connection 4 and returns it with its own type, so the
  // rows can go on filling it.
  auto ok = [](auto* c) {
    c->connection = 4;
    c->result = 0x8000;
    c->supplier = OVK_BT_AVRCP_SUPPLIER;
    return c;
  };
  std::vector<Row> rows = {
      {0x1D, [](void* m) { static_cast<AvCtrl001d*>(m)->addr = OvkBdAddr{0xABCDEF, 0x12, 0x3456}; },
       0x0003,
       [](const KitRequest& k) {
         EXPECT_EQ(0xABCDEFu, k.as<OvkBtAvrcpPrim0003>().lapWord);
         // NAP 0x3456 goes into the high half and UAP 0x12 into the low one.
         EXPECT_EQ(0x34560012u, k.as<OvkBtAvrcpPrim0003>().uapNapWord);
       },
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim8005>(0x8005));
         // Without a target record a successful connection would be answered with 0x8009, as a
         // later test shows.
         c->target.present = 1;
         c->target.value = 2;
         c->target.version = 0x0106;
         c->target.features = 0x1F;
         c->target.providerName = OvkStrDup("Phone\xC3");  // cut short by the phone
         c->target.serviceName = OvkStrDup("Player");
         return c;
       },
       0x8033,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8033*>(dec(f));
         EXPECT_EQ(4, m->f1);
         EXPECT_EQ(1, m->f2);
         EXPECT_EQ(2u, m->f3);
         EXPECT_EQ(0x0106, m->f4);
         EXPECT_EQ(0x1F, m->f5);
         EXPECT_STREQ("Phone", m->text1);
         // The phone's service name "Player" is given above, but this answer does not carry it.
         EXPECT_TRUE(!m->text2 || !*m->text2);
         EXPECT_EQ(0x8000, m->f8);
         free523(m);
       }},
      {0x1E,
       [](void* m) {
         auto* r = static_cast<AvCtrl001e*>(m);
         r->f2 = 4;
         r->f3 = 1;
         r->f4 = 2;
         r->f5 = 3;
       },
       0x0201,
       [](const KitRequest& k) {
         auto v = k.as<OvkBtAvrcpPrim0201>();
         EXPECT_EQ(4, v.connection);
         EXPECT_EQ(1u, v.a);
         EXPECT_EQ(3u, v.c);
       },
       [&] {
         auto* c = Kit<OvkBtAvrcpPrim8201>(0x8201);
         c->connection = 4;
         c->value = 7;
         c->result = 0x8000;
         c->supplier = OVK_BT_AVRCP_SUPPLIER;
         return c;
       },
       0x8035,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8035*>(dec(f));
         EXPECT_EQ(7u, m->f2);
         EXPECT_EQ(0x8000, m->f3);
         free523(m);
       }},
      {0x1F,
       [](void* m) {
         auto* r = static_cast<AvCtrl001f*>(m);
         r->f2 = 4;
         r->len = 3;
         r->data = Block({1, 2, 3});
       },
       0x0217, [](const KitRequest& k) { EXPECT_EQ(Bytes({1, 2, 3}), k.data); },
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim8205>(0x8214));
         c->length = 2;
         c->data = Block({9, 8});
         return c;
       },
       0x8049,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8049*>(dec(f));
         EXPECT_EQ(Bytes({9, 8}), Bytes(m->data, m->data + m->len));
         free523(m);
       }},
      {0x20,
       [](void* m) {
         auto* r = static_cast<AvCtrl0020*>(m);
         r->f2 = 4;
         r->len = 1;
         r->data = Block({5});
       },
       0x0218, [](const KitRequest& k) { EXPECT_EQ(Bytes({5}), k.data); },
       [&] {
         auto* c = Kit<OvkBtAvrcpPrim8205>(0x8215);
         c->connection = 4;
         c->result = 0x0003;  // failed: no data
         c->length = 2;
         c->data = Block({9, 8});
         return c;
       },
       0x804A,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl804a*>(dec(f));
         EXPECT_EQ(0x0003, m->f2);
         // The confirmation holds two bytes, but with a failure they are not passed on.
         EXPECT_EQ(0, m->len);
         free523(m);
       }},
      {0x21,
       [](void* m) {
         auto* r = static_cast<AvCtrl0021*>(m);
         r->f2 = 4;
         r->f3 = 254;
         r->f4 = 1;
       },
       0x0202,
       [](const KitRequest& k) {
         EXPECT_EQ(254, k.as<OvkBtAvrcpPrim0202>().operationId);
         EXPECT_EQ(1, k.as<OvkBtAvrcpPrim0202>().state);
       },
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim8209>(0x8209));
         c->operationId = 254;
         c->state = 1;
         return c;
       },
       0x803D,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl803d*>(dec(f));
         EXPECT_EQ(254, m->f2);
         EXPECT_EQ(1, m->f3);
         EXPECT_EQ(0x8000, m->f4);
         free523(m);
       }},
      {0x22, conn, 0x020B, [](const KitRequest& k) { EXPECT_EQ(4, k.as<OvkBtAvrcpPrim0203>().connection); },
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim8202>(0x8202));
         c->length = 300;
         c->position = 20;
         c->playStatus = 1;
         return c;
       },
       0x8036,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8036*>(dec(f));
         EXPECT_EQ(300u, m->f2);
         EXPECT_EQ(20u, m->f3);
         EXPECT_EQ(1, m->f4);
         free523(m);
       }},
      {0x23,
       [](void* m) {
         auto* r = static_cast<AvCtrl0023*>(m);
         r->f2 = 4;
         r->f3 = 3;
         r->bytes[0] = 0x42;
         r->f5 = 6;
         r->f6 = 0x7F;
       },
       0x020C,
       [](const KitRequest& k) {
         auto v = k.as<OvkBtAvrcpPrim020c>();
         EXPECT_EQ(3, v.scope);
         EXPECT_EQ(0x42, v.uid[0]);
         EXPECT_EQ(6, v.uidCounter);
         EXPECT_EQ(0x7Fu, v.mask);
       },
       [&] {
         Bytes d;
         AttrTo(d, 1, "Title");
         AttrTo(d, 7, "9");
         auto* c = ok(Kit<OvkBtAvrcpPrim820d>(0x820D));
         c->count = 2;
         c->length = (uint16_t)d.size();
         c->data = Block(d);
         return c;
       },
       0x8042,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8042*>(dec(f));
         // Ids 1 and 7 set bits 0 and 6, 0x01 + 0x40 = 0x41; the playing time is kept as its first
         // byte, '9'.
         EXPECT_EQ(0x41, m->f2);
         EXPECT_STREQ("Title", m->text1);
         EXPECT_EQ('9', m->f9);
         EXPECT_EQ(0x8000, m->f10);
         free523(m);
       }},
      {0x24, conn, 0x0203, nullptr,
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim8203>(0x8203));
         c->count = 2;
         c->ids = Block({1, 2});
         return c;
       },
       0x8037,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8037*>(dec(f));
         EXPECT_EQ(Bytes({1, 2}), Bytes(m->data, m->data + m->len));
         free523(m);
       }},
      {0x25,
       [](void* m) {
         static_cast<AvCtrl0025*>(m)->f2 = 4;
         static_cast<AvCtrl0025*>(m)->f3 = 2;
       },
       0x0204, [](const KitRequest& k) { EXPECT_EQ(2, k.as<OvkBtAvrcpPrim0204>().value); },
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim8203>(0x8204));
         c->count = 3;
         c->ids = Block({1, 2, 3});
         return c;
       },
       0x8038,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8038*>(dec(f));
         EXPECT_EQ(3, m->len);
         free523(m);
       }},
      {0x26,
       [](void* m) {
         auto* r = static_cast<AvCtrl0026*>(m);
         r->f2 = 4;
         r->len = 2;
         r->data = Block({1, 3});
       },
       0x0205, [](const KitRequest& k) { EXPECT_EQ(Bytes({1, 3}), k.data); },
       [&] {
         Bytes t = TextsData(1, 2);
         auto* c = ok(Kit<OvkBtAvrcpPrim8205>(0x8205));
         c->length = (uint16_t)t.size();
         c->data = Block(t);
         return c;
       },
       0x8039,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8039*>(dec(f));
         // The count byte, then id, length and letter for each text; the character set was used up
         // by the conversion.
         EXPECT_EQ(Bytes({2, 1, 1, 'b', 2, 1, 'c'}), Bytes(m->data, m->data + m->len));
         free523(m);
       }},
      {0x27,
       [](void* m) {
         auto* r = static_cast<AvCtrl0027*>(m);
         r->f2 = 4;
         r->f3 = 2;
         r->len = 1;
         r->data = Block({1});
       },
       0x0206,
       [](const KitRequest& k) {
         EXPECT_EQ(2, k.as<OvkBtAvrcpPrim0206>().attributeId);
         EXPECT_EQ(Bytes({1}), k.data);
       },
       [&] {
         Bytes t = TextsData(5, 1);
         auto* c = ok(Kit<OvkBtAvrcpPrim8205>(0x8206));
         c->length = (uint16_t)t.size();
         c->data = Block(t);
         return c;
       },
       0x803A,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl803a*>(dec(f));
         // Value texts take the same form as attribute texts but come by another confirmation: one
         // entry with id 5 and the letter 'f'.
         EXPECT_EQ(Bytes({1, 5, 1, 'f'}), Bytes(m->data, m->data + m->len));
         free523(m);
       }},
      {0x28,
       [](void* m) {
         auto* r = static_cast<AvCtrl0028*>(m);
         r->f2 = 4;
         r->len = 1;
         r->data = Block({2});
       },
       0x0209, [](const KitRequest& k) { EXPECT_EQ(Bytes({2}), k.data); },
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim8207>(0x8207));
         c->count = 1;
         c->pairs = Block({2, 1});
         return c;
       },
       0x803B,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl803b*>(dec(f));
         ASSERT_EQ(1, m->count);
         EXPECT_EQ(1, m->recs[1]);
         free523(m);
       }},
      {0x29,
       [](void* m) {
         auto* r = static_cast<AvCtrl0029*>(m);
         r->f2 = 4;
         r->count = 1;
         r->recs = Block({3, 2});
       },
       0x020A, [](const KitRequest& k) { EXPECT_EQ(Bytes({3, 2}), k.data); },
       [&] { return ok(Kit<OvkBtAvrcpPrim8200>(0x8208)); }, 0x803C, nullptr},
      {0x2A,
       [](void* m) {
         auto* r = static_cast<AvCtrl002a*>(m);
         r->f2 = 4;
         r->f3 = 0;
         r->f4 = 9;
         r->f5 = 0;
       },
       0x020E,
       [](const KitRequest& k) {
         EXPECT_EQ(0, k.as<OvkBtAvrcpPrim020e>().scope);
         EXPECT_EQ(9u, k.as<OvkBtAvrcpPrim020e>().end);
       },
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim820a>(0x820A));
         // The kit confirms each listing with 0x820A, and the scope decides the answer: scope 0,
         // the player list, is sent as 0x803E, and the scopes 1 to 3 as 0x803F.
         c->scope = 0;
         c->uidCounter = 2;
         return c;
       },
       0x803E,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl803e*>(dec(f));
         EXPECT_EQ(2, m->f3);
         EXPECT_EQ(0, m->f4);
         free523(m);
       }},
      {0x31,
       [](void* m) {
         auto* r = static_cast<AvCtrl0031*>(m);
         r->f2 = 4;
         r->f3 = 2;
         r->f5 = 5;
       },
       0x020E, [](const KitRequest& k) { EXPECT_EQ(2, k.as<OvkBtAvrcpPrim020e>().scope); },
       [&] {
         auto* c = Kit<OvkBtAvrcpPrim820a>(0x820A);
         c->connection = 4;
         c->scope = 2;
         c->result = 0x0004;
         return c;
       },
       0x803F,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl803f*>(dec(f));
         EXPECT_EQ(0x0004, m->f2);
         // A failed listing has neither folders nor elements.
         EXPECT_EQ(0u, m->f4 + m->f5);
         free523(m);
       }},
      {0x2B,
       [](void* m) {
         static_cast<AvCtrl002b*>(m)->f2 = 4;
         static_cast<AvCtrl002b*>(m)->f3 = 12;
       },
       0x0213, [](const KitRequest& k) { EXPECT_EQ(12u, k.as<OvkBtAvrcpPrim0213>().playerId); },
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim8210>(0x8210));
         c->playerId = 12;
         return c;
       },
       0x8045,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8045*>(dec(f));
         EXPECT_EQ(12u, m->f2);
         free523(m);
       }},
      {0x2C,
       [](void* m) {
         static_cast<AvCtrl002c*>(m)->f2 = 4;
         static_cast<AvCtrl002c*>(m)->f3 = 13;
       },
       0x0214, [](const KitRequest& k) { EXPECT_EQ(13u, k.as<OvkBtAvrcpPrim0213>().playerId); },
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim8211>(0x8211));
         c->uidCounter = 3;
         c->items = 40;
         c->charset = 0x6A;
         c->depth = 4;
         // The length counts the bytes of the path, 6, and not its depth.
         c->namesLength = 6;
         c->names = Block({'a', '/', 'b', '/', 'c', 'd'});
         return c;
       },
       0x8046,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8046*>(dec(f));
         EXPECT_EQ(3u, m->f2);
         // The two numbers swap width on the way: the UID counter arrives in a 32-bit field and
         // the item count in a 16-bit one.
         EXPECT_EQ(40, m->f3);
         EXPECT_EQ(0x6Au, m->f4);
         EXPECT_EQ(4, m->f5);
         EXPECT_EQ("a/b/cd", std::string(reinterpret_cast<char*>(m->data), m->len));
         free523(m);
       }},
      {0x2D,
       [](void* m) {
         auto* r = static_cast<AvCtrl002d*>(m);
         r->f2 = 4;
         r->f3 = 3;
         r->f4 = 8;
         r->bytes[7] = 1;
       },
       0x0215,
       [](const KitRequest& k) {
         EXPECT_EQ(3, k.as<OvkBtAvrcpPrim020f>().scope);
         EXPECT_EQ(8, k.as<OvkBtAvrcpPrim020f>().uidCounter);
         EXPECT_EQ(1, k.as<OvkBtAvrcpPrim020f>().uid[7]);
       },
       [&] { return ok(Kit<OvkBtAvrcpPrim8200>(0x8212)); }, 0x8047, nullptr},
      {0x2E, conn, 0x020F, nullptr, [&] { return ok(Kit<OvkBtAvrcpPrim8200>(0x820B)); }, 0x8041,
       nullptr},
      {0x2F,
       [](void* m) {
         static_cast<AvCtrl002f*>(m)->f2 = 4;
         static_cast<AvCtrl002f*>(m)->f3 = 5;
       },
       0x0211,
       [](const KitRequest& k) {
         // Requests 0x2F and 0x30 share one kit request and one confirmation; only the direction,
         // 0 or 1, tells them apart. The confirmation does not repeat it, so the service has to
         // remember which answer is due.
         EXPECT_EQ(0, k.as<OvkBtAvrcpPrim0211>().direction);
         EXPECT_EQ(5, k.as<OvkBtAvrcpPrim0211>().uidCounter);
       },
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim820e>(0x820E));
         c->items = 17;
         return c;
       },
       0x8043,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8043*>(dec(f));
         EXPECT_EQ(17u, m->f2);
         free523(m);
       }},
      {0x30, conn, 0x0211,
       [](const KitRequest& k) { EXPECT_EQ(1, k.as<OvkBtAvrcpPrim0211>().direction); },
       [&] { return ok(Kit<OvkBtAvrcpPrim820e>(0x820E)); }, 0x8044, nullptr},
      {0x32,
       [](void* m) {
         auto* r = static_cast<AvCtrl0032*>(m);
         r->f2 = 4;
         OvkMemFree(r->text);
         r->text = OvkStrDup("blue");
       },
       0x0210, [](const KitRequest& k) { EXPECT_EQ("blue", k.texts.at(0)); },
       [&] {
         auto* c = ok(Kit<OvkBtAvrcpPrim820c>(0x820C));
         c->uidCounter = 2;
         c->items = 30;
         return c;
       },
       0x8040,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8040*>(dec(f));
         EXPECT_EQ(2, m->f3);
         // The confirmation does not fill this field, and it goes out as 0.
         EXPECT_EQ(0u, m->f4);
         EXPECT_EQ(30u, m->f5);
         free523(m);
       }},
      {0x33,
       [](void* m) {
         static_cast<AvCtrl0033*>(m)->f2 = 4;
         static_cast<AvCtrl0033*>(m)->f3 = 6;
       },
       0x0216, [](const KitRequest& k) { EXPECT_EQ(6, k.as<OvkBtAvrcpPrim0204>().value); },
       [&] {
         auto* c = Kit<OvkBtAvrcpPrim8213>(0x8213);
         c->connection = 4;
         // This confirmation has no result in the row, and the value is passed on unchanged.
         c->value = 0x0606;
         return c;
       },
       0x8048,
       [&](const Frame& f) {
         auto* m = static_cast<AvCtrl8048*>(dec(f));
         EXPECT_EQ(0x0606, m->f2);
         free523(m);
       }},
      {0x34,
       [](void* m) {
         auto* r = static_cast<AvCtrl0034*>(m);
         r->f2 = 4;
         r->count = 2;
         // Two character sets of 2 bytes each, so the count is 2 and the block 4 bytes long.
         r->recs = Block({0x6A, 0, 3, 0});
       },
       0x0200, [](const KitRequest& k) { EXPECT_EQ(Bytes({0x6A, 0, 3, 0}), k.data); },
       [&] { return ok(Kit<OvkBtAvrcpPrim8200>(0x8200)); }, 0x8034, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "request 0x" << r.request);
    auto* m = btipc::NewMessage(0x0523, r.request, 0x4002);
    ASSERT_NE(nullptr, m);
    r.fill(m);
    ASSERT_TRUE(dev_.send(2, 0x0523, m));
    ConverterFreeMessage(0x0523, m);
    // The confirmation is sent only after the kit has seen the request, since the service ties
    // some confirmations to the open request.
    auto k = Next(r.kit);
    ASSERT_TRUE(k);
    if (r.kitCheck) r.kitCheck(*k);
    Put(r.confirm());
    auto f = Expect(ct_, r.answer);
    ASSERT_TRUE(f);
    // Reads the connection through a layout whose first field it is, and frees the message through
    // the converter, which goes by the real type.
    auto* plain = static_cast<AvCtrl8030*>(f->decode());
    EXPECT_EQ(4, plain->f1);  // every confirmation carries the connection
    ConverterFreeMessage(0x0523, plain);
    if (r.check) r.check(*f);
  }
  // Release: kit request and the success answer at once.
  Request<AvCtrl0035>(0x0035, [](AvCtrl0035* r) { r->f2 = 4; });
  auto a = ExpectAs<AvCtrl804b>(ct_, 0x804B);
  ASSERT_TRUE(a);
  EXPECT_EQ(0x8000, a->f1);
  auto rel = Next(0x0005);
  ASSERT_TRUE(rel);
  EXPECT_EQ(4, rel->as<OvkBtAvrcpPrim0005>().connection);
}

TEST_F(AvCtrlControllerTest, OffAnswers) {
  // No links exist in this test, so the confirmation comes at once and the service is off for the
  // rest of it.
  PowerOff();
  ASSERT_TRUE(WaitPowerOffConfirmed());
  ovk::test::KitRequestsClear();
  struct Case {
    uint16_t request, answer;
  } cases[] = {{0x1D, 0x8033}, {0x1E, 0x8035}, {0x1F, 0x8049}, {0x20, 0x804A}, {0x21, 0x803D},
               {0x23, 0x8042}, {0x24, 0x8037}, {0x25, 0x8038}, {0x26, 0x8039}, {0x27, 0x803A},
               {0x28, 0x803B}, {0x29, 0x803C}, {0x2A, 0x803E}, {0x31, 0x803F}, {0x2B, 0x8045},
               {0x2C, 0x8046}, {0x2D, 0x8047}, {0x2E, 0x8041}, {0x2F, 0x8043}, {0x30, 0x8044},
               {0x32, 0x8040}, {0x33, 0x8048}, {0x34, 0x8034}, {0x35, 0x804B}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "request 0x" << c.request);
    auto* m = btipc::NewMessage(0x0523, c.request, 0x4002);
    ASSERT_NE(nullptr, m);
    // The connect request carries an address in this place, and the release answer does not give
    // the connection back, so both are left out.
    if (c.request != 0x1D && c.request != 0x35) static_cast<AvCtrl0022*>(m)->f2 = 4;
    ASSERT_TRUE(dev_.send(2, 0x0523, m));
    ConverterFreeMessage(0x0523, m);
    auto f = Expect(ct_, c.answer);
    ASSERT_TRUE(f);
    // The result field is the last u16 of the payload except in records
    // whose result comes second.
    Bytes p = f->payload;
    uint16_t result;
    switch (c.answer) {
      case 0x8033:
        result = Decode<AvCtrl8033>(*f)->f8;
        break;
      case 0x8049: case 0x804A: case 0x8039: case 0x803A: case 0x803E: case 0x803F:
      case 0x8040: case 0x8034: case 0x803C: case 0x8041: case 0x8047: case 0x8048:
        result = (uint16_t)(p[3] | p[4] << 8);
        break;
      case 0x804B:
        result = (uint16_t)(p[2] | p[3] << 8);
        break;
      default:
        result = (uint16_t)(p[p.size() - 2] | p[p.size() - 1] << 8);
    }
    // One result for every refused request, which tells Android that the power is off and not that
    // the kit failed.
    EXPECT_EQ(0x800A, result);
    if (c.request != 0x1D && c.request != 0x35) {
      EXPECT_EQ(4, p[2]);
    }
  }
  // Get play status: the two-byte 0x8009.
  Request<AvCtrl0022>(0x0022, [](AvCtrl0022* r) { r->f2 = 4; });
  auto f = Expect(tg_, 0x8009);
  ASSERT_TRUE(f);
  EXPECT_EQ(2u, f->payload.size());
  SyncDev();
  // Refused requests must not get through to the kit.
  for (auto& r : ovk::test::KitRequests())
    EXPECT_NE(OVK_BT_AVRCP_PRIM, r.primClass) << std::hex << r.type;
}

TEST_F(AvCtrlControllerTest, ConnectConfirmations) {
  // Without a target role: 0x8009 and a release; the link is not kept.
  auto* c = Kit<OvkBtAvrcpPrim8005>(0x8005);
  c->connection = 6;
  c->addr = Addr(0x66);
  c->result = 0x8000;
  c->supplier = OVK_BT_AVRCP_SUPPLIER;
  Put(c);
  auto a = ExpectAs<AvCtrl8033>(ct_, 0x8033);
  ASSERT_TRUE(a);
  EXPECT_EQ(6, a->f1);
  EXPECT_EQ(0, a->f2);
  EXPECT_EQ(0x8009, a->f8);
  EXPECT_EQ(std::vector<uint8_t>{6}, Releases());
  // If the refused connection had been recorded, this one would count as a second and be released.
  ConnectInd(7);  // the link is free again: recorded, nothing released
  EXPECT_TRUE(Releases().empty());
  // A failed confirmation: its result and a release.
  c = Kit<OvkBtAvrcpPrim8005>(0x8005);
  c->connection = 8;
  // The kit's own result goes to Android unchanged, and the release is sent even though the
  // connection failed.
  c->result = 0x0005;
  c->supplier = OVK_BT_AVRCP_SUPPLIER;
  Put(c);
  a = ExpectAs<AvCtrl8033>(ct_, 0x8033);
  ASSERT_TRUE(a);
  EXPECT_EQ(0x0005, a->f8);
  EXPECT_EQ(std::vector<uint8_t>{8}, Releases());
}

TEST_F(AvCtrlControllerTest, SecondConnectionReleasedAndDisconnect) {
  ConnectInd(1);
  ConnectInd(2);
  // One AVRCP link is kept, and the newcomer is the one to go.
  EXPECT_EQ(std::vector<uint8_t>{2}, Releases());
  DisconnectInd(1);
  // The disconnect goes to both sides of the Android interface, target and controller, each with
  // its own message and the same reason.
  auto d = ExpectAs<AvCtrl8031>(tg_, 0x8031);
  ASSERT_TRUE(d);
  EXPECT_EQ(1, d->f1);
  EXPECT_EQ(1, d->f2);
  EXPECT_EQ(0x13, d->f3);
  auto d2 = ExpectAs<AvCtrl805a>(ct_, 0x805A);
  ASSERT_TRUE(d2);
  EXPECT_EQ(0x13, d2->f3);
  ConnectInd(3);  // recorded after the disconnect
  EXPECT_TRUE(Releases().empty());
  // Remote features: the target's record, or the controller's version.
  auto* e = Kit<OvkBtAvrcpPrim8006>(0x8006);
  e->connection = 3;
  e->addr = Addr(0x103);
  // A target record makes the answer 0x804D for the controller side; with nothing but a controller
  // record the target side gets 0x8030, as at the end of this test.
  e->target.present = 1;
  e->target.version = 0x0104;
  e->target.providerName = OvkStrDup("P");
  e->target.serviceName = OvkStrDup("S");
  Put(e);
  auto r = ExpectAs<AvCtrl804d>(ct_, 0x804D);
  ASSERT_TRUE(r);
  EXPECT_EQ(0x0104, r->f4);
  EXPECT_STREQ("P", r->text1);
  EXPECT_STREQ("S", r->text2);
  // The address follows in three separate fields, LAP, UAP and NAP.
  EXPECT_EQ(0x103u, r->f8);
  EXPECT_EQ(0x42, r->f9);
  EXPECT_EQ(0x0102, r->f10);
  // Names of the phone's record go as characters.
  e = Kit<OvkBtAvrcpPrim8006>(0x8006);
  e->connection = 3;
  e->addr = Addr(0x103);
  e->target.present = 1;
  e->target.providerName = OvkStrDup("P\xC3\x28");
  e->target.serviceName = OvkStrDup("S\xED\xA0\x80");
  Put(e);
  r = ExpectAs<AvCtrl804d>(ct_, 0x804D);
  ASSERT_TRUE(r);
  // C3 gives one replacement character and '(' is kept; the three bytes ED A0 80 give three.
  EXPECT_STREQ("P\xEF\xBF\xBD(", r->text1);
  EXPECT_STREQ("S\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", r->text2);
  e = Kit<OvkBtAvrcpPrim8006>(0x8006);
  e->connection = 3;
  e->controller.present = 1;
  e->controller.version = 0x0103;
  Put(e);
  auto v = ExpectAs<AvCtrl8030>(tg_, 0x8030);
  ASSERT_TRUE(v);
  EXPECT_EQ(0x0103, v->f2);
}

TEST_F(AvCtrlControllerTest, ChangePathWithoutRequest) {
  // The confirmation does not say whether up or down was asked, so without an open request the
  // service cannot know which answer fits.
  auto confirm = [&](uint16_t result) {
    auto* c = Kit<OvkBtAvrcpPrim820e>(0x820E);
    c->connection = 4;
    c->items = 3;
    c->result = result;
    c->supplier = OVK_BT_AVRCP_SUPPLIER;
    Put(c);
  };
  confirm(0x8000);  // dropped
  confirm(0x0001);
  auto f = ExpectAs<AvCtrl8044>(ct_, 0x8044);
  ASSERT_TRUE(f);
  EXPECT_EQ(0u, f->f2);
  // A failure is still reported, as 0x8044 and without an item count.
  EXPECT_EQ(0x0001, f->f3);
  Releases();
  // The success came first and was sent nowhere: after the marker in Releases, the frames passed
  // over hold no 0x8043.
  for (auto& fr : skipped_) EXPECT_NE(0x8043, fr.type());
}

TEST_F(AvCtrlControllerTest, SetBrowsedPlayerFolderNames) {
  // At depth 0 there is no path and the service sends "root". A deeper level without names stays
  // empty, and so does a failed answer even though names came with it.
  struct Case {
    uint8_t depth;
    Bytes names;
    uint16_t result;
    std::string want;
  } cases[] = {{0, {}, 0x8000, "root"},
               {4, {'a', 'b'}, 0x8000, "ab"},
               {4, {}, 0x8000, ""},
               {4, {'a'}, 0x0002, ""}};
  for (const Case& c : cases) {
    auto* e = Kit<OvkBtAvrcpPrim8211>(0x8211);
    e->connection = 4;
    e->depth = c.depth;
    e->uidCounter = 9;
    e->namesLength = (uint16_t)c.names.size();
    e->names = Block(c.names);
    e->result = c.result;
    e->supplier = OVK_BT_AVRCP_SUPPLIER;
    Put(e);
    auto m = ExpectAs<AvCtrl8046>(ct_, 0x8046);
    ASSERT_TRUE(m);
    // An empty block may arrive as null, and building a string from null is not allowed, so an
    // empty text takes its place.
    EXPECT_EQ(c.want, std::string(reinterpret_cast<char*>(m->data ? m->data : (uint8_t*)""), m->len));
    EXPECT_EQ(c.result == 0x8000 ? c.depth : 0, m->f5);
    EXPECT_EQ(c.result == 0x8000 ? 9u : 0u, m->f2);
    EXPECT_EQ(c.result, m->f8);
  }
}

TEST_F(AvCtrlControllerTest, RemoteTargetNotifications) {
  // Each row builds the event and checks its fields; the connection is checked for every row in
  // the loop.
  struct Case {
    uint16_t event, android;
    std::function<void*()> make;
    std::function<void(const Frame&)> check;
  } cases[] = {
      {0x8218, 0x804E,
       [] {
         auto* e = Kit<OvkBtAvrcpPrim8218>(0x8218);
         e->connection = 5;
         e->count = 2;
         e->pairs = Block({1, 2, 3, 4});
         return e;
       },
       [](const Frame& f) {
         auto* m = static_cast<AvCtrl804e*>(f.decode());
         // The count is the number of pairs, so the block is twice as long.
         EXPECT_EQ(Bytes({1, 2, 3, 4}), Bytes(m->recs, m->recs + 2 * m->count));
         ConverterFreeMessage(0x0523, m);
       }},
      {0x8219, 0x804F,
       [] {
         auto* e = Kit<OvkBtAvrcpPrim8213>(0x8219);
         e->connection = 5;
         e->value = 0x0102;
         return e;
       },
       [](const Frame& f) {
         auto* m = static_cast<AvCtrl804f*>(f.decode());
         EXPECT_EQ(0x0102, m->f2);
         ConverterFreeMessage(0x0523, m);
       }},
      {0x821C, 0x8051,
       [] {
         auto* e = Kit<OvkBtAvrcpPrim821c>(0x821C);
         e->connection = 5;
         e->value = 123456;
         return e;
       },
       [](const Frame& f) {
         auto* m = static_cast<AvCtrl8051*>(f.decode());
         EXPECT_EQ(123456u, m->f2);
         ConverterFreeMessage(0x0523, m);
       }},
      {0x821E, 0x8053,
       [] {
         auto* e = Kit<OvkBtAvrcpPrim821e>(0x821E);
         e->connection = 5;
         e->uid[7] = 8;
         return e;
       },
       [](const Frame& f) {
         auto* m = static_cast<AvCtrl8053*>(f.decode());
         EXPECT_EQ(8, m->bytes[7]);
         ConverterFreeMessage(0x0523, m);
       }},
      {0x8225, 0x8059,
       [] {
         auto* e = Kit<OvkBtAvrcpPrim8225>(0x8225);
         e->connection = 5;
         e->playerId = 77;
         e->uidCounter = 3;
         return e;
       },
       [](const Frame& f) {
         auto* m = static_cast<AvCtrl8059*>(f.decode());
         EXPECT_EQ(77u, m->f2);
         EXPECT_EQ(3, m->f3);
         ConverterFreeMessage(0x0523, m);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "event 0x" << c.event);
    Put(c.make());
    auto f = Expect(ct_, c.android);
    ASSERT_TRUE(f);
    // Byte 2 of the payload, directly after the type, is the connection in these messages.
    EXPECT_EQ(5, f->payload.at(2));
    c.check(*f);
  }
  // One-value and empty notifications.
  struct Simple {
    uint16_t event, android;
    int value;  // -1: none
  } simple[] = {{0x821B, 0x8050, 40}, {0x821D, 0x8052, 1}, {0x8221, 0x8056, 2},
                {0x821F, 0x8054, -1}, {0x8220, 0x8055, -1}, {0x8222, 0x8057, -1},
                {0x8223, 0x8058, -1}};
  for (const Simple& s : simple) {
    SCOPED_TRACE(testing::Message() << std::hex << "event 0x" << s.event);
    // Connection and value are all these events need, so one layout serves for the seven types.
    auto* e = Kit<OvkBtAvrcpPrim821b>(s.event);
    e->connection = 5;
    // -1 means that Android gets no value; the event itself is sent with 0.
    e->value = (uint8_t)std::max(s.value, 0);
    Put(e);
    auto f = Expect(ct_, s.android);
    ASSERT_TRUE(f);
    EXPECT_EQ(5, f->payload.at(2));
    if (s.value >= 0) {
      EXPECT_EQ(s.value, f->payload.at(3));
    }
  }
}

// ---- controller: browsing results ------------------------------------------------------------

TEST_F(AvCtrlControllerTest, FolderListingTwoFoldersAndAnElement) {
  // The items start after 11 bytes, which the service skips.
  Bytes d(11, 0);
  auto item = [&](uint8_t type, const Bytes& body) {
    d.push_back(type);
    BeTo(d, (uint32_t)body.size(), 2);
    d.insert(d.end(), body.begin(), body.end());
  };
  item(2, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x6A, 0, 1, 'A'});
  item(2, {2, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0x6A, 0, 1, 'B'});
  // An element has no playable byte, but a closing attribute count; like the folders it comes to
  // 15 bytes.
  item(3, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6A, 0, 1, 'S', 0});
  auto* c = Kit<OvkBtAvrcpPrim820a>(0x820A);
  c->connection = 4;
  c->scope = 1;
  c->uidCounter = 5;
  c->items = 3;
  c->length = (uint16_t)d.size();
  c->data = Block(d);
  c->result = 0x8000;
  c->supplier = OVK_BT_AVRCP_SUPPLIER;
  Put(c);
  auto m = ExpectAs<AvCtrl803f>(ct_, 0x803F);
  ASSERT_TRUE(m);
  EXPECT_EQ(5, m->f3);
  EXPECT_EQ(2u, m->f4);
  EXPECT_EQ(1u, m->f5);
  // A folder record has 14 bytes before its name of one letter.
  EXPECT_EQ(2 * 15, m->len1);
  // 13 bytes before the name, the letter and the mask byte; there is no text behind a mask of 0.
  ASSERT_EQ(13 + 1 + 1, m->len2);
  EXPECT_EQ(0, m->data2[14]);  // attribute mask 0
  // Another scope than 0 to 3 gets nothing.
  c = Kit<OvkBtAvrcpPrim820a>(0x820A);
  c->scope = 4;
  Put(c);
  // The marker's answer shows that the event was handled, so the loop below may judge the absence.
  Releases();
  for (auto& f : skipped_) EXPECT_NE(0x803F, f.type());
}

TEST_F(AvCtrlControllerTest, SettingTextsOverFragments) {
  // Sends one unfinished part and returns the kit request it causes: 0x0207 for attribute texts,
  // 0x0208 for value texts. Value 1 asks for the next part, 0 ends the transfer.
  auto fragment = [&](uint16_t type, const Bytes& t) {
    auto* f = Kit<OvkBtAvrcpPrim8216>(type);
    f->connection = 4;
    f->length = (uint16_t)t.size();
    f->data = Block(t);
    Put(f);
    return Next(type == 0x8216 ? 0x0207 : 0x0208);
  };
  auto r = fragment(0x8216, TextsData(1, 6));
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->as<OvkBtAvrcpPrim0204>().value);
  r = fragment(0x8216, TextsData(7, 5));  // the list held at most 10
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->as<OvkBtAvrcpPrim0204>().value);
  r = fragment(0x8216, TextsData(12, 1));  // held 11
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->as<OvkBtAvrcpPrim0204>().value);
  // Value texts are collected in a list of their own: the attribute list already holds 12 entries,
  // and this part is still answered with 1.
  r = fragment(0x8217, TextsData(1, 2));
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->as<OvkBtAvrcpPrim0204>().value);
  // The final confirmation of either list; its answers share one layout, so both are read as
  // 0x8039.
  auto confirm = [&](uint16_t type, uint16_t result, const Bytes& t) {
    auto* c = Kit<OvkBtAvrcpPrim8205>(type);
    c->connection = 4;
    c->length = (uint16_t)t.size();
    c->data = Block(t);
    c->result = result;
    c->supplier = OVK_BT_AVRCP_SUPPLIER;
    Put(c);
    return ExpectAs<AvCtrl8039>(ct_, type == 0x8205 ? 0x8039 : 0x803A);
  };
  auto m = confirm(0x8205, 0x0003, {});  // failed: nothing, the list stays
  ASSERT_TRUE(m);
  EXPECT_EQ(0, m->len);
  m = confirm(0x8205, 0x8000, TextsData(13, 1));
  ASSERT_TRUE(m);
  // 6 + 5 + 1 entries from the parts and one from the confirmation, 3 bytes each, behind the count
  // byte.
  ASSERT_EQ(1 + 13 * 3, m->len);
  EXPECT_EQ(13, m->data[0]);
  EXPECT_EQ(Bytes({1, 1, 'b'}), Bytes(m->data + 1, m->data + 4));
  // The thirteenth entry starts at 1 + 12 * 3 = 37.
  EXPECT_EQ(Bytes({13, 1, 'n'}), Bytes(m->data + 37, m->data + 40));
  m = confirm(0x8205, 0x8000, {});  // emptied by the last one
  ASSERT_TRUE(m);
  // Just the count byte 0, unlike the failed confirmation, which has no data at all.
  EXPECT_EQ(1, m->len);
  m = confirm(0x8206, 0x8000, {});
  ASSERT_TRUE(m);
  // The value texts outlived the three confirmations for the other list.
  EXPECT_EQ(Bytes({2, 1, 1, 'b', 2, 1, 'c'}), Bytes(m->data, m->data + m->len));
}

TEST_F(AvCtrlControllerTest, ElementAttributesOverFragments) {
  // Opens a request and waits until it has reached the kit; the service clears the earlier results
  // with it.
  auto request = [&] {
    Request<AvCtrl0023>(0x0023, [](AvCtrl0023* r) {
      r->f2 = 4;
      r->f6 = 0x7F;
    });
    ASSERT_TRUE(Next(0x020C));
  };
  Bytes d;
  AttrTo(d, 1, "Hello");
  AttrTo(d, 2, "World");
  size_t cut = 13 + 3;  // the artist's header split 3 + 5
  request();
  PutAttributesFirst(d, cut);
  auto cont = Next(0x020D);
  ASSERT_TRUE(cont);
  // 1 asks the kit for the rest of the answer.
  EXPECT_EQ(1, cont->as<OvkBtAvrcpPrim0204>().value);
  PutAttributesRest(d, cut);
  auto m = ExpectAs<AvCtrl8042>(ct_, 0x8042);
  ASSERT_TRUE(m);
  EXPECT_EQ(0x03, m->f2);  // the title of the first fragment survives
  EXPECT_STREQ("Hello", m->text1);
  EXPECT_STREQ("World", m->text2);
  // A new request starts clean; a failed confirmation carries only its result.
  request();
  auto* c = Kit<OvkBtAvrcpPrim820d>(0x820D);
  c->connection = 4;
  c->result = 0x0009;
  Put(c);
  m = ExpectAs<AvCtrl8042>(ct_, 0x8042);
  ASSERT_TRUE(m);
  // The mask and texts are empty, so nothing from the previous answer is left in this one.
  EXPECT_EQ(0, m->f2);
  EXPECT_TRUE(!m->text1 || !*m->text1);
  EXPECT_EQ(0x0009, m->f10);
}


// Repeats a text n times, to build values whose byte count lies just around a limit.
std::string Times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Element attributes reach Android as UTF-8 of their declared character
// set, repaired, and cut at 512 bytes between characters; the value is
// split over a fragment and the final confirmation, inside a character
// where it has any.
TEST_F(AvCtrlControllerTest, ElementAttributeTextsReachAndroidAsWholeUtf8) {
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", note = "\xF0\x9F\x8E\xB5",
                    bad = "\xEF\xBF\xBD";
  // A character that would cross byte 512 goes as a whole. "H" and 255 letters of two bytes make
  // 511, and one more would make 513; "a" and 170 euro signs also make 511, as do "abc" and 127
  // notes. "ab" and 170 euro signs are exactly 512 and stay. The limit counts converted bytes: 400
  // of ISO-8859-1 become 800, of which 256 characters fit.
  const struct {
    const char* what;
    uint16_t charset;
    std::string raw, want;
  } cases[] = {
      {"601 bytes cut at 512 inside an e-acute", 106, "H" + Times(300, e), "H" + Times(255, e)},
      {"cut at 512 inside a euro sign", 106, "a" + Times(171, euro), "a" + Times(170, euro)},
      {"cut at 512 inside a four-byte character", 106, "abc" + Times(128, note),
       "abc" + Times(127, note)},
      {"512 bytes that end on a character", 106, "ab" + Times(170, euro), "ab" + Times(170, euro)},
      {"broken UTF-8", 106, "T2 Bad \xC3\x28\xFF end", "T2 Bad " + bad + "(" + bad + " end"},
      {"a surrogate and an overlong form", 106, "A2 \xED\xA0\x80 x\xE0\x80\xAF",
       "A2 " + Times(3, bad) + " x" + Times(3, bad)},
      {"ISO-8859-1", 4, "Caf\xE9 cr\xE8me", "Caf" + e + " cr\xC3\xA8me"},
      {"ISO-8859-1 that widens past 512", 4, std::string(400, '\xE9'), Times(256, e)},
      {"ASCII", 3, "Plain", "Plain"},
      {"UTF-16BE with a pair", 1013, std::string("\x00\x41\xD8\x3C\xDF\xB5", 6), "A" + note},
      {"UTF-16LE", 1014, std::string("\x41\x00\xAC\x20", 4), "A" + euro},
      {"UTF-16 with a little-endian mark", 1015, std::string("\xFF\xFE\x41\x00", 4), "A"},
      {"UTF-16 without a mark", 1015, std::string("\x00\x41", 2), "A"},
      {"UCS-2 of odd length", 1000, std::string("\x00\x41\x00", 3), "A"},
      {"a lone surrogate", 1013, std::string("\xD8\x00\x00\x42", 4), bad + "B"},
      {"Greek and CJK", 106, "\xCE\x95\xCE\xBB \xE6\x97\xA5", "\xCE\x95\xCE\xBB \xE6\x97\xA5"},
      {"windows-1252", 2252, "5 \x80 caf\xE9", "5 " + euro + " caf" + e},
      {"ISO-8859-16", 112, "\xAAoseaua \xDE\xE3rii \xA4", "\xC8\x98oseaua \xC8\x9A\xC4\x83rii " + euro},
      {"IBM866", 2086, "\x8F\xE0\xA8\xA2\xA5\xE2 \x8C\xAE\xE1\xAA\xA2\xA0",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
      {"Shift_JIS", 17, "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"a NUL inside", 106, std::string("Jo\0n", 4), "Jo" + bad + "n"},
      {"a NUL inside UTF-16", 1013, std::string("\x00\x41\x00\x00\x00\x42", 6), "A" + bad + "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request<AvCtrl0023>(0x0023, [](AvCtrl0023* r) {
      r->f2 = 4;
      r->f6 = 0x7F;
    });
    ASSERT_TRUE(Next(0x020C));
    Bytes d;
    BeTo(d, 1, 4);
    BeTo(d, c.charset, 2);
    BeTo(d, (uint32_t)c.raw.size(), 2);
    d.insert(d.end(), c.raw.begin(), c.raw.end());
    AttrTo(d, 2, "Artist");
    // 8 header bytes, half the text and one more byte. Texts of several bytes per character are
    // converted only once they are whole, so the cut must not show in the result.
    const size_t cut = 8 + c.raw.size() / 2 + 1;
    PutAttributesFirst(d, cut);
    ASSERT_TRUE(Next(0x020D));
    PutAttributesRest(d, cut);
    auto m = ExpectAs<AvCtrl8042>(ct_, 0x8042);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->text1);
    EXPECT_EQ(c.want, m->text1);
    // The second attribute shows that the parser stepped over the first by its raw length and not
    // by the length it had after conversion or cutting.
    EXPECT_STREQ("Artist", m->text2);
  }
}

TEST_F(AvCtrlControllerTest, DisconnectWhilePowerIsOff) {
  // Recorded as the current AVRCP link, which gives the power-off something to release.
  ConnectInd(1);
  EXPECT_TRUE(Releases().empty());
  PowerOff();  // no A2DP-source links: answered at once, the AVRCP link released
  ASSERT_TRUE(WaitPowerOffConfirmed());
  auto rel = WaitAvrcp(0x0005);
  ASSERT_TRUE(rel);
  // The release names the recorded connection, so the link was still known when the power went
  // off.
  EXPECT_EQ(1, rel->as<OvkBtAvrcpPrim0005>().connection);
  DisconnectInd(1);  // forgotten without messages to Android
  SyncDev();
  for (auto& f : skipped_) EXPECT_NE(0x8031, f.type());
  // The target client gets nothing, and the controller client is given 100 ms below, as no marker
  // request follows on it.
  EXPECT_FALSE(tg_.receive(0));
  EXPECT_FALSE(Expect(ct_, 0x805A, 100));
}

}  // namespace
