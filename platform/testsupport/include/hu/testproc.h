#pragma once
// Child processes for tests: a program started with optional standard input
// and output (or its log in a file), killed when the test process dies, and
// stopped for sure; the wait for it to come up; the descriptors a process
// holds.
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hu::test {

// How long a test waits for a program it started to come up (its socket or
// file made, its service registered, its first line or answer): a sanitized
// program on a loaded 2-core machine takes seconds to start, and now and
// then many more. Only a program that never comes up waits it out.
constexpr int kStartMs = 60000;

// Polls up (the started program's sign of life) in real time: true once it
// holds, false when timeout_ms passed first.
inline bool wait_started(const std::function<bool()>& up, int timeout_ms = kStartMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!up()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A program started has made the file or socket at path (the path as the
// test sees it: under its root, e.g. hu::path("/dev/binder")).
inline bool wait_path(const std::string& path, int timeout_ms = kStartMs) {
  return wait_started([&] { return access(path.c_str(), F_OK) == 0; }, timeout_ms);
}

// This process's environment with `env` ("NAME=value" each) added, each
// replacing a variable of the same name; null-terminated, pointing into
// `env` and environ. Built before a fork: the child of a threaded test
// allocates nothing.
inline std::vector<char*> child_env(std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (char** e = environ; *e; e++) {
    std::string_view var(*e);
    std::string_view name = var.substr(0, var.find('=') + 1);  // with its '='
    bool replaced = false;
    for (auto& x : env) replaced = replaced || (!name.empty() && std::string_view(x).substr(0, name.size()) == name);
    if (!replaced) envp.push_back(*e);
  }
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  return envp;
}

inline pid_t spawn(const char* bin, std::vector<std::string> args = {}, int in_fd = -1,
                   int out_fd = -1, int err_fd = -1, std::vector<std::string> env = {}) {
  std::vector<char*> argv{const_cast<char*>(bin)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = child_env(env);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    execve(bin, argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// The descriptors process pid holds; -1 when it cannot be read.
inline int process_fds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Calls fn with the /proc folder of each thread of process pid (0: this
// one), with a name only of those of that name. The threads it was called
// for, or -1 when they cannot be read.
inline int each_thread(pid_t pid, const char* name, const std::function<void(const std::string& dir)>& fn) {
  const std::string task = pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
  DIR* d = opendir(task.c_str());
  if (!d) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = task + "/" + e->d_name;
    if (name) {
      std::ifstream comm(dir + "/comm");
      std::string got;
      if (!std::getline(comm, got) || got != name) continue;
    }
    fn(dir);
    n++;
  }
  closedir(d);
  return n;
}

// The threads of process pid (0: this one), with a name only those of that
// name; -1 when they cannot be read.
inline int process_threads(pid_t pid = 0, const char* name = nullptr) {
  return each_thread(pid, name, [](const std::string&) {});
}

// How often the threads of process pid went to sleep of their own accord
// (the sum of their voluntary context switches): taken before and after a
// window in which nothing happens, how often an idle process woke up. With
// a thread name, only the threads of that name count. -1 when it cannot be
// read (or no thread has the name).
inline long process_wakeups(pid_t pid, const char* thread = nullptr) {
  long n = 0;
  const int seen = each_thread(pid, thread, [&n](const std::string& dir) {
    std::ifstream in(dir + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += atol(line.c_str() + 24);
  });
  return seen > 0 ? n : -1;
}

// Every local socket of the machine: its inode to its peer's inode (0 for
// none) and its name ("@..." for an abstract one). Empty when the kernel's
// socket diagnostics cannot be read.
inline std::map<uint32_t, std::pair<uint32_t, std::string>> local_sockets() {
  std::map<uint32_t, std::pair<uint32_t, std::string>> out;
  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return out;
  struct {
    struct nlmsghdr nh;
    struct unix_diag_req req;
  } ask = {};
  ask.nh.nlmsg_len = sizeof ask;
  ask.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_UNIX;
  ask.req.udiag_states = ~0u;
  ask.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
  if (send(nl, &ask, sizeof ask, 0) != (ssize_t)sizeof ask) {
    close(nl);
    return out;
  }
  std::vector<char> buf(1 << 16);
  for (bool done = false; !done;) {
    ssize_t n = recv(nl, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (struct nlmsghdr* h = (struct nlmsghdr*)buf.data(); NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      auto* m = (struct unix_diag_msg*)NLMSG_DATA(h);
      auto& e = out[m->udiag_ino];
      int len = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (struct rtattr* a = (struct rtattr*)(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == UNIX_DIAG_PEER) memcpy(&e.first, RTA_DATA(a), sizeof e.first);
        if (a->rta_type == UNIX_DIAG_NAME) {
          std::string name((const char*)RTA_DATA(a), RTA_PAYLOAD(a));
          if (!name.empty() && name[0] == '\0') name[0] = '@';
          e.second = name;
        }
      }
    }
  }
  close(nl);
  return out;
}

// The processes holding socket inode `ino` ("pid (name)" each), found in /proc.
inline std::string socket_holders(uint32_t ino) {
  const std::string want = "socket:[" + std::to_string(ino) + "]";
  std::string out;
  if (DIR* procs = opendir("/proc")) {
    while (struct dirent* p = readdir(procs)) {
      if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
      const std::string dir = std::string("/proc/") + p->d_name + "/fd";
      DIR* d = opendir(dir.c_str());
      if (!d) continue;
      while (struct dirent* e = readdir(d)) {
        char target[64] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) <= 0 || want != target) continue;
        std::ifstream comm(std::string("/proc/") + p->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        out += std::string(p->d_name) + " (" + name + ") ";
        break;
      }
      closedir(d);
    }
    closedir(procs);
  }
  return out.empty() ? "nobody " : out;
}

// What the descriptors of process pid are ("socket:[...]", paths), for a
// failure message. A local socket says its name and who holds its peer.
inline std::string process_fd_targets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::string out;
  std::map<uint32_t, std::pair<uint32_t, std::string>> sockets;
  bool listed = false;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      out += std::string(e->d_name) + "=" + (n > 0 ? std::string(target, (size_t)n) : "?");
      unsigned long ino = 0;
      if (n > 0 && sscanf(target, "socket:[%lu]", &ino) == 1) {
        if (!listed) sockets = local_sockets();
        listed = true;
        auto it = sockets.find((uint32_t)ino);
        if (it != sockets.end()) {
          if (!it->second.second.empty()) out += "<" + it->second.second + ">";
          if (it->second.first)
            out += "{peer " + std::to_string(it->second.first) + " of " +
                   socket_holders(it->second.first).substr(0, 200) + "}";
        }
      }
      out += " ";
    }
    closedir(d);
  }
  return out;
}

// A program whose standard error (where the platform log goes) lands in the
// file `log`, with the log not silenced.
inline pid_t spawn_logged(const char* bin, std::vector<std::string> args, const std::string& log,
                          std::vector<std::string> env = {}) {
  int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) return -1;
  const char* quiet = getenv("HU_LOG_QUIET");
  std::string was = quiet ? quiet : "";
  unsetenv("HU_LOG_QUIET");
  pid_t pid = spawn(bin, std::move(args), -1, -1, err, std::move(env));
  if (quiet) setenv("HU_LOG_QUIET", was.c_str(), 1);
  close(err);
  return pid;
}

// What the file at `path` holds ("" when it cannot be read).
inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The exit status of child pid (128 + signal for a signal), or -1 when it
// did not end within timeout_ms (it is killed then).
inline int wait_exit(pid_t pid, int timeout_ms) {
  if (pid <= 0) return -1;  // never started: -1 would signal every process of ours
  int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
  struct pollfd p = {pfd, POLLIN, 0};
  bool ended = pfd >= 0 && poll(&p, 1, timeout_ms) == 1;
  if (pfd >= 0) close(pfd);
  if (!ended) kill(pid, SIGKILL);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !ended) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace hu::test
