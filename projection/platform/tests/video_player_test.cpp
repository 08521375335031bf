// The platform video player with real H.264 clips, a stand-in codec and
// windows that record every picture.
#include <aap/aap_plat_player.h>
#include <aap/aap_plat_vplayer_seam.h>
#include <android/native_window.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/failalloc.h>
#include <hu/h264clip.h>
#include <hu/logcapture.h>
#include <hu/mediahooks.h>
#include <hu/testroot.h>
#include <media/stagefright/MediaCodec.h>
#include <omra_osal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "call_hold.h"

using android::ANativeWindow;
using android::RenderedPicture;
using android::sp;

namespace {

constexpr int kWaitMs = 30000;
const std::vector<uint32_t> kColours = {0xFF0000, 0x0000FF, 0xFFFFFF};

class AllLogLevels {
 public:
  AllLogLevels() : saved_(g_uiMxEnabledLogLevel) { g_uiMxEnabledLogLevel = 6; }
  ~AllLogLevels() { g_uiMxEnabledLogLevel = saved_; }

 private:
  uint32_t saved_;
};

// Waits (yielding) until pred holds; false after timeoutMs of real time.
bool eventually(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Clips are made once per size and process.
const std::vector<hu::test::AccessUnit>& clip(int w, int h) {
  static std::map<std::pair<int, int>, std::vector<hu::test::AccessUnit>> cache;
  auto& units = cache[{w, h}];
  if (units.empty()) {
    static hu::test::TempRoot dir;
    hu::test::ClipParams s;
    s.width = w;
    s.height = h;
    s.colours = kColours;
    s.framesPerColour = 20;
    units = hu::test::split_access_units(hu::test::make_h264_clip(dir.dir(), s));
  }
  return units;
}

class VideoPlayerTest : public ::testing::Test {
 protected:
  AllLogLevels levels;
  hu::LogCapture log;
  uint32_t window = android::hu_window_create("video");
  uint32_t handle = 0;
  AAPVideoConfig config{};

  void SetUp() override { hu::media::reset_hooks(); }
  void TearDown() override {
    if (handle) {
      EXPECT_EQ(aap_plat_vplayer_deinit(handle), 0);
    }
    android::hu_window_destroy(window);
    hu::media::reset_hooks();
  }
  void init(int w, int h) {
    config.frame_rate = 60;
    config.video_width = (uint32_t)w;
    config.video_height = (uint32_t)h;
    config.codec = 4;
    ASSERT_EQ(aap_plat_vplayer_init(&handle, nullptr, nullptr, &config), 0);
    ASSERT_NE(handle, 0u);
  }
  void info() {
    uint64_t value = window;
    ASSERT_EQ(aap_plat_vplayer_update_info(handle, &value, sizeof value), 0);
  }
  int32_t push(const std::vector<uint8_t>& b, uint64_t t = 0) {
    return aap_plat_vplayer_process_data(handle, const_cast<uint8_t*>(b.data()),
                                         (uint32_t)b.size(), t);
  }
  sp<ANativeWindow> win() { return android::hu_window_lookup(window); }
  // Parameter sets and the first n frames.
  void pushClip(int w, int h, size_t n) {
    const auto& units = clip(w, h);
    ASSERT_GE(units.size(), n + 1);
    for (size_t i = 0; i <= n; i++) ASSERT_EQ(push(units[i].bytes, 1000 * i), 0) << i;
  }
};

TEST_F(VideoPlayerTest, PlayBeforePlayerInfoFailsAtTheSurface) {
  init(800, 480);
  EXPECT_EQ(aap_plat_vplayer_play(handle), -1);
  EXPECT_TRUE(log.contains("Video surface acquire failed \n"));
  // The state stays "starting" until a stop.
  EXPECT_EQ(aap_plat_vplayer_play(handle), -1);
  EXPECT_TRUE(log.contains("Invalid video player state\n"));
  EXPECT_EQ(push({0, 0, 0, 1, 0x65}), -1);
  EXPECT_EQ(aap_plat_vplayer_stop(handle), 0);
  info();
  EXPECT_EQ(aap_plat_vplayer_play(handle), 0);
  EXPECT_TRUE(log.contains("Player Rendering Thread started\n"));
}

// A play whose threads (the codec's looper, the rendering thread) cannot
// all be had fails and leaves the player to a stop; once threads come, a
// play shows every frame pushed. None answers 0 and shows nothing.
TEST_F(VideoPlayerTest, PlayWithoutItsThreadsFails) {
  init(800, 480);
  info();
  const auto& units = clip(800, 480);
  hu::test::walk_failing_thread_starts(
      "aap_plat_vplayer_play", [&] { return aap_plat_vplayer_play(handle); },
      [&](long n, bool failed, int32_t r) {
        SCOPED_TRACE(n);
        // A play that answered 0 without its looper never shows the end of
        // stream its stop waits for.
        hu::test::arm_hang_guard("stop and play after play with thread start " + std::to_string(n) + " failing");
        struct Disarm {
          ~Disarm() { hu::test::disarm_hang_guard(); }
        } disarm;
        if (failed) {
          EXPECT_NE(r, 0);
          EXPECT_EQ(aap_plat_vplayer_stop(handle), 0);
          ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
        } else {
          ASSERT_EQ(r, 0);
        }
        const size_t before = win()->pictureCount();
        for (size_t i = 0; i <= 3; i++) ASSERT_EQ(push(units[i].bytes, 1000 * i), 0) << i;
        EXPECT_EQ(aap_plat_vplayer_stop(handle), 0);  // flushes: every frame is shown
        EXPECT_EQ(win()->pictureCount(), before + 3);
      });
}

class ClipTest : public VideoPlayerTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(ClipTest, SixtyFramesThenEndOfStream) {
  const auto [w, h] = GetParam();
  const auto& units = clip(w, h);
  ASSERT_EQ(units.size(), 61u) << "parameter sets and 60 pictures";
  ASSERT_TRUE(units[0].config);
  init(w, h);
  info();
  ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
  pushClip(w, h, 60);
  ASSERT_TRUE(win()->waitForPictures(60, kWaitMs));
  auto pics = win()->pictures();
  ASSERT_EQ(pics.size(), 60u);
  for (size_t i = 0; i < pics.size(); i++) {
    auto want = hu::test::yuv_of(kColours[i / 20]);
    EXPECT_EQ(pics[i].width, w);
    EXPECT_EQ(pics[i].height, h);
    EXPECT_NEAR(pics[i].meanY, want.y, 3) << i;
    EXPECT_NEAR(pics[i].meanU, want.u, 3) << i;
    EXPECT_NEAR(pics[i].meanV, want.v, 3) << i;
  }
  EXPECT_TRUE(log.contains("codec config buffer , size:"));
  EXPECT_TRUE(log.contains("INFO_FORMAT_CHANGED: "));

  // End of stream: 0 once rendered, then every push fails until stop and play.
  EXPECT_EQ(push({}), 0);
  EXPECT_TRUE(log.contains("Reached EOS on output.\n"));
  EXPECT_TRUE(log.contains("push_buffer : Rendering thread saw EOS , so exiting \n"));
  EXPECT_EQ(push(units[1].bytes), -1);
  EXPECT_EQ(push({}), -1);
  EXPECT_EQ(aap_plat_vplayer_stop(handle), 0);
  EXPECT_EQ(aap_plat_vplayer_play(handle), 0);
  EXPECT_EQ(push(units[0].bytes), 0);
  EXPECT_EQ(push(units[1].bytes), 0);
  EXPECT_TRUE(win()->waitForPictures(61, kWaitMs));
  EXPECT_EQ(win()->pictureCount(), 61u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ClipTest,
                         ::testing::Values(std::make_pair(800, 480), std::make_pair(1280, 720)),
                         [](const auto& p) {
                           return std::to_string(p.param.first) + "x" +
                                  std::to_string(p.param.second);
                         });

TEST_F(VideoPlayerTest, StopTwiceAndStopFlushesPictures) {
  init(800, 480);
  info();
  ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
  pushClip(800, 480, 5);
  // Stop pushes an end of stream: every frame pushed is on the window after it.
  EXPECT_EQ(aap_plat_vplayer_stop(handle), 0);
  EXPECT_EQ(win()->pictureCount(), 5u);
  EXPECT_TRUE(log.contains("Flushing video player \n"));
  EXPECT_TRUE(log.contains("Media codec stopped \n"));
  EXPECT_FALSE(log.contains("Player already stopped or stopping \n"));
  EXPECT_EQ(aap_plat_vplayer_stop(handle), 0);
  EXPECT_TRUE(log.contains("Player already stopped or stopping \n"));
  EXPECT_EQ(hu::media::codecs_alive(), 0);
}

TEST_F(VideoPlayerTest, OnlyTheFirstEightBytesOfPlayerInfoCount) {
  init(800, 480);
  // Four bytes: the window id alone.
  uint32_t small = window;
  ASSERT_EQ(aap_plat_vplayer_update_info(handle, &small, 4), 0);
  ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
  pushClip(800, 480, 1);
  EXPECT_TRUE(win()->waitForPictures(1, kWaitMs));
  ASSERT_EQ(aap_plat_vplayer_stop(handle), 0);
  // Sixteen bytes: what follows the first eight is ignored.
  uint32_t other = android::hu_window_create("other");
  uint32_t big[4] = {other, 0, 0xDEADBEEF, 0xDEADBEEF};
  ASSERT_EQ(aap_plat_vplayer_update_info(handle, big, sizeof big), 0);
  ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
  pushClip(800, 480, 1);
  EXPECT_TRUE(android::hu_window_lookup(other)->waitForPictures(1, kWaitMs));
  EXPECT_EQ(win()->pictureCount(), 1u);
  ASSERT_EQ(aap_plat_vplayer_stop(handle), 0);
  android::hu_window_destroy(other);
}

TEST_F(VideoPlayerTest, OversizedFrameIsRefusedAndPlayGoesOn) {
  init(320, 240);
  info();
  ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
  std::vector<uint8_t> huge(320 * 240 * 3 / 2 + 1, 0x5A);
  huge[3] = 1;
  huge[4] = 0x65;
  EXPECT_EQ(push(huge), -1);
  EXPECT_TRUE(log.contains("exceeds the codec's input buffer"));
  // Nothing reached the codec, and the player is still started.
  EXPECT_TRUE(hu::media::queued_inputs().empty());
  pushClip(800, 480, 0);
  EXPECT_EQ(hu::media::queued_inputs().size(), 1u);
}

TEST_F(VideoPlayerTest, DecoderErrorFailsPushesUntilStopAndPlay) {
  init(800, 480);
  info();
  ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
  pushClip(800, 480, 3);
  ASSERT_TRUE(win()->waitForPictures(3, kWaitMs));
  hu::media::inject_decoder_error(-5001);
  const auto& units = clip(800, 480);
  // Input buffers stop coming back once the decoder failed: within a few
  // pushes one meets the error.
  int32_t r = 0;
  for (size_t i = 4; i < 4 + 2 * android::MediaCodec::kInputBuffers && r == 0; i++)
    r = push(units[i].bytes);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(push(units[10].bytes), -1);
  EXPECT_TRUE(log.contains("Invalid player state : can't push buffer other than started state \n"));
  EXPECT_TRUE(log.contains("-5001"));
  EXPECT_EQ(aap_plat_vplayer_stop(handle), 0);
  const uint64_t before = win()->pictureCount();
  ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
  pushClip(800, 480, 2);
  EXPECT_TRUE(win()->waitForPictures(before + 2, kWaitMs));
}

TEST_F(VideoPlayerTest, DeinitOfAStartedPlayerStopsIt) {
  init(800, 480);
  info();
  ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
  pushClip(800, 480, 2);
  EXPECT_EQ(aap_plat_vplayer_deinit(handle), 0);
  EXPECT_TRUE(log.contains("Rendering thread stopped \n"));
  EXPECT_EQ(hu::media::codecs_alive(), 0);
  // The handle names nothing any more.
  EXPECT_EQ(aap_plat_vplayer_play(handle), 0x101);
  EXPECT_EQ(push({0, 0, 0, 1, 0x65}), 0x101);
  EXPECT_EQ(aap_plat_vplayer_deinit(handle), 0x101);
  handle = 0;
}

// Deinit while pushes wait for the codec (its pictures are taken slowly, so
// its input buffers stay full): each push in progress gives up with
// 0x101, as does every call after, and the player is stopped once the
// last push has left.
TEST_F(VideoPlayerTest, DeinitWhilePushesWaitAnswersThemInvalidHandle) {
  init(800, 480);
  info();
  ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
  pushClip(800, 480, 2);
  ASSERT_TRUE(win()->waitForPictures(2, kWaitMs));
  hu::media::set_dequeue_delay_us(0, 300000);
  const auto& units = clip(800, 480);
  std::atomic<int> pushing{0};
  std::vector<int32_t> last(2, 0);
  std::vector<std::thread> pushers;
  for (int t = 0; t < 2; t++) {
    pushers.emplace_back([&, t] {
      pushing++;
      int32_t r = 0;
      for (size_t i = 3; r == 0; i = i + 1 < units.size() ? i + 1 : 3) r = push(units[i].bytes);
      last[t] = r;
    });
  }
  // Until the codec holds every input buffer, the pushes return; then they
  // wait inside.
  ASSERT_TRUE(eventually([&] { return pushing.load() == 2; }, kWaitMs));
  ASSERT_TRUE(eventually(
      [&] { return hu::media::queued_inputs().size() >= 3 + android::MediaCodec::kInputBuffers; }, kWaitMs));
  EXPECT_EQ(aap_plat_vplayer_deinit(handle), 0);
  for (std::thread& t : pushers) t.join();
  EXPECT_EQ(last, std::vector<int32_t>(2, 0x101));
  EXPECT_TRUE(log.contains("Rendering thread stopped \n"));
  EXPECT_EQ(hu::media::codecs_alive(), 0);
  EXPECT_EQ(push(units[3].bytes), 0x101);
  EXPECT_EQ(aap_plat_vplayer_stop(handle), 0x101);
  handle = 0;
}

// Stop while an end-of-stream push is inside: stop releases the push before
// the push mutex and condition go. On the virtual clock the push's wait for
// the rendering thread ends only by a wake-up; the push is held (test seam)
// after it found the end not yet rendered, the rendering thread then renders
// the end and exits, so no signal is left to end the push's next wait. The
// stop comes while the push is held before that wait (released once the
// stop's own flush is done), as it goes in, or once it waits.
enum class StopMoment { kPushHeldBeforeItsWait, kPushGoingIntoItsWait, kPushInItsWait };

mediatest::CallHold g_eosHold;
void hold_eos_push() { g_eosHold.on_call(); }

TEST_F(VideoPlayerTest, StopDuringAnEndOfStreamPushReleasesThePush) {
  hu::VirtualClock clock;
  init(800, 480);
  info();
  aap_plat_vplayer_set_eos_hook(&hold_eos_push);
  const std::string kWaiting = "push_buffer : Waiting for rendering thread to see EOS \n";
  for (StopMoment moment :
       {StopMoment::kPushHeldBeforeItsWait, StopMoment::kPushGoingIntoItsWait, StopMoment::kPushInItsWait}) {
    SCOPED_TRACE(static_cast<int>(moment));
    ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
    pushClip(800, 480, 2);
    log.clear();
    // The rendering thread sleeps before each picture until time moves.
    hu::media::set_dequeue_delay_us(0, 1000000);
    g_eosHold.arm(2);
    auto eos = std::async(std::launch::async, [&] { return aap_plat_vplayer_process_data(handle, nullptr, 0, 0); });
    // Its first wait for the rendering thread times out; the second pass is
    // held before the push mutex.
    ASSERT_TRUE(eventually([&] { return log.find(kWaiting).size() == 1; }, kWaitMs));
    ASSERT_TRUE(clock.wait_sleepers(2, kWaitMs));
    clock.advance_ms(10);
    ASSERT_TRUE(g_eosHold.wait_held());
    // Now the end is rendered and the rendering thread gone.
    hu::media::set_dequeue_delay_us(0, 0);
    clock.advance_ms(1000);
    ASSERT_TRUE(eventually([&] { return log.contains("Exiting from rendering thread \n"); }, kWaitMs));
    std::future<int32_t> stop;
    if (moment == StopMoment::kPushHeldBeforeItsWait) {
      stop = std::async(std::launch::async, [&] { return aap_plat_vplayer_stop(handle); });
      ASSERT_TRUE(eventually([&] { return log.contains("push_buffer : Rendering thread saw EOS , so exiting \n"); },
                             kWaitMs));
      g_eosHold.release();
    } else {
      g_eosHold.release();
      if (moment == StopMoment::kPushInItsWait) {
        ASSERT_TRUE(eventually([&] { return log.find(kWaiting).size() == 2; }, kWaitMs));
        ASSERT_TRUE(clock.wait_sleepers(1, kWaitMs));
      }
      stop = std::async(std::launch::async, [&] { return aap_plat_vplayer_stop(handle); });
    }
    ASSERT_EQ(stop.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(stop.get(), 0);
    ASSERT_EQ(eos.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(eos.get(), -1);  // the stop's flush had it
    // A push after the stop is refused.
    EXPECT_EQ(push(clip(800, 480)[3].bytes), -1);
    // No push met the push mutex or condition while or after stop took them
    // down.
    EXPECT_FALSE(log.contains("Wait on condition variable failed", "OSAL_THREAD"));
    EXPECT_FALSE(log.contains("Invalid Mutex\n", "OSAL_THREAD"));
    EXPECT_FALSE(log.contains("Invalid condition variable", "OSAL_THREAD"));
    EXPECT_FALSE(log.contains("Invalid mutex or condition variable", "OSAL_THREAD"));
  }
  aap_plat_vplayer_set_eos_hook(nullptr);
  hu::media::set_dequeue_delay_us(0, 0);
}

// Configuration is told by content, whatever the length.
TEST_F(VideoPlayerTest, CodecConfigurationByContent) {
  init(800, 480);
  info();
  ASSERT_EQ(aap_plat_vplayer_play(handle), 0);
  struct Case {
    size_t size;
    uint8_t nal;
    bool shortCode;
    uint32_t flags;
  } cases[] = {
      {24, 0x67, false, 2}, {25, 0x67, false, 2}, {26, 0x68, false, 2}, {25, 0x68, true, 2},
      {25, 0x41, false, 1}, {24, 0x65, false, 1}, {25, 0x06, false, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b(c.size, 0xAA);
    size_t i = 0;
    if (!c.shortCode) b[i++] = 0;
    b[i++] = 0;
    b[i++] = 0;
    b[i++] = 1;
    b[i] = c.nal;
    ASSERT_EQ(push(b), 0);
  }
  // Bytes without a start code are pictures.
  ASSERT_EQ(push(std::vector<uint8_t>(25, 0x67)), 0);
  auto q = hu::media::queued_inputs();
  ASSERT_EQ(q.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(q[i].size, cases[i].size) << i;
    EXPECT_EQ(q[i].flags, cases[i].flags) << i;
  }
  EXPECT_EQ(q.back().flags, 1u);
}

TEST_F(VideoPlayerTest, BadHandlesAndArguments) {
  uint32_t h = 0;
  EXPECT_EQ(aap_plat_vplayer_init(nullptr, nullptr, nullptr, &config), 0x101);
  EXPECT_EQ(aap_plat_vplayer_init(&h, nullptr, nullptr, nullptr), 0x101);
  EXPECT_TRUE(log.contains("Invalid parameters \n"));
  uint64_t v = window;
  EXPECT_EQ(aap_plat_vplayer_play(0), 0x101);
  EXPECT_TRUE(log.contains("Invalid player handle \n"));
  EXPECT_EQ(aap_plat_vplayer_stop(0), 0x101);
  EXPECT_EQ(aap_plat_vplayer_deinit(0), 0x101);
  EXPECT_EQ(aap_plat_vplayer_process_data(0x7777, nullptr, 0, 0), 0x101);
  EXPECT_EQ(aap_plat_vplayer_update_info(0, &v, 8), 0x101);
  EXPECT_TRUE(log.contains("Either player handle:"));
  init(800, 480);
  EXPECT_EQ(aap_plat_vplayer_update_info(handle, nullptr, 8), 0x101);
  EXPECT_EQ(aap_plat_vplayer_process_data(handle, nullptr, 5, 0), 0x101);
}

}  // namespace
