// sim-nbus-service [NAME]: the fake bus service as a program. Prints each request
// it handles; runs until SIGTERM, SIGINT or SIGHUP.
#include "fakebus.h"

#include <cutils/properties.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-nbus-service [NAME]\n"
      "The fake bus service NAME (default \"" NBUS_DEFAULT_SERVICE "\"):\n"
      "prints each request it handles; runs until SIGTERM, SIGINT or SIGHUP.\n";
  hu_usage_check(argc, argv, kUsage, "");
  hu_require_sandbox(argv[0]);
  if (argc > 2) return hu_usage_unexpected(argv[0], argv[2], kUsage);
  const char* name = argc > 1 ? argv[1] : NBUS_DEFAULT_SERVICE;
  // The service is a socket: its name has to fit a socket address.
  if (!name[0] || strlen(name) > 100) {
    fprintf(stderr, "sim-nbus-service: service name '%s' is empty or longer than 100 bytes\n", name);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads inherit the mask

  nbussim::FakeBusService service(name);
  service.setRecordLimit(0);  // its output is the record
  service.setReporter([](const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
  });
  if (service.start() != 0) {
    fprintf(stderr, "bus service %s: cannot listen\n", name);
    return 1;
  }
  printf("bus service %s listening\n", name);
  fflush(stdout);
  // Written again until it holds; the end's for a bounded while.
  hu_property_set_state("sim.nbus.ready", "1");
  int sig = 0;
  sigwait(&set, &sig);
  hu_property_set_state("sim.nbus.ready", "0");
  const bool told = hu_property_states_settle(2000) == 0;
  service.stop();
  printf("bus service stopped\n");
  return told ? 0 : 1;
}
