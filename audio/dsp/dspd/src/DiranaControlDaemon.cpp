/*
 * Turns text commands from a socket into calls on DiranaService. Each runCommand checks the peer
 * first, then the number of arguments and the operation, and only then converts the arguments and
 * calls the service. The numbered commands answer a client only to refuse it, and every path
 * returns 0. The daemon creates the service and the commands that share it, and its destructor
 * closes the board before it stops the listener and deletes the commands.
 */
#include "DiranaControlDaemon.h"

#include <android/log.h>
#include <cutils/properties.h>
#include <hu/peercheck.h>
#include <sysutils/SocketClient.h>

#include <cstdlib>
#include <cstring>
#include <string>

#define TAG "dspd"
// The arguments are evaluated only while gVerbose is set, so they must have no side effects the
// code relies on. The flag is read each time, so "diranac verbose" takes effect at once.
#define CV(...)                                                               \
  do {                                                                        \
    if (gVerbose) __android_log_print(ANDROID_LOG_VERBOSE, TAG, __VA_ARGS__); \
  } while (0)

namespace dspd {
namespace {

// Only permitted peers change the audio path; others learn nothing more.
bool allowed(SocketClient* c) {
  if (hu_peer_allowed(c->getSocket(), "dspd")) return true;
  c->sendMsg(500, "Unknown operation", false);
  return false;
}

void missing(SocketClient* c) { c->sendMsg(100, "Missing argument", false); }
void unknown(SocketClient* c) { c->sendMsg(500, "Unknown operation", false); }

// Arguments after the operation code: argv[2], argv[3], ...
struct Args {
  int argc;
  char** argv;
  // argv[0] is the command and argv[1] the operation, so three arguments need an argc of at least
  // 5. Extra arguments are ignored.
  bool have(int n) const { return argc >= 2 + n; }
  // k is not checked here, so have() must have passed first. Text that is not a number reads as 0.
  int i(int k) const { return atoi(argv[2 + k]); }
  double d(int k) const { return strtod(argv[2 + k], nullptr); }
};

// A command refused for its arguments: a client that repeats one (a
// completion marker) logs it once and then in the summary.
void refused(DiranaService* s, const char* line) {
  s->lines().note(ANDROID_LOG_DEBUG, TAG, line, nullptr, 0, "%s", line);
}

void traceArgs(const char* who, int argc, char** argv) {
  // Runs before the callers test argc, hence its own guard on argv[1].
  CV("%s: argc=%d %s %s ...", who, argc, argv[0], argc > 1 ? argv[1] : "");
}

}  // namespace

int DiranaClientCommand::runCommand(SocketClient* c, int argc, char** argv) {
  // Comes before the log line, so the text of a refused peer is not written out here.
  if (!allowed(c)) return 0;
  char msg[512];
  size_t len = 0;
  msg[0] = 0;
  for (int k = 0; k < argc && len < sizeof msg - 1; k++) {
    int n = snprintf(msg + len, sizeof msg - len, k ? " %s" : "%s", argv[k]);
    if (n < 0) break;
    // snprintf returns the length it wanted, not what fitted: at len 500, a space and a 20-letter
    // word give 521, which is cut to 511 and ends the loop.
    len += (size_t)n;
    if (len > sizeof msg - 1) len = sizeof msg - 1;  // cut at 511 characters
  }
  __android_log_print(ANDROID_LOG_INFO, TAG, "DiranaClientCommand: received msg=[%s]\n", msg);
  if (argc < 2) {
    missing(c);
    return 0;
  }
  // Fetched through the daemon on each call, because this command is constructed before the
  // service exists.
  DiranaService* s = mDaemon->service();
  if (!strcmp(argv[1], "reset")) {
    // Forced, so the service also forgets the settings clients asked for and configures the board
    // again.
    s->initHw(true);
  } else if (!strcmp(argv[1], "verbose")) {
    char v[PROPERTY_VALUE_MAX];
    // The property is read only when this command arrives. "1" and "true" switch tracing on, any
    // other value switches it off.
    property_get("dspd.debug.verbose", v, "");
    gVerbose = !strcmp(v, "1") || !strcmp(v, "true");
  } else if (!strcmp(argv[1], "beep")) {
    CV("PLAY_BEEP");
    s->playBeep();
  } else {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "DiranaClientCommand: Unknown diranac cmd=%s", argv[1]);
  }
  return 0;
}

int AudioPathCommand::runCommand(SocketClient* c, int argc, char** argv) {
  if (!allowed(c)) return 0;
  traceArgs("AudioPathCommand", argc, argv);
  if (argc < 2) {
    refused(mService, "AudioPathCommand: Missing argument");
    missing(c);
    return 0;
  }
  const Args a{argc, argv};
  const int op = atoi(argv[1]);
  // Arguments needed by operations 4096 to 4105, in order: 4102 is entry 6 and needs 2. A new
  // operation needs an entry here, a wider range test and a case below.
  static constexpr int kArgs[10] = {3, 3, 1, 1, 1, 1, 2, 3, 1, 3};
  // Must precede the table lookup, which it keeps in bounds. An operation that is not a number
  // reads as 0 and is refused here.
  if (op < 4096 || op > 4105) {
    CV("AudioPathCommand: Unknown operation");
    unknown(c);
    return 0;
  }
  if (!a.have(kArgs[op - 4096])) {
    refused(mService, "AudioPathCommand: Missing argument");
    missing(c);
    return 0;
  }
  switch (op) {
    case 4096:
      CV("AudioPathCommand: CMD_MODE_SET_MAIN_CHANNEL avmode=%d channel=%d volume=%d", a.i(0), a.i(1), a.i(2));
      mService->changeMainChannel(a.i(0), a.i(1), a.i(2));
      break;
    case 4097:
      CV("AudioPathCommand: CMD_MODE_SET_SUB_CHANNEL channel=%d, volume=%d, on=%d", a.i(0), a.i(1), a.i(2));
      // Switching off ignores the volume, but the client must still send it, as the table asks for
      // three arguments.
      if (a.i(2) != 0) mService->setSubChannelOn(a.i(0), a.i(1));
      else mService->setSubChannelOff(a.i(0));
      break;
    case 4098:
      CV("AudioPathCommand: CMD_MODE_MIC_ON on=%d", a.i(0));
      break;
    case 4099:
      CV("AudioPathCommand: CMD_MODE_NAVI_MIXING_MODE mode=%d", a.i(0));
      mService->setNavigationMixingMode(a.i(0));
      break;
    case 4100:
      CV("AudioPathCommand: CMD_MODE_REAR_GEAR_MIXING_MODE mode=%d", a.i(0));
      mService->setRearGearMixingMode(a.i(0));
      break;
    case 4101:
      CV("AudioPathCommand: CMD_MODE_AUDIO_OUTPUT_MODE mode=%d", a.i(0));
      mService->setAudioOutputControl(a.i(0));
      break;
    case 4102:
      CV("AudioPathCommand: CMD_MODE_AUDIO_GPIO_CONTROL function=%d value=%d", a.i(0), a.i(1));
      mService->setAudioGpioControl(a.i(0), a.i(1));
      break;
    case 4103:
      CV("AudioPathCommand: CMD_MODE_AUDIO_MUTE_CONTROL function=%d attack=%d release=%d", a.i(0), a.i(1), a.i(2));
      mService->setAudioMuteControl(a.i(0), a.i(1), a.i(2));
      break;
    case 4104:
      CV("AudioPathCommand: CMD_MODE_REAR_SPEAKER_CONTROL mode=%d", a.i(0));
      mService->setRearSpeakerControl(a.i(0));
      break;
    case 4105:
      CV("AudioPathCommand: CMD_MODE_SUBWOOFER_CONTROL mode=%d level=%d phase=%d", a.i(0), a.i(1), a.i(2));
      mService->setSubWooferControl(a.i(0), a.i(1), a.i(2));
      break;
  }
  return 0;
}

int VolumeCmd::runCommand(SocketClient* c, int argc, char** argv) {
  if (!allowed(c)) return 0;
  traceArgs("VolumeCmd", argc, argv);
  if (argc < 2) {
    refused(mService, "VolumeCmd: Missing argument");
    missing(c);
    return 0;
  }
  const Args a{argc, argv};
  const int op = atoi(argv[1]);
  if (op != 8192 && op != 8193) {
    CV("VolumeCmd: Unknown operation");
    unknown(c);
    return 0;
  }
  // 8192 takes a stream and an index, 8193 just the mute flag.
  if (!a.have(op == 8192 ? 2 : 1)) {
    refused(mService, "VolumeCmd: Missing argument");
    missing(c);
    return 0;
  }
  if (op == 8192) {
    CV("VolumeCmd: CMD_VOL_SET_VOLUME stream=%d, index=%d", a.i(0), a.i(1));
    mService->setVolumeIndex(a.i(0), a.i(1));
  } else {
    CV("VolumeCmd: CMD_VOL_SET_MUTE mute=%d", a.i(0));
    // Any non-zero value counts as mute and is passed on as 1.
    mService->setMute(a.i(0) != 0 ? 1 : 0);
  }
  return 0;
}

int SettingCmd::runCommand(SocketClient* c, int argc, char** argv) {
  if (!allowed(c)) return 0;
  traceArgs("SettingCmd", argc, argv);
  if (argc < 2) {
    CV("SettingCmd: Missing argument");
    missing(c);
    return 0;
  }
  const Args a{argc, argv};
  const int op = atoi(argv[1]);
  // Argument counts of 12288..12304; 0 marks the unanswered range.
  static constexpr int kArgs[17] = {1, 1, 1, 1, 1, 1, 5, 3, 6, 2, 0, 0, 0, 0, 0, 0, 1};
  // The range tests come first so that the lookup stays in bounds. The zero entries, 12298 to
  // 12303, have to be refused here: have(0) would let them through and the switch would silently
  // do nothing.
  if (op < 12288 || op > 12304 || kArgs[op - 12288] == 0) {
    CV("SettingCmd: Unknown operation");
    unknown(c);
    return 0;
  }
  if (!a.have(kArgs[op - 12288])) {
    CV("SettingCmd: Missing argument");
    missing(c);
    return 0;
  }
  switch (op) {
    case 12288:
      CV("SettingCmd: CMD_SETTING_SET_BASS value=%d", a.i(0));
      mService->setBass(a.i(0));
      break;
    case 12289:
      CV("SettingCmd: CMD_SETTING_SET_MID value=%d", a.i(0));
      mService->setMid(a.i(0));
      break;
    case 12290:
      CV("SettingCmd: CMD_SETTING_SET_TREBLE value=%d", a.i(0));
      mService->setTreble(a.i(0));
      break;
    case 12291:
      CV("SettingCmd: CMD_SETTING_SET_BALANCE value=%d", a.i(0));
      mService->setBalance(a.i(0));
      break;
    case 12292:
      CV("SettingCmd: CMD_SETTING_SET_FADER value=%d", a.i(0));
      mService->setFader(a.i(0));
      break;
    case 12293:
      CV("SettingCmd: CMD_SETTING_SET_PEQ_PRESET preset=%d", a.i(0));
      mService->setPeqPreset(a.i(0));
      break;
    case 12294:
      // The frequency is the one argument read as a double, so it may have a fraction; the others
      // are cut to whole numbers.
      CV("SettingCmd: CMD_SETTING_PEQ_BAND band=%d, freq=%lf, Q=%d, lev=%d, ch=%d", a.i(0), a.d(1), a.i(2), a.i(3),
         a.i(4));
      mService->setPeqBand(a.i(0), a.d(1), a.i(2), a.i(3), a.i(4));
      break;
    case 12295:
      CV("SettingCmd: CMD_SETTING_CROSS_OVER f_hpf=%d r_hpf=%d sw_lpf=%d", a.i(0), a.i(1), a.i(2));
      mService->setCrossOver(a.i(0), a.i(1), a.i(2));
      break;
    case 12296:
      CV("SettingCmd: CMD_SETTING_DELAY_LINES fl=%d, fr=%d, rl=%d, rr=%d, swl=%d, swr=%d", a.i(0), a.i(1), a.i(2),
         a.i(3), a.i(4), a.i(5));
      mService->setDelayLines(a.i(0), a.i(1), a.i(2), a.i(3), a.i(4), a.i(5));
      break;
    case 12297:
      CV("SettingCmd: CMD_SETTING_MX_HD mode=%d, effect=%d", a.i(0), a.i(1));
      mService->setMxHd(a.i(0), a.i(1));
      break;
    case 12304:
      CV("SettingCmd: CMD_SETTING_CHIME_LEVEL level=%d", a.i(0));
      mService->setChimeLevel(a.i(0));
      break;
  }
  return 0;
}

// The order matters: the service must exist before the three commands that store its raw pointer,
// and all four commands are built before they are registered. Clients are served only once the
// listener is started, which is not done here.
DiranaControlDaemon::DiranaControlDaemon(const char* socketName) : FrameworkListener(socketName, true) {
  __android_log_print(ANDROID_LOG_INFO, TAG, "DEBUG_VERBOSE=%d", gVerbose ? 1 : 0);
  __android_log_print(ANDROID_LOG_INFO, TAG, "Start DiranaControlDaemon");
  mClientCmd = new DiranaClientCommand(this);
  mService = new DiranaService();
  mPathCmd = new AudioPathCommand(mService.get());
  mVolumeCmd = new VolumeCmd(mService.get());
  mSettingCmd = new SettingCmd(mService.get());
  registerCmd(mClientCmd);
  registerCmd(mPathCmd);
  registerCmd(mVolumeCmd);
  registerCmd(mSettingCmd);
}

DiranaControlDaemon::~DiranaControlDaemon() {
  if (gVerbose) __android_log_print(ANDROID_LOG_VERBOSE, TAG, "~DiranaControlDaemon deleted");
  // The board first: its pauses end, so the command in progress leaves at
  // once, and commands the listener still runs find the service closed.
  mService->releaseBoard();
  // Has to come before the deletes, since the listener's thread may still be inside one of these
  // commands.
  stopListener();
  // The daemon owns the commands it registered. mService is released only after this body, so the
  // pointer each command holds stays valid until the command is gone.
  delete mClientCmd;
  delete mPathCmd;
  delete mVolumeCmd;
  delete mSettingCmd;
}

}  // namespace dspd
