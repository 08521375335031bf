// The simulated iAP1 device.
#include <iap1sim/device_sim.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace iap1sim {

// Two's complement of the byte sum, so the covered bytes plus the checksum add up to 0 modulo 256.
// Covering 02 00 05 gives the sum 7 and the checksum 0xF9.
uint8_t checksum(const std::vector<uint8_t>& covered) {
  unsigned sum = 0;
  for (uint8_t b : covered) sum += b;
  return static_cast<uint8_t>(-static_cast<int>(sum & 0xFF));
}

// Builds the body first because its size, transaction id included, decides the length field, then
// writes the body both to the wire bytes and to the checksummed bytes. Lingo 0x00, command 0x38,
// tid 0x4000 and no payload becomes 55 04 00 38 40 00 84: the covered sum is 0x7C and its negation
// is 0x84.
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
  // Kept apart from out because the lead byte, the 0x55 and the 0x00 that marks the long form stay
  // outside the checksum.
  std::vector<uint8_t> covered;
  std::vector<uint8_t> out;
  if (o.lead >= 0) out.push_back(static_cast<uint8_t>(o.lead));
  out.push_back(0x55);
  // One byte holds lengths up to 255. A body of 256 bytes takes the long form and starts 55 00 01
  // 00.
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
  // The cast wraps the sum to one byte, so a delta that is not a multiple of 256 yields a frame
  // whose checksum does not match.
  out.push_back(static_cast<uint8_t>(checksum(covered) + o.checksum_delta));
  return out;
}

// Bytes of an unfinished frame stay in buf_ between calls, so a frame may arrive in any number of
// pieces, and one call may return several frames or none. has_tid stays false here: a transaction
// id is still the first two payload bytes, and DeviceSim::handle splits it off because only it
// knows the current mode.
std::vector<Frame> Decoder::feed(const uint8_t* bytes, size_t count) {
  buf_.insert(buf_.end(), bytes, bytes + count);
  std::vector<Frame> out;
  for (;;) {
    // Everything before the next 0x55 is dropped without being counted, which also swallows a
    // leading sync byte.
    size_t s = 0;
    while (s < buf_.size() && buf_[s] != 0x55) s++;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(s));
    if (buf_.size() < 2) break;
    size_t head = 2;
    size_t len = buf_[1];
    // A zero in the short length position announces the long form, so the real length is in the
    // next two bytes and the body starts at offset 4.
    if (len == 0) {
      if (buf_.size() < 4) break;
      len = static_cast<size_t>(buf_[2] << 8 | buf_[3]);
      head = 4;
    }
    // The extra byte is the checksum. Until it has arrived nothing is consumed, and the next call
    // parses the same frame from its start.
    if (buf_.size() < head + len + 1) break;
    // Covers the length bytes and the body. The long form starts at offset 2 to leave out its 0x00
    // marker, matching encode.
    std::vector<uint8_t> covered(buf_.begin() + (head == 4 ? 2 : 1), buf_.begin() + static_cast<long>(head + len));
    uint8_t ck = buf_[head + len];
    const uint8_t* b = buf_.data() + head;
    // A body too short for a lingo and its command is counted as bad even when its checksum
    // matches; this also keeps the reads of b[1] and b[2] below inside the body.
    if (checksum(covered) != ck || len < 2 || (b[0] == 0x04 && len < 3)) {
      bad_++;
      // Only the 0x55 is removed, not the whole supposed frame, since the length may be garbage
      // and a real frame may begin among the bytes it claimed.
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
    // b points into buf_, so the payload has to be copied before the erase below moves the
    // buffer's contents.
    f.payload.assign(b + k, b + len);
    out.push_back(std::move(f));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(head + len + 1));
  }
  return out;
}

DeviceSim::DeviceSim(int fd, Config config) : fd_(fd), config_(std::move(config)) {}

// The thread has to be joined before its std::thread member is destroyed, otherwise the program
// terminates.
DeviceSim::~DeviceSim() { stop(); }

// Does nothing when already running. If the pipe can't be made, running_ stays false, so a later
// stop() has nothing to join or close.
void DeviceSim::start() {
  if (running_) return;
  if (pipe(stop_pipe_) != 0) return;
  // Set before the thread exists because run() tests it on entry and would return at once
  // otherwise.
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

// May be called repeatedly; only the first call after a start() acts. It must not be called from a
// hook, because hooks run on the thread that is joined here. fd_ is left open for whoever passed
// it in.
void DeviceSim::stop() {
  if (!running_) return;
  running_ = false;
  // run() waits in poll() without a timeout, so clearing running_ alone would not wake it; the
  // byte in the pipe does.
  char b = 1;
  (void)!write(stop_pipe_[1], &b, 1);
  thread_.join();
  // Closed only after the join, so the thread never polls a descriptor that is closed or reused.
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
    // Looked at before fd_, so a stop request wins over input that is still waiting.
    if (p[1].revents) return;
    if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fd_, buf, sizeof buf);
    // End of stream or a read error ends the thread but leaves running_ set, so that stop() still
    // joins it and closes the pipe.
    if (n <= 0) return;
    std::vector<Frame> frames;
    {
      // The lock covers only the decoder. handle() locks mutex_ itself, and the mutex is not
      // recursive, so holding it across the loop below would deadlock.
      std::lock_guard<std::mutex> l(mutex_);
      frames = decoder_.feed(buf, static_cast<size_t>(n));
    }
    for (auto& f : frames) handle(std::move(f));
  }
}

// The count also includes frames dropped for having too short a body.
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

// The result is an index into received_, so passing the result plus one as `from` finds the next
// match. received_ only grows, which keeps earlier indices valid.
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

// Takes mutex_ for the id counter, so it can be called from a hook but not from inside
// with_media(). The id is used up here even if the frame is never sent, and the counter wraps from
// 0xFFFF to 0.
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

// Repeats until all bytes are out, since either call may accept only part of them. A failure ends
// the write silently, so callers don't learn about it. Callers hold write_mutex_.
void DeviceSim::write_all(const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the process.
    ssize_t w = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    // A pseudo-terminal is no socket and rejects send(), so plain write() takes over. The EINTR
    // test below then applies to whichever call ran last.
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd_, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

void DeviceSim::send(Frame f, const EncodeOptions& o, const std::vector<size_t>& splits) {
  EncodeOptions with = o;
  // A negative lead in the options means the configured one, so a caller can replace the
  // configured lead byte but not suppress it.
  if (with.lead < 0) with.lead = config_.lead;
  std::vector<uint8_t> bytes = encode(f, with);
  // Held across all the pieces, so a frame from a test thread and an answer from the device thread
  // can't mix their bytes.
  std::lock_guard<std::mutex> l(write_mutex_);
  size_t at = 0;
  for (size_t cut : splits) {
    // Cuts are offsets into the encoded frame and must rise; others are skipped. For 10 bytes, the
    // cuts 3, 3, 7, 20 give writes of 3, 4 and 3 bytes.
    if (cut <= at || cut >= bytes.size()) continue;
    write_all(bytes.data() + at, cut - at);
    at = cut;
  }
  write_all(bytes.data() + at, bytes.size() - at);
}

// The bytes go out as they are, with no lead byte, length or checksum added, but still under the
// lock that keeps them from landing inside another frame.
void DeviceSim::send_raw(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> l(write_mutex_);
  write_all(bytes.data(), bytes.size());
}

// The status comes first, then the command being acknowledged, in the width that its lingo uses on
// the wire.
std::vector<uint8_t> DeviceSim::ack_payload(const Frame& to, uint8_t status) const {
  if (to.lingo == 0x04)
    return {status, static_cast<uint8_t>(to.command >> 8), static_cast<uint8_t>(to.command)};
  return {status, static_cast<uint8_t>(to.command)};
}

namespace {

// The command number that carries an acknowledgement differs between lingoes; those not listed use
// 0x00.
uint16_t ack_command(uint8_t lingo) {
  switch (lingo) {
    case 0x00: return 0x02;
    case 0x02: return 0x01;
    case 0x04: return 0x0001;
    default: return 0x00;
  }
}

// Big-endian; bits above the low 16 are dropped.
void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int k = 3; k >= 0; k--) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
}
void put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int k = 7; k >= 0; k--) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
}
void put_text(std::vector<uint8_t>& v, const std::string& s) {
  v.insert(v.end(), s.begin(), s.end());
  v.push_back(0);
}
// A field that is not completely present reads as 0, so a short command is handled as if it
// carried zeros instead of reading past the end.
uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
  if (p.size() < at + 4) return 0;
  return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
         static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
}
uint8_t byte_at(const std::vector<uint8_t>& p, size_t at) { return at < p.size() ? p[at] : 0; }

}  // namespace

// Mirrors the id of the command, or its absence, rather than drawing from own_tid_ as make() does;
// this ties the answer to its command.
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
  reply(to.lingo, ack_command(to.lingo), ack_payload(to, status), to);
}

// A new rule replaces an earlier one for the same command, including its remaining count. Lingo
// and command share one key: 0x04 with 0x0029 becomes 0x00040029.
void DeviceSim::fault(uint8_t lingo, uint16_t command, Fault f, int times) {
  std::lock_guard<std::mutex> l(mutex_);
  faults_[static_cast<uint32_t>(lingo) << 16 | command] = {f, times};
}

// An empty hook brings the built-in answer back, because handle() tests the hook before using it.
void DeviceSim::on(uint8_t lingo, uint16_t command, Hook hook) {
  std::lock_guard<std::mutex> l(mutex_);
  hooks_[static_cast<uint32_t>(lingo) << 16 | command] = std::move(hook);
}

// The frames are taken out under the lock but sent without it, so a blocking write doesn't stall
// other users of mutex_. They keep the transaction ids of the commands they answer.
size_t DeviceSim::release_held() {
  std::vector<Frame> out;
  {
    std::lock_guard<std::mutex> l(mutex_);
    out.swap(held_);
  }
  for (auto& f : out) send(f);
  return out.size();
}

size_t DeviceSim::held_count() const {
  std::lock_guard<std::mutex> l(mutex_);
  return held_.size();
}

// Called with mutex_ held.
std::vector<Frame> DeviceSim::media_answers(const Frame& f) {
  Media& m = config_.media;
  std::vector<Frame> out;
  // Answers are collected, not sent, so that handle() can drop, cut or hold them and do the
  // writing after mutex_ is released.
  auto answer = [&](uint8_t lingo, uint16_t command, std::vector<uint8_t> p) {
    Frame a;
    a.lingo = lingo;
    a.command = command;
    a.payload = std::move(p);
    a.has_tid = f.has_tid;
    a.tid = f.tid;
    out.push_back(std::move(a));
  };
  auto ack_with = [&](uint8_t status) { answer(f.lingo, ack_command(f.lingo), ack_payload(f, status)); };
  const auto& p = f.payload;
  // A negative track_index turns into a huge unsigned value in the callers' casts and so also ends
  // up as null.
  auto track = [&](uint32_t i) -> const Track* { return i < m.tracks.size() ? &m.tracks[i] : nullptr; };
  auto category = [&](uint8_t c) -> std::vector<std::string> {
    auto it = m.categories.find(c);
    // A configured list wins, even an empty one. Without it, category 5 lists the track titles and
    // the others are empty.
    if (it != m.categories.end()) return it->second;
    std::vector<std::string> names;
    if (c == 5)
      for (const auto& t : m.tracks) names.push_back(t.title);
    return names;
  };
  auto image = [&](uint16_t format, uint16_t* w, uint16_t* h, uint8_t* pf, uint32_t* row) {
    // Used when the requested id is not among the configured formats: the image is then 32 by 32
    // instead of an error.
    ArtFormat a{format, 2, 32, 32};
    for (const auto& x : m.formats)
      if (x.id == format) a = x;
    *w = a.width;
    *h = a.height;
    *pf = a.pixel_format;
    *row = a.width * 2u;
    std::vector<uint8_t> bytes(static_cast<size_t>(*row) * a.height);
    // A pattern fixed by format and position, so a receiver can be checked without a stored image.
    // Format 1 starts 1, 8, 15. Its 64 by 64 default has rows of 128 bytes and 8192 bytes in all.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7 + format);
    return bytes;
  };
  // Always 17 bytes: pixel format, size, the corners (0, 0) and (w - 1, h - 1), then the row size.
  // For 64 by 64 the second corner is (63, 63).
  auto geometry = [&](std::vector<uint8_t>& v, uint8_t pf, uint16_t w, uint16_t h, uint32_t row) {
    v.push_back(pf);
    put16(v, w);
    put16(v, h);
    put16(v, 0);
    put16(v, 0);
    put16(v, w > 0 ? w - 1u : 0);
    put16(v, h > 0 ? h - 1u : 0);
    put32(v, row);
  };
  switch (f.lingo) {
    case 0x00:
      switch (f.command) {
        case 0x05: ack_with(0); m.mode = 1; break;
        case 0x0F: {
          auto it = m.lingo_versions.find(byte_at(p, 0));
          if (it == m.lingo_versions.end()) {
            ack_with(4);
          } else {
            answer(0x00, 0x10, {it->first, it->second.first, it->second.second});
          }
          break;
        }
        case 0x11: answer(0x00, 0x12, {static_cast<uint8_t>(config_.max_payload >> 8),
                                       static_cast<uint8_t>(config_.max_payload)}); break;
        // Looking up a class that was never set creates it with value 0, so the answer is 0 rather
        // than a refusal.
        case 0x29: answer(0x00, 0x2A, {byte_at(p, 0), m.preferences[byte_at(p, 0)]}); break;
        case 0x2B: m.preferences[byte_at(p, 0)] = byte_at(p, 1); ack_with(0); break;
        case 0x35: answer(0x00, 0x36, {m.mode}); break;
        case 0x37: m.mode = byte_at(p, 0); ack_with(0); break;
        case 0x42: case 0x49: case 0x54: case 0x56: case 0x64: case 0x69: ack_with(0); break;
        // Only bit 0x02 of the seventh byte ever changes; it follows database_changed.
        case 0x4F: answer(0x00, 0x51, {0, 0, 0, 0, 0, 0, static_cast<uint8_t>(m.database_changed ? 0x02 : 0), 0}); break;
        case 0xEE: ack_with(4); break;  // iAP2 detection: this device only speaks iAP1
        case 0x65: {
          std::vector<uint8_t> v;
          put_text(v, m.playing_app);
          answer(0x00, 0x66, v);
          break;
        }
        case 0x67: {
          std::vector<uint8_t> v{byte_at(p, 0)};
          put_text(v, m.localization[byte_at(p, 0)]);
          answer(0x00, 0x68, v);
          break;
        }
        // Unknown commands of this lingo get no answer at all, while lingoes 0x02, 0x04 and 0x0C
        // acknowledge theirs with status 0.
        default: break;
      }
      break;
    case 0x02:
      switch (f.command) {
        case 0x00: break;
        case 0x14: answer(0x02, 0x15, {byte_at(p, 0), m.voiceover[byte_at(p, 0)]}); break;
        case 0x16: m.voiceover[byte_at(p, 0)] = byte_at(p, 1); ack_with(0); break;
        case 0x17: {
          uint8_t t = byte_at(p, 0);
          std::vector<uint8_t> v{t};
          if (t <= 2) {
            put16(v, 2);
            put16(v, 9);
            put_text(v, "Item " + std::to_string(t));
          } else {
            for (uint32_t x : {10u, 20u, 110u, 220u}) put16(v, x);
          }
          answer(0x02, 0x18, v);
          break;
        }
        default: ack_with(0); break;
      }
      break;
    case 0x03:
      switch (f.command) {
        case 0x01: { std::vector<uint8_t> v; put32(v, m.eq_index); answer(0x03, 0x02, v); break; }
        case 0x03: m.eq_index = be32(p, 0); ack_with(0); break;
        case 0x04: { std::vector<uint8_t> v; put32(v, static_cast<uint32_t>(m.eq_profiles.size())); answer(0x03, 0x05, v); break; }
        case 0x06: {
          uint32_t i = be32(p, 0);
          if (i >= m.eq_profiles.size()) { ack_with(4); break; }
          std::vector<uint8_t> v;
          put_text(v, m.eq_profiles[i]);
          answer(0x03, 0x07, v);
          break;
        }
        // Stored for handle(), which looks at bit 3 before it announces a changed play state.
        case 0x08: remote_events_ = be32(p, 0); ack_with(0); break;
        case 0x0C: {
          uint8_t t = byte_at(p, 0);
          std::vector<uint8_t> v{t};
          const Track* tr = track(static_cast<uint32_t>(m.track_index));
          // The selector decides what follows it in the answer. An unknown one leaves the case
          // through the break in the last branch, so the accessory gets only the refusal and no
          // 0x0D.
          if (t == 0) put32(v, m.position_ms);
          else if (t == 1) put32(v, static_cast<uint32_t>(m.track_index));
          else if (t == 2) {
            put32(v, static_cast<uint32_t>(m.track_index));
            put16(v, tr ? static_cast<uint32_t>(tr->chapters.size()) : 0);
            put16(v, m.chapter_index);
          } else if (t == 3) v.push_back(m.play_state);
          else { ack_with(4); break; }
          answer(0x03, 0x0D, v);
          break;
        }
        case 0x0E:
          // Selectors other than 0 and 3 are acknowledged without changing anything. A changed
          // play state also makes handle() append an event after this acknowledgement.
          if (byte_at(p, 0) == 0) m.position_ms = be32(p, 1);
          if (byte_at(p, 0) == 3) m.play_state = byte_at(p, 1);
          ack_with(0);
          break;
        case 0x11:
          if (be32(p, 0) >= m.tracks.size()) { ack_with(4); break; }
          m.track_index = static_cast<int32_t>(be32(p, 0));
          ack_with(0);
          break;
        case 0x12: {
          uint8_t t = byte_at(p, 0);
          const Track* tr = track(be32(p, 1));
          if (!tr) { ack_with(4); break; }
          std::vector<uint8_t> v{t};
          uint16_t ch = static_cast<uint16_t>(byte_at(p, 5) << 8 | byte_at(p, 6));
          switch (t) {
            // Bit 1 marks chapters and bit 2 artwork, so a track with both reports 6, followed by
            // its length.
            case 0: put32(v, (tr->chapters.empty() ? 0u : 2u) | (tr->artwork ? 4u : 0u)); put32(v, tr->length_ms); break;
            case 1: put32(v, ch); put_text(v, ch < tr->chapters.size() ? tr->chapters[ch] : ""); break;
            case 2: put_text(v, tr->artist); break;
            case 3: put_text(v, tr->album); break;
            case 5: put_text(v, tr->title); break;
            case 8: put16(v, tr->artwork_format); break;
            // Selectors without a case still get an answer, which then holds only the selector
            // byte.
            default: break;
          }
          answer(0x03, 0x13, v);
          break;
        }
        case 0x14: { std::vector<uint8_t> v; put32(v, static_cast<uint32_t>(m.tracks.size())); answer(0x03, 0x15, v); break; }
        case 0x16: {
          std::vector<uint8_t> v;
          for (const auto& a : m.formats) {
            put16(v, a.id);
            v.push_back(a.pixel_format);
            put16(v, a.width);
            put16(v, a.height);
          }
          answer(0x03, 0x17, v);
          break;
        }
        case 0x18: {
          uint16_t w, h;
          uint8_t pf;
          uint32_t row;
          std::vector<uint8_t> img = image(static_cast<uint16_t>(byte_at(p, 4) << 8 | byte_at(p, 5)), &w, &h, &pf, &row);
          // The extra bytes come after the pixels that the geometry describes, so the accessory
          // receives more data than row size times height.
          img.resize(img.size() + static_cast<size_t>(m.extra_image_bytes > 0 ? m.extra_image_bytes : 0), 0xEE);
          size_t at = 0;
          uint16_t seg = 0;
          // Runs at least once, so even an empty image yields a segment with the geometry. With
          // 8192 bytes and segments of 1000 it sends nine, the last holding 192 bytes.
          do {
            std::vector<uint8_t> v;
            put16(v, seg);
            if (seg == 0) geometry(v, pf, w, h, row);
            size_t take = std::min<size_t>(m.image_segment, img.size() - at);
            v.insert(v.end(), img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(at + take));
            at += take;
            answer(0x03, 0x19, v);
            seg++;
          } while (at < img.size());
          break;
        }
        case 0x1A: answer(0x03, 0x1B, {m.battery_state, m.battery_level}); break;
        case 0x1C: answer(0x03, 0x1D, {m.sound_check}); break;
        case 0x1E: m.sound_check = byte_at(p, 0); ack_with(0); break;
        default: break;
      }
      break;
    case 0x04:
      switch (f.command) {
        case 0x0002: {
          const Track* tr = track(static_cast<uint32_t>(m.track_index));
          std::vector<uint8_t> v;
          put32(v, m.chapter_index);
          put32(v, tr ? static_cast<uint32_t>(tr->chapters.size()) : 0);
          answer(0x04, 0x0003, v);
          break;
        }
        case 0x0005: { std::vector<uint8_t> v; put32(v, 60000); put32(v, 1234); answer(0x04, 0x0006, v); break; }
        case 0x0018: { std::vector<uint8_t> v; put32(v, static_cast<uint32_t>(category(byte_at(p, 0)).size())); answer(0x04, 0x0019, v); break; }
        case 0x001A: {
          auto names = category(byte_at(p, 0));
          uint32_t first = be32(p, 1), count = be32(p, 5);
          // A range that reaches past the end is cut to the names that exist; a start beyond the
          // end gives no answer.
          for (uint32_t i = first; i < first + count && i < names.size(); i++) {
            bool skip = false;
            // A skipped record leaves a gap: the records after it keep their own index, so the
            // accessory can notice which one is missing.
            for (uint32_t s : m.skip_records) skip |= s == i;
            if (skip) continue;
            std::vector<uint8_t> v;
            put32(v, i);
            put_text(v, names[i]);
            answer(0x04, 0x001B, v);
          }
          break;
        }
        case 0x001C: {
          const Track* tr = track(static_cast<uint32_t>(m.track_index));
          std::vector<uint8_t> v;
          put32(v, tr ? tr->length_ms : 0);
          put32(v, m.position_ms);
          v.push_back(m.play_state);
          answer(0x04, 0x001D, v);
          break;
        }
        case 0x0028: break;
        case 0x0029: {
          uint8_t code = byte_at(p, 0);
          if (code == 10) m.play_state = 1;
          if (code == 11) m.play_state = 2;
          if (code == 2) m.play_state = 0;
          // Toggles between play and pause; from stop it starts playing.
          if (code == 1) m.play_state = m.play_state == 1 ? 2 : 1;
          ack_with(0);
          break;
        }
        case 0x002C: answer(0x04, 0x002D, {m.shuffle}); break;
        case 0x002E: m.shuffle = byte_at(p, 0); ack_with(0); break;
        case 0x002F: answer(0x04, 0x0030, {m.repeat}); break;
        case 0x0031: m.repeat = byte_at(p, 0); ack_with(0); break;
        case 0x0039: {
          std::vector<uint8_t> v;
          put16(v, m.max_image_width);
          put16(v, m.max_image_height);
          v.push_back(m.image_pixel_format);
          answer(0x04, 0x003A, v);
          break;
        }
        case 0x003C: {
          uint8_t t = byte_at(p, 0);
          std::vector<uint8_t> v{t};
          if (t == 0) put64(v, 0x0102030405060708ull);
          else if (t == 1) v.insert(v.end(), {0x07, 0xE8, 12, 1, 10, 20, 30});
          else put32(v, static_cast<uint32_t>(m.tracks.size()));
          answer(0x04, 0x003D, v);
          break;
        }
        case 0x0040:
        case 0x0042: {
          // One frame per record and mask bit, ordered by record and then by bit. First 0, count 2
          // and mask 0x06 give title and artist of record 0, then of record 1. Records beyond the
          // library are answered too, with empty texts and zeros.
          uint32_t first = be32(p, 0), count = be32(p, 4);
          uint8_t mask = byte_at(p, 8);
          for (uint32_t i = first; i < first + count; i++) {
            const Track* tr = track(i);
            for (uint8_t t = 0; t < 8; t++) {
              if (!(mask & (1u << t))) continue;
              std::vector<uint8_t> v;
              put32(v, i);
              v.push_back(t);
              switch (t) {
                case 0: put32(v, tr && !tr->chapters.empty() ? 2 : 0); break;
                case 1: put_text(v, tr ? tr->title : ""); break;
                case 2: put_text(v, tr ? tr->artist : ""); break;
                case 3: put_text(v, tr ? tr->album : ""); break;
                case 4: put_text(v, "Genre"); break;
                case 5: put_text(v, "Composer"); break;
                case 6: put32(v, tr ? tr->length_ms : 0); break;
                default: put64(v, tr ? tr->uid : 0); break;
              }
              // The answer's command is the request's plus one: 0x0041 for 0x0040 and 0x0043 for
              // 0x0042.
              answer(0x04, static_cast<uint16_t>(f.command + 1), v);
            }
          }
          break;
        }
        case 0x0048: answer(0x04, 0x0049, {byte_at(p, 0), 1}); break;
        case 0x004C: {
          std::vector<uint8_t> v{1};
          put32(v, be32(p, 1));
          for (uint32_t t : m.artwork_times) put32(v, t);
          answer(0x04, 0x004D, v);
          break;
        }
        case 0x004E: {
          uint8_t kind = byte_at(p, 0);
          // Kind 0 names the item by eight bytes and the other kinds by four, so the format id
          // follows at offset 9 or 5.
          size_t at_fmt = kind == 0 ? 9 : 5;
          uint16_t w, h;
          uint8_t pf;
          uint32_t row;
          std::vector<uint8_t> img = image(static_cast<uint16_t>(byte_at(p, at_fmt) << 8 | byte_at(p, at_fmt + 1)), &w, &h, &pf, &row);
          // Rounds up, because every segment states the index of the last one and the total must
          // be known before the first goes out. For 8192 bytes and 1000 per segment, 9191 / 1000
          // gives 9, and the last index is 8.
          size_t segs = (img.size() + m.image_segment - 1) / m.image_segment;
          if (segs == 0) segs = 1;
          size_t at = 0;
          for (size_t seg = 0; seg < segs; seg++) {
            std::vector<uint8_t> v;
            put16(v, static_cast<uint32_t>(seg));
            put16(v, static_cast<uint32_t>(segs - 1));
            if (seg == 0) {
              v.push_back(kind);
              if (kind == 0) v.insert(v.end(), p.begin() + 1, p.begin() + std::min<size_t>(9, p.size()));
              else put32(v, be32(p, 1));
              geometry(v, pf, w, h, row);
            }
            size_t take = std::min<size_t>(m.image_segment, img.size() - at);
            v.insert(v.end(), img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(at + take));
            at += take;
            answer(0x04, 0x004F, v);
          }
          break;
        }
        default: ack_with(0); break;
      }
      break;
    case 0x0C:
      switch (f.command) {
        case 0x01: { std::vector<uint8_t> v; put32(v, 0); put16(v, m.storage_max_write); answer(0x0C, 0x02, v); break; }
        case 0x10: answer(0x0C, 0x11, std::vector<uint8_t>(8, 0)); break;
        case 0x12: answer(0x0C, 0x04, {m.file_handle}); break;
        case 0x07:
          // The data starts after a four-byte offset and one more byte. A shorter payload stores
          // nothing but is acknowledged all the same.
          if (p.size() >= 5) {
            m.storage_offsets.push_back(be32(p, 0));
            m.stored.insert(m.stored.end(), p.begin() + 5, p.end());
          }
          ack_with(0);
          break;
        default: ack_with(0); break;
      }
      break;
    case 0x0D:
      if (f.command == 0x01) {
        // Only the low 16 bits of the options fit here; 0x0123 is sent as 01 23.
        answer(0x0D, 0x02, {byte_at(p, 0), 0, 0, static_cast<uint8_t>(m.ipod_out_options >> 8),
                            static_cast<uint8_t>(m.ipod_out_options), 0});
      } else {
        ack_with(0);
      }
      break;
    default:
      ack_with(0);
      break;
  }
  return out;
}

// Runs on the device thread for each decoded frame: settles the transaction id mode, records the
// frame, then answers it either from the configuration (identification) or through hooks, faults
// and the media state.
void DeviceSim::handle(Frame f) {
  // The start of IDPS always carries a transaction id; the identify commands
  // of the older procedure never do.
  if (f.lingo == 0x00 && f.command == 0x38) tid_mode_ = true;
  if (f.lingo == 0x00 && (f.command == 0x13 || f.command == 0x01)) tid_mode_ = false;
  bool no_tid = f.lingo == 0x00 && f.command == 0x28;  // accessory information
  // A payload too short to hold an id is left as it is, and the frame then counts as having none,
  // so its answer carries none either.
  if (tid_mode_ && !no_tid && f.payload.size() >= 2) {
    f.has_tid = true;
    f.tid = static_cast<uint16_t>(f.payload[0] << 8 | f.payload[1]);
    f.payload.erase(f.payload.begin(), f.payload.begin() + 2);
  }
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Recorded before any answer is written, so whoever has seen the answer will also find the
    // command in received().
    received_.push_back(f);
    if (f.lingo == 0x00 && f.command == 0x39) tokens_ = f.payload;
  }
  // These commands are answered from Config further down and never reach the hooks or faults, so a
  // rule registered for one of them has no effect.
  bool identification = f.lingo == 0x00 && (f.command == 0x38 || f.command == 0x4B || f.command == 0x39 ||
                                             f.command == 0x3B || f.command == 0x13);
  if (!identification) {
    uint32_t key = static_cast<uint32_t>(f.lingo) << 16 | f.command;
    // Copied under the lock but called without it, so a hook can use make(), fault(), on() or
    // with_media(), all of which lock mutex_.
    Hook hook;
    Fault fault = Fault::None;
    std::vector<Frame> out;
    {
      std::lock_guard<std::mutex> l(mutex_);
      auto h = hooks_.find(key);
      if (h != hooks_.end()) hook = h->second;
      auto r = faults_.find(key);
      if (r != faults_.end()) {
        fault = r->second.fault;
        // A positive count runs down with each command, even when a hook takes it: a rule with
        // times 2 serves two commands and is removed at the second. The fault is copied first
        // because the erase invalidates r.
        if (r->second.times > 0 && --r->second.times == 0) faults_.erase(r);
      }
      if (!hook) {
        const uint8_t before = config_.media.play_state;
        // Runs whatever the fault is, so a command whose answer is omitted, refused or held has
        // still changed the media state.
        out = media_answers(f);
        // A play state a command changed is announced after its answer
        // (display remote event 3) once the accessory asked for them.
        if (config_.media.play_state != before && (remote_events_ & (1u << 3))) {
          Frame e;
          e.lingo = 0x03;
          e.command = 0x09;
          e.payload = {3, config_.media.play_state};
          if (tid_mode_) {
            e.has_tid = true;
            e.tid = own_tid_++;
          }
          // Put in the same list as the answer, which fixes its place behind it and makes the
          // fault below apply to it as well.
          out.push_back(std::move(e));
        }
      }
    }
    if (hook) {
      hook(*this, f);
      return;
    }
    switch (fault) {
      case Fault::None: break;
      case Fault::Omit: out.clear(); break;
      case Fault::Refuse: out.clear(); ack(f, 0x04); return;
      case Fault::Malform:
        // Payloads of one byte or none pass unchanged.
        for (auto& a : out)
          if (a.payload.size() > 1) a.payload.resize(1);
        break;
      case Fault::Hold: {
        // Taken again because the earlier lock ended with its block. The frames wait here complete
        // with their ids.
        std::lock_guard<std::mutex> l(mutex_);
        held_.insert(held_.end(), out.begin(), out.end());
        return;
      }
      case Fault::Pending: {
        std::vector<uint8_t> p = ack_payload(f, 0x06);
        // Four bytes after the echoed command, 1000 in big-endian. The real answer follows right
        // away through the loop below.
        p.insert(p.end(), {0x00, 0x00, 0x03, 0xE8});
        reply(f.lingo, ack_command(f.lingo), p, f);
        break;
      }
    }
    for (auto& a : out) send(a);
    return;
  }
  switch (f.command) {
    case 0x38:
      ack(f, config_.accept_idps ? 0x00 : 0x04);
      break;
    case 0x4B: {
      // A request without a lingo byte looks up 0xFF, which is refused unless the configuration
      // lists it.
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
    case 0x39: {
      // One acknowledgement per token: length, type, subtype, status and,
      // for accessory information and preferences, the selector byte.
      std::vector<uint8_t> acks;
      uint8_t count = 0;
      // The first payload byte is passed over; the count in the answer comes from the tokens
      // actually walked.
      size_t k = 1;
      while (k < f.payload.size()) {
        uint8_t len = f.payload[k];
        // A token that runs past the payload, or is too short for type and subtype, ends the walk.
        // The tokens before it are still acknowledged.
        if (k + 1 + len > f.payload.size() || len < 2) break;
        uint8_t sub = f.payload[k + 2];
        // With accept_tokens off only the first token is refused, so the answer mixes a failure
        // with successes when there are more.
        uint8_t status = config_.accept_tokens ? 0x00 : (count == 0 ? 0x01 : 0x00);
        if (sub == 0x02 || sub == 0x03) {
          acks.insert(acks.end(), {4, 0x00, sub, status, f.payload[k + 3]});
        } else {
          acks.insert(acks.end(), {3, 0x00, sub, status});
        }
        count++;
        // The length byte does not count itself. A token 03 00 02 01 at offset 1 is acknowledged
        // as 04 00 02, status, 01, and the next one starts at offset 5.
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
      // The offsets count from the start of the raw payload, which holds because this command has
      // just switched transaction ids off. A payload beginning 00 00 00 01 is the General-only
      // case.
      bool general_only = f.payload.size() >= 4 && f.payload[3] == 0x01 && f.payload[2] == 0;
      bool ok = general_only ? config_.accept_general_identify : config_.accept_full_identify;
      ack(f, ok ? 0x00 : 0x04);
      break;
    }
    default:
      break;
  }
}

}  // namespace iap1sim
