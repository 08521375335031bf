// A scripted radio application for the bench: connects to "dabsvcd", says
// hello until the daemon answers (its tuner opens the command gate once the
// chip is up), sends each argument as a "dabc" command line and prints the
// events that arrive until none came for the quiet time. An argument
// "?TEXT" waits instead for the event that holds TEXT, so a scenario goes on
// as soon as the daemon has done what it waits for (a seek that found its
// ensemble) rather than after a quiet time it cannot have.
//   sim-dab-app [-q MS] [-w MS] "OPCODE ARGS" | "?TEXT" ...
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

// Prints events until one holds text; false after timeout_ms without it.
bool wait_for(int fd, const std::string& text, int timeout_ms) {
  std::string msg;
  auto now = [] { return hu_clock_monotonic_ns() / 1000000; };
  const int64_t end = now() + timeout_ms;
  for (int64_t left = timeout_ms; left > 0; left = end - now()) {
    if (!read_msg(fd, int(left), &msg)) return false;
    print(msg);
    if (msg.find(text) != std::string::npos) return true;
  }
  return false;
}

// A number option's value within [lo, hi], or -1 (said on stderr).
long number(const char* option, const char* s, long lo, long hi) {
  char* end = nullptr;
  const long v = strtol(s, &end, 10);
  if (end != s && !*end && v >= lo && v <= hi) return v;
  fprintf(stderr, "sim-dab-app: %s MS '%s' is not %ld-%ld\n", option, s, lo, hi);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-dab-app [-q MS] [-w MS] \"OPCODE ARGS\" | \"?TEXT\" ...\n"
      "Connects to dabsvcd, says hello until it answers, sends each \"OPCODE ARGS\" as a\n"
      "command line and prints the events until none came for MS ms (-q, default 500).\n"
      "\"?TEXT\" prints the events until one holds TEXT (the first step: from the hello's\n"
      "answer on), and fails when none did within MS ms (-w, default 30000); a command\n"
      "followed by one is not waited after.\n";
  hu_usage_check(argc, argv, kUsage, "+-q= -w=");
  int quiet_ms = 500, wait_ms = 30000;
  int first = 1;
  while (first + 1 < argc && (!strcmp(argv[first], "-q") || !strcmp(argv[first], "-w"))) {
    const bool quiet = !strcmp(argv[first], "-q");
    const long ms = number(argv[first], argv[first + 1], 1, 3600000);
    if (ms < 0) return 2;
    (quiet ? quiet_ms : wait_ms) = int(ms);
    first += 2;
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
  auto waits = [&](int i) { return i < argc && argv[i][0] == '?'; };
  if (!waits(first)) drain(fd, quiet_ms);
  for (int i = first; i < argc; i++) {
    if (waits(i)) {
      // A first step that waits may be met by the answer to the hello.
      if (i == first && msg.find(argv[i] + 1) != std::string::npos) continue;
      if (!wait_for(fd, argv[i] + 1, wait_ms)) {
        fprintf(stderr, "sim-dab-app: no event with '%s' within %d ms\n", argv[i] + 1, wait_ms);
        return 1;
      }
      continue;
    }
    printf("command: %s\n", argv[i]);
    fflush(stdout);
    if (!send_line(fd, argv[i])) return 1;
    if (!waits(i + 1)) drain(fd, quiet_ms);
  }
  close(fd);
  return 0;
}
