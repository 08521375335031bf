// Host interface: process-wide callbacks, parameter-list Parcels read back
// through the Parcel API, the control session's slot copies, logs and notify.
#include <iap2vendor/iAP2ControlSession.h>
#include <iap2vendor/iAP2EASession.h>
#include <iap2vendor/iAP2Interface.h>
#include <iap2vendor/iAP2Session.h>

#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <utils/String16.h>

#include <string>
#include <vector>

#include "iap2testhost.h"

namespace {

using android::Parcel;
using android::String16;

// Walks the process-wide callback table through its states in order: none registered, a full
// table, a table of null entries, and none again.
TEST(GlobalCallbacks, RegistrationGpsAndNotify) {
  iap2test::Recorder::get().reset();
  const iAP2InterfaceCbFunc_st* rec = iAP2InterfaceGetCbFunc();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->value, 8u);
  ASSERT_NE(rec->SetCbFunc, nullptr);

  {
    hu::LogCapture logs;  // no table yet
    // The return value is 0 with and without a table, so the log line is what tells a dropped
    // request from a delivered one.
    EXPECT_EQ(iAP2InterfaceControlGps(1), 0);
    EXPECT_TRUE(logs.contains(" iAP2InterfaceControlGps invalid status \n", "iAP2"));
    iAP2InterfaceNotify(1, 2, 3, 4);
    EXPECT_TRUE(iap2test::Recorder::get().globalNotices().empty());
  }
  EXPECT_EQ(rec->SetCbFunc(iap2test::globalCallbacks()), 0);
  EXPECT_EQ(iAP2InterfaceControlGps(1), 0);
  EXPECT_EQ(iAP2InterfaceControlGps(0), 0);
  iAP2InterfaceNotify(1, 2, 3, 4);
  EXPECT_EQ(iap2test::Recorder::get().gpsCalls(), (std::vector<int>{1, 0}));
  EXPECT_EQ(iap2test::Recorder::get().globalNotices(),
            (std::vector<std::vector<intptr_t>>{{1, 2, 3, 4}}));

  // A registered table with null entries must behave like no table at all, so the code has to
  // check the entry as well as the table.
  iAP2InterfaceGlobalCb_st empty{};
  EXPECT_EQ(iAP2InterfaceSetCbFunc(&empty), 0);
  hu::LogCapture logs;
  EXPECT_EQ(iAP2InterfaceControlGps(1), 0);
  EXPECT_TRUE(logs.contains("invalid status"));
  // The registration is process-wide and empty is a local, so it has to be withdrawn before the
  // test returns.
  iAP2InterfaceSetCbFunc(nullptr);
}

// Getters in the library's convention: present -> 1 and the value, else 0.
// They get the control session, whose feature areas hold the values.
struct Stored {
  // Must stay the first member. The packet functions take this address for a control session when
  // they log, while the getters below cast the same pointer to Stored.
  iAP2ControlSession_t ctrl{};
  uint32_t elapsed = 0;
  bool hasElapsed = false;
  int64_t big = 0;
  const char* title = nullptr;
};

// Has a value for id 1 alone. For other ids it writes a lone 0, which a reader must take as "no
// value follows".
void get32(void* session, uint16_t id, Parcel* p) {
  auto* s = static_cast<Stored*>(session);
  if (id == 1 && s->hasElapsed) {
    p->writeInt32(1);
    p->writeInt32(int32_t(s->elapsed));
  } else {
    p->writeInt32(0);
  }
}
void get64(void* session, uint16_t, Parcel* p) {
  p->writeInt32(1);
  p->writeInt64(static_cast<Stored*>(session)->big);
}
void getString(void* session, uint16_t, Parcel* p) {
  auto* s = static_cast<Stored*>(session);
  if (s->title == nullptr) {
    p->writeInt32(0);
    return;
  }
  p->writeInt32(1);
  p->writeString16(String16(s->title));
}
// The second word is derived from the id, 70 for id 7, so a test can see that the getter was
// called with the id of the row.
void getGroup(void*, uint16_t id, Parcel* p) {
  p->writeInt32(2);
  p->writeInt32(id * 10);
}
// The order has to match the struct: 32-bit, 64-bit, string, group.
const iAP2SessionPacketGetter_st kGetters = {get32, get64, getString, getGroup};

TEST(ParamParcel, NowPlayingElapsedTime) {
  Stored s;
  s.elapsed = 123456;
  s.hasElapsed = true;
  // The first column marks a row as used and the second is its id. Of the three rows just the
  // middle one is used, so the Parcel holds five words: count 1, id 1, type, present 1 and the
  // value 123456.
  iAP2SessionPacketParam_st table[] = {
      {0, 0, kiAP2ParamTypeGroup, 0, nullptr, nullptr},
      {1, 1, kiAP2ParamTypeUint32, 0, nullptr, nullptr},
      {0, 2, kiAP2ParamTypeUtf8, 0, nullptr, nullptr},
  };
  Parcel p;
  EXPECT_EQ(iAP2SessionPacketMakeParamPacket(&s, table, 3, &kGetters, &p), 1);
  // Writing leaves the position at the end, so the Parcel has to be rewound before it can be read
  // back.
  p.setDataPosition(0);
  EXPECT_EQ(p.readInt32(), 1);
  EXPECT_EQ(p.readInt32(), 1);
  EXPECT_EQ(p.readInt32(), kiAP2ParamTypeUint32);
  EXPECT_EQ(p.readInt32(), 1);
  EXPECT_EQ(p.readInt32(), 123456);
  EXPECT_EQ(p.dataAvail(), 0u);
}

TEST(ParamParcel, NothingArrivedIsALoneZero) {
  Stored s;
  iAP2SessionPacketParam_st table[] = {
      {0, 1, kiAP2ParamTypeUint32, 0, nullptr, nullptr},
      {2, 2, kiAP2ParamTypeUint32, 0, nullptr, nullptr},  // only exactly 1 counts
  };
  for (bool second : {false, true}) {
    Parcel p;
    if (second) {
      EXPECT_EQ(iAP2SessionPacketMakeParamPacket2(&s, table, 2, &kGetters, &p), 1);
    } else {
      EXPECT_EQ(iAP2SessionPacketMakeParamPacket(&s, table, 2, &kGetters, &p), 1);
    }
    // Both forms write a single int32. The second form normally gives the table size, but with no
    // used row it writes 0 here and not 2.
    EXPECT_EQ(p.dataSize(), 4u);
    p.setDataPosition(0);
    EXPECT_EQ(p.readInt32(), 0);
  }
}

TEST(ParamParcel, EveryValueKind) {
  Stored s;
  // Lies below the smallest int32, -2147483648, so a value cut to 32 bits on the way would not
  // compare equal.
  s.big = -5000000000LL;
  // The two bytes C3 A9 are one character in UTF-8 and must arrive as the single UTF-16 unit
  // U+00E9.
  s.title = "Caf\xC3\xA9";
  iAP2SessionPacketParam_st table[] = {
      {1, 3, kiAP2ParamTypeInt64, 0, nullptr, nullptr},
      {1, 4, kiAP2ParamTypeUtf8, 0, nullptr, nullptr},
      {1, 5, kiAP2ParamTypeNone, 0, nullptr, nullptr},
      {1, 6, kiAP2ParamTypeBlob, 0, nullptr, nullptr},
      {1, 7, kiAP2ParamTypeGroup, 0, nullptr, nullptr},
      {1, 8, kiAP2ParamTypeBool, 0, nullptr, nullptr},
  };
  Parcel p;
  iAP2SessionPacketMakeParamPacket(&s, table, 6, &kGetters, &p);
  p.setDataPosition(0);
  // The count covers used rows, including those that turn out to have no value, such as the blob
  // and the bool with id 8.
  EXPECT_EQ(p.readInt32(), 6);
  EXPECT_EQ(p.readInt32(), 3);
  EXPECT_EQ(p.readInt32(), kiAP2ParamTypeInt64);
  EXPECT_EQ(p.readInt32(), 1);
  EXPECT_EQ(p.readInt64(), -5000000000LL);
  EXPECT_EQ(p.readInt32(), 4);
  EXPECT_EQ(p.readInt32(), kiAP2ParamTypeUtf8);
  EXPECT_EQ(p.readInt32(), 1);
  EXPECT_EQ(p.readString16(), String16(u"Caf\u00e9"));
  EXPECT_EQ(p.readInt32(), 5);
  EXPECT_EQ(p.readInt32(), kiAP2ParamTypeNone);
  EXPECT_EQ(p.readInt32(), 0);  // none: int32 0
  EXPECT_EQ(p.readInt32(), 6);
  EXPECT_EQ(p.readInt32(), kiAP2ParamTypeBlob);  // blob: no value
  // The blob record ends after its type, so this word already belongs to the next row. A reader
  // has to know the type to know how much to consume.
  EXPECT_EQ(p.readInt32(), 7);
  EXPECT_EQ(p.readInt32(), kiAP2ParamTypeGroup);
  EXPECT_EQ(p.readInt32(), 2);  // the group getter's record
  EXPECT_EQ(p.readInt32(), 70);
  EXPECT_EQ(p.readInt32(), 8);
  EXPECT_EQ(p.readInt32(), kiAP2ParamTypeBool);
  EXPECT_EQ(p.readInt32(), 0);  // the 32-bit getter has no value for id 8
  EXPECT_EQ(p.dataAvail(), 0u);

  // Without getters the values are left out.
  Parcel q;
  // Two rows without getters give five words: the count, then id and type for each row, without a
  // presence flag.
  iAP2SessionPacketMakeParamPacket(&s, table, 2, nullptr, &q);
  q.setDataPosition(0);
  EXPECT_EQ(q.readInt32(), 2);
  EXPECT_EQ(q.readInt32(), 3);
  EXPECT_EQ(q.readInt32(), kiAP2ParamTypeInt64);
  EXPECT_EQ(q.readInt32(), 4);
  EXPECT_EQ(q.readInt32(), kiAP2ParamTypeUtf8);
  EXPECT_EQ(q.dataAvail(), 0u);
}

TEST(ParamParcel, SecondFormCountsTheWholeTable) {
  iAP2SessionPacketParam_st table[9];
  for (uint16_t i = 0; i < 9; ++i) table[i] = {0, i, kiAP2ParamTypeNone, 0, nullptr, nullptr};
  table[2].used = 1;
  table[7].used = 1;
  iap2test::Host host;
  iap2test::Recorder::get().reset();
  iAP2ControlSession_t ctrl{};
  iAP2ControlSessionSetInterface(host.link(), &ctrl);
  Parcel p;
  EXPECT_EQ(iAP2SessionPacketMakeParamPacket2(&ctrl, table, 9, &kGetters, &p), 1);
  p.setDataPosition(0);
  // The header says 9 although two records follow. A reader of this form must not take it as the
  // number of records and has to read to the end of the data.
  EXPECT_EQ(p.readInt32(), 9);
  for (int id : {2, 7}) {
    EXPECT_EQ(p.readInt32(), id);
    EXPECT_EQ(p.readInt32(), kiAP2ParamTypeNone);
    EXPECT_EQ(p.readInt32(), 0);
  }
  EXPECT_EQ(p.dataAvail(), 0u);
  EXPECT_TRUE(iap2test::Recorder::get().debugLogs().empty());  // no count log

  Parcel q;
  iAP2SessionPacketMakeParamPacket(&ctrl, table, 9, &kGetters, &q);
  auto logs = iap2test::Recorder::get().debugLogs();
  // One line with used and total rows, 2/9, and one line for each used row. This needs the session
  // set up above, whose debug flag is on.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_NE(logs[0].find("itemValidCnt = 2/9"), std::string::npos);
  EXPECT_EQ(logs[1], "   id = 2");
  EXPECT_EQ(logs[2], "   id = 7");
}

TEST(ParamParcel, StringMarker) {
  Parcel p;
  // The result is four words with no text after them, and it needs no session, so no stored value
  // is looked up.
  EXPECT_EQ(iAP2SessionPacketMakeParamPacketString(nullptr, 33, &p), 1);
  p.setDataPosition(0);
  for (int v : {1, 33, 1, 10}) EXPECT_EQ(p.readInt32(), v);
  EXPECT_EQ(p.dataAvail(), 0u);
}

// The session takes its callbacks and its debug flag from the host table once, when the interface
// is set, and afterwards works from its own copies.
TEST(ControlSession, CopiesSlotsAndGatesItsLogs) {
  iap2test::Host host;
  iap2test::Recorder::get().reset();
  iAP2ControlSession_t ctrl{};
  iAP2ControlSessionSetInterface(host.link(), &ctrl);
  EXPECT_EQ(ctrl.debug, 1);
  EXPECT_EQ(ctrl.dataDebug, 0);
  EXPECT_EQ(ctrl.Notify_cb, host.interface()->Notify_cb);
  EXPECT_EQ(ctrl.FileTransferEnd_cb, host.interface()->FileTransferEnd_cb);
  EXPECT_EQ(ctrl.iAP2LinkQueueSendData, host.interface()->iAP2LinkQueueSendData);
  EXPECT_EQ(ctrl.GetMaxPayload_cb, host.interface()->GetMaxPayload_cb);
  EXPECT_EQ(ctrl.LogDump_cb, host.interface()->LogDump_cb);
  // Rules out that the next comparison passes because both pointers are null.
  EXPECT_NE(ctrl.slot21, nullptr);
  EXPECT_EQ(ctrl.slot21, host.interface()->slot21);
  EXPECT_EQ(ctrl.slot22, host.interface()->slot22);
  // A later change of the table does not reach the session.
  host.interface()->Notify_cb = nullptr;
  EXPECT_NE(ctrl.Notify_cb, nullptr);

  // debug opens LogDbg and LogError, and dataDebug opens LogDataDbg and LogDump. LogDataDbg ends
  // up among the debug logs, so 1/1 expects two of them and 0/1 still expects one. Only the exact
  // value 1 opens a gate, hence no output for 2/2.
  struct Case {
    int8_t debug, dataDebug;
    size_t dbg, err, dumps;
  } cases[] = {{1, 0, 1, 1, 0}, {0, 1, 1, 0, 1}, {1, 1, 2, 1, 1}, {0, 0, 0, 0, 0}, {2, 2, 0, 0, 0}};
  const uint8_t bytes[] = {1, 2, 3};
  for (auto& c : cases) {
    // The flags are cast because an int8_t would be printed as a character.
    SCOPED_TRACE(testing::Message() << int(c.debug) << "/" << int(c.dataDebug));
    iap2test::Recorder::get().reset();
    ctrl.debug = c.debug;
    ctrl.dataDebug = c.dataDebug;
    iAP2CtrlSess_LogDbg(&ctrl, "dbg %d", 1);
    iAP2CtrlSess_LogError(&ctrl, "err %s", "x");
    iAP2CtrlSess_LogDataDbg(&ctrl, "data %d", 2);
    iAP2CtrlSess_LogDump(&ctrl, bytes, 3);
    EXPECT_EQ(iap2test::Recorder::get().debugLogs().size(), c.dbg);
    EXPECT_EQ(iap2test::Recorder::get().errorLogs().size(), c.err);
    EXPECT_EQ(iap2test::Recorder::get().dumps().size(), c.dumps);
  }
  iap2test::Recorder::get().reset();
  ctrl.debug = 1;
  iAP2CtrlSess_LogError(&ctrl, "err %s %d", "value", 7);
  EXPECT_EQ(iap2test::Recorder::get().errorLogs(), (std::vector<std::string>{"err value 7"}));
  // A missing callback and a missing session both drop the message. The check is simply that these
  // calls return.
  ctrl.LogError_cb = nullptr;
  iAP2CtrlSess_LogError(&ctrl, "gone");
  iAP2CtrlSess_LogDbg(nullptr, "no session");
}

TEST(ControlSession, NotifyHandsTheParcelToTheHost) {
  iap2test::Host host;
  iap2test::Recorder::get().reset();
  iAP2ControlSession_t ctrl{};
  iAP2ControlSessionSetInterface(host.link(), &ctrl);
  {
    Parcel p;  // lives only during the call, as the features' Parcels do
    p.writeInt32(1);
    p.writeString16(String16("Title"));
    iAP2CtrlSess_Notify(&ctrl, kiAP2EventNowPlayingMediaItem, 0, 0, &p);
  }
  static const uint8_t art[] = {9, 9};
  iAP2CtrlSess_Notify(&ctrl, kiAP2EventArtwork, 0, reinterpret_cast<intptr_t>(art), nullptr);
  auto n = iap2test::Recorder::get().notices();
  ASSERT_EQ(n.size(), 2u);
  // The plain numbers pin the event values the host receives, so renumbering the constants would
  // fail here.
  EXPECT_EQ(n[0].event, 36);
  ASSERT_TRUE(n[0].hasParcel);
  // The original Parcel is gone by now, so its contents are read from what the recorder kept
  // during the call.
  auto copy = n[0].reparcel();
  EXPECT_EQ(copy->readInt32(), 1);
  EXPECT_EQ(copy->readString16(), String16(u"Title"));
  EXPECT_EQ(n[1].event, 39);
  EXPECT_EQ(n[1].b, reinterpret_cast<intptr_t>(art));  // a full address fits
  EXPECT_FALSE(n[1].hasParcel);

  // Neither a null callback nor a null session may reach the host, so the count stays at the two
  // notices from above.
  ctrl.Notify_cb = nullptr;
  iAP2CtrlSess_Notify(&ctrl, 1, 0, 0, nullptr);
  iAP2CtrlSess_Notify(nullptr, 1, 0, 0, nullptr);
  EXPECT_EQ(iap2test::Recorder::get().notices().size(), 2u);
}

struct EaCall {
  int event, a, b;
  void* parcel;
};
// The callback is a plain function without a context argument, so its calls are collected in a
// global, which the test clears first.
std::vector<EaCall> gEaCalls;
void eaNotify(int event, int a, int b, void* parcel) { gEaCalls.push_back({event, a, b, parcel}); }

TEST(EaSession, NotifyReachesTheCreationCallback) {
  gEaCalls.clear();
  iAP2EASession_t ea{};
  Parcel p;
  iAP2EaSess_Notify(&ea, kiAP2EventEASessionStart, 5, 1, &p);  // no callback yet
  ea.notify = eaNotify;
  iAP2EaSess_Notify(&ea, kiAP2EventEASessionStart, 5, 1, &p);
  iAP2EaSess_Notify(&ea, kiAP2EventEADataSent, 0x1234, 1, nullptr);
  iAP2EaSess_Notify(nullptr, 1, 1, 1, nullptr);
  // Four calls were made. The first had no callback yet and the last had no session, which leaves
  // the two in between.
  ASSERT_EQ(gEaCalls.size(), 2u);
  EXPECT_EQ(gEaCalls[0].event, 45);
  EXPECT_EQ(gEaCalls[0].a, 5);
  EXPECT_EQ(gEaCalls[0].b, 1);
  // The pointer is handed through unchanged, so the callback sees the caller's own Parcel and not
  // a copy.
  EXPECT_EQ(gEaCalls[0].parcel, &p);
  EXPECT_EQ(gEaCalls[1].event, 48);
  EXPECT_EQ(gEaCalls[1].a, 0x1234);
}

// These entry points look at the host table on each call, unlike a control session, which keeps
// the flag it copied at setup. One flag governs all three kinds of output here, and again nothing
// but 1 turns it on.
TEST(PublicEntryLogs, FollowTheHostDebugWordAtEachUse) {
  iap2test::Host host;
  const uint8_t bytes[] = {7, 8};
  struct Case {
    uintptr_t debug;
    size_t n;
  } cases[] = {{1, 1}, {0, 0}, {2, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.debug);
    iap2test::Recorder::get().reset();
    host.interface()->debug = c.debug;
    iAP2SessCtrl_LogDbg(host.link(), "entry %d", 3);
    iAP2SessCtrl_LogError(host.link(), "failed %s", "send");
    iAP2SessCtrl_LogDump(host.link(), bytes, 2);
    EXPECT_EQ(iap2test::Recorder::get().debugLogs().size(), c.n);
    EXPECT_EQ(iap2test::Recorder::get().errorLogs().size(), c.n);
    EXPECT_EQ(iap2test::Recorder::get().dumps().size(), c.n);
    if (c.n) {
      EXPECT_EQ(iap2test::Recorder::get().debugLogs()[0], "entry 3");
      EXPECT_EQ(iap2test::Recorder::get().errorLogs()[0], "failed send");
      EXPECT_EQ(iap2test::Recorder::get().dumps()[0], std::vector<uint8_t>(bytes, bytes + 2));
    }
  }
  host.interface()->debug = 1;
  // With the flag on, a missing callback is still tolerated, and so is a missing link.
  host.interface()->LogDbg_cb = nullptr;
  iAP2SessCtrl_LogDbg(host.link(), "dropped");
  iAP2SessCtrl_LogDbg(nullptr, "no link");
}

}  // namespace
