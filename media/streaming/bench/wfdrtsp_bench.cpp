// RTSP messages of the Wi-Fi Display source per second: read and parsed from
// a socket pair (a full answer to M3, answers to M16), and built and sent
// with the CSeq line inserted.
#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "wfd_session.h"

namespace {

// Must stay above kM3Answer: objects at namespace scope are initialised in order of definition,
// and the answer takes this string's size and text.
const std::string kM3Body =
    "wfd_video_formats: 00 00 01 01 00000020 00000000 00000000 00 0000 0000 00 none none\r\n"
    "wfd_audio_codecs: LPCM 00000003 00, AAC 00000001 00\r\n"
    "wfd_client_rtp_ports: RTP/AVP/UDP;unicast 19000 0 mode=play\r\n";
// Content-Length is computed from the body, so a change to the parameter lines keeps the header in
// step.
const std::string kM3Answer = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: text/parameters\r\nContent-Length: " +
                              std::to_string(kM3Body.size()) + "\r\n\r\n" + kM3Body;
const std::string kM16Answer = "RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n";

// One thread both writes and reads: each pass puts one whole message into the socket, then takes
// it out again. A message larger than the socket buffers would block in write() with nobody
// reading.
void read_messages(benchmark::State& state, const std::string& msg) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  auto packet = std::make_unique<wfd::WFDRTSPPacket>();
  // Taken once around the loop, so that locking is not part of the time per message.
  wfd::session_lock();
  for (auto _ : state) {
    if (write(sv[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
      state.SkipWithError("write");
      break;
    }
    if (wfd::receive_rtsp_message(sv[0], packet.get()) != 1) {
      state.SkipWithError("receive");
      break;
    }
  }
  wfd::session_unlock();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
  close(sv[0]);
  close(sv[1]);
}

void BM_ReadM3Answer(benchmark::State& state) { read_messages(state, kM3Answer); }
void BM_ReadM16Answer(benchmark::State& state) { read_messages(state, kM16Answer); }

void BM_BuildAndSendM16(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  // Without a reader the socket buffer would fill up and hold back the sends. The thread discards
  // what it reads and ends when read() returns 0 or fails.
  std::thread drain([&] {
    char buf[65536];
    while (read(sv[1], buf, sizeof buf) > 0) {
    }
  });
  char text[wfd::kBufSize];
  wfd::session_lock();
  for (auto _ : state) {
    wfd::build_M16_keepalive(text);
    wfd::send_rtsp_message(sv[0], text, 1, nullptr);
  }
  wfd::session_unlock();
  state.SetItemsProcessed(state.iterations());
  // The shutdown ends the drain thread's read(), so that join() can return; the descriptors are
  // closed only after the thread has stopped using them.
  shutdown(sv[0], SHUT_RDWR);
  drain.join();
  close(sv[0]);
  close(sv[1]);
}

void BM_BuildM5Trigger(benchmark::State& state) {
  char text[wfd::kBufSize];
  char method[wfd::kBufSize] = " SETUP";
  wfd::session_lock();
  // Dispatched once ahead of the loop, so that only the building of M5 is timed.
  wfd::dispatch_wfd_parameter("wfd_trigger_method", 1, method);
  for (auto _ : state) {
    wfd::build_M5_trigger(text);
    benchmark::DoNotOptimize(text);
  }
  wfd::session_unlock();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReadM3Answer);
BENCHMARK(BM_ReadM16Answer);
BENCHMARK(BM_BuildAndSendM16);
BENCHMARK(BM_BuildM5Trigger);

}  // namespace

int main(int argc, char** argv) {
  hu::log_set_stderr(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
