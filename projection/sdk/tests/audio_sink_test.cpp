// The audio sink adapter between the fake phone and the player doubles.
#include <hu/clock.h>

#include <algorithm>
#include <future>

#include "adapter_fixture.h"

using namespace adaptertest;
using namespace aaptest;
using projtest::mediaData;
using projtest::pattern;

namespace {

constexpr uint8_t kMediaService = 4, kMediaChannel = 4;

// Runs on the sink's worker until released.
class Blocker : public proj::WorkItem {
 public:
  explicit Blocker(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  void run() override {
    entered.set_value();
    gate_.wait();
  }
  std::promise<void> entered;

 private:
  std::shared_future<void> gate_;
};

class AudioSinkTest : public AdapterLink {
 protected:
  AudioIface iface{&log};
  int user = 0;
  AAP_ASThreadConfig threads{};
  std::unique_ptr<CCAudioSink> sink;

  int make(AAP_StreamType stream, AAP_AudioCodecType codec, unsigned bits = 16,
           uint8_t service = kMediaService, bool withThreads = true) {
    sink = std::make_unique<CCAudioSink>(rx, &iface, stream, &user, service);
    return sink->cc_audiosink_init(codec, bits, "name", withThreads ? &threads : nullptr);
  }
  void connectAndStart(int session, bool tcp = false) {
    connect(tcp);
    openChannel(kMediaChannel, kMediaService);
    ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_SETUP, setup(1)));
    auto config = expect<projproto::Config>(kMediaChannel, proj::MEDIA_MESSAGE_CONFIG);
    EXPECT_EQ(config.max_unacked(), 4096u);
    EXPECT_TRUE(log.has(ev("a-setup", PCM_48KHZ_2, AAP_AUDIO_STREAM_MEDIA)));
    ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_START, start(session, 0)));
    ASSERT_TRUE(log.waitFor(ev("a-state", AAP_AUDIO_STREAM_MEDIA, 1)));
  }
  std::vector<Bytes> pushed() {
    std::vector<Bytes> out;
    for (auto& c : doubles_calls())
      if (c.fn == "aap_plat_aplayer_process_data") out.push_back(c.bytes);
    return out;
  }
  Bytes codecMsg(const Bytes& body) {
    Bytes m{0x00, 0x01};
    m.insert(m.end(), body.begin(), body.end());
    return m;
  }
};

TEST_F(AudioSinkTest, InitChecksAndPlayerConfiguration) {
  struct Case {
    AAP_StreamType stream;
    AAP_AudioCodecType codec;
    unsigned bits;
    int result;
    int mediaCodec;  // announced to the phone
    AAPAudioConfig player;
  } cases[] = {
      {AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2, 16, 0, 1, {2, 48000, 16, 3, AAP_AUDIO_STREAM_MEDIA}},
      {AAP_AUDIO_STREAM_MEDIA, AAC_LC_48KHZ_2, 16, 0, 2, {2, 48000, 16, 1, AAP_AUDIO_STREAM_MEDIA}},
      {AAP_AUDIO_STREAM_MEDIA, AAC_LC_ADTS_48KHZ_2, 32, 0, 4,
       {2, 48000, 32, 2, AAP_AUDIO_STREAM_MEDIA}},
      {AAP_AUDIO_STREAM_GUIDANCE, PCM_16KHZ_1, 16, 0, 1,
       {1, 16000, 16, 3, AAP_AUDIO_STREAM_GUIDANCE}},
      {AAP_AUDIO_STREAM_SYSTEM, AAC_LC_ADTS_16KHZ_1, 16, 0, 4,
       {1, 16000, 16, 2, AAP_AUDIO_STREAM_SYSTEM}},
      {AAP_AUDIO_STREAM_SYSTEM, AAC_LC_16KHZ_1, 16, 0, 2,
       {1, 16000, 16, 1, AAP_AUDIO_STREAM_SYSTEM}},
      {AAP_AUDIO_STREAM_MEDIA, PCM_16KHZ_1, 16, -1, 0, {}},
      {AAP_AUDIO_STREAM_GUIDANCE, PCM_48KHZ_2, 16, -1, 0, {}},
      {AAP_AUDIO_STREAM_VOICE, PCM_16KHZ_1, 16, -1, 0, {}},
      {AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2, 0, -1, 0, {}},
  };
  uint8_t service = 20;
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stream << " codec " << c.codec << " bits " << c.bits);
    ASSERT_EQ(make(c.stream, c.codec, c.bits, service++), c.result);
    if (c.result != 0) {
      EXPECT_EQ(sink->endpoint(), nullptr);
      continue;
    }
    EXPECT_EQ(sink->endpoint()->mediaCodecType(), c.mediaCodec);
    EXPECT_EQ(sink->endpoint()->maxUnackedFrames(), 4096);
    EXPECT_EQ(0, memcmp(&sink->playerConfig(), &c.player, sizeof(AAPAudioConfig)));
  }
  EXPECT_TRUE(logs.contains("Selected codec type 13 is wrong for stream type 2563"));
  EXPECT_TRUE(logs.contains("Audio depth is zero"));
  // No thread entries: refused after the objects were made.
  EXPECT_EQ(make(AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2, 16, 40, false), 0x101);
  EXPECT_NE(sink->endpoint(), nullptr);
  EXPECT_EQ(sink->cc_audiosink_destroy(), 0);
}

// The phone may set up only the codec the sink announced; the application
// is told that codec, as announced.
TEST_F(AudioSinkTest, SetupTakesOnlyTheAnnouncedCodec) {
  struct Case {
    AAP_StreamType stream;
    AAP_AudioCodecType initCodec;
    int type;
    int result;
    AAP_AudioCodecType codec;
  } cases[] = {
      {AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2, 1, 0, PCM_48KHZ_2},
      {AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2, 2, -20, 0},
      {AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2, 4, -20, 0},
      {AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2, 3, -20, 0},
      {AAP_AUDIO_STREAM_MEDIA, AAC_LC_48KHZ_2, 2, 0, AAC_LC_48KHZ_2},
      {AAP_AUDIO_STREAM_MEDIA, AAC_LC_48KHZ_2, 1, -20, 0},
      {AAP_AUDIO_STREAM_MEDIA, AAC_LC_ADTS_48KHZ_2, 4, 0, AAC_LC_ADTS_48KHZ_2},
      {AAP_AUDIO_STREAM_MEDIA, AAC_LC_ADTS_48KHZ_2, 2, -20, 0},
      {AAP_AUDIO_STREAM_GUIDANCE, PCM_16KHZ_1, 1, 0, PCM_16KHZ_1},
      {AAP_AUDIO_STREAM_GUIDANCE, PCM_16KHZ_1, 2, -20, 0},
      {AAP_AUDIO_STREAM_SYSTEM, PCM_16KHZ_1, 1, 0, PCM_16KHZ_1},
      {AAP_AUDIO_STREAM_SYSTEM, PCM_16KHZ_1, 2, -20, 0},
      {AAP_AUDIO_STREAM_SYSTEM, PCM_16KHZ_1, 4, -20, 0},
      {AAP_AUDIO_STREAM_SYSTEM, AAC_LC_16KHZ_1, 2, 0, AAC_LC_16KHZ_1},
      {AAP_AUDIO_STREAM_SYSTEM, AAC_LC_ADTS_16KHZ_1, 4, 0, AAC_LC_ADTS_16KHZ_1},
  };
  uint8_t service = 20;
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stream << " type " << c.type);
    ASSERT_EQ(make(c.stream, c.initCodec, 16, service++), 0);
    const size_t before = log.all().size();
    EXPECT_EQ(sink->callbacks()->setupCallback(c.type), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(log.has(ev("a-setup", c.codec, c.stream)));
    } else {
      EXPECT_EQ(log.all().size(), before);
    }
  }
}

TEST_F(AudioSinkTest, RefusedSetupGetsNoConfig) {
  ASSERT_EQ(make(AAP_AUDIO_STREAM_GUIDANCE, PCM_16KHZ_1, 16, 5), 0);
  connect();
  openChannel(6, 5);
  ASSERT_TRUE(send(6, proj::MEDIA_MESSAGE_SETUP, setup(2)));
  EXPECT_TRUE(nothingPendingBeforePing());
}

// A phone setting up AAC on the PCM media sink, or starting a configuration
// the sink did not announce, gets nothing.
TEST_F(AudioSinkTest, SetupOrStartOutsideTheOfferGetsNothing) {
  ASSERT_EQ(make(AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2, 16, 5), 0);
  connect();
  openChannel(6, 5);
  for (int type : {2, 4}) {
    ASSERT_TRUE(send(6, proj::MEDIA_MESSAGE_SETUP, setup(type)));
    EXPECT_TRUE(nothingPendingBeforePing()) << type;
  }
  EXPECT_FALSE(log.has(ev("a-setup", AAC_LC_48KHZ_2, AAP_AUDIO_STREAM_MEDIA)));
  ASSERT_TRUE(send(6, proj::MEDIA_MESSAGE_SETUP, setup(1)));
  expect<projproto::Config>(6, proj::MEDIA_MESSAGE_CONFIG);
  EXPECT_TRUE(log.has(ev("a-setup", PCM_48KHZ_2, AAP_AUDIO_STREAM_MEDIA)));
  ASSERT_TRUE(send(6, proj::MEDIA_MESSAGE_START, start(3, 1)));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_FALSE(log.has(ev("a-state", AAP_AUDIO_STREAM_MEDIA, 1)));
}

TEST_F(AudioSinkTest, FramesWaitForTheReadyNotification) {
  ASSERT_EQ(make(AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2), 0);
  EXPECT_EQ(sink->cc_audiosink_start_noti(1), 0);  // before the phone's start
  EXPECT_TRUE(logs.contains("Didn't call audio player play"));
  connectAndStart(6);
  const Bytes cfg1 = {1, 1}, cfg2 = {2, 2, 2};
  ASSERT_TRUE(sendRawMsg(kMediaChannel, codecMsg(cfg1)));
  std::vector<Bytes> frames;
  for (int i = 1; i <= 6; i++) {
    frames.push_back(pattern(200 + i, i));
    ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(i, frames.back())));
  }
  ASSERT_TRUE(sendRawMsg(kMediaChannel, codecMsg(cfg2)));
  // Frames 1 and 2 made room for the newest four: acknowledged at once.
  expectAck(kMediaChannel, 6);
  expectAck(kMediaChannel, 6);
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_EQ(doubles_count("aap_plat_aplayer_play"), 0u);
  EXPECT_EQ(sink->cc_audiosink_start_noti(0), 0);  // not ready: nothing
  EXPECT_EQ(doubles_count("aap_plat_aplayer_play"), 0u);

  EXPECT_EQ(sink->cc_audiosink_start_noti(1), 0);
  for (int i = 0; i < 4; i++) expectAck(kMediaChannel, 6);
  EXPECT_EQ(pushed(), (std::vector<Bytes>{cfg2, frames[2], frames[3], frames[4], frames[5]}));
  EXPECT_TRUE(logs.contains("Application responded after 4 Audio Frames"));
  // Now frames go straight through; an empty one is acknowledged, not pushed,
  // and does not stop the player.
  ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(7, {})));
  expectAck(kMediaChannel, 6);
  const Bytes last = pattern(64, 9);
  ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(8, last)));
  expectAck(kMediaChannel, 6);
  EXPECT_EQ(pushed().back(), last);
  EXPECT_EQ(pushed().size(), 6u);
  EXPECT_EQ(doubles_count("aap_plat_aplayer_stop"), 0u);
  // The phone's stop runs after every earlier frame and stops the player.
  ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_STOP, projproto::Stop()));
  ASSERT_TRUE(log.waitFor(ev("a-state", AAP_AUDIO_STREAM_MEDIA, 2)));
  EXPECT_EQ(doubles_count("aap_plat_aplayer_stop"), 1u);
  EXPECT_TRUE(logs.contains("Got signal to notify stop event"));
  EXPECT_EQ(sink->cc_audiosink_update_playerinfo((void*)"x", 1), -1);
  EXPECT_EQ(sink->cc_audiosink_stop(), 0);
}

TEST_F(AudioSinkTest, StopWithoutReadyReleasesTheKeptFrames) {
  ASSERT_EQ(make(AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2), 0);
  connectAndStart(2);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(i, pattern(10, i))));
  ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_STOP, projproto::Stop()));
  for (int i = 0; i < 3; i++) expectAck(kMediaChannel, 2);
  ASSERT_TRUE(log.waitFor(ev("a-state", AAP_AUDIO_STREAM_MEDIA, 2)));
  EXPECT_EQ(logs.find("Dropped AudioFrame,Player Not ready").size(), 3u);
  EXPECT_EQ(doubles_count("aap_plat_aplayer_stop"), 0u);
  EXPECT_EQ(doubles_count("aap_plat_aplayer_process_data"), 0u);
  EXPECT_TRUE(nothingPendingBeforePing());
  // The next stream starts over: frames wait again for the notification.
  ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_START, start(3, 0)));
  ASSERT_TRUE(log.waitCount(4));  // setup, start, stop, start
  ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(1, pattern(10, 1))));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_EQ(sink->cc_audiosink_start_noti(1), 0);
  expectAck(kMediaChannel, 3);
  EXPECT_EQ(doubles_count("aap_plat_aplayer_process_data"), 1u);
}

// The phone starts the playing stream again without stopping it: the sink
// keeps afresh, and the ready answer releases what it kept, so every frame
// and its acknowledgement goes out at once, in order.
TEST_F(AudioSinkTest, RepeatedStartKeepsAfreshAndTheReadyAnswerReleases) {
  ASSERT_EQ(make(AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2), 0);
  connectAndStart(10, true);
  ASSERT_EQ(sink->cc_audiosink_start_noti(1), 0);
  std::vector<Bytes> expected;
  for (int i = 0; i < 2; i++) {
    expected.push_back(pattern(100, static_cast<uint8_t>(i)));
    ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(i, expected.back())));
    expectAck(kMediaChannel, 10);
  }
  for (int round = 0; round < 2; round++) {
    const int session = 20 + round;
    SCOPED_TRACE(session);
    ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_START, start(session, 0)));
    ASSERT_TRUE(log.waitCount(3 + round));  // the setup and each start
    std::vector<Bytes> before;
    for (int i = 0; i < 8; i++) {
      before.push_back(pattern(120 + i, static_cast<uint8_t>(40 * round + i)));
      ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(100 + i, before.back())));
    }
    // The oldest four made room for the newest four.
    for (int i = 0; i < 4; i++) expectAck(kMediaChannel, session);
    EXPECT_TRUE(nothingPendingBeforePing(session));
    EXPECT_EQ(pushed(), expected);
    EXPECT_EQ(sink->cc_audiosink_start_noti(1), 0);
    for (int i = 0; i < 4; i++) expectAck(kMediaChannel, session);
    expected.insert(expected.end(), before.begin() + 4, before.end());
    EXPECT_EQ(pushed(), expected);
    for (int i = 0; i < 10; i++) {
      expected.push_back(pattern(140 + i, static_cast<uint8_t>(40 * round + 20 + i)));
      ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(200 + i, expected.back())));
      expectAck(kMediaChannel, session);
      EXPECT_EQ(pushed(), expected);  // pushed before its acknowledgement
    }
    EXPECT_TRUE(nothingPendingBeforePing(100 + session));
    EXPECT_EQ(doubles_count("aap_plat_aplayer_play"), 2u + round);
  }
  EXPECT_TRUE(logs.contains("Application responded after 4 Audio Frames"));
  ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_STOP, projproto::Stop()));
  ASSERT_TRUE(log.waitFor(ev("a-state", AAP_AUDIO_STREAM_MEDIA, 2)));
  EXPECT_EQ(doubles_count("aap_plat_aplayer_stop"), 1u);
  EXPECT_TRUE(nothingPendingBeforePing());
}

// The phone starts the playing stream again without a stop and stops it
// before the application's new ready answer: the player that plays is
// stopped all the same, and the session hears the stream stopped.
TEST_F(AudioSinkTest, RepeatedStartThenStopBeforeReadyStopsThePlayer) {
  ASSERT_EQ(make(AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2), 0);
  connectAndStart(1, true);
  ASSERT_EQ(sink->cc_audiosink_start_noti(1), 0);
  EXPECT_EQ(doubles_count("aap_plat_aplayer_play"), 1u);
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(i, pattern(50, static_cast<uint8_t>(i)))));
    expectAck(kMediaChannel, 1);
  }
  ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_START, start(2, 0)));
  ASSERT_TRUE(log.waitCount(3, kWaitMs));  // the setup and both starts
  for (int i = 0; i < 2; i++) ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(10 + i, pattern(30, 9))));
  ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_STOP, projproto::Stop()));
  // The kept frames are released unplayed, each acknowledged.
  expectAck(kMediaChannel, 2);
  expectAck(kMediaChannel, 2);
  ASSERT_TRUE(log.waitFor(ev("a-state", AAP_AUDIO_STREAM_MEDIA, 2), kWaitMs));
  EXPECT_EQ(doubles_count("aap_plat_aplayer_stop"), 1u);
  EXPECT_EQ(pushed().size(), 5u);
  EXPECT_TRUE(nothingPendingBeforePing());
  // Stopped once: the next stream's stop before any ready answer stops
  // nothing more.
  ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_START, start(3, 0)));
  ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_STOP, projproto::Stop()));
  ASSERT_TRUE(log.waitCount(6, kWaitMs));
  EXPECT_EQ(doubles_count("aap_plat_aplayer_stop"), 1u);
}

// A channel that closes mid-stream ends its stream as the phone's stop
// would: the player stops and the session hears state 2. The phone's close
// and the head unit's own; a close while nothing plays reports nothing.
TEST_F(AudioSinkTest, ClosedChannelStopsThePlayingStream) {
  ASSERT_EQ(make(AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2), 0);
  const auto stops = [&] {
    const auto all = log.all();
    return std::count(all.begin(), all.end(), ev("a-state", AAP_AUDIO_STREAM_MEDIA, 2));
  };
  struct Case {
    const char* what;
    std::function<void()> close;
  } cases[] = {
      {"the phone's close notification",
       [&] { ASSERT_TRUE(phone->sendMessage(kMediaChannel, fakephone::channelCloseNotification(), true, true)); }},
      {"the head unit's close",
       [&] {
         ASSERT_TRUE(rx->router().closeChannel(kMediaChannel));
         projtest::FakePhone::Received r = next();
         EXPECT_EQ(fakephone::messageType(r.message), proj::MSG_CHANNEL_CLOSE_NOTIFICATION);
       }},
  };
  connect(true);
  int session = 1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = log.all().size();
    openChannel(kMediaChannel, kMediaService);
    ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_SETUP, setup(1)));
    expect<projproto::Config>(kMediaChannel, proj::MEDIA_MESSAGE_CONFIG);
    ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_START, start(session, 0)));
    ASSERT_TRUE(log.waitCount(before + 2, kWaitMs));
    ASSERT_EQ(sink->cc_audiosink_start_noti(1), 0);
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(i, pattern(40, static_cast<uint8_t>(i)))));
      expectAck(kMediaChannel, session);
    }
    const auto stopped = stops();
    c.close();
    ASSERT_TRUE(log.waitCount(before + 3, kWaitMs));
    EXPECT_EQ(stops(), stopped + 1);
    EXPECT_EQ(doubles_count("aap_plat_aplayer_stop"), static_cast<size_t>(session));
    EXPECT_TRUE(nothingPendingBeforePing(session));
    session++;
  }
  EXPECT_TRUE(logs.contains("closed while playing: stopping it"));
  // Opened and closed again with nothing playing: nothing to report.
  const size_t before = log.all().size();
  openChannel(kMediaChannel, kMediaService);
  ASSERT_TRUE(phone->sendMessage(kMediaChannel, fakephone::channelCloseNotification(), true, true));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_EQ(log.all().size(), before);
  EXPECT_EQ(doubles_count("aap_plat_aplayer_stop"), 2u);
}

// Destroyed while a stream plays on an open channel: the close that comes
// with the endpoint's removal stops nothing more (no worker is left to run
// a stop) and reports nothing.
TEST_F(AudioSinkTest, DestroyWhilePlayingWaitsForNoStop) {
  ASSERT_EQ(make(AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2), 0);
  connectAndStart(5, true);
  ASSERT_EQ(sink->cc_audiosink_start_noti(1), 0);
  ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(1, pattern(40, 1))));
  expectAck(kMediaChannel, 5);
  const size_t before = log.all().size();
  EXPECT_EQ(sink->cc_audiosink_destroy(), 0);
  EXPECT_FALSE(logs.contains("Failed to get response to Stop audio player"));
  EXPECT_EQ(log.all().size(), before);
}

// The end of the link ends a playing stream as its stop would.
TEST_F(AudioSinkTest, LinkEndStopsThePlayingStream) {
  ASSERT_EQ(make(AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2), 0);
  connectAndStart(4, true);
  ASSERT_EQ(sink->cc_audiosink_start_noti(1), 0);
  ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(1, pattern(40, 1))));
  expectAck(kMediaChannel, 4);
  transport.reset();
  ASSERT_TRUE(log.waitFor(ev("a-state", AAP_AUDIO_STREAM_MEDIA, 2), kWaitMs));
  EXPECT_EQ(doubles_count("aap_plat_aplayer_stop"), 1u);
}

// Frames given to the playing player still wait for the worker when the
// phone starts again: they are played, not dropped or counted among the
// kept ones, and the held-back configuration goes after them.
TEST_F(AudioSinkTest, RepeatedStartPlaysWhatThePlayerWasAlreadyGiven) {
  ASSERT_EQ(make(AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2), 0);
  connectAndStart(1, true);
  ASSERT_EQ(sink->cc_audiosink_start_noti(1), 0);
  std::promise<void> open;
  auto* blocker = new Blocker(open.get_future().share());
  auto entered = blocker->entered.get_future();
  sink->workQueue().queueWork(proj::shared_ptr<proj::WorkItem>(blocker));
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<Bytes> old, fresh;
  for (int i = 0; i < 3; i++) {
    old.push_back(pattern(60 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(i, old.back())));
  }
  ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_START, start(2, 0)));
  ASSERT_TRUE(log.waitCount(3));
  for (int i = 0; i < 6; i++) {
    fresh.push_back(pattern(80 + i, static_cast<uint8_t>(10 + i)));
    ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(10 + i, fresh.back())));
  }
  const Bytes cfg = {7, 7, 7};
  ASSERT_TRUE(sendRawMsg(kMediaChannel, codecMsg(cfg)));
  expectAck(kMediaChannel, 2);  // the two oldest kept frames made room
  expectAck(kMediaChannel, 2);
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_EQ(sink->workQueue().keptCount(), 4u);
  EXPECT_EQ(sink->cc_audiosink_start_noti(1), 0);
  EXPECT_TRUE(logs.contains("Application responded after 4 Audio Frames"));
  open.set_value();
  for (int i = 0; i < 3; i++) expectAck(kMediaChannel, 1);
  for (int i = 0; i < 4; i++) expectAck(kMediaChannel, 2);
  EXPECT_EQ(pushed(), (std::vector<Bytes>{old[0], old[1], old[2], cfg, fresh[2], fresh[3],
                                          fresh[4], fresh[5]}));
  EXPECT_FALSE(logs.contains("Dropped AudioFrame,Player Not ready"));
  EXPECT_TRUE(nothingPendingBeforePing());
}

TEST_F(AudioSinkTest, SystemStreamWithoutPlayerHandleReportsNothing) {
  ASSERT_EQ(make(AAP_AUDIO_STREAM_SYSTEM, PCM_16KHZ_1, 16, 4), 0);
  EXPECT_EQ(sink->playerHandle(), 0u);
  connect();
  openChannel(kMediaChannel, 4);
  ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_SETUP, setup(1)));
  expect<projproto::Config>(kMediaChannel, proj::MEDIA_MESSAGE_CONFIG);
  ASSERT_TRUE(send(kMediaChannel, proj::MEDIA_MESSAGE_START, start(1, 0)));
  ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(1, pattern(10, 1))));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_TRUE(logs.contains("Audio player 0x"));
  EXPECT_EQ(sink->cc_audiosink_start_noti(1), 0);
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_EQ(doubles_count("aap_plat_aplayer_process_data"), 0u);
  EXPECT_EQ(log.all().size(), 1u);  // the setup only
  EXPECT_EQ(sink->cc_audiosink_stop(), -1);
  EXPECT_EQ(sink->cc_audiosink_update_playerinfo((void*)"x", 1), 0);
}

// Driven through the endpoint's callbacks on a receiver without a link, on
// the virtual clock: the waits of one and ten seconds pass at once.
class AudioSinkClock : public ::testing::Test {
 protected:
  AllLogLevels levels;
  hu::LogCapture logs;
  EventLog log;
  AudioIface iface{&log};
  AAP_ASThreadConfig threads{};
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
  std::unique_ptr<CCAudioSink> sink;
  std::unique_ptr<hu::VirtualClock> clock;

  void SetUp() override {
    doubles_reset();
    clock = std::make_unique<hu::VirtualClock>();
    sink = std::make_unique<CCAudioSink>(rx, &iface, AAP_AUDIO_STREAM_MEDIA, nullptr, 4);
    ASSERT_EQ(sink->cc_audiosink_init(PCM_48KHZ_2, 16, "m", &threads), 0);
    sink->callbacks()->playbackStartCallback(1);
    ASSERT_EQ(sink->cc_audiosink_start_noti(1), 0);
  }
  void TearDown() override {
    doubles_delay_ms("aap_plat_aplayer_process_data", 0);
    // Let a push that still sleeps finish before the worker is joined.
    // (Looked at once the clock settled: a push on its way into its sleep
    // is not missed.)
    for (int i = 0; i < 20 && clock->wait_sleepers(0, kWaitMs) && hu_clock_sleepers() > 0; i++)
      clock->advance_ms(10000);
    if (sink) sink->cc_audiosink_destroy();
    sink.reset();
    clock.reset();
  }
  void frame(uint8_t v) {
    uint8_t b[4] = {v, v, v, v};
    sink->callbacks()->dataAvailableCallback(1, 0, proj::shared_ptr<proj::IoBuffer>(), b, 4);
  }
};

// The stop marker is held in a slow player stop: the phone's stop gives up
// after a second while its marker is still pending.
TEST_F(AudioSinkClock, StartWaitsAtMostOneSecondForAPendingStop) {
  doubles_delay_ms("aap_plat_aplayer_stop", 10000);
  auto stop = std::async(std::launch::async, [&] { sink->callbacks()->playbackStopCallback(1); });
  ASSERT_TRUE(doubles_wait_calls("aap_plat_aplayer_stop", 1, kWaitMs));
  ASSERT_TRUE(clock->wait_sleepers(2));
  clock->advance_ms(1000);
  ASSERT_TRUE(eventually([&] { return logs.contains("Failed to get response to Stop audio player"); }));
  auto start = std::async(std::launch::async, [&] { sink->callbacks()->playbackStartCallback(2); });
  ASSERT_TRUE(clock->wait_sleepers(2));  // the player stop and the start's wait
  clock->advance_ms(999);
  EXPECT_TRUE(clock->wait_sleepers(2));
  EXPECT_FALSE(logs.contains("Failed to get response to Start audio player"));
  clock->advance_ms(1);
  ASSERT_TRUE(eventually([&] { return logs.contains("Failed to get response to Start audio player"); }));
  clock->advance_ms(10000);
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(start.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Here the stop and the start overlap (on a link both come from the
  // reader thread, one after the other): both wait for the sink's state
  // lock until the player's stop ends, so their reports come in either order.
  std::vector<std::string> states = log.all();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0], ev("a-state", AAP_AUDIO_STREAM_MEDIA, 1));  // the set-up's start
  std::sort(states.begin() + 1, states.end());
  EXPECT_EQ(states[1], ev("a-state", AAP_AUDIO_STREAM_MEDIA, 1));
  EXPECT_EQ(states[2], ev("a-state", AAP_AUDIO_STREAM_MEDIA, 2));
}

TEST_F(AudioSinkClock, StartIsReleasedWhenThePendingStopRuns) {
  doubles_delay_ms("aap_plat_aplayer_stop", 1500);
  auto stop = std::async(std::launch::async, [&] { sink->callbacks()->playbackStopCallback(1); });
  ASSERT_TRUE(doubles_wait_calls("aap_plat_aplayer_stop", 1, kWaitMs));
  ASSERT_TRUE(clock->wait_sleepers(2));
  clock->advance_ms(1000);
  ASSERT_TRUE(eventually([&] { return logs.contains("Failed to get response to Stop audio player"); }));
  auto start = std::async(std::launch::async, [&] { sink->callbacks()->playbackStartCallback(2); });
  ASSERT_TRUE(clock->wait_sleepers(2));
  clock->advance_ms(500);  // the player stop ends; the marker lets the start go
  ASSERT_EQ(start.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(logs.contains("Got signal to notify start event"));
  EXPECT_FALSE(logs.contains("Failed to get response to Start audio player"));
}

TEST_F(AudioSinkClock, QueueBoundDropsFramesBeyondTwiceTheWindow) {
  std::promise<void> open;
  auto* blocker = new Blocker(open.get_future().share());
  auto entered = blocker->entered.get_future();
  sink->workQueue().queueWork(proj::shared_ptr<proj::WorkItem>(blocker));
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (size_t i = 0; i < CCAudioSink::kQueueBound; i++) frame(1);
  EXPECT_FALSE(logs.contains("dropping this one"));
  frame(2);
  frame(3);
  EXPECT_EQ(logs.find("dropping this one").size(), 2u);
  EXPECT_EQ(sink->workQueue().currentBufferSize(), CCAudioSink::kQueueBound);
  open.set_value();
  // Destroyed with frames still queued (TearDown).
}

}  // namespace
