// The media stand-in: a real H.264 clip through the codec onto a window.
#include <android/native_window.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/failalloc.h>
#include <hu/h264clip.h>
#include <hu/mediahooks.h>
#include <hu/testroot.h>
#include <media/stagefright/MediaCodec.h>

#include <chrono>
#include <cstring>
#include <future>

using namespace android;

namespace {

// Exercises the codec, the native window, the looper and the message class together through their
// public calls. The fixture brings up a looper, a window and a started codec, its queue method
// feeds input, and drain renders output until the end of stream, an error or a time limit.
// Pictures are checked on the window, through counts, mean colours and times. Error and delay
// cases go through the process-wide hooks, which the fixture resets first, so a test has to set
// them after creating it.
struct Codec {
  sp<ALooper> looper = new ALooper();
  sp<MediaCodec> codec;
  uint32_t window = hu_window_create("test");
  Vector<sp<ABuffer>> in;

  explicit Codec(int w, int h) {
    hu::media::reset_hooks();
    EXPECT_EQ(looper->start(), OK);
    codec = MediaCodec::CreateByType(looper, "video/avc", false);
    sp<AMessage> f = new AMessage();
    f->setString("mime", "video/avc");
    f->setInt32("width", w);
    f->setInt32("height", h);
    EXPECT_EQ(codec->configure(f, hu_window_lookup(window), nullptr, 0), OK);
    EXPECT_EQ(codec->start(), OK);
    EXPECT_EQ(codec->getInputBuffers(&in), OK);
  }
  ~Codec() {
    // The codec stops while its looper still runs, and the window leaves the table last.
    codec->stop();
    codec->release();
    looper->stop();
    hu_window_destroy(window);
  }
  // Waits up to one second for a free buffer. The bytes must fit the buffer, and because the
  // buffer list was fetched once, this must not be used after the codec is restarted.
  status_t queue(const std::vector<uint8_t>& b, uint32_t flags, int64_t pts) {
    size_t i;
    status_t r = codec->dequeueInputBuffer(&i, 1000000);
    if (r != OK) return r;
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!b.empty()) memcpy(in[i]->data(), b.data(), b.size());
    return codec->queueInputBuffer(i, 0, b.size(), pts, flags);
  }
  // Renders until end of stream (30 s of real time at most); the codes seen
  // on the way.
  std::vector<status_t> drain() {
    std::vector<status_t> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      size_t idx, off, size;
      int64_t pts;
      uint32_t flags;
      status_t r = codec->dequeueOutputBuffer(&idx, &off, &size, &pts, &flags, 10000);
      // Timeouts are left out of the result, so its length does not depend on how fast the decoder
      // runs.
      if (r == INFO_TRY_AGAIN_LATER) continue;
      seen.push_back(r);
      if (r != OK) {
        // These two codes are news about the output and not failures, so draining goes on; any
        // other code ends it.
        if (r == INFO_FORMAT_CHANGED || r == INFO_OUTPUT_BUFFERS_CHANGED) continue;
        return seen;
      }
      // Also used for the end-of-stream buffer, which has no picture: the window gets nothing, but
      // the slot is returned.
      codec->renderOutputBufferAndRelease(idx);
      if (flags & MediaCodec::BUFFER_FLAG_EOS) return seen;
    }
    ADD_FAILURE() << "no end of stream";
    return seen;
  }
};

TEST(MediaCodecTest, DecodesClipOntoWindow) {
  hu::test::TempRoot root;
  hu::test::ClipParams params;
  params.width = 320;
  params.height = 240;
  params.colours = {0xFF0000, 0x0000FF, 0xFFFFFF};
  params.framesPerColour = 4;
  auto clip = hu::test::make_h264_clip(root.dir(), params);
  ASSERT_FALSE(clip.empty());
  auto units = hu::test::split_access_units(clip);
  // Three colours of four frames give 12 pictures, plus one leading unit with the parameter sets.
  ASSERT_EQ(units.size(), 13u);
  ASSERT_TRUE(units[0].config);

  Codec c(320, 240);
  // Raised by 1000 before use, so the parameter sets get 1000 and the first picture 2000.
  int64_t pts = 0;
  for (auto& u : units)
    ASSERT_EQ(c.queue(u.bytes, u.config ? MediaCodec::BUFFER_FLAG_CODECCONFIG
                                        : MediaCodec::BUFFER_FLAG_SYNCFRAME,
                      pts += 1000),
              OK);
  ASSERT_EQ(c.queue({}, MediaCodec::BUFFER_FLAG_EOS, 0), OK);
  auto seen = c.drain();
  // Has to hold before seen[0] and seen[1] are read.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], INFO_OUTPUT_BUFFERS_CHANGED);
  EXPECT_EQ(seen[1], INFO_FORMAT_CHANGED);
  sp<AMessage> format;
  ASSERT_EQ(c.codec->getOutputFormat(&format), OK);
  int32_t w = 0, h = 0;
  EXPECT_TRUE(format->findInt32("width", &w) && format->findInt32("height", &h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);

  sp<ANativeWindow> win = hu_window_lookup(c.window);
  // Neither the parameter sets nor the end of stream add a picture.
  ASSERT_EQ(win->pictureCount(), 12u);
  auto pics = win->pictures();
  for (size_t i = 0; i < pics.size(); i++) {
    // Four pictures share a colour: indexes 0 to 3 take the first, 4 to 7 the second and 8 to 11
    // the third.
    auto want = hu::test::yuv_of(params.colours[i / 4]);
    EXPECT_EQ(pics[i].width, 320);
    // The margin allows for small shifts from coding and colour conversion.
    EXPECT_NEAR(pics[i].meanY, want.y, 3) << i;
    EXPECT_NEAR(pics[i].meanU, want.u, 3) << i;
    EXPECT_NEAR(pics[i].meanV, want.v, 3) << i;
    EXPECT_EQ(pics[i].ptsUs, 2000 + 1000 * (int64_t)i);  // the pictures keep their times
  }
  RenderedPicture last;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(win->lastPicture(&last, &bytes));
  // 115200 bytes: 76800 of luma and two chroma planes of 19200.
  EXPECT_EQ(bytes.size(), 320u * 240 * 3 / 2);
  EXPECT_EQ(last.checksum, pics.back().checksum);
  EXPECT_EQ(last.sequence, 12u);
}

TEST(MediaCodecTest, InjectedErrorAnswersEveryDequeue) {
  Codec c(320, 240);
  hu::media::inject_decoder_error(-5001);
  // The bytes never reach libavcodec, since the decode step takes the injected error first.
  ASSERT_EQ(c.queue({0, 0, 0, 1, 0x65, 1, 2, 3}, 1, 0), OK);
  size_t idx, off, size;
  int64_t pts;
  uint32_t flags;
  // Buffers-changed comes first; then the error, on both queues.
  EXPECT_EQ(c.codec->dequeueOutputBuffer(&idx, &off, &size, &pts, &flags, 0),
            INFO_OUTPUT_BUFFERS_CHANGED);
  // The error is set on the looper thread, so this waits up to two seconds for it.
  EXPECT_EQ(c.codec->dequeueOutputBuffer(&idx, &off, &size, &pts, &flags, 2000000), -5001);
  // Free input buffers remain, yet the error is answered first; no wait is needed as it is already
  // set.
  EXPECT_EQ(c.codec->dequeueInputBuffer(&idx, 0), -5001);
  // A new start is healthy again (the injection was one-shot).
  ASSERT_EQ(c.codec->stop(), OK);
  ASSERT_EQ(c.codec->start(), OK);
  EXPECT_EQ(c.codec->dequeueInputBuffer(&idx, 0), OK);
}

TEST(MediaCodecTest, RefusesWhatItCannotDo) {
  sp<ALooper> looper = new ALooper();
  EXPECT_EQ(MediaCodec::CreateByType(looper, "audio/mp4a-latm", false), nullptr);
  EXPECT_EQ(MediaCodec::CreateByType(looper, "video/avc", true), nullptr);

  Codec c(64, 48);
  // An input buffer holds at least one raw frame of the configured size.
  ASSERT_GE(c.in[0]->capacity(), 64u * 48 * 3 / 2);
  size_t i;
  ASSERT_EQ(c.codec->dequeueInputBuffer(&i, 0), OK);
  // One byte too many is refused, and the buffer stays with the client, which the last step of
  // this test relies on.
  EXPECT_EQ(c.codec->queueInputBuffer(i, 0, c.in[0]->capacity() + 1, 0, 1), BAD_VALUE);
  // Picks an index other than i, wrapping to 0 at the end of the range.
  EXPECT_EQ(c.codec->queueInputBuffer(i + 1 < MediaCodec::kInputBuffers ? i + 1 : 0, 0, 1, 0, 1),
            BAD_INDEX);  // not dequeued
  // Offset 1 with the full capacity would end one byte past the buffer.
  EXPECT_FALSE(c.in[0]->setRange(1, c.in[0]->capacity()));
  // Every input buffer taken: the next dequeue times out with try-again.
  size_t j;
  // Starts at 1 because buffer i is already taken.
  for (size_t k = 1; k < MediaCodec::kInputBuffers; k++) ASSERT_EQ(c.codec->dequeueInputBuffer(&j, 0), OK);
  EXPECT_EQ(c.codec->dequeueInputBuffer(&j, 1000), INFO_TRY_AGAIN_LATER);
  // An empty input goes back to the free buffers.
  ASSERT_EQ(c.codec->queueInputBuffer(i, 0, 0, 0, 1), OK);
  // The buffer comes back on the looper thread, hence the long timeout.
  EXPECT_EQ(c.codec->dequeueInputBuffer(&j, 2000000), OK);
}

// Slow dequeues wait on the clock seam: with a virtual clock they end only
// once time is advanced past them.
TEST(MediaCodecTest, SlowDequeueHook) {
  Codec c(64, 48);
  hu::VirtualClock clock;
  // 200000 us are the 200 ms by which the clock is advanced below. The dequeue itself has a zero
  // timeout, so the hook is what it waits for.
  hu::media::set_dequeue_delay_us(200000, 0);
  auto got = std::async(std::launch::async, [&] {
    size_t i;
    return c.codec->dequeueInputBuffer(&i, 0);
  });
  // The clock may move only once the other thread is asleep; a sleep begun after the advance would
  // not be ended by it.
  ASSERT_TRUE(clock.wait_sleepers(1));
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance_ms(200);
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), OK);
  hu::media::set_dequeue_delay_us(0, 0);
}

TEST(NativeWindowTest, TableOfIds) {
  uint32_t a = hu_window_create("a"), b = hu_window_create("b");
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  // Held past the destroy below, to show that removal from the table does not end the window.
  sp<ANativeWindow> wa = hu_window_lookup(a);
  ASSERT_NE(wa, nullptr);
  EXPECT_EQ(wa->name(), "a");
  EXPECT_EQ(hu_window_lookup(0), nullptr);
  EXPECT_TRUE(hu_window_destroy(a));
  EXPECT_FALSE(hu_window_destroy(a));
  EXPECT_EQ(hu_window_lookup(a), nullptr);
  // A holder keeps a destroyed window usable.
  std::vector<uint8_t> pic(4 * 2 * 3 / 2, 77);
  // The 12 bytes are 8 of luma and 2 for each chroma plane of a 4x2 picture.
  wa->render(pic.data(), 4, 2, 5);
  EXPECT_TRUE(wa->waitForPictures(1, 1000));
  // No second picture is coming, so this ends by its 10 ms timeout.
  EXPECT_FALSE(wa->waitForPictures(2, 10));
  RenderedPicture p;
  ASSERT_TRUE(wa->lastPicture(&p));
  EXPECT_EQ(p.meanY, 77);
  EXPECT_EQ(p.ptsUs, 5);
  hu_window_destroy(b);
}

// A looper whose thread cannot be had answers its start with an error, no
// exception, and stays a looper not started: posts and its stop are
// refused, and a later start runs posted work.
TEST(ALooperTest, AThreadThatCannotStartIsAnError) {
  sp<ALooper> looper = new ALooper();
  looper->setName("failing");
  hu::test::walk_failing_thread_starts(
      "ALooper::start", [&] { return looper->start(); },
      [&](long n, bool failed, status_t st) {
        SCOPED_TRACE(n);
        if (failed) {
          // EAGAIN is what pthread_create reports when the system cannot provide another thread.
          EXPECT_EQ(st, -EAGAIN);
          EXPECT_EQ(looper->post([] {}), INVALID_OPERATION);
          EXPECT_EQ(looper->stop(), INVALID_OPERATION);
          // The same looper has to start after the failure, so the checks below run alike in both
          // cases.
          ASSERT_EQ(looper->start(), OK);
        } else {
          ASSERT_EQ(st, OK);
        }
        // The posted work refers to this promise, so it must live until the work has run; the wait
        // on the future sees to that.
        std::promise<void> ran;
        ASSERT_EQ(looper->post([&] { ran.set_value(); }), OK);
        EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(looper->stop(), OK);
      });
}

TEST(AMessageTest, ValuesAndDescription) {
  sp<AMessage> m = new AMessage();
  m->setString("mime", "video/avc");
  m->setInt32("width", 800);
  int32_t w;
  AString s;
  EXPECT_TRUE(m->findInt32("width", &w));
  EXPECT_EQ(w, 800);
  // The key exists but holds a string, and no conversion is tried.
  EXPECT_FALSE(m->findInt32("mime", &w));  // wrong type
  EXPECT_TRUE(m->findString("mime", &s));
  EXPECT_STREQ(s.c_str(), "video/avc");
  std::string d = m->debugString().str();
  EXPECT_NE(d.find("int32_t width = 800"), std::string::npos) << d;
  EXPECT_NE(d.find("string mime = \"video/avc\""), std::string::npos) << d;
  m->clear();
  EXPECT_FALSE(m->contains("mime"));
}

}  // namespace
