/*
 * Plays the device end of an iAP2 link on one descriptor, with a thread that waits for incoming
 * bytes, for the next timer, or for a wake through an eventfd. Decoded frames go through handle(),
 * which updates the sequence state and answers; payloads taken in order are collected and passed
 * to the hook after the lock is released. Sends from other threads are cut into chunks, queued and
 * pushed out by pump() as far as the accessory's window allows, then stay in unacked_ until
 * acknowledged. The link state is guarded by mu_, while change_mu_ guards just the counter that
 * waitChange() sleeps on.
 */
#include "iap2sim/device.h"

#include <hu/allocspare.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace iap2sim {

namespace {
// A packet held back to be swapped with the next one goes out alone after
// this long when no next one comes.
constexpr int64_t kHoldNs = 3 * 1000000LL;
}  // namespace

// seq_ starts one below initialSeq because it is raised before use: with 100 it starts at 99 and
// the first SYN+ACK carries 100. The descriptor stays the caller's to close.
Device::Device(int fd, Config cfg)
    : fd_(fd), cfg_(std::move(cfg)), seq_((uint8_t)(cfg_.initialSeq - 1)), rng_(cfg_.faults.seed) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The thread polls and reads wake_fd_, so it has to be joined before that is closed.
Device::~Device() {
  stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Device::start() {
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

// running_ stays true when the thread ends by itself at the end of the transport, so stop() still
// joins it and start() does nothing until then. Do not call this from the data hook: the thread
// would join itself.
void Device::stop() {
  if (!running_.exchange(false)) return;
  wake();
  if (thread_.joinable()) thread_.join();
}

// An eventfd adds up its writes, so several wakes before the thread looks become one.
void Device::wake() {
  uint64_t one = 1;
  ssize_t r = write(wake_fd_, &one, sizeof one);
  (void)r;
}

// Callers may hold mu_ here, so the lock order is mu_ first, then change_mu_.
void Device::changed() {
  {
    std::lock_guard<std::mutex> lk(change_mu_);
    changes_++;
  }
  change_cv_.notify_all();
}

// The counter is read before pred runs. A change that comes between the test and the wait makes
// changes_ differ from seen, so the wait returns at once instead of missing it.
bool Device::waitChange(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lk(change_mu_);
      seen = changes_;
    }
    // pred runs without change_mu_ because its getters take mu_; holding both here would reverse
    // the order used by changed() and could deadlock.
    if (pred()) return true;
    std::unique_lock<std::mutex> lk(change_mu_);
    // On time-out pred gets one last look.
    if (!change_cv_.wait_until(lk, end, [&] { return changes_ != seen; })) return pred();
  }
}

// The wake makes a blocked poll return, so the loop chooses its descriptors afresh. Called from
// the hook, it returns without waiting, since the thread would be waiting for itself.
void Device::setReading(bool reading) {
  reading_.store(reading);
  wake();
  // A wait of the thread that still watches the descriptor may take what
  // arrives in it: it ends first.
  if (reading || std::this_thread::get_id() == thread_.get_id()) return;
  waitFor([this] { return !watching_.load() || !running_.load(); }, 10000);
}

// Wraps to 0 after about 49.7 days of clock time.
uint32_t Device::nowMs() const { return (uint32_t)(hu_clock_monotonic_ns() / 1000000); }

bool Device::waitFor(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return true;
}

std::vector<Frame> Device::received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_.list();
}

uint64_t Device::receivedCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_.seen();
}

// The limit is also remembered for sessions that have no record yet; handleData creates those on
// their first payload.
void Device::setRecordLimit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  record_limit_ = n;
  received_.set_limit(n);
  for (auto& [session, r] : payloads_) r.set_limit(n);
}

void Device::clearReceived() {
  std::lock_guard<std::mutex> lk(mu_);
  received_.clear();
}

Params Device::accessoryParams() const {
  std::lock_guard<std::mutex> lk(mu_);
  return acc_;
}

// Once the record limit has dropped older payloads, the stream begins in the middle of what was
// sent. An unknown session gives an empty one.
std::vector<uint8_t> Device::stream(uint8_t session) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<uint8_t> out;
  auto it = payloads_.find(session);
  if (it != payloads_.end())
    for (const auto& p : it->second) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::vector<uint8_t>> Device::payloads(uint8_t session) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = payloads_.find(session);
  return it == payloads_.end() ? std::vector<std::vector<uint8_t>>{} : it->second.list();
}

size_t Device::decodeErrors() const {
  std::lock_guard<std::mutex> lk(mu_);
  return decoder_.errors();
}

uint8_t Device::lastSentSeq() const {
  std::lock_guard<std::mutex> lk(mu_);
  return seq_;
}

uint8_t Device::lastRecvSeq() const {
  std::lock_guard<std::mutex> lk(mu_);
  return recvSeq_;
}

bool Device::allAcknowledged() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.empty() && unacked_.empty();
}

// Called with mu_ held, so that frames from two threads do not mix. A short write goes on from
// where it stopped; an error other than EINTR drops the rest silently, and the thread learns of a
// closed transport from its own read.
void Device::writeNow(const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // A pseudo-terminal (the host-mode TTY) is written, not sent to.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += (size_t)n;
  }
}

// Handshake packets pass untouched, as faults start once connected. A random number is drawn just
// for faults with a rate above zero, so switching one on shifts the later picks of the same seed.
void Device::writeFaulty(const std::vector<uint8_t>& bytes) {
  const Faults& f = cfg_.faults;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  if (!connected_) {
    writeNow(bytes);
    return;
  }
  if (f.loss > 0 && u(rng_) < f.loss) return;
  std::vector<uint8_t> out = bytes;
  if (f.corrupt > 0 && u(rng_) < f.corrupt) {
    std::uniform_int_distribution<size_t> pos(0, out.size() - 1);
    // XOR with a non-zero value, so the chosen byte is sure to change.
    out[pos(rng_)] ^= 0x5C;
  }
  // One packet is held at a time. If A is held and B follows, the wire carries B, then A. If B is
  // lost, A keeps waiting for another packet or for tick().
  if (f.reorder > 0 && held_.empty() && u(rng_) < f.reorder) {
    held_ = out;
    heldNs_ = hu_clock_monotonic_ns();
    return;
  }
  writeNow(out);
  if (f.dup > 0 && u(rng_) < f.dup) writeNow(out);
  if (!held_.empty()) {
    writeNow(held_);
    held_.clear();
  }
}

void Device::sendRaw(uint8_t control, uint8_t seq, uint8_t ack, uint8_t session,
                     const std::vector<uint8_t>& payload) {
  std::lock_guard<std::mutex> lk(mu_);
  writeNow(encodeFrame(control, seq, ack, session, payload));
}

void Device::sendBytes(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  writeNow(bytes);
}

// The packet is not put in unacked_, so it is not retransmitted.
void Device::sendDataSeq(uint8_t seq, uint8_t session, const std::vector<uint8_t>& payload) {
  std::lock_guard<std::mutex> lk(mu_);
  writeNow(encodeFrame(kAck, seq, recvSeq_, session, payload));
  // seq_ moves forward only, by less than half the number circle: from 100, the numbers 101 to 227
  // move it, while 99 or 100 leave it alone.
  if (seqDiff(seq_, seq) >= 1 && seqDiff(seq_, seq) < 128) seq_ = seq;
}

void Device::sendAck() {
  std::lock_guard<std::mutex> lk(mu_);
  sendAckLocked();
}

// A bare acknowledgement repeats seq_ without raising it, as it takes no number of its own.
void Device::sendAckLocked() { writeNow(encodeFrame(kAck, seq_, recvSeq_, 0, {})); }

// Chunks still in queue_ are kept and go out after the next handshake, because pump() stops while
// connected_ is false.
void Device::sendRst() {
  std::lock_guard<std::mutex> lk(mu_);
  connected_ = false;
  unacked_.clear();
  synAnswers_ = 0;  // the next handshake is a new one
  writeNow(encodeFrame(kRst, seq_, recvSeq_, 0, {}));
  changed();
}

void Device::sendSus() {
  std::lock_guard<std::mutex> lk(mu_);
  writeNow(encodeFrame(kSus, seq_, recvSeq_, 0, {}));
}

void Device::setDeaf(bool deaf) {
  std::lock_guard<std::mutex> lk(mu_);
  deaf_ = deaf;
}

// The map is sorted by plain value, which is wrong across the wrap. With recvSeq_ 253 and frames
// 255 and 0 waiting, the distances 2 and 3 put 255 first.
void Device::sendEakLocked() {
  std::vector<uint8_t> list;
  for (auto& [s, f] : outOfOrder_) list.push_back(s);
  // Order by distance from the last in-order number.
  std::sort(list.begin(), list.end(),
            [&](uint8_t a, uint8_t b) { return seqDiff(recvSeq_, a) < seqDiff(recvSeq_, b); });
  writeNow(encodeFrame(kEak | kAck, seq_, recvSeq_, 0, list));
}

void Device::send(uint8_t session, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lk(mu_);
  // Ten bytes of a packet are not payload: a limit of 4000 cuts 10000 bytes into 3990, 3990 and
  // 2020. Before the accessory's parameters are known, chunks are 118 bytes. Empty data queues
  // nothing.
  size_t chunk = haveAcc_ && acc_.maxPacketSize > 10 ? acc_.maxPacketSize - 10u : 118u;
  for (size_t off = 0; off < data.size(); off += chunk) {
    size_t n = std::min(chunk, data.size() - off);
    queue_.push_back({session, std::vector<uint8_t>(data.begin() + off, data.begin() + off + n)});
  }
  pump();
  wake();  // a retransmission or a held packet may now be due
}

void Device::ftSetup(uint8_t session, uint8_t bufferId, uint64_t size) {
  std::vector<uint8_t> d = {bufferId, 0x04};
  for (int i = 7; i >= 0; i--) d.push_back((uint8_t)(size >> (8 * i)));
  send(session, d);
}

void Device::ftData(uint8_t session, uint8_t bufferId, const std::vector<uint8_t>& bytes,
                    bool first, bool last) {
  std::vector<uint8_t> d(2 + bytes.size());
  d[0] = bufferId;
  // A file in a single datagram carries both flags, 0xC0; a middle one carries 0.
  d[1] = (uint8_t)((first ? 0x80 : 0) | (last ? 0x40 : 0));
  std::copy(bytes.begin(), bytes.end(), d.begin() + 2);
  send(session, d);
}

void Device::ftControl(uint8_t session, uint8_t bufferId, uint8_t type) {
  send(session, {bufferId, type});
}

// Numbers are given here, not when queuing, so data queued again by a new handshake gets fresh
// ones. A packet enters unacked_ even if writeFaulty() dropped it, which is how tick() comes to
// resend it. The window is capped at 127 so that applyAck() can tell old from new.
void Device::pump() {
  if (!connected_) return;
  size_t window = haveAcc_ ? std::max<size_t>(1, std::min<size_t>(acc_.maxOutstanding, 127)) : 1;
  while (!queue_.empty() && unacked_.size() < window) {
    auto [session, chunk] = std::move(queue_.front());
    queue_.erase(queue_.begin());
    seq_ = seqAdd(seq_, 1);
    writeFaulty(encodeFrame(kAck, seq_, recvSeq_, session, chunk));
    unacked_.push_back({seq_, session, std::move(chunk), hu_clock_monotonic_ns()});
  }
}

// Acknowledgements are cumulative, and a distance below 128 means at or before ack. An ack of 2
// clears 255, 0, 1 and 2 but keeps 3, whose distance is 255. The freed room is then filled by
// pump().
void Device::applyAck(uint8_t ack) {
  auto acked = [&](const Unacked& u) { return seqDiff(u.seq, ack) < 128; };
  unacked_.erase(std::remove_if(unacked_.begin(), unacked_.end(), acked), unacked_.end());
  pump();
}

// An answer goes out for each SYN that decodes, and takes a new sequence number. The link stays
// unconnected until a header-only ACK arrives.
void Device::handleSyn(const Frame& f) {
  Params p;
  if (!Params::decode(f.payload, &p)) return;
  acc_ = p;
  haveAcc_ = true;
  connected_ = false;
  recvSeq_ = f.seq;
  recvValid_ = true;
  outOfOrder_.clear();
  // Unacknowledged data goes out again after the new handshake.
  for (auto it = unacked_.rbegin(); it != unacked_.rend(); ++it)
    queue_.insert(queue_.begin(), {it->session, it->payload});
  // The loop walks backwards while inserting at the front, which keeps the order: unacknowledged 5
  // and 6 before a queued 7 become 5, 6, 7.
  unacked_.clear();

  Params out = p;
  out.maxOutstanding = cfg_.params.maxOutstanding;
  out.maxPacketSize = cfg_.params.maxPacketSize;
  uint8_t ack = f.seq;
  // With one counter-proposal the first SYN is countered and the second accepted. With -1 and a
  // time-out of 2000, the answers carry 2000, 1999, 1998 and so on.
  bool counter = cfg_.synAnswer == SynAnswer::CounterPropose &&
                 (cfg_.counterProposals < 0 || synAnswers_ < cfg_.counterProposals);
  if (counter) {
    // A device that never agrees keeps lowering its time-out.
    out.retransmitTimeout =
        (uint16_t)(cfg_.params.retransmitTimeout - (cfg_.counterProposals < 0 ? synAnswers_ : 0));
    out.cumAckTimeout = cfg_.params.cumAckTimeout;
    out.maxRetransmissions = cfg_.params.maxRetransmissions;
    out.maxCumAck = cfg_.params.maxCumAck;
    if (!cfg_.params.sessions.empty()) out.sessions = cfg_.params.sessions;
  }
  bool wrong = cfg_.synAnswer == SynAnswer::WrongAck && synAnswers_ < cfg_.wrongAcks;
  if (wrong) ack = seqAdd(ack, -1);
  synAnswers_++;
  seq_ = seqAdd(seq_, 1);
  writeNow(encodeFrame(kSyn | kAck, seq_, ack, 0, out.encode()));
}

// The distance from recvSeq_ decides. With recvSeq_ 10 and a window of 5, 11 is delivered, 12 to
// 15 wait in outOfOrder_, and a repeated 10 is acknowledged again so that the accessory can stop
// resending it. The ack number it carries counts in each of these cases.
void Device::handleData(const Frame& f) {
  if (deaf_) return;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  if (cfg_.faults.rxLoss > 0 && connected_ && u(rng_) < cfg_.faults.rxLoss) return;
  applyAck(f.ack);
  int d = seqDiff(recvSeq_, f.seq);
  int window = std::max<int>(1, cfg_.params.maxOutstanding);
  if (d == 1) {
    auto deliver = [&](const Frame& x) {
      payloads_.try_emplace(x.session, record_limit_).first->second.add(x.payload);
      // Only collected here, since mu_ is held; run() calls the hook later.
      if (hook_) delivered_.push_back({x.session, x.payload});
      recvSeq_ = x.seq;
    };
    deliver(f);
    // Delivers what was waiting behind the gap: with 12 and 13 kept, the arrival of 11 hands over
    // all three, and one acknowledgement covers them.
    for (auto it = outOfOrder_.find(seqAdd(recvSeq_, 1)); it != outOfOrder_.end();
         it = outOfOrder_.find(seqAdd(recvSeq_, 1))) {
      Frame x = it->second;
      outOfOrder_.erase(it);
      deliver(x);
    }
    if (cfg_.autoAck) {
      if (outOfOrder_.empty())
        sendAckLocked();
      else
        sendEakLocked();
    }
  } else if (d >= 2 && d <= window) {
    outOfOrder_[f.seq] = f;
    if (cfg_.autoAck) sendEakLocked();
  } else if (cfg_.autoAck) {
    sendAckLocked();
  }
}

// Runs with mu_ held. The SYN bit is tested first because a SYN+ACK carries the ACK bit too.
void Device::handle(const Frame& f) {
  if (cfg_.behaviour == Behaviour::Silent) return;
  if (f.kind == Frame::Detect) {
    writeNow(cfg_.behaviour == Behaviour::Iap1Only ? detectBadAckBytes() : detectBytes());
    return;
  }
  if (f.kind != Frame::Packet || cfg_.behaviour != Behaviour::Iap2) return;
  if (f.control & kSyn) {
    handleSyn(f);
    return;
  }
  if (f.isEak()) {
    applyAck(f.ack);
    uint8_t maxGap = 0;
    // The furthest listed number bounds the resend. For ack 10 and a list of 12 and 14, packets 11
    // and 13 go again, but 15 does not, as it may still be on its way.
    for (uint8_t s : f.payload) maxGap = std::max<uint8_t>(maxGap, (uint8_t)seqDiff(f.ack, s));
    for (auto& un : unacked_) {
      int g = seqDiff(f.ack, un.seq);
      bool listed = std::find(f.payload.begin(), f.payload.end(), un.seq) != f.payload.end();
      if (g >= 1 && g < maxGap && !listed) {
        writeFaulty(encodeFrame(kAck, un.seq, recvSeq_, un.session, un.payload));
        un.sentNs = hu_clock_monotonic_ns();
      }
    }
    return;
  }
  if (f.isHeaderOnlyAck()) {
    if (!connected_ && haveAcc_) {
      // synAnswers_ already counts the answer being acknowledged: with wrongAcks 1 the link stays
      // down after the first answer and comes up after the second.
      bool wrongPending = cfg_.synAnswer == SynAnswer::WrongAck && synAnswers_ <= cfg_.wrongAcks;
      if (!wrongPending) connected_ = true;
    }
    // Comes after connected_ is set, or the pump() inside would send none of the queued data.
    applyAck(f.ack);
    return;
  }
  if (f.isData()) {
    handleData(f);
    return;
  }
}

// Must use the same conditions as tick(): a time given here that tick() does not act on would make
// the thread spin, and a missing one would let it oversleep.
int64_t Device::nextDueLocked() const {
  int64_t due = -1;
  if (!held_.empty()) due = heldNs_ + kHoldNs;
  if (cfg_.autoRetransmit && !unacked_.empty() && haveAcc_) {
    const int64_t rto = acc_.retransmitTimeout ? acc_.retransmitTimeout : 1000;
    const int64_t at = unacked_.front().sentNs + rto * 1000000;
    if (due < 0 || at < due) due = at;
  }
  return due;
}

void Device::tick() {
  const int64_t now = hu_clock_monotonic_ns();
  if (!held_.empty() && now >= heldNs_ + kHoldNs) {
    writeNow(held_);
    held_.clear();
  }
  if (!cfg_.autoRetransmit || unacked_.empty() || !haveAcc_) return;
  const int64_t rto = acc_.retransmitTimeout ? acc_.retransmitTimeout : 1000;
  if (now - unacked_.front().sentNs < rto * 1000000) return;
  // Once the oldest packet is overdue, everything unacknowledged goes again, and the faults apply
  // to these copies too.
  for (auto& un : unacked_) {
    writeFaulty(encodeFrame(kAck, un.seq, recvSeq_, un.session, un.payload));
    un.sentNs = now;
  }
}

void Device::run() {
  hu::AllocSpare spare;  // the phone's thread: none of its allocations is the accessory's
  std::vector<uint8_t> buf(65536);
  std::vector<Frame> frames;
  while (running_) {
    int64_t due;
    {
      std::lock_guard<std::mutex> lk(mu_);
      due = nextDueLocked();
    }
    // Not reading: the descriptor is left alone (a negative one is not
    // polled); the timers still run.
    const bool watch = reading_.load();
    watching_.store(watch);
    struct pollfd p[2] = {{watch ? fd_ : -1, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = hu_dev_poll_until(p, 2, due);
    if (!running_) break;
    // The counter has to be read out, or the next poll would return at once.
    if (p[1].revents & POLLIN) {
      uint64_t v;
      ssize_t d = read(wake_fd_, &v, sizeof v);
      (void)d;
    }
    // A hang-up is read as well, so that remaining bytes are taken before the read reports the
    // end.
    if (r > 0 && (p[0].revents & (POLLIN | POLLHUP))) {
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ended_ = true;
        changed();
        break;
      }
      std::lock_guard<std::mutex> lk(mu_);
      frames.clear();
      decoder_.feed(buf.data(), (size_t)n, nowMs(), &frames);
      for (auto& f : frames) {
        received_.add(f);
        handle(f);
      }
      // Waiters wake before the hook has run for these frames, so payloads() can show data that
      // the hook has not yet been given.
      if (!frames.empty()) changed();
    }
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
    std::function<void(uint8_t, const std::vector<uint8_t>&)> hook;
    {
      std::lock_guard<std::mutex> lk(mu_);
      tick();
      out.swap(delivered_);
      hook = hook_;
    }
    // mu_ is free here; a hook that calls send() would otherwise lock it twice.
    for (auto& [session, data] : out) hook(session, data);
  }
  watching_.store(false);
}

// A call already under way uses the hook copied before, so the old one may still run briefly after
// this returns.
void Device::setDataHook(std::function<void(uint8_t, const std::vector<uint8_t>&)> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  hook_ = std::move(hook);
}

}  // namespace iap2sim
