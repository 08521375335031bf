/*
 * Answers the two absolute-axis queries from ranges held in memory. The constructor registers the
 * object under its path and the destructor withdraws it; one mutex covers the ranges and the read
 * counter.
 */
#include <husim/touchdev.h>

#include <hu/devfile.h>
#include <hu/simdevice.h>

#include <cerrno>
#include <cstring>

namespace hu::sim {

TouchDev::TouchDev(std::string path, int max_x, int max_y) : path_(std::move(path)) {
  // The ranges are filled before registering, because a query can arrive as soon as the path is
  // known.
  set_range(max_x, max_y);
  hu_dev_register(path_.c_str(), hu::ioctl_device_ops<TouchDev, &TouchDev::handle_ioctl>(), this);
}

TouchDev::~TouchDev() { hu_dev_unregister(path_.c_str()); }

void TouchDev::set_range(int max_x, int max_y) {
  std::lock_guard<std::mutex> lk(mu_);
  x_ = input_absinfo{};
  y_ = input_absinfo{};
  x_.maximum = max_x;
  y_.maximum = max_y;
}

int TouchDev::axis_reads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reads_;
}

int TouchDev::handle_ioctl(unsigned long req, void* arg) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  if (req == EVIOCGABS(ABS_X) || req == EVIOCGABS(ABS_Y)) {
    reads_++;
    memcpy(arg, req == EVIOCGABS(ABS_X) ? &x_ : &y_, sizeof(input_absinfo));
    return 0;
  }
  errno = EINVAL;
  return -1;
}

}  // namespace hu::sim
