// sim-nbus-node NAME [--list] [--once]: a bus node as a program. Joins the
// default service, prints every message it receives, and ends when the node
// is closed (type 3) or on SIGTERM. --list prints the service's node list
// after joining; --once leaves (drops) right after that.
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <nbus/NodeBus.h>

#include <cutils/properties.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

namespace {
NodeAdapter* gAdapter = nullptr;
std::string gName;

int received(void* data, unsigned length, int type) {
  uid_t uid = 0;
  pid_t pid = 0;
  std::string from = "?";
  if (gAdapter && gAdapter->getSenderCredentials(&uid, &pid) == 0)
    from = "uid " + std::to_string(uid) + " pid " + std::to_string(pid);
  printf("%s got type %d (%u bytes, from %s): %.*s\n", gName.c_str(), type, length,
         from.c_str(), (int)length, static_cast<const char*>(data));
  fflush(stdout);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-nbus-node NAME [--list] [--once]\n"
      "A bus node NAME: joins the default service and prints every message it\n"
      "receives until it is closed or stopped. --list prints the service's node list\n"
      "after joining; --once leaves right after that.\n";
  hu_usage_check(argc, argv, kUsage, "--list --once");
  hu_require_sandbox(argv[0]);
  bool list = false, once = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--list")) list = true;
    else if (!strcmp(argv[i], "--once")) once = true;
    else if (gName.empty() && argv[i][0]) gName = argv[i];
    else return hu_usage_unexpected(argv[0], argv[i], kUsage);
  }
  if (gName.empty()) return hu_usage_fail(kUsage);
  // A node is a socket: its name has to fit a socket address.
  if (gName.size() > 100) {
    fprintf(stderr, "sim-nbus-node: node name of %zu bytes (at most 100)\n", gName.size());
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<NodeAdapter> adapter(NodeBus::createLocalNodeAdapter(gName.c_str(), received));
  gAdapter = adapter.get();
  std::unique_ptr<INodeBusService> bus(NodeBus::getDefaltServiceInterface());
  if (adapter->run() != 0) {
    fprintf(stderr, "%s: cannot listen\n", gName.c_str());
    return 1;
  }
  bus->join(adapter.get());
  printf("%s joined %s\n", gName.c_str(), bus->getServiceName());
  fflush(stdout);
  std::string key = "sim.nbus.up." + gName;
  if (key.size() < PROPERTY_KEY_MAX) property_set(key.c_str(), "1");
  if (list) {
    std::unique_ptr<char[]> text(bus->getNodeList(gName.c_str()));
    printf("%s node list: %s\n", gName.c_str(), text[0] ? text.get() : "(no reply)");
    fflush(stdout);
  }
  if (once) {
    bus->drop(gName.c_str());
    adapter->stop();
    return 0;
  }
  struct timespec slice = {0, 100 * 1000000};
  while (!adapter->isExited()) {
    if (sigtimedwait(&set, nullptr, &slice) > 0) break;
  }
  bus->drop(gName.c_str());
  adapter->stop();
  printf("%s %s\n", gName.c_str(), adapter->isExited() ? "closed" : "stopped");
  return 0;
}
