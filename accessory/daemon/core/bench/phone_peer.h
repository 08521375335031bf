#pragma once
// A simulated iAP2 phone handed over on the daemon's Bluetooth socket, up to
// the start of its now-playing updates (identified, features started).
#include <unistd.h>

#include <memory>

#include "daemon_rig.h"
#include "iap2sim/phone.h"

namespace appledevd::bench {

class BluetoothPhone {
 public:
  ~BluetoothPhone() {
    if (phone_) phone_->stop();
    phone_.reset();
    if (fd_ >= 0) close(fd_);
  }
  // Nothing when the phone is up, else why not.
  const char* start(const char* address, int timeout_ms) {
    fd_ = DaemonRig::bluetooth_peer(address);
    if (fd_ < 0) return "no Bluetooth socket";
    phone_ = std::make_unique<iap2sim::Phone>(fd_);
    phone_->start();
    if (!phone_->identify(timeout_ms) || !phone_->waitFor(0x5000, 1, timeout_ms))
      return "the phone did not identify";
    return nullptr;
  }
  iap2sim::Phone& phone() { return *phone_; }

 private:
  int fd_ = -1;
  std::unique_ptr<iap2sim::Phone> phone_;
};

}  // namespace appledevd::bench
