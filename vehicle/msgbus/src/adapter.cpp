// Nodes and the node adapter: coordinator (listener and queue) and
// dispatcher (delivery on its own thread).
#define LOG_TAG NBUS_LOG_TAG
#include "internal.h"

#include <nbus/Node.h>
#include <nbus/NodeXML.h>

#include <errno.h>
#include <hu/callgate.h>
#include <hu/clock.h>
#include <log/log.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace {

// Waits on cond until pred() or timeoutMs on the clock seam passed (-1: no limit).
template <typename Pred>
bool waitFor(pthread_mutex_t* mu, pthread_cond_t* cond, int timeoutMs, Pred pred) {
  const int64_t deadline = hu_clock_monotonic_ns() + (int64_t)timeoutMs * 1000000;
  pthread_mutex_lock(mu);
  while (!pred()) {
    if (timeoutMs < 0) {
      pthread_cond_wait(cond, mu);
    } else if (hu_cond_wait_until(cond, mu, deadline) == ETIMEDOUT) {
      break;
    }
  }
  bool ok = pred();
  pthread_mutex_unlock(mu);
  return ok;
}

void initMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

}  // namespace

// ---- Node, LocalNode

Node::Node() : mReceiver(nullptr) { memset(mName, 0, sizeof mName); }

struct LocalNode::Listening : ThreadShare {
  Listening() {
    memset(name, 0, sizeof name);
    pthread_mutex_init(&lock, nullptr);
    initMonotonicCond(&doneCond);
  }
  ~Listening() override {
    pthread_cond_destroy(&doneCond);
    pthread_mutex_destroy(&lock);
  }
  char name[64];      // the node's, taken at run
  int listenFd = -1;  // guarded by lock, as the fields below
  pthread_mutex_t lock;
  pthread_cond_t doneCond;
  bool done = false;
  int result = 0;
  bool launched = false;  // set before the thread starts
  bool listened = false;  // its socket listens (or did)
  // A run waiting for the listener: an orphaned listener leaves the
  // freeing to the last of them.
  int runWaiting = 0;
  bool freeByRun = false;
};

// Without memory for what its listener shares, the node never runs.
LocalNode::LocalNode() : mListening(new (std::nothrow) Listening) {
  setThreadName("LocalNode");
  mDetach = 1;
}

LocalNode::LocalNode(const char* name, INode* receiver) : LocalNode() {
  setName(name);
  mReceiver = receiver;
}

LocalNode::~LocalNode() {
  Listening* l = mListening;
  if (!l) return;
  if (l->launched && l->onThread()) {
    // Deleted by its own receiver, on the listener: it cannot be waited
    // for. It hands out nothing more, closes the socket and frees l.
    l->orphan();
    stopListening();
    return;
  }
  // Its listener uses l to the end: it is ended and waited for.
  if (l->launched) {
    stopListening();
    for (int waited = 1; !waitDone(1000); waited++)
      ALOGW("node %s: waiting for its listener to end before it is freed (%d s)", mName, waited);
  }
  delete l;
}

void LocalNode::setName(const char* name) {
  memset(mName, 0, sizeof mName);
  if (name) strncpy(mName, name, sizeof mName - 1);
}

void LocalNode::setActionImpl(INode* receiver) { mReceiver = receiver; }

int LocalNode::run() {
  Listening* l = mListening;
  if (!l) {
    ALOGE("node %s: no memory for its listener", mName);
    return -1;
  }
  pthread_mutex_lock(&l->lock);
  const bool running = l->launched && !l->done;
  l->done = false;
  pthread_mutex_unlock(&l->lock);
  if (running) return -1;  // one listener per node
  memcpy(l->name, mName, sizeof l->name);
  l->halt(false);
  // Set first: from its start the listener may hand out a message whose
  // receiver deletes this node; an orphaned listener then leaves l to this
  // run, which waits on it below.
  pthread_mutex_lock(&l->lock);
  l->listened = false;
  l->runWaiting++;
  pthread_mutex_unlock(&l->lock);
  l->launched = true;
  const int r = launch();
  if (r != 0) {
    l->launched = false;
    pthread_mutex_lock(&l->lock);
    l->runWaiting--;
    pthread_mutex_unlock(&l->lock);
    ALOGE("node %s: listener thread not started", l->name);
    return r;
  }
  // Answered once the node listens, or its listener could not (its name
  // held by a live node, no descriptor): never 0 for a node nobody reaches.
  // From here the node may be gone (deleted by its receiver): only l is
  // used, and the last waiter frees it then.
  pthread_mutex_lock(&l->lock);
  while (!l->listened && !l->done) pthread_cond_wait(&l->doneCond, &l->lock);
  const bool listens = l->listened;
  const bool freeIt = --l->runWaiting == 0 && l->freeByRun;
  pthread_mutex_unlock(&l->lock);
  if (freeIt) delete l;
  return listens ? 0 : -1;
}

void LocalNode::threadBody() {
  Listening* l = mListening;
  l->enterThread();
  int r = nbus::runLocalNode(l->name, mReceiver, &l->listenFd, &l->lock, l, &l->listened, &l->doneCond);
  if (!l->orphaned()) listenerEnded(r);
  if (l->orphaned()) {
    // The node is gone: what it left is freed here, or by a run still
    // waiting on it.
    pthread_mutex_lock(&l->lock);
    const bool waited = l->runWaiting > 0;
    l->freeByRun = waited;
    l->done = true;
    pthread_cond_broadcast(&l->doneCond);
    pthread_mutex_unlock(&l->lock);
    if (!waited) delete l;
    return;
  }
  pthread_mutex_lock(&l->lock);
  l->result = r;
  l->done = true;
  pthread_cond_broadcast(&l->doneCond);
  pthread_mutex_unlock(&l->lock);
}

void LocalNode::stopListening() {
  Listening* l = mListening;
  if (!l) return;
  // A message already read is not handed out once the stop began.
  l->halt();
  pthread_mutex_lock(&l->lock);
  if (l->listenFd >= 0) shutdown(l->listenFd, SHUT_RDWR);
  pthread_mutex_unlock(&l->lock);
}

bool LocalNode::waitDone(int timeoutMs) {
  Listening* l = mListening;
  if (!l) return true;
  return waitFor(&l->lock, &l->doneCond, timeoutMs, [l] { return l->done; });
}

int LocalNode::result() const {
  Listening* l = mListening;
  if (!l) return -1;
  pthread_mutex_lock(&l->lock);
  const int r = l->result;
  pthread_mutex_unlock(&l->lock);
  return r;
}

// ---- NodeAdapter

NodeAdapter::NodeAdapter()
    : mQueue(512), mLooper(nullptr), mFunction(nullptr), mReceiver(nullptr), mExited(0),
      mStarted(0), mCoordinator(nullptr), mDispatcher(nullptr), mSetupFailed(false),
      mDispatcherDone(false), mStopping(false), mRoomWaiters(0), mCurrent(nullptr),
      mCoordinatorLaunched(false) {
  memset(mName, 0, sizeof mName);
  hu_call_gate_init(&mCalls);
  pthread_mutex_init(&mStateLock, nullptr);
  initMonotonicCond(&mStateCond);
  pthread_cond_init(&mRoomCond, nullptr);
}

NodeAdapter::NodeAdapter(const char* name, int (*receiver)(void*, unsigned, int)) : NodeAdapter() {
  setNodeName(name);
  mFunction = receiver;
}

NodeAdapter::NodeAdapter(const char* name, INode* receiver) : NodeAdapter() {
  setNodeName(name);
  mReceiver = receiver;
}

NodeAdapter::~NodeAdapter() {
  if (mDispatcher && mDispatcher->onThread()) {
    // Deleted by its own receiver: the dispatcher is on this very call and
    // cannot be waited for. It frees itself and the looper once the
    // receiver returns, and touches nothing of the adapter after it.
    endCoordinator();
    mDispatcher->orphan();
    mLooper->exit();
    dropQueued();
    delete mCoordinator;
  } else {
    finish();
    delete mLooper;
    delete mCoordinator;
    delete mDispatcher;
  }
  // Calls of other threads already inside (a queueing) are left first;
  // those that come after the delete began were refused.
  markStopping();
  hu_call_gate_wait_calls(&mCalls, 0);
  hu_call_gate_destroy(&mCalls);
  pthread_cond_destroy(&mRoomCond);
  pthread_cond_destroy(&mStateCond);
  pthread_mutex_destroy(&mStateLock);
}

void NodeAdapter::markStopping() {
  // From here a queueing from outside is refused at once.
  hu_call_gate_begin_close(&mCalls);
  pthread_mutex_lock(&mStateLock);
  mStopping = true;
  pthread_cond_broadcast(&mRoomCond);
  pthread_mutex_unlock(&mStateLock);
}

void NodeAdapter::dropQueued() {
  int dropped = 0;
  NBUS_CMD rec;
  while (mQueue.popInto(rec)) {
    // The socket listened: a run still waiting for that is let go.
    if (rec.type == NBUS_MSG_READY) {
      setStarted();
    } else {
      dropped++;
    }
  }
  if (dropped > 0) ALOGW("node %s: stopped; %d queued messages dropped", mName, dropped);
}

void NodeAdapter::endCoordinator() {
  if (!mCoordinator) return;
  markStopping();
  mCoordinator->stopListening();
  if (!mCoordinatorLaunched) return;
  for (int waited = 1; !mCoordinator->waitDone(1000); waited++)
    ALOGW("node %s: waiting for its listener to end before the adapter is freed (%d s)", mName, waited);
}

void NodeAdapter::finish() {
  if (!mCoordinator) return;
  endCoordinator();
  mLooper->exit();
  // Freed under a receiver that still runs, the dispatcher would go on in
  // freed memory: however long the receiver takes, it is waited for.
  for (int waited = 1;
       !waitFor(&mStateLock, &mStateCond, 1000, [this] { return mDispatcherDone; }); waited++)
    ALOGW("node %s: waiting for its receiver to return before the adapter is freed (%d s)", mName,
          waited);
}

void NodeAdapter::setNodeName(const char* name) {
  memset(mName, 0, sizeof mName);
  if (name) strncpy(mName, name, 64);
}

Node* NodeAdapter::getNode() { return mStarted ? mCoordinator : nullptr; }

bool NodeAdapter::isExited() const { return mExited != 0; }

void NodeAdapter::setStarted() {
  pthread_mutex_lock(&mStateLock);
  mStarted = 1;
  pthread_cond_broadcast(&mStateCond);
  pthread_mutex_unlock(&mStateLock);
}

void NodeAdapter::setSetupFailed() {
  pthread_mutex_lock(&mStateLock);
  mSetupFailed = true;
  pthread_cond_broadcast(&mStateCond);
  pthread_mutex_unlock(&mStateLock);
}

void NodeAdapter::discardRun() {
  delete mLooper;
  delete mCoordinator;
  delete mDispatcher;
  mLooper = nullptr;
  mCoordinator = nullptr;
  mDispatcher = nullptr;
  pthread_mutex_lock(&mStateLock);
  mSetupFailed = false;
  mDispatcherDone = false;
  mStopping = false;
  mCoordinatorLaunched = false;
  mExited = 0;
  pthread_mutex_unlock(&mStateLock);
  hu_call_gate_reopen(&mCalls);
}

int NodeAdapter::run() {
  if (mCoordinator) return -1;
  if (!mQueue.ok()) {
    ALOGE("node %s: not started: no memory for its queue", mName);
    return -1;
  }
  // All three or none: a run that cannot start keeps nothing, and the
  // adapter may run again.
  mCoordinator = new (std::nothrow) Coordinator(this);
  mDispatcher = new (std::nothrow) Dispatcher(this);
  if (mDispatcher) mLooper = new (std::nothrow) NodeLooper(static_cast<INodeLooper*>(mDispatcher));
  if (!mCoordinator || !mDispatcher || !mLooper || mLooper->getReadFd() < 0) {
    ALOGE("node %s: not started: %s", mName,
          mLooper && mLooper->getReadFd() < 0 ? "no descriptors for its looper" : "no memory");
    discardRun();
    return -1;
  }
  mDispatcher->setLooper(mLooper);
  if (mCoordinator->run() != 0) {
    ALOGE("node %s: not started: its coordinator does not listen", mName);
    discardRun();
    return -1;
  }
  mCoordinatorLaunched = true;
  if (mDispatcher->launch() != 0) {
    ALOGE("node %s: dispatcher thread not started", mName);
    endCoordinator();
    discardRun();
    return -1;
  }
  // Once started, a receiver may delete the adapter: nothing of it is read
  // after the wait. A dispatcher that ended first (its looper failed) never
  // sees the socket listen.
  bool started = false;
  waitFor(&mStateLock, &mStateCond, -1, [this, &started] {
    started = mStarted != 0;
    return started || mSetupFailed || mDispatcherDone;
  });
  if (started) return 0;
  finish();
  dropQueued();
  discardRun();
  return -1;
}

bool NodeAdapter::stop(int timeoutMs) {
  if (!mCoordinator) return true;
  markStopping();
  mCoordinator->stopListening();
  bool coordinatorDone = !mCoordinatorLaunched || mCoordinator->waitDone(timeoutMs);
  if (mDispatcher->onThread()) {
    // Called from a receiver: the dispatcher ends when it returns.
    mLooper->exit();
    return coordinatorDone;
  }
  mLooper->exit();
  bool dispatcherDone =
      waitFor(&mStateLock, &mStateCond, timeoutMs, [this] { return mDispatcherDone; });
  return coordinatorDone && dispatcherDone;
}

int NodeAdapter::addQueue(void* data, unsigned length, int type) {
  if (type != NBUS_MSG_READY && !data) return -1;
  // Stopping, stopped or being deleted: refused at once, not queued to be dropped.
  hu::GateCall call(&mCalls);
  if (!call) return -1;
  int r = 0;
  NBUS_CMD record(type == NBUS_MSG_READY ? 0 : length);
  if (type != NBUS_MSG_READY && length > 0 && !record.data) {
    ALOGW("node %s: no memory for a message of type %d (%u bytes); not queued", mName, type, length);
    r = -1;
  } else {
    if (record.data) memcpy(record.data, data, length);
    record.type = type;
    if (!mQueue.tryTake(record)) {
      ALOGW("node %s: queue full; message of type %d (%u bytes) not queued", mName, type, length);
      r = -1;
    } else if (mLooper) {
      mLooper->wakeup();
    }
  }
  return r;
}

int NodeAdapter::queueTaken(NBUS_CMD& record) {
  if (!mQueue.tryTake(record)) {
    // The dispatcher is behind: the listener waits here, reading nobody, and
    // the senders wait in its backlog. A message it has taken is never dropped.
    pthread_mutex_lock(&mStateLock);
    mRoomWaiters++;
    bool queued;
    while (!(queued = mQueue.tryTake(record)) && !mStopping && !mDispatcherDone)
      pthread_cond_wait(&mRoomCond, &mStateLock);
    mRoomWaiters--;
    pthread_mutex_unlock(&mStateLock);
    if (!queued) {
      ALOGW("node %s: stopping; message of type %d (%d bytes) not delivered", mName, record.type,
            record.size);
      return -1;
    }
  }
  mLooper->wakeup();
  return 0;
}

void NodeAdapter::roomMade() {
  // A waiter counts itself before it looks at the queue, so one that saw it
  // full is seen here.
  if (mRoomWaiters.load() == 0) return;
  pthread_mutex_lock(&mStateLock);
  pthread_cond_broadcast(&mRoomCond);
  pthread_mutex_unlock(&mStateLock);
}

int NodeAdapter::getSenderCredentials(uid_t* uid, pid_t* pid) {
  if (!mDispatcher || !mDispatcher->onThread()) return -1;
  const NBUS_CMD* rec = mCurrent;
  if (!rec || !rec->hasSender) return -1;
  if (uid) *uid = rec->senderUid;
  if (pid) *pid = rec->senderPid;
  return 0;
}

// ---- Coordinator

NodeAdapter::Coordinator::Coordinator(NodeAdapter* adapter)
    : LocalNode(adapter->mName, nullptr), mAdapter(adapter) {
  setThreadName("NodeAdapter::Coordinator");
  setActionImpl(this);
}

int NodeAdapter::Coordinator::nodeCallback(void* data, unsigned length, int type) {
  if (type == NBUS_MSG_CLOSE) {
    // What is still queued is not delivered.
    mAdapter->markStopping();
    mAdapter->mLooper->exit();
    return -1;
  }
  return localAction(data, length, type);
}

int NodeAdapter::Coordinator::localAction(void* data, unsigned length, int type) {
  if (type != NBUS_MSG_READY && (!data || length == 0)) return -1;
  NBUS_CMD record(type == NBUS_MSG_READY ? 0 : length);
  if (type != NBUS_MSG_READY && !record.data) {
    ALOGW("node %s: no memory for a message of type %d (%u bytes); dropped", mAdapter->mName, type,
          length);
    return -1;
  }
  if (record.data) memcpy(record.data, data, length);
  record.type = type;
  NodeSender sender;
  if (NodeNetwork::currentSender(&sender) == 0) {
    record.hasSender = 1;
    record.senderPid = sender.pid;
    record.senderUid = sender.uid;
  }
  return mAdapter->queueTaken(record);
}

void NodeAdapter::Coordinator::listenerEnded(int result) {
  if (result < 0) mAdapter->setSetupFailed();
}

// ---- Dispatcher

NodeAdapter::Dispatcher::Dispatcher(NodeAdapter* adapter) : mAdapter(adapter), mLooper(nullptr) {
  setThreadName("NodeAdapter::Dispatcher");
  mDetach = 1;
}

void NodeAdapter::Dispatcher::threadBody() { thread(); }

void NodeAdapter::Dispatcher::thread() {
  enterThread();
  NodeLooper* looper = mLooper;
  looper->wait(-1);
  if (orphaned()) {
    // Its adapter was deleted by a receiver: what it left is freed here.
    delete looper;
    delete this;
    return;
  }
  NodeAdapter* a = mAdapter;
  a->dropQueued();
  pthread_mutex_lock(&a->mStateLock);
  a->mExited = 1;
  a->mDispatcherDone = true;
  pthread_cond_broadcast(&a->mStateCond);
  pthread_cond_broadcast(&a->mRoomCond);
  pthread_mutex_unlock(&a->mStateLock);
}

int NodeAdapter::Dispatcher::looperCallback(const char* command) {
  if (memcmp(command, "exit", 4) == 0 || orphaned()) return -1;
  return dispatch();
}

namespace {

// A node-list reply addressed to a request of this process: copied into the
// request's buffer, never delivered. False for any other message.
bool consumeListReplyOrThrow(const NBUS_CMD& rec) {
  if (rec.type != NBUS_MSG_XML || rec.size < 5 || memcmp(rec.data, "<?xml", 5) != 0)
    return false;
  std::unique_ptr<XMLParser> parser(XMLParser::getInstance());
  if (!parser) throw std::bad_alloc();
  std::unique_ptr<IXML> xml(parser->parseXML(reinterpret_cast<const char*>(rec.data), rec.size));
  if (!xml || xml->kind != XML_NODEBUS) return false;
  NBUSXML* reply = static_cast<NBUSXML*>(xml.get());
  if (reply->syncid <= 0 || reply->type != 2) return false;
  std::unique_ptr<char[]> text(reply->toXML());
  if (!nbus::completeListRequest((unsigned)reply->syncid, reply->buffer, text.get())) {
    ALOGW("node-list reply with unknown token %d (buffer \"%s\") dropped", reply->syncid,
          reply->buffer);
  }
  return true;
}

// Without memory to look at it, a text that may be a node-list reply is
// delivered as it is (its requester's wait ends at its time-out).
bool consumeListReply(const NBUS_CMD& rec) {
  try {
    return consumeListReplyOrThrow(rec);
  } catch (const std::bad_alloc&) {
    ALOGW("no memory to read a message of %d bytes as a node-list reply", rec.size);
    return false;
  }
}

}  // namespace

int NodeAdapter::Dispatcher::dispatch() {
  // The record being delivered lives here, not with the adapter that its
  // receiver may delete; taking it allocates nothing.
  NBUS_CMD rec;
  for (;;) {
    // Stopping (a stop, a delete, a close): nothing more is delivered.
    if (mAdapter->mStopping) return 0;
    if (!mAdapter->mQueue.popInto(rec)) return 0;
    mAdapter->roomMade();
    if (rec.type == NBUS_MSG_READY) {
      mAdapter->setStarted();
      return 0;
    }
    if (!rec.data) return -1;
    if (consumeListReply(rec)) continue;
    NodeAdapter* a = mAdapter;
    int (*function)(void*, unsigned, int) = a->mFunction;
    INode* receiver = a->mReceiver;
    a->mCurrent = &rec;
    // A receiver may delete the adapter: from then on it is not touched.
    if (function) function(rec.data, (unsigned)rec.size, rec.type);
    if (receiver && !orphaned()) receiver->nodeCallback(rec.data, (unsigned)rec.size, rec.type);
    if (orphaned()) return -1;
    a->mCurrent = nullptr;
  }
}
