/*
 * Answers the ioctls of the settings store and the quick radio, and gives the board's sound card
 * its mixer controls. Each device registers its path when constructed and unregisters it when
 * destroyed; between the two, the device layer calls its handlers. Tests change the same object
 * from other methods, so handlers and setters share one mutex per object. Injected failures are
 * queued in the device layer, and the handlers collect them themselves after counting the attempt,
 * so refused attempts still show in the counters.
 */
#include <husim/dspboard.h>

#include <hu/devfile.h>
#include <hu/simdevice.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hu::sim {

// ---- settings store ----

namespace {

// The handle of an open descriptor is the store itself, so close has nothing to free and all
// descriptors see one record.
const hu_dev_ops kStoreOps = {
    [](void* ctx, const char*, int, int) -> void* { return static_cast<SettingsStore*>(ctx)->handle_open(); },
    [](void*) -> int { return 0; },
    [](void*, void*, size_t) -> ssize_t {
      errno = EOPNOTSUPP;
      return -1;
    },
    [](void*, const void*, size_t) -> ssize_t {
      errno = EOPNOTSUPP;
      return -1;
    },
    [](void* h, unsigned long req, void* arg) -> int { return static_cast<SettingsStore*>(h)->handle_ioctl(req, arg); },
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

SettingsStore::Record SettingsStore::neutral_record() {
  Record r{};
  r[0] = 'A';
  r[1] = 'V';
  r[2] = 'N';
  r[74] = 15;
  r[75] = 15;
  r[76] = r[77] = r[78] = 14;
  r[84] = 3;
  r[121] = r[124] = r[127] = 12;
  return r;
}

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)), rec_(neutral_record()) {
  // Registration comes last because a request may arrive as soon as the path is known, and by then
  // the record must be filled.
  hu_dev_register_flags(path_.c_str(), &kStoreOps, this, HU_DEV_OWN_FAULTS);
}

SettingsStore::~SettingsStore() { hu_dev_unregister(path_.c_str()); }

SettingsStore::Record SettingsStore::record() const {
  std::lock_guard<std::mutex> lk(mu_);
  return rec_;
}

void SettingsStore::set_record(const Record& r) {
  std::lock_guard<std::mutex> lk(mu_);
  rec_ = r;
}

void SettingsStore::set_byte(size_t offset, uint8_t value) {
  std::lock_guard<std::mutex> lk(mu_);
  // An offset of 384 or more is ignored here, and byte() answers 0 for it.
  if (offset < kSize) rec_[offset] = value;
}

uint8_t SettingsStore::byte(size_t offset) const {
  std::lock_guard<std::mutex> lk(mu_);
  return offset < kSize ? rec_[offset] : 0;
}

void SettingsStore::set_hw_version(int v) {
  std::lock_guard<std::mutex> lk(mu_);
  hw_version_ = v;
}

// The count is kept in the device layer; handle_open takes one failure from it per open.
void SettingsStore::fail_opens(int count) { hu_dev_fail_next(path_.c_str(), HU_DEV_OPEN, ENOENT, count); }

void SettingsStore::fail_requests(unsigned long request, int err, int count) {
  hu_dev_fail_request(path_.c_str(), request, err, count);
}

void SettingsStore::bad_letters(int count) {
  std::lock_guard<std::mutex> lk(mu_);
  bad_letters_ = count;
}

int SettingsStore::opens_total() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opens_total_;
}

std::vector<unsigned long> SettingsStore::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_.list();
}

void SettingsStore::set_record_limit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.set_limit(n);
}

int SettingsStore::writes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return writes_;
}

// Resets the history only: the record, the hardware version and the remaining bad letters stay as
// they are.
void SettingsStore::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.clear();
  opens_total_ = 0;
  writes_ = 0;
}

void SettingsStore::set_log_file(const std::string& host_path) {
  std::lock_guard<std::mutex> lk(mu_);
  log_file_ = host_path;
}

void* SettingsStore::handle_open() {
  std::lock_guard<std::mutex> lk(mu_);
  opens_total_++;
  // The open is already counted here, so opens_total() includes the refused ones.
  if (int err = hu_dev_take_fault(path_.c_str(), HU_DEV_OPEN, 0)) {
    errno = err;
    return nullptr;
  }
  return this;
}

int SettingsStore::handle_ioctl(unsigned long req, void* arg) {
  std::lock_guard<std::mutex> lk(mu_);
  // Recorded and logged before any check, so requests() also shows those that fail below.
  requests_.add(req);
  if (!log_file_.empty())
    if (FILE* f = fopen(log_file_.c_str(), "a")) {
      fprintf(f, "fts ioctl 0x%lx\n", req);
      fclose(f);
    }
  // An injected failure wins over the argument and number checks. A read refused here uses up no
  // bad letter, and a write refused here leaves the record alone.
  if (int err = hu_dev_take_fault(path_.c_str(), HU_DEV_IOCTL, req)) {
    errno = err;
    return -1;
  }
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  switch (req) {
    case kRead:
      memcpy(arg, rec_.data(), kSize);
      // Only the caller's copy is changed, the stored record stays intact. After bad_letters(2) on
      // a neutral record, two reads begin with 'R' and the third with 'A' again.
      if (bad_letters_ > 0) {
        bad_letters_--;
        static_cast<uint8_t*>(arg)[0] = 'R';
      }
      return 0;
    case kWrite:
      // The caller must pass a full 384 bytes. They are taken as they come, with no check of the
      // leading letters.
      memcpy(rec_.data(), arg, kSize);
      writes_++;
      return 0;
    case kHwVersion:
      memcpy(arg, &hw_version_, sizeof hw_version_);
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

// ---- quick radio ----

QuickRadio::QuickRadio(std::string path) : path_(std::move(path)) {
  hu_dev_register_flags(path_.c_str(), hu::ioctl_device_ops<QuickRadio, &QuickRadio::handle_ioctl>(), this,
                        HU_DEV_OWN_FAULTS);
}

QuickRadio::~QuickRadio() { hu_dev_unregister(path_.c_str()); }

void QuickRadio::plug() { hu_dev_plug(path_.c_str()); }

void QuickRadio::unplug() { hu_dev_unplug(path_.c_str()); }

void QuickRadio::set_state(uint8_t s) {
  std::lock_guard<std::mutex> lk(mu_);
  state_ = s;
}

void QuickRadio::fail_next(int err, int count) { hu_dev_fail_next(path_.c_str(), HU_DEV_IOCTL, err, count); }

int QuickRadio::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

int QuickRadio::handle_ioctl(unsigned long req, void* arg) {
  std::lock_guard<std::mutex> lk(mu_);
  // Counts every request that gets here, including those refused below.
  requests_++;
  if (int err = hu_dev_take_fault(path_.c_str(), HU_DEV_IOCTL, req)) {
    errno = err;
    return -1;
  }
  // The number is checked before the argument, so an unknown request with a null argument gives
  // ENOTTY here, where the settings store gives EFAULT.
  if (req != kState) {
    errno = ENOTTY;
    return -1;
  }
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  *static_cast<uint8_t*>(arg) = state_;
  return 0;
}

// ---- sound card ----

BoardCard::BoardCard(unsigned number) : hu::alsa::Card(number, "dsp-board") {
  // The last argument is the index of the starting value, 0 when left out: DSP_RESET starts at
  // High and DSP_BOOT_STATUS at Ready, so the board looks booted from the start.
  add_enum("DSP_RESET", {"Low", "High"}, 1);
  add_enum("DSP_FASTMUTE", {"Off", "On"});
  add_enum("DSP_BOOT_STATUS", {"Busy", "Ready"}, 1);
  add_enum("DSP_AMP_CLIP_IND", {"Normal", "Clip"});
  add_enum("AMP", {"Standby", "Mute", "Normal"});
  add_enum("PRE_AMP", {"Normal", "Mute"}, 1);
}

}  // namespace hu::sim
