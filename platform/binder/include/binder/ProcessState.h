#pragma once
#include <binder/IBinder.h>
#include <string>

namespace android {

// The process's binder endpoint: an abstract local socket peers connect to.
class ProcessState : public virtual RefBase {
 public:
  static sp<ProcessState> self();
  // Starts serving incoming transactions (a listener and one thread per peer
  // connection). Exporting a local object starts it too.
  void startThreadPool();
  void setThreadPoolMaxThreadCount(size_t) {}
  void giveThreadPoolName() {}
  const std::string& endpoint() const;

 private:
  ProcessState();
  friend class sp<ProcessState>;
};

}  // namespace android
