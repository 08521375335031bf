#pragma once
// Holds a call of a library inside itself, at a host function or a test seam
// it calls, while another thread closes what the call works on.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mediatest {

// The n-th pass through on_call() from arm(n) on waits there until release().
class CallHold {
 public:
  void arm(int n) {
    std::lock_guard<std::mutex> l(mu_);
    countdown_ = n;
    held_ = released_ = false;
  }
  void on_call() {
    std::unique_lock<std::mutex> l(mu_);
    if (countdown_ <= 0 || --countdown_ > 0) return;
    held_ = true;
    cv_.notify_all();
    // Bounded: a test that never releases fails on its own checks.
    cv_.wait_for(l, std::chrono::seconds(20), [this] { return released_; });
  }
  // Whether a call is held (waits for one up to 10 s).
  bool wait_held() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    countdown_ = 0;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int countdown_ = 0;
  bool held_ = false, released_ = false;
};

}  // namespace mediatest
