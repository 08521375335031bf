#pragma once
// The rest of the simulated DSP board around the chips: the settings store
// "/dev/fts", the quick-radio device "/dev/q-radio" (both ioctl-only) and the
// board's sound card with its six mixer controls.
#include <hu/alsacard.h>
#include <husim/record.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hu::sim {

// Settings store: 0x3001 copies the 384-byte record out, 0x3000 takes a new
// one, 0x8000 answers the hardware version as an int. Opens, requests and bad
// letters can be injected for a number of attempts.
class SettingsStore {
 public:
  static constexpr unsigned long kRead = 0x3001;
  static constexpr unsigned long kWrite = 0x3000;
  static constexpr unsigned long kHwVersion = 0x8000;
  static constexpr size_t kSize = 384;
  using Record = std::array<uint8_t, kSize>;

  // A valid record with neutral sound settings ("AVN", tone 14, balance and
  // fader 15, crossover levels 12, chime 3).
  static Record neutral_record();

  explicit SettingsStore(std::string path = "/dev/fts");
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  Record record() const;
  void set_record(const Record& r);
  void set_byte(size_t offset, uint8_t value);
  uint8_t byte(size_t offset) const;
  void set_hw_version(int v);

  // The next `count` opens fail with ENOENT.
  void fail_opens(int count);
  // The next `count` requests of this number fail with errno err.
  void fail_requests(unsigned long request, int err, int count);
  // The next `count` reads return the record with its first byte changed.
  void bad_letters(int count);

  int opens_total() const;
  // Request numbers in order (the newest, see set_record_limit).
  std::vector<unsigned long> requests() const;
  void set_record_limit(size_t n);
  int writes() const;  // successful 0x3000 requests
  void clear();
  void set_log_file(const std::string& host_path);

  void* handle_open();
  int handle_ioctl(unsigned long req, void* arg);

 private:
  std::string path_;
  mutable std::mutex mu_;
  Record rec_;
  int hw_version_ = 0xC3;
  int bad_letters_ = 0;
  int opens_total_ = 0;
  int writes_ = 0;
  ::hu::sim::Record<unsigned long> requests_;
  std::string log_file_;
};

// Quick-radio device: 0x1001 answers the one-byte state.
class QuickRadio {
 public:
  static constexpr unsigned long kState = 0x1001;
  explicit QuickRadio(std::string path = "/dev/q-radio");
  ~QuickRadio();
  QuickRadio(const QuickRadio&) = delete;
  QuickRadio& operator=(const QuickRadio&) = delete;

  void set_state(uint8_t s);
  void fail_next(int err, int count = 1);
  // Missing node: opens fail with ENOENT (open descriptors with ENODEV)
  // until plugged again.
  void unplug();
  void plug();
  int requests() const;

  int handle_ioctl(unsigned long req, void* arg);

 private:
  std::string path_;
  mutable std::mutex mu_;
  uint8_t state_ = 0;
  int requests_ = 0;
};

// The board's sound card: "DSP_RESET", "DSP_FASTMUTE", "DSP_BOOT_STATUS",
// "DSP_AMP_CLIP_IND", "AMP" (Standby, Mute, Normal; starts at Standby) and
// "PRE_AMP" (Normal, Mute; starts at Mute).
class BoardCard : public hu::alsa::Card {
 public:
  explicit BoardCard(unsigned number = 0);
};

}  // namespace hu::sim
