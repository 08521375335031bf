#pragma once
// Simulated board control device ("/dev/ruv_misc_ctrl") reached through the
// device-file seam. Every ioctl is answered from its request number: a handler
// registered for that number (or the default handler) sees the argument
// record (its size taken from the request number, at most 64 bytes) and may
// fill it; read-direction requests copy the record back to the caller. The
// calls are kept in a transcript (the newest, see set_record_limit). Users: the DAB antenna power (0x40107469),
// the DSP board's audio GPIO functions (0x4010745A..E), the vehicle link's USB
// control and pin reads.
#include <husim/record.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hu::sim {

struct MiscCtrlCall {
  unsigned long request = 0;
  std::vector<uint8_t> in;   // record as the caller passed it
  std::vector<uint8_t> out;  // record after the handler (what a read returns)
  int result = 0;            // what the ioctl returned
  // First 32-bit word of the record as passed (the value of a write request).
  uint32_t value() const;
};

class MiscCtrl {
 public:
  // Returns the ioctl result (>= 0) or a negative errno; may change rec.
  using Handler = std::function<int(unsigned long request, std::vector<uint8_t>& rec)>;

  explicit MiscCtrl(std::string path = "/dev/ruv_misc_ctrl");
  ~MiscCtrl();
  MiscCtrl(const MiscCtrl&) = delete;
  MiscCtrl& operator=(const MiscCtrl&) = delete;

  const std::string& path() const { return path_; }
  void on(unsigned long request, Handler h);
  // Requests without their own handler; the initial default returns 0.
  void set_default(Handler h);

  // Vehicle link: a pin read (kPinRead with the pin in the low byte) answers
  // the level set here in the record's first word; USB control requests
  // (kUsbControl) answer 0 and keep their option.
  static constexpr unsigned long kPinRead = 0x80107400;
  static constexpr unsigned long kUsbControl = 0xC0107483;
  void set_pin(unsigned pin, int32_t level);
  std::vector<uint32_t> usb_options() const { return values(kUsbControl); }
  // Pins read so far, oldest first.
  std::vector<unsigned> pins_read() const;

  // Register files of the HDMI receiver's eight blocks and of the video
  // decoder, 256 bytes each, kept in a host state file so that one process's
  // write is the next one's read. A request record carries the register in
  // its first word and the value in the second (reads answer it in the byte
  // at offset 4); registers above 0xFF are refused with EINVAL.
  static constexpr unsigned long kTw9912Write = 0x40107420;
  static constexpr unsigned long kTw9912Read = 0xC0107421;
  static constexpr unsigned long kAdv7611Write = 0x40107422;  // + 2 x block
  static constexpr unsigned long kAdv7611Read = 0xC0107423;   // + 2 x block
  static constexpr int kAdv7611Blocks = 8;
  void serve_register_files(const std::string& state_host_path);
  // File 0 is the video decoder, 1 + block a receiver block.
  static uint8_t register_byte(const std::string& state_host_path, int file, unsigned reg);
  static void set_register_byte(const std::string& state_host_path, int file, unsigned reg, uint8_t value);

  std::vector<MiscCtrlCall> calls() const;
  // The transcript keeps the newest n calls (0: none).
  void set_record_limit(size_t n);
  // First words of the records of every call with this request number.
  std::vector<uint32_t> values(unsigned long request) const;
  void clear();
  // Also appends one line per call to a host file (bench logs).
  void set_log_file(const std::string& host_path);

  // The next `count` ioctls fail with errno err.
  void fail_next(int err, int count = 1);
  // Missing node: opens fail with ENOENT (open descriptors with ENODEV)
  // until plugged again.
  void unplug();
  void plug();
  int open_count() const;   // descriptors open now
  int opens_total() const;  // opens since creation

  // Device-file seam entry points.
  int handle_ioctl(unsigned long req, void* arg);
  void on_open();
  void on_close();

 private:
  std::string path_;
  mutable std::mutex mu_;
  std::map<unsigned long, Handler> handlers_;
  Handler default_;
  Record<MiscCtrlCall> calls_;
  std::string log_file_;
  int opens_ = 0;
  int opens_total_ = 0;
};

}  // namespace hu::sim

// C entry for preloaded bench installs: one process-wide device whose calls
// go to log_path (may be NULL) and are not kept otherwise: it lives as long
// as the daemon. Returns it.
hu::sim::MiscCtrl* hu_sim_miscctrl_install(const char* log_path);
