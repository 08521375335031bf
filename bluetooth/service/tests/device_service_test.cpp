// The device service end to end: requests over the socket link, the kit's
// stand-in tasks recording what the service asks, kit confirms and events
// put into the service's queue, answers and announcements read back.
#include "device_fixture.h"
#include "device_hooks.h"

namespace {

TEST_F(DeviceServiceTest, InitConfiguresTheKitInOrder) {
  // SetUp waited until init ran; its requests are recorded in order.
  std::vector<std::pair<uint16_t, uint16_t>> got;
  for (auto& r : ovk::test::KitRequests())
    if (r.primClass == OVK_BT_SC_PRIM || r.primClass == OVK_BT_CM_PRIM)
      got.push_back({r.primClass, r.type});
  // Each kit task records in the order it was given its requests.
  std::vector<std::pair<uint16_t, uint16_t>> want = {
      {OVK_BT_CM_PRIM, 0x0223}, {OVK_BT_SC_PRIM, 0x0008}, {OVK_BT_SC_PRIM, 0x0004},
      {OVK_BT_SC_PRIM, 0x0019}, {OVK_BT_SC_PRIM, 0x0022}, {OVK_BT_SC_PRIM, 0x000E},
      {OVK_BT_SC_PRIM, 0x0017}};
  std::stable_sort(got.begin(), got.end(),
                   [](auto& a, auto& b) { return a.first > b.first; });  // CM first
  EXPECT_EQ(want, got);
  auto reqs = ovk::test::KitRequests();
  for (auto& r : reqs) {
    if (r.primClass == OVK_BT_CM_PRIM && r.type == 0x0223) {
      auto m = r.as<OvkBtCmPrim0223>();
      EXPECT_EQ(queue_, m.queue);
      EXPECT_EQ(0x1003, m.value);
      EXPECT_EQ(1, m.enable);
    }
    if (r.primClass == OVK_BT_SC_PRIM && r.type == 0x0017) {
      EXPECT_EQ(4, r.as<OvkBtScPrim0017>().value);
      EXPECT_EQ(0x4001, r.as<OvkBtScPrim0017>().mode);
    }
    if (r.primClass == OVK_BT_SC_PRIM && r.type == 0x0022) {
      EXPECT_EQ(0x0505, r.as<OvkBtScPrim000e>().value);
    }
  }
}

TEST_F(DeviceServiceTest, SwitchingOnAndOff) {
  Send(0x0002);
  EXPECT_EQ(0, ExpectU8(0x8002));
  Send(0x0001);  // off while off answers at once
  EXPECT_EQ(0u, ExpectU32(0x8001));
  ClearKit();

  SwitchOn();
  auto cm = KitOf(OVK_BT_CM_PRIM);
  // The socket manager's built-in servers register their channels meanwhile.
  std::erase_if(cm, [](const ovk::test::KitRequest& r) { return r.type == 0x0100; });
  ASSERT_EQ(2u, cm.size());
  EXPECT_EQ(0x0014, cm[0].type);
  EXPECT_EQ(queue_, cm[0].as<OvkBtCmPrim0014>().queue);
  // Initial scan mode 1: page scan on, inquiry scan off.
  ASSERT_EQ(1u, ScanWrites().size());
  EXPECT_EQ(1, ScanWrites()[0].inquiryScanOff);
  EXPECT_EQ(0, ScanWrites()[0].pageScanOff);
  Send(0x0002);
  EXPECT_EQ(1, ExpectU8(0x8002));

  ClearKit();
  Send(0x0000);  // on while on: no kit request
  EXPECT_EQ(0u, ExpectU32(0x8000));
  Idle();
  EXPECT_TRUE(KitOf(OVK_BT_CM_PRIM).empty());

  Send(0x0001);
  Sync();
  ASSERT_EQ(1u, ScanWrites().size());
  EXPECT_EQ(1, ScanWrites()[0].inquiryScanOff);
  EXPECT_EQ(1, ScanWrites()[0].pageScanOff);
  Confirm850c(0);
  EXPECT_EQ(0u, ExpectU32(0x8001));
  Expect(0x803F);  // the control task confirmed power state 1
  Send(0x0002);
  EXPECT_EQ(0, ExpectU8(0x8002));
}

TEST_F(DeviceServiceTest, FailedSwitchOnLeavesTheServiceOffAndTellsTheControlTask) {
  SwitchOn(7);
  // Power state 1 went to the control task, whose confirm makes the service
  // announce that it is off.
  Expect(0x803F);
  Send(0x0002);
  EXPECT_EQ(0, ExpectU8(0x8002));
}

TEST_F(DeviceServiceTest, SuccessfulSwitchOnTellsTheControlTaskPowerStateOn) {
  // The control task's indication goes to every registered task; the
  // placeholder rows answer, so its confirm comes back: not "off" now.
  SwitchOn();
  ExpectNothing();
}

TEST_F(DeviceServiceTest, UnsupportedIgnoredAndUnknownRequests) {
  struct Case {
    uint16_t type;
    std::optional<uint16_t> answer;
  };
  const Case cases[] = {{0x000A, 0x800A}, {0x000B, 0x800B}, {0x000C, 0x800C},
                        {0x0020, 0x8020}, {0x0021, 0x8021}, {0x0019, {}},
                        {0x0023, {}},     {0x0024, {}},     {0x0025, {}},
                        {0x003B, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    if (c.type == 0x0024 || c.type == 0x0025)
      Send(c.type, Bytes(40, 0));  // an address and more
    else
      Send(c.type);
    if (c.answer) {
      Got g = Expect(*c.answer);
      if (g.msg) {
        EXPECT_EQ(0, static_cast<const uint8_t*>(g.msg.get())[2]);
      }
    } else {
      ExpectNothing();
    }
  }
  // Nothing stays pending: a confirm that nobody waits for is dropped.
  Confirm850c(0);
  ExpectNothing();
}

// A requester queue inside the process (a kit task, an empty task slot,
// another segment) answers nobody: the request is refused before any work,
// with a log line, and freed whole.
TEST_F(DeviceServiceTest, RequestsFromQueuesOfNoClientAreRefused) {
  SwitchOn();
  ClearKit();
  hu::LogCapture log;
  const uint16_t foreign[] = {0x0000, 0x0005, 0x0012, 0x0100, 0x07FF, 0x0800, 0x1FFF, 0x8000};
  for (uint16_t q : foreign) {
    Send(0x001A, {}, q);                              // maker name: strings
    Send(0x0010, {}, q);                              // read scan mode: a kit request
    Send(0x0007, [] {                                 // remote name: kit request and text
      Bytes b;
      PutAddr(b, Addr(0x77));
      return b;
    }(), q);
  }
  ExpectNothing();
  EXPECT_TRUE(KitOf(OVK_BT_CM_PRIM).empty());
  EXPECT_EQ(3 * std::size(foreign), log.find("belongs to no client", "lfa_device_service").size());
  // Android-side requesters are served as before.
  Send(0x001A, {}, 0xB100);
  Expect(0x801A);
  Send(0x001A, {}, 0x4000);
  Expect(0x801A);
}

TEST_F(DeviceServiceTest, TwoRequestsAwaitingOneConfirmTypeAreServedOldestFirst) {
  SwitchOn();
  Send(0x0011, uint8_t{3}, 0xB101);
  Send(0x0011, uint8_t{1}, 0xB102);
  Sync();
  Confirm850c(0);
  // The older one (mode 3) takes the first confirm.
  EXPECT_EQ(1, ExpectU8(0x8011));
  EXPECT_EQ(1, ExpectU8(0x802B));  // the stored mode is the newest request's
  Confirm850c(5);
  EXPECT_EQ(0, ExpectU8(0x8011));
  EXPECT_EQ(1, ExpectU8(0x802B));
}

TEST_F(DeviceServiceTest, StackReadySetsThePropertySeenByAnotherProcess) {
  Inject(OVK_BT_CM_PRIM, Kit<OvkBtCmPrim8727>(0x8727));  // service off
  Idle();
  ASSERT_EQ(1u, ScanWrites().size());
  EXPECT_EQ(1, ScanWrites()[0].inquiryScanOff);
  EXPECT_EQ(1, ScanWrites()[0].pageScanOff);
  pid_t pid = fork();
  if (pid == 0) {
    char v[PROPERTY_VALUE_MAX];
    property_get("OvkMeridal.stack.ready", v, "");
    _exit(strcmp(v, "yes") == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- discovery ------------------------------------------------------------------------

TEST_F(DeviceServiceTest, DiscoveryAsksTheAvControlTaskThenStartsTheSearch) {
  Send(0x0008, {1, 0, 0, 0, 0});
  EXPECT_EQ(0, ExpectU8(0x8008));  // off
  SwitchOn();
  struct Case {
    uint8_t flag;
    uint32_t kind;
    uint32_t config;
    std::optional<int32_t> stored;
  };
  // The stored time-out last: the storage row stays.
  const Case cases[] = {{1, 0, 0x0EAE, {}}, {1, 1, 0x1108, {}}, {1, 2, 0x062E, {}},
                        {0, 7, 0x0100, {}}, {0, 0, 0x0FAE, 45000}};
  ASSERT_TRUE(SecDbOpen("/data/meridal/secdb.db"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    if (c.stored) SecDbWriteStorageString("/bluetooth/ads/discovery_timeout",
                                          std::to_string(*c.stored).c_str());
    ClearKit();
    int before = g_handshakes;
    Bytes rest{c.flag};
    PutU32(rest, c.kind);
    Send(0x0008, rest);
    EXPECT_EQ(1, ExpectU8(0x8008));
    Expect(0x802D);
    EXPECT_EQ(before + 1, g_handshakes.load());
    auto sd = KitOf(OVK_BT_SD_PRIM);
    ASSERT_EQ(1u, sd.size());
    auto s = sd[0].as<OvkBtSdPrim0003>();
    EXPECT_EQ(0x0003, s.type);
    EXPECT_EQ(queue_, s.queue);
    EXPECT_EQ(c.config, s.configuration);
    EXPECT_EQ(5000u, s.maxResults);
    EXPECT_EQ(c.stored ? (uint32_t)*c.stored : 60000u, s.timeout);
    EXPECT_EQ(0x80, s.a);
    EXPECT_EQ(0u, s.value);
    EXPECT_EQ(0x009E8B33u, s.accessCode);
    EXPECT_EQ(4, s.b);
    EXPECT_EQ(0x80, s.c);
    // A second request while the search runs starts nothing.
    Send(0x0008, rest);
    EXPECT_EQ(1, ExpectU8(0x8008));
    ExpectNothing();
    EXPECT_EQ(before + 1, g_handshakes.load());
    SearchEnd(0);
    Expect(0x802E);
  }
}

TEST_F(DeviceServiceTest, DiscoveryWithParametersUsesItsOwnColumnAndNoHandshake) {
  SwitchOn();
  struct Case {
    uint32_t kind, config;
  };
  for (Case c : {Case{0, 0x0E2E}, Case{1, 0x1108}, Case{2, 0x0628}, Case{9, 0}}) {
    ClearKit();
    Bytes rest;
    PutU32(rest, 0x33);
    PutU32(rest, c.kind);
    Send(0x0035, rest);
    EXPECT_EQ(1, ExpectU8(0x804B));
    Expect(0x802D);
    auto sd = KitOf(OVK_BT_SD_PRIM);
    ASSERT_EQ(1u, sd.size());
    auto s = sd[0].as<OvkBtSdPrim0003>();
    EXPECT_EQ(c.config, s.configuration);
    EXPECT_EQ(10000u, s.timeout);
    EXPECT_EQ(0x33u, s.value);
    EXPECT_EQ(186, s.b);
    Send(0x0035, rest);  // one at a time
    EXPECT_EQ(0, ExpectU8(0x804B));
    SearchEnd(5);
    Expect(0x802E);
  }
  EXPECT_EQ(0, g_handshakes.load());
}

TEST_F(DeviceServiceTest, CancelDiscovery) {
  Send(0x0009);
  EXPECT_EQ(0, ExpectU8(0x8009));
  SwitchOn();
  ClearKit();
  Send(0x0009);  // nothing runs: no kit request
  EXPECT_EQ(1, ExpectU8(0x8009));
  Send(0x0008, {1, 0, 0, 0, 0});
  EXPECT_EQ(1, ExpectU8(0x8008));
  Expect(0x802D);
  Send(0x0009);
  EXPECT_EQ(1, ExpectU8(0x8009));
  auto sd = KitOf(OVK_BT_SD_PRIM);
  ASSERT_EQ(2u, sd.size());
  EXPECT_EQ(0x0004, sd[1].type);
  EXPECT_EQ(queue_, sd[1].as<OvkBtSdPrim0004>().queue);
}

TEST_F(DeviceServiceTest, SearchResultsAnnounceOnceAndNamesEachTime) {
  SwitchOn();
  SearchResult(Addr(1), "Phone", 0x18 | 0x20, -40);
  Got f = Expect(0x802F);
  const auto& m = f.as<DeviceServiceMsg802f>();
  EXPECT_TRUE(Same(Addr(1), m.addr));
  EXPECT_EQ(0x240404u, m.a);
  EXPECT_EQ(2u, m.b);  // kind bits 3 and 4
  EXPECT_EQ(1u, m.c);  // bit 5
  EXPECT_EQ(0xFFD8, m.d);  // -40 sign-extended
  Got n = Expect(0x8032);
  EXPECT_STREQ("Phone", n.as<DeviceServiceMsg8032>().text);
  SearchResult(Addr(1), "Phone 2", 0x08, -41, 0x5A020C);
  Got c = Expect(0x8031);  // the class changed
  EXPECT_EQ(0x5A020Cu, c.as<DeviceServiceMsg8026>().a);
  EXPECT_STREQ("Phone 2", Expect(0x8032).as<DeviceServiceMsg8032>().text);
  SearchResult(Addr(2), "", 0x08);  // no name: no 0x8032
  EXPECT_EQ(1u, Expect(0x802F).as<DeviceServiceMsg802f>().b);
  ExpectNothing();
}

TEST_F(DeviceServiceTest, SearchEndPurgesExactlyTheTemporaryEntries) {
  SwitchOn();
  for (uint16_t result : {5, 0}) {
    SCOPED_TRACE(result);
    Send(0x0008, {1, 0, 0, 0, 0});
    EXPECT_EQ(1, ExpectU8(0x8008));
    Expect(0x802D);
    if (result == 5) {
      // Connected only (temporary and connected); then the search clears
      // the found bits at its start.
      AclUp(Addr(7));
      Expect(0x8034);
      SearchResult(Addr(8), "A");
      Expect(0x802F);
      Expect(0x8032);
    }
    SearchEnd(result);
    Expect(0x802E);
    if (result == 5) {
      ExpectNothing();  // temporaries stay
      // The next search clears the found bit of Addr(8): exactly temporary.
    }
  }
  // Result 0: Addr(8) (exactly 0x80000000 after the mask) is removed;
  // Addr(7) loses its temporary bit but stays (connected).
  Got r = Expect(0x8030);
  EXPECT_TRUE(Same(Addr(8), r.as<DeviceServiceMsg8004>().addr));
  ExpectNothing();
  Bytes a;
  PutAddr(a, Addr(7));
  Send(0x000F, a);
  EXPECT_EQ(1, ExpectU8(0x800F));
  // Only connected, purged, then disconnected: removed after 0x8036.
  AclDown(Addr(7));
  Got d = Expect(0x8036);
  EXPECT_TRUE(Same(Addr(7), d.as<DeviceServiceMsg8036>().addr));
  EXPECT_EQ(0, d.as<DeviceServiceMsg8036>().a);
  EXPECT_TRUE(Same(Addr(7), Expect(0x8030).as<DeviceServiceMsg8004>().addr));
  Send(0x000F, a);
  EXPECT_EQ(0, ExpectU8(0x800F));
}

TEST_F(DeviceServiceTest, FoundThenConnectedThenDisconnectedKeepsTheEntry) {
  SwitchOn();
  SearchResult(Addr(3), "Car kit");
  Expect(0x802F);
  Expect(0x8032);
  AclUp(Addr(3));
  EXPECT_EQ(0x200404u, Expect(0x8031).as<DeviceServiceMsg8026>().a);
  Expect(0x8034);
  AclDown(Addr(3));
  EXPECT_EQ(0, Expect(0x8036).as<DeviceServiceMsg8036>().a);
  ExpectNothing();
  Bytes a;
  PutAddr(a, Addr(3));
  Send(0x0022, a);
  Got c = Expect(0x8022);
  EXPECT_EQ(1, c.as<DeviceServiceMsg8022>().a);
  EXPECT_EQ(0x200404u, c.as<DeviceServiceMsg8022>().b);
}

// ---- lists ------------------------------------------------------------------------------

TEST_F(DeviceServiceTest, StoredDevicesLeaveOutAllOnesAddresses) {
  Send(0x0003);
  EXPECT_EQ(0u, Expect(0x8003).as<DeviceServiceMsg8003>().count);
  SwitchOn();
  ClearKit();
  Send(0x0003);
  Sync();
  auto sd = KitOf(OVK_BT_SD_PRIM);
  ASSERT_EQ(1u, sd.size());
  EXPECT_EQ(0xFFFFFFFFu, sd[0].as<OvkBtSdPrim0007>().mask);
  EXPECT_EQ(1u, sd[0].as<OvkBtSdPrim0007>().value);
  auto* c = Kit<OvkBtSdPrim8006>(0x8006);
  c->count = 3;
  c->entries = static_cast<OvkBtSdDeviceEntry*>(OvkMemAlloc(3 * sizeof(OvkBtSdDeviceEntry)));
  memset(c->entries, 0, 3 * sizeof(OvkBtSdDeviceEntry));
  OvkBdAddr addrs[3] = {Addr(4), OvkBdAddr{0xFFFFFF, 0xFF, 0xFFFF}, Addr(5)};
  for (int i = 0; i < 3; i++) {
    c->entries[i].addr = addrs[i];
    Bytes info = Info("Dev" + std::to_string(i));
    c->entries[i].infoLength = (uint16_t)info.size();
    memcpy(c->entries[i].info, info.data(), info.size());
  }
  Inject(OVK_BT_SD_PRIM, c);
  Got g = Expect(0x8003);
  const auto& l = g.as<DeviceServiceMsg8003>();
  ASSERT_EQ(2u, l.count);
  EXPECT_TRUE(Same(Addr(4), l.addrs[0]));
  EXPECT_TRUE(Same(Addr(5), l.addrs[1]));
  ExpectNothing();  // stored quietly
  // They are bonded entries now: class of device known as 0, state non-zero.
  Bytes a;
  PutAddr(a, Addr(5));
  Send(0x0022, a);
  EXPECT_EQ(1, Expect(0x8022).as<DeviceServiceMsg8022>().a);
}

TEST_F(DeviceServiceTest, ConnectedDevicesInListOrderAndTheAllOnesMask) {
  SwitchOn();
  for (uint32_t lap : {0x30u, 0x10u, 0x20u}) {
    AclUp(Addr(lap));
    Expect(0x8034);
  }
  Send(0x0016);
  Got g = Expect(0x8016);
  const auto& l = g.as<DeviceServiceMsg8003>();
  ASSERT_EQ(3u, l.count);
  EXPECT_TRUE(Same(Addr(0x30), l.addrs[0]));
  EXPECT_TRUE(Same(Addr(0x10), l.addrs[1]));
  EXPECT_TRUE(Same(Addr(0x20), l.addrs[2]));
  Send(0x0017);
  EXPECT_EQ(0u, Expect(0x8017).as<DeviceServiceMsg8003>().count);
}

TEST_F(DeviceServiceTest, EntryRequestsOnAndOff) {
  Bytes a;
  PutAddr(a, Addr(6));
  for (uint16_t t : {0x002D, 0x002E}) {
    Send(t, a);
    EXPECT_EQ(0, ExpectU8(t == 0x002D ? 0x8043 : 0x8044));
  }
  Send(0x0022, a);
  EXPECT_EQ(0, Expect(0x8022).as<DeviceServiceMsg8022>().a);
  SwitchOn();
  Send(0x002D, a);
  EXPECT_EQ(1, ExpectU8(0x8043));
  // Listed with state 0: no class of device to tell.
  Send(0x0022, a);
  EXPECT_EQ(0, Expect(0x8022).as<DeviceServiceMsg8022>().a);
  Send(0x002E, a);
  EXPECT_TRUE(Same(Addr(6), Expect(0x8030).as<DeviceServiceMsg8004>().addr));
  EXPECT_EQ(1, ExpectU8(0x8044));
  Send(0x002E, a);  // gone: nothing announced
  EXPECT_EQ(1, ExpectU8(0x8044));
}

// ---- power state during discovery -----------------------------------------------------

TEST_F(DeviceServiceTest, PowerStateIndicationCancelsTheSearchAndAnswers) {
  SwitchOn();
  Send(0x0008, {1, 0, 0, 0, 0});
  EXPECT_EQ(1, ExpectU8(0x8008));
  Expect(0x802D);
  ClearKit();
  PowerStateIndication();
  // The indication passes the control task first: wait for the cancel to be
  // recorded, not only for one idle scheduler pass.
  std::vector<ovk::test::KitRequest> sd;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sd.empty() && std::chrono::steady_clock::now() < end) {
    Idle();
    sd = KitOf(OVK_BT_SD_PRIM);
    if (sd.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(1u, sd.size());
  EXPECT_EQ(0x0004, sd[0].type);
  // Cancelled: a new discovery starts a new search.
  Send(0x0008, {1, 0, 0, 0, 0});
  EXPECT_EQ(1, ExpectU8(0x8008));
  Expect(0x802D);
}

// ---- timers on the virtual clock -------------------------------------------------------

TEST_F(DeviceServiceClockTest, DiscoverableTimeoutMakesTheDeviceConnectableOnly) {
  SwitchOn();
  SetTimeout(30);
  ClearKit();
  advanced_ = 0;
  Discoverable();
  ASSERT_EQ(1u, ScanWrites().size());
  EXPECT_EQ(0, ScanWrites()[0].inquiryScanOff);
  EXPECT_EQ(0, ScanWrites()[0].pageScanOff);
  Advance(30000 - advanced_ - 1);
  EXPECT_EQ(1u, ScanWrites().size());
  Advance(1);
  ASSERT_EQ(2u, ScanWrites().size());
  EXPECT_EQ(1, ScanWrites()[1].inquiryScanOff);
  EXPECT_EQ(0, ScanWrites()[1].pageScanOff);
  Confirm850c(0);
  // No answer to anyone, only the announcement.
  EXPECT_EQ(1, Expect(0x802B).as<DeviceServiceMsg8002>().result);
  ExpectNothing();
}

TEST_F(DeviceServiceClockTest, ASecondDiscoverableSetIsNotCutShortByTheFirstTimer) {
  SwitchOn();
  SetTimeout(30);
  ClearKit();
  Discoverable();
  Advance(10000);
  advanced_ = 0;
  Discoverable();
  Advance(30000 - advanced_ - 1);  // the first timer's time passed long ago
  EXPECT_EQ(2u, ScanWrites().size());
  Advance(1);
  ASSERT_EQ(3u, ScanWrites().size());
  EXPECT_EQ(1, ScanWrites()[2].inquiryScanOff);
}

TEST_F(DeviceServiceClockTest, ALongTimeoutIsArmedAsTheLargestTheTimerHolds) {
  SwitchOn();
  SetTimeout(100000);
  Send(0x000E);
  EXPECT_EQ(100000u, ExpectU32(0x800E));
  ClearKit();
  advanced_ = 0;
  Discoverable();
  Advance(4294000 - advanced_ - 1);
  EXPECT_EQ(1u, ScanWrites().size());
  Advance(1);
  EXPECT_EQ(2u, ScanWrites().size());
  Send(0x000E);
  EXPECT_EQ(100000u, ExpectU32(0x800E));
}

TEST_F(DeviceServiceClockTest, TimeoutZeroNonDiscoverableModeAndPowerStateStopIt) {
  SwitchOn();
  // 0: never armed.
  SetTimeout(0);
  ClearKit();
  Discoverable();
  Advance(5000000);
  EXPECT_EQ(1u, ScanWrites().size());
  // A set without the discoverable bit stops a running one.
  SetTimeout(30);
  Discoverable();
  Send(0x0011, uint8_t{1}, 0xB100);
  Sync();
  Confirm850c(0);
  EXPECT_EQ(1, ExpectU8(0x8011));
  EXPECT_EQ(1, ExpectAdvancing(0x802B).as<DeviceServiceMsg8002>().result);
  Advance(60000);
  EXPECT_EQ(3u, ScanWrites().size());
  // A power-state indication stops it and announces the mode without bit 1.
  Discoverable();
  PowerStateIndication();
  EXPECT_EQ(1, Expect(0x802B).as<DeviceServiceMsg8002>().result);
  Advance(60000);
  EXPECT_EQ(4u, ScanWrites().size());
  Send(0x0010);  // the read goes to the kit
  Sync();
  auto* r = Kit<OvkBtCmPrim850b>(0x850B);
  r->scanEnable = 2;
  Inject(OVK_BT_CM_PRIM, r);
  EXPECT_EQ(1, ExpectU8(0x8010));
}

TEST_F(DeviceServiceClockTest, FailedInformationSearchesAreRetriedFourTimesAtRandomDelays) {
  SwitchOn();
  SearchResult(Addr(1), "Phone");
  Expect(0x802F);
  Expect(0x8032);
  auto infoResult = [&](uint16_t result, uint16_t supplier, const Bytes& block) {
    auto* m = Kit<OvkBtSdPrim8003>(0x8003);
    m->result = result;
    m->supplier = supplier;
    m->addr = Addr(1);
    m->infoLength = (uint16_t)block.size();
    m->info = Block(block);
    Inject(OVK_BT_SD_PRIM, m);
    Idle();  // any retry timer is armed before the clock moves
  };
  auto searches = [&] {
    size_t n = 0;
    for (auto& r : KitOf(OVK_BT_SD_PRIM))
      if (r.type == 0x0005) {
        EXPECT_TRUE(Same(Addr(1), r.as<OvkBtSdPrim0005>().addr));
        n++;
      }
    return n;
  };
  // The service's generator starts from the same seed as this one.
  OvkRandom* random = OvkRandomCreate();
  ClearKit();
  infoResult(1, 0, {});
  for (size_t i = 1; i <= 4; i++) {
    SCOPED_TRACE(i);
    int64_t delay = 2000 + 500 * (OvkRandomNext(random) & 3);
    Advance(delay - 1);
    EXPECT_EQ(i - 1, searches());
    Advance(1);
    EXPECT_EQ(i, searches());
    infoResult(3, 0x000F, {});
  }
  Advance(10000);
  EXPECT_EQ(4u, searches());
  OvkRandomDestroy(random);

  // Success announces the decoded values; a block whose entry runs past its
  // end is refused.
  infoResult(0, 0x000F, Info("Phone", {0x110B, 0x111F}));
  Got g = Expect(0x8042);
  const auto& v = g.as<DeviceServiceMsg8042>();
  EXPECT_TRUE(Same(Addr(1), v.addr));
  ASSERT_EQ(2u, v.count);
  EXPECT_EQ(0x110Bu, v.values[0]);
  EXPECT_EQ(0x111Fu, v.values[1]);
  hu::LogCapture log;
  infoResult(0, 0x000F, Bytes{5, OVK_BT_SD_INFO_SERVICES16, 0x0B, 0x11});
  ExpectNothing();
  EXPECT_TRUE(log.contains("refused", "lfa_device_service"));
}

// ---- pending-operation matching ------------------------------------------------------

int g_matched = 0;
OvkBdAddr g_matchedAddr{};
int AddrOf8722(const void* m, OvkBdAddr* out) {
  *out = static_cast<const OvkBtCmPrim8722*>(m)->addr;
  return 1;
}
void TakeAndFinish(devsvc::DeviceServiceInstance* inst, uint32_t) {
  devsvc::DeviceServicePendingOp* op = inst->current;
  g_matched++;
  g_matchedAddr = static_cast<OvkBtCmPrim8722*>(op->kitMessage)->addr;
  op->state = 2;
}

TEST(DeviceServicePending, AMessageForAnotherAddressGoesToTheNextWaitingRecord) {
  devsvc::DeviceServiceInstance* inst = devsvc::NewBareInstance();
  OvkBdAddr a = Addr(1), b = Addr(2);
  devsvc::AddWaiting(inst, OVK_BT_CM_PRIM, 0x9000, TakeAndFinish, AddrOf8722, &a);
  devsvc::AddWaiting(inst, OVK_BT_CM_PRIM, 0x9000, TakeAndFinish, AddrOf8722, &b);
  g_matched = 0;
  auto* m = Kit<OvkBtCmPrim8722>(0x9000);
  m->addr = b;
  devsvc::MatchKitMessage(inst, OVK_BT_CM_PRIM, m);
  EXPECT_EQ(1, g_matched);
  EXPECT_TRUE(Same(b, g_matchedAddr));
  EXPECT_EQ(1u, devsvc::PendingCount(inst));
  // No record takes an unknown address: freed (the sanitizer sees a leak otherwise).
  m = Kit<OvkBtCmPrim8722>(0x9000);
  m->addr = Addr(3);
  devsvc::MatchKitMessage(inst, OVK_BT_CM_PRIM, m);
  EXPECT_EQ(1, g_matched);
  m = Kit<OvkBtCmPrim8722>(0x9000);
  m->addr = a;
  devsvc::MatchKitMessage(inst, OVK_BT_CM_PRIM, m);
  EXPECT_EQ(2, g_matched);
  EXPECT_EQ(0u, devsvc::PendingCount(inst));
  devsvc::FreeBareInstance(inst);
}

}  // namespace
