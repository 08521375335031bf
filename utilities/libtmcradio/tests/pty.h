#pragma once
// The tuner's side of "/dev/tnt0": a pseudo-terminal master whose slave is
// linked at a system path under the path root.
#include <fcntl.h>
#include <hu/pathroot.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tmctest {

class TunerPty {
 public:
  TunerPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char* name = ptsname(master_);
    if (name) slave_ = name;
  }
  ~TunerPty() {
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return master_ >= 0 && !slave_.empty(); }
  int linkAt(const char* systemPath) {
    std::string sys = systemPath;
    hu_mkdirs(sys.substr(0, sys.rfind('/')).c_str(), 0755);
    std::string link = hu::path(sys);
    unlink(link.c_str());
    return symlink(slave_.c_str(), link.c_str());
  }
  bool write(const std::vector<uint8_t>& bytes) {
    return ::write(master_, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
  }
  // Up to n bytes, waiting at most timeoutMs for each.
  std::vector<uint8_t> read(size_t n, int timeoutMs = 5000) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) break;
      uint8_t buf[256];
      size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
      ssize_t r = ::read(master_, buf, want);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  int master() const { return master_; }

 private:
  int master_ = -1;
  std::string slave_;
};

}  // namespace tmctest
