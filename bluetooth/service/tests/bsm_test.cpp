// The RFCOMM data-socket manager over a running socket link: a client of
// class 0x0526 asks, the kit stand-in records the connection manager's
// requests and the test plays its events.
#include <btservice/bsm.h>
#include <btservice/control.h>
#include <hu/clock.h>
#include <ovk/bt.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "link_fixture.h"

namespace {

using btipc::Bytes;
using ovk::test::KitRequest;

uint16_t BsmQueue() { return ovk::test::KitQueueOf("OVK_ANDROID_BSM_HANDLER"); }
constexpr uint16_t kAnswerQueue = 0x4000;

// A process id below 65536 that no process has.
uint16_t GonePid() {
  for (uint32_t pid = 65000; pid > 1000; pid--) {
    struct stat st;
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return (uint16_t)pid;
  }
  return 0;
}

class BsmTest : public bttest::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    ASSERT_TRUE(app_.connect());
    ASSERT_TRUE(app_.registerFor(6, 0, OVK_ANDROID_BSM_PRIM));
    ASSERT_TRUE(bttest::WaitRegistered(app_, OVK_ANDROID_BSM_PRIM, kAnswerQueue, 0x8007));
  }
  void TearDown() override {
    app_.close();
    LinkFixture::TearDown();
  }

  std::vector<KitRequest> Cm(uint16_t type, uint16_t primClass = OVK_BT_CM_PRIM) {
    std::vector<KitRequest> out;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == primClass && r.type == type) out.push_back(r);
    return out;
  }
  // Waits until n requests of the type were taken by the kit.
  std::vector<KitRequest> WaitCm(uint16_t type, size_t n = 1,
                                 uint16_t primClass = OVK_BT_CM_PRIM) {
    int64_t end = hu_clock_realtime_ns() / 1000000 + 10000;
    for (;;) {
      auto got = Cm(type, primClass);
      if (got.size() >= n || hu_clock_realtime_ns() / 1000000 > end) return got;
      ovk::test::KitWaitIdle(200);
    }
  }
  void Request(uint16_t type, const Bytes& rest = {}) {
    ASSERT_TRUE(app_.sendPayload(6, OVK_ANDROID_BSM_PRIM, btipc::Payload(type, kAnswerQueue, rest)));
  }
  // The next answer of the manager, as payload bytes.
  Bytes Answer() {
    auto f = app_.receive(10000);
    EXPECT_TRUE(f) << "no answer";
    return f ? f->payload : Bytes{};
  }
  void PowerOn() {
    OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                       OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeReqNew(0xFFFF, 2, 0, 0));
    ASSERT_EQ(2u, WaitCm(0x0100, 2).size());
  }
  void ChannelRegistered(uint8_t channel, uint16_t result = 0) {
    auto* e = static_cast<OvkBtCmPrim8003*>(OvkMemAlloc(sizeof(OvkBtCmPrim8003)));
    *e = {0x8003, result, 0x000C, channel};
    ovk::test::KitInject(BsmQueue(), OVK_BT_CM_PRIM, e);
  }
  // Powered on with both built-in servers' channels registered.
  void PowerOnRegistered() {
    PowerOn();
    ChannelRegistered(12);
    ChannelRegistered(19);
  }
  static Bytes U32(uint32_t v) {
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  }
  btipc::Client app_;
};

TEST_F(BsmTest, InactiveManagerRefusesEveryRequest) {
  struct Case {
    uint16_t type;
    Bytes rest, answer;
  } cases[] = {
      {0x0000, {}, {0x00, 0x80, 0, 0, 0}},
      {0x0001, U32(5), {0x01, 0x80, 0, 0, 0}},
      {0x0002, {0x0C, 0xFF, 1, 0}, {0x02, 0x80, 0}},
      {0x0003, {0x0C, 0xFF, 1, 0}, {0x03, 0x80, 0}},
      {0x0004, Bytes(10, 0), {0x04, 0x80, 0}},
      {0x0005, {0x0C, 0xFF, 0, 0}, {0x05, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x0008, {0x0C, 0xFF}, {0x07, 0x80}},
      {0x0009, {0x0C, 0xFF, 'a', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0},
       {0x06, 0x80, 0, 0, 0, 0, 0}},
      {0x000a, U32(1), {0x08, 0x80, 0}},
  };
  for (auto& c : cases) {
    Request(c.type, c.rest);
    EXPECT_EQ(c.answer, Answer()) << std::hex << c.type;
  }
  // Socket data while inactive is dropped without an answer.
  Request(0x0006, {0x0C, 0xFF, 2, 0, 'h', 'i'});
  Request(0x0000);
  EXPECT_EQ((Bytes{0x00, 0x80, 0, 0, 0}), Answer());
  EXPECT_TRUE(Cm(0x0100).empty());
}

TEST_F(BsmTest, PowerOnStartsBuiltInServersAndAnswersControl) {
  PowerOn();
  auto reg = Cm(0x0100);
  ASSERT_EQ(2u, reg.size());
  EXPECT_EQ(12, reg[0].as<OvkBtCmPrim0100>().channel);
  EXPECT_EQ(19, reg[1].as<OvkBtCmPrim0100>().channel);
  EXPECT_EQ(BsmQueue(), reg[0].as<OvkBtCmPrim0100>().queue);
  // The serial port class is announced (the AV control task adds its own).
  int64_t end = hu_clock_realtime_ns() / 1000000 + 10000;
  size_t serial = 0;
  while (!serial && hu_clock_realtime_ns() / 1000000 < end) {
    ovk::test::KitWaitIdle(200);
    for (auto& r : Cm(0x0010, OVK_BT_SD_PRIM))
      serial += r.as<OvkBtSdPrim0010>().serviceClass == 0x1101;
  }
  EXPECT_EQ(1u, serial);
}

TEST_F(BsmTest, ServerOnAnyChannelGetsTheAssignedOne) {
  PowerOnRegistered();
  Request(0x0001, U32(1234u << 16 | 0));
  auto reg = WaitCm(0x0100, 3);
  ASSERT_EQ(3u, reg.size());
  EXPECT_EQ(0, reg[2].as<OvkBtCmPrim0100>().channel);
  ChannelRegistered(5);
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x05, 0xFF}), Answer());
  // Asked again by its channel: the same server, no new registration.
  Request(0x0001, U32(1234u << 16 | 5));
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x05, 0xFF}), Answer());
  EXPECT_EQ(3u, Cm(0x0100).size());
}

TEST_F(BsmTest, ChannelsThatDoNotFitAByteAreRefused) {
  PowerOnRegistered();
  Request(0x0001, U32(1234u << 16 | 0x10C));  // would alias channel 12
  EXPECT_EQ((Bytes{0x01, 0x80, 0, 0, 0}), Answer());
  Request(0x0001, U32(1234u << 16 | 0x100));
  EXPECT_EQ((Bytes{0x01, 0x80, 0, 0, 0}), Answer());
  EXPECT_EQ(2u, Cm(0x0100).size());
}

TEST_F(BsmTest, ServerTakeoverDependsOnTheOwnerBeingAlive) {
  PowerOnRegistered();
  Request(0x0001, U32(1u << 16 | 7));  // pid 1 lives; the kit has not answered yet
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  Request(0x0001, U32(4321u << 16 | 7));
  EXPECT_EQ((Bytes{0x01, 0x80, 0, 0, 0}), Answer());
  uint16_t gone = GonePid();
  ASSERT_NE(0, gone);
  Request(0x0001, U32((uint32_t)gone << 16 | 8));
  ASSERT_EQ(4u, WaitCm(0x0100, 4).size());
  Request(0x0001, U32(4321u << 16 | 8));
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x08, 0xFF}), Answer());
}

TEST_F(BsmTest, ClientCreationAndSecurity) {
  PowerOnRegistered();
  Request(0x0000);
  auto reg = WaitCm(0x0100, 3);
  ASSERT_EQ(3u, reg.size());
  EXPECT_EQ(0, reg[2].as<OvkBtCmPrim0100>().channel);
  ChannelRegistered(3);
  EXPECT_EQ((Bytes{0x00, 0x80, 1, 0x03, 0x00}), Answer());
  // The kit's result is passed through; an unknown id gets 0.
  Request(0x0002, {0x03, 0x00, 0x10, 0x00});
  EXPECT_EQ((Bytes{0x02, 0x80, 0}), Answer());
  Request(0x0003, {0x09, 0x00, 0x10, 0x00});
  EXPECT_EQ((Bytes{0x03, 0x80, 0}), Answer());
  // A failed registration answers {0, 0} and forgets the client.
  Request(0x0000);
  ASSERT_EQ(4u, WaitCm(0x0100, 4).size());
  ChannelRegistered(0, 1);
  EXPECT_EQ((Bytes{0x00, 0x80, 0, 0, 0}), Answer());
}

TEST_F(BsmTest, PowerOffWithIdleInstancesAnswersAtOnce) {
  PowerOnRegistered();
  Request(0x0000);
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  ChannelRegistered(3);
  EXPECT_EQ((Bytes{0x00, 0x80, 1, 0x03, 0x00}), Answer());
  size_t before = bttest::Deliveries::get().all().size();
  OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                     OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeReqNew(
                         ovk::test::KitQueueOf("OVK_ANDROID_HF_HANDLER"), 1, 0, 0));
  ASSERT_TRUE(bttest::Deliveries::get().waitCount(before + 1));
  bool confirmed = false;
  for (auto& d : bttest::Deliveries::get().all())
    if (d.primClass == OVK_ANDROID_CONTROL_PRIM && d.type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM)
      confirmed = true;
  EXPECT_TRUE(confirmed);
  // The client and both built-in servers gave their channels back.
  std::vector<uint8_t> unregistered;
  for (auto& r : Cm(0x0208)) unregistered.push_back(r.as<OvkBtCmPrim0208>().channel);
  std::sort(unregistered.begin(), unregistered.end());
  EXPECT_EQ((std::vector<uint8_t>{3, 12, 19}), unregistered);
  Request(0x0000);
  EXPECT_EQ((Bytes{0x00, 0x80, 0, 0, 0}), Answer());
}

}  // namespace
