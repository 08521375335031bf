#pragma once
// A program run as a real child process with its own environment and
// output, waited for with a time-out; and fake commands on a PATH folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hu/testproc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace utiltest {

struct Run {
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1;  // the child's standard output and error
  int status = -1;
  bool ended = false;
  std::string output;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added or replaced
  long fileSizeLimit = -1;                  // RLIMIT_FSIZE
  bool fileSizeSignalIgnored = true;        // SIGXFSZ ignored with the limit (else as by default)
  bool logs = true;                         // platform log lines on standard error
  // Command words run first, the program's path last among their arguments
  // (e.g. a namespace or mount set-up that ends in exec); the first by path.
  std::vector<std::string> prefix;
};

// The library preloaded into the program (its sanitizer told to take a
// library loaded before it).
inline void preload(RunOptions& opt, const std::string& lib) {
  opt.env["LD_PRELOAD"] = lib;
  const char* asan = getenv("ASAN_OPTIONS");
  opt.env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
}

inline Run start(const std::string& bin, const RunOptions& opt = {}) {
  Run r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opt.env) env[k] = v;
  if (opt.logs) env.erase("HU_LOG_QUIET");
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = opt.prefix;
  words.push_back(bin);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (opt.fileSizeLimit >= 0) {
      signal(SIGXFSZ, opt.fileSizeSignalIgnored ? SIG_IGN : SIG_DFL);
      struct rlimit rl = {(rlim_t)opt.fileSizeLimit, (rlim_t)opt.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  r.pid = pid;
  r.out = fds[0];
  r.pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  return r;
}

// Collects output until the child has ended (at most timeoutMs); false on
// time-out, when the child is killed. The programs run here are short: their
// start is most of their time.
inline bool wait(Run& r, int timeoutMs = hu::test::kStartMs) {
  if (r.pid < 0) return false;
  struct pollfd p[2] = {{r.pidfd, POLLIN, 0}, {r.out, POLLIN, 0}};
  bool exited = false, eof = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!(exited && eof) && std::chrono::steady_clock::now() < end) {
    int n = poll(p, 2, 100);
    if (n <= 0) continue;
    if (p[0].revents) {
      exited = true;
      p[0].fd = -1;
    }
    if (p[1].revents) {
      char buf[4096];
      ssize_t k = read(r.out, buf, sizeof buf);
      if (k > 0) {
        r.output.append(buf, (size_t)k);
      } else {
        eof = true;
        p[1].fd = -1;
      }
    }
  }
  if (!exited) kill(r.pid, SIGKILL);
  waitpid(r.pid, &r.status, 0);
  close(r.pidfd);
  close(r.out);
  r.ended = exited;
  return exited;
}

inline int exitCode(const Run& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

// An executable shell script `name` in dir.
inline void script(const std::string& dir, const std::string& name, const std::string& body) {
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace utiltest
