// Session steps on the whole graph: pause, key-frame requests, bit rate,
// repeated sessions and the API's guards.
#include <dirent.h>
#include <hu/logcapture.h>

#include <random>

#include "graph_fixture.h"

using namespace wfdtest;

namespace {

int count_dir(const char* path) {
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// Encode commands the simulated driver has seen, with the words we check.
struct Enc {
  uintptr_t force_i, flags, kbps, type;
};
std::vector<Enc> encodes() {
  std::vector<Enc> out;
  for (auto& c : simvpuenc::commands())
    if (c.req == simvpuenc::kEncode && c.sent.size() > 11 && c.answered.size() > 23)
      out.push_back({c.sent[4], c.sent[10], c.sent[11], c.answered[23]});
  return out;
}

class WfdSession : public ::testing::Test {
 protected:
  Devices dev;
  Receiver rx;
  WfdSourceConfig cfg{};
  void TearDown() override { QVR_WFD_SOURCE_Stop(&cfg); }
  bool encodes_reach(size_t n) {
    return rx.wait([&](const std::vector<RtpPacket>&) { return encodes().size() >= n; });
  }
};

TEST_F(WfdSession, PauseStopsCapturesAndDropsPcmUntilResumed) {
  cfg = config_720p(WFD_AUDIO_CODEC_AAC);
  start_session(cfg, rx.port());
  ASSERT_TRUE(rx.wait([](const std::vector<RtpPacket>&) { return sim_wdma_frames() > 15; }));
  // The session the muxer sends through is not replaced while playing.
  RtpSession* playing = cfg.rtp_session;
  EXPECT_EQ(-1, QVR_WFD_SOURCE_Setup_RTP_Session(&cfg, 2000, "127.0.0.1", rx.port()));
  EXPECT_EQ(playing, cfg.rtp_session);
  ASSERT_EQ(0, QVR_WFD_SOURCE_Pause(1));
  uint32_t f0 = sim_wdma_frames();
  // At most the capture already under way completes.
  EXPECT_FALSE(rx.wait([&](const std::vector<RtpPacket>&) { return sim_wdma_frames() > f0 + 1; }, 1));
  std::vector<int16_t> pcm(960, 100);
  for (int i = 0; i < 20; i++) QVR_WFD_SOURCE_WriteAudioFrame(pcm.data(), 1920, 0);
  // Pulled and dropped while paused: the queue does not grow.
  EXPECT_TRUE(rx.wait([](const std::vector<RtpPacket>&) { return qvr_omx_wfd_source_pcm_queued() == 0; }));
  ASSERT_EQ(0, QVR_WFD_SOURCE_Pause(0));
  EXPECT_TRUE(rx.wait([&](const std::vector<RtpPacket>&) { return sim_wdma_frames() > f0 + 5; }));
}

TEST_F(WfdSession, KeyFrameRequestsAndBitRateReachTheEncoder) {
  cfg = config_720p(WFD_AUDIO_CODEC_AAC);
  cfg.key_frame_interval = 0;  // no periodic key frames: only requested ones
  start_session(cfg, rx.port());
  ASSERT_TRUE(encodes_reach(5));
  size_t n0 = encodes().size();
  // Two requests before the next frame make one key frame.
  ASSERT_EQ(0, QVR_WFD_SOURCE_Video_Recovery());
  ASSERT_EQ(0, QVR_WFD_SOURCE_Video_Recovery());
  ASSERT_TRUE(encodes_reach(n0 + 6));
  auto e = encodes();
  int forced = 0;
  size_t at = 0;
  for (size_t i = n0; i < e.size(); i++)
    if (e[i].force_i) forced++, at = i;
  EXPECT_EQ(1, forced);
  EXPECT_LE(at, n0 + 1);  // the next frame (or the one already under way)
  EXPECT_EQ(0u, e[at].type);

  // A new rate reaches the driver in kbit/s, once.
  EXPECT_EQ(4194304, QVR_WFD_SOURCE_GetBitrate());
  size_t n1 = e.size();
  ASSERT_EQ(0, QVR_WFD_SOURCE_SetBitrate(2097152));
  ASSERT_TRUE(encodes_reach(n1 + 4));
  e = encodes();
  int changes = 0;
  for (size_t i = n1; i < e.size(); i++)
    if (e[i].flags == 0x23) {
      changes++;
      EXPECT_EQ(2048u, e[i].kbps);
    }
  EXPECT_EQ(1, changes);
  EXPECT_EQ(2097152, QVR_WFD_SOURCE_GetBitrate());
  // The same rate again changes nothing.
  size_t n2 = e.size();
  ASSERT_EQ(0, QVR_WFD_SOURCE_SetBitrate(2097152));
  ASSERT_TRUE(encodes_reach(n2 + 3));
  e = encodes();
  for (size_t i = n2; i < e.size(); i++) EXPECT_NE(0x23u, e[i].flags);
}

TEST_F(WfdSession, ThreeSessionsInARowLeaveNoThreadsOrDescriptors) {
  int threads = -1, fds = -1;
  for (int s = 0; s < 3; s++) {
    cfg = config_720p(s == 1 ? WFD_AUDIO_CODEC_LPCM : WFD_AUDIO_CODEC_AAC);
    size_t before = rx.count();
    start_session(cfg, rx.port());
    {
      ToneWriter tone(rx, 1000.0);
      ASSERT_TRUE(rx.wait([&](const std::vector<RtpPacket>& v) { return v.size() > before + 50; })) << s;
    }
    ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
    EXPECT_EQ(nullptr, cfg.rtp_session);
    EXPECT_EQ(WFD_GRAPH_NONE, qvr_omx_wfd_source_get_state());
    if (s == 0) {
      threads = count_dir("/proc/self/task");
      fds = count_dir("/proc/self/fd");
    } else {
      EXPECT_EQ(threads, count_dir("/proc/self/task")) << s;
      EXPECT_EQ(fds, count_dir("/proc/self/fd")) << s;
    }
  }
}

TEST_F(WfdSession, StopAfterInitWithoutStartAndInitOverALeftGraph) {
  hu::LogCapture log;
  cfg = config_720p(WFD_AUDIO_CODEC_AAC);
  ASSERT_EQ(0, QVR_WFD_SOURCE_Init(&cfg));
  // A session that ended between the answer to M4 and SETUP.
  ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  EXPECT_EQ(WFD_GRAPH_NONE, qvr_omx_wfd_source_get_state());
  EXPECT_FALSE(log.contains("already stoped!!"));
  ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  EXPECT_TRUE(log.contains("already stoped!!", "WFD_Source"));
  // Init over a graph still present takes the old one down first.
  ASSERT_EQ(0, QVR_WFD_SOURCE_Init(&cfg));
  ASSERT_EQ(0, QVR_WFD_SOURCE_Setup_RTP_Session(&cfg, 2000, "127.0.0.1", rx.port()));
  // A second set-up while nothing plays replaces the session.
  ASSERT_EQ(0, QVR_WFD_SOURCE_Setup_RTP_Session(&cfg, 2000, "127.0.0.1", rx.port()));
  ASSERT_NE(nullptr, cfg.rtp_session);
  ASSERT_EQ(0, QVR_WFD_SOURCE_Init(&cfg));
  EXPECT_EQ(WFD_GRAPH_IDLE, qvr_omx_wfd_source_get_state());
  // Stop with an idle graph and a session takes both down.
  ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  EXPECT_EQ(nullptr, cfg.rtp_session);
  EXPECT_EQ(WFD_GRAPH_NONE, qvr_omx_wfd_source_get_state());
}

TEST_F(WfdSession, RtpSessionOnAPortInUseFailsAndKeepsNothing) {
  cfg = config_720p(WFD_AUDIO_CODEC_AAC);
  ASSERT_EQ(0, QVR_WFD_SOURCE_Init(&cfg));
  // The test holds the port (without address reuse), so the session's bind
  // cannot have it.
  int held = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t len = sizeof a;
  ASSERT_EQ(0, getsockname(held, reinterpret_cast<sockaddr*>(&a), &len));
  int port = ntohs(a.sin_port);
  int fds = count_dir("/proc/self/fd");
  EXPECT_EQ(-1, QVR_WFD_SOURCE_Setup_RTP_Session(&cfg, port, "127.0.0.1", rx.port()));
  EXPECT_EQ(nullptr, cfg.rtp_session);
  EXPECT_EQ(nullptr, cfg.rtp_event_queue);
  EXPECT_EQ(fds, count_dir("/proc/self/fd"));
  // The port given back, the same call succeeds.
  close(held);
  EXPECT_EQ(0, QVR_WFD_SOURCE_Setup_RTP_Session(&cfg, port, "127.0.0.1", rx.port()));
  EXPECT_NE(nullptr, cfg.rtp_session);
}

TEST_F(WfdSession, StopBeforeTheRtpSessionReachedTheMuxer) {
  cfg = config_720p(WFD_AUDIO_CODEC_LPCM);
  ASSERT_EQ(0, QVR_WFD_SOURCE_Init(&cfg));
  ASSERT_EQ(0, QVR_WFD_SOURCE_Start());
  ASSERT_EQ(0, QVR_WFD_SOURCE_SendVideoInfo());
  ASSERT_EQ(0, QVR_WFD_SOURCE_SendAudioInfo());
  ToneWriter tone(rx, 1000.0);
  // Frames flow to the muxer, which has nowhere to send them yet.
  ASSERT_TRUE(encodes_reach(8));
  tone.stop();
  ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  EXPECT_EQ(WFD_GRAPH_NONE, qvr_omx_wfd_source_get_state());
  EXPECT_EQ(0u, rx.count());
}

TEST_F(WfdSession, StopsWhenTheEncoderCannotOpen) {
  hu::LogCapture log;
  simvpuenc::knobs().result[simvpuenc::kInit] = -3;
  cfg = config_720p(WFD_AUDIO_CODEC_AAC);
  ASSERT_EQ(0, QVR_WFD_SOURCE_Init(&cfg));
  ASSERT_EQ(0, QVR_WFD_SOURCE_Setup_RTP_Session(&cfg, 2000, "127.0.0.1", rx.port()));
  ASSERT_EQ(0, QVR_WFD_SOURCE_Start());
  // The caller hears of it; a graph it does not stop at once still runs.
  EXPECT_NE(0, QVR_WFD_SOURCE_SendVideoInfo());
  ASSERT_EQ(0, QVR_WFD_SOURCE_SendAudioInfo());
  ASSERT_EQ(0, QVR_WFD_SOURCE_SetRTPSession(cfg.rtp_session));
  EXPECT_TRUE(log.contains("QVR VENC Init Fail"));
  // Captures go on past every buffer of the source and the transcoder:
  // the frames come back dropped.
  ASSERT_TRUE(rx.wait([](const std::vector<RtpPacket>&) { return sim_wdma_frames() > 10 + 8 + 4; }));
  ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  EXPECT_EQ(WFD_GRAPH_NONE, qvr_omx_wfd_source_get_state());
  EXPECT_TRUE(encodes().empty());
}

TEST_F(WfdSession, CallsWithoutASessionAreRefused) {
  hu::LogCapture log;
  EXPECT_EQ((int32_t)OMX_ErrorInvalidState, QVR_WFD_SOURCE_Start());
  EXPECT_EQ((int32_t)OMX_ErrorInvalidState, QVR_WFD_SOURCE_Pause(1));
  EXPECT_EQ((int32_t)OMX_ErrorInvalidState, QVR_WFD_SOURCE_Video_Recovery());
  EXPECT_EQ((int32_t)OMX_ErrorInvalidState, QVR_WFD_SOURCE_SendVideoInfo());
  EXPECT_EQ((int32_t)OMX_ErrorInvalidState, QVR_WFD_SOURCE_SendAudioInfo());
  EXPECT_EQ((int32_t)OMX_ErrorInvalidState, QVR_WFD_SOURCE_SetRTPSession(nullptr));
  EXPECT_EQ((int32_t)OMX_ErrorInvalidState, QVR_WFD_SOURCE_SetBitrate(1000));
  EXPECT_EQ((int32_t)OMX_ErrorInvalidState, QVR_WFD_SOURCE_GetBitrate());
  int16_t pcm[960] = {};
  EXPECT_EQ(0, QVR_WFD_SOURCE_WriteAudioFrame(pcm, 1920, 0));  // dropped quietly
  EXPECT_FALSE(log.find("not initialised", "WFD_Source").empty());
}

TEST_F(WfdSession, StartOutsideIdleLeavesTheGraphAlone) {
  hu::LogCapture log;
  cfg = config_720p(WFD_AUDIO_CODEC_AAC);
  ASSERT_EQ(0, qvr_omx_wfd_source_omxil_init(&cfg));
  ASSERT_EQ(0, qvr_omx_wfd_source_load_component());
  ASSERT_EQ(WFD_GRAPH_LOADED, qvr_omx_wfd_source_get_state());
  EXPECT_EQ((int32_t)OMX_ErrorInvalidState, QVR_WFD_SOURCE_Start());
  EXPECT_TRUE(log.contains("qvr_omx_wfd_source_makestate_executing say : OMX_ErrorInvalidState"));
  EXPECT_EQ(WFD_GRAPH_LOADED, qvr_omx_wfd_source_get_state());
  // Stop takes a loaded graph down as well.
  EXPECT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  EXPECT_EQ(WFD_GRAPH_NONE, qvr_omx_wfd_source_get_state());
}

TEST_F(WfdSession, ComponentsAreFoundByNamePrefix) {
  struct Case {
    const char* name;
    int32_t result;
    const char* made;
  } const cases[] = {
      {"OMX.qvr.video_source", 0, "OMX.qvr.video_source"},
      {"OMX.qvr.video", 0, "OMX.qvr.video_source"},  // the first row that matches
      {"OMX.qvr.ts", 0, "OMX.qvr.tsmuxer"},
      {"OMX.qvr.audio_transcoder", 0, "OMX.qvr.audio_transcoder"},
      {"OMX.qvr.nothing", (int32_t)OMX_ErrorComponentNotFound, nullptr},
      {"OMX.qvr.tsmuxer.longer", (int32_t)OMX_ErrorComponentNotFound, nullptr},
  };
  for (const auto& c : cases) {
    OMX_HANDLETYPE h = nullptr;
    EXPECT_EQ(c.result, qvr_omx_wfd_source_gethandle(&h, c.name, nullptr, &vsourcecallbacks)) << c.name;
    if (!c.made) {
      EXPECT_EQ(nullptr, h);
      continue;
    }
    ASSERT_NE(nullptr, h);
    char name[OMX_MAX_STRINGNAME_SIZE];
    OMX_VERSIONTYPE v1, v2;
    auto* comp = static_cast<OMX_COMPONENTTYPE*>(h);
    ASSERT_EQ(OMX_ErrorNone, comp->GetComponentVersion(h, name, &v1, &v2, nullptr));
    EXPECT_STREQ(c.made, name);
    EXPECT_EQ(0, qvr_omx_wfd_source_freehandle(h));
  }
}

TEST_F(WfdSession, PcmQueueIsBoundedAndDropsTheOldest) {
  hu::LogCapture log;
  cfg = config_720p(WFD_AUDIO_CODEC_AAC);
  ASSERT_EQ(0, QVR_WFD_SOURCE_Init(&cfg));
  // Before the capture starts every frame is dropped.
  std::vector<int16_t> pcm(960, 7);
  QVR_WFD_SOURCE_WriteAudioFrame(pcm.data(), 1920, 0);
  EXPECT_EQ(0, qvr_omx_wfd_source_pcm_queued());
  // The capture started (as the video source reports it); nothing pulls.
  qvr_omx_wfd_source_vsourceEventHandler(nullptr, nullptr, OMX_EventVendorWfdCaptureStarted, 0, 0, nullptr);
  for (int i = 0; i < 600; i++) QVR_WFD_SOURCE_WriteAudioFrame(pcm.data(), 1920, 0);
  EXPECT_EQ(512, qvr_omx_wfd_source_pcm_queued());
  EXPECT_EQ(88u, qvr_omx_wfd_source_pcm_dropped());
  EXPECT_EQ(1u, log.find("PCM queue full").size());  // once per burst
  // Large frames: the byte bound holds too.
  std::vector<uint8_t> big(300000, 1);
  for (int i = 0; i < 5; i++) QVR_WFD_SOURCE_WriteAudioFrame(big.data(), (int32_t)big.size(), 0);
  EXPECT_LE(qvr_omx_wfd_source_pcm_queued(), 4);
  // The oldest goes first: the frame handed out is the oldest kept one.
  WfdPcmFrame* f = nullptr;
  qvr_omx_wfd_source_atranscoderEventHandler(nullptr, nullptr, OMX_EventVendorWfdPcmRequest, 0, 0, &f);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(300000, f->length);
  free(f->data);
  free(f);
}

// The service stops the session on its RTSP thread while a client thread
// writes audio or changes the stream: each call ends with its answer or
// finds no session, and the stop takes down nothing a call still uses.
TEST_F(WfdSession, StopWhileCallsRunOnAnotherThread) {
  const int32_t kNoSession = (int32_t)OMX_ErrorInvalidState;
  struct Case {
    const char* name;
    bool play;  // the session plays (else its graph stays idle)
    // One call of the client: 0, a positive answer, or kNoSession.
    std::function<int32_t(int i)> call;
  };
  std::vector<int16_t> pcm(960 * 2, 100);
  const Case cases[] = {
      {"audio", true, [&](int) { return QVR_WFD_SOURCE_WriteAudioFrame(pcm.data(), 3840, 0); }},
      {"controls", true,
       [](int i) {
         switch (i % 6) {
           case 0: return QVR_WFD_SOURCE_SetBitrate(2000000 + 1000 * (i % 7));
           case 1: return QVR_WFD_SOURCE_GetBitrate();
           case 2: return QVR_WFD_SOURCE_Pause(1);
           case 3: return QVR_WFD_SOURCE_Pause(0);
           case 4: return QVR_WFD_SOURCE_Video_Recovery();
           default: {
             // The audio information is in place: a repeat is refused.
             const int32_t r = QVR_WFD_SOURCE_SendAudioInfo();
             return r == (int32_t)OMX_ErrorIncorrectStateOperation ? 0 : r;
           }
         }
       }},
      // The start waits for every component of the idle graph.
      {"start", false, [](int i) { return i == 0 ? QVR_WFD_SOURCE_Start() : QVR_WFD_SOURCE_GetBitrate(); }},
  };
  std::mt19937 rng(162);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; round++) {
      cfg = config_720p(WFD_AUDIO_CODEC_LPCM);
      cfg.output_width = 320;  // a small picture: the rounds are about the calls
      cfg.output_height = 240;
      if (c.play) {
        ASSERT_NO_FATAL_FAILURE(start_session(cfg, rx.port()));
      } else {
        ASSERT_EQ(0, QVR_WFD_SOURCE_Init(&cfg));
      }
      std::atomic<int> done{0}, strange{0}, after_stop{0};
      std::atomic<bool> stopped{false}, quit{false};
      std::thread client([&] {
        for (int i = 0; !quit.load(); i++) {
          const bool was_stopped = stopped.load();
          int32_t r = c.call(i);
          bool fine = was_stopped ? (r == kNoSession || r == 0) : (r >= 0 || r == kNoSession);
          if (!fine) strange.store(r);
          if (was_stopped) after_stop.fetch_add(1);
          done.fetch_add(1);
        }
      });
      const int k = (int)(rng() % 40);
      const int64_t deadline = hu_clock_monotonic_ns() + 30'000'000'000;
      while (done.load() < k && hu_clock_monotonic_ns() < deadline) std::this_thread::yield();
      for (unsigned spin = rng() % 20000; spin > 0; spin--) std::atomic_signal_fence(std::memory_order_seq_cst);
      EXPECT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
      stopped.store(true);
      while (after_stop.load() < 3 && hu_clock_monotonic_ns() < deadline) std::this_thread::yield();
      quit.store(true);
      client.join();
      EXPECT_EQ(strange.load(), 0) << "round " << round;
      EXPECT_GE(after_stop.load(), 3);
      EXPECT_EQ(WFD_GRAPH_NONE, qvr_omx_wfd_source_get_state());
      EXPECT_EQ(nullptr, cfg.rtp_session);
    }
  }
}

}  // namespace
