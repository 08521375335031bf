// iap2sim-phone SOCKET ADDRESS HOLD_MS [iap1]
// A simulated phone handed over on an abstract local socket the way the
// Bluetooth stack does it: the address text first, then the link. Holds the
// connection HOLD_MS after the link came up (or the iAP1 answer went out),
// then leaves.
#include <cutils/sockets.h>
#include <hu/clock.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "iap2sim/device.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s SOCKET ADDRESS HOLD_MS [iap1]\n", argv[0]);
    return 2;
  }
  int fd = socket_local_client(argv[1], ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (fd < 0) {
    printf("iap2sim-phone: cannot connect to %s\n", argv[1]);
    return 1;
  }
  if (strcmp(argv[2], "-") != 0) {
    size_t n = strlen(argv[2]) + 1;
    if (send(fd, argv[2], n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return 1;
  }
  iap2sim::Config cfg;
  bool iap1 = argc > 4 && strcmp(argv[4], "iap1") == 0;
  if (iap1) cfg.behaviour = iap2sim::Behaviour::Iap1Only;
  int status = 0;
  {
    iap2sim::Device phone(fd, cfg);
    phone.start();
    if (iap1) {
      bool asked = iap2sim::Device::waitFor([&] { return !phone.received().empty(); });
      printf("iap2sim-phone %s: %s\n", argv[1], asked ? "answered the detection with iAP1" : "no detection");
      status = asked ? 0 : 1;
    } else {
      bool up = iap2sim::Device::waitFor([&] { return phone.connected(); });
      printf("iap2sim-phone %s: link %s\n", argv[1], up ? "up" : "not up");
      status = up ? 0 : 1;
    }
    fflush(stdout);
    hu_msleep(static_cast<uint64_t>(atoi(argv[3])));
    phone.stop();
  }
  close(fd);
  printf("iap2sim-phone %s: left\n", argv[1]);
  return status;
}
