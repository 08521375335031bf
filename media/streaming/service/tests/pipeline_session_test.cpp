// Whole sessions of wfdsourced on the real capture and streaming pipeline
// and its simulated devices: the scripted sink captures the RTP stream, a
// client sends a tone, ffprobe reads the capture back.
#include <gtest/gtest.h>

#if HU_HAVE_WFDSRCCTL
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <InterfaceClient.h>
#include <cutils/properties.h>
#include <dirent.h>
#include <hu/forkserver.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <husim/wfdsink.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/ts_reader.h"

using namespace android;

namespace {

// wfdsourced on its simulated devices, registered with a registry of its own.
class PipelineSession : public ::testing::Test {
 protected:
  void SetUp() override {
    sm = hu::test::spawn(SERVICEMANAGER_BIN);
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
    // The device library is preloaded ahead of the sanitizer runtime of the
    // sanitizer build.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asan_saved = asan ? asan : "";
    setenv("ASAN_OPTIONS", (asan_saved + (asan_saved.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", WFD_SIM_PRELOAD, 1);
    daemon = hu::test::spawn(WFDSOURCED_BIN);
    unsetenv("LD_PRELOAD");
    if (asan) setenv("ASAN_OPTIONS", asan_saved.c_str(), 1); else unsetenv("ASAN_OPTIONS");
    // Up once it has registered: its RTSP port is open by then or soon after.
    ASSERT_TRUE(hu::test::wait_started(
        [] { return defaultServiceManager()->checkService(String16("qvr.wfd.source")) != nullptr; }));
  }
  void TearDown() override {
    if (daemon > 0) hu::test::stop(daemon);
    if (sm > 0) hu::test::stop(sm);
  }
  hu::test::TempRoot root;
  pid_t sm = -1, daemon = -1;
};

std::set<pid_t> threads_of(pid_t pid) {
  std::set<pid_t> out;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(atoi(e->d_name));
    closedir(d);
  }
  return out;
}

// Load that puts the source's RTSP thread behind its capture and its
// encoder, as a busy machine does now and then. While on, the threads the
// daemon had before its first session (main, binder, RTSP and keep-alive)
// share one processor with two busy loops; the session's own threads
// (capture, encoder, muxer) have the other processors. With one processor
// there is nothing to take and the load stays off.
class RtspBehind {
 public:
  explicit RtspBehind(pid_t daemon) : pid_(daemon), early_(threads_of(daemon)) {
    CPU_ZERO(&all_);
    if (sched_getaffinity(0, sizeof all_, &all_) != 0 || CPU_COUNT(&all_) < 2) return;
    for (int c = 0; c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &all_)) cpu_ = c;
    CPU_ZERO(&one_);
    CPU_SET(cpu_, &one_);
    rest_ = all_;
    CPU_CLR(cpu_, &rest_);
    for (int i = 0; i < 2; i++)
      busy_.emplace_back([this] {
        sched_setaffinity(0, sizeof one_, &one_);
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
          cv_.wait(l, [this] { return spin_ || quit_; });
          if (quit_) return;
          l.unlock();
          while (spin_.load(std::memory_order_relaxed)) {
          }
          l.lock();
        }
      });
  }
  ~RtspBehind() {
    off();
    {
      std::lock_guard<std::mutex> l(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : busy_) t.join();
  }
  void on() {
    if (cpu_ < 0) return;
    for (pid_t t : threads_of(pid_)) sched_setaffinity(t, sizeof(cpu_set_t), early_.count(t) ? &one_ : &rest_);
    {
      std::lock_guard<std::mutex> l(mu_);
      spin_ = true;
    }
    cv_.notify_all();
  }
  void off() {
    if (cpu_ < 0) return;
    spin_ = false;
    for (pid_t t : threads_of(pid_)) sched_setaffinity(t, sizeof all_, &all_);
  }

 private:
  pid_t pid_;
  std::set<pid_t> early_;
  cpu_set_t all_, one_, rest_;
  int cpu_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> spin_{false};
  bool quit_ = false;
  std::vector<std::thread> busy_;
};

// What a sink that starts reading the capture at byte `from` meets: PAT, PMT
// and a PCR, then a key picture that carries its sequence and picture
// parameter sets.
void check_stream_start(const std::string& path, size_t from) {
  tstest::StreamStart s = tstest::stream_start(tstest::read_file(path), from / 188);
  ASSERT_TRUE(s.found()) << "no picture from byte " << from;
  EXPECT_TRUE(s.pat) << "no PAT before the first picture";
  EXPECT_TRUE(s.pmt) << "no PMT before the first picture";
  EXPECT_TRUE(s.pcr) << "no PCR before the first picture";
  EXPECT_TRUE(tstest::starts_decoding(s.nals)) << "NAL units " << tstest::nal_list(s.nals);
}

// The same as ffprobe reads it: the first picture from byte `from` of the
// captures read one after the other (an encoder's header unit joined to the
// picture after it).
void check_probed_start(const std::vector<tstest::ProbedPicture>& pictures, size_t from) {
  size_t i = 0;
  while (i < pictures.size() && pictures[i].pos < (int64_t)from) i++;
  ASSERT_LT(i, pictures.size()) << "ffprobe read no picture from byte " << from;
  EXPECT_TRUE(pictures[i].key) << "not a key picture";
  EXPECT_TRUE(tstest::starts_decoding(pictures[i].nals)) << "NAL units " << tstest::nal_list(pictures[i].nals);
}

// The capture holds a whole first picture from byte `from` on.
bool picture_from(const hu::sim::WfdSink& sink, const std::string& path, size_t from) {
  return hu::test::wait_started([&, seen = (size_t)0]() mutable {
    if (sink.captured_bytes() == seen) return false;
    seen = sink.captured_bytes();
    return tstest::stream_start(tstest::read_file(path), from / 188).sliced();
  });
}

// A paused stream has gone quiet: nothing came for `ms` (the pictures still
// on their way when the pause came have arrived).
bool quiet_for(const hu::sim::WfdSink& sink, int ms) {
  auto last = std::chrono::steady_clock::now();
  size_t seen = sink.captured_packets();
  return hu::test::wait_started([&] {
    if (sink.captured_packets() != seen) {
      seen = sink.captured_packets();
      last = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(ms);
  });
}

bool set_command(const char* value) { return property_set("qvr.wifi.display.command", value) == 0; }

}  // namespace

TEST_F(PipelineSession, StreamsH264AndAacToTheSinkThenASecondSink) {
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
    std::string probe = tstest::sh("ffprobe -v error -show_entries stream=codec_name,width,height -of compact " + capture);
    EXPECT_NE(probe.find("codec_name=h264|width=1280|height=720"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    std::string vol = tstest::sh("ffmpeg -nostdin -v info -i " + capture + " -map 0:a -af volumedetect -f null - 2>&1");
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
}

// Twenty sessions back to back against one running source, the RTSP thread
// put behind the capture and the encoder while each PLAY is handled, so that
// pictures are made before the RTP session reaches the muxer. Every stream
// begins with PAT, PMT and a PCR, then the parameter sets and a key picture:
// each session's (the encoder opened anew, at a size the sink's formats
// choose in turn), a PLAY after a PAUSE's and a resume's after a standby the
// head unit asked for.
TEST_F(PipelineSession, EveryStreamBeginsWithTheParameterSetsAndAKeyPicture) {
  RtspBehind load(daemon);
  // CEA, VESA and HH masks: 640 x 480, 800 x 480 (handheld), 1280 x 720.
  const char* const masks[] = {"00000001 00000000 00000000", "00000000 00000000 00000001",
                               "00000020 00000000 00000000"};
  std::string captures;           // "A|B|...", for ffprobe's concat protocol
  std::vector<size_t> starts;      // where a stream starts in them, in bytes
  size_t total = 0;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE("session " + std::to_string(round));
    hu::sim::WfdSinkScript script;
    script.video_formats = std::string("00 00 01 01 ") + masks[round % 4 == 3 ? 2 : round % 4 == 1 ? 1 : 0] +
                           " 00 0000 0000 00 none none";
    hu::sim::WfdSink sink(script);
    ASSERT_TRUE(sink.connect());
    ASSERT_TRUE(sink.negotiate());
    const std::string capture = root.dir() + "/session" + std::to_string(round) + ".ts";
    ASSERT_TRUE(sink.start_capture(capture));
    load.on();
    const bool played = sink.setup_and_play();
    load.off();
    ASSERT_TRUE(played);
    ASSERT_TRUE(picture_from(sink, capture, 0));
    bool resume = round == 6 || round == 13;
    size_t resumed = 0;  // the capture's bytes when the stream resumed
    if (round == 6) {
      ASSERT_TRUE(sink.pause());
      ASSERT_TRUE(quiet_for(sink, 200));
      resumed = sink.captured_bytes();
      ASSERT_TRUE(sink.play());
    } else if (round == 13) {
      // The head unit's standby and its end: PAUSE and PLAY triggers.
      std::string method;
      ASSERT_TRUE(set_command("pause"));
      ASSERT_TRUE(sink.answer_trigger(&method));
      EXPECT_EQ("PAUSE", method);
      ASSERT_TRUE(sink.pause());
      ASSERT_TRUE(quiet_for(sink, 200));
      resumed = sink.captured_bytes();
      ASSERT_TRUE(set_command("resume"));
      ASSERT_TRUE(sink.answer_trigger(&method));
      EXPECT_EQ("PLAY", method);
      ASSERT_TRUE(sink.play());
    }
    if (resume) {
      ASSERT_TRUE(picture_from(sink, capture, resumed));
    }
    ASSERT_TRUE(sink.teardown());
    sink.stop_capture();
    ASSERT_NO_FATAL_FAILURE(check_stream_start(capture, 0));
    starts.push_back(total);
    if (resume) {
      SCOPED_TRACE("resumed");
      ASSERT_NO_FATAL_FAILURE(check_stream_start(capture, resumed));
      starts.push_back(total + resumed);
    }
    captures += (captures.empty() ? "" : "|") + capture;
    total += tstest::read_file(capture).size();
  }
  // ffprobe reads the same, in one run over all the captures.
  const auto pictures = tstest::probe_pictures("concat:" + captures);
  for (size_t from : starts) {
    SCOPED_TRACE("from byte " + std::to_string(from));
    ASSERT_NO_FATAL_FAILURE(check_probed_start(pictures, from));
  }
}

#else

TEST(PipelineSession, StreamsH264AndAacToTheSinkThenASecondSink) {
  GTEST_SKIP() << "needs libwfdsrcctl (target wfdsrcctl, the Wi-Fi Display pipeline), not in this build";
}

TEST(PipelineSession, EveryStreamBeginsWithTheParameterSetsAndAKeyPicture) {
  GTEST_SKIP() << "needs libwfdsrcctl (target wfdsrcctl, the Wi-Fi Display pipeline), not in this build";
}

#endif
