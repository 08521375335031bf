#pragma once
// A simulated Apple device that speaks iAP1 over a stream socket (socketpair
// or pseudo-terminal). It has its own framing and checksum code, answers the
// accessory's identification as configured, and sends frames of its own on
// request: well formed, with or without leading byte, in the long form,
// split into pieces, or malformed.
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace iap1sim {

struct Frame {
  uint8_t lingo = 0;
  uint16_t command = 0;
  bool has_tid = false;
  uint16_t tid = 0;
  std::vector<uint8_t> payload;  // after the transaction id
};

struct EncodeOptions {
  int lead = -1;            // a leading byte before 0x55, or none
  bool long_form = false;   // 0x00 and two length bytes even for short frames
  int checksum_delta = 0;   // added to the right checksum (malformed frames)
};

// Wire bytes of a frame (two-byte command for lingo 0x04).
std::vector<uint8_t> encode(const Frame& f, const EncodeOptions& o = {});
uint8_t checksum(const std::vector<uint8_t>& covered);

// Cuts frames out of a byte stream; frames with a wrong checksum are
// counted and dropped.
class Decoder {
 public:
  // Raw frames: lingo, command and the payload with any transaction id.
  std::vector<Frame> feed(const uint8_t* bytes, size_t count);
  int bad_checksums() const { return bad_; }

 private:
  std::vector<uint8_t> buf_;
  int bad_ = 0;
};

struct Config {
  bool accept_idps = true;
  // Options the device reports per lingo; a lingo absent here is refused.
  std::map<uint8_t, uint64_t> lingo_options = {{0x00, 0}, {0x02, 0}, {0x03, 0}, {0x04, 0}};
  bool accept_tokens = true;
  uint8_t idps_status = 0;              // status of the IDPS end (0x3C)
  bool accept_general_identify = true;  // ACK of the General-only identify
  bool accept_full_identify = true;     // ACK of the full identify
  uint16_t max_payload = 0x1000;
};

class DeviceSim {
 public:
  DeviceSim(int fd, Config config);
  ~DeviceSim();
  DeviceSim(const DeviceSim&) = delete;
  DeviceSim& operator=(const DeviceSim&) = delete;

  void start();
  void stop();

  // Frames the accessory sent (transaction id split off when in use).
  std::vector<Frame> received() const;
  size_t received_count() const;
  // First received frame of (lingo, command) from index `from`; -1 when none.
  long find(uint8_t lingo, uint16_t command, size_t from = 0) const;
  // The payload of the last FID token list, after its transaction id.
  std::vector<uint8_t> tokens() const;
  bool tid_mode() const { return tid_mode_; }
  int bad_checksums() const;

  // A frame of the device's own; it carries the device's next transaction id
  // while the accessory uses them (unless f.has_tid is set already).
  Frame make(uint8_t lingo, uint16_t command, std::vector<uint8_t> payload);
  // Writes a frame; `splits` cuts its bytes into separate writes.
  void send(Frame f, const EncodeOptions& o = {}, const std::vector<size_t>& splits = {});
  void send_raw(const std::vector<uint8_t>& bytes);

 private:
  void run();
  void handle(Frame f);
  void reply(uint8_t lingo, uint16_t command, std::vector<uint8_t> payload, const Frame& to);
  void ack(const Frame& to, uint8_t status);
  void write_all(const uint8_t* p, size_t n);

  int fd_;
  Config config_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> tid_mode_{false};
  uint16_t own_tid_ = 0x4000;
  mutable std::mutex mutex_;
  std::mutex write_mutex_;
  std::vector<Frame> received_;
  std::vector<uint8_t> tokens_;
  Decoder decoder_;
  int stop_pipe_[2] = {-1, -1};
};

}  // namespace iap1sim
