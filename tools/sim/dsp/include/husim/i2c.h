#pragma once
// Simulated I2C adapter node answering I2C_RDWR through the device-file seam.
// Slave devices attach by address; requests are kept in a transcript (the
// newest, see set_record_limit) for byte-exact checks; faults can be
// injected per request.
#include <husim/record.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hu::sim {

struct I2cMessage {
  uint16_t addr = 0;
  uint16_t flags = 0;             // bit 0: read
  std::vector<uint8_t> data;      // bytes written, or bytes returned by a read
  bool is_read() const { return flags & 1; }
};

struct I2cTransfer {
  std::vector<I2cMessage> msgs;  // as the caller passed them (reads filled in)
  // Requests that move no bytes ("SLAVE 50", "WRRD 0"); empty for transfers.
  std::string control;
  uint32_t nmsgs = 0;            // message count of the request
  int result = 0;                // what the request returned
  int error = 0;                 // errno when it failed
};

// "1C W F4 07 32 7F FF FF ; 1C R 00 01" (messages of one transfer), or the
// control text of a request that moves no bytes.
std::string to_string(const I2cTransfer& t);
// "F4 07 32" -> bytes.
std::vector<uint8_t> hex(const std::string& text);

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // One message each; 0, or a negative errno (-ENXIO: no acknowledge).
  virtual int write(const uint8_t* data, size_t len) = 0;
  virtual int read(uint8_t* data, size_t len) = 0;
};

class I2cAdapter {
 public:
  // Registers the adapter at a system path ("/dev/i2c-0").
  explicit I2cAdapter(std::string path);
  ~I2cAdapter();
  I2cAdapter(const I2cAdapter&) = delete;
  I2cAdapter& operator=(const I2cAdapter&) = delete;

  const std::string& path() const { return path_; }
  void attach(uint16_t addr, I2cDevice* dev);
  void detach(uint16_t addr);

  std::vector<I2cTransfer> transcript() const;
  std::vector<std::string> lines() const;  // to_string of each transfer
  // Requests since the last clear, kept in the transcript or not.
  uint64_t requests() const;
  // The transcript keeps the newest n requests (0: none).
  void set_record_limit(size_t n);
  void clear();
  // Also appends each transfer as one line to a host file (bench logs).
  void set_log_file(const std::string& host_path);

  // Fault injection for the next `count` requests.
  void fail_next(int err, int count = 1);  // the request fails with errno err
  void short_next(int count = 1);          // one message fewer is transferred
  // The next I2C_RDWR request first runs `hook` on the caller's thread, with
  // the adapter free: a transfer held in progress for as long as the hook
  // takes, then answered as usual.
  void hold_next(std::function<void()> hook);
  // A device that browns out: from the first I2C_RDWR request whose
  // messages `match` picks (any request when null), that request and the
  // next count-1 fail with errno err, none of their messages reaching a
  // device; `at_start` runs once, before the first of them fails.
  void fail_from(std::function<bool(const std::vector<I2cMessage>&)> match, int err, int count,
                 std::function<void()> at_start = nullptr);
  // Requests still to be refused by fail_from (its match pending counts too).
  int failing() const;
  // Unplugged: the node is gone (opens fail with ENOENT, open descriptors
  // with ENODEV) until plugged again.
  void unplug();
  void plug();

  int open_count() const;  // descriptors open on this node now

  // Device-file seam entry points. Besides I2C_RDWR each descriptor takes
  // the slave address (0x0703, 0x0706) and the controller's write-then-read
  // mode (0x731, argument 0 on, else off); plain reads and writes then go to
  // the addressed device, one message each, and in write-then-read mode the
  // next write is held and sent with the following read as one transfer.
  struct Open;
  int handle_ioctl(unsigned long req, void* arg);
  int handle_ioctl(Open* o, unsigned long req, void* arg);
  ssize_t handle_read(Open* o, void* buf, size_t n);
  ssize_t handle_write(Open* o, const void* buf, size_t n);
  void on_open();
  void on_close();

 private:
  void record(I2cTransfer t);  // mu_ held
  std::string path_;
  mutable std::mutex mu_;
  std::map<uint16_t, I2cDevice*> devices_;
  Record<I2cTransfer> transcript_;
  std::string log_file_;
  int short_count_ = 0;
  std::function<void()> hold_;
  std::function<bool(const std::vector<I2cMessage>&)> fail_match_;
  std::function<void()> fail_start_;
  bool fail_armed_ = false;  // a fail_from waits for its match
  int fail_err_ = 0;
  int fail_left_ = 0;
  int opens_ = 0;
};

}  // namespace hu::sim
