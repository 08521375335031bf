// CarPlay audio on a simulated sound card (card 0, device 2).
#include <carplay/kaudio.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/alsacard.h>
#include <hu/clock.h>
#include <hu/command.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <tinyalsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

namespace {

using hu::alsa::PcmDevice;

// Gives each test its own root, card and empty command list. Streams opened through
// KRequestAudioOpen are kept in the global gAsyncAudioContext, so without a close they would
// outlive the test body and be handed to the next test's open.
class KAudio : public ::testing::Test {
 protected:
  void SetUp() override { hu::clear_recorded_commands(); }
  // Runs before the members are destroyed, so both streams close while the simulated card still
  // exists. A test that has already closed a direction may come here too: a second close only
  // logs.
  void TearDown() override {
    KRequestAudioClose(KAUDIO_INPUT);
    KRequestAudioClose(0);
  }
  // Capture alternates the frames (100, 201) and (-1, 0).
  void alternating_capture() {
    // Parity comes from pos + i, not from i alone, so a block that starts at an odd position
    // begins with (-1, 0) and the pattern does not restart with each block.
    dev_.capture_generator([this](int16_t* out, size_t frames, unsigned channels, uint64_t pos) {
      captured_frames_ += frames;
      for (size_t i = 0; i < frames; ++i) {
        bool even = (pos + i) % 2 == 0;
        // Both pairs have an odd sum, which shows how a fold to mono rounds: (100 + 201) / 2 is
        // 150.5 and must give 150, (-1 + 0) / 2 is -0.5 and must give -1. Rounding is therefore
        // downwards; plain integer division would turn the second into 0.
        out[i * channels] = even ? 100 : -1;
        if (channels > 1) out[i * channels + 1] = even ? 201 : 0;
      }
    });
  }
  hu::test::TempRoot root_;
  hu::alsa::Card card_{0};
  PcmDevice& dev_ = card_.pcm(2);
  size_t captured_frames_ = 0;
};

TEST_F(KAudio, PeriodDefaultsAndProperties) {
  // A null size leaves the properties unset and so asks for the defaults of that rate. The row
  // with properties has to stay last, as the loop never unsets them and they would reach the rows
  // after it.
  struct Case {
    uint32_t rate;
    const char *size, *count;
    unsigned want_size, want_count;
  } cases[] = {{8000, nullptr, nullptr, 128, 2},
               {48000, nullptr, nullptr, 256, 8},
               {16000, "512", "4", 512, 4}};
  for (auto& k : cases) {
    if (k.size) {
      property_set("persist.sys.carplay.periodsize", k.size);
      property_set("persist.sys.carplay.periodcount", k.count);
    }
    struct pcm* p = KAudioOpen(0, k.rate, 1);
    ASSERT_NE(p, nullptr);
    auto c = dev_.open_config(PcmDevice::kPlayback);
    EXPECT_EQ(c.period_size, k.want_size) << k.rate;
    EXPECT_EQ(c.period_count, k.want_count) << k.rate;
    EXPECT_EQ(c.channels, 2u);
    EXPECT_EQ(c.rate, k.rate);
    pcm_close(p);
  }
}

TEST_F(KAudio, MonoReadFoldsTwiceTheBytesAndStereoCopies) {
  alternating_capture();
  KAudioStream* in = KRequestAudioOpen(KAUDIO_INPUT, 16000, 1);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(dev_.open_flags(PcmDevice::kCapture), 0x10000000u);
  std::vector<int16_t> mono(160);
  // 320 bytes are 160 mono samples. Each needs a whole stereo frame of 4 bytes, so the device has
  // to deliver 640 bytes while the answer stays in the caller's bytes.
  EXPECT_EQ(KAudioRead(in, mono.data(), 320), 320);
  EXPECT_EQ(captured_frames_, 160u);  // 640 device bytes
  EXPECT_EQ(mono[0], 150);
  EXPECT_EQ(mono[1], -1);
  EXPECT_EQ(mono[159], -1);

  int16_t stereo[4] = {};
  // Changing the record in place is enough to switch to the copying path, because the device
  // already delivers stereo. The 160 frames read so far are an even number, so the next one is
  // (100, 201) again.
  in->channels = 2;
  EXPECT_EQ(KAudioRead(in, stereo, 8), 8);
  EXPECT_EQ(std::vector<int16_t>(stereo, stereo + 4), (std::vector<int16_t>{100, 201, -1, 0}));

  int16_t folded[2];
  const int16_t frames[] = {100, 201, -1, 0};
  KStereoToMono(frames, folded, 2);
  EXPECT_EQ(folded[0], 150);
  EXPECT_EQ(folded[1], -1);
}

TEST_F(KAudio, MonoWritesAreWidened) {
  KAudioStream* out = KRequestAudioOpen(0, 48000, 1);
  ASSERT_NE(out, nullptr);
  const int16_t mono[] = {1, -2, 3};
  // The answer is the 6 bytes the caller passed, not the 12 that reach the device.
  EXPECT_EQ(KAudioWrite(out, mono, 6), 6);
  EXPECT_EQ(dev_.played(), (std::vector<int16_t>{1, 1, -2, -2, 3, 3}));
}

TEST_F(KAudio, LargeTransfersPass) {
  alternating_capture();
  const int32_t len = 1 << 20;
  std::vector<int16_t> buf(len / 2, 7);
  KAudioStream* out = KRequestAudioOpen(0, 48000, 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(KAudioWrite(out, buf.data(), len), len);
  // played() counts samples: 524288 mono ones become 1048576, so the number equals len only
  // because each sample has 2 bytes and is played twice.
  EXPECT_EQ(dev_.played().size(), size_t(len));  // widened: twice the bytes
  KAudioStream* in = KRequestAudioOpen(KAUDIO_INPUT, 48000, 1);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(KAudioRead(in, buf.data(), len), len);
  EXPECT_EQ(captured_frames_, size_t(len) / 2);
  EXPECT_EQ(buf[0], 150);
  EXPECT_EQ(buf[len / 2 - 1], -1);
}

// Reads and writes in progress on threads of their own while another
// thread closes both directions, at a moment that differs per round: a
// transfer cut short answers 0, a whole one its length, and a record goes
// only once its transfer has left it.
TEST_F(KAudio, CloseWhileTransfersAreInProgress) {
  std::atomic<bool> reading{false};
  // The flag goes up inside the device's read, so it proves that KAudioRead has got as far as the
  // device and not just that its thread runs.
  dev_.capture_generator([&](int16_t* out, size_t frames, unsigned channels, uint64_t) {
    reading = true;
    std::fill(out, out + frames * channels, int16_t(5));
  });
  std::vector<int16_t> in_buf(128 * 1024);
  std::vector<int16_t> out_buf(32 * 1024, 3);
  const auto in_len = static_cast<int32_t>(in_buf.size() * 2);
  const auto out_len = static_cast<int32_t>(out_buf.size() * 2);
  for (int round = 0; round < 100; round++) {
    SCOPED_TRACE(round);
    // Cleared before the new read starts; a true left from the round before would end the wait
    // below too early.
    reading = false;
    KAudioStream* in = KRequestAudioOpen(KAUDIO_INPUT, 48000, 1);
    KAudioStream* out = KRequestAudioOpen(0, 48000, 2);
    ASSERT_TRUE(in && out);
    // Playback has no generator to raise a flag, so its start is seen by the transfer count moving
    // away from this value.
    const uint64_t writes = dev_.transfers(PcmDevice::kPlayback);
    auto read = std::async(std::launch::async, [&] { return KAudioRead(in, in_buf.data(), in_len); });
    auto write = std::async(std::launch::async, [&] { return KAudioWrite(out, out_buf.data(), out_len); });
    // Both are in their call (or through with it) before the close.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!reading || dev_.transfers(PcmDevice::kPlayback) == writes) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    for (int i = 0; i < round % 8; i++) std::this_thread::yield();
    std::thread closer([] {
      KRequestAudioClose(KAUDIO_INPUT);
      KRequestAudioClose(0);
    });
    closer.join();
    // A transfer the close failed to release is reported here; get() would wait for it without a
    // limit.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const int32_t got = read.get(), put = write.get();
    EXPECT_TRUE(got == 0 || got == in_len) << got;
    EXPECT_TRUE(put == 0 || put == out_len) << put;
    EXPECT_FALSE(dev_.is_open(PcmDevice::kCapture));
    EXPECT_FALSE(dev_.is_open(PcmDevice::kPlayback));
    EXPECT_EQ(gAsyncAudioContext[0], nullptr);
    EXPECT_EQ(gAsyncAudioContext[1], nullptr);
  }
}

TEST_F(KAudio, DumpFileNameAndHeader) {
  alternating_capture();
  property_set("sys.carplay.audio.dump", "true");
  hu::test::write_file("/data/.keep", "");
  hu::LogCapture logs;
  KAudioStream* in = KRequestAudioOpen(KAUDIO_INPUT, 16000, 1);
  ASSERT_NE(in, nullptr);
  std::vector<int16_t> mono(161);
  EXPECT_EQ(KAudioRead(in, mono.data(), 320), 320);
  EXPECT_EQ(KAudioRead(in, mono.data(), 2), 2);  // 4 more device bytes
  KRequestAudioClose(KAUDIO_INPUT);
  auto opened = logs.find("Open dump file : ", "KAudio");
  ASSERT_EQ(opened.size(), 1u);
  std::string name = opened[0].text.substr(std::strlen("Open dump file : "));
  EXPECT_TRUE(std::regex_match(name, std::regex("/data/carplay_dump_input_16000Hz_2ch_\\d\\dh_\\d\\dm_\\d\\ds\\.wav")))
      << name;
  std::ifstream f(hu::path(name), std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  // The reads fetch 160 + 1 frames of 4 bytes, 644 in all, after a 44-byte header. A dump of the
  // folded samples would hold only 322.
  ASSERT_EQ(bytes.size(), 44u + 644u);
  auto u32 = [&](size_t o) { return uint32_t(bytes[o] | bytes[o + 1] << 8 | bytes[o + 2] << 16 | bytes[o + 3] << 24); };
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  // The RIFF size leaves out its own 8 bytes of tag and size: 44 - 8 = 36, plus the data.
  EXPECT_EQ(u32(4), 36u + 644u);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  // Two 16-bit fields read as one number, the lower half first: format 1 (PCM) and 2 channels.
  // Offset 32 is read the same way, with 4 bytes per frame and 16 bits per sample.
  EXPECT_EQ(u32(20), 1u | 2u << 16);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 64000u);
  EXPECT_EQ(u32(32), 4u | 16u << 16);
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(u32(40), 644u);
  EXPECT_EQ(int16_t(bytes[44] | bytes[45] << 8), 100);  // stereo as read
  auto st = std::filesystem::status(hu::path(name));
  EXPECT_EQ(st.permissions() & std::filesystem::perms::others_all, std::filesystem::perms::none);
}

// Dumps opened in one second (the wall clock stands still here) are all
// kept: the name taken, by an earlier dump or by a file that was there, gets
// the next free "_<n>", and that file is neither opened nor cut short.
TEST_F(KAudio, DumpsOfOneSecondAreAllKept) {
  alternating_capture();
  property_set("sys.carplay.audio.dump", "true");
  hu::VirtualClock clock;
  // Taken from the hu clock, which the virtual clock holds still, so the stem matches the name the
  // stream will form.
  const time_t now = time_t(hu_clock_realtime_ns() / 1000000000);
  struct tm tm;
  localtime_r(&now, &tm);
  char t[32];
  std::strftime(t, sizeof t, "%Hh_%Mm_%Ss", &tm);
  const std::string stem = std::string("/data/carplay_dump_input_16000Hz_2ch_") + t;
  hu::test::write_file(stem + ".wav", "somebody else's");
  hu::LogCapture logs;
  std::vector<int16_t> mono(160);
  // One read and then two give dumps of 640 and 1280 data bytes, so the sizes below also show
  // which open wrote which file.
  for (int reads : {1, 2}) {
    KAudioStream* in = KRequestAudioOpen(KAUDIO_INPUT, 16000, 1);
    ASSERT_NE(in, nullptr);
    for (int i = 0; i < reads; i++) EXPECT_EQ(KAudioRead(in, mono.data(), 320), 320);
    KRequestAudioClose(KAUDIO_INPUT);
  }
  auto opened = logs.find("Open dump file : ", "KAudio");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].text, "Open dump file : " + stem + "_1.wav");
  EXPECT_EQ(opened[1].text, "Open dump file : " + stem + "_2.wav");
  auto size = [](const std::string& p) { return std::filesystem::file_size(hu::path(p)); };
  EXPECT_EQ(size(stem + "_1.wav"), 44u + 640u);
  EXPECT_EQ(size(stem + "_2.wav"), 44u + 2 * 640u);
  std::ifstream f(hu::path(stem + ".wav"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "somebody else's");
}

TEST_F(KAudio, FifteenFailedOpensHundredMillisecondsApartGiveNull) {
  hu::VirtualClock clock;
  hu::LogCapture logs;
  dev_.not_ready_for(PcmDevice::kPlayback, 15);
  // A non-null start value, so that null after the join can only be the call's answer.
  KAudioStream* got = reinterpret_cast<KAudioStream*>(1);
  int64_t t0 = hu_clock_monotonic_ns();
  std::thread t([&] { got = KRequestAudioOpen(0, 48000, 2); });
  for (int i = 0; i < 15; ++i) {
    // The sleep after open i+1, not the previous one still ending.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dev_.opens(PcmDevice::kPlayback) < i + 1 && std::chrono::steady_clock::now() < end)
      std::this_thread::yield();
    // The time moves only once the open is asleep; an earlier step would be over before the sleep
    // began and would not end it.
    ASSERT_TRUE(clock.wait_sleepers(1));
    clock.advance_ms(100);
  }
  t.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(gAsyncAudioContext[1], nullptr);
  EXPECT_EQ(dev_.opens(PcmDevice::kPlayback), 15);
  // 15 sleeps of 100 ms are 1500 ms: the open also sleeps after the last failure, before it gives
  // up.
  EXPECT_EQ(hu_clock_monotonic_ns() - t0, 1500000000);
  // Retries are numbered from 0, so 14 belongs to the fifteenth open.
  EXPECT_TRUE(logs.contains("Unable to open PCM device,  Retry (14)", "KAudio"));
  EXPECT_TRUE(logs.contains("Audio does not opended yet.", "KAudio"));
}

TEST_F(KAudio, TwoOpensGiveOneRecordAndClosingAClosedDirectionOnlyLogs) {
  hu::LogCapture logs;
  KAudioStream* a = KRequestAudioOpen(0, 48000, 2);
  ASSERT_NE(a, nullptr);
  logs.clear();
  KAudioStream* b = KRequestAudioOpen(0, 8000, 1);
  EXPECT_EQ(a, b);
  // The second request's rate and channels are dropped: the record in place is returned as it is.
  EXPECT_EQ(b->rate, 48000u);
  EXPECT_EQ(dev_.opens(PcmDevice::kPlayback), 1);
  auto e = logs.entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].text.rfind("Audio has opended for output. handle = ", 0), 0u);
  KRequestAudioClose(0);
  EXPECT_FALSE(dev_.is_open(PcmDevice::kPlayback));
  logs.clear();
  KRequestAudioClose(0);
  e = logs.entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].text, "Requesting Audio Close for output.");
  KAudioClose(nullptr);
}

TEST_F(KAudio, TransferErrorsAnswerZeroWithTheErrorText) {
  hu::LogCapture logs;
  KAudioStream* out = KRequestAudioOpen(0, 48000, 2);
  KAudioStream* in = KRequestAudioOpen(KAUDIO_INPUT, 48000, 2);
  ASSERT_TRUE(out && in);
  // Set for one transfer only: the write further down goes through on the same stream, with no
  // reopening.
  dev_.fail_transfer(PcmDevice::kPlayback, 0, EIO);
  dev_.fail_transfer(PcmDevice::kCapture, 0, EIO);
  int16_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(KAudioWrite(out, buf, 8), 0);
  EXPECT_EQ(KAudioRead(in, buf, 8), 0);
  EXPECT_TRUE(logs.contains("Unable to write PCM device (", "KAudio"));
  EXPECT_TRUE(logs.contains("Unable to read PCM device (", "KAudio"));
  EXPECT_TRUE(logs.contains("pcm write done !! First !!", "KAudio"));
  EXPECT_EQ(KAudioWrite(out, buf, 8), 8);
  // A record without a device moves nothing and answers the length.
  KAudioStream none = {};
  EXPECT_EQ(KAudioRead(&none, buf, 8), 8);
  EXPECT_EQ(KAudioWrite(&none, buf, 8), 8);
}

TEST_F(KAudio, FilterSwitchesThePathByRate) {
  const std::string mode = " > /sys/devices/platform/qvr-spi.1/spi1.0/mode";
  KFilter* f = KFilterCreate();
  KFilterInit(f, 33, 24000);
  // A KFilterInit on a filter already set up runs nothing. Had it got through, "echo 6" for kind 1
  // would follow in the list.
  KFilterInit(f, 1, 24000);
  EXPECT_EQ(hu::recorded_commands(), (std::vector<std::string>{"tinymix EC_MIC CPU", "echo 7" + mode}));
  KFilterDestroy(f);
  f = KFilterCreate();
  // The test hands this block over and never frees it, so the first KFilterDestroy in the loop
  // meets a filter that holds a buffer.
  f->buffer0 = malloc(16);
  hu::clear_recorded_commands();
  // The kind matters as well as the rate: 24000 gives 7 for kind 33 but 6 for kind 1. The 44100
  // row switches the mixer and leaves the mode file alone.
  struct Case {
    int kind, rate;
    std::vector<std::string> cmds;
  } cases[] = {{33, 24000, {"tinymix EC_MIC CPU", "echo 7" + mode}},
               {1, 24000, {"tinymix EC_MIC CPU", "echo 6" + mode}},
               {0, 8000, {"tinymix EC_MIC CPU", "echo 4" + mode}},
               {33, 16000, {"tinymix EC_MIC CPU", "echo 5" + mode}},
               {0, 44100, {"tinymix EC_MIC CPU"}}};
  for (auto& k : cases) {
    KFilterInit(f, k.kind, k.rate);
    // Copied before KFilterDestroy, which adds a command of its own to the list.
    auto cmds = hu::recorded_commands();
    EXPECT_EQ(cmds, k.cmds) << k.rate;
    KFilterDestroy(f);
    EXPECT_EQ(hu::recorded_commands().back(), "tinymix EC_MIC BT");
    hu::clear_recorded_commands();
    f = KFilterCreate();
  }
  KFilterDestroy(f);
  KFilterDestroy(nullptr);
  EXPECT_EQ(KFilterRunInput() + KFilterRunOutput() + KAudioGetAvailable(), 0);
}

}  // namespace
