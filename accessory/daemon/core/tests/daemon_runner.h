#pragma once
// The daemon's main loop on a thread of this process: started with its
// options, stopped by breaking its loop. No test framework here, so that the
// Java bridge's test driver runs the daemon the way the tests do.
#include <appledevd/appledevd.h>
#include <event2/event.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace appledevd::test {

class DaemonRunner {
 public:
  // `ctx` (optional) follows the daemon's context: set once it is ready,
  // none once its loop ended.
  explicit DaemonRunner(ipod_daemon_context** ctx = nullptr) : ctx_out_(ctx) {}
  ~DaemonRunner() { stop(); }
  DaemonRunner(const DaemonRunner&) = delete;
  DaemonRunner& operator=(const DaemonRunner&) = delete;

  // Starts the daemon with these options; false when it did not come up.
  bool start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "appledevd");
    args_ = args;
    ready_ = false;
    finished_ = false;
    appledevd_set_ready_hook(
        [](ipod_daemon_context* ctx, void* arg) {
          auto* self = static_cast<DaemonRunner*>(arg);
          std::lock_guard<std::mutex> lk(self->mu_);
          self->ctx_ = ctx;
          if (self->ctx_out_) *self->ctx_out_ = ctx;
          self->ready_ = true;
          self->cv_.notify_all();
        },
        this);
    thread_ = std::thread([this] {
      std::vector<char*> argv;
      for (auto& a : args_) argv.push_back(a.data());
      argv.push_back(nullptr);
      int status = appledevd_main(static_cast<int>(args_.size()), argv.data());
      std::lock_guard<std::mutex> lk(mu_);
      status_ = status;
      finished_ = true;
      ctx_ = nullptr;
      if (ctx_out_) *ctx_out_ = nullptr;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [this] { return ready_ || finished_; });
    return ready_ && !finished_;
  }

  // Waits for the daemon's loop to end by itself; its status or -1.
  int wait_exit(int timeout_ms = 30000) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return finished_; }))
      return -1;
    lk.unlock();
    if (thread_.joinable()) thread_.join();
    return status_;
  }

  bool running() {
    std::lock_guard<std::mutex> lk(mu_);
    return ready_ && !finished_;
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      // A start that outlasted start()'s wait still comes up: its loop is
      // broken once it is there. The break runs on the loop, so one asked
      // for just before the loop began is not lost (the loop clears a
      // break when it begins).
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [this] { return ready_ || finished_; });
      if (!finished_ && ctx_) {
        timeval zero{0, 0};
        event_base_once(
            ctx_->base, -1, EV_TIMEOUT,
            [](evutil_socket_t, short, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); },
            ctx_->base, &zero);
      }
    }
    thread_.join();
  }

 private:
  ipod_daemon_context** ctx_out_;
  ipod_daemon_context* ctx_ = nullptr;
  std::vector<std::string> args_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool finished_ = false;
  int status_ = -1;
};

}  // namespace appledevd::test
