// sim-vlink-peers [--log SYSTEM_PATH]: the notification receiver "svc.micom" and
// the user interface's nodes as one program. Prints every message and appends
// it to the log (default "/data/sim-vlink-peers.log" under the root); sets
// sim.vlink.peers to 1 once listening and to 0 as it ends. Ends on SIGTERM,
// SIGINT or SIGHUP.
#include <vlinksim/peers.h>

#include <cutils/properties.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {
std::mutex gLogLock;
std::string gLog;

void record(const vlinksim::NodeMessage& m) {
  std::lock_guard<std::mutex> lk(gLogLock);
  char head[128];
  if (m.connection)
    snprintf(head, sizeof head, "%s conn %d type %d: ", m.node.c_str(), m.connection, m.type);
  else
    snprintf(head, sizeof head, "%s type %d: ", m.node.c_str(), m.type);
  printf("%s%s\n", head, m.data.c_str());
  fflush(stdout);
  if (FILE* f = fopen(gLog.c_str(), "a")) {
    fprintf(f, "%s%s\n", head, m.data.c_str());
    fclose(f);
  }
}
}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-vlink-peers [--log SYSTEM_PATH]\n"
      "The vehicle link's bus peers: \"svc.micom\" and the UI nodes \"fennor.node\" and\n"
      "\"node.fennor\"; logs what they receive (default \"/data/sim-vlink-peers.log\"\n"
      "under HU_ROOT) and runs until SIGTERM, SIGINT or SIGHUP.\n";
  hu_usage_check(argc, argv, kUsage, "--log=");
  hu_require_sandbox(argv[0]);
  std::string log = "/data/sim-vlink-peers.log";
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--log")) log = argv[++i];
    else return hu_usage_unexpected(argv[0], argv[i], kUsage);
  }
  gLog = hu::path(log);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vlinksim::FakeNotifyNode notify("svc.micom");
  vlinksim::FakeUiNode ui;
  // What they receive is printed and logged, not kept.
  notify.setRecordLimit(0);
  ui.setRecordLimit(0);
  notify.setReporter(record);
  ui.setReporter(record);
  if (notify.start() != 0 || ui.start() != 0) {
    fprintf(stderr, "sim-vlink-peers: cannot listen\n");
    return 1;
  }
  printf("listening on svc.micom, fennor.node and node.fennor\n");
  fflush(stdout);
  // Written again until it holds; the end's for a bounded while.
  hu_property_set_state("sim.vlink.peers", "1");
  int sig = 0;
  sigwait(&set, &sig);
  hu_property_set_state("sim.vlink.peers", "0");
  const bool told = hu_property_states_settle(2000) == 0;
  ui.stop();
  notify.stop();
  return told ? 0 : 1;
}
