/*
 * Stands in for the clock control device by registering itself under its path and answering ioctls
 * from memory. Requests come in through handle_ioctl, which updates the record and the raised
 * state that the getters report, with one mutex guarding both sides.
 */
#include <husim/clockctrl.h>

#include <hu/devfile.h>
#include <hu/simdevice.h>

#include <cstdio>

namespace hu::sim {

ClockCtrl::ClockCtrl(std::string path, bool plugged) : path_(std::move(path)) {
  hu_dev_register(path_.c_str(), hu::ioctl_device_ops<ClockCtrl, &ClockCtrl::handle_ioctl>(), this);
  // Unplugging goes by path, so the device has to be registered first.
  if (!plugged) unplug();
}

ClockCtrl::~ClockCtrl() { hu_dev_unregister(path_.c_str()); }

void ClockCtrl::plug() { hu_dev_plug(path_.c_str()); }

void ClockCtrl::unplug() { hu_dev_unplug(path_.c_str()); }

std::vector<ClockCtrlCall> ClockCtrl::calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_.list();
}

std::vector<unsigned long> ClockCtrl::requests() const {
  std::vector<unsigned long> out;
  // calls() takes the lock and returns a copy; locking here too would deadlock, as the mutex is
  // not recursive.
  for (const ClockCtrlCall& c : calls()) out.push_back(c.request);
  return out;
}

bool ClockCtrl::raised() const {
  std::lock_guard<std::mutex> lk(mu_);
  return raised_;
}

// Empties the record only: the raised state, open count and log file stay.
void ClockCtrl::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  calls_.clear();
}

void ClockCtrl::set_record_limit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  calls_.set_limit(n);
}

int ClockCtrl::open_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

void ClockCtrl::set_log_file(const std::string& host_path) {
  std::lock_guard<std::mutex> lk(mu_);
  log_file_ = host_path;
}

int ClockCtrl::handle_ioctl(unsigned long req, void* arg) {
  std::lock_guard<std::mutex> lk(mu_);
  // The argument is kept as a number and not dereferenced.
  calls_.add({req, reinterpret_cast<unsigned long>(arg)});
  if (req == kRaise) raised_ = true;
  if (req == kRelease) raised_ = false;
  // Opened and closed for each request, so its line is in the file before the ioctl returns.
  if (!log_file_.empty())
    if (FILE* f = fopen(log_file_.c_str(), "a")) {
      fprintf(f, "clockctrl ioctl %lu arg %lu\n", req, reinterpret_cast<unsigned long>(arg));
      fclose(f);
    }
  return 0;
}

void ClockCtrl::on_open() {
  std::lock_guard<std::mutex> lk(mu_);
  open_++;
}

void ClockCtrl::on_close() {
  std::lock_guard<std::mutex> lk(mu_);
  open_--;
}

}  // namespace hu::sim
