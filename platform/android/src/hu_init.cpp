// The bench's init: starts the services listed in "/etc/hu-init.services"
// (under the path root; one "NAME PROGRAM ARGS..." per line) when asked
// through "ctl.start", stops them on "ctl.stop", and keeps
// "init.svc.NAME" at "running" or "stopped". Ends its services on SIGTERM,
// SIGINT or SIGHUP.
// Words "socket=NAME/TYPE/MODE" before the program reserve an init socket
// (TYPE stream, dgram or seqpacket; MODE octal) handed to the service.
#include <android/log.h>
#include <cutils/sockets.h>
#include <cutils/properties.h>
#include <hu/initctl.h>
#include <hu/pathroot.h>
#include <hu/usage.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
const char kUsage[] =
    "usage: hu-init\n"
    "The bench's init in the sandbox root HU_ROOT (an existing folder): starts the\n"
    "services of \"/etc/hu-init.services\" (\"NAME [socket=NAME/TYPE/MODE] PROGRAM ARGS...\"\n"
    "a line) on ctl.start and stops them on ctl.stop; each service's output goes to\n"
    "$HU_INIT_LOG_DIR/NAME.log when that is set. Ends its services on SIGTERM,\n"
    "SIGINT or SIGHUP.\n";

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

std::map<std::string, std::vector<std::string>> load_services() {
  std::map<std::string, std::vector<std::string>> out;
  std::ifstream in(hu::path("/etc/hu-init.services"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string name, word;
    if (!(ss >> name) || name[0] == '#') continue;
    std::vector<std::string> argv;
    while (ss >> word) argv.push_back(word);
    if (!argv.empty()) out[name] = argv;
  }
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  // Its properties and services' files go under the root, never the host's "/dev".
  hu_require_sandbox(argv[0]);
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  signal(SIGHUP, on_term);
  std::map<std::string, pid_t> running;
  size_t seen = hu::ctl_requests().size();
  // Requests from here on are ours: tell whoever waits for init.
  property_set("init.ready", "1");
  __android_log_print(ANDROID_LOG_INFO, "init", "bench init up, root %s", hu_root());
  while (!g_stop) {
    auto reqs = hu::ctl_requests();
    auto services = load_services();
    for (; seen < reqs.size(); seen++) {
      const auto& r = reqs[seen];
      std::string key = "init.svc." + r.service;
      if (r.action == "start" && !running.count(r.service)) {
        auto it = services.find(r.service);
        if (it == services.end()) {
          __android_log_print(ANDROID_LOG_WARN, "init", "no service '%s'", r.service.c_str());
          continue;
        }
        // A stop that comes before the exec must still end the service: the
        // child must not catch SIGTERM with our handler in the meantime.
        sigset_t term, old;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigaddset(&term, SIGINT);
        sigaddset(&term, SIGHUP);
        sigprocmask(SIG_BLOCK, &term, &old);
        pid_t pid = fork();
        if (pid == 0) {
          signal(SIGTERM, SIG_DFL);
          signal(SIGINT, SIG_DFL);
          signal(SIGHUP, SIG_DFL);
          sigprocmask(SIG_SETMASK, &old, nullptr);
          // The bench keeps each service's output in a file of its own.
          if (const char* dir = getenv("HU_INIT_LOG_DIR")) {
            std::string path = std::string(dir) + "/" + r.service + ".log";
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
            if (fd >= 0) {
              dup2(fd, STDOUT_FILENO);
              dup2(fd, STDERR_FILENO);
              close(fd);
            }
          }
          std::vector<char*> argv;
          for (auto& a : it->second) {
            if (a.rfind("socket=", 0) == 0 && argv.empty()) {
              std::string spec = a.substr(7);
              std::string name = spec.substr(0, spec.find('/'));
              std::string rest = spec.find('/') == std::string::npos ? "" : spec.substr(spec.find('/') + 1);
              std::string type = rest.substr(0, rest.find('/'));
              unsigned mode = rest.find('/') == std::string::npos
                                  ? 0660 : (unsigned)strtoul(rest.substr(rest.find('/') + 1).c_str(), nullptr, 8);
              int t = type == "dgram" ? SOCK_DGRAM : type == "seqpacket" ? SOCK_SEQPACKET : SOCK_STREAM;
              if (hu_init_reserve_socket(name.c_str(), t, mode) < 0) {
                // Most often the service's last copy, still listening there.
                int e = errno;
                pid_t holder = hu_local_listener_pid(name.c_str(), ANDROID_SOCKET_NAMESPACE_RESERVED, t);
                if (holder != 0)
                  __android_log_print(ANDROID_LOG_ERROR, "init", "'%s' not started: socket '%s' still has a listener (pid %d)",
                                      r.service.c_str(), name.c_str(), (int)holder);
                else
                  __android_log_print(ANDROID_LOG_ERROR, "init", "'%s' not started: socket '%s': %s", r.service.c_str(),
                                      name.c_str(), strerror(e));
                _exit(126);
              }
              continue;
            }
            argv.push_back(const_cast<char*>(a.c_str()));
          }
          argv.push_back(nullptr);
          execvp(argv[0], argv.data());
          _exit(127);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (pid > 0) {
          running[r.service] = pid;
          property_set(key.c_str(), "running");
          __android_log_print(ANDROID_LOG_INFO, "init", "started '%s' (pid %d)",
                              r.service.c_str(), (int)pid);
        }
      } else if (r.action == "stop" && running.count(r.service)) {
        kill(running[r.service], SIGTERM);
      }
    }
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      for (auto it = running.begin(); it != running.end(); ++it) {
        if (it->second != pid) continue;
        property_set(("init.svc." + it->first).c_str(), "stopped");
        __android_log_print(ANDROID_LOG_INFO, "init", "'%s' exited (status %d)",
                            it->first.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        running.erase(it);
        break;
      }
    }
    usleep(20000);
  }
  for (auto& [name, pid] : running) kill(pid, SIGTERM);
  for (auto& [name, pid] : running) waitpid(pid, nullptr, 0);
  return 0;
}
