#pragma once
// Shared helpers of the board policy.
#include <dspboard/dspboard.h>
#include <hu/callgate.h>

#include <android/log.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace krv {

// What krv500_d3_open and krv500_alsa_mixer_open allocate: the caller's
// record behind the gate its close waits at. A close from another thread
// marks it (a call that starts from then on is refused with what a missing
// record gets), ends the pauses of the calls in progress and frees the
// record once the last one has left.
struct Board {
  hu_call_gate gate;
  pthread_mutex_t mu;  // the pauses' lock
  pthread_cond_t wake;
  // Set (under mu) by krv500_d3_shutdown: the calls stop and are refused as
  // in a close, but the record stays until krv500_d3_close.
  int stopping;
  krv500_d3_dev dev;
};
struct Mixer {
  hu_call_gate gate;
  krv500_mixer m;
};
inline Board* board_of(const krv500_d3_dev* dev) {
  return reinterpret_cast<Board*>(const_cast<char*>(reinterpret_cast<const char*>(dev)) - offsetof(Board, dev));
}
inline hu_call_gate* gate_of(const krv500_d3_dev* dev) { return dev ? &board_of(dev)->gate : nullptr; }
inline hu_call_gate* gate_of(const krv500_mixer* m) {
  if (!m) return nullptr;
  auto* x = reinterpret_cast<Mixer*>(const_cast<char*>(reinterpret_cast<const char*>(m)) - offsetof(Mixer, m));
  return &x->gate;
}

// One call's stay on its record; a null record goes on to the call's own
// check.
using Call = hu::GateCall;

// The board's close (or its shutdown) has begun: a call in progress stops
// where it would pause and answers kNoDevice.
inline bool closing(const krv500_d3_dev* dev) {
  if (!dev) return false;
  const Board* b = board_of(dev);
  return hu_call_gate_closing(&b->gate) != 0 || __atomic_load_n(&b->stopping, __ATOMIC_ACQUIRE) != 0;
}
inline bool closing(const krv500_mixer*) { return false; }

#define KRV_CALL(rec, refused)                  \
  ::krv::Call krv_call_(::krv::gate_of(rec)); \
  if (!krv_call_ || ::krv::closing(rec)) return refused

inline constexpr const char* kTagDev = "dirana_dev";
inline constexpr const char* kTagVol = "libdspchip_volume";
inline constexpr const char* kTagRoute = "libdspchip_route";
inline constexpr const char* kTagBoard = "libdspboard";

inline constexpr int kStream = 32;
inline constexpr int kNav = 0xAC00;
inline constexpr int kPhone = 0xAC01;
inline constexpr int kMode_MUTE = 1, kMode_NORMAL = 2, kMode_DUCKING = 3, kMode_MAIN_DUCKING = 4, kMode_MAIN_MUTE = 5;

inline constexpr int kNoDevice = -19;
inline constexpr int kInvalid = -22;

#define KRV_LOG(prio, tag, ...) __android_log_print(prio, tag, __VA_ARGS__)
#define KRV_I(tag, ...) KRV_LOG(ANDROID_LOG_INFO, tag, __VA_ARGS__)
#define KRV_E(tag, ...) KRV_LOG(ANDROID_LOG_ERROR, tag, __VA_ARGS__)
#define KRV_V(tag, ...) KRV_LOG(ANDROID_LOG_VERBOSE, tag, __VA_ARGS__)
#define KRV_D(tag, ...) KRV_LOG(ANDROID_LOG_DEBUG, tag, __VA_ARGS__)

// The library's own printers (standard output and error until the open
// switches them to the log).
extern d3_printer print_info;
extern d3_printer print_error;
void switch_printers_to_log();

// Settings record access.
inline constexpr size_t kRecordSize = 384;
// Up to 100 attempts, 10 ms apart; `retry_line` (may be null) is logged before
// each further attempt, and each kind of failure under tag, each folded into
// its first line and one with the count. 0 on success, -1 after the last
// failure or once the board's close has begun.
int read_record(krv500_d3_dev* dev, uint8_t* rec, const char* tag, const char* retry_line);
// Replaces out-of-range sound bytes by their neutral values and logs each.
void sanitize_record(uint8_t* rec, const char* tag);

// Mute reasons (add mutes only from an empty mask, remove unmutes only when
// the reason was the last one).
int main_mute_add(krv500_d3_dev* dev, int bit);
int main_mute_remove(krv500_d3_dev* dev, int bit);
int six_mute_add(krv500_d3_dev* dev, int bit);
int six_mute_remove(krv500_d3_dev* dev, int bit);

// Pre-amplifier writes; -19 without a pre-amplifier handle.
int preamp_main(krv500_d3_dev* dev, const uint8_t* vol6);
int preamp_ext1(krv500_d3_dev* dev, int level);
int preamp_ext2(krv500_d3_dev* dev, int level);
int preamp_ext_mix(krv500_d3_dev* dev, int on);

// Mixer: current text ("" when the control is missing).
std::string mixer_get(krv500_d3_dev* dev, const char* control);
int mixer_set(krv500_d3_dev* dev, const char* control, const char* value);

// Pauses ms milliseconds; false when the board's close has begun (before or
// during the pause): the call then stops and answers kNoDevice.
bool wait_ms(krv500_d3_dev* dev, int ms);
// A pause outside any board call (the settings store's retries).
void wait_ms(int ms);

// Output-pair gain by crossover level 0-12.
int xover_gain(int level);

}  // namespace krv
