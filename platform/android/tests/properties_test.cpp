#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/forkserver.h>
#include <hu/initctl.h>

#include <chrono>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hu/testroot.h>

TEST(Properties, SetGetDefaultAndList) {
  hu::test::TempRoot root;
  char v[PROPERTY_VALUE_MAX];
  EXPECT_EQ(property_get("persist.x", v, "dflt"), 4);
  EXPECT_STREQ(v, "dflt");
  EXPECT_EQ(property_get("persist.x", v, nullptr), 0);
  EXPECT_STREQ(v, "");
  ASSERT_EQ(property_set("persist.x", "hello"), 0);
  ASSERT_EQ(property_set("a.b", ""), 0);
  EXPECT_EQ(property_get("persist.x", v, "dflt"), 5);
  EXPECT_STREQ(v, "hello");
  std::map<std::string, std::string> all;
  property_list([](const char* k, const char* val, void* c) {
    (*static_cast<std::map<std::string, std::string>*>(c))[k] = val;
  }, &all);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["persist.x"], "hello");
}

TEST(Properties, LengthLimitsAndBadKeys) {
  hu::test::TempRoot root;
  std::string key31(31, 'k'), key32(32, 'k');
  std::string val91(91, 'v'), val92(92, 'v');
  EXPECT_EQ(property_set(key31.c_str(), "1"), 0);
  EXPECT_EQ(property_set(key32.c_str(), "1"), -1);
  EXPECT_EQ(property_set("ok.key", val91.c_str()), 0);
  EXPECT_EQ(property_set("ok.key", val92.c_str()), -1);
  char v[PROPERTY_VALUE_MAX];
  property_get("ok.key", v, "");
  EXPECT_EQ(std::string(v), val91);  // the refused write changed nothing
  for (const char* bad : {"", "../etc", "a/b", ".hidden", "sp ace"})
    EXPECT_EQ(property_set(bad, "1"), -1) << bad;
}

TEST(Properties, VisibleAcrossProcesses) {
  hu::test::TempRoot root;
  pid_t pid = fork();
  if (pid == 0) {
    _exit(property_set("sys.from.child", "42") == 0 ? 0 : 1);
  }
  int st;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_EQ(WEXITSTATUS(st), 0);
  char v[PROPERTY_VALUE_MAX];
  property_get("sys.from.child", v, "");
  EXPECT_STREQ(v, "42");
  // And back: the child sees what the parent set.
  property_set("sys.from.parent", "7");
  pid = fork();
  if (pid == 0) {
    char c[PROPERTY_VALUE_MAX];
    property_get("sys.from.parent", c, "");
    _exit(strcmp(c, "7") == 0 ? 0 : 1);
  }
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Readers that keep values compare the store's serial: it stays while
// nothing is set and changes with every set, this process's or another's,
// and with bytes written over it in place (the bench's shell setprop).
TEST(Properties, SerialChangesWithEverySet) {
  hu::test::TempRoot root;
  const unsigned long long none = hu_property_serial();
  EXPECT_EQ(none, hu_property_serial());
  struct stat st;
  EXPECT_NE(0, stat(hu::path("/dev/__properties__").c_str(), &st)) << "a reader makes no store";

  ASSERT_EQ(property_set("a.b", "1"), 0);
  const unsigned long long first = hu_property_serial();
  EXPECT_NE(none, first) << "the store this process made is seen at once";
  EXPECT_EQ(first, hu_property_serial());
  ASSERT_EQ(property_set("a.b", "1"), 0);
  const unsigned long long second = hu_property_serial();
  EXPECT_NE(first, second) << "the same value set again";
  EXPECT_EQ(property_set("bad key", "1"), -1);
  EXPECT_EQ(second, hu_property_serial()) << "a refused set changes nothing";

  pid_t pid = fork();
  if (pid == 0) _exit(property_set("sys.from.child", "1") == 0 ? 0 : 1);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const unsigned long long third = hu_property_serial();
  EXPECT_NE(second, third) << "another process's set";

  int fd = open(hu::path("/dev/__properties__/.serial").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(pwrite(fd, bytes, sizeof bytes, 0), (ssize_t)sizeof bytes);
  close(fd);
  const unsigned long long fourth = hu_property_serial();
  EXPECT_NE(third, fourth) << "new bytes written over it";

  hu::test::TempRoot other;
  EXPECT_NE(fourth, hu_property_serial()) << "another root";
}

// A store another process makes after this one looked is found within a
// short while.
TEST(Properties, SerialOfAStoreMadeElsewhereIsFound) {
  hu::test::TempRoot root;
  const unsigned long long none = hu_property_serial();
  pid_t pid = fork();
  if (pid == 0) _exit(property_set("sys.first", "1") == 0 ? 0 : 1);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (hu_property_serial() == none && std::chrono::steady_clock::now() < deadline) usleep(5000);
  EXPECT_NE(none, hu_property_serial());
}

TEST(Properties, CtlRequestsAreRecordedAndHooked) {
  hu::test::TempRoot root;
  std::vector<hu::CtlRequest> seen;
  hu::set_ctl_hook([&](const hu::CtlRequest& r) { seen.push_back(r); });
  EXPECT_EQ(property_set("ctl.start", "mdnsd_carplay"), 0);
  EXPECT_EQ(property_set("ctl.stop", "adbd"), 0);
  hu::set_ctl_hook(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  auto recorded = hu::ctl_requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].action, "start");
  EXPECT_EQ(recorded[0].service, "mdnsd_carplay");
  EXPECT_EQ(recorded[1].action, "stop");
  char v[PROPERTY_VALUE_MAX];
  property_get("ctl.start", v, "none");
  EXPECT_STREQ(v, "none");  // not stored as a property
}

namespace {
bool wait_prop(const char* key, const char* want, int ms) {
  char v[PROPERTY_VALUE_MAX];
  return hu::test::eventually_true(
      [&] {
        property_get(key, v, "");
        return strcmp(v, want) == 0;
      },
      ms);
}
}  // namespace

TEST(Properties, BenchInitStartsAndStopsServices) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/etc", 0755), 0);
  FILE* f = fopen(hu::path("/etc/hu-init.services").c_str(), "w");
  ASSERT_TRUE(f);
  fprintf(f, "# name program args\nsleeper /bin/sleep 30\n");
  fclose(f);
  pid_t init = fork();
  if (init == 0) {
    execl(HU_INIT_BIN, "hu-init", (char*)nullptr);
    _exit(127);
  }
  ASSERT_TRUE(wait_prop("init.ready", "1", 10000));  // init took its starting point
  ASSERT_EQ(property_set("ctl.start", "sleeper"), 0);
  EXPECT_TRUE(wait_prop("init.svc.sleeper", "running", 20000));
  ASSERT_EQ(property_set("ctl.stop", "sleeper"), 0);
  EXPECT_TRUE(wait_prop("init.svc.sleeper", "stopped", 20000));
  kill(init, SIGTERM);
  int st;
  ASSERT_EQ(waitpid(init, &st, 0), init);
  EXPECT_TRUE(WIFEXITED(st));
}
