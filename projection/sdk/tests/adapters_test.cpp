// Input, Wi-Fi projection and navigation adapters over a link to the fake
// phone.
#include <aap/aap_input_source.h>
#include <aap/aap_wifi_nav.h>
#include <hu/logcapture.h>
#include <projproto/input.pb.h>

#include <cstring>

#include "link_fixture.h"

using namespace projtest;

namespace {

// The tests open service 2, the id given to the adapter below, on this channel, and report() reads
// from the same one.
constexpr uint8_t kInputChannel = 5;

// Builds an event whose coordinates come from a finger's position in the list, not from its id:
// the first is at (10, 20), the second at (11, 21). A test can thus tell whether ids were changed
// without reordering the fingers. Fields not set here are zero.
AAP_TouchEvent touch(uint32_t device, uint32_t action, std::vector<uint32_t> ids, uint32_t index = 0) {
  AAP_TouchEvent e{};
  e.device_type = device;
  e.num_pointers = static_cast<uint32_t>(ids.size());
  for (size_t i = 0; i < ids.size(); i++) {
    e.pointer_ids[i] = ids[i];
    e.x[i] = 10 + static_cast<uint32_t>(i);
    e.y[i] = 20 + static_cast<uint32_t>(i);
  }
  e.action = action;
  e.action_index = index;
  return e;
}

class InputAdapter : public LinkFixture {
 protected:
  AAPInputSource in{rx, 2};
  AAP_TouchScreenInfo ts{};
  AAP_TouchPadInfo tp{};
  AAP_KeyInfo keys{};

  // Kinds to configure; the records are always given.
  bool init(std::vector<AAP_InputDevType> kinds) {
    // tp.sensitivity is left alone, so a test can set it before calling init. Key codes 19 and 84
    // are the ones the key tests press.
    ts.type = AAP_TOUCH_SCREEN_TYPE_CAPACITIVE;
    tp.width = 300;
    tp.height = 200;
    keys.num_keys = 2;
    keys.key_codes[0] = 19;
    keys.key_codes[1] = 84;
    return in.init(800, 480, static_cast<unsigned>(kinds.size()), kinds.data(), &ts, &tp, &keys);
  }
  void up(bool tcp = false) {
    connect(tcp);
    openChannel(kInputChannel, 2);
  }
  projproto::InputReport report() {
    return expect<projproto::InputReport>(kInputChannel, proj::INPUT_MESSAGE_REPORT);
  }
};

TEST_F(InputAdapter, PointerIdsAreRebasedWithinAGesture) {
  ASSERT_TRUE(init({AAP_INPUT_DEV_TOUCH_SCREEN}));
  // Declared before up(), so that its destructor also runs when an ASSERT leaves the test early.
  StopLinkOnExit stop{this};
  up();
  in.set_video_resolution(AAP_VIDEO_RES_1280x720);
  // Reported ids are relative to the gesture's first finger: 7 becomes 0 and 9 becomes 9 - 7 = 2.
  // Finger 9 keeps 2 after 7 has lifted, because the base stays 7 until the ending action 2 resets
  // it to 0; the next gesture then starts from 3.
  struct Step {
    uint32_t action;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> reported;
    int protoAction;
    uint32_t baseAfter;
  } steps[] = {
      {1, {7}, {0}, 0, 7},
      {4, {7, 9}, {0, 2}, 5, 7},
      {3, {7, 9}, {0, 2}, 2, 7},
      {2, {9}, {2}, 1, 0},
      {1, {3}, {0}, 0, 3},
      {2, {3}, {0}, 1, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.action);
    // A new event is built for each step because onTouchEvent rewrites the pointer ids in the
    // caller's record.
    AAP_TouchEvent e = touch(AAP_INPUT_DEV_TOUCH_SCREEN, s.action, s.ids);
    ASSERT_EQ(in.onTouchEvent(&e), 0);
    auto r = report();
    ASSERT_EQ(r.touch_event().pointer_data_size(), static_cast<int>(s.reported.size()));
    for (size_t i = 0; i < s.reported.size(); i++) {
      EXPECT_EQ(r.touch_event().pointer_data(static_cast<int>(i)).pointer_id(), s.reported[i]);
      EXPECT_EQ(r.touch_event().pointer_data(static_cast<int>(i)).x(), 10 + i);
    }
    EXPECT_EQ(r.touch_event().action(), s.protoAction);
    // The base is static, hence shared by adapter objects; a gesture left open would carry its
    // base into whatever runs next.
    EXPECT_EQ(AAPInputSource::pointer_id_base(), s.baseAfter);
  }
}

// Fingers the touch controller numbered below, above or the same as the
// gesture's first: every finger keeps one small id of its own while it is
// down, nothing wraps, and where no id lies below the first the ids are
// those of the plain rebasing (first 0, the others relative to it).
TEST_F(InputAdapter, PointerIdsStayDistinctSmallAndStable) {
  ASSERT_TRUE(init({AAP_INPUT_DEV_TOUCH_SCREEN}));
  StopLinkOnExit stop{this};
  up(true);
  in.set_video_resolution(AAP_VIDEO_RES_800x480);
  struct Step {
    uint32_t action;
    std::vector<uint32_t> ids;
    uint32_t index;
    std::vector<uint32_t> sent;
  };
  // A finger above the first gets its distance from it, if that value is free; others get the
  // smallest free id. With first finger 5, a later 2 gets 1; a 6 after that would also be 6 - 5 =
  // 1, so it gets 2. With 5, 7, 3 the ids are 0, 2, 1, and 3 keeps id 1 when the other two have
  // lifted. Steps of one gesture depend on those before them.
  struct Gesture {
    const char* name;
    std::vector<Step> steps;
  } gestures[] = {
      {"second and third below the first",
       {{1, {5}, 0, {0}},
        {4, {5, 2}, 1, {0, 1}},
        {3, {5, 2}, 0, {0, 1}},
        {4, {5, 2, 1}, 2, {0, 1, 2}},
        {3, {5, 2, 1}, 0, {0, 1, 2}},
        {5, {5, 2, 1}, 0, {0, 1, 2}},
        {3, {2, 1}, 0, {1, 2}},
        {5, {2, 1}, 0, {1, 2}},
        {2, {1}, 0, {2}}}},
      {"second above, third below",
       {{1, {5}, 0, {0}},
        {4, {5, 7}, 1, {0, 2}},
        {4, {5, 7, 3}, 2, {0, 2, 1}},
        {3, {5, 7, 3}, 0, {0, 2, 1}},
        {5, {5, 7, 3}, 1, {0, 2, 1}},
        {3, {5, 3}, 0, {0, 1}},
        {5, {5, 3}, 0, {0, 1}},
        {2, {3}, 0, {1}}}},
      {"second and third equal to the first",
       {{1, {5}, 0, {0}},
        {4, {5, 5}, 1, {0, 1}},
        {4, {5, 5, 5}, 2, {0, 1, 2}},
        {3, {5, 5, 5}, 0, {0, 1, 2}},
        {5, {5, 5, 5}, 2, {0, 1, 2}},
        {2, {5}, 0, {0}}}},
      {"above after below, on the value the lower one took",
       {{1, {5}, 0, {0}},
        {4, {5, 2}, 1, {0, 1}},
        {4, {5, 2, 6}, 2, {0, 1, 2}},
        {3, {5, 2, 6}, 0, {0, 1, 2}},
        {5, {5, 2, 6}, 1, {0, 1, 2}},
        {3, {5, 6}, 0, {0, 2}},
        {2, {6}, 0, {2}}}},
      {"the first id 7 and a second 9", {{1, {7}, 0, {0}}, {4, {7, 9}, 1, {0, 2}}, {3, {7, 9}, 0, {0, 2}}, {2, {9}, 0, {2}}}},
      {"second and third above the first",
       {{1, {3}, 0, {0}},
        {4, {3, 4}, 1, {0, 1}},
        {4, {3, 4, 10}, 2, {0, 1, 7}},
        {3, {3, 4, 10}, 0, {0, 1, 7}},
        {2, {10}, 0, {7}}}},
      {"several fingers at the start", {{1, {4, 1, 9}, 0, {0, 1, 5}}, {3, {4, 1, 9}, 0, {0, 1, 5}}, {2, {1}, 0, {1}}}},
  };
  // Indexed by the adapter's action code, which runs from 1 to 5 in these steps, so entry 0 is
  // only a filler. Code 4, a further finger down, is sent as 5, and code 5 as 6.
  static const int kAction[] = {0, 0, 1, 2, 5, 6};
  for (const Gesture& g : gestures) {
    SCOPED_TRACE(g.name);
    for (size_t n = 0; n < g.steps.size(); n++) {
      const Step& s = g.steps[n];
      SCOPED_TRACE(testing::Message() << "event " << n);
      AAP_TouchEvent e = touch(AAP_INPUT_DEV_TOUCH_SCREEN, s.action, s.ids, s.index);
      ASSERT_EQ(in.onTouchEvent(&e), 0);
      auto t = report().touch_event();
      ASSERT_EQ(t.pointer_data_size(), static_cast<int>(s.sent.size()));
      std::vector<uint32_t> sent;
      for (int i = 0; i < t.pointer_data_size(); i++) {
        // Ids are collected and compared as a whole, while the coordinates are checked by position
        // to show that the fingers keep their order.
        sent.push_back(t.pointer_data(i).pointer_id());
        EXPECT_EQ(t.pointer_data(i).x(), 10u + i);
        EXPECT_EQ(t.pointer_data(i).y(), 20u + i);
      }
      EXPECT_EQ(sent, s.sent);
      EXPECT_EQ(t.action(), kAction[s.action]);
      EXPECT_EQ(t.action_index(), s.index);
    }
    // Each gesture above ends with action 2, which must clear the base even if the last finger was
    // not the first one down.
    EXPECT_EQ(AAPInputSource::pointer_id_base(), 0u);
  }
}

TEST_F(InputAdapter, RefusedTouchesAndTheirLogLines) {
  // No link is brought up in this test; the refusals show in return values, log lines and the
  // rewritten events.
  ASSERT_TRUE(init({AAP_INPUT_DEV_TOUCH_SCREEN, AAP_INPUT_DEV_KEYS}));
  hu::LogCapture logs;
  // Before the phone chose a video configuration; an ending touch still
  // resets the base.
  AAP_TouchEvent start = touch(AAP_INPUT_DEV_TOUCH_SCREEN, 1, {5});
  EXPECT_EQ(in.onTouchEvent(&start), -1);
  EXPECT_EQ(AAPInputSource::pointer_id_base(), 5u);
  // The base is 5 from the refused start, so id 6 is rewritten to 1 before this event is refused
  // in its turn.
  AAP_TouchEvent end = touch(AAP_INPUT_DEV_TOUCH_SCREEN, 2, {6});
  EXPECT_EQ(in.onTouchEvent(&end), -1);
  EXPECT_EQ(end.pointer_ids[0], 1u);
  EXPECT_EQ(AAPInputSource::pointer_id_base(), 0u);
  EXPECT_EQ(logs.find("Video resln not registered in input source\n").size(), 2u);

  in.set_video_resolution(7);
  EXPECT_TRUE(logs.contains("Couldn't find proper resolution\n"));
  in.set_video_resolution(AAP_VIDEO_RES_800x480);
  EXPECT_TRUE(logs.contains("Video resln set to 800X480 in input source\n"));

  struct Case {
    uint32_t device, action;
    const char* line;
  } cases[] = {
      {AAP_INPUT_DEV_TOUCH_SCREEN, 6, "Invalid action\n"},
      {AAP_INPUT_DEV_TOUCH_PAD, 1, "Report touch pad failed -20\n"},
      {9, 1, "Wrong input device type 9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    AAP_TouchEvent e = touch(c.device, c.action, {4});
    // Sets the base to 3, so that id 4 of the invalid event comes out as 1. The result of this
    // touch does not matter, only the base it leaves.
    if (c.action == 6) {
      AAP_TouchEvent begin = touch(AAP_INPUT_DEV_TOUCH_SCREEN, 1, {3});
      in.onTouchEvent(&begin);
    }
    EXPECT_EQ(in.onTouchEvent(&e), -1);
    EXPECT_TRUE(logs.contains(c.line));
    if (c.action == 6) {
      EXPECT_EQ(e.pointer_ids[0], 1u);  // rebased before the check
    }
  }

  // Keys fail until the phone binds them.
  EXPECT_EQ(in.onKeyEvent(19, true, 0), -1);
  // The caller sees just -1; the more specific code is found only in the log line.
  EXPECT_TRUE(logs.contains("Error reporting key event. iRetVal=-18\n"));
}

TEST_F(InputAdapter, KeyAfterBindingReachesThePhone) {
  ASSERT_TRUE(init({AAP_INPUT_DEV_KEYS}));
  StopLinkOnExit stop{this};
  up();
  projproto::KeyBindingRequest req;
  req.add_keycodes(19);
  ASSERT_TRUE(send(kInputChannel, proj::INPUT_MESSAGE_KEY_BINDING_REQUEST, req));
  // Waiting for the response makes sure the binding request has been handled before the key is
  // pressed; without it the press could come too early and fail.
  expect<projproto::KeyBindingResponse>(kInputChannel, proj::INPUT_MESSAGE_KEY_BINDING_RESPONSE);
  ASSERT_EQ(in.onKeyEvent(19, true, 3), 0);
  auto r = report();
  ASSERT_EQ(r.key_event().keys_size(), 1);
  EXPECT_EQ(r.key_event().keys(0).keycode(), 19u);
  EXPECT_EQ(r.key_event().keys(0).metastate(), 3u);
  EXPECT_GT(r.timestamp(), 0u);
  // Key 84 was given to init but not named in the binding request, and being configured is not
  // enough.
  EXPECT_EQ(in.onKeyEvent(84, true, 0), -1);
}

TEST_F(InputAdapter, TouchPadSensitivity) {
  // Zero stands for "not given": init accepts it and the endpoint ends up with 5. The update call
  // is stricter and refuses 0, as it does 11.
  tp.sensitivity = 0;
  ASSERT_TRUE(init({AAP_INPUT_DEV_TOUCH_PAD}));
  ASSERT_TRUE(in.endpoint()->hasTouchPad());
  EXPECT_EQ(in.endpoint()->touchPadSensitivity(), 5);
  EXPECT_EQ(in.updateTouchPadSensitivity(11), 0x101);
  EXPECT_EQ(in.updateTouchPadSensitivity(0), 0x101);
  EXPECT_EQ(in.updateTouchPadSensitivity(3), 0);
  EXPECT_EQ(in.endpoint()->touchPadSensitivity(), 3);
}

TEST(InputAdapterInit, MissingRecordsOrNoTouchPad) {
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
  AAPInputSource in(rx, 2);
  AAP_TouchScreenInfo ts{};
  AAP_TouchPadInfo tp{};
  AAP_InputDevType kinds[] = {AAP_INPUT_DEV_TOUCH_SCREEN};
  // The count is 0 and the key record is null; after the refusal no service may be left in the
  // router. The same adapter can then be initialised with proper arguments.
  EXPECT_FALSE(in.init(800, 480, 0, kinds, &ts, &tp, nullptr));
  EXPECT_EQ(rx->router().service(2), nullptr);
  AAP_KeyInfo keys{};
  // An unknown screen type does not fail init; the endpoint is just made without a touch screen.
  ts.type = 3;  // neither capacitive nor resistive
  ASSERT_TRUE(in.init(800, 480, 1, kinds, &ts, &tp, &keys));
  EXPECT_FALSE(in.endpoint()->hasTouchScreen());
  // Without a touch pad the result is -1, unlike the 0x101 given for a value out of range.
  EXPECT_EQ(in.updateTouchPadSensitivity(3), -1);
  rx->shutdown();
}

// ------------------------------------------------------------ Wi-Fi and nav

TEST(WifiProjection, CredentialChecks) {
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
  // Eleven entries, so that the case with count 11, one over the accepted 10, still describes a
  // real array.
  int32_t ch[11] = {1, 6, 11, 36, 40, 44, 48, 149, 153, 157, 161};
  // Modes 1, 8 and 9 pass, while 0 and 10 are refused with 0x101, as are counts 0 and 11. Empty
  // names give -1 instead, and the null pointers tried after the loop give 0x101.
  struct Case {
    const char* bssid;
    const char* ssid;
    uint32_t mode;
    uint32_t count;
    int32_t result;
  } cases[] = {
      {"aa:bb", "Car", 8, 1, 0},      {"aa:bb", "Car", 8, 10, 0},     {"aa:bb", "Car", 8, 11, 0x101},
      {"aa:bb", "Car", 8, 0, 0x101},  {"aa:bb", "Car", 0, 2, 0x101},  {"aa:bb", "Car", 10, 2, 0x101},
      {"aa:bb", "Car", 1, 2, 0},      {"aa:bb", "Car", 9, 2, 0},      {"", "Car", 8, 2, -1},
      {"aa:bb", "", 8, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bssid << "/" << c.ssid << " mode " << c.mode << " count " << c.count);
    // A new adapter for each case, so that endpoint() tells about this init alone: it must exist
    // exactly when init returned 0.
    CCWifiProjection w(rx, 14);
    EXPECT_EQ(w.cc_wifi_init(c.bssid, c.ssid, "pw", c.mode, c.count, ch), c.result);
    EXPECT_EQ(w.endpoint() != nullptr, c.result == 0);
  }
  CCWifiProjection w(rx, 14);
  EXPECT_EQ(w.cc_wifi_init(nullptr, "Car", "pw", 8, 1, ch), 0x101);
  EXPECT_EQ(w.cc_wifi_init("aa:bb", "Car", "pw", 8, 1, nullptr), 0x101);
  rx->shutdown();
}

class WifiLink : public LinkFixture {};

TEST_F(WifiLink, CredentialsReachThePhoneAfterTlsAndThePasswordIsNeverLogged) {
  // Capturing starts before init, so the search for the password at the end covers the set-up
  // lines as well.
  hu::LogCapture logs;
  const char* secret = "s3cret-Pass";
  CCWifiProjection w(rx, 14);
  int32_t ch[2] = {36, 149};
  ASSERT_EQ(w.cc_wifi_init("aa:bb:cc:dd:ee:ff", "CarAP", secret, 8, 2, ch), 0);
  // Declared after the adapter and so destroyed before it; the link must not deliver messages to
  // an endpoint that is already gone.
  StopLinkOnExit stop{this};
  connect();
  openChannel(23, 14);
  ASSERT_TRUE(send(23, proj::WIFI_MESSAGE_CREDENTIALS_REQUEST, projproto::WifiCredentialsRequest()));
  auto resp = expect<projproto::WifiCredentialsResponse>(23, proj::WIFI_MESSAGE_CREDENTIALS_RESPONSE);
  EXPECT_EQ(resp.ssid(), "CarAP");
  // The password has to reach the phone unchanged, which also shows that its absence from the log
  // is not due to it never being used.
  EXPECT_EQ(resp.password(), secret);
  EXPECT_EQ(resp.security_mode(), 8);
  ASSERT_EQ(resp.channels_size(), 2);
  EXPECT_EQ(resp.channels(1), 149);
  EXPECT_TRUE(logs.contains("Initializing wifi projection endpoint with BSSID=aa:bb:cc:dd:ee:ff, SSID=CarAP"));
  EXPECT_TRUE(logs.contains("Got Wifi credential request"));
  EXPECT_FALSE(logs.contains(secret));
}

// Records what the navigation adapter hands to the session.
class NavSink : public CcIfaceControllerCb {
 public:
  void cc_service_discovery_req_cb(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                                   uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {}
  void cc_unrecoverable_error_cb(int) override {}
  void cc_bugreport_req_cb(int64_t) override {}
  void cc_ping_res_cb(int64_t) override {}
  void cc_battery_status_noti_cb(int, int, bool) override {}
  void cc_car_connected_device_req_cb() override {}
  void cc_user_switch_req_cb(AAP_DeviceInfo*) override {}
  void cc_byebye_req_cb(AAP_ByeByeReason) override {}
  void cc_byebye_res_cb() override {}
  void cc_resource_focus_cb(AAP_StreamRequest) override {}
  // Copies the record under the lock, since with a live link the callback can run on another
  // thread than the test, then wakes waitCount.
  void cc_nav_status_cb(const uint8_t* data, uint32_t length) override {
    std::lock_guard<std::mutex> l(mu);
    records.emplace_back(data, data + length);
    cv.notify_all();
  }
  void cc_mic_state_cb(AAP_StreamType, AAP_AudioState) override {}
  void cc_wifi_low_signal_strength_cb(int) override {}
  // Returns true once at least n records are in, including those that came before the call, and
  // false after 3 seconds. The lock is released on return, so a reader must take mu again while
  // the link runs.
  bool waitCount(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(3), [&] { return records.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> records;
};

// Reads a 32-bit little-endian value; the caller makes sure that off + 3 lies inside the record.
// Bytes 0, 5, 0, 0 give 0x500.
uint32_t word(const Bytes& r, size_t off) {
  // The top byte is widened to unsigned first, because shifting a value of 128 or more by 24 would
  // not fit an int.
  return r[off] | (r[off + 1] << 8) | (r[off + 2] << 16) | (static_cast<uint32_t>(r[off + 3]) << 24);
}

// Numbers 15 and 18 have no counterpart and become 0, as do values outside the range such as 20
// and -1. Those after a gap move down: 16 becomes 15, and 19, past both gaps, becomes 17.
TEST(NavAdapter, TurnEventMapping) {
  struct Case {
    int in, out;
  } cases[] = {{0, 0},   {1, 1},   {14, 14}, {15, 0}, {16, 15}, {17, 16},
               {18, 0},  {19, 17}, {20, 0},  {-1, 0}};
  for (const Case& c : cases) EXPECT_EQ(NavCallbacks::map_turn_event(c.in), c.out) << c.in;
}

TEST(NavAdapter, RecordsAndTheirLayout) {
  NavSink sink;
  NavCallbacks nav(&sink, proj::shared_ptr<proj::ProjReceiver>());
  nav.navigationNextTurnCallback("Elm S", 2, 19, std::string(100, 'i'), 90, 3);
  // Side 7 and event 18 are not known values; the record is still sent, with 0 in both places.
  nav.navigationNextTurnCallback("X", 7, 18, "", -1, -1);
  nav.navigationStatusCallback(2);
  nav.navigationStatusCallback(3);
  nav.navigationNextTurnDistanceCallback(150, 12, 150000, static_cast<proj::NavDistanceUnit>(9));
  // Five calls but four records: status 3 produces none, so the distance record follows directly
  // after that of status 2.
  ASSERT_EQ(sink.records.size(), 4u);
  const Bytes& t = sink.records[0];
  // A fixed part of 40 bytes, then the road name (5) and the image (100), without terminators:
  // 145. The lengths stand at offsets 12 and 28, so a reader can split the tail.
  ASSERT_EQ(t.size(), 145u);
  EXPECT_EQ(word(t, 0), 145u);
  EXPECT_EQ(word(t, 4), 0x501u);
  EXPECT_EQ(word(t, 12), 5u);
  EXPECT_EQ(word(t, 16), 2u);
  EXPECT_EQ(word(t, 20), 17u);
  EXPECT_EQ(word(t, 28), 100u);
  EXPECT_EQ(word(t, 32), 90u);
  EXPECT_EQ(word(t, 36), 3u);
  EXPECT_EQ(std::string(t.begin() + 40, t.begin() + 45), "Elm S");
  EXPECT_EQ(std::string(t.begin() + 45, t.end()), std::string(100, 'i'));
  const Bytes& bad = sink.records[1];
  EXPECT_EQ(word(bad, 16), 0u);
  EXPECT_EQ(word(bad, 20), 0u);
  // The whole record is compared, so the unused bytes must be zero too: size 40, type 0x500,
  // status 2, then padding.
  EXPECT_EQ(sink.records[2], (Bytes{40, 0, 0, 0, 0, 5, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const Bytes& d = sink.records[3];
  EXPECT_EQ(word(d, 4), 0x502u);
  EXPECT_EQ(word(d, 8), 150u);
  EXPECT_EQ(word(d, 12), 12u);
  EXPECT_EQ(word(d, 16), 150000u);
  // Unit 9 is outside the known ones and is sent as 0, while the distances pass through unchanged.
  EXPECT_EQ(word(d, 20), 0u);

  hu::LogCapture logs;
  // Without a session object the callback must log and return, not call through the null pointer.
  NavCallbacks orphan(nullptr, proj::shared_ptr<proj::ProjReceiver>());
  orphan.navigationStatusCallback(1);
  EXPECT_TRUE(logs.contains("CoreController callback obj is NULL\n"));
}

class NavLink : public LinkFixture {};

TEST_F(NavLink, PhonesNextTurnBecomesARecord) {
  NavSink sink;
  proj::shared_ptr<proj::INavigationStatusCallbacks> cb(new NavCallbacks(&sink, rx));
  // The endpoint lives on the stack and is registered by address, so stop, declared after it, has
  // to end the link before the endpoint goes away.
  proj::NavigationStatusEndpoint ep(&rx->router(), 8, 1000, 64, 64, 16, proj::NAV_TYPE_ENUM, cb);
  ASSERT_TRUE(rx->registerService(&ep));
  StopLinkOnExit stop{this};
  connect();
  openChannel(9, 8);
  projproto::NavigationNextTurnEvent turn;
  turn.set_road("Main");
  turn.set_turn_side(1);
  turn.set_event(16);
  turn.set_image("IMG");
  ASSERT_TRUE(send(9, proj::NAV_MESSAGE_NEXT_TURN, turn));
  ASSERT_TRUE(sink.waitCount(1));
  // The link is still up here, so the records are read under the lock that the callback takes.
  std::lock_guard<std::mutex> l(sink.mu);
  const Bytes& r = sink.records[0];
  // 40 fixed bytes, 4 for "Main" and 3 for "IMG"; event 16 from the phone arrives as 15.
  ASSERT_EQ(r.size(), 47u);
  EXPECT_EQ(word(r, 20), 15u);
  EXPECT_EQ(std::string(r.begin() + 40, r.end()), "MainIMG");
}

}  // namespace
