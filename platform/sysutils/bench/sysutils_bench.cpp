// Framework listener: command round trip, and a broadcast to 20 clients.
#include <benchmark/benchmark.h>
#include <cutils/sockets.h>
#include <hu/pathroot.h>
#include <sysutils/FrameworkListener.h>

#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Ping : FrameworkCommand {
  Ping() : FrameworkCommand("ping") {}
  int runCommand(SocketClient* c, int, char**) override {
    c->sendMsg(200, "pong", false);
    return 0;
  }
};

// Reads one byte at a time up to the terminating zero, so nothing of a following reply is
// consumed; false when the connection ends or fails first.
bool read_reply(int fd) {
  char c;
  for (;;) {
    if (recv(fd, &c, 1, 0) != 1) return false;
    if (c == 0) return true;
  }
}

struct World {
  Ping ping;
  FrameworkListener* listener;
  // The root is set before the socket is reserved, and the socket exists before the listener looks
  // it up by name.
  World() {
    char tmpl[] = "/tmp/hu-listener-bench-XXXXXX";
    hu_set_root(mkdtemp(tmpl));
    hu_init_reserve_socket("benchd", SOCK_STREAM, 0660);
    listener = new FrameworkListener("benchd", true);
    listener->registerCmd(&ping);
    listener->startListener(32);
  }
  int client() { return socket_local_client("benchd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM); }
};

World& world() {
  // Allocated once and never deleted, so the listener outlives every benchmark.
  static World* w = new World();
  return *w;
}

void round_trip(benchmark::State& state) {
  int fd = world().client();
  // sizeof counts the terminating zero, which ends the command: 7 bytes, with 1 as the sequence
  // number.
  const char cmd[] = "1 ping";
  for (auto _ : state) {
    send(fd, cmd, sizeof cmd, MSG_NOSIGNAL);
    read_reply(fd);
  }
  close(fd);
}

// A connect can succeed before the listener has taken the client in, so the client count is
// awaited before the first broadcast.
void broadcast_20(benchmark::State& state) {
  std::vector<int> fds;
  for (int i = 0; i < 20; i++) fds.push_back(world().client());
  while (world().listener->clientCount() < 20) usleep(1000);
  for (auto _ : state) {
    world().listener->sendBroadcast(600, "{\"event\":1}", false);
    for (int fd : fds) read_reply(fd);
  }
  for (int fd : fds) close(fd);
}

}  // namespace

BENCHMARK(round_trip)->UseRealTime();
BENCHMARK(broadcast_20)->UseRealTime();
BENCHMARK_MAIN();
