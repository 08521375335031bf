#include "helpers.h"

#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/namerace.h>
#include <hu/pathroot.h>
#include <hu/testproc.h>
#include <hu/timestill.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <cutils/sockets.h>
#include <unistd.h>

#include <atomic>
#include <memory>

using namespace bustest;

namespace {

class AdapterTest : public BusTest {
 protected:
  Recorder rec;
  std::unique_ptr<NodeAdapter> adapter;
  void start(const char* name) {
    adapter.reset(NodeBus::createLocalNodeAdapter(name, &rec));
    rec.adapter = adapter.get();
    ASSERT_EQ(0, adapter->run());
  }
};

// Sends from a child process; returns the child's pid (or -1 on failure).
pid_t sendFromChild(const char* name, const std::string& data, int type) {
  pid_t pid = fork();
  if (pid == 0) {
    int r = NodeNetwork::sendNodeMessage(name, data.data(), (unsigned)data.size(), type);
    _exit(r == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? pid : -1;
}

TEST_F(AdapterTest, DeliversInArrivalOrderOnTheDispatcherThread) {
  // Virtual time stands still: a start that paused or waited out a time-out
  // would never return, whatever the load.
  hu::VirtualClock clock;
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { start("node.order"); })) << "the start waited for time";
  ASSERT_FALSE(HasFatalFailure());
  const int types[] = {1, 10, 12, 14};
  for (int i = 0; i < 40; i++) {
    std::string m = "message " + std::to_string(i);
    ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.order", m.data(), m.size(), types[i % 4]));
  }
  ASSERT_TRUE(rec.waitCount(40));
  auto got = rec.all();
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ("message " + std::to_string(i), got[i].data);
    EXPECT_EQ(types[i % 4], got[i].type);
    EXPECT_EQ(got[0].thread, got[i].thread);
  }
  EXPECT_NE(std::this_thread::get_id(), got[0].thread);
}

TEST_F(AdapterTest, XmlThatIsNotAListReplyIsDeliveredUnchanged) {
  start("node.xml");
  const std::string texts[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><event type=\"READY\"/>",
      // A list reply without a positive syncid is an ordinary message.
      "<?xml version=\"1.0\"?><nodebus type=\"2\" id=\"2\" node=\"n\" syncid=\"0\" buffer=\"0x1\"/>",
      "<?xml not even well formed",
  };
  for (const auto& t : texts) NodeNetwork::sendNodeMessage("node.xml", t.data(), t.size(), 1);
  ASSERT_TRUE(rec.waitCount(3));
  for (int i = 0; i < 3; i++) EXPECT_EQ(texts[i], rec.all()[i].data);
}

TEST_F(AdapterTest, CloseEndsTheNodeAndLaterSendsFail) {
  start("node.close");
  EXPECT_FALSE(adapter->isExited());
  EXPECT_NE(nullptr, adapter->getNode());
  EXPECT_STREQ("node.close", adapter->getNode()->getName());
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.close", nullptr, 0, NBUS_MSG_CLOSE));
  ASSERT_TRUE(eventually([&] { return adapter->isExited(); }));
  EXPECT_EQ(-1, NodeNetwork::sendNodeMessage("node.close", "x", 1, 1));
  EXPECT_EQ(-1, adapter->run()) << "an adapter runs once";
  EXPECT_TRUE(rec.all().empty());
}

TEST_F(AdapterTest, RunReturnsMinusOneWhenTheSocketCannotBeSetUp) {
  start("node.taken");
  struct Case {
    std::string name;
  } cases[] = {{"node.taken"}, {"/no/such/dir/node.sock"}};
  // Virtual time stands still: a run that waited for time before it gave up
  // would never return, whatever the load.
  hu::VirtualClock clock;
  for (const Case& c : cases) {
    Recorder other;
    NodeAdapter second(c.name.c_str(), &other);
    int result = 0;
    EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { result = second.run(); })) << c.name.size();
    EXPECT_EQ(-1, result) << c.name.size();
    EXPECT_EQ(nullptr, second.getNode());
  }
  // The first owner of the name is untouched.
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.taken", "still", 5, 1));
  ASSERT_TRUE(rec.waitCount(1));
}

TEST_F(AdapterTest, SilentClientDoesNotBlockTheNextSender) {
  setProp(NBUS_PROP_RECV_TIMEOUT, "200");
  start("node.silent");
  int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  socklen_t len;
  ASSERT_EQ(0, hu_abstract_addr("node.silent", &addr, &len));
  ASSERT_EQ(0, connect(silent, reinterpret_cast<sockaddr*>(&addr), len));
  ASSERT_EQ(2, write(silent, "\x01\x00", 2)) << "half a type word, then nothing";
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.silent", "next", 4, 1));
  EXPECT_TRUE(rec.waitCount(1, 3000)) << "the silent connection held the node";
  close(silent);
}

// A peer that writes a frame in pieces, each read by the node before the
// next is written, has it delivered whole; one that vanishes mid-frame has
// nothing delivered, and the node goes on with the next sender.
TEST_F(AdapterTest, FramesInPiecesAndPeersThatVanishMidFrame) {
  start("node.pieces");
  const std::string body = "{\"id\":7,\"text\":\"in pieces\"}";
  std::string whole = std::string("\x0c\0\0\0", 4);
  uint32_t len = (uint32_t)body.size();
  whole.append(reinterpret_cast<const char*>(&len), 4);
  whole += body;
  struct Case {
    std::vector<size_t> cuts;  // where the peer pauses until the node has read
    size_t sent;               // how much it writes before it closes
  } cases[] = {
      {{4, 8}, whole.size()},         // type, length, data
      {{1, 6, 9, 20}, whole.size()},  // pieces across every field
      {{}, 2},                        // half a type word
      {{4}, 6},                       // half a length word
      {{8}, 8},                       // no data
      {{8}, 18},                      // part of the data
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    socklen_t alen;
    ASSERT_EQ(0, hu_abstract_addr("node.pieces", &addr, &alen));
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), alen));
    size_t at = 0;
    for (size_t cut : c.cuts) {
      ASSERT_EQ((ssize_t)(cut - at), write(fd, whole.data() + at, cut - at));
      at = cut;
      // Until the node has taken every byte written so far.
      ASSERT_TRUE(eventually([&] {
        int queued = -1;
        return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
      }));
    }
    ASSERT_EQ((ssize_t)(c.sent - at), write(fd, whole.data() + at, c.sent - at));
    close(fd);
    ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.pieces", "next", 4, 1));
    seen += c.sent == whole.size() ? 2 : 1;
    ASSERT_TRUE(rec.waitCount(seen));
    auto got = rec.all();
    ASSERT_EQ(seen, got.size()) << c.sent;
    if (c.sent == whole.size()) {
      EXPECT_EQ(body, got[seen - 2].data);
      EXPECT_EQ(12, got[seen - 2].type);
    }
    EXPECT_EQ("next", got[seen - 1].data) << c.sent;
  }
}

TEST_F(AdapterTest, OverlongLengthIsDroppedUnread) {
  setProp(NBUS_PROP_MAX_MSG_LEN, "1000");
  start("node.long");
  hu::LogCapture cap;
  std::string big(1001, 'b'), fits(1000, 'f');
  NodeNetwork::sendNodeMessage("node.long", big.data(), big.size(), 1);
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.long", fits.data(), fits.size(), 1));
  ASSERT_TRUE(rec.waitCount(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto got = rec.all();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(fits, got[0].data);
  EXPECT_TRUE(cap.contains("message of 1001 bytes"));
}

TEST_F(AdapterTest, ReceiverSeesTheSendersCredentials) {
  start("node.creds");
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.creds", "local", 5, 1));
  pid_t child = sendFromChild("node.creds", "child", 1);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(rec.waitCount(2));
  char q[] = "queued";
  ASSERT_EQ(0, adapter->addQueue(q, 6, 14));
  ASSERT_TRUE(rec.waitCount(3));
  auto got = rec.all();
  EXPECT_EQ(0, got[0].credResult);
  EXPECT_EQ(getuid(), got[0].uid);
  EXPECT_EQ(getpid(), got[0].pid);
  EXPECT_EQ(0, got[1].credResult);
  EXPECT_EQ(child, got[1].pid);
  EXPECT_EQ("queued", got[2].data);
  EXPECT_EQ(-1, got[2].credResult) << "queued records carry no sender";
  uid_t uid;
  pid_t pid;
  EXPECT_EQ(-1, adapter->getSenderCredentials(&uid, &pid)) << "only inside a callback";
}

TEST_F(AdapterTest, CloseFromAnotherProcessNeedsAnAllowedUid) {
  struct Case {
    std::string allowed;
    bool obeyed;
  } cases[] = {{"4242", false}, {std::to_string(getuid()), true}};
  for (const Case& c : cases) {
    setProp("nbus.allowed_uids", c.allowed.c_str());
    Recorder r;
    NodeAdapter node("node.guarded", &r);
    ASSERT_EQ(0, node.run());
    hu::LogCapture cap;
    ASSERT_GT(sendFromChild("node.guarded", "", NBUS_MSG_CLOSE), 0);
    if (c.obeyed) {
      EXPECT_TRUE(eventually([&] { return node.isExited(); })) << c.allowed;
    } else {
      ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.guarded", "alive", 5, 1));
      ASSERT_TRUE(r.waitCount(1));
      EXPECT_FALSE(node.isExited());
      EXPECT_TRUE(cap.contains("close from uid")) << c.allowed;
      // The process itself may always close its node.
      ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.guarded", nullptr, 0, NBUS_MSG_CLOSE));
      EXPECT_TRUE(eventually([&] { return node.isExited(); }));
    }
  }
}

TEST_F(AdapterTest, StopFromOutsideAndFromTheReceiver) {
  start("node.stop");
  EXPECT_TRUE(adapter->stop());
  EXPECT_TRUE(adapter->isExited());
  EXPECT_EQ(-1, NodeNetwork::sendNodeMessage("node.stop", "x", 1, 1));
  adapter.reset();

  // Stopping from inside a callback must not wait for itself.
  Recorder self;
  auto* node = new NodeAdapter("node.selfstop", &self);
  self.onMessage = [node](const Got&) { node->stop(); };
  ASSERT_EQ(0, node->run());
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.selfstop", "bye", 3, 1));
  ASSERT_TRUE(eventually([&] { return node->isExited(); }));
  delete node;

  // Destroying a running adapter stops it first.
  {
    Recorder r;
    NodeAdapter running("node.destroyed", &r);
    ASSERT_EQ(0, running.run());
  }
  EXPECT_EQ(-1, NodeNetwork::sendNodeMessage("node.destroyed", "x", 1, 1));
}

std::atomic<int> gFnCalls{0};
int countingReceiver(void*, unsigned, int) { return ++gFnCalls; }

TEST_F(AdapterTest, QueueingWithoutDataAndWithAFunctionReceiver) {
  gFnCalls = 0;
  NodeAdapter node("node.fn", countingReceiver);
  EXPECT_EQ(-1, node.addQueue(nullptr, 4, 1));
  char d[] = "early";
  EXPECT_EQ(0, node.addQueue(d, 5, 1)) << "queued before run, delivered after";
  ASSERT_EQ(0, node.run());
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.fn", "x", 1, 1));
  EXPECT_TRUE(eventually([] { return gFnCalls == 2; }));
}

// A message that does not fit the queue (512 records) is refused, not
// reported as queued.
TEST_F(AdapterTest, QueueingIntoAFullQueueFails) {
  NodeAdapter node("node.full", countingReceiver);
  char d[] = "m";
  hu::LogCapture cap;
  for (int i = 0; i < 512; i++) ASSERT_EQ(0, node.addQueue(d, 1, 12)) << i;
  EXPECT_EQ(-1, node.addQueue(d, 1, 12));
  EXPECT_TRUE(cap.contains("node.full: queue full"));
  EXPECT_EQ(512, node.getQueue()->getSize());
}

}  // namespace

namespace {

hu::test::ForkServer gForks;

// A receiver held until the test lets it go; both kinds of receiver.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  bool in = false, release = false;
  void hold() {
    std::unique_lock<std::mutex> l(mu);
    in = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  }
  bool waitIn() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return in; });
  }
  void letGo() {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
};
Held* gHeld = nullptr;
std::atomic<int> gHeldLater{0};
int heldFunction(void* data, unsigned length, int) {
  if (std::string(static_cast<const char*>(data), length) == "hold") {
    gHeld->hold();
  } else {
    gHeldLater++;
  }
  return 0;
}

NodeAdapter* gSelfDeleting = nullptr;
std::atomic<bool> gSelfDeleted{false};
int selfDeletingFunction(void*, unsigned, int) {
  delete gSelfDeleting;
  gSelfDeleted = true;
  return 0;
}

}  // namespace

// Deleted while its receiver runs, for longer than any stop waits: an
// adapter (a receiver object or function) or a plain node is freed only
// once the receiver has returned, and says each second that it waits, with
// the node's name. Messages that wait behind the receiver's (queued by the
// adapter, or read by the plain node) are not delivered once the delete
// began; the adapter says how many it dropped.
TEST_F(AdapterTest, DeletedWhileItsReceiverRunsItWaitsForIt) {
  enum Kind { kObject, kFunction, kPlainNode };
  const struct {
    const char* what;
    Kind kind;
    const char* line;
  } cases[] = {
      {"an adapter with a receiver object", kObject, "node node.held: waiting for its receiver to return"},
      {"an adapter with a receiver function", kFunction, "node node.held: waiting for its receiver to return"},
      {"a plain node", kPlainNode, "node node.held: waiting for its listener to end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hu::VirtualClock clock;
    hu::LogCapture cap;
    Held held;
    gHeld = &held;
    Recorder r;
    r.onMessage = [&](const Got& g) {
      if (g.data == "hold") held.hold();
    };
    gHeldLater = 0;
    std::function<void()> destroy;
    NodeAdapter* adapter = nullptr;
    if (c.kind == kPlainNode) {
      auto* node = new LocalNode("node.held", &r);
      ASSERT_EQ(0, node->run());
      ASSERT_TRUE(r.waitCount(1)) << "listening";
      destroy = [node] { delete node; };
    } else {
      auto* node = c.kind == kFunction ? new NodeAdapter("node.held", heldFunction) : new NodeAdapter("node.held", &r);
      ASSERT_EQ(0, node->run());
      adapter = node;
      destroy = [node] { delete node; };
    }
    ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.held", "hold", 4, 12));
    ASSERT_TRUE(held.waitIn());
    // Behind it: queued by the adapter, or waiting for the plain node (its
    // backlog holds a few).
    const int later = adapter ? 5 : 2;
    for (int i = 0; i < later; i++)
      ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.held", "later", 5, 12));
    if (adapter) {
      ASSERT_TRUE(eventually([&] { return adapter->getQueue()->getSize() == later; }));
    }
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
      destroy();
      deleted = true;
    });
    const auto lines = [&] { return cap.find(c.line).size(); };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lines() < 7 && !deleted && std::chrono::steady_clock::now() < until) {
      clock.wait_sleepers(1, 1000);
      clock.advance_ms(1000);
    }
    EXPECT_GE(lines(), 7u) << "a line each second, well past 5 s";
    EXPECT_FALSE(deleted) << "freed under its running receiver";
    held.letGo();
    deleter.join();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(-1, NodeNetwork::sendNodeMessage("node.held", "x", 1, 12));
    for (const Got& g : r.all()) EXPECT_NE("later", g.data) << "delivered after the delete began";
    EXPECT_EQ(0, gHeldLater.load()) << "delivered after the delete began";
    if (adapter) {
      EXPECT_TRUE(cap.contains("node node.held: stopped; 5 queued messages dropped"));
    }
    gHeld = nullptr;
  }
}

// A stop from another thread, a stop from the receiver and a close message,
// each while the receiver is inside with messages queued behind it: the
// receiver's call returns, nothing queued is delivered after the stop
// began, and the count dropped is logged once.
TEST_F(AdapterTest, StoppedWhileItsReceiverRunsDeliversNothingQueued) {
  enum How { kStopOutside, kStopInside, kCloseMessage };
  const struct {
    const char* what;
    How how;
  } cases[] = {
      {"a stop from another thread", kStopOutside},
      {"a stop from the receiver", kStopInside},
      {"a close message", kCloseMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hu::LogCapture cap;
    Held held;
    Recorder r;
    NodeAdapter node("node.stopheld", &r);
    r.onMessage = [&](const Got& g) {
      if (g.data != "hold") return;
      held.hold();
      if (c.how == kStopInside) node.stop();
    };
    ASSERT_EQ(0, node.run());
    ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.stopheld", "hold", 4, 12));
    ASSERT_TRUE(held.waitIn());
    for (int i = 0; i < 5; i++)
      ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.stopheld", "later", 5, 12));
    ASSERT_TRUE(eventually([&] { return node.getQueue()->getSize() == 5; }));
    std::thread stopper;
    std::atomic<bool> stopped{false};
    if (c.how == kStopOutside) {
      stopper = std::thread([&] { stopped = node.stop(-1); });
    } else if (c.how == kCloseMessage) {
      ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.stopheld", nullptr, 0, NBUS_MSG_CLOSE));
    }
    if (c.how != kStopInside) {
      // The listener has ended (its socket is gone) before the receiver returns.
      ASSERT_TRUE(eventually([] { return NodeNetwork::sendNodeMessage("node.stopheld", "probe", 5, 12) != 0; }));
    }
    held.letGo();
    if (stopper.joinable()) {
      stopper.join();
      EXPECT_TRUE(stopped);
    }
    ASSERT_TRUE(eventually([&] { return node.isExited(); }));
    // Five, and any probe the listener took before the stop reached it.
    EXPECT_TRUE(cap.contains("node node.stopheld: stopped; ") && cap.contains(" queued messages dropped"));
    EXPECT_EQ(1u, cap.find("queued messages dropped").size()) << "logged once";
    for (const Got& g : r.all()) EXPECT_EQ("hold", g.data) << "delivered after the stop began";
  }
}

// A receiver that deletes its own adapter or plain node: the delete does
// not wait for itself, the thread that called the receiver touches nothing
// of the node after it and frees the rest as it ends (the descriptors come
// back), nothing more reaches the receiver, and the name is free. A plain
// node is deleted on a message (while a second one waits to be read) or on
// its ready notice, which may come before its run has returned.
TEST_F(AdapterTest, DeletedFromItsOwnReceiver) {
  enum Kind { kAdapterObject, kAdapterFunction, kPlainNode, kPlainNodeAtReady };
  const struct {
    const char* what;
    Kind kind;
  } cases[] = {
      {"an adapter's receiver object", kAdapterObject},
      {"an adapter's receiver function", kAdapterFunction},
      {"a plain node's receiver, a second message waiting", kPlainNode},
      {"a plain node's receiver at its ready notice", kPlainNodeAtReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fds = hu::test::process_fds(getpid());
    gSelfDeleted = false;
    Held secondSent;
    std::atomic<LocalNode*> created{nullptr};
    Recorder r;
    if (c.kind == kAdapterObject || c.kind == kAdapterFunction) {
      r.onMessage = [&](const Got&) {
        delete gSelfDeleting;
        gSelfDeleted = true;
      };
      gSelfDeleting = c.kind == kAdapterFunction ? new NodeAdapter("node.selfdelete", selfDeletingFunction)
                                                 : new NodeAdapter("node.selfdelete", &r);
      ASSERT_EQ(0, gSelfDeleting->run());
      ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.selfdelete", "bye", 3, 12));
    } else {
      r.onMessage = [&](const Got& g) {
        if (c.kind == kPlainNodeAtReady ? g.type != NBUS_MSG_READY : g.data != "bye") return;
        if (c.kind == kPlainNode) secondSent.hold();
        LocalNode* self = nullptr;
        while (!(self = created.load())) std::this_thread::yield();
        delete self;
        gSelfDeleted = true;
      };
      auto* node = new LocalNode("node.selfdelete", &r);
      created = node;
      ASSERT_EQ(0, node->run());
      if (c.kind == kPlainNode) {
        ASSERT_TRUE(r.waitCount(1)) << "listening";
        ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.selfdelete", "bye", 3, 12));
        ASSERT_TRUE(secondSent.waitIn());
        // Accepted by the kernel while the receiver runs: it waits to be read.
        EXPECT_EQ(0, NodeNetwork::sendNodeMessage("node.selfdelete", "late", 4, 12));
        secondSent.letGo();
      }
    }
    ASSERT_TRUE(eventually([] { return gSelfDeleted.load(); }, 20000));
    EXPECT_TRUE(eventually([&] { return hu::test::process_fds(getpid()) == fds; }, 20000))
        << "descriptors left: " << hu::test::process_fd_targets(getpid());
    EXPECT_EQ(-1, NodeNetwork::sendNodeMessage("node.selfdelete", "x", 1, 12));
    for (const Got& g : r.all()) EXPECT_NE("late", g.data) << "handed out after the delete";
    Recorder next;
    NodeAdapter again("node.selfdelete", &next);
    EXPECT_EQ(0, again.run());
    EXPECT_EQ(0, NodeNetwork::sendNodeMessage("node.selfdelete", "again", 5, 12));
    EXPECT_TRUE(next.waitCount(1));
  }
}

namespace {
struct Quiet : INode {
  int nodeCallback(void*, unsigned, int) override { return 0; }
};
int takeNode(const char* name) {
  static Quiet quiet;
  auto* node = new NodeAdapter(name, &quiet);  // kept for the life of the process
  return node->run() == 0 ? 0 : EADDRINUSE;
}
}  // namespace

// Processes that start a node on one path at once: exactly one runs it,
// every round, whether the path is free or a dead node's file is there; a
// live node keeps its name and its messages.
TEST_F(AdapterTest, OneOfTheProcessesStartingAPathNodeGetsIt) {
  enum Before { kNothing, kDeadNodesFile, kLiveNode };
  const struct {
    const char* what;
    Before before;
  } cases[] = {
      {"nothing there", kNothing},
      {"a dead node's socket file", kDeadNodesFile},
      {"a live node", kLiveNode},
  };
  constexpr int kRounds = 3, kRacers = 8;
  ASSERT_EQ(0, hu_mkdirs("/data/storm", 0755));
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; round++) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      const std::string name = "/data/storm/m." + std::to_string((int)c.before) + "." + std::to_string(round);
      hu::test::NameRace race(gForks, takeNode);
      pid_t live = 0;
      if (c.before != kNothing) {
        const pid_t first = race.holder(name);
        ASSERT_GT(first, 0);
        if (c.before == kDeadNodesFile)
          race.kill_client(first);
        else
          live = first;
      }
      const auto got = race.race(name, kRacers);
      ASSERT_EQ(got.size(), (size_t)kRacers);
      std::vector<pid_t> winners;
      for (const auto& r : got)
        if (r.result == 0) winners.push_back(r.pid);
      const pid_t listener = hu_local_listener_pid(name.c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
      if (live) {
        EXPECT_TRUE(winners.empty()) << winners.size() << " took a live node's name";
        EXPECT_EQ(listener, live);
      } else {
        ASSERT_EQ(winners.size(), 1u) << "the node went to " << winners.size() << " live processes";
        EXPECT_EQ(listener, winners[0]);
      }
    }
  }
}
