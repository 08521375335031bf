// The service registry from the bytes on its socket, among clients that are
// processes of their own: some never read, send half a request or drip one
// byte a second; others try to take or add names that are not theirs. A
// second registry on the same root.
#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <hu/binderpeers.h>
#include <hu/secondcopy.h>
#include <hu/shortage.h>
#include <hu/testproc.h>
#include <hu/testroot.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace android;

namespace {

// Forked before main, while this program has one thread: it forks the clients.
hu::test::ForkServer g_forks;

using Clock = std::chrono::steady_clock;

// The registry's frames written by hand: u32 type, u32 length, payload;
// strings are u32 length and bytes.
enum : uint32_t { kAdd = 1, kGet = 2, kList = 3, kReply = 4 };

std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string str(const std::string& s) { return u32((uint32_t)s.size()) + s; }
std::string frame(uint32_t type, const std::string& payload) { return u32(type) + u32((uint32_t)payload.size()) + payload; }
std::string add_frame(const std::string& name, const std::string& endpoint) {
  return frame(kAdd, str(name) + str(endpoint) + u64(7));
}
std::string get_frame(const std::string& name) { return frame(kGet, str(name)); }

int connect_registry() {
  return socket_local_client("/dev/binder", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
}

// One connection to the registry.
class Conn {
 public:
  Conn() : fd_(connect_registry()) {}
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool put(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
  }
  // The payload of the next answer; nothing at the end or after timeout_ms.
  std::optional<std::string> answer(int timeout_ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (in_.size() >= 8) {
        uint32_t h[2];
        memcpy(h, in_.data(), 8);
        if (h[0] != kReply) return std::nullopt;
        if (in_.size() >= 8 + (size_t)h[1]) {
          std::string p = in_.substr(8, h[1]);
          in_.erase(0, 8 + (size_t)h[1]);
          return p;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      struct pollfd p = {fd_, POLLIN, 0};
      char buf[65536];
      ssize_t n;
      if (left <= 0 || poll(&p, 1, (int)left) != 1 || (n = recv(fd_, buf, sizeof buf, 0)) <= 0) return std::nullopt;
      in_.append(buf, (size_t)n);
    }
  }
  std::optional<std::string> call(const std::string& request) {
    if (!put(request)) return std::nullopt;
    return answer();
  }
  // The status of an add (status_t), or 1 when no answer came.
  int32_t add(const std::string& name, const std::string& endpoint = "raw.endpoint") {
    auto a = call(add_frame(name, endpoint));
    int32_t st = 1;
    if (a && a->size() == 4) memcpy(&st, a->data(), 4);
    return st;
  }
  // The endpoint a name points at: "" when none, nothing when no answer came.
  std::optional<std::string> lookup(const std::string& name, int timeout_ms = 5000) {
    if (!put(get_frame(name))) return std::nullopt;
    auto a = answer(timeout_ms);
    if (!a || a->size() < 8) return std::nullopt;
    uint32_t st, len;
    memcpy(&st, a->data(), 4);
    memcpy(&len, a->data() + 4, 4);
    if (st != 0) return std::string();
    return a->substr(8, len);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string in_;
};

// Waits for the registry to shut the connection; 0 when it did.
int wait_for_hang_up(int fd) {
  struct pollfd p = {fd, 0, 0};  // no events asked: only the hang-up is told
  return poll(&p, 1, 60000) == 1 && (p.revents & POLLHUP) ? 0 : 20;
}

// ---- the slow clients, each a process; 0 once the registry dropped it ----

// One byte over the hand-shake socket between a slow client and the test.
bool tell(int fd, char what) { return send(fd, &what, 1, MSG_NOSIGNAL) == 1; }
bool heard(int fd, char what) {
  struct pollfd p = {fd, POLLIN, 0};
  char c = 0;
  return poll(&p, 1, 30000) == 1 && recv(fd, &c, 1, 0) == 1 && c == what;
}

// A slow client's start: once the registry has answered it (so it is served
// before the test's next connection in each round) it says 'r' and waits for
// the test's 'g'; after its first slow step it says 's'.
bool served_and_told(Conn& c, int sync) {
  return c.ok() && c.lookup("test.name", 30000) == "holder.endpoint" && tell(sync, 'r') && heard(sync, 'g');
}

// Asks for the list of names over and over and never reads the answers: the
// first burst asks for more than the 1 MB bound at once.
int never_reads(intptr_t, const std::vector<int>& fds) {
  Conn c;
  if (!served_and_told(c, fds[0])) return 10;
  std::string lists;
  for (int i = 0; i < 512; i++) lists += frame(kList, "");
  for (int i = 0; i < 1000000; i++) {
    if (send(c.fd(), lists.data(), lists.size(), MSG_NOSIGNAL) < 0) return errno == EPIPE || errno == ECONNRESET ? 0 : 11;
    if (i == 0 && !tell(fds[0], 's')) return 14;
  }
  return 12;
}

// Sends the first six bytes of a lookup and stops.
int sends_half(intptr_t, const std::vector<int>& fds) {
  Conn c;
  if (!served_and_told(c, fds[0])) return 10;
  const std::string half("\x02\x00\x00\x00\x14\x00", 6);
  if (send(c.fd(), half.data(), half.size(), MSG_NOSIGNAL) != 6) return 11;
  if (!tell(fds[0], 's')) return 14;
  return wait_for_hang_up(c.fd());
}

// Sends a lookup one byte a second: it never gets to the end of it.
int drips(intptr_t, const std::vector<int>& fds) {
  Conn c;
  if (!served_and_told(c, fds[0])) return 10;
  const std::string req = get_frame("test.name");
  for (size_t i = 0; i < req.size(); i++) {
    if (send(c.fd(), &req[i], 1, MSG_NOSIGNAL) != 1) return errno == EPIPE || errno == ECONNRESET ? 0 : 11;
    if (i == 0 && !tell(fds[0], 's')) return 14;
    struct pollfd p = {c.fd(), 0, 0};
    if (poll(&p, 1, 1000) == 1) return (p.revents & POLLHUP) ? 0 : 13;  // a second, or the hang-up
  }
  return 12;  // the whole request went through
}

// The registry in its own process, its log in a file.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = root_.dir() + "/servicemanager.log";
    sm_ = hu::test::spawn_logged(SERVICEMANAGER_BIN, {}, log_);
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  }
  void TearDown() override {
    hu::test::stop(service_);
    hu::test::stop(sm_);
  }
  std::string log() { return hu::test::file_text(log_); }
  // The log's line that contains every one of `parts`, or "".
  std::string log_line(const std::vector<std::string>& parts) {
    std::istringstream in(log());
    for (std::string l; std::getline(in, l);) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return l;
    }
    return "";
  }
  // The echo service as a process holding `name`; its endpoint.
  std::string start_service(const char* name) {
    service_ = hu::test::spawn(TEST_SERVICE_BIN, {name});
    std::string ep;
    Conn c;
    EXPECT_TRUE(hu::test::wait_started([&] {
      ep = c.lookup(name).value_or("");
      return !ep.empty();
    }));
    return ep;
  }

  hu::test::TempRoot root_;
  std::string log_;
  pid_t sm_ = -1, service_ = -1;
};

// The time of day of a log line ("HH:MM:SS.mmm ..."), in ms; -1 when none.
int64_t logged_ms(const std::string& line) {
  int h, m, sec, ms;
  if (sscanf(line.c_str(), "%2d:%2d:%2d.%3d", &h, &m, &sec, &ms) != 4) return -1;
  return ((h * 60 + m) * 60 + sec) * 1000LL + ms;
}

// Each slow client beside normal ones: a request that reaches the registry
// in the same round as the slow client's first step, from a connection
// served after it in each round, is answered before the slow client is
// dropped; lookups are answered until then. The registry is held stopped
// while both are sent, so that they meet in one round whatever the
// machine's load. Its log tells the order, and for a client dropped at the
// end of its 2 s the time between: a registry that waited on the slow client
// would answer the request behind it only then, the moment it drops it.
TEST_F(RegistryTest, SlowClientsHoldUpNoOther) {
  // Long names make the list answers the never-reader leaves unread big.
  Conn holder;
  for (int i = 0; i < 16; i++) ASSERT_EQ(holder.add("test.name." + std::to_string(i) + std::string(200, 'n')), 0);
  ASSERT_EQ(holder.add("test.name", "holder.endpoint"), 0);
  const struct {
    const char* name;
    hu::test::ForkServer::Client client;
    const char* logged;
    int64_t held_ms;  // how long the registry keeps it, at least
  } cases[] = {
      {"never reads", never_reads, "bytes of answers unsent, over its 1048576-byte bound", 0},
      {"sends half a request", sends_half, "dropped: request incomplete for 2000 ms", 2000},
      {"a byte a second", drips, "dropped: request incomplete for 2000 ms", 2000},
  };
  Conn normal;
  std::vector<std::unique_ptr<Conn>> behind;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sync[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sync), 0);
    pid_t pid = g_forks.start(c.client, 0, {sync[1]});
    close(sync[1]);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(heard(sync[0], 'r'));
    behind.push_back(std::make_unique<Conn>());
    Conn& after = *behind.back();
    ASSERT_EQ(after.lookup("test.name", 30000), "holder.endpoint");
    ASSERT_EQ(kill(sm_, SIGSTOP), 0);
    int st = 0;
    ASSERT_EQ(waitpid(sm_, &st, WUNTRACED), sm_);
    ASSERT_TRUE(WIFSTOPPED(st));
    ASSERT_TRUE(tell(sync[0], 'g'));
    const bool stepped = heard(sync[0], 's');
    const std::string turn = "test.turn." + std::to_string(behind.size());
    const bool put = after.put(add_frame(turn, "after.endpoint"));
    ASSERT_EQ(kill(sm_, SIGCONT), 0);
    ASSERT_TRUE(stepped);
    ASSERT_TRUE(put);
    auto added = after.answer(30000);
    ASSERT_TRUE(added && added->size() == 4);
    EXPECT_EQ(memcmp(added->data(), "\0\0\0\0", 4), 0);

    const std::string who = "client pid " + std::to_string(pid) + " (uid ";
    int asked = 0;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (log_line({who, c.logged}).empty() && Clock::now() < give_up) {
      ASSERT_EQ(normal.lookup("test.name", 30000), "holder.endpoint") << "after " << asked << " lookups";
      asked++;
    }
    EXPECT_NE(log_line({who, c.logged}), "") << log();
    EXPECT_EQ(g_forks.wait(pid), 0);  // it saw its connection end
    close(sync[0]);
    // The log: the add behind the slow client's step, then its drop.
    std::istringstream in(log());
    int line = 0, add_at = -1, drop_at = -1;
    int64_t add_ms = -1, drop_ms = -1;
    for (std::string l; std::getline(in, l); line++) {
      if (add_at < 0 && l.find("add service '" + turn + "'") != std::string::npos) {
        add_at = line;
        add_ms = logged_ms(l);
      }
      if (drop_at < 0 && l.find(who) != std::string::npos && l.find(c.logged) != std::string::npos) {
        drop_at = line;
        drop_ms = logged_ms(l);
      }
    }
    EXPECT_GE(add_at, 0) << log();
    EXPECT_LT(add_at, drop_at) << "the request behind it waited for its drop\n" << log();
    // The add is logged in the round that reads the slow client's step,
    // microseconds after it, and the drop 2 s after that step: half of it
    // is far from both.
    const int64_t apart = (drop_ms - add_ms + 86400000) % 86400000;
    ASSERT_GE(add_ms, 0);
    ASSERT_GE(drop_ms, 0);
    EXPECT_GE(apart, c.held_ms / 2) << "the request behind it waited for its drop\n" << log();
  }
  // The names of the slow clients' neighbours are all there.
  auto list = normal.call(frame(kList, ""));
  ASSERT_TRUE(list);
  uint32_t n = 0;
  memcpy(&n, list->data(), 4);
  EXPECT_EQ(n, 17u + behind.size());
}

// A client that sends a malformed or over-long request is dropped alone.
TEST_F(RegistryTest, MalformedRequestsDropOnlyTheirClient) {
  const struct {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"unknown type", frame(9, ""), "malformed request (type 9)"},
      {"add without an endpoint", frame(kAdd, str("test.x")), "malformed request (type 1)"},
      {"length over the bound", u32(kGet) + u32(0x7fffffff), "request of 2147483647 bytes"},
  };
  Conn normal;
  ASSERT_EQ(normal.add("test.kept"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn bad;
    ASSERT_TRUE(bad.put(c.bytes));
    EXPECT_FALSE(bad.answer(30000));  // its connection ends
    EXPECT_NE(log_line({"client pid " + std::to_string(getpid()), c.logged}), "") << log();
    EXPECT_EQ(normal.lookup("test.kept"), "raw.endpoint");
  }
}

// Tries to take the name "test.owned", then to add "test.new", through the
// client library: 0 when the registry refused both with `expected`.
int takes_names(intptr_t expected, const std::vector<int>&) {
  sp<IBinder> mine = new BBinder();
  status_t taken = defaultServiceManager()->addService(String16("test.owned"), mine);
  if (taken != (status_t)expected) return 10;
  if (expected == PERMISSION_DENIED &&
      defaultServiceManager()->addService(String16("test.new"), mine) != PERMISSION_DENIED)
    return 11;
  // Lookups stay open to it.
  return defaultServiceManager()->checkService(String16("test.owned")) != nullptr ? 0 : 12;
}

// As uid 65534, in the group of the registry's socket.
int takes_names_as_nobody(intptr_t expected, const std::vector<int>& fds) {
  struct stat st;
  if (stat(hu::path("/dev/binder").c_str(), &st) != 0) return 20;
  if (setgroups(0, nullptr) != 0 || setgid(st.st_gid) != 0 || setuid(65534) != 0) return 21;
  return takes_names(expected, fds);
}

// A name belongs to the process that holds it: another process's add is
// refused and leaves it pointing at its holder; the holder's own process may
// add it again.
TEST_F(RegistryTest, NameHeldByALiveProcessIsRefusedToAnother) {
  const std::string ep = start_service("test.owned");
  ASSERT_FALSE(ep.empty());
  pid_t taker = g_forks.start(takes_names, ALREADY_EXISTS);
  EXPECT_EQ(g_forks.wait(taker), 0);
  Conn c;
  EXPECT_EQ(c.lookup("test.owned"), ep);
  EXPECT_NE(log_line({"add service 'test.owned' by pid " + std::to_string(taker),
                      "refused: held by pid " + std::to_string(service_)}),
            "")
      << log();
  // A raw connection of this process takes nothing from the service either.
  EXPECT_EQ(c.add("test.owned"), ALREADY_EXISTS);
  EXPECT_EQ(c.lookup("test.owned"), ep);

  // One process, two connections: the second add is its own.
  ASSERT_EQ(c.add("test.mine", "first"), 0);
  Conn again;
  EXPECT_EQ(again.add("test.mine", "second"), 0);
  EXPECT_EQ(c.lookup("test.mine"), "second");
}

// A name comes free the moment its holder is gone, whether it was killed or
// closed its connection: the next process adds it at once.
TEST_F(RegistryTest, NameComesFreeWhenItsHolderLeaves) {
  Conn c;  // connected before the holder: the registry may read its add first
  ASSERT_EQ(c.lookup("test.owned"), "");
  ASSERT_FALSE(start_service("test.owned").empty());
  hu::test::stop(service_);  // killed and reaped: no wait for the registry to notice
  service_ = -1;
  EXPECT_EQ(c.add("test.owned", "next"), 0);
  EXPECT_EQ(c.lookup("test.owned"), "next");
  EXPECT_NE(log_line({"service 'test.owned' died"}), "") << log();

  // The new holder closes its connection: a forked process takes the name
  // through the library, and it comes free again when that process ends.
  c.close();
  pid_t taker = g_forks.start([](intptr_t, const std::vector<int>&) {
    sp<IBinder> mine = new BBinder();
    if (defaultServiceManager()->addService(String16("test.owned"), mine) != NO_ERROR) return 10;
    return defaultServiceManager()->checkService(String16("test.owned")) == mine ? 0 : 11;
  });
  EXPECT_EQ(g_forks.wait(taker), 0);
  Conn after;
  EXPECT_TRUE(hu::test::eventually_true([&] { return after.lookup("test.owned") == std::string(); }));
}

// Only allowed uids add names; everyone may look them up.
TEST_F(RegistryTest, OnlyAllowedUidsAddNames) {
  const std::string ep = start_service("test.owned");
  ASSERT_FALSE(ep.empty());
  Conn c;
  ASSERT_EQ(c.add("test.raw"), 0);
  // A setting that leaves this process's uid out: no add, not even of its own name.
  ASSERT_EQ(property_set("servicemanager.allowed_uids", "4242"), 0);
  Conn other;
  EXPECT_EQ(other.add("test.new"), PERMISSION_DENIED);
  EXPECT_EQ(c.add("test.raw", "changed"), PERMISSION_DENIED);
  EXPECT_EQ(other.lookup("test.new"), "");
  EXPECT_EQ(other.lookup("test.raw"), "raw.endpoint");
  EXPECT_NE(log_line({"add service 'test.new' refused: uid " + std::to_string(getuid()) + " (pid " +
                      std::to_string(getpid()) + ") may not add names"}),
            "")
      << log();
  ASSERT_EQ(property_set("servicemanager.allowed_uids", ("4242," + std::to_string(getuid())).c_str()), 0);
  EXPECT_EQ(other.add("test.new"), 0);

  // Another uid under the default setting (root and the registry's own uid).
  ASSERT_EQ(property_set("servicemanager.allowed_uids", ""), 0);
  if (getuid() != 0) GTEST_SKIP() << "another uid needs root";
  ASSERT_EQ(chmod(root_.dir().c_str(), 0711), 0);  // the socket's folder, for the other uid
  pid_t nobody = g_forks.start(takes_names_as_nobody, PERMISSION_DENIED);
  EXPECT_EQ(g_forks.wait(nobody), 0);
  EXPECT_EQ(c.lookup("test.owned"), ep);
  EXPECT_EQ(c.lookup("test.new"), "raw.endpoint");
  EXPECT_NE(log_line({"add service 'test.owned' refused: uid 65534 (pid " + std::to_string(nobody) + ")"}), "")
      << log();
}

// Short of descriptors, the registry leaves new connections in its backlog,
// says so once, serves the clients it has, and takes the waiting ones as
// soon as descriptors come back.
TEST_F(RegistryTest, ShortOfDescriptorsServesItsClientsAndTakesTheRestLater) {
  Conn normal;
  ASSERT_EQ(normal.add("test.kept"), 0);
  const struct rlimit few = {24, 24};
  ASSERT_EQ(prlimit(sm_, RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<Conn>> many;
  while (log_line({"cannot accept a connection"}).empty()) {
    ASSERT_LT(many.size(), 200u) << log();
    many.push_back(std::make_unique<Conn>());
    ASSERT_TRUE(many.back()->ok());
    // Each asks once: the accepted ones are answered, the first refused
    // accept is logged.
    ASSERT_TRUE(many.back()->put(get_frame("test.kept")));
    ASSERT_EQ(normal.lookup("test.kept"), "raw.endpoint");
  }
  // One waits in the backlog; the registry goes on serving, and rests
  // rather than polls the waiting one again at once.
  Conn waiting;
  ASSERT_TRUE(waiting.put(get_frame("test.kept")));
  EXPECT_LT(hu::test::cpu_used_over(sm_, 1500), 225 * 1000000LL);
  for (int i = 0; i < 20; i++) ASSERT_EQ(normal.lookup("test.kept"), "raw.endpoint");
  // Descriptors come back when the others leave: the waiting ones are served.
  many.clear();
  auto a = waiting.answer(30000);
  ASSERT_TRUE(a) << log();
  EXPECT_EQ(a->substr(8, 12), "raw.endpoint");
  EXPECT_EQ(hu::test::lines_with(log(), hu::test::kShortageBegins), 1) << log();
  EXPECT_TRUE(hu::test::eventually_true([&] { return hu::test::lines_with(log(), hu::test::kShortageEnds) == 1; }))
      << log();
}

// A second registry on the same root while the first holds names: it ends
// at the instance lock, so "/dev/binder" stays the first one's socket (and
// stays there when the second ends), and lookups still find the names.
TEST(RegistryCopies, SecondRegistryLeavesTheFirstItsSocket) {
  hu::test::TempRoot root;
  std::unique_ptr<Conn> holder;  // holds a name with the copy `holder_of`
  pid_t holder_of = -1;
  hu::test::SecondCopy c;
  c.daemon = "servicemanager";
  c.start = [](const std::string& log) { return hu::test::spawn_logged(SERVICEMANAGER_BIN, {}, log); };
  c.serves = [&](pid_t pid) {
    if (holder_of != pid) {
      holder_of = pid;
      if (!hu::test::wait_started([&] { return (holder = std::make_unique<Conn>())->ok(); })) return false;
      if (holder->add("test.held", "holder.endpoint") != 0) return false;
    }
    Conn other;
    return other.ok() && other.lookup("test.held") == "holder.endpoint";
  };
  c.sockets = {{"/dev/binder", ANDROID_SOCKET_NAMESPACE_FILESYSTEM}};
  EXPECT_EQ("", hu::test::second_copy_check(c, root.dir()));
}

}  // namespace
