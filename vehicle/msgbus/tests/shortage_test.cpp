// The bus's constructors and starts when memory or descriptors run short:
// each answers its error (null, -1, a record without data) and keeps
// nothing; none lets an exception out, hangs or keeps a lock. And calls
// that come while an adapter stops are refused.
#include "helpers.h"

#include <nbus/NodePort.h>

#include <arpa/inet.h>
#include <cutils/sockets.h>
#include <sys/un.h>
#include <fcntl.h>
#include <hu/failalloc.h>
#include <hu/testproc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>

using namespace bustest;

namespace {

// Until the threads and descriptors of the process are back to `fds` and
// `tasks` (a failed start's threads end on their own).
void expectNothingKept(int fds, int tasks, const std::string& what) {
  EXPECT_TRUE(eventually([&] { return hu::test::process_fds(getpid()) == fds; }, 10000))
      << what << ": descriptors left: " << hu::test::process_fd_targets(getpid());
  EXPECT_TRUE(eventually([&] { return hu::test::process_threads() == tasks; }, 10000))
      << what << ": " << hu::test::process_threads() - tasks << " threads left";
}

// A receiver that allocates nothing (it may be called while allocations fail).
struct Counter : INode {
  std::atomic<int> ready{0}, messages{0};
  int nodeCallback(void*, unsigned, int type) override {
    (type == NBUS_MSG_READY ? ready : messages)++;
    return 0;
  }
};

// A node runs: a message sent to it arrives.
void expectServes(const char* name, Counter& rec, const std::string& what) {
  const int before = rec.messages;
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage(name, "ping", 4, 12)) << what;
  EXPECT_TRUE(eventually([&] { return rec.messages > before; })) << what;
}

class BusShortage : public BusTest {
 protected:
  void SetUp() override { hu::test::start_hang_guard(); }
};

// Constructors with each of their allocations failing: the object is
// whole or answers its error, and is destroyed without a trace. Built in
// place: the object's own block is the caller's allocation, not its.
TEST_F(BusShortage, ConstructorsWithAnAllocationFailing) {
  struct Case {
    const char* what;
    std::function<void*(void* at)> make;  // builds in `at`; the object
    std::function<void(void* object)> checkAndDestroy;
  };
  alignas(64) static unsigned char storage[sizeof(NodePort) + sizeof(NodeAdapter) + 4096];
  Recorder rec;
  const Case cases[] = {
      {"NodeAdapter(name, receiver)",
       [&](void* at) -> void* { return new (at) NodeAdapter("node.ctor", &rec); },
       [&](void* o) {
         auto* a = static_cast<NodeAdapter*>(o);
         const size_t got = rec.all().size();
         char d[] = "queued";
         const int q = a->addQueue(d, 6, 12);
         const int r = a->run();
         EXPECT_EQ(q, r) << "a queue that was not made refuses, and so does the run";
         if (r == 0) {
           EXPECT_TRUE(rec.waitCount(got + 1));
         }
         a->~NodeAdapter();
       }},
      {"LocalNode(name, receiver)",
       [&](void* at) -> void* { return new (at) LocalNode("node.ctor.local", &rec); },
       [&](void* o) {
         auto* n = static_cast<LocalNode*>(o);
         const size_t got = rec.all().size();
         // Its ready notice, unless it could not keep what its listener shares.
         if (n->run() == 0) {
           EXPECT_TRUE(rec.waitCount(got + 1));
         }
         n->~LocalNode();
       }},
      {"NBUS_CMD_QUEUE(8)", [](void* at) -> void* { return new (at) NBUS_CMD_QUEUE(8); },
       [](void* o) {
         auto* q = static_cast<NBUS_CMD_QUEUE*>(o);
         NBUS_CMD r(4);
         EXPECT_EQ(q->ok() ? 1 : 8, q->push(r));
         EXPECT_EQ(q->ok() ? 1 : 0, q->getSize());
         q->~NBUS_CMD_QUEUE();
       }},
      {"NBUS_CMD_STACK(8)", [](void* at) -> void* { return new (at) NBUS_CMD_STACK(8); },
       [](void* o) {
         auto* s = static_cast<NBUS_CMD_STACK*>(o);
         NBUS_CMD r(4);
         EXPECT_EQ(s->ok() ? 1 : 8, s->push(r));
         s->~NBUS_CMD_STACK();
       }},
      {"NBUS_CMD(16)", [](void* at) -> void* { return new (at) NBUS_CMD(16); },
       [](void* o) {
         auto* r = static_cast<NBUS_CMD*>(o);
         EXPECT_EQ(r->data ? 16 : 0, r->size);
         r->~NBUS_CMD();
       }},
      {"NodePort()", [](void* at) -> void* { return new (at) NodePort(); },
       [](void* o) { static_cast<NodePort*>(o)->~NodePort(); }},
  };
  for (const Case& c : cases) {
    const int fds = hu::test::process_fds(getpid());
    const int tasks = hu::test::process_threads();
    const long made = hu::test::walk_failing_allocations(
        c.what, [&] { return c.make(storage); },
        [&](long, bool, void* o) {
          if (o) c.checkAndDestroy(o);
        });
    EXPECT_GT(made, 0) << c.what;
    expectNothingKept(fds, tasks, c.what);
  }
}

// Factories and plain functions: null or a whole object, 0 from the plain
// functions, never an exception.
TEST_F(BusShortage, FactoriesAndPlainFunctionsWithAnAllocationFailing) {
  Recorder rec;
  char data[] = "x";
  struct Case {
    const char* what;
    std::function<int()> call;  // 0: answered as it should
  } cases[] = {
      {"NodeBus::createLocalNodeAdapter",
       [&] {
         std::unique_ptr<NodeAdapter> a(NodeBus::createLocalNodeAdapter("node.made", &rec));
         return 0;
       }},
      {"NodeBus::getServiceInterface",
       [] {
         std::unique_ptr<INodeBusService> s(NodeBus::getServiceInterface("svc.made"));
         return s && strcmp(s->getServiceName(), "svc.made") != 0 ? -1 : 0;
       }},
      {"NodeBus::getDefaltServiceInterface",
       [] {
         std::unique_ptr<INodeBusService> s(NodeBus::getDefaltServiceInterface());
         return s && strcmp(s->getServiceName(), NBUS_DEFAULT_SERVICE) != 0 ? -1 : 0;
       }},
      {"Lock::createMutex(true)",
       [] {
         pthread_mutex_t* m = Lock::createMutex(true);
         if (!m) return 0;
         const int held = pthread_mutex_trylock(m) == EBUSY ? 0 : -1;
         Lock::deleteMutex(m);
         return held;
       }},
      // No service runs here: a join is refused, never answered 0.
      {"INodeBusService::join", [&] {
         IDefaultNodeBusService s;
         LocalNode n("node.joining", nullptr);
         return s.join(&n) == -1 ? 0 : 1;
       }},
      {"nbus_join", [] { return nbus_join("node.plain", "svc.none") == -1 ? 0 : 1; }},
      {"nbus_drop", [] { return nbus_drop("node.plain", nullptr); }},
      {"nbus_cast", [&] { return nbus_cast("node.none", data, 1); }},
  };
  for (const auto& c : cases) {
    const int fds = hu::test::process_fds(getpid());
    const long made = hu::test::walk_failing_allocations(
        c.what, c.call, [&](long n, bool, int r) { EXPECT_EQ(0, r) << c.what << ", allocation " << n; });
    EXPECT_GE(made, 0) << c.what;
    EXPECT_EQ(fds, hu::test::process_fds(getpid())) << c.what;
  }
}

// A node-list reply that cannot be read for want of memory ends nothing:
// the dispatcher goes on with the next message.
TEST_F(BusShortage, ParsingWithAnAllocationFailing) {
  const std::string reply =
      "<?xml version=\"1.0\"?><nodebus type=\"2\" id=\"2\" node=\"n\" syncid=\"7\" buffer=\"0x00000007\">"
      "<node>a</node><node>b</node></nodebus>";
  const long made = hu::test::walk_failing_allocations(
      "XMLParser::parseXML",
      [&]() -> IXML* {
        std::unique_ptr<XMLParser> p(XMLParser::getInstance());
        return p ? p->parseXML(reply.data(), (int)reply.size()) : nullptr;
      },
      [](long, bool failed, IXML* x) {
        if (!failed) {
          ASSERT_NE(nullptr, x);
          EXPECT_EQ(2u, static_cast<NBUSXML*>(x)->nodes().size());
        }
        delete x;
      });
  EXPECT_GT(made, 0);
}

// The starts with each of their allocations failing, and with the
// descriptor limit at the lowest free descriptor plus 0 to 5: 0 and a node
// that serves, or -1 with no thread, descriptor or name left, and the next
// start works. None waits for ever.
TEST_F(BusShortage, StartsShortOfMemoryOrDescriptors) {
  enum Kind { kAdapter, kPlainNode };
  const struct {
    const char* what;
    Kind kind;
  } cases[] = {{"NodeAdapter::run", kAdapter}, {"LocalNode::run", kPlainNode}};
  for (const auto& c : cases) {
    const char* name = "node.short";
    const int fds = hu::test::process_fds(getpid());
    const int tasks = hu::test::process_threads();
    Counter rec;
    std::unique_ptr<NodeAdapter> adapter;
    std::unique_ptr<LocalNode> node;
    // A plain node's run returns once it listens or its listener could not.
    const auto start = [&]() -> int { return c.kind == kAdapter ? adapter->run() : node->run(); };
    const auto fresh = [&] {
      adapter.reset(c.kind == kAdapter ? new NodeAdapter(name, &rec) : nullptr);
      node.reset(c.kind == kPlainNode ? new LocalNode(name, &rec) : nullptr);
    };
    // What a start gave: the node serves, or it ended and kept nothing.
    const auto check = [&](const std::string& at, int r) {
      if (r == 0) {
        expectServes(name, rec, at);
      } else {
        if (c.kind == kAdapter) {
          EXPECT_EQ(nullptr, adapter->getNode()) << at;
          EXPECT_FALSE(adapter->isExited()) << at << ": a failed run leaves the adapter as built";
        }
        EXPECT_EQ(-1, NodeNetwork::sendNodeMessage(name, "x", 1, 12)) << at;
        if (c.kind == kAdapter) {
          // The adapter itself may run again.
          expectNothingKept(fds, tasks, at);
          ASSERT_EQ(0, adapter->run()) << at << ": the second run";
          expectServes(name, rec, at + ", the second run");
        }
      }
      adapter.reset();
      node.reset();
      expectNothingKept(fds, tasks, at);
      fresh();
    };
    fresh();
    const long made = hu::test::walk_failing_allocations(
        c.what, start, [&](long n, bool, int r) { check(std::string(c.what) + ", allocation " + std::to_string(n), r); });
    EXPECT_GT(made, 0) << c.what;
    hu::test::walk_descriptor_limits(
        c.what, start, [&](int extra, int r) { check(std::string(c.what) + ", " + std::to_string(extra) + " free", r); });
    adapter.reset();
    node.reset();
  }
}

// The router port's start, its router node and threads, short of memory:
// 0 with the router listening, or -1 with nothing running.
TEST_F(BusShortage, PortStartShortOfMemory) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(server, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(server, 64));
  ASSERT_EQ(0, getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len));
  const int port = ntohs(addr.sin_port);
  const int fds = hu::test::process_fds(getpid());
  const int tasks = hu::test::process_threads();
  std::unique_ptr<NodePort> p(new NodePort);
  ASSERT_GE(p->connect("127.0.0.1", port), 0);
  const long made = hu::test::walk_failing_allocations(
      "NodePort::run",
      [&] {
        return p->run();
      },
      [&](long n, bool, int r) {
        const std::string at = "allocation " + std::to_string(n);
        if (r == 0) {
          EXPECT_EQ(0, NodeNetwork::sendNodeMessage(NBUS_ROUTER_NODE, "x", 1, 1)) << at;
        } else {
          EXPECT_EQ(-1, NodeNetwork::sendNodeMessage(NBUS_ROUTER_NODE, "x", 1, 1)) << at;
        }
        p.reset();
        int peer;
        while ((peer = accept(server, nullptr, nullptr)) >= 0) close(peer);
        expectNothingKept(fds, tasks, at);
        p.reset(new NodePort);
        ASSERT_GE(p->connect("127.0.0.1", port), 0);
      });
  EXPECT_GT(made, 0);
  p.reset();
  close(server);
}

// What the socket bridge of these tests hands over.
std::atomic<int> gBridged{0};
std::atomic<bool> gBridgeEnded{false};
void bridged(void* data, int length) {
  gBridged++;
  if (length == 4 && memcmp(data, "EXIT", 4) == 0) gBridgeEnded = true;
}

// Raw bytes to a node's or a bridge's socket; false when it cannot be reached.
bool sendRaw(const char* name, const char* bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  socklen_t len;
  bool ok = fd >= 0 && hu_abstract_addr(name, &addr, &len) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            send(fd, bytes, strlen(bytes), MSG_NOSIGNAL) == (ssize_t)strlen(bytes);
  if (fd >= 0) close(fd);
  return ok;
}

// Each start of the bus with each of its allocations, then each of its
// thread starts failing in turn, and with its name held by a live node of
// another owner: 0 only for what is reached (a message sent to its name
// arrives), else -1 (0 from the bridge) with no thread, descriptor or name
// kept; never 0 for a node or bridge whose listener could not be made,
// start or listen.
TEST_F(BusShortage, StartsWithAnAllocationOrThreadFailingOrTheirNameHeld) {
  Counter rec;
  std::unique_ptr<NodeAdapter> adapter;
  std::unique_ptr<LocalNode> node;
  char bridgeName[] = "node.bridge.short";
  unsigned long bridge = 0;
  struct Case {
    const char* what;
    const char* name;
    std::function<void()> fresh;
    std::function<int()> start;  // 0: started
    std::function<bool()> reached;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"NodeAdapter::run", "node.short.adapter",
       [&] { adapter.reset(new NodeAdapter("node.short.adapter", &rec)); }, [&] { return adapter->run(); },
       [&] {
         const int before = rec.messages;
         return NodeNetwork::sendNodeMessage("node.short.adapter", "ping", 4, 12) == 0 &&
                eventually([&] { return rec.messages > before; });
       },
       [&] { adapter.reset(); }},
      {"LocalNode::run", "node.short.local", [&] { node.reset(new LocalNode("node.short.local", &rec)); },
       [&] { return node->run(); },
       [&] {
         const int before = rec.messages;
         return NodeNetwork::sendNodeMessage("node.short.local", "ping", 4, 12) == 0 &&
                eventually([&] { return rec.messages > before; });
       },
       [&] { node.reset(); }},
      {"bridge_create", bridgeName, [&] { gBridgeEnded = false; },
       [&] {
         bridge = bridge_create(bridgeName, bridged);
         if (bridge == 0) return -1;
         // Its start is over once it took a message or its socket closed:
         // what its thread allocates is the walk's too (nothing here
         // allocates meanwhile).
         const int before = gBridged;
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         while (gBridged == before && sendRaw(bridgeName, "ping") && std::chrono::steady_clock::now() < end)
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         return 0;
       },
       [&] {
         const int before = gBridged;
         return sendRaw(bridgeName, "ping") && eventually([&] { return gBridged > before; });
       },
       [&] {
         if (bridge != 0) {
           EXPECT_TRUE(sendRaw(bridgeName, "EXIT"));
           EXPECT_TRUE(eventually([] { return gBridgeEnded.load(); }));
         }
         bridge = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fds = hu::test::process_fds(getpid());
    const int tasks = hu::test::process_threads();
    const auto check = [&](const std::string& at, int r) {
      if (r == 0) {
        EXPECT_TRUE(c.reached()) << at << ": answered 0, not reached";
      } else {
        EXPECT_EQ(-1, NodeNetwork::sendNodeMessage(c.name, "x", 1, 12)) << at;
      }
      c.end();
      expectNothingKept(fds, tasks, at);
      c.fresh();
    };
    c.fresh();
    const long made = hu::test::walk_failing_allocations(
        c.what, c.start, [&](long n, bool, int r) { check("allocation " + std::to_string(n), r); });
    EXPECT_GT(made, 0);
    const long started = hu::test::walk_failing_thread_starts(
        c.what, c.start, [&](long n, bool, int r) { check("thread start " + std::to_string(n), r); });
    EXPECT_GT(started, 0);
    // The name held by a node of another owner, which goes on serving.
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t holder = hu::test::spawn(NBUS_NODE_BIN, {c.name}, -1, quiet, quiet);
    close(quiet);
    ASSERT_TRUE(eventually([&] { return NodeNetwork::sendNodeMessage(c.name, "x", 1, 12) == 0; }, 20000));
    EXPECT_NE(0, c.start()) << "its name held";
    c.end();
    EXPECT_EQ(0, NodeNetwork::sendNodeMessage(c.name, "x", 1, 12)) << "the holder goes on";
    hu::test::stop(holder);
    expectNothingKept(fds, tasks, "its name held");
    c.end();
  }
}

// Calls that start while an adapter stops or is deleted (its receiver held
// inside, the stop waiting for it) are refused at once, not queued to be
// dropped: a failure is never reported as success.
TEST_F(BusShortage, CallsDuringAStopAreRefused) {
  enum How { kStop, kDelete, kCloseMessage };
  const struct {
    const char* what;
    How how;
  } cases[] = {
      {"a stop from another thread", kStop},
      {"a delete from another thread", kDelete},
      {"a close message", kCloseMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::condition_variable cv;
    bool in = false, release = false;
    Recorder r;
    r.onMessage = [&](const Got&) {
      std::unique_lock<std::mutex> l(mu);
      in = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    };
    auto* node = new NodeAdapter("node.refusing", &r);
    ASSERT_EQ(0, node->run());
    ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.refusing", "hold", 4, 12));
    {
      std::unique_lock<std::mutex> l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return in; }));
    }
    std::thread closer;
    if (c.how == kStop) closer = std::thread([&] { node->stop(-1); });
    if (c.how == kDelete) closer = std::thread([&] { delete node; });
    if (c.how == kCloseMessage) {
      ASSERT_EQ(0, NodeNetwork::sendNodeMessage("node.refusing", nullptr, 0, NBUS_MSG_CLOSE));
    }
    // The stop has begun once the node's socket is gone.
    ASSERT_TRUE(eventually([] { return NodeNetwork::sendNodeMessage("node.refusing", "p", 1, 12) != 0; }));
    char d[] = "late";
    EXPECT_EQ(-1, node->addQueue(d, 4, 12)) << "queued during the stop";
    {
      std::lock_guard<std::mutex> l(mu);
      release = true;
      cv.notify_all();
    }
    if (closer.joinable()) closer.join();
    if (c.how != kDelete) {
      ASSERT_TRUE(eventually([&] { return node->isExited(); }));
      EXPECT_EQ(-1, node->addQueue(d, 4, 12)) << "queued after the stop";
      delete node;
    }
    EXPECT_EQ(1u, r.all().size());
  }
}

}  // namespace
