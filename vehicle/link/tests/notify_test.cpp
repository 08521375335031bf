// Notifications for "svc.micom" when it does not read: the sender alone
// against a real listening socket, then the whole daemon beside commands
// while the controller sends at full rate.
#include "daemon_helpers.h"

#include <vlink/NotifySender.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

using vlinksim::Frame;
using vlinksim::makeFrame;
using namespace vlinktest;

namespace {

constexpr const char* kNode = "test.notify";

// A node socket that accepts and reads only when the test says so.
class Receiver {
 public:
  Receiver() {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ >= 0 && (NodeNetwork::bindLocalSocketToName(listen_, kNode) != 0 || listen(listen_, 8) != 0)) {
      close(listen_);
      listen_ = -1;
    }
  }
  ~Receiver() {
    for (int fd : conns_) close(fd);
    if (listen_ >= 0) close(listen_);
  }
  bool ok() const { return listen_ >= 0; }
  // The next connection (index), or -1.
  int accept(int timeoutMs = 20000) {
    struct pollfd p = {listen_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    struct timeval tv = {20, 0};  // a test that goes wrong fails rather than hangs
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    conns_.push_back(fd);
    return (int)conns_.size() - 1;
  }
  // Reads connection i until `count` whole messages arrived (count < 0: until
  // the sender closes); the bytes of an unfinished message at the end are in
  // *tail.
  std::vector<std::string> read(int i, int count, size_t* tail = nullptr) {
    std::vector<std::string> got;
    std::string buf;
    while (count < 0 || (int)got.size() < count) {
      char b[4096];
      ssize_t n = ::read(conns_[i], b, sizeof b);
      if (n <= 0) break;
      buf.append(b, (size_t)n);
      while (buf.size() >= 8) {
        uint32_t head[2];
        memcpy(head, buf.data(), sizeof head);
        if (buf.size() < 8 + (size_t)head[1]) break;
        got.push_back(buf.substr(8, head[1]));
        buf.erase(0, 8 + (size_t)head[1]);
      }
    }
    if (tail) *tail = buf.size();
    return got;
  }

 private:
  int listen_ = -1;
  std::vector<int> conns_;
};

// Posts numbered messages (from *next on) until the sender waits to write:
// the connection that nobody reads is full. Under a virtual clock the sender
// is the one thread that can wait in the clock seam.
void postUntilStuck(NotifySender& s, int* next) {
  while (hu_clock_sleepers() == 0 && *next < 900000) {
    std::string text = std::to_string((*next)++);
    s.post(text.data(), (unsigned)text.size(), NBUS_MSG_NOTIFY);
  }
}

void post(NotifySender& s, const std::string& text) {
  ASSERT_TRUE(s.post(text.data(), (unsigned)text.size(), NBUS_MSG_NOTIFY));
}

std::vector<int> numbers(const std::vector<std::string>& texts) {
  std::vector<int> out;
  for (const std::string& t : texts) out.push_back(atoi(t.c_str()));
  return out;
}

class NotifySenderTest : public ::testing::Test {
 protected:
  hu::test::TempRoot root;
  hu::LogCapture logs;
};

}  // namespace

TEST_F(NotifySenderTest, AStuckReceiverLosesTheOldestAndGetsTheRestInOrder) {
  hu::VirtualClock clock;  // stands still: no send deadline passes
  Receiver rx;
  ASSERT_TRUE(rx.ok());
  NotifySender sender(kNode, 8);
  ASSERT_EQ(0, sender.start());
  int next = 0;
  postUntilStuck(sender, &next);
  ASSERT_EQ(1, hu_clock_sleepers());
  for (int i = 0; i < 20; i++) post(sender, std::to_string(next++));
  post(sender, "999999");
  const int posted = next + 1;
  const uint64_t dropped = sender.dropped();
  EXPECT_GE(dropped, 20u);

  ASSERT_EQ(0, rx.accept());
  std::vector<int> got = numbers(rx.read(0, posted - (int)dropped));
  ASSERT_EQ(posted - dropped, got.size());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(got.end(), std::adjacent_find(got.begin(), got.end()));
  EXPECT_EQ(999999, got.back());
  // The drops are counted in log lines, the last one with the total.
  ASSERT_TRUE(waitUntil([&] { return logs.contains("(" + std::to_string(dropped) + " in all)"); }));
  EXPECT_TRUE(logs.contains("test.notify does not read: ", "MicomLinkDaemon"));
}

TEST_F(NotifySenderTest, TheDeadlineEndsTheConnectionAndTheNextMessageConnectsAgain) {
  hu::VirtualClock clock;
  Receiver rx;
  ASSERT_TRUE(rx.ok());
  NotifySender sender(kNode, 8);
  ASSERT_EQ(0, sender.start());
  int next = 0;
  postUntilStuck(sender, &next);
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(2000);
  ASSERT_TRUE(waitUntil([&] {
    return logs.contains("test.notify did not read a notification within 2000 ms: connection closed");
  }));
  post(sender, "999999");

  ASSERT_EQ(0, rx.accept());
  size_t tail = 0;
  std::vector<int> first = numbers(rx.read(0, -1, &tail));  // to the end the sender made
  EXPECT_LT(tail, 8u + 6u);                                 // at most part of one message
  ASSERT_EQ(1, rx.accept());
  std::vector<int> second = numbers(rx.read(1, 1));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_GT(second.front(), first.back());
  while (second.back() != 999999) {
    std::vector<int> more = numbers(rx.read(1, 1));
    ASSERT_EQ(1u, more.size());
    EXPECT_GT(more[0], second.back());
    second.push_back(more[0]);
  }
}

TEST_F(NotifySenderTest, AStopSendsWhatIsQueuedWithinItsBoundThenCloses) {
  {
    Receiver rx;
    ASSERT_TRUE(rx.ok());
    NotifySender sender(kNode);
    ASSERT_EQ(0, sender.start());
    for (int i = 0; i < 50; i++) post(sender, std::to_string(i));
    sender.stop(5000);
    EXPECT_FALSE(sender.post("x", 1, NBUS_MSG_NOTIFY));
    ASSERT_EQ(0, rx.accept());
    size_t tail = 1;
    std::vector<int> got = numbers(rx.read(0, -1, &tail));
    ASSERT_EQ(50u, got.size());
    EXPECT_EQ(49, got.back());
    EXPECT_EQ(0u, tail);
  }
  // A receiver that never reads holds a stop for its bound (100 ms), not for
  // the send deadline (60 s).
  hu::VirtualClock clock;
  property_set(NBUS_PROP_SEND_TIMEOUT, "60000");
  Receiver rx;
  ASSERT_TRUE(rx.ok());
  NotifySender sender(kNode, 8);
  ASSERT_EQ(0, sender.start());
  int next = 0;
  postUntilStuck(sender, &next);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    sender.stop(100);
    stopped = true;
  });
  // Once the sender waits for the stop's bound rather than the send
  // deadline, time moves in small steps until the stop returns.
  const int64_t t0 = hu_clock_monotonic_ns();
  EXPECT_TRUE(waitUntil([&] {
    int64_t next = hu_clock_next_deadline_ns(nullptr);
    return next >= 0 && next <= t0 + 100 * 1000000LL;
  }));
  while (!stopped) {
    if (clock.wait_sleepers(1, 100)) clock.advance_ms(10);
  }
  stopper.join();
  EXPECT_LT(hu_clock_monotonic_ns() - t0, 1000 * 1000000LL);
  EXPECT_TRUE(logs.contains("test.notify does not read: "));
}

// ---- the daemon

namespace {

// The controller sending temperature frames (values 0, 1, 2, ...) as fast
// as the line takes them, until stopped.
class Flood {
 public:
  explicit Flood(vlinksim::MicomSim& sim) : sim_(sim) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> batch;
      while (!stop_ && next_ < kLimit) {
        batch.clear();
        for (int k = 0; k < 32; k++) {
          int v = next_++;
          Frame f = makeFrame(0xF9, 0xB2, {(uint8_t)(v >> 8), (uint8_t)v});
          batch.insert(batch.end(), f.begin(), f.end());
        }
        sim_.sendRaw(batch);
      }
    });
  }
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return next_; }
  static constexpr int kLimit = 60000;  // below the value the test keeps for itself

 private:
  vlinksim::MicomSim& sim_;
  std::atomic<bool> stop_{false};
  std::atomic<int> next_{0};
  std::thread thread_;
};

int cpuTemp(const std::string& text) {
  const std::string key = "\"CPU_TEMP\":\"";
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

class StuckReceiverTest : public DaemonFixture {};

}  // namespace

TEST_F(StuckReceiverTest, CommandsStayQuickWhileSvcMicomDoesNotReadAndItIsServedAgainAfter) {
  startDaemon();
  sync();
  ASSERT_TRUE(waitText("{\"mask\":\"32768\", \"status\":\"0\"}"));  // the sync's last report
  notify.setReading(false);

  // Temperature commands while the controller floods the line and
  // svc.micom reads nothing; between them storage codes, whose reports are
  // for svc.micom too. Until the daemon has had to drop notifications.
  // Virtual time stands still meanwhile: a command held behind the
  // notification's 2 s send time-out is then never answered (waitCount
  // fails), whatever the load; the real times are only reported.
  std::vector<int64_t> ms;
  timeStill = true;
  {
    Flood flood(sim);
    int32_t sd = 102;
    for (int i = 0; i < 40 || daemon->notifier()->dropped() == 0; i++) {
      ASSERT_LT(i, 5000) << "no notification dropped";
      if (i % 4 == 3) {
        ASSERT_EQ(0, NodeNetwork::sendNodeMessage(MicomLinkDaemon::kNodeName, &sd, sizeof sd, NBUS_MSG_NOTIFY));
        sd = sd == 102 ? 103 : 102;
      }
      sim.clear();
      auto t0 = std::chrono::steady_clock::now();
      ASSERT_EQ(0, vlinksim::castCommand("213-" + std::to_string(i & 0xFF)));
      ASSERT_TRUE(sim.waitCount(0xF9, 0xB1, 1));
      ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    }
    EXPECT_GT(flood.sent(), 1000);
  }
  timeStill = false;
  const int64_t worst = *std::max_element(ms.begin(), ms.end());
  printf("%zu commands during the flood, the slowest answered in %lld ms\n", ms.size(), (long long)worst);

  // The newest temperature and one more kind after the flood.
  sim.send(makeFrame(0xF9, 0xB2, {0xFF, 0xFF}));
  sim.send(makeFrame(0xF9, 0xB3, {0x12, 0x34}));
  // Once all is quiet virtual time moves: the send deadline gives the
  // connection up and the next text connects again, after a log line
  // counting the drops. (A cheap wait: the virtual clock steps only while
  // this thread sleeps, and the flood left many log lines to search.)
  ASSERT_TRUE(waitUntil([&] { return notify.connections() >= 2; }));
  EXPECT_TRUE(logs.contains("svc.micom did not read a notification within 2000 ms: connection closed"));
  EXPECT_TRUE(logs.contains("svc.micom does not read: "));

  notify.setReading(true);
  ASSERT_TRUE(waitText("{\"mask\":\"16384\",\"CPU_TEMP\":\"65535\"}"));
  ASSERT_TRUE(waitText("{\"mask\":\"65536\",\"IRDA_DATA\":\"4660\"}"));
  EXPECT_GE(notify.connections(), 2);
  // Whole texts only, each connection's after the last one's, newest last.
  std::vector<vlinksim::NodeMessage> got = notify.received();
  std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.connection < b.connection; });
  std::vector<int> temps;
  for (const vlinksim::NodeMessage& m : got) {
    ASSERT_TRUE(m.data.size() > 2 && m.data.front() == '{' && m.data.back() == '}') << m.data;
    if (int t = cpuTemp(m.data); t >= 0) temps.push_back(t);
  }
  ASSERT_FALSE(temps.empty());
  EXPECT_TRUE(std::is_sorted(temps.begin(), temps.end()));
  EXPECT_EQ(65535, temps.back());

  // Commands as before.
  sim.clear();
  ASSERT_EQ(0, vlinksim::castCommand("213-7"));
  EXPECT_TRUE(sim.waitCount(0xF9, 0xB1, 1));
}
