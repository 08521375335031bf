// Program-stream front end: units, the accurate seek with its look-ahead,
// recovery and op errors.
#include <avdmxcore.h>
#include <gtest/gtest.h>
#include <mediahost.h>
#include <mpg_dmx.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "media_files.h"

extern "C" void mpg_dmx_set_seek_hook(void* instance, int32_t (*hook)(avdmx_core*, int64_t, int32_t));

using mediatest::media;

namespace {

std::vector<int64_t> g_requests;
int32_t recording_seek(avdmx_core* c, int64_t ms, int32_t forward) {
  g_requests.push_back(ms);
  return avdmx_seek(c, ms, forward);
}
int32_t failing_seek(avdmx_core*, int64_t, int32_t) { return AVDMX_ERR; }

struct MpgFixture : ::testing::Test {
  mediahost::Host host;
  media_ps_host_record ps{};
  mpg_open_record rec{};
  mpg_open_out info{};
  void* inst = nullptr;
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
  void SetUp() override {
    ps = host.ps();
    rec.host = &ps;
    rec.file = host.open_file(media("mpeg2_mp2.mpg"), "rb");
    ASSERT_EQ(QVR_MPG_DEC(0, &inst, &rec, &info), 0);
  }
  void TearDown() override {
    if (inst) {
      EXPECT_EQ(QVR_MPG_DEC(1, &inst, nullptr, nullptr), 0);
    }
    EXPECT_EQ(host.live_blocks(), 0);
    EXPECT_EQ(host.open_files(), 0);
  }
  int32_t seek(intptr_t target, uintptr_t mode, mpg_unit_out* out) {
    mpg_unit_in in{buf.data(), buf.size(), target, mode};
    return QVR_MPG_DEC(3, &inst, &in, out);
  }
  int32_t next(mpg_unit_out* out) {
    mpg_unit_in in{buf.data(), buf.size(), 0, 0};
    return QVR_MPG_DEC(4, &inst, &in, out);
  }
};

TEST(MpgCodes, Names) {
  EXPECT_STREQ(mpg_dmx_err_name(-4), "refused");
  EXPECT_STREQ(mpg_dmx_err_name(-9), "unknown");
}

TEST_F(MpgFixture, UnitsInOrder) {
  EXPECT_NEAR((double)info.duration_ms, 20000, 1000);
  EXPECT_EQ(info.video_streams, 1u);
  EXPECT_EQ(info.audio_streams, 1u);
  int64_t last = -1;
  for (int i = 0; i < 20; i++) {
    mpg_unit_out u{};
    ASSERT_EQ(next(&u), 0);
    EXPECT_EQ(u.kind, 1u);
    EXPECT_GT(u.size, 0u);
    EXPECT_EQ(u.data, buf.data());
    if (i > 2) {
      EXPECT_GT(u.time_ms, last - 1000);
    }
    last = u.time_ms;
  }
}

// The file's first time: seek targets count from it, units carry their
// time stamps as the stream does.
int64_t stream_start() {
  double start = 1e9;
  for (auto& l : mediatest::packet_list("mpeg2_mp2.mpg")) start = l.time >= 0 ? std::min(start, l.time) : start;
  return std::llround(start * 1000);
}

// A seek lands on the key frame at or before its target (key frames come
// every second); relative targets count from the current time.
TEST_F(MpgFixture, RelativeSeekAndLookAhead) {
  int64_t start = stream_start();
  mpg_unit_out u{};
  ASSERT_EQ(seek(12000, 0x1000, &u), 0);  // absolute
  int64_t current = u.time_ms;
  EXPECT_LE(current, start + 12000);
  EXPECT_GT(current, start + 11000);
  mpg_unit_out again{};
  ASSERT_EQ(next(&again), 0);  // the cached unit
  EXPECT_EQ(again.time_ms, current);
  mpg_dmx_set_seek_hook(inst, recording_seek);
  g_requests.clear();
  ASSERT_EQ(seek(5000, 1, &u), 0);  // current + 5000
  ASSERT_FALSE(g_requests.empty());
  EXPECT_EQ(g_requests[0], current - start + 5000);
  EXPECT_LE(u.time_ms, current + 5000);
  EXPECT_GT(u.time_ms, current + 4000);
  int reads = host.calls.fread;
  mpg_unit_out cached{};
  ASSERT_EQ(next(&cached), 0);
  EXPECT_EQ(host.calls.fread, reads);  // no read for the look-ahead unit
  EXPECT_EQ(cached.time_ms, u.time_ms);
  EXPECT_EQ(cached.size, u.size);
  // Backwards: current - 8000.
  g_requests.clear();
  ASSERT_EQ(seek(8000, 2, &u), 0);
  EXPECT_EQ(g_requests[0], cached.time_ms - start - 8000);
  EXPECT_LE(u.time_ms, cached.time_ms - 8000);
  EXPECT_GT(u.time_ms, cached.time_ms - 9000);
  // Restart.
  ASSERT_EQ(seek(0, 0x10000, &u), 0);
  EXPECT_LT(u.time_ms, 1500);
}

TEST_F(MpgFixture, FailedSeekRestoresAndOpErrors) {
  mpg_unit_out u{};
  ASSERT_EQ(next(&u), 0);
  mpg_dmx_set_seek_hook(inst, failing_seek);
  EXPECT_LT(seek(5000, 0x1000, &u), 0);
  mpg_dmx_set_seek_hook(inst, nullptr);
  ASSERT_EQ(next(&u), 0);
  EXPECT_EQ(QVR_MPG_DEC(6, &inst, nullptr, nullptr), -4);
  EXPECT_EQ(QVR_MPG_DEC(8, &inst, nullptr, nullptr), -4);
  uintptr_t sel[1] = {99};
  EXPECT_EQ(QVR_MPG_DEC(5, &inst, sel, nullptr), -4);
  // A buffer too small for the unit.
  mpg_unit_in small{buf.data(), 4, 0, 0};
  EXPECT_EQ(QVR_MPG_DEC(4, &inst, &small, &u), -4);
  void* none = nullptr;
  EXPECT_EQ(QVR_MPG_DEC(4, &none, &small, &u), -4);
}

}  // namespace

namespace {

// Recovery bit 0 on a single reader: a failed seek ends the stream until a
// seek succeeds; without it the units go on from before the seek.
TEST(MpgRecovery, FailedSeekEndsStreamWithBitZero) {
  struct Case {
    uintptr_t recovery;
    bool ends;
  } cases[] = {{0, false}, {1, true}};
  for (const Case& c : cases) {
    mediahost::Host host;
    media_ps_host_record ps = host.ps();
    mpg_open_record rec{};
    rec.host = &ps;
    rec.file = host.open_file(media("mpeg2_mp2.mpg"), "rb");
    rec.recovery = c.recovery;
    mpg_open_out info{};
    void* inst = nullptr;
    ASSERT_EQ(QVR_MPG_DEC(0, &inst, &rec, &info), 0);
    std::vector<uint8_t> buf(1 << 20);
    mpg_unit_in in{buf.data(), buf.size(), 5000, 0x1000};
    mpg_unit_out u{};
    ASSERT_EQ(QVR_MPG_DEC(4, &inst, &in, &u), 0);
    mpg_dmx_set_seek_hook(inst, failing_seek);
    EXPECT_LT(QVR_MPG_DEC(3, &inst, &in, &u), 0) << c.recovery;
    mpg_dmx_set_seek_hook(inst, nullptr);
    int reads = host.calls.fread;
    int32_t r = QVR_MPG_DEC(4, &inst, &in, &u);
    if (c.ends) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(host.calls.fread, reads);  // nothing read past the end
      ASSERT_EQ(QVR_MPG_DEC(3, &inst, &in, &u), 0);  // a good seek resumes
      EXPECT_LE(u.time_ms, stream_start() + 5000);
      EXPECT_GT(u.time_ms, stream_start() + 4000);
      EXPECT_EQ(QVR_MPG_DEC(4, &inst, &in, &u), 0);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_LT(u.time_ms, 2000);
    }
    EXPECT_EQ(QVR_MPG_DEC(1, &inst, nullptr, nullptr), 0);
    EXPECT_EQ(host.live_blocks(), 0);
  }
}

}  // namespace
