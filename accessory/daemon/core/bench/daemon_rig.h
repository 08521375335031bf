#pragma once
// The daemon of a benchmark: appledevd_main on its own thread under a
// scratch root with the configuration file given, work run on its loop, and
// simulated phones handed over on the Bluetooth socket.
#include <appledevd/appledevd.h>
#include <cutils/sockets.h>
#include <event2/event.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace appledevd::bench {

class DaemonRig {
 public:
  // config: the text of the configuration file; args: the command line
  // after the program name.
  DaemonRig(const std::string& config, std::vector<std::string> args) : args_(std::move(args)) {
    hu::log_set_stderr(getenv("APPLEDEVD_BENCH_LOG") != nullptr);
    hu_mkdirs("/etc", 0755);
    hu_mkdirs("/dev/bus/usb/001", 0755);  // the USB transport wants its usbfs
    std::ofstream(hu::path("/etc/appledevd-orlenta.cfg")) << config;
    appledevd_set_ready_hook(
        [](ipod_daemon_context* ctx, void* arg) {
          auto* self = static_cast<DaemonRig*>(arg);
          std::lock_guard<std::mutex> lk(self->mu_);
          self->ctx_ = ctx;
          self->cv_.notify_all();
        },
        this);
    thread_ = std::thread([this] {
      std::vector<char*> argv;
      std::string name = "appledevd";
      argv.push_back(name.data());
      for (std::string& a : args_) argv.push_back(a.data());
      argv.push_back(nullptr);
      appledevd_main(static_cast<int>(argv.size() - 1), argv.data());
    });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [this] { return ctx_ != nullptr; });
  }
  ~DaemonRig() {
    if (ctx_) event_base_loopbreak(ctx_->base);
    thread_.join();
  }
  ipod_daemon_context* ctx() { return ctx_; }

  // Runs fn on the daemon's loop thread and waits for it.
  void on_loop(std::function<void()> fn) {
    struct Task {
      std::function<void()> fn;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto* t = new Task{std::move(fn), {}, {}, false};
    timeval zero{0, 0};
    event_base_once(
        ctx_->base, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* arg) {
          auto* t = static_cast<Task*>(arg);
          t->fn();
          std::lock_guard<std::mutex> lk(t->mu);
          t->done = true;
          t->cv.notify_all();
        },
        t, &zero);
    {
      std::unique_lock<std::mutex> lk(t->mu);
      t->cv.wait(lk, [t] { return t->done; });
    }
    delete t;
  }

  // A connection to the Bluetooth socket that has told its address, or -1.
  static int bluetooth_peer(const char* address) {
    int fd = socket_local_client("bluetooth_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    size_t n = strlen(address) + 1;
    if (fd >= 0 && send(fd, address, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n)) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

 private:
  hu::test::TempRoot root_;
  std::vector<std::string> args_;
  std::mutex mu_;
  std::condition_variable cv_;
  ipod_daemon_context* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace appledevd::bench
