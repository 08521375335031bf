// Playback requests against the simulated device: the frames each request
// sends in each mode, cached answers, refused ACKs and the repeat thread.
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/failalloc.h>

#include <tuple>

#include "rig.h"

namespace {

using namespace iap1test;
using iap1sim::Fault;
using iap1sim::Frame;

// An expected frame. The transaction id is left out because it depends on how many frames went
// before.
struct Sent {
  uint8_t lingo;
  uint16_t command;
  std::vector<uint8_t> payload;
};

// Later tests expect these values back from the device: index 1 selects "Two", hence length 150000
// and two chapters, with position 4242, shuffle 2 and repeat 1.
iap1sim::Config media_config() {
  iap1sim::Config cfg;
  cfg.media.tracks = {{"One", "Artist A", "Album A", 200000, {}, true, 1, 0x11},
                      {"Two", "Artist B", "Album B", 150000, {"Intro", "Main"}, true, 2, 0x22},
                      {"Three", "Artist C", "Album C", 100000, {}, false, 1, 0x33}};
  cfg.media.play_state = 1;
  cfg.media.track_index = 1;
  cfg.media.position_ms = 4242;
  cfg.media.shuffle = 2;
  cfg.media.repeat = 1;
  return cfg;
}

// A device identified with the given product id, then put into a state.
struct DeviceState {
  // The rows with 0x1200 are driven by lingo 4 commands where those with the default are driven by
  // lingo 3.
  int product = 0x1261;
  int mode = 0;
  // Goes into the cache, not the device: -1 is unknown and makes the handler ask, 1 is playing and
  // 2 is paused. The simulated device keeps its own play_state from the config.
  int play_state = -1;
  int play_control = 0;
};

// The state is written after identification, which would otherwise run with it. Only the product
// has to be known earlier, as it is part of the identify text.
std::unique_ptr<Rig> ready(const DeviceState& s, iap1sim::Config cfg = media_config()) {
  auto rig = std::make_unique<Rig>(std::move(cfg));
  EXPECT_TRUE(rig->identify("type=1;dal=1;product=" + std::to_string(s.product)));
  iap1_context* c = rig->context();
  EXPECT_NE(c, nullptr);
  c->device->mode = s.mode;
  c->cached.play_state = s.play_state;
  c->device->play_control = s.play_control;
  return rig;
}

// Low byte first: le32(0x100) is {0, 1, 0, 0}. The lingo 3 payloads go the other way round, so
// position 5000, 0x1388, appears in the table as {0, 0, 0, 0x13, 0x88}.
std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

void expect_frames(const std::vector<Frame>& got, const std::vector<Sent>& want) {
  // A wrong count ends this helper before the loop could index past the received frames. It ends
  // only the helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].lingo, want[i].lingo);
    EXPECT_EQ(got[i].command, want[i].command);
    EXPECT_EQ(got[i].payload, want[i].payload);
  }
}

TEST(Iap1Playback, RequestsSendTheFramesOfTheirModeAndAnswer) {
  const std::vector<uint8_t> kRelease = le32(0);
  // setup is applied through ready(), frames is the complete list sent for the request, and key
  // names both the result waited for and the value checked.
  struct Case {
    const char* what;
    uint32_t type;
    std::string text;
    DeviceState setup;
    std::vector<Sent> frames;
    const char* key;
    int value;
    // Kept apart from value because a failure need not carry an error text: "set track beyond the
    // list" gives 0 without one, "context button without one" gives 0 with one.
    bool error;
  };
  // For request 7 the setup decides the frames. A cached 1 sends nothing, mode 2 sends a button
  // press and its release, and other default-product rows use {3, 0x0E}. The old product sends
  // {10} with play control and {1} as a toggle without it, and with an unknown state first has to
  // ask, beginning with {4, 0x0016}. Chapter index and chapter count send the same frame and take
  // different parts of its answer.
  const Case cases[] = {
      {"play, cached playing", 7, "", {0x1261, 0, 1}, {}, "played", 1, false},
      {"play in iPod Out mode", 7, "", {0x1261, 2, 0}, {{2, 0, le32(0x100)}, {2, 0, kRelease}}, "played", 1, false},
      {"play, display state", 7, "", {0x1261, 0, 0}, {{3, 0x0E, {3, 1}}}, "played", 1, false},
      {"play old product, paused, play control", 7, "", {0x1200, 0, 2, 1}, {{4, 0x0029, {10}}}, "played", 1, false},
      {"play old product, paused, toggle", 7, "", {0x1200, 0, 2, 0}, {{4, 0x0029, {1}}}, "played", 1, false},
      {"play old product, unknown state", 7, "", {0x1200, 0, -1},
       {{4, 0x0016, {}}, {4, 0x0018, {5}}, {4, 0x0017, {5, 0, 0, 0, 0}}}, "played", 1, false},
      {"pause, cached paused", 8, "", {0x1261, 0, 2}, {}, "paused", 1, false},
      {"pause in iPod Out mode", 8, "", {0x1261, 2, 1}, {{2, 0, le32(0x200)}, {2, 0, kRelease}}, "paused", 1, false},
      {"pause, display state", 8, "", {0x1261, 0, 1}, {{3, 0x0E, {3, 2}}}, "paused", 1, false},
      {"pause old product", 8, "", {0x1200, 0, 1, 1}, {{4, 0x0029, {11}}}, "paused", 1, false},
      {"stop old product", 9, "", {0x1200, 0, 1}, {{4, 0x0029, {2}}}, "stopped", 1, false},
      {"stop, display state", 9, "", {0x1261, 0, 1}, {{3, 0x0E, {3, 0}}}, "stopped", 1, false},
      {"next in iPod Out mode", 16, "", {0x1261, 2}, {{2, 0, le32(8)}, {2, 0, kRelease}}, "went_next", 1, false},
      {"next in extended mode", 16, "", {0x1261, 1}, {{4, 0x0029, {8}}}, "went_next", 1, false},
      {"previous", 15, "", {0x1261, 0}, {{2, 0, le32(0x10)}, {2, 0, kRelease}}, "went_prev", 1, false},
      {"previous in extended mode", 15, "", {0x1261, 1}, {{4, 0x0029, {9}}}, "went_prev", 1, false},
      {"fast forward in extended mode", 11, "", {0x1261, 1}, {{4, 0x0029, {5}}}, "ffw_started", 1, false},
      {"rewind in extended mode", 12, "", {0x1261, 1}, {{4, 0x0029, {6}}}, "rew_started", 1, false},
      {"end seek in extended mode", 13, "", {0x1261, 1}, {{4, 0x0029, {7}}}, "ffwrew_stopped", 1, false},
      {"mute", 17, "", {}, {{2, 0, le32(0x400)}}, "muted", 1, false},
      {"volume up", 104, "", {}, {{2, 0, le32(2)}}, "volume_increased", 1, false},
      {"volume down", 105, "", {}, {{2, 0, le32(4)}}, "volume_decreased", 1, false},
      {"buttons up", 18, "", {}, {{2, 0, kRelease}}, "all_buttons_up", 1, false},
      {"context button", 72, "button=5", {}, {{2, 0, le32(5)}}, "context_button", 1, false},
      {"context button without one", 72, "", {}, {}, "context_button", 0, true},
      {"video button", 73, "button=258", {}, {{2, 0x03, le32(258)}}, "video_button", 1, false},
      {"audio button", 74, "button=1", {}, {{2, 0x04, le32(1)}}, "audio_button", 1, false},
      {"radio button", 75, "button=3", {}, {{2, 0x0D, {3}}}, "radio_button", 1, false},
      {"camera button", 76, "button=4", {}, {{2, 0x0E, {4}}}, "camera_button", 1, false},
      {"set shuffle", 30, "option=2", {}, {{4, 0x002E, {2, 0}}}, "set_shuffle", 1, false},
      {"set repeat", 33, "option=1", {}, {{4, 0x0031, {1, 0}}}, "set_repeat", 1, false},
      {"is shuffle", 26, "", {}, {{4, 0x002C, {}}}, "is_shuffle", 2, false},
      {"is repeat", 35, "", {}, {{4, 0x002F, {}}}, "is_repeat", 1, false},
      {"set position", 60, "position=5000", {}, {{3, 0x0E, {0, 0, 0, 0x13, 0x88}}}, "set_position", 1, false},
      {"set track", 130, "index=2", {}, {{3, 0x11, {0, 0, 0, 2}}}, "set_current_playing_track", 1, false},
      {"set track beyond the list", 130, "index=9", {}, {{3, 0x11, {0, 0, 0, 9}}}, "set_current_playing_track",
       0, false},
      {"chapter index", 135, "", {}, {{4, 0x0002, {}}}, "chapter_index", 0, false},
      {"chapter count", 136, "", {}, {{4, 0x0002, {}}}, "chapter_count", 2, false},
      {"set chapter", 137, "index=1", {}, {{4, 0x0004, {0, 0, 0, 1}}}, "set_current_playing_track_chapter", 1,
       false},
      {"audiobook flag", 24, "", {}, {}, "is_audiobook_explicitly", 0, false},
      {"video flag", 25, "", {}, {}, "contains_video_explicitly", 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto rig = ready(k.setup);
    // Taken after ready(), so the frames of identification do not count towards the row.
    size_t from = rig->sent_count();
    serialize_value* t = rig->request(k.type, k.text, k.key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, k.key), k.value);
    // Tests for the key itself, so an error that is present but empty would count as an error.
    EXPECT_EQ(serialize_hash_get(t, "error") != nullptr, k.error);
    serialize_free(t);
    expect_frames(rig->sent(from), k.frames);
    // Holds after successes and refusals alike: once the answer is out, no request may still
    // occupy the context.
    EXPECT_EQ(rig->context()->executor, nullptr) << "the executor ended";
  }
}

TEST(Iap1Playback, RefusedOrUnreadableAnswersFail) {
  // lingo and command name the frame whose answer is spoiled, type the request that sends it.
  // Value and error differ from request to request, as both 0 and -1 stand for failure here.
  struct Case {
    const char* what;
    uint8_t lingo;
    uint16_t command;
    Fault fault;
    uint32_t type;
    std::string text;
    const char* key;
    int value;
    std::string error;  // empty: no "error" key
  };
  const Case cases[] = {
      {"set repeat refused", 4, 0x0031, Fault::Refuse, 33, "option=1", "set_repeat", 0, ""},
      {"play refused", 3, 0x0E, Fault::Refuse, 7, "", "played", 0, "Could not set playing"},
      {"position refused", 3, 0x0E, Fault::Refuse, 60, "position=1", "set_position", -1, "Could not set position"},
      {"video button refused", 2, 0x03, Fault::Refuse, 73, "button=1", "video_button", 0, ""},
      {"chapter count unreadable", 4, 0x0002, Fault::Malform, 136, "", "chapter_count", -1, ""},
      {"chapter status unreadable", 4, 0x0005, Fault::Malform, 138, "index=0",
       "get_current_playing_track_chapter_play_status", 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The cached play state is 0 on purpose. With 1, "play refused" would be answered from the
    // cache, send nothing and never meet its fault.
    auto rig = ready({0x1261, 0, 0});
    rig->sim->fault(k.lingo, k.command, k.fault);
    serialize_value* t = rig->request(k.type, k.text, k.key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, k.key), k.value);
    EXPECT_EQ(tree_text(t, "error"), k.error);
    serialize_free(t);
  }
}

TEST(Iap1Playback, TrackIndexIsAskedOncePerSecondWhileNotificationsAreOff) {
  hu::VirtualClock clock;
  auto rig = ready({});
  // The once-a-second rule is tested with notifications off, so the test first makes certain that
  // it starts that way.
  ASSERT_EQ(rig->context()->cached.notifications_off, 1);
  auto asks = [&] {
    int n = 0;
    for (const auto& f : rig->sent())
      if (f.lingo == 3 && f.command == 0x0C && f.payload == std::vector<uint8_t>{1}) n++;
    return n;
  };
  // The clock stands still between the rounds, so the second answer can only come from the cache.
  for (int round = 0; round < 2; round++) {
    serialize_value* t = rig->request(55, "", "current_track_index");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, "current_track_index"), 1);
    serialize_free(t);
  }
  EXPECT_EQ(asks(), 1);
  // 1001 ms puts the cached index past its second. The device then moves to track 2, so a fresh
  // answer differs from the cached 1.
  clock.advance_ms(1001);
  rig->sim->with_media([](iap1sim::Media& m) { m.track_index = 2; });
  serialize_value* t = rig->request(55, "", "current_track_index");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "current_track_index"), 2);
  serialize_free(t);
  EXPECT_EQ(asks(), 2);
  // With notifications on, a known index is trusted however old.
  rig->context()->cached.notifications_off = 0;
  // Five times the limit that forced a new question above, yet the count stays at 2.
  clock.advance_ms(5000);
  t = rig->request(55, "", "current_track_index");
  serialize_free(t);
  EXPECT_EQ(asks(), 2);
}

TEST(Iap1Playback, PlayStatusCombinesCacheAndDevice) {
  // The unknown play state of -1 makes the handler ask the device instead of using the cache.
  auto rig = ready({0x1261, 0, -1});
  size_t from = rig->sent_count();
  serialize_value* t = rig->request(54, "", "current_play_status");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "current_play_status"), 1);
  EXPECT_EQ(tree_int(t, "position"), 4242);
  EXPECT_EQ(tree_int(t, "length"), 150000);
  serialize_free(t);
  // The index is asked first because the last request needs it: the fifth byte of {0, 0, 0, 0, 1,
  // 0, 0} is track 1, whose length of 150000 is expected above.
  expect_frames(rig->sent(from), {{3, 0x0C, {1}}, {3, 0x0C, {0}}, {3, 0x0C, {3}}, {3, 0x12, {0, 0, 0, 0, 1, 0, 0}}});
  // No track: zeros and nothing more asked.
  rig->sim->with_media([](iap1sim::Media& m) { m.track_index = -1; });
  // Drops the index 1 cached by the first request. Without this the handler could still use it and
  // miss that the device now reports -1.
  rig->context()->cached.track_index = -2;
  t = rig->request(54, "", "current_play_status");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "current_play_status"), 0);
  EXPECT_EQ(tree_int(t, "length"), 0);
  serialize_free(t);
}

// One request yields two results under the same key, the first when the frame is sent and the
// second when the device acknowledges it.
TEST(Iap1Playback, RotationInputAnswersOnSendAndOnAck) {
  auto rig = ready({});
  size_t from = HostDouble::get().result_count();
  serialize_value* t = rig->request(87, "duration=1;source=2;controllertype=3;direction=1;action=2;type=0;moved=5;total=24",
                                    "rotation_input");
  serialize_free(t);
  // The search starts one past the old count to skip the answer given on sending, so only the
  // second result can satisfy it.
  ASSERT_TRUE(rig->pump_until([&] { return HostDouble::get().find("rotation_input", from + 1) >= 0; }));
  auto got = rig->sent(rig->sent_count() - 1);
  ASSERT_EQ(got.size(), 1u);
  // The fields follow the order of the request text: duration 1 takes four bytes, the next five
  // take one byte each, and moved 5 and total 24 take two bytes each, high byte first.
  EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{0, 0, 0, 1, 2, 3, 1, 2, 0, 0, 5, 0, 24}));
}

TEST(Iap1Playback, DelayedAndMissingAnswers) {
  auto rig = ready({});
  // A held answer: nothing until the device lets it go.
  rig->sim->fault(4, 0x002C, Fault::Hold, 1);
  size_t trees = HostDouble::get().result_count();
  post(Rig::kHandle, rig->device.session.id, 26, "", &rig->device.session);
  // Only when the device holds the answer does the missing result below mean anything; before that
  // the request might simply not have arrived.
  ASSERT_TRUE(rig->pump_until([&] { return rig->sim->held_count() == 1; }));
  EXPECT_LT(HostDouble::get().find("is_shuffle", trees), 0);
  // A request that waits for the device keeps its executor, and it is gone again once the request
  // has ended.
  EXPECT_NE(rig->context()->executor, nullptr);
  rig->sim->release_held();
  ASSERT_TRUE(rig->wait_result("is_shuffle", trees));
  serialize_value* t = HostDouble::get().result(static_cast<size_t>(HostDouble::get().find("is_shuffle", trees)));
  EXPECT_EQ(tree_int(t, "is_shuffle"), 2);
  serialize_free(t);
  // An answer left out: the next request takes the context over.
  rig->sim->fault(4, 0x002F, Fault::Omit, 1);
  // Marks the frames already received, so that the find below matches only the new request.
  size_t seen = rig->sim->received_count();
  // Posted without waiting for a result, since the answer is left out and none is expected.
  post(Rig::kHandle, rig->device.session.id, 35, "", &rig->device.session);
  ASSERT_TRUE(rig->pump_until([&] { return rig->sim->find(4, 0x002F, seen) >= 0; }));
  // Sent while the request for 0x002F is still unanswered. Its success shows that a stuck request
  // does not block the context.
  t = rig->request(33, "option=2", "set_repeat");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "set_repeat"), 1);
  serialize_free(t);
  // Neither the abandoned request nor the new one may leave an executor behind.
  EXPECT_EQ(rig->context()->executor, nullptr);
}

// Repeat presses of fast forward on the virtual clock.
TEST(Iap1Playback, FastForwardRepeatsEvery35msAndStopJoinsBeforeRelease) {
  hu::VirtualClock clock;
  auto rig = ready({});
  size_t from = rig->sent_count();
  serialize_value* t = rig->request(11, "", "ffw_started");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "ffw_started"), 1);
  serialize_free(t);
  // The first press goes out with the request itself, before the repeat thread has waited for
  // anything.
  ASSERT_EQ(rig->sent(from).size(), 1u);
  // k is the number of presses that must have been sent by the end of the round: the first one
  // plus one for each period, four after the loop.
  for (int k = 2; k <= 4; k++) {
    // The repeat thread must be asleep before time moves, or the advance would not count towards
    // its wait.
    ASSERT_TRUE(clock.wait_sleepers(1, 20000));
    clock.advance_ms(34);
    clock.advance_ms(1);
    // The press is sent by another thread after it wakes, so the test polls for it instead of
    // reading the count at once.
    ASSERT_TRUE(rig->pump_until([&] { return rig->sent(from).size() >= static_cast<size_t>(k); }, 20000));
  }
  // A second start joins the running thread before its own.
  t = rig->request(11, "", "ffw_started");
  serialize_free(t);
  t = rig->request(13, "", "ffwrew_stopped");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "ffwrew_stopped"), 1);
  serialize_free(t);
  // The stop answers only after the thread has been joined, so the context no longer holds it and
  // the clock has no sleeper left.
  EXPECT_EQ(rig->context()->repeat, nullptr);
  EXPECT_EQ(hu_clock_sleepers(), 0) << "no repeat thread left";
  // More than five periods of 35 ms: a thread that survived the stop would add presses to the
  // count below.
  clock.advance_ms(200);
  auto got = rig->sent(from);
  // One press from the first start, three repeats, one from the second start and one release make
  // six. The release has to be last, since a later press would leave the button held.
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(got[i].payload, le32(0x00100000)) << i;
  EXPECT_EQ(got[5].payload, le32(0));
  // Transaction ids stay distinct across both threads.
  for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i].tid, static_cast<uint16_t>(got[i - 1].tid + 1));
}

// The device's answers keep arriving intact while presses repeat.
TEST(Iap1Playback, AnswersAreReadIntactWhileRewindRepeats) {
  // No virtual clock here: the repeats run in real time and mix freely with the requests below.
  auto rig = ready({});
  serialize_value* t = rig->request(12, "", "rew_started");
  serialize_free(t);
  // Each round pairs a query whose answer carries data with a setting that is only acknowledged,
  // so both kinds of answer are read while the other thread is sending.
  for (int i = 0; i < 40; i++) {
    t = rig->request(138, "index=1", "get_current_playing_track_chapter_play_status");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, "chapter_length"), 60000);
    EXPECT_EQ(tree_int(t, "chapter_position"), 1234);
    serialize_free(t);
    t = rig->request(30, "option=1", "set_shuffle");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, "set_shuffle"), 1);
    serialize_free(t);
  }
  t = rig->request(13, "", "ffwrew_stopped");
  serialize_free(t);
  // Two threads write frames to the same device. Bytes of one frame landing inside another would
  // show up as a bad checksum.
  EXPECT_EQ(rig->sim->bad_checksums(), 0);
  // The device got every frame whole: presses of the rewind bit and the release.
  ASSERT_TRUE(rig->pump_until([&] { return rig->sim->received_count() >= rig->sent().size(); }));
  for (const auto& f : rig->sim->received()) {
    // Picks out the button frames; the chapter and shuffle requests are on another lingo and are
    // checked by their answers above.
    if (f.lingo == 2 && f.command == 0) {
      EXPECT_TRUE(f.payload == le32(0x00200000) || f.payload == le32(0));
    }
  }
}

// Fast forward and rewind whose repeat thread cannot start: refused, and
// the press it sent is released (held, the device would seek on for
// good); the next seek runs.
TEST(Iap1Playback, ASeekWhoseRepeatCannotStartReleasesItsPress) {
  auto rig = ready({});
  for (auto [code, key, bits] : {std::tuple{11, "ffw_started", 0x00100000u}, {12, "rew_started", 0x00200000u}}) {
    SCOPED_TRACE(key);
    const size_t from = rig->sent_count();
    // Makes the next thread start fail, which is that of the repeat thread.
    hu::test::fail_thread_start_at(1);
    serialize_value* t = rig->request(code, "", key);
    // Read and then disarmed ahead of the assertions, so a failing one cannot leave the fault
    // armed for later tests.
    const bool failed = hu::test::thread_start_failed();
    hu::test::fail_thread_start_at(0);
    // If the fault was never reached, the checks below would say nothing about a failed start.
    ASSERT_TRUE(failed);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, key), 0);
    serialize_free(t);
    EXPECT_EQ(rig->context()->repeat, nullptr);
    const auto sent = rig->sent(from);
    // Exactly the press and its release, in that order, without a repeat in between.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, le32(bits));
    EXPECT_EQ(sent[1].payload, le32(0));
    // The same request on the same context, now with the thread able to start: the failure must
    // leave nothing behind that blocks it.
    t = rig->request(code, "", key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, key), 1);
    serialize_free(t);
    // Stops the running repeat so that the second pass starts without one and its two-frame count
    // is not disturbed.
    t = rig->request(13, "", "ffwrew_stopped");
    serialize_free(t);
  }
}

// Removal of the device stops the repeat thread.
TEST(Iap1Playback, RemovalStopsTheRepeatThread) {
  auto rig = ready({});
  serialize_value* t = rig->request(11, "", "ffw_started");
  serialize_free(t);
  // Without a running thread the check after the removal would hold for nothing.
  ASSERT_NE(rig->context()->repeat, nullptr);
  post(rig->device.session.id, rig->device.session.id, 53, "", &rig->device.session);
  // Looks at all the context slots instead of asking the rig for its context, so the check does
  // not depend on the removed device still being found.
  for (int i = 0; i < IAP1_CONTEXTS; i++) EXPECT_EQ(iap1_context_at(i)->repeat, nullptr);
}

}  // namespace
