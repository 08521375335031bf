// The program as init starts it: an empty root, the service registry, the
// reserved socket; and without its socket.
#include <binder/IServiceManager.h>
#include <cutils/sockets.h>

#include <gtest/gtest.h>
#include <hu/pathroot.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

bool eventually(const std::function<bool()>& cond, int timeout_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

bool exists(const char* p) { return access(hu::path(p).c_str(), F_OK) == 0; }

int settings_rows() {
  sqlite3* db = nullptr;
  int v = -1;
  if (sqlite3_open_v2(hu::path("/dab/DABdata.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM SettingTable", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return v;
}

class DabsvcdTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hu::test::stop(daemon_);
    hu::test::stop(sm_);
    unsetenv("ANDROID_SOCKET_dabsvcd");
  }
  hu::test::TempRoot root;
  pid_t sm_ = -1;
  pid_t daemon_ = -1;
};

TEST_F(DabsvcdTest, StartsOnAnEmptyRoot) {
  sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
  ASSERT_TRUE(eventually([] { return exists("/dev/binder"); }));
  int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  setenv("HU_LOG_QUIET", "1", 1);
  daemon_ = hu::test::spawn(DABSVCD_BIN);
  close(s);

  android::sp<android::IBinder> b;
  ASSERT_TRUE(eventually([&] {
    b = android::defaultServiceManager()->checkService(android::String16("dab_daemon"));
    return b != nullptr;
  }));
  int p[2];
  ASSERT_EQ(0, pipe(p));
  EXPECT_EQ(android::NO_ERROR, b->dump(p[1], {android::String16("ignored")}));
  close(p[1]);
  std::string out;
  char buf[64];
  struct pollfd pf = {p[0], POLLIN, 0};
  while (poll(&pf, 1, 10000) == 1) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(p[0]);
  EXPECT_EQ("\nDabService dump\n", out);

  ASSERT_TRUE(eventually([] { return settings_rows() == 1; }));
  struct stat st;
  ASSERT_EQ(0, stat(hu::path("/dab").c_str(), &st));
  EXPECT_EQ(0770u, st.st_mode & 0777);
  // Still serving: a client connects and the process lives on.
  int c = -1;
  ASSERT_TRUE(eventually([&] {
    c = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    return c >= 0;
  }));
  const char line[] = "1 dabc 0";
  EXPECT_EQ(ssize_t(sizeof line), write(c, line, sizeof line));
  close(c);
  EXPECT_EQ(0, waitpid(daemon_, nullptr, WNOHANG));
}

TEST_F(DabsvcdTest, WithoutItsSocketItEnds) {
  unsetenv("ANDROID_SOCKET_dabsvcd");
  setenv("HU_LOG_QUIET", "1", 1);
  daemon_ = hu::test::spawn(DABSVCD_BIN);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(daemon_, &status, WNOHANG) == daemon_; }));
  daemon_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(255, WEXITSTATUS(status));  // -1
}

}  // namespace
