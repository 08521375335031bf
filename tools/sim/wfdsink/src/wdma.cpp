/*
 * Answers capture ioctls on a registered device path with a fixed picture size, recording and
 * optionally logging the target size asked for. The object registers itself as the handler's
 * context, so it must outlive its registration, and one mutex covers requests and settings.
 */
#include <errno.h>
#include <hu/devfile.h>
#include <hu/simdevice.h>
#include <husim/wfdsink.h>

#include <cstdio>
#include <cstring>

namespace hu::sim {

WdmaStandIn::WdmaStandIn(uint32_t width, uint32_t height, std::string path)
    : path_(std::move(path)), width_(width), height_(height) {
  hu_dev_register(path_.c_str(), hu::ioctl_device_ops<WdmaStandIn, &WdmaStandIn::handle_ioctl>(), this);
}

WdmaStandIn::~WdmaStandIn() { hu_dev_unregister(path_.c_str()); }

void WdmaStandIn::fail(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  fail_ = on;
}

std::vector<std::pair<uint32_t, uint32_t>> WdmaStandIn::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_.list();
}

void WdmaStandIn::set_record_limit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.set_limit(n);
}

void WdmaStandIn::set_log_file(const std::string& host_path) {
  std::lock_guard<std::mutex> lk(mu_);
  log_file_ = host_path;
}

int WdmaStandIn::handle_ioctl(unsigned long req, void* arg) {
  std::lock_guard<std::mutex> lk(mu_);
  if (req != kCapture || arg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Words 2 and 3 are read as the target size, words 0 and 1 carry the answer, and the rest go
  // back unchanged.
  uint32_t w[8];
  memcpy(w, arg, sizeof w);
  // Recorded before the failure check, so a request answered with EIO counts too.
  requests_.emplace(w[2], w[3]);
  if (!log_file_.empty())
    if (FILE* f = fopen(log_file_.c_str(), "a")) {
      fprintf(f, "wdma ioctl 0x%lx target %ux%u%s\n", req, w[2], w[3], fail_ ? " failed" : "");
      fclose(f);
    }
  if (fail_) {
    errno = EIO;
    return -1;
  }
  w[0] = width_;
  w[1] = height_;
  memcpy(arg, w, sizeof w);
  return 0;
}

}  // namespace hu::sim
