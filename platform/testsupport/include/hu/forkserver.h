#pragma once
// Child processes forked from a process forked before main (see
// ForkServer), and the waits tests share with them. Needs nothing but the
// C library: any test program may include it.
#include <hu/testproc.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace hu::test {

// Polls cond in real time; false when it did not hold within timeout_ms.
inline bool eventually_true(const std::function<bool()>& cond, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True while the child has not ended (one that ended is reaped here).
inline bool client_running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// Forks the test's clients from a process forked before main, while the
// test program had one thread: a process with threads forks unsafely under
// the sanitizers (a lock of the allocator that another thread holds stays
// held in the child for good). Declare one at namespace scope in the test
// file. A client runs with the test's environment as it is when it starts
// (path root, abstract prefix), gets the descriptors handed to it, and ends
// with _exit of its result: its binder state starts afresh.
class ForkServer {
 public:
  using Client = int (*)(intptr_t arg, const std::vector<int>& fds);

  ForkServer() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(sv[0]);
      serve(sv[1]);
      _exit(0);
    }
    close(sv[1]);
    if (pid > 0) {
      fd_ = sv[0];
      pid_ = pid;
    } else {
      close(sv[0]);
    }
  }
  ~ForkServer() {
    if (fd_ >= 0) close(fd_);  // the server ends at the end of its requests
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ForkServer(const ForkServer&) = delete;
  ForkServer& operator=(const ForkServer&) = delete;

  // The client's pid, or -1.
  pid_t start(Client client, intptr_t arg = 0, const std::vector<int>& fds = {}) {
    std::string env;
    for (char** e = environ; *e; e++) env.append(*e).push_back('\0');
    Request r{'S', client, arg, 0, 0};
    std::string msg(reinterpret_cast<const char*>(&r), sizeof r);
    msg += env;
    return (pid_t)ask(msg, fds);
  }
  // The client's exit status within timeout_ms; -1 (and the client killed)
  // when it did not end or did not exit.
  int wait(pid_t pid, int timeout_ms = 120000) { return (int)ask(request('W', pid, timeout_ms)); }
  bool running(pid_t pid) { return ask(request('R', pid, 0)) == 1; }
  void stop(pid_t pid) { ask(request('K', pid, 0)); }
  // n clients, `parallel` at a time, client(i) each; how many exited 0.
  // The others' exit statuses are added to *failed ("client I: S; ").
  int churn(int n, int parallel, Client client, std::string* failed = nullptr) {
    int ok = 0;
    for (int first = 0; first < n; first += parallel) {
      std::vector<pid_t> wave;
      for (int i = first; i < n && i < first + parallel; i++) wave.push_back(start(client, i));
      for (size_t k = 0; k < wave.size(); k++) {
        int st = wave[k] > 0 ? wait(wave[k]) : -1;
        ok += st == 0;
        if (st != 0 && failed) *failed += "client " + std::to_string(first + (int)k) + ": " + std::to_string(st) + "; ";
      }
    }
    return ok;
  }

 private:
  struct Request {
    char type;  // S start, W wait, R running, K kill
    Client client;
    intptr_t arg;
    pid_t pid;
    int timeout_ms;
  };
  static std::string request(char type, pid_t pid, int timeout_ms) {
    Request r{type, nullptr, 0, pid, timeout_ms};
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
  }

  int64_t ask(const std::string& msg, const std::vector<int>& fds = {}) {
    if (fd_ < 0) return -1;
    struct iovec iov = {const_cast<char*>(msg.data()), msg.size()};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> ctrl(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    if (!fds.empty()) {
      mh.msg_control = ctrl.data();
      mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      struct cmsghdr* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    int64_t answer = -1;
    if (sendmsg(fd_, &mh, MSG_NOSIGNAL) != (ssize_t)msg.size() || recv(fd_, &answer, sizeof answer, 0) != sizeof answer)
      return -1;
    return answer;
  }

  // Single-threaded for good: it only forks, waits and answers.
  static void serve(int fd) {
    std::map<pid_t, int> ended;  // exit statuses not yet asked for
    std::vector<char> buf(1 << 20);
    for (;;) {
      char ctrl[CMSG_SPACE(sizeof(int) * 16)];
      struct iovec iov = {buf.data(), buf.size()};
      struct msghdr mh = {};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = ctrl;
      mh.msg_controllen = sizeof ctrl;
      ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
      if (n < (ssize_t)sizeof(Request)) return;
      std::vector<int> fds;
      for (struct cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < k; i++) {
          int f;
          memcpy(&f, CMSG_DATA(cm) + i * sizeof(int), sizeof f);
          fds.push_back(f);
        }
      }
      Request r;
      memcpy(&r, buf.data(), sizeof r);
      int64_t answer = -1;
      auto status_of = [](int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; };
      if (r.type == 'S') {
        std::vector<std::string> env;
        for (size_t at = sizeof r; at < (size_t)n;) {
          size_t len = strnlen(buf.data() + at, (size_t)n - at);
          env.emplace_back(buf.data() + at, len);
          at += len + 1;
        }
        pid_t pid = fork();
        if (pid == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          close(fd);
          clearenv();
          for (auto& e : env) putenv(e.data());
          _exit(r.client(r.arg, fds));
        }
        answer = pid;
      } else if (r.type == 'W' || r.type == 'K') {
        if (r.type == 'K') kill(r.pid, SIGKILL);
        auto it = ended.find(r.pid);
        if (it != ended.end()) {
          answer = it->second;
          ended.erase(it);
        } else {
          int st = 0;
          auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.timeout_ms);
          pid_t w;
          while ((w = waitpid(r.pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (w == r.pid) {
            answer = status_of(st);
          } else {
            kill(r.pid, SIGKILL);
            waitpid(r.pid, nullptr, 0);
          }
        }
      } else if (r.type == 'R') {
        int st = 0;
        pid_t w = ended.count(r.pid) ? r.pid : waitpid(r.pid, &st, WNOHANG);
        if (w == r.pid && !ended.count(r.pid)) ended[r.pid] = status_of(st);
        answer = w == 0;
      }
      for (int f : fds) close(f);
      if (send(fd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) return;
    }
  }

  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace hu::test
