// A node's listener and the socket bridge among clients that drip, stop
// half-way, send nothing, declare a large length, or come many at once,
// beside a normal sender: each holds only its own connection, one deadline
// covers a whole message, and no message written whole is lost, whether the
// node's dispatcher falls behind or the process runs out of descriptors.
#include "helpers.h"

#include <hu/clock.h>
#include <hu/cmdclients.h>
#include <hu/logcapture.h>
#include <hu/shortage.h>
#include <hu/testproc.h>

#include <cutils/sockets.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

using namespace bustest;
using Clock = std::chrono::steady_clock;

namespace {

std::string head(uint32_t type, uint32_t length) {
  std::string h(reinterpret_cast<const char*>(&type), 4);
  h.append(reinterpret_cast<const char*>(&length), 4);
  return h;
}

// A raw client of a node: connects (blocking or not) and writes what it is
// told, never more.
class RawClient {
 public:
  explicit RawClient(const std::string& node, bool nonBlocking = false) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    struct sockaddr_un addr;
    socklen_t len;
    if (hu_abstract_addr(node.c_str(), &addr, &len) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    connectedAt_ = Clock::now();
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool write(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
  }
  // The node has read every byte written so far.
  bool allRead() const { return hu::test::unread_by_peer(fd_) == 0; }
  // True once the node has closed its side (read gives the end or an error).
  bool closedByNode() {
    if (closed_) return true;
    char c;
    ssize_t r = recv(fd_, &c, 1, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed_ = true;
      closedAfter_ = Clock::now() - connectedAt_;
    }
    return closed_;
  }
  Clock::duration closedAfter() const { return closedAfter_; }

 private:
  int fd_ = -1;
  Clock::time_point connectedAt_;
  bool closed_ = false;
  Clock::duration closedAfter_{};
};

// Lines a child writes on a pipe, read as they come.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() { close(fd_); }
  // The next line holding `needle` (earlier lines are kept), or "" when none
  // came within timeoutMs or the writer's side ended (ended()).
  std::string waitFor(const std::string& needle, int timeoutMs = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (size_t i = 0; i < lines_.size(); i++) {
        if (lines_[i].find(needle) != std::string::npos) {
          std::string l = lines_[i];
          lines_.erase(lines_.begin() + (long)i);
          return l;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return "";
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, (int)left.count()) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        return "";
      }
      partial_.append(buf, (size_t)n);
      size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }
  // Lines read so far and not taken.
  const std::vector<std::string>& kept() const { return lines_; }
  // The writer's side ended (or could not be read): no line comes any more.
  bool ended() const { return ended_; }

 private:
  int fd_;
  bool ended_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// The descriptor limit that leaves process pid room for exactly `room` new
// descriptors: a new one takes the lowest free number, which must be below
// the limit, and descriptors it inherited may sit high above the ones in use.
rlim_t limitForRoom(pid_t pid, int room) {
  std::set<int> used;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') used.insert(atoi(e->d_name));
    closedir(d);
  }
  int fd = 0;
  for (int free = 0;; fd++) {
    if (used.count(fd)) continue;
    if (++free == room) break;
  }
  return (rlim_t)fd + 1;
}

// A node in a process of its own (sim-nbus-node; with "--bridge", a socket
// bridge): what it receives comes back as lines on a pipe, its log goes to a
// file.
class NodeProcess {
 public:
  NodeProcess(const std::string& name, const std::string& logPath,
              std::vector<std::string> args = {}, const std::string& ready = " joined")
      : name_(name), logPath_(logPath) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Its log lines are what some checks read: not quieted like the test's.
    const char* quiet = getenv("HU_LOG_QUIET");
    std::string saved = quiet ? quiet : "";
    unsetenv("HU_LOG_QUIET");
    args.insert(args.begin(), name);
    pid_ = hu::test::spawn(NBUS_NODE_BIN, args, -1, out[1], log);
    if (quiet) setenv("HU_LOG_QUIET", saved.c_str(), 1);
    close(out[1]);
    close(log);
    lines_ = std::make_unique<LineReader>(out[0]);
    up_ = pid_ > 0 && !lines_->waitFor(name + ready, hu::test::kStartMs).empty();
  }
  ~NodeProcess() { hu::test::stop(pid_); }
  bool up() const { return up_; }
  pid_t pid() const { return pid_; }
  LineReader& lines() { return *lines_; }
  // For a failed wait's message: the log, once the node's output ended (a
  // node that died, by a sanitizer's report for one, is no lost message).
  std::string endNote() const {
    return lines_ && lines_->ended() ? "; the node's output ended, its log:\n" + readFile(logPath_) : "";
  }

 private:
  std::string name_;
  std::string logPath_;
  pid_t pid_ = -1;
  bool up_ = false;
  std::unique_ptr<LineReader> lines_;
};

class SlowClientTest : public BusTest {};

// A drip (the frame header, then the body, a byte every 250 ms), a client
// that stops half-way and one that declares 1 MB and sends a little, all at
// once beside a normal sender, against a node in its own process. Each
// normal message is delivered at once; each slow client is held until its
// deadline (the receive time-out, 2 s, from its accept) and then closed with
// a log line; its message is never delivered.
TEST_F(SlowClientTest, DripHalfMessageAndLargeLengthHoldOnlyThemselves) {
  const std::string logPath = root.dir() + "/node.log";
  NodeProcess node("node.micom", logPath);
  ASSERT_TRUE(node.up());

  const std::string dripBytes = head(14, 6) + "213-98";
  struct Slow {
    const char* what;
    std::string first;  // written at once
    std::string drip;   // then one byte per round
  } slow[] = {
      {"drip", "", dripBytes},
      {"half message", head(14, 6) + "213", ""},
      {"1 MB declared", head(12, 1 << 20) + std::string(1024, 'x'), ""},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Slow& s : slow) {
    clients.push_back(std::make_unique<RawClient>("node.micom"));
    ASSERT_TRUE(clients.back()->ok()) << s.what;
    if (!s.first.empty()) {
      ASSERT_TRUE(clients.back()->write(s.first)) << s.what;
    }
  }
  std::vector<size_t> dripped(clients.size(), 0);
  // The drip's pace, not a wait: the normal sender goes on meanwhile.
  const auto dripEvery = std::chrono::milliseconds(250);
  auto lastDrip = Clock::now() - dripEvery;
  Clock::duration worst{};
  int normals = 0;
  const auto giveUp = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool allClosed = true;
    const bool dripNow = Clock::now() - lastDrip >= dripEvery;
    if (dripNow) lastDrip = Clock::now();
    for (size_t i = 0; i < clients.size(); i++) {
      RawClient& c = *clients[i];
      if (c.closedByNode()) continue;
      allClosed = false;
      if (dripNow && dripped[i] < slow[i].drip.size() && c.write(slow[i].drip.substr(dripped[i], 1)))
        dripped[i]++;
    }
    if (allClosed || Clock::now() > giveUp) break;
    const std::string text = "normal-" + std::to_string(normals) + ".";
    const auto t0 = Clock::now();
    ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.micom", text.data(), text.size(), 14));
    ASSERT_NE("", node.lines().waitFor(": " + text)) << text << " never delivered" << node.endNote();
    worst = std::max(worst, Clock::now() - t0);
    normals++;
  }
  for (size_t i = 0; i < clients.size(); i++) {
    ASSERT_TRUE(clients[i]->closedByNode()) << slow[i].what << " never closed";
    // Not before its deadline (2 s from its accept, which came after the connect).
    EXPECT_GE(clients[i]->closedAfter(), std::chrono::milliseconds(1950)) << slow[i].what;
  }
  EXPECT_LT(dripped[0], dripBytes.size()) << "the drip was cut before its message was whole";
  // On the real clock a normal message held behind a slow client and one
  // that load delayed look alike: the next test holds the slow clients
  // with time standing still. Here the times are for people.
  printf("%d normal messages while the slow clients were held, the slowest delivered in %lld ms\n", normals,
         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(worst).count());
  for (const std::string& l : node.lines().kept()) EXPECT_EQ(std::string::npos, l.find("): 213")) << l;
  const std::string log = readFile(logPath);
  EXPECT_EQ(3, countOf(log, "incomplete after 2000 ms")) << log;
  EXPECT_NE(std::string::npos, log.find("(1032 of 1048584 bytes)")) << log;
}

// The same slow clients against a node in this process, while virtual time
// stands still: their deadline never comes, so a normal message held behind
// one of them would never be delivered and its wait fails, whatever the
// load. Then time moves to their deadline and each is closed with its line.
TEST_F(SlowClientTest, NormalMessagesPassSlowClientsWhileTheirDeadlineStandsStill) {
  hu::VirtualClock clock;
  Recorder rec;
  NodeAdapter node("node.held", &rec);
  ASSERT_EQ(0, node.run());
  hu::LogCapture cap;
  const std::string dripBytes = head(14, 6) + "213-98";
  const std::string first[] = {dripBytes.substr(0, 4), head(14, 6) + "213",
                               head(12, 1 << 20) + std::string(1024, 'x')};
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const std::string& bytes : first) {
    slow.push_back(std::make_unique<RawClient>("node.held"));
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->write(bytes));
    ASSERT_TRUE(hu::test::wait_for([&] { return slow.back()->allRead(); }))
        << slow.size() << ": not taken while another connection was incomplete";
  }
  const int64_t still = hu_clock_monotonic_ns();
  size_t dripped = 4;
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(slow[0]->write(dripBytes.substr(dripped++, 1)));  // the drip goes on
    const std::string text = "normal-" + std::to_string(i) + ".";
    ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.held", text.data(), text.size(), 14));
    ASSERT_TRUE(rec.waitCount((size_t)i + 1, 20000)) << text << " held behind a slow client";
    EXPECT_EQ(text, rec.all()[(size_t)i].data);
  }
  ASSERT_TRUE(hu::test::wait_for([&] { return slow[0]->allRead(); }));
  for (size_t i = 0; i < slow.size(); i++) EXPECT_FALSE(slow[i]->closedByNode()) << i;
  ASSERT_EQ(still, hu_clock_monotonic_ns()) << "time moved";

  clock.advance_ms(2000);
  for (size_t i = 0; i < slow.size(); i++) {
    ASSERT_TRUE(hu::test::wait_for([&] { return slow[i]->closedByNode(); })) << i;
  }
  EXPECT_EQ(3u, cap.find("incomplete after 2000 ms").size());
  EXPECT_TRUE(cap.contains("incomplete after 2000 ms (9 of 14 bytes)")) << "the drip";
  EXPECT_TRUE(cap.contains("incomplete after 2000 ms (11 of 14 bytes)")) << "half a message";
  EXPECT_TRUE(cap.contains("incomplete after 2000 ms (1032 of 1048584 bytes)"));
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.held", "next", 4, 14));
  ASSERT_TRUE(rec.waitCount(6, 20000));
  EXPECT_EQ(6u, rec.all().size()) << "nothing of the slow clients delivered";
  EXPECT_EQ("next", rec.all()[5].data);
}

// One deadline for the whole message, on the clock seam: bytes that keep
// coming do not move it, and it closes the connection exactly when it passes.
TEST_F(SlowClientTest, OneDeadlineForTheWholeMessage) {
  hu::VirtualClock clock;
  Recorder rec;
  NodeAdapter node("node.deadline", &rec);
  ASSERT_EQ(0, node.run());
  hu::LogCapture cap;
  RawClient drip("node.deadline");
  ASSERT_TRUE(drip.ok());
  const std::string bytes = head(14, 6) + "213-98";
  size_t sent = 0;
  // Two bytes at 0, 500, 1000 and 1500 ms of virtual time.
  for (int step = 0; step < 4; step++) {
    ASSERT_TRUE(drip.write(bytes.substr(sent, 2)));
    sent += 2;
    ASSERT_TRUE(hu::test::wait_for([&] { return drip.allRead(); }));
    ASSERT_TRUE(clock.wait_sleepers(2)) << "the listener waits to its deadline";
    ASSERT_FALSE(drip.closedByNode()) << "step " << step;
    clock.advance_ms(500);
  }
  // At 2000 ms: closed, although its last bytes came 500 ms ago.
  ASSERT_TRUE(hu::test::wait_for([&] { return drip.closedByNode(); }));
  EXPECT_FALSE(drip.write(bytes.substr(sent))) << "the sender learns its message failed";
  EXPECT_TRUE(cap.contains("node.deadline: message from pid " + std::to_string(getpid()) +
                           " incomplete after 2000 ms (8 of 14 bytes); connection closed"));
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.deadline", "next", 4, 14));
  ASSERT_TRUE(rec.waitCount(1));
  EXPECT_EQ("next", rec.all()[0].data);
}

// The listener was busy handing a message to its receiver past another
// connection's deadline, while that connection's sender wrote the rest of
// its message: the message is read and delivered, not lost with the
// connection.
TEST_F(SlowClientTest, MessageWrittenWholeBeforeTheDeadlineIsDeliveredAfterABusyReceiver) {
  hu::VirtualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool inReceiver = false, release = false;
  Recorder rec;
  rec.onMessage = [&](const Got& g) {
    if (g.data != "A") return;
    std::unique_lock<std::mutex> l(mu);
    inReceiver = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  int result = -2;
  std::thread listener([&] { result = NodeNetwork::setupLocalNode("node.busy", &rec); });
  ASSERT_TRUE(rec.waitCount(1)) << "listening";
  RawClient late("node.busy");
  ASSERT_TRUE(late.ok());
  const std::string bytes = head(12, 4) + "late";
  ASSERT_TRUE(late.write(bytes.substr(0, 3)));
  ASSERT_TRUE(hu::test::wait_for([&] { return late.allRead(); }));
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.busy", "A", 1, 12));
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return inReceiver; }));
  }
  ASSERT_TRUE(late.write(bytes.substr(3))) << "the rest, written whole";
  clock.advance_ms(5000);  // far past its deadline
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(rec.waitCount(3));
  EXPECT_EQ("late", rec.all()[2].data);
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.busy", nullptr, 0, NBUS_MSG_CLOSE));
  listener.join();
  EXPECT_EQ(0, result);
}

// More clients than the listener reads at once (64), all incomplete: the
// rest wait in the backlog, their bytes untouched, and are taken one by one
// as the first ones complete; every message is delivered. (Virtual clock:
// no deadline passes.)
TEST_F(SlowClientTest, ClientsBeyondWhatTheListenerReadsAtOnceWaitInTheBacklog) {
  hu::VirtualClock clock;
  Recorder rec;
  NodeAdapter node("node.many", &rec);
  ASSERT_EQ(0, node.run());
  const int held = 64, waiting = 5;  // the backlog holds five
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < held + waiting; i++) {
    clients.push_back(std::make_unique<RawClient>("node.many"));
    ASSERT_TRUE(clients.back()->ok()) << i;
    ASSERT_TRUE(clients.back()->write(head(12, 6) + "m:"));  // the rest later
  }
  auto readCount = [&] {
    int n = 0;
    for (auto& c : clients) n += c->allRead();
    return n;
  };
  ASSERT_TRUE(hu::test::wait_for([&] { return readCount() == held; })) << readCount();
  EXPECT_EQ(held, readCount()) << "no more than 64 at once";
  for (int i = held; i < held + waiting; i++) EXPECT_FALSE(clients[i]->allRead()) << i;
  for (int i = 0; i < held + waiting; i++) {
    ASSERT_TRUE(hu::test::wait_for([&] { return clients[i]->allRead(); })) << i;
    char rest[8];
    snprintf(rest, sizeof rest, "%04d", i);
    ASSERT_TRUE(clients[i]->write(rest));
  }
  ASSERT_TRUE(rec.waitCount(held + waiting));
  std::set<std::string> seen;
  for (const Got& g : rec.all()) seen.insert(g.data.substr(2));
  EXPECT_EQ((size_t)(held + waiting), seen.size());
}

// The node's dispatcher falls behind by more than its queue (512) while
// senders, one or eight at once, each write a whole message and close: the
// listener waits for room instead of dropping what it took, its senders wait
// in the backlog, and every message sent is delivered once, those of one
// sender in its order. A node stopped while its listener waits for room
// stops.
TEST_F(SlowClientTest, DispatcherBehindLosesNothing) {
  setProp(NBUS_PROP_SEND_TIMEOUT, "60000");  // senders wait in the backlog as long as it takes
  struct Case {
    int senders;
    int each;
  } cases[] = {{1, 600}, {8, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.senders) + " sender(s)");
    std::mutex mu;
    std::condition_variable cv;
    bool gateOpen = false;
    Recorder rec;
    // The first message holds the dispatcher until the gate opens.
    rec.onMessage = [&](const Got& g) {
      if (g.data.rfind("0-0", 0) != 0) return;
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return gateOpen; });
    };
    auto node = std::make_unique<NodeAdapter>("node.behind", &rec);
    ASSERT_EQ(0, node->run());
    std::atomic<int> sent{0}, failed{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < c.senders; s++) {
      senders.emplace_back([&, s] {
        // Sender 0 sends its first message alone, so that it is the one held.
        if (s > 0) {
          while (sent.load() == 0) std::this_thread::yield();
        }
        for (int i = 0; i < c.each; i++) {
          std::string m = std::to_string(s) + "-" + std::to_string(i);
          if (NodeNetwork::sendNodeMessage("node.behind", m.data(), m.size(), 12) == 0) {
            sent++;
          } else {
            failed++;
          }
        }
      });
    }
    // More sent than the queue holds while the dispatcher is held.
    ASSERT_TRUE(hu::test::wait_for([&] { return sent.load() >= 516; }, 60000)) << sent.load();
    {
      std::lock_guard<std::mutex> l(mu);
      gateOpen = true;
      cv.notify_all();
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(0, failed.load());
    const int total = c.senders * c.each;
    ASSERT_TRUE(rec.waitCount((size_t)total, 60000)) << rec.all().size() << " of " << total;
    std::map<int, int> next;
    std::set<std::string> seen;
    for (const Got& g : rec.all()) {
      EXPECT_TRUE(seen.insert(g.data).second) << "twice: " << g.data;
      int s = std::stoi(g.data), i = std::stoi(g.data.substr(g.data.find('-') + 1));
      EXPECT_EQ(next[s], i) << "sender " << s << " out of order";
      next[s] = i + 1;
    }
    EXPECT_EQ((size_t)total, seen.size());

    // Held again, with the listener waiting for room: a stop still ends it.
    {
      std::lock_guard<std::mutex> l(mu);
      gateOpen = false;
    }
    std::atomic<int> more{0};
    std::thread filler([&] {
      for (int i = 0; i < 520; i++) {
        std::string m = i == 0 ? "0-0 again" : "x-" + std::to_string(i);
        if (NodeNetwork::sendNodeMessage("node.behind", m.data(), m.size(), 12) != 0) break;
        more++;
      }
    });
    ASSERT_TRUE(hu::test::wait_for([&] { return more.load() >= 516; }, 60000));
    std::thread stopper([&] { node->stop(200); });
    stopper.join();
    {
      std::lock_guard<std::mutex> l(mu);
      gateOpen = true;
      cv.notify_all();
    }
    filler.join();
    EXPECT_TRUE(node->stop()) << "both threads ended";
    EXPECT_EQ(-1, NodeNetwork::sendNodeMessage("node.behind", "x", 1, 12));
  }
}

// A node whose process runs out of descriptors while slow clients hold
// some: accept fails for a while, the node rests and tries again instead of
// ending, and every message written whole (waiting in the backlog) is
// delivered once the slow clients' deadlines free their descriptors; the
// node holds as many descriptors as before.
TEST_F(SlowClientTest, NodeOutOfDescriptorsKeepsEveryMessage) {
  setProp(NBUS_PROP_RECV_TIMEOUT, "500");
  setProp(NBUS_PROP_SEND_TIMEOUT, "60000");
  const std::string logPath = root.dir() + "/node.log";
  NodeProcess node("node.fds", logPath);
  ASSERT_TRUE(node.up());
  // Its start-up done (the last thing it does), it holds what it holds.
  ASSERT_NE("", node.lines().waitFor("node.fds settled"));
  const int before = hu::test::process_fds(node.pid());
  ASSERT_GT(before, 0);
  // Room for three more descriptors.
  const rlim_t limit = limitForRoom(node.pid(), 3);
  struct rlimit lim = {limit, limit};
  struct rlimit old;
  ASSERT_EQ(0, prlimit(node.pid(), RLIMIT_NOFILE, &lim, &old));
  // Slow clients: three take the room, more wait in the backlog.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; i++) {
    auto c = std::make_unique<RawClient>("node.fds", true);
    if (!c->ok()) break;  // the backlog is full
    ASSERT_TRUE(c->write(head(12, 100)));
    slow.push_back(std::move(c));
  }
  const std::string outOfFds = std::string("node node.fds: ") + hu::test::kShortageBegins;
  ASSERT_TRUE(hu::test::wait_for([&] { return readFile(logPath).find(outOfFds) != std::string::npos; }))
      << hu::test::process_fds(node.pid()) << " descriptors, " << before << " before";
  // It rests, never spins, while the connections wait.
  EXPECT_LT(hu::test::cpu_used_over(node.pid(), 1500), 225 * 1000000LL);
  const int count = 20;
  std::atomic<int> failed{0};
  std::atomic<bool> lostOne{false};
  std::thread sender([&] {
    for (int i = 0; i < count && !lostOne; i++) {
      std::string m = "whole-" + std::to_string(i) + ".";
      if (NodeNetwork::sendNodeMessage("node.fds", m.data(), m.size(), 12) != 0) failed++;
    }
  });
  // A lost message ends the sender before the test, never with its thread
  // left to end the program.
  int lost = -1;
  for (int i = 0; i < count && lost < 0; i++)
    if (node.lines().waitFor(": whole-" + std::to_string(i) + ".", 30000).empty()) lost = i;
  lostOne = lost >= 0;
  sender.join();
  ASSERT_EQ(-1, lost) << "whole-" << lost << " lost" << node.endNote();
  EXPECT_EQ(0, failed.load());
  for (auto& c : slow) EXPECT_TRUE(hu::test::wait_for([&] { return c->closedByNode(); }));
  slow.clear();
  EXPECT_TRUE(hu::test::wait_for([&] { return hu::test::process_fds(node.pid()) == before; }))
      << hu::test::process_fds(node.pid()) << " descriptors, " << before << " before";
  prlimit(node.pid(), RLIMIT_NOFILE, &old, nullptr);
  const std::string log = readFile(logPath);
  // Each batch of clients over the room (they go at their deadline, the
  // next take their places) is one shortage, said to begin and to end once:
  // not a line per failed accept.
  const int began = hu::test::lines_with(log, outOfFds);
  EXPECT_GE(began, 1) << log;
  EXPECT_LE(began, 3) << log;
  EXPECT_EQ(began, hu::test::lines_with(log, std::string("node node.fds: ") + hu::test::kShortageEnds)) << log;
}

// ---- the socket bridge

// A bridge on a thread of this process, recording what it hands over (and
// whether a zero byte followed it); it is ended with "EXIT" at the end of the
// test unless the test ended it.
class BridgeRun {
 public:
  explicit BridgeRun(const char* name) {
    snprintf(name_, sizeof name_, "%s", name);
    current_ = this;
    ok_ = bridge_create(name_, &BridgeRun::handOver) != 0 &&
          hu::test::wait_for([&] { return listening(); });
  }
  ~BridgeRun() {
    end();
    current_ = nullptr;
  }
  bool ok() const { return ok_; }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  bool waitCount(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return got_.size() >= n; });
  }
  bool zeroBehindEach() {
    std::lock_guard<std::mutex> l(mu_);
    return zeroBehind_;
  }
  // A connection is taken (a client that connects and closes is let go,
  // nothing handed over); false once the listening socket is closed.
  bool listening() const {
    RawClient probe(name_);
    return probe.ok();
  }
  // "EXIT" from a client that then closes (unless the test sent it); true
  // once the bridge has ended, after which its thread touches nothing here.
  bool end() {
    if (!ok_) return true;
    {
      RawClient c(name_);
      if (c.ok()) c.write("EXIT");
    }
    if (!hu::test::wait_for([&] { return !listening(); })) return false;
    std::unique_lock<std::mutex> l(mu_);
    ok_ = !cv_.wait_for(l, std::chrono::seconds(30),
                        [&] { return !got_.empty() && got_.back() == "EXIT"; });
    return !ok_;
  }

 private:
  static void handOver(void* data, int length) {
    BridgeRun* r = current_.load();
    if (!r) return;  // a bridge that outlived its test
    std::lock_guard<std::mutex> l(r->mu_);
    r->got_.emplace_back(static_cast<const char*>(data), (size_t)length);
    if (static_cast<const char*>(data)[length] != 0) r->zeroBehind_ = false;
    r->cv_.notify_all();
  }

  static inline std::atomic<BridgeRun*> current_{nullptr};
  char name_[64];  // the bridge keeps the pointer
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  bool zeroBehind_ = true;
};

class BridgeTest : public BusTest {};

// A drip (a byte every 250 ms) and a client that sends nothing, beside a
// normal sender, against a bridge in its own process. Each normal message is
// handed over at once; each slow client is held until its deadline (the
// receive time-out, 2 s, from its accept), then closed with a log line: what
// the drip sent by then is handed over, the silent one gets the bridge's
// "Socket receive error". "EXIT" still ends the bridge.
TEST_F(BridgeTest, DripAndSilentClientHoldOnlyThemselves) {
  const std::string logPath = root.dir() + "/bridge.log";
  NodeProcess bridge("bridge.micom", logPath, {"--bridge"}, " bridge up");
  ASSERT_TRUE(bridge.up());
  const std::string dripBytes = "drip:abcdefghijklmnopqrstuvwxyz";
  RawClient drip("bridge.micom"), silent("bridge.micom");
  ASSERT_TRUE(drip.ok());
  ASSERT_TRUE(silent.ok());
  size_t dripped = 0;
  // The drip's pace, not a wait: the normal sender goes on meanwhile.
  const auto dripEvery = std::chrono::milliseconds(250);
  auto lastDrip = Clock::now() - dripEvery;
  Clock::duration worst{};
  int normals = 0;
  const auto giveUp = Clock::now() + std::chrono::seconds(30);
  while (!(drip.closedByNode() && silent.closedByNode()) && Clock::now() < giveUp) {
    if (Clock::now() - lastDrip >= dripEvery && !drip.closedByNode()) {
      lastDrip = Clock::now();
      if (dripped < dripBytes.size() && drip.write(dripBytes.substr(dripped, 1))) dripped++;
    }
    const std::string text = "normal-" + std::to_string(normals) + ".";
    const auto t0 = Clock::now();
    ASSERT_EQ(0, bridge_cross("bridge.micom", (void*)text.data(), (int)text.size()));
    ASSERT_NE("", bridge.lines().waitFor(text)) << text << " never handed over" << bridge.endNote();
    worst = std::max(worst, Clock::now() - t0);
    normals++;
  }
  ASSERT_TRUE(drip.closedByNode()) << "drip never closed";
  ASSERT_TRUE(silent.closedByNode()) << "silent client never closed";
  // Not before the deadline (2 s from the accept, which came after the connect).
  EXPECT_GE(drip.closedAfter(), std::chrono::milliseconds(1950));
  EXPECT_GE(silent.closedAfter(), std::chrono::milliseconds(1950));
  EXPECT_LT(dripped, dripBytes.size()) << "the drip was cut before it was done";
  // On the real clock a normal message held behind a slow client and one
  // that load delayed look alike: the next test holds the slow clients
  // with time standing still. Here the times are for people.
  printf("%d normal messages while the slow clients were held, the slowest handed over in %lld ms\n", normals,
         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(worst).count());
  // What the drip sent by its deadline, handed over whole and once.
  const std::string line = bridge.lines().waitFor(" bytes: drip:");
  ASSERT_NE("", line);
  const std::string content = line.substr(line.find(": ") + 2);
  EXPECT_EQ(dripBytes.substr(0, content.size()), content);
  EXPECT_LE(content.size(), dripped);
  EXPECT_EQ("bridge.micom bridged " + std::to_string(content.size()) + " bytes: " + content, line);
  EXPECT_NE("", bridge.lines().waitFor("Socket receive error"));
  {
    RawClient exit("bridge.micom");
    ASSERT_TRUE(exit.write("EXIT"));
  }
  EXPECT_NE("", bridge.lines().waitFor("bridged 4 bytes: EXIT"));
  EXPECT_NE("", bridge.lines().waitFor("bridge.micom bridge ended"));
  for (const std::string& l : bridge.lines().kept()) {
    EXPECT_EQ(std::string::npos, l.find("Socket receive error")) << "twice: " << l;
    EXPECT_EQ(std::string::npos, l.find(" bytes: drip:")) << "twice: " << l;
    EXPECT_EQ(std::string::npos, l.find("Accept Local Socket Error")) << l;
  }
  const std::string log = readFile(logPath);
  EXPECT_EQ(1, countOf(log, "bridge bridge.micom: nothing received within 2000 ms; connection closed"))
      << log;
  EXPECT_EQ(1, countOf(log, "bridge bridge.micom: connection still open after 2000 ms; its " +
                                std::to_string(content.size()) +
                                " bytes are handed over and it is closed"))
      << log;
}

// The same drip and silent client against a bridge in this process, while
// virtual time stands still: their deadline never comes, so a normal message
// held behind one of them would never be handed over and its wait fails,
// whatever the load. Then time moves to their deadline: the drip's bytes are
// handed over and both are closed.
TEST_F(BridgeTest, NormalMessagesPassSlowClientsWhileTheirDeadlineStandsStill) {
  hu::VirtualClock clock;
  BridgeRun bridge("bridge.held");
  ASSERT_TRUE(bridge.ok());
  hu::LogCapture cap;
  // Accepted in the order they connected: once the drip's bytes are read,
  // both are held.
  RawClient silent("bridge.held"), drip("bridge.held");
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(drip.ok());
  const std::string dripBytes = "drip:abcdefghijklmnopqrstuvwxyz";
  ASSERT_TRUE(drip.write(dripBytes.substr(0, 5)));
  ASSERT_TRUE(hu::test::wait_for([&] { return drip.allRead(); }));
  const int64_t still = hu_clock_monotonic_ns();
  size_t dripped = 5;
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(drip.write(dripBytes.substr(dripped++, 1)));  // the drip goes on
    const std::string text = "normal-" + std::to_string(i) + ".";
    ASSERT_EQ(0, bridge_cross("bridge.held", (void*)text.data(), (int)text.size()));
    ASSERT_TRUE(bridge.waitCount((size_t)i + 1)) << text << " held behind a slow client";
    EXPECT_EQ(head(1, (uint32_t)text.size()) + text, bridge.got()[(size_t)i]);
  }
  ASSERT_TRUE(hu::test::wait_for([&] { return drip.allRead(); }));
  EXPECT_FALSE(drip.closedByNode());
  EXPECT_FALSE(silent.closedByNode());
  ASSERT_EQ(still, hu_clock_monotonic_ns()) << "time moved";

  clock.advance_ms(2000);
  ASSERT_TRUE(hu::test::wait_for([&] { return drip.closedByNode() && silent.closedByNode(); }));
  ASSERT_TRUE(bridge.waitCount(6));
  EXPECT_EQ(dripBytes.substr(0, dripped), bridge.got()[5]);
  EXPECT_TRUE(cap.contains("bridge bridge.held: connection still open after 2000 ms; its 10 "
                           "bytes are handed over and it is closed"));
  EXPECT_TRUE(cap.contains("bridge bridge.held: nothing received within 2000 ms; connection closed"));
  EXPECT_TRUE(bridge.zeroBehindEach());
}

// One deadline for the whole content, on the clock seam: bytes that keep
// coming do not move it; when it passes, what arrived is handed over and the
// connection closed; a silent connection is closed with nothing handed over.
TEST_F(BridgeTest, OneDeadlineForTheWholeContent) {
  hu::VirtualClock clock;
  BridgeRun bridge("bridge.deadline");
  ASSERT_TRUE(bridge.ok());
  hu::LogCapture cap;
  // Accepted in the order they connected: once the drip's bytes are read,
  // both deadlines run.
  RawClient silent("bridge.deadline"), drip("bridge.deadline");
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(drip.ok());
  const std::string bytes = "ab" "cd" "ef" "gh" "ij";
  size_t sent = 0;
  // Two bytes at 0, 500, 1000 and 1500 ms of virtual time.
  for (int step = 0; step < 4; step++) {
    ASSERT_TRUE(drip.write(bytes.substr(sent, 2)));
    sent += 2;
    ASSERT_TRUE(hu::test::wait_for([&] { return drip.allRead(); }));
    ASSERT_TRUE(clock.wait_sleepers(1)) << "the bridge waits to the deadline";
    ASSERT_FALSE(drip.closedByNode()) << "step " << step;
    ASSERT_FALSE(silent.closedByNode()) << "step " << step;
    clock.advance_ms(500);
  }
  // At 2000 ms: both closed, although the drip's last bytes came 500 ms ago.
  ASSERT_TRUE(hu::test::wait_for([&] { return drip.closedByNode() && silent.closedByNode(); }));
  EXPECT_FALSE(drip.write(bytes.substr(sent))) << "the sender learns the rest is not taken";
  ASSERT_TRUE(bridge.waitCount(1));
  EXPECT_EQ(std::vector<std::string>{"abcdefgh"}, bridge.got());
  EXPECT_TRUE(cap.contains("bridge bridge.deadline: connection still open after 2000 ms; its 8 "
                           "bytes are handed over and it is closed"));
  EXPECT_TRUE(cap.contains("bridge bridge.deadline: nothing received within 2000 ms; connection closed"));
  ASSERT_EQ(0, bridge_cross("bridge.deadline", (void*)"next", 4));
  ASSERT_TRUE(bridge.waitCount(2));
  EXPECT_EQ(head(1, 4) + "next", bridge.got()[1]);
  EXPECT_TRUE(bridge.zeroBehindEach());
}

// A connection's content ends at its sender's close, or at 510 bytes while
// the sender keeps it open (then the bridge closes it); a sender's separate
// writes are one content. No time passes: none of this waits for a deadline.
TEST_F(BridgeTest, ContentEndsAtTheSendersCloseOrAt510Bytes) {
  hu::VirtualClock clock;
  BridgeRun bridge("bridge.cut");
  ASSERT_TRUE(bridge.ok());
  std::string long1000(1000, 0);
  for (size_t i = 0; i < long1000.size(); i++) long1000[i] = (char)('a' + (i * 7 + i / 26) % 26);
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // each read by the bridge before the next
    bool close;                       // then the sender closes its side
    bool handed;                      // something is handed over: expect
    std::string expect;
  } cases[] = {
      {"one write, closed", {"hello"}, true, true, "hello"},
      {"three writes, closed", {"ab", "cd", "ef"}, true, true, "abcdef"},
      {"1000 bytes, kept open", {long1000}, false, true, long1000.substr(0, 510)},
      {"510 bytes in two writes, kept open", {long1000.substr(0, 300), long1000.substr(300, 210)},
       false, true, long1000.substr(0, 510)},
      {"509 bytes, closed", {long1000.substr(0, 509)}, true, true, long1000.substr(0, 509)},
      {"nothing, closed", {}, true, false, ""},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client("bridge.cut");
    ASSERT_TRUE(client.ok());
    for (size_t i = 0; i < c.writes.size(); i++) {
      ASSERT_TRUE(client.write(c.writes[i]));
      if (i + 1 < c.writes.size()) {
        ASSERT_TRUE(hu::test::wait_for([&] { return client.allRead(); }));
      }
    }
    if (c.close) shutdown(client.fd(), SHUT_WR);
    ASSERT_TRUE(hu::test::wait_for([&] { return client.closedByNode(); }));
    if (c.handed) count++;
    ASSERT_TRUE(bridge.waitCount(count));
    const std::vector<std::string> got = bridge.got();
    ASSERT_EQ(count, got.size()) << "nothing handed over for an empty connection";
    if (c.handed) {
      EXPECT_EQ(c.expect, got.back());
    }
  }
  EXPECT_TRUE(bridge.zeroBehindEach());
}

// Contents are handed over in the order they complete, not the order their
// connections came in. "EXIT" ends the bridge at once beside connections it
// holds (closed, what they sent not handed over), without waiting for their
// deadlines.
TEST_F(BridgeTest, HandedOverAsTheyCompleteAndExitEndsBesideHeldConnections) {
  hu::VirtualClock clock;
  BridgeRun bridge("bridge.order");
  ASSERT_TRUE(bridge.ok());
  RawClient first("bridge.order"), second("bridge.order");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(first.write("first"));
  ASSERT_TRUE(hu::test::wait_for([&] { return first.allRead(); }));
  ASSERT_TRUE(second.write("second"));
  shutdown(second.fd(), SHUT_WR);
  ASSERT_TRUE(bridge.waitCount(1));
  shutdown(first.fd(), SHUT_WR);
  ASSERT_TRUE(bridge.waitCount(2));
  EXPECT_EQ((std::vector<std::string>{"second", "first"}), bridge.got());

  RawClient silent("bridge.order"), half("bridge.order");
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(half.ok());
  ASSERT_TRUE(half.write("EXI"));
  ASSERT_TRUE(hu::test::wait_for([&] { return half.allRead(); }));
  {
    RawClient exit("bridge.order");
    ASSERT_TRUE(exit.write("EXIT"));
  }
  ASSERT_TRUE(hu::test::wait_for([&] { return silent.closedByNode() && half.closedByNode(); }));
  ASSERT_TRUE(hu::test::wait_for([&] { return !bridge.listening(); })) << "the bridge ended";
  EXPECT_EQ((std::vector<std::string>{"second", "first", "EXIT"}), bridge.got());
}

// A bridge whose process runs out of descriptors while silent clients hold
// some: accept fails for a while, the bridge rests and tries again instead
// of ending, and every message written whole (waiting in the backlog) is
// handed over once the silent clients' deadlines free their descriptors;
// the bridge holds as many descriptors as before.
TEST_F(BridgeTest, OutOfDescriptorsKeepsEveryMessage) {
  setProp(NBUS_PROP_RECV_TIMEOUT, "500");
  setProp(NBUS_PROP_SEND_TIMEOUT, "60000");
  const std::string logPath = root.dir() + "/bridge.log";
  NodeProcess bridge("bridge.fds", logPath, {"--bridge"}, " bridge up");
  ASSERT_TRUE(bridge.up());
  // Its start-up done (the last thing it does), it holds what it holds.
  ASSERT_NE("", bridge.lines().waitFor("bridge.fds settled"));
  const int before = hu::test::process_fds(bridge.pid());
  ASSERT_GT(before, 0);
  // Room for three more descriptors.
  const rlim_t limit = limitForRoom(bridge.pid(), 3);
  struct rlimit lim = {limit, limit};
  struct rlimit old;
  ASSERT_EQ(0, prlimit(bridge.pid(), RLIMIT_NOFILE, &lim, &old));
  // Silent clients: three take the room, more wait in the backlog.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 8; i++) {
    auto c = std::make_unique<RawClient>("bridge.fds", true);
    if (!c->ok()) break;  // the backlog is full
    silent.push_back(std::move(c));
  }
  ASSERT_GE(silent.size(), 4u) << "more than there is room for";
  const std::string outOfFds = std::string("bridge bridge.fds: ") + hu::test::kShortageBegins;
  ASSERT_TRUE(hu::test::wait_for([&] { return readFile(logPath).find(outOfFds) != std::string::npos; }))
      << hu::test::process_fds(bridge.pid()) << " descriptors, " << before << " before";
  EXPECT_LT(hu::test::cpu_used_over(bridge.pid(), 1500), 225 * 1000000LL);
  const int count = 20;
  std::atomic<int> failed{0};
  std::atomic<bool> lostOne{false};
  std::thread sender([&] {
    for (int i = 0; i < count && !lostOne; i++) {
      std::string m = "whole-" + std::to_string(i) + ".";
      if (bridge_cross("bridge.fds", (void*)m.data(), (int)m.size()) != 0) failed++;
    }
  });
  // A lost message ends the sender before the test, never with its thread
  // left to end the program.
  int lost = -1;
  for (int i = 0; i < count && lost < 0; i++)
    if (bridge.lines().waitFor("whole-" + std::to_string(i) + ".", 30000).empty()) lost = i;
  lostOne = lost >= 0;
  sender.join();
  ASSERT_EQ(-1, lost) << "whole-" << lost << " lost" << bridge.endNote();
  EXPECT_EQ(0, failed.load());
  for (auto& c : silent) EXPECT_TRUE(hu::test::wait_for([&] { return c->closedByNode(); }));
  for (size_t i = 0; i < silent.size(); i++)
    EXPECT_NE("", bridge.lines().waitFor("Socket receive error")) << i;
  silent.clear();
  EXPECT_TRUE(hu::test::wait_for([&] { return hu::test::process_fds(bridge.pid()) == before; }))
      << hu::test::process_fds(bridge.pid()) << " descriptors, " << before << " before";
  prlimit(bridge.pid(), RLIMIT_NOFILE, &old, nullptr);
  {
    RawClient exit("bridge.fds");
    ASSERT_TRUE(exit.write("EXIT"));
  }
  EXPECT_NE("", bridge.lines().waitFor("bridge.fds bridge ended"));
  for (const std::string& l : bridge.lines().kept())
    EXPECT_EQ(std::string::npos, l.find("Accept Local Socket Error")) << l;
  const std::string log = readFile(logPath);
  // Each batch of clients over the room (they go at their deadline, the
  // next take their places) is one shortage, said to begin and to end once:
  // not a line per failed accept.
  const int began = hu::test::lines_with(log, outOfFds);
  EXPECT_GE(began, 1) << log;
  EXPECT_LE(began, 3) << log;
  EXPECT_EQ(began, hu::test::lines_with(log, std::string("bridge bridge.fds: ") + hu::test::kShortageEnds)) << log;
}

}  // namespace
