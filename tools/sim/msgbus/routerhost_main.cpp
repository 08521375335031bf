// sim-nbus-routerhost IPV4 PORT: connects a node port to a TCP peer and prints
// every router packet the peer sends; runs until SIGTERM, SIGINT or SIGHUP.
#include "fakebus.h"
#include <arpa/inet.h>
#include <hu/usage.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-nbus-routerhost IPV4 PORT\n"
      "Connects a node port to the TCP peer at IPV4:PORT and prints every router\n"
      "packet the peer sends; runs until SIGTERM, SIGINT or SIGHUP.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc < 3) return hu_usage_fail(kUsage);
  if (argc > 3) return hu_usage_unexpected(argv[0], argv[3], kUsage);
  struct in_addr ip;
  char* end = nullptr;
  const long port = strtol(argv[2], &end, 10);
  // inet_pton takes only dotted IPv4 text, so host names are refused here, before any connection
  // is tried.
  if (inet_pton(AF_INET, argv[1], &ip) != 1 || end == argv[2] || *end || port < 1 || port > 65535) {
    fprintf(stderr, "sim-nbus-routerhost: needs an IPv4 address and a port 1-65535\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Must come before the host starts: new threads inherit the mask, and a stop signal reaching an
  // unblocked thread would end the process without host.stop().
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  nbussim::FakeRouterHost host;
  host.setRecordLimit(0);  // its output is the record
  host.setReporter([](const std::string& packet) {
    // The size is the full packet, but `%.*s` stops at the first zero byte, so a packet holding
    // one prints shorter than its stated size.
    printf("packet of %zu bytes: %.*s\n", packet.size(), (int)packet.size(), packet.c_str());
    fflush(stdout);
  });
  // start() is not tried when connect() fails. On either failure the host's destructor does the
  // stopping.
  if (host.connect(argv[1], atoi(argv[2])) < 0 || host.start() != 0) {
    fprintf(stderr, "router host: cannot connect or listen\n");
    return 1;
  }
  printf("router host connected; router node %s\n", host.routerName().c_str());
  fflush(stdout);
  int sig = 0;
  // Takes the blocked signal synchronously, so the shutdown below runs as ordinary code and not in
  // a signal handler.
  sigwait(&set, &sig);
  host.stop();
  return 0;
}
