// Acknowledgements of any size from the phone, on the microphone and on each
// media sink, over TCP: the link keeps answering, the log stays quiet, the
// microphone never runs ahead of its window, and the stop returns.
#include <hu/clock.h>
#include <hu/projmichooks.h>

#include <algorithm>
#include <future>

#include "adapter_fixture.h"

using namespace adaptertest;
using namespace aaptest;
using projtest::mediaData;
using projtest::pattern;

namespace {

// The services the core controller gives these adapters.
constexpr uint8_t kVideoService = 1, kMicService = 3, kMediaService = 4, kGuidanceService = 5;
constexpr uint8_t kVideoChannel = 2, kMicChannel = 3, kMediaChannel = 4, kGuidanceChannel = 5;
constexpr uint32_t kMicWindow = 4;

class PhoneAcks : public AdapterLink {
 protected:
  // Before the adapters: the recorder is paced on it, and it goes last.
  hu::VirtualClock clock;
  VideoIface videoIface{&log};
  AudioIface audioIface{&log};
  int user = 0;
  AAP_CcVSResolution res[1] = {{2, 0, 0, 160, 160}};
  AAP_ARThreadConfig videoThread = noThreadChanges();
  AAP_ARThreadConfig micThread = noThreadChanges();
  AAP_ASThreadConfig audioThreads{};
  AAP_CcVSInitParams videoParams{60, 2, res, 1, 1280, 720, 0, 0, 0x1234, 500, &videoThread};
  std::unique_ptr<CCVideoSink> video;
  std::unique_ptr<CCAudioSink> media, guidance;
  std::unique_ptr<CCAudioSource> mic;

  void SetUp() override {
    AdapterLink::SetUp();
    hu::projmic::reset();
    video = std::make_unique<CCVideoSink>(rx, &videoIface, &user, kVideoService, false);
    ASSERT_EQ(video->cc_videosink_init(&videoParams), 0);
    media = std::make_unique<CCAudioSink>(rx, &audioIface, AAP_AUDIO_STREAM_MEDIA, &user,
                                          kMediaService);
    ASSERT_EQ(media->cc_audiosink_init(PCM_48KHZ_2, 16, "media", &audioThreads), 0);
    guidance = std::make_unique<CCAudioSink>(rx, &audioIface, AAP_AUDIO_STREAM_GUIDANCE, &user,
                                             kGuidanceService);
    ASSERT_EQ(guidance->cc_audiosink_init(PCM_16KHZ_1, 16, "guidance", &audioThreads), 0);
    mic = std::make_unique<CCAudioSource>(rx, kMicService, 1);
    ASSERT_EQ(mic->init(PCM_16KHZ_1, 16, "mic", &micThread), 0);  // 64 ms a buffer
  }

  void startSink(uint8_t channel, uint8_t service, int type, int session) {
    openChannel(channel, service);
    ASSERT_TRUE(send(channel, proj::MEDIA_MESSAGE_SETUP, setup(type)));
    expect<projproto::Config>(channel, proj::MEDIA_MESSAGE_CONFIG);
    ASSERT_TRUE(send(channel, proj::MEDIA_MESSAGE_START, start(session, 0)));
  }
  void ack(uint8_t channel, int session, uint32_t count) {
    projproto::Ack a;
    a.set_session_id(session);
    a.set_ack(count);
    ASSERT_TRUE(send(channel, proj::MEDIA_MESSAGE_ACK, a));
  }
  void micBuffer() {
    projtest::FakePhone::Received r = next();
    EXPECT_EQ(r.channel, kMicChannel);
    EXPECT_EQ(r.message.size(), 10u + CCAudioSourceMgr::kFragmentSize);
  }
};

TEST_F(PhoneAcks, AnySizeLeavesTheLinkUpTheLogQuietAndTheWindowKept) {
  connect(true);
  startSink(kVideoChannel, kVideoService, 3, 5);
  ASSERT_TRUE(log.waitFor(ev("v-start", 5)));
  startSink(kMediaChannel, kMediaService, 1, 6);
  ASSERT_TRUE(log.waitFor(ev("a-state", AAP_AUDIO_STREAM_MEDIA, 1)));
  ASSERT_EQ(media->cc_audiosink_start_noti(1), 0);
  startSink(kGuidanceChannel, kGuidanceService, 1, 7);
  ASSERT_TRUE(log.waitFor(ev("a-state", AAP_AUDIO_STREAM_GUIDANCE, 1)));
  ASSERT_EQ(guidance->cc_audiosink_start_noti(1), 0);
  openChannel(kMicChannel, kMicService);
  projproto::MicrophoneRequest open;
  open.set_open(true);
  open.set_max_unacked(static_cast<int>(kMicWindow));
  ASSERT_TRUE(send(kMicChannel, proj::MEDIA_MESSAGE_MICROPHONE_REQUEST, open));
  expect<projproto::MicrophoneResponse>(kMicChannel, proj::MEDIA_MESSAGE_MICROPHONE_RESPONSE);
  // A minute of capture is there at once: only the window holds the
  // reader back. Its first read may have begun waiting before the minute
  // went by: small steps more end that wait.
  clock.advance_ms(60000);
  projtest::FakePhone::Received first;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!phone->receive(&first, 50) && std::chrono::steady_clock::now() < end) {
    // Only once the reader waits again: time never runs ahead of it.
    ASSERT_TRUE(clock.wait_sleepers(1, kWaitMs));
    clock.advance_ms(100);
  }
  EXPECT_EQ(first.channel, kMicChannel);
  EXPECT_EQ(first.message.size(), 10u + CCAudioSourceMgr::kFragmentSize);
  for (uint32_t i = 1; i < kMicWindow; i++) micBuffer();

  struct Target {
    const char* name;
    uint8_t channel;
    int session;
    uint32_t window;
  } targets[] = {{"video", kVideoChannel, 5, 4},
                 {"media", kMediaChannel, 6, 4096},
                 {"guidance", kGuidanceChannel, 7, 4096},
                 {"microphone", kMicChannel, 0, kMicWindow}};
  int64_t stamp = 1;
  uint64_t micBuffers = kMicWindow;
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const uint32_t counts[] = {0, t.window, t.window + 1, 10000000u, 4294967295u};
    for (uint32_t count : counts) {
      SCOPED_TRACE(count);
      const size_t before = logs.entries().size();
      ack(t.channel, t.session, count);
      if (t.channel == kMicChannel) {
        // Gives back what is outstanding (the whole window), never more.
        const uint32_t n = std::min(count, kMicWindow);
        for (uint32_t i = 0; i < n; i++) micBuffer();
        micBuffers += n;
      } else {
        // A sink takes no acknowledgements from the phone.
        expectUnexpected(t.channel, true);
      }
      EXPECT_TRUE(nothingPendingBeforePing(stamp++));
      EXPECT_LT(logs.entries().size() - before, 20u);
    }
  }
  EXPECT_EQ(hu::projmic::reads(), micBuffers);
  EXPECT_EQ(logs.find("outstanding: counted as").size(), 1u);  // once for the stream

  // Every sink still plays: a frame is pushed and acknowledged at once.
  ASSERT_TRUE(sendRawMsg(kVideoChannel, mediaData(1, pattern(300, 1))));
  expectAck(kVideoChannel, 5);
  ASSERT_TRUE(sendRawMsg(kMediaChannel, mediaData(2, pattern(400, 2))));
  expectAck(kMediaChannel, 6);
  ASSERT_TRUE(sendRawMsg(kGuidanceChannel, mediaData(3, pattern(100, 3))));
  expectAck(kGuidanceChannel, 7);
  EXPECT_TRUE(nothingPendingBeforePing(stamp++));
  EXPECT_FALSE(log.any("error"));

  // The phone stops each stream and closes the microphone; then the link
  // stops and the adapters go, each in bounded time.
  for (uint8_t channel : {kVideoChannel, kMediaChannel, kGuidanceChannel})
    ASSERT_TRUE(send(channel, proj::MEDIA_MESSAGE_STOP, projproto::Stop()));
  ASSERT_TRUE(log.waitFor(ev("v-stop", 5)));
  ASSERT_TRUE(log.waitFor(ev("a-state", AAP_AUDIO_STREAM_MEDIA, 2)));
  ASSERT_TRUE(log.waitFor(ev("a-state", AAP_AUDIO_STREAM_GUIDANCE, 2)));
  open.set_open(false);
  ASSERT_TRUE(send(kMicChannel, proj::MEDIA_MESSAGE_MICROPHONE_REQUEST, open));
  expect<projproto::MicrophoneResponse>(kMicChannel, proj::MEDIA_MESSAGE_MICROPHONE_RESPONSE);
  EXPECT_TRUE(nothingPendingBeforePing(stamp++));
  auto stopped = std::async(std::launch::async, [&] {
    transport.reset();
    mic.reset();
    media.reset();
    guidance.reset();
    video.reset();
  });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(hu::projmic::open_recorders(), 0);
}

}  // namespace
