// Host program of the CarPlay libraries: plays the head unit's JNI layer and,
// through the receiver stand-in, the phone. Prints the callbacks, the calls
// the session library made and the audio dump.
#include <carplay/airplay_sim.h>
#include <carplay/kaudio.h>
#include <carplay/zimclient.h>
#include <cutils/properties.h>
#include <hu/alsacard.h>
#include <hu/clock.h>
#include <hu/pathroot.h>
#include <hu/usage.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps callback lines whole when they are printed from more than one thread.
std::mutex g_mu;
void say(const std::string& s) {
  std::lock_guard<std::mutex> lk(g_mu);
  std::printf("callback: %s\n", s.c_str());
  std::fflush(stdout);
}

// Polls for up to ten seconds on the monotonic clock, which wall-clock changes do not affect. The
// condition is tested before the time, so one that already holds returns true at once. It takes a
// plain function pointer, so a lambda passed here cannot capture.
bool wait_for(bool (*pred)()) {
  int64_t end = hu_clock_monotonic_ns() + 10 * 1000000000LL;
  while (!pred()) {
    if (hu_clock_monotonic_ns() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: carplay-demo\n"
      "Plays the head unit's JNI layer and, through the receiver stand-in, the phone\n"
      "of a CarPlay session in the root HU_ROOT; prints the callbacks, the session\n"
      "library's calls and the audio dump.\n";
  // Arguments are checked, and the sandbox required, before anything below creates a directory or
  // starts the library.
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  hu_require_sandbox("carplay-demo");
  hu_mkdirs("/data", 0755);
  // The callbacks are registered before jxqZimMain so that none raised during start-up is missed.
  jxqZimAndroidAirPlaySessionStartedCB([] { say("session started"); });
  jxqZimAndroidAirPlaySessionStoppedCB([] { say("session stopped"); });
  jxqZimAndroidModeChangedCB([](int32_t a, int32_t s, int32_t w2, int32_t w5, int32_t w4) {
    say("mode changed audio=" + std::to_string(a) + " screen=" + std::to_string(s) + " " + std::to_string(w2) + " " +
        std::to_string(w5) + " " + std::to_string(w4));
  });
  jxqZimAndroidMuteUnmuteCB([](int32_t f) { say("mute/unmute " + std::to_string(f)); });
  jxqZimAndroidControllerHasScreenCB([] { say("controller has screen"); });
  jxqZimAndroidAccessoryHasScreenCB([] { say("accessory has screen"); });
  jxqZIMAndroidiAPSendMessageCB([](const uint8_t* b, int32_t n) { say("iAP message " + carplay_sim::hex(b, size_t(n))); });

  if (jxqZimMain() != 0) {
    std::printf("start-up failed\n");
    return 1;
  }
  // The device is attached only after the server reports ready; a timeout ends the demo with
  // status 1.
  if (!wait_for([] { return carplay_sim::server_ready(); })) return 1;
  jxqZimSetHeadUnitBluettoothMacAddr("00:1a:7d:da:71:13");
  jxqZimDeviceAttached(1, 0, 0, 0, 0, 0);
  if (!carplay_sim::wait_runs(1)) {
    std::printf("server did not start\n");
    return 1;
  }
  std::printf("server started\n");

  // The phone: a session, "modes", the screen and main audio, an iAP message.
  AirPlayReceiverSessionRef s = carplay_sim::open_session();
  // The demo plays the receiver by calling the session library's delegate functions directly,
  // passing back the context stored beside them.
  const AirPlayReceiverSessionDelegate* d = carplay_sim::delegate(s);
  d->started_f(s, d->context, "demo");
  OSStatus err = 0;
  // The answer may be null, and is released only when it is not. It is needed until its contents
  // have been copied into m.
  CFTypeRef modes = carplay_sim::ask_modes(s, &err);
  AirPlayModeChanges m = {};
  carplay_sim::modes_from_dictionary(modes, &m);
  std::printf("modes answer: screen type %d priority %d, audio type %d priority %d (err %d)\n", m.screen.type,
              m.screen.priority, m.mainAudio.type, m.mainAudio.priority, int(err));
  if (modes) CFRelease(modes);
  AirPlayModeState st = {{1, 1, 0, 0, 0, 0}};
  d->modesChanged_f(s, &st, d->context);
  // With null callbacks the dictionary does not retain what is put into it, so data has to stay
  // alive until control has returned. Both are released after that.
  CFMutableDictionaryRef params = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  const uint8_t msg[] = {0x40, 0x40, 0x00, 0x0a, 0x68, 0x00};
  CFDataRef data = CFDataCreate(nullptr, msg, sizeof msg);
  CFDictionarySetValue(params, CFSTR("data"), data);
  carplay_sim::control(s, "iAPSendMessage", params);
  CFRelease(data);
  CFRelease(params);

  // One second of a 440 Hz tone to the speakers, dumped.
  property_set("sys.carplay.audio.dump", "true");
  // Card 0, device 2 is what KAudioOpen opens, so this device sees what the stream plays.
  hu::alsa::Card card(0);
  hu::alsa::PcmDevice& dev = card.pcm(2);
  // Opened after the dump property is set, because dump_open reads it while the stream is being
  // opened. Direction 0 is output, and the single channel makes KAudioWrite widen the tone to
  // stereo.
  KAudioStream* out = KRequestAudioOpen(0, 48000, 1);
  if (!out) {
    std::printf("audio open failed\n");
    return 1;
  }
  std::vector<int16_t> tone(480);
  // 100 blocks of 480 samples make 48,000, one second at 48 kHz.
  for (int block = 0; block < 100; ++block) {
    // The sine's index runs on across blocks, so block 1 starts at sample 480 and the wave has no
    // jump at the seam.
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(block * 480 + int(i)) / 48000));
    // The length is in bytes: 480 samples are 960.
    KAudioWrite(out, tone.data(), int32_t(tone.size() * 2));
  }
  // Closing also writes the dump's WAV header, so it has to come before the files are listed.
  KRequestAudioClose(0);
  std::printf("audio: %zu stereo samples played\n", dev.played().size());

  carplay_sim::finalize_session(s);
  jxqZimDeviceAttached(0, 0, 0, 0, 0, 0);
  // Printed after the session is finalized and the device detached, so the calls those steps
  // caused are in the list.
  for (const std::string& c : carplay_sim::calls()) std::printf("call: %s\n", c.c_str());
  for (auto& l : carplay_sim::log_lines()) {
    if (l.text.find("dump") != std::string::npos) std::printf("log: %s\n", l.text.c_str());
  }
  std::string dir = hu::path("/data");
  // Lists the real directory behind /data but prints the names under /data, so the output does not
  // depend on where the root lies.
  std::string cmd = "ls " + dir + " | grep carplay_dump";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) std::printf("dump file: /data/%s", line);
    pclose(p);
  }
  std::printf("demo ok\n");
  // _Exit does not flush stdio, so buffered output would be lost without this.
  std::fflush(stdout);
  std::_Exit(0);  // the session thread waits for ever
}
