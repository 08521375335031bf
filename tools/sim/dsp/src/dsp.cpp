/*
 * Models the DSP and preamp chips behind the I2C adapters, the sysfs GPIO export tree, and the
 * board that joins the chips to their buses. A bus message reaches a chip's write or read, which
 * updates maps of memory, coefficients and registers under the chip's own mutex. Those maps are
 * the present state, while separate bounded records keep the history of what was sent. State
 * snapshots can be compared by differences(), for example before and after a simulated power loss.
 * The install function at the end builds one board per process and keeps it.
 */
#include <husim/dsp.h>
#include <husim/dspboard.h>
#include <husim/miscctrl.h>

#include <hu/devfile.h>
#include <hu/pathroot.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

namespace hu::sim {
namespace {

// Coefficients travel in two steps: up to 15 words go into the buffer, then the target address and
// the word count are written, and the count starts the copy.
constexpr uint32_t kBuffer = 0xF44039;
constexpr uint32_t kTarget = 0xF40092;
constexpr uint32_t kCommand = 0xF40093;
constexpr uint8_t kGpioBlock = 0xC0;

// Tells the word size at an address: 3 bytes when bits 12 to 15 are zero, else 2. So 0xF40092
// holds 3-byte words and the buffer at 0xF44039 holds 2-byte words.
bool wide(uint32_t addr) { return (addr & 0xF000u) == 0; }

}  // namespace

constexpr uint32_t kRunCheck = 0xF44724;  // request word, then the answer

DspModel::DspModel() { reset_locked(); }

// Puts the chip in its state after power-up; the caller holds mu_, except in the constructor. The
// GPIO levels, the silent switch and the recorded uploads, commands and register writes survive,
// so a test can still read what was sent before a power loss.
void DspModel::reset_locked() {
  mem_.clear();
  coef_.clear();
  reg_file_.clear();
  mem_[0xF40003] = 0x030201;  // chip version words
  mem_[0xF40004] = 0x000A01;
  mem_[kRunCheck + 1] = 0xFFF;  // run check: the firmware is up
  read_ptr_ = 0;
  read_gpio_ = false;
}

void DspModel::power_on() {
  std::lock_guard<std::mutex> lk(mu_);
  reset_locked();
}

DspModel::State DspModel::state() const {
  std::lock_guard<std::mutex> lk(mu_);
  State s;
  for (const auto& [addr, v] : mem_) {
    // Buffer, target, command and run check words are left over from the last exchange and say
    // nothing about the settings, so two equally configured chips could differ in them. They are
    // kept out of the snapshot.
    const bool passing = (addr >= kBuffer && addr < kBuffer + 15) || addr == kTarget || addr == kCommand ||
                         addr == kRunCheck || addr == kRunCheck + 1;
    if (!passing && v != 0) s.mem[addr] = v;  // a word never written reads 0
  }
  // Zero coefficients are left out too, so one written as 0 compares equal to one never written.
  for (const auto& [addr, c] : coef_)
    if (c != 0) s.coef[addr] = c;
  s.regs = reg_file_;
  return s;
}

void DspModel::set_silent(bool silent) {
  std::lock_guard<std::mutex> lk(mu_);
  silent_ = silent;
}

uint32_t DspModel::word(uint32_t addr) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = mem_.find(addr);
  return it == mem_.end() ? 0 : it->second;
}

void DspModel::set_word(uint32_t addr, uint32_t value) {
  std::lock_guard<std::mutex> lk(mu_);
  mem_[addr] = value;
}

void DspModel::set_gpio_levels(uint32_t levels) {
  std::lock_guard<std::mutex> lk(mu_);
  gpio_levels_ = levels;
}

std::vector<uint16_t> DspModel::coef(uint32_t target, size_t n) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<uint16_t> out;
  for (size_t i = 0; i < n; i++) {
    auto it = coef_.find(target + (uint32_t)i);
    out.push_back(it == coef_.end() ? 0 : it->second);
  }
  return out;
}

std::vector<DspModel::Upload> DspModel::uploads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return uploads_.list();
}

std::vector<uint32_t> DspModel::commands() const {
  std::lock_guard<std::mutex> lk(mu_);
  return commands_.list();
}

std::vector<std::vector<uint8_t>> DspModel::registers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return regs_.list();
}

void DspModel::set_record_limit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  uploads_.set_limit(n);
  commands_.set_limit(n);
  regs_.set_limit(n);
}

int DspModel::write(const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lk(mu_);
  // A silent chip gives no acknowledge: nothing is recorded and no state changes.
  if (silent_) return -ENXIO;
  if (len == 0) return 0;
  // Messages with a first byte below 0xD0, or too short for a 3-byte address, are register writes;
  // the others address memory.
  if (data[0] < 0xD0 || len < 3) {
    // A lone 0xC0 byte makes the following reads return the GPIO levels, until another message
    // that isn't empty selects something else.
    read_gpio_ = len == 1 && data[0] == kGpioBlock;
    regs_.emplace(data, data + len);
    if (len >= 2) {
      // In a 2-byte message the first byte is the key and the second the value. Longer ones use
      // two key bytes: 30 01 02 03 stores 02 03 under 30 01. The key lengths differ, so the two
      // forms never overwrite each other.
      const size_t key = len == 2 ? 1 : 2;
      reg_file_[std::vector<uint8_t>(data, data + key)] = std::vector<uint8_t>(data + key, data + len);
    }
    return 0;
  }
  read_gpio_ = false;
  uint32_t addr = (uint32_t)data[0] << 16 | (uint32_t)data[1] << 8 | data[2];
  // Reads start at the address just written, not behind the data, so a 3-byte message only sets
  // the read position.
  read_ptr_ = addr;
  size_t i = 3;
  while (i < len) {
    // The size is worked out again for each word, as the address moves on. F4 07 32 7F FF FF
    // stores the single word 0x7FFFFF at 0xF40732.
    size_t w = wide(addr) ? 3 : 2;
    if (i + w > len) break;  // a partial word is dropped
    uint32_t v = 0;
    for (size_t k = 0; k < w; k++) v = v << 8 | data[i + k];
    mem_[addr] = v;
    if (addr == kCommand) {
      // A count of 1 to 15 copies that many buffer words to the target; other values are kept as
      // plain commands. Target and count are neighbours, so one message can carry both: F4 00 92
      // 00 10 00 00 00 05 sets target 0x1000, then copies five words to 0x1000 through 0x1004. The
      // buffer must be filled before that.
      if (v >= 1 && v <= 15) {
        Upload up{mem_[kTarget], {}};
        for (uint32_t k = 0; k < v; k++) {
          uint16_t c = (uint16_t)mem_[kBuffer + k];
          coef_[up.target + k] = c;
          up.words.push_back(c);
        }
        uploads_.add(std::move(up));
      } else {
        commands_.add(v);
      }
    }
    addr++;
    i += w;
  }
  return 0;
}

int DspModel::read(uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lk(mu_);
  if (silent_) return -ENXIO;
  if (read_gpio_) {
    // Highest byte first: levels 0x01020304 read as 01 02 03 04, and further bytes are 0.
    for (size_t i = 0; i < len; i++) data[i] = i < 4 ? (uint8_t)(gpio_levels_ >> (24 - 8 * i)) : 0;
    return 0;
  }
  size_t i = 0;
  while (i < len) {
    size_t w = wide(read_ptr_) ? 3 : 2;
    auto it = mem_.find(read_ptr_);
    uint32_t v = it == mem_.end() ? 0 : it->second;
    // Words go out highest byte first, so six bytes from 0xF40003 after power-up are 03 02 01 00
    // 0A 01. When the read ends inside a word, its remaining bytes are skipped and the next read
    // starts at the following word.
    for (size_t k = 0; k < w && i < len; k++, i++) data[i] = (uint8_t)(v >> (8 * (w - 1 - k)));
    read_ptr_++;
  }
  return 0;
}

int PreampModel::write(const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lk(mu_);
  writes_.emplace(data, data + len);
  // The first byte is the register and the rest replaces its whole former value. An empty message
  // is recorded but changes no register.
  if (len > 0) regs_[data[0]] = std::vector<uint8_t>(data + 1, data + len);
  return 0;
}

std::map<uint8_t, std::vector<uint8_t>> PreampModel::regs() const {
  std::lock_guard<std::mutex> lk(mu_);
  return regs_;
}

int PreampModel::read(uint8_t* data, size_t len) {
  memset(data, 0, len);
  return 0;
}

std::vector<std::vector<uint8_t>> PreampModel::writes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return writes_.list();
}

void PreampModel::set_record_limit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  writes_.set_limit(n);
}

std::vector<uint8_t> PreampModel::reg(uint8_t r) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = regs_.find(r);
  return it == regs_.end() ? std::vector<uint8_t>{} : it->second;
}

// ---- sysfs GPIO ----

namespace {

// The handle is the SysfsGpio itself, which gpio_write relies on for its cast; close therefore
// frees nothing.
void* gpio_open(void* ctx, const char*, int, int) { return ctx; }
int gpio_close(void*) { return 0; }
ssize_t gpio_read(void*, void*, size_t) {
  errno = EIO;
  return -1;
}
ssize_t gpio_write(void* h, const void* buf, size_t n) { return static_cast<SysfsGpio*>(h)->handle_write(buf, n); }
const hu_dev_ops kGpioOps = {gpio_open, gpio_close, gpio_read, gpio_write, nullptr, nullptr, nullptr, nullptr};

void write_file(const std::string& path, const std::string& text);

// An exported line's direction file takes what a kernel takes: "in", "out",
// "high" or "low" (one trailing newline allowed); anything else is EINVAL.
struct DirectionOpen {
  int gpio;
};
// All direction files share one set of operations, so the line number is taken from the opened
// path and kept per descriptor until dir_close deletes it.
void* dir_open(void*, const char* path, int, int) {
  int gpio = -1;
  if (sscanf(path, "/sys/class/gpio/gpio%d/", &gpio) != 1) {
    errno = ENOENT;
    return nullptr;
  }
  return new DirectionOpen{gpio};
}
int dir_close(void* h) {
  delete static_cast<DirectionOpen*>(h);
  return 0;
}
ssize_t dir_read(void* h, void* buf, size_t n) {
  std::string text = SysfsGpio::read_file(static_cast<DirectionOpen*>(h)->gpio, "direction");
  size_t k = std::min(n, text.size());
  memcpy(buf, text.data(), k);
  return (ssize_t)k;
}
ssize_t dir_write(void* h, const void* buf, size_t n) {
  std::string word(static_cast<const char*>(buf), n);
  if (!word.empty() && word.back() == '\n') word.pop_back();
  int gpio = static_cast<DirectionOpen*>(h)->gpio;
  std::string dir = "/sys/class/gpio/gpio" + std::to_string(gpio);
  if (word == "in" || word == "out") {
    write_file(hu::path(dir + "/direction"), word + "\n");
  } else if (word == "high" || word == "low") {
    // As well as making the line an output, these words set its level: "high\n" leaves "out" in
    // the direction file and "1" in the value file.
    write_file(hu::path(dir + "/direction"), "out\n");
    write_file(hu::path(dir + "/value"), word == "high" ? "1\n" : "0\n");
  } else {
    errno = EINVAL;
    return -1;
  }
  // Reports the full length including the newline, so the caller doesn't see a short write.
  return (ssize_t)n;
}
const hu_dev_ops kDirectionOps = {dir_open, dir_close, dir_read, dir_write, nullptr, nullptr, nullptr, nullptr};

void write_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  ssize_t r = ::write(fd, text.data(), text.size());
  (void)r;
  close(fd);
}

}  // namespace

SysfsGpio::SysfsGpio(std::set<int> available) : available_(std::move(available)) {
  hu_dev_register("/sys/class/gpio/export", &kGpioOps, this);
}

SysfsGpio::~SysfsGpio() {
  hu_dev_unregister("/sys/class/gpio/export");
  // Each exported line registered its own direction path, so these have to go along with the
  // export path.
  for (int gpio : exported_) hu_dev_unregister(("/sys/class/gpio/gpio" + std::to_string(gpio) + "/direction").c_str());
}

// Creates the line's directory and fills both files under the path root. The directory must come
// first, since write_file gives up silently when it can't open its file.
void SysfsGpio::prepare(int gpio, const std::string& direction, const std::string& value) {
  std::string dir = "/sys/class/gpio/gpio" + std::to_string(gpio);
  hu_mkdirs(dir.c_str(), 0700);
  write_file(hu::path(dir + "/direction"), direction);
  write_file(hu::path(dir + "/value"), value);
}

std::string SysfsGpio::read_file(int gpio, const char* file) {
  std::string path = hu::path("/sys/class/gpio/gpio" + std::to_string(gpio) + "/" + file);
  std::string out;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[64];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

int SysfsGpio::export_writes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return writes_;
}

int SysfsGpio::handle_write(const void* buf, size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  writes_++;
  // The bytes from the caller need not end in a zero, which sscanf requires; the copy adds one.
  std::string text(static_cast<const char*>(buf), n);
  int gpio = -1;
  if (sscanf(text.c_str(), "%d", &gpio) != 1 || !available_.count(gpio)) {
    errno = EINVAL;
    return -1;
  }
  // A line can be exported once; a repeat gives EBUSY and leaves its direction and value
  // untouched.
  if (exported_.count(gpio)) {
    errno = EBUSY;
    return -1;
  }
  exported_.insert(gpio);
  // The files are made before the direction path is registered, because dir_read answers from
  // them.
  prepare(gpio);
  hu_dev_register(("/sys/class/gpio/gpio" + std::to_string(gpio) + "/direction").c_str(), &kDirectionOps, this);
  return (int)n;
}

Board::Board() {
  dsp_bus.attach(DspModel::kAddress, &dsp);
  preamp_bus.attach(PreampModel::kAddress, &preamp);
}

// Simulates a supply drop on the DSP. With nothing to refuse and no match, the chip loses its
// state at once; otherwise it happens when the first matching request fails.
void Board::brown_out(int refused, std::function<bool(const std::vector<I2cMessage>&)> match) {
  if (refused <= 0 && !match) {
    dsp.power_on();
    return;
  }
  // The reset runs once, before the first refusal, so the requests that get through afterwards
  // meet a freshly started chip without its settings. The preamp keeps its registers.
  dsp_bus.fail_from(std::move(match), EREMOTEIO, refused, [this] { dsp.power_on(); });
}

void Board::set_record_limit(size_t n) {
  dsp_bus.set_record_limit(n);
  preamp_bus.set_record_limit(n);
  dsp.set_record_limit(n);
  preamp.set_record_limit(n);
}

// The two chips are read one after the other, each under its own lock, so the bus should be idle
// for a consistent picture.
Board::State Board::state() const { return State{dsp.state(), preamp.regs()}; }

// Lists what differs between two snapshots, one line per key with the value from a before that
// from b, such as "mem F40732: 7FFFFF / -". A dash stands for a missing key or an empty byte
// string.
std::vector<std::string> differences(const Board::State& a, const Board::State& b, size_t limit) {
  std::vector<std::string> out;
  size_t total = 0;
  auto add = [&](const std::string& line) {
    if (out.size() < limit) out.push_back(line);
    // Counted even when the line is dropped, for the summary at the end.
    total++;
  };
  auto hexs = [](const std::vector<uint8_t>& v) {
    std::string s;
    // Just enough for a space, two hex digits and the closing zero.
    char t[4];
    for (uint8_t c : v) {
      snprintf(t, sizeof t, "%s%02X", s.empty() ? "" : " ", c);
      s += t;
    }
    return s.empty() ? std::string("-") : s;
  };
  auto num = [](uint32_t v, bool have) {
    char t[16];
    snprintf(t, sizeof t, "%X", v);
    return have ? std::string(t) : std::string("-");
  };
  // Every key of either map, with what each side holds.
  auto walk = [&](const auto& x, const auto& y, const auto& name, const auto& show) {
    // Collecting the keys of both sides in a set finds entries present on only one of them, visits
    // shared ones once and gives the lines a fixed order.
    std::set<typename std::decay_t<decltype(x)>::key_type> keys;
    for (const auto& e : x) keys.insert(e.first);
    for (const auto& e : y) keys.insert(e.first);
    for (const auto& k : keys) {
      auto i = x.find(k), j = y.find(k);
      const bool hi = i != x.end(), hj = j != y.end();
      if (hi && hj && i->second == j->second) continue;
      add(name(k) + ": " + (hi ? show(i->second) : std::string("-")) + " / " + (hj ? show(j->second) : std::string("-")));
    }
  };
  walk(a.dsp.mem, b.dsp.mem, [&](uint32_t k) { return "mem " + num(k, true); },
       [&](uint32_t v) { return num(v, true); });
  walk(a.dsp.coef, b.dsp.coef, [&](uint32_t k) { return "coef " + num(k, true); },
       [&](uint16_t v) { return num(v, true); });
  walk(a.dsp.regs, b.dsp.regs, [&](const std::vector<uint8_t>& k) { return "reg " + hexs(k); }, hexs);
  walk(a.preamp, b.preamp, [&](uint8_t k) { return "preamp " + num(k, true); }, hexs);
  // The summary comes on top of the limit: with a limit of 2 and 5 differences the list has three
  // lines, the last being "... 3 more, 5 in all".
  if (total > out.size()) out.push_back("... " + std::to_string(total - out.size()) + " more, " + std::to_string(total) + " in all");
  return out;
}

}  // namespace hu::sim

namespace {
// Live for the whole process: daemons keep their descriptors to the end.
std::mutex g_install_mu;
hu::sim::Board* g_board = nullptr;
hu::sim::SettingsStore* g_store = nullptr;
}  // namespace

// Null until hu_sim_dsp_install has run, as is the store below.
hu::sim::Board* hu_sim_dsp_board() {
  std::lock_guard<std::mutex> lk(g_install_mu);
  return g_board;
}

hu::sim::SettingsStore* hu_sim_dsp_store() {
  std::lock_guard<std::mutex> lk(g_install_mu);
  return g_store;
}

// May be called repeatedly: the devices are built on the first call only, and later calls can
// still set the log file.
extern "C" int hu_sim_dsp_install(const char* log_host_path) {
  hu::sim::Board*& board = g_board;
  hu::sim::SettingsStore*& store = g_store;
  static hu::sim::QuickRadio* qradio = nullptr;
  static hu::sim::BoardCard* card = nullptr;
  std::lock_guard<std::mutex> lk(g_install_mu);
  if (!board) {
    board = new hu::sim::Board();
    store = new hu::sim::SettingsStore();
    qradio = new hu::sim::QuickRadio();  // kept reachable for the process
    (void)qradio;
    card = new hu::sim::BoardCard(0);
    // It lives as long as the daemon: its log file is its record.
    board->set_record_limit(0);
    store->set_record_limit(0);
  }
  hu_sim_miscctrl_install(log_host_path);
  // A null path leaves the log files set by an earlier call in place. Both buses, the store and
  // the card write to the same file.
  if (log_host_path) {
    board->dsp_bus.set_log_file(log_host_path);
    board->preamp_bus.set_log_file(log_host_path);
    store->set_log_file(log_host_path);
    card->set_log_file(log_host_path);
  }
  return 0;
}
