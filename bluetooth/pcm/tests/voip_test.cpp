// The VoIP device loaded by name, over simulated card 0, the recording audio
// server and the simulated clock control device.
#include <dlfcn.h>
#include <hu/alsacard.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <husim/clockctrl.h>
#include <media/AudioSystem.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "VoipHardwareInterface.h"

namespace {

using android::VoipHardwareInterface;
using hu::alsa::Card;
using hu::alsa::PcmDevice;
using hu::audiosystem::VoipCall;
using hu::sim::ClockCtrl;

// Holds the loaded library and its factory function. Devices from make() run code inside the
// library, so they must be gone before the destructor unloads it; here they are locals of the test
// bodies, destroyed before the fixture's members.
struct Lib {
  void* h = dlopen(VOIPPCM_LIB, RTLD_NOW | RTLD_LOCAL);
  using Create = VoipHardwareInterface* (*)(int);
  // Stays null if either the load or the symbol lookup failed. SetUp checks it, which make()
  // relies on, as it calls create without looking.
  Create create = h ? reinterpret_cast<Create>(dlsym(h, "createVoipHardware")) : nullptr;
  ~Lib() {
    if (h) dlclose(h);
  }
  std::unique_ptr<VoipHardwareInterface> make(int mode) { return std::unique_ptr<VoipHardwareInterface>(create(mode)); }
};

class Voip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib.create, nullptr) << dlerror();
    // The recorded audio server calls outlive a single test, so they are cleared before each one.
    hu::audiosystem::reset();
  }
  Lib lib;
  Card card{0};
  // A reference into card, which therefore has to be declared before it.
  PcmDevice& dev = card.pcm(0);
};

// Picks the VoIP mode changes out of the recorded calls, in order, leaving out the pid
// registrations.
std::vector<int> modes() {
  std::vector<int> out;
  for (const VoipCall& c : hu::audiosystem::calls())
    if (c.kind == VoipCall::kMode) out.push_back(c.value);
  return out;
}

TEST_F(Voip, PeriodSizing) {
  struct Case {
    int rate, period_us, result;
    const char* size_log;   // "" when no size is logged
    const char* count_log;
  } cases[] = {
      {44100, 10000, 0, "mConfig.period_size 512", "mConfig.period_count 8"},  // 441 -> 512
      {16000, 20000, 0, "mConfig.period_size 256", "mConfig.period_count 16"},  // 320 -> 256
      {16000, 24000, 0, "mConfig.period_size 512", "mConfig.period_count 8"},  // 384 -> 512
      {44100, 9999, -1, "", ""},
      {50, 10000, -1, "mConfig.period_size 0", ""},
  };
  ClockCtrl clk;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.period_us << " us");
    hu::LogCapture log;
    auto v = lib.make(0);
    v->setSampleRate(c.rate);
    // The arguments are buffer size, latency and period time. Frames per period are rate *
    // period_us / 1000000, brought to the nearest power of two, with the midpoint 384 going up to
    // 512. The count is the buffer divided by the period: 4096 / 256 = 16. At 50 Hz the period is
    // half a frame, which becomes 0 and is refused.
    EXPECT_EQ(v->open(4096, 80000, c.period_us), c.result);
    if (*c.size_log) {
      EXPECT_TRUE(log.contains(c.size_log, "VoipHardwareStub"));
    }
    if (*c.count_log) {
      EXPECT_TRUE(log.contains(c.count_log, "VoipHardwareStub"));
    }
    // A refused open must not leave the stream open behind it.
    EXPECT_EQ(dev.is_open(PcmDevice::kPlayback), c.result == 0);
    v->close();
  }
  // A buffer of fewer than two periods is logged and still opened.
  hu::LogCapture log;
  auto v = lib.make(0);
  EXPECT_EQ(v->open(600, 0, 10000), 0);
  EXPECT_TRUE(log.contains("Error: too small mConfig.period_count, it must be over 2"));
  EXPECT_EQ(v->open(4096, 0, 10000), -1);
  EXPECT_TRUE(log.contains("Error: Already opened"));
  v->close();
}

TEST_F(Voip, MonoWriteAndReadInStereoBlocks) {
  ClockCtrl clk;
  auto play = lib.make(0);
  play->setChannelCount(1);
  ASSERT_EQ(play->open(4096, 0, 10000), 0);
  std::vector<int16_t> mono(2500);
  for (size_t i = 0; i < mono.size(); i++) mono[i] = (int16_t)(i * 3 - 1000);
  // 2500 mono samples become 10000 stereo bytes, sent in blocks of up to 4096. The result still
  // counts the caller's 5000 mono bytes, not the doubled amount. The empty write after it adds no
  // transfer.
  EXPECT_EQ(play->write(mono.data(), 5000), 5000);
  EXPECT_EQ(play->write(mono.data(), 0), 0);
  EXPECT_EQ(dev.transfers(PcmDevice::kPlayback), 3u);  // 4096, 4096 and 1808 bytes
  const auto played = dev.played();
  ASSERT_EQ(played.size(), 5000u);
  for (size_t i = 0; i < mono.size(); i++) {
    ASSERT_EQ(played[2 * i], mono[i]) << i;
    ASSERT_EQ(played[2 * i + 1], mono[i]) << i;
  }
  // Stereo callers write unchanged.
  play->setChannelCount(2);
  // Eight bytes are two stereo frames, or four samples, which takes the total from 5000 to 5004.
  EXPECT_EQ(play->write(mono.data(), 8), 8);
  EXPECT_EQ(dev.played().size(), 5004u);

  std::vector<int16_t> src(4000);
  for (size_t i = 0; i < src.size(); i++) src[i] = (int16_t)(7 * i);
  // The source goes into the first channel and -9 into the others, so a mono read that mixed
  // channels or picked the wrong one would not match. pos lets the sequence continue across
  // transfers.
  dev.capture_generator([&src](int16_t* out, size_t frames, unsigned ch, uint64_t pos) {
    for (size_t i = 0; i < frames; i++) {
      out[i * ch] = src[(pos + i) % src.size()];
      for (unsigned c = 1; c < ch; c++) out[i * ch + c] = -9;
    }
  });
  auto rec = lib.make(1);
  rec->setChannelCount(1);
  ASSERT_EQ(rec->open(4096, 0, 10000), 0);
  std::vector<int16_t> got(1500, 0);
  // 3000 mono bytes are 1500 frames, which take 6000 stereo bytes from the card: 4096 and then
  // 1904.
  EXPECT_EQ(rec->read(got.data(), 3000), 3000);
  EXPECT_EQ(dev.transfers(PcmDevice::kCapture), 2u);  // 4096 and 1904 bytes
  EXPECT_EQ(got, std::vector<int16_t>(src.begin(), src.begin() + 1500));
  rec->close();
  play->close();
  // After close, both directions refuse with -1 instead of touching the stream.
  EXPECT_EQ(play->write(mono.data(), 4), -1);
  EXPECT_EQ(rec->read(got.data(), 4), -1);
}

TEST_F(Voip, UnderrunsAreLoggedAndErrorsReturned) {
  ClockCtrl clk;
  auto play = lib.make(0);
  auto rec = lib.make(2);
  ASSERT_EQ(play->open(4096, 0, 10000), 0);
  ASSERT_EQ(rec->open(4096, 0, 10000), 0);
  // The indices count transfers per direction: the first one meets an underrun, the second a hard
  // error. An underrun is only logged and the call still reports its full byte count, whereas an
  // error comes back as a negative errno.
  dev.underrun_at(PcmDevice::kPlayback, 0);
  dev.fail_transfer(PcmDevice::kPlayback, 1, EIO);
  dev.underrun_at(PcmDevice::kCapture, 0);
  dev.fail_transfer(PcmDevice::kCapture, 1, EPIPE);
  hu::LogCapture log;
  char buf[64] = {};
  EXPECT_EQ(play->write(buf, 64), 64);
  EXPECT_TRUE(log.contains("VoipHardwareStub::write pipe error 1"));
  EXPECT_EQ(play->write(buf, 64), -EIO);
  EXPECT_TRUE(log.contains("Voip alsa write fail!!!.."));
  EXPECT_EQ(rec->read(buf, 64), 64);
  EXPECT_TRUE(log.contains("VoipHardwareStub::read pipe error 1"));
  // The same EPIPE that an underrun is known by, but here the transfer itself fails, so it has to
  // reach the caller.
  EXPECT_EQ(rec->read(buf, 64), -EPIPE);
  EXPECT_TRUE(log.contains("Voip alsa read fail!!!.."));
  EXPECT_EQ(play->write(buf, 64), 64);  // nothing is retried, nothing stays broken
  play->close();
  rec->close();
}

TEST_F(Voip, ClockAndVoipModeFollowTheOpenDevices) {
  ClockCtrl clk;
  auto a = lib.make(0), b = lib.make(1), never = lib.make(0);
  ASSERT_EQ(a->open(4096, 0, 10000), 0);
  // Request 107 raises the clock and 106 releases it. Only the first open device raises, so the
  // second open below adds no request.
  EXPECT_EQ(clk.requests(), (std::vector<unsigned long>{107}));
  EXPECT_EQ(clk.calls()[0].arg, 1u);
  ASSERT_EQ(b->open(4096, 0, 10000), 0);
  EXPECT_EQ(clk.requests(), (std::vector<unsigned long>{107}));
  // A device never opened, or closed twice, leaves the others' clock and mode.
  EXPECT_EQ(never->close(), 0);
  // stop() and pause() give up the device just as close() does. The close() after the stop must
  // not count down a second time, or b would lose its clock while still open.
  EXPECT_EQ(a->stop(), 0);
  EXPECT_EQ(a->close(), 0);
  EXPECT_EQ(clk.requests(), (std::vector<unsigned long>{107}));
  EXPECT_EQ(hu::audiosystem::voip_mode(), 1);
  EXPECT_TRUE(clk.raised());
  EXPECT_EQ(b->pause(), 0);
  EXPECT_EQ(clk.requests(), (std::vector<unsigned long>{107, 106}));
  // Each successful open switches the mode on, but only the end of the last open device switches
  // it off: two ones, one zero.
  EXPECT_EQ(modes(), (std::vector<int>{1, 1, 0}));
  // Every close unregisters the pid.
  int unregisters = 0;
  for (const VoipCall& c : hu::audiosystem::calls())
    if (c.kind == VoipCall::kPid && c.value == 0) {
      EXPECT_EQ(c.pid, getpid());
      unregisters++;
    }
  // The four are never's close, a's stop, a's close and b's pause; even a close with nothing to
  // close unregisters.
  EXPECT_EQ(unregisters, 4);
}

TEST_F(Voip, NotReadyOpenRestoresCountClockAndMode) {
  ClockCtrl clk;
  auto a = lib.make(0), b = lib.make(1);
  dev.not_ready_for(PcmDevice::kCapture, 1);
  hu::LogCapture log;
  // The clock and the mode are raised before the card turns out not to be ready, so the failed
  // open has to take both back.
  EXPECT_EQ(b->open(4096, 0, 10000), -1);
  EXPECT_TRUE(log.contains("pcm not open!!!!!! : "));
  EXPECT_EQ(clk.requests(), (std::vector<unsigned long>{107, 106}));
  EXPECT_EQ(modes(), (std::vector<int>{1, 0}));
  // With another device open the failed one leaves everything raised.
  ASSERT_EQ(a->open(4096, 0, 10000), 0);
  dev.not_ready_for(PcmDevice::kCapture, 1);
  EXPECT_EQ(b->open(4096, 0, 10000), -1);
  // Only a's open added a request. b's failure took back its own count and left the clock to a.
  EXPECT_EQ(clk.requests(), (std::vector<unsigned long>{107, 106, 107}));
  EXPECT_EQ(hu::audiosystem::voip_mode(), 1);
  a->close();
  EXPECT_EQ(clk.requests(), (std::vector<unsigned long>{107, 106, 107, 106}));
  EXPECT_EQ(hu::audiosystem::voip_mode(), 0);
}

TEST_F(Voip, MissingClockDeviceIsLoggedAndOpenSucceeds) {
  ClockCtrl clk("/dev/clockctrl", false);
  hu::LogCapture log;
  auto a = lib.make(0);
  EXPECT_EQ(a->open(4096, 0, 10000), 0);
  EXPECT_TRUE(log.contains("clockctrl open error!! -1"));
  a->close();
  // Logged once for the raise at open and once for the release at close; neither failure stops the
  // device from working.
  EXPECT_EQ(log.find("clockctrl open error!!").size(), 2u);
  EXPECT_TRUE(clk.requests().empty());
}

TEST_F(Voip, StartOpensAClosedDeviceAndAnswersZeroWhenOpen) {
  ClockCtrl clk;
  auto a = lib.make(0);
  hu::LogCapture log;
  // Nothing was opened before, so start() opens with the default sizes that the log line below
  // shows.
  EXPECT_EQ(a->start(), 0);
  EXPECT_TRUE(log.contains("mMode(0), Voip device start in"));
  EXPECT_TRUE(log.contains("mode(0): b(4096), l(80000), p(10000)"));
  EXPECT_TRUE(dev.is_open(PcmDevice::kPlayback));
  EXPECT_EQ(a->start(), 0);
  // The second start() found the device open and answered 0 without opening the stream again.
  EXPECT_EQ(dev.opens(PcmDevice::kPlayback), 1);
  hu::audiosystem::set_mode_result(-22);
  // Closed first, because start() on an open device returns 0 before it gets as far as setting the
  // mode.
  a->close();
  EXPECT_EQ(a->start(), -22);  // open answers what setVoipMode answered
  a->close();
}

TEST_F(Voip, TwoDevicesOpenAndCloseFromTwoThreads) {
  ClockCtrl clk;
  auto a = lib.make(0), b = lib.make(1);
  // Each thread uses only its own device and counts failures in the shared atomic. What the two
  // devices compete for is the common open count, clock and mode.
  auto run = [](VoipHardwareInterface* v, bool capture, std::atomic<int>* fails) {
    char buf[256] = {};
    for (int i = 0; i < 200; i++) {
      if (v->open(4096, 0, 10000) != 0) (*fails)++;
      v->setVolume(0.5f);
      if ((capture ? v->read(buf, sizeof buf) : v->write(buf, sizeof buf)) != (int)sizeof buf) (*fails)++;
      v->close();
    }
  };
  std::atomic<int> fails{0};
  std::thread t1(run, a.get(), false, &fails), t2(run, b.get(), true, &fails);
  t1.join();
  t2.join();
  EXPECT_EQ(fails.load(), 0);
  // Raise and release alternate and end released; VoIP mode ends off.
  const auto req = clk.requests();
  ASSERT_FALSE(req.empty());
  // 107 at even and 106 at odd positions. Two equal requests in a row would mean that the open
  // count and the clock request had not changed as one step between the threads.
  for (size_t i = 0; i < req.size(); i++) EXPECT_EQ(req[i], i % 2 ? 106u : 107u) << i;
  EXPECT_EQ(req.back(), 106u);
  EXPECT_FALSE(clk.raised());
  EXPECT_EQ(hu::audiosystem::voip_mode(), 0);
  EXPECT_FALSE(dev.is_open(PcmDevice::kPlayback));
  EXPECT_FALSE(dev.is_open(PcmDevice::kCapture));
}

// ---- A close from another thread than a read or write in progress ----

// Moves the virtual clock to the deadline of the waiting thread, `steps`
// times or until done() holds: one paced transfer per step.
void step_waits(int steps, const std::function<bool()>& done) {
  // The limit is in real time, because the virtual clock moves only when it is advanced here.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int taken = 0; taken < steps && !done() && std::chrono::steady_clock::now() < until;) {
    // A short wait that may run out: the loop then looks at done() again, since the thread may
    // have finished and will never sleep.
    if (hu_clock_wait_sleepers(1, 20) != 0) continue;
    const int64_t next = hu_clock_next_deadline_ns(nullptr);
    if (next < 0) continue;
    // A deadline already passed gives a negative distance, and the clock must not be moved
    // backwards.
    hu_clock_advance_ns(std::max<int64_t>(next - hu_clock_monotonic_ns(), 0));
    taken++;
  }
}

TEST_F(Voip, CloseEndsATransferWaitingForFramesAtAVariedMoment) {
  struct Row {
    const char* name;
    int mode, channels;
    unsigned bytes;
    int transfers;  // paced transfers the call makes
  } rows[] = {
      {"stereo read", 1, 2, 4096, 1},
      {"mono read", 1, 1, 6000, 3},
      {"stereo write", 0, 2, 4096, 1},
      {"mono write", 0, 1, 5000, 3},
  };
  ClockCtrl clk;
  hu::VirtualClock clock;
  dev.set_paced(true);
  for (int round = 0; round < 100; round++) {
    const Row& row = rows[(size_t)round % std::size(rows)];
    // The close comes in transfer 1, 2, ... of the call, or after its end.
    const int at = round / (int)std::size(rows) % (row.transfers + 1) + 1;
    // Rounds take the rows in turn and move the closing point once per pass. Round 9 is a mono
    // read with 9 / 4 % 4 + 1 = 3, closed in its third and last transfer; round 13 gives 4, closed
    // after the call has ended.
    SCOPED_TRACE(testing::Message() << row.name << ", closed in transfer " << at);
    auto v = lib.make(row.mode);
    v->setChannelCount(row.channels);
    ASSERT_EQ(v->open(4096, 0, 10000), 0);
    std::vector<char> buf(row.bytes);
    std::atomic<bool> done{false};
    int result = 1;
    std::thread t([&] {
      result = row.mode ? v->read(buf.data(), row.bytes) : v->write(buf.data(), row.bytes);
      done = true;
    });
    // Lets the transfers before the chosen one complete, which leaves the thread to wait in
    // transfer number at.
    step_waits(at - 1, [&] { return done.load(); });
    const bool waiting = at <= row.transfers;
    if (waiting) {
      // The close must meet a thread that is really asleep in its transfer; closing earlier could
      // reach the device before the call had begun.
      EXPECT_EQ(hu_clock_wait_sleepers(1, 20000), 0);
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    hu::LogCapture log;
    EXPECT_EQ(v->close(), 0);  // no time passes: the close ends the wait
    t.join();
    // A call cut short returns -EBADFD even when earlier transfers of it went through; one that
    // had finished keeps its full byte count.
    EXPECT_EQ(result, waiting ? -EBADFD : (int)row.bytes);
    EXPECT_FALSE(log.contains("fail!!!")) << "a stream the close stopped is no failure";
    EXPECT_FALSE(dev.is_open(row.mode ? PcmDevice::kCapture : PcmDevice::kPlayback));
    EXPECT_EQ(row.mode ? v->read(buf.data(), 4) : v->write(buf.data(), 4), -1);
    if (HasFailure()) return;
  }
  EXPECT_FALSE(clk.raised());
  EXPECT_EQ(hu::audiosystem::voip_mode(), 0);
}

TEST_F(Voip, CallsThatStartWhileTheCloseWaitsAreRefused) {
  ClockCtrl clk;
  hu::VirtualClock clock;  // never advanced: the read waits for its frames
  dev.set_paced(true);
  auto v = lib.make(1);
  ASSERT_EQ(v->open(4096, 0, 10000), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  // Starts at 1, which is neither the accepted 0 nor the refused -1, so a call that was never made
  // would be noticed.
  int before = 1, after = 1;
  // The capture fills on the reader's thread, inside its read, before the
  // read waits for the frames' time.
  dev.capture_generator([&](int16_t* out, size_t frames, unsigned ch, uint64_t) {
    memset(out, 0, frames * ch * 2);
    // While the read is in progress and no close has begun, another call on the device is still
    // accepted.
    before = v->setVolume(0.5f);
    {
      std::lock_guard<std::mutex> lk(mu);
      inside = true;
    }
    cv.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Holds the reader inside its read until the close on the main thread makes setVolume refuse.
    // The time limit turns a close that never refuses into a failed check instead of a hang.
    while ((after = v->setVolume(0.5f)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  char buf[4096];
  int result = 1;
  std::thread t([&] { result = v->read(buf, sizeof buf); });
  {
    std::unique_lock<std::mutex> lk(mu);
    // Closing only after the reader has reported in makes sure that the close finds a read in
    // progress.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return inside; }));
  }
  EXPECT_EQ(v->close(), 0);
  t.join();
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, -1) << "a call that started once the close began";
  // Once the generator returns, the read waits for time that never passes, so only the close can
  // have ended it.
  EXPECT_EQ(result, -EBADFD);
  // Closed, and it opens again.
  dev.capture_generator(nullptr);
  // The refusal lasts only while a close is under way: on a closed device setVolume answers 0
  // again, unlike read and write.
  EXPECT_EQ(v->setVolume(0.5f), 0);
  EXPECT_EQ(v->open(4096, 0, 10000), 0);
  EXPECT_EQ(v->close(), 0);
}

}  // namespace
