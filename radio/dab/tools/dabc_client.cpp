// A scripted radio application for the bench: connects to "dabsvcd", says
// hello until the daemon answers (its tuner opens the command gate once the
// chip is up), sends each argument as a "dabc" command line and prints the
// events that arrive until none came for the quiet time.
//   sim-dab-app [-q MS] "OPCODE ARGS" ...
#include <cutils/sockets.h>
#include <hu/clock.h>
#include <hu/usage.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int g_seq = 0;

bool send_line(int fd, const std::string& args) {
  std::string line = std::to_string(++g_seq) + " dabc " + args;
  return write(fd, line.c_str(), line.size() + 1) == ssize_t(line.size() + 1);
}

// One zero-terminated message, or false after timeout_ms without one.
bool read_msg(int fd, int timeout_ms, std::string* out) {
  out->clear();
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c == 0) return true;
    *out += c;
  }
}

void print(const std::string& msg) {
  printf("event: %s\n", msg.c_str() + (msg.rfind("1 ", 0) == 0 ? 2 : 0));
  fflush(stdout);
}

// Prints events until none came for quiet_ms, at most for four quiet times
// (periodic status reports never go quiet).
void drain(int fd, int quiet_ms) {
  std::string msg;
  auto now = [] { return hu_clock_monotonic_ns() / 1000000; };
  int64_t end = now() + 4 * quiet_ms;
  while (now() < end && read_msg(fd, quiet_ms, &msg)) print(msg);
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-dab-app [-q MS] \"OPCODE ARGS\" ...\n"
      "Connects to dabsvcd, says hello until it answers, sends each argument as a\n"
      "command line and prints the events until none came for MS ms (default 500).\n";
  hu_usage_check(argc, argv, kUsage, "+-q=");
  int quiet_ms = 500;
  int first = 1;
  if (argc > 2 && !strcmp(argv[1], "-q")) {
    char* end = nullptr;
    const long ms = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end || ms < 1 || ms > 3600000) {
      fprintf(stderr, "sim-dab-app: -q MS '%s' is not 1-3600000\n", argv[2]);
      return 2;
    }
    quiet_ms = (int)ms;
    first = 3;
  }
  if (first >= argc) return hu_usage_fail(kUsage);
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; i++) {
    fd = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (fd < 0) hu_usleep(100000);
  }
  if (fd < 0) {
    fprintf(stderr, "sim-dab-app: no dabsvcd\n");
    return 1;
  }
  std::string msg;
  bool up = false;
  for (int i = 0; i < 50 && !up; i++) {
    if (!send_line(fd, "0")) return 1;
    up = read_msg(fd, 200, &msg);
  }
  if (!up) {
    fprintf(stderr, "sim-dab-app: commands stay closed\n");
    return 1;
  }
  print(msg);
  drain(fd, quiet_ms);
  for (int i = first; i < argc; i++) {
    printf("command: %s\n", argv[i]);
    fflush(stdout);
    if (!send_line(fd, argv[i])) return 1;
    drain(fd, quiet_ms);
  }
  close(fd);
  return 0;
}
