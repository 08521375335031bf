// The control channel on a running link: bring-up, discovery, pings,
// bye-bye and the notifications both ways.
#include <hu/logcapture.h>

#include "link_fixture.h"

using namespace proj;
using namespace projtest;

namespace {

// The parameter picks the link under the receiver: false runs over a socket pair, true over TCP.
class BringUp : public LinkFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(BringUp, VersionHandshakeAndServiceDiscovery) {
  // Capturing starts before the link does, since the version lines checked below are logged during
  // bring-up.
  hu::LogCapture logs;
  // Registered out of order: discovery lists them by service id.
  VideoSink video(&rx->router(), 3);
  AudioSink audio(&rx->router(), 1);
  AudioSource mic(&rx->router(), 2, 1);
  video.setMediaCodecType(3);
  ASSERT_TRUE(rx->registerService(&video));
  ASSERT_TRUE(rx->registerService(&audio));
  ASSERT_TRUE(rx->registerService(&mic));
  // Declared after the services, so it is destroyed before them: the link stops while the router
  // can still reach them, also when an ASSERT returns early.
  StopLinkOnExit stop{this};
  startLink(GetParam());

  uint8_t version[10];
  ASSERT_TRUE(phone->link().readExact(version, sizeof(version), 3000));
  // Four header bytes, then the body. The 0x0006 in the header equals the six bytes that follow,
  // and the last two pairs are the major 1 and minor 5 that the log lines below name.
  EXPECT_EQ(Bytes(version, version + 10),
            (Bytes{0x00, 0x03, 0x00, 0x06, 0x00, 0x01, 0x00, 0x01, 0x00, 0x05}));
  FakePhone::Received auth;
  ASSERT_EQ(phone->handshake(5000, &auth), 0);
  EXPECT_EQ(auth.channel, 0);
  // The message that closes the handshake still travels in the clear; encryption applies to what
  // follows it.
  EXPECT_FALSE(auth.flags & fakephone::kFlagEncrypted);
  EXPECT_FALSE(auth.flags & fakephone::kFlagControl);
  EXPECT_EQ(phone->tls().version(), "TLSv1.2");
  EXPECT_TRUE(logs.contains("Starting link, car major=1 minor=5"));
  EXPECT_TRUE(logs.contains("Phone reported version major=1 minor=5"));
  // The receiver works on its own threads, so the phone being done does not prove that the wrapper
  // is already visible here.
  ASSERT_TRUE(waitFor([&] { return rx->channelManager().sslWrapper() != nullptr; }));

  projproto::ServiceDiscoveryRequest req;
  req.set_small_icon("s");
  req.set_medium_icon("m");
  req.set_large_icon("l");
  req.set_label("label");
  req.set_device_name("Pixel");
  ASSERT_TRUE(send(0, MSG_SERVICE_DISCOVERY_REQUEST, req));
  auto resp = expect<projproto::ServiceDiscoveryResponse>(0, MSG_SERVICE_DISCOVERY_RESPONSE);
  // The event joins the five strings of the request with colons, in callback order: three icons,
  // label, device name.
  EXPECT_TRUE(log.has("discovery:s:m:l:label:Pixel"));
  EXPECT_EQ(resp.make(), "Make");
  EXPECT_EQ(resp.model(), "Model");
  EXPECT_EQ(resp.year(), "2024");
  EXPECT_EQ(resp.vehicle_id(), "VIN1");
  EXPECT_EQ(resp.driver_position(), 1);
  EXPECT_EQ(resp.head_unit_make(), "HuMake");
  EXPECT_EQ(resp.head_unit_model(), "HuModel");
  EXPECT_EQ(resp.head_unit_software_build(), "build7");
  EXPECT_EQ(resp.head_unit_software_version(), "1.2");
  EXPECT_EQ(resp.session_config(), 5);
  EXPECT_EQ(resp.display_name(), "Car");
  // Presence and value are checked apart: the answer has to state false, not leave the field out.
  EXPECT_TRUE(resp.has_probe_only());
  EXPECT_FALSE(resp.probe_only());
  ASSERT_EQ(resp.services_size(), 3);
  EXPECT_EQ(resp.services(0).id(), 1);
  EXPECT_TRUE(resp.services(0).has_media_sink_service());
  EXPECT_EQ(resp.services(1).id(), 2);
  EXPECT_TRUE(resp.services(1).has_media_source_service());
  EXPECT_EQ(resp.services(2).id(), 3);
  EXPECT_EQ(resp.services(2).media_sink_service().available_type(), 3);
}

INSTANTIATE_TEST_SUITE_P(Link, BringUp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "SocketPair"; });

class Control : public LinkFixture {};

TEST_F(Control, ProbeOnlyDiscoveryHasIdentityAndNoServices) {
  AudioSink audio(&rx->router(), 4);
  ASSERT_TRUE(rx->registerService(&audio));
  StopLinkOnExit stop{this};
  // Set before the link runs, because the discovery answer is built from these fields on the
  // receiver's side once the request arrives.
  rx->controller().probeOnly = true;
  rx->controller().displayName = "";
  connect();
  ASSERT_TRUE(send(0, MSG_SERVICE_DISCOVERY_REQUEST, projproto::ServiceDiscoveryRequest()));
  auto resp = expect<projproto::ServiceDiscoveryResponse>(0, MSG_SERVICE_DISCOVERY_RESPONSE);
  EXPECT_TRUE(resp.probe_only());
  EXPECT_EQ(resp.services_size(), 0);
  EXPECT_EQ(resp.make(), "Make");
  EXPECT_TRUE(resp.has_display_name());  // set also when empty
  // Five colons with nothing between them are the five unset strings: the callback runs for a
  // probe too.
  EXPECT_TRUE(log.has("discovery:::::"));
}

TEST_F(Control, UpdateServiceTellsThePhoneOnlyAboutKnownServices) {
  NavigationStatusEndpoint nav(&rx->router(), 8, 100, 64, 64, 16, NAV_TYPE_IMAGE,
                               proj::shared_ptr<INavigationStatusCallbacks>(new NavEvents(&log)));
  ASSERT_TRUE(rx->registerService(&nav));
  StopLinkOnExit stopFirst{this};
  connect();
  NavigationStatusEndpoint replacement(&rx->router(), 8, 250, 0, 0, 0, NAV_TYPE_ENUM,
                                       proj::shared_ptr<INavigationStatusCallbacks>());
  // Service id 8 is known, so the new endpoint takes the place of nav, and the phone gets an
  // update with the interval of 250 instead of 100.
  ASSERT_TRUE(rx->updateService(&replacement));
  auto upd = expect<projproto::ServiceDiscoveryUpdate>(0, MSG_SERVICE_DISCOVERY_UPDATE);
  EXPECT_EQ(upd.service().id(), 8);
  EXPECT_EQ(upd.service().navigation_status_service().minimum_interval_ms(), 250);
  // The router holds the address of the object itself, so the replacement has to live as long as
  // the link does.
  EXPECT_EQ(rx->router().service(8), &replacement);

  NavigationStatusEndpoint unknown(&rx->router(), 9, 1, 0, 0, 0, NAV_TYPE_ENUM,
                                   proj::shared_ptr<INavigationStatusCallbacks>());
  // Locals go in reverse order, so this guard stops the link before unknown and replacement are
  // destroyed. stopFirst was declared ahead of both and alone would act too late for them.
  StopLinkOnExit stop{this};
  EXPECT_FALSE(rx->updateService(&unknown));
  EXPECT_EQ(rx->router().service(9), nullptr);
  // A refused update must not have put anything on the wire.
  EXPECT_TRUE(nothingPendingBeforePing());
}

TEST_F(Control, PingIsAnsweredWithItsStampAndData) {
  connect();
  // A bug report flag that is absent, present but false, and present and true are three different
  // inputs; data is echoed independently of them.
  struct Case {
    bool bugReportSet, bugReport, withData;
  } cases[] = {{false, false, false}, {true, false, true}, {true, true, true}, {true, true, false}};
  // Raised before each use, so the four pings carry 1001 to 1004 and every event can be told apart
  // by its stamp.
  int64_t stamp = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(stamp);
    projproto::PingRequest req;
    req.set_timestamp(++stamp);
    if (c.bugReportSet) req.set_bug_report(c.bugReport);
    // The length is given because the data starts with a zero byte, which would end a plain C
    // string at once: two escaped bytes plus seven letters make 9.
    if (c.withData) req.set_data(std::string("\x00\x01payload", 9));
    ASSERT_TRUE(send(0, MSG_PING_REQUEST, req));
    auto resp = expect<projproto::PingResponse>(0, MSG_PING_RESPONSE);
    EXPECT_EQ(resp.timestamp(), stamp);
    EXPECT_EQ(resp.has_data(), c.withData);
    if (c.withData) {
      EXPECT_EQ(resp.data(), req.data());
    }
    // Looked up without waiting, so the callback has to have run before the answer reached the
    // phone. Only a flag that is set to true may log the event.
    EXPECT_EQ(log.has(ev("bugreport", stamp)), c.bugReport);
  }
  // The phone's answer to our ping.
  rx->controller().sendPingRequest(77, true);
  auto req = expect<projproto::PingRequest>(0, MSG_PING_REQUEST);
  EXPECT_EQ(req.timestamp(), 77);
  EXPECT_TRUE(req.has_bug_report() && req.bug_report());
  projproto::PingResponse resp;
  resp.set_timestamp(77);
  ASSERT_TRUE(send(0, MSG_PING_RESPONSE, resp));
  EXPECT_TRUE(log.waitFor("pingresponse:77"));
}

// A ping asked for from the discovery callback (as the session's ping
// thread, started there, may do at once) reaches the phone after the
// discovery answer.
TEST_F(Control, PingFromTheDiscoveryCallbackFollowsTheAnswer) {
  // Asks for its ping while the discovery request is still being handled, before the base class
  // logs it. The ping therefore has to be held back until the answer is out, and the two expects
  // below read them in that order.
  struct PingingEvents : ControllerEvents {
    PingingEvents(EventLog* log, proj::Controller* c) : ControllerEvents(log), controller(c) {}
    void serviceDiscoveryRequestCallback(const std::string& a, const std::string& b,
                                         const std::string& c, const std::string& d,
                                         const std::string& e) override {
      controller->sendPingRequest(55, false);
      ControllerEvents::serviceDiscoveryRequestCallback(a, b, c, d, e);
    }
    proj::Controller* controller;
  };
  rx->controller().registerCallbacks(
      proj::shared_ptr<IControllerCallbacks>(new PingingEvents(&log, &rx->controller())));
  StopLinkOnExit stop{this};
  connect();
  ASSERT_TRUE(send(0, MSG_SERVICE_DISCOVERY_REQUEST, projproto::ServiceDiscoveryRequest()));
  expect<projproto::ServiceDiscoveryResponse>(0, MSG_SERVICE_DISCOVERY_RESPONSE);
  EXPECT_EQ(expect<projproto::PingRequest>(0, MSG_PING_REQUEST).timestamp(), 55);
  // Outside a discovery a ping goes at once.
  rx->controller().sendPingRequest(56, false);
  EXPECT_EQ(expect<projproto::PingRequest>(0, MSG_PING_REQUEST).timestamp(), 56);
}

TEST_F(Control, ByeByeBothWays) {
  connect();
  projproto::ByeByeRequest req;
  req.set_reason(3);
  ASSERT_TRUE(send(0, MSG_BYEBYE_REQUEST, req));
  ASSERT_TRUE(log.waitFor("byebye:3"));
  // The test plays the session here: it answers only after the callback has reported the phone's
  // request.
  rx->controller().sendByeByeResponse();
  expect<projproto::ByeByeResponse>(0, MSG_BYEBYE_RESPONSE);

  rx->controller().sendByeByeRequest(1);
  EXPECT_EQ(expect<projproto::ByeByeRequest>(0, MSG_BYEBYE_REQUEST).reason(), 1);
  ASSERT_TRUE(send(0, MSG_BYEBYE_RESPONSE, projproto::ByeByeResponse()));
  EXPECT_TRUE(log.waitFor("byebyeresponse"));
}

TEST_F(Control, PhoneNotificationsReachTheirCallbacks) {
  connect();
  projproto::NavFocusRequestNotification nav;
  nav.set_focus_type(2);
  projproto::VoiceSessionNotification voice;
  voice.set_status(1);
  projproto::AudioFocusRequestNotification audio;
  audio.set_request(4);
  projproto::UserSwitchRequest sw;
  sw.mutable_selected_device()->set_device_name("Other phone");
  sw.mutable_selected_device()->set_device_id(12);
  projproto::BatteryStatusNotification battery;
  battery.set_battery_level(55);
  battery.set_time_remaining(3600);
  battery.set_battery_critical(true);
  // A null body sends the bare message type. For the user switch this still parses, as a message
  // with every field unset, so the event shows an empty name and id 0.
  struct Case {
    uint16_t type;
    const google::protobuf::MessageLite* body;
    std::string event;
  } cases[] = {
      {MSG_NAV_FOCUS_REQUEST, &nav, "navfocus:2"},
      {MSG_VOICE_SESSION_NOTIFICATION, &voice, "voice:1"},
      {MSG_AUDIO_FOCUS_REQUEST, &audio, "audiofocus:4"},
      {MSG_CAR_CONNECTED_DEVICES_REQUEST, nullptr, "devicesrequest"},
      {MSG_USER_SWITCH_REQUEST, &sw, "userswitch:Other phone:12"},
      {MSG_USER_SWITCH_REQUEST, nullptr, "userswitch::0"},
      {MSG_BATTERY_STATUS_NOTIFICATION, &battery, "battery:55:3600:1"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const Bytes msg = c.body ? fakephone::message(c.type, *c.body) : fakephone::rawMessage(c.type);
    ASSERT_TRUE(sendRawMsg(0, msg));
    // Waiting for exactly one more event makes the last entry belong to this case. It relies on
    // the connect above leaving the log empty.
    ASSERT_TRUE(log.waitCount(++n));
    EXPECT_EQ(log.all().back(), c.event);
  }
  // These notifications are one-way, so the phone must not find an answer to any of them.
  EXPECT_TRUE(nothingPendingBeforePing());
}

TEST_F(Control, HeadUnitNotificationsDecodeAtThePhone) {
  connect();
  Controller& c = rx->controller();

  c.setNavigationFocus(1);
  EXPECT_EQ(expect<projproto::NavFocusNotification>(0, MSG_NAV_FOCUS_NOTIFICATION).focus_type(), 1);

  c.setAudioFocus(7, true);
  auto af = expect<projproto::AudioFocusNotification>(0, MSG_AUDIO_FOCUS_NOTIFICATION);
  EXPECT_EQ(af.focus_state(), 7);
  EXPECT_TRUE(af.unsolicited());

  // Names go as the UTF-8 a protobuf string is.
  c.sendCarConnectedDevices({{"A", 1}, {"B\xFF", 2}}, false, true);
  auto cd = expect<projproto::CarConnectedDevices>(0, MSG_CAR_CONNECTED_DEVICES);
  ASSERT_EQ(cd.connected_devices_size(), 2);
  EXPECT_EQ(cd.connected_devices(0).device_name(), "A");
  // 0xFF can't occur in UTF-8, so it became U+FFFD, which is encoded as EF BF BD; the valid letter
  // before it is untouched.
  EXPECT_EQ(cd.connected_devices(1).device_name(), "B\xEF\xBF\xBD");
  EXPECT_EQ(cd.connected_devices(1).device_id(), 2);
  EXPECT_FALSE(cd.unsolicited());
  EXPECT_TRUE(cd.final_list());

  c.setCallAvailability(true);
  EXPECT_TRUE(expect<projproto::CallAvailabilityStatus>(0, MSG_CALL_AVAILABILITY_STATUS)
                  .call_available());

  c.sendUserSwitchResponse(-2, {"Oth\xC3\x28r", 9});
  auto us = expect<projproto::UserSwitchResponse>(0, MSG_USER_SWITCH_RESPONSE);
  EXPECT_EQ(us.status(), -2);
  // 0xC3 opens a two-byte sequence, but 0x28 can't continue it. Only the 0xC3 is replaced, and
  // 0x28 stays as the opening parenthesis.
  EXPECT_EQ(us.selected_device().device_name(), "Oth\xEF\xBF\xBD(r");
  EXPECT_EQ(us.selected_device().device_id(), 9);
}

TEST_F(Control, MessagesNotMeantForTheHeadUnitAreUnexpected) {
  connect();
  // Each of these types is answered as unexpected on channel 0 instead of ending the link, so the
  // loop can go on with the same session.
  for (uint16_t type : {4, 6, 14, 21, 24, 26, 0x8001, 1}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(sendRawMsg(0, fakephone::rawMessage(type)));
    expectUnexpected(0, true);
  }
  // A second version answer or handshake record once the session is up.
  ASSERT_TRUE(sendRawMsg(0, fakephone::versionResponse(1, 5, 0)));
  expectUnexpected(0, true);
  ASSERT_TRUE(sendRawMsg(0, fakephone::rawMessage(3, Bytes(20, 0x16))));
  expectUnexpected(0, true);
  // A body that does not parse.
  ASSERT_TRUE(sendRawMsg(0, fakephone::rawMessage(MSG_BATTERY_STATUS_NOTIFICATION, {0xFF})));
  // A lone 0xFF is a protobuf tag whose top bit promises another byte, so the parse fails at the
  // end of the body.
  expectUnexpected(0, true);
  // The failed parse must stop the message before it reaches the callback.
  EXPECT_FALSE(log.any("battery"));
  EXPECT_TRUE(rx->channelManager().isRunning());
}

// A phone that reads nothing while it keeps sending pings with a payload:
// their echoes wait for it until the bound, and not a byte past it; then
// the link ends, once, with the bound's reason.
TEST_F(Control, PhoneThatStopsReadingIsCutOffAtTheQueueBound) {
  hu::LogCapture logs;
  // Equals 262144, the number in the log line looked for below.
  constexpr size_t kBound = 256 * 1024;
  rx->channelManager().setOutgoingQueueLimit(kBound);
  // A small receive buffer lets the phone's socket absorb little, so the echoes soon back up into
  // the head unit's queue. It has to be set before connect.
  phoneReceiveBuffer = 4096;
  connect(true);
  projproto::PingRequest ping;
  ping.set_data(std::string(16 * 1024, 'p'));
  // 32 MB at most: far beyond the bound and every socket buffer on the way.
  int sent = 0;
  // Stops as soon as a transport thread has seen the full queue and stopped the link; the count of
  // 2000 only keeps the loop from running forever.
  for (; sent < 2000 && !transport->isStopRequested(); sent++) {
    ping.set_timestamp(sent);
    // A send may fail because the link has just gone down. That is no error here, as the wait
    // below checks for the stop.
    if (!send(0, MSG_PING_REQUEST, ping)) break;
  }
  ASSERT_TRUE(waitFor([&] { return transport->isStopRequested(); }, 10000)) << sent << " pings";
  // Joined from another thread, so the test can put a time limit on it: a writer still stuck in a
  // write would show as a timeout.
  auto exited = std::async(std::launch::async, [&] { transport->waitForExit(); });
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The reader and writer have been joined, so the queue's figures no longer change.
  ChannelManager& cm = rx->channelManager();
  EXPECT_LE(cm.peakQueuedOutgoingBytes(), kBound);
  // An echo is as large as the ping plus two bytes of type, and the queue must have had no room
  // for one more. With payloads of 16 KiB, sixteen echoes exceed 256 KiB by their overhead, so
  // about fifteen fit.
  EXPECT_GT(cm.peakQueuedOutgoingBytes(), kBound - ping.ByteSizeLong() - 2);
  EXPECT_TRUE(cm.outgoingQueueFull());
  // Compares the whole log, so a second error or any other event would fail too.
  EXPECT_EQ(log.all(), std::vector<std::string>{ev("error", STATUS_OUTGOING_QUEUE_FULL)});
  EXPECT_EQ(logs.find("would pass the bound of 262144 bytes").size(), 1u);
  // The reader ends the link the same way for a framing error and for a full queue; the reason
  // reported must be the queue.
  EXPECT_FALSE(logs.contains("Sending Framing Error notification!"));
  // The phone reads what reached its socket, then the end of the link.
  transport->closeFd();
  EXPECT_TRUE(phone->link().waitClosed(10000));
}

TEST_F(Control, WithoutCallbacksMessagesAreDroppedWithALogLine) {
  hu::LogCapture logs;
  // A receiver whose session gave no callbacks.
  proj::shared_ptr<ProjReceiver> bare(new ProjReceiver);
  // The bare receiver needs its own credentials, or the TLS handshake in connect could not
  // succeed.
  ASSERT_TRUE(bare->controller().setClientCreds(pki.rootCertPem().c_str(), hu.certPem.c_str(),
                                                hu.keyPem.c_str()));
  ASSERT_TRUE(bare->init(proj::shared_ptr<IControllerCallbacks>()));
  // Swapped in before connect, so the link is built on the receiver without callbacks.
  rx = bare;
  connect();
  projproto::BatteryStatusNotification battery;
  battery.set_battery_level(1);
  ASSERT_TRUE(send(0, MSG_BATTERY_STATUS_NOTIFICATION, battery));
  ASSERT_TRUE(waitFor([&] { return logs.contains("no callbacks"); }));
  // A dropped message costs only itself: the session keeps running.
  EXPECT_TRUE(rx->channelManager().isRunning());
}

}  // namespace
