// A hands-free call with the real canceller, loaded by name: the phone's voice
// on device 2 is played on device 0, comes back through a room into the
// microphone with a near-end talker, and what reaches the phone is measured.
#include <dlfcn.h>
#include <hu/alsacard.h>
#include <hu/logcapture.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "BTHardwareInterface.h"
#include "call_test_util.h"
#include "echo_scene.h"

namespace {

using hu::alsa::Card;
using hu::alsa::PcmDevice;

double energy(const std::vector<double>& v, double t0, double t1) {
  double e = 0;
  for (size_t i = (size_t)(t0 * 16000); i < (size_t)(t1 * 16000) && i < v.size(); i++) e += v[i] * v[i];
  return e;
}

TEST(HandsFreeCall, CancellerReducesTheEchoAndKeepsTheNearTalker) {
  void* lib = dlopen(SCOPCM_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Create = android::BTHardwareInterface* (*)();
  auto create = reinterpret_cast<Create>(dlsym(lib, "createBTHardware"));
  ASSERT_NE(create, nullptr);

  static const aectest::Scene scene;
  hu::VirtualClock clock;
  Card card(0);
  card.pcm(2).capture_samples(scene.far);
  // The device's own latency: its alignment drops the first 42 ms of microphone.
  constexpr unsigned kLatency = 672 + 16;
  card.pcm(0).capture_echo(0, kLatency, aectest::room(16000, 6.0), scene.near_clean);
  card.pcm(0).set_paced(true);
  card.pcm(2).set_paced(true);
  {
    android::sp<android::BTHardwareInterface> dev(create());
    const int64_t opened = hu_clock_monotonic_ns();
    ASSERT_EQ(dev->open(), 0);
    const uint64_t passes = (uint64_t)(8.2 * 16000 / 512);
    ASSERT_TRUE(calltest::pump(clock, [&] { return card.pcm(2).transfers(PcmDevice::kPlayback) >= passes; }, 8, 2,
                                calltest::periods_due(card.pcm(2), opened, 32000000)));
    ASSERT_EQ(calltest::pumped(clock, [&] { return dev->close(); }), 0);
  }
  // What the phone hears (left channel), against the microphone's parts.
  const auto played = card.pcm(2).played();
  std::vector<double> out(played.size() / 2), echo(scene.n, 0.0), near(scene.n, 0.0);
  for (size_t i = 0; i < out.size(); i++) out[i] = played[2 * i];
  for (size_t i = kLatency; i < scene.n; i++) echo[i] = scene.echo[i - kLatency];
  for (size_t i = 0; i < scene.n; i++) near[i] = scene.near_clean[i];
  // The output lags the microphone by about the alignment and one pass;
  // windows of seconds make that immaterial.
  const double erle = 10 * std::log10(energy(echo, 3.2, 5.8) / std::max(1.0, energy(out, 3.2, 5.8)));
  const double kept = 10 * std::log10(energy(out, 6.4, 7.8) / energy(near, 6.4, 7.8));
  printf("echo reduction after 3 s of far-end speech: %.1f dB; near-end talker kept at %.1f dB\n", erle, kept);
  EXPECT_GE(erle, 15.0);
  EXPECT_GE(kept, -6.0);
  dlclose(lib);
}

}  // namespace
