// The instance lock: one holder per name and root, named by pid to the one
// that comes second, gone with its holder however that ends.
#include <hu/instance.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/plantedlink.h>
#include <hu/testproc.h>
#include <hu/testroot.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// A process of its own holding a flock on `host_path`, as another copy of a
// daemon does, until it is killed; or (exec_after) a program started by a
// holder, running once it has been executed (its end of the pipe closed
// then). Between the fork and its end the child only makes system calls.
pid_t hold_elsewhere(const std::string& host_path, bool exec_after) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const char* path = host_path.c_str();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (exec_after) {
      execl("/bin/sleep", "sleep", "600", (char*)nullptr);
      _exit(4);
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(2);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char c;
  ssize_t n = pid > 0 ? read(ready[0], &c, 1) : -1;
  close(ready[0]);
  return n == (exec_after ? 0 : 1) ? pid : -1;
}

std::string text_of(const std::string& system_path) { return hu::test::file_text(hu::path(system_path)); }

TEST(InstanceLock, OneHolderNamedToTheNextAndGoneWithIt) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_instance_holder("svcd"), 0);
  int fd = hu_instance_lock("svcd");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(hu_instance_holder("svcd"), getpid());
  EXPECT_EQ(text_of("/dev/.lock/svcd"), std::to_string(getpid()) + "\n");
  {
    hu::LogCapture log;
    EXPECT_EQ(hu_instance_lock("svcd"), -1);  // another open of the file, even in this process
    EXPECT_TRUE(log.contains("svcd already running (pid " + std::to_string(getpid()) + ")", "svcd"));
  }
  // Another name, and the same name under another root, are free.
  int other = hu_instance_lock("othersvcd");
  EXPECT_GE(other, 0);
  {
    hu::test::TempRoot second;
    EXPECT_EQ(hu_instance_holder("svcd"), 0);
    int there = hu_instance_lock("svcd");
    EXPECT_GE(there, 0);
    close(there);
  }
  hu_set_root(root.dir().c_str());
  close(other);
  close(fd);
  EXPECT_EQ(hu_instance_holder("svcd"), 0);
}

// The pid of a holder that wrote nothing (still between its lock and its
// pid, or another build's) comes from the kernel's list of locks; the next
// copy takes the lock as soon as the holder is killed.
TEST(InstanceLock, KilledHolderLeavesNothingBehind) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/dev/.lock", 0755), 0);
  pid_t holder = hold_elsewhere(hu::path("/dev/.lock/svcd"), false);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(hu_instance_holder("svcd"), holder);
  {
    hu::LogCapture log;
    EXPECT_EQ(hu_instance_lock("svcd"), -1);
    EXPECT_TRUE(log.contains("svcd already running (pid " + std::to_string(holder) + ")", "svcd"));
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  int fd = hu_instance_lock("svcd");
  EXPECT_GE(fd, 0);
  EXPECT_EQ(text_of("/dev/.lock/svcd"), std::to_string(getpid()) + "\n");
  close(fd);
}

// A program the holder starts does not inherit the lock: once the holder
// lets go, the next copy takes it while that program still runs.
TEST(InstanceLock, ProgramsTheHolderStartsDoNotKeepIt) {
  hu::test::TempRoot root;
  int fd = hu_instance_lock("svcd");
  ASSERT_GE(fd, 0);
  pid_t started = hold_elsewhere("", true);
  ASSERT_GT(started, 0);
  close(fd);
  EXPECT_EQ(hu_instance_holder("svcd"), 0);
  int again = hu_instance_lock("svcd");
  EXPECT_GE(again, 0);
  close(again);
  kill(started, SIGKILL);
  waitpid(started, nullptr, 0);
}

// A link another user put at the lock's name (where its folder is one they
// write) is replaced: the lock is taken on a file of its own, and the pid
// goes there, never into the link's target.
TEST(InstanceLock, ALinkAtTheNameIsReplacedNotWritten) {
  using hu::test::Plant;
  for (Plant p : {Plant::kSymlink, Plant::kHardLink}) {
    SCOPED_TRACE(hu::test::plant_name(p));
    hu::test::TempRoot root;
    ASSERT_EQ(0, hu_mkdirs("/dev/.lock", 0777));
    hu::test::Secret secret;
    ASSERT_TRUE(secret.ok());
    ASSERT_TRUE(hu::test::plant(p, secret, hu::path("/dev/.lock/svcd")));
    int fd = hu_instance_lock("svcd");
    ASSERT_GE(fd, 0);
    EXPECT_EQ("", secret.changed());
    EXPECT_EQ("file", hu::test::what_is(hu::path("/dev/.lock/svcd")));
    EXPECT_EQ(text_of("/dev/.lock/svcd"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(hu_instance_holder("svcd"), getpid());
    close(fd);
  }
}

}  // namespace
