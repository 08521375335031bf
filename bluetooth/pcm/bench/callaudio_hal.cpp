// A small audio HAL for the bench run: loads the hands-free and VoIP device
// libraries by name and drives them on the simulated card 0 in real time.
#include <dlfcn.h>
#include <hu/alsacard.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/usage.h>
#include <husim/clockctrl.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "BTHardwareInterface.h"
#include "VoipHardwareInterface.h"
#include "echo_scene.h"

using hu::alsa::Card;
using hu::alsa::PcmDevice;

namespace {

// Beside the program's lib/ folder, as installed; the bare name otherwise.
void* load(const char* name) {
  char exe[4096];
  // readlink writes no terminator, so one byte of the buffer is held back for the zero set below.
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) {
    exe[len] = 0;
    std::string path(exe);
    // Cutting at the last slash leaves the program's folder: /opt/x/bin/sim gives
    // /opt/x/bin/../lib/ plus the name.
    path = path.substr(0, path.rfind('/')) + "/../lib/" + name;
    if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  // Reached when the program's path can't be read or the library doesn't load from there. The
  // loader then searches its usual places, and a caller's dlerror reports this second attempt.
  return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

// Sums the squares over the half-open range [a, b), stopping early at the end of a shorter vector.
double energy(const std::vector<double>& v, size_t a, size_t b) {
  double e = 0;
  for (size_t i = a; i < b && i < v.size(); i++) e += v[i] * v[i];
  return e;
}

// Runs one call with a synthetic talker as the phone's signal and its simulated echo at the
// microphone, then compares what went back to the phone with the same echo computed here. Returns
// 0 only when the reduction is above 10 dB.
int handsfree(Card& card, double seconds) {
  void* lib = load("libscopcm.so");
  if (!lib) {
    fprintf(stderr, "libscopcm: %s\n", dlerror());
    return 1;
  }
  auto create = reinterpret_cast<android::BTHardwareInterface* (*)()>(dlsym(lib, "createBTHardware"));
  // One channel at 16 kHz: the default 4 seconds make 64000 samples.
  const size_t n = (size_t)(seconds * 16000);
  const auto far = aectest::talker(n, 16000, 1, 130, 4000, {{0.0, seconds}});
  std::vector<int16_t> far16(n);
  for (size_t i = 0; i < n; i++) far16[i] = aectest::to16(far[i]);
  const auto room = aectest::room(16000, 6.0);
  const unsigned latency = 688;
  card.pcm(2).capture_samples(far16);
  card.pcm(0).capture_echo(0, latency, room, {});
  card.pcm(0).set_paced(true);
  card.pcm(2).set_paced(true);
  hu::LogCapture log;
  {
    // The inner block drops this reference before dlclose below; the object's code, its destructor
    // included, lives in the library and must still be mapped then.
    android::sp<android::BTHardwareInterface> dev(create());
    const int opened = dev->open();
    printf("hands-free: open %d, S = %d bytes\n", opened, dev->getPcmBufferSize());
    while (card.pcm(2).transfers(PcmDevice::kPlayback) * 512 < n) hu_msleep(20);
    printf("hands-free: close %d\n", dev->close());
  }
  const auto played = card.pcm(2).played();
  std::vector<double> out(played.size() / 2), echo(n, 0.0);
  // Device 2's playback is interleaved stereo, so every second value, the left one, gives one
  // sample per frame.
  for (size_t i = 0; i < out.size(); i++) out[i] = played[2 * i];
  // Rebuilds the echo as the far end convolved with the room response and delayed by the latency.
  // The first 688 samples stay zero, and echo[688] is room[0] * far16[0]; the bound on k keeps the
  // index into far16 from going below zero.
  for (size_t i = latency; i < n; i++) {
    double acc = 0;
    for (size_t k = 0; k < room.size() && k <= i - latency; k++) acc += room[k] * far16[i - latency - k];
    echo[i] = acc;
  }
  size_t silent = 0;
  while (silent < out.size() && out[silent] == 0) silent++;
  // Only the second half is measured, which leaves the first for the canceller to adapt: of 64000
  // samples, those from 32000 on.
  const size_t a = n / 2, b = n;
  // The floor of 1.0 keeps the division finite when the output is all zeros. A tenfold drop in
  // energy reads as 10 dB.
  const double erle = 10 * std::log10(energy(echo, a, b) / std::max(1.0, energy(out, a, b)));
  printf("hands-free: %zu frames to the phone (%zu of silence before the first canceller output), "
         "%zu frames played to the loudspeaker\n",
         out.size(), silent, card.pcm(0).played().size() / 2);
  printf("hands-free: echo reduction over the second half: %.1f dB\n", erle);
  // The PlayThread counts the periods it dropped while the canceller was behind.
  unsigned long dropped = 0;
  // The number is parsed from just after the first space of each message. Without a space, npos +
  // 1 wraps to 0 and parsing starts at the beginning.
  for (const auto& e : log.find("periods of far end and microphone dropped", "BTHardwareStub"))
    dropped += strtoul(e.text.c_str() + e.text.find(' ') + 1, nullptr, 10);
  printf("hands-free: periods dropped while the canceller was behind: %lu\n", dropped);
  dlclose(lib);
  return erle > 10 ? 0 : 1;
}

int voip(Card& card, hu::sim::ClockCtrl& clk) {
  void* lib = load("libvoippcm.so");
  if (!lib) {
    fprintf(stderr, "libvoippcm: %s\n", dlerror());
    return 1;
  }
  auto create = reinterpret_cast<android::VoipHardwareInterface* (*)(int)>(dlsym(lib, "createVoipHardware"));
  card.pcm(0).set_paced(true);
  // i / ch is the frame within the block, so all channels of a frame get the same value, and
  // adding pos carries the sine's phase on from one block to the next.
  card.pcm(0).capture_generator([](int16_t* o, size_t frames, unsigned ch, uint64_t pos) {
    for (size_t i = 0; i < frames * ch; i++) o[i] = (int16_t)(1000 * std::sin((pos + i / ch) * 0.05));
  });
  hu::LogCapture log;
  int rc = 0;
  {
    // Mode 0 is the player, mode 1 the recorder. Both are destroyed at the end of this block,
    // before dlclose unmaps their code.
    std::unique_ptr<android::VoipHardwareInterface> play(create(0)), rec(create(1));
    for (auto* v : {play.get(), rec.get()}) {
      v->setSampleRate(16000);
      v->setChannelCount(1);
      if (v->open(4096, 20000, 20000) != 0) rc = 1;
    }
    for (const auto& e : log.find("mConfig.period_")) printf("voip: %s\n", e.text.c_str());
    printf("voip: clock requests after both opens:");
    for (unsigned long r : clk.requests()) printf(" %lu", r);
    printf("\n");
    std::vector<int16_t> buf(320);  // 20 ms of mono
    // 25 blocks of 20 ms make half a second. Each block is 320 samples, hence 640 bytes, and what
    // was just recorded is what gets played; a short transfer marks the run as failed but doesn't
    // end it.
    for (int i = 0; i < 25; i++) {
      if (rec->read(buf.data(), 640) != 640) rc = 1;
      if (play->write(buf.data(), 640) != 640) rc = 1;
    }
    play->close();
    rec->close();
  }
  printf("voip: %zu frames played, clock requests at the end:", card.pcm(0).played().size() / 2);
  for (unsigned long r : clk.requests()) printf(" %lu", r);
  printf("\n");
  dlclose(lib);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-audio-hal [SECONDS]\n"
      "Loads libscopcm and libvoippcm and drives a hands-free call of SECONDS (0.5-60,\n"
      "default 4) and a VoIP pair on the simulated sound card 0, in real time.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 2) return hu_usage_unexpected(argv[0], argv[2], kUsage);
  char* end = nullptr;
  const double seconds = argc > 1 ? strtod(argv[1], &end) : 4.0;
  // Refuses text without a number, trailing characters such as "4s", and values out of range. The
  // range test is negated so that "nan", which strtod accepts, is refused as well.
  if (argc > 1 && (end == argv[1] || *end || !(seconds >= 0.5 && seconds <= 60))) {
    fprintf(stderr, "sim-audio-hal: SECONDS '%s' is not 0.5-60\n", argv[1]);
    return 2;
  }
  hu::log_set_stderr(false);
  hu::sim::ClockCtrl clk;
  int rc;
  {
    // Each part gets a card of its own, so the frames and transfers counted in one don't show up
    // in the other.
    Card card(0);
    rc = handsfree(card, seconds);
  }
  {
    Card card(0);
    // The VoIP part runs even after a failed call, and a failure of either makes the exit status
    // nonzero.
    rc |= voip(card, clk);
  }
  printf("callaudio: %s\n", rc ? "FAILED" : "call and VoIP pair done");
  return rc;
}
