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
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/signalfd.h>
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

// The requests' file, made here when missing so that it can be watched:
// init sleeps until a request is appended to it or a signal comes.
int watch_requests(int inotify_fd) {
  const std::string ctl = hu::path("/dev/__properties__/.ctl");
  int fd = open(ctl.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  return inotify_add_watch(inotify_fd, ctl.c_str(), IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF);
}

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
  // The stop signals and the end of a service come as reads of a signalfd,
  // requests as a watch on their file; between them init sleeps.
  sigset_t sigs, old;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  sigaddset(&sigs, SIGCHLD);
  sigprocmask(SIG_BLOCK, &sigs, &old);
  const int signal_fd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
  const int inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (signal_fd < 0 || inotify_fd < 0 || hu_mkdirs("/dev/__properties__", 0755) != 0 ||
      watch_requests(inotify_fd) < 0) {
    __android_log_print(ANDROID_LOG_ERROR, "init", "cannot watch for requests and signals: %s", strerror(errno));
    return 1;
  }
  std::map<std::string, pid_t> running;
  size_t seen = hu::ctl_requests().size();
  // Requests from here on are ours: tell whoever waits for init.
  property_set("init.ready", "1");
  __android_log_print(ANDROID_LOG_INFO, "init", "bench init up, root %s", hu_root());
  for (bool stop = false; !stop;) {
    auto reqs = hu::ctl_requests();
    auto services = seen < reqs.size() ? load_services() : decltype(load_services())();
    for (; seen < reqs.size(); seen++) {
      const auto& r = reqs[seen];
      std::string key = "init.svc." + r.service;
      if (r.action == "start" && !running.count(r.service)) {
        auto it = services.find(r.service);
        if (it == services.end()) {
          __android_log_print(ANDROID_LOG_WARN, "init", "no service '%s'", r.service.c_str());
          continue;
        }
        // The child takes the stop signals as their default (init may have
        // been started with them ignored) and unblocks them: a stop that
        // came before the exec ends it then.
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
    struct pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      __android_log_print(ANDROID_LOG_ERROR, "init", "poll: %s", strerror(errno));
      break;
    }
    // A file put in the place of the watched one is watched in its turn.
    alignas(struct inotify_event) char events[4096];
    ssize_t n;
    bool rewatch = false;
    while ((n = read(inotify_fd, events, sizeof events)) > 0)
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
        rewatch = rewatch || (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
        at += ssize_t(sizeof(struct inotify_event) + e->len);
      }
    if (rewatch && watch_requests(inotify_fd) < 0)
      __android_log_print(ANDROID_LOG_ERROR, "init", "cannot watch for requests: %s", strerror(errno));
    struct signalfd_siginfo si;
    while (read(signal_fd, &si, sizeof si) == ssize_t(sizeof si))
      if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT || si.ssi_signo == SIGHUP) stop = true;
  }
  for (auto& [name, pid] : running) kill(pid, SIGTERM);
  for (auto& [name, pid] : running) waitpid(pid, nullptr, 0);
  return 0;
}
