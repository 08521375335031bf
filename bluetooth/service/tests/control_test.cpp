// Control task: registrations, power state changes, deferral and time-out.
#include "recorder.h"

namespace {

using bttest::Recorder;
using bttest::Seen;

// Each variable is passed by address to registration in Table, so a test reads it only after SetUp
// has called Start(). qR plays the requester that receives the confirms; qT1 to qT3 play tasks
// that register for power changes.
uint16_t qR = 0xFFFF, qT1 = 0xFFFF, qT2 = 0xFFFF, qT3 = 0xFFFF;

void Table(OvkSched* s) {
  OvkSchedTaskRegister(&OvkAndroidControlQueue, OvkAndroidControlInit, OvkAndroidControlDeinit,
                       OvkAndroidControlHandler, "OVK_ANDROID_CONTROL_HANDLER", s, 0);
  // Only the first element spells out std::pair: the list's element type is deduced from it, and
  // the braced pairs after it convert to that type.
  for (auto [var, name] : {std::pair{&qR, "R"}, {&qT1, "T1"}, {&qT2, "T2"}, {&qT3, "T3"}})
    OvkSchedTaskRegister(var, bttest::RecorderInit, bttest::RecorderDeinit,
                         bttest::RecorderHandler, name, s, 0);
}

// Keeps arrival order, so a test can compare a whole sequence of indications at once. The result
// is empty if no message of the type came.
std::vector<std::vector<uint8_t>> States(const std::vector<Seen>& seen, uint16_t type) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& s : seen)
    if (s.type == type) out.push_back(s.states);
  return out;
}
size_t Count(uint16_t queue, uint16_t type) { return States(Recorder::get().of(queue), type).size(); }

int g_hookCalls = 0;
// Takes the place of the external send and owns the message it is given, so it has to free it or
// the message leaks.
void Hook(uint16_t, uint16_t primClass, void* m) {
  g_hookCalls++;
  ServiceMessageFree(primClass, m);
}

class ControlTest : public bttest::SchedFixture {
 protected:
  // The table and the hook are in place before Start() brings the tasks up. The counter is a
  // global shared by the tests, so it is reset here.
  void SetUp() override {
    SchedFixture::SetUp();
    ovk::test::KitTableSet(Table);
    g_hookCalls = 0;
    OvkSchedExternalSendSet(Hook);
    Start();
  }
  // Bit 0 of mask selects state 0: a task with mask 1 is told of Change(2) but not of Change(0,
  // 2). Mask 0 selects nothing.
  void Register(uint16_t queue, uint32_t mask) {
    Put(OvkAndroidControlRegisterTaskReqNew(queue, mask));
  }
  // A 0 means "leave this state alone", so Change(2) asks for state 0 only and sends {2, 0, 0}.
  void Change(uint8_t s0, uint8_t s1 = 0, uint8_t s2 = 0) {
    Put(OvkAndroidControlPowerStateChangeReqNew(qR, s0, s1, s2));
  }
  void Respond(uint16_t queue) { Put(OvkAndroidControlPowerStateChangeResNew(queue)); }
  // Idle() after each message lets the tests check the outcome right after Register, Change or
  // Respond.
  void Put(void* m) {
    OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM, m);
    Idle();
  }
  size_t Confirms() { return Count(qR, OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM); }
  hu::VirtualClock clock_;
};

using V = std::vector<std::vector<uint8_t>>;

TEST_F(ControlTest, RegistrationIsAnsweredWithTheCurrentStates) {
  Register(qT1, 1);
  // T1 must answer, or the change would stay open and T2 below would still be shown the old
  // states.
  Recorder::get().setAutoRespond(qT1, true);
  Change(2);
  EXPECT_EQ(1u, Confirms());
  Register(qT2, 1);
  // States not asked to change keep their value (1), they do not become 0.
  EXPECT_EQ((V{{1, 1, 1}}), States(Recorder::get().of(qT1), OVK_ANDROID_CONTROL_REGISTER_TASK_CFM));
  EXPECT_EQ((V{{2, 1, 1}}), States(Recorder::get().of(qT2), OVK_ANDROID_CONTROL_REGISTER_TASK_CFM));
  // The indication carries the request as sent, zeros included, while the register confirm carries
  // the resulting states.
  EXPECT_EQ((V{{2, 0, 0}}), States(Recorder::get().of(qT1), OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND));
}

TEST_F(ControlTest, ChangeToTheCurrentStateOrOfNoInterestIsConfirmedAtOnce) {
  Register(qT1, 1);
  Register(qT2, 0);  // interested in nothing
  Change(1);         // state 0 is already 1
  EXPECT_EQ(1u, Confirms());
  EXPECT_EQ(0u, Count(qT1, OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND));
  Change(0, 2);  // only state 1 changes; T1 watches state 0 only
  EXPECT_EQ(2u, Confirms());
  EXPECT_EQ(0u, Count(qT1, OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND));
  EXPECT_EQ(0u, Count(qT2, OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND));
}

TEST_F(ControlTest, SecondRequestWaitsForTheFirstInArrivalOrder) {
  Register(qT1, 1);
  Register(qT2, 1);
  Change(2);
  // State 0 is still 1 here, so judged on arrival this request would be confirmed at once. It is
  // compared only after the first change is done, and by then it is a real change from 2 to 1.
  Change(1);  // deferred
  EXPECT_EQ(0u, Confirms());
  EXPECT_EQ((V{{2, 0, 0}}), States(Recorder::get().of(qT1), OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND));
  Respond(qT1);
  EXPECT_EQ(0u, Confirms());  // T2 still owes its answer
  Respond(qT2);
  EXPECT_EQ(1u, Confirms());
  // The deferred request now runs.
  EXPECT_EQ((V{{2, 0, 0}, {1, 0, 0}}),
            States(Recorder::get().of(qT2), OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND));
  // Answers given to the first change do not count for the second; both tasks owe a new one.
  Respond(qT1);
  Respond(qT2);
  EXPECT_EQ(2u, Confirms());
  Register(qT3, 1);
  EXPECT_EQ((V{{1, 1, 1}}), States(Recorder::get().of(qT3), OVK_ANDROID_CONTROL_REGISTER_TASK_CFM));
}

TEST_F(ControlTest, SilentTaskDelaysTheConfirmThirtySecondsAndIsDroppedAfterwards) {
  Register(qT1, 1);  // never answers
  Register(qT2, 1);
  Recorder::get().setAutoRespond(qT2, true);
  Change(2);
  EXPECT_EQ(0u, Confirms());
  // One millisecond short of the limit; the single step below reaches 30000 exactly.
  clock_.advance_ms(29999);
  Idle();
  EXPECT_EQ(0u, Confirms());
  clock_.advance_ms(1);
  Idle();
  EXPECT_EQ(1u, Confirms());
  // T1 stays silent again, yet the confirm comes without moving the clock, because T2's answer is
  // now the only one awaited.
  Change(1);
  EXPECT_EQ(2u, Confirms());
  EXPECT_EQ(1u, Count(qT1, OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND));  // not told again
  EXPECT_EQ(2u, Count(qT2, OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND));
}

TEST_F(ControlTest, TaskRegisteringDuringAChangeMustAnswerItToo) {
  Register(qT1, 1);
  Change(2);
  Register(qT2, 1);
  EXPECT_EQ(1u, Count(qT2, OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND));
  // The current states move only when a change completes, so T2 is shown the old {1, 1, 1} and
  // learns of the 2 from the indication.
  EXPECT_EQ((V{{1, 1, 1}}), States(Recorder::get().of(qT2), OVK_ANDROID_CONTROL_REGISTER_TASK_CFM));
  Respond(qT1);
  EXPECT_EQ(0u, Confirms());
  Respond(qT2);
  EXPECT_EQ(1u, Confirms());
}

TEST_F(ControlTest, ResponseOutsideAChangeConfirmsNothing) {
  Register(qT1, 1);
  Respond(qT1);
  Respond(0x0123);  // not registered
  EXPECT_EQ(0u, Confirms());
  EXPECT_EQ(0, g_hookCalls);  // no confirm to the empty requester 0xFFFF
}

TEST_F(ControlTest, ResponseFromAnUnregisteredQueueChangesNothing) {
  Register(qT1, 1);
  Register(qT2, 1);
  Change(2);
  // If this answer were counted, T1's would be the second of two and the confirm would come too
  // early.
  Respond(0x0123);
  Respond(qT1);
  EXPECT_EQ(0u, Confirms());  // T2 still waits
  Respond(qT2);
  EXPECT_EQ(1u, Confirms());
}

TEST_F(ControlTest, OtherClassesAndTypesAreFreedAndIgnored) {
  auto* m = static_cast<uint16_t*>(OvkMemAlloc(4));
  // A type the control task does not handle, sent under its own class. The message below has a
  // foreign class instead.
  m[0] = 0x0777;
  m[1] = 0;
  Put(m);
  auto* k = static_cast<uint16_t*>(OvkMemAlloc(2));
  *k = 0x8003;
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_BT_CM_PRIM, k);
  Idle();
  // A normal registration shows that the task still works after both messages.
  Register(qT1, 1);
  EXPECT_EQ(1u, Count(qT1, OVK_ANDROID_CONTROL_REGISTER_TASK_CFM));
}

TEST_F(ControlTest, StopWhileBusyFreesTheDeferredRequests) {
  Register(qT1, 1);
  // T1 never answers, so this change stays open and the two requests after it are still deferred
  // when the scheduler stops.
  Change(2);
  Change(1);
  Change(2);
  runner_->stop();  // leak checking in the sanitizer build covers the rest
  EXPECT_EQ(0u, Confirms());
}

}  // namespace
