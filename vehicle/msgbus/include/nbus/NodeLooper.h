#pragma once
// A pipe of 4-byte commands ("wake", "exit", or any other) and a wait that
// hands each command, or "tout" on a time-out, to its receivers.
#include <stdint.h>

class INodeLooper {
 public:
  // `command` points at four command bytes (not terminated after them).
  virtual int looperCallback(const char* command) = 0;
  virtual ~INodeLooper() {}
};

int debugLooperCallback(const char* command);

class NodeLooper {
 public:
  NodeLooper();
  explicit NodeLooper(int (*receiver)(const char*));
  explicit NodeLooper(INodeLooper* receiver);
  virtual ~NodeLooper();
  NodeLooper(const NodeLooper&) = delete;
  NodeLooper& operator=(const NodeLooper&) = delete;

  // Runs until "exit" arrives (0); timeoutMs -1 waits forever.
  int wait(int timeoutMs);
  // Runs until "exit" arrives (0) or a deadline of the clock seam's monotonic
  // time (hu_clock_monotonic_ns) passes: the receivers then get one "tout"
  // and it returns -1. Commands that arrive meanwhile do not move it.
  int waitUntil(int64_t deadlineNs);
  // wait with the stored time-out.
  int timer();
  void setTimeout(int timeoutMs) { mTimeoutMs = timeoutMs; }
  int wakeup();
  int exit();
  // "exit" into another looper of this process, known by its write end.
  int exit(int writeFd);
  int sendMessage(const char* data, int length);

  int getReadFd() const { return mReadFd; }
  int getWriteFd() const { return mWriteFd; }

 private:
  int run(int timeoutMs, int64_t deadlineNs);

  int (*mFunction)(const char*);
  INodeLooper* mReceiver;
  int mReadFd;
  int mWriteFd;
  int mTimeoutMs;
};
