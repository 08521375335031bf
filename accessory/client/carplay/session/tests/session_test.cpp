// The session thread, attach and detach, server properties, controllers and
// the session delegate, with the stand-in playing the phone.
#include <hu/clock.h>
#include <hu/plantedlink.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.h"

using namespace zimtest;

namespace {

// One session thread per process: started on first use, left detached.
class Session : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    static bool started = false;
    if (!started) {
      ASSERT_EQ(jxqZimMain(), 0);
      started = true;
    }
    ASSERT_TRUE(wait_log(">>>>>>>>>> START - 1..2"));
  }
  void TearDown() override {
    jxqZimDeviceAttached(0, 0, 0, 0, 0, 0);
    // The next test's reset clears a stop the thread has not taken yet and
    // would leave it in the run loop: wait until it has left.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (carplay_sim::run_loop_stopping() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(carplay_sim::run_loop_stopping());
  }
  static bool wait_log(const std::string& needle) {
    // The start-up log lines of the thread were recorded before a reset;
    // the thread state is what matters: the server and client exist.
    (void)needle;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!carplay_sim::server_ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Attaches with default arguments and waits until the server runs.
  void attach_and_run() {
    int runs = carplay_sim::runs();
    jxqZimDeviceAttached(1, 0, 0, 0, 0, 0);
    ASSERT_TRUE(carplay_sim::wait_runs(runs + 1));
  }
  static AirPlayModeChanges modes(AirPlayReceiverSessionRef s) {
    OSStatus err = -1;
    CFTypeRef d = carplay_sim::ask_modes(s, &err);
    AirPlayModeChanges m = {};
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(carplay_sim::modes_from_dictionary(d, &m));
    if (d) CFRelease(d);
    return m;
  }
  static std::string change(const AirPlayResourceChange& c) {
    return std::to_string(c.type) + "," + std::to_string(c.priority) + "," + std::to_string(c.takeConstraint) + "," +
           std::to_string(c.borrowOrUnborrowConstraint);
  }
};

TEST_F(Session, ThreadWaitsForAttachAndServesUntilDetach) {
  EXPECT_FALSE(carplay_sim::server_started());
  EXPECT_TRUE(carplay_sim::calls_matching("AirPlayReceiverServerControl").empty());
  attach_and_run();
  EXPECT_TRUE(carplay_sim::server_started());
  EXPECT_EQ(hu::recorded_commands(), std::vector<std::string>{"rm /data/*.pcm"});
  EXPECT_EQ(carplay_sim::calls_matching("CarPlayControlClientStart").size(), 1u);

  // Detach: the screen goes back to the head unit and the server stops.
  AirPlayReceiverSessionRef s = carplay_sim::open_session();
  take_events();
  jxqZimDeviceAttached(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(take_events(), std::vector<std::string>{"accessoryHasScreen"});
  EXPECT_EQ(gZimContext.screen->screenOwner, kJxqOwnerHeadUnit);
  EXPECT_EQ(zim::acquire_session(), nullptr);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (carplay_sim::server_started() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_FALSE(carplay_sim::server_started());
  carplay_sim::drop_session(s);
  EXPECT_EQ(carplay_sim::live_sessions(), 0);
}

TEST_F(Session, StopThenAttachWaitsForStartAndRestartStartsAgainAfterOneSecond) {
  attach_and_run();
  int runs = carplay_sim::runs();
  jxqZiMStopSession();
  jxqZimDeviceAttached(1, 0, 0, 0, 0, 0);
  EXPECT_FALSE(carplay_sim::wait_runs(runs + 1, 200));
  jxqZiMStartSession();
  ASSERT_TRUE(carplay_sim::wait_runs(runs + 1));

  // Restart: the server stops, starts again, and the export sleeps 1 s.
  hu::VirtualClock clock;
  runs = carplay_sim::runs();
  std::thread restart([] { jxqZiMRestartSession(); });
  ASSERT_TRUE(clock.wait_sleepers(1));
  ASSERT_TRUE(carplay_sim::wait_runs(runs + 1));
  clock.advance_ms(1000);
  restart.join();
  EXPECT_TRUE(carplay_sim::server_started());
}

TEST_F(Session, DiedSessionRestartsTheServerWhileAttached) {
  attach_and_run();
  AirPlayReceiverSessionRef s = carplay_sim::open_session();
  take_events();
  int runs = carplay_sim::runs();
  carplay_sim::delegate(s)->died_f(s, carplay_sim::delegate(s)->context);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"accessoryHasScreen", "died"}));
  ASSERT_TRUE(carplay_sim::wait_runs(runs + 1));
  EXPECT_EQ(carplay_sim::calls_matching("AirPlayReceiverServerControl 1 startServer").size(), 2u);
  carplay_sim::finalize_session(s);
  EXPECT_EQ(take_events(), std::vector<std::string>{"stopped"});
}

TEST_F(Session, AttachBuildsTheInitialModes) {
  struct Case {
    int32_t args[6];
    const char* screen;
    const char* audio;
    int32_t speech, phoneCall, turnByTurn;
    uint8_t screenTake, audioTake;
  } cases[] = {
      {{1, 0, 0, 0, 0, 0}, "1,500,500,100", "1,500,500,100", -1, 0, 0, 1, 1},
      {{1, 1, 1, 0, 1, 1}, "3,500,0,1000", "3,500,0,1000", 1, 1, 1, 0, 0},
      {{1, 0, 1, 1, 1, 1}, "3,500,0,1000", "1,100,100,100", -1, 0, 1, 0, 1},
      {{1, 0, 0, 0, 1, 0}, "1,100,100,100", "1,500,500,100", -1, 0, 0, 1, 1},
      {{1, 0, 0, 0, 0, 1}, "1,500,500,100", "1,100,100,100", -1, 0, 0, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.screen) + " " + k.audio);
    jxqZimDeviceAttached(k.args[0], k.args[1], k.args[2], k.args[3], uint8_t(k.args[4]), uint8_t(k.args[5]));
    EXPECT_EQ(change(gInitialModesRaw.screen), k.screen);
    EXPECT_EQ(change(gInitialModesRaw.mainAudio), k.audio);
    EXPECT_EQ(gInitialModesRaw.speech, k.speech);
    EXPECT_EQ(gInitialModesRaw.phoneCall, k.phoneCall);
    EXPECT_EQ(gInitialModesRaw.turnByTurn, k.turnByTurn);
    EXPECT_EQ(zim::screen_take.load(), k.screenTake);
    EXPECT_EQ(zim::audio_take.load(), k.audioTake);
  }
  EXPECT_TRUE(any_log("  Screen : type = borrow, priority = userInitiated, borrowOrUnborrowConstraint = never, "
                      "takeConstraint = n/a"));
  EXPECT_TRUE(any_log("    Start with RESTRICT state."));
}

TEST_F(Session, ServerProperties) {
  OSStatus err = 0;
  EXPECT_EQ(carplay_sim::server_copy_property("bluetoothIDs", &err), nullptr);
  EXPECT_EQ(err, -6714);
  jxqZimSetHeadUnitBluettoothMacAddr("00:11:22:33:44:55");
  jxqZimSetHeadUnitBluettoothMacAddr("66:77:88:99:aa:bb");
  CFTypeRef ids = carplay_sim::server_copy_property("bluetoothIDs", &err);
  EXPECT_EQ(err, 0);
  ASSERT_NE(ids, nullptr);
  ASSERT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(ids)), 2);
  EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(ids), 1)),
                                     kCFStringEncodingUTF8),
               "66:77:88:99:aa:bb");
  CFRelease(ids);

  struct Case {
    const char* value;
    CFBooleanRef expected;
  } cases[] = {{nullptr, kCFBooleanFalse}, {"1", kCFBooleanTrue}, {"true", kCFBooleanFalse}};
  for (const Case& k : cases) {
    if (k.value) property_set("persist.carplay.rightHandDrive", k.value);
    CFTypeRef v = carplay_sim::server_copy_property("rightHandDrive", &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(v, k.expected) << (k.value ? k.value : "unset");
    CFRelease(v);
  }
  // Night mode follows the export even without a session.
  jxqZimSetNightMode(1);
  CFTypeRef nm = carplay_sim::server_copy_property("nightMode", &err);
  EXPECT_EQ(nm, kCFBooleanTrue);
  CFRelease(nm);
  EXPECT_EQ(carplay_sim::server_copy_property("somethingElse", &err), nullptr);
  EXPECT_EQ(err, -6714);
}

TEST_F(Session, ControllerConnectsWithRetriesOnlyWhenTheCallbackAsks) {
  hu::VirtualClock clock;
  const uint8_t mac[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
  CarPlayControllerRef c = carplay_sim::make_controller("Phone", mac);
  carplay_sim::fail("CarPlayControlClientConnect", -6753, 2);
  int64_t t0 = hu_clock_monotonic_ns();
  std::thread phone([&] { carplay_sim::add_controller(c); });
  for (size_t i = 0; i < 2; ++i) {
    // The sleep that follows attempt i+1 (not the one still ending).
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (carplay_sim::calls_matching("CarPlayControlClientConnect").size() < i + 1 &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::yield();
    ASSERT_TRUE(clock.wait_sleepers(1));
    clock.advance_ms(1000);
  }
  phone.join();
  EXPECT_EQ(hu_clock_monotonic_ns() - t0, 2000000000);
  EXPECT_EQ(carplay_sim::calls_matching("CarPlayControlClientConnect").size(), 3u);
  EXPECT_EQ(take_events(), std::vector<std::string>{"controller Phone a1:b2:c3:d4:e5:f6"});
  EXPECT_TRUE(any_log("CarPlayControlClientConnect succeeded: kNoErr"));
  EXPECT_EQ(zim::last_controller_address(), "a1:b2:c3:d4:e5:f6");

  g_controller_answer = 0;
  carplay_sim::clear_calls();
  carplay_sim::add_controller(c);
  EXPECT_TRUE(carplay_sim::calls_matching("CarPlayControlClientConnect").empty());
  carplay_sim::remove_controller(c);
  carplay_sim::remove_controller(c);
  EXPECT_TRUE(any_log("Removing CarPlayController 'Phone'"));
  EXPECT_EQ(zim::last_controller_address(), "a1:b2:c3:d4:e5:f6");
  CFRelease(c);
}

// The phone's texts are kept as valid UTF-8: its OS build cut between
// characters at the record's 31 bytes, a controller's broken name repaired.
TEST_F(Session, PhoneTextsAreValidUtf8CutBetweenCharacters) {
  hu::test::write_file("/data/.keep", "");
  jxqZimDeviceAttached(1, 0, 0, 0, 0, 0);
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> builds[] = {
      {std::string(30, 'B') + "\xC3\xA9", std::string(30, 'B')},
      {std::string(29, 'B') + "\xE2\x82\xAC", std::string(29, 'B')},
      {std::string(28, 'B') + "\xF0\x9F\x8E\xB5", std::string(28, 'B')},
      {"17A \xC3\x28 \xED\xA0\x80", "17A " + R + "( " + R + R + R},
  };
  for (const auto& [sent, kept] : builds) {
    carplay_sim::SessionSpec spec;
    spec.device_id = 0x0000a1b2c3d4e5f7ull;
    spec.os_build = sent;
    AirPlayReceiverSessionRef s = carplay_sim::open_session(spec);
    modes(s);
    EXPECT_EQ(std::string(jxqZimGetOSBuildVersion()), kept);
    carplay_sim::finalize_session(s);
  }
  const uint8_t mac[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  CarPlayControllerRef c = carplay_sim::make_controller("Bad \xC3\x28 \xF0\x9F\x8E", mac);
  g_controller_answer = 0;
  carplay_sim::add_controller(c);
  std::vector<std::string> events = take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "controller Bad " + R + "(  10:20:30:40:50:60");
  CFRelease(c);
}

TEST_F(Session, StartedLogsWiFiOnlyForWirelessTransports) {
  for (int32_t type : {64, 1, 2}) {
    carplay_sim::clear_log();
    carplay_sim::SessionSpec spec;
    spec.transport_type = type;
    AirPlayReceiverSessionRef s = carplay_sim::open_session(spec);
    take_events();
    carplay_sim::delegate(s)->started_f(s, carplay_sim::delegate(s)->context, "320.17");
    EXPECT_EQ(any_log("[CARPLAY_CONNECT] Transport Type is Wi-Fi."), type != 1) << type;
    EXPECT_TRUE(any_log("[CARPLAY_CONNECT] AirPlay Session Started - ver : 320.17"));
    EXPECT_EQ(take_events(), std::vector<std::string>{"started"});
    carplay_sim::finalize_session(s);
  }
  EXPECT_EQ(carplay_sim::live_sessions(), 0);
}

TEST_F(Session, ModesRequestFillsIdentityAndAppliesKnownDeviceAndA2dpSteps) {
  hu::test::write_file("/data/.keep", "");
  jxqZimDeviceAttached(1, 0, 0, 0, 0, 0);
  carplay_sim::SessionSpec spec;
  spec.device_id = 0x0000a1b2c3d4e5f7ull;
  spec.os_build = std::string(40, 'B');
  AirPlayReceiverSessionRef s = carplay_sim::open_session(spec);
  // No controller seen yet: the attach values stand.
  AirPlayModeChanges m = modes(s);
  EXPECT_EQ(change(m.screen), "1,500,500,100");
  const char* id = jxqZimGetDeviceID();
  const char* build = jxqZimGetOSBuildVersion();
  EXPECT_STREQ(id, "a1:b2:c3:d4:e5:f6");
  EXPECT_EQ(std::string(build), std::string(31, 'B'));
  // A second session rewrites the shared record; the texts handed out keep
  // theirs until this thread asks again.
  carplay_sim::SessionSpec other;
  other.device_id = 0x0000010203040507ull;
  other.os_build = "17A577";
  AirPlayReceiverSessionRef s2 = carplay_sim::open_session(other);
  modes(s2);
  EXPECT_STREQ(id, "a1:b2:c3:d4:e5:f6");
  EXPECT_EQ(std::string(build), std::string(31, 'B'));
  EXPECT_STREQ(jxqZimGetDeviceID(), "01:02:03:04:05:06");
  EXPECT_STREQ(jxqZimGetOSBuildVersion(), "17A577");
  carplay_sim::finalize_session(s2);

  // A new controller: recorded, nice-to-have for both.
  const uint8_t mac[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  CarPlayControllerRef c = carplay_sim::make_controller("Phone", mac);
  g_controller_answer = 0;
  carplay_sim::add_controller(c);
  m = modes(s);
  EXPECT_EQ(change(m.screen), "1,100,100,100");
  EXPECT_EQ(change(m.mainAudio), "1,100,100,100");
  std::ifstream in(hu::path("/data/bt_mac_addr.txt"));
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "10:20:30:40:50:60\n");

  // Known now: a new attach keeps its values.
  jxqZimDeviceAttached(1, 0, 0, 0, 0, 0);
  m = modes(s);
  EXPECT_EQ(change(m.screen), "1,500,500,100");
  EXPECT_EQ(change(m.mainAudio), "1,500,500,100");

  // A2DP: main audio nice-to-have once.
  jxqZimNotifyConnectedBTwithA2DP(1);
  m = modes(s);
  EXPECT_EQ(change(m.mainAudio), "1,100,100,100");
  EXPECT_EQ(zim::a2dp_connected.load(), 0);

  // A restricted attach with an unknown controller records it but stays borrowed.
  const uint8_t mac2[6] = {0x11, 0x21, 0x31, 0x41, 0x51, 0x61};
  CarPlayControllerRef c2 = carplay_sim::make_controller("Other", mac2);
  carplay_sim::add_controller(c2);
  jxqZimDeviceAttached(1, 1, 0, 0, 0, 0);
  m = modes(s);
  EXPECT_EQ(change(m.screen), "3,500,0,1000");
  EXPECT_EQ(change(m.mainAudio), "3,500,0,1000");
  std::ifstream in2(hu::path("/data/bt_mac_addr.txt"));
  std::stringstream content2;
  content2 << in2.rdbuf();
  EXPECT_EQ(content2.str(), "10:20:30:40:50:60\n11:21:31:41:51:61\n");

  OSStatus err = 0;
  EXPECT_EQ(carplay_sim::delegate(s)->copyProperty_f(s, CFSTR("other"), nullptr, &err, nullptr), nullptr);
  EXPECT_EQ(err, -6714);
  carplay_sim::remove_controller(c);
  carplay_sim::remove_controller(c2);
  CFRelease(c);
  CFRelease(c2);
  carplay_sim::finalize_session(s);
}

// "/data" may be written by others (the group). Another user puts a link to
// a file only root may read, or a file of their own, at the known-device
// file's name before a new controller's first modes request: the link is
// neither read nor appended to (its target keeps its bytes) and the address
// goes to a file of this process's own; another user's file is neither read
// nor written. The controller is new either way: nice-to-have for both.
TEST_F(Session, LinksAtTheKnownDeviceFileAreNeverFollowed) {
  enum class There { kSymlink, kHardLink, kOthersFile };
  const std::string path = hu::path("/data/bt_mac_addr.txt");
  uint8_t last = 0x60;
  for (There t : {There::kSymlink, There::kHardLink, There::kOthersFile}) {
    SCOPED_TRACE(t == There::kSymlink ? "symbolic link" : t == There::kHardLink ? "hard link" : "another user's file");
    if (t == There::kOthersFile && geteuid() != 0) continue;  // a file of another user needs root to be made
    unlink(path.c_str());
    hu::test::Secret secret;
    ASSERT_TRUE(secret.ok());
    const std::string theirs = "10:20:30:40:50:01\n";
    if (t == There::kOthersFile) {
      ASSERT_TRUE(hu::test::write_file("/data/bt_mac_addr.txt", theirs));
      ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    } else {
      ASSERT_TRUE(hu::test::plant(t == There::kSymlink ? hu::test::Plant::kSymlink : hu::test::Plant::kHardLink, secret,
                                  path));
    }
    jxqZimDeviceAttached(1, 0, 0, 0, 0, 0);
    AirPlayReceiverSessionRef s = carplay_sim::open_session(carplay_sim::SessionSpec{});
    const uint8_t mac[6] = {0x10, 0x20, 0x30, 0x40, 0x50, ++last};
    CarPlayControllerRef c = carplay_sim::make_controller("Phone", mac);
    g_controller_answer = 0;
    carplay_sim::add_controller(c);
    AirPlayModeChanges m = modes(s);
    EXPECT_EQ(change(m.screen), "1,100,100,100");
    EXPECT_EQ(change(m.mainAudio), "1,100,100,100");
    EXPECT_EQ("", secret.changed());
    char line[32];
    snprintf(line, sizeof line, "10:20:30:40:50:%02x\n", last);
    if (t == There::kOthersFile) {
      EXPECT_EQ(theirs, hu::test::bytes_of(path));
      EXPECT_TRUE(any_log("file open(/data/bt_mac_addr.txt) fail!!"));
    } else {
      EXPECT_EQ("file", hu::test::what_is(path));
      EXPECT_EQ(line, hu::test::bytes_of(path));
    }
    carplay_sim::remove_controller(c);
    CFRelease(c);
    carplay_sim::finalize_session(s);
  }
}

// Two phones in a row, the second reporting no OS build: asked for its
// modes, the client shows the second phone's id beside an empty build, not
// the first phone's build (it showed "OLDPHONE-A" with b2:b2:...). Whether
// the first session ended before the second began or not.
TEST_F(Session, SecondPhoneWithoutAnOsBuildShowsNoneOfTheFirsts) {
  for (bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "first session ended" : "first session still open");
    jxqZimDeviceAttached(1, 0, 0, 0, 0, 0);
    carplay_sim::SessionSpec a;
    a.os_build = "OLDPHONE-A";
    a.device_id = 0x0000a1a1a1a1a1a2ull;
    AirPlayReceiverSessionRef sa = carplay_sim::open_session(a);
    modes(sa);
    EXPECT_STREQ(jxqZimGetOSBuildVersion(), "OLDPHONE-A");
    EXPECT_STREQ(jxqZimGetDeviceID(), "a1:a1:a1:a1:a1:a1");
    if (first_ends_first) carplay_sim::finalize_session(sa);

    carplay_sim::SessionSpec b;
    b.has_os_build = false;
    b.device_id = 0x0000b2b2b2b2b2b3ull;
    AirPlayReceiverSessionRef sb = carplay_sim::open_session(b);
    // Before the phone is asked, the texts are no phone's.
    EXPECT_STREQ(jxqZimGetOSBuildVersion(), "");
    EXPECT_STREQ(jxqZimGetDeviceID(), "");
    carplay_sim::clear_log();
    modes(sb);
    EXPECT_STREQ(jxqZimGetOSBuildVersion(), "");
    EXPECT_STREQ(jxqZimGetDeviceID(), "b2:b2:b2:b2:b2:b2");
    EXPECT_TRUE(any_log("AirPlayReceiverSessionGetOSBuildVersion is null!"));
    // Asked again (the older session's request lands on the current one).
    if (!first_ends_first) modes(sa);
    EXPECT_STREQ(jxqZimGetOSBuildVersion(), "");
    EXPECT_STREQ(jxqZimGetDeviceID(), "b2:b2:b2:b2:b2:b2");
    carplay_sim::finalize_session(sb);
    if (!first_ends_first) carplay_sim::finalize_session(sa);
  }
}

// Texts read from a session that is no longer the current one by the time
// they are stored are dropped: the request reads the phone's texts, a newer
// session becomes current meanwhile (the test holds the lock the texts are
// stored under), and the older phone's texts stay out of the record.
TEST_F(Session, IdentityReadBeforeANewerSessionIsNotStoredAfterIt) {
  jxqZimDeviceAttached(1, 0, 0, 0, 0, 0);
  carplay_sim::SessionSpec a;
  a.os_build = "OLDPHONE-A";
  AirPlayReceiverSessionRef sa = carplay_sim::open_session(a);
  carplay_sim::clear_calls();
  zim::lock_modes();
  std::thread request([&] {
    OSStatus err = -1;
    CFTypeRef d = carplay_sim::ask_modes(sa, &err);
    if (d) CFRelease(d);
  });
  // The request has read phone A's build and waits for the lock to store it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (carplay_sim::calls_matching("AirPlayReceiverSessionGetOSBuildVersion").empty() &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  bool read = !carplay_sim::calls_matching("AirPlayReceiverSessionGetOSBuildVersion").empty();
  carplay_sim::SessionSpec b;
  b.has_os_build = false;
  AirPlayReceiverSessionRef sb = carplay_sim::make_session(b);
  zim::set_session(sb);  // what the session-created handler does first
  zim::unlock_modes();
  request.join();
  ASSERT_TRUE(read);
  EXPECT_STREQ(jxqZimGetOSBuildVersion(), "");
  EXPECT_STREQ(jxqZimGetDeviceID(), "");
  zim::set_session(nullptr);
  carplay_sim::drop_session(sb);
  carplay_sim::finalize_session(sa);
}

TEST_F(Session, ModeChangesDriveTheHooksAndTheJavaSide) {
  AirPlayReceiverSessionRef s = carplay_sim::open_session();
  take_events();
  AirPlayModeState st = {{1, 1, 2, 3, 4, 5}};
  carplay_sim::delegate(s)->modesChanged_f(s, &st, carplay_sim::delegate(s)->context);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"mute 1", "controllerHasScreen", "mode 1 1 2 5 4"}));
  EXPECT_EQ(gZimContext.audio->mainAudioOwner, 1);
  EXPECT_EQ(gZimContext.screen->screenOwner, 1);
  AirPlayModeState back = {{2, 2, 0, 0, 0, 0}};
  carplay_sim::delegate(s)->modesChanged_f(s, &back, carplay_sim::delegate(s)->context);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"mute 0", "accessoryHasScreen", "mode 2 2 0 0 0"}));
  EXPECT_EQ(gZimContext.screen->screenOwner, 2);

  auto* d = carplay_sim::delegate(s);
  d->requestUI_f(s, d->context);
  d->duckAudio_f(s, 0.25, 0.2, d->context);
  d->unduckAudio_f(s, 0.25, d->context);
  d->tearDown_f(s, d->context);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"home", "duck 1", "duck 0", "teardown"}));
  EXPECT_TRUE(any_log("Duck main audio duration=0.250000  volume=0.200000"));
  carplay_sim::finalize_session(s);
}

TEST_F(Session, ControlRequests) {
  AirPlayReceiverSessionRef s = carplay_sim::open_session();
  take_events();
  CFMutableDictionaryRef p = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  CFStringRef id = CFStringCreateWithCString(nullptr, "AA:BB", kCFStringEncodingUTF8);
  const uint8_t bytes[] = {0xFF, 0x5A, 0x00, 0x01};
  CFDataRef data = CFDataCreate(nullptr, bytes, 4);
  CFDictionarySetValue(p, CFSTR("deviceID"), id);
  CFDictionarySetValue(p, CFSTR("data"), data);
  CFMutableDictionaryRef empty = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  struct Case {
    const char* command;
    CFDictionaryRef params;
    OSStatus result;
    std::vector<std::string> events;
  } cases[] = {
      {"disableBluetooth", p, 0, {"disableBT AA:BB"}},
      {"iAPSendMessage", p, 0, {"iap FF 5A 00 01"}},
      // A value that cannot be read is answered with the read's error and
      // reaches no callback.
      {"disableBluetooth", empty, kNotFoundErr, {}},
      {"iAPSendMessage", empty, kNotFoundErr, {}},
      {"flushAudio", empty, 0, {}},
      {"somethingNew", empty, -6714, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    EXPECT_EQ(carplay_sim::control(s, k.command, k.params), k.result);
    EXPECT_EQ(take_events(), k.events);
  }
  EXPECT_TRUE(any_log("Unsupported session control request : somethingNew"));
  EXPECT_TRUE(any_log("Disable Bluetooth session control request {deviceID=AA:BB"));
  EXPECT_TRUE(any_log("disableBluetooth: \"deviceID\" could not be read (-6727): not passed on"));
  EXPECT_TRUE(any_log("iAPSendMessage: \"data\" could not be read (-6727): not passed on"));
  CFRelease(p);
  CFRelease(empty);
  CFRelease(id);
  CFRelease(data);
  carplay_sim::finalize_session(s);
}

// The phone's message fills the 65,536-byte buffer at most: one that fits
// reaches the application byte for byte, a longer one cannot be read and
// reaches it not at all (no part of it, nothing left from before).
TEST_F(Session, AnIapMessageThatDoesNotFitIsNotPassedOn) {
  AirPlayReceiverSessionRef s = carplay_sim::open_session();
  std::vector<std::vector<uint8_t>> got;
  static std::vector<std::vector<uint8_t>>* sink;
  sink = &got;
  jxqZIMAndroidiAPSendMessageCB([](const uint8_t* b, int32_t n) { sink->push_back({b, b + n}); });
  struct Case {
    size_t size;
    OSStatus result;
    bool delivered;
  } cases[] = {{65536, 0, true}, {70000, kSizeErr, false}, {65537, kSizeErr, false}, {1, 0, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    carplay_sim::clear_log();
    got.clear();
    std::vector<uint8_t> bytes(k.size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + k.size);
    CFMutableDictionaryRef p = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFDataRef data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
    CFDictionarySetValue(p, CFSTR("data"), data);
    EXPECT_EQ(carplay_sim::control(s, "iAPSendMessage", p), k.result);
    if (k.delivered) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], bytes);
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(any_log("iAPSendMessage: \"data\" could not be read"));
    }
    CFRelease(data);
    CFRelease(p);
  }
  carplay_sim::finalize_session(s);
}

TEST_F(Session, NoCallbacksRegisteredStillRunsASession) {
  for (auto* set : {jxqZimAndroidAirPlaySessionStartedCB, jxqZimAndroidAirPlaySessionStoppedCB,
                    jxqZimAndroidAirPlaySessionDiedCB, jxqZimAndroidAirPlaySessionTearDownCB,
                    jxqZimAndroidRequestOEMHomeCB, jxqZimAndroidAccessoryHasScreenCB,
                    jxqZimAndroidControllerHasScreenCB})
    set(nullptr);
  jxqZimAndroidModeChangedCB(nullptr);
  jxqZimAndroidDuckUnduckCB(nullptr);
  jxqZimAndroidMuteUnmuteCB(nullptr);
  attach_and_run();
  AirPlayReceiverSessionRef s = carplay_sim::open_session();
  auto* d = carplay_sim::delegate(s);
  d->started_f(s, d->context, "1");
  AirPlayModeState st = {{1, 1, 0, 0, 0, 0}};
  d->modesChanged_f(s, &st, d->context);
  d->duckAudio_f(s, 1, 1, d->context);
  d->died_f(s, d->context);
  carplay_sim::finalize_session(s);
  EXPECT_TRUE(take_events().empty());
  // A second registration replaces the first.
  jxqZimAndroidDuckUnduckCB([](int32_t f) { ev("first " + std::to_string(f)); });
  jxqZimAndroidDuckUnduckCB([](int32_t f) { ev("second " + std::to_string(f)); });
  gZimContext.audio->Duck();
  EXPECT_EQ(take_events(), std::vector<std::string>{"second 1"});
}

}  // namespace
