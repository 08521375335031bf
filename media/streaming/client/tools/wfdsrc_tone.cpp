// sim-wfd-tone: sends a sine tone (48 kHz, stereo, 16 bit) to the Wi-Fi
// Display source through InterfaceClient in frames of FRAME_MS (default
// 10 ms), each when its time is due, as a client clocked by its sound card
// sends. Says how far behind its own clock its writes fell (a source that
// holds up the calls shows there). SIGTERM or SIGINT ends the tone early, as
// its time ending does.
//   sim-wfd-tone [SECONDS [HZ [FRAME_MS]]]
#include <InterfaceClient.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <hu/clock.h>
#include <hu/leavesignal.h>
#include <hu/usage.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace android;

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-wfd-tone [SECONDS [HZ [FRAME_MS]]]\n"
      "Sends a sine tone of HZ (default 1000) for SECONDS (default 2) to the Wi-Fi\n"
      "Display source in frames of FRAME_MS (1-682, default 10), each when due, and\n"
      "says how far behind its own clock its writes fell. SIGTERM or SIGINT ends it early.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 4) return hu_usage_unexpected(argv[0], argv[4], kUsage);
  double values[3] = {2.0, 1000.0, 10};
  for (int i = 1; i < argc; i++) {
    char* end = nullptr;
    values[i - 1] = strtod(argv[i], &end);
    if (end == argv[i] || *end || !(values[i - 1] > 0 && values[i - 1] <= 24000)) {
      fprintf(stderr, "sim-wfd-tone: '%s' is not a positive number\n", argv[i]);
      return 2;
    }
  }
  double seconds = values[0];
  double freq = values[1];
  int frame_ms = static_cast<int>(values[2]);
  constexpr int kRate = 48000;
  // The client library takes at most 131072 bytes (682 ms) per frame.
  if (frame_ms < 1 || frame_ms > 682) {
    fprintf(stderr, "sim-wfd-tone: FRAME_MS must be 1-682\n");
    return 2;
  }
  // Without the source every frame would be refused: say so at once.
  if (defaultServiceManager()->checkService(String16("qvr.wfd.source")) == nullptr) {
    fprintf(stderr, "sim-wfd-tone: no \"qvr.wfd.source\" registered\n");
    return 1;
  }
  hu::test::leave_on_signal();
  ProcessState::self()->startThreadPool();
  sp<InterfaceClient> client = new InterfaceClient();
  const int samples = kRate * frame_ms / 1000;
  std::vector<int16_t> pcm((size_t)samples * 2);
  int frames = static_cast<int>(seconds * 1000 / frame_ms), sent = 0, refused = 0;
  int64_t n = 0, behind_most = 0;
  const int64_t start = hu_clock_monotonic_ns();
  for (int f = 0; f < frames && !hu::test::g_leave_asked.load(); f++) {
    for (int i = 0; i < samples; i++, n++) {
      int16_t v = static_cast<int16_t>(12000 * sin(2 * M_PI * freq * static_cast<double>(n) / kRate));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    int64_t due = start + (int64_t)f * frame_ms * 1000000;
    behind_most = std::max(behind_most, hu_clock_monotonic_ns() - due);
    int r = client->WriteAudioFrame(reinterpret_cast<const uint8_t*>(pcm.data()),
                                    static_cast<unsigned>(pcm.size() * 2), static_cast<unsigned>(f * frame_ms), nullptr);
    (r == 0 ? sent : refused)++;
    hu::test::hold_until(due + (int64_t)frame_ms * 1000000);
  }
  printf("tone %.0f Hz: %d frames of %d ms sent, %d refused; writes at most %.1f ms behind the client's clock\n",
         freq, sent, frame_ms, refused, (double)behind_most / 1e6);
  return refused == 0 ? 0 : 1;
}
