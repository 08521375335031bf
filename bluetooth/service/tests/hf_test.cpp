// The hands-free task end to end: start-up, connection, indicators and call
// state from phone lines through the kit's dispatcher, call requests, audio
// with the SCO loop-back, link policy and power state.
#include "hf_fixture.h"

#include <hu/charsetref.h>

namespace {

using namespace hftest;

// ---- start-up ------------------------------------------------------------------------
class HfStartTest : public HfFixture {
 protected:
  // Left empty because the test calls Start itself for each set of properties.
  void SetUp() override {}
};

// Each row starts the task anew and compares the kit requests made during start-up. Unset
// properties behave like enable 1, mitm 0 and iopt 0.
TEST_F(HfStartTest, PropertiesChooseTheKitRequests) {
  struct Case {
    Props props;
    bool enabled, mitm, iopt;
  } cases[] = {
      {{}, true, false, false},
      {{"1", "1", "0"}, true, true, false},
      {{"1", "0", "1"}, true, false, true},
      {{"0", "1", "0"}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "enable " << c.enabled << " mitm " << c.mitm);
    hu::LogCapture log;
    Start(c.props);
    uint16_t q = HfQueue();
    std::vector<uint16_t> hfTypes;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == OVK_BT_HF_PRIM) hfTypes.push_back(r.type);
    // The order counts: 0x001D comes ahead of the activation pair 0x0000 and 0x0026. It is sent
    // with the profile disabled too, as the last row shows with enable 0 and mitm 1.
    std::vector<uint16_t> want;
    if (c.mitm) want.push_back(0x001D);
    if (c.enabled) want.insert(want.end(), {0x0000, 0x0026});
    EXPECT_EQ(want, hfTypes);
    if (c.mitm) {
      auto m = KitOf(OVK_BT_HF_PRIM, 0x001D)[0].as<OvkBtHfPrim001d>();
      EXPECT_EQ(q, m.queue);
      EXPECT_EQ(0x00F4, m.value);
    }
    auto cm = KitOf(OVK_BT_CM_PRIM, 0x001E);
    if (c.enabled) {
      ASSERT_EQ(1u, cm.size());
      auto m = cm[0].as<OvkBtCmPrim001e>();
      EXPECT_EQ(q, m.queue);
      EXPECT_EQ(2, m.a);
      EXPECT_EQ(0, m.b);
      EXPECT_EQ(1024, m.c);
      EXPECT_EQ(8, m.d);
      auto a = KitOf(OVK_BT_HF_PRIM, 0x0000)[0].as<OvkBtHfPrim0000>();
      EXPECT_EQ(q, a.queue);
      EXPECT_EQ(1, a.a);
      EXPECT_EQ(0, a.b);
      EXPECT_EQ(1, a.c);
      EXPECT_EQ(0x77u, a.features);
      EXPECT_EQ(0x80u, a.value);
      EXPECT_EQ(15, a.last);
      EXPECT_EQ(20, KitOf(OVK_BT_HF_PRIM, 0x0026)[0].as<OvkBtHfPrim0026>().value);
    } else {
      EXPECT_TRUE(cm.empty());
      EXPECT_TRUE(log.contains("===========HFP HF IS DISABLED==============", "LfA_HFP"));
    }
    EXPECT_EQ(c.iopt, log.contains("Disabling Headset-HS profile", "LfA_HFP"));
    // Registered with the control task: answered with 1 while off, served once on.
    {
      // The connection does not exist, so the answer shows the power state alone: 1 while off,
      // then 3 for an unknown connection once on. It holds for the disabled profile as well.
      ForConnection(0x0003, 0xDEAD);
      auto off = ExpectAs<Hf8004>(0x8004);
      ASSERT_TRUE(off);
      EXPECT_EQ(1, off->f2);
      PowerOn();
      ForConnection(0x0003, 0xDEAD);
      auto on = ExpectAs<Hf8004>(0x8004);
      ASSERT_TRUE(on);
      EXPECT_EQ(3, on->f2);
    }
    Stop();  // the next start has a root of its own, properties unset
  }
}

class HfTest : public HfFixture {};

// While the power is off each of these requests gets its own answer type with result 1 and the
// connection it named, so a client never waits in vain.
TEST_F(HfTest, OffAnswersOne) {
  struct Case {
    uint16_t request, answer;
  } cases[] = {{0x0003, 0x8004}, {0x0004, 0x8006}, {0x0006, 0x8009}, {0x0007, 0x800B},
               {0x000C, 0x800B}, {0x0008, 0x800D}, {0x0009, 0x800E}, {0x000A, 0x800F},
               {0x000B, 0x8011}, {0x000D, 0x8013}, {0x000E, 0x8015}};
  for (auto c : cases) {
    SCOPED_TRACE(c.request);
    // One layout serves for all the requests because just the connection is filled in; the answers
    // are likewise read as a connection followed by a result.
    Request<Hf0002>(c.request, [](Hf0002* r) { r->connection = 77; });
    auto a = ExpectAs<Hf8004>(c.answer);
    ASSERT_TRUE(a);
    EXPECT_EQ(77u, a->connection);
    EXPECT_EQ(1, a->f2);
  }
  Request<Hf0000>(0x0000, [](Hf0000* r) { r->addr = Phone(); });
  auto a = ExpectAs<Hf8000>(0x8000);
  ASSERT_TRUE(a);
  // The connect answer names the phone by address, and its connection number stays 0 as none was
  // made.
  EXPECT_EQ(0u, a->f1);
  EXPECT_TRUE(Same(Phone(), a->addr));
  EXPECT_EQ(1, a->result);
  // No answer for these.
  for (uint16_t t : {0x0002, 0x000F, 0x0010}) ForConnection(t, 77);
  auto rest = Sync();
  EXPECT_TRUE(rest.empty());
}

TEST_F(HfTest, VersionTextAfterEachActivationConfirm) {
  // Time moves only when the test advances it, so the 2.5 s limit can be checked to the
  // millisecond.
  hu::VirtualClock clock;
  PowerOn();
  for (int round = 0; round < 2; round++) {
    Inject(OVK_BT_HF_PRIM, Kit<OvkBtHfPrim8000>(0x8000));
    Idle();
    auto settings = KitOf(OVK_BT_HF_PRIM, 0x0003);
    // A further confirm sends the settings again: one request after the first round, two after the
    // second.
    ASSERT_EQ((size_t)round + 1, settings.size());
    auto r = settings.back().as<OvkBtHfPrim0003>();
    EXPECT_EQ(0xFFFFFFFFu, r.connection);
    EXPECT_EQ(5, r.five);
    EXPECT_EQ(40, r.forty);
    ASSERT_EQ(2, r.count);
    const auto& block = settings.back().data;
    ASSERT_EQ(r.size, block.size());
    for (int i = 0; i < 2; i++) {
      OvkBtHfAudioEntry e;
      // Copied out because a byte vector promises no alignment for the struct.
      memcpy(&e, block.data() + i * sizeof e, sizeof e);
      EXPECT_EQ(1, e.a);
      ASSERT_EQ(2, e.countA);
      ASSERT_EQ(2, e.countB);
      auto param = [&](OvkBtHfAudioParam* p, int k) {
        OvkBtHfAudioParam v;
        // The pointers in an entry still refer to the memory of the original message. They are
        // never followed: their distance from r.entries is the offset of the same item in the
        // recorded copy.
        size_t off = (size_t)((uint8_t*)(p + k) - (uint8_t*)r.entries);
        memcpy(&v, block.data() + off, sizeof v);
        return v;
      };
      // In each list the second value is 128 times the first: 16000 * 128 = 2048000 and 8000 * 128
      // = 1024000.
      EXPECT_EQ(16000u, param(e.listA, 0).value);
      EXPECT_EQ(0x0101, param(e.listA, 1).key);
      EXPECT_EQ(2048000u, param(e.listA, 1).value);
      EXPECT_EQ(8000u, param(e.listB, 0).value);
      EXPECT_EQ(1024000u, param(e.listB, 1).value);
    }
    // With the step of 1 ms below this makes 2500 ms since the confirm. Sync runs between the two,
    // so a text sent too early would be among its frames.
    clock.advance_ms(2499);
    for (auto& f : Sync()) EXPECT_NE(0x8008, f.type()) << "version text before 2.5 s";
    clock.advance_ms(1);
    auto v = ExpectAs<Hf8008>(0x8008);
    ASSERT_TRUE(v);
    EXPECT_EQ(0x1234u, v->connection);
    EXPECT_STREQ("+VERSION=20171013", v->text);
  }
}

// ---- connection ------------------------------------------------------------------------
TEST_F(HfTest, ConnectRequestAndIndicatorValues) {
  PowerOn();
  Request<Hf0000>(0x0000, [](Hf0000* r) {
    r->addr = Phone();
    r->f3 = 1;
  });
  // Sent while the first request is still open, so it is refused with 4 and connection 0xFFFFFFFF
  // and must not reach the kit.
  Request<Hf0000>(0x0000, [](Hf0000* r) { r->addr = Phone(0x99); });
  auto busy = ExpectAs<Hf8000>(0x8000);
  ASSERT_TRUE(busy);
  EXPECT_EQ(0xFFFFFFFFu, busy->f1);
  EXPECT_TRUE(Same(Phone(0x99), busy->addr));
  EXPECT_EQ(4, busy->result);
  // One request for each of the two kit classes, both with the first phone's address: the refused
  // request left no trace.
  auto cm = KitOf(OVK_BT_CM_PRIM, 0x0123);
  ASSERT_EQ(1u, cm.size());
  EXPECT_EQ(HfQueue(), cm[0].as<OvkBtCmPrim0123>().queue);
  EXPECT_TRUE(Same(Phone(), cm[0].as<OvkBtCmPrim0123>().addr));
  auto hf = KitOf(OVK_BT_HF_PRIM, 0x0004);
  ASSERT_EQ(1u, hf.size());
  EXPECT_TRUE(Same(Phone(), hf[0].as<OvkBtHfPrim0004>().addr));
  EXPECT_EQ(1, hf[0].as<OvkBtHfPrim0004>().kind);

  ovk::test::HfPhone p;
  p.connection = 1;
  p.addr = Phone();
  p.version = 0x0104;
  p.features = 0x2F;
  p.indicators = kList;
  p.values = "1,1,0,0,4,0,3";
  ovk::test::KitHfConnect(p, true);
  auto a = ExpectAs<Hf8000>(0x8000);
  ASSERT_TRUE(a);
  EXPECT_EQ(1u, a->f1);
  EXPECT_TRUE(Same(Phone(), a->addr));
  EXPECT_EQ(1, a->f3);
  EXPECT_EQ(0x0104, a->f4);
  EXPECT_EQ(0x2Fu, a->f5);
  EXPECT_EQ(0, a->result);
  std::vector<std::pair<uint16_t, int>> got;
  // The values "1,1,0,0,4,0,3" matched with kList: service 1 goes out as 0x801F, call 1 with no
  // setup and nothing held becomes state 3, then signal 4, roam 0 and battchg 3 follow. The two
  // call indicators get no message of their own.
  for (auto& f : Sync()) got.push_back({f.type(), Decode<Hf800a>(f)->f2});
  std::vector<std::pair<uint16_t, int>> want = {
      {0x801F, 1}, {0x8019, 3}, {0x8016, 4}, {0x8017, 0}, {0x8018, 3}};
  EXPECT_EQ(want, got);
  auto linked = KitOf(OVK_BT_CM_PRIM, 0x0121);
  ASSERT_EQ(1u, linked.size());
  EXPECT_TRUE(Same(Phone(), linked[0].as<OvkBtCmPrim0121>().addr));
  // Connected: a new connect request goes out again.
  Request<Hf0000>(0x0000, [](Hf0000* r) { r->addr = Phone(0x77); });
  Sync();
  // Counts the request from the start of the test as well, so 2 means that just this one was
  // added.
  EXPECT_EQ(2u, KitOf(OVK_BT_HF_PRIM, 0x0004).size());
}

TEST_F(HfTest, ValuesTextsAreReadFieldByField) {
  PowerOn();
  // Indicators past the end of the values have no value and send nothing;
  // a value of two digits is one value.
  Connect(1, "1,1,0,0,12");
  std::vector<std::pair<uint16_t, int>> got;
  for (auto& f : Sync()) got.push_back({f.type(), Decode<Hf800a>(f)->f2});
  // Five values for seven indicators: service 1, state 3 and signal 12 are sent, while roam and
  // battchg have no field.
  std::vector<std::pair<uint16_t, int>> want = {{0x801F, 1}, {0x8019, 3}, {0x8016, 12}};
  EXPECT_EQ(want, got);
}

TEST_F(HfTest, SecondConnectionIsDroppedAndTheFirstStays) {
  PowerOn();
  Connect(1, "1,1,0,0,4,0,3");
  Sync();
  // Both ways a link can appear are tried: as the confirm of a connect request and as an
  // indication from the phone.
  for (bool confirm : {true, false}) {
    SCOPED_TRACE(confirm);
    ovk::test::HfPhone p;
    // Different numbers for the two rounds, so the last recorded drop can be tied to the right
    // one.
    p.connection = confirm ? 2 : 3;
    p.addr = Phone(0x55);
    p.indicators = kList;
    p.values = "1,0,0,0,4,0,3";
    ovk::test::KitHfConnect(p, confirm);
    auto frames = Sync();
    auto drops = KitOf(OVK_BT_HF_PRIM, 0x0006);
    ASSERT_FALSE(drops.empty());
    // The newcomer is dropped in both rounds, with its own number and not that of the first
    // connection.
    EXPECT_EQ(p.connection, drops.back().as<OvkBtHfPrim0006>().connection);
    if (confirm) {
      ASSERT_EQ(1u, frames.size());
      ASSERT_EQ(0x8000, frames[0].type());
      auto a = Decode<Hf8000>(frames[0]);
      EXPECT_EQ(0xFFFFFFFFu, a->f1);
      EXPECT_TRUE(Same(Phone(0x55), a->addr));
      EXPECT_EQ(0, a->f3);
      EXPECT_EQ(6, a->result);
    } else {
      EXPECT_TRUE(frames.empty()) << "an indication of a second link is not announced";
    }
  }
  EXPECT_EQ(3, CallState(1)) << "the recorded connection stays";
}

TEST_F(HfTest, DisconnectAndPowerOffAnswerAfterTheDisconnectEvent) {
  PowerOn();
  Connect(1, "1,0,0,0,4,0,3");
  Sync();
  // This queue records what it is sent, which makes the power confirm visible to the test.
  uint16_t requester = ovk::test::KitQueueOf("OVK_ANDROID_DEVICE_SERVICE_HANDLER");
  // Earlier deliveries go first, so that a confirm found below belongs to this power-off.
  bttest::Deliveries::get().clear();
  OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                     OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeReqNew(requester, 1, 0, 0));
  Idle();
  auto drops = KitOf(OVK_BT_HF_PRIM, 0x0006);
  ASSERT_EQ(1u, drops.size());
  EXPECT_EQ(1u, drops[0].as<OvkBtHfPrim0006>().connection);
  // Looks for the control task's confirm, type 0x8001, among the recorded deliveries.
  auto confirmed = [] {
    for (auto& d : bttest::Deliveries::get().all())
      if (d.primClass == OVK_ANDROID_CONTROL_PRIM && d.type == 0x8001) return true;
    return false;
  };
  EXPECT_FALSE(confirmed()) << "answered before the link went";
  // With true the client hears 0x8002; with false, as other tests use it, 0x8003. The waiting
  // power-off is confirmed only after this event.
  ovk::test::KitHfDisconnect(1, true);
  auto gone = ExpectAs<Hf8002>(0x8002);
  ASSERT_TRUE(gone);
  EXPECT_EQ(1u, gone->connection);
  EXPECT_TRUE(Same(Phone(), gone->addr));
  EXPECT_EQ(0, gone->f3);
  Idle();
  EXPECT_TRUE(confirmed());
  // Off now: requests are answered with 1.
  ForConnection(0x0009, 1);
  auto off = ExpectAs<Hf8004>(0x800E);
  ASSERT_TRUE(off);
  EXPECT_EQ(1, off->f2);
}

// ---- call state from the phone's lines ----------------------------------------------
struct StateCase {
  // Played on a fresh connection in the order given; empty for a case that starts in state 0.
  std::vector<std::string> setup;  // lines that bring the state
  int from;                         // state they bring
  std::string line;                 // the change
  int to;                           // state sent, -1 none sent
};

class HfCallTest : public HfFixture {
 protected:
  // Numbers are not reused within a test, so a late message for an earlier connection cannot pass
  // for one of the current.
  uint32_t next_ = 1;
  // A fresh connection (call state 0) with the Part's indicator list.
  uint32_t Fresh(uint16_t version = 0x0104, uint32_t features = 0x81) {
    uint32_t id = next_++;
    // The connection before has to go first, since a second one would be dropped by the task. The
    // disconnect is awaited before the next connect.
    if (id > 1) {
      ovk::test::KitHfDisconnect(id - 1, false);
      EXPECT_TRUE(Expect(0x8003));
    }
    Connect(id, "1,0,0,0,4,0,3", version, features);
    // Takes away the indicator reports that follow a connect, so a case sees just its own
    // messages.
    Sync();
    return id;
  }
  // Plays the lines, discards the states sent on the way and asks for the one reached.
  int Bring(uint32_t id, const std::vector<std::string>& lines) {
    for (auto& l : lines) Line(id, l);
    Sync();
    return CallState(id);
  }
};

// Each case starts on a new connection, brings it to a state, sends one more line and checks both
// the message and the state kept. Indicators 2, 3 and 4 are call, callsetup and callheld in kList.
TEST_F(HfCallTest, IndicatorRules) {
  // Never advanced here, so no timer can run out and a change comes from the line alone.
  hu::VirtualClock clock;
  PowerOn();
  // The states as the lines bring them: 0 no call, 1 incoming, 2 outgoing, 3 active, 4 held, 5
  // active with one waiting, 6 active with one being dialled, 7 one active and one held.
  const std::vector<std::string> active = {"+CIEV: 2,1"};
  const std::vector<std::string> waiting = {"+CIEV: 2,1", "+CIEV: 3,1"};
  const std::vector<std::string> outgoing2 = {"+CIEV: 2,1", "+CIEV: 3,2"};
  const std::vector<std::string> held = {"+CIEV: 2,1", "+CIEV: 4,2"};
  const std::vector<std::string> both = {"+CIEV: 2,1", "+CIEV: 4,1"};
  // The old state decides as much as the new value. "+CIEV: 4,0" takes 4 to 3, takes 5 to 1, and
  // is ignored in 3. When the call ends while another waits, "+CIEV: 2,0" leaves 1 and not 0. A
  // row with the same state twice expects a message without a change, which -1 does not.
  const StateCase cases[] = {
      // callsetup 0
      {{"+CIEV: 3,1"}, 1, "+CIEV: 3,0", 0},
      {{"+CIEV: 3,2"}, 2, "+CIEV: 3,0", 0},
      {waiting, 5, "+CIEV: 3,0", 3},
      {outgoing2, 6, "+CIEV: 3,0", 7},
      {active, 3, "+CIEV: 3,0", -1},
      {{}, 0, "+CIEV: 3,0", -1},
      // callsetup 1
      {{}, 0, "+CIEV: 3,1", 1},
      {active, 3, "+CIEV: 3,1", 5},
      {held, 4, "+CIEV: 3,1", 5},
      {both, 7, "+CIEV: 3,1", 5},
      {{"+CIEV: 3,2"}, 2, "+CIEV: 3,1", -1},
      {outgoing2, 6, "+CIEV: 3,1", -1},
      // callsetup 2 and 3
      {{}, 0, "+CIEV: 3,2", 2},
      {{}, 0, "+CIEV: 3,3", 2},
      {active, 3, "+CIEV: 3,3", 6},
      {held, 4, "+CIEV: 3,2", 6},
      {waiting, 5, "+CIEV: 3,2", -1},
      {{"+CIEV: 3,1"}, 1, "+CIEV: 3,2", -1},
      // callsetup 4 and above: sent unchanged
      {active, 3, "+CIEV: 3,4", 3},
      // callheld
      {held, 4, "+CIEV: 4,0", 3},
      {both, 7, "+CIEV: 4,0", 3},
      {waiting, 5, "+CIEV: 4,0", 1},
      {outgoing2, 6, "+CIEV: 4,0", 2},
      {active, 3, "+CIEV: 4,0", -1},
      {active, 3, "+CIEV: 4,1", 7},
      {waiting, 5, "+CIEV: 4,1", 7},
      {{"+CIEV: 3,1"}, 1, "+CIEV: 4,1", -1},
      {active, 3, "+CIEV: 4,2", 4},
      {both, 7, "+CIEV: 4,2", 4},
      {{}, 0, "+CIEV: 4,2", -1},
      {active, 3, "+CIEV: 4,3", 3},
      // call
      {active, 3, "+CIEV: 2,0", 0},
      {waiting, 5, "+CIEV: 2,0", 1},
      {outgoing2, 6, "+CIEV: 2,0", 2},
      {{"+CIEV: 3,1"}, 1, "+CIEV: 2,1", 3},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " line " << c.line);
    uint32_t id = Fresh();
    // Makes sure the setup worked; otherwise the check after the line would prove nothing.
    ASSERT_EQ(c.from, Bring(id, c.setup));
    Line(id, c.line);
    auto sent = States(Sync());
    if (c.to < 0) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(c.from, CallState(id)) << "unchanged";
    } else {
      // Exactly one message, so a state passed through on the way would fail the case.
      EXPECT_EQ(std::vector<int>{c.to}, sent);
      EXPECT_EQ(c.to, CallState(id));
    }
  }
}

// A call handling command changes what a later callsetup 0 means. Without one, state 5 goes to 3
// and state 6 to 7, as the indicator rules have it; here they go to 7 and 4.
TEST_F(HfCallTest, HintsFromCallHandlingCommands) {
  // Kept still so that the 100 ms timer started by a command does not settle the state before the
  // callsetup line comes.
  hu::VirtualClock clock;
  PowerOn();
  // Command 3 (hold and accept) in state 5: callsetup 0 then gives 7.
  uint32_t id = Fresh(0x0104, 0x81);
  ASSERT_EQ(5, Bring(id, {"+CIEV: 2,1", "+CIEV: 3,1"}));
  Request<Hf000e>(0x000E, [id](Hf000e* r) {
    r->connection = id;
    r->f3 = 3;
  });
  // The command must have reached the kit before the OK, or the OK would find no request waiting
  // for it.
  Sync();
  Line(id, "OK");
  auto done = ExpectAs<Hf8004>(0x8015);
  ASSERT_TRUE(done);
  EXPECT_EQ(0, done->f2);
  Line(id, "+CIEV: 3,0");
  EXPECT_EQ(std::vector<int>{7}, States(Sync()));
  // Command 0 in state 6: callsetup 0 then gives 4.
  id = Fresh(0x0104, 0x81);
  ASSERT_EQ(6, Bring(id, {"+CIEV: 2,1", "+CIEV: 3,2"}));
  Request<Hf000e>(0x000E, [id](Hf000e* r) {
    r->connection = id;
    r->f3 = 0;
  });
  Sync();
  Line(id, "OK");
  ASSERT_TRUE(Expect(0x8015));
  Line(id, "+CIEV: 3,0");
  EXPECT_EQ(std::vector<int>{4}, States(Sync()));
}

TEST_F(HfCallTest, RingClipAndCallWaiting) {
  PowerOn();
  // With a callsetup indicator RING changes nothing.
  uint32_t id = Fresh();
  Line(id, "RING");
  EXPECT_TRUE(States(Sync()).empty());
  EXPECT_EQ(0, CallState(id));
  Line(id, "+CLIP: \"0123456789\",129");
  auto clip = ExpectAs<Hf801c>(0x801C);
  ASSERT_TRUE(clip);
  EXPECT_EQ(id, clip->connection);
  EXPECT_STREQ("\"0123456789\",129", clip->text);
  // Call waiting only with a call.
  Line(id, "+CCWA: \"555\",129,1");
  // With no call the line is dropped: neither its text nor a state goes out.
  EXPECT_TRUE(Sync().empty());
  Line(id, "+CIEV: 2,1");
  Line(id, "+CCWA: \"555\",129,1");
  auto ccwa = ExpectAs<Hf801d>(0x801D);
  ASSERT_TRUE(ccwa);
  EXPECT_STREQ("\"555\",129,1", ccwa->text);
  // The waiting call is known from the +CCWA line alone; no callsetup value was sent.
  EXPECT_EQ(5, CallState(id));
  // Without one RING starts an incoming call.
  ovk::test::KitHfDisconnect(id, false);
  ASSERT_TRUE(Expect(0x8003));
  // The list has service and call but no callsetup, and the values hold just these two fields.
  Connect(50, "1,0", 0x0104, 0x81, "(\"service\",(0,1)),(\"call\",(0,1))");
  Sync();
  Line(50, "RING");
  EXPECT_EQ(std::vector<int>{1}, States(Sync()));
}

// A caller's name or an operator's from the phone reaches Android as
// characters: bytes that are none become U+FFFD.
TEST_F(HfCallTest, PhoneTextsReachAndroidAsCharacters) {
  PowerOn();
  uint32_t id = Fresh();
  // C3 announces a second byte that 28 cannot be, so it becomes one U+FFFD and the "(" stays. ED
  // A0 80 encodes a surrogate, which is no character, and gives three. E6 97 A5 is well formed and
  // passes unchanged.
  Line(id, "+CLIP: \"0123\",129,,,\"Caf\xC3\x28 \xED\xA0\x80\xE6\x97\xA5\"");
  auto clip = ExpectAs<Hf801c>(0x801C);
  ASSERT_TRUE(clip);
  EXPECT_STREQ("\"0123\",129,,,\"Caf\xEF\xBF\xBD( \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE6\x97\xA5\"",
               clip->text);
  // The first E9 is followed by a plain "l" and is replaced alone. The second E9, C0 and AF do not
  // form a sequence, so each becomes a U+FFFD of its own.
  Line(id, "+COPS: 0,0,\"T\xE9l\xE9\xC0\xAF\"");
  auto cops = ExpectAs<Hf8008>(0x8008);
  ASSERT_TRUE(cops);
  EXPECT_STREQ("\r\n+COPS: 0,0,\"T\xEF\xBF\xBDl\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"\r\n", cops->text);
}

// The strings of the phone's lines come in the character set the Android
// side selected with AT+CSCS (an ERROR answer keeps the one before), or
// the one the phone reports; a NUL in a line ends nothing.
TEST_F(HfCallTest, PhoneTextsComeInTheSelectedCharacterSet) {
  hu::LogCapture log;
  PowerOn();
  uint32_t id = Fresh();
  // Sends the AT text, lets the phone answer and waits for the 0x8020 result, so the choice is
  // settled before the next line comes.
  auto at = [&](const char* text, const char* answer) {
    Request<Hf0005>(0x0005, [&](Hf0005* r) {
      r->connection = id;
      // Frees the text the new message already holds before it is replaced.
      OvkMemFree(r->text);
      r->text = OvkStrDup(text);
    });
    Sync();
    Line(id, answer);
    ASSERT_TRUE(ExpectAs<Hf8020>(0x8020));
  };
  // Built with a length, since a string made from the bare literal would be empty.
  const std::string nul("\0", 1);
  const auto* latin10 = hu::test::charset_table("ISO-8859-16");
  ASSERT_TRUE(latin10);
  struct Case {
    // The ERROR row shows that an answer is needed for a change: UCS2 is refused, GSM stays in
    // force and the NUL still reads as "@". Lower case and other set names work the same way.
    const char* select;  // AT text sent first, or null
    const char* answer;
    // A std::string and not a plain pointer, because some lines hold a NUL that would cut them
    // short.
    std::string line;
    uint16_t type;       // 0x801C: the +CLIP text; 0x8008: the whole line
    // Conversion touches the quoted strings. Under GSM, 1B 65 is the euro sign and 02 the dollar
    // sign. Under UCS2 four hex digits make one unit: 002B0034 reads "+4", and D83D DE00 join to a
    // single character. "T-Mobile D" is no such hex text and stays as it is.
    std::string want;
  } cases[] = {
      {nullptr, nullptr, "+CNUM: \"Jo" + nul + "n\",\"+4930555\",145,,4", 0x8008,
       "\r\n+CNUM: \"Jo\xEF\xBF\xBDn\",\"+4930555\",145,,4\r\n"},
      {"AT+CSCS=\"8859-1\"\r", "OK", "+COPS: 0,0,\"R\xE9seau \xDCnion\"", 0x8008,
       "\r\n+COPS: 0,0,\"Réseau Ünion\"\r\n"},
      {nullptr, nullptr, "+CNUM: \"S\xF6" "der\",\"+4930555\",145,,4", 0x8008,
       "\r\n+CNUM: \"Söder\",\"+4930555\",145,,4\r\n"},
      {nullptr, nullptr, "+CLIP: \"+4930555\",145,,,\"S\xF6" "der\"", 0x801C,
       "\"+4930555\",145,,,\"Söder\""},
      {"at+cscs=\"GSM\"\r", "OK", "+CNUM: \"Jo" + nul + "n\",\"+4930555\",145,,4", 0x8008,
       "\r\n+CNUM: \"Jo@n\",\"+4930555\",145,,4\r\n"},
      {nullptr, nullptr, "+CLIP: \"+4930555\",145,,,\"\x1B\x65 5 \x02 \x1B\x3C" "a\x1B\x3E\x7B\"",
       0x801C, "\"+4930555\",145,,,\"€ 5 $ [a]ä\""},
      {"AT+CSCS=\"UCS2\"\r", "ERROR", "+CLIP: \"0123\",129,,,\"B" + nul + "b\"", 0x801C,
       "\"0123\",129,,,\"B@b\""},
      {"AT+CSCS=\"UCS2\"\r", "OK",
       "+CLIP: \"002B0034\",145,,,\"004A00F6007200670020D83DDE00\"", 0x801C,
       "\"+4\",145,,,\"Jörg 😀\""},
      {nullptr, nullptr, "+COPS: 0,0,\"T-Mobile D\"", 0x8008, "\r\n+COPS: 0,0,\"T-Mobile D\"\r\n"},
      {nullptr, nullptr, "+CSCS: \"8859-5\"", 0x8008, "\r\n+CSCS: \"8859-5\"\r\n"},
      {nullptr, nullptr, "+COPS: 0,0,\"\xBC\xE2\xE1\"", 0x8008, "\r\n+COPS: 0,0,\"Мтс\"\r\n"},
      {"AT+CSCS=\"PCCP437\"\r", "OK", "+COPS: 0,0,\"\x81" "ber \x9A\"", 0x8008,
       "\r\n+COPS: 0,0,\"über Ü\"\r\n"},
      {"AT+CSCS=\"HEX\"\r", "OK", "+CNUM: \"4A6F\",\"+4930555\",145", 0x8008,
       "\r\n+CNUM: \"Jo\",\"+4930555\",145\r\n"},
      {"AT+CSCS=\"8859-G\"\r", "OK", "+COPS: 0,0,\"\xC1\xE8\xDE\xED\xE1\"", 0x8008,
       "\r\n+COPS: 0,0,\"Αθήνα\"\r\n"},
      {"AT+CSCS=\"UTF-8\"\r", "OK", "+CLIP: \"1\",129,,,\"Z\xC3\xBC" "ri" + nul + "ch\"", 0x801C,
       "\"1\",129,,,\"Züri\xEF\xBF\xBD" "ch\""},
      {"AT+CSCS=\"8859-16\"\r", "OK", "+CLIP: \"0301234\",129,,,\"" + hu::test::charset_row(0xA0) + "\",0",
       0x801C, "\"0301234\",129,,,\"" + hu::test::charset_row_utf8(*latin10, 0xA0) + "\",0"},
      {"AT+CSCS=\"PCCP852\"\r", "OK", "+CLIP: \"1\",129,,,\"\x9D\xA2" "d\xAB \xAA\"", 0x801C,
       "\"1\",129,,,\"Łódź ¬\""},
      {"AT+CSCS=\"PCCP866\"\r", "OK", "+COPS: 0,0,\"\x8C\x92\x91\"", 0x8008,
       "\r\n+COPS: 0,0,\"МТС\"\r\n"},
      // Sets that cannot be converted: read as UTF-8, said once as chosen.
      {"AT+CSCS=\"PTCP154\"\r", "OK", "+COPS: 0,0,\"Caf\xC3\xA9 \xE9!\"", 0x8008,
       "\r\n+COPS: 0,0,\"Café \xEF\xBF\xBD!\"\r\n"},
      {nullptr, nullptr, "+CLIP: \"1\",129,,,\"\xC3\xA9\"", 0x801C, "\"1\",129,,,\"é\""},
      {nullptr, nullptr, "+CSCS: \"KOI8\"", 0x8008, "\r\n+CSCS: \"KOI8\"\r\n"},
      {nullptr, nullptr, "+CSCS: \"KOI8\"", 0x8008, "\r\n+CSCS: \"KOI8\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The helper is skipped for rows without a selection, whose answer is null as well.
    if (c.select) at(c.select, c.answer);
    Line(id, c.line);
    // Also used for 0x801C, as both messages carry a connection and a text.
    auto text = ExpectAs<Hf8008>(c.type);
    ASSERT_TRUE(text);
    EXPECT_EQ(id, text->connection);
    EXPECT_EQ(c.want, text->text);
  }
  EXPECT_EQ(1u, log.find("character set PTCP154 not converted").size());
  // The phone reported KOI8 twice in a row, yet it is logged once; with PTCP154 that makes two
  // entries in all.
  EXPECT_EQ(1u, log.find("character set KOI8 not converted").size());
  EXPECT_EQ(2u, log.find(" not converted").size());
}

// In this mode the task sends no 0x8019 of its own but asks the phone for its calls with kit
// request 0x000D. The growing count of these requests shows what sets one off: the connect, a call
// change, the callheld timer, a dial and the client's query.
TEST_F(HfCallTest, ListModeAsksForTheCallList) {
  hu::VirtualClock clock;
  PowerOn();
  // 0xC1 in all. Together with version 0x0106 this selects list mode; the other tests connect
  // without the 0x40 bit and get states from the indicators.
  const uint32_t ecs = 0x40 | 0x81;
  Connect(1, "1,1,0,0,4,0,3", 0x0106, ecs);
  auto frames = Sync();
  EXPECT_TRUE(States(frames).empty()) << "no state from indicators in list mode";
  // Asked at once, since the values on connect report a call.
  ASSERT_EQ(1u, KitOf(OVK_BT_HF_PRIM, 0x000D).size());
  // While the query is pending a change sends nothing.
  Line(1, "+CIEV: 3,1");
  EXPECT_TRUE(Sync().empty());
  EXPECT_EQ(1u, KitOf(OVK_BT_HF_PRIM, 0x000D).size());
  Line(1, "+CLCC: 1,0,0,0,0,\"0123\",129");
  auto entry = ExpectAs<Hf801a>(0x801A);
  ASSERT_TRUE(entry);
  EXPECT_STREQ("1,0,0,0,0,\"0123\",129", entry->text);
  // The final OK ends the query: the client gets 0x801B with 0 and the next change may ask again.
  Line(1, "OK");
  auto end = ExpectAs<Hf801b>(0x801B);
  ASSERT_TRUE(end);
  EXPECT_EQ(0, end->f2);
  // The list is over: a late entry is dropped by the dispatcher.
  Line(1, "+CLCC: 1,0,0,0,0,\"0123\",129");
  EXPECT_TRUE(Sync().empty());
  // A change now asks again, never 0x8019.
  Line(1, "+CIEV: 2,0");
  EXPECT_TRUE(States(Sync()).empty());
  ASSERT_EQ(2u, KitOf(OVK_BT_HF_PRIM, 0x000D).size());
  Line(1, "OK");  // an empty list: no call
  ASSERT_TRUE(Expect(0x801B));
  Sync();
  // callheld arms a 250 ms timer for the query.
  Line(1, "+CIEV: 4,1");
  // The line must have been handled before time moves, so that the 250 ms count from here.
  Sync();
  clock.advance_ms(249);
  Sync();
  EXPECT_EQ(2u, KitOf(OVK_BT_HF_PRIM, 0x000D).size());
  clock.advance_ms(1);
  Sync();
  // Asked at 249 + 1 ms and not before; the count was still 2 a millisecond earlier.
  EXPECT_EQ(3u, KitOf(OVK_BT_HF_PRIM, 0x000D).size());
  Line(1, "OK");
  ASSERT_TRUE(Expect(0x801B));
  // A successful dial: 2 s later the list is asked for.
  Request<Hf0008>(0x0008, [](Hf0008* r) {
    r->connection = 1;
    OvkMemFree(r->text);
    r->text = OvkStrDup("0123");
  });
  // The dial has to be out before the OK, which would otherwise answer nothing.
  Sync();
  Line(1, "OK");
  auto dial = ExpectAs<Hf800d>(0x800D);
  ASSERT_TRUE(dial);
  EXPECT_EQ(0, dial->f2);
  // The 2 s run from the phone's OK: no query at 1999 ms, the fourth one at 2000 ms.
  clock.advance_ms(1999);
  Sync();
  EXPECT_EQ(3u, KitOf(OVK_BT_HF_PRIM, 0x000D).size());
  clock.advance_ms(1);
  Sync();
  EXPECT_EQ(4u, KitOf(OVK_BT_HF_PRIM, 0x000D).size());
  // The call-state query asks the phone in list mode.
  ForConnection(0x000F, 1);
  Sync();
  EXPECT_EQ(5u, KitOf(OVK_BT_HF_PRIM, 0x000D).size());
}

// If no indicator follows a command, a timer sets the state 100 ms after the phone's OK. All three
// cases start in state 5: command 1 ends in 3, command 5 in 8 and command 3 in 7.
TEST_F(HfCallTest, CallHandlingTimersSettleTheState) {
  hu::VirtualClock clock;
  PowerOn();
  struct Case {
    uint8_t command;
    int to;  // after 100 ms
  } cases[] = {{1, 3}, {5, 8}, {3, 7}};
  for (auto c : cases) {
    SCOPED_TRACE(c.command);
    uint32_t id = Fresh(0x0104, 0x81);
    ASSERT_EQ(5, Bring(id, {"+CIEV: 2,1", "+CIEV: 3,1"}));
    Request<Hf000e>(0x000E, [&](Hf000e* r) {
      r->connection = id;
      r->f3 = c.command;
      // Shown below to reach the kit unchanged as the index.
      r->f4 = 2;
    });
    Sync();
    // The requests of earlier rounds are still recorded, so the last one is this round's.
    auto k = KitOf(OVK_BT_HF_PRIM, 0x001B).back().as<OvkBtHfPrim001b>();
    EXPECT_EQ(c.command, k.command);
    EXPECT_EQ(2, k.index);
    Line(id, "OK");
    ASSERT_TRUE(Expect(0x8015));
    // At 99 ms nothing may have been sent yet; the next millisecond completes the 100.
    clock.advance_ms(99);
    EXPECT_TRUE(States(Sync()).empty());
    clock.advance_ms(1);
    auto sent = States(Sync());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(c.to, sent[0]);
  }
}

// ---- call requests -----------------------------------------------------------------
TEST_F(HfCallTest, CallRequestChecks) {
  PowerOn();
  struct Case {
    std::vector<std::string> setup;
    // Call handling depends on these bits: command 2 is refused with 0x01 and goes out with 0x81,
    // and command 1 is refused with 0x80. Command 7 is refused even with both.
    uint32_t features;
    uint16_t request;
    uint8_t a, b;          // u8 fields (tone value; command and index)
    bool otherConnection;
    uint16_t answer;       // 0: the kit request goes out
    uint16_t result;
    uint16_t kitType;
  } cases[] = {
      {{}, 0x81, 0x0009, 0, 0, false, 0x800E, 5, 0},
      {{"+CIEV: 3,1"}, 0x81, 0x0009, 0, 0, false, 0, 0, 0x0019},
      {{"+CIEV: 3,1"}, 0x81, 0x0009, 0, 0, true, 0x800E, 3, 0},
      {{}, 0x81, 0x000A, 0, 0, false, 0x800F, 5, 0},
      {{"+CIEV: 2,1"}, 0x81, 0x000A, 0, 0, false, 0, 0, 0x001A},
      {{}, 0x81, 0x000D, 5, 0, false, 0x8013, 5, 0},
      {{"+CIEV: 2,1"}, 0x81, 0x000D, 5, 0, false, 0, 0, 0x0015},
      {{"+CIEV: 2,1"}, 0x81, 0x000D, 5, 0, true, 0x8013, 3, 0},
      {{"+CIEV: 2,1"}, 0x01, 0x000E, 2, 0, false, 0x8015, 5, 0},
      {{"+CIEV: 2,1"}, 0x81, 0x000E, 2, 0, false, 0, 0, 0x001B},
      {{"+CIEV: 2,1"}, 0x80, 0x000E, 1, 0, false, 0x8015, 5, 0},
      {{"+CIEV: 2,1"}, 0x81, 0x000E, 7, 0, false, 0x8015, 5, 0},
      {{}, 0x81, 0x000E, 1, 0, false, 0x8015, 5, 0},
      {{"+CIEV: 2,1"}, 0x81, 0x000E, 1, 0, true, 0x8015, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "request " << c.request << " fields " << (int)c.a);
    // A new connection for each case also gets rid of the request the case before left unanswered.
    uint32_t id = Fresh(0x0104, c.features);
    Bring(id, c.setup);
    // Cases share the record of kit requests, so the check is for one more than before.
    size_t before = c.kitType ? KitOf(OVK_BT_HF_PRIM, c.kitType).size() : 0;
    // Far above the numbers Fresh has handed out, so no such connection exists.
    uint32_t target = c.otherConnection ? id + 100 : id;
    if (c.request == 0x000D) {
      Request<Hf000d>(0x000D, [&](Hf000d* r) {
        r->connection = target;
        r->f3 = c.a;
      });
    } else if (c.request == 0x000E) {
      Request<Hf000e>(0x000E, [&](Hf000e* r) {
        r->connection = target;
        r->f3 = c.a;
        r->f4 = c.b;
      });
    } else {
      ForConnection(c.request, target);
    }
    if (c.answer) {
      auto a = ExpectAs<Hf8004>(c.answer);
      ASSERT_TRUE(a);
      EXPECT_EQ(target, a->connection);
      EXPECT_EQ(c.result, a->f2);
    } else {
      // No answer goes to the client here until the phone replies; Sync makes sure the request was
      // handled before counting.
      Sync();
      EXPECT_EQ(before + 1, KitOf(OVK_BT_HF_PRIM, c.kitType).size());
    }
  }
}

TEST_F(HfCallTest, DialTextAndRefusedNumbers) {
  PowerOn();
  uint32_t id = Fresh();
  auto dial = [&](const char* number) {
    Request<Hf0008>(0x0008, [&](Hf0008* r) {
      r->connection = id;
      r->f3 = 9;
      OvkMemFree(r->text);
      r->text = OvkStrDup(number);
    });
  };
  dial("+49301234");
  Sync();
  auto k = KitOf(OVK_BT_HF_PRIM, 0x0018);
  ASSERT_EQ(1u, k.size());
  EXPECT_EQ(id, k[0].as<OvkBtHfPrim0018>().connection);
  EXPECT_EQ(9, k[0].as<OvkBtHfPrim0018>().value);
  ASSERT_EQ(1u, k[0].texts.size());
  // The task adds the semicolon and the carriage return itself, which is why a number that brings
  // its own is refused further down.
  EXPECT_EQ("+49301234;\r", k[0].texts[0]);
  // An older phone: the number is announced on success.
  Line(id, "OK");
  // The number comes ahead of the dial's own answer, and the failing dial keeps the same order.
  auto number = ExpectAs<Hf801e>(0x801E);
  ASSERT_TRUE(number);
  EXPECT_STREQ("+49301234", number->text);
  auto ok = ExpectAs<Hf800d>(0x800D);
  ASSERT_TRUE(ok);
  EXPECT_EQ(0, ok->f2);
  // A failure: no number, the phone's error mapped.
  dial("0123");
  Sync();
  Line(id, "+CME ERROR: 30");
  auto none = ExpectAs<Hf801e>(0x801E);
  ASSERT_TRUE(none);
  // On failure the message still comes, but without a number; a null and an empty text both count
  // as none.
  EXPECT_TRUE(!none->text || !*none->text);
  auto failed = ExpectAs<Hf800d>(0x800D);
  ASSERT_TRUE(failed);
  // The phone's code 30 goes through HfCmeMap, which gives 6.
  EXPECT_EQ(6, failed->f2);
  // Texts that would end or chain the command never reach the phone.
  for (const char* bad : {"0123\r", "0123\nATH", "0123;+CHUP", ";"}) {
    SCOPED_TRACE(bad);
    dial(bad);
    auto refused = ExpectAs<Hf800d>(0x800D);
    ASSERT_TRUE(refused);
    EXPECT_EQ(6, refused->f2);
  }
  Sync();
  // Still the two dials from above: none of the refused texts led to a kit request.
  EXPECT_EQ(2u, KitOf(OVK_BT_HF_PRIM, 0x0018).size());
  // While an outgoing call is set up a dial is busy.
  Line(id, "+CIEV: 3,2");
  Sync();
  // State 2 is enough for the refusal, whatever the number.
  dial("0123");
  auto busy = ExpectAs<Hf800d>(0x800D);
  ASSERT_TRUE(busy);
  EXPECT_EQ(4, busy->f2);
}

TEST_F(HfTest, AtTextAndUnknownLines) {
  PowerOn();
  Connect(1, "1,0,0,0,4,0,3");
  Sync();
  Request<Hf0005>(0x0005, [](Hf0005* r) {
    r->connection = 1;
    OvkMemFree(r->text);
    r->text = OvkStrDup("AT+CNUM\r");
  });
  Sync();
  auto at = KitOf(OVK_BT_HF_PRIM, 0x001C);
  ASSERT_EQ(1u, at.size());
  // An AT text goes out as the client wrote it, with nothing added, unlike a dialled number.
  EXPECT_EQ("AT+CNUM\r", at[0].texts[0]);
  Line(1, "ERROR");
  auto r = ExpectAs<Hf8020>(0x8020);
  ASSERT_TRUE(r);
  // The phone's answer comes back whole, line ends included.
  EXPECT_STREQ("\r\nERROR\r\n", r->text);
  EXPECT_EQ(0, r->f3);
  // A result no parser takes reaches the Android side whole on state value 8.
  Line(1, "+XAPL=iPhone,2");
  auto text = ExpectAs<Hf8008>(0x8008);
  ASSERT_TRUE(text);
  EXPECT_EQ(1u, text->connection);
  EXPECT_STREQ("\r\n+XAPL=iPhone,2\r\n", text->text);
  // While the kit sets the link up it is dropped.
  ovk::test::KitHfConnectionState(1, 1, 3);
  Line(1, "+XAPL=iPhone,2");
  EXPECT_TRUE(Sync().empty());
  // Pass-through mode: every line, OK included.
  ovk::test::KitHfMode(OVK_BT_HF_MODE_PASS_THROUGH);
  Line(1, "OK");
  auto pass = ExpectAs<Hf8008>(0x8008);
  ASSERT_TRUE(pass);
  EXPECT_STREQ("\r\nOK\r\n", pass->text);
  // Back to normal first, since in pass-through mode the +BSIR line would arrive as it is and not
  // be parsed.
  ovk::test::KitHfMode(0);
  // In-band ring setting.
  ovk::test::KitHfConnectionState(1, 1, 8);
  Line(1, "+BSIR: 0");
  auto bsir = ExpectAs<Hf8008>(0x8008);
  ASSERT_TRUE(bsir);
  // This text is built by the task from the parsed value; the phone's line had a colon and a
  // blank.
  EXPECT_STREQ("+BSIR=0", bsir->text);
}

// ---- audio and link policy ------------------------------------------------------------
TEST_F(HfTest, IncomingAudioWhileOffIsRejected) {
  auto* e = Kit<OvkBtHfPrim800c>(0x800C);
  e->connection = 1;
  Inject(OVK_BT_HF_PRIM, e);
  Idle();
  auto r = KitOf(OVK_BT_HF_PRIM, 0x0008);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(15u, r[0].as<OvkBtHfPrim0008>().result);
}

// Follows the audio link from the phone's offer to its end. The SCO handler exists just between
// the up and the down event, and a packet is sent back only in that time.
TEST_F(HfTest, AudioLoopsScoPacketsBackWhileUp) {
  PowerOn();
  Connect(1, "1,0,0,0,4,0,3");
  Sync();
  auto* in = Kit<OvkBtHfPrim800c>(0x800C);
  in->connection = 1;
  Inject(OVK_BT_HF_PRIM, in);
  Idle();
  EXPECT_EQ(0u, KitOf(OVK_BT_HF_PRIM, 0x0008)[0].as<OvkBtHfPrim0008>().result);
  // The client asks for audio too; its request leads to 0x0007 and is answered once the link is
  // up.
  ForConnection(0x0003, 1);
  Sync();
  ASSERT_EQ(1u, KitOf(OVK_BT_HF_PRIM, 0x0007).size());
  auto* up = Kit<OvkBtHfPrim800a>(0x800B);
  up->connection = 1;
  up->handle = 0x0042;
  // Supplier 0x0010 with code 0, which Kit left zeroed, is the pair that maps to success.
  up->supplier = 0x0010;
  Inject(OVK_BT_HF_PRIM, up);
  auto a = ExpectAs<Hf8004>(0x8004);
  ASSERT_TRUE(a);
  EXPECT_EQ(1u, a->connection);
  EXPECT_EQ(0, a->f2);
  EXPECT_EQ(std::vector<uint16_t>{0x0042}, ovk::test::KitScoHandlers());
  std::vector<uint8_t> data(60);
  // The cast keeps the low byte: i = 37 gives 259, stored as 3. Neighbouring bytes differ, so a
  // shifted or cut payload would not compare equal.
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7);
  ovk::test::KitScoInject(0x0042, data);
  ovk::test::KitScoInject(0x0043, data);  // no handler: not looped
  Idle();
  auto sent = ovk::test::KitScoSent();
  ASSERT_EQ(1u, sent.size());
  // The packet starts with the handle, low byte first, then the length of 60, followed by the
  // data.
  std::vector<uint8_t> want = {0x42, 0x00, 60};
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(want, sent[0]);
  // Up already: answered at once.
  ForConnection(0x0003, 1);
  auto again = ExpectAs<Hf8004>(0x8004);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->f2);
  ForConnection(0x0004, 1);
  Sync();
  // Counted while the link is still up; the client's answer waits for the down event.
  ASSERT_EQ(1u, KitOf(OVK_BT_HF_PRIM, 0x0009).size());
  auto* down = Kit<OvkBtHfPrim800a>(0x800E);
  down->connection = 1;
  down->handle = 0x0042;
  down->supplier = 0x0010;
  Inject(OVK_BT_HF_PRIM, down);
  auto d = ExpectAs<Hf8004>(0x8006);
  ASSERT_TRUE(d);
  EXPECT_EQ(0, d->f2);
  EXPECT_TRUE(ovk::test::KitScoHandlers().empty());
  ovk::test::KitScoInject(0x0042, data);
  Idle();
  // Still the one packet from before: with the handler gone the second is not sent back.
  EXPECT_EQ(1u, ovk::test::KitScoSent().size());
}

TEST_F(HfTest, LinkPolicyWithoutSniffForTwentySeconds) {
  hu::VirtualClock clock;
  PowerOn();
  auto event = [&](uint16_t policy) {
    auto* e = Kit<OvkBtCmPrim8706>(0x8706);
    e->supplier = 0x000C;
    e->addr = Phone();
    e->policy = policy;
    Inject(OVK_BT_CM_PRIM, e);
    Idle();
  };
  // 0x0003 lacks the 0x0004 bit, so there is nothing to take away and no request is made.
  event(0x0003);
  EXPECT_TRUE(KitOf(OVK_BT_CM_PRIM, 0x0120).empty());
  event(0x0005);
  auto w = KitOf(OVK_BT_CM_PRIM, 0x0120);
  ASSERT_EQ(1u, w.size());
  auto first = w[0].as<OvkBtCmPrim0120>();
  EXPECT_EQ(HfQueue(), first.queue);
  EXPECT_TRUE(Same(Phone(), first.addr));
  EXPECT_EQ(1, first.mode);
  // 0x0005 without 0x0004 leaves 0x0001; the full value is kept for the restore.
  EXPECT_EQ(0x0001, first.policy);
  // One millisecond short of the 20 s, so the count must not have moved.
  clock.advance_ms(19999);
  Idle();
  EXPECT_EQ(1u, KitOf(OVK_BT_CM_PRIM, 0x0120).size());
  clock.advance_ms(1);
  Idle();
  w = KitOf(OVK_BT_CM_PRIM, 0x0120);
  ASSERT_EQ(2u, w.size());
  EXPECT_EQ(0x0005, w[1].as<OvkBtCmPrim0120>().policy);
  EXPECT_TRUE(Same(Phone(), w[1].as<OvkBtCmPrim0120>().addr));
}

// The link goes while its audio is up: the SCO handle goes with it, so a
// packet for it (or for a later link given the same handle) is not looped.
TEST_F(HfTest, DisconnectWithAudioUpUnregistersTheScoHandler) {
  PowerOn();
  Connect(1, "1,0,0,0,4,0,3");
  Sync();
  // Reported as 0x800A, which the client hears as 0x8005; the audio test uses 0x800B and gets
  // 0x8004.
  auto* up = Kit<OvkBtHfPrim800a>(0x800A);
  up->connection = 1;
  up->handle = 0x0042;
  up->supplier = 0x0010;
  Inject(OVK_BT_HF_PRIM, up);
  ASSERT_TRUE(ExpectAs<Hf8004>(0x8005));
  EXPECT_EQ(std::vector<uint16_t>{0x0042}, ovk::test::KitScoHandlers());
  ovk::test::KitHfDisconnect(1, false);
  // The task has handled the disconnect by the time this arrives, so the handler list can be
  // checked.
  ASSERT_TRUE(Expect(0x8003));
  Idle();
  EXPECT_TRUE(ovk::test::KitScoHandlers().empty());
  ovk::test::KitScoInject(0x0042, std::vector<uint8_t>(10, 1));
  Idle();
  EXPECT_TRUE(ovk::test::KitScoSent().empty());
}

// A second sniff-mode event while a restore waits: the older restore never
// puts back its value over the newer one; another link's value is put back
// at once rather than lost.
TEST_F(HfTest, LinkPolicyRestoreNeverOverwritesANewerSetting) {
  hu::VirtualClock clock;
  PowerOn();
  OvkBdAddr other = Phone();
  // Flips one bit, 0x123456 to 0x123446, so the two links differ in the lap alone.
  other.lap ^= 0x10;
  auto event = [&](const OvkBdAddr& a, uint16_t policy) {
    auto* e = Kit<OvkBtCmPrim8706>(0x8706);
    e->supplier = 0x000C;
    e->addr = a;
    e->policy = policy;
    Inject(OVK_BT_CM_PRIM, e);
    Idle();
  };
  // Lists the policy writes in the order made, as pairs of lap and policy.
  auto writes = [&] {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    for (auto& r : KitOf(OVK_BT_CM_PRIM, 0x0120))
      out.emplace_back(r.as<OvkBtCmPrim0120>().addr.lap, r.as<OvkBtCmPrim0120>().policy);
    return out;
  };
  const uint32_t p = Phone().lap, o = other.lap;
  event(Phone(), 0x0005);
  // Halfway through the first wait, so the two restore times, 20 s and 30 s, lie apart.
  clock.advance_ms(10000);
  Idle();
  event(Phone(), 0x0007);  // newer setting of the same link
  using W = std::vector<std::pair<uint32_t, uint16_t>>;
  EXPECT_EQ((W{{p, 0x0001}, {p, 0x0003}}), writes());
  clock.advance_ms(10000);  // the first restore would be due now
  Idle();
  // Nothing at 20 s: the newer event has replaced the first restore.
  EXPECT_EQ(2u, writes().size());
  clock.advance_ms(10000);
  Idle();
  // At 30 s the newer value 0x0007 comes back, and 0x0005 is not written at any point.
  EXPECT_EQ((W{{p, 0x0001}, {p, 0x0003}, {p, 0x0007}}), writes());
  // Starts the list anew, so the expected writes below cover just the second part.
  ovk::test::KitRequestsClear();
  event(Phone(), 0x0005);
  event(other, 0x0004);  // another link: the first one's value comes back now
  EXPECT_EQ((W{{p, 0x0001}, {p, 0x0005}, {o, 0x0000}}), writes());
  // Only the other link's value is still waiting; the first one was put back when the other's
  // event came and is not written again.
  clock.advance_ms(20000);
  Idle();
  EXPECT_EQ((W{{p, 0x0001}, {p, 0x0005}, {o, 0x0000}, {o, 0x0004}}), writes());
}

// Every client registered for the hands-free class hears the task's answers.
TEST_F(HfTest, AnswersReachEveryHandsFreeClient) {
  btipc::Client second;
  ASSERT_TRUE(second.connect());
  ASSERT_TRUE(second.registerFor(26, 0, 0x053A));
  // The first client hears every probe; the second once its row is set.
  bool registered = false;
  // Up to 250 tries of 20 ms each, about 5 s, before the test gives up.
  for (int i = 0; i < 250 && !registered; i++) {
    // Sent again in each round, because a probe sent before the second client is registered does
    // not reach it.
    peer_put_message_by_socket(HF_ANDROID_QUEUE, 0x053A, btipc::NewMessage(0x053A, 0x8007));
    registered = second.receive(20).has_value();
  }
  ASSERT_TRUE(registered);
  ForConnection(0x0003, 5);  // off: answered with 1 at once
  // Both clients must get the one answer, although only the first sent the request.
  for (btipc::Client* c : {&hf_, &second}) {
    auto f = FrameExpect::Expect(*c, 0x8004, 10000);  // past the probes
    ASSERT_TRUE(f);
    EXPECT_EQ(5u, Decode<Hf8004>(*f)->connection);
  }
}

}  // namespace
