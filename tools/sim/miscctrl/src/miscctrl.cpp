/*
 * Answers ioctls on a registered device path through handlers looked up by request number.
 * handle_ioctl copies the caller's record in, asks for an injected fault, picks the handler, runs
 * it, copies the result back for a read request, then logs and records the call. Pins and register
 * files are ordinary handlers installed through on(), and the register bytes live in a state file,
 * not in the object. mu_ guards the handlers, the transcript, the log path and the open counts.
 */
#include <husim/miscctrl.h>

#include <hu/devfile.h>
#include <hu/simdevice.h>
#include <linux/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace hu::sim {
namespace {

constexpr size_t kMaxRecord = 64;
constexpr int kRegisterFiles = 1 + MiscCtrl::kAdv7611Blocks;

// Read-modify-write of one byte of the state file under an exclusive lock, so
// processes sharing the file never lose each other's writes.
int state_access(const std::string& path, int file, unsigned reg, const uint8_t* write, uint8_t* read) {
  // Checked before the open, so a bad file or register number does not create the state file.
  if (file < 0 || file >= kRegisterFiles || reg > 0xFF) return -EINVAL;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  flock(fd, LOCK_EX);
  // Each register file takes 256 bytes: file 2, register 0x10 is at 2 * 256 + 16 = 528, and the
  // last byte of all is at 2303.
  off_t at = static_cast<off_t>(file) * 256 + reg;
  uint8_t b = 0;
  if (pread(fd, &b, 1, at) != 1) b = 0;  // never written: reads 0
  int r = 0;
  if (write && pwrite(fd, write, 1, at) != 1) r = -EIO;
  if (read) *read = b;
  flock(fd, LOCK_UN);
  close(fd);
  return r;
}

}  // namespace

uint32_t MiscCtrlCall::value() const {
  uint32_t v = 0;
  if (in.size() >= 4) memcpy(&v, in.data(), 4);
  return v;
}

MiscCtrl::MiscCtrl(std::string path) : path_(std::move(path)) {
  // Set before the path is registered, since an ioctl may arrive from then on.
  default_ = [](unsigned long, std::vector<uint8_t>&) { return 0; };
  hu_dev_register_flags(path_.c_str(), hu::ioctl_device_ops<MiscCtrl, &MiscCtrl::handle_ioctl>(), this,
                        HU_DEV_OWN_FAULTS);
}

MiscCtrl::~MiscCtrl() { hu_dev_unregister(path_.c_str()); }

void MiscCtrl::plug() { hu_dev_plug(path_.c_str()); }

void MiscCtrl::unplug() { hu_dev_unplug(path_.c_str()); }

void MiscCtrl::on(unsigned long request, Handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_[request] = std::move(h);
}

void MiscCtrl::set_default(Handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  default_ = std::move(h);
}

void MiscCtrl::set_pin(unsigned pin, int32_t level) {
  // Each pin has its own request number: pin 5 is 0x80107405. Setting a pin again replaces its
  // handler and so its level.
  on(kPinRead | (pin & 0xFF), [level](unsigned long, std::vector<uint8_t>& rec) {
    if (rec.size() >= 4) memcpy(rec.data(), &level, 4);
    return 0;
  });
}

std::vector<unsigned> MiscCtrl::pins_read() const {
  std::vector<unsigned> out;
  // calls() takes the lock and returns a copy, so the loop runs unlocked. Reads the record limit
  // has dropped are missing here.
  for (const MiscCtrlCall& c : calls())
    if ((c.request & ~0xFFul) == kPinRead) out.push_back((unsigned)(c.request & 0xFF));
  return out;
}

uint8_t MiscCtrl::register_byte(const std::string& state_host_path, int file, unsigned reg) {
  uint8_t b = 0;
  // The result is not looked at: b stays 0 on an error, so a register out of range reads like one
  // never written.
  state_access(state_host_path, file, reg, nullptr, &b);
  return b;
}

void MiscCtrl::set_register_byte(const std::string& state_host_path, int file, unsigned reg, uint8_t value) {
  state_access(state_host_path, file, reg, &value, nullptr);
}

void MiscCtrl::serve_register_files(const std::string& state_host_path) {
  auto handler = [state_host_path](int file, bool write) {
    // The path is captured by value because the handlers outlive this call.
    return [state_host_path, file, write](unsigned long, std::vector<uint8_t>& rec) -> int {
      if (rec.size() < 8) return -EINVAL;
      uint32_t reg = 0, value = 0;
      memcpy(&reg, rec.data(), 4);
      memcpy(&value, rec.data() + 4, 4);
      uint8_t b = static_cast<uint8_t>(value);
      int r = state_access(state_host_path, file, reg, write ? &b : nullptr, write ? nullptr : &b);
      // Only this byte changes; the rest of the record goes back as the caller passed it.
      if (r == 0 && !write) rec[4] = b;
      return r;
    };
  };
  on(kTw9912Write, handler(0, true));
  on(kTw9912Read, handler(0, false));
  // Block 3 writes with 0x40107428, reads with 0xC0107429 and uses file 4.
  for (int block = 0; block < kAdv7611Blocks; block++) {
    on(kAdv7611Write + 2ul * block, handler(1 + block, true));
    on(kAdv7611Read + 2ul * block, handler(1 + block, false));
  }
}

std::vector<MiscCtrlCall> MiscCtrl::calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_.list();
}

void MiscCtrl::set_record_limit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  calls_.set_limit(n);
}

std::vector<uint32_t> MiscCtrl::values(unsigned long request) const {
  std::vector<uint32_t> out;
  for (const MiscCtrlCall& c : calls())
    if (c.request == request) out.push_back(c.value());
  return out;
}

void MiscCtrl::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  calls_.clear();
}

void MiscCtrl::set_log_file(const std::string& host_path) {
  std::lock_guard<std::mutex> lk(mu_);
  log_file_ = host_path;
}

void MiscCtrl::fail_next(int err, int count) { hu_dev_fail_next(path_.c_str(), HU_DEV_IOCTL, err, count); }

int MiscCtrl::open_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opens_;
}

int MiscCtrl::opens_total() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opens_total_;
}

void MiscCtrl::on_open() {
  std::lock_guard<std::mutex> lk(mu_);
  opens_++;
  opens_total_++;
}

void MiscCtrl::on_close() {
  std::lock_guard<std::mutex> lk(mu_);
  opens_--;
}

int MiscCtrl::handle_ioctl(unsigned long req, void* arg) {
  size_t size = _IOC_SIZE(req);
  // A null argument is accepted only when the request number gives size 0. Calls refused here
  // never reach the transcript and use up no injected fault.
  if (size > kMaxRecord || (size && !arg)) {
    errno = EINVAL;
    return -1;
  }
  MiscCtrlCall call;
  call.request = req;
  if (size) call.in.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + size);
  call.out = call.in;
  Handler h;
  // An injected failure is still recorded as a call.
  int fail = hu_dev_take_fault(path_.c_str(), HU_DEV_IOCTL, req);
  if (!fail) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = handlers_.find(req);
    // Copied under the lock but run after its release, so a handler may itself call on(),
    // set_pin() or calls() without deadlock.
    h = it != handlers_.end() ? it->second : default_;
  }
  int r = fail ? -fail : (h ? h(req, call.out) : 0);
  // A handler may have resized the record. Bringing it back to size keeps the copy below within
  // the vector, with zeros for bytes that were cut off.
  if (call.out.size() != size) call.out.resize(size);
  // On failure the caller's record stays untouched.
  if (r >= 0 && (_IOC_DIR(req) & _IOC_READ) && size) memcpy(arg, call.out.data(), size);
  // The transcript holds -1, as the caller sees it, while the log line prints the negative errno.
  call.result = r < 0 ? -1 : r;
  std::lock_guard<std::mutex> lk(mu_);
  if (!log_file_.empty()) {
    if (FILE* f = fopen(log_file_.c_str(), "a")) {
      fprintf(f, "%s ioctl 0x%08lX value %u -> %d\n", path_.c_str(), req, call.value(), r);
      fclose(f);
    }
  }
  calls_.add(std::move(call));
  if (r < 0) {
    // Set last, because the log file calls above may change errno.
    errno = -r;
    return -1;
  }
  return r;
}

}  // namespace hu::sim

hu::sim::MiscCtrl* hu_sim_miscctrl_install(const char* log_path) {
  static hu::sim::MiscCtrl* dev = nullptr;
  // Later calls return the same device and ignore their log_path.
  if (!dev) {
    dev = new hu::sim::MiscCtrl();
    dev->set_record_limit(0);
    if (log_path && *log_path) dev->set_log_file(log_path);
  }
  return dev;
}
