// The simulated iAP1 device.
#include <iap1sim/device_sim.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace iap1sim {

uint8_t checksum(const std::vector<uint8_t>& covered) {
  unsigned sum = 0;
  for (uint8_t b : covered) sum += b;
  return static_cast<uint8_t>(-static_cast<int>(sum & 0xFF));
}

std::vector<uint8_t> encode(const Frame& f, const EncodeOptions& o) {
  std::vector<uint8_t> body;  // lingo through payload
  body.push_back(f.lingo);
  if (f.lingo == 0x04) body.push_back(static_cast<uint8_t>(f.command >> 8));
  body.push_back(static_cast<uint8_t>(f.command));
  if (f.has_tid) {
    body.push_back(static_cast<uint8_t>(f.tid >> 8));
    body.push_back(static_cast<uint8_t>(f.tid));
  }
  body.insert(body.end(), f.payload.begin(), f.payload.end());
  size_t len = body.size();
  std::vector<uint8_t> covered;
  std::vector<uint8_t> out;
  if (o.lead >= 0) out.push_back(static_cast<uint8_t>(o.lead));
  out.push_back(0x55);
  if (len > 255 || o.long_form) {
    out.push_back(0x00);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    covered.push_back(static_cast<uint8_t>(len >> 8));
    covered.push_back(static_cast<uint8_t>(len));
  } else {
    out.push_back(static_cast<uint8_t>(len));
    covered.push_back(static_cast<uint8_t>(len));
  }
  covered.insert(covered.end(), body.begin(), body.end());
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(static_cast<uint8_t>(checksum(covered) + o.checksum_delta));
  return out;
}

std::vector<Frame> Decoder::feed(const uint8_t* bytes, size_t count) {
  buf_.insert(buf_.end(), bytes, bytes + count);
  std::vector<Frame> out;
  for (;;) {
    size_t s = 0;
    while (s < buf_.size() && buf_[s] != 0x55) s++;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(s));
    if (buf_.size() < 2) break;
    size_t head = 2;
    size_t len = buf_[1];
    if (len == 0) {
      if (buf_.size() < 4) break;
      len = static_cast<size_t>(buf_[2] << 8 | buf_[3]);
      head = 4;
    }
    if (buf_.size() < head + len + 1) break;
    std::vector<uint8_t> covered(buf_.begin() + (head == 4 ? 2 : 1), buf_.begin() + static_cast<long>(head + len));
    uint8_t ck = buf_[head + len];
    const uint8_t* b = buf_.data() + head;
    if (checksum(covered) != ck || len < 2 || (b[0] == 0x04 && len < 3)) {
      bad_++;
      buf_.erase(buf_.begin());
      continue;
    }
    Frame f;
    f.lingo = b[0];
    size_t k = 1;
    if (f.lingo == 0x04) {
      f.command = static_cast<uint16_t>(b[1] << 8 | b[2]);
      k = 3;
    } else {
      f.command = b[1];
      k = 2;
    }
    f.payload.assign(b + k, b + len);
    out.push_back(std::move(f));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(head + len + 1));
  }
  return out;
}

DeviceSim::DeviceSim(int fd, Config config) : fd_(fd), config_(std::move(config)) {}

DeviceSim::~DeviceSim() { stop(); }

void DeviceSim::start() {
  if (running_) return;
  if (pipe(stop_pipe_) != 0) return;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void DeviceSim::stop() {
  if (!running_) return;
  running_ = false;
  char b = 1;
  (void)!write(stop_pipe_[1], &b, 1);
  thread_.join();
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void DeviceSim::run() {
  uint8_t buf[4096];
  while (running_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    std::vector<Frame> frames;
    {
      std::lock_guard<std::mutex> l(mutex_);
      frames = decoder_.feed(buf, static_cast<size_t>(n));
    }
    for (auto& f : frames) handle(std::move(f));
  }
}

int DeviceSim::bad_checksums() const {
  std::lock_guard<std::mutex> l(mutex_);
  return decoder_.bad_checksums();
}

std::vector<Frame> DeviceSim::received() const {
  std::lock_guard<std::mutex> l(mutex_);
  return received_;
}

size_t DeviceSim::received_count() const {
  std::lock_guard<std::mutex> l(mutex_);
  return received_.size();
}

long DeviceSim::find(uint8_t lingo, uint16_t command, size_t from) const {
  std::lock_guard<std::mutex> l(mutex_);
  for (size_t i = from; i < received_.size(); i++)
    if (received_[i].lingo == lingo && received_[i].command == command) return static_cast<long>(i);
  return -1;
}

std::vector<uint8_t> DeviceSim::tokens() const {
  std::lock_guard<std::mutex> l(mutex_);
  return tokens_;
}

Frame DeviceSim::make(uint8_t lingo, uint16_t command, std::vector<uint8_t> payload) {
  Frame f;
  f.lingo = lingo;
  f.command = command;
  f.payload = std::move(payload);
  if (tid_mode_) {
    f.has_tid = true;
    std::lock_guard<std::mutex> l(mutex_);
    f.tid = own_tid_++;
  }
  return f;
}

void DeviceSim::write_all(const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd_, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

void DeviceSim::send(Frame f, const EncodeOptions& o, const std::vector<size_t>& splits) {
  std::vector<uint8_t> bytes = encode(f, o);
  std::lock_guard<std::mutex> l(write_mutex_);
  size_t at = 0;
  for (size_t cut : splits) {
    if (cut <= at || cut >= bytes.size()) continue;
    write_all(bytes.data() + at, cut - at);
    at = cut;
  }
  write_all(bytes.data() + at, bytes.size() - at);
}

void DeviceSim::send_raw(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> l(write_mutex_);
  write_all(bytes.data(), bytes.size());
}

void DeviceSim::reply(uint8_t lingo, uint16_t command, std::vector<uint8_t> payload, const Frame& to) {
  Frame f;
  f.lingo = lingo;
  f.command = command;
  f.payload = std::move(payload);
  f.has_tid = to.has_tid;
  f.tid = to.tid;
  send(f);
}

void DeviceSim::ack(const Frame& to, uint8_t status) {
  reply(0x00, 0x02, {status, static_cast<uint8_t>(to.command)}, to);
}

void DeviceSim::handle(Frame f) {
  // The start of IDPS always carries a transaction id; the identify commands
  // of the older procedure never do.
  if (f.lingo == 0x00 && f.command == 0x38) tid_mode_ = true;
  if (f.lingo == 0x00 && (f.command == 0x13 || f.command == 0x01)) tid_mode_ = false;
  bool no_tid = f.lingo == 0x00 && f.command == 0x28;  // accessory information
  if (tid_mode_ && !no_tid && f.payload.size() >= 2) {
    f.has_tid = true;
    f.tid = static_cast<uint16_t>(f.payload[0] << 8 | f.payload[1]);
    f.payload.erase(f.payload.begin(), f.payload.begin() + 2);
  }
  {
    std::lock_guard<std::mutex> l(mutex_);
    received_.push_back(f);
    if (f.lingo == 0x00 && f.command == 0x39) tokens_ = f.payload;
  }
  if (f.lingo != 0x00) return;
  switch (f.command) {
    case 0x38:
      ack(f, config_.accept_idps ? 0x00 : 0x04);
      break;
    case 0x4B: {
      uint8_t lingo = f.payload.empty() ? 0xFF : f.payload[0];
      auto it = config_.lingo_options.find(lingo);
      if (it == config_.lingo_options.end()) {
        ack(f, 0x04);
        break;
      }
      std::vector<uint8_t> p{lingo};
      for (int k = 7; k >= 0; k--) p.push_back(static_cast<uint8_t>(it->second >> (8 * k)));
      reply(0x00, 0x4C, p, f);
      break;
    }
    case 0x11:
      reply(0x00, 0x12, {static_cast<uint8_t>(config_.max_payload >> 8),
                         static_cast<uint8_t>(config_.max_payload)}, f);
      break;
    case 0x39: {
      // One acknowledgement per token: length, type, subtype, status and,
      // for accessory information and preferences, the selector byte.
      std::vector<uint8_t> acks;
      uint8_t count = 0;
      size_t k = 1;
      while (k < f.payload.size()) {
        uint8_t len = f.payload[k];
        if (k + 1 + len > f.payload.size() || len < 2) break;
        uint8_t sub = f.payload[k + 2];
        uint8_t status = config_.accept_tokens ? 0x00 : (count == 0 ? 0x01 : 0x00);
        if (sub == 0x02 || sub == 0x03) {
          acks.insert(acks.end(), {4, 0x00, sub, status, f.payload[k + 3]});
        } else {
          acks.insert(acks.end(), {3, 0x00, sub, status});
        }
        count++;
        k += 1u + len;
      }
      acks.insert(acks.begin(), count);
      reply(0x00, 0x3A, acks, f);
      break;
    }
    case 0x3B:
      reply(0x00, 0x3C, {config_.idps_status}, f);
      break;
    case 0x13: {
      bool general_only = f.payload.size() >= 4 && f.payload[3] == 0x01 && f.payload[2] == 0;
      bool ok = general_only ? config_.accept_general_identify : config_.accept_full_identify;
      ack(f, ok ? 0x00 : 0x04);
      break;
    }
    case 0x2B:
      ack(f, 0x00);
      break;
    default:
      break;
  }
}

}  // namespace iap1sim
