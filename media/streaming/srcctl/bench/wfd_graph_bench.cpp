// 720p30 through the whole Wi-Fi Display graph on the simulated devices to
// an RTP receiver on loopback: delivered frames per second, capture-to-RTP
// latency (first packet of each picture) and CPU time per frame.
// HU_BENCH_SECONDS overrides the 20-second run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <hu/clock.h>
#include <hu/pathroot.h>
#include <netinet/in.h>
#include <poll.h>
#include <sim_vpuenc.h>
#include <sim_wdma.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wfd_components.h>
#include <wfd_records.h>
#include <wfd_source.h>
#include <wfd_srcctl_graph.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures one timed streaming session end to end. The benchmark thread sets up the session and
// writes a tone in real time, while a second thread parses the RTP arriving on loopback into a
// Stats. The socket is bound first because the session is given its port. Results are computed
// only after the receiver has been joined, so Stats needs no lock. CPU time covers the whole
// process, so the receiver and the tone generator count too.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
         (double)u.ru_stime.tv_usec / 1e6;
}

struct Stats {
  std::vector<double> latency_ms;
  uint64_t pictures = 0, bytes = 0;
};

// Reads RTP and notes when each picture's first packet arrived; its
// capture time comes from the PES time stamp and the capture start.
void receive(int fd, std::atomic<bool>& stop, Stats& st) {
  std::vector<uint8_t> buf(65536);
  // 0x2000 lies just above the 13-bit PID range and means no video seen yet; the first matching
  // PES fixes the PID.
  uint32_t video_pid = 0x1FFF + 1;
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop when no packets come.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    int64_t now = hu_clock_monotonic_ns();
    if (n <= 12) continue;
    st.bytes += (uint64_t)n - 12;
    for (ssize_t off = 12; off + 188 <= n; off += 188) {
      const uint8_t* k = &buf[(size_t)off];
      // Only a packet that starts a PES can carry a time stamp.
      if (k[0] != 0x47 || !(k[1] & 0x40)) continue;
      uint32_t pid = (uint32_t)((k[1] & 0x1F) << 8 | k[2]);
      size_t at = 4;
      // Skips the adaptation field: its length byte plus that many bytes.
      if (k[3] & 0x20) at += 1 + k[4];
      if (at + 14 > 188) continue;
      const uint8_t* d = k + at;
      if (d[0] || d[1] || d[2] != 1 || d[3] != 0xE0 || !(d[7] & 0x80)) continue;
      if (video_pid > 0x1FFF) video_pid = pid;
      if (pid != video_pid) continue;
      // The 33-bit PTS is spread over five bytes with marker bits between, which the masks and
      // shifts drop.
      int64_t pts = ((int64_t)(d[9] & 0x0E) << 29) | ((int64_t)d[10] << 22) | ((int64_t)(d[11] & 0xFE) << 14) |
                    ((int64_t)d[12] << 7) | (d[13] >> 1);
      int64_t start = sim_wdma_frame_time_ns(10);  // the capture the stamps count from
      st.pictures++;
      // The picture still counts towards the frame rate, but gives no latency.
      if (start < 0) continue;
      // The stamps run the decoding lead ahead of the capture.
      double captured_ms = (double)start / 1e6 + (double)(pts - 135000) / 90.0 - WFD_DECODING_LEAD_MS;
      // PTS runs at 90 kHz: a stamp of 225000 is (225000 - 135000) / 90 = 1000 ms after the
      // capture start, less the lead.
      st.latency_ms.push_back((double)now / 1e6 - captured_ms);
    }
  }
}

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is truncated: 250 values at 0.99 give 247. The min keeps q = 1 inside the vector.
  return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

void BM_WfdGraph720p30(benchmark::State& state) {
  char tmpl[] = "/tmp/hu-wfdbench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  hu_set_root(root.c_str());
  if (simvpuenc::install() != 0 || sim_wdma_install() != 0) {
    state.SkipWithError("simulated devices not installed");
    return;
  }
  int seconds = getenv("HU_BENCH_SECONDS") ? atoi(getenv("HU_BENCH_SECONDS")) : 20;
  // Text that is not a number reads as 0 and so also gets 20 seconds.
  if (seconds < 1) seconds = 20;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  // The forced size passes the system limit but needs privilege; otherwise the ordinary, capped
  // request is used.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Port 0 let the kernel choose, so the real port is read back here.
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);

  for (auto _ : state) {
    Stats st;
    std::atomic<bool> stop{false};
    std::thread rx(receive, fd, std::ref(stop), std::ref(st));
    WfdSourceConfig c{};
    c.video_bitrate = 4194304;
    c.frame_rate = 30;
    c.key_frame_interval = 15;
    c.capture_width = 1920;
    c.capture_height = 1080;
    c.output_width = 1280;
    c.output_height = 720;
    c.audio_codec = WFD_AUDIO_CODEC_AAC;
    c.audio_bitrate = 64000;
    c.sample_rate = 48000;
    c.channel_count = 2;
    double cpu0 = cpu_seconds();
    QVR_WFD_SOURCE_Init(&c);
    // Any free local port: the bench may run beside the tests.
    QVR_WFD_SOURCE_Setup_RTP_Session(&c, -1, "127.0.0.1", ntohs(a.sin_port));
    QVR_WFD_SOURCE_Start();
    QVR_WFD_SOURCE_SendVideoInfo();
    QVR_WFD_SOURCE_SendAudioInfo();
    QVR_WFD_SOURCE_SetRTPSession(c.rtp_session);
    // 10 ms of a 1 kHz tone every 10 ms, as the audio client writes it.
    std::vector<int16_t> pcm(960);
    int64_t t0 = hu_clock_monotonic_ns(), next = t0;
    uint64_t n = 0;
    while (hu_clock_monotonic_ns() - t0 < (int64_t)seconds * 1000000000) {
      // n runs on across writes, keeping the tone's phase continuous.
      for (int i = 0; i < 480; i++, n++)
        pcm[2 * i] = pcm[2 * i + 1] = (int16_t)(8000 * std::sin(2 * M_PI * 1000.0 * (double)n / 48000.0));
      QVR_WFD_SOURCE_WriteAudioFrame(pcm.data(), 1920, 0);
      // Deadlines advance by a fixed step, so a late write is caught up instead of delaying all
      // later ones.
      next += 10000000;
      int64_t wait = next - hu_clock_monotonic_ns();
      if (wait > 0) hu_sleep_ns(wait);
    }
    QVR_WFD_SOURCE_Stop(&c);
    double cpu = cpu_seconds() - cpu0;
    // Set after the session stops, so packets sent while stopping can still be counted.
    stop = true;
    rx.join();
    state.counters["frames_per_s"] = (double)st.pictures / seconds;
    state.counters["latency_p50_ms"] = pct(st.latency_ms, 0.50);
    state.counters["latency_p99_ms"] = pct(st.latency_ms, 0.99);
    state.counters["cpu_ms_per_frame"] = st.pictures ? cpu * 1000.0 / (double)st.pictures : 0;
    state.counters["mbit_per_s"] = (double)st.bytes * 8 / 1e6 / seconds;
  }
  close(fd);
  sim_wdma_uninstall();
  simvpuenc::uninstall();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_WfdGraph720p30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
