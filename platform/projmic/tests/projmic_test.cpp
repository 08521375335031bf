// The recorder stand-in: its samples, its pacing on the clock seam and its
// failure hooks.
#include <aap/aap_plat_arecorder.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/projmichooks.h>

#include <cstring>
#include <future>
#include <vector>

namespace {

AAPRecorderConfig record(uint32_t format, uint32_t channels, uint32_t rate) {
  AAPRecorderConfig c;
  memset(&c, 0, sizeof(c));
  c.format = format;
  c.channels = channels;
  c.sample_rate = rate;
  c.interleave = 1;
  strcpy(c.name, "mic");
  return c;
}

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override { hu::projmic::reset(); }
  void TearDown() override { hu::projmic::reset(); }
};

TEST_F(Recorder, SamplesContinueAcrossReadsInEveryFormat) {
  struct Case {
    uint32_t format, channels;
    uint32_t bytes;  // per sample
  } cases[] = {{2, 1, 2}, {2, 2, 2}, {4, 1, 1}, {4, 2, 1}, {1, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " channels " << c.channels);
    AAPRecorderConfig r = record(c.format, c.channels, 48000);
    uint32_t h = 0;
    ASSERT_EQ(aap_plat_arecorder_init(&r, &h), 0);
    EXPECT_NE(h, 0u);
    // Odd lengths split samples between reads: the stream must still line up.
    std::vector<uint8_t> all;
    for (uint32_t len : {7u, 100u, 1u, 300u}) {
      std::vector<uint8_t> b(len);
      ASSERT_EQ(aap_plat_arecorder_read_data(h, b.data(), len), 0);
      all.insert(all.end(), b.begin(), b.end());
    }
    const uint32_t frame = c.bytes * c.channels;
    for (size_t i = 0; i + frame <= all.size(); i += frame) {
      for (uint32_t ch = 0; ch < c.channels; ch++) {
        const size_t o = i + ch * c.bytes;
        if (c.bytes == 1) {
          ASSERT_EQ(all[o], hu::projmic::sample8(i / frame, ch)) << o;
        } else {
          const int16_t v = static_cast<int16_t>(all[o] | (all[o + 1] << 8));
          ASSERT_EQ(v, hu::projmic::sample16(i / frame, ch)) << o;
        }
      }
    }
    EXPECT_EQ(aap_plat_arecorder_uninit(h), 0);
  }
}

TEST_F(Recorder, RefusesBadRecordsAndUnknownHandles) {
  uint32_t h = 0;
  AAPRecorderConfig bad[] = {record(0, 1, 16000), record(5, 1, 16000), record(2, 0, 16000),
                             record(2, 3, 16000), record(2, 1, 0)};
  for (auto& r : bad) EXPECT_NE(aap_plat_arecorder_init(&r, &h), 0);
  EXPECT_NE(aap_plat_arecorder_init(nullptr, &h), 0);
  AAPRecorderConfig ok = record(2, 1, 16000);
  EXPECT_NE(aap_plat_arecorder_init(&ok, nullptr), 0);
  uint8_t b[4];
  EXPECT_NE(aap_plat_arecorder_read_data(0, b, 4), 0);
  EXPECT_LT(aap_plat_arecorder_uninit(0), 0);
  ASSERT_EQ(aap_plat_arecorder_init(&ok, &h), 0);
  EXPECT_NE(aap_plat_arecorder_read_data(h, nullptr, 4), 0);
  EXPECT_EQ(aap_plat_arecorder_uninit(h), 0);
  EXPECT_LT(aap_plat_arecorder_uninit(h), 0);  // twice
  EXPECT_NE(aap_plat_arecorder_read_data(h, b, 4), 0);
  EXPECT_EQ(hu::projmic::open_recorders(), 0);
}

TEST_F(Recorder, HooksFailInitOrTheNthRead) {
  AAPRecorderConfig r = record(2, 1, 16000);
  uint32_t h = 0;
  hu::projmic::fail_next_init(-5);
  EXPECT_EQ(aap_plat_arecorder_init(&r, &h), -5);
  ASSERT_EQ(aap_plat_arecorder_init(&r, &h), 0);  // one-shot
  EXPECT_EQ(std::string(hu::projmic::last_config().name), "mic");
  hu::projmic::fail_read(3);
  uint8_t b[2];
  EXPECT_EQ(aap_plat_arecorder_read_data(h, b, 2), 0);
  EXPECT_EQ(aap_plat_arecorder_read_data(h, b, 2), 0);
  EXPECT_EQ(aap_plat_arecorder_read_data(h, b, 2), -1);
  EXPECT_EQ(aap_plat_arecorder_read_data(h, b, 2), 0);
  EXPECT_EQ(hu::projmic::reads(), 3u);
  // Handles are distinct while open.
  uint32_t h2 = 0;
  ASSERT_EQ(aap_plat_arecorder_init(&r, &h2), 0);
  EXPECT_NE(h, h2);
  EXPECT_EQ(hu::projmic::open_recorders(), 2);
  aap_plat_arecorder_uninit(h);
  aap_plat_arecorder_uninit(h2);
}

TEST_F(Recorder, ReadsArePacedByTheClockSeam) {
  hu::VirtualClock clock;
  AAPRecorderConfig r = record(2, 1, 16000);
  uint32_t h = 0;
  ASSERT_EQ(aap_plat_arecorder_init(&r, &h), 0);
  const int64_t t0 = hu_clock_monotonic_ns();
  std::vector<uint8_t> b(2048);
  auto read = std::async(std::launch::async,
                         [&] { return aap_plat_arecorder_read_data(h, b.data(), 2048); });
  // 2048 bytes of 16-bit mono at 16 kHz are 64 ms.
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(63);
  EXPECT_TRUE(clock.wait_sleepers(1));  // still waiting for the last millisecond
  EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.advance_ms(1);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(read.get(), 0);
  EXPECT_EQ(hu_clock_monotonic_ns() - t0, 64 * 1000000);
  aap_plat_arecorder_uninit(h);
}

// Uninit while a read waits for its data (1.5 s of 48 kHz stereo), and a
// second read waits for that one: both wake at once and answer -1 (not 0
// for a recorder closed under them), uninit answers 0, and the handle is
// gone for later reads. The clock never moves: nothing ends by its data
// arriving.
TEST_F(Recorder, UninitWakesTheReadsInProgress) {
  for (int readers : {1, 2}) {
    SCOPED_TRACE(testing::Message() << readers << " reads");
    hu::VirtualClock clock;
    AAPRecorderConfig r = record(2, 2, 48000);
    uint32_t h = 0;
    ASSERT_EQ(aap_plat_arecorder_init(&r, &h), 0);
    std::vector<std::vector<uint8_t>> bufs(readers, std::vector<uint8_t>(288000));
    std::vector<std::future<int32_t>> reads;
    for (int i = 0; i < readers; i++) {
      reads.push_back(std::async(std::launch::async, [&, i] {
        return aap_plat_arecorder_read_data(h, bufs[i].data(), 288000);
      }));
      // The first sleeps until its data is due; a second waits behind it.
      if (i == 0) {
        ASSERT_TRUE(clock.wait_sleepers(1));
      }
    }
    EXPECT_EQ(aap_plat_arecorder_uninit(h), 0);
    for (auto& f : reads) {
      if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "still reading after the uninit";
        clock.advance_ms(10000);  // lets it end, to fail rather than hang
      }
      EXPECT_EQ(f.get(), -1);
    }
    uint8_t b[4];
    EXPECT_EQ(aap_plat_arecorder_read_data(h, b, 4), -1);
    EXPECT_EQ(hu::projmic::open_recorders(), 0);
    EXPECT_EQ(hu::projmic::reads(), 0u);
  }
}

}  // namespace
