// The bench's init: starts the services listed in "/etc/hu-init.services"
// (under the path root; one "NAME PROGRAM ARGS..." per line) when asked
// through "ctl.start", stops them on "ctl.stop", and keeps
// "init.svc.NAME" at "running" or "stopped". A stop sends SIGTERM and, to a
// service still there after the grace period, SIGKILL. On SIGTERM, SIGINT
// or SIGHUP it stops every service that way and ends once all have ended,
// "init.ready" at "0" from the signal on. A state it cannot write is logged
// and written again until it holds; one it cannot write at its start or its
// end makes it end with status 1. A request it was told of but could not
// read (its file, or the services' file, not opened for a shortage), or a
// service it could not fork for one, is tried again every 200 ms until it
// is carried out, the shortage logged as it begins and ends.
// Words "socket=NAME/TYPE/MODE" before the program reserve an init socket
// (TYPE stream, dgram or seqpacket; MODE octal) handed to the service.
#include <android/log.h>
#include <cutils/sockets.h>
#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/initctl.h>
#include <hu/instance.h>
#include <hu/pathroot.h>
#include <hu/repeatlog.h>
#include <hu/usage.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cerrno>
#include <cstdint>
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
    "$HU_INIT_LOG_DIR/NAME.log when that is set. A stop is SIGTERM, then SIGKILL\n"
    "to a service still there after the grace period (5000 ms, or HU_INIT_GRACE_MS).\n"
    "SIGTERM, SIGINT or SIGHUP stop every service so and end init once all ended.\n";

constexpr int64_t kGraceMs = 5000;
constexpr int64_t kNoDeadline = INT64_MAX;
constexpr int64_t kRestNs = 200 * 1000000LL;  // before a read or start that failed for a shortage is tried again

// The grace a service has between SIGTERM and SIGKILL.
int64_t grace_ns() {
  const char* v = getenv("HU_INIT_GRACE_MS");
  if (!v || !*v) return kGraceMs * 1000000;
  char* end = nullptr;
  errno = 0;
  long long ms = strtoll(v, &end, 10);
  if (errno || *end || ms < 0 || ms > 3600 * 1000) {
    __android_log_print(ANDROID_LOG_WARN, "init", "HU_INIT_GRACE_MS='%s' is not 0 to 3600000 ms: %lld ms", v,
                        (long long)kGraceMs);
    return kGraceMs * 1000000;
  }
  return ms * 1000000;
}

// The requests' file, made here when missing so that it can be watched:
// init sleeps until a request is appended to it or a signal comes.
int watch_requests(int inotify_fd) {
  const std::string ctl = hu::path("/dev/__properties__/.ctl");
  int fd = open(ctl.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;  // its errno tells why, not the watch's
  close(fd);
  return inotify_add_watch(inotify_fd, ctl.c_str(), IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF);
}

using Services = std::map<std::string, std::vector<std::string>>;

// The services' file: 0, or the error that kept it from being read (none
// listed when there is none).
int load_services(Services* out) {
  out->clear();
  std::ifstream in(hu::path("/etc/hu-init.services"));
  if (!in.is_open()) return errno == ENOENT ? 0 : errno ? errno : EIO;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string name, word;
    if (!(ss >> name) || name[0] == '#') continue;
    std::vector<std::string> argv;
    while (ss >> word) argv.push_back(word);
    if (!argv.empty()) (*out)[name] = argv;
  }
  return in.bad() ? EIO : 0;
}

// Nothing runs under this init yet: a state "running" left by one that was
// killed would be untrue. False when one of them could not be set.
bool reset_states() {
  std::vector<std::string> left;
  property_list(
      [](const char* key, const char* value, void* cookie) {
        if (strncmp(key, "init.svc.", 9) == 0 && strcmp(value, "stopped") != 0)
          static_cast<std::vector<std::string>*>(cookie)->push_back(key);
      },
      &left);
  bool all = true;
  for (const std::string& key : left)
    if (property_set(key.c_str(), "stopped") != 0) {
      __android_log_print(ANDROID_LOG_ERROR, "init", "cannot set %s to stopped: %s", key.c_str(), strerror(errno));
      all = false;
    }
  if (!left.empty() && all)
    __android_log_print(ANDROID_LOG_INFO, "init", "%zu service state(s) left by an earlier init set to stopped",
                        left.size());
  return all;
}

struct Service {
  pid_t pid = -1;
  int64_t kill_at = kNoDeadline;  // SIGTERM sent: SIGKILL then
  bool killed = false;
  bool start_again = false;  // a start asked while it was being stopped
};

// Forks and execs the service; its pid, or -1.
pid_t start_service(const std::string& name, const std::vector<std::string>& words, const sigset_t& old) {
  // The child takes the stop signals as their default (init may have
  // been started with them ignored) and unblocks them: a stop that
  // came before the exec ends it then.
  pid_t pid = fork();
  if (pid != 0) return pid;
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  // The bench keeps each service's output in a file of its own.
  if (const char* dir = getenv("HU_INIT_LOG_DIR")) {
    std::string path = std::string(dir) + "/" + name + ".log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
  }
  std::vector<char*> argv;
  for (auto& a : words) {
    if (a.rfind("socket=", 0) == 0 && argv.empty()) {
      std::string spec = a.substr(7);
      std::string sock = spec.substr(0, spec.find('/'));
      std::string rest = spec.find('/') == std::string::npos ? "" : spec.substr(spec.find('/') + 1);
      std::string type = rest.substr(0, rest.find('/'));
      unsigned mode = rest.find('/') == std::string::npos
                          ? 0660 : (unsigned)strtoul(rest.substr(rest.find('/') + 1).c_str(), nullptr, 8);
      int t = type == "dgram" ? SOCK_DGRAM : type == "seqpacket" ? SOCK_SEQPACKET : SOCK_STREAM;
      if (hu_init_reserve_socket(sock.c_str(), t, mode) < 0) {
        // Most often the service's last copy, still listening there.
        int e = errno;
        pid_t holder = hu_local_listener_pid(sock.c_str(), ANDROID_SOCKET_NAMESPACE_RESERVED, t);
        if (holder != 0)
          __android_log_print(ANDROID_LOG_ERROR, "init", "'%s' not started: socket '%s' still has a listener (pid %d)",
                              name.c_str(), sock.c_str(), (int)holder);
        else
          __android_log_print(ANDROID_LOG_ERROR, "init", "'%s' not started: socket '%s': %s", name.c_str(),
                              sock.c_str(), strerror(e));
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
}  // namespace

int main(int argc, char** argv) {
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  // Its properties and services' files go under the root, never the host's "/dev".
  hu_require_sandbox(argv[0]);
  // One init per root: a second would start every service twice and reset
  // the states of the first one's services.
  if (hu_instance_lock("hu-init") < 0) return 1;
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
  // An init whose states cannot be made true, or that cannot say it is up,
  // would leave whoever waits for it waiting, or trusting old states.
  if (property_set("init.ready", "0") != 0) {
    __android_log_print(ANDROID_LOG_ERROR, "init", "cannot set init.ready to 0: %s", strerror(errno));
    return 1;
  }
  if (!reset_states()) return 1;
  const int64_t grace = grace_ns();
  std::map<std::string, Service> running;
  std::vector<hu::CtlRequest> reqs;
  if (int e = hu::read_ctl_requests(&reqs)) {
    __android_log_print(ANDROID_LOG_ERROR, "init", "cannot read the requests' file: %s", strerror(e));
    return 1;
  }
  size_t seen = reqs.size();
  // Requests from here on are ours: tell whoever waits for init.
  if (property_set("init.ready", "1") != 0) {
    __android_log_print(ANDROID_LOG_ERROR, "init", "cannot set init.ready to 1: %s", strerror(errno));
    return 1;
  }
  __android_log_print(ANDROID_LOG_INFO, "init", "bench init up, root %s", hu_root());
  // Services asked for and not started yet. A request init was told of
  // but could not read, a services' file it could not read or a process it
  // could not make (a shortage) is tried again after a rest, never dropped:
  // logged as it begins and ends, counted between.
  std::vector<std::string> to_start;
  hu::RepeatLog shortage(ANDROID_LOG_ERROR, "init");
  int64_t again_at = kNoDeadline;
  bool watching = true;
  auto rest = [&](const char* what, int err) {
    shortage.fail("cannot %s: %s (tried again every %lld ms)", what, strerror(err), (long long)(kRestNs / 1000000));
    again_at = hu_clock_monotonic_ns() + kRestNs;
  };
  // Starts what waits, with the services' file read once; after a
  // shortage what is left waits.
  auto start_waiting = [&]() {
    if (to_start.empty()) return;
    Services services;
    if (int e = load_services(&services)) {
      rest("read /etc/hu-init.services", e);
      return;
    }
    while (!to_start.empty()) {
      const std::string name = to_start.front();
      auto it = services.find(name);
      if (it == services.end()) {
        __android_log_print(ANDROID_LOG_WARN, "init", "no service '%s'", name.c_str());
      } else if (pid_t pid = start_service(name, it->second, old); pid < 0) {
        const int e = errno;
        if (e == EAGAIN || e == ENOMEM) {
          rest(("start '" + name + "'").c_str(), e);
          return;
        }
        __android_log_print(ANDROID_LOG_ERROR, "init", "cannot start '%s': %s", name.c_str(), strerror(e));
      } else {
        running[name].pid = pid;
        hu_property_set_state(("init.svc." + name).c_str(), "running");
        __android_log_print(ANDROID_LOG_INFO, "init", "started '%s' (pid %d)", name.c_str(), (int)pid);
      }
      to_start.erase(to_start.begin());
    }
  };
  auto stop = [&](Service& s) {
    s.start_again = false;
    if (s.kill_at != kNoDeadline) return;
    kill(s.pid, SIGTERM);
    s.kill_at = hu_clock_monotonic_ns() + grace;
  };
  int rc = 0;
  for (bool stopping = false;;) {
    if (!stopping) {
      again_at = kNoDeadline;
      if (!watching && !(watching = watch_requests(inotify_fd) >= 0)) rest("watch the requests' file", errno);
      if (int e = hu::read_ctl_requests(&reqs)) {
        rest("read the requests' file", e);
      } else {
        for (; seen < reqs.size(); seen++) {
          const auto& r = reqs[seen];
          auto it = running.find(r.service);
          auto waiting = std::find(to_start.begin(), to_start.end(), r.service);
          if (r.action == "start") {
            if (it != running.end()) {
              if (it->second.kill_at != kNoDeadline) it->second.start_again = true;  // once it has ended
            } else if (waiting == to_start.end()) {
              to_start.push_back(r.service);
            }
          } else if (r.action == "stop") {
            if (waiting != to_start.end()) to_start.erase(waiting);
            if (it != running.end()) stop(it->second);
          }
        }
        start_waiting();
      }
      if (again_at == kNoDeadline) shortage.ok();
    }
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      for (auto it = running.begin(); it != running.end(); ++it) {
        if (it->second.pid != pid) continue;
        const std::string name = it->first;
        const bool again = it->second.start_again && !stopping;
        hu_property_set_state(("init.svc." + name).c_str(), "stopped");
        if (WIFSIGNALED(status))
          __android_log_print(ANDROID_LOG_INFO, "init", "'%s' exited (signal %d)", name.c_str(), WTERMSIG(status));
        else
          __android_log_print(ANDROID_LOG_INFO, "init", "'%s' exited (status %d)", name.c_str(), WEXITSTATUS(status));
        running.erase(it);
        if (again) {
          to_start.push_back(name);
          start_waiting();
        }
        break;
      }
    }
    if (stopping && running.empty()) break;
    // A service that outlived its grace is killed; the nearest grace's end
    // bounds the sleep.
    const int64_t now = hu_clock_monotonic_ns();
    int64_t deadline = kNoDeadline;
    for (auto& [name, s] : running) {
      if (s.killed || s.kill_at == kNoDeadline) continue;
      if (s.kill_at <= now) {
        __android_log_print(ANDROID_LOG_WARN, "init", "'%s' (pid %d) still there %lld ms after SIGTERM: SIGKILL",
                            name.c_str(), (int)s.pid, (long long)(grace / 1000000));
        kill(s.pid, SIGKILL);
        s.killed = true;
      } else if (s.kill_at < deadline) {
        deadline = s.kill_at;
      }
    }
    if (!stopping && again_at < deadline) deadline = again_at;
    struct pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (hu_dev_poll_until(fds, 2, deadline == kNoDeadline ? -1 : deadline) < 0 && errno != EINTR) {
      __android_log_print(ANDROID_LOG_ERROR, "init", "poll: %s", strerror(errno));
      rc = 1;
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
    if (rewatch) watching = false;
    struct signalfd_siginfo si;
    bool stop_signal = false;
    while (read(signal_fd, &si, sizeof si) == ssize_t(sizeof si))
      if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT || si.ssi_signo == SIGHUP) stop_signal = true;
    if (stop_signal && !stopping) {
      // No request is carried out from here on.
      stopping = true;
      hu_property_set_state("init.ready", "0");
      __android_log_print(ANDROID_LOG_INFO, "init", "stopping %zu service(s)", running.size());
      for (auto& [name, s] : running) stop(s);
    }
  }
  // Every service has ended, unless init could no longer wait for them.
  for (auto& [name, s] : running) {
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    hu_property_set_state(("init.svc." + name).c_str(), "stopped");
  }
  hu_property_set_state("init.ready", "0");
  if (hu_property_states_settle(0) != 0) rc = 1;
  return rc;
}
