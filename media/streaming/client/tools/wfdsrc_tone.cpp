// sim-wfd-tone: sends a sine tone (48 kHz, stereo, 16 bit) to the Wi-Fi
// Display source through InterfaceClient, one 20 ms frame per 20 ms, each
// when its 20 ms are due, as a client clocked by its sound card sends.
#include <InterfaceClient.h>
#include <binder/ProcessState.h>
#include <hu/clock.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace android;

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  double freq = argc > 2 ? atof(argv[2]) : 1000.0;
  ProcessState::self()->startThreadPool();
  sp<InterfaceClient> client = new InterfaceClient();
  constexpr int kRate = 48000, kFrame = kRate / 50;
  std::vector<int16_t> pcm(kFrame * 2);
  int frames = static_cast<int>(seconds * 50), sent = 0, refused = 0;
  int64_t n = 0;
  const int64_t start = hu_clock_monotonic_ns();
  for (int f = 0; f < frames; f++) {
    for (int i = 0; i < kFrame; i++, n++) {
      int16_t v = static_cast<int16_t>(12000 * sin(2 * M_PI * freq * static_cast<double>(n) / kRate));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    int r = client->WriteAudioFrame(reinterpret_cast<const uint8_t*>(pcm.data()),
                                    static_cast<unsigned>(pcm.size() * 2), static_cast<unsigned>(f * 20), nullptr);
    (r == 0 ? sent : refused)++;
    hu_sleep_ns(start + (int64_t)(f + 1) * 20000000 - hu_clock_monotonic_ns());
  }
  printf("tone %.0f Hz: %d frames sent, %d refused\n", freq, sent, refused);
  return refused == 0 ? 0 : 1;
}
