// A daemon's stop signals come to the thread that waits for them whatever
// thread the kernel hands them to; one its parent ignored stays ignored.
// Each case runs in a child process of its own (signals are the process's).
#include <gtest/gtest.h>

#include <hu/stopsignals.h>
#include <hu/testproc.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::atomic<pid_t> g_open_tid{0};
std::atomic<int> g_stops{0};
std::atomic<int> g_stop_sig{0};

// A thread as a library starts one, with the stop signals open again.
void* open_thread(void*) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  g_open_tid = pid_t(syscall(SYS_gettid));
  for (;;) pause();
  return nullptr;
}

// Waits in the child until done() holds; a child it never holds for ends
// with status 94 rather than hang the test.
template <typename Done>
void wait_for(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(hu::test::kStartMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) _exit(94);
    sched_yield();
  }
}

pid_t start_open_thread() {
  pthread_t t;
  if (pthread_create(&t, nullptr, open_thread, nullptr) != 0) _exit(90);
  wait_for([] { return g_open_tid.load() != 0; });
  return g_open_tid.load();
}

void to_thread(pid_t tid, int sig) { syscall(SYS_tgkill, getpid(), tid, sig); }

void count_stop(int sig, void*) {
  g_stop_sig = sig;
  g_stops++;
}

// Whether a stop signal is pending anywhere in the process.
bool stop_pending() {
  const unsigned long stops = (1UL << (SIGTERM - 1)) | (1UL << (SIGINT - 1)) | (1UL << (SIGHUP - 1));
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  bool pending = false;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
        pending = pending || (std::stoul(line.substr(7), nullptr, 16) & stops) != 0;
  }
  closedir(d);
  return pending;
}

// The signal the process ended its wait with, as its exit status.
[[noreturn]] void end_with(int sig) { _exit(sig); }

}  // namespace

TEST(StopSignals, TakenWhateverThreadTheyLandOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Handed to a thread that opened them, before anyone waits: the wait
  // takes it when it begins.
  EXPECT_EXIT(
      {
        if (hu_stop_signals_block() != 0) _exit(91);
        to_thread(start_open_thread(), SIGTERM);
        end_with(hu_stop_signals_wait());
      },
      testing::ExitedWithCode(SIGTERM), "");
  // Handed to such a thread while a thread of their own waits: passed on
  // to it, its stop runs once; a second signal changes nothing.
  EXPECT_EXIT(
      {
        if (hu_stop_signals_block() != 0) _exit(91);
        const pid_t open = start_open_thread();
        if (hu_stop_signals_take(count_stop, nullptr) != 0) _exit(92);
        to_thread(open, SIGINT);
        wait_for([] { return g_stops.load() != 0; });
        kill(getpid(), SIGTERM);
        to_thread(open, SIGHUP);
        // The later ones taken by the same thread, never by default.
        wait_for([] { return !stop_pending(); });
        end_with(g_stops.load() == 1 ? g_stop_sig.load() : 93);
      },
      testing::ExitedWithCode(SIGINT), "");
  // Sent to the process, every thread but the waiting one busy.
  EXPECT_EXIT(
      {
        if (hu_stop_signals_block() != 0) _exit(91);
        start_open_thread();
        kill(getpid(), SIGHUP);
        end_with(hu_stop_signals_wait());
      },
      testing::ExitedWithCode(SIGHUP), "");
}

TEST(StopSignals, OneTheParentIgnoredStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        if (hu_stop_signals_block() != 0) _exit(91);
        raise(SIGHUP);
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGTERM);
        end_with(hu_stop_signals_wait());
      },
      testing::ExitedWithCode(SIGTERM), "");
}
