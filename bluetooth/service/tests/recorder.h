/*
 * Lets tests observe what the scheduler delivers to a task. RecorderHandler takes one message per
 * call, copies the interesting fields into a Seen and files it under the current queue in the
 * process-wide Recorder. The test thread reads those records while the scheduler thread adds to
 * them, so a mutex guards both maps. A test calls Start, sends its messages, waits with Idle and
 * then looks at the records.
 */
#pragma once
// Test tasks that record what reaches them, and a fixture running the
// scheduler on its own thread.
#include <btservice/control.h>
#include <btservice/tasks.h>
#include <ovk/kittest.h>

#include <gtest/gtest.h>
#include <hu/clock.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bttest {

struct Seen {
  uint16_t primClass;
  uint16_t type;
  std::vector<uint8_t> states;  // the three power-state bytes of control messages
  uint16_t result = 0;          // first u16 after the type (kit confirms)
};

class Recorder {
 public:
  static Recorder& get() {
    static Recorder r;
    return r;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
    autoRespond_.clear();
  }
  void setAutoRespond(uint16_t queue, bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    autoRespond_[queue] = on;
  }
  // Returns a copy, so the caller can walk it without the lock while the handler keeps adding. A
  // queue with no records gives an empty vector.
  std::vector<Seen> of(uint16_t queue) {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_[queue];
  }
  void add(uint16_t queue, const Seen& s) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_[queue].push_back(s);
  }
  // A queue that was never set reads as false, since the map creates its entry zeroed.
  bool autoRespond(uint16_t queue) {
    std::lock_guard<std::mutex> lock(mu_);
    return autoRespond_[queue];
  }

 private:
  std::mutex mu_;
  std::map<uint16_t, std::vector<Seen>> seen_;
  std::map<uint16_t, bool> autoRespond_;
};

inline void RecorderInit(void** instance) { *instance = nullptr; }

inline void RecorderHandler(void**) {
  uint16_t primClass;
  void* message;
  if (!OvkSchedMessageGet(&primClass, &message)) return;
  uint16_t queue = OvkSchedCurrentQueue();
  Seen s{primClass, *static_cast<uint16_t*>(message), {}, 0};
  if (primClass == OVK_ANDROID_CONTROL_PRIM) {
    if (s.type == OVK_ANDROID_CONTROL_REGISTER_TASK_CFM) {
      auto* m = static_cast<OvkAndroidControlRegisterTaskCfm*>(message);
      s.states.assign(m->state, m->state + 3);
    }
    if (s.type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND) {
      auto* m = static_cast<OvkAndroidControlPowerStateChangeInd*>(message);
      s.states.assign(m->state, m->state + 3);
      if (Recorder::get().autoRespond(queue))
        OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                           OvkAndroidControlPowerStateChangeResNew(queue));
    }
  } else {
    memcpy(&s.result, static_cast<uint8_t*>(message) + 2, 2);
  }
  // Seen holds copies, so the record outlives the message freed next.
  Recorder::get().add(queue, s);
  ServiceMessageFree(primClass, message);
}

// Messages still queued at shutdown are owned by this task, so they are drained and freed here.
inline void RecorderDeinit(void** instance) {
  uint16_t primClass;
  void* message;
  while (OvkSchedMessageGet(&primClass, &message)) ServiceMessageFree(primClass, message);
  *instance = nullptr;
}

class SchedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ovk::test::KitReset();
    Recorder::get().clear();
  }
  void TearDown() override {
    // The runner goes first, so its thread no longer runs the scheduler when that is torn down.
    runner_.reset();
    OvkSchedDeinit();
    OvkSchedExternalSendSet(nullptr);
    ovk::test::KitReset();
    TaskTableTmQuasmiteInitSet(nullptr);
  }
  void Start() {
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    runner_ = std::make_unique<ovk::test::SchedRunner>();
    ASSERT_TRUE(ovk::test::KitWaitIdle());
  }
  void Idle() { ASSERT_TRUE(ovk::test::KitWaitIdle()); }
  std::unique_ptr<ovk::test::SchedRunner> runner_;
};

}  // namespace bttest
