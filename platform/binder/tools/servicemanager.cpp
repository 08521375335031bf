// The service registry: names to binder objects, on "/dev/binder" under the
// path root. A name dies with the connection (the process) that added it.
#include <android/log.h>
#include <cutils/sockets.h>
#include <hu/pathroot.h>
#include <hu/usage.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../src/smproto.h"

#define TAG "servicemanager"

using namespace android::smproto;

namespace {

struct Entry {
  std::string endpoint;
  uint64_t id;
  int owner;  // connection that added it
};

std::map<std::string, Entry> g_services;

bool serve(int fd) {
  uint32_t type;
  std::vector<uint8_t> p;
  if (!recv_msg(fd, &type, &p)) return false;
  Reader r(p);
  Writer w;
  switch (type) {
    case kAdd: {
      std::string name = r.str(), ep = r.str();
      uint64_t id = r.u64();
      if (!r.ok || name.empty() || ep.empty() || name.size() > 256) return false;
      g_services[name] = {ep, id, fd};
      __android_log_print(ANDROID_LOG_INFO, TAG, "add service '%s'", name.c_str());
      w.u32(0);
      break;
    }
    case kGet: {
      std::string name = r.str();
      if (!r.ok) return false;
      auto it = g_services.find(name);
      if (it == g_services.end()) {
        w.u32(1);
        w.str("");
        w.u64(0);
      } else {
        w.u32(0);
        w.str(it->second.endpoint);
        w.u64(it->second.id);
      }
      break;
    }
    case kList:
      w.u32((uint32_t)g_services.size());
      for (auto& [name, e] : g_services) w.str(name);
      break;
    default:
      return false;
  }
  return send_msg(fd, kReply, w.b);
}

void drop_client(int fd) {
  for (auto it = g_services.begin(); it != g_services.end();) {
    if (it->second.owner == fd) {
      __android_log_print(ANDROID_LOG_INFO, TAG, "service '%s' died", it->first.c_str());
      it = g_services.erase(it);
    } else {
      ++it;
    }
  }
  close(fd);
}

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: servicemanager\n"
      "The service registry on \"/dev/binder\" in the sandbox root HU_ROOT (an existing\n"
      "folder); ends on SIGTERM or SIGINT.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  hu_require_sandbox(argv[0]);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  hu_mkdirs("/dev", 0755);
  // Listen under a temporary name and move it into place: once "/dev/binder"
  // exists, connections to it are accepted.
  std::string tmp = std::string(kPath) + ".tmp." + std::to_string(getpid());
  int lfd = socket_local_server(tmp.c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
  if (lfd < 0 || chmod(hu::path(tmp).c_str(), 0660) != 0 ||
      rename(hu::path(tmp).c_str(), hu::path(kPath).c_str()) != 0) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "cannot listen on %s", hu::path(kPath).c_str());
    return 1;
  }
  __android_log_print(ANDROID_LOG_INFO, TAG, "ready on %s", hu::path(kPath).c_str());
  std::vector<int> clients;
  while (!g_stop) {
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 500) < 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) clients.push_back(c);
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      if (!serve(fds[i].fd)) {
        drop_client(fds[i].fd);
        clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
      }
    }
  }
  unlink(hu::path(kPath).c_str());
  return 0;
}
