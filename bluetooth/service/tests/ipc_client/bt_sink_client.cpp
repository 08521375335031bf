// sim-bt-sink-client: the audio client of the A2DP sink socket, for the bench.
//
//   sim-bt-sink-client COUNT MS
// Reads media packets until COUNT arrived or MS ms passed without one,
// checks every header and prints packets and bytes. Paths are system paths
// under HU_ROOT.
#include <btservice/av_sink.h>
#include <btservice/peer_com.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-bt-sink-client COUNT MS\n"
      "Reads media packets from the A2DP sink socket under HU_ROOT until COUNT arrived\n"
      "or MS milliseconds passed without one; prints packets and bytes.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc < 3) return hu_usage_fail(kUsage);
  if (argc > 3) return hu_usage_unexpected(argv[0], argv[3], kUsage);
  char *end1 = nullptr, *end2 = nullptr;
  const unsigned long want = strtoul(argv[1], &end1, 0);
  const long wait_ms = strtol(argv[2], &end2, 0);
  // strtoul takes "-1" and wraps it to a huge count, so a leading minus is refused by hand. The
  // end pointers catch an argument without digits or with trailing text. Base 0 also reads "0x10"
  // as 16.
  if (end1 == argv[1] || *end1 || argv[1][0] == '-' || end2 == argv[2] || *end2 || wait_ms < 1 || wait_ms > 3600000) {
    fprintf(stderr, "sim-bt-sink-client: COUNT and MS must be numbers (MS 1-3600000)\n");
    return 2;
  }
  const int ms = (int)wait_ms;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = hu::path(IPC_A2DP_SINK_SOCKET_PATH);
  // A path as long as sun_path is refused too, since the copy below needs one more byte for the
  // terminating zero.
  if (fd < 0 || path.size() >= sizeof a.sun_path) return 1;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // The service makes its socket at start: 20 s is far more than a loaded
  // machine takes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool connected = false;
  for (;;) {
    connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The deadline is looked at after the attempt, so at least one connect is made. The poll
    // without descriptors is just a 50 ms sleep.
    if (connected || std::chrono::steady_clock::now() > until) break;
    poll(nullptr, 0, 50);
  }
  if (!connected) {
    fprintf(stderr, "sim-bt-sink-client: cannot connect to %s\n", path.c_str());
    return 1;
  }
  printf("sink client: connected\n");
  std::vector<uint8_t> in;
  unsigned long packets = 0, bytes = 0;
  uint8_t buf[65536];
  // Checked between reads only: one read can complete several packets, so the count may end above
  // COUNT. With COUNT 0 nothing is read.
  while (packets < want) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts anew for each read, so MS limits the silence between arrivals, not the whole
    // run.
    if (poll(&p, 1, ms) <= 0) break;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    in.insert(in.end(), buf, buf + r);
    size_t at = 0;
    // A stream socket keeps no packet borders. `at` is the start of the first packet not yet
    // counted, and the header is copied out because it may lie unaligned there.
    while (in.size() - at >= sizeof(AvSinkPacketHeader)) {
      AvSinkPacketHeader h;
      memcpy(&h, in.data() + at, sizeof h);
      if (h.kind != AV_SINK_PACKET_KIND || h.reserved != 0) {
        fprintf(stderr, "sink client: bad header at packet %lu\n", packets);
        return 1;
      }
      // The loop condition guarantees a whole header, so the subtraction cannot wrap. A packet
      // with part of its payload missing stays in `in`, and its header is read again after the
      // next recv.
      if (in.size() - at - sizeof h < h.payloadLength) break;
      if (packets == 0)
        printf("sink client: first packet, stream %u, %u bytes\n", h.streamHandle,
               h.payloadLength);
      packets++;
      bytes += h.payloadLength;
      at += sizeof h + h.payloadLength;
    }
    in.erase(in.begin(), in.begin() + (long)at);
  }
  printf("sink client: %lu packets, %lu payload bytes\n", packets, bytes);
  close(fd);
  return packets >= want ? 0 : 1;
}
