#pragma once
// A thread that runs posted work in order (the codec decodes on it).
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace android {

class ALooper : public RefBase {
 public:
  ALooper() = default;
  void setName(const char* name);
  // INVALID_OPERATION when started; -errno (-EAGAIN) or NO_MEMORY when its
  // thread cannot be had, the looper then as before (a later start may work).
  status_t start();
  // Ends the thread after the work it is running; work not yet started is dropped.
  status_t stop();
  // Queues fn for the looper's thread; INVALID_OPERATION when not started.
  status_t post(std::function<void()> fn);

 protected:
  ~ALooper() override;

 private:
  // Shared with the thread: the last reference to the looper may be dropped
  // by work running on that very thread.
  struct Loop {
    std::mutex lock;
    std::condition_variable cond;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
  };
  static void loop(std::shared_ptr<Loop> l);
  std::mutex mLock;  // start/stop
  std::shared_ptr<Loop> mLoop;
  std::thread mThread;
  std::string mName = "ALooper";
};

}  // namespace android
