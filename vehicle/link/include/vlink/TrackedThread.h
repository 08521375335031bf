#pragma once
// A bus-library thread whose end can be waited for (on the clock seam).
#include <nbus/Thread.h>

#include <pthread.h>

class TrackedThread : public Thread {
 public:
  TrackedThread();
  ~TrackedThread() override;
  // Launches the body; 0 or the launch error.
  int start();
  bool isRunning();
  // True once the body has ended, false after timeoutMs.
  bool waitDone(int timeoutMs);

 protected:
  // The body's last step.
  void markDone();

 private:
  pthread_mutex_t mDoneLock;
  pthread_cond_t mDoneCond;
  bool mRunning;
};
