// The video sink adapter between the fake phone and the player doubles.
#include <hu/clock.h>
#include <hu/failalloc.h>

#include "adapter_fixture.h"

using namespace adaptertest;
using namespace aaptest;
using projtest::mediaData;
using projtest::pattern;

namespace {

constexpr uint8_t kService = 1, kChannel = 2;

struct VideoParams {
  AAP_CcVSResolution res[4] = {{2, 0, 0, 160, 160}, {1, 0, 0, 120, 120}, {3, 0, 0, 240, 240}};
  AAP_ARThreadConfig thread = noThreadChanges();
  AAP_CcVSInitParams p{60, 2, res, 1, 1280, 720, 0, 0, 0x1234, 500, &thread};
};

class VideoSinkTest : public AdapterLink {
 protected:
  VideoIface iface{&log};
  int user = 0;
  std::unique_ptr<CCVideoSink> sink;

  void make(VideoParams& v, int expect = 0) {
    sink = std::make_unique<CCVideoSink>(rx, &iface, &user, kService, false);
    ASSERT_EQ(sink->cc_videosink_init(&v.p), expect);
  }
  // Set up and started on configuration index; the player exists afterwards.
  void startStream(int session, uint32_t index = 0) {
    ASSERT_TRUE(send(kChannel, proj::MEDIA_MESSAGE_START, start(session, index)));
    ASSERT_TRUE(log.waitFor(ev("v-start", session)));
  }
  void connectAndSetUp() {
    connect();
    openChannel(kChannel, kService);
    ASSERT_TRUE(send(kChannel, proj::MEDIA_MESSAGE_SETUP, setup(3)));
    auto config = expect<projproto::Config>(kChannel, proj::MEDIA_MESSAGE_CONFIG);
    EXPECT_EQ(config.max_unacked(), 4u);
  }
  std::vector<Bytes> pushed() {
    std::vector<Bytes> out;
    for (auto& c : doubles_calls())
      if (c.fn == "aap_plat_vplayer_process_data") out.push_back(c.bytes);
    return out;
  }
};

TEST_F(VideoSinkTest, InitRefusesBadParametersAndCreatesNothing) {
  struct Case {
    const char* name;
    std::function<void(AAP_CcVSInitParams&)> change;
    int result;
    const char* line;
  } cases[] = {
      {"25 fps", [](auto& p) { p.fps = 25; }, -1, "Wrong FPS value, uiVideoFps = 25"},
      {"no resolution", [](auto& p) { p.num_resolutions = 0; }, -1, "Wrong no of resolutions"},
      {"four resolutions", [](auto& p) { p.num_resolutions = 4; }, -1, "Wrong no of resolutions"},
      {"codec 0", [](auto& p) { p.codec = 0; }, -1, "Wrong codec type 0"},
      {"zero width", [](auto& p) { p.display_width = 0; }, -1, "Wrong display width"},
      {"zero height", [](auto& p) { p.display_height = 0; }, -1, "Wrong display height"},
      {"no thread entry", [](auto& p) { p.thread_config = nullptr; }, 0x101,
       "Invalid thread configurationfor video sink workqueue thread."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoParams v;
    c.change(v.p);
    logs.clear();
    make(v, c.result);
    EXPECT_EQ(sink->endpoint(), nullptr);
    EXPECT_TRUE(logs.contains(c.line, "VIDEOSINK"));
    sink.reset();
  }
  EXPECT_EQ(doubles_calls().size(), 0u);
}

TEST_F(VideoSinkTest, OnlyKnownResolutionsAreAnnouncedAndChosen) {
  VideoParams v;
  v.res[0] = {2, 0, 0, 160, 160};
  v.res[1] = {5, 0, 0, 160, 160};
  make(v);
  EXPECT_TRUE(logs.contains("WRONG : Resolution: 5"));
  EXPECT_EQ(sink->endpoint()->getNumberOfConfigurations(), 1);
  connect();
  openChannel(kChannel, kService);
  ASSERT_TRUE(send(kChannel, proj::MEDIA_MESSAGE_SETUP, setup(3)));
  auto config = expect<projproto::Config>(kChannel, proj::MEDIA_MESSAGE_CONFIG);
  EXPECT_EQ(std::vector<uint32_t>(config.configuration_indices().begin(),
                                  config.configuration_indices().end()),
            std::vector<uint32_t>{0});
  EXPECT_TRUE(log.has("v-setup"));
  // Index 1 has no entry; the endpoint never lets the phone choose it.
  sink->callbacks()->sourceVideoConfigCallback(1);
  EXPECT_TRUE(logs.contains("Source video config has selected out of bound index 1") ||
              logs.contains("Index 1 is wrong"));
  EXPECT_EQ(doubles_count("aap_plat_vplayer_init"), 0u);
  // Another codec type: refused, the session told, no Config.
  EXPECT_EQ(sink->callbacks()->setupCallback(1), -20);
  EXPECT_TRUE(log.has("v-setup-error"));
  ASSERT_TRUE(send(kChannel, proj::MEDIA_MESSAGE_SETUP, setup(1)));
  EXPECT_TRUE(nothingPendingBeforePing());
}

TEST_F(VideoSinkTest, WrongIndexInATableOfThreeEntries) {
  VideoParams v;
  v.p.num_resolutions = 3;
  v.res[1] = {7, 0, 0, 1, 1};  // not added: index 1 stays empty
  make(v);
  EXPECT_EQ(sink->endpoint()->getNumberOfConfigurations(), 2);
  sink->callbacks()->sourceVideoConfigCallback(2);  // index 2 was never filled
  EXPECT_TRUE(logs.contains("Index 2 is wrong"));
  sink->callbacks()->sourceVideoConfigCallback(3);
  EXPECT_TRUE(logs.contains("out of bound index 3"));
  EXPECT_EQ(doubles_count("aap_plat_vplayer_init"), 0u);
}

TEST_F(VideoSinkTest, FramesArePushedThenAcknowledgedCodecConfigFirst) {
  VideoParams v;
  make(v);
  const char info[] = "surface-info";
  ASSERT_EQ(sink->cc_videosink_update_playerinfo((void*)info, sizeof(info)), 0);
  connectAndSetUp();
  startStream(5, 0);
  EXPECT_TRUE(log.has("v-config:2"));
  // The player was made for 720p and given the pending info once.
  auto calls = doubles_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].fn, "aap_plat_vplayer_init");
  EXPECT_EQ(calls[0].video.video_width, 1280u);
  EXPECT_EQ(calls[0].video.display_height, 720u);
  EXPECT_EQ(calls[0].video.codec, 4u);
  EXPECT_EQ(calls[0].video.window[0], 0x1234u);
  EXPECT_EQ(calls[1].fn, "aap_plat_vplayer_update_info");
  EXPECT_EQ(calls[1].bytes, Bytes(info, info + sizeof(info)));
  // The start is reported after at most 100 ms of waiting for the worker:
  // on a loaded machine the player's play may come just after it.
  ASSERT_TRUE(doubles_wait_calls("aap_plat_vplayer_play", 1, kWaitMs));
  EXPECT_EQ(doubles_count("aap_plat_vplayer_play"), 1u);

  const uint64_t before_us = static_cast<uint64_t>(hu_clock_monotonic_ns() / 1000);
  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f};
  Bytes codec{0x00, 0x01};
  codec.insert(codec.end(), sps.begin(), sps.end());
  ASSERT_TRUE(sendRawMsg(kChannel, codec));
  expectAck(kChannel, 0);
  const Bytes whole = pattern(1000, 1), fragmented = pattern(60000, 2);
  ASSERT_TRUE(sendRawMsg(kChannel, mediaData(1, whole)));
  expectAck(kChannel, 5);
  EXPECT_EQ(pushed().size(), 2u);  // pushed before the acknowledgement went out
  ASSERT_TRUE(sendRawMsg(kChannel, mediaData(2, fragmented)));
  expectAck(kChannel, 5);
  EXPECT_EQ(pushed(), (std::vector<Bytes>{sps, whole, fragmented}));
  // An empty frame is acknowledged and not pushed: it would end the stream.
  ASSERT_TRUE(sendRawMsg(kChannel, mediaData(3, {})));
  expectAck(kChannel, 5);
  EXPECT_EQ(pushed().size(), 3u);
  // Time stamps are the head unit's monotonic clock when each is pushed,
  // not the phone's (nor the wall clock, which steps): in order, and none
  // from before the frames were sent or after they were pushed.
  const uint64_t after_us = static_cast<uint64_t>(hu_clock_monotonic_ns() / 1000);
  uint64_t last_us = before_us;
  for (auto& c : doubles_calls()) {
    if (c.fn == "aap_plat_vplayer_process_data") {
      EXPECT_GE(c.timeUs, last_us);
      EXPECT_LE(c.timeUs, after_us);
      last_us = c.timeUs;
    }
  }
  EXPECT_TRUE(nothingPendingBeforePing());
  // The next choice of the same index changes nothing; another reconfigures.
  sink->callbacks()->sourceVideoConfigCallback(0);
  EXPECT_TRUE(logs.contains("Video player is already initialized"));
  sink->callbacks()->sourceVideoConfigCallback(1);
  EXPECT_TRUE(logs.contains("Video configuration updated successfully"));
  EXPECT_EQ(doubles_count("aap_plat_vplayer_init"), 2u);
  EXPECT_EQ(doubles_calls().back().video.video_width, 800u);
  EXPECT_TRUE(log.has("v-config:1"));
  // Player info now goes straight to the player.
  ASSERT_EQ(sink->cc_videosink_update_playerinfo((void*)info, 3), 0);
  EXPECT_EQ(doubles_count("aap_plat_vplayer_update_info"), 2u);
  EXPECT_EQ(sink->cc_videosink_update_playerinfo(nullptr, 3), -1);
}

// The sink's work queue starts with the sink: one that cannot start fails
// the init (and with it the session's start); the phone's choice of a
// configuration then starts no thread, so no choice is left with frames
// queued that nothing plays.
TEST_F(VideoSinkTest, WorkQueueStartsWithTheSinkNotAtTheChoice) {
  VideoParams v;
  hu::test::fail_thread_start_at(1);
  make(v, AAP_ERR_OS_RESOURCE);
  hu::test::fail_thread_start_at(0);
  EXPECT_TRUE(logs.contains("Failed to start the video work queue"));
  make(v);
  connectAndSetUp();
  hu::test::fail_thread_start_at(1);
  startStream(5, 0);
  const bool failed = hu::test::thread_start_failed();
  hu::test::fail_thread_start_at(0);
  EXPECT_FALSE(failed) << "the choice started a thread";
  ASSERT_TRUE(sendRawMsg(kChannel, mediaData(1, pattern(1000, 1))));
  expectAck(kChannel, 5);
  EXPECT_EQ(pushed().size(), 1u);
}

TEST_F(VideoSinkTest, FailedPushesAreNotAcknowledged) {
  VideoParams v;
  make(v);
  connectAndSetUp();
  startStream(9);
  doubles_script("aap_plat_vplayer_process_data", {-1, -1, -1, -1});
  // The phone keeps to its window of 4: with every push failing it stops.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(sendRawMsg(kChannel, mediaData(i, pattern(100, i))));
  ASSERT_TRUE(doubles_wait_calls("aap_plat_vplayer_process_data", 4, kWaitMs));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_TRUE(logs.contains("Video data push failed"));
  ASSERT_TRUE(sendRawMsg(kChannel, mediaData(9, pattern(100, 9))));
  expectAck(kChannel, 9);
}

TEST_F(VideoSinkTest, FailedStartHidesThatStartAndTheNextStop) {
  VideoParams v;
  make(v);
  connectAndSetUp();
  doubles_script("aap_plat_vplayer_play", {-1});
  ASSERT_TRUE(send(kChannel, proj::MEDIA_MESSAGE_START, start(1, 0)));
  ASSERT_TRUE(eventually([&] { return logs.contains("reportStartCb=0"); }));
  ASSERT_TRUE(send(kChannel, proj::MEDIA_MESSAGE_STOP, projproto::Stop()));
  ASSERT_TRUE(eventually([&] { return logs.contains("reportStopCb=0"); }));
  startStream(2);
  ASSERT_TRUE(send(kChannel, proj::MEDIA_MESSAGE_STOP, projproto::Stop()));
  ASSERT_TRUE(log.waitFor("v-stop:2"));
  EXPECT_FALSE(log.has("v-start:1"));
  EXPECT_FALSE(log.has("v-stop:1"));
  // As with the start: the player's stop may come just after the report.
  ASSERT_TRUE(doubles_wait_calls("aap_plat_vplayer_stop", 2, kWaitMs));
  EXPECT_EQ(doubles_count("aap_plat_vplayer_stop"), 2u);
  EXPECT_EQ(sink->cc_videosink_stop(), 0);
}

TEST_F(VideoSinkTest, FocusBothWays) {
  VideoParams v;
  make(v);
  connectAndSetUp();
  struct In {
    int mode;
    const char* event;
  } ins[] = {{1, "v-focus:2052:7"}, {2, "v-focus:2053:7"}, {3, "v-focus:2054:7"}, {4, nullptr}};
  for (auto& c : ins) {
    projproto::VideoFocusRequestNotification f;
    f.set_focus_mode(c.mode);
    f.set_reason(7);
    ASSERT_TRUE(send(kChannel, proj::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, f));
    if (c.event) {
      ASSERT_TRUE(log.waitFor(c.event));
    }
  }
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_TRUE(logs.contains("Invalid video focus mode"));
  EXPECT_EQ(log.all().size(), 4u);  // setup and three focus requests

  struct Out {
    AAP_StreamState state;
    int result, focus;
  } outs[] = {{AAP_VIDEO_STATE_PROJECTION, 0, 1},
              {AAP_VIDEO_STATE_NATIVE, 0, 2},
              {AAP_VIDEO_STATE_NATIVE_TRANSIENT, 0, 3},
              {0x906, -1, 0}};
  for (auto& c : outs) {
    EXPECT_EQ(sink->cc_videosink_setfocus(c.state, true), c.result);
    if (c.focus) {
      auto n = expect<projproto::VideoFocusNotification>(
          kChannel, proj::MEDIA_MESSAGE_VIDEO_FOCUS_NOTIFICATION);
      EXPECT_EQ(n.focus(), c.focus);
      EXPECT_TRUE(n.unsolicited());
    }
  }
  EXPECT_TRUE(nothingPendingBeforePing());
}

TEST_F(VideoSinkTest, StatusEventsReachTheSessionWithTheUserValue) {
  VideoParams v;
  make(v);
  void* cb = sink->callbacks();
  const struct {
    AAPPlayer_Events event;
    uint32_t code;
  } cases[] = {{AAP_PLAYER_EVENT_ERROR, 1}, {AAP_PLAYER_EVENT_READY, 2},
               {AAP_PLAYER_EVENT_PAUSED, 3}, {AAP_PLAYER_EVENT_PLAYING, 4},
               {AAP_PLAYER_EVENT_INPUT_BUFFER, 0}, {AAP_PLAYER_EVENT_IDLE, 6}};
  for (auto& c : cases) {
    CCVideoSink::videoplayer_status_cb(c.event, 11, nullptr, cb);
    EXPECT_TRUE(log.has(ev("v-status", c.code, 11, (void*)&user))) << c.event;
  }
  CCVideoSink::videoplayer_status_cb(AAP_PLAYER_EVENT_READY, 0, nullptr, nullptr);
  EXPECT_TRUE(logs.contains("Video sink CB ref is"));
  EXPECT_EQ(log.all().size(), 6u);
}

TEST_F(VideoSinkTest, DestroyWithFramesQueued) {
  VideoParams v;
  make(v);
  EXPECT_EQ(sink->cc_videosink_destroy(), -1);  // no player yet
  connectAndSetUp();
  startStream(3);
  doubles_delay_ms("aap_plat_vplayer_process_data", 100);
  for (int i = 0; i < 6; i++) ASSERT_TRUE(sendRawMsg(kChannel, mediaData(i, pattern(5000, i))));
  ASSERT_TRUE(doubles_wait_calls("aap_plat_vplayer_process_data", 1, kWaitMs));
  transport.reset();  // the link stops before its endpoint goes
  EXPECT_EQ(sink->cc_videosink_destroy(), 0);
  EXPECT_LT(doubles_count("aap_plat_vplayer_process_data"), 6u);
  EXPECT_EQ(doubles_count("aap_plat_vplayer_deinit"), 1u);
  EXPECT_TRUE(doubles_live_video_handles().empty());
}

TEST_F(VideoSinkTest, QueueBoundDropsFramesWithoutAcknowledgement) {
  VideoParams v;
  make(v);
  connectAndSetUp();
  startStream(4);
  // A phone that ignores the window: the worker is held in a slow push.
  doubles_delay_ms("aap_plat_vplayer_process_data", 300);
  for (int i = 0; i < 12; i++) ASSERT_TRUE(sendRawMsg(kChannel, mediaData(i, pattern(10, i))));
  ASSERT_TRUE(eventually([&] { return logs.contains("dropping this one"); }));
  doubles_delay_ms("aap_plat_vplayer_process_data", 0);
  size_t dropped = 0;
  ASSERT_TRUE(eventually([&] {
    dropped = logs.find("dropping this one").size();
    return dropped + doubles_count("aap_plat_vplayer_process_data") == 12;
  }));
  EXPECT_GE(dropped, 3u);  // at most 8 wait behind the one in the player
  // Every pushed frame is acknowledged, no dropped one is.
  for (size_t i = 0; i < 12 - dropped; i++) expectAck(kChannel, 4);
  EXPECT_TRUE(nothingPendingBeforePing());
}

}  // namespace
