#pragma once
// Device-side view of the link wire format.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace iap2sim {

constexpr uint8_t kSyn = 0x80, kAck = 0x40, kEak = 0x20, kRst = 0x10, kSus = 0x08;

// One decoded frame as it crossed the wire.
struct Frame {
  enum Kind { Packet, Detect, DetectBadAck } kind = Packet;
  uint8_t control = 0;
  uint8_t seq = 0;
  uint8_t ack = 0;
  uint8_t session = 0;
  uint16_t length = 0;  // the length field
  std::vector<uint8_t> payload;
  uint32_t atMs = 0;    // arrival, clock-seam milliseconds

  bool isHeaderOnlyAck() const { return kind == Packet && control == kAck && length == 9; }
  bool isData() const { return kind == Packet && control == kAck && length > 10; }
  bool isSyn() const { return kind == Packet && (control & kSyn) && !(control & kAck); }
  bool isSynAck() const { return kind == Packet && (control & kSyn) && (control & kAck); }
  bool isEak() const { return kind == Packet && (control & kEak); }
};

uint8_t sum8Complement(const uint8_t* p, size_t n);
std::vector<uint8_t> encodeFrame(uint8_t control, uint8_t seq, uint8_t ack, uint8_t session,
                                 const std::vector<uint8_t>& payload);
std::vector<uint8_t> detectBytes();
std::vector<uint8_t> detectBadAckBytes();
// seq arithmetic of the device
inline uint8_t seqAdd(uint8_t s, int n) { return (uint8_t)(s + n); }
inline int seqDiff(uint8_t from, uint8_t to) { return (uint8_t)(to - from); }

// Link parameters as carried in a SYN payload.
struct Params {
  uint8_t version = 1;
  uint8_t maxOutstanding = 5;
  uint16_t maxPacketSize = 4000;
  uint16_t retransmitTimeout = 2000;
  uint16_t cumAckTimeout = 22;
  uint8_t maxRetransmissions = 30;
  uint8_t maxCumAck = 3;
  struct Session {
    uint8_t id, type, version;
  };
  std::vector<Session> sessions;

  std::vector<uint8_t> encode() const;
  static bool decode(const std::vector<uint8_t>& payload, Params* out);
};

// Byte stream to frames; broken frames are skipped a byte at a time.
class Decoder {
 public:
  void feed(const uint8_t* data, size_t n, uint32_t nowMs, std::vector<Frame>* out);
  size_t errors() const { return errors_; }

 private:
  std::vector<uint8_t> buf_;
  size_t errors_ = 0;
};

}  // namespace iap2sim
