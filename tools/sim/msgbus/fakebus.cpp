/*
 * Plays two peers of the bus, each a node whose callback records what arrives under a mutex and
 * wakes waiting callers through a condition variable. The service side parses a message first: a
 * control request changes or lists the joined nodes, while other content is sent on to them. The
 * router side keeps the packets a port pushes into its adapter. Both call their reporter and send
 * messages with the mutex released, so handlers can call back in. A caller starts an object before
 * waiting on it, and stopping ends the adapters before the mutex goes away.
 */
#include "fakebus.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <memory>

namespace nbussim {

namespace {

// Holds the mutex for the enclosing scope. The mutexes here have default attributes and must not
// be locked twice by one thread, so code under a Locked may not call another locking method.
struct Locked {
  explicit Locked(pthread_mutex_t* m) : m(m) { pthread_mutex_lock(m); }
  ~Locked() { pthread_mutex_unlock(m); }
  pthread_mutex_t* m;
};

// The condition has to run on the clock that waitCond() reads for its deadline. Left on the
// default real-time clock, a monotonic deadline would normally look long past and each wait would
// time out at once.
void initCond(pthread_cond_t* c) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(c, &a);
  pthread_condattr_destroy(&a);
}

// Works out one absolute deadline up front, so wakeups that leave pred() false do not lengthen the
// wait. pred() is called with the mutex held.
bool waitCond(pthread_mutex_t* m, pthread_cond_t* c, int timeoutMs,
              const std::function<bool()>& pred) {
  struct timespec d;
  clock_gettime(CLOCK_MONOTONIC, &d);
  d.tv_sec += timeoutMs / 1000;
  // 1500 ms adds 1 s and 500000000 ns. If the clock stood at 700000000 ns, the sum of 1200000000
  // carries into one more second and 200000000 ns, since tv_nsec must stay below a full second.
  d.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
  if (d.tv_nsec >= 1000000000L) {
    d.tv_sec++;
    d.tv_nsec -= 1000000000L;
  }
  Locked l(m);
  while (!pred())
    if (pthread_cond_timedwait(c, m, &d) == ETIMEDOUT) break;
  // Asked again after a timeout, so a change that came just at the deadline still counts as
  // success.
  return pred();
}

std::unique_ptr<IXML> parse(const char* data, int length) {
  std::unique_ptr<XMLParser> p(XMLParser::getInstance());
  return std::unique_ptr<IXML>(p->parseXML(data, length));
}

}  // namespace

// ---- FakeBusService

FakeBusService::FakeBusService(const char* name) : mAdapter(name, static_cast<INode*>(this)) {
  pthread_mutex_init(&mLock, nullptr);
  initCond(&mCond);
}

// The adapter stops first because nodeCallback() uses the condition and the lock destroyed after
// it.
FakeBusService::~FakeBusService() {
  stop();
  pthread_cond_destroy(&mCond);
  pthread_mutex_destroy(&mLock);
}

int FakeBusService::start() { return mAdapter.run(); }
void FakeBusService::stop() { mAdapter.stop(); }

std::vector<Message> FakeBusService::received() {
  Locked l(&mLock);
  return mReceived.list();
}

uint64_t FakeBusService::receivedCount() {
  Locked l(&mLock);
  return mReceived.seen();
}

void FakeBusService::setRecordLimit(size_t n) {
  Locked l(&mLock);
  mReceived.set_limit(n);
}

std::vector<std::string> FakeBusService::joined() {
  Locked l(&mLock);
  return mJoined;
}

std::string FakeBusService::defaultNode() {
  Locked l(&mLock);
  return mDefault;
}

// pred already runs under mLock: it must read through receivedLocked() and joinedLocked(), as
// received() or joined() would lock a second time.
bool FakeBusService::waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  return waitCond(&mLock, &mCond, timeoutMs, pred);
}

// Counts from the start, not from this call; to wait for one more message, pass an earlier
// receivedCount() plus one. It works with a record limit of 0 too.
bool FakeBusService::waitReceived(size_t count, int timeoutMs) {
  return waitUntil([&] { return mReceived.seen() >= count; }, timeoutMs);
}

void FakeBusService::setReporter(std::function<void(const std::string&)> reporter) {
  Locked l(&mLock);
  mReporter = std::move(reporter);
}

// Copies the reporter under the lock and calls it outside, so it may use the service's locking
// methods or replace itself.
void FakeBusService::report(const std::string& line) {
  std::function<void(const std::string&)> r;
  {
    Locked l(&mLock);
    r = mReporter;
  }
  if (r) r(line);
}

// A message that does not parse to a bus request, malformed XML included, is treated as a
// broadcast.
int FakeBusService::nodeCallback(void* data, unsigned length, int type) {
  const char* text = static_cast<const char*>(data);
  std::unique_ptr<IXML> xml;
  // The plain functions' body: u32 1, u32 L, L bytes of XML, zeros to 2048.
  if (type == NBUS_MSG_XML && length == NBUS_PLAIN_BODY_SIZE) {
    uint32_t first, len;
    // Copied out with memcpy because the body need not be aligned for a 32-bit read; both numbers
    // are in host byte order.
    memcpy(&first, text, 4);
    memcpy(&len, text + 4, 4);
    // The two header words take 8 bytes, so the limit keeps the parser inside the body whatever
    // length the sender claims.
    if (first == 1 && len > 0 && len <= NBUS_PLAIN_BODY_SIZE - 8) xml = parse(text + 8, (int)len);
  } else if (type == NBUS_MSG_XML && length >= 5 && memcmp(text, "<?xml", 5) == 0) {
    xml = parse(text, (int)length);
  }
  if (xml && xml->kind == XML_NODEBUS) {
    handleControl(*static_cast<NBUSXML*>(xml.get()));
  } else {
    // Works on a copy of the list, so no lock is held while sending. A failed delivery does not
    // stop the rest, and a sender that has joined gets its own broadcast.
    std::vector<std::string> targets = joined();
    for (const std::string& node : targets)
      NodeNetwork::sendNodeMessage(node.c_str(), data, length, type);
    report("broadcast type " + std::to_string(type) + ", " + std::to_string(length) +
           " bytes to " + std::to_string(targets.size()) + " node(s)");
  }
  {
    // Recorded only after the message was handled: a caller woken by waitReceived() already finds
    // the join, drop or broadcast done.
    Locked l(&mLock);
    mReceived.add(Message{type, std::string(text, length)});
    pthread_cond_broadcast(&mCond);
  }
  return 0;
}

// Each branch closes its lock scope before report(), which takes the same lock.
void FakeBusService::handleControl(NBUSXML& req) {
  std::string node = req.node;
  if (req.type == 1 && req.id == NBUS_REQ_JOIN) {
    {
      Locked l(&mLock);
      // A repeated join keeps the node's one entry and its place, but is still reported.
      bool known = false;
      for (auto& n : mJoined) known = known || n == node;
      if (!known) mJoined.push_back(node);
    }
    report("join " + node);
  } else if (req.type == 1 && req.id == NBUS_REQ_DROP) {
    {
      Locked l(&mLock);
      for (auto it = mJoined.begin(); it != mJoined.end();)
        it = *it == node ? mJoined.erase(it) : it + 1;
    }
    report("drop " + node);
  } else if (req.type == 1 && req.id == NBUS_REQ_LIST) {
    NBUSXML reply;
    reply.type = 2;
    reply.id = 2;
    reply.setNode(req.node);
    reply.syncid = req.syncid;
    memcpy(reply.buffer, req.buffer, sizeof reply.buffer);
    std::vector<std::string> names = joined();
    for (auto& n : names) reply.addNode(n.c_str());
    char* text = reply.toXML();
    // A list past the bus's message bound renders empty (logged): nothing is
    // sent, and the asker's wait ends in its failure, never in an empty list.
    int r = -1;
    if (text[0])
      r = NodeNetwork::sendNodeMessage(req.node, text, (unsigned)strlen(text), NBUS_MSG_XML);
    report("list for " + node + ": " + std::to_string(names.size()) + " node(s)" +
           (!text[0] ? ", too long to send" : r == 0 ? "" : ", reply not delivered"));
    delete[] text;
  } else if (req.type == 0 && req.id == NBUS_REQ_SET_DEFAULT) {
    {
      Locked l(&mLock);
      mDefault = node;
    }
    report("default node " + node);
  } else {
    report("unknown request type " + std::to_string(req.type) + " id " + std::to_string(req.id));
  }
}

// ---- FakeRouterHost

FakeRouterHost::FakeRouterHost(const char* ownerNode)
    : mAdapter(ownerNode, static_cast<INode*>(this)) {
  pthread_mutex_init(&mLock, nullptr);
  initCond(&mCond);
  mPort.setOwner(this);
}

FakeRouterHost::~FakeRouterHost() {
  stop();
  pthread_cond_destroy(&mCond);
  pthread_mutex_destroy(&mLock);
}

int FakeRouterHost::connect(const char* ipv4Text, int port) { return mPort.connect(ipv4Text, port); }

// The owner adapter runs before the port that pushes packets into it. If the port fails, the
// adapter keeps running until stop() or the destructor.
int FakeRouterHost::start() {
  if (mAdapter.run() != 0) return -1;
  return mPort.run();
}

// Reverse of start(): the source of packets ends before the adapter that receives them.
void FakeRouterHost::stop() {
  mPort.stop();
  mAdapter.stop();
}

std::vector<std::string> FakeRouterHost::packets() {
  Locked l(&mLock);
  return mPackets.list();
}

bool FakeRouterHost::waitPackets(size_t count, int timeoutMs) {
  return waitCond(&mLock, &mCond, timeoutMs, [&] { return mPackets.seen() >= count; });
}

void FakeRouterHost::setRecordLimit(size_t n) {
  Locked l(&mLock);
  mPackets.set_limit(n);
}

std::string FakeRouterHost::routerName() {
  Locked l(&mLock);
  return mRouterName;
}

void FakeRouterHost::setReporter(std::function<void(const std::string&)> reporter) {
  Locked l(&mLock);
  mReporter = std::move(reporter);
}

void FakeRouterHost::setRouterName(const char* name) {
  Locked l(&mLock);
  mRouterName = name ? name : "";
}

// Messages of other types are accepted but neither recorded nor reported. The reporter runs after
// the unlock and gets its own copy of the packet.
int FakeRouterHost::nodeCallback(void* data, unsigned length, int type) {
  if (type != NBUS_MSG_ROUTER_PACKET) return 0;
  std::function<void(const std::string&)> r;
  {
    Locked l(&mLock);
    mPackets.emplace(static_cast<const char*>(data), length);
    pthread_cond_broadcast(&mCond);
    r = mReporter;
  }
  if (r) r(std::string(static_cast<const char*>(data), length));
  return 0;
}

}  // namespace nbussim
