#pragma once
// Nodes and the node adapter: a named node whose coordinator thread listens
// and queues, and whose dispatcher thread hands queued messages to the user.
#include <nbus/NBusCmd.h>
#include <nbus/NodeLooper.h>
#include <nbus/NodeNetwork.h>
#include <nbus/Thread.h>

#include <hu/callgate.h>
#include <sys/types.h>

#include <atomic>

class Node {
 public:
  Node();
  virtual ~Node() {}
  virtual int run() = 0;
  const char* getName() const { return mName; }

 protected:
  char mName[64];
  INode* mReceiver;
};

class LocalNode : public Node, public Thread {
 public:
  LocalNode();
  LocalNode(const char* name, INode* receiver);
  // Ends a listener still running and waits for its thread (a line each
  // second names the node). Deleted from its own receiver, it returns at
  // once: the listener hands out nothing more, closes the node's socket and
  // frees what is left as it ends.
  ~LocalNode() override;

  void setName(const char* name);  // at most 63 characters
  void setActionImpl(INode* receiver);
  // Launches the listener thread (detached) and returns once the node
  // listens (0); -1 while one runs, or when the thread or the node's socket
  // could not be had (its name held by a live node, no descriptor).
  int run() override;
  // Ends the listener (its accept fails); safe from any thread.
  void stopListening();
  // Waits until the listener thread has left its body; false on time-out.
  bool waitDone(int timeoutMs);
  // The listener's result once done: 0 ended, -1 socket set-up failed.
  int result() const;

 protected:
  void threadBody() override;
  // Called on the listener thread when the listener has ended.
  virtual void listenerEnded(int result) { (void)result; }

 private:
  // What the listener thread uses, apart from the node: the node deleted
  // from its receiver leaves it to the thread.
  struct Listening;
  Listening* mListening;
};

class NodeAdapter {
 public:
  NodeAdapter();
  NodeAdapter(const char* name, int (*receiver)(void* data, unsigned length, int type));
  NodeAdapter(const char* name, INode* receiver);
  // Stops the node if it still runs, then frees its threads' objects once
  // both threads have ended: a receiver still running is waited for
  // however long it takes (a line each second names the node), and nothing
  // is delivered after it (what is still queued is dropped). Deleted from
  // its own receiver, it returns at once, and the dispatcher ends and frees
  // what is left when the receiver returns.
  virtual ~NodeAdapter();
  NodeAdapter(const NodeAdapter&) = delete;
  NodeAdapter& operator=(const NodeAdapter&) = delete;

  // Starts the node; 0 once its socket listens, -1 when the socket cannot be
  // set up, its threads cannot start or memory or descriptors are short (or
  // the adapter already ran). A run that fails keeps nothing: the adapter
  // is as it was built and may run again.
  int run();
  // Queues a message as if it had arrived on the socket (no sender
  // credentials); -1 for a type other than 4 without data, and -1 (with a
  // log line) when the queue is full or there is no memory for the
  // message; -1 once a stop, close or delete began.
  int addQueue(void* data, unsigned length, int type);
  void setNodeName(const char* name);
  const char* getNodeName() const { return mName; }
  Node* getNode();
  bool isExited() const;
  // Closes the node's socket and ends both threads; waits at most timeoutMs
  // for them. True once both have ended. A receiver call in progress
  // returns; nothing more is delivered (what is still queued is dropped).
  bool stop(int timeoutMs = 5000);

  // Sender credentials of the message being delivered. Valid only on the
  // dispatcher thread during a receiver callback; 0, or -1 when the message
  // carries none (queued with addQueue, or asked from another thread).
  int getSenderCredentials(uid_t* uid, pid_t* pid);

  NBUS_CMD_QUEUE* getQueue() { return &mQueue; }
  NodeLooper* getLooper() { return mLooper; }

  class Coordinator;
  class Dispatcher;

 private:
  friend class Coordinator;
  friend class Dispatcher;
  void setStarted();
  void setSetupFailed();
  // What a failed run made is freed; the adapter is as built.
  void discardRun();
  // Queues a message the listener took: waits for room rather than drop
  // it. -1 when the node stops first.
  int queueTaken(NBUS_CMD& record);
  // After a pop: lets a listener waiting for room go on.
  void roomMade();
  void markStopping();
  // Once the dispatcher delivers no more: what is still queued is dropped,
  // with one line and its count.
  void dropQueued();
  // Ends the listener and waits for its thread, without a limit.
  void endCoordinator();
  // Ends both threads and waits for them, without a limit.
  void finish();

  NBUS_CMD_QUEUE mQueue;
  NodeLooper* mLooper;
  int (*mFunction)(void*, unsigned, int);
  INode* mReceiver;
  std::atomic<unsigned char> mExited;
  std::atomic<unsigned char> mStarted;
  char mName[65];
  Coordinator* mCoordinator;
  Dispatcher* mDispatcher;

  pthread_mutex_t mStateLock;
  pthread_cond_t mStateCond;
  bool mSetupFailed;
  bool mDispatcherDone;
  std::atomic<bool> mStopping;      // set under mStateLock; read by the dispatcher without it
  pthread_cond_t mRoomCond;         // room in the queue, or the node stopping
  std::atomic<int> mRoomWaiters;
  // Credentials of the record being delivered (dispatcher thread only).
  const NBUS_CMD* mCurrent;
  bool mCoordinatorLaunched;
  // Calls from other threads (a queueing): refused once a stop, close or
  // delete began; the delete waits for those inside.
  hu_call_gate mCalls;
};

class NodeAdapter::Coordinator : public LocalNode, public INode {
 public:
  explicit Coordinator(NodeAdapter* adapter);
  int nodeCallback(void* data, unsigned length, int type) override;
  int localAction(void* data, unsigned length, int type);

 protected:
  void listenerEnded(int result) override;

 private:
  NodeAdapter* mAdapter;
};

class NodeAdapter::Dispatcher : public Thread, public INodeLooper, public ThreadShare {
 public:
  explicit Dispatcher(NodeAdapter* adapter);
  int looperCallback(const char* command) override;
  int dispatch();
  void setLooper(NodeLooper* looper) { mLooper = looper; }
  // orphan() (on its own thread, from a receiver deleting the adapter): the
  // thread frees the looper and this object when it ends.

 protected:
  void threadBody() override;

 private:
  void thread();
  NodeAdapter* mAdapter;
  NodeLooper* mLooper;
};
