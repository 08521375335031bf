#pragma once
// Fakes of the bus's outside peers, for tests (in process) and the bench
// (as programs): the bus service and the host of a router port.
#include <husim/record.h>
#include <nbus/NodeBus.h>
#include <nbus/NodePort.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

namespace nbussim {

struct Message {
  int type;
  std::string data;
};

// The bus service: records joined nodes, forgets dropped ones, answers node
// lists to the requesting node and passes broadcasts on to the joined nodes.
// What it got is recorded (the newest, see setRecordLimit).
class FakeBusService : public INode {
 public:
  explicit FakeBusService(const char* name = NBUS_DEFAULT_SERVICE);
  ~FakeBusService() override;

  int start();  // 0 once the service node listens
  void stop();

  std::vector<Message> received();
  // Messages since the start, kept in received() or not.
  uint64_t receivedCount();
  void setRecordLimit(size_t n);  // 0 keeps none
  std::vector<std::string> joined();
  std::string defaultNode();
  // Waits (real time) until pred() holds under the service's lock.
  bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);
  bool waitReceived(size_t count, int timeoutMs = 5000);
  // Called with a one-line description of each request handled.
  void setReporter(std::function<void(const std::string&)> reporter);

  int nodeCallback(void* data, unsigned length, int type) override;

  // Direct access for waitUntil predicates (hold no other lock).
  const hu::sim::Record<Message>& receivedLocked() const { return mReceived; }
  const std::vector<std::string>& joinedLocked() const { return mJoined; }

 private:
  void handleControl(NBUSXML& request);
  void report(const std::string& line);

  NodeAdapter mAdapter;
  pthread_mutex_t mLock;
  pthread_cond_t mCond;
  hu::sim::Record<Message> mReceived;
  std::vector<std::string> mJoined;
  std::string mDefault;
  std::function<void(const std::string&)> mReporter;
};

// A router host: owns a node adapter into which a NodePort pushes the
// packets it reads from its TCP peer; records type-0 packets (the newest,
// see setRecordLimit).
class FakeRouterHost : public NodePortOwner, public INode {
 public:
  explicit FakeRouterHost(const char* ownerNode = "nbus.sim.routerhost");
  ~FakeRouterHost() override;

  int connect(const char* ipv4Text, int port);
  int start();  // owner node, then the port and its router node
  void stop();

  std::vector<std::string> packets();
  // Waits until `count` packets came since the start, kept or not.
  bool waitPackets(size_t count, int timeoutMs = 5000);
  void setRecordLimit(size_t n);  // 0 keeps none
  std::string routerName();
  NodePort& port() { return mPort; }
  void setReporter(std::function<void(const std::string&)> reporter);

  NodeAdapter* getOwnerAdapter() override { return &mAdapter; }
  void setRouterName(const char* name) override;
  int nodeCallback(void* data, unsigned length, int type) override;

 private:
  NodeAdapter mAdapter;
  NodePort mPort;
  pthread_mutex_t mLock;
  pthread_cond_t mCond;
  hu::sim::Record<std::string> mPackets;
  std::string mRouterName;
  std::function<void(const std::string&)> mReporter;
};

}  // namespace nbussim
