// Camera source: rate selection, frame arrival and hand-over, still capture
// and picture replacement in the reserved memory.
#include "vcall_fixture.h"

#include <vcallif/CameraCtrl.h>

#include <hu/clock.h>
#include <hu/logcapture.h>
#include <physmem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace android;
using vcalltest::waitFor;

namespace {

// Runs CameraCtrl against the simulated camera. A test first sets up the simulator, then
// configures and starts the source. Frames arrive either from the simulator itself or, when it is
// silent, one at a time through inject, and the test takes them with read as the encoder would.
// The simulator's stats() and the source's counters() then show where each frame went: given back
// at once, read and released, or dropped at the stop. Frame contents are checked through the
// physical address that each buffer carries.
class CameraCtrlTest : public ::testing::Test {
 protected:
  // The settings belong to the simulator, not to one source, so a test calls this before
  // configure_camera. With silent set, frames come only from inject, which lets a test decide
  // their number and timestamps.
  void configureSim(const char* rates, const char* format = "yuv420p", bool silent = false, bool outside = false) {
    hu::camsim::Config c;
    c.frameRates = rates;
    c.frameFormat = format;
    c.silent = silent;
    c.outsideRegion = outside;
    hu::camsim::configure(c);
  }
  // Reads and returns frames until stopped, as the encoder does.
  void startDrain() {
    // The loop ends when read returns without a buffer, as it does once the source is stopped.
    // Each buffer is released before the next read, because stop waits for frames still held by a
    // reader.
    drain_ = std::thread([this] {
      for (;;) {
        MediaBuffer* b = nullptr;
        if (cam_->read(&b) != OK || !b) return;
        b->release();
      }
    });
  }
  // The stop has to come before the join: the drain thread leaves its loop only when read stops
  // handing out buffers. Destroying a thread that is still joinable would end the program.
  void TearDown() override {
    if (cam_) cam_->stop();
    if (drain_.joinable()) drain_.join();
  }
  // Physical address of a frame buffer handed out by read().
  static uint32_t physOf(MediaBuffer* b) {
    // The buffer's data is a small descriptor, not the pixels; the address is the four bytes at
    // offset 8. It is copied out with memcpy, so the read does not depend on alignment.
    uint32_t phys;
    memcpy(&phys, static_cast<const uint8_t*>(b->data()) + 8, 4);
    return phys;
  }

  // Members are destroyed in reverse order, so the source and the surface go before the
  // environment they run in.
  vcalltest::Env env_;
  sp<IGraphicBufferProducer> surface_ = new IGraphicBufferProducer("camera");
  sp<CameraCtrl> cam_ = new CameraCtrl;
  std::thread drain_;
};

// The highest supported rate that does not exceed the request is chosen: 19 out of 5,10,20 gives
// 10. When every rate is above the request the lowest is taken, so 10 out of 15,30 gives 15, and 3
// with only 7 on offer gives 7.
TEST_F(CameraCtrlTest, AppliesHighestSupportedRateNotAboveTheRequest) {
  struct Case {
    const char* rates;
    int request, applied;
  } cases[] = {
      {"15,30", 25, 15}, {"15,30", 0, 15},  {"15,30", 30, 30},  {"15,30", 45, 30},
      {"15,30", 10, 15}, {"1,15,30", 1, 1}, {"5,10,20", 19, 10}, {"7", 3, 7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.rates) + " <- " + std::to_string(k.request));
    configureSim(k.rates);
    sp<CameraCtrl> cam = new CameraCtrl;
    EXPECT_EQ(-1, cam->setFramerate_camera(k.request));  // no camera yet
    ASSERT_EQ(0, cam->configure_camera(surface_, 320, 240, 30, 0, String16("t")));
    ASSERT_EQ(0, cam->setFramerate_camera(k.request));
    EXPECT_EQ(k.applied, cam->getFramerate_camera());
    // The getter shows what the source remembers; this shows that the same rate reached the
    // camera.
    EXPECT_EQ(k.applied, hu::camsim::stats().lastRate);
    cam->stop();
  }
}

TEST_F(CameraCtrlTest, ConfigurationWritesFormatAndRefusesUnknownFrameFormat) {
  configureSim("15,30", "yuv420sp");
  ASSERT_EQ(0, cam_->configure_camera(surface_, 640, 480, 15, 0, String16("t")));
  int32_t stride = 0, slice = 0, color = 0;
  EXPECT_TRUE(cam_->getFormat()->findInt32(kKeyStride, &stride));
  EXPECT_TRUE(cam_->getFormat()->findInt32(kKeySliceHeight, &slice));
  EXPECT_TRUE(cam_->getFormat()->findInt32(kKeyColorFormat, &color));
  EXPECT_EQ(640, stride);
  EXPECT_EQ(480, slice);
  EXPECT_EQ(21, color);

  configureSim("15,30", "rgb565");
  sp<CameraCtrl> other = new CameraCtrl;
  hu::LogCapture log;
  // The frame format is refused only after the camera has been connected, unlike the null surface
  // below, which gives -1.
  EXPECT_EQ(-22, other->configure_camera(surface_, 640, 480, 15, 0, String16("t")));
  EXPECT_TRUE(log.contains("Uknown color format (rgb565)"));
  // It stays connected until stop disconnects it.
  int before = hu::camsim::stats().disconnects;
  EXPECT_EQ(0, other->stop());
  EXPECT_EQ(before + 1, hu::camsim::stats().disconnects);

  sp<CameraCtrl> third = new CameraCtrl;
  EXPECT_EQ(-1, third->configure_camera(nullptr, 640, 480, 15, 0, String16("t")));
  EXPECT_TRUE(log.contains("Did you pass in a NULL Surface?"));
  third->stop();
  sp<CameraCtrl> fourth = new CameraCtrl;
  EXPECT_EQ(-1, fourth->start());
  EXPECT_TRUE(log.contains("pCamera is NULL"));
}

TEST_F(CameraCtrlTest, FramesOlderThanTheStartTimeGoBackAtOnce) {
  configureSim("15,30", "yuv420p", /*silent=*/true);
  ASSERT_EQ(0, cam_->configure_camera(surface_, 320, 240, 15, 0, String16("t")));
  const int64_t startUs = 5000000;
  sp<MetaData> meta = new MetaData;
  meta->setInt64(kKeyTime, startUs);
  ASSERT_EQ(0, cam_->start(meta.get()));

  // The start time is in microseconds and inject takes nanoseconds, hence the factor of 1000. This
  // frame is 1 ms too early: 4999000 us against a start at 5000000 us.
  ASSERT_TRUE(hu::camsim::inject((startUs - 1000) * 1000));
  auto st = hu::camsim::stats();
  EXPECT_EQ(1, st.released);
  EXPECT_EQ(0, st.outstanding);
  EXPECT_EQ(0, cam_->counters().received);

  // The first frame after the start time: its time is its delay after start.
  ASSERT_TRUE(hu::camsim::inject((startUs + 1000) * 1000));
  ASSERT_TRUE(hu::camsim::inject((startUs + 67000) * 1000));
  EXPECT_EQ(2, cam_->counters().received);
  // Both frames are already queued, so neither read has to wait, and they come out in order of
  // arrival.
  for (int64_t want : {int64_t{1000}, int64_t{67000}}) {
    MediaBuffer* b = nullptr;
    ASSERT_EQ(OK, cam_->read(&b));
    ASSERT_NE(nullptr, b);
    int64_t t = -1;
    EXPECT_TRUE(b->meta_data()->findInt64(kKeyTime, &t));
    EXPECT_EQ(want, t);
    b->release();
  }
  st = hu::camsim::stats();
  // One frame was refused for its age and two were released after reading.
  EXPECT_EQ(3, st.released);
  EXPECT_EQ(0, st.outstanding);
  EXPECT_EQ(2, cam_->counters().encoded);
}

TEST_F(CameraCtrlTest, StopGivesBackQueuedFramesAndReadEndsWithoutBuffer) {
  configureSim("15,30", "yuv420p", true);
  ASSERT_EQ(0, cam_->configure_camera(surface_, 320, 240, 15, 0, String16("t")));
  ASSERT_EQ(0, cam_->start());
  ASSERT_TRUE(hu::camsim::inject(1000));
  ASSERT_TRUE(hu::camsim::inject(2000));
  MediaBuffer* held = nullptr;
  ASSERT_EQ(OK, cam_->read(&held));
  std::atomic<bool> stopped{false};
  // Stop blocks until the held buffer is released, so it needs its own thread; called here it
  // would never return.
  std::thread stopper([&] {
    cam_->stop();
    stopped = true;
  });
  // Stop waits for the frame still being encoded.
  ASSERT_TRUE(waitFor([&] { return hu::camsim::stats().released >= 1; }));
  EXPECT_FALSE(stopped.load());
  held->release();
  stopper.join();
  // Only the queued frame counts as dropped; the one handed to the reader does not.
  EXPECT_EQ(1, cam_->counters().dropped);
  EXPECT_EQ(0, hu::camsim::stats().outstanding);
  // A non-null start value, never dereferenced, proves that read itself sets the pointer to null.
  MediaBuffer* b = reinterpret_cast<MediaBuffer*>(1);
  EXPECT_EQ(OK, cam_->read(&b));
  EXPECT_EQ(nullptr, b);
}

TEST_F(CameraCtrlTest, CapturesAFrameAndReportsLowBytesOfItsSize) {
  configureSim("15,30", "yuv420p");
  ASSERT_EQ(0, cam_->configure_camera(surface_, 640, 480, 15, 0, String16("t")));
  ASSERT_EQ(0, cam_->start());
  startDrain();
  std::vector<uint8_t> dst(640 * 480 * 3 / 2, 0), ref(dst.size());
  uint8_t w = 0, h = 0;
  hu::LogCapture log;
  ASSERT_EQ(0, cam_->get_YUV420p_Frame(dst.data(), static_cast<int>(dst.size()), &w, &h));
  // The size is reported in single bytes, so only the low byte survives: 640 = 2 * 256 + 128 gives
  // 128, and 480 = 256 + 224 gives 224.
  EXPECT_EQ(128, w);
  EXPECT_EQ(224, h);
  EXPECT_TRUE(log.contains("Captured :: camera-frame"));
  bool found = false;
  // The simulator delivers on its own here, so which frame was captured is not known in advance.
  // The capture must equal one of the pictures delivered so far, byte for byte.
  for (int n = 0; n <= hu::camsim::stats().delivered && !found; n++) {
    hu::camsim::picture(n, 640, 480, ref.data());
    found = ref == dst;
  }
  EXPECT_TRUE(found) << "capture is no camera picture";
  EXPECT_EQ(-1, cam_->get_YUV420p_Frame(dst.data(), static_cast<int>(dst.size()) - 1, &w, &h));
  EXPECT_TRUE(log.contains("get_YUV420p_Frame :: Frame length is different from original camera-frame."));
}

TEST_F(CameraCtrlTest, SecondCaptureRequestFailsWhileOneIsPending) {
  configureSim("15,30", "yuv420p", true);
  // The capture waits by sleeping between polls. On the virtual clock that sleep lasts until the
  // test advances the time, so the first request stays pending for as long as the test needs.
  hu::VirtualClock clock;
  ASSERT_EQ(0, cam_->configure_camera(surface_, 320, 240, 15, 0, String16("t")));
  ASSERT_EQ(0, cam_->start());
  std::vector<uint8_t> a(320 * 240 * 3 / 2), b(a.size());
  uint8_t w, h;
  int first = 99;
  std::thread t([&] { first = cam_->get_YUV420p_Frame(a.data(), static_cast<int>(a.size()), &w, &h); });
  ASSERT_TRUE(clock.wait_sleepers(1));  // polling
  hu::LogCapture log;
  // This must fail without sleeping: it runs on the thread that advances the clock, so a wait here
  // would never end.
  EXPECT_EQ(-1, cam_->get_YUV420p_Frame(b.data(), static_cast<int>(b.size()), &w, &h));
  EXPECT_TRUE(log.contains("This function was already called."));
  ASSERT_TRUE(hu::camsim::inject(1000));
  // Wakes the polling thread, which then finds the frame injected just before.
  clock.advance_ms(10);
  t.join();
  EXPECT_EQ(0, first);
  std::vector<uint8_t> ref(a.size());
  hu::camsim::picture(0, 320, 240, ref.data());
  EXPECT_EQ(ref, a);
}

TEST_F(CameraCtrlTest, ReplacementOverwritesFramesAtOneFpsAndRestoresTheRate) {
  configureSim("1,15,30", "yuv420sp", true);
  ASSERT_EQ(0, cam_->configure_camera(surface_, 320, 240, 15, 0, String16("t")));
  const size_t len = 320 * 240 * 3 / 2, luma = 320 * 240;
  std::vector<uint8_t> still(len, 0x55);
  // The still image is planar: 76800 bytes of luma, then 19200 of U and 19200 of V. Different
  // values for U and V make a swapped order visible below.
  std::fill(still.begin() + luma, still.begin() + luma + luma / 4, 0x66);  // U
  std::fill(still.begin() + luma + luma / 4, still.end(), 0x99);          // V
  EXPECT_EQ(-1, cam_->replace_YUV420p_Frame(still.data(), static_cast<int>(len), true));  // not started
  ASSERT_EQ(0, cam_->start());
  EXPECT_EQ(-1, cam_->replace_YUV420p_Frame(still.data(), static_cast<int>(len) - 2, true));

  hu::LogCapture log;
  ASSERT_EQ(0, cam_->replace_YUV420p_Frame(still.data(), static_cast<int>(len), true));
  EXPECT_EQ(1, hu::camsim::stats().lastRate);
  EXPECT_TRUE(log.contains("Framerate is changed into 1 because replacement for image is called."));
  ASSERT_TRUE(hu::camsim::inject(1000));
  MediaBuffer* b = nullptr;
  ASSERT_EQ(OK, cam_->read(&b));
  // The replacement is written into the frame's own memory, so it is checked there, through the
  // physical address.
  const uint8_t* pic = static_cast<const uint8_t*>(pmap_phys(physOf(b), len));
  ASSERT_NE(nullptr, pic);
  EXPECT_EQ(std::vector<uint8_t>(luma, 0x55), std::vector<uint8_t>(pic, pic + luma));
  // Semi-planar: the still image's U and V interleaved, U first.
  std::vector<uint8_t> uv(len - luma);
  for (size_t i = 0; i < uv.size(); i++) uv[i] = i % 2 ? 0x99 : 0x66;
  EXPECT_EQ(uv, std::vector<uint8_t>(pic + luma, pic + len));
  b->release();

  // A rate asked for meanwhile is deferred, then applied at the end.
  ASSERT_EQ(0, cam_->setFramerate_camera(30));
  EXPECT_EQ(1, hu::camsim::stats().lastRate);
  ASSERT_EQ(0, cam_->replace_YUV420p_Frame(still.data(), static_cast<int>(len), false));
  EXPECT_EQ(30, hu::camsim::stats().lastRate);
  EXPECT_EQ(30, cam_->getFramerate_camera());
  // Without a deferred rate the saved one comes back.
  ASSERT_EQ(0, cam_->replace_YUV420p_Frame(still.data(), static_cast<int>(len), true));
  EXPECT_EQ(1, hu::camsim::stats().lastRate);
  ASSERT_EQ(0, cam_->replace_YUV420p_Frame(still.data(), static_cast<int>(len), false));
  EXPECT_EQ(30, hu::camsim::stats().lastRate);
  // Frames after the replacement are the camera's own again.
  ASSERT_TRUE(hu::camsim::inject(2000));
  ASSERT_EQ(OK, cam_->read(&b));
  pic = static_cast<const uint8_t*>(pmap_phys(physOf(b), len));
  std::vector<uint8_t> ref(len);
  // Pictures are numbered from 0 by delivery, and the first injected frame was the one
  // overwritten, so this is number 1.
  hu::camsim::picture(1, 320, 240, ref.data());
  EXPECT_EQ(0, memcmp(ref.data(), pic, luma));
  b->release();
}

TEST_F(CameraCtrlTest, PlanarReplacementKeepsTheChroma) {
  configureSim("1,15,30", "yuv420p", true);
  ASSERT_EQ(0, cam_->configure_camera(surface_, 320, 240, 15, 0, String16("t")));
  ASSERT_EQ(0, cam_->start());
  const size_t len = 320 * 240 * 3 / 2;
  std::vector<uint8_t> still(len);
  // Neighbouring bytes differ and wrap at 256 (index 37 gives 259, stored as 3), so a copy shifted
  // by a few bytes would not match.
  for (size_t i = 0; i < len; i++) still[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(0, cam_->replace_YUV420p_Frame(still.data(), static_cast<int>(len), true));
  ASSERT_TRUE(hu::camsim::inject(1000));
  MediaBuffer* b = nullptr;
  ASSERT_EQ(OK, cam_->read(&b));
  const uint8_t* pic = static_cast<const uint8_t*>(pmap_phys(physOf(b), len));
  EXPECT_EQ(still, std::vector<uint8_t>(pic, pic + len));
  b->release();
}

TEST_F(CameraCtrlTest, FramesOutsideTheRegionAreNeitherReplacedNorCaptured) {
  configureSim("1,15,30", "yuv420p", true, /*outside=*/true);
  ASSERT_EQ(0, cam_->configure_camera(surface_, 320, 240, 15, 0, String16("t")));
  ASSERT_EQ(0, cam_->start());
  const size_t len = 320 * 240 * 3 / 2;
  std::vector<uint8_t> still(len, 0x11);
  // The request itself is accepted; whether a frame can be overwritten is decided when that frame
  // arrives.
  ASSERT_EQ(0, cam_->replace_YUV420p_Frame(still.data(), static_cast<int>(len), true));
  hu::LogCapture log;
  ASSERT_TRUE(hu::camsim::inject(1000));
  MediaBuffer* b = nullptr;
  ASSERT_EQ(OK, cam_->read(&b));
  pmap_t region{};
  ASSERT_EQ(0, pmap_get_info("ump_reserved", &region));
  // Makes sure that the simulator really placed the frame outside the reserved region, without
  // which the checks below would prove nothing.
  EXPECT_FALSE(physOf(b) >= region.base && physOf(b) < region.base + region.size);
  const uint8_t* pic = static_cast<const uint8_t*>(pmap_phys(physOf(b), len));
  ASSERT_NE(nullptr, pic);
  std::vector<uint8_t> ref(len);
  hu::camsim::picture(0, 320, 240, ref.data());
  EXPECT_EQ(ref, std::vector<uint8_t>(pic, pic + len));  // untouched
  EXPECT_TRUE(log.contains("mem_get_virtAddr :: 0x"));
  b->release();
  // Ends the replacement, so that the capture below is tried on its own.
  ASSERT_EQ(0, cam_->replace_YUV420p_Frame(still.data(), static_cast<int>(len), false));

  // A capture fails at the first such frame instead of reading past the mapping.
  hu::VirtualClock clock;
  std::vector<uint8_t> dst(len);
  uint8_t w, h;
  // 99 is neither success nor failure, so the check after the join shows that the call set a
  // result.
  int r = 99;
  std::thread t([&] { r = cam_->get_YUV420p_Frame(dst.data(), static_cast<int>(len), &w, &h); });
  ASSERT_TRUE(clock.wait_sleepers(1));
  ASSERT_TRUE(hu::camsim::inject(2000));
  clock.advance_ms(10);
  t.join();
  EXPECT_EQ(-1, r);
  EXPECT_TRUE(log.contains("Capture is failed."));
}

}  // namespace
