// Kit stand-in tasks: requests are recorded, builders fill our layouts, the
// controller start-up task hands its packets over in order.
#include <ovk/bt.h>
#include <ovk/btdevice.h>
#include <ovk/kittest.h>
#include <ovk/transport.h>

#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>

#include <atomic>
#include <cstring>

namespace {

std::vector<uint32_t> g_buildIds;

}  // namespace

// Double of the service's bootstrap: two packets naming the build id.
extern "C" OvkQvctlPacket** BootstrapOnBuildId(uint32_t buildId, uint16_t* count) {
  g_buildIds.push_back(buildId);
  auto** list = static_cast<OvkQvctlPacket**>(OvkMemAlloc(2 * sizeof(OvkQvctlPacket*)));
  uint16_t words[2] = {(uint16_t)(buildId >> 16), (uint16_t)buildId};
  uint16_t seq;
  list[0] = OvkQvctlPacketBuild(OVK_QVCTL_KIND_SET, 0, 0x01BE, 8, 4, words, &seq);
  list[1] = OvkQvctlWordsBuild(0x4002, 0, nullptr);
  *count = 2;
  return list;
}

namespace {

void KitTable(OvkSched* s) {
  OvkSchedTaskRegister(&OvkQvctlQueue, OvkKitTaskInit, OvkKitTaskDeinit, OvkKitTaskHandler,
                       "OVK_QVCTL", s, 0);
  OvkSchedTaskRegister(&OvkTmQuasmiteQueue, OvkTmQuasmiteQlnkInit, OvkTmQuasmiteDeinit,
                       OvkTmQuasmiteHandler, "OVK_TM_QUASMITE", s, 0);
  OvkSchedTaskRegister(&OvkBtCmQueue, OvkKitTaskInit, OvkKitTaskDeinit, OvkKitTaskHandler,
                       "OVK_BT_CM", s, 0);
  OvkSchedTaskRegister(&OvkBtSdQueue, OvkKitTaskInit, OvkKitTaskDeinit, OvkKitTaskHandler,
                       "OVK_BT_SD", s, 0);
}

class KitTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovk::test::KitReset();
    ovk::test::KitTableSet(KitTable);
    g_buildIds.clear();
  }
  void Run() {
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    runner_ = std::make_unique<ovk::test::SchedRunner>();
    ASSERT_TRUE(ovk::test::KitWaitIdle());
  }
  void TearDown() override {
    runner_.reset();
    OvkSchedDeinit();
    ovk::test::KitReset();
  }
  hu::test::TempRoot root_;
  std::unique_ptr<ovk::test::SchedRunner> runner_;
};

TEST_F(KitTaskTest, ControllerStartUpSendsBootstrapPacketsOnceInOrder) {
  property_set("ovk.btkit.build_id", "12345");
  Run();
  EXPECT_EQ(std::vector<uint32_t>{12345}, g_buildIds);
  auto packets = ovk::test::SentPackets();
  ASSERT_EQ(2u, packets.size());
  // kind, words, sequence, PS variable, status, key, value words, store, values
  ASSERT_EQ(10u, packets[0].size());
  EXPECT_EQ(OVK_QVCTL_KIND_SET, packets[0][0]);
  EXPECT_EQ(OVK_QVCTL_VAR_PS, packets[0][3]);
  EXPECT_EQ(0x01BE, packets[0][5]);
  EXPECT_EQ(2, packets[0][6]);
  EXPECT_EQ(8, packets[0][7]);
  EXPECT_EQ(0, packets[0][8]);
  EXPECT_EQ(12345, packets[0][9]);
  EXPECT_EQ((std::vector<uint16_t>{OVK_QVCTL_KIND_SET, 5, packets[1][2], 0x4002, 0}), packets[1]);
}

TEST_F(KitTaskTest, DefaultBuildIdWithoutTheSetting) {
  Run();
  EXPECT_EQ(std::vector<uint32_t>{OVK_TM_DEFAULT_BUILD_ID}, g_buildIds);
}

TEST_F(KitTaskTest, RequestsAreRecordedWithTheirFieldsAndAnsweredByNobody) {
  Run();
  uint8_t* data = static_cast<uint8_t*>(OvkMemAlloc(3));
  memcpy(data, "\x01\x02\x03", 3);
  OvkBtCmPut(OvkBtCmPrim0100New(0x0017, 0, 5));
  OvkBtCmPut(OvkBtCmPrim0209New(0x11, 3, data));
  OvkBtSdPrim0010Send(0x1101);
  OvkSchedMessagePut(OvkBtCmQueue, OVK_BT_CM_PRIM, OvkBtCmPrim020aNew(0x11));
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  auto reqs = ovk::test::KitRequests();
  ASSERT_EQ(4u, reqs.size());
  EXPECT_EQ("OVK_BT_CM", reqs[0].task);
  EXPECT_EQ(OvkBtCmQueue, reqs[0].queue);
  EXPECT_EQ(0x0100, reqs[0].type);
  auto reg = reqs[0].as<OvkBtCmPrim0100>();
  EXPECT_EQ(0x0017, reg.queue);
  EXPECT_EQ(5, reg.channel);
  bool sawData = false;
  for (auto& r : reqs)
    if (r.type == 0x0209) {
      sawData = true;
      EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), r.data);
      EXPECT_EQ(0x11u, r.as<OvkBtCmPrim0209>().connection);
    }
  EXPECT_TRUE(sawData);
  // Round-robin between the two kit tasks decides the order; both are there.
  bool sd = false;
  for (auto& r : reqs)
    if (r.primClass == OVK_BT_SD_PRIM) {
      sd = true;
      EXPECT_EQ(0x1101, r.as<OvkBtSdPrim0010>().serviceClass);
    }
  EXPECT_TRUE(sd);
}

// The application's side of the connection manager: asks for its events at
// init (as the device service does) and counts the stack-ready reports.
std::atomic<int> g_readyReports{0};
std::atomic<bool> g_askForEvents{true};
std::atomic<bool> g_startUp{true};
std::atomic<bool> g_managerFirst{false};
uint16_t g_appQueue = OVK_SCHED_QUEUE_NONE;

void AppInit(void** instance) {
  *instance = nullptr;
  if (g_askForEvents) OvkBtCmPrim0223Send(OvkSchedCurrentQueue(), 0x1003, 1);
}
void AppHandler(void**) {
  uint16_t primClass;
  void* message;
  if (!OvkSchedMessageGet(&primClass, &message)) return;
  if (primClass == OVK_BT_CM_PRIM && *static_cast<uint16_t*>(message) == 0x8727) g_readyReports++;
  OvkSchedMessageFree(primClass, message);
}
void AppTable(OvkSched* s) {
  // Tasks take turns in table order: the manager first takes the request
  // for its events before the start-up has run.
  auto manager = [&] {
    OvkSchedTaskRegister(&OvkBtCmQueue, OvkKitTaskInit, OvkKitTaskDeinit, OvkKitTaskHandler, "OVK_BT_CM", s, 0);
  };
  if (g_managerFirst) manager();
  OvkSchedTaskRegister(&OvkTmQuasmiteQueue, g_startUp ? OvkTmQuasmiteQlnkInit : nullptr, OvkTmQuasmiteDeinit,
                       OvkTmQuasmiteHandler, "OVK_TM_QUASMITE", s, 0);
  if (!g_managerFirst) manager();
  OvkSchedTaskRegister(&g_appQueue, AppInit, OvkKitTaskDeinit, AppHandler, "APP", s, 0);
}

// The stack says it is ready once per run, to the queue that asked for the
// manager's events, once the controller's start-up is done, whichever came
// first, with no client needed; not without a start-up or a listener. A
// second request for the events in the same run brings no second report; a
// new run reports again.
TEST(KitStackReady, ReportedOncePerRunAfterTheStartUp) {
  struct Case {
    const char* what;
    bool manager_first, ask, start_up;
    int reports;
  } cases[] = {
      {"start-up done before the request for events", false, true, true, 1},
      {"request for events before the start-up", true, true, true, 1},
      {"nobody asked for the events", false, false, true, 0},
      {"no controller start-up", false, true, false, 0},
      {"a run after one that reported", false, true, true, 1},
  };
  ovk::test::KitReset();
  hu::test::TempRoot root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_readyReports = 0;
    g_managerFirst = c.manager_first;
    g_askForEvents = c.ask;
    g_startUp = c.start_up;
    ovk::test::KitTableSet(AppTable);
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    {
      ovk::test::SchedRunner runner;
      ASSERT_TRUE(ovk::test::KitWaitIdle());
      EXPECT_EQ(c.reports, g_readyReports.load());
      OvkBtCmPrim0223Send(g_appQueue, 0x1003, 1);
      ASSERT_TRUE(ovk::test::KitWaitIdle());
      EXPECT_EQ(c.start_up ? 1 : 0, g_readyReports.load());
    }
    OvkSchedDeinit();
  }
  ovk::test::KitReset();
}

TEST(KitBt, ModemSignalsRoundTripPerRole) {
  // Client (DTE) sends DTR+RTS; the server (DCE) reads them back.
  uint8_t m = OvkBtModemSignalsEncode(OVK_MODEM_DTR | OVK_MODEM_RTS, OVK_ROLE_DTE);
  EXPECT_EQ(0x0D, m);
  EXPECT_EQ(OVK_MODEM_DTR | OVK_MODEM_RTS, OvkBtModemSignalsDecode(m, OVK_ROLE_DCE));
  m = OvkBtModemSignalsEncode(OVK_MODEM_DSR | OVK_MODEM_CTS | OVK_MODEM_DCD, OVK_ROLE_DCE);
  EXPECT_EQ(0x8D, m);
  EXPECT_EQ(OVK_MODEM_DSR | OVK_MODEM_CTS | OVK_MODEM_DCD, OvkBtModemSignalsDecode(m, OVK_ROLE_DTE));
  EXPECT_EQ(0, OvkBtModemSignalsDecode(0x01, OVK_ROLE_DTE));
}

TEST(KitBt, UpstreamFreeReleasesOnlyThePointedData) {
  auto* ind = static_cast<OvkBtCmPrim8008*>(OvkMemAlloc(sizeof(OvkBtCmPrim8008)));
  ind->type = 0x8008;
  ind->length = 4;
  ind->data = static_cast<uint8_t*>(OvkMemAlloc(4));
  OvkBtCmFreeUpstreamPrim(OVK_BT_CM_PRIM, ind);
  EXPECT_EQ(nullptr, ind->data);
  OvkMemFree(ind);  // the caller's part; a leak or double free fails the sanitizer build
}

TEST(KitBt, UartOpenIsRecorded) {
  ovk::test::KitReset();
  EXPECT_EQ(1, OvkUartDrvOpen("/dev/ttyS2", 115200, 921600, 8, OVK_UART_PARITY_EVEN, 1, 1, nullptr));
  auto opens = ovk::test::UartOpens();
  ASSERT_EQ(1u, opens.size());
  EXPECT_EQ("/dev/ttyS2", opens[0].port);
  EXPECT_EQ(921600u, opens[0].reconnectBaud);
  EXPECT_EQ(OVK_UART_PARITY_EVEN, opens[0].parity);
  EXPECT_EQ(0, OvkUartDrvOpen(nullptr, 1, 1, 8, 0, 1, 0, nullptr));
}

}  // namespace
