// The bench's smallest daemon: takes its reserved socket from init, reports
// readiness in a property, answers each line upper-cased, ends on "quit".
//   platform-demo serve        (started by init with socket=demo/stream/0660)
//   platform-demo ask WORD     connects to the reserved socket and prints the reply
#include <android/log.h>
#include <cutils/properties.h>
#include <cutils/sockets.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <hu/acceptrest.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#define TAG "demo"

static int serve() {
  int s = android_get_control_socket("demo");
  if (s < 0 || listen(s, 8) != 0) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "no reserved socket 'demo'");
    return 1;
  }
  property_set("demo.ready", "1");
  __android_log_print(ANDROID_LOG_INFO, TAG, "listening on reserved socket fd %d", s);
  hu::AcceptRest rest(TAG, "demo socket");
  for (;;) {
    struct pollfd p = {s, POLLIN, 0};  // a client first: accept fails for want of a descriptor before it looks
    if (poll(&p, 1, -1) < 0) continue;
    int c = accept(s, nullptr, nullptr);
    if (c < 0) {
      // A shortage rests (one line as it begins, one as it ends).
      if (rest.failed(errno) == hu::AcceptRest::kEnd) return 1;
      rest.waitOut();
      continue;
    }
    rest.accepted();
    char buf[256];
    ssize_t n = read(c, buf, sizeof buf - 1);
    if (n <= 0) {
      close(c);
      continue;
    }
    buf[n] = 0;
    std::string word(buf);
    __android_log_print(ANDROID_LOG_INFO, TAG, "got '%s'", word.c_str());
    if (word == "quit") {
      send(c, "bye", 3, MSG_NOSIGNAL);
      close(c);
      property_set("demo.ready", "0");
      return 0;
    }
    for (auto& ch : word) ch = (char)toupper((unsigned char)ch);
    send(c, word.data(), word.size(), MSG_NOSIGNAL);
    close(c);
  }
}

static int ask(const char* word) {
  int c = socket_local_client("demo", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  if (c < 0) {
    perror("connect");
    return 1;
  }
  send(c, word, strlen(word), MSG_NOSIGNAL);
  char buf[256];
  ssize_t n = read(c, buf, sizeof buf - 1);
  close(c);
  if (n <= 0) return 1;
  buf[n] = 0;
  printf("reply: %s\n", buf);
  return 0;
}

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: platform-demo serve | platform-demo ask WORD\n"
      "  serve     the bench's smallest daemon (started by init with\n"
      "            socket=demo/stream/0660): answers each line upper-cased\n"
      "  ask WORD  sends WORD to it and prints the reply\n";
  hu_usage_check(argc, argv, kUsage, "");
  hu_require_sandbox(argv[0]);
  if (argc == 2 && !strcmp(argv[1], "serve")) return serve();
  if (argc == 3 && !strcmp(argv[1], "ask")) return ask(argv[2]);
  return hu_usage_fail(kUsage);
}
