/*
 * Serves three ioctl numbers on a registered device path and keeps a record of each one it
 * accepts. handle_ioctl moves 16 bytes between the caller's argument and a LedRequest: out of
 * answer_ for kGetColor, in from the caller for the other two. One mutex guards the answer, the
 * records, the open count and the log path, so other threads may use the accessors while a client
 * issues ioctls.
 */
#include "ledctrl.h"

#include <hu/devfile.h>
#include <hu/simdevice.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hu::sim {

namespace {
constexpr unsigned long kSetValue = 0x4010F101;
constexpr unsigned long kGetColor = 0x8010F102;
constexpr unsigned long kSetColor = 0x4010F103;
}  // namespace

LedCtrl::LedCtrl(std::string path) : path_(std::move(path)) {
  hu_dev_register(path_.c_str(), hu::ioctl_device_ops<LedCtrl, &LedCtrl::handle_ioctl>(), this);
}

LedCtrl::~LedCtrl() { hu_dev_unregister(path_.c_str()); }

void LedCtrl::setAnswer(const std::array<uint32_t, 4>& words) {
  std::lock_guard<std::mutex> lk(mu_);
  answer_ = words;
}

std::vector<LedRequest> LedCtrl::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_.list();
}

void LedCtrl::setRecordLimit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.set_limit(n);
}

void LedCtrl::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.clear();
}

int LedCtrl::openCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opens_;
}

void LedCtrl::setLogFile(const std::string& hostPath) {
  std::lock_guard<std::mutex> lk(mu_);
  log_ = hostPath;
}

void LedCtrl::on_open() {
  std::lock_guard<std::mutex> lk(mu_);
  opens_++;
}

void LedCtrl::on_close() {
  std::lock_guard<std::mutex> lk(mu_);
  opens_--;
}

int LedCtrl::handle_ioctl(unsigned long req, void* arg) {
  // The number is checked before the pointer, so an unknown request gives ENOTTY even with a null
  // argument. Neither refusal is recorded.
  if (req != kSetValue && req != kGetColor && req != kSetColor) {
    errno = ENOTTY;
    return -1;
  }
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  std::lock_guard<std::mutex> lk(mu_);
  LedRequest r{req, {}};
  if (req == kGetColor) {
    memcpy(arg, answer_.data(), 16);
    // The record keeps its own copy of the answer, so a later setAnswer does not change the
    // history.
    r.words = answer_;
  } else {
    memcpy(r.words.data(), arg, 16);
  }
  requests_.add(r);
  if (!log_.empty()) {
    if (FILE* f = fopen(log_.c_str(), "a")) {
      fprintf(f, "led_ctrl %08lX %u %u %u %u\n", req, r.words[0], r.words[1], r.words[2], r.words[3]);
      fclose(f);
    }
  }
  return 0;
}

}  // namespace hu::sim
