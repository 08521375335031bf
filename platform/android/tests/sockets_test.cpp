#include <cutils/sockets.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hu/testroot.h>

namespace {
// Accepts one client, reads a word and answers it upper-cased.
void serve_one(int srv) {
  int c = accept(srv, nullptr, nullptr);
  ASSERT_GE(c, 0);
  char buf[16] = {};
  ssize_t n = read(c, buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  for (ssize_t i = 0; i < n; i++) buf[i] = toupper(buf[i]);
  ASSERT_EQ(write(c, buf, n), n);
  close(c);
}

std::string ask(int c, const char* word) {
  EXPECT_EQ(write(c, word, strlen(word)), (ssize_t)strlen(word));
  char buf[16] = {};
  EXPECT_GT(read(c, buf, sizeof buf - 1), 0);
  close(c);
  return buf;
}
}  // namespace

TEST(Sockets, AbstractNamesCarryThePrefix) {
  hu::test::TempRoot root;
  int srv = socket_local_server("svc.test", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(srv, 0);
  // The bound name is prefix + name in the abstract namespace.
  struct sockaddr_un a;
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(srv, (struct sockaddr*)&a, &len), 0);
  EXPECT_EQ(a.sun_path[0], '\0');
  EXPECT_EQ(std::string(a.sun_path + 1, len - offsetof(sockaddr_un, sun_path) - 1),
            root.prefix() + "svc.test");
  int c = socket_local_client("svc.test", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(c, 0);
  std::thread t([&] { serve_one(srv); });
  EXPECT_EQ(ask(c, "ping"), "PING");
  t.join();
  // Another prefix does not see this server.
  setenv("HU_ABSTRACT_PREFIX", "someone.else.", 1);
  EXPECT_EQ(socket_local_client("svc.test", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), -1);
  close(srv);
}

TEST(Sockets, AbstractNameTooLongIsRefusedNotCut) {
  hu::test::TempRoot root;
  std::string name(200, 'n');
  EXPECT_EQ(socket_local_server(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(Sockets, FilesystemNamespaceUnderRoot) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/data/meridal", 0755), 0);
  int srv = socket_local_server("/data/meridal/sock", ANDROID_SOCKET_NAMESPACE_FILESYSTEM,
                                SOCK_STREAM);
  ASSERT_GE(srv, 0);
  struct stat st;
  EXPECT_EQ(stat((root.dir() + "/data/meridal/sock").c_str(), &st), 0);
  int c = socket_local_client("/data/meridal/sock", ANDROID_SOCKET_NAMESPACE_FILESYSTEM,
                              SOCK_STREAM);
  ASSERT_GE(c, 0);
  std::thread t([&] { serve_one(srv); });
  EXPECT_EQ(ask(c, "fs"), "FS");
  t.join();
  close(srv);
}

TEST(Sockets, ReservedSocketHandedToAChildAsInitDoes) {
  hu::test::TempRoot root;
  int s = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  struct stat st;
  ASSERT_EQ(stat((root.dir() + "/dev/socket/dspd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  pid_t pid = fork();
  if (pid == 0) {
    // The child finds it by name, listens and serves one client.
    int fd = android_get_control_socket("dspd");
    if (fd < 0 || listen(fd, 4) != 0) _exit(2);
    int c = accept(fd, nullptr, nullptr);
    char buf[8] = {};
    if (read(c, buf, sizeof buf) <= 0) _exit(3);
    if (write(c, "ok", 2) != 2) _exit(4);
    _exit(0);
  }
  close(s);
  unsetenv("ANDROID_SOCKET_dspd");
  int c = -1;
  for (int i = 0; i < 200 && c < 0; i++) {
    c = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (c < 0) usleep(10000);
  }
  ASSERT_GE(c, 0);
  ASSERT_EQ(write(c, "hi", 2), 2);
  char buf[4] = {};
  EXPECT_EQ(read(c, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "ok");
  close(c);
  int stt;
  ASSERT_EQ(waitpid(pid, &stt, 0), pid);
  EXPECT_EQ(WEXITSTATUS(stt), 0);
}

TEST(Sockets, ControlSocketLookupRejectsGarbage) {
  setenv("ANDROID_SOCKET_x1", "abc", 1);
  EXPECT_EQ(android_get_control_socket("x1"), -1);
  setenv("ANDROID_SOCKET_x1", "9999", 1);  // not an open descriptor
  EXPECT_EQ(android_get_control_socket("x1"), -1);
  unsetenv("ANDROID_SOCKET_x1");
  EXPECT_EQ(android_get_control_socket("x1"), -1);
}
