// Navigation status over a link, and what each endpoint announces in
// service discovery.
#include <hu/logcapture.h>

#include "link_fixture.h"

using namespace proj;
using namespace projtest;

namespace {

// Service id 8 is the first number given to nav, and the tests use that id again when they open a
// channel for it. The endpoint takes rx->router() while the fixture object is being constructed,
// so LinkFixture must already hold rx before SetUp() runs.
class Navigation : public LinkFixture {
 protected:
  NavigationStatusEndpoint nav{&rx->router(), 8, 500, 256, 256, 32, NAV_TYPE_IMAGE,
                               proj::shared_ptr<INavigationStatusCallbacks>(new NavEvents(&log))};
  // The base SetUp() runs first, then the endpoint is registered. Each test calls connect()
  // itself, so the service is in place before the link comes up.
  void SetUp() override {
    LinkFixture::SetUp();
    ASSERT_TRUE(rx->registerService(&nav));
  }
};

// Runs each message the phone can send through the link and compares the text NavEvents logs. A
// turn is logged as road, side, event, image, angle and number, so "turn:Main St:2:3:[PNG]:90:4"
// means side 2, event 3, angle 90, number 4.
TEST_F(Navigation, PhoneMessagesReachTheCallbacks) {
  connect();
  openChannel(9, 8);

  projproto::NavigationStatus status;
  status.set_status(1);
  projproto::NavigationNextTurnEvent full;
  full.set_road("Main St");
  full.set_turn_side(2);
  full.set_event(3);
  full.set_image("PNG");
  full.set_turn_number(4);
  full.set_turn_angle(90);
  // Side, image, number and angle stay unset here. The callback still gets values for them: 0 for
  // the side, an empty image, and -1 for both angle and number.
  projproto::NavigationNextTurnEvent bare;
  bare.set_road("Side Rd");
  bare.set_event(1);
  projproto::NavigationNextTurnDistanceEvent dist;
  dist.set_distance_meters(150);
  dist.set_time_to_turn_seconds(12);
  dist.set_display_distance_e3(150000);
  // The three distance messages differ only in the display unit: absent in dist, 0 in unit0 and 2
  // in unit2. Only the last leads to a callback, so a missing unit and a zero unit are treated
  // alike.
  projproto::NavigationNextTurnDistanceEvent unit0 = dist;
  unit0.set_display_distance_unit(0);
  projproto::NavigationNextTurnDistanceEvent unit2 = dist;
  unit2.set_display_distance_unit(2);

  struct Case {
    uint16_t type;
    const google::protobuf::MessageLite* body;
    const char* event;  // null: no callback
  } cases[] = {
      {NAV_MESSAGE_STATUS, &status, "navstatus:1"},
      {NAV_MESSAGE_NEXT_TURN, &full, "turn:Main St:2:3:[PNG]:90:4"},
      {NAV_MESSAGE_NEXT_TURN, &bare, "turn:Side Rd:0:1:[]:-1:-1"},
      {NAV_MESSAGE_NEXT_TURN_DISTANCE, &dist, nullptr},
      {NAV_MESSAGE_NEXT_TURN_DISTANCE, &unit0, nullptr},
      {NAV_MESSAGE_NEXT_TURN_DISTANCE, &unit2, "distance:150:12:150000:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event ? c.event : "none");
    // Counting entries before and after shows that a message adds one entry or none at all, which
    // looking at the last entry alone would not.
    const size_t before = log.all().size();
    ASSERT_TRUE(send(9, c.type, *c.body));
    // Besides showing that the phone got no answer, this exchange is the only wait before the log
    // is read, so the order of these two steps matters.
    EXPECT_TRUE(nothingPendingBeforePing());
    auto all = log.all();
    if (c.event) {
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back(), c.event);
    } else {
      EXPECT_EQ(all.size(), before);
    }
  }

  // Start and stop go to the phone; its own types come back unexpected.
  nav.start();
  EXPECT_EQ(next().message, fakephone::rawMessage(NAV_MESSAGE_START));
  nav.stop();
  EXPECT_EQ(next().message, fakephone::rawMessage(NAV_MESSAGE_STOP));
  // The first element is written as int{...} because a braced list in a range-for needs a single
  // element type. The cast below brings it back to the 16 bits of a message type.
  for (int type : {int{NAV_MESSAGE_START}, 0x8006}) {
    ASSERT_TRUE(sendRawMsg(9, fakephone::rawMessage(static_cast<uint16_t>(type))));
    expectUnexpected(9, true);
  }
  // 0x08 is the protobuf tag of field 1 as a varint. With no value byte after it the body cannot
  // be parsed, so a known type is answered like an unknown one.
  ASSERT_TRUE(sendRawMsg(9, fakephone::rawMessage(NAV_MESSAGE_STATUS, {0x08})));  // truncated
  expectUnexpected(9, true);
}

TEST_F(Navigation, WithoutCallbacksNothingIsCalled) {
  hu::LogCapture logs;
  NavigationStatusEndpoint silent(&rx->router(), 10, 0, 0, 0, 0, NAV_TYPE_ENUM,
                                  proj::shared_ptr<INavigationStatusCallbacks>());
  ASSERT_TRUE(rx->registerService(&silent));
  // Declared after silent, so it is destroyed before it. The receiver was given only the address
  // of this local endpoint, which therefore has to outlive the running link.
  StopLinkOnExit stop{this};
  connect();
  openChannel(11, 10);
  projproto::NavigationStatus status;
  status.set_status(2);
  // The message itself is valid and its type is handled. Without callbacks it ends in a log line,
  // and the phone is not told that it was unexpected.
  ASSERT_TRUE(send(11, NAV_MESSAGE_STATUS, status));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_TRUE(logs.contains("no callbacks"));
}

// ---- discovery descriptions, straight from the endpoints ----

projproto::Service describe(ProtocolEndpointBase& e) {
  projproto::ServiceDiscoveryResponse r;
  e.addDiscoveryInfo(&r);
  // An EXPECT rather than an ASSERT, since a gtest ASSERT returns without a value and this
  // function returns a Service. The size test below then keeps an empty response from being
  // indexed.
  EXPECT_EQ(r.services_size(), 1);
  return r.services_size() ? r.services(0) : projproto::Service();
}

TEST(Discovery, NavigationImageOptionsOnlyForImages) {
  // Height comes before width in the constructor: 100, 200, 24 is announced as height 100, width
  // 200 and 24 bits of colour depth. A null router is enough because only the description is asked
  // for.
  NavigationStatusEndpoint images(nullptr, 8, 500, 100, 200, 24, NAV_TYPE_IMAGE,
                                  proj::shared_ptr<INavigationStatusCallbacks>());
  NavigationStatusEndpoint events(nullptr, 8, 300, 100, 200, 24, NAV_TYPE_ENUM,
                                  proj::shared_ptr<INavigationStatusCallbacks>());
  auto s = describe(images);
  EXPECT_EQ(s.id(), 8);
  const auto& n = s.navigation_status_service();
  EXPECT_EQ(n.minimum_interval_ms(), 500);
  EXPECT_EQ(n.type(), 1);
  ASSERT_TRUE(n.has_image_options());
  EXPECT_EQ(n.image_options().height(), 100);
  EXPECT_EQ(n.image_options().width(), 200);
  EXPECT_EQ(n.image_options().colour_depth_bits(), 24);
  // n refers into s, so it must not be relied on after this assignment. The second endpoint got
  // the same sizes as the first, yet its NAV_TYPE_ENUM leaves the image options out.
  s = describe(events);
  EXPECT_EQ(s.navigation_status_service().type(), 2);
  EXPECT_FALSE(s.navigation_status_service().has_image_options());
}

TEST(Discovery, VideoConfigurationsAndViewingDistance) {
  VideoSink video(nullptr, 1);
  video.setMediaCodecType(3);
  // The return value is the index of the new configuration, 0 and then 1, and the same index finds
  // it in the announced list.
  EXPECT_EQ(video.addSupportedConfiguration(1, 60, 10, 20, 160, 170, 2, 10000), 0);
  EXPECT_EQ(video.addSupportedConfiguration(3, 30, 0, 0, 240, 250, 0, 0), 1);
  auto s = describe(video);
  ASSERT_TRUE(s.has_media_sink_service());
  const auto& m = s.media_sink_service();
  EXPECT_EQ(m.available_type(), 3);
  ASSERT_EQ(m.video_configs_size(), 2);
  const auto& c = m.video_configs(0);
  EXPECT_EQ(c.codec_resolution(), 1);
  // The frame rate goes out as a code and not as the number passed in: 60 becomes 1 and, in the
  // second configuration, 30 becomes 2.
  EXPECT_EQ(c.frame_rate(), 1);
  EXPECT_EQ(c.width_margin(), 10);
  EXPECT_EQ(c.height_margin(), 20);
  EXPECT_EQ(c.density(), 160);
  EXPECT_EQ(c.real_density(), 170);
  EXPECT_EQ(c.decoder_additional_depth(), 2);
  EXPECT_EQ(c.pixel_aspect_ratio(), 10000);
  EXPECT_FALSE(c.has_viewing_distance());
  EXPECT_EQ(m.video_configs(1).frame_rate(), 2);
  // Set after both configurations were added, the distance still appears in one of them, so
  // describing the sink again picks up later changes.
  video.setViewingDistance(700);
  s = describe(video);
  EXPECT_EQ(s.media_sink_service().video_configs(1).viewing_distance(), 700);
}

TEST(Discovery, AudioSinkSourceAndWifi) {
  AudioSink sink(nullptr, 4);
  sink.setMediaCodecType(1);
  sink.setAudioStreamType(3);
  EXPECT_EQ(sink.addSupportedConfiguration(48000, 16, 2), 0);
  EXPECT_EQ(sink.addSupportedConfiguration(16000, 16, 1), 1);
  auto s = describe(sink);
  EXPECT_EQ(s.media_sink_service().available_type(), 1);
  EXPECT_EQ(s.media_sink_service().audio_type(), 3);
  ASSERT_EQ(s.media_sink_service().audio_configs_size(), 2);
  EXPECT_EQ(s.media_sink_service().audio_configs(1).sample_rate(), 16000u);
  EXPECT_EQ(s.media_sink_service().audio_configs(1).channels(), 1u);

  AudioSource mic(nullptr, 3, 1);
  // The arguments are sample rate, bits per sample and channels. The codec type 1 announced below
  // comes from the constructor's last argument.
  mic.setConfig(16000, 16, 1);
  s = describe(mic);
  EXPECT_EQ(s.id(), 3);
  EXPECT_EQ(s.media_source_service().available_type(), 1);
  EXPECT_EQ(s.media_source_service().audio_config().sample_rate(), 16000u);
  EXPECT_EQ(s.media_source_service().audio_config().bits_per_sample(), 16u);

  WifiProjectionEndpoint wifi(nullptr, 14, "AA:BB:CC:DD:EE:FF");
  s = describe(wifi);
  EXPECT_EQ(s.id(), 14);
  EXPECT_EQ(s.wifi_projection_service().bssid(), "AA:BB:CC:DD:EE:FF");
}

TEST(ReceiverInit, OnlyChannelZeroExistsForTheController) {
  proj::shared_ptr<ProjReceiver> rx(new ProjReceiver);
  // Before init only the TLS clean-up has anything to do.
  rx->shutdown();
  proj::shared_ptr<ProjReceiver> wired(new ProjReceiver);
  // A null callbacks pointer is accepted by init(), which by itself opens the controller's
  // channel.
  ASSERT_TRUE(wired->init(proj::shared_ptr<IControllerCallbacks>()));
  EXPECT_TRUE(wired->channelManager().isRegistered(0));
  EXPECT_EQ(wired->router().channelMapping(0), 0);
  EXPECT_EQ(wired->router().service(0), &wired->controller());
  EXPECT_TRUE(wired->controller().isChannelOpen());
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int c = 1; c < 256; c++) {
    EXPECT_FALSE(wired->channelManager().isRegistered(static_cast<uint8_t>(c)));
    EXPECT_EQ(wired->router().channelMapping(static_cast<uint8_t>(c)), kNoService);
  }
  wired->shutdown();
}

}  // namespace
