// Head-unit requests, HID reports and the session guard.
#include <atomic>
#include <thread>

#include "fixture.h"

#include <hu/storagefault.h>

using namespace zimtest;

namespace {

// Both hook tables have static storage because gZimContext keeps pointing at them after SetUp has
// returned.
JxqAudioManagerHooks g_audio;
JxqScreenManagerHooks g_screen;

class Requests : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // A key's place in its keyMask picks its report bit: 0x20 is first and gives 0x01, 0x21 is
    // second and gives 0x02. HidReports relies on these two lists.
    hu::test::write_file("/etc/carplay/hid_device.conf",
                         "[Telephony Keypad]\nkeyMask = 0x20, 0x21\n[Consumer Keypad]\nkeyMask = 0xE9, 0xEA\n");
    g_audio = {};
    g_screen = {};
    // Closes the loop for the tests: the library calls Duck, the hook calls the registered
    // callback, and that records "duck 1".
    g_audio.Duck = [] { zim::hook_duck(); };
    g_audio.Unduck = [] { zim::hook_unduck(); };
    g_screen.AccessoryHasScreen = [] { zim::hook_accessory_has_screen(); };
    JxqZimContext c = {};
    c.audio = &g_audio;
    c.screen = &g_screen;
    // Passing false runs the start-up steps without the session thread, so these tests drive the
    // session handlers directly.
    ASSERT_EQ(zim::init(&c, false), 0);
    gZimContext.audio = &g_audio;
    gZimContext.screen = &g_screen;
    session_ = carplay_sim::make_session();
    _jxqZimAirPlayHandleSessionCreated(nullptr, session_, &gZimContext);
    // Making the session leaves calls and events of its own; they are dropped so that a test sees
    // only what it causes.
    carplay_sim::clear_calls();
    take_events();
  }
  void TearDown() override {
    // A test that finalizes the session itself must set session_ to nullptr, or it would be
    // finalized a second time here.
    if (session_) carplay_sim::finalize_session(session_);
  }
  // The newest recorded call whose text matches, or an empty string when there is none. Older
  // calls stay in the record, so a request that sent nothing would show its predecessor's text.
  static std::string sent() {
    auto v = carplay_sim::calls_matching("AirPlayReceiverSession");
    return v.empty() ? "" : v.back();
  }
  AirPlayReceiverSessionRef session_ = nullptr;
};

// The cases run in order on one session, and a release depends on the request before it. After a
// request with first argument 1 the release sends type 2 (UnTake); after one with 0 it sends type
// 4 (UnBorrow). Reordering the rows changes the expected records.
TEST_F(Requests, ModeRequestsSendTheirRecords) {
  struct Case {
    std::function<void()> call;
    const char* expected;
  } cases[] = {
      {[] { jxqZimHeadUnitRequestScreen(1, 2, "r"); },
       "screen=1,500,1000,1000 audio=0,0,0,0 speech=0 phoneCall=0 turnByTurn=0 reason=r"},
      {[] { jxqZimHeadUnitReleaseScreen("r"); }, "screen=2,0,0,0 audio=0,0,0,0 speech=0 phoneCall=0 turnByTurn=0"},
      {[] { jxqZimHeadUnitRequestScreen(0, 0, "r"); }, "screen=3,100,0,100 audio=0,0,0,0"},
      {[] { jxqZimHeadUnitReleaseScreen("r"); }, "screen=4,0,0,0"},
      {[] { jxqZimHeadUnitRequestScreen(1, 7, "r"); }, "screen=1,0,0,0"},
      {[] { jxqZimHeadUnitRequestMainAudio(1, 1, 2, "a"); },
       "screen=0,0,0,0 audio=1,500,500,100 speech=1 phoneCall=0 turnByTurn=0 reason=a"},
      {[] { jxqZimHeadUnitReleaseMainAudio("a"); }, "audio=2,0,0,0"},
      {[] { jxqZimHeadUnitRequestMainAudio(0, 2, 1, "a"); }, "audio=3,500,0,1000 speech=0 phoneCall=1 turnByTurn=0"},
      {[] { jxqZimHeadUnitReleaseMainAudio("a"); }, "audio=4,0,0,0"},
      {[] { jxqZimHeadUnitRequestMainAudio(0, 1, 3, "a"); }, "audio=3,500,0,500 speech=0 phoneCall=0 turnByTurn=1"},
      {[] { jxqZimHeadUnitRequestAlternateAudio(1, "alt"); },
       "screen=0,0,0,0 audio=0,0,0,0 speech=0 phoneCall=0 turnByTurn=0 reason=alt"},
      {[] { jxqZimHeadUnitRequestAlternateAudio(3, "alt"); }, "turnByTurn=1"},
      {[] { jxqZimHeadUnitReleaseAlternateAudio("alt"); }, "turnByTurn=-1"},
      {[] { jxqZimChangeResourceState(1, 2, 0, 0, 0); }, "screen=2,0,0,0 audio=0,0,0,0"},
      {[] { jxqZimChangeResourceState(0, 1, 500, 1000, 100); }, "audio=1,500,1000,100 speech=0"},
      {[] { jxqZimChangeResourceState(0, 1, 500, 1000, 100); }, "reason=Application request"},
      {[] { jxqZimChangeAppState(1, -1, 0, "why"); }, "ChangeAppState 1 -1 0 reason=why"},
      {[] { jxqZimRequestZiMSiri(2); }, "RequestSiriAction 2"},
      {[] {
         const uint8_t b[] = {1, 2, 3};
         jxqZiMSendiAPMessage(b, 3);
       },
       "SendiAPMessage 01 02 03"},
      {[] { jxqZimSetNightMode(1); }, "SetNightMode 1"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.expected);
    k.call();
    // A substring match, so a row may list just the part of the record it is about.
    EXPECT_NE(sent().find(k.expected), std::string::npos) << sent();
  }
  EXPECT_TRUE(any_log("jxqZimHeadUnitReleaseScreen : UnTake"));
  EXPECT_TRUE(any_log("jxqZimHeadUnitReleaseScreen : UnBorrow"));
  EXPECT_EQ(g_audio.lastMainAudioChange.borrowOrUnborrowConstraint, 100);
  // Alternate audio ducks and unducks the head unit's main audio.
  EXPECT_EQ(take_events(), (std::vector<std::string>{"duck 1", "duck 1", "duck 0"}));
}

// The code chooses the scheme and the text may follow it: code 3 with "0123" gives "tel:0123".
// Code 0 drops its text "x" and sends an empty url, and code 4 accepts a null text.
TEST_F(Requests, AppUrls) {
  struct Case {
    int code;
    const char* text;
    const char* url;
  } cases[] = {{0, "x", ""},           {1, "home", "maps:home"},   {2, "", "mobilephone:"},
               {3, "0123", "tel:0123"}, {4, nullptr, "music:"},     {5, "now", "nowplaying:now"}};
  for (auto& k : cases) {
    jxqZimRequestZiMApp(k.code, k.text);
    EXPECT_EQ(sent(), std::string("AirPlayReceiverSessionRequestUI url=") + k.url);
  }
  EXPECT_TRUE(any_log("URL : -tel:0123-"));
  // Clearing first lets the empty record prove that codes just outside 0 to 5 send nothing at all.
  carplay_sim::clear_calls();
  jxqZimRequestZiMApp(6, "x");
  jxqZimRequestZiMApp(-1, "x");
  EXPECT_TRUE(carplay_sim::calls().empty());
  EXPECT_TRUE(any_log("unknown app code 6 ignored"));
}

// The night mode the next session starts from, when the store cannot take
// it at once (a folder stands where its value goes), is written once it can.
TEST_F(Requests, NightModeTheStoreCannotTakeIsWrittenOnceItCan) {
  ASSERT_TRUE(hu::test::block_property("sys.carplay.nightmode"));
  jxqZimSetNightMode(1);
  hu::test::unblock_property("sys.carplay.nightmode");
  // The blocked write is completed after the setter has returned, so the property is read only
  // once settling reports 0.
  EXPECT_EQ(0, hu_property_states_settle(20000));
  char v[PROPERTY_VALUE_MAX];
  property_get("sys.carplay.nightmode", v, "");
  EXPECT_STREQ(v, "true");
}

TEST_F(Requests, WithoutSessionOnlyTheLogLineButNightModeStillSetsTheProperty) {
  // Ending the session records calls, log lines and a "stopped" event. All three records are
  // cleared below so the checks cover just the four requests that follow.
  carplay_sim::finalize_session(session_);
  session_ = nullptr;
  carplay_sim::clear_calls();
  carplay_sim::clear_log();
  take_events();
  jxqZimHeadUnitRequestScreen(1, 1, "r");
  jxqZimHeadUnitRequestAlternateAudio(1, "r");
  jxqZimSendHidTelephonyButtonEvent(0x21);
  jxqZimSetNightMode(1);
  EXPECT_TRUE(carplay_sim::calls().empty());
  // The alternate audio request must not duck either: without a session it stops before the hook.
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(any_log("jxqZimHeadUnitRequestScreen: gAirPlaySession is null."));
  EXPECT_TRUE(any_log("jxqZimSendHidTelephonyButtonEvent: gAirPlaySession is null."));
  char v[PROPERTY_VALUE_MAX];
  property_get("sys.carplay.nightmode", v, "");
  EXPECT_STREQ(v, "true");
}

// A button event sends two reports, the pressed bit and then 0x00, while a status event sends one.
// Key 0x30 is in no keyMask, so both of its reports are 0x00. State 0x101 counts as pressed but
// 0x100 as released, so a nonzero state alone is not enough.
TEST_F(Requests, HidReports) {
  struct Case {
    std::function<void()> call;
    std::vector<std::vector<uint8_t>> telephony, consumer;
  } cases[] = {
      {[] { jxqZimSendHidTelephonyButtonEvent(0x21); }, {{0x02}, {0x00}}, {}},
      {[] { jxqZimSendHidTelephonyButtonEvent(0x30); }, {{0x00}, {0x00}}, {}},
      {[] { jxqZimSendHidTelephonyButtonStatusEvent(0x20, 0x101); }, {{0x01}}, {}},
      {[] { jxqZimSendHidTelephonyButtonStatusEvent(0x20, 0x100); }, {{0x00}}, {}},
      {[] { jxqZimSendHidConsumerButtonEvent(0xEA); }, {}, {{0x02}, {0x00}}},
      {[] { jxqZimSendHidConsumerButtonStatusEvent(0xE9, 1); }, {}, {{0x01}}},
  };
  for (auto& k : cases) {
    // Reports pile up over the cases, so the counts taken before the call mark where this case's
    // reports begin. Device 1 is the telephony keypad and device 2 the consumer one.
    size_t t0 = carplay_sim::hid_devices()[1].reports.size(), c0 = carplay_sim::hid_devices()[2].reports.size();
    k.call();
    // Kept in one variable so that the begin and end of each range belong to the same vector.
    auto d = carplay_sim::hid_devices();
    EXPECT_EQ(std::vector<std::vector<uint8_t>>(d[1].reports.begin() + long(t0), d[1].reports.end()), k.telephony);
    EXPECT_EQ(std::vector<std::vector<uint8_t>>(d[2].reports.begin() + long(c0), d[2].reports.end()), k.consumer);
  }
  // A marker value: a rejected device id must return -1 and leave the caller's byte as it was.
  uint8_t r = 0x55;
  EXPECT_EQ(_jxqHIDSimpleFillReport(&r, 0x0D, 0x20, 1), -1);
  EXPECT_EQ(r, 0x55);
  EXPECT_TRUE(any_log("This(0xd) is not valid device(Telephony or Consumer), Please check the HID device !!"));

  // Touch positions: bounds inclusive, no session needed.
  carplay_sim::finalize_session(session_);
  session_ = nullptr;
  jxqReportPosition(gVideoWidth, gVideoHeight, 1);
  jxqReportPosition(gVideoWidth + 1, 0, 1);
  jxqReportPosition(-1, 0, 1);
  jxqReportPosition(0, gVideoHeight + 1, 1);
  jxqReportPosition(0x123, 0x45, 0);
  auto touch = carplay_sim::hid_devices()[0].reports;
  // Two of the five positions are reported; the three outside the bounds are dropped. Each report
  // is the press state, then x and y with the low byte first: 0x20, 0x03 is 800 and 0xE0, 0x01 is
  // 480, the video size itself.
  EXPECT_EQ(touch, (std::vector<std::vector<uint8_t>>{{1, 0x20, 0x03, 0xE0, 0x01}, {0, 0x23, 0x01, 0x45, 0x00}}));
  // The pull callback adds its three arguments, so 1 + 2 + 3 = 6 shows that the leading 100 is not
  // passed to it.
  EXPECT_EQ(jxqGetPointerEvent(100, 1, 2, 3), 6);
}

TEST_F(Requests, StubsAndGetters) {
  EXPECT_EQ(jxqIap2IsLocationServiceActive(), 0);
  auto* t = static_cast<uint8_t*>(jxqIap2GetCurrentTrackInfo());
  auto* c = static_cast<uint8_t*>(jxqIap2GetCallInfo());
  EXPECT_NE(t, c);
  EXPECT_EQ(t[0] | c[0], 0);
  EXPECT_GT(_jxqGetCurrentMillitime(), 0);
}

}  // namespace

namespace {

// Exports on several threads while the phone's sessions end and begin: an
// export holds its own reference, so a finalized session is never used
// after its release.
TEST_F(Requests, ExportsWhileSessionsAreFinalizedAndRecreated) {
  carplay_sim::finalize_session(session_);
  session_ = nullptr;
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&stop, t] {
      while (!stop.load()) {
        jxqZimHeadUnitRequestScreen(t & 1, t, "load");
        jxqZimHeadUnitRequestAlternateAudio(3, "load");
        jxqZimSendHidTelephonyButtonEvent(0x20);
        jxqZimSetNightMode(t & 1);
        jxqZimRequestZiMApp(3, "1");
        jxqZimChangeAppState(1, 0, -1, "load");
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    AirPlayReceiverSessionRef s = carplay_sim::make_session();
    _jxqZimAirPlayHandleSessionCreated(nullptr, s, &gZimContext);
    // The first value alternates between 2 and 1, so successive rounds report different states
    // while the exports run.
    AirPlayModeState st = {{i & 1 ? 1 : 2, 1, 0, 0, 0, 0}};
    carplay_sim::delegate(s)->modesChanged_f(s, &st, carplay_sim::delegate(s)->context);
    carplay_sim::finalize_session(s);
  }
  stop = true;
  // Joined before counting, since an export still running may hold a reference that keeps a
  // finalized session alive.
  for (auto& u : users) u.join();
  EXPECT_EQ(carplay_sim::live_sessions(), 0);
}

}  // namespace

namespace {

// Two sessions of the phone overlapping in every order of their steps
// (created, started, finalized; each session's steps in that order): after
// every step the head unit's requests reach exactly the current session —
// the newest one made, none once that one has ended — and the
// application hears started and stopped in the order they happened. An
// older session ending late never forgets the live one.
TEST_F(Requests, OverlappingSessionsInEveryOrder) {
  carplay_sim::finalize_session(session_);
  session_ = nullptr;
  enum Step { Create, Start, Finalize };
  // Every interleaving of A's three steps with B's: false is A, true is B.
  std::vector<std::vector<bool>> orders;
  // Bit i of the mask says who takes step i, and three set bits give each session its three steps:
  // 6 choose 3 is 20 orders. Mask 56 (binary 111000) is read from the low bit and gives AAABBB.
  for (int mask = 0; mask < 64; ++mask) {
    if (__builtin_popcount(mask) != 3) continue;
    std::vector<bool> o;
    for (int i = 0; i < 6; ++i) o.push_back((mask >> i) & 1);
    orders.push_back(o);
  }
  ASSERT_EQ(orders.size(), 20u);
  const uint8_t msg[] = {0x40, 0x40, 0x00, 0x06};
  for (const std::vector<bool>& order : orders) {
    std::string name;
    for (bool b : order) name += b ? 'B' : 'A';
    SCOPED_TRACE(name);
    take_events();
    AirPlayReceiverSessionRef s[2] = {nullptr, nullptr};
    int next[2] = {0, 0};
    int current = -1;  // the model: which session the requests must reach
    std::vector<std::string> expected;
    for (bool b : order) {
      int who = b ? 1 : 0;
      // The counter is both the session's next step and its progress, so Create, Start and
      // Finalize come in that order however the two sessions interleave.
      switch (next[who]++) {
        case Create:
          s[who] = carplay_sim::make_session();
          _jxqZimAirPlayHandleSessionCreated(nullptr, s[who], &gZimContext);
          current = who;
          break;
        case Start:
          carplay_sim::delegate(s[who])->started_f(s[who], carplay_sim::delegate(s[who])->context, "1");
          // Expected whichever session is current: an older session's start still reaches the
          // application.
          expected.push_back("started");
          break;
        case Finalize:
          CFRetain(s[who]);  // kept for its number; the phone lets go of it here
          carplay_sim::finalize_session(s[who]);
          // In ABAABB, A ends while B is current, so requests keep reaching B. In ABBBAA, B ends
          // first and requests reach nobody, although A is still open.
          if (current == who) current = -1;
          expected.push_back("stopped");
          break;
      }
      // Leaves just this step's two requests in the record, which is why the expected list names
      // the current session twice.
      carplay_sim::clear_calls();
      jxqZimHeadUnitRequestScreen(1, 1, "r");
      jxqZiMSendiAPMessage(msg, sizeof msg);
      std::vector<int> want;
      if (current >= 0) want = {carplay_sim::session_number(s[current]), carplay_sim::session_number(s[current])};
      EXPECT_EQ(carplay_sim::request_sessions(), want) << "after step " << next[0] + next[1];
    }
    EXPECT_EQ(take_events(), expected);
    // Gives back the reference taken at Finalize; until then the session still counts as live.
    for (AirPlayReceiverSessionRef x : s) CFRelease(x);
    EXPECT_EQ(carplay_sim::live_sessions(), 0);
  }
}

// A request thread races the finalize of the older of two sessions: the
// newer one stays current through it, every request lands on a session that
// was made, and each session is released once.
TEST_F(Requests, RequestsRaceTheFinalizeOfAnOlderSession) {
  carplay_sim::finalize_session(session_);
  session_ = nullptr;
  // Drops the "stopped" event of the set-up session, which is not part of the expected list.
  take_events();
  std::atomic<bool> stop{false};
  std::thread user([&stop] {
    const uint8_t msg[] = {0x01};
    while (!stop.load()) {
      jxqZimHeadUnitRequestScreen(1, 1, "race");
      jxqZiMSendiAPMessage(msg, 1);
    }
  });
  AirPlayReceiverSessionRef older = carplay_sim::make_session();
  int first = carplay_sim::session_number(older);
  _jxqZimAirPlayHandleSessionCreated(nullptr, older, &gZimContext);
  std::vector<std::string> expected;
  const int rounds = 200;
  for (int i = 0; i < rounds; ++i) {
    // The newer session becomes current before the older is finalized, so a session is current
    // throughout the loop and the acquire below must find it.
    AirPlayReceiverSessionRef newer = carplay_sim::make_session();
    _jxqZimAirPlayHandleSessionCreated(nullptr, newer, &gZimContext);
    carplay_sim::delegate(newer)->started_f(newer, carplay_sim::delegate(newer)->context, "1");
    carplay_sim::finalize_session(older);
    // Session callbacks are made from this thread alone, so their order is fixed even during the
    // race: the newer session's start, then the older one's stop.
    expected.push_back("started");
    expected.push_back("stopped");
    AirPlayReceiverSessionRef cur = zim::acquire_session();
    EXPECT_EQ(cur, newer) << "round " << i;
    // The acquired reference belongs to this test; keeping it would leave a live session at the
    // end.
    if (cur) CFRelease(cur);
    older = newer;
  }
  // Read while the session still exists, as the next line ends it with the request thread still
  // running.
  int last = carplay_sim::session_number(older);
  carplay_sim::finalize_session(older);
  expected.push_back("stopped");
  stop = true;
  user.join();
  EXPECT_EQ(take_events(), expected);
  // Checked after the join, when no more requests can be added. The bounds are the numbers of the
  // first and last sessions made here, so a request outside them went to some other session.
  for (int n : carplay_sim::request_sessions()) {
    EXPECT_GE(n, first);
    EXPECT_LE(n, last);
  }
  EXPECT_EQ(zim::acquire_session(), nullptr);
  EXPECT_EQ(carplay_sim::live_sessions(), 0);
}

}  // namespace
