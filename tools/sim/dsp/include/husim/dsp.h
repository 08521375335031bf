#pragma once
// Models of the audio DSP (address 0x1C) and the pre-amplifier (0x40) for the
// simulated I2C adapter, a sysfs GPIO fixture, and a one-call install of the
// board's two adapters for the bench.
#include <husim/i2c.h>

#include <functional>
#include <set>
#include <string>

namespace hu::sim {

// DSP memory and registers. A write message whose first byte is 0xD0 or
// above carries a 24-bit memory address, then words: 3 bytes where address
// bits 12-15 are zero, else 2 bytes; the address increments per word. A bare
// address sets the read pointer. Shorter or lower messages are register
// writes (register byte and data). Writing a count of 1-15 to 0xF40093 copies
// that many words from the buffer at 0xF44039 to the coefficient target held
// at 0xF40092; larger values there are command codes.
class DspModel : public I2cDevice {
 public:
  static constexpr uint16_t kAddress = 0x1C;
  DspModel();

  int write(const uint8_t* data, size_t len) override;
  int read(uint8_t* data, size_t len) override;

  // No acknowledge on any message (a DSP that does not answer).
  void set_silent(bool silent);
  uint32_t word(uint32_t addr) const;
  void set_word(uint32_t addr, uint32_t value);
  void set_gpio_levels(uint32_t levels);
  // Coefficient memory filled by uploads.
  std::vector<uint16_t> coef(uint32_t target, size_t n) const;
  struct Upload {
    uint32_t target;
    std::vector<uint16_t> words;
  };
  // What was written, the newest of each kind (see set_record_limit).
  std::vector<Upload> uploads() const;
  std::vector<uint32_t> commands() const;
  std::vector<std::vector<uint8_t>> registers() const;  // register writes in order
  void set_record_limit(size_t n);

  // Back at its power-on state (a brown-out): memory, coefficients and
  // registers as the chip starts; the records of uploads, commands and
  // register writes are kept. The chip keeps every word written until then.
  void power_on();
  // What the chip holds, for comparing two chips: data memory and
  // coefficient memory (words that read 0 left out) and the last data of
  // each register, without what only passes through (the upload buffer,
  // target and command words, the run-check words, the GPIO read request).
  struct State {
    std::map<uint32_t, uint32_t> mem;
    std::map<uint32_t, uint16_t> coef;
    // Key: the register byte, and the item byte of the three- and four-byte forms.
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> regs;
    bool operator==(const State&) const = default;
  };
  State state() const;

 private:
  void reset_locked();
  mutable std::mutex mu_;
  bool silent_ = false;
  std::map<uint32_t, uint32_t> mem_;
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> reg_file_;
  std::map<uint32_t, uint16_t> coef_;
  Record<Upload> uploads_;
  Record<uint32_t> commands_;
  Record<std::vector<uint8_t>> regs_;
  uint32_t gpio_levels_ = 0;
  uint32_t read_ptr_ = 0;
  bool read_gpio_ = false;
};

// Pre-amplifier: records register writes (register byte first; the newest,
// see set_record_limit).
class PreampModel : public I2cDevice {
 public:
  static constexpr uint16_t kAddress = 0x40;
  int write(const uint8_t* data, size_t len) override;
  int read(uint8_t* data, size_t len) override;
  std::vector<std::vector<uint8_t>> writes() const;
  void set_record_limit(size_t n);
  // Last data bytes written to a register (empty if never).
  std::vector<uint8_t> reg(uint8_t r) const;
  std::map<uint8_t, std::vector<uint8_t>> regs() const;

 private:
  mutable std::mutex mu_;
  Record<std::vector<uint8_t>> writes_;
  std::map<uint8_t, std::vector<uint8_t>> regs_;
};

// "/sys/class/gpio/export" under the path root: writing "N\n" for an
// available line creates gpioN/direction ("in\n") and gpioN/value ("0\n");
// other numbers fail with EINVAL, an exported one with EBUSY.
class SysfsGpio {
 public:
  explicit SysfsGpio(std::set<int> available);
  ~SysfsGpio();
  SysfsGpio(const SysfsGpio&) = delete;
  SysfsGpio& operator=(const SysfsGpio&) = delete;

  // Creates an exported line's files directly.
  static void prepare(int gpio, const std::string& direction = "in\n", const std::string& value = "0\n");
  static std::string read_file(int gpio, const char* file);
  int export_writes() const;

  int handle_write(const void* buf, size_t n);

 private:
  mutable std::mutex mu_;
  std::set<int> available_;
  std::set<int> exported_;
  int writes_ = 0;
};

// The board's two adapters: DSP on "/dev/i2c-0", pre-amplifier on "/dev/i2c-1".
struct Board {
  Board();
  I2cAdapter dsp_bus{"/dev/i2c-0"};
  I2cAdapter preamp_bus{"/dev/i2c-1"};
  DspModel dsp;
  PreampModel preamp;

  // The DSP browns out: at the first transfer `match` picks (the next one
  // when null) it is back at its power-on state and refuses that transfer
  // and the next refused-1 (no acknowledge, EREMOTEIO). With refused 0 it
  // only starts afresh, between two transfers, refusing none.
  void brown_out(int refused, std::function<bool(const std::vector<I2cMessage>&)> match = nullptr);

  // Both adapters' transcripts and both chips' records keep the newest n.
  void set_record_limit(size_t n);

  // What both chips hold (the pre-amplifier: the last data of each register).
  struct State {
    DspModel::State dsp;
    std::map<uint8_t, std::vector<uint8_t>> preamp;
    bool operator==(const State&) const = default;
  };
  State state() const;
};

// The values where two boards differ, one line each ("mem F4409C: 7FF / 0"),
// at most `limit` lines and a count of the rest; empty when equal.
std::vector<std::string> differences(const Board::State& a, const Board::State& b, size_t limit = 20);

}  // namespace hu::sim

extern "C" {
// Installs one process-wide Board with the settings store, the quick-radio
// device, the sound card 0 and the board control device (idempotent); each
// transfer, store request, mixer set and control call is appended as
// a text line to `log_host_path` when it is not null, and not kept
// otherwise: they live as long as the daemon. 0 on success.
int hu_sim_dsp_install(const char* log_host_path);
}
namespace hu::sim {
class SettingsStore;
}
// The installed board and settings store (null before the install).
hu::sim::Board* hu_sim_dsp_board();
hu::sim::SettingsStore* hu_sim_dsp_store();
