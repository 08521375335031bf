#pragma once
// The log forwarder's worker: reads the kernel and Android logs from one
// pipe and sends them to the bus router in LOG/TXT packets, or "ALIVE"
// when nothing came for 20 polls.
#include <nbus/NodeBus.h>
#include <nbus/NodePort.h>
#include <nbus/Thread.h>
#include <pthread.h>

#include <atomic>

#define LOGFORWARD_READ_SIZE 2048
#define LOGFORWARD_COLLECT_SIZE 4096
#define LOGFORWARD_POLL_MS 100
#define LOGFORWARD_IDLE_POLLS 20

// One LOG/TXT packet with the payload, cast to the router; the cast's result
// ("LogcatThread Sending failure" logged when negative).
int logforwardSend(INodeBusService* service, const char* payload, int length);

class LogCatThread : public Thread {
 public:
  explicit LogCatThread(int pipeFd);
  ~LogCatThread() override;
  LogCatThread(const LogCatThread&) = delete;
  LogCatThread& operator=(const LogCatThread&) = delete;

  // Waits until the body has ended: its input ended (what it held sent) or
  // a read failed.
  void waitDone();
  // Polls that timed out so far (tests step the clock by them).
  int timeouts() const { return mTimeouts.load(); }

 protected:
  void threadBody() override;

 private:
  // One packet with the collected bytes, or "ALIVE" when there are none.
  int sendLog();

  int mPipe;
  char mRead[LOGFORWARD_READ_SIZE];
  char mCollect[LOGFORWARD_COLLECT_SIZE];
  int mFill;
  INodeBusService* mService;
  pthread_mutex_t mLock;
  pthread_cond_t mCond;
  bool mDone;
  std::atomic<int> mTimeouts;
};
