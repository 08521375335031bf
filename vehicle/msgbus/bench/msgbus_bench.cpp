// Throughput and latency of the bus, and the cost of its control XML. The
// message benchmarks count the socket system calls of the process per
// message (sends_per_msg, reads_per_msg and other_per_msg: connect, accept,
// close, socket options, poll), sender and receiver together; msgbus_dbus_bench
// runs the same workloads over D-Bus. A cast's latency (to a node adapter,
// whose receiver runs on its dispatcher, and to a plain node, whose receiver
// runs on its listener) is set beside its limit on the machine: the same
// wire pattern bare (BM_BareSocketPatternLatency). Node lists report their
// cost per node ("per_node") at 10 and 1,000 nodes.
#include "../src/internal.h"
#include "measure.h"

#include <nbus/NodeBus.h>
#include <nbus/NodePort.h>

#include <fakebus.h>

#include <benchmark/benchmark.h>
#include <cutils/sockets.h>
#include <nbus/Node.h>
#include <sys/un.h>
#include <hu/logcapture.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Counts deliveries; a waiter can block until a count is reached. The
// waiter is woken after the lock is let go, so it does not wake only to
// wait for the lock (calls of the bench's own, not of the bus).
class Counter : public INode {
 public:
  int nodeCallback(void*, unsigned, int) override {
    {
      std::lock_guard<std::mutex> l(mu);
      count++;
      stamp = std::chrono::steady_clock::now();
    }
    cv.notify_all();
    return 0;
  }
  void waitFor(long n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return count >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  long count = 0;
  std::chrono::steady_clock::time_point stamp;
};

// A node reading several messages per connection, for the cached sender:
// the bus's frame reader cuts them out of the stream.
class StreamReader {
 public:
  explicit StreamReader(const char* name) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    NodeNetwork::bindLocalSocketToName(fd, name);
    NodeNetwork::listenOnSocket(fd, 4);
    thread = std::thread([this] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      nbus::FrameReader reader(c, 1 << 20);
      for (;;) {
        nbus::FrameReader::Result r = reader.next();
        if (r == nbus::FrameReader::kEnd || r == nbus::FrameReader::kTooLong) break;
        std::lock_guard<std::mutex> l(mu);
        frames++;
        cv.notify_all();
      }
      close(c);
    });
  }
  ~StreamReader() {
    shutdown(fd, SHUT_RDWR);
    thread.join();
    close(fd);
  }
  void waitFor(long n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return frames >= n; });
  }
  int fd;
  std::mutex mu;
  std::condition_variable cv;
  long frames = 0;
  std::thread thread;
};

std::string uniqueName(const char* base) {
  static int n = 0;
  return std::string(base) + "." + std::to_string(getpid()) + "." + std::to_string(n++);
}

void BM_MessagePerConnection(benchmark::State& state) {
  Counter counter;
  std::string name = uniqueName("bench.node");
  NodeAdapter node(name.c_str(), &counter);
  node.run();
  std::string msg(state.range(0), 'm');
  long sent = 0;
  syscount::CallCounter calls;
  for (auto _ : state) {
    NodeNetwork::sendNodeMessage(name.c_str(), msg.data(), msg.size(), NBUS_MSG_NOTIFY);
    sent++;
  }
  counter.waitFor(sent);
  calls.report(state, sent);
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * (long)msg.size());
}
BENCHMARK(BM_MessagePerConnection)->Arg(64)->Arg(4096)->UseRealTime();

void BM_MessageCachedConnection(benchmark::State& state) {
  std::string name = uniqueName("bench.stream");
  StreamReader reader(name.c_str());
  std::string msg(state.range(0), 'm');
  int cached = -1;
  NodeNetwork::sendNodeMessage(&cached, name.c_str(), msg.data(), msg.size(), NBUS_MSG_NOTIFY);
  reader.waitFor(1);  // connected and accepted before the count begins
  long sent = 0;
  syscount::CallCounter calls;
  for (auto _ : state) {
    NodeNetwork::sendNodeMessage(&cached, name.c_str(), msg.data(), msg.size(), NBUS_MSG_NOTIFY);
    sent++;
  }
  // Every message delivered: the rate is the pair's, not the socket buffer's.
  reader.waitFor(sent + 1);
  calls.report(state, sent);
  if (cached >= 0) close(cached);
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * (long)msg.size());
}
// Real time: the rate of the pair, whose reader is another thread.
BENCHMARK(BM_MessageCachedConnection)->Arg(64)->Arg(4096)->UseRealTime();

void BM_CastToCallbackLatency(benchmark::State& state) {
  Counter counter;
  std::string name = uniqueName("bench.latency");
  NodeAdapter node(name.c_str(), &counter);
  node.run();
  std::unique_ptr<INodeBusService> bus(NodeBus::getServiceInterface(uniqueName("bench.svc").c_str()));
  std::vector<double> us;
  char msg[] = "{\"id\":1}";
  long n = 0;
  syscount::CallCounter calls;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bus->cast(name.c_str(), msg, sizeof msg - 1, NBUS_MSG_NOTIFY);
    counter.waitFor(++n);
    std::chrono::steady_clock::time_point t1;
    {
      std::lock_guard<std::mutex> l(counter.mu);
      t1 = counter.stamp;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  calls.report(state, n);
  syscount::reportLatency(state, std::move(us));
}
BENCHMARK(BM_CastToCallbackLatency)->UseRealTime();

// The cast's wire pattern bare, its limit on this machine: a new connection
// per message (socket, connect, one send of the frame the cast sends, close)
// to a listener thread that blocks in accept, reads the frame and stamps it.
// No bus code on either side.
void BM_BareSocketPatternLatency(benchmark::State& state) {
  Counter counter;
  std::string name = uniqueName("bench.bare");
  struct sockaddr_un addr;
  socklen_t len;
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0 || hu_abstract_addr(name.c_str(), &addr, &len) != 0 ||
      bind(lfd, reinterpret_cast<struct sockaddr*>(&addr), len) != 0 || listen(lfd, 4) != 0) {
    state.SkipWithError("no listener");
    if (lfd >= 0) close(lfd);
    return;
  }
  char msg[] = "{\"id\":1}";
  unsigned char frame[8 + sizeof msg - 1];
  const uint32_t head[2] = {NBUS_MSG_NOTIFY, sizeof msg - 1};
  memcpy(frame, head, sizeof head);
  memcpy(frame + 8, msg, sizeof msg - 1);
  std::thread listener([&] {
    unsigned char buf[256];
    for (;;) {
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      size_t got = 0;
      ssize_t r;
      while (got < sizeof frame && (r = read(c, buf + got, sizeof buf - got)) > 0) got += (size_t)r;
      close(c);
      if (got == sizeof frame) counter.nodeCallback(buf + 8, got - 8, NBUS_MSG_NOTIFY);
    }
  });
  std::vector<double> us;
  long n = 0;
  syscount::CallCounter calls;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<struct sockaddr*>(&addr), len) != 0 ||
        send(s, frame, sizeof frame, MSG_NOSIGNAL) != (ssize_t)sizeof frame) {
      if (s >= 0) close(s);
      state.SkipWithError("send failed");
      break;
    }
    close(s);
    counter.waitFor(++n);
    std::chrono::steady_clock::time_point t1;
    {
      std::lock_guard<std::mutex> l(counter.mu);
      t1 = counter.stamp;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  calls.report(state, n);
  shutdown(lfd, SHUT_RDWR);
  listener.join();
  close(lfd);
  syscount::reportLatency(state, std::move(us));
}
BENCHMARK(BM_BareSocketPatternLatency)->UseRealTime();

// A cast to a plain node (LocalNode), whose receiver runs on its listener.
void BM_CastToListenerLatency(benchmark::State& state) {
  Counter counter;
  std::string name = uniqueName("bench.listener");
  LocalNode node(name.c_str(), &counter);
  node.run();
  {
    std::unique_lock<std::mutex> l(counter.mu);
    counter.cv.wait_for(l, std::chrono::seconds(10), [&] { return counter.count >= 1; });
  }
  std::unique_ptr<INodeBusService> bus(NodeBus::getServiceInterface(uniqueName("bench.svc").c_str()));
  std::vector<double> us;
  char msg[] = "{\"id\":1}";
  long n = 1;
  syscount::CallCounter calls;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bus->cast(name.c_str(), msg, sizeof msg - 1, NBUS_MSG_NOTIFY);
    counter.waitFor(++n);
    std::chrono::steady_clock::time_point t1;
    {
      std::lock_guard<std::mutex> l(counter.mu);
      t1 = counter.stamp;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  calls.report(state, n - 1);
  node.stopListening();
  node.waitDone(5000);
  syscount::reportLatency(state, std::move(us));
}
BENCHMARK(BM_CastToListenerLatency)->UseRealTime();

std::string nodeListReply(int nodes) {
  NBUSXML reply;
  reply.type = 2;
  reply.id = 2;
  reply.setNode("node.micom");
  reply.syncid = 12345;
  reply.setSharedBufferToken(12345);
  for (int i = 0; i < nodes; i++) reply.addNode(("n." + std::to_string(i)).c_str());
  std::unique_ptr<char[]> text(reply.toXML());
  return text.get();
}

void perNode(benchmark::State& state, int64_t nodes) {
  state.counters["per_node"] = benchmark::Counter(
      double(nodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseNodeListReply(benchmark::State& state) {
  std::string text = nodeListReply((int)state.range(0));
  std::unique_ptr<XMLParser> parser(XMLParser::getInstance());
  for (auto _ : state) {
    std::unique_ptr<IXML> x(parser->parseXML(text.data(), (int)text.size()));
    benchmark::DoNotOptimize(x.get());
  }
  perNode(state, state.range(0));
}
BENCHMARK(BM_ParseNodeListReply)->Arg(1)->Arg(10)->Arg(30)->Arg(1000);

void BM_RenderNodeListReply(benchmark::State& state) {
  NBUSXML reply;
  reply.type = 2;
  reply.id = 2;
  reply.setNode("node.micom");
  reply.syncid = 1;
  for (int i = 0; i < state.range(0); i++) reply.addNode(("n." + std::to_string(i)).c_str());
  for (auto _ : state) {
    std::unique_ptr<char[]> t(reply.toXML());
    benchmark::DoNotOptimize(t.get());
  }
  perNode(state, state.range(0));
}
BENCHMARK(BM_RenderNodeListReply)->Arg(1)->Arg(10)->Arg(30)->Arg(1000);

// getNodeList against the stand-in bus service holding n joined names
// (16 characters each): request, reply rendered, parsed and rendered again by
// the asking node, handed over whole.
void BM_NodeList(benchmark::State& state) {
  static nbussim::FakeBusService* service = nullptr;
  static NodeAdapter* asker = nullptr;
  static int joined = 0;
  if (!service) {
    service = new nbussim::FakeBusService;
    asker = new NodeAdapter(uniqueName("bench.asker").c_str(), new Counter);
    if (service->start() != 0 || asker->run() != 0) {
      state.SkipWithError("no service");
      return;
    }
  }
  const int n = (int)state.range(0);
  for (; joined < n; joined++) {
    char name[32];
    snprintf(name, sizeof name, "node.number.%04d", joined);
    nbus_join(name, nullptr);
  }
  service->waitUntil([&] { return (int)service->joinedLocked().size() >= n; });
  std::unique_ptr<INodeBusService> bus(NodeBus::getDefaltServiceInterface());
  delete[] bus->getNodeList(asker->getNode()->getName());  // the first after the joins
  for (auto _ : state) {
    std::unique_ptr<char[]> list(bus->getNodeList(asker->getNode()->getName()));
    const char* text = list.get();
    const char* last = strstr(text, "</nodebus>");
    if (!last || (int)std::count(text, last, '/') != n) state.SkipWithError("not whole");
  }
  perNode(state, n);
}
BENCHMARK(BM_NodeList)->Arg(10)->Arg(1000)->UseRealTime()->MinTime(0.1);

void BM_EventHeaderParseAndRender(benchmark::State& state) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><event type=\"LOG\" format=\"TXT\" length=\"512\"/>";
  std::unique_ptr<XMLParser> parser(XMLParser::getInstance());
  for (auto _ : state) {
    std::unique_ptr<IXML> x(parser->parseXML(text.data(), (int)text.size()));
    std::unique_ptr<char[]> t(x->toXML());
    benchmark::DoNotOptimize(t.get());
  }
}
BENCHMARK(BM_EventHeaderParseAndRender);

}  // namespace

int main(int argc, char** argv) {
  hu::log_set_stderr(false);
  // Keep the bench's fixed names apart from anything else on the machine.
  std::string prefix = "nbusbench." + std::to_string(getpid()) + ".";
  setenv("HU_ABSTRACT_PREFIX", prefix.c_str(), 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
