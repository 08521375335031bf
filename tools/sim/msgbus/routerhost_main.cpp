// sim-nbus-routerhost IPV4 PORT: connects a node port to a TCP peer and prints
// every router packet the peer sends; runs until SIGTERM or SIGINT.
#include "fakebus.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: sim-nbus-routerhost IPV4 PORT\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  nbussim::FakeRouterHost host;
  host.setReporter([](const std::string& packet) {
    printf("packet of %zu bytes: %.*s\n", packet.size(), (int)packet.size(), packet.c_str());
    fflush(stdout);
  });
  if (host.connect(argv[1], atoi(argv[2])) < 0 || host.start() != 0) {
    fprintf(stderr, "router host: cannot connect or listen\n");
    return 1;
  }
  printf("router host connected; router node %s\n", host.routerName().c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  host.stop();
  return 0;
}
