/*
 * Plays a DAB receiver chip behind simulated SPI and pin devices, together with the radio signals
 * it hears. A host message sent over SPI while the chip is selected is unframed in spi_ioctl and
 * answered by a registered rule or a built-in reply; the framed answers join a queue the host
 * reads back, one frame per chip select. DabAir registers rules that answer tuning, scanning and
 * service queries from a shared State, and its runner thread sends what arrives unasked: tune
 * notices, periodic reports and restarts. Rules run with the chip locked and then lock the State,
 * so air code must release the State before it calls the chip. The dabdata helpers build the data
 * payloads, and the two functions at the end create the chip and start a scripted air.
 */
#include <husim/dabchip.h>
#include <husim/miscctrl.h>

#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/simdevice.h>
#include <linux/spi/spidev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace hu::sim {

namespace dabcodec {

namespace {
// Appends two XOR sums, one over the bytes at even offsets and one over those at odd offsets. Both
// are finished before either is pushed, so the sums do not cover themselves.
void add_check(Bytes& f) {
  uint8_t even = 0, odd = 0;
  for (size_t i = 0; i < f.size(); i++) (i % 2 ? odd : even) ^= f[i];
  f.push_back(even);
  f.push_back(odd);
}
}  // namespace

// The length field is the message size plus two, which makes the whole frame length + 6 bytes.
// Message 01 E0 with seq 1 becomes A8 01 00 04 00 01 01 E0, then the sums A9 (A8^00^00^01) and E4
// (01^04^01^E0): 10 bytes for a length of 4.
Bytes host_frame(uint8_t seq, const Bytes& msg) {
  size_t len = msg.size() + 2;
  Bytes f = {0xA8, seq, uint8_t(len >> 8), uint8_t(len), 0x00, 0x01};
  f.insert(f.end(), msg.begin(), msg.end());
  add_check(f);
  return f;
}

// Same layout and sums as host_frame, but the first byte is the caller's type and bytes 1, 4 and 5
// are zero, so parse_host_frame rejects it by its fifth and sixth bytes even if the type were
// 0xA8.
Bytes chip_frame(const Bytes& msg, uint8_t type) {
  size_t len = msg.size() + 2;
  Bytes f = {type, 0x00, uint8_t(len >> 8), uint8_t(len), 0x00, 0x00};
  f.insert(f.end(), msg.begin(), msg.end());
  add_check(f);
  return f;
}

// Accepts exactly one whole frame: trailing bytes fail the length test, and the shortest valid
// frame is 8 bytes, with length 2 and an empty message. Either output pointer may be null, and
// neither output is touched when the result is false.
bool parse_host_frame(const Bytes& f, uint8_t* seq, Bytes* msg) {
  if (f.size() < 8 || f[0] != 0xA8 || f[4] != 0x00 || f[5] != 0x01) return false;
  size_t len = size_t(f[2]) << 8 | f[3];
  if (len < 2 || len + 6 != f.size()) return false;
  // The sums are checked by stripping the last two bytes, building them again and comparing the
  // whole frame, so the rule for them stays in add_check alone.
  Bytes body(f.begin(), f.end() - 2);
  add_check(body);
  if (body != f) return false;
  if (seq) *seq = f[1];
  if (msg) msg->assign(f.begin() + 6, f.end() - 2);
  return true;
}

std::string hex(const Bytes& b) {
  std::string s;
  // Four bytes hold the longest piece exactly: a space, two digits and the terminating NUL.
  char t[4];
  for (size_t i = 0; i < b.size(); i++) {
    snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
    s += t;
  }
  return s;
}

// Takes two characters per byte and skips spaces between them. A lone digit works when a space or
// the end follows ("5 13" gives 05 13), while text that is no hex number yields a 0 byte instead
// of an error, so callers can only check the size of the result.
Bytes unhex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(uint8_t(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace dabcodec

// Tells whether the second byte is a group number followed by an id, or is itself the id. The mask
// 0x4709 has bits 0, 3, 8, 9, 10 and 14 set, so those are the groups: 0x0E (14) is one, 0xEA is
// not. The test b < 15 comes first to keep the shift in range.
bool DabHostMessage::grouped() const {
  if (msg.size() < 3) return false;
  uint8_t b = msg[1];
  return b < 15 && ((0x4709 >> b) & 1);
}

// A message too short to hold an id reads as id 0.
uint8_t DabHostMessage::id() const {
  if (grouped()) return msg[2];
  return msg.size() > 1 ? msg[1] : 0;
}

namespace {

constexpr unsigned long kPinRequest = 0xC018500B;


// Layout of the caller's ioctl argument, which pin_ioctl casts to this type. The name may fill all
// 16 bytes without a terminating NUL; result is written only for the interrupt pin.
struct PinRecord {
  char name[16];
  int32_t value;
  int32_t result;
};
// 16 + 4 + 4 bytes with no padding. A changed field would shift what is read from and written to
// the caller's buffer.
static_assert(sizeof(PinRecord) == 24);


// The SPI device takes its faults itself (its failed transfers stay in the
// transcript), those of its open too.
const hu_dev_ops* spi_ops() {
  // Starts from the generic ioctl table and replaces only open, so the other operations keep their
  // usual behaviour. The table is static because the function hands out its address.
  static const hu_dev_ops ops = [] {
    hu_dev_ops o = *hu::ioctl_device_ops<DabChip, &DabChip::spi_ioctl>();
    o.open = [](void* ctx, const char* path, int, int) -> void* {
      if (int err = hu_dev_take_fault(path, HU_DEV_OPEN, 0)) {
        errno = err;
        return nullptr;
      }
      return ctx;
    };
    return o;
  }();
  return &ops;
}

}  // namespace

DabChip::DabChip() {
  // Both devices are registered with this object as their context, so it must stay at one address
  // until the destructor has unregistered them.
  hu_dev_register("/dev/pinctl", hu::ioctl_device_ops<DabChip, &DabChip::pin_ioctl>(), this);
  hu_dev_register_flags("/dev/spidev2.0", spi_ops(), this, HU_DEV_OWN_FAULTS);
}

DabChip::~DabChip() {
  hu_dev_unregister("/dev/spidev2.0");
  hu_dev_unregister("/dev/pinctl");
}

void DabChip::plug() {
  hu_dev_plug("/dev/pinctl");
  hu_dev_plug("/dev/spidev2.0");
}

void DabChip::unplug_spi() { hu_dev_unplug("/dev/spidev2.0"); }

void DabChip::unplug_pins() { hu_dev_unplug("/dev/pinctl"); }

// Rules are keyed by group and id in one number, for example group 3, id 0x48 becomes 0x0348;
// ungrouped commands are registered under group 0. A second rule for a key replaces the first, and
// an empty one removes it. A rule is called with mu_ held, so calling a locking method of the chip
// from inside it would deadlock.
void DabChip::on(uint8_t group, uint8_t id, Rule rule) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!rule) {
    rules_.erase(uint16_t(group << 8 | id));
    return;
  }
  rules_[uint16_t(group << 8 | id)] = std::move(rule);
}

// The message is copied into the rule, so each matching command gets the same answer until the
// rule is replaced. It is given unframed; host_bytes_locked adds the frame.
void DabChip::reply(uint8_t group, uint8_t id, const Bytes& msg) {
  on(group, id, [msg](const DabHostMessage&) { return std::vector<Bytes>{msg}; });
}

void DabChip::auto_ack(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  auto_ack_ = on;
}

// The versions are cut to 255 bytes because the version reply gives each one a single length byte.
void DabChip::answer_startup(bool on, const std::string& sw, const std::string& hw) {
  std::lock_guard<std::mutex> lk(mu_);
  startup_ = on;
  sw_ = sw.substr(0, 255);
  hw_ = hw.substr(0, 255);
}

// Acts out a reset the host did not ask for. Receiver numbering starts again at 1, the listeners
// run, and only then is the start-up report queued, so a host that reacts to the report finds the
// air state already forgotten. Frames queued earlier stay ahead of the report.
void DabChip::restart() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> lk(mu_);
    next_receiver_ = 1;
    log_locked("chip restarted by itself");
    // The listeners are copied and run after the lock is released, so a listener may itself call
    // the chip.
    listeners = restart_listeners_;
  }
  for (auto& l : listeners) l();
  std::lock_guard<std::mutex> lk(mu_);
  if (startup_) {
    out_.push_back(dabcodec::chip_frame({0x00, 0xF3, 0x00, 0x00}));
    cv_.notify_all();
  }
}

// There is no way to remove a listener, so what it captures has to live as long as the chip can
// restart. DabAir captures its shared State for this reason, not its own pointer.
void DabChip::on_restart(std::function<void()> listener) {
  std::lock_guard<std::mutex> lk(mu_);
  restart_listeners_.push_back(std::move(listener));
}

void DabChip::notify(const Bytes& msg, uint8_t type) { send_raw(dabcodec::chip_frame(msg, type)); }

// Queues the bytes exactly as given, with no header or sums added, so a caller can also send a
// frame that is malformed on purpose.
void DabChip::send_raw(const Bytes& bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  out_.push_back(bytes);
  cv_.notify_all();
}

// The frame waits outside the output queue until the next time the chip is selected. Until then
// pending() does not count it and the interrupt pin does not show it.
void DabChip::notify_on_select(const Bytes& msg) {
  std::lock_guard<std::mutex> lk(mu_);
  on_select_.push_back(dabcodec::chip_frame(msg));
}

// The next count transfers of at least min_len bytes each move one byte less than asked. Shorter
// transfers pass unchanged and do not use up the count.
void DabChip::short_next(int count, size_t min_len) {
  std::lock_guard<std::mutex> lk(mu_);
  short_count_ = count;
  short_min_ = min_len;
}

// The failure is armed in the device layer, not here; spi_ioctl takes it under the same device
// path and request code, so those must match.
void DabChip::fail_next(int err, int count) {
  hu_dev_fail_request("/dev/spidev2.0", SPI_IOC_MESSAGE(1), err, count);
}

void DabChip::set_record_limit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  messages_.set_limit(n);
  bad_.set_limit(n);
  transfers_.set_limit(n);
  reset_levels_.set_limit(n);
  cs_levels_.set_limit(n);
}

std::vector<DabHostMessage> DabChip::messages() const {
  std::lock_guard<std::mutex> lk(mu_);
  return messages_.list();
}

// Holds the raw bytes of writes that parse_host_frame refused. They are kept apart from messages()
// and do not count for wait_messages.
std::vector<Bytes> DabChip::bad_frames() const {
  std::lock_guard<std::mutex> lk(mu_);
  return bad_.list();
}

std::vector<DabSpiTransfer> DabChip::transfers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return transfers_.list();
}

std::vector<int> DabChip::reset_levels() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reset_levels_.list();
}

std::vector<int> DabChip::cs_levels() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cs_levels_.list();
}

bool DabChip::selected() const {
  std::lock_guard<std::mutex> lk(mu_);
  return selected_;
}

// A frame that is partly read still counts, because it leaves the queue only when chip select is
// released.
size_t DabChip::pending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return out_.size();
}

uint8_t DabChip::spi_mode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return mode_;
}

uint32_t DabChip::spi_speed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return speed_;
}

// Forgets the records only. Queued frames, rules, pin levels and the SPI settings stay as they
// are.
void DabChip::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  messages_.clear();
  bad_.clear();
  transfers_.clear();
  reset_levels_.clear();
  cs_levels_.clear();
}

// Waits on the count from seen(), not on the size of the list that messages() returns. A message
// is counted after its replies are queued, so they are already there when this returns true; false
// means the timeout passed.
bool DabChip::wait_messages(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return messages_.seen() >= n; });
}

// The queue becomes empty when the host releases chip select after reading the last frame, not at
// the moment its last byte is read.
bool DabChip::wait_drained(int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return out_.empty(); });
}

void DabChip::set_log_file(const std::string& host_path) {
  std::lock_guard<std::mutex> lk(mu_);
  log_file_ = host_path;
}

// Expects mu_ to be held, which also keeps lines from different threads whole. The file is opened
// and closed for each line, so a reader sees it at once; if it cannot be opened the line is
// dropped.
void DabChip::log_locked(const std::string& line) {
  if (log_file_.empty()) return;
  if (FILE* f = fopen(log_file_.c_str(), "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

int DabChip::pin_ioctl(unsigned long req, void* arg) {
  if (req != kPinRequest || !arg) {
    errno = ENOTTY;
    return -1;
  }
  auto* rec = static_cast<PinRecord*>(arg);
  // strnlen stops at 16 bytes, so a name that fills the field without a NUL is not read past its
  // end.
  std::string name(rec->name, strnlen(rec->name, sizeof rec->name));
  std::lock_guard<std::mutex> lk(mu_);
  if (name == "SN_RST") {
    reset_levels_.add(int(rec->value));
    log_locked("pin SN_RST " + std::to_string(rec->value));
    // Only a 0 followed by a 1 counts as leaving reset. Writing 1 twice in a row queues no second
    // start-up report.
    if (rec->value == 1 && last_reset_ == 0) {
      next_receiver_ = 1;
      if (startup_) {
        out_.push_back(dabcodec::chip_frame({0x00, 0xF3, 0x00, 0x00}));
        cv_.notify_all();
      }
    }
    last_reset_ = rec->value;
  } else if (name == "SN_SPI_CS") {
    cs_levels_.add(int(rec->value));
    bool sel = rec->value == 0;
    // Acts on the change to selected, not on the level, so selecting an already selected chip
    // moves nothing. The waiting frames go behind what is already queued, in the order they were
    // given.
    if (sel && !selected_) {
      while (!on_select_.empty()) {
        out_.push_back(on_select_.front());
        on_select_.pop_front();
      }
    }
    // pos_ is above zero only if a read took at least one byte, so selecting the chip just to
    // write leaves the queue alone. A frame of which only the header was read is dropped too; the
    // next select starts the following frame from its first byte.
    if (!sel && selected_ && pos_ > 0) {
      // Chip select released after reading began: that frame is done.
      if (!out_.empty()) out_.pop_front();
      pos_ = 0;
      cv_.notify_all();
    }
    selected_ = sel;
  } else if (name == "SN_SPI_IRQ") {
    // For this pin the value field is an input that must be exactly 0x102; the answer goes to
    // result.
    if (rec->value != 0x102) {
      errno = EINVAL;
      return -1;
    }
    // The two answers differ in the lowest bit, which is set while at least one frame is waiting.
    rec->result = out_.empty() ? 0x10 : 0x11;
  } else {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Handles one write by the host, with mu_ held by spi_ioctl. The first match answers: a registered
// rule, then the built-in start-up replies, then the plain acknowledgement. A rule can therefore
// override the built-in replies, and one that returns no messages keeps the chip quiet for that
// command.
void DabChip::host_bytes_locked(const Bytes& tx) {
  DabHostMessage m;
  if (!dabcodec::parse_host_frame(tx, &m.seq, &m.msg)) {
    // A refused frame gets no reply and wakes no waiter; it is visible only in the record and the
    // log.
    bad_.add(Bytes(tx));
    log_locked("host bad frame " + dabcodec::hex(tx));
    return;
  }
  log_locked("host msg seq " + std::to_string(m.seq) + ": " + dabcodec::hex(m.msg));
  auto it = rules_.find(uint16_t(m.group() << 8 | m.id()));
  if (it != rules_.end()) {
    for (const Bytes& r : it->second(m)) out_.push_back(dabcodec::chip_frame(r));
  } else if (startup_ && !m.grouped() && m.id() == 0xE0) {
    // Hands out receiver handles 1, 2, 3 and so on since the last reset. The first reply is 01 E0
    // 00 01, carrying the new handle both as the first and as the last byte.
    uint8_t h = next_receiver_++;
    out_.push_back(dabcodec::chip_frame({h, 0xE0, 0x00, h}));
  } else if (startup_ && !m.grouped() && m.id() == 0xEF) {
    // Each version string is preceded by its length in one byte, which is why answer_startup cuts
    // them.
    Bytes r = {m.handle(), 0xEF, 0x00, uint8_t(sw_.size())};
    r.insert(r.end(), sw_.begin(), sw_.end());
    r.push_back(uint8_t(hw_.size()));
    r.insert(r.end(), hw_.begin(), hw_.end());
    out_.push_back(dabcodec::chip_frame(r));
  } else if (auto_ack_ && m.msg.size() >= 2) {
    // The acknowledgement repeats the command's leading bytes and adds status 0: 01 78 ... gives
    // 01 78 00, and the grouped 01 0E B0 ... gives 01 0E B0 00.
    Bytes r(m.msg.begin(), m.msg.begin() + (m.grouped() ? 3 : 2));
    r.push_back(0x00);
    out_.push_back(dabcodec::chip_frame(r));
  }
  // The message is moved away only here, since the rules and replies above still read it.
  // Recording it after the replies are queued is what wait_messages relies on.
  messages_.add(std::move(m));
  cv_.notify_all();
}

// Emulates the spidev requests used by the host. Mode and speed are simply stored and read back. A
// message request moves one transfer, whose meaning depends on chip select and on the bytes sent,
// and is recorded whether it succeeds or has a failure injected.
int DabChip::spi_ioctl(unsigned long req, void* arg) {
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (req == SPI_IOC_RD_MODE) {
    *static_cast<uint8_t*>(arg) = mode_;
    return 0;
  }
  if (req == SPI_IOC_WR_MODE) {
    mode_ = *static_cast<uint8_t*>(arg);
    return 0;
  }
  if (req == SPI_IOC_RD_MAX_SPEED_HZ) {
    *static_cast<uint32_t*>(arg) = speed_;
    return 0;
  }
  if (req == SPI_IOC_WR_MAX_SPEED_HZ) {
    speed_ = *static_cast<uint32_t*>(arg);
    return 0;
  }
  // Only the request for a single transfer is known; the request code includes the number of
  // transfers, so a message of two or more ends here with ENOTTY.
  if (req != SPI_IOC_MESSAGE(1)) {
    errno = ENOTTY;
    return -1;
  }
  auto* t = static_cast<spi_ioc_transfer*>(arg);
  DabSpiTransfer rec;
  rec.len = t->len;
  rec.selected = selected_;
  rec.speed = t->speed_hz;
  rec.bits = t->bits_per_word;
  rec.cs_change = t->cs_change;
  // spidev carries the buffer addresses as 64-bit integers. Either may be zero, and the null
  // pointer that results is tested before each use.
  const uint8_t* tx = reinterpret_cast<const uint8_t*>(uintptr_t(t->tx_buf));
  uint8_t* rx = reinterpret_cast<uint8_t*>(uintptr_t(t->rx_buf));
  // An injected failure is still recorded: the transfer was attempted.
  if (int err = hu_dev_take_fault("/dev/spidev2.0", HU_DEV_IOCTL, req)) {
    rec.result = -1;
    transfers_.add(std::move(rec));
    errno = err;
    return -1;
  }
  size_t n = t->len;
  // The n > 0 test keeps an empty transfer from wrapping to a huge length when a short transfer is
  // armed with a minimum of 0.
  if (short_count_ > 0 && n > 0 && n >= short_min_) {
    short_count_--;
    n--;
  }
  // The sent bytes are copied before the receive buffer is cleared below, so a caller may use one
  // buffer for both directions.
  if (tx) rec.tx.assign(tx, tx + n);
  bool zeros = true;
  for (uint8_t b : rec.tx) zeros = zeros && b == 0;
  // Clears the full requested length, not n, so bytes beyond the frame, the byte lost to a short
  // transfer and reads while deselected all come back as zero.
  if (rx) memset(rx, 0, t->len);
  if (selected_) {
    // Zeros on the wire mean the host is reading, and so does a missing send buffer, which leaves
    // rec.tx empty. Once a read has begun, pos_ > 0 keeps later transfers reading whatever they
    // send, until chip select is released.
    if (zeros || pos_ > 0) {
      // A read: stream the front frame.
      if (!out_.empty()) {
        const Bytes& f = out_.front();
        // pos_ carries over between transfers under one chip select: a 12-byte frame can be read
        // as 6 and then 6. Reading past the end gives zeros and does not run on into the next
        // queued frame.
        for (size_t i = 0; i < n && pos_ < f.size(); i++) {
          if (rx) rx[i] = f[pos_];
          pos_++;
        }
      }
    } else {
      host_bytes_locked(rec.tx);
    }
  }
  // The caller gets the number of bytes moved, so an armed short transfer of 16 bytes returns 15
  // and not an error.
  rec.result = int(n);
  transfers_.add(std::move(rec));
  return int(n);
}

// ---- air ----

struct DabAir::State {
  // Guards the fields down to started_ns, the settings after it and the ensembles' contents. The
  // stop flag is atomic, and the sleep below has its own mutex.
  std::mutex mu;
  std::vector<DabAirEnsemble> ens;
  // Receiver handle to the frequency it was last told to tune to, whether or not an ensemble is
  // there.
  std::map<uint8_t, uint32_t> tuned;
  // Tune notices built but not yet sent, at most one per receiver.
  std::map<uint8_t, Bytes> held;
  std::map<uint8_t, int64_t> due;  // release time of a held notification
  std::map<std::pair<uint8_t, uint32_t>, int8_t> rssi;
  std::set<std::pair<uint8_t, uint32_t>> deaf;  // (handle, frequency) heard as empty
  uint8_t select_status = 0;
  std::map<uint16_t, uint8_t> status;  // reply status by (group, id)
  bool has_prep = false;
  DabAirPrepReport prep;
  // A gradual move of one receiver's level and audio quality. k counts the steps taken, and rssi0
  // and aq0 are filled in at the first step. DabAir::ramp initialises this by position, so the
  // order of the fields matters.
  struct Ramp {
    uint8_t h;
    int after_ms;
    int8_t rssi;
    uint8_t aq;
    int steps, k = 0;
    int8_t rssi0 = 0;
    uint8_t aq0 = 0;
    std::string when_file;
  };
  std::vector<Ramp> ramps;
  struct FigChange {
    uint16_t eid;
    int after_ms;
    Bytes fig;
    std::string when_file;
    bool done = false;
  };
  std::vector<FigChange> fig_changes;
  struct Gone {
    uint32_t freq;
    uint16_t eid;
    int after_ms;
    std::string when_file;
    bool done = false;
  };
  std::vector<Gone> gone;  // ensembles that leave the air (the car drove off)
  // A table that was loaded empty differs from no table: the first makes sweeps visit nothing, the
  // second makes them visit the ensembles' frequencies.
  std::map<uint8_t, std::vector<uint32_t>> grid;  // each receiver's loaded grid table
  struct Restart {
    int after_ms;
    std::string when_file;
    bool done = false;
  };
  std::vector<Restart> restarts;
  int restart_scan_handle = -1;  // the next scan of this handle ends in a restart
  bool restart_due = false;
  std::map<uint8_t, int8_t> level;  // a ramped tuner's received level
  std::map<uint8_t, uint8_t> aq;    // and its audio quality
  int64_t started_ns = 0;
  bool silent = false;
  int tune_delay_ms = -1;  // -1: held until released
  int script_delay_ms = 200, script_period_ms = 1000;
  std::atomic<bool> stop{false};
  std::thread runner;
  // The runner sleeps until its next period or held tune is due, or until
  // poked: a tune held, a restart asked for, a stop.
  pthread_mutex_t wake_mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake_cv = PTHREAD_COND_INITIALIZER;
  bool poked = false;
  void poke() {
    pthread_mutex_lock(&wake_mu);
    // The flag outlives the signal, so a poke that comes while the runner is still working makes
    // its next sleep return at once.
    poked = true;
    pthread_cond_signal(&wake_cv);
    pthread_mutex_unlock(&wake_mu);
  }
  void sleep_until(int64_t deadline) {
    pthread_mutex_lock(&wake_mu);
    // The loop goes back to waiting after a wakeup that has no cause, and ends on a poke, a stop
    // or the deadline.
    while (!poked && !stop.load() && hu_cond_wait_until(&wake_cv, &wake_mu, deadline) != ETIMEDOUT) {
    }
    poked = false;
    pthread_mutex_unlock(&wake_mu);
  }
  bool heard(uint8_t h, uint32_t f) const { return deaf.count({h, f}) == 0; }
  // The ensemble a receiver hears now, or null if it is untuned, deaf on that frequency or nothing
  // is there. The pointer leads into ens, so it is good only while mu stays locked.
  const DabAirEnsemble* at(uint8_t h) {
    auto t = tuned.find(h);
    if (t == tuned.end() || !heard(h, t->second)) return nullptr;
    return on(t->second);
  }
  // If two ensembles share a frequency, the one added first wins.
  const DabAirEnsemble* on(uint32_t f) {
    for (const auto& e : ens)
      if (e.freq == f) return &e;
    return nullptr;
  }
  // A status set by a script or set_status replaces the caller's default for that command.
  uint8_t status_of(uint8_t group, uint8_t id, uint8_t def) {
    auto it = status.find(uint16_t(group << 8 | id));
    return it == status.end() ? def : it->second;
  }
  // The first source that applies decides: deaf gives -120, then a ramped level, then the level
  // set for this receiver and frequency, then the ensemble's own, and -120 where there is none. A
  // ramped level belongs to the receiver and follows it to other frequencies.
  int8_t rssi_of(uint8_t h, uint32_t f) {
    if (!heard(h, f)) return -120;
    auto l = level.find(h);
    if (l != level.end()) return l->second;
    auto o = rssi.find({h, f});
    if (o != rssi.end()) return o->second;
    const DabAirEnsemble* e = on(f);
    return e ? e->rssi : -120;
  }
  // One step of every ramp that has begun.
  void advance(int64_t now) {
    for (Ramp& r : ramps) {
      if (r.k >= r.steps || now < started_ns + int64_t(r.after_ms) * 1000000) continue;
      if (!r.when_file.empty() && access(r.when_file.c_str(), F_OK) != 0) continue;
      // The start values are taken when the ramp begins, not when it was set up, so a later ramp
      // goes on from where an earlier one left the receiver. An untuned receiver has no level to
      // start from and takes the target at once.
      if (r.k == 0) {
        auto t = tuned.find(r.h);
        r.rssi0 = t == tuned.end() ? r.rssi : rssi_of(r.h, t->second);
        r.aq0 = aq_of(r.h);
      }
      r.k++;
      // Moves in a straight line from the start value: -60 to -90 in 3 steps gives -70, -80, -90.
      // At k == steps the division is exact, so the target is reached without rounding error.
      level[r.h] = int8_t(r.rssi0 + (r.rssi - r.rssi0) * r.k / r.steps);
      aq[r.h] = uint8_t(r.aq0 + (int(r.aq) - r.aq0) * r.k / r.steps);
    }
    // A changed FIG takes the place of the ensemble's FIG of the same
    // extension (on every frequency the ensemble is on).
    for (FigChange& c : fig_changes) {
      if (c.done || now < started_ns + int64_t(c.after_ms) * 1000000) continue;
      if (!c.when_file.empty() && access(c.when_file.c_str(), F_OK) != 0) continue;
      // Marked done before the search, so the change is used up even if no ensemble has this eid
      // at that time.
      c.done = true;
      for (auto& e : ens) {
        if (e.eid != c.eid) continue;
        bool replaced = false;
        for (Bytes& f : e.figs)
          if (f.size() >= 2 && (f[1] & 0x1F) == (c.fig[1] & 0x1F)) {
            f = c.fig;
            replaced = true;
          }
        // With no FIG of that extension to replace, the new one is added, so a change can also
        // introduce a FIG.
        if (!replaced) e.figs.push_back(c.fig);
      }
    }
    for (Gone& g : gone) {
      if (g.done || now < started_ns + int64_t(g.after_ms) * 1000000) continue;
      if (!g.when_file.empty() && access(g.when_file.c_str(), F_OK) != 0) continue;
      g.done = true;
      // Frequency and eid must both match, so the same ensemble stays on the other frequencies it
      // was added on.
      ens.erase(std::remove_if(ens.begin(), ens.end(),
                               [&](const DabAirEnsemble& e) { return e.freq == g.freq && e.eid == g.eid; }),
                ens.end());
    }
  }
  uint8_t aq_of(uint8_t h) {
    auto a = aq.find(h);
    if (a != aq.end()) return a->second;
    const DabAirEnsemble* e = at(h);
    return e ? e->aq : 0;
  }
};

namespace {
// Writes only the low 16 bits, high byte first. put32 depends on that cut for its second half.
void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
// A label field: charset, then 16 bytes of the text (cut there, wherever
// that falls), padded with spaces.
void put_label(Bytes& b, const std::string& text, uint8_t charset = 0) {
  b.push_back(charset);
  std::string t = text.substr(0, 16);
  // Pads to exactly 16 bytes so that a label field is 17 bytes with its charset, and what follows
  // sits at a fixed offset.
  t.resize(16, ' ');
  b.insert(b.end(), t.begin(), t.end());
}
// Reads four bytes, high byte first, and returns 0 if the message is too short, so handlers need
// no length check of their own.
uint32_t get32(const Bytes& m, size_t at) {
  return m.size() < at + 4 ? 0 : uint32_t(m[at]) << 24 | uint32_t(m[at + 1]) << 16 | uint32_t(m[at + 2]) << 8 | m[at + 3];
}

// Closing frequency of a sweep's end report in kHz, the same whatever range was swept.
constexpr uint32_t kScanEndFreq = 174928;
// What the ensemble's FIGs say of every service's primary component: audio
// (type 0) on a sub-channel of protection level 3. The scans' component
// lists and the property and sub-channel replies report the same.
constexpr uint8_t kComponentType = 0;
constexpr uint8_t kProtectionLevel = 3;

// Tune status notification: a frequency found with its quality (BER 0,
// SNR 25, the level); with `full` also the ensemble, its services with
// labels and their primary components.
Bytes tune_status_msg(uint8_t h, const DabAirEnsemble& e, int8_t rssi, bool full) {
  Bytes n{h, 3, 0x4A};
  put32(n, e.freq);
  n.push_back(uint8_t(0x81 | (full ? 0x06 : 0)));  // found, changed (, info, labels)
  n.insert(n.end(), {0, 0, 25, uint8_t(0x80 | (full ? 0x40 : 0)), uint8_t(rssi)});
  // The fixed part of a status message is 16 bytes; the ensemble and its services follow directly
  // after it in the full form.
  n.resize(16, 0);
  if (!full) return n;
  n.push_back(e.ecc);
  put16(n, e.eid);
  put_label(n, e.label, e.charset);
  put16(n, 0xFF00);
  n.push_back(uint8_t(e.services.size()));
  for (const auto& s : e.services) {
    n.insert(n.end(), {0, 0});
    put32(n, s.sid);
    n.insert(n.end(), {uint8_t(kProtectionLevel << 4), s.subchid, 0, s.pty, 0, 0});
    put_label(n, s.label, e.charset);
    put16(n, 0xFF00);
    put16(n, 0);  // ASu
    n.push_back(1);  // one component
    put16(n, s.component);
    n.insert(n.end(), {0x80, 0, kComponentType, 0, 0, s.subchid, 0, 0, 0});
    put_label(n, s.label, e.charset);
    put16(n, 0xFF00);
  }
  return n;
}

// A sweep's report of a frequency where it found no ensemble: changed to
// it, nothing found, the level measured there.
Bytes empty_msg(uint8_t h, uint32_t freq, int8_t rssi) {
  Bytes n{h, 3, 0x4A};
  put32(n, freq);
  n.insert(n.end(), {0x01, 0, 0, 0, 0x80, uint8_t(rssi)});
  n.resize(16, 0);
  return n;
}

// The end of a scan on `freq`: nothing found, nothing changed.
Bytes scan_end_msg(uint8_t h, uint32_t freq) {
  Bytes n{h, 3, 0x4A};
  put32(n, freq);
  n.resize(16, 0);
  return n;
}
}  // namespace

// The rules capture the shared State and not this object, so they go on answering after the DabAir
// is gone.
DabAir::DabAir(DabChip& chip) : chip_(chip), st_(std::make_shared<State>()) {
  auto st = st_;
  // A restarted chip has no receivers: nothing is tuned, nothing held.
  chip.on_restart([st] {
    std::lock_guard<std::mutex> lk(st->mu);
    st->tuned.clear();
    st->held.clear();
    st->due.clear();
  });
  chip.on(0, 0xEA, [st](const DabHostMessage& m) {
    std::lock_guard<std::mutex> lk(st->mu);
    uint32_t f = get32(m.msg, 2);
    // The receiver counts as tuned even where nothing is on the air; only the notice below depends
    // on hearing an ensemble. The periodic reports use this entry.
    st->tuned[m.handle()] = f;
    // A new tune cancels the notice of the one before. Its release time may stay behind in due,
    // and the runner discards an entry that has no held notice.
    st->held.erase(m.handle());
    if (st->at(m.handle()) && !st->silent) {
      Bytes n = {m.handle(), 0x13, 0xE0};
      put32(n, f);
      st->held[m.handle()] = n;
      // A negative delay leaves the notice held until release_tune. Otherwise its due time is
      // stored, 200 ms as 200000000 ns, and the runner is poked because it may be asleep until a
      // later deadline.
      if (st->tune_delay_ms >= 0) {
        st->due[m.handle()] = hu_clock_monotonic_ns() + int64_t(st->tune_delay_ms) * 1000000;
        st->poke();
      }
    }
    return std::vector<Bytes>{{m.handle(), 0xEA, 0x00}};
  });
  chip.on(0, 0xA5, [st](const DabHostMessage& m) {
    std::lock_guard<std::mutex> lk(st->mu);
    const DabAirEnsemble* e = st->at(m.handle());
    // Status 0x03 answers the queries below whenever the receiver hears no ensemble, or the
    // ensemble lacks the service asked for.
    if (!e) return std::vector<Bytes>{{m.handle(), 0xA5, 0x03}};
    Bytes r = {m.handle(), 0xA5, 0x00, e->ecc};
    put16(r, e->eid);
    put_label(r, e->label, e->charset);
    put16(r, 0xFF00);
    return std::vector<Bytes>{r};
  });
  chip.on(0, 0xA7, [st](const DabHostMessage& m) {
    std::lock_guard<std::mutex> lk(st->mu);
    const DabAirEnsemble* e = st->at(m.handle());
    if (!e) return std::vector<Bytes>{{m.handle(), 0xA7, 0x03}};
    Bytes r = {m.handle(), 0xA7, 0x00, uint8_t(e->services.size())};
    for (const auto& s : e->services) {
      put_label(r, s.label, e->charset);
      put16(r, 0xFF00);
      put32(r, s.sid);
      r.insert(r.end(), {0, s.pty, 0, 0});
    }
    return std::vector<Bytes>{r};
  });
  // Accepts a null ensemble, so the handlers can pass on the result of at() unchecked and test
  // only the service.
  auto service = [](const DabAirEnsemble* e, uint32_t sid) -> const DabAirService* {
    if (e)
      for (const auto& s : e->services)
        if (s.sid == sid) return &s;
    return nullptr;
  };
  chip.on(0, 0xA2, [st, service](const DabHostMessage& m) {
    std::lock_guard<std::mutex> lk(st->mu);
    const DabAirService* s = service(st->at(m.handle()), get32(m.msg, 2));
    if (!s) return std::vector<Bytes>{{m.handle(), 0xA2, 0x03}};
    Bytes r = {m.handle(), 0xA2, 0x00, 0x00, 0x01};
    put16(r, s->component);
    // Seven bytes are filled by now, so the reply is 30 bytes long.
    r.resize(r.size() + 23, 0);
    return std::vector<Bytes>{r};
  });
  chip.on(0, 0xA3, [st, service](const DabHostMessage& m) {
    std::lock_guard<std::mutex> lk(st->mu);
    const DabAirService* s = service(st->at(m.handle()), get32(m.msg, 4));
    if (!s) return std::vector<Bytes>{{m.handle(), 0xA3, 0x03}};
    Bytes r = {m.handle(), 0xA3, 0x00, 0x00, uint8_t(kComponentType << 2 | 0x02)};  // primary
    Bytes lab;
    put_label(lab, "");
    r.push_back(0x00);  // SCIdS 0, EBU Latin
    // put_label starts with a charset byte, which is skipped here because the byte pushed just
    // above already holds it.
    r.insert(r.end(), lab.begin() + 1, lab.end());  // no component label
    put16(r, 0x0000);
    r.resize(28, 0);
    return std::vector<Bytes>{r};
  });
  chip.on(0, 0xA9, [st](const DabHostMessage& m) {
    std::lock_guard<std::mutex> lk(st->mu);
    const DabAirEnsemble* e = st->at(m.handle());
    uint32_t sid = get32(m.msg, 4);
    if (e)
      for (const auto& s : e->services)
        if (s.sid == sid) return std::vector<Bytes>{{m.handle(), 0xA9, 0x00, s.subchid, kProtectionLevel}};
    return std::vector<Bytes>{{m.handle(), 0xA9, 0x03}};
  });
  chip.on(10, 0x46, [st](const DabHostMessage& m) {
    std::lock_guard<std::mutex> lk(st->mu);
    return std::vector<Bytes>{{m.handle(), 10, 0x46, st->select_status, 0, 0, 0}};
  });
  chip.on(3, 0x49, [st](const DabHostMessage& m) {
    std::lock_guard<std::mutex> lk(st->mu);
    return std::vector<Bytes>{{m.handle(), 3, 0x49, st->status_of(3, 0x49, 21)}};
  });
  chip.on(3, 0x48, [st](const DabHostMessage& m) {
    std::lock_guard<std::mutex> lk(st->mu);
    uint8_t h = m.handle();
    uint8_t rc = st->status_of(3, 0x48, 0);
    std::vector<Bytes> out{{h, 3, 0x48, rc}};
    // The mode is read from byte 17, so 18 bytes are the least a scan needs. A shorter command, or
    // one with a scripted non-zero status, gets its status reply and no reports.
    if (rc != 0 || m.msg.size() < 18) return out;
    // The restart is left to the runner: this rule runs with the chip locked, and chip.restart()
    // would wait for that same lock. The handle is cleared so that only one scan is cut short.
    if (st->restart_scan_handle == h) {
      st->restart_scan_handle = -1;
      st->restart_due = true;
      st->poke();
      return out;
    }
    uint32_t first = get32(m.msg, 4), last = get32(m.msg, 8), start = get32(m.msg, 12);
    // The top three bits of byte 17 choose the scan. 0x60 >> 5 is 3, which looks at one frequency
    // and leaves the receiver tuned to it; other values sweep the range and leave it untuned.
    int mode = m.msg[17] >> 5;
    if (mode == 3) {
      // Living band: the one frequency, with its ensemble in full.
      st->tuned[h] = start;
      if (const DabAirEnsemble* e = st->at(h)) out.push_back(tune_status_msg(h, *e, st->rssi_of(h, start), true));
      out.push_back(scan_end_msg(h, start));
      return out;
    }
    // Sweep: every frequency of the receiver's grid table in the range, as
    // found or as empty, then the end report on the first channel. With no
    // table loaded, the frequencies of the air's ensembles.
    st->tuned.erase(h);
    std::vector<uint32_t> freqs;
    auto g = st->grid.find(h);
    if (g != st->grid.end()) {
      for (uint32_t f : g->second)
        if (f >= first && f <= last) freqs.push_back(f);
    } else {
      // Without a table, frequencies the receiver is deaf on are left out, whereas a table's
      // frequencies are reported even when nothing is heard.
      for (const auto& e : st->ens)
        if (e.freq >= first && e.freq <= last && st->heard(h, e.freq)) freqs.push_back(e.freq);
    }
    // A table may list a frequency twice, and two ensembles may share one; each frequency is
    // reported once, in rising order.
    std::sort(freqs.begin(), freqs.end());
    freqs.erase(std::unique(freqs.begin(), freqs.end()), freqs.end());
    for (uint32_t f : freqs) {
      const DabAirEnsemble* e = st->heard(h, f) ? st->on(f) : nullptr;
      if (e) {
        out.push_back(tune_status_msg(h, *e, st->rssi_of(h, f), false));
      } else {
        // An empty frequency shows a level only if set_rssi gave this receiver one there and it is
        // not deaf to it; otherwise -120.
        auto level = st->rssi.find({h, f});
        out.push_back(empty_msg(h, f, st->heard(h, f) && level != st->rssi.end() ? level->second : -120));
      }
    }
    out.push_back(scan_end_msg(h, kScanEndFreq));
    return out;
  });
  // Builds a rule that echoes the command with its status and, only if that is 0, lets `more` add
  // notifications. `more` runs with the State locked, so it uses the State directly and must not
  // lock it again. A null `more` gives a plain acknowledgement.
  auto reply_then = [st](uint8_t group, uint8_t id, std::function<void(const DabHostMessage&, std::vector<Bytes>&)> more) {
    return [st, group, id, more](const DabHostMessage& m) {
      std::lock_guard<std::mutex> lk(st->mu);
      Bytes r(m.msg.begin(), m.msg.begin() + (m.grouped() ? 3 : 2));
      uint8_t rc = st->status_of(group, id, 0);
      r.push_back(rc);
      std::vector<Bytes> out{r};
      if (rc == 0 && more) more(m, out);
      return out;
    };
  };
  chip.on(0, 0x73, reply_then(0, 0x73, [st](const DabHostMessage& m, std::vector<Bytes>& out) {
            if (!st->has_prep) {
              // Unscripted: the chip finds no delay (a first report while it
              // looks, then the result).
              Bytes none{m.handle(), 0x74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
              out.push_back(none);
              out.push_back(none);
              return;
            }
            const DabAirPrepReport& p = st->prep;
            // The delay travels as 24 bits in two's complement: -2 becomes FF FF FE.
            uint32_t d = uint32_t(p.delay) & 0xFFFFFF;
            // The confidence sits above the found bit in one byte: 100 with found set gives 100 <<
            // 1 | 1 = 0xC9.
            out.push_back({m.handle(), 0x74, 0, uint8_t((p.confidence & 0x7F) << 1 | (p.found ? 1 : 0)),
                           uint8_t(d >> 16), uint8_t(d >> 8), uint8_t(d), uint8_t(p.conf_state << 6 | 1 << 4), 0, 0,
                           uint8_t(p.level >> 8), uint8_t(p.level)});
          }));
  chip.on(0, 0x76, reply_then(0, 0x76, [](const DabHostMessage& m, std::vector<Bytes>& out) {
            uint8_t src = m.msg.size() > 5 ? m.msg[5] & 3 : 0;
            out.push_back({m.handle(), 0x77, uint8_t(0x80 | src)});
          }));
  chip.on(14, 0xB0, reply_then(14, 0xB0, [](const DabHostMessage& m, std::vector<Bytes>& out) {
            Bytes n{m.handle(), 14, 0xB2, 0};
            // Returns bytes 4 to 7 of the command, with 0 for those a short command lacks.
            for (int i = 0; i < 4; i++) n.push_back(m.msg.size() > size_t(4 + i) ? m.msg[4 + i] : 0);
            n.push_back(0x80);
            out.push_back(n);
          }));
  for (uint8_t id : {0x75, 0x78, 0x50}) chip.on(0, id, reply_then(0, id, nullptr));
  // LoadGridTable_cmd: the frequencies the receiver's sweeps go through.
  chip.on(0, 0x15, reply_then(0, 0x15, [st](const DabHostMessage& m, std::vector<Bytes>&) {
            std::vector<uint32_t>& grid = st->grid[m.handle()];
            // A newly loaded table replaces the old one and is not merged with it.
            grid.clear();
            size_t n = m.msg.size() > 3 ? m.msg[3] : 0;
            // Stops at the last whole entry if the message holds fewer than its count says: the
            // second entry needs 4 + 4 + 4 = 12 bytes.
            for (size_t i = 0; i < n && 4 + 4 * i + 4 <= m.msg.size(); i++) grid.push_back(get32(m.msg, 4 + 4 * i));
          }));
  chip.on(0, 0x7B, reply_then(0, 0x7B, [](const DabHostMessage&, std::vector<Bytes>& out) {
            // The number belongs to the command's own reply, so it is added to that message
            // instead of forming a new one.
            out[0].push_back(0);  // tracking instance 0
          }));
}

DabAir::~DabAir() { stop(); }

// The flag is set before the poke, so a runner woken by it sees the stop. Joining matters because
// the runner uses this object; a second call finds nothing to join and returns. The runner itself
// must not call this, as it would wait for its own end.
void DabAir::stop() {
  st_->stop = true;
  st_->poke();
  if (st_->runner.joinable()) st_->runner.join();
}

namespace {

// The level goes into byte 10 in two's complement, -60 as 0xC4.
Bytes quality_msg(uint8_t h, int8_t rssi) {
  return Bytes{h, 0, 0x27, 0, 0, 0, 0, 0, 0x08, 0, uint8_t(rssi), 0, 0, 0};
}

// The quality is the low seven bits of byte 13, with the top bit set: 100 gives 0xE4.
Bytes audio_msg(uint8_t h, uint8_t aq) {
  Bytes m{h, 14, 0x44};
  m.resize(13, 0);
  m.push_back(uint8_t(0x80 | (aq & 0x7F)));
  return m;
}

// The FIG's length is in bytes 8 and 9, and the FIG itself starts at byte 10.
Bytes fig_msg(uint8_t h, const Bytes& fig) {
  Bytes m{h, 0xCC, 0, 0, 0x80, 0, 0, 0};
  put16(m, uint32_t(fig.size()));
  m.insert(m.end(), fig.begin(), fig.end());
  return m;
}

}  // namespace

namespace dabdata {

// CRC with polynomial 0x1021, start value 0xFFFF, highest bit first and the result inverted. The
// usual test text "123456789" gives 0xD64E.
uint16_t crc16(const uint8_t* d, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; i++) {
    crc ^= uint16_t(d[i] << 8);
    for (int b = 0; b < 8; b++) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return uint16_t(~crc);
}

namespace {
void add_crc(Bytes& b) {
  uint16_t c = crc16(b.data(), b.size());
  b.push_back(uint8_t(c >> 8));
  b.push_back(uint8_t(c));
}
}  // namespace

// Wraps one segment of an object. With no address bytes, 1024 bytes of data make 7 + 2 + 1024 + 2
// = 1035: header, segment size, data and CRC. The segment number has 15 bits, as the top bit marks
// the last segment.
Bytes data_group(uint8_t type, uint8_t continuity, uint8_t repetition, bool last, uint16_t segment,
                 uint16_t transport, const Bytes& segment_data, const Bytes& eua) {
  // No extension field; CRC, segment field and user access field present.
  Bytes g{uint8_t(0x70 | (type & 15)), uint8_t((continuity & 15) << 4 | (repetition & 15))};
  uint16_t seg = uint16_t((last ? 0x8000 : 0) | (segment & 0x7FFF));
  g.push_back(uint8_t(seg >> 8));
  g.push_back(uint8_t(seg));
  // The low four bits count the transport id and the address together, so an address can have at
  // most 13 bytes.
  g.push_back(uint8_t(0x10 | ((2 + eua.size()) & 15)));  // transport id flag, length indicator
  g.push_back(uint8_t(transport >> 8));
  g.push_back(uint8_t(transport));
  g.insert(g.end(), eua.begin(), eua.end());
  // The size field has 13 bits, so a segment must stay below 8192 bytes for the field to match the
  // data.
  uint16_t size = uint16_t(segment_data.size() & 0x1FFF);
  g.push_back(uint8_t(size >> 8));  // repetition count 0
  g.push_back(uint8_t(size));
  g.insert(g.end(), segment_data.begin(), segment_data.end());
  add_crc(g);
  return g;
}

// Packs a 28-bit body size, 13-bit header size, 6-bit type and 9-bit subtype into seven bytes.
// Body 5000 (0x1388), header size 7, type 2 and subtype 1 give 00 01 38 80 03 84 01.
Bytes mot_header(uint32_t body_size, uint8_t content_type, uint16_t subtype, const std::string& name) {
  Bytes ext;
  if (!name.empty()) {
    ext.push_back(0xCC);  // PLI 3, ContentName
    // The length counts the charset byte as well as the name and has seven bits, which leaves room
    // for a name of 126 bytes.
    ext.push_back(uint8_t((name.size() + 1) & 0x7F));
    ext.push_back(0x00);  // charset
    ext.insert(ext.end(), name.begin(), name.end());
  }
  uint32_t hs = uint32_t(7 + ext.size());
  Bytes h(7);
  h[0] = uint8_t(body_size >> 20);
  h[1] = uint8_t(body_size >> 12);
  h[2] = uint8_t(body_size >> 4);
  h[3] = uint8_t((body_size & 15) << 4 | ((hs >> 9) & 15));
  h[4] = uint8_t(hs >> 1);
  h[5] = uint8_t((hs & 1) << 7 | (content_type & 0x3F) << 1 | ((subtype >> 8) & 1));
  h[6] = uint8_t(subtype);
  h.insert(h.end(), ext.begin(), ext.end());
  return h;
}

// The object becomes one header group of type 3, followed by body groups of type 4 with segments
// numbered from 0. One continuity counter runs through them; data_group keeps its low four bits,
// so it wraps after 15.
std::vector<Bytes> mot_groups(const MotObject& o) {
  std::vector<Bytes> out;
  uint8_t cont = o.continuity;
  out.push_back(data_group(3, cont++, 0, true, 0, o.transport,
                           mot_header(uint32_t(o.body.size()), o.content_type, o.subtype, o.name), o.end_user_address));
  size_t seg = o.segment_size ? o.segment_size : 1024;
  // Rounds up: 2500 bytes in segments of 1024 make three, of 1024, 1024 and 452 bytes.
  size_t n = (o.body.size() + seg - 1) / seg;
  // An empty body still gets one empty segment, marked last, so the object has an end.
  if (n == 0) n = 1;
  for (size_t i = 0; i < n; i++) {
    size_t b = i * seg, e = std::min(o.body.size(), b + seg);
    Bytes part(o.body.begin() + long(b), o.body.begin() + long(e));
    out.push_back(data_group(4, cont++, 0, i + 1 == n, uint16_t(i), o.transport, part, o.end_user_address));
  }
  return out;
}

// Splits a group into message payloads. The first byte marks a first chunk (0x80), a last one
// (0x40) or both (0xC0), and the first chunk also carries the group's size. With a limit of 256, a
// group of 600 bytes is cut into 253, 255 and 92.
std::vector<Bytes> chunks(const Bytes& g, size_t max_payload, bool whole) {
  std::vector<Bytes> out;
  // Three bytes of the first chunk are its own header, so four is the least that still carries
  // data.
  if (max_payload < 4) max_payload = 4;
  if (whole && g.size() + 3 <= max_payload) {
    Bytes c{0xC0, uint8_t(g.size() >> 8), uint8_t(g.size())};
    c.insert(c.end(), g.begin(), g.end());
    out.push_back(c);
    return out;
  }
  // A group split into chunks always ends with a last chunk.
  size_t first = std::min(g.size() > 1 ? g.size() - 1 : g.size(), max_payload - 3);
  Bytes c{0x80, uint8_t(g.size() >> 8), uint8_t(g.size())};
  c.insert(c.end(), g.begin(), g.begin() + long(first));
  out.push_back(c);
  size_t pos = first;
  while (pos < g.size()) {
    size_t n = std::min(g.size() - pos, max_payload - 1);
    bool last = pos + n == g.size();
    Bytes m{uint8_t(last ? 0x40 : 0x00)};
    m.insert(m.end(), g.begin() + long(pos), g.begin() + long(pos + n));
    out.push_back(m);
    pos += n;
  }
  return out;
}

// Cuts a group into fixed-size packets with a 3-byte header and a 2-byte CRC. At 96 bytes there is
// room for 91, so a group of 200 bytes takes packets of 91, 91 and 18. Lengths other than 24, 48
// and 72 become 96.
std::vector<Bytes> packets(const Bytes& g, uint16_t address, uint8_t* continuity, size_t packet_len) {
  std::vector<Bytes> out;
  if (packet_len != 24 && packet_len != 48 && packet_len != 72) packet_len = 96;
  size_t room = packet_len - 5;
  size_t pos = 0;
  uint8_t code = uint8_t(packet_len / 24 - 1);
  // The test comes at the end so that an empty group still produces one packet, flagged both first
  // and last.
  do {
    size_t n = std::min(g.size() - pos, room);
    bool first = pos == 0, last = pos + n == g.size();
    uint8_t fl = uint8_t((first ? 2 : 0) | (last ? 1 : 0));
    uint8_t cont = continuity ? *continuity : 0;
    Bytes p{uint8_t(code << 6 | (cont & 3) << 4 | fl << 2 | ((address >> 8) & 3)), uint8_t(address),
            uint8_t(n & 0x7F)};
    p.insert(p.end(), g.begin() + long(pos), g.begin() + long(pos + n));
    // Short data is filled up with zeros before the CRC is added, so the CRC covers the padding;
    // the length byte tells how much is real.
    p.resize(packet_len - 2, 0);
    add_crc(p);
    out.push_back(p);
    // The two-bit counter is written back to the caller, so passing the same variable for several
    // groups keeps it running across them. Without one, each packet carries 0.
    if (continuity) *continuity = uint8_t((cont + 1) & 3);
    pos += n;
  } while (pos < g.size());
  return out;
}

// Wraps a payload as a chip notification, with the kind in the upper half of byte 4 and the size
// in bytes 8 and 9. The handle must stay the first byte, because send_data overwrites it there.
Bytes data_msg(uint8_t handle, uint8_t kind, uint8_t sink, const Bytes& payload, uint8_t chunk_kind) {
  Bytes m{handle, 0xCC, chunk_kind, sink, uint8_t(kind << 4), 0, 0, 0};
  put16(m, uint32_t(payload.size()));
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

namespace {
void add_tags(Bytes& p, const std::vector<DlTag>& tags, bool toggle, bool running) {
  // The count shares its byte with the two flags and has four bits, so a list can hold at most 15
  // tags.
  p.push_back(uint8_t((tags.size() & 15) | (running ? 0x10 : 0) | (toggle ? 0x20 : 0)));
  for (const DlTag& t : tags) {
    p.push_back(t.type);
    p.push_back(t.start);
    p.push_back(t.length);
  }
}
}  // namespace

// The text is cut to 255 bytes because its length is one byte. Tags follow the text only if there
// are some, which bit 0 of the first byte announces.
Bytes label(const std::string& text, const std::vector<DlTag>& tags, bool toggle, bool running, uint8_t charset) {
  size_t n = std::min<size_t>(text.size(), 255);
  Bytes p{uint8_t(0x02 | (tags.empty() ? 0 : 1)), charset, uint8_t(n)};
  p.insert(p.end(), text.begin(), text.begin() + long(n));
  if (!tags.empty()) add_tags(p, tags, toggle, running);
  return p;
}

Bytes label_tags(const std::vector<DlTag>& tags, bool toggle, bool running) {
  Bytes p{0x01};
  add_tags(p, tags, toggle, running);
  return p;
}

Bytes label_clear() { return Bytes{0x04, 0x01}; }

}  // namespace dabdata

// Overrides the ensemble's own level for one receiver, and gives a sweep a level to report where
// there is no ensemble. A ramp that has started on this receiver still takes precedence.
void DabAir::set_rssi(uint8_t handle, uint32_t freq, int8_t rssi) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->rssi[{handle, freq}] = rssi;
}

// Affects one receiver only; others go on hearing the ensemble there. A notice already held for
// this receiver is not withdrawn.
void DabAir::deafen(uint8_t handle, uint32_t freq, bool on) {
  std::lock_guard<std::mutex> lk(st_->mu);
  if (on)
    st_->deaf.insert({handle, freq});
  else
    st_->deaf.erase({handle, freq});
}

// The message is built under the State's lock and sent after the block releases it. Sending inside
// would wait for the chip's lock while a rule that holds it waits for this one. An untuned
// receiver sends nothing.
void DabAir::send_quality(uint8_t handle) {
  Bytes m;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    auto t = st_->tuned.find(handle);
    if (t == st_->tuned.end()) return;
    m = quality_msg(handle, st_->rssi_of(handle, t->second));
  }
  chip_.notify(m);
}

void DabAir::send_audio(uint8_t handle) {
  Bytes m;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (st_->tuned.find(handle) == st_->tuned.end()) return;
    m = audio_msg(handle, st_->aq_of(handle));
  }
  chip_.notify(m);
}

void DabAir::set_status(uint8_t group, uint8_t id, uint8_t s) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->status[uint16_t(group << 8 | id)] = s;
}

void DabAir::set_prep_report(const DabAirPrepReport& r) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->prep = r;
  st_->has_prep = true;
}

// At least one step is enforced because advance divides by the number of steps.
void DabAir::ramp(uint8_t handle, int after_ms, int8_t rssi, uint8_t aq, int steps, const std::string& when_file) {
  std::lock_guard<std::mutex> lk(st_->mu);
  State::Ramp r{handle, after_ms, rssi, aq, steps < 1 ? 1 : steps, 0, 0, 0, when_file};
  st_->ramps.push_back(r);
}

void DabAir::change_fig(uint16_t eid, int after_ms, const Bytes& fig, const std::string& when_file) {
  // advance reads the second byte of the FIG without checking, so shorter ones are refused here.
  if (fig.size() < 2) return;
  std::lock_guard<std::mutex> lk(st_->mu);
  State::FigChange c{eid, after_ms, fig, when_file};
  st_->fig_changes.push_back(c);
}

// The ensemble is looked up now, to store its eid, so it must already have been added; for an
// unknown frequency the call does nothing.
void DabAir::off_air(uint32_t freq, int after_ms, const std::string& when_file) {
  std::lock_guard<std::mutex> lk(st_->mu);
  const DabAirEnsemble* e = st_->on(freq);
  if (!e) return;
  st_->gone.push_back(State::Gone{freq, e->eid, after_ms < 0 ? 0 : after_ms, when_file});
}

void DabAir::send_figs(uint8_t handle) {
  std::vector<Bytes> out;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (const DabAirEnsemble* e = st_->at(handle))
      for (const Bytes& f : e->figs) out.push_back(fig_msg(handle, f));
  }
  for (const Bytes& m : out) chip_.notify(m);
}

// Works on a copy of the ensemble's messages and writes the receiver's handle into each, so
// several receivers can be sent the same data.
void DabAir::send_data(uint8_t handle) {
  std::vector<Bytes> out;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (const DabAirEnsemble* e = st_->at(handle)) out = e->data;
  }
  for (Bytes& m : out) {
    if (m.empty()) continue;
    m[0] = handle;
    chip_.notify(m);
  }
}

// On a running air only the tune delay changes, and period_ms is ignored. Tunes made before the
// first start stay held until release_tune, as they were given no due time.
void DabAir::start(int tune_delay_ms, int period_ms) {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->tune_delay_ms = tune_delay_ms < 0 ? 0 : tune_delay_ms;
    if (st_->runner.joinable()) return;
  }
  if (period_ms < 10) period_ms = 10;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    // The after_ms times of ramps, FIG changes, departures and restarts count from here, not from
    // when they were set up.
    st_->started_ns = hu_clock_monotonic_ns();
  }
  st_->runner = std::thread([this, period_ms] {
    // Set to the present, so the first pass already sends a round of reports.
    int64_t next = hu_clock_monotonic_ns();
    while (!st_->stop.load()) {
      std::vector<Bytes> tunes;
      std::vector<uint8_t> handles;
      int64_t now = hu_clock_monotonic_ns();
      int64_t wake = 0;
      // Restarts are only counted under the lock and carried out after it, because chip_.restart()
      // calls the listener that locks the State again.
      int restarts = 0;
      {
        std::lock_guard<std::mutex> lk(st_->mu);
        if (st_->restart_due) {
          st_->restart_due = false;
          restarts++;
        }
        for (State::Restart& r : st_->restarts) {
          if (r.done || now < st_->started_ns + int64_t(r.after_ms) * 1000000) continue;
          if (!r.when_file.empty() && access(r.when_file.c_str(), F_OK) != 0) continue;
          r.done = true;
          restarts++;
        }
      }
      // Done before the held tunes are looked at, so a notice that was due in this same pass is
      // dropped with the receivers that a restart wipes out.
      for (int i = 0; i < restarts; i++) chip_.restart();
      {
        std::lock_guard<std::mutex> lk(st_->mu);
        for (auto it = st_->due.begin(); it != st_->due.end();) {
          auto h = st_->held.find(it->first);
          // A due time without a notice remains when the tune was released by hand or replaced by
          // one that hears nothing.
          if (h == st_->held.end()) {
            it = st_->due.erase(it);
          } else if (it->second <= now) {
            tunes.push_back(h->second);
            st_->held.erase(h);
            it = st_->due.erase(it);
          } else {
            ++it;
          }
        }
        if (now >= next) {
          for (const auto& t : st_->tuned) handles.push_back(t.first);
          // Ramps and FIG changes move on before the reports are built, so this period's reports
          // show the new values.
          st_->advance(now);
        }
        // Trigger files are looked at each period, as the ramps and FIG
        // changes are; times and held tunes are woken for when due.
        wake = now >= next ? now + int64_t(period_ms) * 1000000 : next;
        // The sleep ends at the earliest of the next period, the next held tune and the next timed
        // restart. A restart that waits for a file has no known time and is looked for on each
        // pass.
        for (const auto& d : st_->due) wake = std::min(wake, d.second);
        for (const State::Restart& r : st_->restarts)
          if (!r.done && r.when_file.empty()) wake = std::min(wake, st_->started_ns + int64_t(r.after_ms) * 1000000);
      }
      // The level of the new frequency is known before its signal flags.
      for (const Bytes& n : tunes) {
        send_quality(n[0]);
        chip_.notify(n);
      }
      if (now >= next) {
        // Counted from this pass and not from the missed deadline, so after a delay the reports do
        // not come in a burst to catch up.
        next = now + int64_t(period_ms) * 1000000;
        for (uint8_t h : handles) {
          send_quality(h);
          send_audio(h);
          send_figs(h);
          send_data(h);
        }
      }
      st_->sleep_until(wake);
    }
  });
}

// Air script, one statement a line ('#' starts a comment):
//   ensemble FREQ_KHZ ECC_HEX EID_HEX LABEL...
//   service SID_HEX COMPONENT_HEX SUBCHID PTY LABEL...   (of the last ensemble)
//   rssi DBM                                             (of the last ensemble)
//   fig HEX HEX ...                                      (of the last ensemble)
//   aq N                                                 (of the last ensemble)
//   charset N            (of the last ensemble: its and its services' labels,
//                         0 EBU Latin, 15 UTF-8; 0 unless given)
//   also FREQ_KHZ              (the last ensemble on another frequency too)
//   select_status N | silent 0/1 | tune_delay_ms N | period_ms N
//   status GROUP ID_HEX N      (reply status of a command, e.g. status 0 78 1)
//   prep DELAY LEVEL CONFIDENCE        (report after PrepareForBlending_cmd)
//   heard HANDLE FREQ_KHZ DBM  (one tuner's level on one frequency, set_rssi)
//   ramp AFTER_MS HANDLE RSSI AQ STEPS [FILE]  (a tuner's level and AQ move;
//                              with FILE, a host path, once it exists)
//   figat AFTER_MS FILE|- HEX HEX ...  (of the last ensemble: from then on,
//                              or once FILE exists, the FIG replaces its FIG
//                              of the same extension, e.g. a FIG 0/19 whose
//                              announcement starts, then one where it ends)
//   slide SINK FILE [packets]  (of the last ensemble: a MOT image object from
//                              FILE, a host path, sent every period as data
//                              group chunks, or as MSC packets, on SINK)
//   label TEXT...              (of the last ensemble: a dynamic label)
//   dltag TYPE START LENGTH    (a DL Plus tag of the last label)
//   gone AFTER_MS FILE|-       (the last ensemble leaves the air, as when
//                              the car drives out of its region: from then
//                              on, or once FILE exists, nothing receives it)
//   restart AFTER_MS FILE|-    (the chip restarts by itself, sending its
//                              start-up report unasked: from then on, or
//                              once FILE exists)
bool DabAir::load_script(const std::string& host_path, std::string* error) {
  // Most settings act as soon as their line is read, but ensembles and their departures are
  // gathered and added only when the whole script has been read. A script that fails halfway
  // therefore adds no ensemble, while earlier lines such as status or ramp stay in force.
  std::ifstream in(host_path);
  auto fail = [&](int line, const std::string& what) {
    if (error) *error = host_path + ":" + std::to_string(line) + ": " + what;
    return false;
  };
  if (!in) return fail(0, "cannot open");
  std::vector<DabAirEnsemble> ens;
  // Remembers where a label's message sits in its ensemble's data, and its text, so that each
  // dltag line can build the message again with one more tag.
  struct Label {
    size_t ens, index;
    std::string text;
    std::vector<dabdata::DlTag> tags;
  };
  std::vector<Label> labels;
  // Kept here and not passed to off_air, which would not find ensembles that have not been added
  // yet.
  std::vector<State::Gone> gone;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    line++;
    // The comment sign is cut wherever it stands, so a label text cannot contain one.
    size_t hash = text.find('#');
    if (hash != std::string::npos) text.resize(hash);
    std::istringstream ss(text);
    std::string word;
    if (!(ss >> word)) continue;
    // Takes what is left of the line without leading blanks; spaces inside and at the end are
    // kept.
    auto rest = [&ss] {
      std::string r;
      std::getline(ss, r);
      size_t b = r.find_first_not_of(" \t");
      return b == std::string::npos ? std::string() : r.substr(b);
    };
    if (word == "ensemble") {
      DabAirEnsemble e;
      unsigned ecc = 0, eid = 0;
      // Stream number bases stay set until changed, so reading switches to hex after the frequency
      // and back to decimal at the end.
      if (!(ss >> e.freq >> std::hex >> ecc >> eid >> std::dec) || ecc > 0xFF || eid > 0xFFFF)
        return fail(line, "ensemble FREQ ECC EID LABEL");
      e.ecc = uint8_t(ecc);
      e.eid = uint16_t(eid);
      e.label = rest();
      ens.push_back(e);
    } else if (word == "also") {
      if (ens.empty()) return fail(line, word + " before any ensemble");
      // Copies the ensemble as it is at this point, services and data included. Lines further down
      // apply only to the copy, except for figat, which goes by eid and so reaches both.
      DabAirEnsemble e = ens.back();
      if (!(ss >> e.freq)) return fail(line, "also FREQ");
      ens.push_back(e);
    } else if (word == "status") {
      unsigned g = 0, id = 0, v = 0;
      if (!(ss >> g >> std::hex >> id >> std::dec >> v) || g > 255 || id > 255 || v > 255)
        return fail(line, "status GROUP ID N");
      set_status(uint8_t(g), uint8_t(id), uint8_t(v));
    } else if (word == "prep") {
      DabAirPrepReport r;
      int delay = 0, level = 0, conf = 0;
      if (!(ss >> delay >> level >> conf) || level < 0 || level > 65535 || conf < 0 || conf > 127)
        return fail(line, "prep DELAY LEVEL CONFIDENCE");
      r.delay = delay;
      r.level = uint16_t(level);
      r.confidence = uint8_t(conf);
      set_prep_report(r);
    } else if (word == "heard") {
      int h = 0, rssi = 0;
      uint32_t freq = 0;
      if (!(ss >> h >> freq >> rssi) || h < 1 || h > 255 || rssi < -128 || rssi > 127)
        return fail(line, "heard HANDLE FREQ DBM");
      set_rssi(uint8_t(h), freq, int8_t(rssi));
    } else if (word == "ramp") {
      int after = 0, h = 0, rssi = 0, aq = 0, steps = 0;
      if (!(ss >> after >> h >> rssi >> aq >> steps) || after < 0 || h < 1 || h > 255 || rssi < -128 || rssi > 127 ||
          aq < 0 || aq > 100 || steps < 1)
        return fail(line, "ramp AFTER_MS HANDLE RSSI AQ STEPS");
      // The file name is optional here; if it is missing, `when` stays empty and the ramp depends
      // on time alone.
      std::string when;
      ss >> when;
      ramp(uint8_t(h), after, int8_t(rssi), uint8_t(aq), steps, when);
    } else if (word == "figat") {
      if (ens.empty()) return fail(line, word + " before any ensemble");
      int after = 0;
      std::string when;
      if (!(ss >> after >> when) || after < 0) return fail(line, "figat AFTER_MS FILE|- HEX...");
      Bytes fig = dabcodec::unhex(rest());
      if (fig.size() < 2 || fig.size() > 32) return fail(line, "fig of 2 to 32 bytes");
      change_fig(ens.back().eid, after, fig, when == "-" ? std::string() : when);
    } else if (word == "gone") {
      if (ens.empty()) return fail(line, word + " before any ensemble");
      int after = 0;
      std::string when;
      if (!(ss >> after >> when) || after < 0) return fail(line, "gone AFTER_MS FILE|-");
      gone.push_back({ens.back().freq, ens.back().eid, after, when == "-" ? std::string() : when});
    } else if (word == "restart") {
      int after = 0;
      std::string when;
      if (!(ss >> after >> when) || after < 0) return fail(line, "restart AFTER_MS FILE|-");
      restart_at(after, when == "-" ? std::string() : when);
    } else if (word == "slide") {
      if (ens.empty()) return fail(line, word + " before any ensemble");
      unsigned sink = 0;
      std::string file, mode;
      if (!(ss >> sink >> file) || sink > 255) return fail(line, "slide SINK FILE [packets]");
      ss >> mode;
      // The image is read once, while the script loads, so later changes to the file do not show
      // on the air.
      std::ifstream img(file, std::ios::binary);
      if (!img) return fail(line, "cannot read " + file);
      dabdata::MotObject o;
      o.body.assign(std::istreambuf_iterator<char>(img), std::istreambuf_iterator<char>());
      if (o.body.size() > 65536) return fail(line, "slide over 64 KiB");
      // The letters PNG in bytes 1 to 3 select subtype 3; other content is sent as subtype 1
      // without a check.
      bool png = o.body.size() > 4 && o.body[1] == 'P' && o.body[2] == 'N' && o.body[3] == 'G';
      o.subtype = png ? 3 : 1;
      o.segment_size = 1024;
      std::vector<Bytes> groups = dabdata::mot_groups(o);
      // One counter for the whole slide, so that packet continuity runs on from one group to the
      // next.
      uint8_t cont = 0;
      for (const Bytes& g : groups) {
        if (mode == "packets") {
          std::vector<Bytes> ps = dabdata::packets(g, 0x10, &cont);
          // Up to four packets share one message; the last message of a group may hold fewer, as
          // groups are not mixed.
          for (size_t i = 0; i < ps.size(); i += 4) {
            Bytes payload;
            for (size_t k = i; k < ps.size() && k < i + 4; k++) payload.insert(payload.end(), ps[k].begin(), ps[k].end());
            // Handle 0 only fills the place until send_data writes the receiver's own.
            ens.back().data.push_back(dabdata::data_msg(0, 3, uint8_t(sink), payload));
          }
        } else {
          for (const Bytes& c : dabdata::chunks(g, 256))
            ens.back().data.push_back(dabdata::data_msg(0, 6, uint8_t(sink), c));
        }
      }
    } else if (word == "label") {
      if (ens.empty()) return fail(line, word + " before any ensemble");
      // The index is taken before the push, so it is the position the label's message is about to
      // get.
      labels.push_back({ens.size() - 1, ens.back().data.size(), rest(), {}});
      ens.back().data.push_back(dabdata::data_msg(0, 9, 0x60, dabdata::label(labels.back().text)));
    } else if (word == "dltag") {
      unsigned ct = 0, start = 0, len = 0;
      // Tags go to the last label of the current ensemble only. After an `also` line a new label
      // is needed first, even though the copy took over the old one's data.
      if (labels.empty() || labels.back().ens != ens.size() - 1) return fail(line, "dltag before a label");
      if (!(ss >> ct >> start >> len) || ct > 63 || start > 255 || len > 255)
        return fail(line, "dltag TYPE START LENGTH");
      auto& l = labels.back();
      l.tags.push_back({uint8_t(ct), uint8_t(start), uint8_t(len)});
      ens.back().data[l.index] = dabdata::data_msg(0, 9, 0x60, dabdata::label(l.text, l.tags));
    } else if (word == "charset") {
      unsigned cs = 0;
      if (ens.empty()) return fail(line, word + " before any ensemble");
      if (!(ss >> cs) || cs > 15) return fail(line, "charset N");
      ens.back().charset = uint8_t(cs);
    } else if (word == "service" || word == "rssi" || word == "fig" || word == "aq") {
      if (ens.empty()) return fail(line, word + " before any ensemble");
      DabAirEnsemble& e = ens.back();
      if (word == "service") {
        DabAirService sv;
        unsigned comp = 0, sub = 0, pty = 0;
        if (!(ss >> std::hex >> sv.sid >> comp >> std::dec >> sub >> pty) || comp > 0xFFFF || sub > 63 || pty > 31)
          return fail(line, "service SID COMPONENT SUBCHID PTY LABEL");
        sv.component = uint16_t(comp);
        sv.subchid = uint8_t(sub);
        sv.pty = uint8_t(pty);
        sv.label = rest();
        e.services.push_back(sv);
      } else if (word == "rssi") {
        int r = 0;
        if (!(ss >> r) || r < -128 || r > 127) return fail(line, "rssi DBM");
        e.rssi = int8_t(r);
      } else if (word == "aq") {
        int a = 0;
        if (!(ss >> a) || a < 0 || a > 100) return fail(line, "aq N");
        e.aq = uint8_t(a);
      } else {
        Bytes fig = dabcodec::unhex(rest());
        if (fig.size() < 2 || fig.size() > 32) return fail(line, "fig of 2 to 32 bytes");
        e.figs.push_back(fig);
      }
    } else if (word == "select_status" || word == "silent" || word == "tune_delay_ms" || word == "period_ms") {
      int v = 0;
      if (!(ss >> v) || v < 0) return fail(line, word + " N");
      // Locked only around these assignments; the setters called by other statements lock the
      // State themselves, so holding it for the whole loop would deadlock.
      std::lock_guard<std::mutex> lk(st_->mu);
      if (word == "select_status") st_->select_status = uint8_t(v);
      if (word == "silent") st_->silent = v != 0;
      // Only stored here. The values take effect when the caller passes them on to start().
      if (word == "tune_delay_ms") st_->script_delay_ms = v;
      if (word == "period_ms") st_->script_period_ms = v;
    } else {
      return fail(line, "unknown statement " + word);
    }
  }
  std::lock_guard<std::mutex> lk(st_->mu);
  for (const auto& e : ens) st_->ens.push_back(e);
  for (const auto& g : gone) st_->gone.push_back(g);
  return true;
}

int DabAir::script_tune_delay_ms() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->script_delay_ms;
}

int DabAir::script_period_ms() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->script_period_ms;
}

void DabAir::add(const DabAirEnsemble& e) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->ens.push_back(e);
}

// Changes the service in each ensemble that carries it. Nothing is sent to the host, which sees
// the new label when it next asks or scans.
void DabAir::relabel(uint32_t sid, const std::string& label) {
  std::lock_guard<std::mutex> lk(st_->mu);
  for (auto& e : st_->ens)
    for (auto& s : e.services)
      if (s.sid == sid) s.label = label;
}

void DabAir::set_select_status(uint8_t s) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->select_status = s;
}

// Stops notices for tunes made from now on; one that is already held is still sent.
void DabAir::set_silent(bool on) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->silent = on;
}

// Sends a held notice right away and returns false if there is none. It leaves the queue under the
// lock, so this call and the runner cannot both send it.
bool DabAir::release_tune(uint8_t handle) {
  Bytes n;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    auto it = st_->held.find(handle);
    if (it == st_->held.end()) return false;
    n = it->second;
    st_->held.erase(it);
  }
  chip_.notify(n);
  return true;
}

// Needs the runner to be started. It is not poked here, so one that is asleep notices the entry on
// its next pass.
void DabAir::restart_at(int after_ms, const std::string& when_file) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->restarts.push_back(State::Restart{after_ms < 0 ? 0 : after_ms, when_file});
}

void DabAir::restart_mid_scan(uint8_t handle) {
  std::lock_guard<std::mutex> lk(st_->mu);
  // Holds one handle, so a second call before the scan replaces the first.
  st_->restart_scan_handle = handle;
}

// Returns 0 for a receiver that is not tuned, which includes one that has swept or whose chip
// restarted by itself.
uint32_t DabAir::tuned(uint8_t handle) const {
  std::lock_guard<std::mutex> lk(st_->mu);
  auto t = st_->tuned.find(handle);
  return t == st_->tuned.end() ? 0 : t->second;
}

}  // namespace hu::sim

// Creates the chip on the first call and returns the same one afterwards. Only the first call's
// log path counts, so the call that names the log has to come before hu_sim_dab_air, which passes
// none.
hu::sim::DabChip* hu_sim_dab_install(const char* log_path) {
  static hu::sim::DabChip* chip = nullptr;
  if (!chip) {
    chip = new hu::sim::DabChip();
    chip->auto_ack(true);
    chip->answer_startup(true);
    chip->set_record_limit(0);
    if (log_path && *log_path) chip->set_log_file(log_path);
    hu_sim_miscctrl_install(log_path);
  }
  return chip;
}

hu::sim::DabAir* hu_sim_dab_air(const char* script_path) {
  static hu::sim::DabAir* air = nullptr;
  static bool loaded = false;
  // The script is loaded at most once. Later calls, also those with a null path, return the
  // running air, or null if its script failed.
  if (air || !script_path || !*script_path) return loaded ? air : nullptr;
  air = new hu::sim::DabAir(*hu_sim_dab_install(nullptr));
  std::string err;
  if (!air->load_script(script_path, &err)) {
    fprintf(stderr, "husimdab: air script: %s\n", err.c_str());
    return nullptr;  // its rules stay installed: an empty air
  }
  loaded = true;
  // Started only after the script is read, because the delay and period come from it.
  air->start(air->script_tune_delay_ms(), air->script_period_ms());
  return air;
}
