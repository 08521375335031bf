#pragma once
// Messages to one node over one kept connection, written in order by a
// thread of their own: whoever posts never waits on the receiver, so no lock
// of the daemon is held while a message goes out. The queue is bounded;
// while the receiver does not read, the oldest messages are dropped and
// counted in a log line. Each message has one deadline for the whole of it
// (the bus's send time-out, "nbus.send_timeout_ms"); one not written by then
// ends the connection, and the next message connects again. A message that
// cannot be sent is lost, not retried.
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class NotifySender {
 public:
  static constexpr size_t kDefaultCapacity = 128;

  explicit NotifySender(const char* node, size_t capacity = kDefaultCapacity);
  // Stops with a short bound for what is still queued.
  ~NotifySender();
  NotifySender(const NotifySender&) = delete;
  NotifySender& operator=(const NotifySender&) = delete;

  // Launches the thread; 0, or -1 when it cannot run.
  int start();
  // Queues one framed message (type, length, data); never blocks on the
  // receiver. False once stopping (the message is not queued).
  bool post(const void* data, unsigned length, int type);
  // Sends what is queued within timeoutMs (clock seam), then closes the
  // connection and ends the thread. Further posts are refused.
  void stop(int timeoutMs);

  // Messages dropped so far because the queue was full.
  uint64_t dropped();
  const std::string& node() const { return mNode; }

 private:
  enum class Sent { kOk, kTimedOut, kFailed };
  void run();
  void deliver(const std::string& frame);
  int connectBy(int64_t deadlineNs);
  Sent writeBy(const std::string& frame, int64_t deadlineNs);
  // Waits (clock seam) until fd is ready for events, the wake-up fd fires or
  // the deadline passes; the deadline moves closer when a stop begins.
  void waitReady(int fd, short events, int64_t* deadlineNs);
  void closeConnection();

  const std::string mNode;
  const size_t mCapacity;
  int mFd = -1;    // the kept connection; sender thread only
  int mWakeFd;     // eventfd: a stop began

  std::mutex mMu;
  std::condition_variable mCv;
  std::deque<std::string> mQueue;
  uint64_t mDroppedRun = 0;    // since the last log line
  uint64_t mDroppedTotal = 0;
  bool mStopping = false;
  int64_t mStopDeadlineNs = 0;
  bool mStarted = false;
  std::thread mThread;
};
