// The program short of descriptors or memory, as init starts it with the
// simulated USB bus: each listener (the client socket, the Bluetooth and
// CarPlay sockets) rests instead of spinning and takes connections again by
// itself; a request it has no memory for is refused and the daemon goes on.
#include <appledev/ipod_context.h>
#include <appledev/serialize.h>
#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <hu/cmdclients.h>
#include <hu/pathroot.h>
#include <hu/shortage.h>
#include <hu/testproc.h>
#include <hu/testroot.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A payload of about a megabyte, within what a client may send.
constexpr size_t kLarge = (1 << 20) - 64;

// One packet: 12-byte header (kind, tid, code, big-endian length), payload.
std::vector<uint8_t> packet(uint16_t tid, uint8_t code, serialize_value* tree) {
  uint32_t size = 0;
  void* payload = tree ? serialize(tree, &size) : nullptr;
  serialize_free(tree);
  std::vector<uint8_t> p(12 + (size_t)size, 0);
  p[0] = 0xFE;
  p[2] = tid >> 8;
  p[3] = tid & 0xFF;
  p[4] = code;
  for (int i = 0; i < 4; i++) p[8 + i] = (uint8_t)(size >> (24 - 8 * i));
  if (size) memcpy(p.data() + 12, payload, size);
  free(payload);
  return p;
}

bool read_all(int fd, uint8_t* p, size_t n, int timeout_ms) {
  while (n > 0) {
    struct pollfd q = {fd, POLLIN, 0};
    if (poll(&q, 1, timeout_ms) != 1) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// The answer to request `tid` (events before it skipped): its tree's
// "result", or the text of its "error"; "<none>" when none came.
std::string answer(int fd, uint16_t tid) {
  for (;;) {
    uint8_t h[12];
    if (!read_all(fd, h, sizeof h, 20000)) return "<none>";
    uint32_t len = (uint32_t)h[8] << 24 | (uint32_t)h[9] << 16 | (uint32_t)h[10] << 8 | h[11];
    std::vector<uint8_t> body(len);
    if (len > (1u << 22) || !read_all(fd, body.data(), len, 20000)) return "<none>";
    if (h[0] != 0xFD || (uint16_t)(h[2] << 8 | h[3]) != tid) continue;
    serialize_value* t = unserialize(body.data(), len);
    std::string out = "<empty>";
    if (const char* e = serialize_get_string(serialize_hash_get(t, "error"))) out = e;
    else if (serialize_value* r = serialize_hash_get(t, "result")) out = std::to_string(serialize_get_int(r));
    serialize_free(t);
    return out;
  }
}

// KEEP_ALIVE, with a string payload of about `bytes` when asked for.
std::string keep_alive(int fd, uint16_t tid, size_t bytes = 0) {
  std::vector<uint8_t> p = packet(tid, 1, bytes ? serialize_string(std::string(bytes, 'k').c_str()) : nullptr);
  if (send(fd, p.data(), p.size(), MSG_NOSIGNAL) != (ssize_t)p.size()) return "<unsent>";
  return answer(fd, tid);
}

class AppledevdShortage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hu_mkdirs("/dev/bus/usb/001", 0755), 0);
    const char* old = getenv("ASAN_OPTIONS");
    // A failed allocation is the daemon's to handle, not the sanitizer's.
    const std::string asan = std::string(old && *old ? old : "") + (old && *old ? ":" : "") +
                             "verify_asan_link_order=0:allocator_may_return_null=1";
    pid_ = hu::test::spawn_logged(APPLEDEVD_BIN, {}, log_,
                                  {std::string("LD_PRELOAD=") + USBBUSSIM_AUTO_LIB, "ASAN_OPTIONS=" + asan});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(hu::test::wait_started([&] {
      int fd = client();
      if (fd >= 0) close(fd);
      return fd >= 0;
    })) << log();
  }
  void TearDown() override { hu::test::stop(pid_); }
  static int client() { return hu::test::connect_nowait(IPOD_DEFAULT_SOCKET_NAME, ANDROID_SOCKET_NAMESPACE_ABSTRACT); }
  std::string log() const { return hu::test::file_text(log_); }
  bool running() const { return kill(pid_, 0) == 0 && hu::test::file_text("/proc/" + std::to_string(pid_) + "/stat").find(") Z") == std::string::npos; }

  hu::test::TempRoot root_;
  std::string log_ = root_.dir() + "/appledevd.log";
  pid_t pid_ = -1;
};

// Each listener, out of descriptors with connections waiting in its
// backlog: the daemon rests instead of spinning (it logged every failed
// accept of its client socket, and polled all three at once again),
// serves the connections it has and takes new ones once descriptors are
// back.
TEST_F(AppledevdShortage, EachListenerRidesOutADescriptorShortage) {
  // A device connection is taken once the daemon reads what it sends (its
  // bytes wait unread while it waits in the backlog); the Bluetooth
  // socket's first bytes are the phone's address.
  auto device = [](const char* name, bool bluetooth) {
    return std::function<int()>([name, bluetooth] {
      int fd = hu::test::connect_nowait(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT);
      const char address[] = "00:11:22:33:44:55";
      if (fd >= 0 && bluetooth && send(fd, address, sizeof address, MSG_NOSIGNAL) != (ssize_t)sizeof address) {
        close(fd);
        return -1;
      }
      return fd;
    });
  };
  auto read_by_daemon = [](int fd) {
    const uint8_t junk[4] = {0xFF, 0x5A, 0x00, 0x00};
    return send(fd, junk, sizeof junk, MSG_NOSIGNAL) == (ssize_t)sizeof junk &&
           hu::test::wait_for([&] { return hu::test::unread_by_peer(fd) == 0; }, 20000);
  };
  uint16_t tid = 0;
  struct Row {
    const char* name;
    std::function<int()> connect;
    std::function<bool(int)> answered;
  } rows[] = {
      {"client socket", client, [&](int fd) { return keep_alive(fd, ++tid) == "1"; }},
      {"bluetooth_iap", device("bluetooth_iap", true), read_by_daemon},
      {"carplay_iap", device("carplay_iap", false), read_by_daemon},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t from = log().size();
    hu::test::ShortageCheck check;
    check.pid = pid_;
    check.connect = r.connect;
    check.answered = r.answered;
    check.log = [&] { return log().substr(from); };
    check.window_ms = 1500;
    EXPECT_EQ(hu::test::ride_out_descriptor_shortage(check), "") << log().substr(from);
    EXPECT_EQ(hu::test::lines_with(log(), "Error from accept() call"), 0);
    ASSERT_TRUE(running()) << log();
  }
}

// Under an address-space limit too tight for another megabyte, clients
// sending a valid KEEP_ALIVE with a payload of 1 MB are refused ("out of
// memory"), each with a line; the daemon serves small requests meanwhile
// and large ones again once the limit is lifted. Nothing aborts.
TEST_F(AppledevdShortage, RequestItCannotHoldIsRefusedAndTheDaemonGoesOn) {
  const int small = client();
  ASSERT_GE(small, 0);
  ASSERT_EQ(keep_alive(small, 1), "1");
  ASSERT_EQ(keep_alive(small, 2, kLarge), "1");  // it serves one while it may
  std::istringstream status(hu::test::file_text("/proc/" + std::to_string(pid_) + "/status"));
  long vm_kb = -1;
  for (std::string l; std::getline(status, l);)
    if (l.rfind("VmSize:", 0) == 0) vm_kb = std::stol(l.substr(7));
  ASSERT_GT(vm_kb, 0);
  struct rlimit old;
  ASSERT_EQ(prlimit(pid_, RLIMIT_AS, nullptr, &old), 0);
  struct rlimit tight = old;
  tight.rlim_cur = (rlim_t)(vm_kb + 512) * 1024;
  ASSERT_EQ(prlimit(pid_, RLIMIT_AS, &tight, nullptr), 0);
  int refused = 0, dropped = 0;
  std::vector<int> large;
  for (int i = 0; i < 20; i++) {
    int fd = client();
    ASSERT_GE(fd, 0);
    large.push_back(fd);
    const std::string a = keep_alive(fd, (uint16_t)(100 + i), kLarge);
    refused += a == "out of memory";
    dropped += a == "<none>";  // no memory for its buffers: dropped
    ASSERT_TRUE(running()) << log();
    EXPECT_EQ(keep_alive(small, (uint16_t)(200 + i)), "1");
  }
  EXPECT_GT(refused, 0) << dropped << " dropped; " << log();
  EXPECT_GE(hu::test::lines_with(log(), "no memory for a request of 10485"), refused) << log();
  ASSERT_EQ(prlimit(pid_, RLIMIT_AS, &old, nullptr), 0);
  EXPECT_EQ(keep_alive(small, 300, kLarge), "1");
  for (int fd : large) close(fd);
  close(small);
  EXPECT_TRUE(running());
}

}  // namespace
