// sim-iap1-device SOCKET|tty:PATH ADDRESS HOLD_MS
// A device that only speaks iAP1, handed over on an abstract local socket the
// way the Bluetooth stack does it (the address text first, then the link),
// or with tty:PATH a USB host on the gadget's TTY: PATH (under the root)
// links to the slave of a pseudo-terminal whose master it holds. It answers the accessory's iAP2 detection as an iAP1 device, lets the
// accessory identify it, serves a small music library with artwork, holds
// the connection HOLD_MS after identification, then leaves (at once on
// SIGTERM or SIGINT).
#include <cutils/sockets.h>
#include <hu/clock.h>
#include <hu/leavesignal.h>
#include <hu/pathroot.h>
#include <hu/ptylink.h>
#include <hu/usage.h>
#include <iap1sim/device_sim.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-iap1-device SOCKET|tty:PATH ADDRESS HOLD_MS\n"
      "An iAP1-only device on the abstract socket SOCKET (ADDRESS sent first; \"-\" for\n"
      "none) or on a pseudo-terminal linked at the system path PATH under HU_ROOT;\n"
      "stays HOLD_MS milliseconds after identification (SIGTERM or SIGINT: leaves at once).\n";
  hu_usage_check(argc, argv, kUsage, "");
  hu_require_sandbox(argv[0]);
  hu::test::leave_on_signal();
  if (argc < 4) return hu_usage_fail(kUsage);
  if (argc > 4) return hu_usage_unexpected(argv[0], argv[4], kUsage);
  char* end = nullptr;
  const long hold = strtol(argv[3], &end, 10);
  if (!argv[1][0] || end == argv[3] || *end || hold < 0 || hold > 3600000) {
    fprintf(stderr, "sim-iap1-device: needs a SOCKET and HOLD_MS 0-3600000\n");
    return 2;
  }
  int fd = -1;
  if (strncmp(argv[1], "tty:", 4) == 0) {
    fd = hu::test::pty_link(hu::path(argv[1] + 4)).master;
    if (fd >= 0) printf("sim-iap1-device: waiting on %s\n", argv[1] + 4);
    fflush(stdout);
  } else {
    fd = socket_local_client(argv[1], ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  }
  if (fd < 0) {
    printf("sim-iap1-device: cannot connect to %s\n", argv[1]);
    return 1;
  }
  if (strcmp(argv[2], "-") != 0) {
    size_t n = strlen(argv[2]) + 1;
    if (send(fd, argv[2], n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return 1;
  }
  iap1sim::Config cfg;
  cfg.lead = 0xFF;  // serial links carry the sync byte
  cfg.lingo_options[0x04] = 0x40;  // play control
  cfg.media.categories[2] = {"Marram", "The Quays"};
  cfg.media.tracks = {{"Harbour Lights", "The Quays", "Low Tide", 214000, {}, true, 2, 0x1001},
                      {"Night Ferry", "The Quays", "Low Tide", 187000, {"Departure", "Crossing"}, true, 2, 0x1002},
                      {"Salt", "Marram", "Dunes", 201000, {}, false, 1, 0x1003}};
  cfg.media.play_state = 2;
  int status = 0;
  {
    iap1sim::DeviceSim device(fd, cfg);
    device.start();
    // Identification ends with the IDPS end (0x3B) or the full identify
    // (0x13); 20 s is far more than a loaded machine takes.
    const int64_t deadline = hu_clock_monotonic_ns() + 20 * 1000000000LL;
    bool identified = false;
    for (;;) {
      identified = device.find(0x00, 0x3B) >= 0 || device.find(0x00, 0x13) >= 0;
      if (identified || hu_clock_monotonic_ns() > deadline) break;
      hu_msleep(25);
    }
    printf("sim-iap1-device %s: %s\n", argv[1], identified ? "identified over iAP1" : "not identified");
    fflush(stdout);
    status = identified ? 0 : 1;
    hu::test::hold_ms(static_cast<uint64_t>(atoi(argv[3])));
    printf("sim-iap1-device %s: %zu commands received\n", argv[1], device.received_count());
    device.stop();
  }
  close(fd);
  printf("sim-iap1-device %s: left\n", argv[1]);
  return status;
}
