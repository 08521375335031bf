// Input source: key binding, reports to the phone, touch devices and the
// touch-pad sensitivity update, over a link to the fake phone.
#include <projproto/input.pb.h>

#include <functional>

#include "link_fixture.h"

using namespace proj;
using namespace projtest;

namespace {

constexpr uint8_t kChannel = 5;

// A head unit with a touch screen and four supported keys, but no touch pad. The endpoint has
// service id 2 and is registered before any test connects; up() then maps channel 5 to it.
class Input : public LinkFixture {
 protected:
  InputSource input{&rx->router(), 2};

  void SetUp() override {
    LinkFixture::SetUp();
    input.setTouchScreen(800, 480, TOUCHSCREEN_CAPACITIVE, false);
    // Supporting a key only makes it available for binding. The phone still has to ask for it
    // before a report with that code is accepted.
    for (int code : {19, 3, 84, 65}) input.addSupportedKeyCode(code);
    ASSERT_TRUE(rx->registerService(&input));
  }
  void up() {
    connect();
    openChannel(kChannel, 2);
  }
  // Sends a key binding request and returns the status answered.
  int bind(std::vector<int> codes) {
    // The answer is read from the same channel right away, so reports sent earlier must have been
    // taken off the link before this is called.
    projproto::KeyBindingRequest req;
    for (int c : codes) req.add_keycodes(c);
    EXPECT_TRUE(send(kChannel, INPUT_MESSAGE_KEY_BINDING_REQUEST, req));
    return expect<projproto::KeyBindingResponse>(kChannel, INPUT_MESSAGE_KEY_BINDING_RESPONSE)
        .status();
  }
  projproto::InputReport report() {
    return expect<projproto::InputReport>(kChannel, INPUT_MESSAGE_REPORT);
  }
};

// One key-like report of each kind for a code, and what the phone must see.
struct KeyReport {
  const char* name;
  std::function<int(InputSource&, uint32_t code)> send;
  std::function<void(const projproto::InputReport&, uint32_t code)> check;
};

std::vector<KeyReport> keyReports() {
  // The code is a parameter, so the same five reports run with 3 before any binding, then with 19
  // when bound and 65 when not. Most entries check their own timestamp, which tells a stale report
  // from the expected one.
  return {
      {"key", [](InputSource& in, uint32_t code) { return in.reportKey(1001, code, true, 0x41); },
       [](const projproto::InputReport& r, uint32_t code) {
         EXPECT_EQ(r.timestamp(), 1001u);
         ASSERT_EQ(r.key_event().keys_size(), 1);
         const auto& k = r.key_event().keys(0);
         EXPECT_EQ(k.keycode(), code);
         EXPECT_TRUE(k.down());
         EXPECT_EQ(k.metastate(), 0x41u);
         // An ordinary key press carries no long-press mark, and one report holds one kind of
         // event only.
         EXPECT_FALSE(k.longpress());
         EXPECT_FALSE(r.has_touch_event() || r.has_relative_event() || r.has_absolute_event());
       }},
      {"key up", [](InputSource& in, uint32_t code) { return in.reportKey(1002, code, false, 0); },
       [](const projproto::InputReport& r, uint32_t code) {
         ASSERT_EQ(r.key_event().keys_size(), 1);
         EXPECT_EQ(r.key_event().keys(0).keycode(), code);
         EXPECT_FALSE(r.key_event().keys(0).down());
         // The field is present even though its value is false, so the phone can tell "not a long
         // press" from "not said".
         EXPECT_TRUE(r.key_event().keys(0).has_longpress());
       }},
      {"long press",
       [](InputSource& in, uint32_t code) { return in.reportKeyLongPress(1003, code, 2); },
       [](const projproto::InputReport& r, uint32_t code) {
         EXPECT_EQ(r.timestamp(), 1003u);
         ASSERT_EQ(r.key_event().keys_size(), 1);
         const auto& k = r.key_event().keys(0);
         EXPECT_EQ(k.keycode(), code);
         EXPECT_TRUE(k.down());
         EXPECT_TRUE(k.longpress());
         EXPECT_EQ(k.metastate(), 2u);
       }},
      {"relative", [](InputSource& in, uint32_t code) { return in.reportRelative(1004, code, -3); },
       [](const projproto::InputReport& r, uint32_t code) {
         EXPECT_EQ(r.timestamp(), 1004u);
         ASSERT_EQ(r.relative_event().data_size(), 1);
         EXPECT_EQ(r.relative_event().data(0).keycode(), code);
         EXPECT_EQ(r.relative_event().data(0).delta(), -3);
         EXPECT_FALSE(r.has_key_event());
       }},
      {"absolute", [](InputSource& in, uint32_t code) { return in.reportAbsolute(1005, code, 77); },
       [](const projproto::InputReport& r, uint32_t code) {
         EXPECT_EQ(r.timestamp(), 1005u);
         ASSERT_EQ(r.absolute_event().data_size(), 1);
         EXPECT_EQ(r.absolute_event().data(0).keycode(), code);
         EXPECT_EQ(r.absolute_event().data(0).value(), 77);
         EXPECT_FALSE(r.has_key_event());
       }},
  };
}

TEST_F(Input, KeyReportsFollowTheBoundSet) {
  up();
  // Before any binding every key-like report is refused and nothing is sent.
  for (const KeyReport& k : keyReports()) {
    SCOPED_TRACE(k.name);
    // Code 3 is supported, yet without a binding the call fails with a status the caller can act
    // on.
    EXPECT_EQ(k.send(input, 3), STATUS_KEYCODE_NOT_BOUND);
  }
  EXPECT_TRUE(nothingPendingBeforePing());

  // The repeated 3 is harmless: the codes end up in a set, and the request is answered with 0.
  EXPECT_EQ(bind({3, 19, 3}), 0);
  EXPECT_EQ(input.boundKeyCodes(), (std::set<int>{3, 19}));
  for (const KeyReport& k : keyReports()) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(k.send(input, 19), 0);
    k.check(report(), 19);
    // A refused report must leave no trace on the link. The ping check after the loop covers all
    // five refusals at once.
    EXPECT_EQ(k.send(input, 65), STATUS_KEYCODE_NOT_BOUND);  // supported, not bound
  }
  EXPECT_TRUE(nothingPendingBeforePing());

  // One unsupported code refuses the whole request and keeps the old set.
  EXPECT_EQ(bind({3, 4}), STATUS_KEYCODE_NOT_BOUND);
  EXPECT_EQ(input.boundKeyCodes(), (std::set<int>{3, 19}));
  EXPECT_TRUE(input.isBound(19));
  EXPECT_FALSE(input.isBound(4));

  // A new set replaces the old one; an empty one unbinds everything.
  EXPECT_EQ(bind({84}), 0);
  EXPECT_FALSE(input.isBound(3));
  EXPECT_EQ(input.reportKey(1, 84, true, 0), 0);
  // Takes the report off the link; otherwise it would arrive ahead of the answer that the next
  // bind() expects.
  report();
  EXPECT_EQ(bind({}), 0);
  EXPECT_TRUE(input.boundKeyCodes().empty());
  EXPECT_EQ(input.reportKey(1, 84, true, 0), STATUS_KEYCODE_NOT_BOUND);
  EXPECT_TRUE(nothingPendingBeforePing());
}

TEST_F(Input, TouchPointersKeepArrayOrder) {
  up();
  // The ids fall from 7 to 2, so any sorting by id would show up below. The three arrays are read
  // in parallel, with entry i of each describing one pointer.
  const uint32_t ids[] = {7, 2};
  const uint32_t xs[] = {10, 700};
  const uint32_t ys[] = {20, 400};
  ASSERT_EQ(input.reportTouch(555, 2, ids, xs, ys, 5, 1), 0);
  projproto::InputReport r = report();
  EXPECT_EQ(r.timestamp(), 555u);
  ASSERT_TRUE(r.has_touch_event());
  // Touch screen and touch pad reports use separate fields of the same message, and the phone
  // tells the devices apart by which one is set.
  EXPECT_FALSE(r.has_touchpad_event());
  const auto& t = r.touch_event();
  ASSERT_EQ(t.pointer_data_size(), 2);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(t.pointer_data(i).pointer_id(), ids[i]);
    EXPECT_EQ(t.pointer_data(i).x(), xs[i]);
    EXPECT_EQ(t.pointer_data(i).y(), ys[i]);
  }
  EXPECT_EQ(t.action(), 5);
  EXPECT_EQ(t.action_index(), 1u);

  // No touch pad here; no coordinates for a count is refused as well.
  EXPECT_EQ(input.reportTouchPad(556, 2, ids, xs, ys, 0, 0), STATUS_INVALID_INPUT);
  EXPECT_EQ(input.reportTouch(557, 1, ids, nullptr, ys, 0, 0), STATUS_INVALID_INPUT);
  // 5 would be a valid sensitivity; it is refused because this unit has no touch pad.
  EXPECT_EQ(input.updateTouchPadUiSensitivity(5), STATUS_INVALID_INPUT);
  EXPECT_TRUE(nothingPendingBeforePing());

  // A closed channel drops reports without an error.
  ASSERT_TRUE(phone->sendMessage(kChannel, fakephone::channelCloseNotification(), true, true));
  // The close is handled away from the test's own thread, so the state is polled. Reporting at
  // once could still find the channel open.
  ASSERT_TRUE(waitFor([&] { return !input.isChannelOpen(); }));
  // The return value is 0 as for a sent report, so a caller cannot tell from it that nothing went
  // out.
  EXPECT_EQ(input.reportTouch(558, 2, ids, xs, ys, 0, 0), 0);
  EXPECT_TRUE(nothingPendingBeforePing());
}

TEST_F(Input, PhoneMessagesItDoesNotHandleAreUnexpected) {
  up();
  projproto::InputFeedback feedback;
  feedback.set_event(1);
  // This message is well formed and of a known type, but the input source does not act on
  // feedback, so it is answered as unexpected.
  ASSERT_TRUE(send(kChannel, INPUT_MESSAGE_FEEDBACK, feedback));
  expectUnexpected(kChannel, true);
  // Its own outbound type, an unknown one, and a body cut short.
  for (const Bytes& m : {fakephone::rawMessage(INPUT_MESSAGE_REPORT), fakephone::rawMessage(0x8009),
                         fakephone::rawMessage(INPUT_MESSAGE_KEY_BINDING_REQUEST, {0x08})}) {
    // The last of the three bodies holds only 0x08, a protobuf tag without its value, and so fails
    // to parse. It must not count as an empty request, which would be valid and unbind everything.
    ASSERT_TRUE(sendRawMsg(kChannel, m));
    expectUnexpected(kChannel, true);
  }
  EXPECT_TRUE(input.boundKeyCodes().empty());
}

// A head unit with a touch pad only.
class TouchPadInput : public LinkFixture {
 protected:
  InputSource input{&rx->router(), 2};
  void SetUp() override {
    LinkFixture::SetUp();
    // The arguments are width and height, UI navigation, physical width and height, absolute UI,
    // tap as select, and sensitivity. The final 4 is the value that has to survive the refused
    // updates below.
    input.setTouchPad(300, 200, true, 60, 40, false, true, 4);
    ASSERT_TRUE(rx->registerService(&input));
  }
};

TEST_F(TouchPadInput, SensitivityChangeReachesThePhoneAsUpdate) {
  connect();
  openChannel(kChannel, 2);
  const uint32_t id = 0, x = 30, y = 40;
  ASSERT_EQ(input.reportTouchPad(9, 1, &id, &x, &y, 0, 0), 0);
  auto r = expect<projproto::InputReport>(kChannel, INPUT_MESSAGE_REPORT);
  ASSERT_TRUE(r.has_touchpad_event());
  EXPECT_FALSE(r.has_touch_event());
  EXPECT_EQ(r.touchpad_event().pointer_data(0).y(), 40u);
  // The mirror of the other fixture: with no touch screen configured, a screen report is refused.
  EXPECT_EQ(input.reportTouch(9, 1, &id, &x, &y, 0, 0), STATUS_INVALID_INPUT);

  // Valid values run from 1 to 10. 0 and 11 lie just outside, and a refused value leaves the old
  // one in place.
  for (int bad : {0, 11, -1}) {
    EXPECT_EQ(input.updateTouchPadUiSensitivity(bad), STATUS_INVALID_INPUT) << bad;
    EXPECT_EQ(input.touchPadSensitivity(), 4);
  }
  ASSERT_EQ(input.updateTouchPadUiSensitivity(10), 0);
  // Changing the value and telling the phone are two steps. updateService() sends the description
  // of this one service on channel 0, and it must come after the change to carry the 10.
  ASSERT_TRUE(rx->updateService(&input));
  auto update = expect<projproto::ServiceDiscoveryUpdate>(0, MSG_SERVICE_DISCOVERY_UPDATE);
  ASSERT_TRUE(update.has_service());
  EXPECT_EQ(update.service().id(), 2);
  ASSERT_EQ(update.service().input_source_service().touchpad_size(), 1);
  EXPECT_EQ(update.service().input_source_service().touchpad(0).sensitivity(), 10);
}

TEST(InputDiscovery, DevicesAndKeysAsConfigured) {
  InputSource both(nullptr, 2);
  // The codes are added out of order and 3 twice. They are announced sorted and once each, as 3,
  // 19, 84.
  for (int code : {84, 3, 19, 3}) both.addSupportedKeyCode(code);
  both.setTouchScreen(1280, 720, TOUCHSCREEN_RESISTIVE, true);
  both.setTouchPad(300, 200, true, 60, 40, true, false, 6);
  projproto::ServiceDiscoveryResponse resp;
  both.addDiscoveryInfo(&resp);
  ASSERT_EQ(resp.services_size(), 1);
  EXPECT_EQ(resp.services(0).id(), 2);
  const auto& in = resp.services(0).input_source_service();
  EXPECT_EQ(std::vector<int>(in.keycodes_supported().begin(), in.keycodes_supported().end()),
            (std::vector<int>{3, 19, 84}));
  ASSERT_EQ(in.touchscreen_size(), 1);
  EXPECT_EQ(in.touchscreen(0).width(), 1280);
  EXPECT_EQ(in.touchscreen(0).height(), 720);
  // TOUCHSCREEN_RESISTIVE is announced as 2.
  EXPECT_EQ(in.touchscreen(0).type(), 2);
  EXPECT_TRUE(in.touchscreen(0).is_secondary());
  ASSERT_EQ(in.touchpad_size(), 1);
  const auto& tp = in.touchpad(0);
  EXPECT_EQ(tp.width(), 300);
  EXPECT_EQ(tp.height(), 200);
  EXPECT_TRUE(tp.ui_navigation());
  EXPECT_EQ(tp.physical_width(), 60);
  EXPECT_EQ(tp.physical_height(), 40);
  EXPECT_TRUE(tp.ui_absolute());
  EXPECT_FALSE(tp.tap_as_select());
  EXPECT_EQ(tp.sensitivity(), 6);
  EXPECT_EQ(in.feedback_events_supported_size(), 0);

  // Without any device set up, the service is still announced but both lists stay empty, so the
  // phone is not offered a touch device of size zero.
  InputSource keysOnly(nullptr, 2);
  projproto::ServiceDiscoveryResponse bare;
  keysOnly.addDiscoveryInfo(&bare);
  EXPECT_EQ(bare.services(0).input_source_service().touchscreen_size(), 0);
  EXPECT_EQ(bare.services(0).input_source_service().touchpad_size(), 0);
}

// Bindings change on the reader thread while a session thread reports: no
// report may crash, and each one is either sent or refused as unbound.
TEST_F(Input, BindingsRacingReportsNeverCrash) {
  up();
  constexpr int kReports = 400;
  constexpr int kBindings = 200;
  std::atomic<bool> go{false};
  // Plain ints are enough: only the session thread writes them, and the test reads them after
  // join().
  int sent = 0, refused = 0, other = 0;
  std::thread session([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kReports; i++) {
      // Code 3 is the one that the other thread keeps binding and unbinding. Anything but success
      // or "not bound" goes into other, which must stay 0.
      const int r = input.reportKey(static_cast<uint64_t>(i), 3, (i & 1) != 0, 0);
      (r == 0 ? sent : r == STATUS_KEYCODE_NOT_BOUND ? refused : other)++;
    }
  });
  // The endpoint's own handler stands in for the reader thread here, so
  // that the two threads meet often.
  go.store(true);
  for (int i = 0; i < kBindings; i++) {
    projproto::KeyBindingRequest req;
    // Even rounds bind all four keys and odd rounds send an empty request, so code 3 switches
    // between bound and unbound 200 times while 400 reports are made.
    if (i % 2 == 0) {
      for (int c : {3, 19, 65, 84}) req.add_keycodes(c);
    }
    EXPECT_EQ(input.handleKeyBindingRequest(req), STATUS_SUCCESS);
  }
  // The join comes before the counters are read and before the expected number of messages is
  // worked out from sent.
  session.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(sent + refused, kReports);

  // Channels are served in turn, so count rather than wait for a ping.
  int reports = 0, responses = 0;
  // Each accepted report and each of the 200 requests puts one message on the link. If 250 reports
  // got through, exactly 450 messages must arrive, in whatever order the two threads produced
  // them.
  for (int i = 0; i < sent + kBindings; i++) {
    FakePhone::Received r;
    ASSERT_TRUE(phone->receive(&r, 5000)) << "after " << i;
    const int type = fakephone::messageType(r.message);
    if (type == INPUT_MESSAGE_REPORT) reports++;
    if (type == INPUT_MESSAGE_KEY_BINDING_RESPONSE) responses++;
  }
  EXPECT_EQ(reports, sent);
  EXPECT_EQ(responses, kBindings);
  // With the expected messages taken, nothing may be left over. A refused report that was sent all
  // the same would show up here.
  EXPECT_TRUE(nothingPendingBeforePing());
}

}  // namespace
