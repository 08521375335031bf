#pragma once
// Shared helpers of the board policy.
#include <dspboard/dspboard.h>

#include <android/log.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace krv {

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
// One read attempt: 0 on success; otherwise the failure was logged under tag.
int read_record_once(uint8_t* rec, const char* tag);
// Up to 100 attempts, 10 ms apart; `retry_line` (may be null) is logged before
// each further attempt. 0 on success, -1 after the last failure.
int read_record(uint8_t* rec, const char* tag, const char* retry_line);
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

void wait_ms(int ms);

// Output-pair gain by crossover level 0-12.
int xover_gain(int level);

}  // namespace krv
