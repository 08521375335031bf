// The video sink adapter on the real platform video player: every frame the
// phone sends is decoded onto the window and acknowledged after its push.
#include <android/native_window.h>
#include <hu/h264clip.h>
#include <hu/testroot.h>

#include <filesystem>

#include "adapter_fixture.h"

using namespace adaptertest;
using projtest::mediaData;

namespace {

// Not AdapterLink: this program has the real players, not the doubles.
class VideoSinkOnPlayer : public projtest::LinkFixture {
 protected:
  AllLogLevels levels;
  VideoIface iface{&log};
  uint32_t window = android::hu_window_create("sink-test");
  std::unique_ptr<CCVideoSink> sink;
  // The base fixture goes down first, then the sink, and the window last because the sink was
  // given its handle. The sink is still null when a test fails before making it.
  void TearDown() override {
    LinkFixture::TearDown();
    if (sink) sink->cc_videosink_destroy();
    sink.reset();
    android::hu_window_destroy(window);
  }
  static projproto::Setup setup(int type) {
    projproto::Setup s;
    s.set_type(type);
    return s;
  }
  static projproto::Start start(int session, uint32_t index) {
    projproto::Start s;
    s.set_session_id(session);
    s.set_configuration_index(index);
    return s;
  }
  // Each acknowledgement covers exactly one message, so a test must call this once per message
  // sent.
  void expectAck(uint8_t channel, int session) {
    auto ack = expect<projproto::Ack>(channel, proj::MEDIA_MESSAGE_ACK);
    EXPECT_EQ(ack.session_id(), session);
    EXPECT_EQ(ack.ack(), 1u);
  }
};

TEST_F(VideoSinkOnPlayer, EveryFrameIsRenderedAndAcknowledged) {
  hu::test::TempRoot root;
  hu::test::ClipParams cp;
  cp.width = 800;
  cp.height = 480;
  cp.colours = {0x2255AA, 0xAA5522};
  cp.framesPerColour = 8;
  cp.noise = 12;  // large frames: several link frames each
  auto bytes = hu::test::make_h264_clip(root.dir(), cp);
  auto units = hu::test::split_access_units(bytes);
  ASSERT_GE(units.size(), 2u) << "ffmpeg made no clip";
  size_t largest = 0;
  for (auto& u : units) largest = std::max(largest, u.bytes.size());
  EXPECT_GT(largest, 16384u);  // fragmented on the link

  AAP_CcVSResolution res[1] = {{1, 0, 0, 160, 160}};
  AAP_ARThreadConfig thread{};
  AAP_CcVSInitParams p{60, 1, res, 1, 800, 480, 0, 0, window, 0, &thread};
  sink = std::make_unique<CCVideoSink>(rx, &iface, nullptr, 1, false);
  ASSERT_EQ(sink->cc_videosink_init(&p), 0);
  // No player exists before the phone's start, so the sink holds this window handle and passes it
  // on when it makes the player.
  uint64_t info = window;
  ASSERT_EQ(sink->cc_videosink_update_playerinfo(&info, sizeof info), 0);
  connect();
  openChannel(2, 1);
  ASSERT_TRUE(send(2, proj::MEDIA_MESSAGE_SETUP, setup(3)));
  expect<projproto::Config>(2, proj::MEDIA_MESSAGE_CONFIG);
  ASSERT_TRUE(send(2, proj::MEDIA_MESSAGE_START, start(1, 0)));
  ASSERT_TRUE(log.waitFor("v-start:1"));
  // The two leading bytes mark the message as codec configuration. It is acknowledged under
  // session 0 although session 1 is running, and it stays out of the sent count.
  Bytes codec{0x00, 0x01};
  codec.insert(codec.end(), units[0].bytes.begin(), units[0].bytes.end());
  ASSERT_TRUE(sendRawMsg(2, codec));
  expectAck(2, 0);
  // A phone keeping to its window of four.
  size_t sent = 0, acked = 0;
  // After the fourth frame, 4 - 0 reaches the limit, so one acknowledgement is awaited before the
  // fifth goes out. Sending without this wait could overfill the sink's queue, which drops frames
  // unacknowledged.
  for (size_t i = 1; i < units.size(); i++) {
    ASSERT_TRUE(sendRawMsg(2, mediaData(i, units[i].bytes)));
    sent++;
    while (sent - acked >= 4) {
      expectAck(2, 1);
      acked++;
    }
  }
  // Up to three frames are still unacknowledged when the loop ends.
  while (acked < sent) {
    expectAck(2, 1);
    acked++;
  }
  auto win = android::hu_window_lookup(window);
  ASSERT_TRUE(win);
  // An acknowledgement follows the push to the player, not the rendering, so the pictures need
  // their own wait. The exact count afterwards also catches surplus pictures.
  EXPECT_TRUE(win->waitForPictures(sent, kWaitMs));
  EXPECT_EQ(win->pictureCount(), sent);
  ASSERT_TRUE(send(2, proj::MEDIA_MESSAGE_STOP, projproto::Stop()));
  ASSERT_TRUE(log.waitFor("v-stop:1"));
}

}  // namespace
