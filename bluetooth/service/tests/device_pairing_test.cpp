// The device service as pairing agent and information source, end to end:
// security-controller events and Android requests over the socket link,
// the kit's stand-in tasks recording the service's kit requests.
#include <hu/sqlshell.h>
#include <ovk/btpairing.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "device_fixture.h"

namespace {

// Drives the device service from both sides: kit events are put into its queue, Android requests
// go over the socket client, and the answers are checked together with the kit requests recorded
// meanwhile. PairingTest holds the common helpers and ChannelTest adds those for channel searches.
// A flow usually switches the service on, clears the recorded requests, provokes something,
// collects the answers and then looks at what the kit was asked. Messages that Sync or StepUntil
// come across are put in kept_, which Next empties first. The service sleeps on a virtual clock,
// which the tests move.
const uint8_t kUuid[16] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                           0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// Drain and Await move the virtual clock while nothing comes. A test that measures a delay must
// therefore use DrainStill, Advance or StepUntil, or part of the delay has passed before it looks.
class PairingTest : public DeviceServiceClockTest {
 protected:
  // Pairing request of the kit's security controller.
  void Ask(uint16_t type, const OvkBdAddr& a, const char* name = "Phone", uint8_t io = 1,
           uint8_t auth = 3, uint32_t value = 0, uint8_t autoAccept = 0, uint8_t addrType = 0,
           uint8_t local = 4) {
    // One record layout serves all the pairing requests sent here, from 0x8000 to 0x8010; only the
    // type differs. The default auth of 3 is a remote that asks for MITM protection.
    auto* m = Kit<OvkBtScPrim8000>(type);
    m->classOfDevice = 0x5A020C;
    m->addr = a;
    // A name too long for the field is cut and still terminated.
    snprintf(m->name, sizeof m->name, "%s", name);
    m->ioCapability = io;
    m->authRequirements = auth;
    m->value = value;
    m->autoAccept = autoAccept;
    m->addressType = addrType;
    m->localRequirements = local;
    Inject(OVK_BT_SC_PRIM, m);
  }
  void BondResult(uint16_t type, const OvkBdAddr& a, uint16_t result, uint16_t supplier = 0) {
    // This result has a layout of its own without a supplier, so the supplier argument has no
    // effect for it.
    if (type == 0x8006) {
      auto* m = Kit<OvkBtScPrim8006>(0x8006);
      m->result = result;
      m->addr = a;
      Inject(OVK_BT_SC_PRIM, m);
      return;
    }
    auto* m = Kit<OvkBtScPrim8001>(type);
    m->result = result;
    m->supplier = supplier;
    m->addr = a;
    Inject(OVK_BT_SC_PRIM, m);
  }
  // The fill argument is a plain function pointer, so a lambda passed here cannot capture. Callers
  // that need an address write it out again inside the lambda.
  template <class T>
  void InjectCm(uint16_t type, void (*fill)(T*) = nullptr) {
    auto* m = Kit<T>(type);
    if (fill) fill(m);
    Inject(OVK_BT_CM_PRIM, m);
  }
  void Result871b(uint16_t result) {
    auto* m = Kit<OvkBtCmPrim8500>(0x871B);
    m->result = result;
    Inject(OVK_BT_CM_PRIM, m);
  }
  // Everything the client was sent up to now, in order (30 s of real time at
  // most). The service may sleep on the virtual clock meanwhile: moved on
  // while nothing comes, once it waits.
  std::vector<Got> Drain() {
    std::vector<Got> out;
    // What earlier helpers set aside is older than anything still in the socket, so it goes first.
    while (!kept_.empty())
      if (auto g = Next()) out.push_back(*g);
    // The state query serves as an end mark: its answer 0x8002 stops the collection and is not
    // part of the result.
    Send(0x0002);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      auto g = Next(20);
      if (!g) {
        // The clock moves one millisecond, and only once the service is seen sleeping on it. A
        // pause of 5 ms therefore takes about five empty rounds.
        if (clock_.wait_sleepers(1, 20)) clock_.advance_ms(1);
        continue;
      }
      if (g->type == 0x8002) {
        Idle();
        return out;
      }
      out.push_back(*g);
    }
    ADD_FAILURE() << "no answer to the state query";
    return out;
  }
  // The first message of this type (30 s of real time at most), the clock
  // moved while none comes.
  Got Await(uint16_t type) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      auto g = Next(20);
      if (!g) {
        if (clock_.wait_sleepers(1, 20)) clock_.advance_ms(1);
        continue;
      }
      // Messages of other types that come first are dropped, not kept for Next, so a test that
      // needs them must use Drain.
      if (g->type == type) return *g;
    }
    ADD_FAILURE() << std::hex << "no 0x" << type;
    return Got{};
  }
  // The same without moving the clock, for flows that arm a timer.
  std::vector<Got> DrainStill() {
    // Sync has put everything sent before the state answer into kept_, so the loop below reads
    // without waiting on the socket.
    Sync();
    std::vector<Got> out;
    while (!kept_.empty())
      if (auto g = Next()) out.push_back(*g);
    return out;
  }
  // The returned Got shares ownership of the decoded message, so it stays valid when the vector is
  // a temporary, as in Find(Drain(), type).
  static std::optional<Got> Find(const std::vector<Got>& all, uint16_t type) {
    for (const Got& g : all)
      if (g.type == type) return g;
    return std::nullopt;
  }
  static size_t Count(const std::vector<Got>& all, uint16_t type) {
    size_t n = 0;
    for (const Got& g : all) n += g.type == type;
    return n;
  }
  // Moves the clock from one deadline to the next, each step once the clock
  // has settled (the service waits), until done() or until the clock has
  // moved limit_ns; then the virtual time it moved. A message that comes
  // meanwhile is kept for Next.
  int64_t StepUntil(const std::function<bool()>& done, int64_t limit_ns) {
    const int64_t begun = hu_clock_monotonic_ns();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
      // Messages are taken before the clock moves, and done() is asked again after each one. That
      // stops the clock at the moment of the answer when done is Answered().
      if (auto f = client_.receive(0)) {
        kept_.push_back(*f);
        continue;
      }
      if (!clock_.wait_sleepers(1, 5)) continue;
      uint64_t before = 0, after = 0;
      // The deadline and its count are read twice around a second check that the service sleeps.
      // If either changed, a new wait came in between and the step is tried again, so the clock
      // does not jump past it.
      const int64_t next = hu_clock_next_deadline_ns(&before);
      // Seen settled again with the same waits: nothing slipped in between.
      if (!clock_.wait_sleepers(1, 0) || hu_clock_next_deadline_ns(&after) != next || after != before) continue;
      const int64_t now = hu_clock_monotonic_ns();
      // It stops before a deadline beyond the limit, not at the limit. With a limit of 2 s and
      // deadlines at 1.95 s and 2.05 s it returns 1.95 s.
      if (next < 0 || next - begun > limit_ns) break;
      // A deadline that is already due gives a step of 0, not a step back.
      clock_.advance(std::chrono::nanoseconds(next > now ? next - now : 0));
    }
    return hu_clock_monotonic_ns() - begun;
  }
  // It looks only at kept_, not at the socket, so it becomes true through StepUntil, which fills
  // kept_.
  bool Answered() { return !kept_.empty(); }
  std::vector<ovk::test::KitRequest> KitTypes(uint16_t primClass, uint16_t type) {
    std::vector<ovk::test::KitRequest> out;
    for (auto& r : KitOf(primClass))
      if (r.type == type) out.push_back(r);
    return out;
  }
  Bytes AddrOnly(const OvkBdAddr& a) {
    Bytes b;
    PutAddr(b, a);
    return b;
  }
  // A message of the converters' layout, encoded as the Android side does.
  void SendMsg(const void* m) {
    ASSERT_TRUE(client_.sendPayload(0, DEVICE_SERVICE_PRIM, btipc::Encode(DEVICE_SERVICE_PRIM, m)));
  }
  void SendPin(const OvkBdAddr& a, const std::string& digits) {
    DeviceServiceMsg0027 m{};
    m.type = 0x0027;
    m.queue = 0xB100;
    m.addr = a;
    m.len = (uint8_t)digits.size();
    // The record points into the caller's string without a copy. This holds because SendMsg
    // encodes the record before it returns.
    m.pin = reinterpret_cast<uint8_t*>(const_cast<char*>(digits.data()));
    SendMsg(&m);
  }
  // The Android side answers with requests that carry only an address.
  void SendAddr(uint16_t type, const OvkBdAddr& a, uint16_t requester = 0xB100) {
    Send(type, AddrOnly(a), requester);
  }
  void OpenDb() { ASSERT_TRUE(SecDbOpen(SECDB_PATH)); }
  // Fields not given here are stored as zero. The database must have been opened with OpenDb.
  void StoreRow(const OvkBdAddr& a, uint8_t authorised, uint16_t leKeyValid = 0) {
    SecurityDbEntry e{};
    e.addr = a;
    e.authorised = authorised;
    e.leKeyValid = leKeyValid;
    ASSERT_TRUE(SecDbInsertDevice(&e));
  }
};

TEST_F(PairingTest, PinPairingStartedByThePhone) {
  SwitchOn();
  ClearKit();
  const OvkBdAddr a = Addr(0x111111);
  Ask(0x8000, a, "Phone");
  // The address is new to the service, so three messages come in a fixed order: 0x802F, the name
  // in 0x8032, and the PIN request 0x803A.
  auto asked = Drain();
  ASSERT_EQ(3u, asked.size());
  EXPECT_EQ(0x802F, asked[0].type);
  EXPECT_EQ(0x8032, asked[1].type);
  EXPECT_STREQ("Phone", asked[1].as<DeviceServiceMsg8032>().text);
  EXPECT_EQ(0x803A, asked[2].type);
  EXPECT_TRUE(Same(a, asked[2].as<DeviceServiceMsg8004>().addr));

  SendPin(a, "1234");
  EXPECT_EQ(1, ExpectU8(0x8027));
  auto pins = KitTypes(OVK_BT_SC_PRIM, 0x0003);
  ASSERT_EQ(1u, pins.size());
  auto pin = pins[0].as<OvkBtScPrim0003>();
  EXPECT_EQ(1, pin.accept);
  EXPECT_EQ(1, pin.accept2);
  EXPECT_EQ(4, pin.pinLength);
  EXPECT_EQ(0, memcmp("1234", pin.pin, 4));
  EXPECT_TRUE(Same(a, pin.addr));

  // The bond completes: announced, the kit told, the information search
  // follows after the seeded delay.
  OvkRandom* random = OvkRandomCreate();
  // The test draws from a source of the same seed as the service. The mask leaves 0 to 3, so the
  // delay is 2000, 2500, 3000 or 3500 ms; a draw ending in binary 10 gives 3000.
  int64_t delay = 2000 + 500 * (OvkRandomNext(random) & 3);
  OvkRandomDestroy(random);
  ClearKit();
  BondResult(0x8006, a, 0);
  // Drain would move the clock here and use up part of the delay that is measured below.
  auto done = DrainStill();
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(0x8037, done[0].type);
  auto v19 = KitTypes(OVK_BT_SC_PRIM, 0x0019);
  ASSERT_EQ(1u, v19.size());
  EXPECT_EQ(0u, v19[0].as<OvkBtScPrim0019>().value);
  // The pairing bits are gone: another answer finds nothing to answer.
  SendPin(a, "1234");
  EXPECT_EQ(0, ExpectU8(0x8027));
  // The delay is checked from both sides: one millisecond before its end there is no search yet,
  // and the last millisecond starts it.
  Advance(delay - 1);
  EXPECT_TRUE(KitTypes(OVK_BT_SD_PRIM, 0x0005).empty());
  Advance(1);
  ASSERT_EQ(1u, KitTypes(OVK_BT_SD_PRIM, 0x0005).size());

  // A second phone's PIN of 17 bytes reaches the kit as a rejection.
  const OvkBdAddr b = Addr(0x222222);
  Ask(0x8000, b);
  Drain();
  ClearKit();
  // The Android side still gets 1, because there was a pending request to answer. The refusal
  // shows only in the request to the kit, with accept 0 and no digits.
  SendPin(b, "12345678901234567");
  EXPECT_EQ(1, ExpectU8(0x8027));
  pins = KitTypes(OVK_BT_SC_PRIM, 0x0003);
  ASSERT_EQ(1u, pins.size());
  EXPECT_EQ(0, pins[0].as<OvkBtScPrim0003>().accept);
  EXPECT_EQ(0, pins[0].as<OvkBtScPrim0003>().pinLength);
}

TEST_F(PairingTest, NumericComparisonAndConsentAnswerThemselvesOnlyWhenSafe) {
  SwitchOn();
  // A row ends in one of two ways: the service answers the kit by itself, or it asks the Android
  // side with 0x8040. The fields accept and flag are checked for the first, mitm for the second.
  struct Case {
    const char* what;
    uint16_t event;
    int entry;  // 0 none, 1 kind bit 5 clear, 2 kind bit 5 set
    bool bonding;
    uint8_t local, auth, io, autoAccept;
    bool automatic;
    uint8_t accept, flag, mitm;
  };
  // An auth of 3 or 5 asks for MITM protection, 0 and 4 do not, and an autoAccept of 1 overrides
  // the demand. Without an earlier entry the automatic answer has accept 0 and flag 1. An entry
  // with kind bit 5 clear gives 1 and 0, one with the bit set gives 1 and 1.
  const Case cases[] = {
      {"new device, no MITM demand", 0x800D, 0, false, 4, 0, 3, 0, true, 0, 1, 0},
      {"known device", 0x800D, 1, false, 4, 4, 3, 0, true, 1, 0, 0},
      {"known device, security flag", 0x800D, 2, false, 4, 0, 3, 0, true, 1, 1, 0},
      {"stronger local requirement", 0x800D, 1, false, 5, 0, 1, 0, false, 0, 0, 0},
      {"remote asks for MITM", 0x800D, 1, false, 4, 3, 1, 0, false, 0, 0, 1},
      {"our own bonding runs", 0x800D, 1, true, 4, 0, 3, 0, false, 0, 0, 0},
      {"consent, no MITM demand", 0x800E, 0, false, 4, 0, 3, 0, true, 0, 1, 0},
      {"consent, remote asks for MITM", 0x800E, 1, false, 4, 5, 2, 0, false, 0, 0, 1},
      {"consent with the auto-accept byte", 0x800E, 0, false, 5, 5, 2, 1, true, 0, 1, 0},
  };
  uint32_t lap = 0x300000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new address for each case keeps the entries and pending requests of earlier cases out of
    // it.
    const OvkBdAddr a = Addr(++lap);
    // Kind 0x10 has bit 5 (0x20) clear, while the link event below leads to 0x30, where it is set.
    if (c.entry == 1) SearchResult(a, "Known", 0x10);
    if (c.entry == 2) {
      auto* u = Kit<OvkBtCmPrim8721>(0x8721);
      u->addr = a;
      u->addressFlag = 1;  // kind 0x30
      Inject(OVK_BT_CM_PRIM, u);
    }
    if (c.bonding) {
      // The bonding request is the address, a 32-bit value and the out-of-band byte. Once it runs,
      // the same request that was accepted silently has to be shown to the user.
      Bytes b = AddrOnly(a);
      PutU32(b, 0);
      b.push_back(0);
      Send(0x0013, b);
    }
    // The entry and the bonding cause messages and kit requests of their own; they are taken away
    // so that only the effect of the pairing request is counted.
    Drain();
    ClearKit();
    Ask(c.event, a, "Phone", c.io, c.auth, 654321, c.autoAccept, /*addrType*/ 1, c.local);
    auto got = Drain();
    uint16_t answer = c.event == 0x800D ? 0x0011 : 0x0012;
    auto sc = KitTypes(OVK_BT_SC_PRIM, answer);
    auto ask = Find(got, 0x8040);
    if (c.automatic) {
      ASSERT_EQ(1u, sc.size());
      // The answers 0x0011 and 0x0012 are both read through the layout of 0x0010.
      auto m = sc[0].as<OvkBtScPrim0010>();
      EXPECT_EQ(c.accept, m.accept);
      EXPECT_EQ(c.flag, m.flag);
      EXPECT_TRUE(Same(a, m.addr));
      EXPECT_FALSE(ask);
    } else {
      EXPECT_TRUE(sc.empty());
      ASSERT_TRUE(ask);
      // Field a is the MITM demand and b the kind of question: 0 for passkey entry, 1 for
      // comparison, 2 for a passkey to display, 3 for consent. Field c carries the number and is 0
      // for consent, even though the event held 654321.
      const auto& m = ask->as<DeviceServiceMsg8040>();
      EXPECT_EQ(c.mitm, m.a);
      EXPECT_EQ(c.event == 0x800D ? 1 : 3, m.b);
      EXPECT_EQ(c.event == 0x800D ? 654321u : 0u, m.c);
    }
    if (c.bonding) {  // end the bonding before the next case
      BondResult(0x8001, a, 1, 0x0021);
      Drain();
    }
  }
}

TEST_F(PairingTest, BondRequestRefusalsAndResultCodes) {
  const OvkBdAddr a = Addr(0x400001);
  auto bond = [&](const OvkBdAddr& x, uint8_t oob = 0) {
    Bytes b = AddrOnly(x);
    PutU32(b, 0);
    b.push_back(oob);
    Send(0x0013, b);
  };
  // The service is still off, so the bonding is refused with code 1.
  bond(a);
  EXPECT_EQ(1u, Expect(0x8039).as<DeviceServiceMsg8026>().a);
  SwitchOn();
  // Request 0x0008 starts what makes the next bonding fail with code 5, and 0x0009 ends it again.
  // Await lets the start be announced before the bonding is tried.
  Bytes start{0};
  PutU32(start, 0);
  Send(0x0008, start);
  EXPECT_EQ(1, ExpectU8(0x8008));
  Await(0x802D);
  ClearKit();
  bond(a);
  EXPECT_EQ(5u, Expect(0x8039).as<DeviceServiceMsg8026>().a);
  Send(0x0009);
  EXPECT_EQ(1, ExpectU8(0x8009));
  const OvkBdAddr le = Addr(0x400002);
  SearchResult(le, "Tag", 0x08);  // device kind value 1
  Drain();
  ClearKit();
  bond(le);
  EXPECT_EQ(8u, Expect(0x8039).as<DeviceServiceMsg8026>().a);
  // The refusal was made by the service alone; the security controller was not asked.
  EXPECT_TRUE(KitOf(OVK_BT_SC_PRIM).empty());

  struct Case {
    uint16_t result, supplier;
    uint32_t code;
  };
  // The result has to be read together with its supplier. Result 0 is a success with supplier
  // 0x0021, but with 0x0005 it becomes code 4. Result 1 from 0x0021 and result 0x05 from supplier
  // 0 both become 1, 0x18 and 0x22 become 2, and the remaining ones become 4.
  const Case cases[] = {{0, 0x0021, 0}, {1, 0x0021, 1}, {7, 0x0021, 4}, {0x05, 0, 1},
                        {0x18, 0, 2},   {0x22, 0, 2},   {0x06, 0, 4},   {0, 0x0005, 4}};
  uint32_t lap = 0x410000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.result << "/" << c.supplier);
    const OvkBdAddr x = Addr(++lap);
    ClearKit();
    // The out-of-band byte is set just for the row that succeeds, so that row also covers the
    // extra kit request made before the bonding.
    bond(x, c.code == 0 ? 1 : 0);
    Drain();
    auto sc = KitOf(OVK_BT_SC_PRIM);
    ASSERT_FALSE(sc.empty());
    // The bonding request comes last, after any 0x0019, and carries the service's own queue so
    // that the result returns there.
    EXPECT_EQ(0x0001, sc.back().type);
    EXPECT_EQ(queue_, sc.back().as<OvkBtScPrim0001>().queue);
    EXPECT_TRUE(Same(x, sc.back().as<OvkBtScPrim0001>().addr));
    if (c.code == 0) {  // the out-of-band flag asked for value 2 first
      ASSERT_EQ(2u, sc.size());
      EXPECT_EQ(2u, sc[0].as<OvkBtScPrim0019>().value);
    }
    ClearKit();
    BondResult(0x8001, x, c.result, c.supplier);
    Got g = Expect(0x8039);
    EXPECT_EQ(c.code, g.as<DeviceServiceMsg8026>().a);
    EXPECT_TRUE(Same(x, g.as<DeviceServiceMsg8026>().addr));
    if (c.code == 0) {
      EXPECT_TRUE(Same(x, Await(0x8037).as<DeviceServiceMsg8004>().addr));
      // After a bonding that this side asked for, the information search does not wait for the
      // seeded delay used when the phone started the pairing.
      Idle();
      EXPECT_EQ(1u, KitTypes(OVK_BT_SD_PRIM, 0x0005).size());  // at once
    }
    // The value goes back to 0 after a success as well as after a failure, so a 2 set for one
    // out-of-band bonding does not last into the next.
    auto v19 = KitTypes(OVK_BT_SC_PRIM, 0x0019);
    ASSERT_EQ(1u, v19.size());
    EXPECT_EQ(0u, v19[0].as<OvkBtScPrim0019>().value);
  }
}

TEST_F(PairingTest, PasskeyAnswersNeverLogTheDigits) {
  SwitchOn();
  const OvkBdAddr a = Addr(0x500001);
  Ask(0x800B, a, "Phone", 1, 3);
  auto got = Drain();
  auto ask = Find(got, 0x8040);
  ASSERT_TRUE(ask);
  EXPECT_EQ(1, ask->as<DeviceServiceMsg8040>().a);  // MITM
  EXPECT_EQ(0, ask->as<DeviceServiceMsg8040>().b);
  ClearKit();
  {
    hu::LogCapture log;
    SendPin(a, "0123");
    EXPECT_EQ(1, ExpectU8(0x8027));
    auto pk = KitTypes(OVK_BT_SC_PRIM, 0x000F);
    ASSERT_EQ(1u, pk.size());
    EXPECT_EQ(1, pk[0].as<OvkBtScPrim000f>().accept);
    // The kit takes the passkey as a number, so "0123" arrives as 123 while the log counts four
    // characters.
    EXPECT_EQ(123u, pk[0].as<OvkBtScPrim000f>().passkey);
    EXPECT_TRUE(log.contains("4 characters", "lfa_device_service"));
    // Searching for "123" finds the typed text "0123" as well as the number 123.
    EXPECT_FALSE(log.contains("123", "lfa_device_service"));
  }
  ClearKit();
  SendPin(a, "");
  // An empty passkey is answered with 0, yet the kit still gets a refusal, so the pairing is not
  // left waiting there.
  EXPECT_EQ(0, ExpectU8(0x8027));
  auto pk = KitTypes(OVK_BT_SC_PRIM, 0x000F);
  ASSERT_EQ(1u, pk.size());
  EXPECT_EQ(0, pk[0].as<OvkBtScPrim000f>().accept);
  EXPECT_EQ(0u, pk[0].as<OvkBtScPrim000f>().passkey);
  // Notifications: the passkey goes to the Android side for display only.
  Ask(0x800C, Addr(0x500002), "Phone", 3, 0, 777777);
  auto shown = Find(Drain(), 0x8040);
  ASSERT_TRUE(shown);
  EXPECT_EQ(2, shown->as<DeviceServiceMsg8040>().b);
  EXPECT_EQ(777777u, shown->as<DeviceServiceMsg8040>().c);
}

TEST_F(PairingTest, CancelBondingAnswersTheKitByThePendingKindThenDropsTheLink) {
  SwitchOn();
  struct Case {
    const char* what;
    uint16_t event;  // 0: no pending kind
    uint16_t answer;
  };
  // The answer sent to the kit must be of the type that belongs to the pending request. With none
  // pending the service sends 0x000C, which carries the service's queue.
  const Case cases[] = {{"PIN", 0x8000, 0x0003},          {"passkey entry", 0x800B, 0x000F},
                        {"comparison", 0x800D, 0x0011},   {"notification", 0x800C, 0x0010},
                        {"consent", 0x8010, 0x0012},      {"nothing pending", 0, 0x000C}};
  uint32_t lap = 0x600000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OvkBdAddr a = Addr(++lap);
    // An auth of 3 and a local requirement of 5 keep the comparison from answering itself.
    // Otherwise nothing would be pending when the cancel comes.
    if (c.event) Ask(c.event, a, "Phone", 1, 3, 42, 0, 0, 5);
    Drain();
    ClearKit();
    SendAddr(0x0014, a);
    EXPECT_EQ(1, ExpectU8(0x8014));
    auto sc = KitOf(OVK_BT_SC_PRIM);
    ASSERT_EQ(1u, sc.size());
    EXPECT_EQ(c.answer, sc[0].type);
    // The answer types have different layouts, so the refusal is read from the raw bytes: accept
    // is the byte right after the 16-bit type.
    if (c.answer == 0x000C)
      EXPECT_EQ(queue_, sc[0].as<OvkBtScPrim0002>().queue);
    else
      EXPECT_EQ(0, sc[0].bytes[2]);  // accept 0
    auto drop = KitTypes(OVK_BT_CM_PRIM, 0x0043);
    ASSERT_EQ(1u, drop.size());
    EXPECT_TRUE(Same(a, drop[0].as<OvkBtCmPrim0043>().addr));
    // The cancel was answered before the link drop was confirmed. The confirm leads to a second
    // answer, 0x8012, which is 1 for result 0 and 0 for result 9.
    Result871b(c.event ? 0 : 9);
    EXPECT_EQ(c.event ? 1 : 0, ExpectU8(0x8012));
  }
  // Reject and confirm answer 1 only for the kinds they serve.
  const OvkBdAddr p = Addr(0x610001), n = Addr(0x610002);
  Ask(0x8000, p);
  Ask(0x800C, n, "Phone", 3, 0, 5);
  Drain();
  ClearKit();
  // Address p has a PIN request pending and n a notification. Request 0x0028 serves the first but
  // not the second, and 0x002A the other way round. The two that are refused send nothing to the
  // kit.
  SendAddr(0x0028, p);
  EXPECT_EQ(1, ExpectU8(0x8028));
  SendAddr(0x0028, n);
  EXPECT_EQ(0, ExpectU8(0x8028));
  SendAddr(0x002A, n);
  EXPECT_EQ(1, ExpectU8(0x8029));
  SendAddr(0x002A, p);
  EXPECT_EQ(0, ExpectU8(0x8029));
  auto sc = KitOf(OVK_BT_SC_PRIM);
  ASSERT_EQ(2u, sc.size());
  EXPECT_EQ(0x0003, sc[0].type);
  EXPECT_EQ(0x0010, sc[1].type);
  EXPECT_EQ(1, sc[1].as<OvkBtScPrim0010>().accept);
}

TEST_F(PairingTest, BondingResultsOfTheKitAndRemovedBonds) {
  SwitchOn();
  const OvkBdAddr a = Addr(0x700001);
  Ask(0x8000, a);
  Drain();
  BondResult(0x8018, a, 0, 0x0021);
  EXPECT_EQ(1u, Count(Drain(), 0x8037));
  ClearKit();
  Inject(OVK_BT_SC_PRIM, [&] {
    // The record for 0x8005 has the same layout as the one for 0x8002 used further down.
    auto* m = Kit<OvkBtScPrim8002>(0x8005);
    m->addr = a;
    return m;
  }());
  auto accept = KitTypes(OVK_BT_SC_PRIM, 0x0006);
  ASSERT_EQ(1u, accept.size());
  EXPECT_EQ(1, accept[0].as<OvkBtScPrim0006>().value);
  // A failed bonding reports the bonded bit the entry still has.
  Ask(0x8000, a);
  Drain();
  // The successful bonding above set the bonded bit, and a later failure does not clear it, so
  // 0x803B carries 1.
  BondResult(0x8006, a, 5);
  auto failed = Find(Drain(), 0x803B);
  ASSERT_TRUE(failed);
  EXPECT_EQ(1, failed->as<DeviceServiceMsg8036>().a);
  Inject(OVK_BT_SC_PRIM, [&] {
    auto* m = Kit<OvkBtScPrim8002>(0x8002);
    m->addr = a;
    return m;
  }());
  EXPECT_EQ(1u, Count(Drain(), 0x8038));
  // Off: a successful result of the kit is still announced as failed.
  Send(0x0001);
  Sync();
  Confirm850c(0);
  EXPECT_EQ(0u, ExpectU32(0x8001));
  Drain();
  BondResult(0x8018, Addr(0x700002), 0, 0x0021);
  auto off = Drain();
  ASSERT_TRUE(Find(off, 0x803B));
  EXPECT_FALSE(Find(off, 0x8037));
}

// A link loss for a device the Android side never heard of says nothing and
// leaves nothing behind, with reason 19 (0x1000 is only the reason, never a
// state) as without it.
TEST_F(PairingTest, LinkLossOfAnUnannouncedDeviceLeavesNoEntry) {
  SwitchOn();
  auto value = [&](uint8_t v) {
    auto* m = Kit<OvkBtScPrim801a>(0x801A);
    m->value = v;
    Inject(OVK_BT_SC_PRIM, m);
  };
  // Request 0x0022 asks for what is kept about the address; an answer of 0 is taken here as a sign
  // that there is no entry.
  auto classOf = [&](const OvkBdAddr& a) {
    Bytes b;
    PutAddr(b, a);
    Send(0x0022, b);
    return ExpectU8(0x8022);
  };
  Drain();
  for (uint8_t security : {0, 1}) {
    SCOPED_TRACE(security);
    const OvkBdAddr a = Addr(0x900000 + security);
    value(security);  // 1 without a stored row: the loss has reason 19
    AclDown(a);
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(0, classOf(a)) << "an entry was left";
    // Known only by its address flag (state 0): the loss is as silent.
    auto* k = Kit<OvkBtCmPrim8742>(0x8742);
    k->addr = a;
    Inject(OVK_BT_CM_PRIM, k);
    // Sent again because a loss with reason 19 uses the value up.
    value(security);
    AclDown(a);
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(0, classOf(a));
  }
}

TEST_F(PairingTest, ReasonNineteenAndAuthorisationFromTheDatabase) {
  OpenDb();
  SwitchOn();
  const OvkBdAddr stranger = Addr(0x800001), known = Addr(0x800002);
  StoreRow(known, 0);
  // It brings the link up first, so that the device is announced and its loss is too. The result
  // is the reason in 0x8036, or -1 when no loss was announced.
  auto lossReason = [&](const OvkBdAddr& a) -> int {
    AclUp(a);
    Drain();
    AclDown(a);
    auto g = Find(Drain(), 0x8036);
    return g ? g->as<DeviceServiceMsg8036>().a : -1;
  };
  auto value = [&](uint8_t v) {
    auto* m = Kit<OvkBtScPrim801a>(0x801A);
    m->value = v;
    Inject(OVK_BT_SC_PRIM, m);
  };
  value(1);
  EXPECT_EQ(0, lossReason(known));  // a stored device: reason 0, value kept
  // The value 1 is still there after the loss of the stored device. This first loss of a device
  // without a row takes it, so the same loss a second time has reason 0.
  EXPECT_EQ(19, lossReason(stranger));
  EXPECT_EQ(0, lossReason(stranger));

  ClearKit();
  // In this request the new value comes before the address, unlike in the other requests that
  // carry an address. A device without a stored row cannot be authorised, so the answer is 0.
  auto setAuth = [&](const OvkBdAddr& a, uint8_t v) {
    Bytes b{v};
    PutAddr(b, a);
    Send(0x0033, b);
    return ExpectU8(0x8047);
  };
  EXPECT_EQ(0, setAuth(stranger, 1));
  EXPECT_EQ(1, setAuth(known, 0));  // already 0: the kit is not asked
  EXPECT_TRUE(KitTypes(OVK_BT_SC_PRIM, 0x0009).empty());
  EXPECT_EQ(1, setAuth(known, 1));
  auto set = KitTypes(OVK_BT_SC_PRIM, 0x0009);
  ASSERT_EQ(1u, set.size());
  EXPECT_EQ(1, set[0].as<OvkBtScPrim0009>().authorised);
  EXPECT_TRUE(Same(known, set[0].as<OvkBtScPrim0009>().addr));
  StoreRow(Addr(0x800003), 1);
  // The read succeeds in both cases, with field a at 1. A device without a row reads as not
  // authorised.
  const std::pair<uint32_t, int> reads[] = {{0x800003u, 1}, {0x800001u, 0}};
  for (auto [lap, want] : reads) {
    SendAddr(0x0034, Addr(lap));
    Got g = Expect(0x8048);
    EXPECT_EQ(1, g.as<DeviceServiceMsg8048>().a);
    EXPECT_EQ(want, g.as<DeviceServiceMsg8048>().b);
  }
}

TEST_F(PairingTest, OutOfBandData) {
  SwitchOn();
  ClearKit();
  Send(0x0036);
  Sync();
  auto rd = KitTypes(OVK_BT_SC_PRIM, 0x0015);
  ASSERT_EQ(1u, rd.size());
  EXPECT_EQ(queue_, rd[0].as<OvkBtScPrim0015>().queue);
  auto* c = Kit<OvkBtScPrim800f>(0x800F);
  c->addr = Addr(0x0A0B);
  c->hashLength = 16;
  c->randomizerLength = 16;
  // The two blocks get separate ranges, 0x00 to 0x0F and 0xF0 to 0xFF, so that swapped blocks
  // would show in the last bytes checked below.
  for (int i = 0; i < 16; i++) c->hash[i] = (uint8_t)i, c->randomizer[i] = (uint8_t)(0xF0 + i);
  c->supplier = 0x0021;
  Inject(OVK_BT_SC_PRIM, c);
  Got g = Expect(0x8049);
  const auto& m = g.as<DeviceServiceMsg8049>();
  ASSERT_EQ(16u, m.len1);
  ASSERT_EQ(16u, m.len2);
  EXPECT_EQ(15, m.data1[15]);
  EXPECT_EQ(0xFF, m.data2[15]);
  EXPECT_EQ(1, m.a);
  // Reading the local data also asks the kit for value 2, the same value that a bonding with the
  // out-of-band byte asks for.
  auto v = KitTypes(OVK_BT_SC_PRIM, 0x0019);
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(2u, v[0].as<OvkBtScPrim0019>().value);
  // Lengths past the blocks are cut to them; another supplier is a failure.
  Send(0x0036);
  Sync();
  // The supplier stays 0 in this record, which is what makes field a of the answer 0, although
  // both blocks are still handed on.
  c = Kit<OvkBtScPrim800f>(0x800F);
  c->hashLength = 200;
  c->randomizerLength = 17;
  Inject(OVK_BT_SC_PRIM, c);
  Got bad = Expect(0x8049);
  EXPECT_EQ(16u, bad.as<DeviceServiceMsg8049>().len1);
  EXPECT_EQ(16u, bad.as<DeviceServiceMsg8049>().len2);
  EXPECT_EQ(0, bad.as<DeviceServiceMsg8049>().a);

  // Remote data has no requester: the answer goes to the Android queue.
  ClearKit();
  // The payload is built by hand because Send would put a requester after the type. Here the type
  // 0x0037, low byte first, is followed directly by the address.
  Bytes b{0x37, 0x00};
  PutAddr(b, Addr(0x900001));
  // Bytes 0 to 15 are the hash and 16 to 31 the randomizer, so the randomizer must start with 16
  // in the kit's request.
  for (int i = 0; i < 32; i++) b.push_back((uint8_t)i);
  ASSERT_TRUE(client_.sendPayload(0, DEVICE_SERVICE_PRIM, b));
  EXPECT_EQ(1, ExpectU8(0x804A));
  auto sc = KitOf(OVK_BT_SC_PRIM);
  ASSERT_EQ(2u, sc.size());
  EXPECT_EQ(0x0016, sc[0].type);
  EXPECT_EQ(16, sc[0].as<OvkBtScPrim0016>().randomizer[0]);
  EXPECT_EQ(0x001A, sc[1].type);
  EXPECT_EQ(1, sc[1].as<OvkBtScPrim0010>().accept);
}

// ---- information -------------------------------------------------------------------

TEST_F(PairingTest, RemoteVersionTextsAndCompanyNames) {
  SwitchOn();
  struct Case {
    uint16_t request;
    uint8_t lmp;
    uint16_t maker, sub, result, supplier;
    uint8_t ok;
    const char* text;  // null: none
  };
  // The form of the 0x001D text depends on the maker. For maker 15 the sub-version 0x1234 is split
  // into 18 (0x12) and 52 (0x34) after the LMP version 6; for 10 it is a decimal build number, for
  // 2 a hexadecimal one. A failed read still gives "NA" with ok 1 for 0x001C, but ok 0 for 0x001E.
  // Maker 87 has a name and 88 has none.
  const Case cases[] = {
      {0x001D, 6, 15, 0x1234, 0, 0x000C, 1, "6.18 / 52"},
      {0x001D, 4, 10, 7, 0, 0x000C, 1, "Build 7"},
      {0x001D, 4, 2, 0x1F, 0, 0x000C, 1, "0x1f"},
      {0x001D, 4, 10, 0xFFFF, 0, 0x000C, 1, "Build 65535"},
      {0x001D, 4, 2, 0x1F, 0, 0x000B, 0, nullptr},
      {0x001C, 3, 2, 0, 0, 0x000C, 1, "Bluetooth 2.0 + EDR"},
      {0x001C, 6, 2, 0, 0, 0x000C, 1, "NA"},
      {0x001C, 3, 2, 0, 1, 0x000C, 1, "NA"},
      {0x001E, 4, 88, 0, 0, 0x000C, 0, nullptr},
      {0x001E, 4, 15, 0, 0, 0x000C, 1, "Broadcom Corporation"},
      {0x001E, 4, 0, 0, 0, 0x000C, 1, "Ericsson Technology Licensing"},
      {0x001E, 4, 87, 0, 0, 0x000C, 1, "Harman International Industries, Inc."},
      {0x001E, 4, 15, 0, 3, 0x000C, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.request << " " << c.maker);
    ClearKit();
    SendAddr(c.request, Addr(0xA00001));
    Sync();
    // The three requests need the same kit read, 0x022C; they differ in what is taken from its
    // confirm.
    auto rd = KitTypes(OVK_BT_CM_PRIM, 0x022C);
    ASSERT_EQ(1u, rd.size());
    EXPECT_TRUE(Same(Addr(0xA00001), rd[0].as<OvkBtCmPrim0001>().addr));
    auto* m = Kit<OvkBtCmPrim870a>(0x870A);
    m->lmpVersion = c.lmp;
    m->manufacturer = c.maker;
    m->subVersion = c.sub;
    m->result = c.result;
    m->supplier = c.supplier;
    Inject(OVK_BT_CM_PRIM, m);
    // The answer type is the request with the top bit set: 0x001D is answered by 0x801D.
    Got g = Expect(0x8000 | c.request);
    const auto& a = g.as<DeviceServiceMsg8005>();
    EXPECT_EQ(c.ok, a.a);
    if (c.text)
      EXPECT_STREQ(c.text, a.text);
    else
      EXPECT_STREQ("", a.text);  // a null text travels as one 0 byte
  }
}

TEST_F(PairingTest, LocalInformationAndMakers) {
  // While the service is off it answers at once with 0 and an empty text.
  SendAddr(0x001C, Addr(1));
  Got off = Expect(0x801C);
  EXPECT_EQ(0, off.as<DeviceServiceMsg8005>().a);
  EXPECT_STREQ("", off.as<DeviceServiceMsg8005>().text);
  Send(0x0018);
  EXPECT_EQ(0, Expect(0x8018).as<DeviceServiceMsg8005>().a);
  SwitchOn();
  Send(0x0004);
  EXPECT_TRUE(Same(Addr(0x000A0B), Expect(0x8004).as<DeviceServiceMsg8004>().addr));
  Send(0x001A);
  EXPECT_STREQ("Qualcomm Technologies International, Ltd. (QTIL)",
               Expect(0x801A).as<DeviceServiceMsg8005>().text);
  Send(0x001B);
  EXPECT_STREQ("<unknown>", Expect(0x801B).as<DeviceServiceMsg8005>().text);
  struct Maker {
    OvkBdAddr addr;
    const char* name;
  };
  // The initializers are in the order LAP, UAP, NAP. The maker is found from NAP and UAP together:
  // 0x0003 and 0x93 stand for the prefix 00:03:93.
  const Maker makers[] = {{{0x123456, 0x93, 0x0003}, "Apple"},
                          {{0x000001, 0x47, 0x0012}, "Samsung"},
                          {{0x000001, 0x0B, 0x04C2}, "<unknown>"},
                          {{0x000001, 0x03, 0x9300}, "<unknown>"}};  // UAP and NAP swapped
  for (const Maker& m : makers) {
    SendAddr(0x001F, m.addr);
    Got g = Expect(0x801F);
    EXPECT_EQ(1, g.as<DeviceServiceMsg8005>().a);
    EXPECT_STREQ(m.name, g.as<DeviceServiceMsg8005>().text);
  }
  ClearKit();
  Send(0x0018);
  Sync();
  ASSERT_EQ(1u, KitTypes(OVK_BT_CM_PRIM, 0x0027).size());
  auto* v = Kit<OvkBtCmPrim8509>(0x8509);
  // Version 4 is shown as "Bluetooth 2.1 + EDR", one step above the 3 that gives "Bluetooth 2.0 +
  // EDR" for a remote device.
  v->hciVersion = 4;
  Inject(OVK_BT_CM_PRIM, v);
  EXPECT_STREQ("Bluetooth 2.1 + EDR", Expect(0x8018).as<DeviceServiceMsg8005>().text);
  Send(0x0005);
  Sync();
  ASSERT_EQ(1u, KitTypes(OVK_BT_CM_PRIM, 0x0015).size());
  auto* n = Kit<OvkBtCmPrim8603>(0x8603);
  snprintf(n->name, sizeof n->name, "Head unit");
  Inject(OVK_BT_CM_PRIM, n);
  Got name = Expect(0x8005);
  EXPECT_EQ(1, name.as<DeviceServiceMsg8005>().a);
  EXPECT_STREQ("Head unit", name.as<DeviceServiceMsg8005>().text);
  // The controller's name field, filled to its end inside a character and
  // with a broken byte, is answered as characters.
  Send(0x0005);
  Sync();
  n = Kit<OvkBtCmPrim8603>(0x8603);
  // The field is filled without a terminator. The broken first byte becomes U+FFFD, the h
  // characters from index 1 to OVK_BT_NAME_MAX - 4 stay, and the two bytes that begin a three-byte
  // character are left out. The last byte, where the terminator belongs, does not appear in the
  // answer.
  memset(n->name, 'h', sizeof n->name);
  n->name[0] = '\xFF';
  n->name[OVK_BT_NAME_MAX - 3] = '\xE2';
  n->name[OVK_BT_NAME_MAX - 2] = '\x82';
  Inject(OVK_BT_CM_PRIM, n);
  EXPECT_EQ("\xEF\xBF\xBD" + std::string(OVK_BT_NAME_MAX - 4, 'h'),
            std::string(Expect(0x8005).as<DeviceServiceMsg8005>().text));
}

TEST_F(PairingTest, RemoteNamesAreAnsweredAtOnceThenAnnouncedPerDevice) {
  Send(0x0007, AddrOnly(Addr(1)));
  EXPECT_EQ(0, Expect(0x8007).as<DeviceServiceMsg8005>().a);
  SwitchOn();
  const OvkBdAddr a = Addr(0xB00001), b = Addr(0xB00002);
  ClearKit();
  for (const OvkBdAddr& x : {a, b}) {
    SendAddr(0x0007, x);
    Got g = Expect(0x8007);
    // The first answer says that the read was started: 1 with an empty text. The name itself
    // follows in 0x8032, or a failure in 0x8033.
    EXPECT_EQ(1, g.as<DeviceServiceMsg8005>().a);
    EXPECT_STREQ("", g.as<DeviceServiceMsg8005>().text);
  }
  auto reads = KitTypes(OVK_BT_CM_PRIM, 0x0001);
  ASSERT_EQ(2u, reads.size());
  EXPECT_TRUE(Same(b, reads[1].as<OvkBtCmPrim0001>().addr));
  // The second device's confirm comes first: each read takes its own.
  auto* nb = Kit<OvkBtCmPrim8402>(0x8402);
  nb->addr = b;
  snprintf(nb->name, sizeof nb->name, "Bee");
  Inject(OVK_BT_CM_PRIM, nb);
  Got named = Expect(0x8032);
  EXPECT_TRUE(Same(b, named.as<DeviceServiceMsg8032>().addr));
  EXPECT_STREQ("Bee", named.as<DeviceServiceMsg8032>().text);
  auto* na = Kit<OvkBtCmPrim8402>(0x8402);
  na->addr = a;
  na->result = 4;
  Inject(OVK_BT_CM_PRIM, na);
  EXPECT_TRUE(Same(a, Expect(0x8033).as<DeviceServiceMsg8004>().addr));
  // The name is kept: the next read answers it without the kit.
  ClearKit();
  SendAddr(0x0007, b);
  EXPECT_STREQ("Bee", Expect(0x8007).as<DeviceServiceMsg8005>().text);
  EXPECT_TRUE(KitTypes(OVK_BT_CM_PRIM, 0x0001).empty());
}

TEST_F(PairingTest, SettingTheLocalNameStoresItOnlyWhenTheControllerTookIt) {
  OpenDb();
  auto setName = [&](const char* name, uint16_t result) {
    DeviceServiceMsg0006 r{};
    r.type = 0x0006;
    r.queue = 0xB100;
    r.name = const_cast<char*>(name);
    SendMsg(&r);
    // The service must have taken the request and be waiting before the confirm is injected, or
    // the confirm would find nothing to complete.
    Sync();
    auto* m = Kit<OvkBtCmPrim8500>(0x8500);
    m->result = result;
    Inject(OVK_BT_CM_PRIM, m);
  };
  ClearKit();
  setName("My car", 0);
  EXPECT_EQ(1, ExpectU8(0x8006));
  // The announcement follows the answer after a pause on the virtual clock, so the clock has to be
  // moved before it can arrive.
  EXPECT_STREQ("My car", ExpectAdvancing(0x802C).as<DeviceServiceMsg802c>().name);
  Idle();
  auto cm = KitTypes(OVK_BT_CM_PRIM, 0x0000);
  ASSERT_EQ(1u, cm.size());
  EXPECT_STREQ("My car", cm[0].as<OvkBtCmPrim0000>().name);
  char* stored = nullptr;
  // The string read belongs to the caller and is released with OvkMemFree.
  ASSERT_TRUE(SecDbReadStorageString("/bluetooth/ads/localname", &stored));
  EXPECT_STREQ("My car", stored);
  OvkMemFree(stored);
  // The controller refuses this name: the answer is 0, no 0x802C follows, and the store still has
  // the first name.
  setName("Other", 1);
  EXPECT_EQ(0, ExpectU8(0x8006));
  ExpectNothing();
  ASSERT_TRUE(SecDbReadStorageString("/bluetooth/ads/localname", &stored));
  EXPECT_STREQ("My car", stored);
  OvkMemFree(stored);
}

// What another process finds in the database file, or "busy"/"none".
std::string OnDisk(const char* sql) {
  // A separate read-only connection sees only what has been committed. The result "none" covers a
  // missing row as well as a file or table that cannot be read. A blob is returned as its bytes,
  // any other value as the text of an integer.
  sqlite3* db = nullptr;
  std::string out = "none";
  if (sqlite3_open_v2(hu::path(SECDB_PATH).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
      out = sqlite3_column_type(st, 0) == SQLITE_BLOB
                ? std::string(static_cast<const char*>(sqlite3_column_blob(st, 0)), (size_t)sqlite3_column_bytes(st, 0))
                : std::to_string(sqlite3_column_int(st, 0));
    else if (rc == SQLITE_BUSY)
      out = "busy";
    sqlite3_finalize(st);
  }
  // The handle has to be closed even after a failed open, because sqlite3_open_v2 normally still
  // allocates one.
  sqlite3_close(db);
  return out;
}
std::string StoredName() { return OnDisk("select Value from storage where Name='/bluetooth/ads/localname'"); }

// The database's write lock, held as another writer holds it (readers go on).
class WriteLock {
 public:
  WriteLock() {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(hu::path(SECDB_PATH).c_str(), &db_));
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first
    // statement that needs it.
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  }
  ~WriteLock() { release(); }
  void release() {
    // The handle is set to null afterwards, so the destructor can call this again after an early
    // release: the rollback is skipped, and closing a null handle does nothing.
    if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The state of the database while the request runs: writable, held by a WriteLock, or closed on
// the service's side.
enum class Store { kWorks, kLocked, kNotOpen };

// The service reports a stored change only once another process would find
// it in the file (the virtual clock holds the 5 ms pause after the answer,
// so nothing the service does after its answer is seen here). A name is
// stored before the controller gets it: one that cannot be stored is
// answered as not made and never reaches the controller; one the controller
// refuses leaves the store as it was.
TEST_F(PairingTest, ALocalNameIsAnsweredAsSetOnlyOnceItIsStored) {
  const struct {
    const char* what;
    const char* before;   // stored before the request (null: nothing)
    uint16_t controller;  // the result of the controller's confirm
    Store store;
    uint8_t answer;
  } cases[] = {
      {"taken and stored", "Before", 0, Store::kWorks, 1},
      {"refused by the controller", "Before", 1, Store::kWorks, 0},
      {"refused by the controller, no name stored before", nullptr, 1, Store::kWorks, 0},
      {"the database locked by another writer past the wait", "Before", 0, Store::kLocked, 0},
      {"no database (it could not be opened at the start)", "Before", 0, Store::kNotOpen, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The service's connection is closed before the file is removed, since an open one would go on
    // using the removed file. Each case then starts with a new database.
    SecDbClose();
    std::error_code ec;
    std::filesystem::remove(hu::path(SECDB_PATH), ec);
    OpenDb();
    if (c.before) {
      ASSERT_EQ(1, SecDbWriteStorageString("/bluetooth/ads/localname", c.before));
    }
    // This comes after the old name was written, because both the closed and the locked database
    // would refuse that write.
    if (c.store == Store::kNotOpen) SecDbClose();
    std::optional<WriteLock> lock;
    if (c.store == Store::kLocked) lock.emplace();
    hu::LogCapture log;
    ClearKit();
    DeviceServiceMsg0006 r{};
    r.type = 0x0006;
    r.queue = 0xB100;
    r.name = const_cast<char*>("Car Day One");
    SendMsg(&r);
    if (lock) {
      // The lock is waited for on the clock seam: the whole wait, and no
      // more, 3 s from the lock found held.
      const int64_t waited = StepUntil([&] { return Answered(); }, 4000000000LL);
      EXPECT_GE(waited, 3000000000LL);
      EXPECT_LT(waited, 3200000000LL);
    }
    Sync();
    const bool stored = c.store == Store::kWorks;
    auto cm = KitTypes(OVK_BT_CM_PRIM, 0x0000);
    ASSERT_EQ(stored ? 1u : 0u, cm.size());
    if (stored) {
      EXPECT_STREQ("Car Day One", cm[0].as<OvkBtCmPrim0000>().name);
      // Stored before the controller has it.
      EXPECT_EQ("Car Day One", StoredName());
      // At this point the new name is already in the file. If the controller then refuses it, the
      // service has to put the old state back, which the check after the answer verifies.
      auto* m = Kit<OvkBtCmPrim8500>(0x8500);
      m->result = c.controller;
      Inject(OVK_BT_CM_PRIM, m);
    }
    EXPECT_EQ(c.answer, ExpectU8(0x8006));
    if (lock) lock->release();
    const std::string kept = c.before ? c.before : "none";
    // With "Before" stored and a refusal, the file went from "Before" to "Car Day One" and must be
    // back at "Before". With nothing stored before, the row must be gone again, which reads as
    // "none".
    EXPECT_EQ(c.answer ? "Car Day One" : kept, StoredName());
    if (c.answer) {
      EXPECT_STREQ("Car Day One", ExpectAdvancing(0x802C).as<DeviceServiceMsg802c>().name);
    } else {
      ExpectNothing();
    }
    EXPECT_EQ(c.answer ? "Car Day One" : kept, StoredName());
    // The message is logged when storing failed, not when the controller refused a name that had
    // been stored.
    EXPECT_EQ(stored ? 0u : 1u, log.find("local name not stored", "lfa_device_service").size());
  }
}

// Another program reads the database (a diagnostic or backup tool in the
// plain sqlite3 shell, a read transaction held open): a new local name
// waits for it, up to 3 s, on the scheduler. Released within the wait, the
// name is stored, given to the controller, answered as set and found at
// the next start; held past it, the name is answered as not set, the
// controller is not given it and the store keeps the old one.
TEST_F(PairingTest, ALocalNameWaitsForAnotherProgramReadingTheDatabase) {
  OpenDb();
  ASSERT_EQ(1, SecDbWriteStorageString("/bluetooth/ads/localname", "Before"));
  hu::test::ShellSession reader(hu::path(SECDB_PATH));
  auto hold = [&] {
    std::string rows;
    // The SELECT is needed: a plain BEGIN takes no lock, and the read lock comes with the first
    // read and lasts until COMMIT. The expected rows also show that the store holds just the old
    // name.
    ASSERT_TRUE(reader.run("BEGIN; SELECT * FROM storage;", 10000, &rows)) << reader.errors();
    EXPECT_EQ("/bluetooth/ads/localname|Before\n", rows);
  };
  auto setName = [&](const char* name) {
    DeviceServiceMsg0006 r{};
    r.type = 0x0006;
    r.queue = 0xB100;
    r.name = const_cast<char*>(name);
    SendMsg(&r);
  };
  const std::string journal = hu::path(SECDB_PATH) + "-journal";
  std::error_code ec;

  // Held past the wait.
  ASSERT_NO_FATAL_FAILURE(hold());
  hu::LogCapture log;
  ClearKit();
  setName("Never Shown");
  // The clock stops as soon as the answer is there, so the time returned is the length of the
  // service's wait.
  const int64_t waited = StepUntil([&] { return Answered(); }, 4000000000LL);
  EXPECT_EQ(0, ExpectU8(0x8006));
  EXPECT_GE(waited, 3000000000LL);
  EXPECT_LT(waited, 3200000000LL);
  EXPECT_TRUE(KitTypes(OVK_BT_CM_PRIM, 0x0000).empty());
  // Error 5 is SQLITE_BUSY.
  EXPECT_EQ(1u, log.find("local name not stored (error 5)", "lfa_device_service").size());
  EXPECT_FALSE(std::filesystem::exists(journal, ec));  // rolled back
  ASSERT_TRUE(reader.run("COMMIT;")) << reader.errors();
  EXPECT_EQ("Before", StoredName());

  // Released within the wait: 2 s of it pass first, with nothing answered
  // and nothing sent to the controller.
  ASSERT_NO_FATAL_FAILURE(hold());
  ClearKit();
  setName("Car Day One");
  // The condition is never true, so the clock runs until the next deadline would pass 2 s. The
  // time reached can be a little less than that, hence the lower bound of 1.9 s.
  int64_t waited2 = StepUntil([] { return false; }, 2000000000LL);
  EXPECT_GE(waited2, 1900000000LL);
  // The rollback journal exists while a write transaction is open, so it shows that the change was
  // begun but not yet committed.
  EXPECT_TRUE(std::filesystem::exists(journal, ec));  // its commit waits for the reader
  EXPECT_FALSE(Answered());
  EXPECT_TRUE(KitTypes(OVK_BT_CM_PRIM, 0x0000).empty());
  ASSERT_TRUE(reader.run("COMMIT;")) << reader.errors();
  // The rest of the wait is added to the first part, so the bound of 3 s covers the whole wait.
  // The loop ends with the first request the kit records, which follows the commit.
  waited2 += StepUntil([] { return !ovk::test::KitRequests().empty(); }, 1000000000LL);
  EXPECT_LT(waited2, 3000000000LL);
  auto cm = KitTypes(OVK_BT_CM_PRIM, 0x0000);
  ASSERT_EQ(1u, cm.size());
  EXPECT_STREQ("Car Day One", cm[0].as<OvkBtCmPrim0000>().name);
  // The record is zeroed, so its result 0 means that the controller took the name.
  Inject(OVK_BT_CM_PRIM, Kit<OvkBtCmPrim8500>(0x8500));
  EXPECT_EQ(1, ExpectU8(0x8006));
  EXPECT_STREQ("Car Day One", ExpectAdvancing(0x802C).as<DeviceServiceMsg802c>().name);
  // What the shell reads, and what the next start finds.
  std::string rows;
  ASSERT_TRUE(reader.run("SELECT Value FROM storage WHERE Name = '/bluetooth/ads/localname';", 10000, &rows));
  EXPECT_EQ("Car Day One\n", rows);
  EXPECT_EQ(0, reader.finish());
  // Closing and opening the database again stands for the next start, so the name is read from the
  // file and not from an open connection.
  SecDbClose();
  ASSERT_EQ(1, SecDbOpen(SECDB_PATH));
  char* stored = nullptr;
  ASSERT_EQ(1, SecDbReadStorageString("/bluetooth/ads/localname", &stored));
  EXPECT_STREQ("Car Day One", stored);
  OvkMemFree(stored);
}

std::string Times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}
// In UTF-8 the euro sign takes three bytes, the e-acute two, the note four and kBad, which is
// U+FFFD, three. The lengths in the tables below depend on this.
const std::string kEuro = "\xE2\x82\xAC", kEAcute = "\xC3\xA9", kNote = "\xF0\x9F\x8E\xB5",
                  kBad = "\xEF\xBF\xBD";

// A phone's name is kept, announced and answered as whole characters in
// the 248 bytes a name has, whether it came from a name read, a search
// result or a pairing request: a character the phone cut off is left out,
// bytes that are no characters become U+FFFD.
TEST_F(PairingTest, RemoteNamesAreHandedOnAsWholeCharacters) {
  // The first row is 3 + 81 * 3 = 246 bytes and two bytes of a cut euro sign, 248 in all; the two
  // are dropped. Broken bytes become one U+FFFD each: in the fourth row C3 gives one, 28 is a
  // plain parenthesis, and ED A0 80 C0 AF give five. 248 broken bytes would grow to 744, of which
  // 82 * 3 = 246 fit, as the 83rd would end at 249.
  const struct {
    const char* what;
    std::string raw, want;
  } cases[] = {
      {"cut by the phone inside a euro sign", "QQQ" + Times(81, kEuro) + "\xE2\x82",
       "QQQ" + Times(81, kEuro)},
      {"cut inside an e-acute", "A" + Times(123, kEAcute) + "\xC3", "A" + Times(123, kEAcute)},
      {"cut inside a four-byte character", Times(61, kNote) + "\xF0\x9F\x8E", Times(61, kNote)},
      {"broken, a surrogate, an overlong slash", "Bad \xC3\x28\xED\xA0\x80\xC0\xAF end",
       "Bad " + kBad + "(" + Times(5, kBad) + " end"},
      {"past U+10FFFF", "X\xF4\x90\x80\x80Y", "X" + Times(4, kBad) + "Y"},
      {"repaired past 248 bytes: cut inside the 83rd U+FFFD", std::string(248, '\xFF'),
       Times(82, kBad)},
      {"Greek, Cyrillic, CJK, Hebrew, a combining mark",
       "\xCE\x95\xCE\xBB \xD0\x9A\xD0\xB8 \xE6\x97\xA5\xE6\x9C\xAC \xD7\xA2\xD7\x91 e\xCC\x81",
       "\xCE\x95\xCE\xBB \xD0\x9A\xD0\xB8 \xE6\x97\xA5\xE6\x9C\xAC \xD7\xA2\xD7\x91 e\xCC\x81"},
  };
  SwitchOn();
  uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The raw bytes are copied without a terminator further down, so they must leave room for one
    // in the name field.
    ASSERT_LE(c.raw.size(), OVK_BT_NAME_MAX - 1u);
    // A name read.
    const OvkBdAddr a = Addr(0xC00000 + ++n);
    SendAddr(0x0007, a);
    EXPECT_STREQ("", Expect(0x8007).as<DeviceServiceMsg8005>().text);
    auto* k = Kit<OvkBtCmPrim8402>(0x8402);
    k->addr = a;
    // Kit zeroed the record, so the byte after the copied ones ends the name.
    memcpy(k->name, c.raw.data(), c.raw.size());
    Inject(OVK_BT_CM_PRIM, k);
    EXPECT_EQ(c.want, Expect(0x8032).as<DeviceServiceMsg8032>().text);
    // The second request is answered from the name the service kept, which shows that the repaired
    // form was stored and not just announced.
    SendAddr(0x0007, a);
    EXPECT_EQ(c.want, Expect(0x8007).as<DeviceServiceMsg8005>().text);
    // A search result.
    const OvkBdAddr b = Addr(0xD00000 + n);
    SearchResult(b, c.raw);
    // The address is new, so 0x802F comes before the name and has to be taken first.
    Expect(0x802F);
    EXPECT_EQ(c.want, Expect(0x8032).as<DeviceServiceMsg8032>().text);
    SendAddr(0x0007, b);
    EXPECT_EQ(c.want, Expect(0x8007).as<DeviceServiceMsg8005>().text);
  }
}

// The controller shows the local name to every phone nearby: it gets whole
// characters in its 248 bytes, and the name announced and stored is the
// one it got.
TEST_F(PairingTest, TheLocalNameReachesTheControllerAsWholeCharacters) {
  // The limit is 248 bytes. One H and 150 e-acutes make 301; 1 + 123 * 2 = 247 fit. QQ with 82
  // euro signs is exactly 248 and stays whole, while QQQ with 82 is 249 and loses the last sign.
  // 246 x and a four-byte note would be 250, so the note goes.
  const struct {
    const char* what;
    std::string name, want;
  } cases[] = {
      {"301 bytes cut inside an e-acute", "H" + Times(150, kEAcute), "H" + Times(123, kEAcute)},
      {"cut inside a euro sign", "QQ" + Times(82, kEuro), "QQ" + Times(82, kEuro)},
      {"cut inside a euro sign, one byte more", "QQQ" + Times(82, kEuro), "QQQ" + Times(81, kEuro)},
      {"cut inside a four-byte character", std::string(246, 'x') + kNote, std::string(246, 'x')},
      {"broken", "Car \xC3\x28\xED\xA0\x80", "Car " + kBad + "(" + Times(3, kBad)},
  };
  OpenDb();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearKit();
    DeviceServiceMsg0006 r{};
    r.type = 0x0006;
    r.queue = 0xB100;
    r.name = const_cast<char*>(c.name.c_str());
    SendMsg(&r);
    Sync();
    auto cm = KitTypes(OVK_BT_CM_PRIM, 0x0000);
    ASSERT_EQ(1u, cm.size());
    // The same text is expected in three places: in the request to the controller, in the
    // database, and in the announcement.
    EXPECT_EQ(c.want, cm[0].as<OvkBtCmPrim0000>().name);
    Inject(OVK_BT_CM_PRIM, Kit<OvkBtCmPrim8500>(0x8500));
    EXPECT_EQ(1, ExpectU8(0x8006));
    EXPECT_EQ(c.want, StoredName());
    EXPECT_EQ(c.want, ExpectAdvancing(0x802C).as<DeviceServiceMsg802c>().name);
  }
}

TEST_F(PairingTest, AnAuthorisationIsAnsweredAsSetOnlyOnceItIsStored) {
  const struct {
    const char* what;
    Store store;
    uint8_t answer;
  } cases[] = {
      {"stored", Store::kWorks, 1},
      {"the database locked by another writer past the wait", Store::kLocked, 0},
  };
  const OvkBdAddr phone = Addr(0x800010);
  // The table keeps the address as one integer of NAP, UAP and LAP. NAP 0x1234, UAP 0x5A and LAP
  // 0x800010 give 0x12345A800010.
  const std::string query = "select Authorised from devices where Address=" +
                            std::to_string((uint64_t)phone.nap << 32 | (uint64_t)phone.uap << 24 | phone.lap);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SecDbClose();
    OpenDb();
    // This sets the row back to 0 after the first case left it at 1. Otherwise the locked case
    // could not tell an unchanged row from a changed one.
    StoreRow(phone, 0);
    std::optional<WriteLock> lock;
    if (c.store == Store::kLocked) lock.emplace();
    hu::LogCapture log;
    ClearKit();
    Bytes b{1};
    PutAddr(b, phone);
    Send(0x0033, b);
    if (lock) {
      // A lock is waited for on the clock seam, 3 s.
      const int64_t waited = StepUntil([&] { return Answered(); }, 4000000000LL);
      EXPECT_GE(waited, 3000000000LL);
      EXPECT_LT(waited, 3200000000LL);
    }
    EXPECT_EQ(c.answer, ExpectU8(0x8047));
    if (lock) lock->release();
    EXPECT_EQ(c.answer ? "1" : "0", OnDisk(query.c_str()));
    // The kit is asked only for a change that is stored.
    EXPECT_EQ(c.answer ? 1u : 0u, KitTypes(OVK_BT_SC_PRIM, 0x0009).size());
    EXPECT_EQ(c.answer ? 0u : 1u, log.find("authorisation not stored", "lfa_device_service").size());
  }
}

// ---- service channels --------------------------------------------------------------

// Attribute value: {u16 length, u32 handle, u16 attribute, u32 reserved, elements}.
Bytes Value(const Bytes& elements) {
  Bytes v;
  // The length does not count its own two bytes: 4 for the handle, 2 for the attribute and 4
  // reserved make 10. With the 14 bytes of Rfcomm it is 24, and the whole value has 26.
  uint16_t n = (uint16_t)(10 + elements.size());
  v.push_back((uint8_t)n);
  v.push_back((uint8_t)(n >> 8));
  v.insert(v.end(), {0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0, 0, 0, 0});
  v.insert(v.end(), elements.begin(), elements.end());
  return v;
}
Bytes Rfcomm(uint8_t channel) {
  // A protocol descriptor list as SDP encodes it: a sequence of 12 bytes that holds one sequence
  // with the L2CAP UUID 0x0100 and one with the RFCOMM UUID 0x0003 followed by the channel as an
  // 8-bit number.
  return {0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, channel};
}
Bytes Entries(const std::vector<std::pair<uint16_t, Bytes>>& entries) {
  Bytes b;
  for (auto& [status, value] : entries) {
    // Status and size are 16-bit values sent low byte first, and the value follows at once without
    // padding.
    b.insert(b.end(), {(uint8_t)status, (uint8_t)(status >> 8), (uint8_t)value.size(),
                       (uint8_t)(value.size() >> 8)});
    b.insert(b.end(), value.begin(), value.end());
  }
  return b;
}

// Adds the channel request, the kit's search result and the reading of the answer. A channel of
// 0xFFFFFFFF in the answer means that none was found.
class ChannelTest : public PairingTest {
 protected:
  void AskChannel(const OvkBdAddr& a, uint16_t requester = 0xB100) {
    Bytes b = AddrOnly(a);
    b.insert(b.end(), kUuid, kUuid + 16);
    Send(0x0026, b, requester);
  }
  void SdpResult(const OvkBdAddr& a, const Bytes& block, uint16_t supplier = 0x000C) {
    auto* m = Kit<OvkBtCmPrim8300>(OVK_BT_UTIL_SEARCH_RESULT);
    m->addr = a;
    m->supplier = supplier;
    m->length = (uint32_t)block.size();
    // For an empty list of entries Block gives null, so the record then carries length 0 and no
    // data.
    m->block = Block(block);
    Inject(OVK_BT_CM_PRIM, m);
  }
  uint32_t Channel(const OvkBdAddr& a) {
    Got g = Expect(0x8026);
    EXPECT_TRUE(Same(a, g.as<DeviceServiceMsg8026>().addr));
    return g.as<DeviceServiceMsg8026>().a;
  }
};

TEST_F(ChannelTest, ScriptedSearchResults) {
  SwitchOn();
  // The length field says 8, less than the 10 bytes that handle, attribute and reserved part need.
  Bytes shortValue = {0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  // The value has 26 bytes and a correct length of 24. The line below changes that to 25, one more
  // than follows the field.
  Bytes longer = Value(Rfcomm(3));
  longer[0] = (uint8_t)(longer.size() - 1);  // the length field reaches one past the value
  Bytes noRfcomm = Value({0x35, 0x05, 0x35, 0x03, 0x19, 0x01, 0x00});
  // The last two bytes are the channel element, its header and its value. The sequence lengths
  // still announce them, so a parser that trusts those lengths would read past the end.
  Bytes cut = Rfcomm(6);
  cut.resize(cut.size() - 2);
  struct Case {
    const char* what;
    Bytes block;
    uint16_t supplier;
    uint32_t channel;
  };
  // An entry with a non-zero status is skipped and the next one is read, as the second row shows
  // with channel 9. The other rows without a usable channel give 0xFFFFFFFF.
  const Case cases[] = {
      {"found", Entries({{0, Value(Rfcomm(5))}}), 0x000C, 5},
      {"first entry failed, second read", Entries({{1, Value(Rfcomm(4))}, {0, Value(Rfcomm(9))}}),
       0x000C, 9},
      {"no RFCOMM element", Entries({{0, noRfcomm}}), 0x000C, 0xFFFFFFFF},
      {"value shorter than its header", Entries({{0, shortValue}}), 0x000C, 0xFFFFFFFF},
      {"length field past the value", Entries({{0, longer}}), 0x000C, 0xFFFFFFFF},
      {"channel element cut off", Entries({{0, Value(cut)}}), 0x000C, 0xFFFFFFFF},
      {"other supplier", Entries({{0, Value(Rfcomm(5))}}), 0x0001, 0xFFFFFFFF},
      {"no entries", {}, 0x000C, 0xFFFFFFFF},
  };
  const OvkBdAddr a = Addr(0xC00001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearKit();
    AskChannel(a);
    Sync();
    // The same address is searched in each round, so a new search request here also shows that the
    // result of the round before was not kept.
    auto start = KitTypes(OVK_BT_CM_PRIM, OVK_BT_UTIL_SEARCH_REQ);
    ASSERT_EQ(1u, start.size());
    EXPECT_TRUE(Same(a, start[0].as<OvkBtCmPrim0300>().addr));
    EXPECT_EQ(4, start[0].as<OvkBtCmPrim0300>().attribute);
    EXPECT_EQ(Bytes(kUuid, kUuid + 16), start[0].data);
    SdpResult(a, c.block, c.supplier);
    EXPECT_EQ(c.channel, Channel(a));
  }
  ExpectNothing();
}

TEST_F(ChannelTest, ASearchIsEndedByAPairingRequestOrByTheNextRequest) {
  SwitchOn();
  const OvkBdAddr a = Addr(0xC10001), b = Addr(0xC10002);
  AskChannel(a, 0xB101);
  Sync();
  ClearKit();
  Ask(0x8000, a);
  auto got = Drain();
  // The two announcements of the new device come first, then the failed channel answer, then the
  // PIN request.
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ(0x8026, got[2].type);  // before the PIN request is announced
  EXPECT_EQ(0xFFFFFFFFu, got[2].as<DeviceServiceMsg8026>().a);
  EXPECT_EQ(0x803A, got[3].type);
  EXPECT_EQ(1u, KitTypes(OVK_BT_CM_PRIM, OVK_BT_UTIL_CANCEL_REQ).size());
  SdpResult(a, Entries({{0, Value(Rfcomm(5))}}));  // too late: dropped
  ExpectNothing();
  // While the PIN is pending the device is not searched.
  ClearKit();
  AskChannel(a);
  EXPECT_EQ(0xFFFFFFFFu, Channel(a));
  EXPECT_TRUE(KitTypes(OVK_BT_CM_PRIM, OVK_BT_UTIL_SEARCH_REQ).empty());

  // A second request ends the first search with its one answer.
  AskChannel(b, 0xB101);
  Sync();
  ClearKit();
  // This request is for another device than the running search. The first requester gets its
  // answer with the address it asked for, and the new search stays open.
  AskChannel(Addr(0xC10003), 0xB102);
  EXPECT_EQ(0xFFFFFFFFu, Channel(b));
  // The cancelled search must not be answered twice, and the new one has no result yet.
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(1u, KitTypes(OVK_BT_CM_PRIM, OVK_BT_UTIL_CANCEL_REQ).size());
  EXPECT_EQ(1u, KitTypes(OVK_BT_CM_PRIM, OVK_BT_UTIL_SEARCH_REQ).size());
  SdpResult(Addr(0xC10003), Entries({{0, Value(Rfcomm(2))}}));
  EXPECT_EQ(2u, Channel(Addr(0xC10003)));
  ExpectNothing();
}

TEST_F(ChannelTest, RecordSearchKeepsTheChannelForTheNextChannelRequest) {
  OpenDb();
  // The request is the address, the search flag and the 16 bytes of the UUID. The answer 0x8041
  // only says whether the request was accepted; what is found comes later in 0x8046.
  auto recordSearch = [&](const OvkBdAddr& a, uint8_t flag) {
    Bytes b = AddrOnly(a);
    b.push_back(flag);
    b.insert(b.end(), kUuid, kUuid + 16);
    Send(0x002C, b);
    return ExpectU8(0x8041);
  };
  const OvkBdAddr a = Addr(0xD00001);
  EXPECT_EQ(0, recordSearch(a, 1));  // off
  SwitchOn();
  StoreRow(Addr(0xD00002), 0, 1);
  EXPECT_EQ(0, recordSearch(Addr(0xD00002), 1));  // a device with LE keys
  ClearKit();
  EXPECT_EQ(1, recordSearch(a, 1));
  auto start = KitTypes(OVK_BT_CM_PRIM, 0x0117);
  ASSERT_EQ(1u, start.size());
  EXPECT_EQ(0, memcmp(kUuid, start[0].as<OvkBtCmPrim0117>().uuid, 16));
  EXPECT_EQ(1, start[0].as<OvkBtCmPrim0117>().value);

  auto* found = Kit<OvkBtCmPrim8702>(0x8702);
  found->addr = a;
  memcpy(found->uuid, kUuid, 16);
  found->count = 2;
  found->handles = static_cast<uint32_t*>(OvkMemAlloc(8));
  found->handles[0] = 0x10004;
  found->handles[1] = 0x10005;
  Inject(OVK_BT_CM_PRIM, found);
  // The handles found are not read until this message ends the search.
  InjectCm<OvkBtCmPrim8101>(0x8101, [](OvkBtCmPrim8101* m) { m->addr = Addr(0xD00001); });
  auto read = KitTypes(OVK_BT_CM_PRIM, 0x0211);
  ASSERT_EQ(1u, read.size());
  // Two handles were found, and the first is read: attribute 4, the protocol descriptor list, with
  // at most 100 bytes.
  EXPECT_EQ(0x10004u, read[0].as<OvkBtCmPrim0211>().handle);
  EXPECT_EQ(4, read[0].as<OvkBtCmPrim0211>().attribute);
  EXPECT_EQ(100u, read[0].as<OvkBtCmPrim0211>().maxBytes);
  auto* attr = Kit<OvkBtCmPrim8104>(0x8104);
  attr->addr = a;
  Bytes list = Rfcomm(7);
  attr->length = (uint16_t)list.size();
  attr->data = Block(list);
  Inject(OVK_BT_CM_PRIM, attr);
  // After the attribute has come the service sends 0x0212 and announces the result once 0x8105 has
  // arrived.
  EXPECT_EQ(1u, KitTypes(OVK_BT_CM_PRIM, 0x0212).size());
  InjectCm<OvkBtCmPrim8101>(0x8105, [](OvkBtCmPrim8101* m) { m->addr = Addr(0xD00001); });
  Got kept = Expect(0x8046);
  EXPECT_TRUE(Same(a, kept.as<DeviceServiceMsg8046>().addr));
  EXPECT_EQ(0, memcmp(kUuid, kept.as<DeviceServiceMsg8046>().bytes, 16));

  // Answered from the kept result, then the block is idle: a new search.
  ClearKit();
  // The first request takes the channel 7 that was kept and uses it up. The second one, for the
  // same device, has to ask the kit again.
  AskChannel(a);
  EXPECT_EQ(7u, Channel(a));
  EXPECT_TRUE(KitTypes(OVK_BT_CM_PRIM, OVK_BT_UTIL_SEARCH_REQ).empty());
  AskChannel(a);
  Sync();
  EXPECT_EQ(1u, KitTypes(OVK_BT_CM_PRIM, OVK_BT_UTIL_SEARCH_REQ).size());

  // Without the search flag: the information search starts at once.
  ClearKit();
  EXPECT_EQ(1, recordSearch(Addr(0xD00003), 0));
  EXPECT_EQ(1u, KitTypes(OVK_BT_SD_PRIM, 0x0005).size());
}

// ---- vendor and test commands ------------------------------------------------------

TEST_F(PairingTest, VendorCommandsReachTheKitAndConfirmsTheVendorClient) {
  btipc::Client vendor;
  ASSERT_TRUE(vendor.connect());
  ASSERT_TRUE(vendor.registerFor(3, 0, 0x0531));
  // The vendor client must be known as registered before the command is sent, or the confirm could
  // be passed on before there is anyone to receive it.
  ASSERT_TRUE(bttest::WaitRegistered(vendor, DEVICE_SERVICE_PRIM, 0x400E, 0x8045));
  ClearKit();
  uint8_t bytes[3] = {0xA1, 0xA2, 0xA3};
  DeviceServiceMsg002f v{};
  v.type = 0x0030;
  v.key = 0x0201;
  v.store = 0x0008;
  v.len = 3;
  v.data = bytes;
  SendMsg(&v);
  Sync();
  auto q = KitOf(OVK_QVCTL_PRIM);
  ASSERT_EQ(1u, q.size());
  // The recorded request is read as 16-bit words: eight of header and then the data. Three data
  // bytes take two words, the last one filled up with 0, so A1 A2 A3 becomes 0xA2A1 and 0x00A3.
  std::vector<uint16_t> words(q[0].data.size() / 2);
  memcpy(words.data(), q[0].data.data(), words.size() * 2);
  ASSERT_EQ(10u, words.size());
  EXPECT_EQ(OVK_QVCTL_KIND_SET, words[0]);
  EXPECT_EQ(0x0201, words[5]);
  EXPECT_EQ(0x0008, words[7]);
  EXPECT_EQ(0xA2A1, words[8]);
  EXPECT_EQ(0x00A3, words[9]);

  auto* c = Kit<OvkQvctlPrim8000>(0x8000);
  c->result = 0;
  c->varId = OVK_QVCTL_VAR_PS;
  // The confirm repeats the sequence number of the request, and the vendor client is expected to
  // see the same number.
  c->sequence = words[2];
  c->count = 2;
  c->words = static_cast<uint16_t*>(OvkMemAlloc(4));
  // The words are handed on low byte first: 0xBBAA and 0xDDCC become the four bytes AA BB CC DD.
  c->words[0] = 0xBBAA;
  c->words[1] = 0xDDCC;
  Inject(OVK_QVCTL_PRIM, c);
  auto f = vendor.receive(5000);
  ASSERT_TRUE(f);
  ASSERT_EQ(0x8045, f->type());
  // This message does not go through Next, so nothing frees it automatically and it is released by
  // hand below.
  auto* m = static_cast<DeviceServiceMsg8045*>(f->decode());
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0x8000, m->a);
  EXPECT_EQ(OVK_QVCTL_VAR_PS, m->c);
  EXPECT_EQ(words[2], m->d);
  ASSERT_EQ(4, m->len);
  EXPECT_EQ(0xAA, m->data[0]);
  EXPECT_EQ(0xDD, m->data[3]);
  ConverterFreeMessage(DEVICE_SERVICE_PRIM, m);

  // A test-mode answer to a queue of the synchronous range reaches it too.
  ClearKit();
  Send(0x0038, Bytes{1}, 0xB600);
  Sync();
  auto tm = KitTypes(OVK_BT_CM_PRIM, 0x023D);
  ASSERT_EQ(1u, tm.size());
  EXPECT_EQ(1, tm[0].as<OvkBtCmPrim023d>().a);
  InjectCm<OvkBtCmPrim8700>(0x8749, [](OvkBtCmPrim8700* x) { x->supplier = 0x000C; });
  f = vendor.receive(5000);
  ASSERT_TRUE(f);
  EXPECT_EQ(0x804C, f->type());
  vendor.close();
}

TEST_F(PairingTest, TestModeAnswers) {
  struct Case {
    uint16_t request;
    Bytes rest;
    uint16_t kitType, confirm, answer;
    uint16_t result, supplier;
    uint8_t ok;
  };
  // A test command counts as done only with result 0 from supplier 0x000C: the second row fails
  // through its supplier, the last one through its result.
  const Case cases[] = {
      {0x002B, {}, 0x0016, 0x8700, 0x802A, 0, 0x000C, 1},
      {0x002B, {}, 0x0016, 0x8700, 0x802A, 0, 0x0021, 0},
      {0x0039, {1, 2, 3}, 0x023E, 0x874A, 0x804D, 0, 0x000C, 1},
      {0x0039, {1, 2, 3}, 0x023E, 0x874A, 0x804D, 2, 0x000C, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ClearKit();
    Send(c.request, c.rest);
    Sync();
    ASSERT_EQ(1u, KitTypes(OVK_BT_CM_PRIM, c.kitType).size());
    auto* m = Kit<OvkBtCmPrim8700>(c.confirm);
    m->result = c.result;
    m->supplier = c.supplier;
    Inject(OVK_BT_CM_PRIM, m);
    EXPECT_EQ(c.ok, ExpectU8(c.answer));
  }
  for (uint16_t result : {0, 1}) {
    Send(0x003A);
    Sync();
    auto* m = Kit<OvkBtCmPrim874b>(0x874B);
    m->value = 0x4242;
    m->result = result;
    m->supplier = 0x000C;
    Inject(OVK_BT_CM_PRIM, m);
    Got g = Expect(0x804E);
    // A failed read must not hand on the value from the confirm, so 0x4242 becomes 0 together with
    // the success flag.
    EXPECT_EQ(result ? 0 : 0x4242, g.as<DeviceServiceMsg804e>().a);
    EXPECT_EQ(result ? 0 : 1, g.as<DeviceServiceMsg804e>().b);
  }
}

}  // namespace
