// The service's task table on the kit's scheduler: queue ids, start-up of
// every row, and messages between the kit, the control task and handlers.
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <ovk/transport.h>

#include "recorder.h"

namespace {
// Runs the service's task table on the scheduler kit and checks it from outside. One test stops
// after OvkSchedInit and reads queue numbers; the others call Start(), put or inject a message,
// call Idle() where the answer comes from a task, and read what the recorder kept.
// BootstrapOnBuildId and Hook are callbacks that note their calls in file-wide vectors, so these
// are emptied before a test counts them. A message belongs to its receiver once it is put or
// injected.
std::vector<uint32_t> g_buildIds;
}

// Hands the caller an allocated list with one packet. The count must equal the slots filled, and
// the power-change test expects exactly one sent packet from it.
extern "C" OvkQvctlPacket** BootstrapOnBuildId(uint32_t buildId, uint16_t* count) {
  g_buildIds.push_back(buildId);
  auto** list = static_cast<OvkQvctlPacket**>(OvkMemAlloc(sizeof(OvkQvctlPacket*)));
  list[0] = OvkQvctlWordsBuild(0x4002, 0, nullptr);
  *count = 1;
  return list;
}

namespace {

using bttest::Recorder;

class TaskTableTest : public bttest::SchedFixture {
 protected:
  void SetUp() override {
    SchedFixture::SetUp();
    // The vector outlives a fixture, so ids from an earlier test would add to the single id that
    // the power-change test compares with.
    g_buildIds.clear();
  }
  hu::test::TempRoot root_;
};

TEST_F(TaskTableTest, QueueIdsFollowTheTableOrder) {
  hu::LogCapture log;
  ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
  struct Row {
    uint16_t* var;
    const char* name;
    // Numbers run on from 0x0000 without a gap, but the row with 0xFFFF uses none up: 0x0019 is
    // followed by 0xFFFF and then by 0x001a.
    uint16_t queue;
  } rows[] = {
      {&OvkHciQueue, "OVK_HCI", 0x0000},
      {&OvkBtDmQueue, "OVK_BT_DM", 0x0001},
      {&OvkBtDmHciQueue, "OVK_BT_DM_HCI", 0x0002},
      {&OvkBtL2capQueue, "OVK_BT_L2CAP", 0x0003},
      {&OvkBtRfcommQueue, "OVK_BT_RFCOMM", 0x0004},
      {&OvkQvctlQueue, "OVK_QVCTL", 0x0005},
      {&OvkTmQuasmiteQueue, "OVK_TM_QUASMITE", 0x0006},
      {&OvkHqQueue, "OVK_HQ", 0x0007},
      {&OvkBtSdpL2capQueue, "OVK_BT_SDP_L2CAP", 0x0008},
      {&OvkBtSdpQueue, "OVK_BT_SDP", 0x0009},
      {&OvkBtAttQueue, "OVK_BT_ATT", 0x000a},
      {&OvkBtCmQueue, "OVK_BT_CM", 0x000b},
      {&OvkBtScQueue, "OVK_BT_SC", 0x000c},
      {&OvkBtSdQueue, "OVK_BT_SD", 0x000d},
      {&OvkBtAvQueue, "OVK_BT_AV", 0x000e},
      {&OvkBtAvrcpQueue, "OVK_BT_AVRCP", 0x000f},
      {&OvkBtPacQueue, "OVK_BT_PAC", 0x0010},
      {&OvkBtHfQueue, "OVK_BT_HF", 0x0011},
      {&OvkBtGattQueue, "OVK_BT_GATT", 0x0012},
      {&OvkAndroidAvSinkQueue, "OVK_ANDROID_AV_SINK_HANDLER", 0x0013},
      {&OvkAndroidDeviceServiceQueue, "OVK_ANDROID_DEVICE_SERVICE_HANDLER", 0x0014},
      {&OvkAndroidControlQueue, "OVK_ANDROID_CONTROL_HANDLER", 0x0015},
      {&OvkAndroidAvCtrlQueue, "OVK_ANDROID_AV_CTRL_HANDLER", 0x0016},
      {&OvkAndroidBsmQueue, "OVK_ANDROID_BSM_HANDLER", 0x0017},
      {&OvkAndroidPacQueue, "OVK_ANDROID_PAC_HANDLER", 0x0018},
      {&OvkAndroidHfQueue, "OVK_ANDROID_HF_HANDLER", 0x0019},
      {&OvkFsalQueue, "OVK_FSAL_HANDLER", 0xFFFF},
      {&OvkAndroidGattQueue, "OVK_ANDROID_GATT_HANDLER", 0x001a},
  };
  for (auto& r : rows) {
    // The service's variable and the kit's lookup by name have to agree, else a sender using one
    // would miss the task registered under the other.
    EXPECT_EQ(r.queue, *r.var) << r.name;
    EXPECT_EQ(r.queue, ovk::test::KitQueueOf(r.name)) << r.name;
  }
  for (uint16_t q : {OvkAndroidOpsQueue, OvkAndroidFtsQueue, OvkAndroidTask21Queue})
    EXPECT_EQ(0xFFFF, q);
  auto lines = log.find("## OVK LfA SPP Server Init ##");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("", lines[0].tag);
}

std::vector<std::pair<uint16_t, uint16_t>> g_external;
// Takes over the message: it notes the destination, then frees the message by its class, as no
// task will receive it.
void Hook(uint16_t queue, uint16_t primClass, void* m) {
  g_external.emplace_back(queue, primClass);
  ServiceMessageFree(primClass, m);
}

TEST_F(TaskTableTest, WholeTableStartsAndHandlersFollowAPowerChange) {
  g_external.clear();
  OvkSchedExternalSendSet(Hook);
  TaskTableTmQuasmiteInitSet(OvkTmQuasmiteQlnkInit);
  ovk::test::KitBindTask("OVK_ANDROID_DEVICE_SERVICE_HANDLER", bttest::RecorderInit,
                         bttest::RecorderDeinit, bttest::RecorderHandler);
  Start();
  // The controller start-up task ran the bootstrap once.
  EXPECT_EQ(std::vector<uint32_t>{OVK_TM_DEFAULT_BUILD_ID}, g_buildIds);
  EXPECT_EQ(1u, ovk::test::SentPackets().size());

  // Every placeholder registered with the control task, so all six answer.
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeReqNew(OvkAndroidDeviceServiceQueue, 2, 0, 0));
  Idle();
  auto seen = Recorder::get().of(OvkAndroidDeviceServiceQueue);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM, seen[0].type);

  // A message to a queue that no task registers leaves through the hook.
  auto* notice = static_cast<uint16_t*>(OvkMemAlloc(2));
  *notice = 0x0002;
  OvkSchedMessagePut(OvkAndroidOpsQueue, 0x0528, notice);
  // No Idle() stands between the put and this check, so the hook has to run inside the put. A size
  // of 1 also shows that start-up sent nothing through the hook.
  ASSERT_EQ(1u, g_external.size());
  EXPECT_EQ(0xFFFF, g_external[0].first);
  EXPECT_EQ(0x0528, g_external[0].second);
}

TEST_F(TaskTableTest, InjectedKitConfirmReachesAHandler) {
  ovk::test::KitBindTask("OVK_ANDROID_DEVICE_SERVICE_HANDLER", bttest::RecorderInit,
                         bttest::RecorderDeinit, bttest::RecorderHandler);
  Start();
  auto* cfm = static_cast<OvkQvctlPrim8000*>(OvkMemAlloc(sizeof(OvkQvctlPrim8000)));
  memset(cfm, 0, sizeof *cfm);
  cfm->type = 0x8000;
  cfm->result = 0x0042;
  // Has to agree with the allocation below: two words of two bytes make 4 bytes.
  cfm->count = 2;
  cfm->words = static_cast<uint16_t*>(OvkMemAlloc(4));  // freed with the confirm
  ovk::test::KitInject(OvkAndroidDeviceServiceQueue, OVK_QVCTL_PRIM, cfm);
  Idle();
  auto seen = Recorder::get().of(OvkAndroidDeviceServiceQueue);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(OVK_QVCTL_PRIM, seen[0].primClass);
  EXPECT_EQ(0x8000, seen[0].type);
  EXPECT_EQ(0x0042, seen[0].result);
}

TEST_F(TaskTableTest, PlaceholderFreesKitEventsAndStopsCleanly) {
  // No recorder is bound here, so the table's own placeholder gets the event. It has two blocks to
  // free, the struct and its 8 data bytes.
  Start();
  auto* ind = static_cast<OvkBtCmPrim8008*>(OvkMemAlloc(sizeof(OvkBtCmPrim8008)));
  memset(ind, 0, sizeof *ind);
  ind->type = 0x8008;
  ind->length = 8;
  ind->data = static_cast<uint8_t*>(OvkMemAlloc(8));
  ovk::test::KitInject(OvkAndroidBsmQueue, OVK_BT_CM_PRIM, ind);
  Idle();
  runner_->stop();  // every task's deinit ran; the sanitizer checks for leaks
}

}  // namespace
