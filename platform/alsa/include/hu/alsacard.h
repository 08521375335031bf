#pragma once
// Simulated sound cards behind the tinyalsa stand-in. A card registers itself
// under its number for its lifetime; mixers opened on that number see its
// controls. Every set through the mixer is recorded in order (and optionally
// appended to a host log file). The card is the one model of a sound card on
// the host: further device kinds (PCM devices) join it as members.
#include <cstdint>
#include <pthread.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hu::alsa {

struct MixerSet {
  std::string control;
  std::string value;
  bool operator==(const MixerSet&) const = default;
};


// A simulated PCM device of a card (capture and playback streams). Samples
// are 16-bit, or 32-bit words on a stream opened with PCM_FORMAT_S32_LE
// (other formats are not ready); frames are interleaved over the opened
// channel count. Streams are indexed by kCapture / kPlayback.
class PcmDevice {
 public:
  static constexpr int kPlayback = 0;
  static constexpr int kCapture = 1;

  // Capture sources. A generator fills `n` interleaved samples starting at
  // frame `pos` of the stream.
  using Generator = std::function<void(int16_t* out, size_t frames, unsigned channels, uint64_t pos)>;
  // Mono samples, repeated on every channel; silence after the end.
  void capture_samples(std::vector<int16_t> mono);
  // A 16-bit source on a 32-bit stream fills each word's high half.
  void capture_generator(Generator g);
  // 32-bit words; a 16-bit stream gets each word's high half.
  using Generator32 = std::function<void(int32_t* out, size_t frames, unsigned channels, uint64_t pos)>;
  void capture_generator32(Generator32 g);
  // Echo path: the left channel of `playback_device`'s recorded playback on
  // this card, delayed by `delay` frames and convolved with `impulse`, plus
  // the mono `near_end` (silence after its end).
  void capture_echo(unsigned playback_device, unsigned delay, std::vector<double> impulse,
                    std::vector<int16_t> near_end);

  // The next `opens` opens of a stream give a PCM that is not ready.
  void not_ready_for(int stream, int opens);
  // Transfer number `index` (0-based, counted per stream over all opens)
  // returns -err (or flags an underrun); a chosen error is not transferred.
  void fail_transfer(int stream, uint64_t index, int err);
  void underrun_at(int stream, uint64_t index);
  // The device goes away (err: what its transfers now fail with, e.g. ENODEV)
  // or comes back (0). While gone every transfer of a stream opened before
  // fails with -err at once, unpaced, as a vanished driver answers, and every
  // open gives a PCM that is not ready.
  void set_gone(int err);
  // Paced: each open stream moves frames at its rate on the clock seam (a
  // transfer returns when the stream's frames since its open are due).
  void set_paced(bool on);

  // Recorded playback (interleaved; of 32-bit words the high halves). Only
  // streams of the first recorded stream's channel count and sample size
  // are recorded.
  std::vector<int16_t> played() const;
  unsigned played_channels() const;
  unsigned played_bits() const;  // 16 or 32 (0: nothing played yet)
  // The 32-bit words as written (32-bit playback only).
  std::vector<int32_t> played_words() const;
  uint64_t transfers(int stream) const;
  int opens(int stream) const;          // opens so far (ready or not)
  bool is_open(int stream) const;
  unsigned open_flags(int stream) const;  // flags of the last open
  // Configuration of the last open of a stream.
  struct OpenConfig {
    unsigned channels = 0, rate = 0, period_size = 0, period_count = 0, bits = 0;
  };
  OpenConfig open_config(int stream) const;
  void on_config(int stream, const OpenConfig& c);

  // tinyalsa side.
  struct Opened {
    unsigned channels;
    unsigned rate;
    unsigned bits;  // 16 or 32
    const int64_t* start_ns;  // pacing: the open's start and frames moved so far
    uint64_t* frames;
    // A paced transfer waits on wake under wake_mu; a stop of the stream
    // (*stopped set, wake signalled) ends it with -EBADFD. Null: not stoppable.
    pthread_mutex_t* wake_mu = nullptr;
    pthread_cond_t* wake = nullptr;
    const bool* stopped = nullptr;
  };
  // false: not ready (*err, when given: the errno of a gone device, else 0).
  bool on_open(int stream, unsigned flags, int* err = nullptr);
  void on_close(int stream);
  // Moves `frames` frames; 0, or -errno. Sets *underrun when one was chosen.
  int transfer(int stream, void* data, size_t frames, const Opened& o, bool* underrun);

  explicit PcmDevice(class Card* card) : card_(card) {}

 private:
  void fill_capture(void* out, size_t frames, const Opened& o, uint64_t pos);
  void fill_capture16(int16_t* out, size_t frames, const Opened& o, uint64_t pos);
  class Card* card_;
  mutable std::mutex mu_;
  Generator gen_;
  Generator32 gen32_;
  bool echo_ = false;
  unsigned echo_dev_ = 0, echo_delay_ = 0;
  std::vector<double> impulse_;
  std::vector<int16_t> near_;
  std::vector<int16_t> played_;
  std::vector<int32_t> played_words_;
  unsigned played_channels_ = 0;
  unsigned played_bits_ = 0;
  int not_ready_[2] = {0, 0};
  std::map<uint64_t, int> fail_[2];
  std::map<uint64_t, bool> underrun_[2];
  bool paced_ = false;
  int gone_ = 0;
  uint64_t transfers_[2] = {0, 0};
  uint64_t capture_pos_ = 0;
  int opens_[2] = {0, 0};
  int open_now_[2] = {0, 0};
  unsigned flags_[2] = {0, 0};
  OpenConfig config_[2];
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

  // PCM device `device` (made on first use; stays until the card goes).
  PcmDevice& pcm(unsigned device);
  // The device when it was made, else nullptr (opens then go to alsa-lib).
  PcmDevice* find_pcm(unsigned device);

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
  std::map<unsigned, std::unique_ptr<PcmDevice>> pcms_;
};

// The card registered under a number, or nullptr.
Card* card(unsigned number);

}  // namespace hu::alsa
