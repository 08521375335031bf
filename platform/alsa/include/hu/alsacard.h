#pragma once
// Simulated sound cards behind the tinyalsa stand-in. A card registers itself
// under its number for its lifetime; mixers opened on that number see its
// controls. Every set through the mixer is recorded in order (and optionally
// appended to a host log file). The card is the one model of a sound card on
// the host: further device kinds (PCM devices) join it as members.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hu::alsa {

struct MixerSet {
  std::string control;
  std::string value;
  bool operator==(const MixerSet&) const = default;
};

class Card {
 public:
  // Registers the card under `number` (replacing an earlier one).
  explicit Card(unsigned number, std::string name = "hu-sim");
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  unsigned number() const { return number_; }
  const std::string& name() const { return name_; }

  // An enumerated control with its texts, starting at texts[initial].
  void add_enum(const std::string& control, std::vector<std::string> texts, unsigned initial = 0);
  // Current text of a control ("" when there is no such control).
  std::string value(const std::string& control) const;
  // Changes a control from the driver's side (not recorded).
  bool set_value(const std::string& control, const std::string& text);

  std::vector<MixerSet> sets() const;
  void clear_sets();
  void set_log_file(const std::string& host_path);

  // Fault injection: the next `count` sets through a mixer fail with -err;
  // opens fail with errno err while set (0 clears).
  void fail_next_set(int err, int count = 1);
  void fail_open(int err);
  int open_mixers() const;

  // Mixer-side entry points (used by the tinyalsa stand-in).
  struct Control {
    std::string name;
    std::vector<std::string> texts;
    unsigned current = 0;
  };
  int on_mixer_open();
  void on_mixer_close();
  Control* find(const std::string& control);
  int mixer_set(Control* c, const std::string& text);
  std::mutex& mutex() const { return mu_; }

 private:
  unsigned number_;
  std::string name_;
  mutable std::mutex mu_;
  std::vector<Control*> controls_;  // stable addresses for handed-out mixer controls
  std::vector<MixerSet> sets_;
  std::string log_file_;
  int fail_sets_ = 0;
  int fail_set_err_ = 0;
  int fail_open_err_ = 0;
  int opens_ = 0;
};

// The card registered under a number, or nullptr.
Card* card(unsigned number);

}  // namespace hu::alsa
