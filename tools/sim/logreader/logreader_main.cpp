// sim-log-reader [--log SYSTEM_PATH]: the diagnostic client at the far end
// of the router port. Listens on a free loopback TCP port (property
// sim.logreader.port, then sim.logreader.ready 1), answers nothing but reads
// the port's hello, and prints one line per router packet: its event header
// and the payload's first and last lines. Lines also go to the log (default
// "/data/log-packets.log" under the root). Ends on SIGTERM, SIGINT or SIGHUP
// or when the port closes, sim.logreader.ready 0 from then on.
#include <arpa/inet.h>
#include <cutils/properties.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <nbus/NodePort.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {
std::string gLog;
int gStopFd = -1;  // the stop signals
bool gStopped = false;

// Waits until fd has something to read; false once a stop signal came.
bool readable(int fd) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {gStopFd, POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents) {
      gStopped = true;
      return false;
    }
    if (p[0].revents) return true;
  }
}

void record(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
  if (FILE* f = fopen(gLog.c_str(), "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

bool readFully(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    if (!readable(fd)) return false;
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-log-reader [--log SYSTEM_PATH]\n"
      "The diagnostic client at the far end of the router port: listens on a free\n"
      "loopback TCP port (property sim.logreader.port) and prints one line per router\n"
      "packet, also into the log (default \"/data/log-packets.log\" under HU_ROOT).\n";
  hu_usage_check(argc, argv, kUsage, "--log=");
  hu_require_sandbox(argv[0]);
  std::string log = "/data/log-packets.log";
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--log")) log = argv[++i];
    else return hu_usage_unexpected(argv[0], argv[i], kUsage);
  }
  gLog = hu::path(log);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  gStopFd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (gStopFd < 0) {
    perror("sim-log-reader: signalfd");
    return 1;
  }
  int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (srv < 0 || bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(srv, 1) != 0 ||
      getsockname(srv, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    perror("sim-log-reader: listen");
    return 1;
  }
  // Ready only once its port can be read; each written again until it
  // holds, the end's for a bounded while.
  if (hu_property_set_state("sim.logreader.port", std::to_string(ntohs(a.sin_port)).c_str()) != 0 &&
      hu_property_states_settle(2000) != 0) {
    fprintf(stderr, "sim-log-reader: cannot tell its port\n");
    return 1;
  }
  hu_property_set_state("sim.logreader.ready", "1");
  // Ready no longer, however it ends.
  auto end = [](int status) {
    hu_property_set_state("sim.logreader.ready", "0");
    return hu_property_states_settle(2000) == 0 ? status : 1;
  };
  int fd = readable(srv) ? accept(srv, nullptr, nullptr) : -1;
  if (fd < 0) return end(gStopped ? 0 : 1);
  char answer[64];
  if (write(fd, "hi", 2) != 2 || !readFully(fd, answer, sizeof answer)) return end(gStopped ? 0 : 1);
  record("router port connected");
  for (;;) {
    char head[NBUS_PACKET_HEADER];
    if (!readFully(fd, head, sizeof head)) break;
    uint32_t xmlLen;
    memcpy(&xmlLen, head + NBUS_PACKET_MAGIC_LEN, 4);
    if (memcmp(head, NBUS_PACKET_MAGIC, NBUS_PACKET_MAGIC_LEN) != 0 || xmlLen > NBUS_PACKET_MAX_XML) {
      record("bad packet header; stream dropped");
      break;
    }
    std::string xml(xmlLen, '\0');
    if (!readFully(fd, xml.data(), xmlLen)) break;
    size_t at = xml.find("length=\"");
    size_t len = at == std::string::npos ? 0 : strtoul(xml.c_str() + at + 8, nullptr, 10);
    if (len > NBUS_PACKET_MAX_PAYLOAD) break;
    std::string payload(len, '\0');
    if (!readFully(fd, payload.data(), len)) break;
    size_t start = xml.find("<event");
    std::string first = payload.substr(0, payload.find('\n'));
    if (first.size() > 60) first.resize(60);
    std::string rest = payload;
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    std::string last = rest.substr(rest.rfind('\n') == std::string::npos ? 0 : rest.rfind('\n') + 1);
    if (last.size() > 60) last.resize(60);
    record("packet " + (start == std::string::npos ? xml : xml.substr(start)) + " payload " +
           std::to_string(len) + " bytes: " + first + " | last: " + last);
  }
  if (!gStopped) record("router port closed");
  close(fd);
  close(srv);
  return end(0);
}
