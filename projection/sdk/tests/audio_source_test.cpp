// The microphone source between the fake phone and the recorder stand-in.
#include <hu/projmichooks.h>

#include <atomic>
#include <deque>
#include <thread>

#include "adapter_fixture.h"

using namespace adaptertest;

namespace {

constexpr uint8_t kService = 3, kChannel = 6;

class AudioSourceTest : public AdapterLink {
 protected:
  AAP_ARThreadConfig thread = noThreadChanges();
  std::unique_ptr<CCAudioSource> source;
  std::deque<projtest::FakePhone::Received> early;  // buffers before an answer

  void SetUp() override {
    AdapterLink::SetUp();
    hu::projmic::reset();
  }
  void TearDown() override {
    AdapterLink::TearDown();
    source.reset();
    EXPECT_EQ(hu::projmic::open_recorders(), 0);
  }
  void make(AAP_AudioCodecType codec = PCM_48KHZ_2) {
    source = std::make_unique<CCAudioSource>(rx, kService, 1);
    ASSERT_EQ(source->init(codec, 16, "mic-name", &thread), 0);
  }
  void connectMic() {
    connect();
    openChannel(kChannel, kService);
  }
  // Sends the request and waits for its answer. The reader starts before
  // the answer is queued, so buffers may come first: they are kept, in
  // order, for buffer().
  void request(bool open, int maxUnacked) {
    projproto::MicrophoneRequest r;
    r.set_open(open);
    r.set_noise_cancellation(false);
    r.set_echo_cancellation(false);
    r.set_max_unacked(maxUnacked);
    ASSERT_TRUE(send(kChannel, proj::MEDIA_MESSAGE_MICROPHONE_REQUEST, r));
    for (;;) {
      projtest::FakePhone::Received m = next();
      ASSERT_EQ(m.channel, kChannel);
      ASSERT_FALSE(m.message.empty());
      if (fakephone::messageType(m.message) == proj::MEDIA_MESSAGE_DATA) {
        early.push_back(m);
        continue;
      }
      ASSERT_EQ(fakephone::messageType(m.message), proj::MEDIA_MESSAGE_MICROPHONE_RESPONSE);
      EXPECT_TRUE(m.flags & fakephone::kFlagEncrypted);
      projproto::MicrophoneResponse resp;
      ASSERT_TRUE(fakephone::parseBody(m.message, &resp));
      EXPECT_EQ(resp.status(), 0);
      EXPECT_EQ(resp.session_id(), 0);
      return;
    }
  }
  void ack(int session, uint32_t count) {
    projproto::Ack a;
    a.set_session_id(session);
    a.set_ack(count);
    ASSERT_TRUE(send(kChannel, proj::MEDIA_MESSAGE_ACK, a));
  }
  // The next microphone buffer (one that came before a request's answer
  // first).
  Bytes buffer(uint64_t* ts = nullptr) {
    projtest::FakePhone::Received r;
    if (!early.empty()) {
      r = early.front();
      early.pop_front();
    } else {
      r = next();
    }
    EXPECT_EQ(r.channel, kChannel);
    EXPECT_EQ(r.message.size(), 10u + 2048u);
    if (r.message.size() < 10) return {};
    EXPECT_EQ(r.message[0], 0);
    EXPECT_EQ(r.message[1], 0);
    if (ts) {
      *ts = 0;
      for (int i = 0; i < 8; i++) *ts = (*ts << 8) | r.message[2 + i];
    }
    return Bytes(r.message.begin() + 10, r.message.end());
  }
};

TEST_F(AudioSourceTest, CodecTable) {
  struct Case {
    AAP_AudioCodecType codec;
    unsigned bits;
    int result;
    uint32_t format, rate, channels, announcedBits;
  } cases[] = {
      {AAC_LC_48KHZ_2, 16, -1, 0, 0, 0, 0}, {PCM_16KHZ_1, 16, 0, 2, 16000, 1, 16},
      {PCM_16KHZ_2, 16, 0, 2, 16000, 2, 16}, {PCM_44KHZ_1, 16, 0, 2, 44100, 1, 16},
      {PCM_44KHZ_2, 16, 0, 2, 44100, 2, 16}, {PCM_48KHZ_1, 16, 0, 2, 48000, 1, 16},
      {PCM_48KHZ_2, 16, 0, 2, 48000, 2, 16}, {PCM_16KHZ_1, 8, 0, 4, 16000, 1, 8},
  };
  uint8_t service = 30;
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "codec " << c.codec << " bits " << c.bits);
    CCAudioSource s(rx, service++, 1);
    ASSERT_EQ(s.init(c.codec, c.bits, "mic-name", &thread), c.result);
    if (c.result != 0) {
      EXPECT_TRUE(logs.contains("Unsupported Codec configuration", "AUD_SRC_IFACE"));
      continue;
    }
    projproto::ServiceDiscoveryResponse d;
    s.manager()->endpoint()->addDiscoveryInfo(&d);
    ASSERT_EQ(d.services_size(), 1);
    const auto& ac = d.services(0).media_source_service().audio_config();
    EXPECT_EQ(ac.sample_rate(), c.rate);
    EXPECT_EQ(ac.bits_per_sample(), c.announcedBits);
    EXPECT_EQ(ac.channels(), c.channels);
    // The recorder gets the record's format, channels and rate on open.
    EXPECT_EQ(s.manager()->callbacks()->microphoneRequestCallback(true, false, false, 0), 0);
    const AAPRecorderConfig r = hu::projmic::last_config();
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.channels, c.channels);
    EXPECT_EQ(r.sample_rate, c.rate);
    EXPECT_EQ(r.interleave, 1);
    EXPECT_STREQ(r.name, "mic-name");
    EXPECT_EQ(s.shutdown(), 0);
  }
}

TEST_F(AudioSourceTest, WindowOfFourThenAcknowledgementsForSessionZeroOnly) {
  make();
  connectMic();
  request(true, 4);
  for (int i = 0; i < 4; i++) buffer();
  EXPECT_TRUE(nothingPendingBeforePing(1));
  ack(1, 2);  // another session: ignored
  EXPECT_TRUE(nothingPendingBeforePing(2));
  ack(0, 2);
  buffer();
  buffer();
  EXPECT_TRUE(nothingPendingBeforePing(3));
  // Closing while the reader waits for an acknowledgement wakes and ends it.
  // Under load the reader may not have reached its wait yet and leaves at the
  // top of its loop instead; either way the close must end it.
  request(false, 0);
  EXPECT_TRUE(logs.contains("Mic reader thread terminating due to close.") ||
              logs.contains("Microphone reader thread exit."));
  EXPECT_TRUE(logs.contains("Audio Recorder stopped"));
  EXPECT_EQ(hu::projmic::open_recorders(), 0);
  EXPECT_FALSE(source->manager()->isOpen());
}

// An acknowledgement gives back only what is outstanding: with a window of
// 0 nothing ever is, so nothing is sent.
TEST_F(AudioSourceTest, ZeroWindowSendsNothingWhateverIsAcknowledged) {
  make();
  connectMic();
  request(true, 0);
  EXPECT_EQ(hu::projmic::open_recorders(), 1);
  EXPECT_TRUE(nothingPendingBeforePing());
  ack(0, 1);
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_TRUE(logs.contains("Acknowledgement of 1 buffers with 0 outstanding: counted as 0"));
  EXPECT_EQ(hu::projmic::reads(), 0u);
  // A second open and a close while closed are answered and change nothing.
  request(true, 5);
  EXPECT_TRUE(logs.contains("Tried to open when already open. Ignoring."));
  EXPECT_EQ(hu::projmic::inits(), 1u);
  request(false, 0);
  request(false, 0);
  EXPECT_TRUE(logs.contains("Tried to close when already closed. Ignoring."));
  EXPECT_EQ(hu::projmic::open_recorders(), 0);
}

TEST_F(AudioSourceTest, HundredBuffersCarryContiguousSamplesAndRisingTimes) {
  make(PCM_48KHZ_2);  // 512 stereo frames per buffer: about 11 ms each
  connectMic();
  request(true, 100);
  uint64_t lastTs = 0;
  uint64_t sample = 0;
  for (int b = 0; b < 100; b++) {
    uint64_t ts = 0;
    const Bytes data = buffer(&ts);
    ASSERT_EQ(data.size(), 2048u);
    EXPECT_GT(ts, lastTs);
    lastTs = ts;
    for (size_t i = 0; i < data.size(); i += 4, sample++) {
      const int16_t left = static_cast<int16_t>(data[i] | (data[i + 1] << 8));
      const int16_t right = static_cast<int16_t>(data[i + 2] | (data[i + 3] << 8));
      ASSERT_EQ(left, hu::projmic::sample16(sample, 0)) << "buffer " << b;
      ASSERT_EQ(right, hu::projmic::sample16(sample, 1)) << "buffer " << b;
    }
  }
  EXPECT_TRUE(nothingPendingBeforePing());
  request(false, 0);
}

TEST_F(AudioSourceTest, ReadFailureEndsTheReaderUntilThePhoneCloses) {
  make();
  connectMic();
  hu::projmic::fail_read(2);
  request(true, 10);
  buffer();
  ASSERT_TRUE(eventually(
      [&] { return logs.contains("Failed to read from microphone. Exiting reader thread."); }));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_TRUE(source->manager()->isOpen());
  request(true, 10);
  EXPECT_TRUE(logs.contains("Tried to open when already open. Ignoring."));
  request(false, 0);
  EXPECT_EQ(hu::projmic::open_recorders(), 0);
  // Open again: reading starts over.
  request(true, 1);
  buffer();
  request(false, 0);
}

TEST_F(AudioSourceTest, FailedOpensSendNothing) {
  make();
  connectMic();
  hu::projmic::fail_next_init(-3);
  request(true, 4);
  EXPECT_TRUE(logs.contains("Failed to initialize microphone."));
  EXPECT_FALSE(source->manager()->isOpen());
  EXPECT_TRUE(nothingPendingBeforePing());
  // A window the flow semaphore cannot hold: the recorder is closed again.
  request(true, -1);
  EXPECT_TRUE(logs.contains("Couldn't create the semaphore"));
  EXPECT_EQ(hu::projmic::inits(), 1u);
  EXPECT_EQ(hu::projmic::open_recorders(), 0);
  EXPECT_FALSE(source->manager()->isOpen());
  EXPECT_TRUE(nothingPendingBeforePing());
  request(true, 1);
  buffer();
  request(false, 0);
}

// The end of the link closes the microphone as the phone's close would.
TEST_F(AudioSourceTest, LinkEndClosesTheMicrophone) {
  make();
  connectMic();
  request(true, 2);
  buffer();
  buffer();
  transport.reset();
  EXPECT_TRUE(logs.contains("Microphone channel closed: closing the microphone"));
  EXPECT_TRUE(logs.contains("Audio Recorder stopped"));
  EXPECT_EQ(hu::projmic::open_recorders(), 0);
  EXPECT_FALSE(source->manager()->isOpen());
  source.reset();
  EXPECT_TRUE(logs.contains("Audio source shutted down"));
}

// Open without a channel (nothing closes it first): the shutdown itself
// wakes and joins the waiting reader.
TEST_F(AudioSourceTest, DestroyedWhileTheReaderWaits) {
  make();
  ASSERT_EQ(source->manager()->callbacks()->microphoneRequestCallback(true, false, false, 0), 0);
  EXPECT_EQ(hu::projmic::open_recorders(), 1);
  source.reset();
  EXPECT_TRUE(logs.contains("Mic reader thread joined"));
  EXPECT_TRUE(logs.contains("Audio source shutted down"));
  EXPECT_EQ(hu::projmic::open_recorders(), 0);
}

// The phone closes the microphone's channel mid-stream without closing the
// microphone: it is closed with the channel, and an open on the reopened
// channel starts afresh with the window it asks for. The head unit's own
// close of the channel does the same.
TEST_F(AudioSourceTest, ClosedChannelClosesTheMicrophoneAndTheNextOpenStartsAfresh) {
  make(PCM_16KHZ_1);
  connect(true);
  openChannel(kChannel, kService);
  request(true, 4);
  buffer();
  buffer();
  ASSERT_TRUE(phone->sendMessage(kChannel, fakephone::channelCloseNotification(), true, true));
  // What the reader sent before the close may still arrive; then the ping.
  int late = 0;
  projproto::PingRequest ping;
  ping.set_timestamp(77);
  ASSERT_TRUE(send(0, proj::MSG_PING_REQUEST, ping));
  for (;;) {
    projtest::FakePhone::Received r = next();
    if (r.channel == 0) {
      EXPECT_EQ(fakephone::messageType(r.message), proj::MSG_PING_RESPONSE);
      break;
    }
    EXPECT_EQ(r.channel, kChannel);
    EXPECT_EQ(r.message.size(), 10u + 2048u);
    ASSERT_LT(++late, 3);
  }
  EXPECT_FALSE(source->manager()->isOpen());
  EXPECT_EQ(hu::projmic::open_recorders(), 0);
  EXPECT_TRUE(logs.contains("Audio Recorder stopped"));

  openChannel(kChannel, kService);
  request(true, 3);
  EXPECT_EQ(hu::projmic::inits(), 2u);
  for (int i = 0; i < 3; i++) buffer();
  EXPECT_TRUE(nothingPendingBeforePing(1));
  ack(0, 2);
  buffer();
  buffer();
  EXPECT_TRUE(nothingPendingBeforePing(2));

  // The head unit closes the channel: the microphone goes with it.
  ASSERT_TRUE(rx->router().closeChannel(kChannel));
  projtest::FakePhone::Received r = next();
  EXPECT_EQ(r.channel, kChannel);
  EXPECT_EQ(fakephone::messageType(r.message), proj::MSG_CHANNEL_CLOSE_NOTIFICATION);
  EXPECT_FALSE(source->manager()->isOpen());
  EXPECT_EQ(hu::projmic::open_recorders(), 0);
  EXPECT_TRUE(nothingPendingBeforePing(3));
  openChannel(kChannel, kService);
  request(true, 1);
  buffer();
  EXPECT_TRUE(nothingPendingBeforePing(4));
  request(false, 0);
}

TEST_F(AudioSourceTest, ShutDownWhileThePhoneKeepsSendingOnTheChannel) {
  make();
  connectMic();
  request(true, 2);
  buffer();
  buffer();
  // Acknowledgements of another session reach the endpoint and its
  // callbacks and make nothing in return.
  std::atomic<int> sent{0};
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] {
    projproto::Ack a;
    a.set_session_id(1);
    a.set_ack(1);
    for (int i = 0; i < 300; i++) {
      if (!send(kChannel, proj::MEDIA_MESSAGE_ACK, a)) sendFailed.store(true);
      sent.fetch_add(1);
    }
  });
  ASSERT_TRUE(projtest::waitFor([&] { return sent.load() >= 50; }));
  EXPECT_EQ(source->shutdown(), 0);
  sender.join();
  EXPECT_FALSE(sendFailed.load());
  // The phone hears the channel closed; what it sent after reaches nothing.
  projtest::FakePhone::Received r = next();
  EXPECT_EQ(r.channel, kChannel);
  EXPECT_TRUE(r.flags & fakephone::kFlagControl);
  EXPECT_EQ(r.message, (Bytes{0, proj::MSG_CHANNEL_CLOSE_NOTIFICATION}));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_EQ(rx->router().service(kService), nullptr);
  EXPECT_EQ(rx->router().channelMapping(kChannel), proj::kNoService);
  EXPECT_FALSE(rx->channelManager().isRegistered(kChannel));
  EXPECT_EQ(hu::projmic::open_recorders(), 0);
}

}  // namespace
