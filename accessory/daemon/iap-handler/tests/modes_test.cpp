// Accessory modes against the simulated device: extended interface mode with
// pending, refused and paced answers, iPod Out and navigation timing.
#include <gtest/gtest.h>
#include <hu/clock.h>

#include <thread>

#include "rig.h"

namespace {

using namespace iap1test;
using iap1sim::DeviceSim;
using iap1sim::Fault;
using iap1sim::Frame;

// Only the tracks and the play state are overwritten, so other media fields set by a caller, such
// as playing_app or database_changed, reach the device. EXPECT_TRUE is used because ASSERT macros
// need a void function: a failed identification is recorded and the rig is still returned.
std::unique_ptr<Rig> ready(iap1sim::Config cfg = {}) {
  cfg.media.tracks = {{"One", "A", "B", 1000, {}, true, 1, 1}};
  cfg.media.play_state = 2;
  auto rig = std::make_unique<Rig>(std::move(cfg));
  EXPECT_TRUE(rig->identify());
  return rig;
}

// Payloads and transaction ids are dropped, so a test can compare the order of requests without
// depending on earlier traffic.
std::vector<std::pair<uint8_t, uint16_t>> commands(const std::vector<Frame>& frames) {
  std::vector<std::pair<uint8_t, uint16_t>> out;
  for (const auto& f : frames) out.emplace_back(f.lingo, f.command);
  return out;
}

using Cmds = std::vector<std::pair<uint8_t, uint16_t>>;

TEST(Iap1Modes, ExtendedModeWaitsForTheFinalAckBeforeAskingPlayStatus) {
  auto rig = ready();
  Frame kept;
  // The handler answers with a pending ACK for 0x37 carrying 0x000003E8, that is 1000, and copies
  // the request so that the test itself decides when the final ACK goes out.
  rig->sim->on(0x00, 0x37, [&](DeviceSim& s, const Frame& f) {
    kept = f;
    s.reply(0x00, 0x02, {0x06, 0x37, 0x00, 0x00, 0x03, 0xE8}, f);
    // A notification behind the pending ACK tells the test it was read.
    s.send(s.make(0x03, 0x09, {7, 1}));
  });
  // Both marks are taken before the post: from limits the frames compared and trees limits the
  // results searched to what this request causes, leaving out the identification done in ready().
  size_t from = rig->sent_count();
  size_t trees = HostDouble::get().result_count();
  post(Rig::kHandle, rig->device.session.id, 48, "", &rig->device.session);
  ASSERT_TRUE(rig->wait_event("play_status_changed", trees));
  // The pending ACK has been read by now, so a handler that took it for the final one would show
  // {4, 0x001C} here. The list has to end at {0, 0x37}.
  EXPECT_EQ(commands(rig->sent(from)), (Cmds{{0, 0x4F}, {3, 0x08}, {3, 0x0C}, {0, 0x65}, {0, 0x37}}));
  EXPECT_EQ(rig->context()->cached.notifications_off, 0);
  // Status 0 for the kept request is the final ACK; only after it may the sequence go on to {4,
  // 0x001C} and init_state.
  rig->sim->ack(kept, 0x00);
  ASSERT_TRUE(rig->wait_result("init_state", trees));
  auto cmds = commands(rig->sent(from));
  EXPECT_EQ(cmds.back(), (std::pair<uint8_t, uint16_t>{4, 0x001C}));
  auto& host = HostDouble::get();
  // Waiting for init_state first means the whole sequence has been published. The results at, at +
  // 1 and at + 2 must then be mode_changed, playing_app and init_state, so the fixed offsets check
  // their order as well as their content.
  long at = host.find("mode_changed", trees);
  // find gives a negative number when nothing matches, which the cast to size_t below would turn
  // into a huge index.
  ASSERT_GE(at, 0);
  serialize_value* t = host.result(static_cast<size_t>(at));
  EXPECT_EQ(tree_int(t, "mode_changed"), 1);
  serialize_free(t);
  t = host.result(static_cast<size_t>(at + 1));
  EXPECT_EQ(tree_text(t, "playing_app"), "com.example.music");
  serialize_free(t);
  t = host.result(static_cast<size_t>(at + 2));
  EXPECT_EQ(tree_int(t, "init_state"), 2);
  serialize_free(t);
  EXPECT_EQ(rig->context()->device->mode, 1);
}

// The playing application's name as the device sent it: valid UTF-8, cut
// between characters at the 63 bytes kept.
TEST(Iap1Modes, PlayingAppIsValidUtf8CutBetweenCharacters) {
  // In the first case 0xC3 opens a two-byte character but 0x28 does not continue it, so 0xC3
  // becomes EF BF BD and the "(" stays; 0xFF is never valid UTF-8 and is replaced too. The others
  // total 64 bytes, one too many: 62 + 2, 61 + 3 and 60 + 4. The last character is dropped whole,
  // leaving 62, 61 and 60 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"com.bad.\xC3\x28.\xFF", "com.bad.\xEF\xBF\xBD(.\xEF\xBF\xBD"},
      {std::string(62, 'a') + "\xC3\xA9", std::string(62, 'a')},
      {std::string(61, 'a') + "\xE2\x82\xAC", std::string(61, 'a')},
      {std::string(60, 'a') + "\xF0\x9F\x8E\xB5", std::string(60, 'a')},
  };
  for (const auto& [app, want] : cases) {
    iap1sim::Config cfg;
    cfg.media.playing_app = app;
    auto rig = ready(cfg);
    auto& host = HostDouble::get();
    size_t trees = host.result_count();
    post(Rig::kHandle, rig->device.session.id, 48, "", &rig->device.session);
    // init_state comes after the playing_app tree, so once it is there the lookup at position at +
    // 1 cannot run ahead of the handler.
    ASSERT_TRUE(rig->wait_result("init_state", trees));
    long at = host.find("mode_changed", trees);
    ASSERT_GE(at, 0);
    serialize_value* t = host.result(static_cast<size_t>(at + 1));
    EXPECT_EQ(tree_text(t, "playing_app"), want) << app.size() << " bytes";
    serialize_free(t);
  }
}

TEST(Iap1Modes, ExtendedModeFallbacksAndFailures) {
  // One row is one request 48 on a fresh device. The faults are armed on the simulator, legacy
  // changes the context, and value and error describe the single mode_changed answer.
  struct Case {
    const char* what;
    std::vector<std::tuple<uint8_t, uint16_t, Fault>> faults;
    bool legacy;
    bool database_changed;
    int value;
    const char* error;
    // Compared in full and in order, so a row also fixes where a failing sequence stops: "both
    // refused" ends at {0, 0x05} and never asks {4, 0x001C}.
    Cmds cmds;
  };
  // These four commands follow the opening ones in all rows but the refused lingo version, which
  // ends at its first frame.
  const Cmds tail = {{3, 0x08}, {3, 0x0C}, {0, 0x65}, {0, 0x37}};
  // The first list is taken by value, so appending to it leaves tail unchanged for the next row.
  auto with = [](Cmds a, const Cmds& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"refused 0x37 falls back to 0x05", {{0, 0x37, Fault::Refuse}}, false, false, 1, nullptr,
       with(with({{0, 0x4F}}, tail), {{0, 0x05}, {4, 0x001C}})},
      {"both refused", {{0, 0x37, Fault::Refuse}, {0, 0x05, Fault::Refuse}}, false, false, -1,
       "Could not enter extended interface mode", with(with({{0, 0x4F}}, tail), {{0, 0x05}})},
      {"database changed", {}, false, true, 1, nullptr,
       with(with({{0, 0x4F}, {0, 0x49}}, tail), {{4, 0x001C}})},
      {"without IDPS the lingo versions come first", {}, true, false, 1, nullptr,
       with(with({{0, 0x0F}, {0, 0x0F}, {0, 0x0F}, {0, 0x0F}, {0, 0x4F}}, tail), {{4, 0x001C}})},
      {"lingo version refused", {{0, 0x0F, Fault::Refuse}}, true, false, -1,
       "Could not set mode: Can't check the lingo version", {{0, 0x0F}}},
      {"no play status", {{4, 0x001C, Fault::Malform}}, false, false, -1,
       "Could not set play status change notification", with(with({{0, 0x4F}}, tail), {{4, 0x001C}})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    iap1sim::Config cfg;
    cfg.media.database_changed = k.database_changed;
    auto rig = ready(cfg);
    // Faults are armed after ready(), so they hit the mode request and leave identification alone.
    for (const auto& [lingo, command, fault] : k.faults) rig->sim->fault(lingo, command, fault);
    // Set on the context after a normal identification: with these two values the handler is
    // expected to send four 0x0F requests before {0, 0x4F}.
    if (k.legacy) {
      rig->context()->idps_allowed = 0;
      rig->context()->device->digital_audio = 1;
    }
    size_t from = rig->sent_count();
    serialize_value* t = rig->request(48, "", "mode_changed");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, "mode_changed"), k.value);
    // A row without an error expects an empty text here, which is what an absent "error" key reads
    // as.
    EXPECT_EQ(tree_text(t, "error"), k.error ? k.error : "");
    serialize_free(t);
    EXPECT_EQ(commands(rig->sent(from)), k.cmds);
    // The commands alone do not tell the four 0x0F frames apart, so their first payload byte is
    // checked too. The refused row is left out because it stops after one frame.
    if (k.legacy && k.value == 1) {
      std::vector<uint8_t> lingoes;
      for (const auto& f : rig->sent(from))
        if (f.command == 0x0F) lingoes.push_back(f.payload.at(0));
      EXPECT_EQ(lingoes, (std::vector<uint8_t>{0x00, 0x04, 0x03, 0x0A}));
    }
  }
}

// The first request gets its answer at virtual time 0, the second starts at 400 ms and has to hold
// its question back until 1000 ms.
TEST(Iap1Modes, PlayStatusIsAskedNoSoonerThanASecondAfterTheLastAnswer) {
  // Declared before the rig, so the clock is in place while the rig is built and outlives it at
  // the end of the test.
  hu::VirtualClock clock;
  auto rig = ready();
  serialize_value* t = rig->request(48, "", "init_state");
  ASSERT_NE(t, nullptr);
  serialize_free(t);
  // Counts over everything sent since the rig started, so the first question is included in each
  // total.
  auto asked = [&] {
    int n = 0;
    for (const auto& f : rig->sent())
      if (f.lingo == 4 && f.command == 0x001C) n++;
    return n;
  };
  ASSERT_EQ(asked(), 1);
  clock.advance_ms(400);
  // Runs in its own thread because the request sleeps on the virtual clock, which moves only when
  // this thread advances it.
  std::thread second([&] { serialize_free(rig->request(48, "", "init_state", 30000)); });
  // Time may move only once the other thread is asleep; an earlier advance would shift the moment
  // from which its wait is worked out.
  ASSERT_TRUE(clock.wait_sleepers(1, 20000));
  EXPECT_EQ(asked(), 1);
  // 400 + 599 = 999 ms, still one short of the second. The next single millisecond releases the
  // question.
  clock.advance_ms(599);
  EXPECT_EQ(asked(), 1);
  clock.advance_ms(1);
  second.join();
  EXPECT_EQ(asked(), 2);
}

TEST(Iap1Modes, MenuNavigationReleasesAfter30ms) {
  hu::VirtualClock clock;
  auto rig = ready();
  // The mode is written straight into the context, so no frames of entering it mix with the two
  // navigation frames counted below.
  rig->context()->device->mode = 2;
  size_t from = rig->sent_count();
  size_t trees = HostDouble::get().result_count();
  // Posted from a second thread so that this one stays free to advance the clock between press and
  // release.
  std::thread press([&] { post(Rig::kHandle, rig->device.session.id, 68, "button=menu", &rig->device.session); });
  ASSERT_TRUE(clock.wait_sleepers(1, 20000));
  auto got = rig->sent(from);
  ASSERT_EQ(got.size(), 1u);
  // The press sets 0x20 in the second byte; the release below is the same five bytes, all zero.
  EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{0, 0x20, 0, 0, 0}));
  // 29 ms must bring no second frame and one more must, which pins the release at exactly 30 ms.
  clock.advance_ms(29);
  EXPECT_EQ(rig->sent(from).size(), 1u);
  clock.advance_ms(1);
  press.join();
  got = rig->sent(from);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].lingo, 2);
  EXPECT_EQ(got[1].command, 0x0B);
  EXPECT_EQ(got[1].payload, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  ASSERT_TRUE(rig->wait_result("set_navigate", trees));
  serialize_value* t = HostDouble::get().result(static_cast<size_t>(HostDouble::get().find("set_navigate", trees)));
  EXPECT_EQ(tree_int(t, "set_navigate"), 1);
  serialize_free(t);
}

// Each refused row has an empty command list: the request is turned down from the context alone,
// before anything is sent. Modes are 1 for extended interface and 2 for iPod Out, and leaving iPod
// Out goes to 1, not 0.
TEST(Iap1Modes, IpodOutRequestsNeedTheCapabilityAndTheMode) {
  struct Case {
    const char* what;
    uint32_t type;
    std::string text;
    int capable;
    int mode;
    const char* key;
    // Failure has two values: -1 for the capability checks and for exit outside the mode, 0 for
    // set_navigate. For options the value is data, 0x0123 as answered by the device.
    int value;
    const char* error;
    Cmds cmds;
    // Refused requests must leave the mode as it was; enter and exit move it to 2 and 1.
    int mode_after;
  };
  const char* unsupported = "iPod Out Mode is not supported";
  const Case cases[] = {
      {"enter without capability", 64, "", 0, 0, "enter_videooutmode", -1, unsupported, {}, 0},
      {"options without capability", 66, "option=1", 0, 0, "get_videomodeoptions", -1, unsupported, {}, 0},
      {"set options without capability", 67, "option=1", 0, 0, "set_videomodeoptions", -1, unsupported, {}, 0},
      {"state without capability", 69, "state=1", 0, 0, "set_videooutstatechange", -1, unsupported, {}, 0},
      {"enter", 64, "", 1, 1, "enter_videooutmode", 1, nullptr, {{0, 0x37}}, 2},
      {"exit", 65, "", 1, 2, "exit_videooutmode", 1, nullptr, {{0, 0x37}}, 1},
      {"exit outside the mode", 65, "", 1, 1, "exit_videooutmode", -1, "Not in Out Mode", {}, 1},
      {"options", 66, "option=1", 1, 2, "get_videomodeoptions", 0x0123, nullptr, {{0x0D, 0x01}}, 2},
      {"set options", 67, "option=5", 1, 2, "set_videomodeoptions", 1, nullptr, {{0x0D, 0x03}}, 2},
      {"state", 69, "state=1", 1, 2, "set_videooutstatechange", 1, nullptr, {{0x0D, 0x04}}, 2},
      {"navigate outside the mode", 68, "button=up", 1, 1, "set_navigate", 0, "Invalid mode for iPodOutNavigate", {}, 1},
      {"navigate without a button", 68, "", 1, 2, "set_navigate", 0,
       "Could not find 'button' parameter when calling iPodOutNavigate", {}, 2},
      {"navigate unknown", 68, "button=jump", 1, 2, "set_navigate", 0, "Specified iPod Out control unrecognized", {}, 2},
      {"navigate play/pause", 68, "button=playpause", 1, 2, "set_navigate", 1, nullptr, {{2, 0x00}}, 2},
      {"mode query", 49, "", 0, 1, "getmode", 1, nullptr, {{0, 0x35}}, 1},
      {"video delay", 84, "delay=5", 0, 0, "video_delay", 1, nullptr, {{0x0A, 0x05}}, 0},
      {"launch", 71, "application=com.x", 0, 0, "launch_application", 1, nullptr, {{0, 0x64}}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto rig = ready();
    rig->context()->device->ipod_out = k.capable;
    rig->context()->device->mode = k.mode;
    // The simulated device gets the same mode as the context, so that its answers, such as the one
    // to the mode query, agree with the row.
    rig->sim->with_media([&](iap1sim::Media& m) { m.mode = static_cast<uint8_t>(k.mode); });
    size_t from = rig->sent_count();
    serialize_value* t = rig->request(k.type, k.text, k.key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_int(t, k.key), k.value);
    EXPECT_EQ(tree_text(t, "error"), k.error ? k.error : "");
    serialize_free(t);
    EXPECT_EQ(commands(rig->sent(from)), k.cmds);
    EXPECT_EQ(rig->context()->device->mode, k.mode_after);
  }
}

TEST(Iap1Modes, PayloadsOfTheSmallerRequests) {
  auto rig = ready();
  size_t from = rig->sent_count();
  serialize_free(rig->request(71, "application=com.x", "launch_application"));
  serialize_free(rig->request(84, "delay=300", "video_delay"));
  serialize_value* t = rig->request(70, "", "color_size");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_text(t, "color_size"), "color_size");
  EXPECT_EQ(tree_int(t, "maxImageWidth"), 320);
  EXPECT_EQ(tree_int(t, "maxImageHeigh"), 240);
  EXPECT_EQ(tree_int(t, "pixelFormat"), 2);
  serialize_free(t);
  // Three requests, three frames: the order of the requests fixes the indexes, and the color_size
  // frame is only counted.
  auto got = rig->sent(from);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{0, 2, 0, 'c', 'o', 'm', '.', 'x', 0}));
  // 300 is 0x012C, sent as four bytes with the high byte first.
  EXPECT_EQ(got[1].payload, (std::vector<uint8_t>{0, 0, 1, 0x2C}));
  // A refused launch.
  rig->sim->fault(0, 0x64, Fault::Refuse);
  // The same request succeeded above, so the -1 comes from the fault alone.
  t = rig->request(71, "application=com.y", "launch_application");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tree_int(t, "launch_application"), -1);
  EXPECT_EQ(tree_text(t, "error"), "Could not launch application");
  serialize_free(t);
  // An unreadable mode answer.
  rig->sim->fault(0, 0x35, Fault::Refuse);
  t = rig->request(49, "", "getmode");
  ASSERT_NE(t, nullptr);
  // -1 cannot be mistaken for one of the modes 0, 1 or 2 used in these tests.
  EXPECT_EQ(tree_int(t, "getmode"), -1);
  serialize_free(t);
}

}  // namespace
