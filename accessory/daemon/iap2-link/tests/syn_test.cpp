/*
 * Pins down how a link's SYN parameters are mended, judged, encoded and decoded, and how the state
 * machine walks its tables. The parameter tests start from one valid set and change a few fields,
 * so a verdict can be laid to those fields. Correction and the strict check are separate calls
 * with different rules: the first edits its argument, the second gives a verdict and logs the
 * parameters it refuses. The state machine tests compare the accessory table with a full list of
 * expected transitions, then run a small table of their own to follow chained events.
 */
#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include <map>
#include <string>
#include <vector>

#include "iap2link/iAP2Link.h"

// The comparison of two session vectors happens inside the standard library, which finds this
// operator by the namespace of its operands. It therefore stands in the global namespace, beside
// the session type, and not in the anonymous one below.
bool operator==(const iAP2LinkSessionInfo& a, const iAP2LinkSessionInfo& b) {
  return a.id == b.id && a.type == b.type && a.version == b.version;
}

namespace {

using Sessions = std::vector<iAP2LinkSessionInfo>;

// A set that passes the strict check as it stands. Each session is written as id, type, version.
// The sessions are copied with no check against the room in the parameters' array, so a new case
// must not list more than that array holds.
iAP2LinkSynParams base(Sessions s = {{1, 0, 2}, {2, 1, 1}}) {
  iAP2LinkSynParams p{};
  p.version = 1;
  p.maxOutstanding = 5;
  p.maxRetransmissions = 30;
  p.maxCumAck = 3;
  p.maxPacketSize = 4000;
  p.retransmitTimeout = 2000;
  p.cumAckTimeout = 22;
  p.numSessions = (uint8_t)s.size();
  for (size_t i = 0; i < s.size(); i++) p.sessions[i] = s[i];
  return p;
}

// Takes just the first numSessions entries, so whatever correction leaves in the array behind the
// count does not affect a comparison.
Sessions sessionsOf(const iAP2LinkSynParams& p) {
  return Sessions(p.sessions, p.sessions + p.numSessions);
}

TEST(SynParams, Correction) {
  struct Case {
    const char* name;
    iAP2LinkSynParams in;
    int result;
    // These are the values expected after correction. maxOutstanding and maxPacketSize have no
    // expected value here because correction must leave both as they came in.
    uint16_t rto, cumAck;
    uint8_t maxRetx, maxCumAck;
    Sessions sessions;
  };
  auto mk = [](uint16_t rto, uint16_t cat, uint8_t mr, uint8_t mca, Sessions s) {
    iAP2LinkSynParams p = base(s);
    p.retransmitTimeout = rto;
    p.cumAckTimeout = cat;
    p.maxRetransmissions = mr;
    p.maxCumAck = mca;
    return p;
  };
  // Out-of-range numbers move to the nearest bound: a retransmit time-out of 5 becomes 20, a
  // cumAck time-out of 9 becomes 10 and 0x9000 becomes 0x7FFF, 31 retransmissions become 30, a
  // maxCumAck of 200 becomes 127. A result of 1 does not mean that nothing changed: dropping a
  // session for its repeated id alone still gives 1. An appended control session (type 0) does not
  // simply take the lowest free id: beside ids 3 and 4 it gets 5, although 1 is free.
  std::vector<Case> cases = {
      {"valid stays", base(), 1, 2000, 22, 30, 3, {{1, 0, 2}, {2, 1, 1}}},
      {"example one", mk(5, 0x9000, 0, 3, {{0, 0, 1}, {2, 1, 1}}), 0, 20, 0x7FFF, 1, 3,
       {{2, 1, 1}}},
      {"duplicate type, control appended", mk(2000, 22, 30, 3, {{2, 1, 1}, {3, 1, 1}}), 0, 2000, 22,
       30, 3, {{2, 1, 1}, {3, 0, 1}}},
      {"low cumAck, many retx, big maxCumAck", mk(20, 9, 31, 200, {{1, 0, 1}}), 0, 20, 10, 30, 127,
       {{1, 0, 1}}},
      {"duplicate id alone keeps result", mk(2000, 22, 30, 3, {{1, 0, 1}, {1, 2, 1}}), 1, 2000, 22,
       30, 3, {{1, 0, 1}}},
      {"bad type dropped", mk(2000, 22, 30, 3, {{1, 0, 1}, {4, 3, 1}}), 0, 2000, 22, 30, 3,
       {{1, 0, 1}}},
      {"control id skips taken ids", mk(2000, 22, 30, 3, {{3, 1, 1}, {4, 2, 1}}), 0, 2000, 22, 30,
       3, {{3, 1, 1}, {4, 2, 1}, {5, 0, 1}}},
      {"no sessions", mk(2000, 22, 30, 3, {}), 0, 2000, 22, 30, 3, {{1, 0, 1}}},
  };
  for (auto& c : cases) {
    // Correction works in place, so it gets a copy; the untouched input is needed for the last two
    // checks.
    iAP2LinkSynParams p = c.in;
    EXPECT_EQ(iAP2LinkSynParamsCorrect(&p), c.result) << c.name;
    EXPECT_EQ(p.retransmitTimeout, c.rto) << c.name;
    EXPECT_EQ(p.cumAckTimeout, c.cumAck) << c.name;
    EXPECT_EQ(p.maxRetransmissions, c.maxRetx) << c.name;
    EXPECT_EQ(p.maxCumAck, c.maxCumAck) << c.name;
    EXPECT_EQ(sessionsOf(p), c.sessions) << c.name;
    EXPECT_EQ(p.maxOutstanding, c.in.maxOutstanding) << c.name;
    EXPECT_EQ(p.maxPacketSize, c.in.maxPacketSize) << c.name;
  }
}

TEST(SynParams, StrictCheck) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so a change can use nothing
    // but the parameters it is handed.
    void (*change)(iAP2LinkSynParams&);
    int valid;
  } cases[] = {
      {"valid", [](iAP2LinkSynParams&) {}, 1},
      {"maxOutstanding 0", [](iAP2LinkSynParams& p) { p.maxOutstanding = 0; }, 0},
      {"maxOutstanding negative", [](iAP2LinkSynParams& p) { p.maxOutstanding = 200; }, 0},
      {"maxPacketSize 23", [](iAP2LinkSynParams& p) { p.maxPacketSize = 23; }, 0},
      {"maxPacketSize 24", [](iAP2LinkSynParams& p) { p.maxPacketSize = 24; }, 1},
      {"retransmitTimeout 19", [](iAP2LinkSynParams& p) { p.retransmitTimeout = 19; }, 0},
      {"retransmitTimeout 20", [](iAP2LinkSynParams& p) { p.retransmitTimeout = 20; }, 1},
      {"cumAckTimeout 9", [](iAP2LinkSynParams& p) { p.cumAckTimeout = 9; }, 0},
      {"cumAckTimeout 0x7FFF", [](iAP2LinkSynParams& p) { p.cumAckTimeout = 0x7FFF; }, 1},
      {"cumAckTimeout 0x8000", [](iAP2LinkSynParams& p) { p.cumAckTimeout = 0x8000; }, 0},
      {"maxRetransmissions 0", [](iAP2LinkSynParams& p) { p.maxRetransmissions = 0; }, 0},
      {"maxRetransmissions 31", [](iAP2LinkSynParams& p) { p.maxRetransmissions = 31; }, 0},
      {"maxCumAck 0", [](iAP2LinkSynParams& p) { p.maxCumAck = 0; }, 1},
      {"maxCumAck negative", [](iAP2LinkSynParams& p) { p.maxCumAck = 128; }, 0},
      {"session id 0", [](iAP2LinkSynParams& p) { p.sessions[1].id = 0; }, 0},
      {"session type 3", [](iAP2LinkSynParams& p) { p.sessions[1].type = 3; }, 0},
      {"no control session", [](iAP2LinkSynParams& p) { p.sessions[0].type = 2; }, 0},
  };
  // Every case begins with a fresh valid set, so one change cannot leak into the next. The cases
  // called negative use byte values above 127: 200 read as a signed byte is -56, and 128 is -128.
  for (auto& c : cases) {
    iAP2LinkSynParams p = base();
    c.change(p);
    EXPECT_EQ(iAP2LinkSynParamsValid(&p), c.valid) << c.name;
  }
}

TEST(SynParams, StrictFailurePrintsTheParameters) {
  // The capture has to exist before the check runs, as the lines are logged during that call.
  hu::LogCapture log;
  iAP2LinkSynParams p = base();
  p.maxOutstanding = 0;
  EXPECT_EQ(iAP2LinkSynParamsValid(&p), 0);
  EXPECT_TRUE(log.contains("Invalid SYN Params detected:"));
  EXPECT_TRUE(log.contains("    maxOutstanding=0 maxPacketSize=4000"));
  // The number after "session" is the position counted from 0, not the id: position 1 holds id 2.
  EXPECT_TRUE(log.contains("    session 1 [id=2 type=1 ver=1]"));
}

TEST(SynParams, EncodeDecodeRoundTrip) {
  iAP2LinkSynParams p = base({{1, 0, 2}, {2, 1, 1}, {3, 2, 1}});
  uint8_t buf[64];
  uint32_t n = iAP2LinkSynParamsEncode(&p, 1, buf);
  // Ten bytes of fixed fields and three for each of the three sessions: 10 + 3 * 3 = 19.
  ASSERT_EQ(n, 19u);
  // The high byte goes first: 4000 is 0x0FA0, so 0x0F is followed by 0xA0.
  EXPECT_EQ(buf[2], 4000 >> 8);
  EXPECT_EQ(buf[3], 4000 & 0xFF);
  iAP2LinkSynParams q;
  ASSERT_EQ(iAP2LinkSynParamsDecode(buf, n, &q), 1);
  EXPECT_EQ(q.maxPacketSize, 4000);
  EXPECT_EQ(q.retransmitTimeout, 2000);
  EXPECT_EQ(q.cumAckTimeout, 22);
  EXPECT_EQ(q.maxCumAck, 3);
  EXPECT_EQ(sessionsOf(q), sessionsOf(p));
  // Nine bytes are one short of the fixed fields. This comes last because q is not looked at after
  // a failed decode.
  EXPECT_EQ(iAP2LinkSynParamsDecode(buf, 9, &q), 0);
}

TEST(LinkCreate, StrictCheckRefusesWhatCorrectionCannotMend) {
  iAP2LinkSynParams p = base();
  // Below the smallest accepted size of 24, and correction does not touch this field. With 1 as
  // second argument creation must therefore fail, while 0 lets the same parameters through.
  p.maxPacketSize = 10;
  EXPECT_EQ(iAP2LinkCreate(&p, 1, 64, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  iAP2Link* link = iAP2LinkCreate(&p, 0, 64, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(link, nullptr);
  iAP2LinkFree(link);
}

// The whole accessory table: every (state, event) pair.
TEST(AccessoryFSM, TransitionTable) {
  using S = iAP2LinkState;
  using Ev = iAP2LinkEvent;
  struct Row {
    S state;
    Ev event;
    iAP2FSMAction action;
    S next;
  };
  // A new transition in the accessory table needs a row here, or its pair is taken for unhandled
  // and fails on its action. Pairs with iAP2LinkActionNone are listed too: they count as handled,
  // and their next state is checked.
  const std::vector<Row> handled = {
      {kiAP2LinkStateInit, kiAP2LinkEventInitialise, iAP2LinkActionNone, kiAP2LinkStateDetached},
      {kiAP2LinkStateDetached, kiAP2LinkEventAttach, iAP2LinkActionSendDetect, kiAP2LinkStateDetecting},
      {kiAP2LinkStateDetecting, kiAP2LinkEventDetach, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateDetached},
      {kiAP2LinkStateDetecting, kiAP2LinkEventDetectReceived, iAP2LinkActionSendSYN, kiAP2LinkStateNegotiating},
      {kiAP2LinkStateDetecting, kiAP2LinkEventDetectBadAckReceived, iAP2LinkActionDetectBadAck, kiAP2LinkStateFailed},
      {kiAP2LinkStateDetecting, kiAP2LinkEventDetectTimeout, iAP2LinkActionSendDetect, kiAP2LinkStateDetecting},
      // A link whose device never answers its detects gives up.
      {kiAP2LinkStateDetecting, kiAP2LinkEventLinkFailure, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateFailed},
      {kiAP2LinkStateNegotiating, kiAP2LinkEventSynAckMatch, iAP2LinkActionSendACK, kiAP2LinkStateConnected},
      {kiAP2LinkStateNegotiating, kiAP2LinkEventSynAckMatchBadAck, iAP2LinkActionSendACKOrEAK, kiAP2LinkStateNegotiating},
      {kiAP2LinkStateNegotiating, kiAP2LinkEventSynAckMismatch, iAP2LinkActionSendSYNACK, kiAP2LinkStateNegotiating},
      {kiAP2LinkStateNegotiating, kiAP2LinkEventResetReceived, iAP2LinkActionSendSYN, kiAP2LinkStateNegotiating},
      {kiAP2LinkStateNegotiating, kiAP2LinkEventRetransmitTimeout, iAP2LinkActionResendSYN, kiAP2LinkStateNegotiating},
      {kiAP2LinkStateNegotiating, kiAP2LinkEventDetach, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateDetached},
      {kiAP2LinkStateNegotiating, kiAP2LinkEventLinkFailure, iAP2LinkActionNone, kiAP2LinkStateFailed},
      {kiAP2LinkStateConnected, kiAP2LinkEventResetReceived, iAP2LinkActionSendSYN, kiAP2LinkStateNegotiating},
      {kiAP2LinkStateConnected, kiAP2LinkEventRetransmitTimeout, iAP2LinkActionResendData, kiAP2LinkStateConnected},
      {kiAP2LinkStateConnected, kiAP2LinkEventCumAckTimeout, iAP2LinkActionSendACKOrEAK, kiAP2LinkStateConnected},
      {kiAP2LinkStateConnected, kiAP2LinkEventDetach, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateDetached},
      {kiAP2LinkStateConnected, kiAP2LinkEventDataReceived, iAP2LinkActionRecvData, kiAP2LinkStateConnected},
      {kiAP2LinkStateConnected, kiAP2LinkEventDuplicateReceived, iAP2LinkActionSendACKOrEAK, kiAP2LinkStateConnected},
      {kiAP2LinkStateConnected, kiAP2LinkEventEakReceived, iAP2LinkActionResendMissing, kiAP2LinkStateConnected},
      {kiAP2LinkStateConnected, kiAP2LinkEventSendDataPending, iAP2LinkActionSendQueuedData, kiAP2LinkStateConnected},
      {kiAP2LinkStateConnected, kiAP2LinkEventLinkFailure, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateFailed},
      {kiAP2LinkStateConnected, kiAP2LinkEventAckReceived, iAP2LinkActionHandleACK, kiAP2LinkStateConnected},
      {kiAP2LinkStateConnected, kiAP2LinkEventSuspend, iAP2LinkActionNone, kiAP2LinkStateSuspended},
      {kiAP2LinkStateSuspended, kiAP2LinkEventResetReceived, iAP2LinkActionSendSYN, kiAP2LinkStateNegotiating},
      {kiAP2LinkStateSuspended, kiAP2LinkEventRetransmitTimeout, iAP2LinkActionNone, kiAP2LinkStateSuspended},
      {kiAP2LinkStateSuspended, kiAP2LinkEventCumAckTimeout, iAP2LinkActionNone, kiAP2LinkStateSuspended},
      {kiAP2LinkStateSuspended, kiAP2LinkEventDataReceived, iAP2LinkActionNone, kiAP2LinkStateSuspended},
      {kiAP2LinkStateSuspended, kiAP2LinkEventDuplicateReceived, iAP2LinkActionNone, kiAP2LinkStateSuspended},
      {kiAP2LinkStateSuspended, kiAP2LinkEventEakReceived, iAP2LinkActionNone, kiAP2LinkStateSuspended},
      {kiAP2LinkStateSuspended, kiAP2LinkEventSendDataPending, iAP2LinkActionNone, kiAP2LinkStateSuspended},
      {kiAP2LinkStateSuspended, kiAP2LinkEventDetach, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateDetached},
      {kiAP2LinkStateSuspended, kiAP2LinkEventLinkFailure, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateFailed},
      {kiAP2LinkStateSuspended, kiAP2LinkEventAckReceived, iAP2LinkActionHandleACK, kiAP2LinkStateSuspended},
      {kiAP2LinkStateFailed, kiAP2LinkEventResetReceived, iAP2LinkActionSendSYN, kiAP2LinkStateNegotiating},
      {kiAP2LinkStateFailed, kiAP2LinkEventDetach, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateDetached},
  };
  std::map<std::pair<int, int>, Row> want;
  // Keyed by state and event, so a second row for the same pair would silently replace the first.
  for (auto& r : handled) want[{r.state, r.event}] = r;

  for (int s = 0; s < kiAP2LinkStateCount; s++) {
    for (int e = 0; e < kiAP2LinkEventCount; e++) {
      const iAP2FSMEntry& entry = kiAP2LinkAccessoryFSM[s][e];
      auto it = want.find({s, e});
      if (it != want.end()) {
        EXPECT_EQ(entry.action, it->second.action) << "state " << s << " event " << e;
        EXPECT_EQ(entry.next, it->second.next) << "state " << s << " event " << e;
        // Handled pairs are only compared, not run: their actions would be called on a machine
        // with no link behind it.
        continue;
      }
      EXPECT_EQ(entry.action, nullptr) << "state " << s << " event " << e;
      // Unhandled: the machine logs and stays where it is.
      iAP2FSM* fsm = iAP2FSMCreate(&kiAP2LinkAccessoryFSM[0][0], kiAP2LinkStateCount,
                                   kiAP2LinkEventCount, (uint8_t)s, nullptr, "AccessoryFSM",
                                   nullptr, nullptr);
      iAP2FSMHandleEvent(fsm, (unsigned)e);
      EXPECT_EQ(fsm->state, s) << "state " << s << " event " << e;
      // The event count is one past the last valid event, so it stands for no event in hand.
      EXPECT_EQ(fsm->event, kiAP2LinkEventCount);
      iAP2FSMDelete(fsm);
    }
  }
}

// Follow-up events chain through the table until none is left.
TEST(FSM, FollowUpEventsChain) {
  // Static, so that the captureless lambdas in the table can reach it. It outlives one run of the
  // test, hence the clear before use.
  static std::vector<int> calls;
  calls.clear();
  // Each entry is an action and the next state. Event 0 in state 0 records 0, moves to state 1 and
  // asks for event 1; that records 1 and asks for event 2; that records 2, returns to state 0 and
  // asks for nothing, which ends the chain. Event 1 has no action in state 0, so the chain also
  // shows that a follow-up is looked up in the new state.
  static const iAP2FSMEntry rows[2][3] = {
      {{[](iAP2FSM*, unsigned* n) { calls.push_back(0); *n = 1; }, 1}, {nullptr, 0}, {nullptr, 0}},
      {{nullptr, 1},
       {[](iAP2FSM*, unsigned* n) { calls.push_back(1); *n = 2; }, 1},
       {[](iAP2FSM*, unsigned*) { calls.push_back(2); }, 0}},
  };
  // The table is passed as a flat pointer, so the counts 2 and 3 must match its dimensions for the
  // machine to find the right row.
  iAP2FSM* fsm = iAP2FSMCreate(&rows[0][0], 2, 3, 0, nullptr, "t", nullptr, nullptr);
  iAP2FSMHandleEvent(fsm, 0);
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(fsm->state, 0);
  iAP2FSMHandleEvent(fsm, 7);  // out of range: logged, nothing happens
  EXPECT_EQ(fsm->state, 0);
  iAP2FSMDelete(fsm);
}

}  // namespace
