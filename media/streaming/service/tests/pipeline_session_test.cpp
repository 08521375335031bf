// A whole session of wfdsourced on the real capture and streaming pipeline
// and its simulated devices: the scripted sink captures the RTP stream, a
// client sends a tone, ffprobe reads the capture back.
#include <gtest/gtest.h>

#if HU_HAVE_WFDSRCCTL
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <InterfaceClient.h>
#include <hu/forkserver.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <husim/wfdsink.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace android;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace

TEST(PipelineSession, StreamsH264AndAacToTheSinkThenASecondSink) {
  hu::test::TempRoot root;
  pid_t sm = hu::test::spawn(SERVICEMANAGER_BIN);
  ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  // The device library is preloaded ahead of the sanitizer runtime of the
  // sanitizer build.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string asan_saved = asan ? asan : "";
  setenv("ASAN_OPTIONS", (asan_saved + (asan_saved.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  setenv("LD_PRELOAD", WFD_SIM_PRELOAD, 1);
  pid_t daemon = hu::test::spawn(WFDSOURCED_BIN);
  unsetenv("LD_PRELOAD");
  if (asan) setenv("ASAN_OPTIONS", asan_saved.c_str(), 1); else unsetenv("ASAN_OPTIONS");
  // Up once it has registered: its RTSP port is open by then or soon after.
  ASSERT_TRUE(hu::test::wait_started(
      [] { return defaultServiceManager()->checkService(String16("qvr.wfd.source")) != nullptr; }));
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    hu::sim::WfdSink sink;
    ASSERT_TRUE(sink.connect());
    ASSERT_TRUE(sink.negotiate());
    std::string capture = root.dir() + "/capture" + std::to_string(round) + ".ts";
    ASSERT_TRUE(sink.start_capture(capture));
    ASSERT_TRUE(sink.setup_and_play());
    {
      ProcessState::self()->startThreadPool();
      sp<InterfaceClient> client = new InterfaceClient();
      std::vector<int16_t> pcm(960 * 2);
      for (int f = 0; f < 150; f++) {
        for (int i = 0; i < 960; i++)
          pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(12000 * sin(2 * M_PI * 1000 * (f * 960 + i) / 48000.0));
        ASSERT_EQ(client->WriteAudioFrame(reinterpret_cast<uint8_t*>(pcm.data()), 3840, f * 20, nullptr), 0);
        usleep(20000);
      }
    }
    ASSERT_TRUE(sink.idr_request());
    ASSERT_TRUE(sink.pause());
    ASSERT_TRUE(sink.play());
    ASSERT_TRUE(sink.teardown());
    sink.stop_capture();
    std::string probe = run("ffprobe -v error -show_entries stream=codec_name,width,height -of compact " + capture);
    EXPECT_NE(probe.find("codec_name=h264|width=1280|height=720"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    std::string vol = run("ffmpeg -nostdin -v info -i " + capture + " -map 0:a -af volumedetect -f null - 2>&1");
    EXPECT_EQ(vol.find("mean_volume: -91"), std::string::npos) << vol;  // not silence
    // Both streams' frames arrive, each with a time stamp above the one
    // before. How far ahead of its time stamp a frame arrives is real time
    // here (the daemon is another process, on the system's clock) and
    // shrinks on a busy machine; the graph tests measure it on the virtual
    // clock, the muxer tests frame by frame.
    hu::sim::DecodingLead lead = sink.decoding_lead();
    EXPECT_GT(lead.video_frames, 10u);
    EXPECT_GT(lead.audio_frames, 10u);
    EXPECT_EQ(lead.video_unordered, 0u);
    EXPECT_EQ(lead.audio_unordered, 0u);
  }
  hu::test::stop(daemon);
  hu::test::stop(sm);
}

#else

TEST(PipelineSession, StreamsH264AndAacToTheSinkThenASecondSink) {
  GTEST_SKIP() << "needs libwfdsrcctl (target wfdsrcctl, the Wi-Fi Display pipeline), not in this build";
}

#endif
