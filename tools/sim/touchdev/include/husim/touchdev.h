#pragma once
// Simulated touch input device reached through the device-file seam: answers
// EVIOCGABS for the X and Y axes with the ranges set here. Failing reads come
// from the seam's fault injection (hu_dev_fail_request).
#include <linux/input.h>

#include <mutex>
#include <string>

namespace hu::sim {

class TouchDev {
 public:
  explicit TouchDev(std::string path = "/dev/input/event1", int max_x = 800, int max_y = 480);
  ~TouchDev();
  TouchDev(const TouchDev&) = delete;
  TouchDev& operator=(const TouchDev&) = delete;

  const std::string& path() const { return path_; }
  void set_range(int max_x, int max_y);
  int axis_reads() const;

  int handle_ioctl(unsigned long req, void* arg);

 private:
  std::string path_;
  mutable std::mutex mu_;
  input_absinfo x_{}, y_{};
  int reads_ = 0;
};

}  // namespace hu::sim
