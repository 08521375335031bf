#pragma once
// Processes racing for one name shared across processes (a socket path, a
// bus node): clients of a ForkServer, each held at a barrier until all have
// started, then released together to take the name; a client that got it
// keeps it, alive, until the round ends.
#include <hu/forkserver.h>

#include <fcntl.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace hu::test {

// Takes `name` and keeps it for the life of the process: 0, or the errno
// of the refusal (EADDRINUSE when another process holds it).
using TakeName = int (*)(const char* name);

struct RaceReport {
  pid_t pid;
  int result;  // 0: took the name; else the errno
};

// One round. Its clients end when the round does (the winners letting go of
// the name by dying); `reports` holds each client's outcome.
class NameRace {
 public:
  static constexpr const char* kNameVar = "HU_TEST_RACE_NAME";

  NameRace(ForkServer& fs, TakeName take) : fs_(fs), take_(take) {}
  ~NameRace() { end(); }
  NameRace(const NameRace&) = delete;
  NameRace& operator=(const NameRace&) = delete;

  // Starts one client that takes `name` at once and keeps it: its pid once
  // it has (0 when it did not get the name, -1 when it did not report).
  pid_t holder(const std::string& name) {
    std::vector<RaceReport> got = run(name, 1);
    return got.size() == 1 ? (got[0].result == 0 ? got[0].pid : 0) : -1;
  }
  // n clients released together on `name`; what each got, in the order
  // they reported (fewer than n when some did not report in time).
  std::vector<RaceReport> race(const std::string& name, int n) { return run(name, n); }
  // Kills a client (one that holds the name leaves its files behind).
  void kill_client(pid_t pid) {
    for (size_t i = 0; i < pids_.size(); i++)
      if (pids_[i] == pid) {
        fs_.stop(pid);
        pids_.erase(pids_.begin() + (long)i);
        return;
      }
  }
  // Ends every client of the round: the winners let go of the name.
  void end() {
    for (int& fd : holds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    for (pid_t p : pids_) fs_.wait(p, 10000);
    pids_.clear();
  }

 private:
  static int client(intptr_t arg, const std::vector<int>& fds) {
    if (fds.size() != 3) return 90;
    const char* name = getenv(kNameVar);
    if (!name) return 91;
    char c = 'r';
    if (write(fds[1], &c, 1) != 1) return 92;  // ready
    while (read(fds[0], &c, 1) != 0) {  // released at the end of file
    }
    RaceReport r{getpid(), reinterpret_cast<TakeName>(arg)(name)};
    if (write(fds[1], &r, sizeof r) != (ssize_t)sizeof r) return 93;
    while (read(fds[2], &c, 1) != 0) {  // holds until the round ends
    }
    return 0;
  }

  // Reads exactly len bytes from fd within the deadline.
  static bool read_by(int fd, void* buf, size_t len, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < len) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, (int)left.count()) <= 0) continue;
      ssize_t n = read(fd, static_cast<char*>(buf) + got, len - got);
      if (n <= 0) return false;
      got += (size_t)n;
    }
    return true;
  }

  std::vector<RaceReport> run(const std::string& name, int n) {
    std::vector<RaceReport> out;
    int barrier[2], report[2], hold[2];
    if (pipe2(barrier, O_CLOEXEC) != 0) return out;
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
      close(barrier[0]);
      close(barrier[1]);
      return out;
    }
    setenv(kNameVar, name.c_str(), 1);
    for (int i = 0; i < n; i++) {
      pid_t p = fs_.start(&NameRace::client, reinterpret_cast<intptr_t>(take_), {barrier[0], report[1], hold[0]});
      if (p > 0) pids_.push_back(p);
    }
    unsetenv(kNameVar);
    close(barrier[0]);
    close(report[1]);
    close(hold[0]);
    holds_.push_back(hold[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Every client waits at the barrier before any is let go.
    bool ready = true;
    for (int i = 0; i < n && ready; i++) {
      char c;
      ready = read_by(report[0], &c, 1, deadline);
    }
    close(barrier[1]);
    for (int i = 0; i < n && ready; i++) {
      RaceReport r;
      if (!read_by(report[0], &r, sizeof r, deadline)) break;
      out.push_back(r);
    }
    close(report[0]);
    return out;
  }

  ForkServer& fs_;
  TakeName take_;
  std::vector<pid_t> pids_;
  std::vector<int> holds_;
};

}  // namespace hu::test
