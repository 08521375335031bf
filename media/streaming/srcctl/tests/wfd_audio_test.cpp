// The audio path of the whole graph on the virtual clock, fed as a client
// feeds it: 10 ms frames for a minute while the transcoder's turns wake
// late, the largest frames the client library takes, bursts, jitter and a
// client whose clock runs fast, and video that stalls. Read with the tests'
// own reader and with ffprobe.
#include <hu/clock.h>
#include <hu/cmdclients.h>
#include <hu/devfile.h>
#include <hu/logcapture.h>
#include <wfd_components.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "../../tests/ts_reader.h"
#include "graph_fixture.h"

using namespace wfdtest;

namespace {

// Stereo pairs numbered on: left the low 16 bits of the number, right the
// high ones, so that every sample of LPCM can be told apart at the sink.
struct NumberedPcm {
  uint32_t next = 0;
  std::vector<uint8_t> frame(uint32_t bytes) {
    std::vector<uint8_t> f(bytes);
    for (uint32_t i = 0; i + 4 <= bytes; i += 4, next++) {
      uint16_t l = (uint16_t)next, r = (uint16_t)(next >> 16);
      memcpy(&f[i], &l, 2);
      memcpy(&f[i + 2], &r, 2);
    }
    return f;
  }
};

// The pairs of the LPCM frames (a 4-byte header, then big-endian samples,
// left before right) must be 0, 1, 2, ...: every sample once, in order.
// Returns the pairs read.
uint32_t check_numbered(const std::vector<StreamWatch::Pes>& audio) {
  uint32_t want = 0;
  for (size_t n = 0; n < audio.size(); n++) {
    const auto& p = audio[n].payload;
    EXPECT_EQ(4 + WFD_LPCM_FRAME, p.size()) << "frame " << n;
    for (size_t i = 4; i + 4 <= p.size(); i += 4, want++) {
      uint32_t got = (uint32_t)(p[i] << 8 | p[i + 1]) | (uint32_t)(p[i + 2] << 8 | p[i + 3]) << 16;
      if (got != want) {
        ADD_FAILURE() << "frame " << n << ": pair " << got << " where " << want << " was due";
        return want;
      }
    }
  }
  return want;
}

class WfdAudio : public ClockedGraphTest {
 protected:
  NumberedPcm pcm;

  // A session on the virtual clock. The audio is under test: the picture is
  // small, and where the video's own timing does not matter it comes at 5
  // frames/s, so that the video beside the audio costs little.
  void start(int32_t codec, int32_t frame_rate = 30) {
    cfg = config_720p(codec);
    cfg.output_width = 320;
    cfg.output_height = 240;
    cfg.frame_rate = frame_rate;
    ASSERT_NO_FATAL_FAILURE(session.start(cfg, rx.port()));
  }
  int64_t now() const { return session.now(); }
  void step_to(int64_t ms) { ASSERT_NO_FATAL_FAILURE(session.step_to(ms)); }
  void write(uint32_t bytes) {
    std::vector<uint8_t> f = pcm.frame(bytes);
    QVR_WFD_SOURCE_WriteAudioFrame(f.data(), (int32_t)bytes, 0);
    writes.push_back({pcm.next, now()});
  }
  // LPCM on time: every 10 ms frame whose samples were all written 100 ms
  // ago or more has reached the sink. Time stands still meanwhile, so a
  // path that falls behind never gets there.
  void keep_up() {
    if (now() < checked_at + 50) return;  // a look every 50 ms is enough
    checked_at = now();
    while (old_writes < writes.size() && writes[old_writes].second <= now() - 100) old_writes++;
    size_t due = old_writes ? writes[old_writes - 1].first / 480 : 0;
    ASSERT_TRUE(rx.wait([&](const std::vector<RtpPacket>& v) { watch.take(v); return watch.audio.size() >= due; }, 30))
        << "at " << now() << " ms: " << watch.audio.size() << " audio frames arrived, " << due << " were due";
    // The audio thread may also wait for an output buffer that the muxer
    // still holds, which the clock cannot see: on a loaded machine it then
    // runs behind in real time. Time stands still, so a path that keeps up
    // takes the queue down meanwhile to the frame just written.
    auto queued = [] { return (int64_t)qvr_omx_wfd_source_pcm_queued(); };
    hu::test::wait_for([&] { return queued() * writes_ms < 100 || queued() <= 1; });
    backlog_most = std::max(backlog_most, queued() * (int64_t)writes_ms);
  }
  // (pairs written so far, ms) after each write; those 100 ms old
  std::vector<std::pair<uint32_t, int64_t>> writes;
  size_t old_writes = 0;
  int64_t checked_at = -1000;
  // The most the control library's queue held, in ms of PCM of writes_ms each.
  int64_t backlog_most = 0, writes_ms = 10;
  // Moves time on in transcoder turns until n audio frames arrived.
  void drain(size_t n) {
    for (int i = 0; i < 100 && watch.audio.size() < n; i++) {
      ASSERT_NO_FATAL_FAILURE(step_to(now() + 10));
      rx.wait([&](const std::vector<RtpPacket>& v) { watch.take(v); return watch.audio.size() >= n; }, 1);
    }
    ASSERT_EQ(n, watch.audio.size());
  }
  // The audio PTS of what arrived so far: strictly rising, and what ffprobe
  // reads. Leaves the stream in sink.ts.
  void check_pts() {
    std::vector<RtpPacket> v = rx.packets();
    watch.take(v);
    const std::vector<int64_t>& ours = watch.audio_pts;
    for (size_t i = 1; i < ours.size(); i++)
      ASSERT_GT(ours[i], ours[i - 1]) << "audio frame " << i << " goes back " << (ours[i - 1] - ours[i]) << " ticks";
    std::string path = dev.root.dir() + "/sink.ts";
    tstest::write_file(path, reassemble(v));
    auto probe = tstest::probe_pts(path);
    EXPECT_EQ(ours, probe[1]);
  }
};

// A client sending 10 ms frames for a minute while each 10 ms turn of the
// transcoder wakes up to 7 ms late (the clock moves in steps of 7 ms, as a
// loaded machine wakes sleepers late): the audio keeps real time. Every
// frame reaches the sink less than 100 ms after its samples were written,
// and every sample arrives once, in order.
TEST_F(WfdAudio, TenMsFramesForAMinuteKeepRealTime) {
  ASSERT_NO_FATAL_FAILURE(start(WFD_AUDIO_CODEC_LPCM, 5));
  constexpr size_t kFrames = 6000;  // 60 s
  for (int64_t t = 0; writes.size() < kFrames; t += 7) {
    ASSERT_NO_FATAL_FAILURE(step_to(t));
    while (writes.size() < kFrames && 5 + 10 * (int64_t)writes.size() <= now()) write(WFD_LPCM_FRAME);
    ASSERT_NO_FATAL_FAILURE(keep_up());
  }
  ASSERT_NO_FATAL_FAILURE(drain(kFrames));
  EXPECT_EQ(0u, qvr_omx_wfd_source_pcm_dropped());
  EXPECT_EQ((uint32_t)kFrames * 480, check_numbered(watch.audio));
  EXPECT_LT(backlog_most, 100);
  RecordProperty("backlog_ms_most", (int)backlog_most);
  ASSERT_NO_FATAL_FAILURE(check_pts());
}

// Frames of 131072 bytes (the largest the client library takes: 682.7 ms of
// stereo at 48 kHz), each when its time is due: every sample once, in order,
// each 10 ms frame 900 ticks after the one before, and on time.
TEST_F(WfdAudio, LargestLpcmFramesArriveWholeAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(start(WFD_AUDIO_CODEC_LPCM, 5));
  constexpr uint32_t kBytes = 131072;
  constexpr size_t kFrames = 8;
  writes_ms = kBytes / 192;
  for (int64_t t = 0; writes.size() < kFrames; t += 10) {
    ASSERT_NO_FATAL_FAILURE(step_to(t));
    if ((int64_t)writes.size() * kBytes / 192 <= now()) write(kBytes);
    ASSERT_NO_FATAL_FAILURE(keep_up());
  }
  const size_t whole = kFrames * kBytes / WFD_LPCM_FRAME;  // the rest waits for more PCM
  ASSERT_NO_FATAL_FAILURE(drain(whole));
  EXPECT_EQ(0u, qvr_omx_wfd_source_pcm_dropped());
  EXPECT_EQ((uint32_t)whole * 480, check_numbered(watch.audio));
  for (size_t k = 1; k < watch.audio.size(); k++) ASSERT_EQ(900, watch.audio[k].pts - watch.audio[k - 1].pts) << k;
  ASSERT_NO_FATAL_FAILURE(check_pts());
}

// PCM in bursts (five 10 ms frames every 50 ms), with jitter (20 ms frames
// up to 15 ms late) and from a client whose clock runs 5 % fast (10 ms
// frames every 9.5 ms, so the stamps move back to the arrivals again and
// again): the PTS only rise, and LPCM keeps every sample.
TEST_F(WfdAudio, BurstsJitterAndAFastClientKeepTimeStampsRising) {
  for (int32_t codec : {WFD_AUDIO_CODEC_AAC, WFD_AUDIO_CODEC_LPCM}) {
    SCOPED_TRACE(codec == WFD_AUDIO_CODEC_AAC ? "AAC" : "LPCM");
    hu::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(start(codec, 5));
    struct Write {
      int64_t at;
      uint32_t bytes;
    };
    std::vector<Write> plan;
    for (int b = 0; b < 40; b++)  // 2 s of bursts
      for (int i = 0; i < 5; i++) plan.push_back({10 + 50 * b, WFD_LPCM_FRAME});
    for (int n = 0; n < 100; n++) plan.push_back({2010 + 20 * n + (n * 7) % 16, 2 * WFD_LPCM_FRAME});  // 2 s of jitter
    for (int n = 0; n < 300; n++) plan.push_back({4010 + n * 19 / 2, WFD_LPCM_FRAME});  // 3 s, 5 % fast
    size_t samples = 0;
    for (const Write& w : plan) {
      while (now() + 10 < w.at) ASSERT_NO_FATAL_FAILURE(step_to(now() + 10));
      ASSERT_NO_FATAL_FAILURE(step_to(w.at));
      write(w.bytes);
      samples += w.bytes / 4;
    }
    // LPCM: 10 ms frames of the samples; AAC: 1024 samples each, less the
    // first (it primes the encoder).
    size_t frames = codec == WFD_AUDIO_CODEC_LPCM ? samples / 480 : samples / 1024 - 1;
    ASSERT_NO_FATAL_FAILURE(drain(frames));
    EXPECT_TRUE(log.contains("audio time stamps re-anchored: PCM")) << "the stamps never moved back";
    if (codec == WFD_AUDIO_CODEC_LPCM) {
      EXPECT_EQ(0u, qvr_omx_wfd_source_pcm_dropped());
      EXPECT_EQ((uint32_t)frames * 480, check_numbered(watch.audio));
    }
    ASSERT_NO_FATAL_FAILURE(check_pts());
    TearDown();
    watch = StreamWatch{};
    pcm = NumberedPcm{};
    writes.clear();
    old_writes = 0;
    checked_at = -1000;
    rx.clear();
  }
}

// The wall clock set on or back (+1 h, -1 h, +10 years) half-way through a
// second of streaming, while the video source waits between two captures:
// the pictures go on with PTS that rise by their capture interval, the
// audio stamps count the samples (900 ticks a 10 ms frame), and neither the
// PCR nor the RTP time stamp jumps or stalls.
TEST_F(WfdAudio, WallClockStepsMoveNoTimeStamp) {
  for (int64_t step_s : {int64_t{3600}, int64_t{-3600}, int64_t{3653} * 86400}) {
    SCOPED_TRACE(testing::Message() << "step " << step_s << " s");
    ASSERT_NO_FATAL_FAILURE(start(WFD_AUDIO_CODEC_LPCM));
    size_t written = 0;
    for (int64_t t = 0; t <= 1000; t += 10) {
      ASSERT_NO_FATAL_FAILURE(step_to(t));
      if (t == 500) session.step_wall(step_s * 1000);
      while (5 + 20 * (int64_t)written <= now()) {
        write(2 * WFD_LPCM_FRAME);
        written++;
      }
    }
    ASSERT_NO_FATAL_FAILURE(drain(2 * written));
    for (size_t k = 1; k < watch.audio.size(); k++)
      ASSERT_EQ(900, watch.audio[k].pts - watch.audio[k - 1].pts) << "audio frame " << k;
    // The pictures captured by now may still be on their way (the encoder's
    // thread runs in real time): wait for them.
    rx.wait([&](const std::vector<RtpPacket>& v) {
      watch.take(v);
      return watch.video_pts.size() > 20u && watch.video_pts.back() - watch.video_pts.front() >= 90 * 700;
    });
    ASSERT_GT(watch.video_pts.size(), 20u);
    for (size_t k = 1; k < watch.video_pts.size(); k++) {
      const int64_t d = watch.video_pts[k] - watch.video_pts[k - 1];
      ASSERT_TRUE(d > 0 && d <= 90 * 200) << "picture " << k << " " << d / 90 << " ms after the one before";
    }
    ASSERT_GT(watch.pcrs.size(), 10u);
    for (size_t k = 1; k < watch.pcrs.size(); k++) {
      const int64_t d = watch.pcrs[k].value - watch.pcrs[k - 1].value;
      ASSERT_TRUE(d >= 0 && d <= 90 * 100) << "PCR " << k << " moved " << d / 90 << " ms";
    }
    const std::vector<RtpPacket> v = rx.packets();
    for (size_t k = 1; k < v.size(); k++) {
      const int32_t d = (int32_t)(v[k].ts - v[k - 1].ts);
      // (The sender stamps what it sends in real time, whose thread the
      // clock does not wait for: a loaded machine may leave gaps.)
      ASSERT_TRUE(d >= 0 && d <= 90 * 1000) << "RTP packet " << k << " moved " << d / 90 << " ms";
    }
    // Both streams went on after the step.
    EXPECT_GE(watch.video_pts.back() - watch.video_pts.front(), 90 * 700);
    TearDown();
    watch = StreamWatch{};
    pcm = NumberedPcm{};
    writes.clear();
    rx.clear();
  }
}

// The display capture fails for 15 frames (500 ms of video at 30 frames/s)
// while a client goes on sending 20 ms frames: the audio carries the PCR,
// so no two PCRs are more than 100 ms apart and they never go back.
TEST_F(WfdAudio, VideoStalledForHalfASecondLeavesNoPcrGap) {
  ASSERT_NO_FATAL_FAILURE(start(WFD_AUDIO_CODEC_AAC));
  size_t written = 0;
  for (int64_t t = 0; t <= 3000; t += 10) {
    ASSERT_NO_FATAL_FAILURE(step_to(t));
    if (t == 1000) hu_dev_fail_request("/dev/wdma", WFD_WDMA_CAPTURE, EIO, 15);
    while (5 + 20 * (int64_t)written <= now()) {
      write(2 * WFD_LPCM_FRAME);
      written++;
    }
  }
  ASSERT_NO_FATAL_FAILURE(drain(written * 960 / 1024 - 1));
  int64_t widest_video = 0;
  for (size_t i = 1; i < watch.video_pts.size(); i++)
    widest_video = std::max(widest_video, watch.video_pts[i] - watch.video_pts[i - 1]);
  EXPECT_GE(widest_video, 90 * 450) << "the video did not stall";
  ASSERT_GT(watch.pcrs.size(), 20u);
  int64_t widest = 0;
  for (size_t i = 1; i < watch.pcrs.size(); i++) {
    ASSERT_GE(watch.pcrs[i].value, watch.pcrs[i - 1].value) << "PCR " << i;
    widest = std::max(widest, watch.pcrs[i].value - watch.pcrs[i - 1].value);
  }
  EXPECT_LE(widest, 90 * 100) << "widest PCR gap " << widest / 90 << " ms";
  RecordProperty("pcr_gap_ms_most", (int)(widest / 90));
  ASSERT_NO_FATAL_FAILURE(check_pts());
  // ffprobe reads our video time stamps too (its parser joins the header
  // unit to the picture after it).
  auto probe = tstest::probe_pts(dev.root.dir() + "/sink.ts");
  size_t at = 0;
  for (int64_t p : probe[0]) {
    while (at < watch.video_pts.size() && watch.video_pts[at] != p) at++;
    ASSERT_LT(at, watch.video_pts.size()) << "ffprobe's video PTS " << p << " is not ours";
  }
}

}  // namespace
