#pragma once
// A stream's sample rate, channel count and picture size as a file can truly
// have them. A figure outside (not positive, no number, past the player's
// 32-bit word or what a decoder takes) reads 0, unknown: unlike a duration,
// a saturated rate or size would pass for a real one.
#include <cstdint>
#include <type_traits>

namespace dmxfig {

// A decoder's sample rate is a signed 32-bit number.
constexpr uint64_t kMaxSampleRate = INT32_MAX;
// No decoder opens for more channels than this.
constexpr uint64_t kMaxChannels = 512;
// No coding format codes a picture side above 16 bits' worth.
constexpr uint64_t kMaxPictureSide = 65536;

// A whole figure of any integer field; a negative one is no figure.
template <typename T>
  requires std::is_integral_v<T>
uint32_t within(T v, uint64_t max) {
  if constexpr (std::is_signed_v<T>)
    if (v < 0) return 0;
  return v >= 1 && (uint64_t)v <= max ? (uint32_t)v : 0;
}

template <typename T>
  requires std::is_integral_v<T>
uint32_t sample_rate(T v) {
  return within(v, kMaxSampleRate);
}
// A floating-point rate counts in whole hertz; NaN compares false.
inline uint32_t sample_rate(double v) { return v >= 1 && v < (double)kMaxSampleRate + 1 ? (uint32_t)v : 0; }
template <typename T>
  requires std::is_integral_v<T>
uint32_t channels(T v) {
  return within(v, kMaxChannels);
}
template <typename T>
  requires std::is_integral_v<T>
uint32_t picture_side(T v) {
  return within(v, kMaxPictureSide);
}

}  // namespace dmxfig
