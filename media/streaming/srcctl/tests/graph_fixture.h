#pragma once
// A loopback RTP receiver, a PCM tone writer and the simulated devices the
// Wi-Fi Display graph runs on.
#include <arpa/inet.h>
#include <hu/clock.h>
#include <hu/testroot.h>
#include <netinet/in.h>
#include <poll.h>
#include <sim_vpuenc.h>
#include <sim_wdma.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wfd_components.h>
#include <wfd_records.h>
#include <wfd_source.h>
#include <wfd_srcctl_graph.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../../tests/ts_reader.h"

namespace wfdtest {

struct RtpPacket {
  uint8_t pt;
  uint16_t seq;
  uint32_t ts;
  std::vector<uint8_t> payload;
};

// Receives RTP on an ephemeral loopback port.
class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Room for seconds of stream, so that a starved test thread loses nothing.
    int size = 8 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] { run(); });
  }
  ~Receiver() {
    stop_ = true;
    t_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Waits (at most `seconds`) until pred holds over the packets so far.
  bool wait(const std::function<bool(const std::vector<RtpPacket>&)>& pred, int seconds = 60) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return pred(packets_); });
  }
  std::vector<RtpPacket> packets() {
    std::lock_guard<std::mutex> l(mu_);
    return packets_;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu_);
    return packets_.size();
  }
  // Wakes waiters (for conditions outside the packets).
  void poke() { cv_.notify_all(); }
  // Forgets what arrived so far (a new session on the same port).
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    packets_.clear();
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        cv_.notify_all();
        continue;
      }
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 12) continue;
      RtpPacket k;
      k.pt = buf[1] & 0x7F;
      k.seq = (uint16_t)(buf[2] << 8 | buf[3]);
      k.ts = (uint32_t)buf[4] << 24 | (uint32_t)buf[5] << 16 | (uint32_t)buf[6] << 8 | buf[7];
      size_t hl = 12 + 4 * (buf[0] & 0x0F);
      if ((size_t)n < hl) continue;
      k.payload.assign(buf.begin() + (long)hl, buf.begin() + n);
      std::lock_guard<std::mutex> l(mu_);
      packets_.push_back(std::move(k));
      cv_.notify_all();
    }
  }
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RtpPacket> packets_;
  std::thread t_;
};

// A tone (left) and its negative (right), or constant channels, as 16-bit
// stereo at 48 kHz. Samples are numbered on, so a late frame loses no phase.
class Tone {
 public:
  explicit Tone(double hz, int32_t left_const = 0, int32_t right_const = 0)
      : hz_(hz), lc_(left_const), rc_(right_const) {}
  // The next `pairs` stereo pairs.
  const std::vector<int16_t>& next(int pairs) {
    f_.resize(2 * (size_t)pairs);
    for (int i = 0; i < pairs; i++, n_++) {
      double s = std::sin(2 * M_PI * hz_ * (double)n_ / 48000.0);
      f_[2 * i] = lc_ ? (int16_t)lc_ : (int16_t)(12000 * s);
      f_[2 * i + 1] = rc_ ? (int16_t)rc_ : (int16_t)(-12000 * s);
    }
    return f_;
  }

 private:
  double hz_;
  int32_t lc_, rc_;
  uint64_t n_ = 0;
  std::vector<int16_t> f_;
};

// Sends a tone as the binder client does: 20 ms frames, each when its 20 ms
// are due (real time), late ones at once.
class ToneWriter {
 public:
  ToneWriter(Receiver&, double hz, int32_t left_const = 0, int32_t right_const = 0)
      : tone_(hz, left_const, right_const), t_([this] { run(); }) {}
  ~ToneWriter() { stop(); }
  void stop() {
    if (stop_.exchange(true)) return;
    cv_.notify_all();
    t_.join();
  }
  uint64_t frames() const { return frames_; }

 private:
  void run() {
    auto due = std::chrono::steady_clock::now();
    while (!stop_) {
      while (!stop_ && std::chrono::steady_clock::now() >= due) {
        QVR_WFD_SOURCE_WriteAudioFrame(tone_.next(960).data(), 3840, 0);
        frames_++;
        due += std::chrono::milliseconds(20);
      }
      std::unique_lock<std::mutex> l(m_);
      cv_.wait_until(l, due, [this] { return stop_.load(); });
    }
  }
  Tone tone_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::thread t_;
};

// The devices of one test: display capture, encoder driver, physical memory.
class Devices {
 public:
  Devices() {
    EXPECT_EQ(simvpuenc::install(), 0);
    EXPECT_EQ(sim_wdma_install(), 0);
    sim_wdma_set_display(1920, 1080);
  }
  ~Devices() {
    sim_wdma_uninstall();
    simvpuenc::uninstall();
  }
  hu::test::TempRoot root;
};

inline WfdSourceConfig config_720p(int32_t codec) {
  WfdSourceConfig c{};
  c.video_bitrate = 4194304;
  c.frame_rate = 30;
  c.key_frame_interval = 15;
  c.capture_width = 1920;
  c.capture_height = 1080;
  c.output_width = 1280;
  c.output_height = 720;
  c.audio_codec = codec;
  c.audio_bitrate = 64000;
  c.sample_rate = 48000;
  c.channel_count = 2;
  return c;
}

// Starts a whole session the way the RTSP service does at its first PLAY;
// `behind`, when given, runs between the video information and the audio
// information (an RTSP thread that falls behind the capture).
inline void start_session(WfdSourceConfig& c, int sink_port, int local_port = 2000,
                          const std::function<void()>& behind = nullptr) {
  ASSERT_EQ(0, QVR_WFD_SOURCE_Init(&c));
  ASSERT_EQ(WFD_GRAPH_IDLE, qvr_omx_wfd_source_get_state());
  ASSERT_EQ(0, QVR_WFD_SOURCE_Setup_RTP_Session(&c, local_port, "127.0.0.1", sink_port));
  ASSERT_NE(nullptr, c.rtp_session);
  ASSERT_EQ(0, QVR_WFD_SOURCE_Start());
  ASSERT_EQ(WFD_GRAPH_EXECUTING, qvr_omx_wfd_source_get_state());
  ASSERT_EQ(0, QVR_WFD_SOURCE_SendVideoInfo());
  if (behind) {
    ASSERT_NO_FATAL_FAILURE(behind());
  }
  ASSERT_EQ(0, QVR_WFD_SOURCE_SendAudioInfo());
  ASSERT_EQ(0, QVR_WFD_SOURCE_SetRTPSession(c.rtp_session));
}

// What the sink reads, taken packet by packet as they arrive: whole audio
// frames, the PTS of every PES begun, the PCRs with the RTP time of their
// packet.
struct StreamWatch {
  static constexpr uint32_t kVideoPid = 0x1011, kAudioPid = 0x1100;
  struct Pes {
    int64_t pts;
    std::vector<uint8_t> payload;  // after the PES header
  };
  struct Pcr {
    int64_t value;
    uint32_t sent;
  };
  std::vector<Pes> audio;                      // whole frames
  std::vector<int64_t> audio_pts, video_pts;  // every PES begun
  std::vector<Pcr> pcrs;

  // Takes what arrived since the last call (v grows only).
  void take(const std::vector<RtpPacket>& v) {
    for (; seen_ < v.size(); seen_++) {
      const RtpPacket& r = v[seen_];
      for (auto& k : tstest::packets(r.payload)) {
        if (k.has_pcr) pcrs.push_back({k.pcr, r.ts});
        if (!k.payload) continue;
        if (k.pid == kVideoPid && k.pusi && tstest::pes_pts(k.data) >= 0) video_pts.push_back(tstest::pes_pts(k.data));
        if (k.pid != kAudioPid) continue;
        if (k.pusi && tstest::pes_pts(k.data) >= 0) audio_pts.push_back(tstest::pes_pts(k.data));
        if (k.pusi) open_ = k.data;
        else if (!open_.empty()) open_.insert(open_.end(), k.data.begin(), k.data.end());
        if (open_.size() < 9) continue;
        size_t whole = 6 + ((size_t)open_[4] << 8 | open_[5]);
        if (open_.size() < whole) continue;
        audio.push_back({tstest::pes_pts(open_), {open_.begin() + 9 + open_[8], open_.begin() + (long)whole}});
        open_.clear();
      }
    }
  }

 private:
  size_t seen_ = 0;
  std::vector<uint8_t> open_;
};

// A session on the virtual clock: time moves only when the test moves it,
// and then only once the graph's timed threads (the video source and the
// audio transcoder) wait on the clock again, however long a busy machine
// keeps them.
class ClockedSession {
 public:
  explicit ClockedSession(Receiver& rx) : rx_(rx) {}
  ~ClockedSession() { end(); }
  // Starts the session; time 0 is the capture the stream starts with. With
  // `behind`, the audio information and the RTP session reach the graph only
  // once the encoder has made that many pictures, the capture paced on the
  // clock meanwhile.
  void start(WfdSourceConfig& c, int sink_port, uint32_t behind = 0) {
    vclock_.emplace();
    captures_ = sim_wdma_frames();
    auto started = [&] {
      // The first ten captures take no time; the capture started now.
      ASSERT_TRUE(rx_.wait([&](const std::vector<RtpPacket>&) { return sim_wdma_frames() >= captures_ + 11; }));
      start_ms_ = mono();
    };
    auto hold = [&] {
      ASSERT_NO_FATAL_FAILURE(started());
      // Only the video source waits on the clock: the audio transcoder has
      // not started.
      while (simvpuenc::stats().pictures < behind) {
        uint64_t made = simvpuenc::stats().pictures;
        ASSERT_NO_FATAL_FAILURE(step_next(1));
        ASSERT_TRUE(rx_.wait([&](const std::vector<RtpPacket>&) { return simvpuenc::stats().pictures > made; }));
      }
    };
    if (behind) {
      ASSERT_NO_FATAL_FAILURE(start_session(c, sink_port, 2000, hold));
    } else {
      ASSERT_NO_FATAL_FAILURE(start_session(c, sink_port));
      ASSERT_NO_FATAL_FAILURE(started());
    }
  }
  // Frames the video source has handed on since the session started.
  uint32_t delivered() const {
    uint32_t n = sim_wdma_frames() - captures_;
    return n > 10 ? n - 10 : 0;
  }
  // The graph stops in real time.
  void end() { vclock_.reset(); }
  bool running() const { return vclock_.has_value(); }
  // Ms since the capture started.
  int64_t now() const { return mono() - start_ms_; }
  // Moves the clock on to ms and lets the graph's timed threads run up to
  // their next wait (one may wait a while for a buffer that the muxer or the
  // encoder still holds: time does not move on without them).
  void step_to(int64_t ms) {
    if (ms > now()) vclock_->advance_ms(ms - now());
    ASSERT_TRUE(vclock_->wait_sleepers(2, 30000)) << "at " << now() << " ms the graph did not settle";
  }
  // Moves the clock on to the earliest deadline of the threads waiting on it
  // (`waiting` of them: the video source, and the audio transcoder once it
  // started), and lets them run up to their next wait.
  void step_next(int waiting = 2) {
    const int64_t due = hu_clock_next_deadline_ns(nullptr);
    ASSERT_GE(due, 0) << "nothing waits on the clock";
    if (due > hu_clock_monotonic_ns()) vclock_->advance(std::chrono::nanoseconds(due - hu_clock_monotonic_ns()));
    ASSERT_TRUE(vclock_->wait_sleepers(waiting, 30000)) << "at " << now() << " ms the graph did not settle";
  }
  // Sets the wall clock on or back by ms; the graph's time runs on.
  void step_wall(int64_t ms) { vclock_->step_wall(std::chrono::milliseconds(ms)); }

 private:
  static int64_t mono() { return hu_clock_monotonic_ns() / 1000000; }
  Receiver& rx_;
  std::optional<hu::VirtualClock> vclock_;
  int64_t start_ms_ = 0;
  uint32_t captures_ = 0;
};

// A test of whole sessions on the virtual clock: the devices, the sink's
// receiver and what it read.
class ClockedGraphTest : public ::testing::Test {
 protected:
  Devices dev;
  Receiver rx;
  WfdSourceConfig cfg{};
  ClockedSession session{rx};
  StreamWatch watch;
  void TearDown() override {
    session.end();
    QVR_WFD_SOURCE_Stop(&cfg);
  }
};

// The transport stream the RTP packets carried.
inline std::vector<uint8_t> reassemble(const std::vector<RtpPacket>& v) {
  std::vector<uint8_t> ts;
  for (auto& k : v) ts.insert(ts.end(), k.payload.begin(), k.payload.end());
  return ts;
}

inline size_t payload_bytes(const std::vector<RtpPacket>& v) {
  size_t n = 0;
  for (auto& k : v) n += k.payload.size();
  return n;
}

}  // namespace wfdtest
