// Media sinks and the microphone source driven by the phone over a link.
#include <hu/logcapture.h>

#include "link_fixture.h"

using namespace proj;
using namespace projtest;

namespace {

// Video and microphone use a channel number that differs from their service number, so code that
// confuses the two fails on them. Audio has 4 for both and would not show it.
constexpr uint8_t kVideoService = 1, kMicService = 3, kAudioService = 4;
constexpr uint8_t kVideoChannel = 2, kMicChannel = 6, kAudioChannel = 4;

// Puts a video sink, an audio sink and a microphone source on the shared link. Their callbacks
// write text entries into the fixture's log, and the tests compare those entries with what the
// phone receives.
class Media : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    video.setMediaCodecType(3);
    video.setMaxUnackedFrames(4);
    // A configuration's index is its place in the order of these calls, so the video sink offers
    // 0, 1 and 2. Start messages and the Config answer use these indices.
    video.addSupportedConfiguration(1, 60, 0, 0, 160, 160, 0, 0);
    video.addSupportedConfiguration(2, 30, 0, 0, 200, 200, 0, 0);
    video.addSupportedConfiguration(3, 30, 0, 0, 240, 240, 0, 0);
    video.registerCallbacks(proj::shared_ptr<IVideoSinkCallbacks>(videoEvents));
    audio.setMediaCodecType(1);
    audio.setMaxUnackedFrames(2);
    audio.setAudioStreamType(1);
    // The audio sink has this one configuration, so 0 is its only valid index.
    audio.addSupportedConfiguration(48000, 16, 2);
    audio.registerCallbacks(proj::shared_ptr<IAudioSinkCallbacks>(audioEvents));
    mic.setConfig(16000, 16, 1);
    mic.registerCallbacks(proj::shared_ptr<IAudioSourceCallbacks>(micEvents));
    // Services are registered here, ahead of the connect() call in each test.
    ASSERT_TRUE(rx->registerService(&video));
    ASSERT_TRUE(rx->registerService(&audio));
    ASSERT_TRUE(rx->registerService(&mic));
  }
  template <typename M>
  bool sendOn(uint8_t channel, uint16_t type, const M& body) {
    return send(channel, type, body);
  }
  projproto::Setup setup(int type) {
    projproto::Setup s;
    s.set_type(type);
    return s;
  }
  // The index is unsigned, which lets tests send values such as 0x80000000 that a signed
  // conversion would turn negative.
  projproto::Start start(int session, uint32_t index) {
    projproto::Start s;
    s.set_session_id(session);
    s.set_configuration_index(index);
    return s;
  }
  std::vector<uint32_t> indices(const projproto::Config& c) {
    return std::vector<uint32_t>(c.configuration_indices().begin(),
                                 c.configuration_indices().end());
  }

  // The shared pointers made in SetUp own these objects. The raw pointers are kept so that a test
  // can change a callback's result while the link runs.
  VideoEvents* videoEvents = new VideoEvents(&log);
  AudioEvents* audioEvents = new AudioEvents(&log);
  MicEvents* micEvents = new MicEvents(&log);
  // These members are destroyed before the LinkFixture base that holds the router they point to.
  VideoSink video{&rx->router(), kVideoService};
  AudioSink audio{&rx->router(), kAudioService};
  AudioSource mic{&rx->router(), kMicService, 1};
};

TEST_F(Media, VideoSetupStartFramesAckAndStop) {
  connect();
  openChannel(kVideoChannel, kVideoService);

  // Only H.264 is taken; anything else gets no answer.
  ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_SETUP, setup(1)));
  // The ping gives the head unit's answer, if there were one, a chance to show up first, so
  // silence is checked without a fixed delay.
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_FALSE(log.any("setup"));

  ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_SETUP, setup(3)));
  auto config = expect<projproto::Config>(kVideoChannel, MEDIA_MESSAGE_CONFIG);
  EXPECT_EQ(config.status(), 2);
  EXPECT_EQ(config.max_unacked(), 4u);
  EXPECT_EQ(indices(config), (std::vector<uint32_t>{0, 1, 2}));
  // No wait is needed: the callback's result decides whether Config is sent, so its entry is
  // logged before the answer arrives.
  EXPECT_TRUE(log.has("setup:3"));

  ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_START, start(7, 1)));
  // Start has no answer to read, so the test waits for the log entry. The chosen configuration is
  // reported before the start, which is why the next check need not wait.
  ASSERT_TRUE(log.waitFor("start:7"));
  EXPECT_TRUE(log.has("videoconfig:1"));

  // Every byte differs within each stamp, so a wrong byte order shows. The second also has its top
  // bit set, which would expose a signed or narrowed conversion.
  const uint64_t ts1 = 0x0102030405060708ull, ts2 = 0xF0E0D0C0B0A09080ull;
  const Bytes whole = pattern(1000, 1), fragmented = pattern(40000, 2);
  // A media message is a two-byte type, an eight-byte time stamp and the payload. The 40000-byte
  // payload is larger than one TLS record can hold, so it must be split and joined again.
  ASSERT_TRUE(sendRawMsg(kVideoChannel, mediaData(ts1, whole)));
  ASSERT_TRUE(sendRawMsg(kVideoChannel, mediaData(ts2, fragmented)));
  ASSERT_TRUE(sendRawMsg(kVideoChannel, mediaData(5, {})));  // time stamp only
  // Waiting for the last of the three is enough, because messages on a channel are handled in
  // order. An empty payload is still delivered, with length 0.
  ASSERT_TRUE(log.waitFor(ev("data", 7, 5, 0, "in")));
  EXPECT_TRUE(log.has(ev("data", 7, ts1, 1000, "in")));
  EXPECT_TRUE(log.has(ev("data", 7, ts2, 40000, "in")));
  auto blocks = log.dataBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], whole);
  EXPECT_EQ(blocks[1], fragmented);

  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42};
  // Codec data carries no time stamp. All six bytes after the type are payload, hence the entry
  // codec:6.
  Bytes codec{0x00, 0x01};
  codec.insert(codec.end(), sps.begin(), sps.end());
  ASSERT_TRUE(sendRawMsg(kVideoChannel, codec));
  ASSERT_TRUE(log.waitFor("codec:6"));
  EXPECT_EQ(log.dataBlocks().back(), sps);

  // The arguments are the session and the number of frames, and both must reach the phone
  // unchanged.
  EXPECT_EQ(video.ackFrames(7, 2), 0);
  auto ack = expect<projproto::Ack>(kVideoChannel, MEDIA_MESSAGE_ACK);
  EXPECT_EQ(ack.session_id(), 7);
  EXPECT_EQ(ack.ack(), 2u);

  projproto::VideoFocusRequestNotification focus;
  focus.set_focus_mode(1);
  focus.set_reason(2);
  ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, focus));
  ASSERT_TRUE(log.waitFor("videofocus:1:2"));
  // A request without a reason is valid, and the callback then gets 0 for it.
  focus.clear_reason();
  focus.set_focus_mode(2);
  ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, focus));
  ASSERT_TRUE(log.waitFor("videofocus:2:0"));

  ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_STOP, projproto::Stop()));
  ASSERT_TRUE(log.waitFor("stop:7"));
  // Start and Stop may repeat.
  ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_START, start(8, 0)));
  ASSERT_TRUE(log.waitFor("start:8"));
  // None of the focus, start and stop messages above may have produced an answer to the phone.
  EXPECT_TRUE(nothingPendingBeforePing());
}

TEST_F(Media, ShortOrUnknownMediaMessagesAreUnexpected) {
  connect();
  openChannel(kVideoChannel, kVideoService);
  // With a session running, the data cases below can be refused only for their length.
  ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_START, start(3, 0)));
  ASSERT_TRUE(log.waitFor("start:3"));
  const size_t before = log.all().size();
  // The second case has seven of the eight time stamp bytes, nine bytes in all. Ten is the
  // shortest valid data message, as the stamp-only frame in the test above shows.
  const Bytes cases[] = {
      Bytes{0x00, 0x00},                              // type only
      Bytes{0x00, 0x00, 1, 2, 3, 4, 5, 6, 7},          // half a time stamp
      fakephone::rawMessage(0x8003),                   // a message we send, not take
      fakephone::rawMessage(MEDIA_MESSAGE_SETUP, {0xFF}),  // body does not parse
  };
  for (const Bytes& m : cases) {
    SCOPED_TRACE(m.size());
    ASSERT_TRUE(sendRawMsg(kVideoChannel, m));
    expectUnexpected(kVideoChannel, true);
  }
  // No callback may have run for any of the cases, not even with partial data.
  EXPECT_EQ(log.all().size(), before);
}

TEST_F(Media, StartWithAConfigurationNotOfferedStartsNothing) {
  connect();
  openChannel(kVideoChannel, kVideoService);
  // Index 3 is one past the last of the three configurations. 0x80000000 would be negative as a
  // signed int and slip past a check that only compares with the upper bound.
  for (uint32_t index : {3u, 0x80000000u}) {
    ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_START, start(4, index)));
  }
  // Both starts have been handled once the ping is answered, so the log can be read right away.
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_FALSE(log.any("videoconfig"));
  EXPECT_FALSE(log.any("start"));
}

// What the phone sets up and starts must be what the head unit offered: the
// audio codec discovery announced, a configuration the Config answer lists.
TEST_F(Media, SetupOrStartOutsideTheOfferStartsNothing) {
  const uint32_t allowed[] = {2};
  // The sink still has three configurations but now offers only the one with index 2.
  ASSERT_TRUE(video.resetAllowedConfigurations(allowed, 1));
  connect();
  openChannel(kAudioChannel, kAudioService);
  openChannel(kVideoChannel, kVideoService);
  // The audio sink was set to codec 1, so both values are refused before the callback hears of
  // them.
  for (int type : {2, 4}) {
    ASSERT_TRUE(sendOn(kAudioChannel, MEDIA_MESSAGE_SETUP, setup(type)));
    EXPECT_TRUE(nothingPendingBeforePing()) << type;
  }
  EXPECT_FALSE(log.any("setup"));
  ASSERT_TRUE(sendOn(kAudioChannel, MEDIA_MESSAGE_SETUP, setup(1)));
  expect<projproto::Config>(kAudioChannel, MEDIA_MESSAGE_CONFIG);
  ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_SETUP, setup(3)));
  auto config = expect<projproto::Config>(kVideoChannel, MEDIA_MESSAGE_CONFIG);
  EXPECT_EQ(indices(config), (std::vector<uint32_t>{2}));
  // Audio has only index 0, so 1 is past its end. Video's 0 and 1 do exist but were not allowed,
  // so they must be refused just like unknown ones.
  struct Case {
    uint8_t channel;
    uint32_t index;
  } refused[] = {{kAudioChannel, 1}, {kAudioChannel, 0x80000000u}, {kVideoChannel, 0},
                 {kVideoChannel, 1}};
  for (const Case& c : refused) {
    ASSERT_TRUE(sendOn(c.channel, MEDIA_MESSAGE_START, start(4, c.index)));
  }
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_FALSE(log.any("videoconfig"));
  EXPECT_FALSE(log.any("start"));
  ASSERT_TRUE(sendOn(kAudioChannel, MEDIA_MESSAGE_START, start(5, 0)));
  ASSERT_TRUE(log.waitFor("start:5"));
  // The index names the configuration itself, not a place in the allowed list: with the list {2},
  // index 0 was refused above and 2 is accepted.
  ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_START, start(6, 2)));
  ASSERT_TRUE(log.waitFor("start:6"));
  EXPECT_TRUE(log.has("videoconfig:2"));
}

TEST_F(Media, AllowedConfigurationsShapeTheConfigAnswer) {
  // Every value here is in range. Four entries for three configurations is what makes the call
  // fail.
  const uint32_t tooMany[] = {0, 1, 2, 0};
  // One bad index refuses the whole call, although 1 is valid.
  const uint32_t outOfRange[] = {1, 3};
  EXPECT_FALSE(video.resetAllowedConfigurations(tooMany, 4));
  EXPECT_FALSE(video.resetAllowedConfigurations(outOfRange, 2));
  // The order is deliberate: the Config answer has to keep it, so the list must not be sorted.
  const uint32_t chosen[] = {2, 0};
  ASSERT_TRUE(video.resetAllowedConfigurations(chosen, 2));
  EXPECT_FALSE(video.resetAllowedConfigurations(outOfRange, 2));  // the list stays {2, 0}
  connect();
  openChannel(kVideoChannel, kVideoService);
  ASSERT_TRUE(sendOn(kVideoChannel, MEDIA_MESSAGE_SETUP, setup(3)));
  auto config = expect<projproto::Config>(kVideoChannel, MEDIA_MESSAGE_CONFIG);
  EXPECT_EQ(indices(config), (std::vector<uint32_t>{2, 0}));
}

TEST_F(Media, VideoFocusFollowsSetupWhenAsked) {
  // The third argument makes the sink announce video focus by itself after a setup. No codec type
  // is set on this sink, yet it answers setup(3) as the fixture's does.
  VideoSink focused(&rx->router(), 9, true);
  focused.addSupportedConfiguration(2, 60, 0, 0, 0, 0, 0, 0);
  focused.registerCallbacks(proj::shared_ptr<IVideoSinkCallbacks>(new VideoEvents(&log)));
  ASSERT_TRUE(rx->registerService(&focused));
  // Declared after the sink so that it is destroyed first. The link then stops before the sink
  // goes away, even when a failed ASSERT leaves the test early.
  StopLinkOnExit stop{this};
  connect();
  openChannel(10, 9);
  ASSERT_TRUE(sendOn(10, MEDIA_MESSAGE_SETUP, setup(3)));
  expect<projproto::Config>(10, MEDIA_MESSAGE_CONFIG);
  // The focus notification must come after the Config answer.
  auto focus = expect<projproto::VideoFocusNotification>(10, MEDIA_MESSAGE_VIDEO_FOCUS_NOTIFICATION);
  EXPECT_EQ(focus.focus(), 1);
  EXPECT_TRUE(focus.unsolicited());
  // The second argument travels as the unsolicited flag, so this notification differs from the
  // automatic one in both fields.
  focused.setVideoFocus(2, false);
  focus = expect<projproto::VideoFocusNotification>(10, MEDIA_MESSAGE_VIDEO_FOCUS_NOTIFICATION);
  EXPECT_EQ(focus.focus(), 2);
  EXPECT_FALSE(focus.unsolicited());
}

TEST_F(Media, AudioSinkSetupRefusalDataAndStop) {
  connect();
  openChannel(kAudioChannel, kAudioService);
  // The callback is asked and refuses. The setup entry is still logged, but the phone gets no
  // Config.
  audioEvents->setupResult = -1;
  ASSERT_TRUE(sendOn(kAudioChannel, MEDIA_MESSAGE_SETUP, setup(1)));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_TRUE(log.has("setup:1"));

  // The ping above has settled the refused setup, so no callback is reading this value while it
  // changes.
  audioEvents->setupResult = 0;
  ASSERT_TRUE(sendOn(kAudioChannel, MEDIA_MESSAGE_SETUP, setup(1)));
  auto config = expect<projproto::Config>(kAudioChannel, MEDIA_MESSAGE_CONFIG);
  EXPECT_EQ(config.status(), 2);
  EXPECT_EQ(config.max_unacked(), 2u);
  EXPECT_EQ(indices(config), (std::vector<uint32_t>{0}));

  ASSERT_TRUE(sendOn(kAudioChannel, MEDIA_MESSAGE_START, start(11, 0)));
  ASSERT_TRUE(log.waitFor("start:11"));
  // 20000 bytes again exceed one TLS record, which takes the audio path through fragmentation too.
  const Bytes pcm = pattern(20000, 5);
  ASSERT_TRUE(sendRawMsg(kAudioChannel, mediaData(99, pcm)));
  ASSERT_TRUE(log.waitFor(ev("data", 11, 99, 20000, "in")));
  EXPECT_EQ(log.dataBlocks().back(), pcm);
  EXPECT_EQ(audio.ackFrames(11, 1), 0);
  EXPECT_EQ(expect<projproto::Ack>(kAudioChannel, MEDIA_MESSAGE_ACK).ack(), 1u);

  // Video focus is not an audio matter.
  projproto::VideoFocusRequestNotification focus;
  focus.set_focus_mode(1);
  ASSERT_TRUE(sendOn(kAudioChannel, MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, focus));
  expectUnexpected(kAudioChannel, true);

  // The entry still names session 11, so the refused focus request did not disturb the running
  // session.
  ASSERT_TRUE(sendOn(kAudioChannel, MEDIA_MESSAGE_STOP, projproto::Stop()));
  EXPECT_TRUE(log.waitFor("stop:11"));
}

TEST_F(Media, MicrophoneOpenCloseRefusalAndData) {
  connect();
  // Nothing goes out before the phone opened the microphone channel.
  proj::shared_ptr<IoBuffer> samples = rx->allocateBuffer(100);
  const Bytes pcm = pattern(100, 9);
  memcpy(samples->data(), pcm.data(), pcm.size());
  // This must be dropped, not held back. If it were sent later, it would turn up ahead of the
  // microphone response expected below.
  mic.send(1, samples);
  openChannel(kMicChannel, kMicService);

  projproto::MicrophoneRequest open;
  open.set_open(true);
  open.set_noise_cancellation(true);
  open.set_echo_cancellation(false);
  open.set_max_unacked(5);
  ASSERT_TRUE(sendOn(kMicChannel, MEDIA_MESSAGE_MICROPHONE_REQUEST, open));
  auto resp = expect<projproto::MicrophoneResponse>(kMicChannel, MEDIA_MESSAGE_MICROPHONE_RESPONSE);
  EXPECT_EQ(resp.status(), 0);
  EXPECT_TRUE(resp.has_session_id());
  EXPECT_EQ(resp.session_id(), 7);
  // The fields are open, noise cancellation, echo cancellation and the unacknowledged limit. The
  // two flags differ so that swapping them would show.
  EXPECT_TRUE(log.has("mic:1:1:0:5"));

  const uint64_t ts = 0x1122334455667788ull;
  // The same buffer is sent again with a new time stamp, and its contents must not have changed
  // since the dropped send.
  mic.send(ts, samples);
  FakePhone::Received data = next();
  EXPECT_EQ(data.channel, kMicChannel);
  EXPECT_TRUE(data.flags & fakephone::kFlagEncrypted);
  EXPECT_EQ(data.message, mediaData(ts, pcm));
  // Two bytes of type, eight of time stamp and 100 of samples make 110.
  EXPECT_EQ(data.message.size(), 110u);

  projproto::Ack ack;
  ack.set_session_id(7);
  ack.set_ack(3);
  ASSERT_TRUE(sendOn(kMicChannel, MEDIA_MESSAGE_ACK, ack));
  ASSERT_TRUE(log.waitFor("micack:7:3"));

  projproto::MicrophoneRequest close;
  close.set_open(false);
  close.set_noise_cancellation(true);  // not passed on for a close
  close.set_max_unacked(9);
  ASSERT_TRUE(sendOn(kMicChannel, MEDIA_MESSAGE_MICROPHONE_REQUEST, close));
  resp = expect<projproto::MicrophoneResponse>(kMicChannel, MEDIA_MESSAGE_MICROPHONE_RESPONSE);
  EXPECT_EQ(resp.status(), 0);
  // The request asked for noise cancellation and a limit of 9, but a close reports zeros for
  // everything.
  EXPECT_TRUE(log.has("mic:0:0:0:0"));

  // A refusing callback has its result passed to the phone as the status. No session id is sent,
  // as no session exists.
  micEvents->result = -1;
  ASSERT_TRUE(sendOn(kMicChannel, MEDIA_MESSAGE_MICROPHONE_REQUEST, open));
  resp = expect<projproto::MicrophoneResponse>(kMicChannel, MEDIA_MESSAGE_MICROPHONE_RESPONSE);
  EXPECT_EQ(resp.status(), -1);
  EXPECT_FALSE(resp.has_session_id());

  // Setup belongs to sinks; a source answers it as unexpected.
  ASSERT_TRUE(sendOn(kMicChannel, MEDIA_MESSAGE_SETUP, setup(1)));
  expectUnexpected(kMicChannel, true);
}

// However the microphone's channel closes, the callbacks hear it once, so a
// microphone left open ends with it; at the link's end every channel goes.
TEST_F(Media, MicrophoneChannelClosesReachTheCallbacks) {
  connect(true);
  openChannel(kMicChannel, kMicService);
  openChannel(kVideoChannel, kVideoService);
  // The phone's notification: no answer, the channel free again.
  ASSERT_TRUE(phone->sendMessage(kMicChannel, fakephone::channelCloseNotification(), true, true));
  EXPECT_TRUE(nothingPendingBeforePing(1));
  EXPECT_TRUE(log.has("micclosed"));
  EXPECT_FALSE(mic.isChannelOpen());
  // A second notification finds nothing open and tells nobody.
  ASSERT_TRUE(phone->sendMessage(kMicChannel, fakephone::channelCloseNotification(), true, true));
  // That the callback was not told again is proved further down, where the count is exactly 2.
  EXPECT_TRUE(nothingPendingBeforePing(2));
  // The head unit's close.
  openChannel(kMicChannel, kMicService);
  // When the head unit closes, the phone must be notified; when the phone closed above, nothing
  // was sent back.
  ASSERT_TRUE(rx->router().closeChannel(kMicChannel));
  FakePhone::Received r = next();
  EXPECT_EQ(r.channel, kMicChannel);
  EXPECT_EQ(fakephone::messageType(r.message), MSG_CHANNEL_CLOSE_NOTIFICATION);
  EXPECT_TRUE(nothingPendingBeforePing(3));
  // The end of the link.
  openChannel(kMicChannel, kMicService);
  // Counts exact entries, since has() cannot tell one close from two.
  const auto micClosed = [&] {
    size_t n = 0;
    for (const auto& e : log.all()) n += e == "micclosed";
    return n;
  };
  // One from the phone's first notification and one from the head unit's close.
  EXPECT_EQ(micClosed(), 2u);
  phone->link().close();
  // The hang-up is noticed on the receiver's side in its own time, so the third entry has to be
  // waited for.
  ASSERT_TRUE(waitFor([&] { return micClosed() == 3u; }));
  EXPECT_FALSE(mic.isChannelOpen());
  EXPECT_FALSE(video.isChannelOpen());
  EXPECT_EQ(rx->router().channelMapping(kMicChannel), kNoService);
  EXPECT_EQ(rx->router().channelMapping(kVideoChannel), kNoService);
  // The control channel keeps its mapping when the link ends; only the channels opened during the
  // link are released.
  EXPECT_EQ(rx->router().channelMapping(0), 0);
}

TEST_F(Media, EndpointsWithoutCallbacksDropMessages) {
  hu::LogCapture logs;
  VideoSink bareVideo(&rx->router(), 12);
  bareVideo.addSupportedConfiguration(1, 30, 0, 0, 0, 0, 0, 0);
  AudioSink bareAudio(&rx->router(), 15);
  bareAudio.addSupportedConfiguration(48000, 16, 2);
  AudioSource bareMic(&rx->router(), 16, 1);
  WifiProjectionEndpoint bareWifi(&rx->router(), 17, "bssid");
  // The element type is spelled out because the four pointers have different types, and a bare
  // braced list could not settle on one.
  for (ProtocolEndpointBase* e :
       std::initializer_list<ProtocolEndpointBase*>{&bareVideo, &bareAudio, &bareMic, &bareWifi}) {
    ASSERT_TRUE(rx->registerService(e));
  }
  // Comes after the four local endpoints so that the link stops before they are destroyed.
  StopLinkOnExit stop{this};
  connect();
  projproto::MicrophoneRequest open;
  open.set_open(true);
  // The second case reuses channel 20 and sends data with no setup or start before it. The missing
  // callbacks must be noticed there too, instead of being used.
  struct Case {
    uint8_t channel, service;
    Bytes message;
  } cases[] = {
      {20, 12, fakephone::message(MEDIA_MESSAGE_SETUP, setup(3))},
      {20, 12, mediaData(1, pattern(10, 1))},
      {21, 15, fakephone::message(MEDIA_MESSAGE_SETUP, setup(1))},
      {22, 16, fakephone::message(MEDIA_MESSAGE_MICROPHONE_REQUEST, open)},
      {23, 17, fakephone::message(WIFI_MESSAGE_CREDENTIALS_REQUEST,
                                  projproto::WifiCredentialsRequest())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.service));
    // Opens each channel once, as two of the cases share one.
    if (rx->router().channelMapping(c.channel) == kNoService) openChannel(c.channel, c.service);
    // Cleared for each case; otherwise an entry left by an earlier one would satisfy the check
    // below.
    logs.clear();
    ASSERT_TRUE(sendRawMsg(c.channel, c.message));
    // The ping comes before the log check so that the message has been handled by then.
    EXPECT_TRUE(nothingPendingBeforePing());
    EXPECT_TRUE(logs.contains("no callbacks"));
  }
}

TEST(VideoSinkResolution, CodesToPixels) {
  // Codes 0 and 4 lie just outside the valid range of 1 to 3. They return -8 and must leave both
  // outputs untouched, which the starting value of -1 makes visible.
  struct Case {
    int code;
    MessageStatus status;
    int width, height;
  } cases[] = {{1, 0, 800, 480},  {2, 0, 1280, 720}, {3, 0, 1920, 1080},
               {0, -8, -1, -1},   {4, -8, -1, -1}};
  for (const Case& c : cases) {
    int w = -1, h = -1;
    EXPECT_EQ(VideoSink::codecResolutionToPixels(c.code, &w, &h), c.status) << c.code;
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

}  // namespace
