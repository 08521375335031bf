// The SDP data-element reader, search results, the search utility, the PIN
// answer's length rule and the vendor-command packets.
#include <ovk/btpairing.h>
#include <ovk/kittest.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// {L2CAP}, {RFCOMM, channel} as a protocol descriptor list.
Bytes RfcommList(uint8_t channel) {
  // 0x35 opens a sequence with a one-byte length. The outer 12 bytes are the 5-byte L2CAP entry
  // (UUID 0x0100) and the 7-byte RFCOMM entry (UUID 0x0003, then the channel as an 8-bit number).
  return {0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, channel};
}

// A sequence is entered by stepping over its header only, so the next scan returns its first
// element; other elements are passed whole. The sizes 17, 4, 5, 3 and 3 give the expected offsets
// 17, 21, 26, 29 and 32. The 128-bit UUID and the text report value 0, while the sequence reports
// its length.
TEST(KitSdpElements, ScanEntersSequencesAndStepsOverTheRest) {
  struct Step {
    uint8_t type;
    uint32_t value;
    uint32_t offset;
  };
  // A 128-bit UUID, a long text, a 32-bit number and a 16-bit sequence header.
  Bytes data = {0x1C};
  for (int i = 0; i < 16; i++) data.push_back((uint8_t)i);
  data.insert(data.end(), {0x25, 0x02, 'h', 'i', 0x0A, 0x01, 0x02, 0x03, 0x04, 0x36, 0x00, 0x02,
                           0x09, 0x12, 0x34});
  const Step steps[] = {{OVK_SDP_UUID, 0, 17},          {OVK_SDP_TEXT, 0, 21},
                        {OVK_SDP_UINT, 0x01020304, 26}, {OVK_SDP_SEQUENCE, 2, 29},
                        {OVK_SDP_UINT, 0x1234, 32}};
  uint32_t at = 0;
  for (const Step& s : steps) {
    // Preset to values no step expects, so an output the scan left unwritten would show.
    uint8_t t = 0xFF;
    uint32_t v = 0xDEAD;
    ASSERT_EQ(1, OvkBtSdpElementScan(data.data(), (uint32_t)data.size(), &at, &t, &v));
    EXPECT_EQ(s.type, t);
    EXPECT_EQ(s.value, v);
    EXPECT_EQ(s.offset, at);
  }
  uint8_t t;
  uint32_t v;
  // At the end of the data the scan returns 0, which is how a caller's loop stops.
  EXPECT_EQ(0, OvkBtSdpElementScan(data.data(), (uint32_t)data.size(), &at, &t, &v));
}

TEST(KitSdpElements, AnElementReachingPastTheDataIsNotRead) {
  const Bytes cases[] = {
      {0x09, 0x12},              // 16-bit number, one byte given
      {0x35, 0x05, 0x19, 0x00},  // sequence longer than the data
      {0x36, 0x00},              // length field cut short
      {0x27, 0xFF, 0xFF, 0xFF},  // 32-bit text length
      {0x1C, 0x00},              // 128-bit UUID cut short
  };
  for (const Bytes& c : cases) {
    uint32_t at = 0;
    uint8_t t;
    uint32_t v;
    EXPECT_EQ(0, OvkBtSdpElementScan(c.data(), (uint32_t)c.size(), &at, &t, &v)) << c.size();
    // The offset stays on the refused element instead of moving past the data.
    EXPECT_EQ(0u, at);
  }
}

// 255 is the answer when no channel is found, whether the RFCOMM entry is absent, the list is cut
// short or there is no data at all.
TEST(KitSdpElements, ServerChannelFollowsTheRfcommUuid) {
  Bytes ok = RfcommList(12);
  EXPECT_EQ(12, OvkBtSdpGetServerChannel((uint16_t)ok.size(), ok.data()));
  Bytes l2capOnly = {0x35, 0x05, 0x35, 0x03, 0x19, 0x01, 0x00};
  EXPECT_EQ(255, OvkBtSdpGetServerChannel((uint16_t)l2capOnly.size(), l2capOnly.data()));
  // The outer header still claims 12 bytes while only 11 follow.
  Bytes cut(ok.begin(), ok.end() - 1);  // the channel element is missing
  EXPECT_EQ(255, OvkBtSdpGetServerChannel((uint16_t)cut.size(), cut.data()));
  EXPECT_EQ(255, OvkBtSdpGetServerChannel(0, nullptr));
}

TEST(KitSdpResults, EntriesAreReadWithinTheBlock) {
  // Each entry is a 16-bit status and a 16-bit value length, both low byte first, then the value.
  // The first has status 0 and the value AA BB; the second has status 5 and no value.
  Bytes block = {0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB, 0x05, 0x00, 0x00, 0x00};
  OvkBtSdpResultList* list = OvkBtSdpResultListParse(block.data(), (uint32_t)block.size());
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(2, OvkBtSdpResultCount(list));
  uint16_t status = 9, length = 9;
  const uint8_t* value = nullptr;
  ASSERT_EQ(1, OvkBtSdpResultEntryRead(list, 0, &status));
  EXPECT_EQ(0, status);
  ASSERT_EQ(1, OvkBtSdpResultValueRead(list, 0, &value, &length));
  ASSERT_EQ(2, length);
  EXPECT_EQ(0xBB, value[1]);
  ASSERT_EQ(1, OvkBtSdpResultEntryRead(list, 1, &status));
  EXPECT_EQ(5, status);
  // Indexes run from 0 to count - 1, so 2 is refused.
  EXPECT_EQ(0, OvkBtSdpResultEntryRead(list, 2, &status));
  OvkBtSdpResultFree(list);

  // One bad entry rejects the whole block; no shorter list is returned.
  Bytes over = {0x00, 0x00, 0x03, 0x00, 0xAA, 0xBB};  // value longer than what is left
  EXPECT_EQ(nullptr, OvkBtSdpResultListParse(over.data(), (uint32_t)over.size()));
  Bytes stub = {0x00, 0x00, 0x01};  // header cut short
  EXPECT_EQ(nullptr, OvkBtSdpResultListParse(stub.data(), (uint32_t)stub.size()));
}

// The kit tasks these requests go to.
void KitTable(OvkSched* s) {
  OvkSchedTaskRegister(&OvkQvctlQueue, OvkKitTaskInit, OvkKitTaskDeinit, OvkKitTaskHandler,
                       "OVK_QVCTL", s, 0);
  OvkSchedTaskRegister(&OvkBtCmQueue, OvkKitTaskInit, OvkKitTaskDeinit, OvkKitTaskHandler,
                       "OVK_BT_CM", s, 0);
  OvkSchedTaskRegister(&OvkBtScQueue, OvkKitTaskInit, OvkKitTaskDeinit, OvkKitTaskHandler,
                       "OVK_BT_SC", s, 0);
}

// Runs the scheduler with the three kit tasks for each test, so that sent requests can be read
// back from the kit's records.
class KitRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovk::test::KitReset();
    ovk::test::KitTableSet(KitTable);
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    runner_ = std::make_unique<ovk::test::SchedRunner>();
    ASSERT_TRUE(ovk::test::KitWaitIdle());
    // Drops whatever the start-up recorded, so a test can count its own requests from index 0.
    ovk::test::KitRequestsClear();
  }
  void TearDown() override {
    // The runner goes first, so the scheduler is not taken down while it is still being run.
    runner_.reset();
    OvkSchedDeinit();
    ovk::test::KitReset();
  }
  // Waits for idle because a request is recorded only once its task has run. Keeping one primitive
  // class makes the indexes independent of how tasks take turns. Records pile up over calls until
  // KitRequestsClear.
  std::vector<ovk::test::KitRequest> Requests(uint16_t primClass) {
    EXPECT_TRUE(ovk::test::KitWaitIdle());
    std::vector<ovk::test::KitRequest> out;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == primClass) out.push_back(r);
    return out;
  }
  std::unique_ptr<ovk::test::SchedRunner> runner_;
};

TEST_F(KitRequestsTest, APinLongerThanSixteenBytesIsSentAsARejection) {
  const OvkBdAddr a{0x123456, 0x78, 0x9ABC};
  const uint8_t pin[17] = {'1', '2', '3', '4', '5', '6', '7', '8', '9',
                           '0', '1', '2', '3', '4', '5', '6', '7'};
  // Sixteen bytes is the longest PIN that goes out as given; the next call is one byte over.
  OvkBtScPrim0003Send(1, &a, 1, 1, 16, pin, 1);
  OvkBtScPrim0003Send(1, &a, 1, 1, 17, pin, 1);
  auto sc = Requests(OVK_BT_SC_PRIM);
  ASSERT_EQ(2u, sc.size());
  auto full = sc[0].as<OvkBtScPrim0003>();
  EXPECT_EQ(1, full.accept);
  EXPECT_EQ(16, full.pinLength);
  EXPECT_EQ(0, memcmp(pin, full.pin, 16));
  auto refused = sc[1].as<OvkBtScPrim0003>();
  // Both accept flags were passed as 1 and the length as 17, yet all three go out as 0. The
  // address and the last flag are kept, so the rejection still names its device.
  EXPECT_EQ(0, refused.accept);
  EXPECT_EQ(0, refused.accept2);
  EXPECT_EQ(0, refused.pinLength);
  EXPECT_EQ(a.lap, refused.addr.lap);
  EXPECT_EQ(1, refused.flag);
}

TEST_F(KitRequestsTest, VendorCommandsBuildPacketsAndTakeOddByteCounts) {
  auto bytes = [](Bytes b) {
    // Taken from OvkMemAlloc because the send calls are handed the block; the test does not free
    // it.
    auto* p = static_cast<uint8_t*>(OvkMemAlloc(b.size()));
    memcpy(p, b.data(), b.size());
    return p;
  };
  OvkQvctlPsSetReqSend(7, 0x0201, 0x0008, 3, bytes({0x11, 0x22, 0x33}));
  OvkQvctlSetReqSend(7, 0x5000, 0xA, 0xB, 2, bytes({0x44, 0x55}));
  OvkQvctlGetReqSend(7, 0x5001, 0xC, 0xD, 4);
  auto q = Requests(OVK_QVCTL_PRIM);
  ASSERT_EQ(3u, q.size());
  // Views the recorded bytes as 16-bit words in host order.
  auto words = [](const ovk::test::KitRequest& r) {
    std::vector<uint16_t> w(r.data.size() / 2);
    memcpy(w.data(), r.data.data(), w.size() * 2);
    return w;
  };
  std::vector<uint16_t> ps = words(q[0]);
  // Five header words, then key, value length and store, then two value words for the three bytes.
  ASSERT_EQ(10u, ps.size());
  EXPECT_EQ(OVK_QVCTL_KIND_SET, ps[0]);
  EXPECT_EQ(OVK_QVCTL_VAR_PS, ps[3]);
  EXPECT_EQ(0x0201, ps[5]);  // key
  EXPECT_EQ(2, ps[6]);       // value words
  EXPECT_EQ(0x0008, ps[7]);  // store
  // The first byte goes into the low half of the word: 0x11, 0x22 becomes 0x2211.
  EXPECT_EQ(0x2211, ps[8]);
  EXPECT_EQ(0x0033, ps[9]);  // the odd byte, padded
  EXPECT_EQ(7, q[0].as<OvkQvctlPrim0000>().queue);
  std::vector<uint16_t> set = words(q[1]);
  // Without the PS key, length and store there are five header words, the two arguments and one
  // value word.
  ASSERT_EQ(8u, set.size());
  EXPECT_EQ(OVK_QVCTL_KIND_SET, set[0]);
  EXPECT_EQ(0x5000, set[3]);
  EXPECT_EQ(0xA, set[5]);
  EXPECT_EQ(0xB, set[6]);
  EXPECT_EQ(0x5544, set[7]);
  std::vector<uint16_t> get = words(q[2]);
  // The 4 bytes asked for take two value words, after the same seven words as in the set packet.
  ASSERT_EQ(9u, get.size());
  EXPECT_EQ(OVK_QVCTL_KIND_GET, get[0]);
  EXPECT_EQ(0x5001, get[3]);
  // The packets are recorded as sent too.
  auto sent = ovk::test::SentPackets();
  // Counted from the end, so packets sent before these three do not shift the index.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(ps, sent[sent.size() - 3]);
}

// What the last search callback delivered, and how many there were. It is global so that OnResult
// can fill it, and a test resets it before use.
struct Seen {
  int calls = 0;
  bool list = false;
  uint16_t entries = 0, result = 0, supplier = 0;
  OvkBdAddr addr{};
};
Seen g_seen;
void OnResult(void*, OvkBtSdpResultList* list, const OvkBdAddr* addr, uint16_t result,
              uint16_t supplier) {
  g_seen.calls++;
  g_seen.list = list != nullptr;
  // Read before the list is freed below. A null list passes through here as well, in the
  // malformed-block case.
  g_seen.entries = OvkBtSdpResultCount(list);
  g_seen.addr = *addr;
  g_seen.result = result;
  g_seen.supplier = supplier;
  // The callback owns the list it is given and has to free it.
  OvkBtSdpResultFree(list);
}

// Builds a search result as the connection manager would send it. The zeroed message keeps block
// null when there are no bytes. The message is handed to OvkBtUtilSearchHandleMessage and the test
// does not free it.
OvkBtCmPrim8300* Result(const OvkBdAddr& a, uint16_t result, const Bytes& block) {
  auto* m = static_cast<OvkBtCmPrim8300*>(OvkMemAlloc(sizeof(OvkBtCmPrim8300)));
  memset(m, 0, sizeof *m);
  m->type = OVK_BT_UTIL_SEARCH_RESULT;
  m->addr = a;
  m->result = result;
  m->supplier = 0x000C;
  m->length = (uint32_t)block.size();
  if (!block.empty()) {
    m->block = static_cast<uint8_t*>(OvkMemAlloc(block.size()));
    memcpy(m->block, block.data(), block.size());
  }
  return m;
}

// Nothing delivers results here: the test reads the recorded requests and feeds each result in by
// hand. A return of 1 means that the message was the utility's, even if it was dropped, so the
// callback count tells whether it was used.
TEST_F(KitRequestsTest, SearchUtilityAsksTheConnectionManagerAndDropsStaleResults) {
  g_seen = Seen{};
  OvkBtUtilSearch* s = OvkBtUtilSearchCreate(OnResult, 0x1234);
  const OvkBdAddr a{1, 2, 3}, b{4, 5, 6};
  uint8_t uuid[16] = {0, 0, 0x11, 0x01};
  OvkBtUtilSearchStart(nullptr, s, OvkBtSdpBlockBuild(OvkBtSdpListAppend(nullptr, uuid), 4), &a);
  auto cm = Requests(OVK_BT_CM_PRIM);
  ASSERT_EQ(1u, cm.size());
  auto start = cm[0].as<OvkBtCmPrim0300>();
  EXPECT_EQ(OVK_BT_UTIL_SEARCH_REQ, start.type);
  // The queue given to OvkBtUtilSearchCreate travels with the request, as the place for the
  // answer.
  EXPECT_EQ(0x1234, start.queue);
  EXPECT_EQ(4, start.attribute);
  EXPECT_EQ(Bytes(uuid, uuid + 16), cm[0].data);

  // Another address's result is not this search's: dropped, still running.
  auto* other = Result(b, 0, {});
  EXPECT_EQ(1, OvkBtUtilSearchHandleMessage(nullptr, s, OVK_BT_CM_PRIM, other));
  EXPECT_EQ(0, g_seen.calls);
  // Status 0, length 1 and the value 0x42: one entry.
  auto* mine = Result(a, 0, {0, 0, 1, 0, 0x42});
  EXPECT_EQ(1, OvkBtUtilSearchHandleMessage(nullptr, s, OVK_BT_CM_PRIM, mine));
  EXPECT_EQ(1, g_seen.calls);
  EXPECT_EQ(1, g_seen.entries);
  EXPECT_EQ(0x000C, g_seen.supplier);

  // Cancelled: the connection manager is told, a late result is dropped.
  ovk::test::KitRequestsClear();
  // The same search object can be started again after it has delivered a result.
  OvkBtUtilSearchStart(nullptr, s, OvkBtSdpBlockBuild(OvkBtSdpListAppend(nullptr, uuid), 4), &a);
  OvkBtUtilSearchCancel(nullptr, s);
  cm = Requests(OVK_BT_CM_PRIM);
  ASSERT_EQ(2u, cm.size());
  EXPECT_EQ(OVK_BT_UTIL_CANCEL_REQ, cm[1].type);
  // The address matches this time, but no search is running any more, so the count stays at 1.
  EXPECT_EQ(1, OvkBtUtilSearchHandleMessage(nullptr, s, OVK_BT_CM_PRIM, Result(a, 0, {})));
  EXPECT_EQ(1, g_seen.calls);

  // A malformed block reaches the callback as no list.
  OvkBtUtilSearchStart(nullptr, s, OvkBtSdpBlockBuild(OvkBtSdpListAppend(nullptr, uuid), 4), &a);
  // The entry claims 9 bytes and has one. The callback still runs, so the client learns that the
  // search has ended.
  EXPECT_EQ(1, OvkBtUtilSearchHandleMessage(nullptr, s, OVK_BT_CM_PRIM,
                                            Result(a, 0, {0, 0, 9, 0, 1})));
  EXPECT_EQ(2, g_seen.calls);
  EXPECT_FALSE(g_seen.list);
  // Other messages are not the utility's.
  uint16_t notMine[2] = {0x8001, 0};
  // This message lies on the stack, so a refusal must also leave it unfreed.
  EXPECT_EQ(0, OvkBtUtilSearchHandleMessage(nullptr, s, OVK_BT_CM_PRIM, notMine));
  OvkBtUtilSearchDestroy(s);
}

}  // namespace
