// Whole sessions with the scripted sink over loopback against the source's
// threads in this process, the recording double of the pipeline calls and
// the simulated clock control and display DMA.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/failalloc.h>
#include <hu/forkserver.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/shortage.h>
#include <hu/storagefault.h>
#include <hu/testroot.h>
#include <husim/clockctrl.h>
#include <husim/wfdsink.h>
#include <media/AudioSystem.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include <sys/resource.h>
#include <unistd.h>

#include "wfd_session.h"
#include "wfd_source_double.h"

namespace {

using hu::sim::RtspMessage;
using hu::sim::WfdSink;

std::string prop(const char* name) {
  char v[PROPERTY_VALUE_MAX];
  property_get(name, v, "");
  return v;
}

bool wait_prop(const char* name, const std::string& want) {
  return hu::test::eventually_true([&] { return prop(name) == want; }, 20000);
}

size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// Virtual clock: waits until the keep-alive thread sleeps, moves the clock by
// ms and waits until its next turn is done. False on a time-out.
bool keepalive_step(int64_t ms) {
  struct Want {
    uint64_t turns;
  } want{0};
  auto sleeping_after = [](void* w) -> int {
    bool sleeping = false;
    uint64_t turns = wfd::keepalive_turns(&sleeping);
    return sleeping && turns >= static_cast<Want*>(w)->turns;
  };
  if (hu_clock_wait_real(sleeping_after, &want, 20000) != 0) return false;
  want.turns = wfd::keepalive_turns(nullptr) + 1;
  hu_clock_advance_ns(ms * 1000000);
  return hu_clock_wait_real(sleeping_after, &want, 20000) == 0;
}

// Waits until the pipeline double saw `name` n times.
bool wait_calls(const std::string& name, size_t n) {
  return hu::test::eventually_true([&] { return count(wfd::dbl::names(), name) >= n; }, 20000);
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    hu::audiosystem::reset();
    wfd::dbl::reset();
  }
  void TearDown() override {
    stop_pump();
    wfd::shutdown_wfd_source();
  }
  void start() {
    wfd::initialize_wfd_source();
    ASSERT_EQ(wfd::start_rtsp_handler(), 1);
  }
  // Under a virtual clock: moves it 100 ms whenever the RTSP thread sleeps
  // in a read, waiting for the rest of a message.
  void start_pump() {
    pumping_ = true;
    pump_ = std::thread([this] {
      while (pumping_) {
        if (wfd::read_sleeping() && hu_clock_wait_sleepers(2, 0) == 0) hu_clock_advance_ns(100 * 1000000LL);
        usleep(500);
      }
    });
  }
  void stop_pump() {
    pumping_ = false;
    if (pump_.joinable()) pump_.join();
  }
  // Negotiates and plays; on return the session streams.
  void play(WfdSink& sink) {
    ASSERT_TRUE(sink.connect());
    ASSERT_TRUE(sink.negotiate());
    ASSERT_TRUE(sink.setup_and_play());
    ASSERT_TRUE(wfd::wait_state(wfd::WFD_ST_PLAYING, 20000));
  }
  // Steps the keep-alive thread; true when the sink got an M16 meanwhile.
  bool step_expect_m16(WfdSink& sink, int turns, bool* got) {
    for (int i = 0; i < turns; i++) {
      if (!keepalive_step(500)) return false;
      RtspMessage m;
      if (sink.read(&m, 50)) {
        *got = m.first_line.rfind("GET_PARAMETER", 0) == 0;
        if (*got && sink.script().answer_m16) sink.answer(m);
        return true;
      }
    }
    *got = false;
    return true;
  }

  hu::test::TempRoot root_;
  hu::sim::ClockCtrl clockctrl_;
  hu::sim::WdmaStandIn wdma_{1920, 720};
  std::atomic<bool> pumping_{false};
  std::thread pump_;
};

TEST_F(Session, NegotiatesSetsUpAndPlays) {
  hu::LogCapture logs;
  start();
  WfdSink sink;
  ASSERT_TRUE(sink.connect());
  RtspMessage m1;
  ASSERT_TRUE(sink.read(&m1));
  EXPECT_EQ(m1.text, "OPTIONS * RTSP/1.0\r\nCSeq: 0\r\nRequire: org.wfa.wfd1.0\r\n\r\n");
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_M1_SENT, 20000));
  EXPECT_EQ(prop("qvr.wifi.display.connect"), "1");
  sink.answer(m1, 200, "Public: org.wfa.wfd1.0, GET_PARAMETER, SET_PARAMETER\r\n");
  // The rest of the negotiation as the script does it.
  sink.request("OPTIONS", {}, "Require: org.wfa.wfd1.0\r\n");
  RtspMessage m2, m3;
  ASSERT_TRUE(sink.read(&m2));
  EXPECT_EQ(m2.cseq(), 1);
  ASSERT_TRUE(sink.read(&m3));
  EXPECT_EQ(m3.cseq(), 1);  // the source's second request
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_M3_SENT, 20000));
  sink.answer(m3, 200, {},
              "wfd_video_formats: 00 00 01 01 00000020 00000000 00000000 00 0000 0000 00 none none\r\n"
              "wfd_audio_codecs: LPCM 00000003 00, AAC 00000001 00\r\n"
              "wfd_client_rtp_ports: RTP/AVP/UDP;unicast 19000 0 mode=play\r\n");
  RtspMessage m4;
  ASSERT_TRUE(sink.read(&m4));
  EXPECT_NE(m4.body.find("wfd_video_formats: 00 00 01 01 00000020 00000000 00000000 00 0000 0000 00 none none\r\n"),
            std::string::npos);
  EXPECT_NE(m4.body.find("wfd_audio_codecs: AAC 00000001 00\r\n"), std::string::npos);
  EXPECT_NE(m4.body.find("wfd_presentation_URL: rtsp://127.0.0.1/wfd1.0/streamid=0 none\r\n"), std::string::npos);
  EXPECT_NE(m4.body.find("wfd_client_rtp_ports: RTP/AVP/UDP;unicast 19000 0 mode=play\r\n"), std::string::npos);
  sink.answer(m4);
  std::string method;
  ASSERT_TRUE(sink.answer_trigger(&method));
  EXPECT_EQ(method, "SETUP");
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_TRIGGER_ACKED, 20000));

  // The pipeline was built for 720p from the display's 1920 x 720.
  auto calls = wfd::dbl::calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].name, "Init");
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{4194304, 30, 15, 1920, 720, 1280, 720, 1601, 64000, 48000, 2}));
  EXPECT_EQ(wdma_.requests(), (std::vector<std::pair<uint32_t, uint32_t>>{{1280, 720}}));
  EXPECT_EQ(hu::audiosystem::forced_sampling_rates(), std::vector<int>{48000});
  EXPECT_EQ(clockctrl_.requests(), std::vector<unsigned long>{115});

  int setup = sink.request("SETUP", {}, "Transport: RTP/AVP/UDP;unicast;client_port=19000\r\n");
  RtspMessage a;
  ASSERT_TRUE(sink.read(&a));
  EXPECT_EQ(a.text, "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(setup) +
                        "\r\nSession: 6B8B4567;timeout=20\r\nTransport: "
                        "RTP/AVP/UDP;unicast;client_port=19000;server_port=2000\r\n\r\n");
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_SETUP_ANSWERED, 20000));
  ASSERT_TRUE(sink.play());
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_PLAYING, 20000));
  EXPECT_EQ(prop("qvr.wifi.display.command"), "play");
  EXPECT_EQ(wfd::dbl::names(), (std::vector<std::string>{"Init", "Setup_RTP_Session", "Start", "SendVideoInfo",
                                                         "SendAudioInfo", "SetRTPSession"}));
  calls = wfd::dbl::calls();
  EXPECT_EQ(calls[1].args, (std::vector<int64_t>{2000, 19000}));
  EXPECT_EQ(calls[1].text, "127.0.0.1");
  EXPECT_EQ(calls[5].args, std::vector<int64_t>{1});  // the session made at SETUP
  for (const char* line : {"[QVR_WFD_SOU] M2 response send end", "[QVR_WFD_SOU] M4 request send end",
                           "[QVR_WFD_SOU] M5 request send end(SETUP Trigger)", "[QVR_WFD_SOU] M6 response send end",
                           "[QVR_WFD_SOU] M7 response send end"})
    EXPECT_TRUE(logs.contains(line)) << line;
}

TEST_F(Session, PauseIdrTeardownThenASecondSink) {
  start();
  {
    WfdSink sink;
    play(sink);
    // A GET_PARAMETER from the sink is not answered; an IDR request is.
    sink.request("GET_PARAMETER");
    ASSERT_TRUE(sink.idr_request());
    EXPECT_TRUE(wait_calls("Video_Recovery", 1));
    ASSERT_TRUE(sink.pause());
    EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_PAUSED, 20000));
    EXPECT_EQ(prop("qvr.wifi.display.command"), "pause");
    ASSERT_TRUE(sink.play());
    EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_PLAYING, 20000));
    EXPECT_TRUE(wait_calls("Pause", 2));
    auto names = wfd::dbl::names();
    EXPECT_EQ(count(names, "Start"), 1u);  // a resume does not build again
    EXPECT_EQ(count(names, "Pause"), 2u);
    ASSERT_TRUE(sink.teardown());
    EXPECT_TRUE(sink.wait_closed());
    EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
    EXPECT_EQ(prop("qvr.wifi.display.command"), "disconnect_ok");
    EXPECT_TRUE(wait_calls("Stop", 1));
    EXPECT_EQ(hu::audiosystem::forced_sampling_rates().back(), 44100);
  }
  wfd::dbl::reset();
  WfdSink second;
  ASSERT_TRUE(second.connect());
  RtspMessage m1;
  ASSERT_TRUE(second.read(&m1));
  EXPECT_EQ(m1.cseq(), 0);
  second.answer(m1, 200, "Public: org.wfa.wfd1.0, GET_PARAMETER, SET_PARAMETER\r\n");
  // Answer the first M1 by hand, then the script's steps from M2 on.
  second.request("OPTIONS", {}, "Require: org.wfa.wfd1.0\r\n");
  RtspMessage m2;
  ASSERT_TRUE(second.read(&m2));
  std::string caps =
      "wfd_video_formats: 00 00 01 01 00000000 00000000 00000001 00 0000 0000 00 none none\r\n"
      "wfd_audio_codecs: LPCM 00000002 00\r\nwfd_client_rtp_ports: RTP/AVP/UDP;unicast 19002 0 mode=play\r\n";
  RtspMessage m3;
  ASSERT_TRUE(second.read(&m3));
  second.answer(m3, 200, {}, caps);
  ASSERT_TRUE(wfd::wait_state(wfd::WFD_ST_M4_SENT, 20000));
  auto v = wfd::session_view();
  EXPECT_EQ(v.config.output_width, 800);
  EXPECT_EQ(v.audio.codec, 1600);
}

// The source's stop (the daemon's stop signals) while a sink plays: what
// was queued for the sink still reaches it before the connection closes,
// and the session ends as any other (the pipeline stopped, the command
// property answered).
TEST_F(Session, StopSendsWhatIsQueuedThenEndsTheSession) {
  start();
  WfdSink sink;
  play(sink);
  char text[wfd::kBufSize];
  wfd::session_lock();
  wfd::build_M16_keepalive(text);
  wfd::send_rtsp_message(0, text, 1, nullptr);
  wfd::session_unlock();
  wfd::shutdown_wfd_source();
  RtspMessage m;
  ASSERT_TRUE(sink.read(&m));
  EXPECT_EQ(0u, m.first_line.rfind("GET_PARAMETER", 0)) << m.text;
  EXPECT_TRUE(sink.wait_closed());
  EXPECT_EQ(1u, count(wfd::dbl::names(), "Stop"));
  EXPECT_EQ(prop("qvr.wifi.display.command"), "disconnect_ok");
}

// The flag that a sink is connected, when the store cannot take it at once
// (a folder stands where its value goes), is written once it can; one still
// unwritten when that connection ends is never written.
TEST_F(Session, ConnectedFlagTheStoreCannotTakeIsWrittenOnceItCan) {
  constexpr const char* kConnect = "qvr.wifi.display.connect";
  ASSERT_EQ(0, hu_mkdirs("/dev/__properties__", 0755));
  start();
  for (bool ends_first : {false, true}) {
    SCOPED_TRACE(ends_first ? "the connection ends first" : "the store takes it");
    hu::LogCapture logs;
    ASSERT_TRUE(hu::test::block_property(kConnect));
    WfdSink sink;
    ASSERT_TRUE(sink.connect());
    RtspMessage m1;
    ASSERT_TRUE(sink.read(&m1));
    EXPECT_TRUE(logs.contains(std::string("cannot set ") + kConnect + " to 1: "));
    if (ends_first) {
      sink.send_raw("RTSP/1.0 200 OK\r\nCSeq: 77\r\n\r\n");  // an answer to nothing: the source closes
      EXPECT_TRUE(sink.wait_closed());
      EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
      hu::test::unblock_property(kConnect);
      EXPECT_EQ(0, hu_property_states_settle(0));
      EXPECT_EQ("", prop(kConnect)) << "said after its connection ended";
    } else {
      hu::test::unblock_property(kConnect);
      EXPECT_TRUE(wait_prop(kConnect, "1"));
      sink.send_raw("RTSP/1.0 200 OK\r\nCSeq: 77\r\n\r\n");
      EXPECT_TRUE(sink.wait_closed());
      EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
    }
  }
}

// What the source writes into the command property (the sink's pause, the
// end of a connection), when the store cannot take it, is said.
TEST_F(Session, CommandAnswersTheStoreCannotTakeAreSaid) {
  constexpr const char* kCommand = "qvr.wifi.display.command";
  start();
  hu::LogCapture logs;
  WfdSink sink;
  play(sink);
  ASSERT_TRUE(hu::test::block_property(kCommand));
  ASSERT_TRUE(sink.pause());
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_PAUSED, 20000));
  EXPECT_TRUE(logs.contains(std::string("cannot set ") + kCommand + " to pause: "));
  ASSERT_TRUE(sink.teardown());
  EXPECT_TRUE(sink.wait_closed());
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
  EXPECT_TRUE(logs.contains(std::string("cannot set ") + kCommand + " to disconnect_ok: "));
  hu::test::unblock_property(kCommand);
}

TEST_F(Session, FailuresStopTheConnection) {
  struct Case {
    const char* name;
    std::string audio;
    bool wdma_fails;
    const char* log;
  } cases[] = {
      {"nothing usable", "AC3 00000001 00", false, "no usable audio"},
      {"display DMA fails", "AAC 00000001 00", true, "QVR_WDMA_IOCTRL Error"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hu::LogCapture logs;
    wdma_.fail(c.wdma_fails);
    hu::sim::WfdSinkScript script;
    script.audio_codecs = c.audio;
    WfdSink sink(script);
    ASSERT_TRUE(sink.connect());
    EXPECT_FALSE(sink.negotiate());
    EXPECT_TRUE(sink.wait_closed());
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
  }
  wdma_.fail(false);
  // An answer whose CSeq was never sent.
  hu::LogCapture logs;
  WfdSink sink;
  ASSERT_TRUE(sink.connect());
  RtspMessage m1;
  ASSERT_TRUE(sink.read(&m1));
  sink.send_raw("RTSP/1.0 200 OK\r\nCSeq: 77\r\n\r\n");
  EXPECT_TRUE(sink.wait_closed());
  EXPECT_TRUE(logs.contains("process_client_response() do not matching message type"));
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
}

// RTP ports outside 1-65535 (from the capabilities or the SETUP's Transport)
// get "461 Unsupported Transport" and no RTP session; PLAY and PAUSE before
// SETUP get "455 Method Not Valid in This State" and start nothing. A good
// SETUP on the same connection still works.
TEST_F(Session, PortsOutOfRangeAndPlayBeforeSetupAreRefused) {
  struct Case {
    const char* name;
    std::string m3_ports;
    std::string setup_transport;
  } cases[] = {
      {"announced port above 65535", "102368 0", "client_port=102368"},
      {"announced port 0", "0 0", "client_port=0"},
      {"announced port 65536", "65536 0", "client_port=65536"},
      {"announced port negative", "-5 0", "client_port=19000"},
      {"announced port not a number", "abc 0", "client_port=19000"},
      {"good announced port, SETUP port above 65535", "19000 0", "client_port=102368"},
      {"good announced port, SETUP port 0", "19000 0", "client_port=0-1"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wfd::dbl::reset();
    hu::sim::WfdSinkScript script;
    script.rtp_ports = "RTP/AVP/UDP;unicast " + c.m3_ports + " mode=play";
    WfdSink sink(script);
    ASSERT_TRUE(sink.connect());
    ASSERT_TRUE(sink.negotiate());
    ASSERT_TRUE(wfd::wait_state(wfd::WFD_ST_TRIGGER_ACKED, 20000));
    for (const char* method : {"PLAY", "PAUSE"}) {
      int cseq = sink.request(method);
      RtspMessage a;
      ASSERT_TRUE(sink.read(&a));
      EXPECT_EQ(a.text, "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
    }
    int cseq = sink.request("SETUP", {}, "Transport: RTP/AVP/UDP;unicast;" + c.setup_transport + "\r\n");
    RtspMessage a;
    ASSERT_TRUE(sink.read(&a));
    EXPECT_EQ(a.text, "RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
    EXPECT_EQ(count(wfd::dbl::names(), "Setup_RTP_Session"), 0u);
    EXPECT_EQ(count(wfd::dbl::names(), "Start"), 0u);
    EXPECT_EQ(count(wfd::dbl::names(), "Pause"), 0u);
    EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_TRIGGER_ACKED);
    ASSERT_TRUE(sink.teardown());
    EXPECT_TRUE(sink.wait_closed());
    ASSERT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
  }
  // The highest port is a port.
  hu::sim::WfdSinkScript script;
  script.rtp_port = 65535;
  WfdSink sink(script);
  play(sink);
  EXPECT_EQ(wfd::session_view().sink_rtp_ports[0], 65535);
}

// A pipeline step that fails is never streamed from: the init at the
// answer to M4 ends the session; a failed RTP session answers SETUP with an
// error and PLAY stays refused; a failed start (or a step of it) answers
// PLAY with an error and ends the session. No later step is taken, and the
// stop takes down what was made. A sink then plays as usual.
TEST_F(Session, AFailedPipelineStepGetsAnErrorAnswerAndNothingStreams) {
  const std::vector<std::string> steps = {"Init",          "Setup_RTP_Session", "Start",
                                          "SendVideoInfo", "SendAudioInfo",     "SetRTPSession"};
  struct Case {
    const char* fails;
    const char* log;
  } cases[] = {
      {"Init", "pipeline init failed (0x8000100a)"},
      {"Setup_RTP_Session", "SETUP refused: no RTP session on port 2000"},
      {"Start", "PLAY failed: pipeline start (0x8000100a)"},
      {"SendVideoInfo", "PLAY failed: pipeline video information"},
      {"SendAudioInfo", "PLAY failed: pipeline audio information"},
      {"SetRTPSession", "PLAY failed: pipeline RTP session"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails);
    wfd::dbl::reset();
    wfd::dbl::fail(c.fails, c.fails == steps[1] ? -1 : static_cast<int32_t>(0x8000100A));
    hu::LogCapture logs;
    WfdSink sink;
    ASSERT_TRUE(sink.connect());
    if (c.fails == steps[0]) {
      EXPECT_FALSE(sink.negotiate());
    } else {
      ASSERT_TRUE(sink.negotiate());
      ASSERT_TRUE(wfd::wait_state(wfd::WFD_ST_TRIGGER_ACKED, 20000));
      const std::string transport =
          "Transport: RTP/AVP/UDP;unicast;client_port=" + std::to_string(sink.rtp_port()) + "\r\n";
      int cseq = sink.request("SETUP", {}, transport);
      RtspMessage a;
      ASSERT_TRUE(sink.read(&a));
      if (c.fails == steps[1]) {
        EXPECT_EQ(a.text, "RTSP/1.0 500 Internal Server Error\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
        cseq = sink.request("PLAY");
        ASSERT_TRUE(sink.read(&a));
        EXPECT_EQ(a.text,
                  "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
        EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_TRIGGER_ACKED);
        ASSERT_TRUE(sink.teardown());
      } else {
        ASSERT_EQ(a.first_line, "RTSP/1.0 200 OK");
        cseq = sink.request("PLAY");
        ASSERT_TRUE(sink.read(&a));
        EXPECT_EQ(a.text, "RTSP/1.0 500 Internal Server Error\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
      }
    }
    EXPECT_TRUE(sink.wait_closed());
    EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    // The steps up to the failed one, then the stop.
    std::vector<std::string> want;
    for (const std::string& step : steps) {
      want.push_back(step);
      if (step == c.fails) break;
    }
    want.push_back("Stop");
    EXPECT_TRUE(wait_calls("Stop", 1));
    EXPECT_EQ(wfd::dbl::names(), want);
  }
  wfd::dbl::reset();
  WfdSink sink;
  play(sink);
  // A PLAY sent again while streaming is answered and starts nothing.
  int cseq = sink.request("PLAY");
  RtspMessage a;
  ASSERT_TRUE(sink.read(&a));
  EXPECT_EQ(a.text, "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
  EXPECT_EQ(count(wfd::dbl::names(), "Start"), 1u);
  EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_PLAYING);
  ASSERT_TRUE(sink.teardown());
  EXPECT_TRUE(sink.wait_closed());
  ASSERT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
  // A SETUP sent again that fails leaves no session to PLAY on.
  WfdSink again;
  ASSERT_TRUE(again.connect());
  ASSERT_TRUE(again.negotiate());
  ASSERT_TRUE(wfd::wait_state(wfd::WFD_ST_TRIGGER_ACKED, 20000));
  const std::string transport =
      "Transport: RTP/AVP/UDP;unicast;client_port=" + std::to_string(again.rtp_port()) + "\r\n";
  again.request("SETUP", {}, transport);
  ASSERT_TRUE(again.read(&a));
  ASSERT_EQ(a.first_line, "RTSP/1.0 200 OK");
  wfd::dbl::fail("Setup_RTP_Session", -1);
  cseq = again.request("SETUP", {}, transport);
  ASSERT_TRUE(again.read(&a));
  EXPECT_EQ(a.text, "RTSP/1.0 500 Internal Server Error\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
  cseq = again.request("PLAY");
  ASSERT_TRUE(again.read(&a));
  EXPECT_EQ(a.text, "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
  wfd::dbl::fail("Setup_RTP_Session", 0);
  ASSERT_TRUE(again.teardown());
}

// The keep-alive thread that cannot start is tried again for each sink; a
// sink that comes meanwhile is closed at once (one line for the first), not
// served without keep-alives. Once it starts, sinks are served.
TEST_F(Session, SinksAreRefusedWhileTheKeepAliveThreadCannotStart) {
  hu::LogCapture logs;
  wfd::initialize_wfd_source();
  // The RTSP thread starts, its keep-alive thread does not.
  hu::test::fail_thread_start_at(2);
  ASSERT_EQ(wfd::start_rtsp_handler(), 1);
  ASSERT_TRUE(hu::test::eventually_true([] { return hu::test::thread_start_failed(); }, 20000));
  ASSERT_TRUE(logs.contains("cannot create write Keep_alive_thread"));
  const uint64_t turns = wfd::keepalive_turns(nullptr);
  // Nor for the next sinks.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    hu::test::fail_thread_start_at(1);
    WfdSink sink;
    ASSERT_TRUE(sink.connect());
    RtspMessage m;
    EXPECT_FALSE(sink.read(&m, 20000)) << m.text;
    EXPECT_TRUE(sink.wait_closed());
    EXPECT_TRUE(hu::test::thread_start_failed());
  }
  hu::test::fail_thread_start_at(0);
  EXPECT_EQ(1u, logs.find("no keep-alive thread: sink refused").size());
  EXPECT_EQ(turns, wfd::keepalive_turns(nullptr));
  // Threads start again: the next sink plays, with keep-alive turns.
  WfdSink sink;
  play(sink);
  EXPECT_TRUE(logs.contains("keep-alive thread started; 2 sinks were refused without it"));
  EXPECT_TRUE(hu::test::eventually_true([&] { return wfd::keepalive_turns(nullptr) > turns; }, 20000));
}

std::atomic<int> g_unbound_calls{0};
void count_unbound() { g_unbound_calls++; }

// Every descriptor below the lowest free one is taken: with that as the
// limit no new one can be made in this process. True when set; *old is the
// limit to put back.
bool limit_descriptors_to_lowest_free(rlimit* old) {
  if (getrlimit(RLIMIT_NOFILE, old) != 0) return false;
  const int lowest = dup(0);
  if (lowest < 0) return false;
  close(lowest);
  rlimit none = *old;
  none.rlim_cur = (rlim_t)lowest;
  return setrlimit(RLIMIT_NOFILE, &none) == 0;
}

// Out of descriptors as the source starts, its RTSP thread cannot make the
// listening socket: it rests (one line, not a spin) and listens once
// descriptors are back, greeting a sink; the daemon is not ended for it as
// for a port another process holds.
TEST_F(Session, RtspListenerShortOfDescriptorsAtItsStartListensOnceTheyAreBack) {
  hu::LogCapture logs;
  g_unbound_calls = 0;
  wfd::set_rtsp_unbound_handler(count_unbound);
  wfd::initialize_wfd_source();
  rlimit old{};
  ASSERT_TRUE(limit_descriptors_to_lowest_free(&old));
  const int started = wfd::start_rtsp_handler();
  const std::string began = "RTSP listener: cannot make its listening socket: Too many open files";
  const bool said =
      started == 1 && hu::test::eventually_true([&] { return logs.contains(began) || g_unbound_calls > 0; }, 20000);
  const int64_t cpu = said && g_unbound_calls == 0 ? hu::test::cpu_used_over(getpid(), 1000) : -1;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
  ASSERT_EQ(1, started);
  ASSERT_EQ(0, g_unbound_calls.load()) << "the daemon would end";
  EXPECT_TRUE(said);
  EXPECT_GE(cpu, 0);
  EXPECT_LT(cpu, 150 * 1000000LL);
  WfdSink sink;
  ASSERT_TRUE(sink.connect());
  RtspMessage m1;
  ASSERT_TRUE(sink.read(&m1));
  EXPECT_EQ(m1.first_line, "OPTIONS * RTSP/1.0");
  EXPECT_EQ(1u, logs.find(began).size());
  EXPECT_EQ(1u, logs.find(std::string("RTSP listener: ") + hu::test::kShortageEnds).size());
  EXPECT_EQ(0, g_unbound_calls.load());
  wfd::set_rtsp_unbound_handler(nullptr);
}

// A stop while the RTSP thread rests for want of descriptors ends it there,
// as a stop, not as a port that cannot be had.
TEST_F(Session, StopWhileTheRtspListenerRestsForWantOfDescriptors) {
  hu::LogCapture logs;
  g_unbound_calls = 0;
  wfd::set_rtsp_unbound_handler(count_unbound);
  wfd::initialize_wfd_source();
  rlimit old{};
  ASSERT_TRUE(limit_descriptors_to_lowest_free(&old));
  const int started = wfd::start_rtsp_handler();
  const bool said = started == 1 && hu::test::eventually_true([&] {
    return logs.contains("RTSP listener: cannot make its listening socket") || g_unbound_calls > 0;
  }, 20000);
  if (said) wfd::shutdown_wfd_source();  // still short: the thread rests
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
  ASSERT_EQ(1, started);
  EXPECT_TRUE(said);
  EXPECT_EQ(0, g_unbound_calls.load());
  wfd::set_rtsp_unbound_handler(nullptr);
}

// A new sink's answer never matches a request sent to the sink before it.
TEST_F(Session, RequestsOfAnOldSinkAreForgotten) {
  start();
  {
    WfdSink first;
    ASSERT_TRUE(first.connect());
    RtspMessage m;
    ASSERT_TRUE(first.read(&m));
    first.answer(m, 200, "Public: org.wfa.wfd1.0, GET_PARAMETER, SET_PARAMETER\r\n");
    first.request("OPTIONS");
    ASSERT_TRUE(first.read(&m));  // M2
    ASSERT_TRUE(first.read(&m));  // M3, CSeq 1
    EXPECT_EQ(m.cseq(), 1);
    first.send_raw("HELLO");  // then gone mid-line
  }
  ASSERT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
  hu::LogCapture logs;
  WfdSink second;
  ASSERT_TRUE(second.connect());
  RtspMessage m1;
  ASSERT_TRUE(second.read(&m1));
  EXPECT_EQ(m1.cseq(), 0);
  second.send_raw("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
  EXPECT_TRUE(second.wait_closed());
  EXPECT_TRUE(logs.contains("process_client_response() do not matching message type"));
}

// Keep-alive and commands on a virtual clock.
class KeepAlive : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    start_pump();
    start();
  }
  void played(WfdSink& sink) {
    play(sink);
    stop_pump();
  }
  hu::VirtualClock clock_;
};

TEST_F(KeepAlive, FirstM16AfterFifteenSecondsThenStopTwentySecondsAfterAnUnansweredOne) {
  hu::sim::WfdSinkScript script;
  script.answer_m16 = false;
  WfdSink sink(script);
  played(sink);
  bool got = false;
  // 28 turns are 14 s: nothing yet.
  ASSERT_TRUE(step_expect_m16(sink, 28, &got));
  EXPECT_FALSE(got);
  ASSERT_TRUE(step_expect_m16(sink, 5, &got));
  ASSERT_TRUE(got);
  EXPECT_EQ(wfd::session_view().answered, 0);
  // Unanswered: the connection stops about 20 s after that M16.
  for (int i = 0; i < 38; i++) ASSERT_TRUE(keepalive_step(500));
  EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_PLAYING);
  hu::LogCapture logs;
  for (int i = 0; i < 4 && wfd::session_view().state != wfd::WFD_ST_STOPPED; i++)
    ASSERT_TRUE(keepalive_step(500));
  EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_STOPPED);
  EXPECT_TRUE(logs.contains("M16 timeout !! Wait for reconnection....."));
  EXPECT_TRUE(sink.wait_closed());
  EXPECT_TRUE(wait_calls("Stop", 1));
}

// A sink that floods requests and never reads: the RTSP thread's answers
// wait for room without the session lock (the keep-alive thread keeps its
// turns and a "disconnect" is queued), and the sink is dropped when the send
// deadline passes on the virtual clock.
TEST_F(KeepAlive, SinkThatStopsReadingIsDroppedAtTheSendDeadline) {
  hu::sim::WfdSinkScript script;
  script.receive_buffer = 4096;
  WfdSink sink(script);
  played(sink);
  hu::LogCapture logs;
  size_t sent = 0;
  int stalls = 0;
  bool dropped = sink.flood_without_reading(60000, &sent, [&] {
    // The source takes nothing: its turns go on all the same.
    if (++stalls == 1) {
      property_set("qvr.wifi.display.command", "disconnect");
      EXPECT_TRUE(keepalive_step(500));
    }
    hu_clock_advance_ns(1000 * 1000000LL);
  });
  EXPECT_TRUE(dropped) << sent;
  EXPECT_GT(stalls, 0);
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
  EXPECT_TRUE(logs.contains("dropped"));
  EXPECT_TRUE(wait_calls("Stop", 1));
  property_set("qvr.wifi.display.command", "0");
  // The next sink is served.
  WfdSink next;
  ASSERT_TRUE(next.connect());
  RtspMessage m1;
  ASSERT_TRUE(next.read(&m1));
  EXPECT_EQ(m1.first_line, "OPTIONS * RTSP/1.0");
}

TEST_F(KeepAlive, AnsweredM16KeepsTheSession) {
  WfdSink sink;
  played(sink);
  int m16 = 0;
  for (int round = 0; round < 3; round++) {
    bool got = false;
    ASSERT_TRUE(step_expect_m16(sink, 40, &got));
    ASSERT_TRUE(got);
    m16++;
    ASSERT_TRUE(keepalive_step(500));
  }
  EXPECT_EQ(m16, 3);
  EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_PLAYING);
  EXPECT_EQ(wfd::session_view().keepalive_count, 3u);
}

// A session that streams logs its keep-alive exchange (M16 sent, the sink's
// answer) when it first comes; the repeats are summed up once a minute, so
// six rounds (93 s) write each line once and one summary. With
// "wfdsrc.debug" set every line is written as it comes.
class KeepAliveLines : public KeepAlive, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    property_set("wfdsrc.debug", "");
    KeepAlive::TearDown();
  }
};

TEST_P(KeepAliveLines, RepeatsAreSummedUpUnlessDebug) {
  const bool debug = GetParam();
  property_set("wfdsrc.debug", debug ? "1" : "");
  WfdSink sink;
  played(sink);
  hu::LogCapture logs;
  const size_t rounds = 6;
  for (size_t round = 0; round < rounds; round++) {
    const uint32_t before = wfd::session_view().keepalive_count;
    for (int i = 0; i < 40 && wfd::session_view().keepalive_count == before; i++) ASSERT_TRUE(keepalive_step(500));
    RtspMessage m16;
    ASSERT_TRUE(sink.read(&m16, 20000));
    ASSERT_EQ(m16.first_line.rfind("GET_PARAMETER", 0), 0u) << m16.first_line;
    ASSERT_TRUE(sink.answer(m16));
    // The answer is matched before the next turn.
    ASSERT_EQ(0, hu_clock_wait_real([](void*) -> int { return wfd::session_view().answered == 1; }, nullptr, 20000));
  }
  const std::string summary = "unchanged in the last";
  // Lines written as they came (a summary quotes the latest of each kind).
  auto written = [&](const std::string& needle) {
    size_t n = 0;
    for (const auto& e : logs.find(needle))
      if (e.text.find(summary) == std::string::npos) n++;
    return n;
  };
  const size_t summaries = logs.find("more RTSP lines of kind M16 sent " + summary).size();
  const size_t each = debug ? rounds : size_t{1};
  EXPECT_EQ(written("th' keep-alive check M16"), each);
  EXPECT_EQ(written("Recieve keep-alive check M16 from WFD-Sink"), each);
  EXPECT_EQ(written("command: 'RTSP/1.0 200 OK'"), debug ? rounds : size_t{0}) << "written at the negotiation";
  EXPECT_EQ(summaries, debug ? size_t{0} : size_t{1});
  EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_PLAYING);
}

INSTANTIATE_TEST_SUITE_P(Debug, KeepAliveLines, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DebugOn" : "DebugOff"; });

// The wall clock set on or back (+1 h, -1 h, +10 years) 1 s after an M16,
// its answer outstanding: a sink that answers 3 s after the M16 keeps the
// session and gets the next M16 15.5 s after it (the first turn past 15 s);
// one that never answers is dropped at the first turn past 20 s, not at the
// step and not an hour late.
class KeepAliveWallStep : public KeepAlive, public ::testing::WithParamInterface<std::tuple<bool, int64_t>> {};

TEST_P(KeepAliveWallStep, MovesNoKeepAliveTimer) {
  const bool answers = std::get<0>(GetParam());
  const int64_t step_s = std::get<1>(GetParam());
  hu::sim::WfdSinkScript script;
  script.answer_m16 = false;
  WfdSink sink(script);
  played(sink);
  for (int i = 0; i < 40 && wfd::session_view().keepalive_count == 0; i++) ASSERT_TRUE(keepalive_step(500));
  ASSERT_EQ(wfd::session_view().keepalive_count, 1u);
  RtspMessage m16;
  ASSERT_TRUE(sink.read(&m16, 20000));
  ASSERT_EQ(m16.first_line.rfind("GET_PARAMETER", 0), 0u) << m16.first_line;
  // Turns after the M16's: the wall clock steps after the second.
  int turn = 0;
  auto turns_to = [&](int n) {
    for (; turn < n; turn++) {
      if (!keepalive_step(500)) return false;
      if (turn + 1 == 2) hu_clock_step_realtime_ns(step_s * 1000000000);
    }
    return true;
  };
  if (answers) {
    ASSERT_TRUE(turns_to(6));
    ASSERT_TRUE(sink.answer(m16));
    ASSERT_EQ(0, hu_clock_wait_real([](void*) -> int { return wfd::session_view().answered == 1; }, nullptr, 20000));
    ASSERT_TRUE(turns_to(30));
    EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_PLAYING);
    EXPECT_EQ(wfd::session_view().keepalive_count, 1u) << "the next M16 came early";
    ASSERT_TRUE(turns_to(31));
    EXPECT_EQ(wfd::session_view().keepalive_count, 2u);
    EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_PLAYING);
    RtspMessage next;
    ASSERT_TRUE(sink.read(&next, 20000));
    EXPECT_EQ(next.first_line.rfind("GET_PARAMETER", 0), 0u) << next.first_line;
  } else {
    ASSERT_TRUE(turns_to(40));
    EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_PLAYING) << "dropped before 20 s";
    ASSERT_TRUE(turns_to(41));
    EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_STOPPED);
    EXPECT_TRUE(sink.wait_closed());
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, KeepAliveWallStep,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(int64_t{3600}, int64_t{-3600}, int64_t{3653} * 86400)),
                         [](const auto& info) {
                           const int64_t s = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param) ? "Answered" : "Unanswered") +
                                  (s == 3600 ? "_PlusHour" : s == -3600 ? "_MinusHour" : "_PlusTenYears");
                         });

// The source started again counts its M16s from 0 before its keep-alive
// thread has run: the last run's count never stands for a new M16.
TEST_F(KeepAlive, SourceStartedAgainCountsM16sFromZero) {
  hu::sim::WfdSinkScript script;
  script.answer_m16 = false;
  WfdSink sink(script);
  played(sink);
  for (int i = 0; i < 40 && wfd::session_view().keepalive_count == 0; i++) ASSERT_TRUE(keepalive_step(500));
  ASSERT_EQ(wfd::session_view().keepalive_count, 1u);
  wfd::shutdown_wfd_source();
  wfd::initialize_wfd_source();
  EXPECT_EQ(wfd::session_view().keepalive_count, 0u);
  ASSERT_EQ(wfd::start_rtsp_handler(), 1);
  EXPECT_EQ(wfd::session_view().keepalive_count, 0u);
}

TEST_F(KeepAlive, CommandsPauseResumeDisconnect) {
  WfdSink sink;
  played(sink);
  std::string method;
  auto trigger = [&](const char* command, const char* turned) {
    property_set("qvr.wifi.display.command", command);
    EXPECT_TRUE(keepalive_step(500));
    EXPECT_EQ(prop("qvr.wifi.display.command"), turned);
    start_pump();
    bool ok = sink.answer_trigger(&method);
    stop_pump();
    return ok;
  };
  ASSERT_TRUE(trigger("pause", "pausing"));
  EXPECT_EQ(method, "PAUSE");
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_TRIGGER_ACKED, 20000));
  start_pump();
  ASSERT_TRUE(sink.pause());
  stop_pump();
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_PAUSED, 20000));

  ASSERT_TRUE(trigger("resume", "resuming"));
  EXPECT_EQ(method, "PLAY");
  start_pump();
  ASSERT_TRUE(sink.play());
  stop_pump();
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_PLAYING, 20000));
  EXPECT_TRUE(wait_calls("Pause", 2));
  EXPECT_EQ(count(wfd::dbl::names(), "Start"), 1u);

  ASSERT_TRUE(trigger("disconnect", "disconnect"));
  EXPECT_EQ(method, "TEARDOWN");
  // The sink then tears down.
  start_pump();
  ASSERT_TRUE(sink.teardown());
  EXPECT_TRUE(sink.wait_closed());
  stop_pump();
  EXPECT_TRUE(wait_prop("qvr.wifi.display.command", "disconnect_ok"));
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_STOPPED, 20000));
}

TEST_F(KeepAlive, DisconnectWithoutASinkDoesNothing) {
  stop_pump();
  property_set("qvr.wifi.display.command", "disconnect");
  for (int i = 0; i < 3; i++) ASSERT_TRUE(keepalive_step(500));
  EXPECT_EQ(wfd::session_view().state, wfd::WFD_ST_INIT);
  EXPECT_EQ(wfd::session_view().cseq_counter, 0);
  // A sink that comes later is served as usual.
  start_pump();
  WfdSink sink;
  ASSERT_TRUE(sink.connect());
  RtspMessage m1;
  ASSERT_TRUE(sink.read(&m1));
  EXPECT_EQ(m1.first_line, "OPTIONS * RTSP/1.0");
}

TEST_F(KeepAlive, PauseFromTheSinkSendsNoTrigger) {
  WfdSink sink;
  played(sink);
  start_pump();
  ASSERT_TRUE(sink.pause());
  stop_pump();
  EXPECT_TRUE(wfd::wait_state(wfd::WFD_ST_PAUSED, 20000));
  EXPECT_TRUE(wait_calls("Pause", 1));
  EXPECT_EQ(prop("qvr.wifi.display.command"), "pause");
  for (int i = 0; i < 4; i++) ASSERT_TRUE(keepalive_step(500));
  RtspMessage m;
  EXPECT_FALSE(sink.read(&m, 200)) << m.text;
  EXPECT_EQ(prop("qvr.wifi.display.command"), "pause");
  EXPECT_EQ(count(wfd::dbl::names(), "Pause"), 1u);
}

}  // namespace
