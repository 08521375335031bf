// The core controller and its callbacks over a link to the fake phone.
#include <hu/clock.h>
#include <pthread.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "core_fixture.h"

using namespace coretest;
using proj::MSG_BYEBYE_REQUEST;
using proj::MSG_BYEBYE_RESPONSE;

namespace {

// Upper bound, in milliseconds of real time, for waits on other threads. A wait returns as soon as
// its condition holds, so the figure costs time only when a test fails.
constexpr int kWaitMs = 10000;

// ------------------------------------------------------------------ set-up

class CoreSetup : public CoreLink {};

// Each case alters one field of otherwise valid attributes, so a refusal can be put down to that
// field alone. The last case changes the rate to 30 and is accepted, which shows that 25 is
// refused for its value and not because the rate was touched.
TEST_F(CoreSetup, VideoSetupRefusesBadConfigurations) {
  struct Case {
    const char* name;
    void (*change)(AAP_HUAttributes*);
    int result;
    const char* line;
  } cases[] = {
      {"fps", [](AAP_HUAttributes* a) { a->video_fps = 25; }, 0x101, "Wrong FPS value set 25."},
      {"no resolution", [](AAP_HUAttributes* a) { a->num_video_res = 0; }, 0x101,
       "Number of video resolution is wrong 0"},
      {"resolution code", [](AAP_HUAttributes* a) { a->video_res[0].resolution = 4; }, 0x101,
       "Set video resolution is wrong 4"},
      {"codec", [](AAP_HUAttributes* a) { a->video_codec_profile = 4; }, 0x101,
       "Set video codec type is wrong 4"},
      {"width", [](AAP_HUAttributes* a) { a->display_width = 0; }, 0x101,
       "Either set display width 0 or height 600 is wrong"},
      {"thirty fps", [](AAP_HUAttributes* a) { a->video_fps = 30; }, 0,
       "Video sink setup is successful"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New attributes for each case keep one case's change from leaking into the next.
    sdktest::Attributes fresh;
    c.change(fresh.a);
    AAPConfigurations conf(fresh.a);
    CoreController one(&conf, rx);
    // Cleared just before the call, so that the expected line must come from this case and not
    // from an earlier one.
    logs.clear();
    EXPECT_EQ(one.cc_videosink_setup(false), c.result);
    EXPECT_TRUE(logs.contains(c.line, "CC_IFACE"));
  }
  // A missing configuration gives -1, which callers can tell apart from the 0x101 of a bad value.
  CoreController none(nullptr, rx);
  EXPECT_EQ(none.cc_videosink_setup(false), -1);
  EXPECT_TRUE(logs.contains("AAPConfigurations class obj is NULL"));
}

// The fixture subscribes to navigation, and that brings in services 8 and 14 on top of the basic
// 1, 3, 4 and 5. Identity texts must come back in the fields they were configured for, the
// vehicle's apart from the head unit's.
TEST_F(CoreSetup, DiscoveryListsTheServicesAndIdentity) {
  // Declared before the link comes up, so that it also goes out of scope properly when an ASSERT
  // leaves the test early.
  StopLinkOnExit stop{this};
  up();
  EXPECT_NE(cc->navigationEndpoint(), nullptr);
  EXPECT_NE(cc->wifiProjection(), nullptr);
  auto resp = discover();
  // Ids are compared as a vector, so the order of the services counts as well as their presence.
  std::vector<int> ids;
  for (const auto& s : resp.services()) ids.push_back(s.id());
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 4, 5, 8, 14}));
  EXPECT_EQ(resp.make(), "Make");
  EXPECT_EQ(resp.model(), "Model");
  EXPECT_EQ(resp.year(), "2024");
  EXPECT_EQ(resp.vehicle_id(), "VIN1");
  EXPECT_EQ(resp.head_unit_make(), "HuMake");
  EXPECT_EQ(resp.head_unit_model(), "HuModel");
  EXPECT_EQ(resp.head_unit_software_build(), "build7");
  EXPECT_EQ(resp.head_unit_software_version(), "1.2");
  EXPECT_EQ(resp.display_name(), "Car");
  EXPECT_EQ(resp.session_config(), 5);
  EXPECT_EQ(resp.driver_position(), 1);  // configured 2
  EXPECT_TRUE(log.waitFor("discovery:s:m:l:label:Pixel"));
  // The phone accepted the head unit's certificate: the credentials arrived.
  EXPECT_NE(rx->channelManager().sslWrapper(), nullptr);
}

// The texts of the discovery answer are UTF-8 (a protobuf string is): the
// make and model of an hu.xml in its declared encoding, and what the
// application set repaired.
TEST_F(CoreSetup, DiscoveryTextsGoAsUtf8) {
  hu::test::TempRoot root;
  // The byte E9 is the letter U+00E9 in ISO-8859-1 and E8 is U+00E8. On its own neither is valid
  // UTF-8, so both have to be converted: E9 becomes C3 A9 and E8 becomes C3 A8.
  hu::test::write_file("/etc/hu.xml",
                       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<aap_attributes><head_unit>"
                       "<make>V\xE9hicule</make><model>Mod\xE8le</model></head_unit></aap_attributes>\n");
  // The configuration object has held these attributes since SetUp, yet what is written now still
  // reaches the phone, because up() runs the initialisation later. Changes to the attributes
  // belong before up().
  ASSERT_EQ(aap_get_config_from_xml(attrs.a, "/etc/hu.xml"), 0u);
  // C3 announces a two-byte character, but 28 is a plain opening bracket and cannot continue it.
  // The repair replaces C3 alone by U+FFFD (EF BF BD) and keeps the bracket, hence "Br", the
  // replacement character, then "(ken".
  snprintf(attrs->vehicle_make, sizeof attrs->vehicle_make, "Br\xC3\x28ken");
  // FF occurs nowhere in UTF-8, so it too turns into U+FFFD, here at the very end of the text.
  snprintf(attrs->hu_sw_version, sizeof attrs->hu_sw_version, "1.2\xFF");
  StopLinkOnExit stop{this};
  up();
  auto resp = discover();
  EXPECT_EQ(resp.head_unit_make(), "V\xC3\xA9hicule");
  EXPECT_EQ(resp.head_unit_model(), "Mod\xC3\xA8le");
  EXPECT_EQ(resp.make(), "Br\xEF\xBF\xBD(ken");
  EXPECT_EQ(resp.head_unit_software_version(), "1.2\xEF\xBF\xBD");
  // The model in the XML stands under head_unit, so the vehicle's own model keeps the value from
  // SetUp.
  EXPECT_EQ(resp.model(), "Model");
}

// A configuration in ISO-8859-16, a set the platform's ICU data lacks: the
// phone is told the make and model in their own letters.
TEST_F(CoreSetup, DiscoveryTextsOfALatin10Configuration) {
  hu::test::TempRoot root;
  // In ISO-8859-16 AA is U+0218, DE is U+021A, E3 is U+0103 and A4 is the euro sign. ISO-8859-1
  // gives other characters for all four bytes, so falling back to that set would show up in the
  // expected texts below.
  hu::test::write_file("/etc/hu.xml",
                       "<?xml version=\"1.0\" encoding=\"ISO-8859-16\"?>\n<aap_attributes><head_unit>"
                       "<make>\xAAoseaua \xDE\xE3rii</make><model>Dacia \xA4</model></head_unit>"
                       "</aap_attributes>\n");
  ASSERT_EQ(aap_get_config_from_xml(attrs.a, "/etc/hu.xml"), 0u);
  StopLinkOnExit stop{this};
  up();
  auto resp = discover();
  EXPECT_EQ(resp.head_unit_make(), "\xC8\x98oseaua \xC8\x9A\xC4\x83rii");
  EXPECT_EQ(resp.head_unit_model(), "Dacia \xE2\x82\xAC");
}

// Dropping the subscription removes the navigation endpoint and the Wi-Fi projection together, and
// with them ids 8 and 14. An empty make is no error and goes out as an empty string.
TEST_F(CoreSetup, WithoutNavigationFourServicesAndMissingTextsAreEmpty) {
  attrs->num_subscriptions = 0;
  attrs->vehicle_make[0] = '\0';
  // The highest position accepted here: 4 goes out as 3, just as the fixture's 2 goes out as 1.
  // The value 5 makes cc_init fail in InitFailuresDestroyWhatWasBuilt.
  attrs->driver_position = 4;
  StopLinkOnExit stop{this};
  up();
  EXPECT_TRUE(logs.contains("Navigation feature is not subscribed by application"));
  EXPECT_EQ(cc->navigationEndpoint(), nullptr);
  EXPECT_EQ(cc->wifiProjection(), nullptr);
  auto resp = discover();
  std::vector<int> ids;
  for (const auto& s : resp.services()) ids.push_back(s.id());
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(resp.make(), "");
  EXPECT_EQ(resp.driver_position(), 3);
}

// Every case breaks one requirement of cc_init and expects -1, the matching log line and a
// complete tear-down. An initialisation that fails half-way must leave no endpoint pointer behind,
// however far it got.
TEST_F(CoreSetup, InitFailuresDestroyWhatWasBuilt) {
  struct Case {
    const char* name;
    // The lambdas become plain function pointers and so cannot capture anything. The flags of the
    // loop below are therefore handed in by pointer.
    void (*change)(AAP_HUAttributes*, bool* noController, bool* noVideo, bool* noAudio);
    const char* line;
  } cases[] = {
      {"controller callbacks", [](AAP_HUAttributes*, bool* c, bool*, bool*) { *c = true; },
       "Iface didn't register callback for IController"},
      {"credentials",
       [](AAP_HUAttributes* a, bool*, bool*, bool*) {
         // copy_bytes allocates with malloc, so the key is released with free. The pointer is
         // cleared and the length set to 0 as well, so that nobody reads or frees the old block
         // again.
         free(a->private_key);
         a->private_key = nullptr;
         a->private_key_len = 0;
       },
       "Failed to set the client credentials"},
      {"driver position", [](AAP_HUAttributes* a, bool*, bool*, bool*) { a->driver_position = 5; },
       "Driver position is not set"},
      {"video callbacks", [](AAP_HUAttributes*, bool*, bool* v, bool*) { *v = true; },
       "Iface didn't register callback for IVideoCallbacks"},
      {"microphone", [](AAP_HUAttributes* a, bool*, bool*, bool*) { a->mic_audio.codec = 0; },
       "Unsupported Microphone configuration"},
      {"audio callbacks", [](AAP_HUAttributes*, bool*, bool*, bool* au) { *au = true; },
       "Iface didn't register callback for IAudioCallbacks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdktest::Attributes fresh;
    AAP_HUAttributes* a = fresh.a;
    // Fresh attributes get the same credentials that SetUp gives the fixture's, so that the cases
    // after the credentials one get past that check and fail at their own step.
    a->root_cert = copy_bytes(pki.rootCertPem());
    a->root_cert_len = static_cast<uint32_t>(pki.rootCertPem().size());
    a->client_cert = copy_bytes(hu.certPem);
    a->client_cert_len = static_cast<uint32_t>(hu.certPem.size());
    a->private_key = copy_bytes(hu.keyPem);
    a->private_key_len = static_cast<uint32_t>(hu.keyPem.size());
    bool noController = false, noVideo = false, noAudio = false;
    c.change(a, &noController, &noVideo, &noAudio);
    AAPConfigurations conf(a);
    // A receiver of its own for each case, since cc_init initialises and fills the one it is
    // given. The fixture's receiver stays out of these failures.
    proj::shared_ptr<proj::ProjReceiver> own(new proj::ProjReceiver);
    CoreController one(&conf, own);
    // Has to succeed first: cc_init also returns -1 when the video set-up is missing, and the case
    // would then fail for the wrong reason.
    ASSERT_EQ(one.cc_videosink_setup(false), 0);
    logs.clear();
    EXPECT_EQ(one.cc_init(noController ? nullptr : &iface, noVideo ? nullptr : &video,
                          noAudio ? nullptr : &audio, nullptr, 0, &threads, &wifi, &current),
              -1);
    EXPECT_TRUE(logs.contains(c.line, "CC_IFACE"));
    EXPECT_TRUE(logs.contains("CC destroy completed..."));
    // The getters must return null after the failure; a pointer left over here would lead callers
    // to a destroyed endpoint.
    EXPECT_EQ(one.videoSink(), nullptr);
    EXPECT_EQ(one.audioSource(), nullptr);
    EXPECT_EQ(one.mediaAudioSink(), nullptr);
    EXPECT_EQ(one.guidanceAudioSink(), nullptr);
    EXPECT_EQ(one.navigationEndpoint(), nullptr);
    own->shutdown();
  }
  // Before the video set-up nothing is built at all.
  CoreController early(config.get(), rx);
  // All arguments are valid here, so the refusal comes from the skipped cc_videosink_setup alone.
  EXPECT_EQ(early.cc_init(&iface, &video, &audio, nullptr, 0, &threads, &wifi, &current), -1);
  EXPECT_TRUE(logs.contains("Video setup is not done yet"));
}

// ------------------------------------------------------------------- pings

class CorePing : public CoreLink {
 protected:
  hu::VirtualClock clock;
  // Number of threads asleep on the clock before the ping thread exists; one more than this means
  // that the ping thread has gone to sleep too.
  int base = 0;

  // Up and discovered; the first ping's stamp.
  int64_t running() {
    up();
    // Counted after the link is up and before the discovery, which starts the ping thread. Counted
    // any later, the ping thread might already be included, and base + 1 would not be reached.
    base = hu_clock_sleepers();
    discover();
    return nextPing();
  }
  // Waits until the ping thread blocks on the clock.
  void pingThreadWaits() { ASSERT_TRUE(clock.wait_sleepers(base + 1, kWaitMs)); }
};

// The first ping goes out at t0 and is answered without any time passing, so the pause runs to t0
// + 1000 ms and the next stamp is t0 + 1000000. The period is counted from ping to ping, not from
// the answer.
TEST_F(CorePing, DiscoveryStartsOnePingThreadThatPingsEverySecond) {
  StopLinkOnExit stop{this};
  const int64_t t0 = running();
  char name[32] = {};
  ASSERT_EQ(pthread_getname_np(cc->id(), name, sizeof name), 0);
  EXPECT_STREQ(name, "THREAD_104");
  ASSERT_TRUE(answerPing(t0));
  pingThreadWaits();
  clock.advance_ms(1000);
  const int64_t t1 = nextPing();
  EXPECT_EQ(t1 - t0, 1000000);  // stamps in microseconds

  // A second discovery starts nothing new.
  discover();
  // The second discovery ran while this ping was outstanding and the clock stood still, so no new
  // ping could get between its request and its answer.
  ASSERT_TRUE(answerPing(t1));
  pingThreadWaits();
  clock.advance_ms(1000);
  EXPECT_EQ(nextPing() - t1, 1000000);
  // One start line after two discoveries: the second found the thread running and left it alone.
  EXPECT_EQ(logs.find("CoreController ping thread started").size(), 1u);
}

// Checks the limit from both sides: at 2999 ms after the ping nothing is reported, and one
// millisecond later error 0x10F goes to the session.
TEST_F(CorePing, NoAnswerWithinThreeSecondsIsUnrecoverable) {
  StopLinkOnExit stop{this};
  running();
  pingThreadWaits();
  clock.advance_ms(2999);
  EXPECT_FALSE(log.any("error:"));
  clock.advance_ms(1);
  EXPECT_TRUE(log.waitFor(ev("error", 0x10F), kWaitMs));
  EXPECT_TRUE(logs.contains("Timeout in getting PingResponse from MD"));
  EXPECT_TRUE(logs.contains("Sending cc_unrecoverable_error_cb error  to upper layer !!!!!!"));
}

class CorePingLink : public CorePing, public ::testing::WithParamInterface<uint32_t> {};

// Each round answers 250 ms after the ping and then lets the remaining 750 ms pass, so the pings
// keep their period of 1000 ms. Six rounds are run: the fifth slow answer brings the warning, and
// the sixth shows that it is not repeated. Over USB the same answers bring none.
TEST_P(CorePingLink, SlowAnswersWarnOnceAfterFiveOnWifiOnly) {
  // Set before running(), because cc_init in there is given this device record.
  current.device_type = GetParam();
  StopLinkOnExit stop{this};
  int64_t ts = running();
  for (int i = 0; i < 6; i++) {
    // The first wait is the one for the answer, the second, after answerPing, is the pause. Both
    // leave base + 1 sleepers, so the advance in between is what moves the round on.
    pingThreadWaits();
    clock.advance_ms(250);
    ASSERT_TRUE(answerPing(ts));
    pingThreadWaits();
    clock.advance_ms(750);
    const int64_t next = nextPing();
    EXPECT_EQ(next - ts, 1000000);
    ts = next;
  }
  size_t warnings = 0;
  // Compares the whole event, so a warning with a code other than 0x125 would not be counted.
  for (const auto& e : log.all()) warnings += e == ev("wifi-low", 0x125);
  const bool wifi = GetParam() == AAP_DEVICE_TYPE_WIFI;
  EXPECT_EQ(warnings, wifi ? 1u : 0u);
  EXPECT_EQ(logs.contains("Informing upper layer about poor connection"), wifi);
}

INSTANTIATE_TEST_SUITE_P(Link, CorePingLink,
                         ::testing::Values(AAP_DEVICE_TYPE_WIFI, AAP_DEVICE_TYPE_USB),
                         [](const auto& info) { return info.param == AAP_DEVICE_TYPE_WIFI ? "Wifi" : "Usb"; });

// 1200 ms is longer than the period of 1000 ms but within the 3000 ms allowed. No pause is left,
// so the next ping must arrive without another advance, stamped t0 + 1200000.
TEST_F(CorePing, LongRoundTripIsFollowedAtOnceByTheNextPing) {
  StopLinkOnExit stop{this};
  const int64_t t0 = running();
  pingThreadWaits();
  clock.advance_ms(1200);
  ASSERT_TRUE(answerPing(t0));
  EXPECT_EQ(nextPing() - t0, 1200000);
}

// The wall clock set on or back (+1 h, -1 h, +10 years) at the worst
// moment of a ping: half-way through the pause after an answer, while an
// answer is outstanding (it comes 1.5 s late, 3 s allowed) and while none
// comes. Neither the pings nor their time-out move, and the stamps the
// phone gets count on as before.
enum class PingMoment { kPause, kLateAnswer, kNoAnswer };

class CorePingWallStep : public CorePing,
                         public ::testing::WithParamInterface<std::tuple<PingMoment, int64_t>> {};

TEST_P(CorePingWallStep, MovesNeitherThePingsNorTheirTimeOut) {
  const PingMoment moment = std::get<0>(GetParam());
  const int64_t step_s = std::get<1>(GetParam());
  StopLinkOnExit stop{this};
  const int64_t t0 = running();
  // The ping thread waits (for an answer or in the pause) until ms after
  // the ping of t0, and no thread is due.
  auto waitsUntil = [&](int64_t ms) {
    // The wait function takes a C-style callback with one void pointer, so both conditions travel
    // in this struct.
    struct Want {
      int sleepers;
      // The stamp is in microseconds and the deadline in nanoseconds, hence the detour over
      // milliseconds. With t0 = 5000000 and ms = 1000 it is (5000 + 1000) * 1000000 = 6000000000.
      int64_t deadline;
    } want{base + 1, (t0 / 1000 + ms) * 1000000};
    // Polls in real time, as the virtual clock stands still meanwhile. The sleeper count alone
    // would not do: a thread that is asleep with the wrong deadline must be noticed as well.
    return hu_clock_wait_real(
               [](void* p) -> int {
                 auto* w = static_cast<Want*>(p);
                 // A time-out of 0 makes the first call a mere check of the count. The earliest
                 // deadline must then match exactly.
                 return hu_clock_wait_sleepers(w->sleepers, 0) == 0 && hu_clock_next_deadline_ns(nullptr) == w->deadline;
               },
               &want, kWaitMs) == 0;
  };
  // Steps the wall clock at ms, while the ping thread waits until `until`.
  auto stepAt = [&](int64_t ms, int64_t until) {
    // The deadline is checked three times: before the advance, after it and after the step. If the
    // last check fails, it can only be the step that moved the wait.
    ASSERT_TRUE(waitsUntil(until));
    clock.advance_ms(ms);
    ASSERT_TRUE(waitsUntil(until));
    // A wait tied to the wall clock would end at once when the clock goes an hour forward, and
    // last an hour longer when it goes back.
    clock.step_wall(std::chrono::seconds(step_s));
    ASSERT_TRUE(waitsUntil(until)) << "the step moved the wait";
  };
  switch (moment) {
    case PingMoment::kPause:
      ASSERT_TRUE(answerPing(t0));
      // An ASSERT inside the lambda leaves just the lambda. This macro makes such a failure end
      // the test too.
      ASSERT_NO_FATAL_FAILURE(stepAt(500, 1000));
      // 500 + 499 = 999 ms after the ping: the last moment at which nothing may have been sent.
      clock.advance_ms(499);
      pingThreadWaits();
      EXPECT_TRUE(nothingPendingBeforePing()) << "a ping came early";
      clock.advance_ms(1);
      EXPECT_EQ(nextPing() - t0, 1000000);
      break;
    case PingMoment::kLateAnswer:
      // The answer wait runs to 3000 ms. The step comes at 1000 ms and the answer at 1500 ms,
      // which is past the period of 1000 ms.
      ASSERT_NO_FATAL_FAILURE(stepAt(1000, 3000));
      clock.advance_ms(500);
      ASSERT_TRUE(answerPing(t0));
      EXPECT_EQ(nextPing() - t0, 1500000);  // a long round trip: the next at once
      break;
    case PingMoment::kNoAnswer:
      ASSERT_NO_FATAL_FAILURE(stepAt(1000, 3000));
      // 1000 + 1999 = 2999 ms, one short of the limit, so the thread must still be waiting for the
      // same deadline.
      clock.advance_ms(1999);
      EXPECT_TRUE(waitsUntil(3000)) << "timed out early";
      clock.advance_ms(1);
      EXPECT_TRUE(log.waitFor(ev("error", 0x10F), kWaitMs));
      break;
  }
  if (moment != PingMoment::kNoAnswer) {
    EXPECT_FALSE(log.any("error:"));
  }
}

// Three moments times three steps make nine tests. 3653 days are ten years with three leap days,
// and int64_t matches the tuple's type.
INSTANTIATE_TEST_SUITE_P(
    Steps, CorePingWallStep,
    ::testing::Combine(::testing::Values(PingMoment::kPause, PingMoment::kLateAnswer, PingMoment::kNoAnswer),
                       ::testing::Values(int64_t{3600}, int64_t{-3600}, int64_t{3653} * 86400)),
    [](const auto& info) {
      const PingMoment m = std::get<0>(info.param);
      const int64_t s = std::get<1>(info.param);
      // Gives names such as Pause_PlusHour. GoogleTest accepts just letters, digits and
      // underscores here, so the sign of the step has to be spelt out.
      return std::string(m == PingMoment::kPause ? "Pause" : m == PingMoment::kLateAnswer ? "LateAnswer" : "NoAnswer") +
             (s == 3600 ? "_PlusHour" : s == -3600 ? "_MinusHour" : "_PlusTenYears");
    });

// The clock is not advanced after the answer, so the pause cannot run out by itself. The stop has
// to wake the ping thread and join it.
TEST_F(CorePing, StopEndsThePauseAtOnceAndDiscoveryCannotRestart) {
  StopLinkOnExit stop{this};
  const int64_t t0 = running();
  ASSERT_TRUE(answerPing(t0));
  pingThreadWaits();
  // Run on another thread so that the test can put a limit on the wait for it.
  auto stopped = std::async(std::launch::async, [&] { return cc->cc_stop_session(false); });
  ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_FALSE(cc->pingThreadRunning());
  EXPECT_TRUE(logs.contains("Ping thread joind"));
  // The session is already stopped, and a second stop is told so by 0x108 instead of 0.
  EXPECT_EQ(cc->cc_stop_session(false), 0x108);

  // The phone's discovery after the stop, as the reader thread hands it on
  // (the microphone's endpoint is gone after a stop, so not over the link).
  ControllerCallbacks late(&iface, cc.get());
  late.serviceDiscoveryRequestCallback("s", "m", "l", "label", "Pixel");
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_FALSE(cc->pingThreadRunning());
  // Still the one start from before the stop: the late discovery created no new thread.
  EXPECT_EQ(logs.find("CoreController ping thread started").size(), 1u);
}

// True once the thread sleeps in a futex (x86-64 system call 202): a lock
// or condition wait.
bool blockedInFutex(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  int nr = -1;
  return (f >> nr) && nr == 202;
}

// A discovery during a stop must not clear stop ping: the ping thread is
// held (in the Wi-Fi warning callback, which it calls on the fifth slow
// answer just before it looks at stop ping) until a discovery running on
// another thread has got as far as the ping lock the stop holds.
TEST_F(CorePing, DiscoveryDuringStopLeavesThePingsStopped) {
  current.device_type = AAP_DEVICE_TYPE_WIFI;
  StopLinkOnExit stop{this};
  int64_t ts = running();
  // Four slow answers, one short of the warning. The fifth ping then stays unanswered for 250 ms,
  // until the stop wakes its wait.
  for (int i = 0; i < 4; i++) {
    pingThreadWaits();
    clock.advance_ms(250);
    ASSERT_TRUE(answerPing(ts));
    pingThreadWaits();
    clock.advance_ms(750);
    ts = nextPing();
  }
  pingThreadWaits();
  clock.advance_ms(250);  // the stop's wake-up makes this the fifth slow answer
  ControllerCallbacks late(&iface, cc.get());
  // Written by the discovery thread and read by the ping thread, hence atomic. 0 means that the
  // thread has not reported its id yet.
  std::atomic<pid_t> tid{0};
  std::thread discovery;
  // Set before the stop begins. It runs on the ping thread, which the stop is waiting for, and so
  // holds the stop open at this point.
  iface.onWifiLow = [&] {
    discovery = std::thread([&] {
      // The id is published before the call that is expected to block; once blocked, the thread
      // could no longer report it.
      tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      late.serviceDiscoveryRequestCallback("s", "m", "l", "label", "Pixel");
    });
    // Waits for both facts: the thread has started, and it sleeps on a lock. Letting the ping
    // thread go on sooner would leave open whether the discovery had reached the lock.
    adaptertest::eventually([&] { return tid.load() != 0 && blockedInFutex(tid.load()); });
  };
  auto stopped = std::async(std::launch::async, [&] { return cc->cc_stop_session(false); });
  const bool prompt = stopped.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
  // Otherwise the ping thread pings on during the stop: time runs on until
  // its answer wait ends it (30 s of real time at most).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!prompt && stopped.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < end)
    clock.advance_ms(1000);
  EXPECT_EQ(stopped.get(), 0);
  // The stop has joined the ping thread by now, so nobody else is assigning this variable. The
  // thread exists only if the callback ran, and destroying one that is still joinable would
  // terminate the program.
  if (discovery.joinable()) discovery.join();
  EXPECT_TRUE(prompt);
  // Proves that the callback ran and the discovery really took place during the stop.
  EXPECT_TRUE(log.has(ev("wifi-low", 0x125)));
  EXPECT_FALSE(log.any("error:"));
  EXPECT_FALSE(cc->pingThreadRunning());
}

// ----------------------------------------------------------------- bye-bye

class CoreByeBye : public CorePing {};

TEST_F(CoreByeBye, StopSendsReasonOneAndWaitsForTheAnswer) {
  StopLinkOnExit stop{this};
  up();
  base = hu_clock_sleepers();
  // cc_stop_session(true) blocks until the response arrives, and the test itself has to send that
  // response, so the call needs a thread of its own.
  auto stopped = std::async(std::launch::async, [&] { return cc->cc_stop_session(true); });
  EXPECT_EQ(expect<projproto::ByeByeRequest>(0, MSG_BYEBYE_REQUEST).reason(), 1);
  ASSERT_TRUE(send(0, MSG_BYEBYE_RESPONSE, projproto::ByeByeResponse()));
  ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_TRUE(log.has("byebye-res"));
  EXPECT_TRUE(logs.contains("Bye bye Waiting is Success"));
  // TearDown stops the session just for state 2, so after this it does not stop it again.
  EXPECT_EQ(cc->state(), 1);
}

TEST_F(CoreByeBye, UnansweredByeByeWaitsFiveHundredMilliseconds) {
  StopLinkOnExit stop{this};
  up();
  base = hu_clock_sleepers();
  auto stopped = std::async(std::launch::async, [&] { return cc->cc_stop_session(true); });
  EXPECT_EQ(expect<projproto::ByeByeRequest>(0, MSG_BYEBYE_REQUEST).reason(), 1);
  // No ping thread exists here; the sleeper waited for is the stop in its wait for the response.
  pingThreadWaits();
  clock.advance_ms(499);
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance_ms(1);
  ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  // A phone that does not answer is no error for the caller: the result is 0 as with an answer,
  // and the log alone tells the two apart.
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_TRUE(logs.contains("Bye bye Waiting is Failed"));
}

TEST_F(CoreByeBye, StopBeforeTheLinkCameUpSendsNoByeByeAndDoesNotWait) {
  StopLinkOnExit stop{this};
  ASSERT_EQ(init(), 0);
  startLink();  // the phone never answers the version request
  auto stopped = std::async(std::launch::async, [&] { return cc->cc_stop_session(true); });
  // No clock advance: nothing can answer, so nothing is waited for.
  const bool prompt = stopped.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
  // Lets a stop that did wait run out of its time, so that the test ends with a failure and does
  // not hang in the wait below.
  if (!prompt) clock.advance_ms(CoreController::kByeByeWaitMs);
  stopped.wait();
  EXPECT_TRUE(prompt);
  EXPECT_FALSE(logs.contains("Sending BYE BYE request"));
  EXPECT_FALSE(logs.contains("Bye bye Waiting is"));
  EXPECT_EQ(cc->state(), 1);
}

TEST_F(CoreByeBye, TransportFailureEndsTheWaitAndTheReceiverStops) {
  StopLinkOnExit stop{this};
  up();
  auto stopped = std::async(std::launch::async, [&] { return cc->cc_stop_session(true); });
  EXPECT_EQ(expect<projproto::ByeByeRequest>(0, MSG_BYEBYE_REQUEST).reason(), 1);
  // No clock advance: the session's notice of a failed transport ends it.
  ASSERT_EQ(cc->cc_to_notify_comm_error(), 0);
  ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_TRUE(logs.contains("Signaling to come out of BYEBYE response wait"));

  transport.reset();
  cc->cc_stop_receiver();
  EXPECT_TRUE(logs.contains("Shutdown projection receiver library"));
  EXPECT_TRUE(logs.contains("Deleting the certificates"));
  // Stopping the receiver also wipes the credentials, both in the configuration object and in the
  // attributes behind it.
  EXPECT_EQ(config->aap_config_get_private_key(), "");
  EXPECT_EQ(attrs.a->private_key, nullptr);
  // Without a receiver the requests refuse.
  EXPECT_EQ(cc->cc_send_call_availability(1), -1);
  EXPECT_EQ(cc->cc_send_byebye_req(1), -1);
  // 0x900 is a valid state that otherwise gives 0, so the -1 comes from the receiver being gone. A
  // bad state gives 0x101.
  EXPECT_EQ(cc->cc_audiosink_setfocus(0x900, false), -1);
  EXPECT_EQ(cc->cc_start_session(), -1);
}

// When the phone has asked first, the stop sends the response it owes and no request of its own.
// The result is then -1, although the stop has done its work.
TEST_F(CoreByeBye, PhonesPendingByeByeIsAnsweredWithoutWaiting) {
  StopLinkOnExit stop{this};
  up();
  projproto::ByeByeRequest req;
  req.set_reason(2);
  ASSERT_TRUE(send(0, MSG_BYEBYE_REQUEST, req));
  // The stop may start only once the controller has handled the phone's request. If it overtook
  // the request, it would send its own bye-bye and wait.
  ASSERT_TRUE(log.waitFor(ev("byebye-req", 2), kWaitMs));
  // No clock advance: the stop must not wait.
  auto stopped = std::async(std::launch::async, [&] { return cc->cc_stop_session(true); });
  ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), -1);
  expect<projproto::ByeByeResponse>(0, MSG_BYEBYE_RESPONSE);
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_TRUE(logs.contains("No need to send BYE BYE request."));
}

TEST_F(CoreByeBye, SecondRequestRefusedAndUnaskedResponseOnlyWarns) {
  StopLinkOnExit stop{this};
  up();
  ASSERT_TRUE(send(0, MSG_BYEBYE_RESPONSE, projproto::ByeByeResponse()));
  ASSERT_TRUE(log.waitFor("byebye-res", kWaitMs));
  EXPECT_TRUE(adaptertest::eventually(
      [&] { return logs.contains("Without BYE BYE request, got BYE BYE response"); }));
  // Refused because the phone has made no request that a response could belong to.
  EXPECT_EQ(cc->cc_send_byebye_resp(), -1);
  // Reason 6 is refused without using up the session's one request: reason 3 still goes out on the
  // next call, and after that a repeat is refused.
  EXPECT_EQ(cc->cc_send_byebye_req(6), -1);
  EXPECT_EQ(cc->cc_send_byebye_req(3), 0);
  EXPECT_EQ(expect<projproto::ByeByeRequest>(0, MSG_BYEBYE_REQUEST).reason(), 3);
  EXPECT_EQ(cc->cc_send_byebye_req(3), -1);
  EXPECT_TRUE(nothingPendingBeforePing());
}

// The probe flag and the verification time are set between initialisation and connection, which is
// why init() and connect() are called separately instead of up(). The identity texts are still
// sent; the service list alone is empty.
TEST_F(CoreSetup, ProbeOnlySessionOffersNoServices) {
  StopLinkOnExit stop{this};
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(cc->cc_set_probe_only_session(), 0);
  ASSERT_EQ(cc->cc_set_cert_verification_time(time(nullptr)), 0);
  connect();
  auto resp = discover();
  EXPECT_TRUE(resp.probe_only());
  EXPECT_EQ(resp.services_size(), 0);
  EXPECT_EQ(resp.make(), "Make");
}

// ------------------------------------------------------------ focus tables

class CoreRequests : public CoreLink {};

// The states share one number range: 0x900 to 0x906 are for audio, 0x907 to 0x909 for video, 0x90A
// and 0x90B for navigation. Each call must refuse the states of the others.
TEST_F(CoreRequests, FocusMappingsReachThePhone) {
  StopLinkOnExit stop{this};
  up();
  // Pairs of session state and the value sent to the phone. The order is not the same on both
  // sides, for example 0x902 goes out as 7 and 0x906 as 5, so no simple offset can replace the
  // table.
  const std::pair<AAP_StreamState, int> audio[] = {{0x900, 1}, {0x901, 2}, {0x902, 7}, {0x903, 6},
                                                   {0x904, 4}, {0x905, 3}, {0x906, 5}};
  for (auto [state, focus] : audio) {
    SCOPED_TRACE(state);
    ASSERT_EQ(cc->cc_audiosink_setfocus(state, true), 0);
    auto n = expect<projproto::AudioFocusNotification>(0, proj::MSG_AUDIO_FOCUS_NOTIFICATION);
    EXPECT_EQ(n.focus_state(), focus);
    EXPECT_TRUE(n.unsolicited());
  }
  for (AAP_StreamState bad : {0x90Au, 0x907u, 0u}) EXPECT_EQ(cc->cc_audiosink_setfocus(bad, false), 0x101);

  const std::pair<AAP_StreamState, int> nav[] = {{0x90A, 2}, {0x90B, 1}};
  for (auto [state, type] : nav) {
    ASSERT_EQ(cc->cc_navigation_setfocus(state), 0);
    EXPECT_EQ(expect<projproto::NavFocusNotification>(0, proj::MSG_NAV_FOCUS_NOTIFICATION).focus_type(),
              type);
  }
  EXPECT_EQ(cc->cc_navigation_setfocus(0x900), 0x101);
  EXPECT_TRUE(logs.contains("Got wrong navigation state 0X900"));

  // A wrong state gives -1 here, where the audio and navigation calls give 0x101.
  for (AAP_StreamState bad : {0x906u, 0x90Au}) EXPECT_EQ(cc->cc_videosink_set_focus(bad, false), -1);
  for (AAP_StreamState good : {0x907u, 0x908u, 0x909u}) EXPECT_EQ(cc->cc_videosink_set_focus(good, false), 0);

  ASSERT_EQ(cc->cc_send_call_availability(2), 0);
  EXPECT_TRUE(expect<projproto::CallAvailabilityStatus>(0, proj::MSG_CALL_AVAILABILITY_STATUS).call_available());
  // The refused states above must not have sent anything either.
  EXPECT_TRUE(nothingPendingBeforePing());

  // Player information and audio start notifications by stream.
  uint8_t info[4] = {};
  EXPECT_EQ(cc->cc_update_player_info(AAP_AUDIO_STREAM_MICROPHONE, info, 4), -1);
  EXPECT_EQ(cc->cc_update_player_info(AAP_AUDIO_STREAM_SYSTEM, info, 4), 0);
  EXPECT_EQ(cc->cc_update_player_info(AAP_STREAM_VIDEO, nullptr, 4), 0x101);
  // The other way round from the player information: a start notification is taken for the
  // microphone and refused for the system stream.
  EXPECT_EQ(cc->cc_audio_start_noti(AAP_AUDIO_STREAM_MICROPHONE, 1), 0);
  EXPECT_EQ(cc->cc_audio_start_noti(AAP_AUDIO_STREAM_SYSTEM, 1), -1);
}

// Calls the callbacks directly without a link. They record on the calling thread, so the newest
// log entry can be checked right after each call.
TEST(CoreCallbacks, PhoneValuesMapToSessionCodes) {
  EventLog log;
  ControllerIface iface(&log);
  ControllerCallbacks cb(&iface, nullptr);
  hu::LogCapture logs;

  const std::pair<int, int> errors[] = {{-3, 0x112},   {-23, 0x123}, {-24, 0x124},
                                        {-251, 0x113}, {-252, 0x11A}, {-5, 0x114}};
  for (auto [status, code] : errors) {
    cb.unrecoverableErrorCallback(static_cast<proj::MessageStatus>(status));
    EXPECT_EQ(log.all().back(), ev("error", code)) << status;
  }
  // Requests 1 to 4 become 0x800 to 0x803. An unknown request such as 7 is still passed on, as 0,
  // while an unknown navigation focus or voice status below is dropped with a log line.
  const std::pair<int, int> audio[] = {{1, 0x800}, {2, 0x801}, {3, 0x802}, {4, 0x803}, {7, 0}};
  for (auto [request, mapped] : audio) {
    cb.audioFocusRequestCallback(static_cast<proj::AudioFocusRequestType>(request));
    EXPECT_EQ(log.all().back(), ev("focus", mapped)) << request;
  }
  cb.navigationFocusCallback(proj::NAV_FOCUS_NATIVE);
  EXPECT_EQ(log.all().back(), ev("focus", 0x808));
  cb.navigationFocusCallback(proj::NAV_FOCUS_PROJECTED);
  EXPECT_EQ(log.all().back(), ev("focus", 0x807));
  // The entry count shows that the two invalid values reach the session in no form at all.
  const size_t before = log.all().size();
  cb.navigationFocusCallback(static_cast<proj::NavFocusType>(3));
  cb.voiceSessionNotificationCallback(static_cast<proj::VoiceSessionStatus>(3));
  EXPECT_EQ(log.all().size(), before);
  EXPECT_TRUE(logs.contains("Navigation focus type is not valid 3"));
  EXPECT_TRUE(logs.contains("Voice session status is not valid 3"));
  for (int s : {1, 2}) {
    cb.voiceSessionNotificationCallback(static_cast<proj::VoiceSessionStatus>(s));
    EXPECT_EQ(log.all().back(), ev("mic", 0xA06, s));
  }
  // Without a core controller the phone's bye-bye is refused.
  cb.byeByeRequestCallback(static_cast<proj::ByeByeReason>(1));
  EXPECT_TRUE(logs.contains("Either IControllerCb"));
  ControllerCallbacks none(nullptr, nullptr);
  none.bugreportRequestCallback(1);
  EXPECT_TRUE(logs.contains("IController callback obj is NULL"));
}

// ---------------------------------------------------------- device lists

class CoreDevices : public CoreLink {
 protected:
  projproto::CarConnectedDevices list() {
    return expect<projproto::CarConnectedDevices>(0, proj::MSG_CAR_CONNECTED_DEVICES);
  }
  // Puts a list into one string: name=id for each device, then u or - for unsolicited and f or -
  // for final. Two devices in a plain list read "Tablet=1 Watch=2 --".
  static std::string text(const projproto::CarConnectedDevices& l) {
    std::string s;
    for (const auto& d : l.connected_devices()) s += d.device_name() + "=" + std::to_string(d.device_id()) + " ";
    return s + (l.unsolicited() ? "u" : "-") + (l.final_list() ? "f" : "-");
  }
};

// The current device is recognised by its serial SER0 and uses up no id, so Tablet gets 1 and
// Watch gets 2. The last two arguments of the send call are the unsolicited and the final flag.
TEST_F(CoreDevices, ListsSkipTheCurrentDeviceAndCountIdsOn) {
  StopLinkOnExit stop{this};
  up();
  AAP_DeviceInfo first[] = {device(2, "Tablet", "SER1"), device(1, "This phone", "SER0"),
                            device(1, "Watch", "SER2")};
  ASSERT_EQ(cc->cc_send_aap_supported_dev_list(first, 3, 0, 0), 0);
  EXPECT_EQ(text(list()), "Tablet=1 Watch=2 --");
  EXPECT_TRUE(logs.contains("Not sending for currently connected device SER0"));

  AAP_DeviceInfo second[] = {device(1, "Laptop", "SER3")};
  ASSERT_EQ(cc->cc_send_aap_supported_dev_list(second, 1, 1, 1), 0);
  EXPECT_EQ(text(list()), "Laptop=3 uf");
  // Lists add up until a final one: two devices from the first and one from the second.
  EXPECT_EQ(cc->deviceCount(), 3u);

  // The list after a final one starts afresh; ids keep counting.
  AAP_DeviceInfo third[] = {device(2, "Car kit", "SER4")};
  ASSERT_EQ(cc->cc_send_aap_supported_dev_list(third, 1, 0, 0), 0);
  EXPECT_EQ(text(list()), "Car kit=4 --");
  EXPECT_EQ(cc->deviceCount(), 1u);
  EXPECT_TRUE(logs.contains("Deleting 3 nodes"));

  // Only the current device, unsolicited: nothing goes out.
  AAP_DeviceInfo only[] = {device(1, "This phone", "SER0")};
  EXPECT_EQ(cc->cc_send_aap_supported_dev_list(only, 1, 1, 0), 0);
  EXPECT_TRUE(logs.contains("Not sending the unsolicited device list for 0 device"));
  EXPECT_TRUE(nothingPendingBeforePing());
}

// The phone selects by name and id and does not know the serial. The controller looks that up in
// the list it sent, and refuses by itself when there is no match.
TEST_F(CoreDevices, SwitchRequestsResolveAgainstTheList) {
  StopLinkOnExit stop{this};
  up();
  AAP_DeviceInfo devices[] = {device(2, "Tablet", "SER1"), device(1, "Watch", "SER2")};
  ASSERT_EQ(cc->cc_send_aap_supported_dev_list(devices, 2, 0, 0), 0);
  // Takes the list message off the link, so that the next one read is the answer to the switch
  // request.
  list();

  projproto::UserSwitchRequest unknown;
  unknown.mutable_selected_device()->set_device_name("Ghost");
  unknown.mutable_selected_device()->set_device_id(99);
  ASSERT_TRUE(send(0, proj::MSG_USER_SWITCH_REQUEST, unknown));
  auto refused = expect<projproto::UserSwitchResponse>(0, proj::MSG_USER_SWITCH_RESPONSE);
  // An unknown device is echoed with -1, and the session does not hear of the request.
  EXPECT_EQ(refused.status(), -1);
  EXPECT_EQ(refused.selected_device().device_name(), "Ghost");
  EXPECT_EQ(refused.selected_device().device_id(), 99);
  EXPECT_FALSE(log.any("switch:"));

  projproto::UserSwitchRequest known;
  known.mutable_selected_device()->set_device_name("Watch");
  known.mutable_selected_device()->set_device_id(2);
  ASSERT_TRUE(send(0, proj::MSG_USER_SWITCH_REQUEST, known));
  ASSERT_TRUE(log.waitFor(ev("switch", "Watch", "SER2", 1), kWaitMs));
  // For a known device the controller sends nothing yet; the answer waits for the application's
  // cc_send_aap_ready_to_swich.
  EXPECT_TRUE(nothingPendingBeforePing());

  // Statuses 1 to 10 go out as 1 - status, so 1 gives 0 and 10 gives -9. Values outside that
  // range, here 11 and 0, go out as -7, the same as 8.
  const std::pair<AAP_DevSwitchStatus, int> statuses[] = {{1, 0},  {2, -1}, {3, -2}, {4, -3},
                                                          {5, -4}, {6, -5}, {7, -6}, {8, -7},
                                                          {9, -8}, {10, -9}, {11, -7}, {0, -7}};
  for (auto [status, mapped] : statuses) {
    SCOPED_TRACE(status);
    ASSERT_EQ(cc->cc_send_aap_ready_to_swich(status), 0);
    auto r = expect<projproto::UserSwitchResponse>(0, proj::MSG_USER_SWITCH_RESPONSE);
    EXPECT_EQ(r.status(), mapped);
    // The selected device is kept after an answer, so every one of these responses names it again.
    EXPECT_EQ(r.selected_device().device_name(), "Watch");
    EXPECT_EQ(r.selected_device().device_id(), 2);
  }
}

}  // namespace
