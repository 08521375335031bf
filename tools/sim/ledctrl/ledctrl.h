#pragma once
// Simulated LED controller "/dev/led_ctrl" through the device-file seam:
// records every request with its 16-byte record and fills the record of
// the read request (0x8010F102) with the words set here.
#include <husim/record.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hu::sim {

struct LedRequest {
  unsigned long req;
  std::array<uint32_t, 4> words;  // as passed, or as answered for a read
};

class LedCtrl {
 public:
  explicit LedCtrl(std::string path = "/dev/led_ctrl");
  ~LedCtrl();
  LedCtrl(const LedCtrl&) = delete;
  LedCtrl& operator=(const LedCtrl&) = delete;

  void setAnswer(const std::array<uint32_t, 4>& words);
  // The newest requests (see setRecordLimit), oldest first.
  std::vector<LedRequest> requests() const;
  void setRecordLimit(size_t n);  // 0 keeps none
  void clear();
  int openCount() const;
  // Appends one line per request to a host file (bench logs).
  void setLogFile(const std::string& hostPath);

  int handle_ioctl(unsigned long req, void* arg);
  void on_open();
  void on_close();

 private:
  std::string path_;
  mutable std::mutex mu_;
  std::array<uint32_t, 4> answer_{};
  Record<LedRequest> requests_;
  int opens_ = 0;
  std::string log_;
};

}  // namespace hu::sim
