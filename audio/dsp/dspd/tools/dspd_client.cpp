// Scripted client of the "dspd" socket: sends each argument as one command
// line with a sequence number, then a line that is always answered, and
// prints every reply until that one (successful commands send none).
#include <cutils/sockets.h>
#include <hu/usage.h>

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool sendLine(int fd, const std::string& line) {
  return ::send(fd, line.c_str(), line.size() + 1, MSG_NOSIGNAL) == (ssize_t)line.size() + 1;
}

// One reply up to its zero byte; false on time-out or close.
bool readReply(int fd, std::string* out, int timeout_ms) {
  out->clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c == 0) return true;
    *out += c;
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-dspd-client \"COMMAND ARGS\" ...   (e.g. \"mode 4103 33 0 0\")\n"
      "Sends each argument to dspd as one numbered command line and prints every\n"
      "reply until the last command is answered.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc < 2) return hu_usage_fail(kUsage);
  int fd = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  if (fd < 0) {
    perror("sim-dspd-client: connect");
    return 1;
  }
  int seq = 1;
  for (int i = 1; i < argc; i++) {
    std::string line = std::to_string(seq++) + " " + argv[i];
    printf("> %s\n", line.c_str());
    if (!sendLine(fd, line)) {
      perror("sim-dspd-client: send");
      return 1;
    }
  }
  const std::string marker = std::to_string(seq) + " mode";
  if (!sendLine(fd, marker)) return 1;
  const std::string end = "100 " + std::to_string(seq) + " ";
  const std::string refused = "500 " + std::to_string(seq) + " ";
  std::string reply;
  // Route changes wait several hundred milliseconds each.
  while (readReply(fd, &reply, 30000)) {
    if (reply.rfind(end, 0) == 0 || reply.rfind(refused, 0) == 0) {
      close(fd);
      return 0;
    }
    printf("< %s\n", reply.c_str());
  }
  fprintf(stderr, "sim-dspd-client: no answer\n");
  close(fd);
  return 1;
}
