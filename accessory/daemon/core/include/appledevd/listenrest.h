#pragma once
// A listening socket of the daemon's event loop that is short of
// descriptors or memory: it stops being watched for a rest (a timer on the
// clock seam) and is watched again after it, so the loop never spins on a
// connection it cannot take and never stops listening for a shortage (the
// rule is hu::AcceptRest's). Loop thread only.
#include <appledevd/appledevd.h>
#include <hu/acceptrest.h>

#include <functional>

class LoopAcceptRest {
 public:
  // `watch(false)` stops watching the listening socket `fd`, `watch(true)`
  // watches it again.
  LoopAcceptRest(ipod_daemon_context* context, const char* what, int fd, std::function<void(bool)> watch);
  ~LoopAcceptRest();
  LoopAcceptRest(const LoopAcceptRest&) = delete;
  LoopAcceptRest& operator=(const LoopAcceptRest&) = delete;
  // False when the timer could not be made (the listener cannot start).
  bool ready() const { return timer_ != nullptr; }

  // accept failed with errno `err`. A shortage starts a rest; kEnd (the
  // socket cannot serve) stops watching it for good, with a line.
  hu::AcceptRest::Outcome failed(int err);
  // A connection was refused for want of `doing` (memory for its state):
  // a rest as for a failed accept.
  void shortOf(const char* doing, int err);
  void accepted() { rest_.accepted(); }

 private:
  void restNow();
  static void restEnded(int, short, void* arg);

  ipod_daemon_context* context_;
  int fd_;
  hu::AcceptRest rest_;
  std::function<void(bool)> watch_;
  struct event* timer_ = nullptr;
};
