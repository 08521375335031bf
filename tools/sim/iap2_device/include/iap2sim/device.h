#pragma once
// A simulated Apple device speaking the iAP2 link protocol on one file
// descriptor (one end of a socket pair). It answers the detect and the SYN,
// acknowledges and EAKs, sends and receives per session, and can inject
// seeded loss, duplication, reordering and corruption. Time is the clock seam:
// its thread sleeps until the accessory sends, a retransmission or a held
// packet is due, or it is asked to send.
#include <husim/record.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "iap2sim/wire.h"

namespace iap2sim {

enum class Behaviour { Iap2, Iap1Only, Silent };
enum class SynAnswer {
  Accept,          // echo the accessory's values (own window and packet size)
  CounterPropose,  // answer with `params` values first, then accept
  WrongAck,        // acknowledge the wrong sequence number `wrongAcks` times
};

struct Faults {
  uint32_t seed = 1;
  double loss = 0;     // device's packets never sent
  double dup = 0;      // sent twice
  double reorder = 0;  // swapped with the next one
  double corrupt = 0;  // one byte flipped
  double rxLoss = 0;   // accessory's data packets ignored
};

struct Config {
  Behaviour behaviour = Behaviour::Iap2;
  SynAnswer synAnswer = SynAnswer::Accept;
  Params params;            // own maxOutstanding / maxPacketSize; counter-proposal values
  int counterProposals = 1; // CounterPropose: answers before accepting (-1: never accept)
  int wrongAcks = 1;
  bool autoAck = true;      // acknowledge data (and EAK gaps) by itself
  bool autoRetransmit = true;
  uint8_t initialSeq = 100;
  Faults faults;            // applied once connected
};

class Device {
 public:
  Device(int fd, Config cfg);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void start();
  void stop();

  // What the accessory sent, in arrival order (the newest, see
  // setRecordLimit).
  std::vector<Frame> received() const;
  // Frames since the last clearReceived, kept or not.
  uint64_t receivedCount() const;
  void clearReceived();
  // received() and each session's payloads keep the newest n (0: none).
  void setRecordLimit(size_t n);
  bool connected() const { return connected_.load(); }
  // The accessory closed the transport (its read found the end), or it failed.
  bool ended() const { return ended_.load(); }
  // Accessory parameters from its last SYN or SYN+ACK.
  Params accessoryParams() const;
  // Session data the device took in order, per session id: its kept
  // payloads, and their bytes as one stream.
  std::vector<uint8_t> stream(uint8_t session) const;
  std::vector<std::vector<uint8_t>> payloads(uint8_t session) const;
  size_t decodeErrors() const;

  // Segments and sends reliably (window, retransmission, EAK answers).
  void send(uint8_t session, const std::vector<uint8_t>& data);
  bool allAcknowledged() const;
  // Exact packets, bypassing queue and faults.
  void sendRaw(uint8_t control, uint8_t seq, uint8_t ack, uint8_t session,
               const std::vector<uint8_t>& payload = {});
  void sendBytes(const std::vector<uint8_t>& bytes);
  // A data packet with a chosen sequence number; ack = last in-order received.
  void sendDataSeq(uint8_t seq, uint8_t session, const std::vector<uint8_t>& payload);
  void sendAck();
  // A reset: the unacknowledged data is dropped and the next handshake is
  // answered as a first one (CounterPropose proposes again).
  void sendRst();
  void sendSus();
  // While deaf the device ignores the accessory's data packets: it neither
  // takes nor acknowledges them (the accessory's retransmissions run out).
  void setDeaf(bool deaf);
  // While not reading, the device leaves what the accessory sends unread on
  // its transport (a phone whose flow control gives no credits); it still
  // sends and keeps its timers. Whatever arrives once setReading(false) has
  // returned stays unread.
  void setReading(bool reading);
  uint8_t lastSentSeq() const;
  uint8_t lastRecvSeq() const;

  // File-transfer datagrams on `session`.
  void ftSetup(uint8_t session, uint8_t bufferId, uint64_t size);
  void ftData(uint8_t session, uint8_t bufferId, const std::vector<uint8_t>& bytes, bool first,
              bool last);
  void ftControl(uint8_t session, uint8_t bufferId, uint8_t type);

  // Called on the device's thread, outside its lock, with each payload it
  // took in order (so the hook may send).
  void setDataHook(std::function<void(uint8_t session, const std::vector<uint8_t>&)> hook);

  // Polls pred (real time) until true or the time-out; true when it held.
  static bool waitFor(const std::function<bool()>& pred, int timeoutMs = 5000);
  // Sleeps until pred holds, looking again whenever the device took a
  // frame or was reset (real time); true when it held. pred may call the
  // getters.
  bool waitChange(const std::function<bool()>& pred, int timeoutMs = 5000);

 private:
  struct Unacked {
    uint8_t seq;
    uint8_t session;
    std::vector<uint8_t> payload;
    int64_t sentNs;  // the clock seam's
  };
  void run();
  void handle(const Frame& f);
  void handleSyn(const Frame& f);
  void handleData(const Frame& f);
  void applyAck(uint8_t ack);
  void pump();
  void tick();
  // When tick() has something to do next (seam ns), -1 for nothing.
  int64_t nextDueLocked() const;
  void wake();
  void changed();
  void writeFaulty(const std::vector<uint8_t>& bytes);
  void writeNow(const std::vector<uint8_t>& bytes);
  void sendEakLocked();
  void sendAckLocked();
  uint32_t nowMs() const;

  int fd_;
  Config cfg_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  int wake_fd_ = -1;  // an eventfd: a send, a change of reading, the stop
  std::mutex change_mu_;
  std::condition_variable change_cv_;
  uint64_t changes_ = 0;
  mutable std::mutex mu_;
  Decoder decoder_;
  hu::sim::Record<Frame> received_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> reading_{true};
  std::atomic<bool> watching_{false};  // the thread's wait includes the descriptor
  bool deaf_ = false;
  Params acc_;
  bool haveAcc_ = false;
  int synAnswers_ = 0;
  uint8_t seq_;           // last sent
  uint8_t recvSeq_ = 0;   // last in order
  bool recvValid_ = false;
  size_t record_limit_ = hu::sim::Record<Frame>::kDefaultLimit;
  std::map<uint8_t, hu::sim::Record<std::vector<uint8_t>>> payloads_;
  std::map<uint8_t, Frame> outOfOrder_;  // by seq
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> queue_;  // session, chunk
  std::vector<Unacked> unacked_;
  std::mt19937 rng_;
  std::function<void(uint8_t, const std::vector<uint8_t>&)> hook_;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> delivered_;
  std::vector<uint8_t> held_;  // reordering: waits for the next packet
  int64_t heldNs_ = 0;         // since when (seam)
};

}  // namespace iap2sim
