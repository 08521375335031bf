#pragma once
// Helpers shared by the OS layer's tests.
#include <hu/clock.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace osaltest {

// Polls cond in real time; false when it did not hold within timeout_ms.
inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs fn in a forked child; its exit status (fn's result), or -1.
inline int in_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Joins with a bound; false when the thread did not end in time.
inline bool join_within(pthread_t t, int timeout_ms) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += (timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return pthread_timedjoin_np(t, nullptr, &ts) == 0;
}

// A short busy pause of n turns: a varied moment, finer than any sleep.
inline void spin(int n) {
  std::atomic<int> turns{0};
  while (turns.fetch_add(1, std::memory_order_relaxed) < n) {
  }
}

// The calling thread's kernel id.
inline pid_t self_tid() { return (pid_t)syscall(SYS_gettid); }

// One of the thread's /proc files, as text; false when it cannot be read.
template <size_t N>
inline bool read_task_file(pid_t tid, const char* name, char (&text)[N]) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", (int)tid, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, text, N - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = 0;
  return true;
}

// Whether the thread sleeps in the kernel (state S): a call it has begun
// is blocked there.
inline bool thread_asleep(pid_t tid) {
  char stat[512];
  if (!read_task_file(tid, "stat", stat)) return false;
  const char* paren = strrchr(stat, ')');  // "tid (name) S ..."
  return paren != nullptr && paren[1] == ' ' && paren[2] == 'S';
}

// Whether the thread sleeps in a poll (a wait for room or for input),
// rather than, say, for a lock on its way there.
inline bool thread_asleep_in_poll(pid_t tid) {
  char text[256];
  if (!thread_asleep(tid) || !read_task_file(tid, "syscall", text)) return false;
  const long nr = strtol(text, nullptr, 10);  // "NR arg1 ..."
  return nr == SYS_poll || nr == SYS_ppoll;
}

// A thread that has announced its tid and is about to enter the call under
// test; true once it sleeps in it (false when it did not within the time).
inline bool blocked_in_call(const std::atomic<pid_t>& tid, int timeout_ms = 5000) {
  return eventually([&] { return tid.load() != 0 && thread_asleep(tid.load()); }, timeout_ms);
}

}  // namespace osaltest
