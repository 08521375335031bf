// The hands-free device over simulated card 0 and a recording canceller.
#include <android/log.h>
#include <hu/alsacard.h>
#include <hu/logcapture.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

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
  hu::LogCapture log;
  ASSERT_EQ(d->open(), 0);
  calltest::pump(clock, [&] { return cc.card.pcm(0).transfers(kIn) >= 20; });
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  EXPECT_EQ(fakeaec::frames(), 0u);
  EXPECT_FALSE(cc.any_open());
  // -EIO that a reopen does not cure counts as a gone microphone: reopened
  // once a period, logged once.
  EXPECT_GE(cc.card.pcm(0).opens(kIn), 20);
  EXPECT_EQ(log.find("pcm 0 in gone: -5 (" + std::string(strerror(EIO)) + ")", "BTHardwareStub").size(), 1u);
}

// Samples tagged by source, channel and position (modulo 16384): the phone's
// voice (device 2) is 0..16383 on the left and 16384.. on the right, the
// microphone (device 0) -1..-16384 on the left and below that on the right.
constexpr int kSpan = 16384;
int16_t farTag(uint64_t pos, unsigned c = 0) { return int16_t(pos % kSpan + (c ? kSpan : 0)); }
int16_t micTag(uint64_t pos, unsigned c = 0) { return int16_t(-1 - int(pos % kSpan) - (c ? kSpan : 0)); }
// Position of a left-channel tag, or -1 when it is not one of the source's.
int farPos(int16_t v) { return v >= 0 && v < kSpan ? v : -1; }
int micPos(int16_t v) { return v < 0 && v >= -kSpan ? -1 - v : -1; }
int posDiff(int later, int earlier) { return ((later - earlier) % kSpan + kSpan) % kSpan; }
// The same tags as 32-bit words: the tag in the high half, the low half
// spread over the whole interval that rounds to it (so the words below the
// tag's own round up to it).
int32_t tagWord(int16_t tag, uint64_t pos, unsigned c) {
  int32_t low = int32_t(((pos * 2 + c) * 40503u) & 0xFFFF) - 0x8000;
  if (tag == INT16_MIN && low < 0) low = -low - 1;  // nothing below the lowest word
  return int32_t(uint32_t(uint16_t(tag)) << 16) + low;
}

struct TaggedCard {
  Card card{0};
  TaggedCard() {
    card.pcm(2).capture_generator([](int16_t* out, size_t frames, unsigned ch, uint64_t pos) {
      for (size_t i = 0; i < frames; i++)
        for (unsigned c = 0; c < ch; c++) out[i * ch + c] = farTag(pos + i, c);
    });
    card.pcm(0).capture_generator([](int16_t* out, size_t frames, unsigned ch, uint64_t pos) {
      for (size_t i = 0; i < frames; i++)
        for (unsigned c = 0; c < ch; c++) out[i * ch + c] = micTag(pos + i, c);
    });
    card.pcm(0).set_paced(true);
    card.pcm(2).set_paced(true);
  }
  // Captures in 32-bit words (for calls opened with 32-bit samples).
  void words() {
    card.pcm(2).capture_generator32([](int32_t* out, size_t frames, unsigned ch, uint64_t pos) {
      for (size_t i = 0; i < frames; i++)
        for (unsigned c = 0; c < ch; c++) out[i * ch + c] = tagWord(farTag(pos + i, c), pos + i, c);
    });
    card.pcm(0).capture_generator32([](int32_t* out, size_t frames, unsigned ch, uint64_t pos) {
      for (size_t i = 0; i < frames; i++)
        for (unsigned c = 0; c < ch; c++) out[i * ch + c] = tagWord(micTag(pos + i, c), pos + i, c);
    });
  }
  bool any_open() {
    for (unsigned dev : {0u, 2u})
      for (int s : {kIn, kOut})
        if (card.pcm(dev).is_open(s)) return true;
    return false;
  }
  void set_gone(int err) {
    card.pcm(0).set_gone(err);
    card.pcm(2).set_gone(err);
  }
};

// The near-end and far-end samples the canceller got, frame after frame.
struct Fed {
  std::vector<int16_t> nearS, farS;
  size_t frames = 0;
};
Fed fed(size_t from = 0) {
  Fed f;
  std::lock_guard<std::mutex> lk(fakeaec::rec().mu);
  const auto& fr = fakeaec::rec().frames;
  for (size_t k = from; k < fr.size(); k++) {
    f.nearS.insert(f.nearS.end(), fr[k].near_frame.begin(), fr[k].near_frame.end());
    f.farS.insert(f.farS.end(), fr[k].far_frame.begin(), fr[k].far_frame.end());
    f.frames++;
  }
  return f;
}

// Pumps a call until the canceller has taken `frames` frames in all.
bool pumpFrames(hu::VirtualClock& clock, TaggedCard& tc, int64_t opened, int rate, size_t frames, int step_ms = 1) {
  const int64_t period = int64_t(rate == 8000 ? 256 : 512) * 1000000000 / rate;
  return calltest::pump(clock, [&] { return fakeaec::frames() >= frames; }, step_ms, 2,
                        calltest::periods_due(tc.card.pcm(2), opened, period));
}

struct Call {
  int rate;
  unsigned channels;
  int offset;  // microphone samples dropped at start-up
  unsigned bits = 16;
};

class HandsFreeChannels : public ::testing::TestWithParam<Call> {};

// Mono and stereo devices of 16-bit samples or 32-bit words, end to end:
// every microphone sample reaches the canceller once and the phone once,
// the phone's voice reaches the loudspeaker whole and the canceller as the
// far end.
TEST_P(HandsFreeChannels, EverySampleOnceEndToEnd) {
  const Call c = GetParam();
  fakeaec::reset();
  hu::VirtualClock clock;
  TaggedCard tc;
  Device d;
  d->setSampleRate(c.rate);
  ASSERT_EQ(d->setChannelCount(int(c.channels)), 0);
  if (c.bits == 32) {
    tc.words();
    ASSERT_EQ(d->setAudioType(1), 0);
  }
  const int64_t opened = hu_clock_monotonic_ns();
  ASSERT_EQ(d->open(), 0);
  for (unsigned dev : {0u, 2u})
    for (int s : {kIn, kOut}) {
      EXPECT_EQ(tc.card.pcm(dev).open_config(s).channels, c.channels) << dev << "/" << s;
      EXPECT_EQ(tc.card.pcm(dev).open_config(s).bits, c.bits) << dev << "/" << s;
    }
  const bool fedEnough = pumpFrames(clock, tc, opened, c.rate, 60);
  ASSERT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  ASSERT_TRUE(fedEnough);

  const Fed f = fed();
  ASSERT_GE(f.frames, 60u);
  for (size_t j = 0; j < f.nearS.size(); j++) {
    ASSERT_EQ(f.nearS[j], micTag(c.offset + j)) << j;
    ASSERT_EQ(f.farS[j], farTag(j)) << j;
  }
  // The loudspeaker plays device 2's capture as captured, every channel.
  const auto spk = tc.card.pcm(0).played();
  EXPECT_EQ(tc.card.pcm(0).played_channels(), c.channels);
  EXPECT_EQ(tc.card.pcm(0).played_bits(), c.bits);
  ASSERT_GE(spk.size() / c.channels, f.farS.size());
  const auto spkWords = tc.card.pcm(0).played_words();
  ASSERT_EQ(spkWords.size(), c.bits == 32 ? spk.size() : 0u);
  for (size_t i = 0; i < spk.size() / c.channels; i++)
    for (unsigned ch = 0; ch < c.channels; ch++) {
      if (c.bits == 32)
        ASSERT_EQ(spkWords[i * c.channels + ch], tagWord(farTag(i, ch), i, ch)) << i;
      else
        ASSERT_EQ(spk[i * c.channels + ch], farTag(i, ch)) << i;
    }
  // The phone: periods of silence while the canceller's output is short of
  // one, else its output (here the microphone as fed) on every channel; each
  // sample once and in order (32-bit: in the high half, the low half clear).
  const auto phone = tc.card.pcm(2).played();
  EXPECT_EQ(tc.card.pcm(2).played_channels(), c.channels);
  EXPECT_EQ(tc.card.pcm(2).played_bits(), c.bits);
  if (c.bits == 32) {
    const auto phoneWords = tc.card.pcm(2).played_words();
    ASSERT_EQ(phoneWords.size(), phone.size());
    for (size_t i = 0; i < phone.size(); i++) ASSERT_EQ(phoneWords[i], int32_t(phone[i]) * 65536) << i;
  }
  const size_t period = c.rate == 8000 ? 256 : 512, n = phone.size() / c.channels / period * period;
  ASSERT_EQ(phone[0], 0);
  size_t sent = 0;
  for (size_t p = 0; p < n; p += period) {
    const bool silent = phone[p * c.channels] == 0;
    for (size_t i = p; i < p + period; i++, sent += !silent)
      for (unsigned ch = 0; ch < c.channels; ch++)
        ASSERT_EQ(phone[i * c.channels + ch], silent ? 0 : micTag(c.offset + sent)) << i << "/" << ch;
  }
  EXPECT_GE(sent, f.nearS.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Calls, HandsFreeChannels,
                         ::testing::Values(Call{16000, 1, 672}, Call{8000, 1, 696}, Call{16000, 2, 672},
                                           Call{8000, 2, 696}, Call{16000, 1, 672, 32}, Call{8000, 1, 696, 32},
                                           Call{16000, 2, 672, 32}, Call{8000, 2, 696, 32}),
                         [](const auto& i) {
                           return (i.param.channels == 1 ? std::string("Mono") : std::string("Stereo")) +
                                  std::to_string(i.param.rate) + (i.param.bits == 32 ? "Words32" : "");
                         });

TEST(HandsFreeChannels, CountsThePathCannotCarryAreRefused) {
  fakeaec::reset();
  hu::VirtualClock clock;
  TaggedCard tc;
  Device d;
  ASSERT_EQ(d->setChannelCount(1), 0);
  for (int n : {0, -1, 3, 6}) EXPECT_EQ(d->setChannelCount(n), -1) << n;
  ASSERT_EQ(d->open(), 0);
  EXPECT_EQ(tc.card.pcm(0).open_config(kIn).channels, 1u);
  // A count set during a call waits for the next open.
  ASSERT_EQ(d->setChannelCount(2), 0);
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  ASSERT_EQ(d->open(), 0);
  EXPECT_EQ(tc.card.pcm(0).open_config(kIn).channels, 2u);
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
}

// CPU time of the process's threads other than this one (which only drives
// the virtual clock), in nanoseconds.
int64_t othersCpuNs() {
  auto ns = [](const rusage& u) {
    return (int64_t(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
           (int64_t(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
  };
  rusage all{}, me{};
  getrusage(RUSAGE_SELF, &all);
  getrusage(RUSAGE_THREAD, &me);
  return ns(all) - ns(me);
}

std::vector<hu::LogEntry> warnings(const hu::LogCapture& log) {
  std::vector<hu::LogEntry> v;
  for (const auto& e : log.entries())
    if (e.priority >= ANDROID_LOG_WARN) v.push_back(e);
  return v;
}

class HandsFreeDevicesGone : public ::testing::TestWithParam<int> {};

// All four streams fail mid-call with an error meaning the card went away:
// the threads idle (CPU over one second of the clock seam, counted as the
// device threads' own CPU time, so a loaded machine does not skew it), the
// loss is logged once, close ends the call, and once the card is back a new
// call carries audio.
TEST_P(HandsFreeDevicesGone, IdleLoggedOnceClosedAndCallAgain) {
  const int err = GetParam();
  fakeaec::reset();
  hu::VirtualClock clock;
  TaggedCard tc;
  Device d;
  int64_t opened = hu_clock_monotonic_ns();
  ASSERT_EQ(d->open(), 0);
  ASSERT_TRUE(pumpFrames(clock, tc, opened, 16000, 10));
  hu::LogCapture log;
  tc.set_gone(err);
  const bool logged = calltest::pump(clock, [&] { return log.contains(" gone: "); }, 1, 2);
  ASSERT_TRUE(logged && clock.wait_sleepers(2)) << "the call threads never rest";

  int opens0[2][2];
  for (unsigned dev : {0u, 2u})
    for (int s : {kIn, kOut}) opens0[dev / 2][s] = tc.card.pcm(dev).opens(s);
  // One second of the clock seam, stepped from one sleeper's deadline to the
  // next as real time would wake them (a step wakes every sleeper of the
  // virtual clock, so fixed small steps would count the clock's own wake-ups).
  const int64_t cpu0 = othersCpuNs(), end = hu_clock_monotonic_ns() + 1000000000;
  bool settled = true;
  int steps = 0;
  while (settled && hu_clock_monotonic_ns() < end) {
    settled = clock.wait_sleepers(2);
    const int64_t next = hu_clock_next_deadline_ns(nullptr), now = hu_clock_monotonic_ns();
    clock.advance(std::chrono::nanoseconds(std::max<int64_t>((next < 0 || next > end ? end : next) - now, 1)));
    steps++;
  }
  const int64_t cpu = othersCpuNs() - cpu0;
  ASSERT_TRUE(settled) << "a call thread stopped sleeping";
  printf("devices gone (%s): %.2f ms of CPU over one second, %d wake-ups\n", strerror(err), cpu / 1e6, steps);
  EXPECT_LT(cpu, 50000000);  // 5 % of a core
  // Each stream found gone is reopened once a period (32 ms), not in a loop
  // (a stream the thread did not reach again stays as it was).
  int tried = 0;
  for (unsigned dev : {0u, 2u})
    for (int s : {kIn, kOut}) {
      const int tries = tc.card.pcm(dev).opens(s) - opens0[dev / 2][s];
      EXPECT_LE(tries, 33) << dev << "/" << s;
      tried += tries >= 30;
    }
  EXPECT_GE(tried, 1);
  const auto w = warnings(log);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].priority, ANDROID_LOG_ERROR);
  EXPECT_NE(w[0].text.find(std::string(" gone: ") + std::to_string(-err) + " (" + strerror(err) + ")"),
            std::string::npos)
      << w[0].text;

  // Still one call, its threads running: no second open over it.
  EXPECT_EQ(d->open(), -1);
  EXPECT_EQ(fakeaec::rec().inits, 1);
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  EXPECT_FALSE(tc.any_open());
  EXPECT_EQ(fakeaec::rec().finishes, 1);
  EXPECT_EQ(d->close(), -1);
  ASSERT_EQ(warnings(log).size(), 3u);
  EXPECT_EQ(warnings(log)[1].text, "open: already open");

  // The card is back: a new call carries audio, paired as at start-up.
  tc.set_gone(0);
  const size_t before = fakeaec::frames();
  opened = hu_clock_monotonic_ns();
  ASSERT_EQ(d->open(), 0);
  const bool fedAgain = pumpFrames(clock, tc, opened, 16000, before + 20);
  ASSERT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  ASSERT_TRUE(fedAgain);
  const Fed f = fed(before);
  const int gap = posDiff(micPos(f.nearS[0]), farPos(f.farS[0]));
  for (size_t j = 0; j < f.nearS.size(); j++) {
    ASSERT_EQ(posDiff(micPos(f.nearS[j]), micPos(f.nearS[0])), int(j % kSpan)) << j;
    ASSERT_EQ(posDiff(micPos(f.nearS[j]), farPos(f.farS[j])), gap) << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, HandsFreeDevicesGone, ::testing::Values(ENODEV, EBADFD, EIO),
                         [](const auto& i) { return std::string(i.param == ENODEV   ? "ENODEV"
                                                                 : i.param == EBADFD ? "EBADFD"
                                                                                     : "EIO"); });

// One device goes and comes back while the call stays open: the streams are
// reopened by themselves and the call goes on; one line for the loss, one
// for the return.
TEST(HandsFreeDevicesGone, DeviceBackMidCallResumes) {
  fakeaec::reset();
  hu::VirtualClock clock;
  TaggedCard tc;
  Device d;
  const int64_t opened = hu_clock_monotonic_ns();
  ASSERT_EQ(d->open(), 0);
  ASSERT_TRUE(pumpFrames(clock, tc, opened, 16000, 10));
  hu::LogCapture log;
  tc.card.pcm(0).set_gone(ENODEV);
  ASSERT_TRUE(calltest::pump(clock, [&] { return log.contains("pcm 0 out gone: -19"); }, 1, 2));
  // The phone's voice is still read meanwhile, at its pace.
  const uint64_t read2 = tc.card.pcm(2).transfers(kIn);
  const int64_t t0 = hu_clock_monotonic_ns();
  ASSERT_TRUE(calltest::pump(clock, [&] { return hu_clock_monotonic_ns() - t0 >= 320000000; }, 1, 2));
  EXPECT_GE(tc.card.pcm(2).transfers(kIn) - read2, 9u);
  EXPECT_LE(tc.card.pcm(2).transfers(kIn) - read2, 11u);
  tc.card.pcm(0).set_gone(0);
  const size_t before = fakeaec::frames();
  const bool resumed = calltest::pump(clock, [&] { return fakeaec::frames() >= before + 20; }, 1, 2);
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(log.contains("pcm devices back"));
  EXPECT_EQ(warnings(log).size(), 1u);
  EXPECT_FALSE(tc.any_open());
}

// -EIO that one reopen cures is no loss: nothing logged, the call goes on.
TEST(HandsFreeDevicesGone, PassingIoErrorIsCuredByOneReopen) {
  fakeaec::reset();
  hu::VirtualClock clock;
  TaggedCard tc;
  tc.card.pcm(0).fail_transfer(kIn, 6, EIO);
  Device d;
  hu::LogCapture log;
  ASSERT_EQ(d->open(), 0);
  // (The pass the error cut short leaves device 2's playback a period behind:
  // no catching-up condition here.)
  const bool fedEnough = calltest::pump(clock, [&] { return fakeaec::frames() >= 30; }, 1, 2);
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  ASSERT_TRUE(fedEnough);
  EXPECT_EQ(tc.card.pcm(0).opens(kIn), 2);
  EXPECT_TRUE(warnings(log).empty()) << warnings(log)[0].text;
}

// The canceller slowed from 20 to 40 ms a frame for 2.5 s overflows the
// 640 ms rings; the far end and the microphone lose the same samples, so
// every frame, during and after the overload, pairs them at the start-up
// offset.
TEST(HandsFreeOverload, RingsDropTogetherAndFramesStayPaired) {
  fakeaec::reset();
  hu::VirtualClock clock;
  TaggedCard tc;
  Device d;
  hu::LogCapture log;
  const int64_t opened = hu_clock_monotonic_ns();
  ASSERT_EQ(d->open(), 0);
  bool ok = pumpFrames(clock, tc, opened, 16000, 10, 2);
  {
    std::lock_guard<std::mutex> lk(fakeaec::rec().mu);
    fakeaec::rec().process_ns = 40000000;
  }
  const int64_t t0 = hu_clock_monotonic_ns();
  ok = ok && calltest::pump(clock, [&] { return hu_clock_monotonic_ns() - t0 >= 2500000000; }, 2, 2,
                            calltest::periods_due(tc.card.pcm(2), opened, 32000000));
  {
    std::lock_guard<std::mutex> lk(fakeaec::rec().mu);
    fakeaec::rec().process_ns = 0;
  }
  // Past the backlog: another second of frames.
  const size_t after = fakeaec::frames();
  ok = ok && pumpFrames(clock, tc, opened, 16000, after + 32 + 50, 2);
  ASSERT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  ASSERT_TRUE(ok);

  const Fed f = fed();
  size_t drops = 0;
  for (size_t j = 0; j < f.nearS.size(); j++) {
    const int fp = farPos(f.farS[j]), mp = micPos(f.nearS[j]);
    ASSERT_TRUE(fp >= 0 && mp >= 0) << j;
    ASSERT_EQ(posDiff(mp, fp), 672) << "frame " << j / 320 << " sample " << j % 320;
    if (j > 0 && posDiff(fp, farPos(f.farS[j - 1])) != 1) {
      // Only whole periods go.
      EXPECT_EQ(posDiff(fp, farPos(f.farS[j - 1])) % 512, 1) << j;
      drops++;
    }
  }
  EXPECT_GT(drops, 0u);  // the overload did overflow the rings
  EXPECT_TRUE(log.contains("canceller behind: dropping the oldest 32 ms of far end and microphone together"));
  EXPECT_TRUE(log.contains("periods of far end and microphone dropped"));
  EXPECT_FALSE(log.contains("RING_PushBuffer"));
}

// 32-bit words to the rings' samples: the high half rounded (half up), the
// top saturating rather than wrapping; back by a shift, on every channel.
// ---- A close from another thread than a call in progress ----

struct CloseRow {
  const char* name;
  int not_ready;  // opens of device 0's capture that are not ready
  // Threads waiting on the clock once the call under test waits: the
  // device's two (the PlayThread in its first read of device 2 while the
  // clock stands still) and the host's, when its call waits on the clock.
  int sleepers;
  int steps;  // the moments: the close comes after 0 .. steps - 1 steps
  int64_t step_ms;
  // The host's call on another thread (null: only the device's threads).
  int (*call)(BTHardwareInterface*, std::vector<char>&);
  std::vector<int> answers;  // what the host's call may answer
};

const CloseRow kCloseRows[] = {
    {"call running", 0, 2, 6, 8, nullptr, {}},
    {"host read of the microphone waiting for frames", 0, 3, 1, 0,
     [](BTHardwareInterface* d, std::vector<char>& b) { return d->read_audio0(b.data(), (unsigned)b.size()); },
     {-EBADFD}},
    // Behind the PlayThread's own read of the same stream.
    {"host read of the phone's voice", 0, 2, 1, 0,
     [](BTHardwareInterface* d, std::vector<char>& b) { return d->read_audio1(b.data(), (unsigned)b.size()); },
     {-EBADFD, -1}},
    {"host write to the loudspeaker", 0, 3, 1, 0,
     [](BTHardwareInterface* d, std::vector<char>& b) { return d->write_audio0(b.data(), (unsigned)b.size()); },
     {-EBADFD}},
    {"host write to the phone", 0, 3, 1, 0,
     [](BTHardwareInterface* d, std::vector<char>& b) { return d->write_audio1(b.data(), (unsigned)b.size()); },
     {-EBADFD}},
    {"open retrying a device not ready", 5, 1, 4, 100, [](BTHardwareInterface* d, std::vector<char>&) { return d->open(); },
     {-1}},
};

TEST(HandsFreeClose, CloseAtAVariedMomentEndsTheCallsInProgress) {
  std::vector<size_t> order;
  for (size_t i = 0; i < std::size(kCloseRows); i++)
    for (int k = 0; k < kCloseRows[i].steps; k++) order.push_back(i * 16 + (size_t)k);
  for (int round = 0; round < 100; round++) {
    const size_t pick = order[(size_t)round % order.size()];
    const CloseRow& row = kCloseRows[pick / 16];
    const int steps = (int)(pick % 16);
    SCOPED_TRACE(testing::Message() << row.name << ", closed after " << steps << " steps");
    fakeaec::reset();
    hu::VirtualClock clock;
    CallCard cc;
    cc.card.pcm(0).not_ready_for(kIn, row.not_ready);
    Device d;
    if (!row.not_ready) {
      EXPECT_EQ(d->open(), 0);
    }
    // Four periods of stereo frames: longer than any moment here.
    std::vector<char> buf(4 * 512 * 4);
    std::atomic<bool> done{false};
    int result = 1;
    std::thread host;
    if (row.call) {
      host = std::thread([&] {
        result = row.call(d.dev.get(), buf);
        done = true;
      });
    }
    // The call under test waits; then the moment's steps of the clock.
    EXPECT_TRUE(clock.wait_sleepers(row.sleepers, 20000));
    for (int i = 0; i < steps; i++) {
      clock.advance_ms(row.step_ms);
      EXPECT_TRUE(clock.wait_sleepers(row.sleepers, 20000));
    }
    auto closing = std::async(std::launch::async, [&] { return d->close(); });
    if (host.joinable()) {
      // The close stops what the call waits on: no time has to pass (the
      // clock stands still until the call has ended).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      EXPECT_TRUE(done.load()) << "the call ended with the close";
      if (!done) calltest::pump(clock, [&] { return done.load(); });
      host.join();
      EXPECT_NE(std::find(row.answers.begin(), row.answers.end(), result), row.answers.end()) << "answered " << result;
    }
    // The device's threads end at their next step, which may be a pause.
    calltest::pump(clock, [&] { return closing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10);
    const int closed = closing.get();
    EXPECT_EQ(closed, row.not_ready ? -1 : 0);
    EXPECT_FALSE(cc.any_open());
    EXPECT_EQ(fakeaec::rec().inits, fakeaec::rec().finishes);
    EXPECT_EQ(d->read_audio0(buf.data(), 64), -1) << "closed";
    if (HasFailure()) {
      calltest::pumped(clock, [&] { return d->close(); });  // whatever the failure left open
      return;
    }
  }
}

TEST(HandsFreeClose, CallsThatStartWhileTheCloseWaitsAreRefused) {
  fakeaec::reset();
  hu::VirtualClock clock;  // never advanced: the host's read waits for its frames
  // The device's own PlayThread waits in its first read of device 2.
  CallCard cc(true, true);
  Device d;
  ASSERT_EQ(d->open(), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  int before = 1, after = 1;
  // Device 0's capture fills on the host's thread, inside its read, before
  // the read waits for the frames' time.
  cc.card.pcm(0).capture_generator([&](int16_t* out, size_t frames, unsigned ch, uint64_t) {
    memset(out, 0, frames * ch * 2);
    before = d->setFrameSize(0);
    {
      std::lock_guard<std::mutex> lk(mu);
      inside = true;
    }
    cv.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((after = d->setFrameSize(0)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  std::vector<char> buf(2048);
  int result = 1;
  std::thread host([&] { result = d->read_audio0(buf.data(), (unsigned)buf.size()); });
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return inside; }));
  }
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
  host.join();
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, -1) << "a call that started once the close began";
  EXPECT_EQ(result, -EBADFD) << "the read waiting for its frames ends with the stopped stream";
  EXPECT_FALSE(cc.any_open());
  // Closed and open again.
  cc.card.pcm(0).capture_generator([](int16_t* out, size_t frames, unsigned ch, uint64_t) {
    memset(out, 0, frames * ch * 2);
  });
  EXPECT_EQ(d->setFrameSize(0), 0);
  ASSERT_EQ(d->open(), 0);
  EXPECT_EQ(calltest::pumped(clock, [&] { return d->close(); }), 0);
}

TEST(HandsFreeConversion, WordsToSamplesAndBack) {
  struct Case {
    int32_t word;
    int16_t sample;
  } cases[] = {{0, 0},
               {0x00017FFF, 1},
               {0x00018000, 2},
               {-0x8000, 0},
               {-0x8001, -1},
               {0x7FFF7FFF, 32767},
               {0x7FFF8000, 32767},
               {INT32_MAX, 32767},
               {INT32_MIN, -32768},
               {int32_t(0x80007FFF), -32768},
               {int32_t(0x80008000), -32767}};
  for (unsigned ch : {1u, 2u}) {
    std::vector<int32_t> words;
    std::vector<int16_t> expect;
    for (const Case& k : cases) {
      words.push_back(k.word);
      if (ch == 2) words.push_back(0x12345678);  // the right channel is not taken
      expect.push_back(k.sample);
    }
    std::vector<int16_t> mono(expect.size());
    android::BTHardwareStub::pcm_words_to_mono(words.data(), mono.data(), int(mono.size() * 2), ch);
    EXPECT_EQ(mono, expect) << ch;
    std::vector<int32_t> back(words.size(), 7);
    android::BTHardwareStub::pcm_mono_to_words(mono.data(), back.data(), int(mono.size() * 2), ch);
    for (size_t i = 0; i < back.size(); i++) ASSERT_EQ(back[i], int32_t(mono[i / ch]) * 65536) << ch << "/" << i;
  }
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
