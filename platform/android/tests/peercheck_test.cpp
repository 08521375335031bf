/*
 * Checks which uids a daemon accepts on a Unix socket: first the list matching alone, then the
 * whole check on real sockets. The daemon's name picks both the property holding its list and the
 * tag of its log lines. With no list set, root and the process's own uid pass. The last test needs
 * root, because it forks a child that becomes another uid and hands back a socket made under it.
 */
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/peercheck.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hu/testroot.h>

TEST(PeerCheck, UidListTable) {
  uid_t me = getuid();
  struct {
    uid_t uid;
    const char* list;
    int want;
  } cases[] = {
      {0, nullptr, 1},      {me, "", 1},         {4242, nullptr, me == 4242},
      {1000, "0,1000", 1},  {1000, " 0 , 1000 ", 1}, {1001, "0,1000", 0},
      {5, "abc,5x,5", 1},   {5, "abc,5x", 0},    {0, "1000", 0},
  };
  // A list replaces the default, so uid 0 is refused by "1000". Entries that are not whole numbers
  // are skipped and later ones still count: "abc,5x,5" admits 5, "abc,5x" does not.
  for (auto& c : cases) EXPECT_EQ(hu_uid_allowed(c.uid, c.list), c.want) << c.uid << " " << (c.list ? c.list : "null");
}

TEST(PeerCheck, RefusedPeerIsLoggedWithItsUid) {
  hu::test::TempRoot root;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  hu::LogCapture cap;
  // Default list: root and our own uid, so we pass.
  EXPECT_EQ(hu_peer_allowed(sv[0], "testd"), 1);
  // A list without our uid refuses us.
  uid_t other = getuid() == 4242 ? 4243 : 4242;
  // The list holds only a uid that is not ours, so the same socket that just passed is now
  // refused, even when the test runs as root.
  ASSERT_EQ(property_set("testd.allowed_uids", std::to_string(other).c_str()), 0);
  EXPECT_EQ(hu_peer_allowed(sv[0], "testd"), 0);
  EXPECT_TRUE(cap.contains("uid " + std::to_string(getuid()), "testd"));
  close(sv[0]);
  close(sv[1]);
}

TEST(PeerCheck, ProcessOfAnotherUid) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to become another uid";
  hu::test::TempRoot root;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    if (setuid(65534) != 0) _exit(2);
    // Connectedness is decided at socket creation; make a fresh pair as nobody
    // and pass one end back.
    int p[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0) _exit(3);
    // The descriptor travels as control data beside one ordinary byte, which a stream socket needs
    // to carry it.
    char c = 0;
    struct msghdr msg = {};
    struct iovec iov = {&c, 1};
    char ctrl[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the padding after the descriptor, while the buffer above is sized by
    // CMSG_SPACE, which includes it.
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &p[0], sizeof(int));
    if (sendmsg(sv[1], &msg, 0) != 1) _exit(4);
    char buf;
    ssize_t r = read(sv[1], &buf, 1);  // wait for the parent to finish
    (void)r;
    _exit(0);
  }
  // With the parent's copy closed, a child that exits early gives recvmsg an end of stream, not an
  // endless wait.
  close(sv[1]);
  char c;
  struct msghdr msg = {};
  struct iovec iov = {&c, 1};
  char ctrl[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  ASSERT_EQ(recvmsg(sv[0], &msg, 0), 1);
  int theirs;
  memcpy(&theirs, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof(int));
  // theirs is the nobody process's end; its peer (the other end) is nobody too.
  uid_t uid;
  ASSERT_EQ(hu_peer_credentials(theirs, nullptr, &uid, nullptr), 0);
  EXPECT_EQ(uid, 65534u);
  hu::LogCapture cap;
  EXPECT_EQ(hu_peer_allowed(theirs, "rootd"), 0);
  EXPECT_TRUE(cap.contains("uid 65534"));
  // This byte ends the child's read, so it exits with 0; statuses 2 to 4 tell which of its steps
  // failed.
  ASSERT_EQ(write(sv[0], "x", 1), 1);
  close(theirs);
  close(sv[0]);
  int st;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
