/*
 * Plays the controller's end of a serial line on a pseudo-terminal. One thread polls the master,
 * cuts what arrives into 16-byte frames checked by CRC, records and counts them, follows an image
 * transfer and writes the answers. Other threads may script faults or send frames of their own
 * meanwhile. mu_ guards the settings and records, write_mu_ keeps one write from cutting into
 * another, and frames are reported and written with mu_ released. linkAt() and start() refuse to
 * work if the terminal could not be set up.
 */
#include <vlinksim/micomsim.h>

#include <hu/pathroot.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace vlinksim {

// Works low bit first; 0xB2 is polynomial 0x4D with its bits reversed. The register is inverted on
// entry and exit, so the result for one block can seed the next and equals a single pass over
// both. With seed 0 the single byte 0xFF clears the register and gives 0xFF.
uint8_t crc8(const uint8_t* bytes, size_t count, uint8_t seed) {
  if (count == 0) return seed;
  uint8_t reg = (uint8_t)~seed;
  for (size_t i = 0; i < count; i++) {
    reg ^= bytes[i];
    for (int b = 0; b < 8; b++) reg = (reg & 1) ? (uint8_t)((reg >> 1) ^ 0xB2) : (uint8_t)(reg >> 1);
  }
  return (uint8_t)~reg;
}

// The CRC covers bytes 0 to 14, so this has to follow the last change to any of them.
Frame withCrc(Frame f) {
  f[15] = crc8(f.data(), 15);
  return f;
}

// Bytes 0 and 1 hold group and id, 2 to 13 the data padded with fill, 14 the fixed 0xFE and 15 the
// CRC. Data past the twelfth byte is dropped, so it cannot run into the last two.
Frame makeFrame(uint8_t group, uint8_t id, std::initializer_list<uint8_t> data, uint8_t fill) {
  Frame f;
  f.fill(fill);
  f[0] = group;
  f[1] = id;
  size_t i = 2;
  for (uint8_t b : data) {
    if (i > 13) break;
    f[i++] = b;
  }
  f[14] = 0xFE;
  return withCrc(f);
}

std::string hex(const Frame& f) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < f.size(); i++) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", f[i]);
    s += b;
  }
  return s;
}

MicomSim::MicomSim() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
    close(master_);
    master_ = -1;
    return;
  }
  slave_path_ = name;
  // Our own descriptor on the slave keeps the line up: with no slave open, the master would see a
  // hangup each time the program on the other end closed it.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ >= 0) {
    // Raw from the start: no echo of what we send, no line editing.
    struct termios tio;
    if (tcgetattr(slave_, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(slave_, TCSANOW, &tio);
    }
  }
  // A full terminal must give EAGAIN rather than block, since writeAllLocked() bounds its waiting
  // by that.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // The read end is non-blocking so that the draining loop in loop() ends once the pipe is empty.
  if (pipe2(stop_fds_, O_CLOEXEC | O_NONBLOCK) != 0) stop_fds_[0] = stop_fds_[1] = -1;
  changes_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const char v[12] = {'A', 'B', 'C', 'D', 'E', 1, 10, 15, 12, 34, 56, 78};
  memcpy(version_.data(), v, 12);
}

MicomSim::~MicomSim() {
  // The thread polls and reads these descriptors, so it is joined before they are closed.
  stop();
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  for (int fd : stop_fds_)
    if (fd >= 0) close(fd);
  if (changes_fd_ >= 0) close(changes_fd_);
}

// Takes a system path, "/dev/ttyQVR4" for example: hu::path() gives the place of the link itself,
// while hu_mkdirs() is handed the parent in system form, here "/dev".
int MicomSim::linkAt(const char* systemPath) {
  if (!ok()) return -1;
  std::string link = hu::path(systemPath);
  std::string dir = link.substr(0, link.rfind('/'));
  std::string sysdir = std::string(systemPath).substr(0, std::string(systemPath).rfind('/'));
  hu_mkdirs(sysdir.c_str(), 0755);
  // symlink() fails on an existing name, so a link left by an earlier run goes first.
  unlink(link.c_str());
  return symlink(slave_path_.c_str(), link.c_str());
}

int MicomSim::start() {
  if (!ok() || running_) return -1;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
  return 0;
}

void MicomSim::stop() {
  if (!running_) return;
  // Set before the byte is written, because the loop looks at the flag only after the pipe has
  // woken it.
  stopping_ = true;
  char c = 1;
  ssize_t r = write(stop_fds_[1], &c, 1);
  (void)r;
  thread_.join();
  running_ = false;
}

void MicomSim::setVersion(const std::array<uint8_t, 12>& data) {
  std::lock_guard<std::mutex> lk(mu_);
  version_ = data;
}

void MicomSim::setSilent(bool silent) {
  std::lock_guard<std::mutex> lk(mu_);
  silent_ = silent;
  // A chunk index left in place would silence the line again when that chunk is resent.
  if (!silent) silence_at_ = -1;
}

void MicomSim::silenceAtChunk(int index) {
  std::lock_guard<std::mutex> lk(mu_);
  silence_at_ = index;
}

// Spoils the CRC of the next count answers; frames passed straight to send() are not touched.
void MicomSim::corruptAcks(int count) {
  std::lock_guard<std::mutex> lk(mu_);
  corrupt_ = count;
}

void MicomSim::corruptChunkAck(int index) {
  std::lock_guard<std::mutex> lk(mu_);
  corrupt_chunk_ = index;
}

void MicomSim::setAnswerHandshake(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  answer_handshake_ = on;
}

// While held, input stays unread in the terminal's buffer, and it is parsed as usual once the line
// is let go.
void MicomSim::holdLine(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = on;
  // The reader sleeps on what it watched before: it looks again.
  char c = 1;
  ssize_t r = write(stop_fds_[1], &c, 1);
  (void)r;
}

// Each entry serves once: the first one matching an answer's group and id goes out with that
// answer and is removed.
void MicomSim::attachToAnswer(uint8_t group, uint8_t id, const Frame& extra, bool extraFirst) {
  std::lock_guard<std::mutex> lk(mu_);
  attached_.push_back({group, id, extra, extraFirst});
}

void MicomSim::setReporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard<std::mutex> lk(mu_);
  reporter_ = std::move(reporter);
}

// The reporter is copied under mu_ and called without it, so it may use methods that lock mu_.
// Calls can come from the line thread and from a sender's thread at the same time.
void MicomSim::report(const std::string& line) {
  std::function<void(const std::string&)> r;
  {
    std::lock_guard<std::mutex> lk(mu_);
    r = reporter_;
  }
  if (r) r(line);
}

void MicomSim::writeAll(const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> lk(write_mu_);
  writeAllLocked(p, n);
}

// The caller holds write_mu_. Up to 200 waits of 10 ms, about 2 s over the whole call, are spent
// on a full terminal; after that the remaining bytes are left unsent.
void MicomSim::writeAllLocked(const uint8_t* p, size_t n) {
  size_t done = 0;
  int stalls = 0;
  while (done < n) {
    ssize_t w = write(master_, p + done, n - done);
    if (w > 0) {
      done += (size_t)w;
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR) && stalls++ < 200) {
      struct pollfd pf = {master_, POLLOUT, 0};
      poll(&pf, 1, 10);
      continue;
    }
    return;
  }
}

void MicomSim::send(const Frame& f) {
  report("send " + hex(f));
  writeAll(f.data(), f.size());
}

void MicomSim::sendRaw(const std::vector<uint8_t>& bytes) {
  char b[64];
  snprintf(b, sizeof b, "send %zu raw bytes", bytes.size());
  report(b);
  writeAll(bytes.data(), bytes.size());
}

void MicomSim::sendSplit(const Frame& f, size_t first, int gapMs) {
  // For a 16-byte frame, first = 7 gives writes of 7 and 9 bytes; without the clamp, a larger
  // first would wrap the second length.
  if (first > f.size()) first = f.size();
  report("send split " + hex(f));
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Keeps idle() false through the gap between the two writes.
    busy_++;
  }
  {
    // One frame in two writes: an answer the line sends meanwhile waits for
    // its end, as a controller's own frames never cut into one another.
    std::lock_guard<std::mutex> w(write_mu_);
    writeAllLocked(f.data(), first);
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    writeAllLocked(f.data() + first, f.size() - first);
  }
  std::lock_guard<std::mutex> lk(mu_);
  busy_--;
}

bool MicomSim::idle() {
  std::lock_guard<std::mutex> lk(mu_);
  if (busy_ > 0) return false;
  // A poll of a terminal end runs the line discipline's pending work first.
  struct pollfd in = {master_, POLLIN, 0};
  // Covers the moment when the loop has woken but not yet raised busy_, as the bytes are still
  // unread then. Held input does not count, since the loop will not take it.
  if (poll(&in, 1, 0) > 0 && (in.revents & POLLIN) && !held_) return false;
  struct pollfd out = {slave_, POLLIN, 0};
  poll(&out, 1, 0);
  return true;
}

std::vector<Frame> MicomSim::received() {
  std::lock_guard<std::mutex> lk(mu_);
  return received_.list();
}

std::vector<Frame> MicomSim::framesOf(uint8_t group, uint8_t id) {
  std::vector<Frame> out;
  for (const Frame& f : received())
    if (f[0] == group && f[1] == id) out.push_back(f);
  return out;
}

// Read from counts_ and not from the recorded list, so the record limit does not lower it; clear()
// does reset it.
size_t MicomSim::count(uint8_t group, uint8_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = counts_.find({group, id});
  return it == counts_.end() ? 0 : it->second;
}

std::map<std::pair<uint8_t, uint8_t>, size_t> MicomSim::counts() {
  std::lock_guard<std::mutex> lk(mu_);
  return counts_;
}

void MicomSim::setRecordLimit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  received_.set_limit(n);
}

int MicomSim::badCrc() {
  std::lock_guard<std::mutex> lk(mu_);
  return bad_crc_;
}

void MicomSim::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  received_.clear();
  counts_.clear();
  bad_crc_ = 0;
}

Image MicomSim::image() {
  std::lock_guard<std::mutex> lk(mu_);
  return image_;
}

// Tests pred at least once, even with a timeout of 0, and calls it without mu_, so it may use the
// locking getters.
bool MicomSim::waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool MicomSim::waitCount(uint8_t group, uint8_t id, size_t n, int timeoutMs) {
  return waitUntil([&] { return count(group, id) >= n; }, timeoutMs);
}

void MicomSim::loop() {
  for (;;) {
    bool held;
    {
      std::lock_guard<std::mutex> lk(mu_);
      held = held_;
    }
    // A held line asks for no events on the master, which leaves the thread asleep although input
    // is waiting.
    struct pollfd p[2] = {{master_, (short)(held ? 0 : POLLIN), 0}, {stop_fds_[0], POLLIN, 0}};
    // Nothing to do until the head unit writes, the line is let go or the
    // stop comes.
    int r = poll(p, 2, -1);
    if (p[1].revents & POLLIN) {
      char drain[64];
      while (read(stop_fds_[0], drain, sizeof drain) > 0) {
      }
      if (stopping_) return;
      // holdLine() uses the same pipe as stop(), so a wake without stopping_ means held_ must be
      // read again.
      continue;
    }
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Raised before the read empties the terminal; otherwise idle() could answer true with a
      // frame taken but not yet handled.
      busy_++;
    }
    readAndHandle();
    std::lock_guard<std::mutex> lk(mu_);
    busy_--;
  }
}

void MicomSim::readAndHandle() {
  uint8_t buf[512];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n <= 0) return;
  std::vector<Frame> frames;
  {
    std::lock_guard<std::mutex> lk(mu_);
    in_.insert(in_.end(), buf, buf + n);
    size_t pos = 0;
    // Bytes short of a frame stay in in_ for the next read: of 20 bytes, 16 make a frame and 4
    // wait.
    while (in_.size() - pos >= 16) {
      Frame f;
      memcpy(f.data(), in_.data() + pos, 16);
      // While looking for the next frame start byte by byte, the 0xFE at byte 14 is required too,
      // because an 8-bit CRC matches about one random window in 256.
      if (crc8(f.data(), 15) == f[15] && (!slipping_ || f[14] == 0xFE)) {
        slipping_ = false;
        frames.push_back(f);
        received_.add(f);
        counts_[{f[0], f[1]}]++;
        pos += 16;
      } else {
        // Counts once per loss of step, not once for each byte skipped.
        if (!slipping_) bad_crc_++;
        slipping_ = true;
        pos++;
      }
    }
    in_.erase(in_.begin(), in_.begin() + (long)pos);
  }
  // Done after mu_ is released, since report() and handle() take it themselves.
  for (const Frame& f : frames) {
    report("got " + hex(f));
    handle(f);
  }
  // Signalled after the whole batch is handled, so whoever wakes finds the counts and the image up
  // to date.
  if (!frames.empty() && changes_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t w = write(changes_fd_, &one, sizeof one);
    (void)w;
  }
}

void MicomSim::answer(Frame f) {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The answer to a chunk repeats its index, high byte first: 0x01 0x2C is chunk 300. This fault
    // works once and does not use up one of corrupt_.
    bool chunk = f[0] == 0xFC && corrupt_chunk_ >= 0 && ((f[1] << 8) | f[2]) == corrupt_chunk_;
    if (chunk) corrupt_chunk_ = -1;
    if (corrupt_ > 0 || chunk) {
      if (!chunk) corrupt_--;
      f[15] ^= 0x5A;
    }
    for (auto it = attached_.begin(); it != attached_.end(); ++it) {
      if (it->group != f[0] || it->id != f[1]) continue;
      const Frame& first = it->first ? it->extra : f;
      const Frame& second = it->first ? f : it->extra;
      // Both frames are copied into one buffer for a single write, and before the erase, because
      // first or second refers into the entry.
      bytes.assign(first.begin(), first.end());
      bytes.insert(bytes.end(), second.begin(), second.end());
      attached_.erase(it);
      break;
    }
  }
  if (bytes.empty()) {
    send(f);
    return;
  }
  report("send " + hex(f) + " with another frame");
  writeAll(bytes.data(), bytes.size());
}

void MicomSim::handle(const Frame& f) {
  const uint8_t g = f[0], id = f[1];
  bool silent, handshake;
  std::array<uint8_t, 12> version;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Decided before silent is read below, so the chosen chunk is itself neither stored nor
    // answered.
    if (g == 0xFC && silence_at_ >= 0 && ((f[1] << 8) | f[2]) == silence_at_) silent_ = true;
    silent = silent_;
    handshake = answer_handshake_;
    version = version_;
    // The image is followed even while silent.
    if (g == 0xFB && id == 0x01) image_.updateRequests++;
    if (g == 0xFB && id == 0x02) {
      image_ = Image{};
      image_.updateRequests = 1;
      image_.started = true;
      // The size is big-endian in bytes 10 to 13: 00 00 01 2C declares 300 bytes.
      image_.declared = (uint32_t)f[10] << 24 | (uint32_t)f[11] << 16 | (uint32_t)f[12] << 8 | f[13];
      // Bounded like a real controller's flash.
      if (image_.declared > (1u << 20)) image_.declared = 1u << 20;
      image_.bytes.assign(image_.declared, 0);
    }
    if (g == 0xFC && !silent) {
      int index = (f[1] << 8) | f[2];
      image_.chunks.push_back(index);
      size_t n = f[3] < 10 ? f[3] : 10;
      for (size_t i = 0; i < n; i++) {
        // Each chunk stands for 10 bytes. With 25 declared, chunk 2 covers 20 to 29: the first
        // five are stored, and a nonzero byte among the rest clears paddingZero.
        size_t at = (size_t)index * 10 + i;
        if (at < image_.bytes.size()) image_.bytes[at] = f[4 + i];
        else if (f[4 + i] != 0) image_.paddingZero = false;
      }
    }
    if (g == 0xFB && id == 0x03) image_.ended = true;
  }
  if (silent) return;
  if (g == 0xF9 && id == 0x01 && handshake) {
    answer(makeFrame(0xF9, 0x01));
  } else if (g == 0xF9 && id == 0x02) {
    Frame v = makeFrame(0xF9, 0x02);
    memcpy(v.data() + 2, version.data(), 12);
    // The version replaced bytes 2 to 13 after makeFrame() had computed the CRC, so it is computed
    // again.
    answer(withCrc(v));
  } else if (g == 0xF8 && id == 0x02) {
    answer(makeFrame(0xF8, 0x02));
  } else if (g == 0xFB && (id == 0x01 || id == 0x02)) {
    answer(makeFrame(0xFB, id));
  } else if (g == 0xFC) {
    answer(makeFrame(0xFC, f[1], {f[2]}));
  }
}

}  // namespace vlinksim
