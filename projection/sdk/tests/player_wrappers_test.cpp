// The player wrappers over the recording doubles of the platform players.
#include <aap/aap_audio_player.h>
#include <aap/aap_player_platform.h>
#include <aap/aap_types.h>
#include <aap/aap_video_player.h>
#include <aap/plat_player_doubles.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <omra_osal.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace aaptest;

namespace {

// Upper bound in real milliseconds for the waits below. It is reached only when something hangs,
// so a passing test does not take this long.
constexpr int kWaitMs = 10000;

// Raises the process-wide log level while a test lives and puts the old value back afterwards. The
// tests assert on log text, so a lower level left by other code could hide the lines they look
// for.
class AllLogLevels {
 public:
  AllLogLevels() : saved_(g_uiMxEnabledLogLevel) { g_uiMxEnabledLogLevel = 6; }
  ~AllLogLevels() { g_uiMxEnabledLogLevel = saved_; }

 private:
  uint32_t saved_;
};

// Spins (yielding) until pred holds; false after timeoutMs of real time.
bool eventually(const std::function<bool()>& pred, int timeoutMs = kWaitMs) {
  // The deadline uses the real steady clock, so it still expires in a test where a VirtualClock
  // stands still.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The predicate is tried before the deadline is looked at, so a condition that already holds
  // succeeds even with a time-out of 0.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    sched_yield();
  }
  return true;
}

// Each test starts with the doubles reset, which is why the tests can compare call counts with
// absolute numbers. The level is declared before the capture, so it stays raised until the capture
// is gone.
class WrapperTest : public ::testing::Test {
 protected:
  AllLogLevels levels;
  hu::LogCapture log;
  void SetUp() override { doubles_reset(); }
};

// All five values are uint32_t and fill the struct by position, so swapped arguments would compile
// silently: the order is channels, rate, bits, type, stream.
AAPAudioConfig audio(uint32_t ch, uint32_t rate, uint32_t bits, uint32_t type,
                     uint32_t stream = AAP_AUDIO_STREAM_MEDIA) {
  return AAPAudioConfig{ch, rate, bits, type, stream};
}

AAPVideoPlayerConfig video(uint32_t w, uint32_t h) {
  AAPVideoPlayerConfig c{};
  c.frame_rate = 60;
  c.video_width = w;
  c.video_height = h;
  c.codec = 4;
  c.reserved = 7;  // the wrapper always passes 0
  // An arbitrary non-zero value, so that VideoConstruction can tell a window that was passed on
  // from one that was zeroed.
  c.window[0] = 0x1234;
  return c;
}

// ------------------------------------------------------------------ audio

struct Refusal {
  const char* name;
  AAPAudioConfig config;
  // The line that names the refused value. The general "Invalid audio config" line is expected
  // after every refusal and is checked separately.
  const char* line;
};

class AudioRefusal : public WrapperTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AudioRefusal, CallsNoPlatformFunction) {
  const Refusal& r = GetParam();
  AAPAudioConfig c = r.config;
  // Starts non-zero so that the test can tell a handle left untouched from one set to 0: a refusal
  // leaves the caller's variable alone, while the object's own handle is 0.
  uint32_t handle = 0xABCD;
  AAPAudioPlayer p(&handle, &c, nullptr, nullptr);
  EXPECT_EQ(p.handle(), 0u);
  EXPECT_EQ(handle, 0xABCDu);
  EXPECT_TRUE(doubles_calls().empty());
  EXPECT_TRUE(log.contains(r.line, "AAP_AUD_PLAYER")) << r.line;
  EXPECT_TRUE(log.contains("Invalid audio config\n", "AAP_AUD_PLAYER"));
}

// The single-fault rows each break one field of a configuration that is otherwise accepted, so the
// logged line identifies the check. The last row breaks all four fields and still expects the
// frequency line.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioRefusal,
    ::testing::Values(Refusal{"Rate44100", audio(2, 44100, 16, 3), "Invalid audio frequency 44100 \n"},
                      Refusal{"Bits24", audio(2, 48000, 24, 3), "Invalid audio bps 24 \n"},
                      Refusal{"Channels3", audio(3, 48000, 16, 3), "Invalid audio channel num 3 \n"},
                      Refusal{"Channels0", audio(0, 16000, 16, 1), "Invalid audio channel num 0 \n"},
                      Refusal{"Type0", audio(2, 48000, 16, 0), "Invalid audio type 0 \n"},
                      Refusal{"Type4", audio(2, 48000, 16, 4), "Invalid audio type 4 \n"},
                      // The rate is checked first.
                      Refusal{"RateBeforeType", audio(3, 44100, 24, 0),
                              "Invalid audio frequency 44100 \n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(WrapperTest, AudioNullConfigCallsNothing) {
  uint32_t handle = 0;
  AAPAudioPlayer p(&handle, nullptr, nullptr, nullptr);
  EXPECT_EQ(p.handle(), 0u);
  EXPECT_TRUE(doubles_calls().empty());
  EXPECT_TRUE(log.contains("Audio config is NULL\n"));
}

// The players are chosen by registration, whatever the link order.
TEST_F(WrapperTest, PlatformPlayersAreChosenAtRunTime) {
  AAPAudioConfig c = audio(2, 48000, 16, 3);
  aap_set_platform_players(nullptr);
  {
    // The platform's own player: without the application's Java side it
    // refuses, and the doubles see nothing.
    uint32_t handle = 0;
    // This player lives in an inner scope, so it is destroyed before the doubles are installed
    // again, and the count of 0 below covers its destruction as well as its construction.
    AAPAudioPlayer p(&handle, &c, nullptr, nullptr);
    EXPECT_EQ(handle, 0u);
  }
  EXPECT_EQ(doubles_count("aap_plat_aplayer_init"), 0u);
  doubles_install();
  uint32_t handle = 0;
  AAPAudioPlayer p(&handle, &c, nullptr, nullptr);
  EXPECT_EQ(handle, 1u);
  EXPECT_EQ(doubles_count("aap_plat_aplayer_init"), 1u);
}

TEST_F(WrapperTest, AudioCallsReachThePlayerAndFailuresBecomeMinusOne) {
  AAPAudioConfig c = audio(2, 48000, 16, 3, AAP_AUDIO_STREAM_GUIDANCE);
  uint32_t handle = 0;
  AAPAudioPlayer p(&handle, &c, nullptr, nullptr);
  ASSERT_EQ(handle, 2u);
  ASSERT_EQ(doubles_count("aap_plat_aplayer_init"), 1u);
  EXPECT_EQ(doubles_calls()[0].audio.sample_rate, 48000u);
  EXPECT_EQ(doubles_calls()[0].audio.stream_type, (uint32_t)AAP_AUDIO_STREAM_GUIDANCE);

  uint8_t pcm[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(p.aap_audioplayer_push_buffer(handle, pcm, sizeof pcm, 99), 0);
  // Takes a copy of the record, so it stays valid while later calls extend the list.
  auto last = doubles_calls().back();
  EXPECT_EQ(last.fn, "aap_plat_aplayer_process_data");
  EXPECT_EQ(last.bytes, std::vector<uint8_t>(pcm, pcm + 6));

  struct Case {
    const char* fn;
    std::function<int()> call;
    const char* line;
  } cases[] = {
      {"aap_plat_aplayer_process_data", [&] { return p.aap_audioplayer_push_buffer(handle, pcm, 6, 0); },
       "Audio player is unable to push data\n"},
      {"aap_plat_aplayer_play", [&] { return p.aap_audioplayer_play(handle); },
       "Audio player is unable to play\n"},
      {"aap_plat_aplayer_pause", [&] { return p.aap_audioplayer_pause(handle); },
       "Audio player is unable to pause\n"},
      {"aap_plat_aplayer_stop", [&] { return p.aap_audioplayer_stop(handle); },
       "Audio player is unable to stop\n"},
  };
  // Each call runs twice on the same player: unscripted it returns 0, then the platform's 7 must
  // come back as -1. A scripted value serves one call, so it does not leak into the next row.
  for (auto& k : cases) {
    EXPECT_EQ(k.call(), 0) << k.fn;
    doubles_script(k.fn, {7});
    EXPECT_EQ(k.call(), -1) << k.fn;
    EXPECT_TRUE(log.contains(k.line)) << k.line;
  }
  // Returns -1 although the arguments are valid and no failure is scripted: for audio this call
  // has no success to expect.
  EXPECT_EQ(p.aap_audioplayer_update_info(handle, pcm, 6), -1);
  doubles_script("aap_plat_aplayer_deinit", {3});
  // Deinit takes the handle by pointer and clears it even when the platform fails, so the caller
  // cannot retry with the same variable.
  EXPECT_EQ(p.aap_audioplayer_deinit(&handle), -1);
  EXPECT_TRUE(log.contains("Audio player is unable to deinitialize\n"));
  EXPECT_EQ(handle, 0u);
}

TEST_F(WrapperTest, AudioInitFailureKeepsNoHandle) {
  // This configuration passes the wrapper's own checks (mono, 16000 Hz, 32 bits, type 1), so the
  // failure can only come from the scripted init.
  AAPAudioConfig c = audio(1, 16000, 32, 1);
  doubles_script("aap_plat_aplayer_init", {-1});
  uint32_t handle = 0;
  AAPAudioPlayer p(&handle, &c, nullptr, nullptr);
  EXPECT_EQ(p.handle(), 0u);
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(log.contains("Audio player init failed. iRet=-1\n"));
}

// ------------------------------------------------------------------ video

TEST_F(WrapperTest, VideoConstruction) {
  {
    uint32_t handle = 0;
    // The video constructor takes its configuration as the fourth argument, where the audio one
    // takes it second.
    AAPVideoPlayer p(&handle, nullptr, nullptr, nullptr);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(doubles_calls().empty());
    EXPECT_TRUE(log.contains("Video player config handle is NULL\n"));
  }
  {
    AAPVideoPlayerConfig c = video(800, 480);
    // A positive result is a failure too: 0x102 is logged in decimal as 258, and neither the
    // caller nor the object keeps a handle.
    doubles_script("aap_plat_vplayer_init", {0x102});
    uint32_t handle = 0;
    AAPVideoPlayer p(&handle, nullptr, nullptr, &c);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(p.handle(), 0u);
    EXPECT_TRUE(log.contains("Video player init failed. iRet=258\n"));
  }
  {
    AAPVideoPlayerConfig c = video(800, 480);
    uint32_t handle = 0;
    AAPVideoPlayer p(&handle, nullptr, nullptr, &c);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(p.handle(), handle);
    EXPECT_EQ(p.useCount(), 0);
    auto init = doubles_calls().back();
    EXPECT_EQ(init.video.reserved, 0u);
    EXPECT_EQ(init.video.video_width, 800u);
    EXPECT_EQ(init.video.window[0], 0x1234u);
    EXPECT_EQ(c.reserved, 7u);  // the caller's record is left alone
  }
  {
    AAPVideoPlayerConfig c = video(800, 480);
    // Without a place to copy the handle to, construction still succeeds. The line is logged and
    // the player remains reachable through handle().
    AAPVideoPlayer p(nullptr, nullptr, nullptr, &c);
    EXPECT_NE(p.handle(), 0u);
    EXPECT_TRUE(log.contains("Can't copy the VP handle\n"));
  }
}

TEST_F(WrapperTest, VideoCallsAndFailures) {
  AAPVideoPlayerConfig c = video(800, 480);
  uint32_t h = 0;
  AAPVideoPlayer p(&h, nullptr, nullptr, &c);
  uint8_t frame[5] = {0, 0, 1, 0x65, 9};
  EXPECT_EQ(p.aap_videoplayer_push_buffer(h, frame, 5, 1234), 0);
  auto last = doubles_calls().back();
  EXPECT_EQ(last.fn, "aap_plat_vplayer_process_data");
  EXPECT_EQ(last.handle, h);
  EXPECT_EQ(last.bytes, std::vector<uint8_t>(frame, frame + 5));
  EXPECT_EQ(last.timeUs, 1234u);

  uint64_t info = 0x42;
  struct Case {
    const char* fn;
    std::function<int()> call;
    const char* line;
  } cases[] = {
      {"aap_plat_vplayer_process_data", [&] { return p.aap_videoplayer_push_buffer(h, frame, 5, 0); },
       "Video player is unable to push data\n"},
      {"aap_plat_vplayer_play", [&] { return p.aap_videoplayer_play(h); },
       "Video player is unable to play\n"},
      {"aap_plat_vplayer_stop", [&] { return p.aap_videoplayer_stop(h); },
       "Video player is unable to stop\n"},
      {"aap_plat_vplayer_update_info", [&] { return p.aap_videoplayer_update_info(h, &info, 8); },
       "Video player is unable to update the info\n"},
  };
  for (auto& k : cases) {
    EXPECT_EQ(k.call(), 0) << k.fn;
    doubles_script(k.fn, {-1});
    EXPECT_EQ(k.call(), -1) << k.fn;
    EXPECT_TRUE(log.contains(k.line)) << k.line;
    // The use count must return to 0 on the failure path as well. A count left at 1 would make
    // later reconfigurations give up, as in ReconfigurationBehindABlockedPushFails.
    EXPECT_EQ(p.useCount(), 0);
  }
  const size_t before = doubles_calls().size();
  EXPECT_EQ(p.aap_videoplayer_update_info(h, nullptr, 8), -1);
  EXPECT_EQ(doubles_calls().size(), before);  // refused before the platform
  // A failed deinit keeps the player: the second call with the same handle reaches the platform
  // again and returns 0, after which no video handle is live.
  doubles_script("aap_plat_vplayer_deinit", {0x101});
  EXPECT_EQ(p.aap_videoplayer_deinit(h), -1);
  EXPECT_TRUE(log.contains("Video player is unable to deinitialize\n"));
  EXPECT_EQ(p.aap_videoplayer_deinit(h), 0);
  EXPECT_TRUE(doubles_live_video_handles().empty());
}

TEST_F(WrapperTest, VideoReconfiguration) {
  AAPVideoPlayerConfig c = video(800, 480);
  uint32_t h = 0;
  AAPVideoPlayer p(&h, nullptr, nullptr, &c);
  const uint32_t old = h;
  // Null arguments fail: the caller keeps its configuration.
  EXPECT_EQ(p.aap_videoplayer_update_config(nullptr, &c), -1);
  EXPECT_EQ(p.aap_videoplayer_update_config(&h, nullptr), -1);
  EXPECT_TRUE(log.contains("Either Video player handle"));
  EXPECT_EQ(h, old);

  AAPVideoPlayerConfig c2 = video(1280, 720);
  ASSERT_EQ(p.aap_videoplayer_update_config(&h, &c2), 0);
  EXPECT_NE(h, old);
  EXPECT_EQ(p.handle(), h);
  EXPECT_TRUE(log.contains("Successfully reinitialized\n"));
  auto calls = doubles_calls();
  // The constructor's init, then the deinit and init of the reconfiguration. The check also guards
  // the size() - 2 index below.
  ASSERT_GE(calls.size(), 3u);
  // The old player is released before the new one is created, so the two never exist together.
  EXPECT_EQ(calls[calls.size() - 2].fn, "aap_plat_vplayer_deinit");
  EXPECT_EQ(calls[calls.size() - 2].handle, old);
  EXPECT_EQ(calls.back().fn, "aap_plat_vplayer_init");
  EXPECT_EQ(calls.back().video.video_width, 1280u);
  EXPECT_EQ(calls.back().video.reserved, 0u);
  EXPECT_EQ(doubles_live_video_handles(), std::vector<uint32_t>{h});

  // A failing deinit is only logged; a failing init leaves no player.
  doubles_script("aap_plat_vplayer_deinit", {0x101});
  doubles_script("aap_plat_vplayer_init", {-1});
  // By the time the init fails the old player has already been given up, so both handles become 0
  // and there is nothing to fall back to. The deinit result 0x101 appears in the log as 257.
  EXPECT_EQ(p.aap_videoplayer_update_config(&h, &c), -1);
  EXPECT_TRUE(log.contains("Video player is unable to deinit. iRet=257\n"));
  EXPECT_TRUE(log.contains("Video player init failed. iRet=-1\n"));
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(p.handle(), 0u);
}

// A push that takes 500 ms keeps the player busy past the four rounds of
// 100 ms: the reconfiguration gives up with -1 and changes nothing.
TEST_F(WrapperTest, ReconfigurationBehindABlockedPushFails) {
  AAPVideoPlayerConfig c = video(800, 480);
  uint32_t h = 0;
  AAPVideoPlayer p(&h, nullptr, nullptr, &c);
  const uint32_t old = h;
  // Declared before the two futures, so it outlives them: a future from std::async waits for its
  // task when destroyed, and both tasks sleep on this clock.
  hu::VirtualClock clock;
  doubles_delay_ms("aap_plat_vplayer_process_data", 500);
  uint8_t frame[4] = {0, 0, 1, 0x65};
  auto push = std::async(std::launch::async,
                         [&] { return p.aap_videoplayer_push_buffer(old, frame, 4, 0); });
  ASSERT_TRUE(doubles_wait_calls("aap_plat_vplayer_process_data", 1, kWaitMs));
  // Once the push sleeps inside the platform call it holds the player, so the reconfiguration
  // started below is certain to find a count of 1.
  ASSERT_TRUE(clock.wait_sleepers(1));
  AAPVideoPlayerConfig c2 = video(1280, 720);
  uint32_t handle = h;
  auto reconf = std::async(std::launch::async, [&] { return p.aap_videoplayer_update_config(&handle, &c2); });
  // Each round waits for the busy line and then for both sleepers, the push and the
  // reconfiguration, before moving time. Advancing earlier could miss a sleep that had not begun.
  // Four rounds make 400 ms, so the 500 ms push is still running when the reconfiguration gives
  // up.
  for (size_t round = 1; round <= 4; round++) {
    ASSERT_TRUE(eventually([&] { return log.find("getting used by others. Count=1").size() >= round; }));
    ASSERT_TRUE(clock.wait_sleepers(2));
    clock.advance_ms(100);
  }
  ASSERT_EQ(reconf.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(reconf.get(), -1);
  EXPECT_EQ(handle, old);
  EXPECT_EQ(p.handle(), old);
  EXPECT_EQ(doubles_count("aap_plat_vplayer_deinit"), 0u);
  // The one init is the constructor's; the abandoned reconfiguration never reached the platform.
  EXPECT_EQ(doubles_count("aap_plat_vplayer_init"), 1u);
  // The push then ends normally on the old player.
  ASSERT_TRUE(clock.wait_sleepers(1));
  // 400 of the push's 500 ms have passed, so this last 100 ms ends it.
  clock.advance_ms(100);
  ASSERT_EQ(push.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(push.get(), 0);
  EXPECT_EQ(doubles_violations(), 0u);
}

// Pushes from the work thread race reconfigurations from another thread:
// no platform call ever runs beside the deinit of its player.
TEST_F(WrapperTest, PushesRacingReconfiguration) {
  AAPVideoPlayerConfig c = video(800, 480);
  std::atomic<uint32_t> shared{0};
  uint32_t h = 0;
  AAPVideoPlayer p(&h, nullptr, nullptr, &c);
  shared.store(h);
  std::atomic<bool> done{false};
  std::atomic<int> pushes{0};
  std::thread pusher([&] {
    uint8_t frame[16] = {0, 0, 1, 0x65};
    while (!done.load()) {
      // The result is not checked, because the handle may be replaced between the load and the
      // call. What matters is that the doubles see no overlap with a deinit.
      p.aap_videoplayer_push_buffer(shared.load(), frame, sizeof frame, 0);
      pushes++;
    }
  });
  std::thread player([&] {
    while (!done.load()) {
      p.aap_videoplayer_play(shared.load());
      p.aap_videoplayer_stop(shared.load());
    }
  });
  for (int i = 0; i < 200; i++) {
    // Only this thread stores to shared, so the value read here is the current player's handle.
    // The sizes alternate: 800x480 for even i, 1280x720 for odd i.
    uint32_t handle = shared.load();
    AAPVideoPlayerConfig n = video(i % 2 ? 1280 : 800, i % 2 ? 720 : 480);
    ASSERT_EQ(p.aap_videoplayer_update_config(&handle, &n), 0);
    shared.store(handle);
  }
  // Requires more than 200 pushes before stopping, so the test cannot pass with a pusher that
  // hardly ran.
  ASSERT_TRUE(eventually([&] { return pushes.load() > 200; }));
  done.store(true);
  pusher.join();
  player.join();
  EXPECT_EQ(doubles_violations(), 0u);
  // The constructor and 200 reconfigurations make 201 inits against 200 deinits, which leaves one
  // live player. Both threads are joined by now, so no call can still hold a use count.
  EXPECT_EQ(doubles_live_video_handles().size(), 1u);
  EXPECT_EQ(p.useCount(), 0);
}

}  // namespace
