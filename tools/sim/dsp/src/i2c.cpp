/*
 * Stands in for I2C bus device nodes: a callback table registered under the adapter's path leads
 * opens, closes, plain reads and writes and ioctls into I2cAdapter's handlers. These find the
 * target in devices_ by address, call its read or write, and apply injected faults and short
 * counts on the way. The outcome goes through record() to the transcript and, if one is set, a log
 * file. The mutex mu_ guards this shared state and is not recursive, so record() expects it held,
 * while hold and start hooks run without it.
 */
#include <husim/i2c.h>

#include <hu/allocspare.h>
#include <hu/devfile.h>
#include <hu/simdevice.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hu::sim {
std::string to_string(const I2cTransfer& t) {
  if (!t.control.empty()) return t.control;
  std::string s;
  char b[8];
  for (size_t i = 0; i < t.msgs.size(); i++) {
    const I2cMessage& m = t.msgs[i];
    if (i) s += " ; ";
    snprintf(b, sizeof b, "%02X %c", m.addr, m.is_read() ? 'R' : 'W');
    s += b;
    for (uint8_t c : m.data) {
      snprintf(b, sizeof b, " %02X", c);
      s += b;
    }
  }
  return s;
}

// Spaces are skipped between pairs only: "F4 07" gives F4, 07. A single digit left at the end
// becomes a byte of its own, and a pair that starts with no hex digit becomes 0 rather than an
// error.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    out.push_back((uint8_t)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    i += 2;
  }
  return out;
}

// State of one descriptor, so two opens of the same node can talk to different addresses. The
// handlers touch it under the adapter's mu_.
struct I2cAdapter::Open {
  I2cAdapter* adapter = nullptr;
  uint16_t addr = 0;
  bool write_read = false;
  std::vector<uint8_t> held;  // write waiting for its read (write-then-read mode)
};

namespace {
const hu_dev_ops kAdapterOps = {
    [](void* ctx, const char* path, int, int) -> void* {
      hu::AllocSpare hardware;  // the simulated bus never runs short itself
      // It takes its faults itself (HU_DEV_OWN_FAULTS), its open's too.
      if (int err = hu_dev_take_fault(path, HU_DEV_OPEN, 0)) {
        errno = err;
        return nullptr;
      }
      auto* a = static_cast<I2cAdapter*>(ctx);
      // Counted after the fault check, so a refused open leaves open_count() as it was.
      a->on_open();
      auto* o = new I2cAdapter::Open();
      o->adapter = a;
      return o;
    },
    [](void* h) -> int {
      hu::AllocSpare hardware;  // the simulated bus never runs short itself
      auto* o = static_cast<I2cAdapter::Open*>(h);
      o->adapter->on_close();
      delete o;
      return 0;
    },
    [](void* h, void* buf, size_t n) -> ssize_t {
      hu::AllocSpare hardware;  // the simulated bus never runs short itself
      auto* o = static_cast<I2cAdapter::Open*>(h);
      return o->adapter->handle_read(o, buf, n);
    },
    [](void* h, const void* buf, size_t n) -> ssize_t {
      hu::AllocSpare hardware;  // the simulated bus never runs short itself
      auto* o = static_cast<I2cAdapter::Open*>(h);
      return o->adapter->handle_write(o, buf, n);
    },
    [](void* h, unsigned long req, void* arg) -> int {
      hu::AllocSpare hardware;  // the simulated bus never runs short itself
      auto* o = static_cast<I2cAdapter::Open*>(h);
      return o->adapter->handle_ioctl(o, req, arg);
    },
    nullptr,
    nullptr,
    nullptr,
};
// Its argument is a plain value: handle_ioctl() turns the write-then-read mode on for 0 and off
// for anything else.
constexpr unsigned long kWriteReadMode = 0x731;
}  // namespace

I2cAdapter::I2cAdapter(std::string path) : path_(std::move(path)) {
  hu_dev_register_flags(path_.c_str(), &kAdapterOps, this, HU_DEV_OWN_FAULTS);
}

// The caller holds mu_. The log line is formatted before t is moved into the transcript, and a log
// file that cannot be opened costs only that line. A failed transfer ends in " !", as in
// "/dev/i2c-0 1C W 20 02 !".
void I2cAdapter::record(I2cTransfer t) {
  if (!log_file_.empty()) {
    if (FILE* f = fopen(log_file_.c_str(), "a")) {
      fprintf(f, "%s %s%s\n", path_.c_str(), to_string(t).c_str(), t.error ? " !" : "");
      fclose(f);
    }
  }
  transcript_.add(std::move(t));
}

int I2cAdapter::handle_ioctl(Open* o, unsigned long req, void* arg) {
  // Passed on before mu_ is taken, because the other overload locks it itself.
  if (req != I2C_SLAVE && req != I2C_SLAVE_FORCE && req != kWriteReadMode) return handle_ioctl(req, arg);
  std::lock_guard<std::mutex> lk(mu_);
  unsigned long value = (unsigned long)(uintptr_t)arg;
  I2cTransfer t;
  char text[32];
  if (req == kWriteReadMode)
    snprintf(text, sizeof text, "WRRD %lu", value);
  else
    snprintf(text, sizeof text, "SLAVE %02lX", value);
  t.control = text;
  int injected = hu_dev_take_fault(path_.c_str(), HU_DEV_IOCTL, req);
  // 0x3FF is the highest 10-bit address. A larger one, such as 0x800, fails with EINVAL but is
  // recorded all the same.
  if (injected || (req != kWriteReadMode && value > 0x3FF)) {
    t.result = -1;
    t.error = injected ? injected : EINVAL;
    // Saved because t is moved away, and errno is set last because the log file's calls in
    // record() may change it.
    int err = t.error;
    record(std::move(t));
    errno = err;
    return -1;
  }
  if (req == kWriteReadMode) {
    o->write_read = value == 0;
    o->held.clear();
  } else {
    o->addr = (uint16_t)value;
  }
  record(std::move(t));
  return 0;
}

ssize_t I2cAdapter::handle_write(Open* o, const void* buf, size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  const auto* b = static_cast<const uint8_t*>(buf);
  int injected = hu_dev_take_fault(path_.c_str(), HU_DEV_WRITE, 0);
  // Nothing reaches the device or the transcript yet; handle_read() does both. A second write
  // before that read replaces the first. With an injected fault the write takes the normal path
  // below, to be recorded as failed.
  if (o->write_read && !injected) {
    o->held.assign(b, b + n);
    return (ssize_t)n;
  }
  I2cTransfer t;
  t.nmsgs = 1;
  I2cMessage m;
  m.addr = o->addr;
  m.data.assign(b, b + n);
  size_t todo = n;
  // The device gets one byte fewer, while the record keeps all the bytes asked for: a short write
  // of 2 shows both and has result 1.
  if (!injected && short_count_ > 0 && todo > 0) {
    short_count_--;
    todo--;
  }
  int err = injected;
  if (!err) {
    auto it = devices_.find(o->addr);
    int r = it == devices_.end() ? -ENXIO : it->second->write(b, todo);
    if (r < 0) err = -r;
  }
  t.msgs.push_back(std::move(m));
  t.result = err ? -1 : (int)todo;
  t.error = err;
  record(std::move(t));
  if (err) {
    errno = err;
    return -1;
  }
  return (ssize_t)todo;
}

ssize_t I2cAdapter::handle_read(Open* o, void* buf, size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  auto* b = static_cast<uint8_t*>(buf);
  int injected = hu_dev_take_fault(path_.c_str(), HU_DEV_READ, 0);
  I2cTransfer t;
  // An empty held write does not count: the read then goes out alone and the mode stays on.
  bool combined = o->write_read && !o->held.empty();
  int err = injected;
  if (combined) {
    o->write_read = false;  // one write-then-read transfer per request
    I2cMessage w;
    w.addr = o->addr;
    w.data = o->held;
    o->held.clear();
    // A fault drops the held write undelivered, though it is still recorded. If the device refuses
    // the write, err also keeps the read from being tried.
    if (!err) {
      auto it = devices_.find(o->addr);
      int r = it == devices_.end() ? -ENXIO : it->second->write(w.data.data(), w.data.size());
      if (r < 0) err = -r;
    }
    t.msgs.push_back(std::move(w));
  }
  size_t todo = n;
  if (!err && short_count_ > 0 && todo > 0) {
    short_count_--;
    todo--;
  }
  I2cMessage m;
  m.addr = o->addr;
  m.flags = 1;
  if (!err) {
    auto it = devices_.find(o->addr);
    int r = it == devices_.end() ? -ENXIO : it->second->read(b, todo);
    if (r < 0) err = -r;
    else m.data.assign(b, b + todo);
  }
  // A failed read is recorded as zeros of the length asked, so one byte from an absent 0x51 shows
  // as "51 R 00".
  if (m.data.empty()) m.data.assign(todo, 0);
  t.msgs.push_back(std::move(m));
  t.nmsgs = (uint32_t)t.msgs.size();
  t.result = err ? -1 : (int)todo;
  t.error = err;
  record(std::move(t));
  if (err) {
    errno = err;
    return -1;
  }
  return (ssize_t)todo;
}

I2cAdapter::~I2cAdapter() { hu_dev_unregister(path_.c_str()); }

void I2cAdapter::plug() { hu_dev_plug(path_.c_str()); }

void I2cAdapter::unplug() { hu_dev_unplug(path_.c_str()); }

// The device is not owned and must outlive its attachment. A second device at the same address
// replaces the first.
void I2cAdapter::attach(uint16_t addr, I2cDevice* dev) {
  std::lock_guard<std::mutex> lk(mu_);
  devices_[addr] = dev;
}

void I2cAdapter::detach(uint16_t addr) {
  std::lock_guard<std::mutex> lk(mu_);
  devices_.erase(addr);
}

std::vector<I2cTransfer> I2cAdapter::transcript() const {
  std::lock_guard<std::mutex> lk(mu_);
  return transcript_.list();
}

uint64_t I2cAdapter::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return transcript_.seen();
}

void I2cAdapter::set_record_limit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  transcript_.set_limit(n);
}

std::vector<std::string> I2cAdapter::lines() const {
  std::vector<std::string> out;
  // Works on the copy from transcript(), which takes mu_ itself; locking here as well would
  // deadlock.
  for (const I2cTransfer& t : transcript()) out.push_back(to_string(t));
  return out;
}

void I2cAdapter::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  transcript_.clear();
}

void I2cAdapter::set_log_file(const std::string& host_path) {
  std::lock_guard<std::mutex> lk(mu_);
  log_file_ = host_path;
}

void I2cAdapter::fail_next(int err, int count) { hu_dev_fail_next(path_.c_str(), HU_DEV_IOCTL, err, count); }

// Lies in wait until match accepts an I2C_RDWR transfer (an empty match accepts the next one),
// runs at_start once, then fails that transfer and the following ones, count in all. With count 0
// only at_start happens. A new call replaces what an earlier one left.
void I2cAdapter::fail_from(std::function<bool(const std::vector<I2cMessage>&)> match, int err, int count,
                           std::function<void()> at_start) {
  std::lock_guard<std::mutex> lk(mu_);
  fail_match_ = std::move(match);
  fail_start_ = std::move(at_start);
  fail_armed_ = true;
  fail_err_ = err;
  fail_left_ = count;
}

int I2cAdapter::failing() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fail_left_;
}

void I2cAdapter::short_next(int count) {
  std::lock_guard<std::mutex> lk(mu_);
  short_count_ = count;
}

void I2cAdapter::hold_next(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  hold_ = std::move(hook);
}

int I2cAdapter::open_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opens_;
}

void I2cAdapter::on_open() {
  std::lock_guard<std::mutex> lk(mu_);
  opens_++;
}

void I2cAdapter::on_close() {
  std::lock_guard<std::mutex> lk(mu_);
  opens_--;
}

int I2cAdapter::handle_ioctl(unsigned long req, void* arg) {
  if (req != I2C_RDWR) {
    errno = ENOTTY;
    return -1;
  }
  auto* rq = static_cast<i2c_rdwr_ioctl_data*>(arg);
  // Rejected ahead of the hook and the fault checks, so a malformed request uses up neither and
  // leaves no record.
  if (!rq || !rq->msgs || rq->nmsgs == 0 || rq->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
    errno = EINVAL;
    return -1;
  }
  std::function<void()> hold;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Swapped out so that it runs once, and called after the lock is released so that it may block
    // or use the adapter.
    hold.swap(hold_);
  }
  if (hold) hold();
  std::unique_lock<std::mutex> lk(mu_);
  I2cTransfer t;
  t.nmsgs = rq->nmsgs;
  uint32_t todo = rq->nmsgs;
  if (fail_armed_) {
    bool hit = !fail_match_;
    if (!hit) {
      std::vector<I2cMessage> asked;
      for (uint32_t i = 0; i < rq->nmsgs; i++) {
        const i2c_msg& m = rq->msgs[i];
        I2cMessage a;
        a.addr = m.addr;
        a.flags = m.flags;
        // Reads stay without data, as their buffers are not filled yet. The match below runs with
        // mu_ held and must not call back into the adapter.
        if (!(m.flags & I2C_M_RD)) a.data.assign(m.buf, m.buf + m.len);
        asked.push_back(std::move(a));
      }
      hit = fail_match_(asked);
    }
    if (hit) {
      // Disarmed before the lock is dropped, so a transfer arriving during start() cannot strike a
      // second time.
      fail_armed_ = false;
      fail_match_ = nullptr;
      std::function<void()> start;
      start.swap(fail_start_);
      if (start) {
        // The device's own lock, not the adapter's, guards what it resets.
        lk.unlock();
        start();
        lk.lock();
      }
    }
  }
  // An injected failure is still recorded: the transfer was attempted.
  int injected = hu_dev_take_fault(path_.c_str(), HU_DEV_IOCTL, req);
  // A fault from hu_dev goes first and does not use up one of the counted refusals.
  if (!injected && !fail_armed_ && fail_left_ > 0) {
    fail_left_--;
    injected = fail_err_;
  }
  bool fail = injected != 0;
  // Here a short count drops the last message, not a byte: two messages give 1, a single one gives
  // 0.
  if (!fail && short_count_ > 0) {
    short_count_--;
    todo--;
  }
  int err = 0;
  uint32_t done = 0;
  for (uint32_t i = 0; i < rq->nmsgs; i++) {
    const i2c_msg& m = rq->msgs[i];
    I2cMessage rec;
    rec.addr = m.addr;
    rec.flags = m.flags;
    bool rd = m.flags & I2C_M_RD;
    if (!rd) rec.data.assign(m.buf, m.buf + m.len);
    // The loop records every message, but the device calls stop at the first error or at the short
    // count.
    if (!fail && !err && i < todo) {
      auto it = devices_.find(m.addr);
      int r = it == devices_.end() ? -ENXIO : rd ? it->second->read(m.buf, m.len) : it->second->write(m.buf, m.len);
      if (r < 0) err = -r;
      else done++;
      if (rd && r >= 0) rec.data.assign(m.buf, m.buf + m.len);
    }
    if (rd && rec.data.empty()) rec.data.assign(m.len, 0);
    t.msgs.push_back(std::move(rec));
  }
  if (fail) err = injected;
  // One refused message makes the whole transfer -1, even if earlier ones already took effect.
  t.result = err ? -1 : (int)done;
  t.error = err;
  record(std::move(t));
  if (err) {
    errno = err;
    return -1;
  }
  return (int)done;
}

}  // namespace hu::sim
