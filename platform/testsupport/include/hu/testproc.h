#pragma once
// Child processes for tests: a program started with optional standard input
// and output (or its log in a file), killed when the test process dies, and
// stopped for sure; the wait for it to come up; the descriptors a process
// holds.
#include <dirent.h>
#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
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

// What the descriptors of process pid are ("socket:[...]", paths), for a
// failure message.
inline std::string process_fd_targets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::string out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      out += std::string(e->d_name) + "=" + (n > 0 ? std::string(target, (size_t)n) : "?") + " ";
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

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace hu::test
