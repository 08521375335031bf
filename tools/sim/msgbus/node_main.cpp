// sim-nbus-node NAME [--list] [--once]: a bus node as a program. Joins the
// default service, prints every message it receives, and ends when the node
// is closed (type 3) or on SIGTERM, SIGINT or SIGHUP. --list prints the
// service's node list after joining; --once leaves (drops) right after that.
// sim-nbus-node NAME --bridge: a socket bridge on NAME instead: prints every
// content it hands over (bytes outside printable text as \xNN) and ends
// after "EXIT" or on SIGTERM, SIGINT or SIGHUP.
#include <hu/clock.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <nbus/NodeBus.h>

#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {
NodeAdapter* gAdapter = nullptr;
std::string gName;
std::atomic<bool> gBridgeExit{false};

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

void bridged(void* data, int length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string text;
  for (int i = 0; i < length; i++) {
    char hex[8];
    if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\\') {
      text += (char)p[i];
    } else {
      snprintf(hex, sizeof hex, "\\x%02x", p[i]);
      text += hex;
    }
  }
  printf("%s bridged %d bytes: %s\n", gName.c_str(), length, text.c_str());
  fflush(stdout);
  if (length == 4 && memcmp(data, "EXIT", 4) == 0) {
    gBridgeExit = true;
    kill(getpid(), SIGUSR1);  // wakes the main thread's wait
  }
}

// True once the bridge listens: a connection that sends nothing is taken
// and let go (nothing is handed over), after which the bridge holds only
// its listening socket.
bool bridgeListens() {
  struct sockaddr_un addr;
  socklen_t len;
  if (gName.empty() || gName[0] == '/') {
    std::string host = hu::path(gName);
    if (host.size() >= sizeof addr.sun_path) return false;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, host.data(), host.size());
    len = (socklen_t)sizeof addr;
  } else if (hu_abstract_addr(gName.c_str(), &addr, &len) != 0) {
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool up = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len) == 0;
  if (up) {
    shutdown(fd, SHUT_WR);
    char c;
    while (read(fd, &c, 1) > 0) {
    }
  }
  close(fd);
  return up;
}

// "sim.nbus.up.NAME": "1" while the node or bridge is there, "0" from its
// end on. One the store cannot take is written again until it holds, the
// end's for a bounded while: false when it is left unset.
bool sayUp(bool up) {
  std::string key = "sim.nbus.up." + gName;
  if (key.size() >= PROPERTY_KEY_MAX) return true;
  hu_property_set_state(key.c_str(), up ? "1" : "0");
  return up || hu_property_states_settle(2000) == 0;
}

int runBridge(sigset_t* set) {
  if (bridge_create(gName.data(), bridged) == 0) {
    fprintf(stderr, "%s: cannot start the bridge\n", gName.c_str());
    return 1;
  }
  // 20 s is far more than a loaded machine takes to listen.
  struct timespec slice = {0, 10 * 1000000};
  const int64_t deadline = hu_clock_monotonic_ns() + 20 * 1000000000LL;
  while (!bridgeListens()) {
    if (hu_clock_monotonic_ns() > deadline || sigtimedwait(set, nullptr, &slice) > 0) {
      fprintf(stderr, "%s: the bridge does not listen\n", gName.c_str());
      return 1;
    }
  }
  printf("%s bridge up\n", gName.c_str());
  fflush(stdout);
  sayUp(true);
  // Start-up is over once the set has returned (its file closed), not when
  // the value shows: checks that count descriptors wait for this line.
  printf("%s settled\n", gName.c_str());
  fflush(stdout);
  // Sleeps until "EXIT" came (SIGUSR1) or a stop signal.
  int sig = 0;
  while (!gBridgeExit && sigwait(set, &sig) == 0 && sig == SIGUSR1) {
  }
  const bool told = sayUp(false);
  printf("%s bridge %s\n", gName.c_str(), gBridgeExit ? "ended" : "stopped");
  fflush(stdout);
  return told ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-nbus-node NAME [--list] [--once] | NAME --bridge\n"
      "A bus node NAME: joins the default service and prints every message it\n"
      "receives until it is closed or stopped. --list prints the service's node list\n"
      "after joining; --once leaves right after that. --bridge: a socket bridge on\n"
      "NAME instead, printing every content it hands over until \"EXIT\".\n";
  hu_usage_check(argc, argv, kUsage, "--list --once --bridge");
  hu_require_sandbox(argv[0]);
  bool list = false, once = false, bridge = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--list")) list = true;
    else if (!strcmp(argv[i], "--once")) once = true;
    else if (!strcmp(argv[i], "--bridge")) bridge = true;
    else if (gName.empty() && argv[i][0]) gName = argv[i];
    else return hu_usage_unexpected(argv[0], argv[i], kUsage);
  }
  if (gName.empty() || (bridge && (list || once))) return hu_usage_fail(kUsage);
  // A node is a socket: its name has to fit a socket address.
  if (gName.size() > 100) {
    fprintf(stderr, "sim-nbus-node: node name of %zu bytes (at most 100)\n", gName.size());
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);  // the node's own news: closed, or "EXIT" bridged
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (bridge) return runBridge(&set);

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
  sayUp(true);
  // A watch for the node's close (its listener ends: a close message),
  // running before start-up is said to be over: checks that squeeze the
  // process's descriptors from then on find nothing of it left to start.
  // It says it runs through mu, cv and running, which live as long as it
  // does: it notifies after its unlock, when start-up may have gone on.
  LocalNode* listener = dynamic_cast<LocalNode*>(adapter->getNode());
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  std::thread watch;
  if (!once) {
    watch = std::thread([&] {
      {
        std::lock_guard<std::mutex> lk(mu);
        running = true;
      }
      cv.notify_all();
      if (listener) listener->waitDone(-1);
      ended = true;
      kill(getpid(), SIGUSR1);
    });
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return running; });
  }
  printf("%s settled\n", gName.c_str());
  fflush(stdout);
  if (list) {
    std::unique_ptr<char[]> text(bus->getNodeList(gName.c_str()));
    printf("%s node list: %s\n", gName.c_str(), text[0] ? text.get() : "(no reply)");
    fflush(stdout);
  }
  if (once) {
    const bool told = sayUp(false);
    bus->drop(gName.c_str());
    adapter->stop();
    return told ? 0 : 1;
  }
  // Sleeps until the node is closed or a stop signal comes.
  int sig = 0;
  if (!adapter->isExited()) sigwait(&set, &sig);
  const bool closed = ended.load() || adapter->isExited();  // before the stop, which ends it too
  const bool told = sayUp(false);
  bus->drop(gName.c_str());
  adapter->stop();
  watch.join();
  printf("%s %s\n", gName.c_str(), closed ? "closed" : "stopped");
  return told ? 0 : 1;
}
