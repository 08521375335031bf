// The hands-free device over simulated card 0 and a recording canceller.
#include <hu/alsacard.h>
#include <hu/logcapture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bt_hardware_stub.h"
#include "call_test_util.h"
#include "fake_aec.h"

namespace {

using android::BTHardwareInterface;
using hu::alsa::Card;
using hu::alsa::PcmDevice;
constexpr int kIn = PcmDevice::kCapture, kOut = PcmDevice::kPlayback;

// Card 0 with device 2 (phone voice: left 10000 + position % 1000, right -1)
// and device 0 (microphone: left = position as a marker, right -2).
struct CallCard {
  Card card{0};
  explicit CallCard(bool pace2 = true, bool pace0 = true) {
    card.pcm(2).capture_generator([](int16_t* out, size_t frames, unsigned ch, uint64_t pos) {
      for (size_t i = 0; i < frames; i++) {
        out[i * ch] = (int16_t)(10000 + (pos + i) % 1000);
        for (unsigned c = 1; c < ch; c++) out[i * ch + c] = -1;
      }
    });
    card.pcm(0).capture_generator([](int16_t* out, size_t frames, unsigned ch, uint64_t pos) {
      for (size_t i = 0; i < frames; i++) {
        out[i * ch] = (int16_t)((pos + i) % 30000);
        for (unsigned c = 1; c < ch; c++) out[i * ch + c] = -2;
      }
    });
    card.pcm(2).set_paced(pace2);
    card.pcm(0).set_paced(pace0);
  }
  bool any_open() {
    for (unsigned d : {0u, 2u})
      for (int s : {kIn, kOut})
        if (card.pcm(d).is_open(s)) return true;
    return false;
  }
};

struct Device {
  android::sp<BTHardwareInterface> dev{createBTHardware()};
  BTHardwareInterface* operator->() { return dev.get(); }
};

struct Framing {
  int rate, S, frame, dropped;
};

class HandsFreeFraming : public ::testing::TestWithParam<Framing> {};

TEST_P(HandsFreeFraming, RingsFramesAlignmentAndSilence) {
  const Framing f = GetParam();
  fakeaec::reset();
  hu::VirtualClock clock;
  CallCard cc;
  Device d;
  d->setSampleRate(f.rate);
  const int64_t opened = hu_clock_monotonic_ns();
  ASSERT_EQ(d->open(), 0);
  EXPECT_EQ(d->getPcmBufferSize() * 1, f.S / 1);  // frames of the capture buffer, used as bytes
  for (unsigned dev : {0u, 2u}) {
    EXPECT_EQ(cc.card.pcm(dev).open_flags(kIn), unsigned(PCM_IN | PCM_MMAP | PCM_NOIRQ)) << dev;
    EXPECT_EQ(cc.card.pcm(dev).open_flags(kOut), unsigned(PCM_MMAP | PCM_NOIRQ)) << dev;
  }
  const bool framed = calltest::pump(clock, [] { return fakeaec::frames() >= 30; }, 1, 2,
                                     calltest::periods_due(cc.card.pcm(2), opened, int64_t(f.S / 4) * 1000000000 / f.rate));
  // Closed before any verdict: the device's threads sleep on the clock, so a
  // close left to the destructor would hang the program.
  ASSERT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  ASSERT_TRUE(framed);
  EXPECT_FALSE(cc.any_open());

  std::lock_guard<std::mutex> lk(fakeaec::rec().mu);
  const auto& r = fakeaec::rec();
  EXPECT_EQ(r.inits, 1);
  EXPECT_EQ(r.finishes, 1);
  const int n = f.frame / 2;
  EXPECT_EQ(r.params.frame_len, n);
  EXPECT_EQ(r.params.sample_rate, f.rate);
  EXPECT_EQ(r.params.tail_len, f.rate / 10);
  EXPECT_EQ(r.params.nes_gain, 100);
  EXPECT_EQ(r.params.cap_exp, 12);
  EXPECT_TRUE(r.hooks.alloc && r.hooks.release && r.hooks.copy && r.hooks.fill && r.hooks.alloc_zeroed);
  // Frame k: microphone from sample dropped + k*n on (its first d ms dropped),
  // far end from sample k*n, left channels only.
  // (Only the first frames: a canceller that falls behind the clock on a
  // loaded machine overflows a ring and loses audio by design.)
  for (size_t k = 0; k < r.frames.size(); k++) {
    const auto& fr = r.frames[k];
    ASSERT_EQ(fr.near_frame.size(), size_t(n));
    for (int i = 0; i < n; i += n - 1) {
      if (k < 24) {
        EXPECT_EQ(fr.near_frame[i], int16_t((f.dropped + k * n + i) % 30000)) << k;
        EXPECT_EQ(fr.far_frame[i], int16_t(10000 + (k * n + i) % 1000)) << k;
      }
    }
  }
  // Device 0 plays device 2's capture as captured, in whole passes of S bytes.
  const auto played0 = cc.card.pcm(0).played();
  ASSERT_GE(played0.size(), size_t(f.S / 2));
  EXPECT_EQ(played0.size() % (f.S / 2), 0u);
  for (size_t i = 0; i < played0.size() / 2; i++) {
    ASSERT_EQ(played0[2 * i], int16_t(10000 + i % 1000)) << i;
    ASSERT_EQ(played0[2 * i + 1], -1) << i;
  }
  // Device 2 gets S bytes of silence while the output ring is short, then the
  // canceller's output (here the microphone) on both channels.
  const auto played2 = cc.card.pcm(2).played();
  ASSERT_GE(played2.size(), size_t(f.S));
  for (int i = 0; i < f.S / 2; i++) ASSERT_EQ(played2[i], 0) << i;
  size_t first = 0;
  while (first < played2.size() && played2[first] == 0) first++;
  ASSERT_LT(first, played2.size());
  EXPECT_EQ(first % (f.S / 2), 0u);
  EXPECT_EQ(played2[first], int16_t(f.dropped));
  EXPECT_EQ(played2[first + 1], int16_t(f.dropped));
  EXPECT_EQ(played2[first + 2], int16_t(f.dropped + 1));
}

INSTANTIATE_TEST_SUITE_P(Rates, HandsFreeFraming,
                         ::testing::Values(Framing{16000, 2048, 640, 672}, Framing{8000, 1024, 320, 696}),
                         [](const auto& i) { return "Hz" + std::to_string(i.param.rate); });

TEST(HandsFreeLifecycle, OpenAndCloseRefuseTheWrongState) {
  fakeaec::reset();
  hu::VirtualClock clock;
  CallCard cc;
  Device d;
  EXPECT_EQ(d->close(), -1);
  EXPECT_EQ(d->getPcmBufferSize(), -1);
  char buf[16] = {};
  EXPECT_EQ(d->write_audio0(buf, sizeof buf), -1);
  EXPECT_EQ(d->read_audio1(buf, sizeof buf), -1);
  ASSERT_EQ(d->open(), 0);
  EXPECT_EQ(d->open(), -1);
  EXPECT_EQ(cc.card.pcm(0).opens(kIn), 1);
  EXPECT_EQ(fakeaec::rec().inits, 1);
  EXPECT_EQ(d->start(), 0);  // all four open and ready
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->stop(); }), 0);
  EXPECT_EQ(d->close(), -1);
  EXPECT_FALSE(cc.any_open());
  // start on a closed device opens it.
  EXPECT_EQ(d->start(), 0);
  EXPECT_EQ(cc.card.pcm(2).opens(kOut), 2);
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->pause(); }), 0);
  EXPECT_FALSE(cc.any_open());
  // Unsupported rates never reach the devices.
  d->setSampleRate(11025);
  EXPECT_EQ(d->open(), -1);
  EXPECT_EQ(cc.card.pcm(0).opens(kIn), 2);
}

TEST(HandsFreeLifecycle, NotReadyDevicesAreRetriedElevenTimes) {
  struct Case {
    unsigned dev;
    int stream, not_ready, result, opens;
  } cases[] = {{0, kIn, 10, 0, 11}, {2, kOut, 11, -1, 11}, {0, kOut, 3, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dev << "/" << c.stream << " not ready " << c.not_ready);
    fakeaec::reset();
    hu::VirtualClock clock;
    CallCard cc;
    cc.card.pcm(c.dev).not_ready_for(c.stream, c.not_ready);
    Device d;
    const int64_t t0 = hu_clock_monotonic_ns();
    EXPECT_EQ(calltest::pumped(clock, [&] { return d->open(); }), c.result);
    EXPECT_EQ(cc.card.pcm(c.dev).opens(c.stream), c.opens);
    EXPECT_GE(hu_clock_monotonic_ns() - t0, int64_t(c.opens - 1) * 100000000);
    if (c.result == 0) {
      EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
    } else {
      EXPECT_FALSE(cc.any_open());
      EXPECT_EQ(fakeaec::rec().inits, 0);
      EXPECT_EQ(d->close(), -1);
    }
  }
}

TEST(HandsFreeLifecycle, CancellerFailureIsReturnedAndUndone) {
  fakeaec::reset();
  hu::VirtualClock clock;
  CallCard cc;
  Device d;
  fakeaec::rec().init_result = QV_AEC_ERR_NO_CALLOC;
  {
    hu::LogCapture log;
    EXPECT_EQ(d->open(), QV_AEC_ERR_NO_CALLOC);
    EXPECT_TRUE(log.contains("set-up failed (-117008 QV_AEC_ERR_NO_CALLOC)", "BTHardwareStub"));
  }
  EXPECT_FALSE(cc.any_open());
  EXPECT_EQ(d->getPcmBufferSize(), -1);
  fakeaec::rec().init_result = 0;
  EXPECT_EQ(d->open(), 0);
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
}

TEST(HandsFreeLifecycle, PlaybackErrorsOfTheHost) {
  fakeaec::reset();
  hu::VirtualClock clock;
  // The PlayThread waits in its first read of device 2 (the clock stands
  // still), so the host's writes to device 0 are the only ones.
  CallCard cc(true, false);
  PcmDevice& p0 = cc.card.pcm(0);
  p0.fail_transfer(kOut, 0, 77);
  p0.fail_transfer(kOut, 2, EPIPE);
  p0.fail_transfer(kOut, 3, EIO);
  Device d;
  ASSERT_EQ(d->open(), 0);
  ASSERT_TRUE(clock.wait_sleepers(1));
  const int16_t pcm[4] = {7, 7, 8, 8};
  struct Step {
    int result, opens;
  } steps[] = {{-77, 2}, {0, 2}, {0, 2}, {-EIO, 2}, {0, 2}};
  hu::LogCapture log;
  for (const Step& s : steps) {
    EXPECT_EQ(d->write_audio0(pcm, sizeof pcm), s.result);
    EXPECT_EQ(p0.opens(kOut), s.opens);
    EXPECT_TRUE(p0.is_open(kOut));
  }
  // The reopening says what the write failed with.
  EXPECT_TRUE(log.contains(std::string("write to pcm 0: -77 (") + strerror(77) + "), reopening"));
  EXPECT_EQ(p0.played().size(), 8u);  // the two writes that passed
  EXPECT_EQ(d->start(), 0);
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  EXPECT_FALSE(cc.any_open());
}

TEST(HandsFreeLifecycle, CloseReturnsWithASilentMicrophone) {
  fakeaec::reset();
  hu::VirtualClock clock;
  CallCard cc;
  for (uint64_t i = 0; i < 4096; i++) cc.card.pcm(0).fail_transfer(kIn, i, EIO);
  Device d;
  ASSERT_EQ(d->open(), 0);
  calltest::pump(clock, [&] { return cc.card.pcm(0).transfers(kIn) >= 20; });
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  EXPECT_EQ(fakeaec::frames(), 0u);
  EXPECT_FALSE(cc.any_open());
}

TEST(HandsFreeConversion, StereoMonoRoundTrip) {
  const int16_t stereo[6] = {1, -1, 2, -2, 3, -3};
  int16_t mono[3], back[6];
  android::BTHardwareStub::pcm_stereo_to_mono(const_cast<int16_t*>(stereo), mono, sizeof mono);
  EXPECT_EQ(std::vector<int16_t>(mono, mono + 3), (std::vector<int16_t>{1, 2, 3}));
  android::BTHardwareStub::pcm_mono_to_stereo(mono, back, sizeof mono);
  EXPECT_EQ(std::vector<int16_t>(back, back + 6), (std::vector<int16_t>{1, 1, 2, 2, 3, 3}));
}

}  // namespace
