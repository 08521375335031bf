/*
 * Connects a real run loop and a simulated device through two sockets and records what the link
 * reports. A reader thread takes the device's bytes, assembles packets and offers them to the run
 * loop, whose callbacks store data and connection events for the test to query. Outgoing packets
 * and detect bytes are written straight to the socket. Tests connect first, then send or wait; one
 * mutex protects the run loop pointer during teardown and another the recorded results.
 */
#pragma once
// Plays the daemon core's side of a link against a simulated device on a
// socket pair: feeds received bytes through the parser to the run loop and
// writes sealed packets to the transport.
#include <hu/allocspare.h>
#include <hu/clock.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "iap2link/iAP2LinkRunLoop.h"
#include "iap2sim/device.h"

namespace iap2test {

enum class Transport { UsbHost, UsbDevice, Bluetooth };

// Each transport has its own window, packet size and timeouts. The first two sessions are always
// present; ea adds a third, and numSessions has to match the entries filled in.
inline iAP2LinkSynParams paramsFor(Transport t, bool ea = false) {
  iAP2LinkSynParams p{};
  p.version = 1;
  switch (t) {
    case Transport::UsbHost:
      p.maxOutstanding = 64; p.maxRetransmissions = 30; p.maxCumAck = 20;
      p.maxPacketSize = 25000; p.retransmitTimeout = 2000; p.cumAckTimeout = 1000;
      break;
    case Transport::UsbDevice:
      p.maxOutstanding = 5; p.maxRetransmissions = 30; p.maxCumAck = 3;
      p.maxPacketSize = 4000; p.retransmitTimeout = 2000; p.cumAckTimeout = 22;
      break;
    case Transport::Bluetooth:
      p.maxOutstanding = 5; p.maxRetransmissions = 30; p.maxCumAck = 10;
      p.maxPacketSize = 2048; p.retransmitTimeout = 1500; p.cumAckTimeout = 72;
      break;
  }
  p.sessions[0] = {1, 0, 2};
  p.sessions[1] = {2, 1, 1};
  p.numSessions = 2;
  if (ea) {
    p.sessions[2] = {3, 2, 1};
    p.numSessions = 3;
  }
  return p;
}

inline const char* transportName(Transport t) {
  return t == Transport::UsbHost ? "UsbHost" : t == Transport::UsbDevice ? "UsbDevice" : "Bluetooth";
}

struct Received {
  uint8_t session;
  std::vector<uint8_t> data;
};

class Harness {
 public:
  Harness(const iAP2LinkSynParams& params, iap2sim::Config cfg) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // Asks for 1 MiB buffers in both directions, so large bursts are less likely to block a
    // writer.
    int big = 1 << 20;
    for (int fd : fds) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    acc_ = fds[0];
    devFd_ = fds[1];
    {
      hu::AllocSpare spare;  // the phone's, not the link's
      dev = std::make_unique<iap2sim::Device>(devFd_, cfg);
      dev->start();
    }
    // Passing this as the device session is what lets the static callbacks find their harness
    // again.
    rl = iAP2LinkRunLoopOpenForDevice(&params, this, &Harness::onSend, &Harness::onData,
                                      &Harness::onConnected, &Harness::onDetect, 1, 64);
    // Set before the thread starts, or its loop could end at once.
    running_ = true;
    hu::AllocSpare spare;
    reader_ = std::thread([this] { readLoop(); });
  }

  // The order matters: the run loop goes first, then the reader is joined and the device stopped,
  // and only then are the sockets they use closed.
  ~Harness() {
    release();
    running_ = false;
    if (reader_.joinable()) reader_.join();
    hu::AllocSpare spare;
    dev->stop();
    close(acc_);
    close(devFd_);
  }

  // Tests may call this early; the destructor's second call then returns at once. The mutex keeps
  // the reader out of feed meanwhile, and a half-parsed packet, still owned here, is deleted while
  // its link exists.
  void release() {
    if (!rl) return;
    std::lock_guard<std::mutex> lk(rlMu_);
    if (pending_) iAP2PacketDelete(pending_);
    pending_ = nullptr;
    iAP2LinkRunLoopRelease(rl);
    rl = nullptr;
  }

  uint8_t state() {
    iAP2LinkRunLoopLock(rl);
    uint8_t s = iAP2LinkGetState(rl->link);
    iAP2LinkRunLoopUnlock(rl);
    return s;
  }

  // Runs f under the run loop's lock and returns its result by value. So f has to return
  // something, and nothing it returns by reference outlives the lock.
  template <class F>
  auto withLink(F f) {
    iAP2LinkRunLoopLock(rl);
    auto r = f(rl->link);
    iAP2LinkRunLoopUnlock(rl);
    return r;
  }

  bool waitState(uint8_t s, int ms = 5000) {
    return iap2sim::Device::waitFor([&] { return state() == s; }, ms);
  }

  // Waits for both ends, since one side can reach the connected state before the other.
  bool connect() {
    iAP2LinkRunLoopOnAttach(rl);
    return iap2sim::Device::waitFor(
        [&] { return state() == kiAP2LinkStateConnected && dev->connected(); });
  }

  int sendMessage(const std::vector<uint8_t>& data, uint8_t session, void* ctx = nullptr,
                  iAP2PacketSentCB_t cb = nullptr) {
    return iAP2LinkRunLoopSendMessage(rl, data.data(), (uint32_t)data.size(), session, ctx, cb);
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }
  // Joins the session's data in arrival order, so a test need not care how it was split into
  // packets.
  std::vector<uint8_t> stream(uint8_t session) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<uint8_t> out;
    for (auto& r : received_)
      if (r.session == session) out.insert(out.end(), r.data.begin(), r.data.end());
    return out;
  }
  std::vector<int> connectedEvents() {
    std::lock_guard<std::mutex> lk(mu_);
    return connected_;
  }
  int detectsSent() const { return detects_.load(); }
  int parseErrors() const { return parseErrors_.load(); }

  // Hook for data-ready (runs on the link thread).
  std::function<void(iAP2Link*, const uint8_t*, uint32_t, uint8_t)> onDataHook;

  std::unique_ptr<iap2sim::Device> dev;
  iAP2LinkRunLoop* rl = nullptr;

 private:
  // The link's context is its run loop, which carries the harness given at opening.
  static Harness* of(iAP2Link* link) {
    return (Harness*)((iAP2LinkRunLoop*)link->context)->deviceSession;
  }
  // Loops because a stream socket may take only part of the data. MSG_NOSIGNAL turns a closed peer
  // into an error instead of a SIGPIPE, and the rest is then dropped.
  static void write(Harness* h, const uint8_t* b, size_t n) {
    while (n) {
      ssize_t w = ::send(h->acc_, b, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      b += w;
      n -= (size_t)w;
    }
  }
  static void onSend(iAP2Link* link, iAP2Packet* p) {
    uint8_t* b = iAP2PacketSealHeader(p);
    write(of(link), b, p->packetLen);
  }
  static void onDetect(iAP2Link* link) {
    static const uint8_t d[] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
    of(link)->detects_++;
    write(of(link), d, sizeof d);
  }
  static int onData(iAP2Link* link, uint8_t* data, uint32_t len, uint8_t session) {
    Harness* h = of(link);
    {
      hu::AllocSpare spare;  // the daemon's records, not the link's
      std::lock_guard<std::mutex> lk(h->mu_);
      h->received_.push_back({session, std::vector<uint8_t>(data, data + len)});
    }
    // Called after the block above has released the mutex, so the hook may itself use received()
    // or stream() without deadlock.
    if (h->onDataHook) h->onDataHook(link, data, len, session);
    return 1;
  }
  static void onConnected(iAP2Link* link, int c) {
    Harness* h = of(link);
    hu::AllocSpare spare;
    std::lock_guard<std::mutex> lk(h->mu_);
    h->connected_.push_back(c);
  }

  // As the daemon core does it: parse, drop broken packets, pass whole ones.
  void feed(const uint8_t* b, uint32_t n) {
    while (n) {
      if (!pending_) {
        pending_ = iAP2LinkTakeRecvPacket(rl->link);
        starts_ = 0;
        // No memory (the link logged it): what came is dropped, as the
        // daemon does; the peer sends it again.
        if (!pending_) return;
      }
      uint8_t detect = 0;
      uint32_t errors = 0;
      // One read may hold several packets or only a piece of one. pending_ and starts_ therefore
      // keep the parse position between calls, and the loop goes on with whatever was not used.
      uint32_t used = iAP2PacketFeedBytes(b, n, pending_, iAP2LinkMaxPayloadForDevice(rl->link) + 10,
                                          &detect, &errors, &starts_);
      b += used;
      n -= used;
      parseErrors_ += (int)errors;
      uint8_t st = pending_->state;
      if (st == kiAP2PacketParseStateFINISH || st == kiAP2PacketParseStateDETECT ||
          st == kiAP2PacketParseStateDETECTBAD) {
        // The run loop takes the packet over, so the pointer is cleared without a delete.
        iAP2LinkRunLoopOfferPacket(rl, pending_);
        pending_ = nullptr;
      } else if (errors) {
        iAP2PacketDelete(pending_);
        pending_ = nullptr;
      }
      // Without progress the same bytes would be offered forever.
      if (used == 0) break;
    }
  }

  void readLoop() {
    std::vector<uint8_t> buf;
    {
      hu::AllocSpare spare;
      buf.resize(65536);
    }
    while (running_) {
      struct pollfd p = {acc_, POLLIN, 0};
      // The 1 ms timeout lets the loop notice soon that running_ was cleared.
      if (poll(&p, 1, 1) <= 0) continue;
      ssize_t n = read(acc_, buf.data(), buf.size());
      if (n <= 0) continue;
      // Taken only after the read, so release() never waits for the device to send. Once rl is
      // null, incoming bytes are read and discarded.
      std::lock_guard<std::mutex> lk(rlMu_);
      if (rl) feed(buf.data(), (uint32_t)n);
    }
  }

  int acc_ = -1, devFd_ = -1;
  std::atomic<bool> running_{false};
  std::thread reader_;
  // Guards rl and pending_ between the reader thread and release().
  std::mutex rlMu_;
  iAP2Packet* pending_ = nullptr;
  uint32_t starts_ = 0;
  // Guards received_ and connected_, which callbacks fill while tests copy them.
  std::mutex mu_;
  std::vector<Received> received_;
  std::vector<int> connected_;
  std::atomic<int> detects_{0};
  std::atomic<int> parseErrors_{0};
};

}  // namespace iap2test
