#pragma once
// Simulated system clock control device ("/dev/clockctrl") reached through the
// device-file seam. It answers only ioctl: each request and its argument (the
// pointer-sized value passed) is recorded in order (the newest, see
// set_record_limit) and answered 0. Request
// 107 raises the clock, 106 lets it drop; `raised()` follows them. A device
// that is not plugged is missing (opens fail with ENOENT).
#include <husim/record.h>

#include <mutex>
#include <string>
#include <vector>

namespace hu::sim {

struct ClockCtrlCall {
  unsigned long request;
  unsigned long arg;
  bool operator==(const ClockCtrlCall&) const = default;
};

class ClockCtrl {
 public:
  static constexpr unsigned long kRaise = 107;
  static constexpr unsigned long kRelease = 106;

  explicit ClockCtrl(std::string path = "/dev/clockctrl", bool plugged = true);
  ~ClockCtrl();
  ClockCtrl(const ClockCtrl&) = delete;
  ClockCtrl& operator=(const ClockCtrl&) = delete;

  void plug();
  void unplug();
  std::vector<ClockCtrlCall> calls() const;
  std::vector<unsigned long> requests() const;
  bool raised() const;
  // The record keeps the newest n requests (0: none).
  void set_record_limit(size_t n);
  void clear();
  int open_count() const;
  // Also appends one line per request to a host file (bench logs).
  void set_log_file(const std::string& host_path);

  int handle_ioctl(unsigned long req, void* arg);
  void on_open();
  void on_close();

 private:
  std::string path_;
  mutable std::mutex mu_;
  Record<ClockCtrlCall> calls_;
  std::string log_file_;
  bool raised_ = false;
  int open_ = 0;
};

}  // namespace hu::sim
