/*
 * Checks the tinyalsa PCM calls over two back ends: alsa-lib's own devices, and simulated ones
 * that answer while a Card with the opened number lives. The simulated cases set samples, faults
 * or pacing on a PcmDevice, run transfers through the handle from pcm_open, then compare return
 * codes and data with what the device recorded. Transfer sizes are in bytes, and samples are
 * interleaved by channel. Paced transfers that are meant to block run on a second thread while the
 * test thread advances a virtual clock or stops the stream.
 */
#include <hu/alsacard.h>
#include <hu/clock.h>
#include <tinyalsa/asoundlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

using hu::alsa::Card;
using hu::alsa::PcmDevice;

// By default a frame is 4 bytes (two 16-bit channels) and a period is 512 frames, 32 ms at 16 kHz;
// four periods make a 2048-frame buffer. Fields not set here are zero.
pcm_config config(unsigned channels = 2, unsigned rate = 16000) {
  pcm_config c{};
  c.channels = channels;
  c.rate = rate;
  c.period_size = 512;
  c.period_count = 4;
  c.format = PCM_FORMAT_S16_LE;
  c.start_threshold = 512;
  return c;
}

// alsa-lib's "null" PCM stands in for a real card.
TEST(PcmAlsaLib, NullDeviceOpensTransfersAndCloses) {
  setenv("HU_ALSA_DEVICE", "null", 1);
  const pcm_config c = config();
  // mmap names the transfer family that matches the flags; the other family must answer -EINVAL on
  // the same handle.
  struct Case {
    unsigned flags;
    bool mmap;
  } cases[] = {{PCM_OUT, false}, {PCM_OUT | PCM_MMAP | PCM_NOIRQ, true}, {PCM_IN, false},
               {PCM_IN | PCM_MMAP | PCM_NOIRQ, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    pcm* p = pcm_open(7, 0, k.flags, &c);
    ASSERT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
    // Counted in frames, 512 x 4, not bytes; the 4096-byte transfers below are 1024 frames, half
    // of it.
    EXPECT_EQ(pcm_get_buffer_size(p), 2048u);
    std::vector<char> buf(4096, 1);
    const bool in = k.flags & PCM_IN;
    int r = in ? (k.mmap ? pcm_mmap_read(p, buf.data(), 4096) : pcm_read(p, buf.data(), 4096))
               : (k.mmap ? pcm_mmap_write(p, buf.data(), 4096) : pcm_write(p, buf.data(), 4096));
    EXPECT_EQ(r, 0) << pcm_get_error(p);
    // The other transfer kind is refused.
    r = in ? (k.mmap ? pcm_read(p, buf.data(), 4096) : pcm_mmap_read(p, buf.data(), 4096))
           : (k.mmap ? pcm_write(p, buf.data(), 4096) : pcm_mmap_write(p, buf.data(), 4096));
    EXPECT_EQ(r, -EINVAL);
    EXPECT_EQ(pcm_check_underrun(p), 0);
    EXPECT_EQ(pcm_close(p), 0);
  }
  unsetenv("HU_ALSA_DEVICE");
}

TEST(PcmAlsaLib, MissingCardIsNotReadyWithItsErrorText) {
  // Without the override the numbers reach alsa-lib as hw:29,3, which the machine running the test
  // must not have.
  unsetenv("HU_ALSA_DEVICE");
  const pcm_config c = config();
  pcm* p = pcm_open(29, 3, PCM_OUT, &c);
  // A failed open still returns a handle: it carries the error text and has to be closed like a
  // good one.
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(pcm_is_ready(p));
  EXPECT_NE(std::string(pcm_get_error(p)).find("hw:29,3"), std::string::npos) << pcm_get_error(p);
  char b[4] = {};
  EXPECT_LT(pcm_write(p, b, 4), 0);
  pcm_close(p);
}

TEST(PcmSim, CaptureSamplesOnEveryChannelThenSilence) {
  Card card(11);
  card.pcm(0).capture_samples({1, 2, 3});
  const pcm_config c = config();
  pcm* p = pcm_open(11, 0, PCM_IN, &c);
  ASSERT_TRUE(pcm_is_ready(p));
  // Room for four stereo frames; the -1 filling shows that the last frame's zeros were written by
  // the read, not left over.
  std::vector<int16_t> got(8, -1);
  ASSERT_EQ(pcm_read(p, got.data(), 16), 0);
  EXPECT_EQ(got, (std::vector<int16_t>{1, 1, 2, 2, 3, 3, 0, 0}));
  EXPECT_EQ(card.pcm(0).transfers(PcmDevice::kCapture), 1u);
  pcm_close(p);
  EXPECT_FALSE(card.pcm(0).is_open(PcmDevice::kCapture));
}

TEST(PcmSim, PlaybackRecordedAndTransferFaultsAtChosenIndexes) {
  Card card(12);
  PcmDevice& d = card.pcm(1);
  // Indexes count this direction's transfers from 0 and failed ones use up an index: write 0
  // passes, 1 returns -77, 2 returns -EPIPE, and 3 succeeds but reports an underrun.
  d.fail_transfer(PcmDevice::kPlayback, 1, 77);
  d.fail_transfer(PcmDevice::kPlayback, 2, EPIPE);
  d.underrun_at(PcmDevice::kPlayback, 3);
  const pcm_config c = config();
  pcm* p = pcm_open(12, 1, PCM_OUT | PCM_MMAP | PCM_NOIRQ, &c);
  ASSERT_TRUE(pcm_is_ready(p));
  EXPECT_EQ(d.open_flags(PcmDevice::kPlayback), unsigned(PCM_OUT | PCM_MMAP | PCM_NOIRQ));
  struct Step {
    int16_t value;
    int result;
    int underrun;
  } steps[] = {{10, 0, 0}, {11, -77, 0}, {12, -EPIPE, 0}, {13, 0, 1}, {14, 0, 0}};
  for (const Step& s : steps) {
    const int16_t frame[2] = {s.value, s.value};
    EXPECT_EQ(pcm_mmap_write(p, frame, 4), s.result) << s.value;
    EXPECT_EQ(pcm_check_underrun(p), s.underrun) << s.value;
  }
  // Failed transfers are not recorded; plain transfers are refused on an mmap open.
  EXPECT_EQ(pcm_write(p, steps, 4), -EINVAL);
  // Three bytes are not a whole 4-byte frame.
  EXPECT_EQ(pcm_mmap_write(p, steps, 3), -EINVAL);
  EXPECT_EQ(d.played(), (std::vector<int16_t>{10, 10, 13, 13, 14, 14}));
  pcm_close(p);
}

// 32-bit streams move words: a 16-bit source fills their high halves, a
// 32-bit source reaches a 16-bit stream as its high halves, playback keeps
// the words as written. Other formats are not simulated.
TEST(PcmSim, ThirtyTwoBitStreamsCarryWords) {
  Card card(17);
  pcm_config c = config();
  c.format = PCM_FORMAT_S32_LE;
  // Each sample is shifted up 16 bits: 1 becomes 0x10000 and -2 becomes -0x20000, on both
  // channels.
  card.pcm(0).capture_samples({1, -2});
  pcm* in = pcm_open(17, 0, PCM_IN, &c);
  ASSERT_TRUE(pcm_is_ready(in));
  EXPECT_EQ(card.pcm(0).open_config(PcmDevice::kCapture).bits, 32u);
  std::vector<int32_t> words(6, 7);
  ASSERT_EQ(pcm_read(in, words.data(), 24), 0);  // three stereo frames
  EXPECT_EQ(words, (std::vector<int32_t>{0x10000, 0x10000, -0x20000, -0x20000, 0, 0}));
  EXPECT_EQ(pcm_read(in, words.data(), 4), -EINVAL);  // half a frame
  pcm_close(in);

  // Fills frames * ch interleaved words, counting on from frame pos. Only the low bits vary, so
  // the 16-bit pass sees 0x1234 whether or not the first pass moved the position.
  card.pcm(1).capture_generator32([](int32_t* out, size_t frames, unsigned ch, uint64_t pos) {
    for (size_t i = 0; i < frames * ch; i++) out[i] = int32_t(0x12345678 + pos * ch + i);
  });
  for (bool wide : {true, false}) {
    c.format = wide ? PCM_FORMAT_S32_LE : PCM_FORMAT_S16_LE;
    pcm* p = pcm_open(17, 1, PCM_IN, &c);
    ASSERT_TRUE(pcm_is_ready(p));
    if (wide) {
      int32_t w[2];
      ASSERT_EQ(pcm_read(p, w, sizeof w), 0);
      EXPECT_EQ(w[1], 0x12345679);
    } else {
      int16_t h[2];
      ASSERT_EQ(pcm_read(p, h, sizeof h), 0);
      EXPECT_EQ(h[0], 0x1234);
    }
    pcm_close(p);
  }

  c.format = PCM_FORMAT_S32_LE;
  PcmDevice& spk = card.pcm(2);
  pcm* out = pcm_open(17, 2, PCM_OUT, &c);
  ASSERT_TRUE(pcm_is_ready(out));
  // High halves are cut, not rounded: 0x00018000 reads back as 1 through played(), while
  // played_words() keeps all 32 bits.
  const int32_t played[4] = {0x7FFF0000, int32_t(0x8000FFFF), 0x00018000, -1};
  ASSERT_EQ(pcm_write(out, played, sizeof played), 0);
  pcm_close(out);
  EXPECT_EQ(spk.played_bits(), 32u);
  EXPECT_EQ(spk.played_words(), std::vector<int32_t>(played, played + 4));
  EXPECT_EQ(spk.played(), (std::vector<int16_t>{0x7FFF, -0x8000, 1, -1}));
  // A 16-bit stream after it is not mixed into the record.
  c.format = PCM_FORMAT_S16_LE;
  out = pcm_open(17, 2, PCM_OUT, &c);
  const int16_t narrow[2] = {5, 5};
  ASSERT_EQ(pcm_write(out, narrow, sizeof narrow), 0);
  pcm_close(out);
  EXPECT_EQ(spk.played().size(), 4u);

  for (pcm_format f : {PCM_FORMAT_S8, PCM_FORMAT_S24_LE}) {
    c.format = f;
    pcm* p = pcm_open(17, 0, PCM_OUT, &c);
    EXPECT_FALSE(pcm_is_ready(p)) << f;
    EXPECT_NE(std::string(pcm_get_error(p)).find("not supported"), std::string::npos) << pcm_get_error(p);
    pcm_close(p);
  }
}

TEST(PcmSim, NotReadyForTheFirstOpens) {
  Card card(13);
  // Opens 0 and 1 fail and the third succeeds; the failed ones count too, so opens() ends at 3.
  card.pcm(2).not_ready_for(PcmDevice::kCapture, 2);
  const pcm_config c = config();
  for (int i = 0; i < 3; i++) {
    pcm* p = pcm_open(13, 2, PCM_IN, &c);
    EXPECT_EQ(pcm_is_ready(p) != 0, i == 2) << i;
    if (i < 2) {
      EXPECT_NE(std::string(pcm_get_error(p)), "");
    }
    pcm_close(p);
  }
  // Playback of the same device was never held back.
  pcm* p = pcm_open(13, 2, PCM_OUT, &c);
  EXPECT_TRUE(pcm_is_ready(p));
  pcm_close(p);
  EXPECT_EQ(card.pcm(2).opens(PcmDevice::kCapture), 3);
}

TEST(PcmSim, GoneDeviceFailsAtOnceAndComesBack) {
  hu::VirtualClock clock;  // never advanced: a paced transfer would hang
  Card card(16);
  PcmDevice& d = card.pcm(0);
  d.set_paced(true);
  d.capture_samples({5, 6, 7, 8});
  const pcm_config c = config();
  pcm* in = pcm_open(16, 0, PCM_IN, &c);
  ASSERT_TRUE(pcm_is_ready(in));
  // Takes effect on the stream already open: both reads fail without waiting for the clock, and
  // both count as transfers.
  d.set_gone(ENODEV);
  int16_t buf[4] = {};
  EXPECT_EQ(pcm_read(in, buf, sizeof buf), -ENODEV);
  EXPECT_EQ(pcm_read(in, buf, sizeof buf), -ENODEV);
  pcm* again = pcm_open(16, 0, PCM_IN, &c);
  EXPECT_FALSE(pcm_is_ready(again));
  EXPECT_NE(std::string(pcm_get_error(again)).find(strerror(ENODEV)), std::string::npos);
  pcm_close(again);
  pcm_close(in);
  EXPECT_EQ(d.transfers(PcmDevice::kCapture), 2u);
  EXPECT_EQ(d.opens(PcmDevice::kCapture), 2);
  EXPECT_FALSE(d.is_open(PcmDevice::kCapture));
  // Back: a new open captures from where the stream stood (unpaced here).
  d.set_gone(0);
  d.set_paced(false);
  in = pcm_open(16, 0, PCM_IN, &c);
  ASSERT_TRUE(pcm_is_ready(in));
  // Eight bytes are two stereo frames. They begin at sample 5, so the failed reads consumed
  // nothing.
  ASSERT_EQ(pcm_read(in, buf, sizeof buf), 0);
  EXPECT_EQ(std::vector<int16_t>(buf, buf + 4), (std::vector<int16_t>{5, 5, 6, 6}));
  pcm_close(in);
}

TEST(PcmSim, EchoPathDelaysAndFiltersThePlaybackAndAddsTheNearEnd) {
  Card card(14);
  // A delay of 2 frames, two filter taps and a constant near end of 100. With x = 1000, 2000, 0,
  // 0, frame 3 is 100 + 0.5 * 2000 - 0.25 * 1000 = 850 and frame 4 is 100 - 0.25 * 2000 = -400.
  card.pcm(0).capture_echo(0, 2, {0.5, -0.25}, {100, 100, 100, 100, 100, 100});
  const pcm_config c = config();
  pcm* out = pcm_open(14, 0, PCM_OUT, &c);
  pcm* in = pcm_open(14, 0, PCM_IN, &c);
  const int16_t played[] = {1000, 1000, 2000, 2000, 0, 0, 0, 0};
  ASSERT_EQ(pcm_write(out, played, sizeof played), 0);
  std::vector<int16_t> got(12);
  ASSERT_EQ(pcm_read(in, got.data(), 24), 0);
  // y[n] = near + 0.5 x[n-2] - 0.25 x[n-3]
  EXPECT_EQ(got, (std::vector<int16_t>{100, 100, 100, 100, 600, 600, 850, 850, -400, -400, 100, 100}));
  pcm_close(in);
  pcm_close(out);
}

TEST(PcmSim, PacedTransferTakesItsPeriodOnTheClockSeam) {
  hu::VirtualClock clock;
  Card card(15);
  card.pcm(0).set_paced(true);
  const pcm_config c = config();
  pcm* p = pcm_open(15, 0, PCM_OUT, &c);
  std::vector<int16_t> buf(1024);
  auto done = std::async(std::launch::async, [&] { return pcm_write(p, buf.data(), 2048); });
  // Waits until the writer sleeps on the clock. Advancing earlier could move time before its
  // deadline is set, and the write would then wait for a moment that never comes.
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(31);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance_ms(1);  // 512 frames at 16 kHz
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  pcm_close(p);
}

TEST(PcmSim, StopEndsAPacedTransferInProgressAndTheLaterOnes) {
  hu::VirtualClock clock;  // never advanced: only the stop ends the transfers
  Card card(17);
  card.pcm(0).set_paced(true);
  const pcm_config c = config();
  for (unsigned flags : {PCM_IN, PCM_OUT, PCM_IN | PCM_MMAP}) {
    SCOPED_TRACE(flags);
    pcm* p = pcm_open(17, 0, flags, &c);
    ASSERT_TRUE(pcm_is_ready(p));
    std::vector<int16_t> buf(1024);
    auto move = [&] {
      if (flags & PCM_MMAP) return pcm_mmap_read(p, buf.data(), 2048);
      return flags & PCM_IN ? pcm_read(p, buf.data(), 2048) : pcm_write(p, buf.data(), 2048);
    };
    auto done = std::async(std::launch::async, move);
    // The stop must meet a transfer already under way, so the test waits for its sleep first; the
    // second move() covers one begun after the stop.
    ASSERT_TRUE(clock.wait_sleepers(1));
    EXPECT_EQ(pcm_stop(p), 0);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), -EBADFD);
    EXPECT_EQ(move(), -EBADFD) << "a stopped stream stays stopped";
    EXPECT_NE(std::string(pcm_get_error(p)).find("stopped"), std::string::npos);
    EXPECT_EQ(pcm_close(p), 0);
  }
  // A null handle is refused rather than dereferenced.
  EXPECT_EQ(pcm_stop(nullptr), -EINVAL);
}

}  // namespace
