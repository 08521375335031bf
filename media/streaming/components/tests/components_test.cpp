// The components one by one, and the rings, on the simulated devices.
#include <aacenc.h>
#include <android/log.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <ortp/ortp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <ortp/str_utils.h>
#include <physmem.h>
#include <sim_vpuenc.h>
#include <sim_wdma.h>
#include <wfd_components.h>
#include <wfd_records.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "../../tests/muxer_fixture.h"
#include "../cbuf.h"
#include "component_harness.h"

using namespace comptest;

namespace {

// ---- rings ---------------------------------------------------------------------

std::vector<uint8_t> seq(uint32_t n, uint8_t from = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(Cbuf, WritesWrapAndReadsStopAtTheEndOfStorage) {
  std::vector<uint8_t> store(10);
  cbuf b;
  cbuf_init(&b, store.data(), 10);
  auto in = seq(7);
  EXPECT_EQ(7u, cbuf_write(&b, in.data(), 7));
  uint8_t out[16];
  EXPECT_EQ(5u, cbuf_read(&b, out, 5));
  EXPECT_EQ(0, memcmp(out, in.data(), 5));
  auto more = seq(6, 100);  // wraps: 3 at the end, 3 at the start
  EXPECT_EQ(8u, cbuf_write(&b, more.data(), 6));
  EXPECT_EQ(5u, cbuf_read(&b, out, 16));  // up to the end of the storage
  EXPECT_EQ(5, out[0]);
  EXPECT_EQ(102, out[4]);
  EXPECT_EQ(3u, cbuf_read(&b, out, 16));  // then from the start
  EXPECT_EQ(103, out[0]);
  EXPECT_EQ(0u, getDataSize(&b));
  EXPECT_EQ(10u, getBufSize(&b));
  EXPECT_EQ(0u, cbuf_read(&b, out, 16));
}

TEST(Cbuf, OverflowKeepsTheNewestBytesAndAFullRingReadsToTheEnd) {
  struct Case {
    uint32_t cap, first, second;
  } const cases[] = {
      {10, 8, 5},    // overflow by 3
      {10, 10, 0},   // exactly full, read = write
      {10, 4, 25},   // one write larger than the ring
      {61440, 0, 131072},  // a large PCM frame into the LPCM ring
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> store(c.cap);
    cbuf b;
    cbuf_init(&b, store.data(), c.cap);
    std::vector<uint8_t> all;
    auto a = seq(c.first);
    cbuf_write(&b, a.data(), c.first);
    all.insert(all.end(), a.begin(), a.end());
    auto s = seq(c.second, 200);
    if (c.second) cbuf_write(&b, s.data(), c.second);
    all.insert(all.end(), s.begin(), s.end());
    ASSERT_EQ(std::min<size_t>(c.cap, all.size()), getDataSize(&b)) << c.cap << "/" << c.second;
    std::vector<uint8_t> got(c.cap + 16);
    uint32_t n = 0, k;
    while ((k = cbuf_read(&b, got.data() + n, c.cap)) > 0) n += k;  // never spins on a full ring
    got.resize(n);
    std::vector<uint8_t> want(all.end() - (long)std::min<size_t>(c.cap, all.size()), all.end());
    EXPECT_EQ(want, got) << c.cap << "/" << c.second;
  }
}

TEST(Cbuf, SenderChunks) {
  struct Case {
    uint32_t held;
    std::vector<uint32_t> chunks;
  } const cases[] = {{188, {188}}, {2000, {1316, 684}}, {187, {}}, {1316 * 2, {1316, 1316}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> store(WFD_TS_RING_SIZE);
    cbuf b;
    cbuf_init(&b, store.data(), WFD_TS_RING_SIZE);
    auto d = seq(c.held);
    cbuf_write(&b, d.data(), c.held);
    std::vector<uint32_t> got;
    while (uint32_t n = wfd_sender_chunk(&b)) got.push_back(cbuf_read(&b, nullptr, n));
    EXPECT_EQ(c.chunks, got) << c.held;
  }
  // Packets cut at the end of the storage keep whole packets.
  std::vector<uint8_t> store(188 * 10);
  cbuf b;
  cbuf_init(&b, store.data(), 188 * 10);
  auto d = seq(188 * 8);
  cbuf_write(&b, d.data(), 188 * 8);
  cbuf_read(&b, nullptr, 188 * 8);
  cbuf_write(&b, d.data(), 188 * 5);
  EXPECT_EQ(376u, wfd_sender_chunk(&b));
}

// ---- AAC core -------------------------------------------------------------------

TEST(AacCore, FramesCarryAnAdtsHeaderOfTheStream) {
  std::vector<uint8_t> work(32768);
  void* h = nullptr;
  ASSERT_EQ(0, AACEnc_Create(&h, work.data(), 32768));
  AACEncConfig bad{2, 44000, 0, 0, 1, 2, 64000};
  EXPECT_LT(AACEnc_Init(h, &bad), 0);
  AACEncConfig cfg{2, 48000, 0, 0, 1, 2, 64000};
  ASSERT_EQ(0, AACEnc_Init(h, &cfg));
  std::vector<int16_t> l(1024), r(1024);
  int frames = 0;
  for (int f = 0; f < 8; f++) {
    for (int i = 0; i < 1024; i++) {
      l[i] = (int16_t)(8000 * std::sin(2 * M_PI * 1000 * (f * 1024 + i) / 48000.0));
      r[i] = (int16_t)-l[i];
    }
    uint8_t out[2048];
    int32_t len = sizeof out;
    ASSERT_EQ(0, AACEnc_EncodeFrame(h, l.data(), r.data(), out, &len));
    if (len == 0) continue;  // priming
    frames++;
    ASSERT_GT(len, 7);
    EXPECT_EQ(0xFF, out[0]);
    EXPECT_EQ(0xF9, out[1]);          // MPEG-2, no CRC
    EXPECT_EQ(1, out[2] >> 6);        // LC
    EXPECT_EQ(3, (out[2] >> 2) & 15);  // 48 kHz
    EXPECT_EQ(2, ((out[2] & 1) << 2) | (out[3] >> 6));
    EXPECT_EQ(len, ((out[3] & 3) << 11) | (out[4] << 3) | (out[5] >> 5));
  }
  EXPECT_GE(frames, 6);
  uint8_t tiny[4];
  int32_t len = sizeof tiny;
  EXPECT_LT(AACEnc_EncodeFrame(h, l.data(), r.data(), tiny, &len), 0);
  AACEnc_Delete(h);
}

// ---- audio transcoder -----------------------------------------------------------

struct OutFrame {
  uint32_t len, ts;
  int64_t ticks;  // the whole time stamp, 90 kHz
  std::vector<uint8_t> bytes;
};

class AudioTranscoder : public ::testing::Test {
 protected:
  hu::test::TempRoot root;
  pthread_mutex_t audio_lock = PTHREAD_MUTEX_INITIALIZER;
  std::mutex mu;
  std::deque<WfdPcmFrame*> pcm;
  std::vector<OutFrame> out;
  int filled = 0;  // buffers handed out with the queue's address
  std::atomic<int> requests{0};
  std::unique_ptr<Component> c;

  void SetUp() override {
    c = std::make_unique<Component>("OMX.qvr.audio_transcoder");
    c->on_vendor_event = [this](OMX_EVENTTYPE e, OMX_PTR data) {
      if (e != OMX_EventVendorWfdPcmRequest) return;
      requests++;
      std::lock_guard<std::mutex> l(mu);
      if (pcm.empty()) return;
      *static_cast<WfdPcmFrame**>(data) = pcm.front();
      pcm.pop_front();
    };
    c->on_filled = [this](OMX_BUFFERHEADERTYPE* b) {
      queue_t* q = nullptr;
      memcpy(&q, b->pBuffer, sizeof q);
      pthread_mutex_lock(&audio_lock);
      std::lock_guard<std::mutex> l(mu);
      filled++;
      while (mblk_t* m = getq(q)) {
        out.push_back({m->reserved1, m->reserved2, wfd_audio_frame_time(m), std::vector<uint8_t>(m->b_rptr, m->b_wptr)});
        freemsg(m);
      }
      pthread_mutex_unlock(&audio_lock);
    };
  }
  void TearDown() override {
    c.reset();
    for (auto* f : pcm) free(f->data), free(f);
  }
  void start(int32_t codec) {
    c->start();
    WfdAudioInfo info{codec, 64000, 48000, 2, &audio_lock};
    ASSERT_EQ(OMX_ErrorNone, c->set(OMX_IndexVendorWfdAudioInfo, &info));
  }
  void put(uint32_t bytes, int32_t ts, int16_t value = 0) {
    auto* f = static_cast<WfdPcmFrame*>(calloc(1, sizeof(WfdPcmFrame)));
    f->data = static_cast<uint8_t*>(malloc(bytes));
    for (uint32_t i = 0; i + 1 < bytes; i += 2) memcpy(f->data + i, &value, 2);
    f->length = (int32_t)bytes;
    f->time_ms = ts;
    std::lock_guard<std::mutex> l(mu);
    pcm.push_back(f);
  }
  size_t outputs() {
    std::lock_guard<std::mutex> l(mu);
    return out.size();
  }
  bool drained() {
    std::lock_guard<std::mutex> l(mu);
    return pcm.empty();
  }
  // Every queued PCM frame taken and dealt with: the component has asked
  // for the next one since the queue ran empty.
  bool consumed() {
    if (!c->wait([&] { return drained(); })) return false;
    int seen = requests.load();
    return c->wait([&] { return requests.load() > seen; });
  }
};

TEST_F(AudioTranscoder, LpcmFramesTakeTheTimeOfTheirFirstSample) {
  start(WFD_AUDIO_CODEC_LPCM);
  put(960, 100, 1);
  put(960, 105, 2);
  ASSERT_TRUE(c->wait([&] { return outputs() >= 1; }));
  put(1920, 105, 3);  // 5 ms early: within a frame of its samples' time
  ASSERT_TRUE(c->wait([&] { return outputs() >= 2; }));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(1920u, out[0].len);
  EXPECT_EQ(100u, out[0].ts);        // the run's first PCM frame arrived at 100
  EXPECT_EQ(1, out[0].bytes[0]);     // the first PCM frame's samples first
  EXPECT_EQ(2, out[0].bytes[960]);
  EXPECT_EQ(110u, out[1].ts);        // 480 samples later
  EXPECT_EQ(90 * 110, out[1].ticks);
  EXPECT_EQ(3, out[1].bytes[0]);
}

// Time stamps count samples across PCM that arrives with jitter; they go
// back to the arrival of PCM after a gap, after PCM kept arriving more than
// a frame early, and after a pause. PCM frames hold whole output frames, so
// every run's first frame carries its PCM frame's arrival exactly.
TEST_F(AudioTranscoder, TimeStampsCountSamplesAndReanchorToArrival) {
  struct Case {
    int32_t codec;
    uint32_t pcm_bytes;   // per PCM frame
    int64_t pcm_ticks;    // its length in 90 kHz ticks
    int64_t step;         // one output frame in ticks
    size_t per_pcm;       // output frames per PCM frame
    size_t primed;        // PCM frames the encoder swallows first
  } const cases[] = {
      {WFD_AUDIO_CODEC_AAC, 4096, 1920, 1920, 1, 1},   // 1024 samples at 48 kHz
      {WFD_AUDIO_CODEC_LPCM, 3840, 1800, 900, 2, 0},   // 20 ms of PCM, 10 ms frames
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.codec == WFD_AUDIO_CODEC_AAC ? "AAC" : "LPCM");
    TearDown();
    SetUp();
    {
      std::lock_guard<std::mutex> l(mu);
      out.clear();
    }
    hu::LogCapture log;
    start(k.codec);
    // Arrival in ms of PCM frame n of a run anchored at `base`, with a
    // jitter of up to 9 ms that repeats every 7 frames.
    auto at = [&](int32_t base, int n, int jitter) {
      return base + (int32_t)(n * k.pcm_ticks / 90) + jitter * ((n * 5) % 7) / 6;
    };
    size_t want = 0;
    auto feed = [&](int32_t ms) {
      put(k.pcm_bytes, ms, 1000);
      want += k.per_pcm;
    };
    auto settle = [&] {
      size_t n = want > k.primed ? want - k.primed * k.per_pcm : 0;
      ASSERT_TRUE(c->wait([&] { return outputs() >= n; })) << outputs() << " of " << n;
    };
    // Run 1: twenty PCM frames with jitter.
    for (int n = 0; n < 20; n++) feed(at(1000, n, 9));
    ASSERT_NO_FATAL_FAILURE(settle());
    size_t run2 = outputs();
    // Run 2: a gap of 60 ms, then PCM on time again.
    int32_t gap = at(1000, 20, 0) + 60;
    for (int n = 0; n < 10; n++) feed(at(gap, n, 9));
    ASSERT_NO_FATAL_FAILURE(settle());
    size_t run3_first_early = outputs();
    // Run 3: from here PCM comes 35 ms early; the fifth such frame starts it.
    for (int n = 10; n < 20; n++) feed(at(gap, n, 0) - 35);
    ASSERT_NO_FATAL_FAILURE(settle());
    size_t run3 = run3_first_early + 4 * k.per_pcm;
    int32_t drift = at(gap, 14, 0) - 35;
    // Run 4: paused (PCM dropped), resumed; the next PCM starts a run.
    int32_t on = 1, off = 0;
    ASSERT_EQ(OMX_ErrorNone, c->config(OMX_IndexVendorWfdPause, &on));
    for (int n = 0; n < 3; n++) put(k.pcm_bytes, 5000 + n * 20, 1000);
    ASSERT_TRUE(consumed());
    ASSERT_EQ(OMX_ErrorNone, c->config(OMX_IndexVendorWfdPause, &off));
    size_t run4 = outputs();
    for (int n = 0; n < 5; n++) feed(at(6000, n, 9));
    ASSERT_NO_FATAL_FAILURE(settle());

    std::lock_guard<std::mutex> l(mu);
    // Where each run starts and what its first frame carries. Run 3 moves
    // the clock back: its frames slew onto it, each at least 9/10 of a
    // frame after the one before, so no stamp goes back.
    struct Run {
      size_t first;
      int64_t ticks;
    } const runs[] = {{0, 90 * 1000 + (int64_t)k.primed * k.pcm_ticks},
                      {run2, 90 * (int64_t)gap},
                      {run3, 90 * (int64_t)drift},
                      {run4, 90 * 6000}};
    int64_t slewed = 0;
    for (size_t r = 0; r < 4; r++) {
      size_t end = r + 1 < 4 ? runs[r + 1].first : out.size();
      ASSERT_LT(runs[r].first, end) << "run " << r;
      for (size_t i = runs[r].first; i < end; i++) {
        int64_t clock = runs[r].ticks + (int64_t)(i - runs[r].first) * k.step;
        int64_t want = i == 0 ? clock : std::max(clock, out[i - 1].ticks + k.step * 9 / 10);
        slewed += want != clock;
        ASSERT_EQ(want, out[i].ticks) << "run " << r << " frame " << i;
        if (i) {
          ASSERT_GT(out[i].ticks, out[i - 1].ticks) << "frame " << i;
        }
      }
    }
    EXPECT_EQ(run4 - run3, (size_t)slewed);  // all of run 3 (it ends before the slew is spent)
    // Gap and drift are told; the pause's end is expected.
    auto told = log.find("audio time stamps re-anchored");
    ASSERT_EQ(2u, told.size());
    EXPECT_NE(std::string::npos, told[0].text.find("late"));
    EXPECT_NE(std::string::npos, told[1].text.find("early"));
  }
}

// Frames as large as the client may send (131072 bytes, 682 ms) go through
// the 61440-byte ring in pieces: every sample once, in order, each 10 ms
// frame stamped 480 samples after the one before.
TEST_F(AudioTranscoder, PcmLargerThanTheRingKeepsEverySample) {
  start(WFD_AUDIO_CODEC_LPCM);
  constexpr uint32_t kBig = 131072, kFrames = 3;
  std::vector<uint8_t> sent;
  for (uint32_t n = 0; n < kFrames; n++) {
    auto* f = static_cast<WfdPcmFrame*>(calloc(1, sizeof(WfdPcmFrame)));
    f->length = kBig;
    f->data = static_cast<uint8_t*>(malloc(kBig));
    for (uint32_t i = 0; i < kBig; i += 4) {  // stereo pairs numbered on
      uint32_t pair = (n * kBig + i) / 4;
      memcpy(f->data + i, &pair, 4);
    }
    sent.insert(sent.end(), f->data, f->data + kBig);
    f->time_ms = 50 + (int32_t)(n * kBig / 192);  // each when its 682.7 ms are due
    std::lock_guard<std::mutex> l(mu);
    pcm.push_back(f);
  }
  const size_t whole = kFrames * kBig / WFD_LPCM_FRAME;
  ASSERT_TRUE(c->wait([&] { return outputs() >= whole; }));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(whole, out.size());
  std::vector<uint8_t> got;
  for (size_t i = 0; i < out.size(); i++) {
    ASSERT_EQ(WFD_LPCM_FRAME, out[i].bytes.size());
    got.insert(got.end(), out[i].bytes.begin(), out[i].bytes.end());
    EXPECT_EQ(90 * 50 + 900 * (int64_t)i, out[i].ticks) << i;
  }
  sent.resize(got.size());  // the rest waits in the ring for the next PCM
  EXPECT_TRUE(got == sent);
}

// On the virtual clock, where a turn's work takes no time: one turn takes
// every PCM frame that has arrived and hands out one buffer for them all.
TEST_F(AudioTranscoder, ATurnTakesEveryFrameThatArrived) {
  std::optional<hu::VirtualClock> vclock;
  vclock.emplace();
  for (int i = 0; i < 30; i++) put(1920, 10 * i, (int16_t)i);
  start(WFD_AUDIO_CODEC_LPCM);
  // The turn hands its buffer on at once; the next finds nothing and sleeps.
  ASSERT_TRUE(c->wait([&] { return outputs() >= 30; }));
  ASSERT_TRUE(vclock->wait_sleepers(1));
  EXPECT_EQ(32, requests.load());  // the thirty, the one that found none, the next turn's
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(1, filled);
    ASSERT_EQ(30u, out.size());
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ((uint8_t)i, out[i].bytes[0]) << i;
  }
  vclock.reset();  // the component stops in real time
}

TEST_F(AudioTranscoder, AacKeepsLeftoverSamplesForTheNextFrame) {
  start(WFD_AUDIO_CODEC_AAC);
  // 4098 + 4094 bytes are two whole encoder frames, as 4096 + 4096 are;
  // 20 frames' worth in uneven pieces.
  for (int i = 0; i < 10; i++) {
    put(4098, i * 20, 1000);
    put(4094, i * 20 + 10, 1000);
  }
  ASSERT_TRUE(c->wait([&] { return drained(); }));
  ASSERT_TRUE(c->wait([&] { return outputs() >= 19; }));
  // One more byte pair short of a frame gives nothing more.
  put(4094, 500, 1000);
  ASSERT_TRUE(c->wait([&] { return drained(); }));
  EXPECT_FALSE(c->wait([&] { return outputs() > 19; }, 1));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(19u, out.size());  // 20 encodes, the first primes the encoder
  for (auto& f : out) {
    ASSERT_GT(f.len, 7u);
    EXPECT_EQ(0xFF, f.bytes[0]);
    EXPECT_EQ(f.len, f.bytes.size());
  }
}

// An encoder that refused its set-up (a rate it does not take) fails every
// block, about 47 a second: the failure is written once, the repeats
// counted into one line when the stream ends; nothing goes out.
TEST_F(AudioTranscoder, AacEncoderThatFailsIsLoggedOnceNotPerBlock) {
  hu::LogCapture log;
  c->start();
  WfdAudioInfo info{WFD_AUDIO_CODEC_AAC, 64000, 12345, 2, &audio_lock};
  ASSERT_EQ(OMX_ErrorNone, c->set(OMX_IndexVendorWfdAudioInfo, &info));
  EXPECT_TRUE(log.contains("= AACEnc_Init()"));
  // 100 blocks: two seconds of stereo PCM.
  for (int i = 0; i < 100; i++) put(4096, i * 21, 1000);
  ASSERT_TRUE(consumed());
  EXPECT_EQ(0u, outputs());
  EXPECT_EQ(1u, log.find("= AACEnc_EncodeFrame()").size());
  c->to(OMX_StateIdle);
  c->to(OMX_StateLoaded);
  // The stream's end sums the repeats up.
  const auto lines = log.find("= AACEnc_EncodeFrame()");
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].text.find("ended after 100 times")) << lines[1].text;
}

TEST_F(AudioTranscoder, PausedFramesAreDroppedAndNothingGoesOut) {
  start(WFD_AUDIO_CODEC_LPCM);
  int32_t on = 1;
  ASSERT_EQ(OMX_ErrorNone, c->config(OMX_IndexVendorWfdPause, &on));
  for (int i = 0; i < 5; i++) put(1920, i * 10);
  ASSERT_TRUE(consumed());  // the last one too, before the pause ends
  EXPECT_EQ(0u, outputs());
  int32_t off = 0;
  ASSERT_EQ(OMX_ErrorNone, c->config(OMX_IndexVendorWfdPause, &off));
  put(1920, 100);
  ASSERT_TRUE(c->wait([&] { return outputs() == 1; }));
}

// ---- video source -----------------------------------------------------------------

struct Delivered {
  uintptr_t luma, cb;
  uint32_t ms, drawn;
};

class VideoSource : public ::testing::Test {
 protected:
  hu::test::TempRoot root;
  std::mutex mu;
  std::vector<Delivered> frames;
  std::atomic<uint32_t> started_at{0};
  std::unique_ptr<Component> c;

  void SetUp() override {
    ASSERT_EQ(0, sim_wdma_install());
    c = std::make_unique<Component>("OMX.qvr.video_source");
    c->on_vendor_event = [this](OMX_EVENTTYPE e, OMX_PTR) {
      if (e == OMX_EventVendorWfdCaptureStarted) started_at = sim_wdma_frames();
    };
    c->on_filled = [this](OMX_BUFFERHEADERTYPE* b) {
      WfdCapturedFrame* f = nullptr;
      memcpy(&f, b->pBuffer, sizeof f);
      std::lock_guard<std::mutex> l(mu);
      frames.push_back({f->planes[0], f->planes[1], f->time_ms, sim_wdma_frames()});
      free(f);
    };
  }
  void TearDown() override {
    c.reset();
    sim_wdma_uninstall();
  }
  size_t delivered() {
    std::lock_guard<std::mutex> l(mu);
    return frames.size();
  }
  WfdVideoInfo info(int32_t fps = 30) { return {1920, 1080, 640, 480, 4194304, fps, 15}; }
};

TEST_F(VideoSource, FirstTenCapturesAreThrownAwayAndBuffersRotate) {
  c->start();
  WfdVideoInfo vi = info();
  ASSERT_EQ(OMX_ErrorNone, c->set(OMX_IndexVendorWfdVideoInfo, &vi));
  ASSERT_TRUE(c->wait([&] { return delivered() >= 9; }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(10u, started_at.load());  // announced before the eleventh capture
  EXPECT_EQ(11u, frames[0].drawn);
  EXPECT_LT(frames[0].ms, 1000u);
  pmap_t ov{};
  ASSERT_EQ(0, pmap_get_info("overlay1", &ov));
  std::set<uintptr_t> seen;
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(0u, (frames[i].luma - ov.base) % 0x200000);
    EXPECT_EQ(frames[i].luma + 640 * 480, frames[i].cb);
    seen.insert(frames[i].luma);
  }
  EXPECT_EQ(8u, seen.size());
  EXPECT_EQ(frames[0].luma, frames[8].luma);  // the ninth reuses the first buffer
  for (size_t i = 1; i < frames.size(); i++) EXPECT_GE(frames[i].ms, frames[i - 1].ms);
}

TEST_F(VideoSource, BadParametersAndDeviceFaults) {
  hu::LogCapture log;
  WfdVideoInfo zero = info(0);
  EXPECT_EQ(OMX_ErrorBadParameter, c->set(OMX_IndexVendorWfdVideoInfo, &zero));
  EXPECT_EQ(OMX_ErrorBadParameter, c->set(OMX_IndexVendorWfdVideoInfo, nullptr));
  sim_wdma_set_missing(1);
  WfdVideoInfo vi = info();
  EXPECT_EQ((OMX_ERRORTYPE)-1, c->set(OMX_IndexVendorWfdVideoInfo, &vi));
  EXPECT_TRUE(log.contains("can't open[/dev/wdma]"));
  sim_wdma_set_missing(0);
  c->start();
  hu_dev_fail_request("/dev/wdma", SIM_WDMA_CAPTURE, EIO, 3);
  ASSERT_EQ(OMX_ErrorNone, c->set(OMX_IndexVendorWfdVideoInfo, &vi));
  ASSERT_TRUE(c->wait([&] { return delivered() >= 1; }));
  EXPECT_EQ(3u, log.find("QVR_WDMA_IOCTRL Error").size());
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(11u, frames[0].drawn);  // failed turns count no capture
}

// ---- video transcoder -----------------------------------------------------------

// Hands the transcoder an input buffer, with a captured frame of 320x240 in
// the overlay region or empty.
void feed_frame(Component& c, OMX_BUFFERHEADERTYPE* b, bool with_frame) {
  if (with_frame) {
    pmap_t ov{};
    ASSERT_EQ(0, pmap_get_info("overlay1", &ov));
    auto* f = static_cast<WfdCapturedFrame*>(calloc(1, sizeof(WfdCapturedFrame)));
    f->planes[0] = ov.base;
    f->planes[1] = ov.base + 320 * 240;
    f->planes[2] = ov.base + 320 * 240 * 5 / 4;
    memcpy(b->pBuffer, &f, sizeof f);
    b->nFilledLen = sizeof f;
  } else {
    b->nFilledLen = 0;
  }
  ASSERT_EQ(OMX_ErrorNone, c.comp()->EmptyThisBuffer(c.handle(), b));
}

TEST(VideoTranscoder, FirstUnitIsTheHeaderAndEmptyInputsGiveNothing) {
  hu::test::TempRoot root;
  ASSERT_EQ(0, simvpuenc::install());
  {
    // Declared before the component: its stop still hands buffers back.
    std::mutex mu;
    std::vector<std::pair<uintptr_t, uint32_t>> units;  // length, type
    std::vector<OMX_BUFFERHEADERTYPE*> free_in;
    Component c("OMX.qvr.video_transcoder");
    c.on_filled = [&](OMX_BUFFERHEADERTYPE* b) {
      WfdVideoAccessUnit au;
      memcpy(&au, b->pBuffer, sizeof au);
      std::lock_guard<std::mutex> l(mu);
      units.push_back({au.length, (uint32_t)((uint64_t)b->nTimeStamp >> 32)});
    };
    c.on_emptied = [&](OMX_BUFFERHEADERTYPE* b) {
      std::lock_guard<std::mutex> l(mu);
      free_in.push_back(b);
    };
    c.start();
    WfdVideoInfo vi{1920, 1080, 320, 240, 1048576, 30, 0};
    ASSERT_EQ(OMX_ErrorNone, c.set(OMX_IndexVendorWfdVideoInfo, &vi));
    omx_base_PortType* in = c.port(0);
    feed_frame(c, in->pBuffers[0], true);
    ASSERT_TRUE(c.wait([&] { std::lock_guard<std::mutex> l(mu); return units.size() == 1 && free_in.size() == 1; }));
    feed_frame(c, in->pBuffers[1], false);  // nothing to encode
    ASSERT_TRUE(c.wait([&] { std::lock_guard<std::mutex> l(mu); return free_in.size() == 2; }));
    feed_frame(c, in->pBuffers[2], true);
    ASSERT_TRUE(c.wait([&] { std::lock_guard<std::mutex> l(mu); return units.size() == 2; }));
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(2u, units.size());
    EXPECT_EQ(0u, units[0].second);
    EXPECT_LT(units[0].first, 100u);  // the sequence header
    EXPECT_GT(units[1].first, 0u);
    size_t headers = 0;
    for (auto& k : simvpuenc::commands()) headers += k.req == simvpuenc::kPutHeader;
    EXPECT_GE(headers, 1u);
  }
  simvpuenc::uninstall();
}

// An encoder that cannot open must not hold the captured frames: the source
// waits for every buffer to come home before the graph can stop.
TEST(VideoTranscoder, FramesGoBackWhenTheEncoderCannotOpen) {
  hu::test::TempRoot root;
  ASSERT_EQ(0, simvpuenc::install());
  simvpuenc::knobs().result[simvpuenc::kInit] = -3;
  {
    std::mutex mu;
    size_t units = 0, emptied = 0;
    Component c("OMX.qvr.video_transcoder");
    c.on_filled = [&](OMX_BUFFERHEADERTYPE*) {
      std::lock_guard<std::mutex> l(mu);
      units++;
    };
    c.on_emptied = [&](OMX_BUFFERHEADERTYPE* b) {
      std::lock_guard<std::mutex> l(mu);
      EXPECT_EQ(0u, b->nFilledLen);
      emptied++;
    };
    c.start();
    // A frame that arrives before the encoder has been asked to open waits.
    omx_base_PortType* in = c.port(0);
    feed_frame(c, in->pBuffers[0], true);
    WfdVideoInfo vi{1920, 1080, 320, 240, 1048576, 30, 0};
    EXPECT_NE(OMX_ErrorNone, c.set(OMX_IndexVendorWfdVideoInfo, &vi));
    feed_frame(c, in->pBuffers[1], true);
    feed_frame(c, in->pBuffers[2], true);
    ASSERT_TRUE(c.wait([&] { std::lock_guard<std::mutex> l(mu); return emptied == 3; }));
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(0u, units);
  }
  simvpuenc::uninstall();
}

}  // namespace

// ---- TS muxer -------------------------------------------------------------------

namespace {

// An RTP session sending to a UDP socket of ours on loopback.
struct RtpLoop {
  int fd = -1;
  RtpSession* session = nullptr;
  bool open(int receive_buffer = 0) {
    ortp_init();
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0)
      return false;
    session = rtp_session_new(RTP_SESSION_SENDONLY);
    rtp_session_set_local_addr(session, "127.0.0.1", -1, -1);
    rtp_session_set_remote_addr(session, "127.0.0.1", ntohs(a.sin_port));
    return true;
  }
  ~RtpLoop() {
    if (session) rtp_session_destroy(session);
    if (fd >= 0) close(fd);
  }
};

// The TS muxer (AAC audio) sending on an RTP session; buffers counted as
// they come back.
struct MuxerOnRtp {
  pthread_mutex_t audio_lock = PTHREAD_MUTEX_INITIALIZER;
  std::mutex mu;
  int returned = 0;
  Component c{"OMX.qvr.tsmuxer"};
  bool start(RtpSession* s) {
    c.on_emptied = [this](OMX_BUFFERHEADERTYPE*) {
      std::lock_guard<std::mutex> g(mu);
      returned++;
    };
    c.start();
    WfdAudioInfo info{WFD_AUDIO_CODEC_AAC, 64000, 48000, 2, &audio_lock};
    return c.set(OMX_IndexVendorWfdAudioInfo, &info) == OMX_ErrorNone &&
           c.set(OMX_IndexVendorWfdRtpSession, s) == OMX_ErrorNone;
  }
  void feed(int port, int i, const void* payload, size_t n, uint64_t stamp) {
    OMX_BUFFERHEADERTYPE* b = c.port(port)->pBuffers[i];
    memcpy(b->pBuffer, payload, n);
    b->nFilledLen = (OMX_U32)n;
    b->nTimeStamp = (OMX_TICKS)stamp;
    ASSERT_EQ(OMX_ErrorNone, c.comp()->EmptyThisBuffer(c.handle(), b));
  }
  bool waitReturned(int n) {
    return c.wait([&] {
      std::lock_guard<std::mutex> g(mu);
      return returned == n;
    });
  }
};

// One access unit of a key picture (type 0), 3000 bytes.
std::vector<uint8_t> keyUnit() {
  std::vector<uint8_t> au(3000, 0x55);
  au[0] = au[1] = au[2] = 0;
  au[3] = 1;
  return au;
}

TEST(TsMuxer, EmptyAudioBuffersAreIgnoredAndUnitsGoOutAsRtp) {
  hu::test::TempRoot root;
  RtpLoop rtp;
  ASSERT_TRUE(rtp.open());
  int fd = rtp.fd;
  RtpSession* s = rtp.session;
  queue_t empty_q;
  qinit(&empty_q);
  {
    MuxerOnRtp m;
    ASSERT_TRUE(m.start(s));
    void* none = nullptr;
    queue_t* q = &empty_q;
    m.feed(0, 0, &none, sizeof none, 0);  // no queue address
    m.feed(0, 1, &q, sizeof q, 0);        // a queue with nothing on it
    m.feed(0, 2, &none, 0, 0);            // nothing at all
    ASSERT_TRUE(m.waitReturned(3));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0));  // nothing muxed, nothing sent
    // One access unit (key picture, type 0) goes out in whole packets.
    std::vector<uint8_t> au = keyUnit();
    WfdVideoAccessUnit unit{au.data(), au.size()};
    m.feed(1, 0, &unit, sizeof unit, 40);
    std::vector<uint8_t> buf(2048);
    size_t got = 0;
    while (got < 3000) {
      p = {fd, POLLIN, 0};
      ASSERT_EQ(1, poll(&p, 1, 30000));
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 12);
      EXPECT_EQ(33, buf[1] & 0x7F);
      EXPECT_EQ(0u, (size_t)(n - 12) % 188);
      got += (size_t)n - 12;
    }
  }
}

// A sink whose address is gone: every packet's send fails at once (here a
// broadcast address the socket may not send to). The RTP library's error is
// logged when it starts, counted rather than written per packet, and its end
// logged with the count once packets go out again.
TEST(TsMuxer, SendErrorsToAGoneSinkAreCountedNotLoggedPerPacket) {
  hu::test::TempRoot root;
  hu::VirtualClock clock;  // stands still: no count line falls due
  hu::LogCapture log;
  RtpLoop rtp;
  ASSERT_TRUE(rtp.open());
  wfd_rtp_log_install();
  const int port = [&] {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(rtp.fd, reinterpret_cast<sockaddr*>(&a), &l);
    return (int)ntohs(a.sin_port);
  }();
  ASSERT_EQ(0, rtp_session_set_remote_addr(rtp.session, "255.255.255.255", port));
  constexpr int kUnits = 20;  // a packet or more each
  {
    MuxerOnRtp m;
    ASSERT_TRUE(m.start(rtp.session));
    const std::vector<uint8_t> au = keyUnit();
    WfdVideoAccessUnit unit{au.data(), au.size()};
    auto feed = [&](int n) {
      m.feed(1, 0, &unit, sizeof unit, 40 * (uint64_t)n);
      ASSERT_TRUE(m.waitReturned(n));
    };
    for (int i = 1; i <= kUnits; i++) feed(i);
    // Every unit tried at least one packet (the library counts tries).
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         rtp_session_get_stats(rtp.session)->packet_sent < (uint64_t)kUnits;) {
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(1u, log.find("error sending", "ortp").size());

    // The sink is back: the next unit arrives, and the run of errors ends.
    ASSERT_EQ(0, rtp_session_set_remote_addr(rtp.session, "127.0.0.1", port));
    feed(kUnits + 1);
    pollfd p{rtp.fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 30000));
  }
  const auto lines = log.find("error sending", "ortp");
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(ANDROID_LOG_ERROR, lines[0].priority);
  EXPECT_EQ(std::string::npos, lines[0].text.find(" [ended"));
  const std::string ended = " [ended after ";
  const size_t at = lines[1].text.find(ended);
  ASSERT_NE(std::string::npos, at) << lines[1].text;
  EXPECT_GE(atoi(lines[1].text.c_str() + at + ended.size()), kUnits);
}

}  // namespace

// ---- TS muxer timing ---------------------------------------------------------------

namespace {

// Frames reach the muxer a little after their capture, as the transcoders
// deliver them: video 15-25 ms after capture, AAC a frame (21.3 ms) and one
// transcoder turn (10 ms) after its first sample. On a virtual clock each
// frame goes out before time moves on, so the RTP time stamps are the
// frames' arrival in the sink. The sink's clock follows the PCR; every
// frame must be whole in it at least the decoding lead, less what it waited
// for above, before its time stamp.
TEST(TsMuxer, TimeStampsLeadTheCaptureClockOfThePcrByTheDecodingLead) {
  hu::test::TempRoot root;
  const tstest::Media& media = tstest::media();
  ASSERT_FALSE(media.video.empty());
  ASSERT_FALSE(media.audio.empty());
  hu::VirtualClock vclock;
  RtpLoop rtp;
  ASSERT_TRUE(rtp.open(8 << 20));
  int fd = rtp.fd;
  RtpSession* s = rtp.session;
  pthread_mutex_t audio_lock = PTHREAD_MUTEX_INITIALIZER;
  queue_t aq;
  qinit(&aq);

  // What was sent: the stream, and per 188-byte packet its RTP time stamp.
  std::vector<uint8_t> ts;
  std::vector<uint32_t> arrival;
  auto receive = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 12) return false;
    uint32_t stamp = (uint32_t)buf[4] << 24 | (uint32_t)buf[5] << 16 | (uint32_t)buf[6] << 8 | buf[7];
    ts.insert(ts.end(), buf + 12, buf + n);
    arrival.insert(arrival.end(), (size_t)(n - 12) / 188, stamp);
    return true;
  };
  // Whole when the PES with this PTS has arrived to its announced length.
  auto whole = [&](uint32_t pid, int64_t pts) {
    size_t have = 0, want = 0;
    for (auto& k : tstest::packets(ts)) {
      if (k.pid != pid || !k.payload) continue;
      if (k.pusi) {
        if (want) return false;
        if (tstest::pes_pts(k.data) != pts) continue;
        want = 6 + ((size_t)k.data[4] << 8 | k.data[5]);
      }
      if (want) have += k.data.size();
      if (want && have >= want) return true;
    }
    return false;
  };

  struct Event {
    int64_t at_ms;
    bool video;
    size_t index;
  };
  std::vector<Event> events;
  constexpr int64_t kAudioStart = 450;  // ticks: the first PCM came 5 ms after capture started
  for (size_t k = 0; k < media.video.size(); k++)
    events.push_back({(int64_t)media.video[k].ms + 15 + 5 * (int64_t)(k % 3), true, k});
  for (size_t n = 0; n < media.audio.size(); n++)
    events.push_back({(kAudioStart + 1920 * (int64_t)(n + 1) + 89) / 90 + 10, false, n});
  std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.at_ms < y.at_ms; });

  const int64_t lead = 90 * WFD_DECODING_LEAD_MS;
  {
    std::mutex mu;
    std::set<OMX_BUFFERHEADERTYPE*> home;
    Component c("OMX.qvr.tsmuxer");
    c.on_emptied = [&](OMX_BUFFERHEADERTYPE* b) {
      std::lock_guard<std::mutex> g(mu);
      home.insert(b);
    };
    c.start();
    for (int port = 0; port < 2; port++)
      for (int i = 0; i < 4; i++) home.insert(c.port(port)->pBuffers[i]);
    WfdAudioInfo info{WFD_AUDIO_CODEC_AAC, 64000, 48000, 2, &audio_lock};
    ASSERT_EQ(OMX_ErrorNone, c.set(OMX_IndexVendorWfdAudioInfo, &info));
    ASSERT_EQ(OMX_ErrorNone, c.set(OMX_IndexVendorWfdRtpSession, s));
    // A free buffer of the port.
    auto take = [&](int port) {
      OMX_BUFFERHEADERTYPE* b = nullptr;
      EXPECT_TRUE(c.wait([&] {
        std::lock_guard<std::mutex> g(mu);
        for (int i = 0; i < 4 && !b; i++)
          if (home.erase(c.port(port)->pBuffers[i])) b = c.port(port)->pBuffers[i];
        return b != nullptr;
      }));
      return b;
    };
    int64_t now = 0;
    for (const Event& e : events) {
      vclock.advance_ms(e.at_ms - now);
      now = e.at_ms;
      int64_t pts;
      if (e.video) {
        const tstest::Frame& f = media.video[e.index];
        OMX_BUFFERHEADERTYPE* b = take(1);
        ASSERT_NE(nullptr, b);
        WfdVideoAccessUnit unit{f.bytes.data(), f.bytes.size()};
        memcpy(b->pBuffer, &unit, sizeof unit);
        b->nFilledLen = sizeof unit;
        b->nTimeStamp = (OMX_TICKS)((uint64_t)(f.key ? 0 : 1) << 32 | f.ms);
        ASSERT_EQ(OMX_ErrorNone, c.comp()->EmptyThisBuffer(c.handle(), b));
        pts = 135000 + 90 * (int64_t)f.ms + lead;
      } else {
        const tstest::Frame& f = media.audio[e.index];
        mblk_t* m = allocb(f.bytes.size(), 0);
        memcpy(m->b_wptr, f.bytes.data(), f.bytes.size());
        m->b_wptr += f.bytes.size();
        m->reserved1 = (uint32_t)f.bytes.size();
        int64_t ticks = kAudioStart + 1920 * (int64_t)e.index;
        wfd_audio_frame_set_time(m, ticks);
        pthread_mutex_lock(&audio_lock);
        putq(&aq, m);
        pthread_mutex_unlock(&audio_lock);
        OMX_BUFFERHEADERTYPE* b = take(0);
        ASSERT_NE(nullptr, b);
        queue_t* q = &aq;
        memcpy(b->pBuffer, &q, sizeof q);
        b->nFilledLen = sizeof q;
        ASSERT_EQ(OMX_ErrorNone, c.comp()->EmptyThisBuffer(c.handle(), b));
        pts = 135000 + ticks + lead;
      }
      // Sent before time moves on.
      uint32_t pid = e.video ? 0x1011 : 0x1100;
      while (!whole(pid, pts)) ASSERT_TRUE(receive(30000)) << "frame at " << e.at_ms << " ms never whole";
    }
  }

  // Our reader: the PCR is the capture clock (the PTS less the lead of the
  // video frame it leads); PTS - clock at each frame's last byte.
  auto pk = tstest::packets(ts);
  ASSERT_EQ(pk.size(), arrival.size());
  struct Open {
    int64_t pts = -1;
    int64_t clock_at_last = -1;  // the sink's clock when its last byte came
  };
  std::map<uint32_t, Open> open;
  std::map<uint32_t, std::vector<int64_t>> pts_of, margin_of;
  int64_t pcr = -1;
  uint32_t pcr_at = 0;
  auto close_pes = [&](uint32_t pid) {
    Open& o = open[pid];
    if (o.pts >= 0 && o.clock_at_last >= 0) margin_of[pid].push_back(o.pts - o.clock_at_last);
  };
  for (size_t i = 0; i < pk.size(); i++) {
    const auto& k = pk[i];
    if (k.has_pcr) {
      ASSERT_LT(i + 1, pk.size());
      pcr = k.pcr;
      // The clock of the frame it leads: a video frame's capture time; where
      // an audio frame carries one, the video's last clock moved on by the
      // audio's own: within a frame of the audio's first sample.
      int64_t clock = tstest::pes_pts(pk[i + 1].data) - lead;
      if (pk[i + 1].pid == 0x1011) {
        EXPECT_EQ(clock, pcr) << "packet " << i;
      } else {
        EXPECT_NEAR(clock, pcr, 1920 + 90) << "packet " << i;
      }
      pcr_at = arrival[i];
    }
    if ((k.pid != 0x1011 && k.pid != 0x1100) || !k.payload) continue;
    if (k.pusi) {
      close_pes(k.pid);
      open[k.pid].pts = tstest::pes_pts(k.data);
      pts_of[k.pid].push_back(open[k.pid].pts);
    }
    if (pcr >= 0) open[k.pid].clock_at_last = pcr + (int64_t)(int32_t)(arrival[i] - pcr_at);
  }
  close_pes(0x1011);
  close_pes(0x1100);
  ASSERT_EQ(media.video.size(), pts_of[0x1011].size());
  ASSERT_EQ(media.audio.size(), pts_of[0x1100].size());
  for (size_t k = 0; k < media.video.size(); k++)
    EXPECT_EQ(135000 + 90 * (int64_t)media.video[k].ms + lead, pts_of[0x1011][k]) << k;
  for (size_t n = 0; n < media.audio.size(); n++)
    EXPECT_EQ(135000 + kAudioStart + 1920 * (int64_t)n + lead, pts_of[0x1100][n]) << n;
  // The video frames wait at most 10 ms longer than the one with the PCR;
  // the AAC frames a frame and a turn, less the video's own 15 ms.
  for (uint32_t pid : {0x1011u, 0x1100u}) {
    ASSERT_FALSE(margin_of[pid].empty());
    int64_t least = *std::min_element(margin_of[pid].begin(), margin_of[pid].end());
    EXPECT_GE(least, lead - 90 * (pid == 0x1011 ? 10 : 20)) << std::hex << pid << std::dec << ": " << least / 90
                                                             << " ms";
  }
  // ffprobe reads the same time stamps.
  std::string path = root.dir() + "/lead.ts";
  tstest::write_file(path, ts);
  auto by_index = tstest::probe_pts(path);
  std::map<uint32_t, std::vector<int64_t>> probe{{0x1011, by_index[0]}, {0x1100, by_index[1]}};
  EXPECT_EQ(pts_of[0x1011], probe[0x1011]);
  EXPECT_EQ(pts_of[0x1100], probe[0x1100]);
}

}  // namespace
