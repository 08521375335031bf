#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/plantedlink.h>
#include <hu/storagefault.h>
#include <hu/testroot.h>
#include <hu/tmpfile.h>
#include <android/log.h>
#include <omra_osal.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <poll.h>
#include <sys/ipc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "osal_test_util.h"

namespace {

uint64_t now_ms() {
  OMRA_UINT64 us = 0;
  omra_osal_get_current_time_us(&us);
  return us / 1000;
}

TEST(OsalSemaphore, DeadlineWaits) {
  sem_t sem;
  ASSERT_EQ(omra_osal_semaphore_create(&sem, 0, 1), 0u);
  hu::LogCapture cap;
  // A past deadline still takes a free semaphore, and times out on a taken one.
  EXPECT_EQ(omra_osal_semaphore_timedwait(&sem, now_ms() - 1000), 0u);
  EXPECT_EQ(omra_osal_semaphore_timedwait(&sem, now_ms() - 1000), OMRA_SEM_TIMEOUT);
  // A time-out is a detail line, not an error.
  EXPECT_FALSE(cap.contains("Semaphore timewait failed", "OMRA_OSAL"));
  {
    const OMRA_UINT32 saved = g_uiMxEnabledLogLevel;
    g_uiMxEnabledLogLevel = 4;
    EXPECT_EQ(omra_osal_semaphore_timedwait(&sem, now_ms() - 1000), OMRA_SEM_TIMEOUT);
    g_uiMxEnabledLogLevel = saved;
  }
  bool found = false;
  for (const hu::LogEntry& e : cap.entries()) {
    if (e.text.find("Semaphore timewait failed with errno 110\n") == std::string::npos) continue;
    found = true;
    EXPECT_LT(e.priority, ANDROID_LOG_WARN) << e.text;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(omra_osal_semaphore_trywait(&sem), OMRA_FAILURE);
  EXPECT_EQ(omra_osal_semaphore_post(&sem), 0u);
  OMRA_INT32 v = -1;
  EXPECT_EQ(omra_osal_semaphore_get_value(&sem, &v), 0u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(omra_osal_semaphore_get_value(&sem, nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_semaphore_wait(&sem), 0u);

  {
    // On the virtual clock: the deadline passes only when the clock says so;
    // a post before it ends the wait with 0.
    hu::VirtualClock clock;
    auto r = std::async(std::launch::async, [&] { return omra_osal_semaphore_timedwait(&sem, now_ms() + 500); });
    ASSERT_TRUE(clock.wait_sleepers(1));
    clock.advance_ms(499);
    EXPECT_EQ(r.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock.advance_ms(1);
    ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(r.get(), OMRA_SEM_TIMEOUT);

    auto p = std::async(std::launch::async, [&] { return omra_osal_semaphore_timedwait(&sem, now_ms() + 500); });
    ASSERT_TRUE(clock.wait_sleepers(1));
    EXPECT_EQ(omra_osal_semaphore_post(&sem), 0u);
    ASSERT_EQ(p.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(p.get(), 0u);
  }
  EXPECT_EQ(omra_osal_semaphore_destroy(&sem), 0u);
  EXPECT_EQ(omra_osal_semaphore_destroy(nullptr), OMRA_INVALID_PARAM);
}

// The layer's timed waits of 1 s, with the wall clock set on or back
// half-way through (+1 h, -1 h, +10 years): each ends 1 s after it began,
// not at once and not an hour late. The semaphore's deadline is a time of
// day taken before the step.
TEST(OsalClock, WallClockStepMovesNoTimedWait) {
  constexpr int64_t kS = 1000000000LL, kHour = 3600 * kS, kTenYears = 3653LL * 86400 * kS;
  struct Wait {
    const char* name;
    OMRA_Status timeout;
    std::function<OMRA_Status()> wait;
  };
  sem_t sem;
  ASSERT_EQ(omra_osal_semaphore_create(&sem, 0, 0), 0u);
  OMRA_MutexHandle mutex = nullptr;
  OMRA_CondHandle cond = nullptr;
  OMRA_EventHandle event = nullptr;
  ASSERT_EQ(omra_osal_mutex_create(&mutex), 0u);
  ASSERT_EQ(omra_osal_thread_condition_create(&cond), 0u);
  ASSERT_EQ(omra_osal_event_create(&event), 0u);
  const Wait waits[] = {
      {"semaphore", OMRA_SEM_TIMEOUT, [&] { return omra_osal_semaphore_timedwait(&sem, now_ms() + 1000); }},
      {"condition", OMRA_COND_TIMEOUT,
       [&] {
         omra_osal_mutex_lock(mutex);
         OMRA_Status r = omra_osal_thread_condition_timedwait(cond, mutex, 1000);
         omra_osal_mutex_unlock(mutex);
         return r;
       }},
      {"event", OMRA_EVENT_TIMEOUT, [&] { return omra_osal_event_waitset(event, 1000); }},
  };
  for (const Wait& w : waits)
    for (int64_t step : {kHour, -kHour, kTenYears}) {
      SCOPED_TRACE(testing::Message() << w.name << ", step " << step / kS << " s");
      hu::VirtualClock clock;
      const int64_t start = hu_clock_monotonic_ns();
      auto r = std::async(std::launch::async, w.wait);
      ASSERT_TRUE(clock.wait_sleepers(1));
      clock.advance_ms(500);
      ASSERT_TRUE(clock.wait_sleepers(1));
      clock.step_wall(std::chrono::nanoseconds(step));
      ASSERT_TRUE(clock.wait_sleepers(1)) << "ended at the step";
      // (The semaphore's deadline is in whole milliseconds of the wall clock.)
      EXPECT_LE(hu_clock_next_deadline_ns(nullptr), start + kS);
      EXPECT_GT(hu_clock_next_deadline_ns(nullptr), start + kS - 1000000);
      clock.advance_ms(499);
      ASSERT_TRUE(clock.wait_sleepers(1)) << "ended before its time";
      clock.advance_ms(1);
      ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "not ended at its time";
      EXPECT_EQ(r.get(), w.timeout);
    }
  EXPECT_EQ(omra_osal_event_destroy(&event), 0u);
  EXPECT_EQ(omra_osal_thread_condition_destroy(&cond), 0u);
  EXPECT_EQ(omra_osal_mutex_destroy(&mutex), 0u);
  EXPECT_EQ(omra_osal_semaphore_destroy(&sem), 0u);
}

class NamedSemaphore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hu_mkdirs("/sdcard", 0775), 0); }
  hu::test::TempRoot root;
};

// A child that takes the named semaphore of `key`, reports 'g' on `report`,
// waits for a byte on `go` and releases it. Exits non-zero on any failure.
int take_and_hold(uint32_t key, int index, int start_fd, int report_fd, int go_fd) {
  char c;
  if (start_fd >= 0 && read(start_fd, &c, 1) < 0) return 10;
  OMRA_SemHandle h = 0;
  if (omra_semaphore_init(key, &h) != 0) return 11;
  if (omra_semaphore_acquire(h) != 0) return 12;
  char id = (char)('a' + index);
  if (write(report_fd, &id, 1) != 1) return 13;
  if (read(go_fd, &c, 1) != 1) return 14;
  if (omra_semaphore_release(h) != 0) return 15;
  if (omra_semaphore_delete(h) != 0) return 16;
  return 0;
}

bool readable_within(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Runs children on one key and checks that only one holds it at a time.
void expect_mutual_exclusion(uint32_t key, int children, bool parent_holds_first) {
  int report[2], start[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(start), 0);
  std::vector<std::array<int, 2>> go(children);
  std::vector<pid_t> pids;
  OMRA_SemHandle mine = 0;
  if (parent_holds_first) {
    ASSERT_EQ(omra_semaphore_init(key, &mine), 0u);
    ASSERT_EQ(omra_semaphore_acquire(mine), 0u);
  }
  for (int i = 0; i < children; i++) {
    ASSERT_EQ(pipe(go[i].data()), 0);
    pid_t pid = fork();
    if (pid == 0) {
      alarm(20);  // never outlive a failed test
      close(start[1]);
      _exit(take_and_hold(key, i, start[0], report[1], go[i][0]));
    }
    pids.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // all children start at once
  if (parent_holds_first) {
    EXPECT_FALSE(readable_within(report[0], 100)) << "a child got a semaphore the parent holds";
    EXPECT_EQ(omra_semaphore_release(mine), 0u);
  }
  // Exactly one holder at a time: each holder names itself and is let go.
  for (int i = 0; i < children; i++) {
    ASSERT_TRUE(readable_within(report[0], 5000)) << "nobody got the semaphore";
    char c;
    ASSERT_EQ(read(report[0], &c, 1), 1);
    ASSERT_TRUE(c >= 'a' && c < 'a' + children);
    EXPECT_FALSE(readable_within(report[0], 100)) << "two holders at once";
    ASSERT_EQ(write(go[c - 'a'][1], "x", 1), 1);
  }
  for (pid_t pid : pids) {
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  for (auto& g : go) {
    close(g[0]);
    close(g[1]);
  }
  close(report[0]);
  close(report[1]);
  if (mine) {
    EXPECT_EQ(omra_semaphore_delete(mine), 0u);
  }
}

TEST_F(NamedSemaphore, TwoProcessesOnKey7ExcludeEachOther) {
  ASSERT_NO_FATAL_FAILURE(expect_mutual_exclusion(7, 1, true));
  struct stat st;
  ASSERT_EQ(stat(hu::path("/sdcard/7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ((size_t)st.st_size, sizeof(sem_t));
}

TEST_F(NamedSemaphore, ProcessesCreatingKey8AtOnceShareOneSemaphore) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    unlink(hu::path("/sdcard/8").c_str());
    ASSERT_NO_FATAL_FAILURE(expect_mutual_exclusion(8, 2, false));
    // Only the finished file is left, no half-made ones.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(hu::path("/sdcard"))) {
      (void)e;
      entries++;
    }
    EXPECT_EQ(entries, 1);
  }
}

// Delete while another thread waits to acquire the semaphore (held here):
// the wait gives up with 0x9001, the mapping goes only once it has left,
// and every later call on the handle is refused. The semaphore itself,
// shared with other processes, is left as it was.
TEST_F(NamedSemaphore, DeleteWhileAnAcquireWaitsEndsTheWait) {
  OMRA_SemHandle h = 0;
  ASSERT_EQ(omra_semaphore_init(11, &h), 0u);
  ASSERT_NE(h, 0);
  ASSERT_EQ(omra_semaphore_acquire(h), 0u);
  std::atomic<bool> started{false};
  auto waiting = std::async(std::launch::async, [&] {
    started = true;
    return omra_semaphore_acquire(h);
  });
  ASSERT_TRUE(osaltest::eventually([&] { return started.load(); }));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(omra_semaphore_delete(h), 0u);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), OMRA_FAILURE);
  EXPECT_EQ(omra_semaphore_acquire(h), OMRA_FAILURE);
  EXPECT_EQ(omra_semaphore_release(h), OMRA_FAILURE);
  EXPECT_EQ(omra_semaphore_delete(h), OMRA_SEM_UNMAP_FAILED);
  // Still held: another handle on the key finds it taken, and frees it.
  OMRA_SemHandle again = 0;
  ASSERT_EQ(omra_semaphore_init(11, &again), 0u);
  EXPECT_NE(again, h);
  EXPECT_EQ(omra_semaphore_release(again), 0u);
  EXPECT_EQ(omra_semaphore_acquire(again), 0u);
  EXPECT_EQ(omra_semaphore_release(again), 0u);
  EXPECT_EQ(omra_semaphore_delete(again), 0u);
}

int g_at_new_file = -1, g_go_on = -1;
void hold_at_new_file(const char*) {
  char c = 'h';
  if (write(g_at_new_file, &c, 1) != 1) _exit(80);
  while (read(g_go_on, &c, 1) > 0) {
  }
}

std::vector<std::string> files_in_sdcard() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(hu::path("/sdcard")))
    names.push_back(e.path().filename().string());
  return names;
}

// A process killed while it builds a semaphore under its private name
// leaves that file only until the next process makes the semaphore, which
// removes it; the semaphore made then works.
TEST_F(NamedSemaphore, AMakerKilledBeforeItsSemaphoreIsInPlaceLeavesNothing) {
  int at[2], go[2];
  ASSERT_EQ(pipe(at), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // never outlive a failed test
    g_at_new_file = at[1];
    g_go_on = go[0];
    close(go[1]);
    hu_tmpfile_set_hook(hold_at_new_file);
    OMRA_SemHandle h = 0;
    _exit(omra_semaphore_init(21, &h) == 0 ? 0 : 1);
  }
  close(at[1]);
  close(go[0]);
  ASSERT_TRUE(readable_within(at[0], 20000)) << "the maker did not reach its private file";
  auto during = files_in_sdcard();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].rfind("21.tmp.", 0), 0u) << during[0];
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  close(at[0]);
  close(go[1]);
  OMRA_SemHandle h = 0;
  ASSERT_EQ(omra_semaphore_init(21, &h), 0u);
  EXPECT_EQ(files_in_sdcard(), std::vector<std::string>{"21"});
  EXPECT_EQ(omra_semaphore_acquire(h), 0u);
  EXPECT_EQ(omra_semaphore_release(h), 0u);
  EXPECT_EQ(omra_semaphore_delete(h), 0u);
}

TEST_F(NamedSemaphore, ShortFileOrMissingFolderFailsCleanly) {
  hu::LogCapture cap;
  std::ofstream(hu::path("/sdcard/9")) << "abcd";  // 4 bytes: shorter than a semaphore
  OMRA_SemHandle h = 5;
  EXPECT_EQ(omra_semaphore_init(9, &h), OMRA_FAILURE);
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(cap.contains("Semaphore file /sdcard/9: not a whole semaphore\n", "OMRA_OSAL"));
  EXPECT_TRUE(cap.contains("Failed to create Semaphore\n", "OMRA_OSAL"));
  rmdir(hu::path("/sdcard").c_str());
  unlink(hu::path("/sdcard/9").c_str());
  rmdir(hu::path("/sdcard").c_str());
  EXPECT_EQ(omra_semaphore_init(10, &h), OMRA_FAILURE);
  EXPECT_TRUE(cap.contains("Error in open shm_file /sdcard/10\n", "OMRA_OSAL"));
  EXPECT_EQ(omra_semaphore_delete(0), 0u);
  EXPECT_EQ(omra_semaphore_key_create(), 0u);
}

// A semaphore made on storage that fails answers 0x9001 with a line naming
// the failed step, leaves no file behind and keeps its process alive (a full
// folder used to kill it with SIGBUS through the mapping); once the storage
// is back the same key gives a working semaphore.
TEST_F(NamedSemaphore, FailingStorageAnswersFailureAndLeavesNothing) {
  using Fault = hu::test::StorageFault;
  struct Case {
    Fault fault;
    const char* line;
  } cases[] = {
      {Fault::kFullDisk, "Semaphore file /sdcard/8: reserving its bytes failed: No space left on device\n"},
      {Fault::kSizeLimit, "Semaphore file /sdcard/8: reserving its bytes failed: File too large\n"},
      {Fault::kReadOnly, "Semaphore file /sdcard/8: creating it failed: Read-only file system\n"},
  };
  const std::string dir = hu::path("/sdcard");
  for (const Case& c : cases) {
    SCOPED_TRACE(hu::test::fault_name(c.fault));
    std::string r = hu::test::in_child_text([&]() -> std::string {
      std::string why = hu::test::impose(c.fault, dir);
      if (!why.empty()) return "skip: " + why;
      std::set<std::string> before = hu::test::names_in(dir);
      std::string out;
      {
        hu::LogCapture cap;
        OMRA_SemHandle h = 5;
        OMRA_Status st = omra_semaphore_init(8, &h);
        if (st != OMRA_FAILURE) out += "answered " + std::to_string(st) + "; ";
        if (h != 0) out += "a handle for a failed creation; ";
        if (!cap.contains(c.line, "OMRA_OSAL")) out += std::string("no line \"") + c.line + "\"; ";
        if (!cap.contains("Failed to create Semaphore\n", "OMRA_OSAL") &&
            !cap.contains("Error in open shm_file /sdcard/8\n", "OMRA_OSAL"))
          out += "no failure line; ";
      }
      if (hu::test::names_in(dir) != before) out += "a file left in the folder; ";
      if (!hu::test::lift(c.fault, dir)) return out + "the fault could not be lifted";
      OMRA_SemHandle h = 0;
      if (omra_semaphore_init(8, &h) != 0) return out + "no semaphore once the storage is back";
      if (omra_semaphore_acquire(h) != 0 || omra_semaphore_release(h) != 0) out += "semaphore does not work; ";
      omra_semaphore_delete(h);
      std::set<std::string> now = hu::test::names_in(dir);
      before.erase("filler");
      before.insert("8");
      if (now != before) out += "not just the semaphore's file afterwards; ";
      return out;
    }, 60);
    if (r.rfind("skip: ", 0) == 0) {
      printf("%s: %s here; case skipped\n", hu::test::fault_name(c.fault), r.c_str() + 6);
      continue;
    }
    EXPECT_EQ("", r);
    unlink(hu::path("/sdcard/8").c_str());
  }
}

TEST(OsalDl, OpenFindAndClose) {
  hu::LogCapture cap;
  void* h = nullptr;
  ASSERT_EQ(omra_osal_dlopen(OSAL_TEST_PLUGIN, RTLD_NOW, &h), 0u);
  void* sym = nullptr;
  ASSERT_EQ(omra_osal_dlsym(h, "osal_plugin_answer", &sym), 0u);
  EXPECT_EQ(reinterpret_cast<int (*)()>(sym)(), 42);
  EXPECT_EQ(omra_osal_dlsym(h, "osal_plugin_missing", &sym), OMRA_DL_SYMBOL_NOT_FOUND);
  EXPECT_TRUE(cap.contains("Failed to find symbol  osal_plugin_missing\n", "OSAL_DL"));
  EXPECT_TRUE(cap.contains("undefined symbol: osal_plugin_missing", "OSAL_DL"));
  EXPECT_EQ(omra_osal_dlsym(h, nullptr, &sym), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_dlclose(h), 0u);
  EXPECT_EQ(omra_osal_dlclose(nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_dlopen("/nonexistent/libnothing.so", RTLD_NOW, &h), OMRA_DL_OPEN_FAILED);
  EXPECT_TRUE(cap.contains("Failed to open /nonexistent/libnothing.so\n", "OSAL_DL"));
  EXPECT_EQ(omra_osal_dlopen(nullptr, RTLD_NOW, &h), OMRA_INVALID_PARAM);
}

class OsalKeys : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hu_mkdirs("/sdcard", 0775), 0); }
  void write_index(int32_t v) {
    std::ofstream(hu::path("/sdcard/shm_key_index_file.txt"), std::ios::binary)
        .write(reinterpret_cast<const char*>(&v), sizeof v);
  }
  int32_t read_index() {
    int32_t v = 0;
    std::ifstream(hu::path("/sdcard/shm_key_index_file.txt"), std::ios::binary)
        .read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
  }
  hu::test::TempRoot root;
};

TEST_F(OsalKeys, SharedMemoryKeysFollowTheIndexFile) {
  const std::string gen = hu::path("/sdcard/shm_key_gen_file.txt");
  std::ofstream(gen) << "";
  write_index(1);
  mode_t mask = umask(022);
  for (int expected : {2, 3, 4}) {
    key_t key = 0;
    ASSERT_EQ(omra_osal_shared_memory_key_create(&key), 0u);
    EXPECT_EQ(key, ftok(gen.c_str(), expected));
    EXPECT_EQ(read_index(), expected);
  }
  struct stat st;
  ASSERT_EQ(stat(hu::path("/sdcard/shm_key_index_file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  // Only the low 8 bits count: index 258 gives index 2's key.
  write_index(257);
  key_t key = 0;
  ASSERT_EQ(omra_osal_shared_memory_key_create(&key), 0u);
  EXPECT_EQ(key, ftok(gen.c_str(), 2));
  // An empty index file counts as 1.
  std::ofstream(hu::path("/sdcard/shm_key_index_file.txt")) << "";
  ASSERT_EQ(omra_osal_shared_memory_key_create(&key), 0u);
  EXPECT_EQ(key, ftok(gen.c_str(), 2));
  EXPECT_EQ(umask(mask), 022u);  // the process mask was left alone
}

// Neither file exists: both are made, and the keys are the key file's.
TEST_F(OsalKeys, MissingFilesAreMadeOnFirstUse) {
  mode_t mask = umask(077);
  const std::string gen = hu::path("/sdcard/shm_key_gen_file.txt");
  key_t key = 0;
  ASSERT_EQ(omra_osal_shared_memory_key_create(&key), 0u);
  EXPECT_EQ(key, ftok(gen.c_str(), 2));
  EXPECT_NE((uint32_t)key, 0xFFFFFFFFu);
  EXPECT_EQ(read_index(), 2);
  struct stat st;
  ASSERT_EQ(stat(gen.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(omra_osal_shared_memory_key_create(&key), 0u);
  EXPECT_EQ(key, ftok(gen.c_str(), 3));
  EXPECT_EQ(umask(mask), 077u);
}

// A step of the index's replacement that fails fails the creation, with a
// line naming it; the stored index stays whole and unchanged, and the next
// creation takes the next index.
TEST_F(OsalKeys, FailedStepOfTheIndexWriteFailsTheCreation) {
  const std::string gen = hu::path("/sdcard/shm_key_gen_file.txt");
  write_index(5);
  struct Case {
    unsigned kind;
    int err;
    const char* step;
  } cases[] = {{HU_DEV_OPEN, ENOSPC, "open"},  {HU_DEV_WRITE, EIO, "write"},   {HU_DEV_FLUSH, EFBIG, "flush"},
               {HU_DEV_SYNC, EIO, "sync"},      {HU_DEV_RENAME, EXDEV, "rename"}};
  int32_t index = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    hu::LogCapture cap;
    ASSERT_EQ(hu_dev_fail_next("/sdcard/shm_key_index_file.txt", c.kind, c.err, 1), 0);
    key_t key = 12345;
    EXPECT_EQ(omra_osal_shared_memory_key_create(&key), OMRA_FAILURE);
    EXPECT_EQ(key, 12345);  // nothing handed out
    EXPECT_TRUE(cap.contains("Writing the key index " + std::to_string(index + 1) + " failed at " + c.step,
                             "OMRA_OSAL_SHARED_MEM"));
    EXPECT_EQ(read_index(), index);
    ASSERT_EQ(omra_osal_shared_memory_key_create(&key), 0u);
    EXPECT_EQ(key, ftok(gen.c_str(), ++index));
    EXPECT_EQ(read_index(), index);
  }
  // An index that cannot be read is not taken for 1.
  ASSERT_EQ(unlink(hu::path("/sdcard/shm_key_index_file.txt").c_str()), 0);
  ASSERT_EQ(mkdir(hu::path("/sdcard/shm_key_index_file.txt").c_str(), 0755), 0);
  key_t key = 12345;
  EXPECT_EQ(omra_osal_shared_memory_key_create(&key), OMRA_FAILURE);
  EXPECT_EQ(key, 12345);
}

// Another user who can write the card plants a link to a file only root
// may read at each name the layer uses there, before the call: the link is
// replaced by a file of this user (never followed: the target keeps its
// bytes, and no key or index comes from it) and the call answers as on a
// free name. A regular file of another user at the name is refused.
TEST_F(OsalKeys, LinksPlantedAtTheCardsNamesAreNeverFollowed) {
  enum class There { kSymlink, kHardLink, kOthersFile };
  struct Row {
    const char* name;
    // Runs the call and checks its answer and what it made; "" when right.
    std::function<std::string(There)> call;
  } rows[] = {
      {"/sdcard/key_gen_file.txt",
       [](There t) -> std::string {
         key_t key = 12345;
         OMRA_Status st = omra_msg_queue_key_create(&key, 7);
         const std::string file = hu::path("/sdcard/key_gen_file.txt");
         if (t == There::kOthersFile)
           return st == OMRA_MQ_KEYGEN_FAILED && key == 12345 ? "" : "answered " + std::to_string(st);
         if (st != 0) return "answered " + std::to_string(st);
         if (key != ftok(file.c_str(), 7)) return "a key not of the new file";
         struct stat sb;
         if (stat(file.c_str(), &sb) != 0 || sb.st_size != 0 || (sb.st_mode & 07777) != 0644) return "not a new empty file";
         return "";
       }},
      {"/sdcard/shm_key_index_file.txt",
       [](There t) -> std::string {
         key_t key = 12345;
         OMRA_Status st = omra_osal_shared_memory_key_create(&key);
         if (t == There::kOthersFile) return st == OMRA_FAILURE && key == 12345 ? "" : "answered " + std::to_string(st);
         if (st != 0) return "answered " + std::to_string(st);
         // Nothing was read: the index starts again at 1 and 2 is handed out.
         std::string index = hu::test::bytes_of(hu::path("/sdcard/shm_key_index_file.txt"));
         int32_t two = 2;
         if (index != std::string(reinterpret_cast<const char*>(&two), 4)) return "the index file does not hold 2";
         if (key != ftok(hu::path("/sdcard/shm_key_gen_file.txt").c_str(), 2)) return "a key not of index 2";
         return "";
       }},
      {"/sdcard/shm_key_gen_file.txt",
       [](There t) -> std::string {
         key_t key = 12345;
         OMRA_Status st = omra_osal_shared_memory_key_create(&key);
         const std::string gen = hu::path("/sdcard/shm_key_gen_file.txt");
         if (t == There::kOthersFile) return st == OMRA_FAILURE && key == 12345 ? "" : "answered " + std::to_string(st);
         if (st != 0) return "answered " + std::to_string(st);
         if (key != ftok(gen.c_str(), 2)) return "a key not of the new key file";
         struct stat sb;
         if (stat(gen.c_str(), &sb) != 0 || (sb.st_mode & 07777) != 0644) return "the key file not made 0644";
         return "";
       }},
      {"/sdcard/7",
       [](There t) -> std::string {
         OMRA_SemHandle h = 5;
         OMRA_Status st = omra_semaphore_init(7, &h);
         if (t == There::kOthersFile) return st == OMRA_FAILURE && h == 0 ? "" : "answered " + std::to_string(st);
         if (st != 0) return "answered " + std::to_string(st);
         // Taking and giving it back writes the semaphore: into the new file.
         std::string out;
         if (omra_semaphore_acquire(h) != 0 || omra_semaphore_release(h) != 0) out += "the semaphore does not work; ";
         omra_semaphore_delete(h);
         struct stat sb;
         if (stat(hu::path("/sdcard/7").c_str(), &sb) != 0 || (size_t)sb.st_size != sizeof(sem_t) ||
             (sb.st_mode & 07777) != 0664)
           out += "not a new semaphore file; ";
         return out;
       }},
  };
  for (const Row& row : rows) {
    for (There t : {There::kSymlink, There::kHardLink, There::kOthersFile}) {
      SCOPED_TRACE(std::string(row.name) + ": " +
                   (t == There::kSymlink ? "symbolic link" : t == There::kHardLink ? "hard link" : "another user's file"));
      if (t == There::kOthersFile && geteuid() != 0) continue;  // a file of another user needs root to be made
      std::filesystem::remove_all(root.dir() + "/sdcard");
      std::filesystem::remove_all(root.dir() + "/data");
      ASSERT_EQ(hu_mkdirs("/sdcard", 0777), 0);
      // Long enough to be mapped as a semaphore, were it followed.
      hu::test::Secret secret("store", hu::test::Secret::default_bytes() + std::string(64, 'x'));
      ASSERT_TRUE(secret.ok());
      if (std::string(row.name) != "/sdcard/shm_key_gen_file.txt") {
        ASSERT_TRUE(hu::test::write_file("/sdcard/shm_key_gen_file.txt", ""));
      }
      const std::string at = hu::path(row.name);
      std::string theirs;
      if (t == There::kOthersFile) {
        theirs = secret.bytes();
        ASSERT_TRUE(hu::test::write_file(row.name, theirs));
        ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
      } else {
        ASSERT_TRUE(hu::test::plant(t == There::kSymlink ? hu::test::Plant::kSymlink : hu::test::Plant::kHardLink,
                                    secret, at));
      }
      hu::LogCapture cap;
      EXPECT_EQ("", row.call(t));
      EXPECT_EQ("", secret.changed());
      EXPECT_EQ("file", hu::test::what_is(at));
      struct stat sb;
      ASSERT_EQ(lstat(at.c_str(), &sb), 0);
      if (t == There::kOthersFile) {
        EXPECT_EQ(sb.st_uid, 65534u);  // left as it was
        EXPECT_EQ(hu::test::bytes_of(at), theirs);
      } else {
        EXPECT_EQ(sb.st_uid, geteuid());
        EXPECT_FALSE(secret.found_in(hu::test::bytes_of(at)));
      }
    }
  }
}

// The card read-only (a read-only bind mount) with the key files and a
// semaphore's file on it: a queue key still comes from its key file; a
// shared-memory key, which must move the index on, is refused with a line
// naming the failed write, and the index stays as it was; a named
// semaphore, which lives in a writable mapping of its file, is refused.
// Nothing on the card is removed or changed.
TEST_F(OsalKeys, AReadOnlyCardReadsItsKeyFilesAndRefusesWrites) {
  key_t key = 0;
  ASSERT_EQ(omra_msg_queue_key_create(&key, 0x105), 0u);
  std::ofstream(hu::path("/sdcard/shm_key_gen_file.txt")) << "";
  write_index(4);
  OMRA_SemHandle sem = 0;
  ASSERT_EQ(omra_semaphore_init(7, &sem), 0u);
  ASSERT_EQ(omra_semaphore_delete(sem), 0u);
  const std::string dir = hu::path("/sdcard");
  const auto before = hu::test::folder_files(dir);
  const auto names = hu::test::names_in(dir);
  std::string r = hu::test::in_child_text([&]() -> std::string {
    std::string why = hu::test::impose(hu::test::StorageFault::kReadOnly, dir);
    if (!why.empty()) return "skip: " + why;
    std::string out;
    hu::LogCapture cap;
    key_t k = 0;
    if (omra_msg_queue_key_create(&k, 0x105) != 0) out += "no queue key; ";
    else if (k != ftok(hu::path("/sdcard/key_gen_file.txt").c_str(), 0x105)) out += "another queue key; ";
    k = 12345;
    if (omra_osal_shared_memory_key_create(&k) != OMRA_FAILURE) out += "a shared-memory key without its index; ";
    if (k != 12345) out += "a shared-memory key handed out; ";
    if (!cap.contains("Writing the key index 5 failed at open: errno =30 (Read-only file system)",
                      "OMRA_OSAL_SHARED_MEM"))
      out += "no line naming the refused index write; ";
    if (read_index() != 4) out += "the index changed; ";
    OMRA_SemHandle h = 5;
    if (omra_semaphore_init(7, &h) != OMRA_FAILURE || h != 0) out += "a semaphore on the read-only card; ";
    if (!cap.contains("Semaphore file /sdcard/7: opening it failed: Read-only file system\n", "OMRA_OSAL"))
      out += "no line naming the refused semaphore; ";
    return out;
  }, 60);
  if (r.rfind("skip: ", 0) == 0) GTEST_SKIP() << r;
  EXPECT_EQ("", r);
  EXPECT_EQ(before, hu::test::folder_files(dir));
  EXPECT_EQ(names, hu::test::names_in(dir));
}

TEST_F(OsalKeys, MessageQueueKey) {
  mode_t mask = umask(0);
  key_t key = 0;
  ASSERT_EQ(omra_msg_queue_key_create(&key, 0x105), 0u);
  const std::string file = hu::path("/sdcard/key_gen_file.txt");
  EXPECT_EQ(key, ftok(file.c_str(), 0x105));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(umask(mask), 0u);
  rmdir(hu::path("/sdcard/key_gen_file.txt").c_str());
  unlink(file.c_str());
  rmdir(hu::path("/sdcard").c_str());
  EXPECT_EQ(omra_msg_queue_key_create(&key, 1), OMRA_MQ_KEYGEN_FAILED);
}

}  // namespace
